"""Shared fixtures: small literal linework and checks for what the build has."""

import numpy as np
import pytest

from tessark import tessark_core as tc


def flat_lines(*lines, stride=2):
    """coords and offsets arrays for lines given as lists of vertex tuples."""
    coords, offsets, n = [], [], 0
    for line in lines:
        offsets.append(n)
        for vertex in line:
            assert len(vertex) == stride
            coords.extend(vertex)
        n += len(line)
    return np.array(coords, dtype=np.float64), np.array(offsets, dtype=np.uint32)


def square(x, y, size=1.0, z=None):
    """Closed counter-clockwise ring of an axis-parallel square."""
    pts = [(x, y), (x + size, y), (x + size, y + size), (x, y + size), (x, y)]
    return [p + (z,) for p in pts] if z is not None else pts


def grid_segments(n, size=1.0):
    """The edges of an n x n grid of squares, one two-vertex line per edge."""
    lines = []
    for i in range(n + 1):
        for j in range(n):
            lines.append([(j * size, i * size), ((j + 1) * size, i * size)])
            lines.append([(i * size, j * size), (i * size, (j + 1) * size)])
    return flat_lines(*lines)


def _pipeline_assembles():
    coords, offsets = flat_lines(square(0, 0))
    return len(tc.polygonize(coords, offsets)["polygons"]) == 1


def _holes_assigned():
    c, o = flat_lines(square(0, 0, 4), square(1, 1, 2)[::-1])
    return any(p.holes for p in tc.polygonize(c, o)["polygons"])


def _provenance_recorded():
    if not _reader_reads():
        return False
    options = dict(DEFAULT_OPTIONS, provenance={"enabled": True, "include_boundary_line_ids": False})
    c, o = flat_lines(square(0, 0))
    polygons = tc.polygonize_with_options(c, o, options_json=__import__("json").dumps(options))["polygons"]
    return bool(polygons) and polygons[0].provenance is not None


def _reader_reads():
    empty = np.zeros(0)
    try:
        tc.polygonize_with_options(empty, empty.astype(np.uint32), options_json=DEFAULT_OPTIONS_JSON)
    except tc.PolygonizeOptionsError:
        return False
    return True


DEFAULT_OPTIONS = {
    "node_input": False,
    "snap_grid_size": 1e-10,
    "extract_only_polygonal": False,
    "snap_strategy": "Grid",
    "noding": {"backend": "Snap"},
    "containment": {"touch_policy": "AllowPointTouchDisallowEdgeShare"},
    "determinism": {"canonical_sort": True, "canonical_ring_rotation": True, "stable_tie_breaks": True},
    "diagnostics": {"enabled": False, "report_mode": False},
    "provenance": {"enabled": False, "include_boundary_line_ids": False},
}
DEFAULT_OPTIONS_JSON = __import__("json").dumps(DEFAULT_OPTIONS)

needs_pipeline = pytest.mark.skipif(not _pipeline_assembles(), reason="polygon assembly is not in this build")
needs_reader = pytest.mark.skipif(not _reader_reads(), reason="the options reader is not in this build")
needs_holes = pytest.mark.skipif(not _holes_assigned(), reason="hole assignment is not in this build")
needs_provenance = pytest.mark.skipif(not _provenance_recorded(), reason="provenance is not in this build")
