"""The C entry points, driven through ctypes with pyarrow as the real Arrow
producer and consumer, in libtessark.so and in the Python extension (which
exports the same three functions)."""

import ctypes
import gc
import math
import os
from pathlib import Path

import pytest

pa = pytest.importorskip("pyarrow")

REPO = Path(__file__).resolve().parents[2]
LIB_PATH = Path(os.environ.get("TESSARK_LIB", REPO / "build" / "libtessark.so"))


def _extension_path():
    try:
        from tessark import tessark_core
    except ImportError:
        return None
    return Path(tessark_core.__file__)


class ArrowSchema(ctypes.Structure):
    pass


ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p),
    ("name", ctypes.c_char_p),
    ("metadata", ctypes.c_void_p),
    ("flags", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))),
    ("dictionary", ctypes.c_void_p),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))),
    ("private_data", ctypes.c_void_p),
]


class ArrowArray(ctypes.Structure):
    pass


ArrowArray._fields_ = [
    ("length", ctypes.c_int64),
    ("null_count", ctypes.c_int64),
    ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("buffers", ctypes.c_void_p),
    ("children", ctypes.c_void_p),
    ("dictionary", ctypes.c_void_p),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))),
    ("private_data", ctypes.c_void_p),
]


class PolygonizeFfiConfig(ctypes.Structure):
    _fields_ = [
        ("node", ctypes.c_uint8),
        ("snap", ctypes.c_double),
        ("extract_only_polygonal", ctypes.c_uint8),
        ("report_mode", ctypes.c_uint8),
    ]


assert ctypes.sizeof(ArrowSchema) == 72 and ctypes.sizeof(ArrowArray) == 80
assert ctypes.sizeof(PolygonizeFfiConfig) == 24
assert PolygonizeFfiConfig.snap.offset == 8 and PolygonizeFfiConfig.report_mode.offset == 17



def _load(path):
    lib = ctypes.CDLL(str(path))
    pointers = [ctypes.POINTER(ArrowArray), ctypes.POINTER(ArrowSchema)] * 2
    lib.polygonize_ffi.argtypes = pointers + [ctypes.POINTER(PolygonizeFfiConfig)]
    lib.polygonize_ffi.restype = ctypes.c_int32
    lib.polygonize_with_options_ffi.argtypes = pointers + [ctypes.c_char_p, ctypes.c_size_t]
    lib.polygonize_with_options_ffi.restype = ctypes.c_int32
    lib.polygonize_result_free.restype = None
    return lib


@pytest.fixture(scope="module", params=["libtessark", "extension"])
def lib(request):
    if request.param == "libtessark":
        if not LIB_PATH.exists():
            pytest.skip(f"libtessark.so not found at {LIB_PATH}: build it (cmake --build build) or set TESSARK_LIB")
        return _load(LIB_PATH)
    path = _extension_path()
    if path is None:
        pytest.skip("the Python extension tessark.tessark_core is not installed")
    return _load(path)


DEFAULT_CONFIG = PolygonizeFfiConfig(0, 1e-10, 0, 0)

POLYGON_TYPE = pa.list_(
    pa.field(
        "rings",
        pa.list_(
            pa.field(
                "vertices",
                pa.struct([pa.field("x", pa.float64(), False), pa.field("y", pa.float64(), False)]),
                False,
            )
        ),
        False,
    )
)

SQUARE = [(0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.0, 1.0), (0.0, 0.0)]
# A square with a square hole (also a polygon of its own), drawn as open
# lines, and a rectangle against its right side that closes only once that
# side is noded.
LINES = [
    [(0.0, 0.0), (4.0, 0.0), (4.0, 4.0)],
    [(4.0, 4.0), (0.0, 4.0), (0.0, 0.0)],
    [(1.0, 1.0), (2.0, 1.0), (2.0, 2.0), (1.0, 2.0), (1.0, 1.0)],
    [(4.0, 0.0), (6.0, 0.0), (6.0, 2.0), (4.0, 2.0)],
]


