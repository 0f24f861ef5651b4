"""tessark.tessark_core.polygonize against Shapely 2 (GEOS) on the same
already-noded street segments, on one CPU and on all of them.

    python bench/bench_python.py [--segments 1000000] [--repeat 1]

Re-runs itself under `taskset -c 0` for the one-thread figures."""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np
import shapely

sys.path.insert(0, os.path.dirname(__file__))
from city import city_segments  # noqa: E402

from tessark import tessark_core as tc  # noqa: E402


def seconds(duration):
    return duration["secs"] + duration["nanos"] * 1e-9


def best(fn, repeat):
    times, out = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def measure(segments, repeat):
    n = int(round((segments / 2 / 0.92) ** 0.5)) + 1
    coords, offsets, _ = city_segments(n)
    count = len(offsets)

    t_tessark, r = best(lambda: tc.polygonize(coords, offsets, report_mode=True), repeat)
    phases = sum(seconds(v) for v in r["diagnostics"]["phase_times"].values())
    # Everything outside the pipeline's phases: argument and buffer checks,
    # segment building, and the conversion of the result to Python objects.
    conversion = t_tessark - phases

    xy = coords.reshape(-1, 2)
    index = np.repeat(np.arange(count), 2)
    t_lines, lines = best(lambda: shapely.linestrings(xy, indices=index), repeat)
    t_shapely, full = best(lambda: shapely.polygonize_full(lines), 1)
    return {
        "segments": count,
        "tessark_s": t_tessark,
        "tessark_pipeline_s": phases,
        "tessark_conversion_share": conversion / t_tessark,
        "tessark_polygons": len(r["polygons"]),
        "shapely_linestrings_s": t_lines,
        "shapely_polygonize_full_s": t_shapely,
        "shapely_polygons": shapely.get_num_geometries(full[0]),
        "speedup_vs_polygonize_full": t_shapely / t_tessark,
        "speedup_vs_linestrings_plus_full": (t_lines + t_shapely) / t_tessark,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--segments", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(measure(args.segments, args.repeat)))
        return

    rows = []
    for label, prefix in [("1 thread", ["taskset", "-c", "0"]), (f"{os.cpu_count()} threads", [])]:
        cmd = prefix + [sys.executable, __file__, "--child", "--segments", str(args.segments),
                        "--repeat", str(args.repeat)]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        rows.append((label, json.loads(out.splitlines()[-1])))

    for label, m in rows:
        print(f"{label}: {m['segments']} segments")
        print(f"  tessark polygonize        {m['tessark_s']:8.3f} s  ({m['tessark_polygons']} polygons; "
              f"pipeline {m['tessark_pipeline_s']:.3f} s, conversion {100 * m['tessark_conversion_share']:.0f}%)")
        print(f"  shapely linestrings       {m['shapely_linestrings_s']:8.3f} s")
        print(f"  shapely polygonize_full   {m['shapely_polygonize_full_s']:8.3f} s  ({m['shapely_polygons']} polygons)")
        print(f"  speed-up vs polygonize_full {m['speedup_vs_polygonize_full']:.1f}x, "
              f"vs linestrings + polygonize_full {m['speedup_vs_linestrings_plus_full']:.1f}x")


if __name__ == "__main__":
    main()
