"""tessark.tessark_core.polygonize against Shapely 2 (GEOS) on the same
segments, on one CPU and on all of them.

    python bench/bench_python.py [--input grid|voronoi|streets|sticks|noded|all]
                                 [--segments 1000000] [--cells 100000,1000000]
                                 [--repeat 3] [--no-peer]

Already-noded inputs, against `polygonize_full`: `grid` is a jittered street
grid of about --segments segments; `voronoi` the edges of the Voronoi
diagram of --cells random points, clipped to a box whose sides are split
where the edges meet them.

Inputs that need noding, against `polygonize_full(union_all(lines))`, each
about --segments segments after noding: `streets` a jittered grid of whole
streets whose segments cross the other direction's streets between their
vertices; `sticks` random short segments of random direction that cross
about two others each. `noded` is both.

Besides times, the call's result is measured: the interpreter's memory
blocks it holds (`sys.getallocatedblocks`) and, from one more call under
`tracemalloc`, their bytes. `--no-peer` leaves out the Shapely calls.

The inputs are made once and handed to one child process per thread
setting; the one-thread child runs under `taskset -c 0`."""

import argparse
import gc
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
import tracemalloc

import numpy as np
import shapely

sys.path.insert(0, os.path.dirname(__file__))
from city import city_segments, crossing_streets, random_sticks  # noqa: E402

from tessark import tessark_core as tc  # noqa: E402


def grid_input(segments):
    n = int(round((segments / 2 / 0.92) ** 0.5)) + 1
    coords, offsets, _ = city_segments(n)
    return coords, offsets


def voronoi_input(cells, seed=11):
    """Two-vertex lines: the Voronoi edges of `cells` uniform points in a
    square, clipped to it, and the square's sides cut at every point where an
    edge ends on them. Every cell is then a closed face."""
    rng = np.random.default_rng(seed)
    side = float(np.sqrt(cells)) * 100.0
    points = shapely.multipoints(rng.uniform(0.0, side, size=(cells, 2)))
    frame = shapely.box(-side, -side, 2 * side, 2 * side)
    edges = shapely.voronoi_polygons(points, only_edges=True, extend_to=frame)
    parts = shapely.get_parts(shapely.clip_by_rect(edges, 0.0, 0.0, side, side))
    xy = shapely.get_coordinates(parts).reshape(-1, 2, 2)
    xy = xy[shapely.get_num_coordinates(parts) == 2]
    # Clipped ends lie exactly on the square; walk its boundary through them.
    ends = xy.reshape(-1, 2)
    on_side = (ends[:, 0] == 0) | (ends[:, 0] == side) | (ends[:, 1] == 0) | (ends[:, 1] == side)
    ring = np.unique(np.concatenate([ends[on_side], [[0, 0], [side, 0], [side, side], [0, side]]]), axis=0)
    x, y = ring[:, 0], ring[:, 1]
    position = np.where(y == 0, x, np.where(x == side, side + y, np.where(y == side, 3 * side - x, 4 * side - y)))
    ring = ring[np.argsort(position)]
    frame_segments = np.stack([ring, np.roll(ring, -1, axis=0)], axis=1)
    lines = np.concatenate([xy, frame_segments])
    offsets = np.arange(len(lines), dtype=np.uint32) * 2
    return np.ascontiguousarray(lines.ravel()), offsets


def streets_input(segments):
    coords, offsets, _ = crossing_streets(max(int((segments / 4) ** 0.5), 2))
    return coords, offsets


def sticks_input(segments):
    coords, offsets, _ = random_sticks(int(segments / 1.45))
    return coords, offsets


def seconds(duration):
    return duration["secs"] + duration["nanos"] * 1e-9


def timed(fn, repeat):
    """Median time of `repeat` calls, and the last result. The previous
    result is freed, and a collector pass made, outside the timing."""
    times, out = [], None
    for _ in range(repeat):
        out = None
        gc.collect()
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return float(np.median(times)), out


def failing_call(coords, offsets):
    """A call whose offsets fail the input checks."""
    def call():
        try:
            tc.polygonize(coords, offsets)
        except tc.PolygonizeTypeError:
            pass
    return call


def input_only(coords, offsets):
    """Validation and segment building alone: offsets that fail at the last
    line make the call stop just before the pipeline."""
    bad = offsets.copy()
    bad[-1] = bad[-2] - 1
    return failing_call(coords, bad)


def wait_for_teardown():
    """A call that fails at once: before anything else a call waits until
    the previous call's result has been freed on its teardown thread."""
    return failing_call(np.zeros(4), np.array([0, 5], dtype=np.uint32))


def polygon_area(r):
    """Total area of the result's polygons (holes subtracted), from its flat
    arrays: the shoelace sum over every ring, whose orientation gives the
    sign."""
    xy = r["flat_coords"].reshape(-1, r["stride"])[:, :2]
    if len(xy) == 0:
        return 0.0
    cross = xy[:-1, 0] * xy[1:, 1] - xy[1:, 0] * xy[:-1, 1]
    # The step from a ring's closing vertex to the next ring's first is no edge.
    cross[r["ring_offsets"][1:].astype(np.int64) - 1] = 0.0
    return float(cross.sum() / 2)


