import gc
import json
import math
import sys
import weakref

import numpy as np
import pytest

from tessark import tessark_core as tc
from tessark.types import SimplePolygon

from conftest import (DEFAULT_OPTIONS, flat_lines, grid_segments, needs_holes, needs_pipeline, needs_provenance,
                      needs_reader, square)

KEYS = ["flat_coords", "ring_offsets", "polygon_offsets", "flat_line_ids", "stride",
        "polygons", "dangles", "cut_edges", "invalid_rings"]
DTYPES = {"flat_coords": np.float64, "ring_offsets": np.uint32, "polygon_offsets": np.uint32,
          "flat_line_ids": np.uint32}


def u32(*values):
    return np.array(values, dtype=np.uint32)


def owner_of(array):
    base = array.base
    return base.obj if isinstance(base, memoryview) else base


def check_flat_matches_polygons(r):
    """The flat arrays and the SimplePolygon objects describe the same rings."""
    stride = r["stride"]
    coords = r["flat_coords"].reshape(-1, stride)
    ring_starts = list(r["ring_offsets"]) + [len(coords)]
    poly_starts = list(r["polygon_offsets"]) + [len(r["ring_offsets"])]
    assert len(r["polygons"]) == len(r["polygon_offsets"])
    for i, p in enumerate(r["polygons"]):
        rings = [p.exterior, *p.holes]
        ids = [p.exterior_line_ids, *p.hole_line_ids]
        assert poly_starts[i + 1] - poly_starts[i] == len(rings)
        for k, (ring, ring_ids) in enumerate(zip(rings, ids)):
            lo, hi = ring_starts[poly_starts[i] + k], ring_starts[poly_starts[i] + k + 1]
            assert [tuple(v) for v in coords[lo:hi].tolist()] == list(ring)
            assert all(len(v) == stride and all(type(x) is float for x in v) for v in ring)
            assert ring[0] == ring[-1]
            assert len(ring_ids) == len(ring) - 1
            assert list(r["flat_line_ids"][lo:hi]) == list(ring_ids) + [0]


@pytest.mark.parametrize("fn", [tc.polygonize, tc.polygonize_with_options])
def test_empty_input_gives_the_nine_keys(fn):
    r = fn(np.zeros(0), u32())
    assert list(r) == KEYS
    for key, dtype in DTYPES.items():
        a = r[key]
        assert a.dtype == dtype and a.ndim == 1 and a.size == 0 and a.flags.writeable
    assert r["stride"] == 2
    assert r["polygons"] == r["dangles"] == r["cut_edges"] == r["invalid_rings"] == []
    assert fn(np.zeros(0), u32(), stride=3)["stride"] == 3


def test_diagnostics_is_the_tenth_key():
    c, o = flat_lines(square(0, 0))
    r = tc.polygonize(c, o, report_mode=True)
    assert list(r) == KEYS + ["diagnostics"]
    d = r["diagnostics"]
    assert isinstance(d, dict) and d["input_segment_count"] == 4
    assert list(d)[:2] == ["input_segment_count", "noded_segment_count"]
    assert "diagnostics" not in tc.polygonize(c, o, report_mode=False)
    assert "diagnostics" not in tc.polygonize(c, o)


def test_result_arrays_own_their_memory():
    c, o = grid_segments(3)
    r = tc.polygonize(c, o)
    arrays = [r[k] for k in DTYPES]
    refs = []
    for a in arrays:
        assert a.flags.c_contiguous and a.flags.writeable and a.flags.owndata is False
        owner = owner_of(a)
        assert type(owner).__name__ == "ResultBuffer"
        if a.size:
            # No copy: the array's memory is the owner's buffer.
            assert np.frombuffer(owner, dtype=np.uint8).ctypes.data == a.ctypes.data
        refs.append(weakref.ref(owner))
        del owner
    with pytest.raises(TypeError):
        type(owner_of(arrays[0]))()
    del r
    gc.collect()
    assert all(ref() is not None for ref in refs)  # the arrays keep them alive
    del arrays, a
    gc.collect()
    assert all(ref() is None for ref in refs)


def test_failed_import_of_the_polygon_type_propagates(monkeypatch):
    monkeypatch.setitem(sys.modules, "tessark.types", None)
    with pytest.raises(ImportError):
        tc.polygonize(np.zeros(0), u32())


@needs_pipeline
def test_square_with_line_id():
    c, o = flat_lines(square(0, 0))
    r = tc.polygonize(c, o, line_ids=u32(7))
    assert list(r["flat_line_ids"]) == [7, 7, 7, 7, 0]
    assert list(r["ring_offsets"]) == [0] and list(r["polygon_offsets"]) == [0]
    (p,) = r["polygons"]
    assert isinstance(p, SimplePolygon)
    assert p.exterior_line_ids == (7, 7, 7, 7)
    assert p.holes == [] and p.hole_line_ids == [] and p.provenance is None
    assert set(p.exterior) == {(0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.0, 1.0)}
    check_flat_matches_polygons(r)
    # Without ids every vertex gets 0.
    assert list(tc.polygonize(c, o)["flat_line_ids"]) == [0] * 5


