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


def rings_of(result):
    """(exterior, holes) vertex arrays of every polygon, from the flat arrays."""
    xy = result["flat_coords"].reshape(-1, 2)
    starts = result["ring_offsets"].astype(np.int64)
    ends = np.append(starts[1:], len(xy))
    first = result["polygon_offsets"].astype(np.int64)
    last = np.append(first[1:], len(starts))
    return [(xy[starts[a]:ends[a]], [xy[starts[r]:ends[r]] for r in range(a + 1, b)]) for a, b in zip(first, last)]


def shoelace(ring):
    return 0.5 * abs(np.dot(ring[:-1, 0], ring[1:, 1]) - np.dot(ring[1:, 0], ring[:-1, 1]))


def draw(result, path, window):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.collections import LineCollection, PolyCollection

    polygons = rings_of(result)
    area = np.array([shoelace(ext) - sum(shoelace(h) for h in holes) for ext, holes in polygons])
    colour = np.log10(np.maximum(area, 1.0))
    fig, (whole, zoom) = plt.subplots(1, 2, figsize=(16, 8), dpi=120)

    shells = PolyCollection([ext for ext, _ in polygons], array=colour, cmap="viridis", linewidths=0)
    whole.add_collection(shells)
    whole.autoscale_view()
    whole.set_title(f"{len(polygons):,} blocks, colour: log10 net area")
    x0, y0, x1, y1 = window
    whole.add_patch(plt.Rectangle((x0, y0), x1 - x0, y1 - y0, fill=False, color="red", linewidth=1))

    inside = [i for i, (ext, _) in enumerate(polygons)
              if ext[:, 0].min() >= x0 and ext[:, 0].max() <= x1 and ext[:, 1].min() >= y0 and ext[:, 1].max() <= y1]
    zoom.add_collection(PolyCollection([polygons[i][0] for i in inside], array=colour[inside], cmap="viridis",
                                       clim=shells.get_clim(), edgecolors="black", linewidths=0.4))
    yards = [h for i in inside for h in polygons[i][1]]
    zoom.add_collection(PolyCollection(yards, facecolors="white", edgecolors="black", linewidths=0.4))
    dangles = [d for d in result["dangles"] if x0 <= d[0][0] <= x1 and y0 <= d[0][1] <= y1]
    zoom.add_collection(LineCollection(dangles, colors="red", linewidths=1.2))
    zoom.set_xlim(x0, x1)
    zoom.set_ylim(y0, y1)
    zoom.set_title(f"detail: {len(inside)} blocks, {len(yards)} courtyards (holes), dead ends in red")
    for ax in (whole, zoom):
        ax.set_aspect("equal")
    fig.colorbar(shells, ax=[whole, zoom], shrink=0.7)
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    fig.savefig(path)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=420, help="crossings per side of the street grid")
    ap.add_argument("--out", default=os.path.join("out", "demo.png"))
    args = ap.parse_args()

    coords, offsets, streets = city_segments(args.size, courtyard_share=0.05)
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
    middle = args.size * 50.0
    draw(r, args.out, (middle - 800.0, middle - 800.0, middle + 800.0, middle + 800.0))
    print(f"picture   {os.path.abspath(args.out)}")


if __name__ == "__main__":
    main()