def result_memory(call):
    """Bytes of the interpreter's memory that the result of `call` holds
    (its NumPy buffers are not the interpreter's)."""
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    r = call()
    size = tracemalloc.get_traced_memory()[0] - before
    del r
    tracemalloc.stop()
    return size


def measure(path, repeat, node, peer):
    data = np.load(path)
    coords, offsets = data["coords"], data["offsets"]
    count = len(offsets)

    t_input, _ = timed(input_only(coords, offsets), repeat)
    # The headline time is a call without diagnostics (with them the noder
    # also counts its candidate pairs); the breakdown comes from calls with.
    t_plain, _ = timed(lambda: tc.polygonize(coords, offsets, node=node), repeat)
    # Phases are read from the same call as its time: pairing the median call
    # with another call's phases mixes two runs on a busy machine.
    calls, phase_sums, ingests, kernel, faults, teardowns, blocks, r = [], [], [], [], [], [], [], None
    wait = wait_for_teardown()
    for _ in range(repeat):
        r = None
        gc.collect()
        wait()
        # Held off until the teardown has been timed: the collector's first
        # pass over the new objects would otherwise share the core with it.
        gc.disable()
        before = resource.getrusage(resource.RUSAGE_SELF)
        blocks_before = sys.getallocatedblocks()
        t = time.perf_counter()
        r = tc.polygonize(coords, offsets, node=node, report_mode=True)
        calls.append(time.perf_counter() - t)
        after = resource.getrusage(resource.RUSAGE_SELF)
        blocks.append(sys.getallocatedblocks() - blocks_before)
        # What is left of freeing the C++ result once the call has returned:
        # all of it on one thread, where the teardown thread shares the core.
        t = time.perf_counter()
        wait()
        teardowns.append(time.perf_counter() - t)
        gc.enable()
        kernel.append(after.ru_stime - before.ru_stime)
        faults.append(after.ru_minflt - before.ru_minflt)
        phase_times = r["diagnostics"]["phase_times"]
        phase_sums.append(sum(seconds(v) for v in phase_times.values()))
        # Not the noder alone: the phase also orders the segments for it and
        # loads the noded ones into the graph; without noding it is that load.
        ingests.append(seconds(phase_times["ingest_and_node"]))
    ingest = float(np.median(ingests))
    # The rest: dropping the pipeline's data, and the result's NumPy arrays,
    # tuples and SimplePolygon objects.
    conversions = [t - p - t_input for t, p in zip(calls, phase_sums)]
    t_tessark = float(np.median(calls))
    phases = float(np.median(phase_sums))
    conversion = float(np.median(conversions))
    share = float(np.median([c / t for c, t in zip(conversions, calls)]))
    # Mostly page faults on fresh memory, the interpreter's new objects
    # included (summed over all threads).
    t_kernel = float(np.median(kernel))
    page_faults = int(np.median(faults))
    teardown = float(np.median(teardowns))
    # The collector is paused during the conversion; its first pass after the
    # call meets the new objects once.
    t = time.perf_counter()
    gc.collect()
    t_gc = time.perf_counter() - t
    polygons = len(r["polygons"])
    area = polygon_area(r)
    noded = r["diagnostics"]["noded_segment_count"]
    del r
    result_bytes = result_memory(lambda: tc.polygonize(coords, offsets, node=node))
    out = {
        "segments": count,
        "noded_segments": noded,
        "tessark_s": t_plain,
        "tessark_report_mode_s": t_tessark,
        "tessark_input_s": t_input,
        "tessark_pipeline_s": phases,
        "tessark_ingest_and_node_s": ingest,
        "tessark_conversion_s": conversion,
        "tessark_conversion_share": share,
        "kernel_s": t_kernel,
        "page_faults": page_faults,
        "teardown_after_s": teardown,
        "gc_pass_after_s": t_gc,
        "result_blocks": int(np.median(blocks)),
        "result_bytes": result_bytes,
        "tessark_polygons": polygons,
        "tessark_area": area,
    }
    if not peer:
        return out

    xy = coords.reshape(-1, 2)
    index = np.repeat(np.arange(count), np.diff(np.append(offsets, len(xy))))
    t_lines, lines = timed(lambda: shapely.linestrings(xy, indices=index), 1)
    t_union = 0.0
    if node:
        # GEOS's noding: the union of all lines, then its polygonizer.
        t_union, union = timed(lambda: shapely.union_all(lines), 1)
        lines = np.array([union])
    t_shapely, full = timed(lambda: shapely.polygonize_full(lines), 1)
    # tessark drops polygons of area at most 1e-6 (holes subtracted).
    areas = shapely.area(shapely.get_parts(full[0]))
    kept = areas > 1e-6
    return out | {
        "shapely_linestrings_s": t_lines,
        "shapely_union_s": t_union,
        "shapely_polygonize_full_s": t_shapely,
        "shapely_polygons": int(len(areas)),
        "shapely_polygons_above_1e-6": int(kept.sum()),
        "shapely_area_above_1e-6": float(areas[kept].sum()),
        "speedup": (t_union + t_shapely) / t_plain,
        "speedup_with_linestrings": (t_lines + t_union + t_shapely) / t_plain,
    }