@needs_pipeline
def test_stride_three_carries_z_through():
    c, o = flat_lines(square(0, 0, z=5.0), stride=3)
    r = tc.polygonize(c, o, stride=3)
    assert r["stride"] == 3
    assert r["flat_coords"].size == 15
    assert set(r["flat_coords"].reshape(-1, 3)[:, 2]) == {5.0}
    (p,) = r["polygons"]
    assert all(len(v) == 3 and v[2] == 5.0 for v in p.exterior)
    check_flat_matches_polygons(r)


@needs_holes
def test_holes_dangles_and_ids():
    outer = square(0, 0, 4)
    inner = square(1, 1, 2)[::-1]
    tail = [(4.0, 4.0), (6.0, 6.0)]
    c, o = flat_lines(outer, inner, tail)
    r = tc.polygonize(c, o, line_ids=u32(1, 2, 3))
    check_flat_matches_polygons(r)
    with_hole = [p for p in r["polygons"] if p.holes]
    assert len(with_hole) == 1
    (p,) = with_hole
    assert set(p.exterior_line_ids) == {1} and set(p.hole_line_ids[0]) == {2}
    assert p.line_ids == {1, 2}
    assert len(r["polygons"]) == 2  # the frame and the square inside it
    assert len(r["dangles"]) == 1
    (dangle,) = r["dangles"]
    assert isinstance(dangle, tuple) and set(dangle) == {(4.0, 4.0), (6.0, 6.0)}
    assert r["cut_edges"] == []
    shapely = pytest.importorskip("shapely.geometry")
    shape = shapely.shape(p)
    assert shape.is_valid and shape.area == pytest.approx(12.0)
    assert "1 hole" in repr(p)


@needs_pipeline
def test_grid_of_squares_and_diagnostics_counts():
    c, o = grid_segments(4)
    r = tc.polygonize(c, o, line_ids=np.arange(len(o), dtype=np.uint32), report_mode=True)
    assert len(r["polygons"]) == 16
    check_flat_matches_polygons(r)
    assert r["diagnostics"]["input_segment_count"] == len(o)
    assert r["diagnostics"]["shell_count"] >= 16


@needs_pipeline
def test_polygon_type_errors_propagate(monkeypatch):
    import tessark.types

    def refuse(*args):
        raise ValueError("refused")

    monkeypatch.setattr(tessark.types, "SimplePolygon", refuse)
    c, o = flat_lines(square(0, 0))
    with pytest.raises(ValueError, match="refused"):
        tc.polygonize(c, o)
    # The collector, paused while the result is made, runs again.
    assert gc.isenabled()

    monkeypatch.setattr(tessark.types, "SimplePolygon", lambda *args: args)
    (args,) = tc.polygonize(c, o, line_ids=u32(3))["polygons"]
    assert len(args) == 5 and args[2] == (3, 3, 3, 3) and args[4] is None


@needs_pipeline
def test_a_polygon_type_that_keeps_its_argument_tuple(monkeypatch):
    # Exception keeps the very tuple it is called with as its args: each
    # polygon must still get a tuple of its own, holding its own rings.
    import tessark.types

    monkeypatch.setattr(tessark.types, "SimplePolygon", Exception)
    c, o = grid_segments(3)
    r = tc.polygonize(c, o)
    coords = r["flat_coords"].reshape(-1, 2).tolist()
    starts = list(r["ring_offsets"]) + [len(coords)]
    assert len(r["polygons"]) == 9
    for i, p in enumerate(r["polygons"]):
        assert type(p) is Exception and len(p.args) == 5
        exterior, holes, exterior_ids, hole_ids, provenance = p.args
        assert [list(v) for v in exterior] == coords[starts[i]:starts[i + 1]]
        assert holes == [] and hole_ids == [] and provenance is None and len(exterior_ids) == len(exterior) - 1


@needs_pipeline
def test_polygons_are_the_objects_a_call_of_the_class_makes():
    c, o = grid_segments(3)
    frames = []
    sys.setprofile(lambda frame, event, arg: frames.append(frame.f_code.co_name) if event == "call" else None)
    try:
        r = tc.polygonize(c, o, line_ids=np.arange(len(o), dtype=np.uint32))
    finally:
        sys.setprofile(None)
    assert "__init__" not in frames  # filled without a Python frame each
    for p in r["polygons"]:
        assert type(p) is SimplePolygon and gc.is_tracked(p)
        fields = [p.exterior, p.holes, p.exterior_line_ids, p.hole_line_ids, p.provenance]
        made = SimplePolygon(*fields)
        assert [getattr(made, k) for k in SimplePolygon.__slots__] == fields
        p.holes.append(p.exterior)  # lists of their own, fields writable
        p.provenance = {"input_profile_id": "x"}
        assert p.input_profile_id == "x"
    assert len({id(p.holes) for p in r["polygons"]}) == len(r["polygons"])