class Call:
    """One call of an entry point: the input exported by pyarrow, the output
    structures, and the status."""

    def __init__(self, lib):
        self.lib = lib
        self.in_array = ArrowArray()
        self.in_schema = ArrowSchema()
        self.out_array = ArrowArray()
        self.out_schema = ArrowSchema()
        self.status = None

    def export(self, array, field=None):
        if field is None:
            array._export_to_c(ctypes.addressof(self.in_array), ctypes.addressof(self.in_schema))
        else:
            array._export_to_c(ctypes.addressof(self.in_array))
            field._export_to_c(ctypes.addressof(self.in_schema))
        return self

    def run(self, config=DEFAULT_CONFIG):
        self.status = self.lib.polygonize_ffi(
            ctypes.byref(self.in_array), ctypes.byref(self.in_schema),
            ctypes.byref(self.out_array), ctypes.byref(self.out_schema),
            None if config is None else ctypes.byref(config),
        )
        return self.status

    def run_json(self, text):
        self.status = self.lib.polygonize_with_options_ffi(
            ctypes.byref(self.in_array), ctypes.byref(self.in_schema),
            ctypes.byref(self.out_array), ctypes.byref(self.out_schema),
            text, 0 if text is None else len(text),
        )
        return self.status

    def input_taken(self):
        return bytes(self.in_array) == bytes(ctypes.sizeof(ArrowArray))

    def result(self):
        """Imports the output into pyarrow (which takes both structures over)."""
        return pa.Array._import_from_c(ctypes.addressof(self.out_array), ctypes.addressof(self.out_schema))

    def release_all(self):
        for s in (self.in_array, self.out_array, self.in_schema, self.out_schema):
            if s.release:
                s.release(ctypes.byref(s))


@pytest.fixture
def pool():
    """Checks that everything pyarrow allocated in the test is freed again,
    which holds only if the library released the input it took over."""
    gc.collect()
    start = pa.total_allocated_bytes()
    yield
    gc.collect()
    assert pa.total_allocated_bytes() == start


def xy_struct(x_type=pa.float64(), y_type=pa.float64(), names=("x", "y")):
    return pa.struct([pa.field(names[0], x_type), pa.field(names[1], y_type)])


def list_of_structs(lines, list_type=pa.list_, vertex=None):
    vertex = vertex or xy_struct()
    values = [None if line is None else [{vertex[0].name: x, vertex[1].name: y} for x, y in line] for line in lines]
    return pa.array(values, type=list_type(vertex))


def polygons_of(result):
    """[[ring as [(x, y), ...], ...], ...] from an output array."""
    return [[[(v["x"], v["y"]) for v in ring] for ring in polygon] for polygon in result.to_pylist()]


def _wkt(line):
    return "LINESTRING (" + ", ".join(f"{x} {y}" for x, y in line) + ")"


def run_lines(lib, array, field=None, config=DEFAULT_CONFIG):
    call = Call(lib).export(array, field)
    status = call.run(config)
    assert status == 0
    assert call.input_taken()
    result = call.result()
    call.release_all()  # the input schema stays the caller's
    assert result.type == POLYGON_TYPE
    result.validate(full=True)
    return polygons_of(result)


# ---- status codes and ownership ----------------------------------------------


def test_null_pointers_and_bad_options_leave_the_input_with_the_caller(lib, pool):
    call = Call(lib).export(list_of_structs([SQUARE]))
    before = bytes(call.in_array)
    assert call.run(config=None) == 1
    null_cases = [
        (None, call.in_schema, call.out_array, call.out_schema),
        (call.in_array, None, call.out_array, call.out_schema),
        (call.in_array, call.in_schema, None, call.out_schema),
        (call.in_array, call.in_schema, call.out_array, None),
    ]
    for a, s, oa, os_ in null_cases:
        args = [None if x is None else ctypes.byref(x) for x in (a, s, oa, os_)]
        assert lib.polygonize_ffi(*args, ctypes.byref(DEFAULT_CONFIG)) == 1
    for text in [None, b"", b"{}\x00", b'{"node_input": "\xff"}', b"\xc3\x28", b"[1, 2"]:
        assert call.run_json(text) == 1, text
    assert bytes(call.in_array) == before
    assert not call.out_array.release and not call.out_schema.release
    call.release_all()


def test_unreadable_schema_returns_2_and_keeps_the_input_with_the_caller(lib, pool):
    call = Call(lib).export(list_of_structs([SQUARE]))
    original = call.in_schema.format
    call.in_schema.format = b"+q"
    assert call.run() == 2
    call.in_schema.format = original
    assert call.in_array.release, "the input array must still be the caller's"
    call.release_all()


