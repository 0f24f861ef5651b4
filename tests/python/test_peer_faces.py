"""Faces against a real peer: random small linework, polygonized by us and by
Shapely's polygonizer, must give the same polygons and cut edges; and squares
given one ring each, sharing their sides, must each come back as themselves."""

import numpy as np
import pytest

from tessark import tessark_core as tc

from conftest import flat_lines

shapely = pytest.importorskip("shapely")


def random_linework(rng):
    """A few axis-parallel squares and segments on an 8 x 8 integer grid."""
    lines = []
    for _ in range(rng.integers(0, 5)):
        side = int(rng.integers(1, 5))
        x, y = (int(v) for v in rng.integers(0, 8 - side, 2))
        lines.append([(x, y), (x + side, y), (x + side, y + side), (x, y + side), (x, y)])
    for _ in range(rng.integers(0, 4)):
        a, b = (tuple(int(v) for v in rng.integers(0, 8, 2)) for _ in range(2))
        if a != b:
            lines.append([a, b])
    return lines


def noded_segments(lines):
    """The linework noded by Shapely, as two-point segments."""
    noded = shapely.node(shapely.GeometryCollection([shapely.LineString(line) for line in lines]))
    segments = []
    for part in shapely.get_parts(noded):
        c = [(float(x), float(y)) for x, y in shapely.get_coordinates(part)]
        segments.extend(zip(c, c[1:]))
    return segments


def ours(segments):
    r = tc.polygonize(*flat_lines(*segments))
    areas = [shapely.Polygon(p.exterior, p.holes).area for p in r["polygons"]]
    cut = sum(float(np.hypot(b[0] - a[0], b[1] - a[1])) for a, b in r["cut_edges"])
    return areas, cut, r


def peer(segments):
    polygons, cuts, _, _ = shapely.polygonize_full([shapely.LineString(s) for s in segments])
    return [p.area for p in shapely.get_parts(polygons)], shapely.length(cuts)


def same_areas(a, b):
    a = sorted(x for x in a if x > 1e-6)
    b = sorted(x for x in b if x > 1e-6)
    return len(a) == len(b) and all(abs(x - y) <= 1e-9 * max(x, y) for x, y in zip(a, b))


def test_matches_shapely_on_random_noded_linework():
    rng = np.random.default_rng(10)
    mismatches, with_cut_edges, with_holes = [], 0, 0
    for _ in range(2500):
        segments = noded_segments(random_linework(rng))
        if not segments:
            continue
        areas, cut, r = ours(segments)
        peer_areas, peer_cut = peer(segments)
        if not same_areas(areas, peer_areas) or abs(cut - peer_cut) > 1e-9 * max(1.0, peer_cut):
            mismatches.append((segments, sorted(areas), sorted(peer_areas), cut, peer_cut))
        with_cut_edges += bool(r["cut_edges"])
        with_holes += any(p.holes for p in r["polygons"])
    # Each mismatch: (segments, our areas, the peer's, our cut length, the peer's).
    assert not mismatches, f"{len(mismatches)} inputs differ, the first: {mismatches[0]}"
    # The sample holds the cases that matter: bridges and holes.
    assert with_cut_edges > 50 and with_holes > 20


def square_ring(i, j, reverse, start):
    ring = [(i, j), (i + 1, j), (i + 1, j + 1), (i, j + 1)]
    if reverse:
        ring = ring[::-1]
    ring = ring[start:] + ring[:start]
    return ring + ring[:1]


def test_squares_given_one_ring_each_come_back_as_themselves():
    # Random subsets of a 5 x 5 block, every square its own closed ring in
    # either direction from any corner, so that neighbours give their shared
    # side twice. Not noded.
    rng = np.random.default_rng(11)
    for _ in range(200):
        cells = [(i, j) for i in range(5) for j in range(5) if rng.random() < 0.7]
        rng.shuffle(cells)
        rings = [square_ring(i, j, bool(rng.integers(2)), int(rng.integers(4))) for i, j in cells]
        c, o = flat_lines(*rings)
        r = tc.polygonize(c, o, line_ids=np.arange(1, len(rings) + 1, dtype=np.uint32))
        assert r["dangles"] == r["cut_edges"] == r["invalid_rings"] == []
        polygons = {p.exterior: p for p in r["polygons"]}
        # A side given by two rings carries the id of the one given first.
        first_id = {}
        for ring_id, ring in enumerate(rings, start=1):
            for a, b in zip(ring, ring[1:]):
                first_id.setdefault(frozenset((a, b)), ring_id)
        for i, j in cells:
            square = tuple(square_ring(i, j, False, 0))
            assert square in polygons, (i, j)
            assert polygons[square].holes == []
            ids = [first_id[frozenset(side)] for side in zip(square, square[1:])]
            assert list(polygons[square].exterior_line_ids) == ids
        # Besides the squares come the faces they enclose: together the
        # polygons cover, once, every cell that cannot be reached from outside
        # the block without crossing a given side.
        shapes = [shapely.Polygon(p.exterior, p.holes) for p in r["polygons"]]
        total = sum(s.area for s in shapes)
        assert total == pytest.approx(len(enclosed_cells(set(cells), 5)), abs=1e-9)
        assert shapely.union_all(shapes).area == pytest.approx(total, abs=1e-9)


def enclosed_cells(chosen, n):
    """The cells of an n x n block not reachable from outside it by steps
    between neighbouring cells over sides that no chosen square gives."""
    outside, todo = {(-1, -1)}, [(-1, -1)]
    while todo:
        i, j = todo.pop()
        for step in ((i + 1, j), (i - 1, j), (i, j + 1), (i, j - 1)):
            inside = all(-1 <= v <= n for v in step)
            if inside and step not in outside and (i, j) not in chosen and step not in chosen:
                outside.add(step)
                todo.append(step)
    return {(i, j) for i in range(n) for j in range(n)} - outside