def report(label, m, node):
    peer = "union_all + polygonize_full" if node else "polygonize_full"
    print(f"  {label}: {m['segments']} segments, {m['noded_segments']} after noding")
    print(f"    tessark polygonize        {m['tessark_s']:8.3f} s  ({m['tessark_polygons']} polygons, "
          f"area {m['tessark_area']:.6g})")
    print(f"      with report_mode        {m['tessark_report_mode_s']:8.3f} s, of which:")
    print(f"      input checks, segments  {m['tessark_input_s']:8.3f} s")
    print(f"      pipeline phases         {m['tessark_pipeline_s']:8.3f} s")
    ingest = "segment order, noding, graph load" if node else "graph load"
    print(f"        of which ingest       {m['tessark_ingest_and_node_s']:8.3f} s  ({ingest})")
    print(f"      teardown and result     {m['tessark_conversion_s']:8.3f} s  "
          f"({100 * m['tessark_conversion_share']:.0f}% of that call)")
    print(f"      (kernel time in it)     {m['kernel_s']:8.3f} s  ({m['page_faults']} page faults)")
    print(f"      (teardown left after)   {m['teardown_after_s']:8.3f} s  (freeing the C++ result on its thread)")
    print(f"      (collector pass after)  {m['gc_pass_after_s']:8.3f} s")
    print(f"    result's Python memory    {m['result_bytes'] / 2**20:8.1f} MB  ({m['result_blocks']} blocks)")
    if "shapely_polygonize_full_s" not in m:
        return
    print(f"    shapely linestrings       {m['shapely_linestrings_s']:8.3f} s")
    if node:
        print(f"    shapely union_all         {m['shapely_union_s']:8.3f} s")
    print(f"    shapely polygonize_full   {m['shapely_polygonize_full_s']:8.3f} s  ({m['shapely_polygons']} polygons, "
          f"{m['shapely_polygons_above_1e-6']} above 1e-6 with area {m['shapely_area_above_1e-6']:.6g})")
    if m["tessark_polygons"] != m["shapely_polygons_above_1e-6"] or not np.isclose(
            m["tessark_area"], m["shapely_area_above_1e-6"], rtol=1e-9):
        print("    RESULTS DIFFER: polygon count or total area")
    print(f"    speed-up vs {peer} {m['speedup']:.1f}x, "
          f"with linestrings {m['speedup_with_linestrings']:.1f}x", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--input", choices=["grid", "voronoi", "streets", "sticks", "noded", "all"], default="all")
    ap.add_argument("--segments", type=int, default=1_000_000, help="grid, streets and sticks size in segments")
    ap.add_argument("--cells", default="100000,1000000", help="Voronoi sizes in cells, comma-separated")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--no-peer", action="store_true", help="time tessark alone")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--node", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(measure(args.child, args.repeat, args.node, not args.no_peer)))
        return

    inputs = []  # (name, make, whether it needs noding)
    if args.input in ("grid", "all"):
        inputs.append((f"jittered grid, {args.segments} segments", lambda: grid_input(args.segments), False))
    if args.input in ("voronoi", "all"):
        for cells in (int(c) for c in args.cells.split(",")):
            inputs.append((f"Voronoi edges, {cells} cells", lambda cells=cells: voronoi_input(cells), False))
    if args.input in ("streets", "noded", "all"):
        inputs.append((f"street grid needing noding, about {args.segments} segments noded",
                       lambda: streets_input(args.segments), True))
    if args.input in ("sticks", "noded", "all"):
        inputs.append((f"random short segments, about {args.segments} segments noded",
                       lambda: sticks_input(args.segments), True))

    peers = "" if args.no_peer else ", one shapely call of each kind"
    print(f"{os.cpu_count()} CPUs; medians of {args.repeat} tessark calls{peers}")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "input.npz")
        for name, make, node in inputs:
            coords, offsets = make()
            np.savez(path, coords=coords, offsets=offsets)
            del coords, offsets
            print(name)
            for label, prefix in [("1 thread", ["taskset", "-c", "0"]), (f"{os.cpu_count()} threads", [])]:
                cmd = prefix + [sys.executable, __file__, "--child", path, "--repeat", str(args.repeat)]
                cmd += ["--node"] if node else []
                cmd += ["--no-peer"] if args.no_peer else []
                out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout
                report(label, json.loads(out.splitlines()[-1]), node)


if __name__ == "__main__":
    main()