def test_dictionary_encoded_input_is_refused_before_it_is_taken(lib, pool):
    call = Call(lib).export(pa.array(["a", "b", "a"]).dictionary_encode())
    assert call.run() == 2
    assert call.in_array.release, "the input array must still be the caller's"
    call.release_all()


def test_array_that_does_not_import_is_taken_and_released(lib, pool):
    values = pa.array([{"x": float(i), "y": 0.0} for i in range(4)], type=xy_struct())
    offsets = pa.array([0, 3, 2], type=pa.int32())  # decreasing
    bad = pa.Array.from_buffers(pa.list_(xy_struct()), 2, [None, offsets.buffers()[1]], children=[values])
    call = Call(lib).export(bad)
    assert call.run() == 2
    assert call.input_taken()
    assert not call.out_array.release and not call.out_schema.release
    call.release_all()


@pytest.mark.parametrize(
    "make, status",
    [
        (lambda: pa.array([1.0, 2.0]), 11),
        (lambda: pa.array(["a", None, "bc"]), 11),
        (lambda: list_of_structs([[(0, 0), (1, 1)]], vertex=xy_struct(x_type=pa.float32(), y_type=pa.int32())), 6),
        (lambda: list_of_structs([[(0, 0), (1, 1)]], vertex=xy_struct(y_type=pa.float32())), 6),
        (lambda: pa.array([[1.0, 2.0]], type=pa.list_(pa.float64())), 5),
        (lambda: list_of_structs([[(0, 0), (math.nan, 1)]]), 7),
        (lambda: list_of_structs([[(0, 0), (1, math.inf)]], vertex=xy_struct(names=("a", "b"))), 7),
    ],
    ids=["plain-float64", "strings", "float32-x", "float32-y", "list-of-float64", "nan", "inf-list-path"],
)
def test_adapter_errors_return_their_status_and_release_the_input(lib, pool, make, status):
    call = Call(lib).export(make())
    assert call.run() == status
    assert call.input_taken()
    assert not call.out_array.release and not call.out_schema.release
    call.release_all()


def test_result_free_does_nothing(lib):
    lib.polygonize_result_free(None, None)
    lib.polygonize_result_free(ctypes.c_void_p(1234), ctypes.c_void_p(5678))


# ---- input layouts ---------------------------------------------------------------


def test_empty_and_degenerate_inputs_give_an_empty_polygon_array(lib, pool):
    for lines in [[], [None, [], [(1.0, 1.0)]], [[(math.nan, 0.0)]]]:
        assert run_lines(lib, list_of_structs(lines)) == []


def test_output_schema_is_the_plain_polygon_layout(lib, pool):
    call = Call(lib).export(list_of_structs([SQUARE]))
    assert call.run() == 0
    schema_type = pa.DataType._import_from_c(ctypes.addressof(call.out_schema))
    assert schema_type == POLYGON_TYPE
    field = schema_type.value_field
    assert (field.name, field.nullable) == ("rings", False)
    assert (field.type.value_field.name, field.type.value_field.nullable) == ("vertices", False)
    assert (call.out_array.null_count, call.out_array.n_children, call.out_array.offset) == (0, 1, 0)
    call.release_all()


def _layouts():
    """The same lines in every accepted layout: (id, array, field or None)."""
    ga = pytest.importorskip("geoarrow.pyarrow")
    wkt = [_wkt(line) for line in LINES]
    wkt_z = ["LINESTRING Z (" + ", ".join(f"{x} {y} 7" for x, y in line) + ")" for line in LINES]
    layouts = [
        ("list-struct", list_of_structs(LINES), None),
        ("large-list-struct", list_of_structs(LINES, pa.large_list), None),
        ("list-struct-named-ab", list_of_structs(LINES, vertex=xy_struct(names=("a", "b"))), None),
        ("geoarrow-separated", ga.as_geoarrow(wkt, coord_type=ga.CoordType.SEPARATED), None),
        ("geoarrow-interleaved", ga.as_geoarrow(wkt, coord_type=ga.CoordType.INTERLEAVED), None),
        ("geoarrow-xyz-interleaved", ga.as_geoarrow(wkt_z, coord_type=ga.CoordType.INTERLEAVED), None),
        ("geoarrow-xyz-separated", ga.as_geoarrow(wkt_z, coord_type=ga.CoordType.SEPARATED), None),
    ]
    storage = ga.as_geoarrow(wkt, coord_type=ga.CoordType.INTERLEAVED).storage
    layouts.append(("geoarrow-storage-untagged", storage, None))
    tagged = pa.field("geom", storage.type, metadata={"ARROW:extension:name": "geoarrow.linestring"})
    layouts.append(("geoarrow-tagged-field", storage, tagged))
    return layouts


