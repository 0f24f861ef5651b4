"""Thousands of calls on every road, success and failure, must not grow the
process: no leaked references, Python objects or C++ buffers."""

import gc
import os
import sys

import numpy as np
import pytest

from tessark import tessark_core as tc

from conftest import DEFAULT_OPTIONS_JSON, grid_segments

CALLS = 2000
COORDS, OFFSETS = grid_segments(20)  # 840 lines; the segments alone are ~47 KB per call
IDS = np.arange(len(OFFSETS), dtype=np.uint32)
STRIDE3 = np.column_stack([COORDS.reshape(-1, 2), np.ones(len(COORDS) // 2)]).ravel()
BAD_OFFSETS = OFFSETS.copy()
BAD_OFFSETS[-1] = BAD_OFFSETS[-2] - 1  # fails at the last line, after most segments are built


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def expect(exc, fn, *args, **kwargs):
    def call():
        try:
            fn(*args, **kwargs)
        except exc:
            return
        raise AssertionError(f"{exc.__name__} not raised")
    return call


P, W = tc.polygonize, tc.polygonize_with_options
ROADS = {
    "polygonize": lambda: P(COORDS, OFFSETS, line_ids=IDS, report_mode=True),
    "stride3": lambda: P(STRIDE3, OFFSETS, stride=3, node=False, snap=0.5),
    "with_options": lambda: W(COORDS, OFFSETS, 2, None, IDS),
    "with_options_json": lambda: W(COORDS, OFFSETS, options_json=DEFAULT_OPTIONS_JSON),
    "signature": expect(TypeError, P, COORDS, OFFSETS, bogus=1),
    "missing": expect(TypeError, W, COORDS),
    "conversion_note": expect(TypeError, P, COORDS, OFFSETS, node=1),
    "overflow_note": expect(OverflowError, P, COORDS, OFFSETS, stride=300),
    "encoding_note": expect(UnicodeEncodeError, W, COORDS, OFFSETS, options_json="\ud800"),
    "bad_json": expect(tc.PolygonizeOptionsError, W, COORDS, OFFSETS, options_json="{"),
    "not_contiguous": expect(TypeError, P, COORDS, OFFSETS[::2]),
    "stride": expect(tc.PolygonizeTypeError, P, COORDS, OFFSETS, stride=5),
    "offsets": expect(tc.PolygonizeTypeError, P, COORDS, BAD_OFFSETS, line_ids=IDS),
}


@pytest.mark.parametrize("road", list(ROADS))
def test_no_growth(road):
    call = ROADS[road]
    try:
        call()
    except tc.PolygonizeOptionsError:
        if road == "with_options_json":
            pytest.skip("the options reader is not in this build")
        raise
    for _ in range(200):  # warm-up: caches, allocator pools
        call()
    gc.collect()
    watched = [COORDS, OFFSETS, IDS, STRIDE3, BAD_OFFSETS]
    refs = [sys.getrefcount(a) for a in watched]
    objects = len(gc.get_objects())
    total = getattr(sys, "gettotalrefcount", lambda: 0)()
    rss = rss_bytes()
    for _ in range(CALLS):
        call()
    gc.collect()
    assert [sys.getrefcount(a) for a in watched] == refs
    assert len(gc.get_objects()) - objects < 50
    assert rss_bytes() - rss < 4 << 20, "resident memory grew"
    if total:
        assert sys.gettotalrefcount() - total < 100
