"""tessark.tessark_core.polygonize against Shapely 2 (GEOS) on the same
already-noded street segments, on one CPU and on all of them.

    python bench/bench_python.py [--segments 1000000] [--repeat 1]

Re-runs itself under `taskset -c 0` for the one-thread figures."""

import argparse
import gc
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
        out = None  # free the previous result outside the timing
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def input_only(coords, offsets):
    """Validation and segment building alone: offsets that fail at the last
    line make the call stop just before the pipeline."""
    bad = offsets.copy()
    bad[-1] = bad[-2] - 1

    def call():
        try:
            tc.polygonize(coords, bad)
        except tc.PolygonizeTypeError:
            pass
    return call


def measure(segments, repeat):
    n = int(round((segments / 2 / 0.92) ** 0.5)) + 1
    coords, offsets, _ = city_segments(n)
    count = len(offsets)

    t_input, _ = best(input_only(coords, offsets), repeat)
    t_tessark, r = best(lambda: tc.polygonize(coords, offsets, report_mode=True), repeat)
    phases = sum(seconds(v) for v in r["diagnostics"]["phase_times"].values())
    # The rest: dropping the pipeline's data, and the result's NumPy arrays,
    # tuples and SimplePolygon objects.
    conversion = t_tessark - phases - t_input
    # The collector is paused during the conversion; its first pass after the
    # call meets the new objects once.
    t = time.perf_counter()
    gc.collect()
    t_gc = time.perf_counter() - t
    polygons = len(r["polygons"])
    del r

    xy = coords.reshape(-1, 2)
    index = np.repeat(np.arange(count), 2)
    t_lines, lines = best(lambda: shapely.linestrings(xy, indices=index), repeat)
    t_shapely, full = best(lambda: shapely.polygonize_full(lines), 1)
    return {
        "segments": count,
        "tessark_s": t_tessark,
        "tessark_input_s": t_input,
        "tessark_pipeline_s": phases,
        "tessark_conversion_s": conversion,
        "tessark_conversion_share": conversion / t_tessark,
        "gc_pass_after_s": t_gc,
        "tessark_polygons": polygons,
        "shapely_linestrings_s": t_lines,
        "shapely_polygonize_full_s": t_shapely,
        "shapely_polygons": int(shapely.get_num_geometries(full[0])),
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
        out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout
        rows.append((label, json.loads(out.splitlines()[-1])))

    for label, m in rows:
        print(f"{label}: {m['segments']} segments")
        print(f"  tessark polygonize        {m['tessark_s']:8.3f} s  ({m['tessark_polygons']} polygons)")
        print(f"    input checks, segments  {m['tessark_input_s']:8.3f} s")
        print(f"    pipeline phases         {m['tessark_pipeline_s']:8.3f} s")
        print(f"    teardown and result     {m['tessark_conversion_s']:8.3f} s  "
              f"({100 * m['tessark_conversion_share']:.0f}% of the call)")
        print(f"    (collector pass after)  {m['gc_pass_after_s']:8.3f} s")
        print(f"  shapely linestrings       {m['shapely_linestrings_s']:8.3f} s")
        print(f"  shapely polygonize_full   {m['shapely_polygonize_full_s']:8.3f} s  ({m['shapely_polygons']} polygons)")
        print(f"  speed-up vs polygonize_full {m['speedup_vs_polygonize_full']:.1f}x, "
              f"vs linestrings + polygonize_full {m['speedup_vs_linestrings_plus_full']:.1f}x")


if __name__ == "__main__":
    main()