def test_every_layout_gives_the_same_polygons(lib, pool):
    results = {}
    for name, array, field in _layouts():
        results[name] = run_lines(lib, array, field)
        del array, field
    reference = results["list-struct"]
    assert [len(polygon) for polygon in reference] == [2, 1]  # the big square has a hole
    for name, polygons in results.items():
        assert polygons == reference, name


def test_null_entries_contribute_nothing(lib, pool):
    expected = run_lines(lib, list_of_structs(LINES))
    with_nulls = list_of_structs([None] + LINES[:2] + [None] + LINES[2:])
    assert run_lines(lib, with_nulls) == expected
    ga = pytest.importorskip("geoarrow.pyarrow")
    geo_nulls = ga.as_geoarrow([None] + [_wkt(line) for line in LINES] + [None], coord_type=ga.CoordType.SEPARATED)
    assert geo_nulls.null_count == 2
    assert run_lines(lib, geo_nulls) == expected
    sliced = list_of_structs([SQUARE] + LINES).slice(1)  # array offset 1
    assert run_lines(lib, sliced) == run_lines(lib, list_of_structs(LINES))


def test_any_nonzero_node_byte_turns_noding_on(lib, pool):
    lines = list_of_structs(LINES)
    plain = run_lines(lib, lines)
    noded = run_lines(lib, lines, config=PolygonizeFfiConfig(1, 1e-10, 0, 0))
    assert len(plain) == 2 and len(noded) == 3  # the rectangle closes once its side is split
    assert run_lines(lib, lines, config=PolygonizeFfiConfig(2, 1e-10, 0, 0)) == noded
    assert run_lines(lib, lines, config=PolygonizeFfiConfig(255, 1e-10, 0, 7)) == noded


def test_options_json_road(lib, pool):
    text = (
        b'{"node_input": true, "snap_grid_size": 1e-10, "extract_only_polygonal": false, '
        b'"snap_strategy": "Grid", "noding": {"backend": "Snap"}, '
        b'"containment": {"touch_policy": "AllowPointTouchDisallowEdgeShare"}, '
        b'"determinism": {"canonical_sort": true, "canonical_ring_rotation": true, "stable_tie_breaks": true}, '
        b'"diagnostics": {"enabled": true, "report_mode": true}, '
        b'"provenance": {"enabled": false, "include_boundary_line_ids": false}}'
    )
    call = Call(lib).export(list_of_structs(LINES))
    assert call.run_json(text) == 0
    assert call.input_taken()
    polygons = polygons_of(call.result())
    call.release_all()
    assert polygons == run_lines(lib, list_of_structs(LINES), config=PolygonizeFfiConfig(1, 1e-10, 0, 1))


# ---- the C road agrees with the Python road ----------------------------------------


def test_c_road_matches_the_python_road(lib, pool):
    np = pytest.importorskip("numpy")
    core = pytest.importorskip("tessark.tessark_core", reason="the Python module is not built")
    coords = np.array([c for line in LINES for xy in line for c in xy], dtype=np.float64)
    offsets = np.cumsum([0] + [len(line) for line in LINES[:-1]]).astype(np.uint32)
    for node in (False, True):
        py = core.polygonize(coords, offsets, node=node)
        # The Python road gives start positions only: close each list here.
        flat = py["flat_coords"]
        rings = list(py["ring_offsets"]) + [len(flat) // 2]
        polys = list(py["polygon_offsets"]) + [len(rings) - 1]
        expected = []
        for p in range(len(polys) - 1):
            polygon = []
            for r in range(polys[p], polys[p + 1]):
                polygon.append([(float(flat[2 * k]), float(flat[2 * k + 1])) for k in range(rings[r], rings[r + 1])])
            expected.append(polygon)
        config = PolygonizeFfiConfig(1 if node else 0, 1e-10, 0, 0)
        assert run_lines(lib, list_of_structs(LINES), config=config) == expected
