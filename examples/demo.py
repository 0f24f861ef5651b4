"""tessark demo: polygonize a generated city of a few hundred thousand street
segments, print a summary and draw the blocks.

    python examples/demo.py [--size 420] [--out out/demo.png]
"""

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "bench"))
from city import city_segments  # noqa: E402

from tessark import tessark_core as tc  # noqa: E402


def seconds(d):
    return d["secs"] + d["nanos"] * 1e-9


def draw(result, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.collections import LineCollection, PolyCollection

    xy = result["flat_coords"].reshape(-1, 2)
    rings = np.append(result["ring_offsets"], len(xy)).astype(np.int64)
    exteriors = result["ring_offsets"][result["polygon_offsets"]].astype(np.int64)
    ends = rings[np.searchsorted(rings, exteriors, side="right")]
    shells = [xy[a:b] for a, b in zip(exteriors, ends)]
    x, y = xy[:, 0], xy[:, 1]
    area = np.array([0.5 * abs(np.dot(s[:-1, 0], s[1:, 1]) - np.dot(s[1:, 0], s[:-1, 1])) for s in shells])

    fig, ax = plt.subplots(figsize=(10, 10), dpi=150)
    polys = PolyCollection(shells, array=np.log10(np.maximum(area, 1.0)), cmap="viridis", linewidths=0)
    ax.add_collection(polys)
    if result["dangles"]:
        ax.add_collection(LineCollection(result["dangles"], colors="red", linewidths=0.4))
    if len(xy):
        ax.set_xlim(x.min(), x.max())
        ax.set_ylim(y.min(), y.max())
    ax.set_aspect("equal")
    ax.set_title(f"{len(shells)} blocks (colour: log10 area), dead ends in red")
    fig.colorbar(polys, ax=ax, shrink=0.7)
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    fig.savefig(path)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=420, help="crossings per side of the street grid")
    ap.add_argument("--out", default=os.path.join("out", "demo.png"))
    args = ap.parse_args()

    coords, offsets, streets = city_segments(args.size)
    t = time.perf_counter()
    r = tc.polygonize(coords, offsets, line_ids=streets, report_mode=True)
    wall = time.perf_counter() - t
    d = r["diagnostics"]
    holes = len(r["ring_offsets"]) - len(r["polygon_offsets"])

    print(f"input     {len(offsets):,} street segments on {args.size} x {args.size} crossings")
    print(f"output    {len(r['polygons']):,} polygons, {holes:,} holes, {len(r['dangles']):,} dangles, "
          f"{len(r['invalid_rings']):,} invalid rings")
    print(f"rings     {d['ring_count']:,} traced: {d['shell_count']:,} shells, {d['hole_count']:,} holes, "
          f"{d['unassigned_hole_count']:,} unassigned")
    print(f"time      {wall:.3f} s in polygonize, of which")
    for phase, value in d["phase_times"].items():
        if phase != "output_flatten":
            print(f"          {seconds(value):8.3f} s  {phase.replace('_', ' ')}")
    if r["polygons"]:
        biggest = max(r["polygons"], key=lambda p: len(p.exterior))
        print(f"largest   {biggest!r}")
    draw(r, args.out)
    print(f"picture   {os.path.abspath(args.out)}")


if __name__ == "__main__":
    main()
