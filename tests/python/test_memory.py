"""An exhausted heap ends a call, never the process: under an address-space
limit a Python call raises MemoryError and a C call returns status 99, and
the next call with memory to spare gives the full result. The limits are
swept from none to spare up to the call's whole need, on the first call of a
process (the worker pool still to start) and on later ones, so that the
failing allocation lands in different places."""

import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

resource = pytest.importorskip("resource")

from test_ffi import LIB_PATH  # noqa: E402

HERE = Path(__file__).resolve().parent

# Runs one call per entry of argv[3] (a JSON list): null runs it without a
# limit, a number n runs it with the address space capped n bytes above what
# the process holds just before the call. Prints the outcomes, and the
# address space the first call took, as JSON.
CHILD = r"""
import json, resource, sys
import numpy as np

def vm(field):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith(field + ":"))

def linework(n):
    # n x n unit cells, a square hole in each, and long lines across the
    # cells that have to be noded: about 135,000 segments for n = 150.
    i, j = (a.ravel() for a in np.meshgrid(np.arange(n + 1.0), np.arange(n + 0.0), indexing="ij"))
    edges = [np.stack([j, i, j + 1, i], 1), np.stack([i, j, i, j + 1], 1)]
    a, b = (c.ravel() + 0.25 for c in np.meshgrid(np.arange(n + 0.0), np.arange(n + 0.0)))
    for x0, y0, x1, y1 in [(0, 0, .5, 0), (.5, 0, .5, .5), (.5, .5, 0, .5), (0, .5, 0, 0)]:
        edges.append(np.stack([a + x0, b + y0, a + x1, b + y1], 1))
    k = np.arange(0, n, 3.0)
    edges.append(np.stack([np.full_like(k, 0.1), k + 0.1, np.full_like(k, n - 0.1), k + 2.9], 1))
    return np.concatenate(edges)

road, lib_path, plan = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
segments = linework(150)
if road == "python":
    from tessark import tessark_core as tc
    coords = segments.ravel()
    offsets = np.arange(0, 2 * len(segments), 2, dtype=np.uint32)
    def call():
        try:
            return "polygons %d" % len(tc.polygonize(coords, offsets, node=True)["polygons"])
        except BaseException as e:  # the binding's panic derives from BaseException
            return type(e).__name__
else:
    import pyarrow as pa
    sys.path.insert(0, sys.argv[4])
    import test_ffi as ffi
    lib = ffi._load(lib_path)
    points = pa.StructArray.from_arrays(
        [pa.array(segments[:, [0, 2]].ravel()), pa.array(segments[:, [1, 3]].ravel())], names=["x", "y"])
    lines = pa.ListArray.from_arrays(pa.array(np.arange(0, 2 * len(segments) + 1, 2, dtype=np.int32)), points)
    def call():
        c = ffi.Call(lib).export(lines)
        status = c.run(ffi.PolygonizeFfiConfig(1, 1e-10, 0, 0))
        outcome = "polygons %d" % c.out_array.length if status == 0 else "status %d" % status
        c.release_all()
        return outcome

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
outcomes, first_need = [], None
for extra in plan:
    before = vm("VmSize")
    if extra is not None:
        cap = before + extra
        resource.setrlimit(resource.RLIMIT_AS, (cap if hard == resource.RLIM_INFINITY else min(cap, hard), hard))
    outcomes.append(call())
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    if first_need is None:
        first_need = vm("VmPeak") - before
print(json.dumps({"outcomes": outcomes, "need": first_need}))
"""

CHILDREN = 8
LIMITS_PER_CHILD = 3


def run_child(road, plan):
    env = dict(os.environ, ARROW_DEFAULT_MEMORY_POOL="system")
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, road, str(LIB_PATH), json.dumps(plan), str(HERE)],
        capture_output=True, text=True, env=env, timeout=300,
    )
    assert proc.returncode == 0, f"the process died ({proc.returncode}) under {plan}:\n{proc.stderr[-2000:]}"
    return json.loads(proc.stdout)


def sweep(road, failure):
    measured = run_child(road, [None])
    need = measured["need"]
    (full,) = measured["outcomes"]
    assert full.startswith("polygons ") and full != "polygons 0"

    # Fractions of the first call's need, spread so that each child's first
    # (cold) call and its later (warm) calls all cover the whole range.
    fractions = [i / (CHILDREN * LIMITS_PER_CHILD - 1) for i in range(CHILDREN * LIMITS_PER_CHILD)]
    plans = []
    for k in range(CHILDREN):
        own = fractions[k::CHILDREN]
        own = own[k % LIMITS_PER_CHILD:] + own[:k % LIMITS_PER_CHILD]
        plans.append([int(f * need) for f in own] + [None])
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda plan: run_child(road, plan), plans))

    seen = set()
    for plan, result in zip(plans, results):
        *limited, last = result["outcomes"]
        assert set(limited) <= {failure, full}, (plan, result["outcomes"])
        assert last == full, (plan, result["outcomes"])  # the process works on
        seen.update(limited)
    assert seen == {failure, full}, "the limits never made the call fail, or never let it finish"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs /proc and RLIMIT_AS")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="ASan reserves the address space itself")
class TestAddressSpaceLimit:
    def test_python_road_raises_memory_error(self):
        sweep("python", "MemoryError")

    def test_c_road_returns_status_99(self):
        pytest.importorskip("pyarrow")
        if not LIB_PATH.exists():
            pytest.skip(f"libtessark.so not found at {LIB_PATH}")
        sweep("c", "status 99")
