import numpy as np
import pytest

from tessark import tessark_core as tc

from conftest import flat_lines, square

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
FIVE = np.arange(10, dtype=np.float64)  # five vertices of stride 2
C, O = flat_lines(square(0, 0))


def u32(*values):
    return np.array(values, dtype=np.uint32)


def misaligned(n):
    raw = np.zeros(n * 8 + 1, dtype=np.uint8)
    view = np.frombuffer(raw.data, dtype=np.float64, count=n, offset=1)
    assert not view.flags.aligned
    return view


@pytest.mark.parametrize(
    "coords, offsets, kwargs, message",
    [
        (C, O, {"stride": 4}, "stride must be 2 or 3"),
        (C, O, {"stride": 1}, "stride must be 2 or 3"),
        (C, O, {"stride": 0}, "stride must be 2 or 3"),
        (np.zeros(7), u32(0), {}, "Coordinates array length 7 is not a multiple of stride 2"),
        (np.zeros(8), u32(0), {"stride": 3}, "Coordinates array length 8 is not a multiple of stride 3"),
        (FIVE, u32(0, 1, 2), {"line_ids": u32(1, 2)}, "line_ids length 2 does not match line count 3"),
        (FIVE, u32(0, 1, 2), {"line_ids": u32()}, "line_ids length 0 does not match line count 3"),
        (FIVE, u32(3, 1), {}, "Invalid offsets: start offset (3) is greater than end offset (1) at index 0"),
        (FIVE, u32(0, 7), {}, "Invalid offsets: calculated end offset 14 exceeds coordinate capacity 10 for stride 2"),
        (FIVE, u32(6), {}, "Invalid offsets: start offset (6) is greater than end offset (5) at index 0"),
        (np.zeros(9), u32(0, 4), {"stride": 3},
         "Invalid offsets: calculated end offset 12 exceeds coordinate capacity 9 for stride 3"),
        # The stride is checked before line_ids is looked at.
        (C, O, {"stride": 4, "line_ids": u32(1, 2, 3, 4)[::2]}, "stride must be 2 or 3"),
    ],
)
def test_shape_checks(coords, offsets, kwargs, message):
    for fn in (tc.polygonize, tc.polygonize_with_options):
        with pytest.raises(tc.PolygonizeTypeError) as info:
            fn(coords, offsets, **kwargs)
        assert str(info.value) == message
        assert info.value.args == (message,)


def test_shape_error_is_not_a_builtin_type_error():
    with pytest.raises(tc.PolygonizeTypeError):
        try:
            tc.polygonize(np.zeros(7), u32(0))
        except TypeError:
            pytest.fail("PolygonizeTypeError must not be caught as TypeError")


class ClaimsEmpty(np.ndarray):
    size = 0


@pytest.mark.parametrize(
    "coords, offsets, kwargs",
    [
        (np.arange(20.0)[::2], u32(0), {"stride": 9}),  # before the stride check
        (np.arange(20.0)[::2].view(ClaimsEmpty), u32(0), {}),
        (C, u32(0, 0, 1, 1)[::2], {}),
        (*flat_lines(square(0, 0), square(2, 2)), {"line_ids": u32(5, 6, 7, 8)[::2]}),
        (misaligned(10), O, {}),
        (C[::-1], O, {}),
    ],
)
def test_arrays_must_be_contiguous_and_aligned(coords, offsets, kwargs):
    for fn in (tc.polygonize, tc.polygonize_with_options):
        with pytest.raises(TypeError) as info:
            fn(coords, offsets, **kwargs)
        assert type(info.value) is TypeError
        assert str(info.value) == NOT_CONTIGUOUS
        assert not getattr(info.value, "__notes__", None)


def test_accepted_shapes():
    empty_view = np.arange(10.0)[::2][:0]
    r = tc.polygonize(empty_view, u32()[::2])
    assert r["stride"] == 2
    # Any line-id count is accepted without lines; read-only and Fortran
    # ordered arrays are fine; offsets may skip leading vertices and repeat.
    tc.polygonize(FIVE, u32(), line_ids=u32(1, 2, 3))
    ro = FIVE.copy()
    ro.flags.writeable = False
    tc.polygonize(np.asfortranarray(ro), u32(2), line_ids=u32(9))
    tc.polygonize(FIVE, u32(0, 0, 3, 5))
    tc.polygonize(np.array([np.nan, np.inf, 0, 0, 1, 1]), u32(0))
    tc.polygonize(np.zeros(9), u32(0, 1), stride=3)
