import importlib
import inspect
import subprocess
import sys

import pytest

from tessark import tessark_core as tc

NAMES = [
    "PolygonizeTypeError",
    "PolygonizeGeometryError",
    "PolygonizeOptionsError",
    "PolygonizeTopologyError",
    "polygonize",
    "polygonize_with_options",
]
CLASSES = NAMES[:4]


def test_members_in_order_with_all_and_empty_docstring():
    assert tc.__all__ == NAMES
    assert tc.__doc__ == ""
    public = [k for k in vars(tc) if not k.startswith("__")]
    assert public == NAMES
    assert tc.__file__.endswith("tessark_core.abi3.so")


def test_function_signatures_are_published():
    assert tc.polygonize.__text_signature__ == (
        "(coords, offsets, node=False, snap=1e-10, extract_only_polygonal=False, stride=2, "
        "line_ids=None, report_mode=False)"
    )
    assert tc.polygonize_with_options.__text_signature__ == (
        "(coords, offsets, stride=2, options_json=None, line_ids=None)"
    )
    assert tc.polygonize.__doc__ is None
    assert list(inspect.signature(tc.polygonize_with_options).parameters) == [
        "coords", "offsets", "stride", "options_json", "line_ids"]
    assert tc.polygonize.__self__ is tc


@pytest.mark.parametrize("name", CLASSES)
def test_exception_classes(name):
    cls = getattr(tc, name)
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__module__ == "tessark_core"
    assert cls.__bases__ == (Exception,)
    assert not issubclass(cls, TypeError)
    assert cls.__doc__ is None


def test_second_import_reuses_the_classes():
    first = sys.modules.pop("tessark.tessark_core")
    try:
        again = importlib.import_module("tessark.tessark_core")
        assert again is not first
        for name in CLASSES:
            assert getattr(again, name) is getattr(first, name)
        assert again.polygonize is not first.polygonize
        assert again.__all__ == NAMES
    finally:
        sys.modules["tessark.tessark_core"] = first


def test_internal_failure_outside_the_pipeline_is_the_panic_exception():
    # NumPy that cannot be imported makes the first array conversion fail
    # internally; that must surface as the binding's panic exception, which
    # ordinary `except Exception` handlers do not swallow.
    script = """
import sys
sys.modules["numpy"] = None
from tessark import tessark_core as tc
try:
    tc.polygonize([0.0], [0])
except Exception:
    print("caught as Exception")
except BaseException as e:
    cls = type(e)
    print(cls.__name__, cls.__module__, cls.__bases__[0].__name__, "NumPy" in str(e))
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["PanicException", "tessark_core", "BaseException", "True"]
    assert "internal failure" in out.stderr


def test_exhausted_heap_is_a_memory_error(tmp_path):
    # A sparse file mapped as 2**37 coordinates: nothing is read, but the
    # segment list reserved for them cannot be allocated.
    import numpy as np

    path = tmp_path / "sparse"
    with open(path, "wb") as f:
        try:
            f.truncate(1 << 40)
        except OSError:
            pytest.skip("no sparse files of 1 TiB here")
    coords = np.memmap(path, dtype=np.float64, mode="r")
    try:
        tc.polygonize(coords, np.zeros(0, dtype=np.uint32))
    except MemoryError:
        return
    finally:
        del coords
    with open("/proc/sys/vm/overcommit_memory") as f:
        if f.read().strip() == "1":
            pytest.skip("the kernel overcommits without limit")
    pytest.fail("MemoryError not raised")


def test_first_calls_from_many_threads_at_once():
    # NumPy is looked up on the first array argument; threads racing into
    # that first call must all get correct results.
    script = """
import threading
import numpy as np
from tessark import tessark_core as tc

coords = np.array([0, 0, 1, 0, 1, 1, 0, 1, 0, 0], dtype=np.float64)
offsets = np.array([0], dtype=np.uint32)
start = threading.Barrier(8)
results = []

def work():
    start.wait()
    for _ in range(50):
        results.append(tc.polygonize(coords, offsets)["flat_coords"].tolist())

threads = [threading.Thread(target=work) for _ in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(len(results), len({tuple(r) for r in results}))
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["400", "1"]


def test_extension_also_exports_the_c_entry_points():
    import ctypes

    lib = ctypes.CDLL(tc.__file__)
    for name in ("polygonize_ffi", "polygonize_with_options_ffi", "polygonize_result_free", "PyInit_tessark_core"):
        assert getattr(lib, name) is not None
