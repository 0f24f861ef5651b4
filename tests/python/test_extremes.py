"""Linework at the edges of the double range: every input gets its sound
answer, and where shapely gets it right, the same polygon count."""

import math
import warnings

import numpy as np
import pytest

from tessark import tessark_core as tc

from conftest import flat_lines, needs_pipeline, square

MAX = 1.7976931348623157e308
S600 = 3 * 2.0**600
BIG, D, H, O = 2.0**1020, 2.0**1000, 2.0**999, 2.0**980
FILLERS = [[(10 + i * 0.001, 10.0), (10 + i * 0.001, 10.0005)] for i in range(254)]
FAR_STUB = [(1e155, 1e155), (1e155 + 1e140, 1e155)]
X_AT_ORIGIN = [[(-1.0, -1.0), (1.0, 1.0)], [(-1.0, 1.0), (1.0, -1.0)]]


def shapely_polygon_count(lines):
    shapely = pytest.importorskip("shapely")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        noded = shapely.unary_union(shapely.MultiLineString(lines))
        return shapely.get_num_geometries(shapely.polygonize([noded]))


# name, lines, flags, polygons, dangles, invalid rings, whether shapely's
# count is right (None where its noding overflows or its area rule differs).
CASES = [
    ("X of 1e200, default snap: split", [[(-1e200, 0.0), (1e200, 1.0)], [(0.0, -1e200), (1.0, 1e200)]],
     {}, 0, 4, 0, True),
    ("parallel near 2^1020: no overlap, no cut",
     [[(BIG, BIG), (BIG + D, BIG + D)], [(BIG + H, BIG + H + O), (BIG + D + H, BIG + D + H + O)]],
     {"snap": 0.0}, 0, 2, 0, None),
    ("unit square crossed by a segment to y = -1e200", [square(0, 0), [(0.5, 2.0), (0.5, -1e200)]],
     {"snap": 0.0}, 2, 2, 0, True),
    ("X of 3 * 2^600: cut at its middle", [[(0.0, 0.0), (S600, S600)], [(0.0, S600), (S600, 0.0)]],
     {}, 0, 4, 0, None),
    ("grid whose area overflows: X split", X_AT_ORIGIN + [FAR_STUB] + FILLERS, {}, 0, 259, 0, None),
    ("all pairs: X split", X_AT_ORIGIN + [FAR_STUB] + FILLERS[:252], {}, 0, 257, 0, None),
    # Two crossings; both faces have an area below 1e-9 (invalid, not
    # polygons) and two short edges drop out of the graph.
    ("four segments, subnormal x, near-maximum y",
     [[(4e-310, MAX), (1e-310, 1e-310), (2e-310, 1e300), (0.0, 8e-310), (5e-310, 1e-310)]],
     {"snap": 0.0}, 0, 2, 1, None),
]


@needs_pipeline
@pytest.mark.parametrize("name, lines, flags, polygons, dangles, invalid, shapely_right", CASES,
                         ids=[c[0] for c in CASES])
def test_extreme_inputs_get_their_sound_answer(name, lines, flags, polygons, dangles, invalid, shapely_right):
    c, o = flat_lines(*lines)
    r = tc.polygonize(c, o, node=True, report_mode=True, **flags)
    assert (len(r["polygons"]), len(r["dangles"]), len(r["invalid_rings"])) == (polygons, dangles, invalid)
    # Nothing runs away: the noding settles within two iterations.
    assert len(r["diagnostics"]["noding_iterations"]) <= 2
    for dangle in r["dangles"]:
        assert all(math.isfinite(v) for p in dangle for v in p)
    if shapely_right:
        assert shapely_polygon_count(lines) == polygons


@needs_pipeline
def test_cut_points_lie_on_both_segments():
    # The X of 3 * 2^600 and of 1e200 meet in the middle, not at an end.
    for lines, middle in [([[(0.0, 0.0), (S600, S600)], [(0.0, S600), (S600, 0.0)]], S600 / 2),
                          ([[(-1e200, 0.0), (1e200, 1.0)], [(0.0, -1e200), (1.0, 1e200)]], 0.5)]:
        c, o = flat_lines(*lines)
        ends = [p for d in tc.polygonize(c, o, node=True)["dangles"] for p in d]
        shared = {p for p in ends if ends.count(p) == 4}
        assert len(shared) == 1
        ((x, y),) = shared
        assert x == pytest.approx(middle, rel=1e-12) and y == pytest.approx(middle, rel=1e-12)


@needs_pipeline
@pytest.mark.parametrize("corner", range(4))
def test_nan_z_corner_keeps_one_line_id_per_edge(corner):
    ring = [list(p) + [0.0] for p in square(0, 0)]
    ring[corner][2] = math.nan
    ring[-1] = list(ring[0])
    c, o = flat_lines([tuple(p) for p in ring], stride=3)
    r = tc.polygonize(c, o, stride=3, line_ids=np.array([7], np.uint32), node=True)
    (p,) = r["polygons"]
    assert len(p.exterior) == 5 and list(p.exterior_line_ids) == [7, 7, 7, 7]
    assert list(r["flat_line_ids"]) == [7, 7, 7, 7, 0]