@needs_pipeline
@pytest.mark.parametrize("change", ["subclass_init", "class_init", "setattr", "metaclass"])
def test_a_changed_polygon_class_is_called(monkeypatch, change):
    # Polygons are made without running __init__ only while calling the
    # class would do no more than it does; any change makes them be called.
    import tessark.types

    calls = []
    original_init = SimplePolygon.__init__

    def init(self, *args):
        calls.append(len(args))
        original_init(self, *args)

    if change == "subclass_init":
        monkeypatch.setattr(tessark.types, "SimplePolygon", type("Sub", (SimplePolygon,), {"__init__": init}))
    elif change == "class_init":
        monkeypatch.setattr(SimplePolygon, "__init__", init)
    elif change == "setattr":
        def setattr_(self, name, value):
            calls.append(name)
            object.__setattr__(self, name, value)
        monkeypatch.setattr(SimplePolygon, "__setattr__", setattr_)
    else:
        class Meta(type):
            def __call__(cls, *args):
                calls.append(len(args))
                return type.__call__(cls, *args)
        monkeypatch.setattr(tessark.types, "SimplePolygon", Meta("Sub", (SimplePolygon,), {}))
    c, o = flat_lines(square(0, 0))
    (p,) = tc.polygonize(c, o, line_ids=u32(3))["polygons"]
    assert calls and isinstance(p, SimplePolygon) and p.exterior_line_ids == (3, 3, 3, 3)


@needs_pipeline
def test_a_subclass_that_keeps_the_init_is_filled():
    import tessark.types

    sub = type("Sub", (SimplePolygon,), {"__slots__": ("extra",)})
    tessark.types.SimplePolygon, original = sub, SimplePolygon
    try:
        c, o = flat_lines(square(0, 0))
        (p,) = tc.polygonize(c, o, line_ids=u32(3))["polygons"]
    finally:
        tessark.types.SimplePolygon = original
    assert type(p) is sub and p.exterior_line_ids == (3, 3, 3, 3) and p.provenance is None
    assert not hasattr(p, "extra")


def options_json(**changes):
    options = json.loads(json.dumps(DEFAULT_OPTIONS))
    for key, value in changes.items():
        options[key] = value
    return json.dumps(options)


@needs_reader
def test_options_json_errors_are_the_readers():
    c, o = flat_lines(square(0, 0))
    for text, message in [
        ("", "EOF while parsing a value at line 1 column 0"),
        ("{}", "missing field `node_input` at line 1 column 2"),
        ('{"node_input": 1}', "invalid type: integer `1`, expected a boolean at line 1 column 16"),
    ]:
        with pytest.raises(tc.PolygonizeOptionsError) as info:
            tc.polygonize_with_options(c, o, options_json=text)
        assert str(info.value) == "Invalid options json: " + message


@needs_reader
@needs_pipeline
def test_options_json_drives_the_run():
    c, o = flat_lines(square(0, 0))
    plain = tc.polygonize(c, o)
    assert tc.polygonize_with_options(c, o, options_json=options_json())["flat_coords"].tolist() == \
        plain["flat_coords"].tolist()
    array_form = json.dumps([False, 1e-10, 0, False, "Grid", ["Snap"], ["AllowPointTouchDisallowEdgeShare"],
                             [True, True, True], [True, True], [False, False], None])
    r = tc.polygonize_with_options(c, o, options_json=array_form)
    assert list(r) == KEYS + ["diagnostics"]


@needs_provenance
@pytest.mark.parametrize(
    "provenance, profile, expected",
    [
        ({"enabled": False, "include_boundary_line_ids": True}, "p", None),
        ({"enabled": True, "include_boundary_line_ids": False}, None,
         {"boundary_line_ids": (), "input_profile_id": None}),
        ({"enabled": True, "include_boundary_line_ids": True}, "survey-1",
         {"boundary_line_ids": (7, 9), "input_profile_id": "survey-1"}),
    ],
)
def test_provenance(provenance, profile, expected):
    c, o = flat_lines(square(0, 0)[:3], square(0, 0)[2:])
    text = options_json(provenance=provenance, input_profile_id=profile)
    (p,) = tc.polygonize_with_options(c, o, options_json=text, line_ids=u32(9, 7))["polygons"]
    assert p.provenance == expected
    if expected:
        assert list(p.provenance) == ["boundary_line_ids", "input_profile_id"]
        assert p.input_profile_id == profile


def test_collector_state_is_restored():
    import gc

    c, o = grid_segments(3)
    assert gc.isenabled()
    tc.polygonize(c, o)
    assert gc.isenabled()
    gc.disable()
    try:
        tc.polygonize(c, o)
        assert not gc.isenabled()
    finally:
        gc.enable()


@needs_pipeline
def test_grid_vertices_keep_their_values():
    # Off-grid coordinates (not exactly representable) come back bit for bit.
    c, o = grid_segments(6, size=0.1)
    c = c - 0.3
    r = tc.polygonize(c, o)
    check_flat_matches_polygons(r)
    corners = {v for p in r["polygons"] for v in p.exterior}
    assert len(corners) == 49


def ring_bits(ring):
    return np.array(ring, dtype=np.float64).view(np.uint64)


def zero_signs_and_heights(n):
    """A stride-3 grid of n x n unit squares whose vertex heights are -0.0,
    0.0 and small distinct values: x and y alike, told apart by z alone."""
    c, o = grid_segments(n)
    xy = c.reshape(-1, 2)
    heights = np.where((xy[:, 0] + xy[:, 1]) % 2 == 0, -0.0, 0.0)
    heights[xy[:, 0] == 1] = xy[xy[:, 0] == 1, 1] * 1e-300
    return np.column_stack([xy, heights]).ravel(), o


def off_binary_grid(n):
    c, o = grid_segments(n, size=0.1)
    return c - 0.3, o


@needs_pipeline
@pytest.mark.parametrize("input, stride", [
    (zero_signs_and_heights(6), 3),
    # About 10,000 distinct vertices, off any binary grid.
    (off_binary_grid(100), 2),
])
def test_vertex_tuples_hold_the_bits_of_the_flat_coordinates(input, stride):
    # Bit for bit, not by value: 0.0 == -0.0, so an equality check would let
    # one zero stand for the other.
    r = tc.polygonize(*input, stride=stride)
    coords = r["flat_coords"].view(np.uint64).reshape(-1, stride)
    ring_starts = list(r["ring_offsets"]) + [len(coords)]
    rings = [ring for p in r["polygons"] for ring in (p.exterior, *p.holes)]
    assert len(rings) == len(r["ring_offsets"])
    for k, ring in enumerate(rings):
        assert (ring_bits(ring) == coords[ring_starts[k]:ring_starts[k + 1]]).all()
    if stride == 3:
        signs = {math.copysign(1.0, v[2]) for ring in rings for v in ring if v[2] == 0}
        assert signs == {-1.0, 1.0}


@needs_reader
@needs_pipeline
@pytest.mark.parametrize("lines", [
    [square(0, 0, 4), square(1, 1, 2)],  # extract_only_polygonal drops the inner square
    [square(0.3, 0.3, 2), square(1.3, 1.3, 2)],  # node splits the crossing; snap moves the vertices
])
def test_flags_are_the_options_they_stand_for(lines):
    c, o = flat_lines(*lines)
    seen = set()
    for node in (False, True):
        for snap in (1e-10, 0.5):
            for polygonal in (False, True):
                for report in (False, True):
                    by_flags = tc.polygonize(c, o, node=node, snap=snap, extract_only_polygonal=polygonal,
                                             report_mode=report)
                    text = options_json(node_input=node, snap_grid_size=snap, extract_only_polygonal=polygonal,
                                        diagnostics={"enabled": report, "report_mode": report})
                    by_json = tc.polygonize_with_options(c, o, options_json=text)
                    assert list(by_flags) == list(by_json)
                    for key in ("flat_coords", "ring_offsets", "polygon_offsets", "flat_line_ids"):
                        assert by_flags[key].tolist() == by_json[key].tolist()
                    seen.add((len(by_flags["polygons"]), tuple(by_flags["flat_coords"][:2])))
    assert len(seen) > 1


@needs_pipeline
def test_a_child_forked_while_a_result_is_freed_can_polygonize():
    # A large result is freed on a thread of its own after the call; a child
    # forked meanwhile (multiprocessing's default) has no such thread.
    import os
    import time

    n = 300
    i, j = np.meshgrid(np.arange(n + 1.0), np.arange(n + 0.0), indexing="ij")
    edges = np.concatenate([np.stack([j, i, j + 1, i], -1), np.stack([i, j, i, j + 1], -1)], axis=None)
    c, o = edges, np.arange(edges.size // 4, dtype=np.uint32) * 2
    r = tc.polygonize(c, o)
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if len(tc.polygonize(c, o)["polygons"]) == n * n else 1
        finally:
            os._exit(code)
    deadline = time.monotonic() + 60
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    if done[0] == 0:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    assert len(r["polygons"]) == n * n
    assert done[0] == pid and os.waitstatus_to_exitcode(done[1]) == 0
