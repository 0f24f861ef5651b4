import numpy as np
import pytest

from tessark import tessark_core as tc

from conftest import flat_lines, square

C, O = flat_lines(square(0, 0))
P, W = tc.polygonize, tc.polygonize_with_options


def raised(fn, *args, **kwargs):
    with pytest.raises(BaseException) as info:
        fn(*args, **kwargs)
    return info.value


@pytest.mark.parametrize(
    "fn, args, kwargs, message",
    [
        (P, (), {}, "polygonize() missing 2 required positional arguments: 'coords' and 'offsets'"),
        (P, (C,), {}, "polygonize() missing 1 required positional argument: 'offsets'"),
        (P, (), {"offsets": O, "node": True}, "polygonize() missing 1 required positional argument: 'coords'"),
        (W, (), {}, "polygonize_with_options() missing 2 required positional arguments: 'coords' and 'offsets'"),
        (W, (C, O, 2, None, None, 1), {},
         "polygonize_with_options() takes from 2 to 5 positional arguments but 6 were given"),
        (P, (C, O, False, 1e-10, False, 2, None, False, 0), {},
         "polygonize() takes from 2 to 8 positional arguments but 9 were given"),
        (P, (C, O), {"nodes": True}, "polygonize() got an unexpected keyword argument 'nodes'"),
        (W, (C, O), {"report_mode": True}, "polygonize_with_options() got an unexpected keyword argument 'report_mode'"),
        (P, (C, O), {"coords": C}, "polygonize() got multiple values for argument 'coords'"),
        (W, (C, O, 2), {"stride": 3}, "polygonize_with_options() got multiple values for argument 'stride'"),
        # Matching fails before any conversion: a bad coords does not matter.
        (P, ([1],), {"bogus": 1}, "polygonize() got an unexpected keyword argument 'bogus'"),
    ],
)
def test_call_must_fit_the_signature(fn, args, kwargs, message):
    e = raised(fn, *args, **kwargs)
    assert type(e) is TypeError
    assert str(e) == message
    assert not getattr(e, "__notes__", None)


class PosingAsArray:
    """Claims to be an empty float64 ndarray without being one."""

    __class__ = property(lambda self: np.ndarray)
    ndim = 1
    dtype = np.dtype(np.float64)
    size = 0


class ClaimsOneDimension(np.ndarray):
    ndim = 1


class ClaimsFloat64(np.ndarray):
    dtype = np.dtype(np.float64)


F32 = C.astype(np.float32)
TWO_D = C.reshape(-1, 2)
I64 = O.astype(np.int64)


@pytest.mark.parametrize(
    "fn, kwargs, exc, message, param",
    [
        (P, {"coords": [0.0, 1.0]}, TypeError, "'list' object is not an instance of 'ndarray'", "coords"),
        (P, {"coords": F32}, TypeError, "'ndarray' object is not an instance of 'ndarray'", "coords"),
        (P, {"coords": TWO_D}, TypeError, "'ndarray' object is not an instance of 'ndarray'", "coords"),
        (P, {"coords": None}, TypeError, "'None' is not an instance of 'ndarray'", "coords"),
        (P, {"coords": PosingAsArray()}, TypeError, "'PosingAsArray' object is not an instance of 'ndarray'",
         "coords"),
        (P, {"coords": TWO_D.view(ClaimsOneDimension)}, TypeError,
         "'ClaimsOneDimension' object is not an instance of 'ndarray'", "coords"),
        (P, {"coords": F32.view(ClaimsFloat64)}, TypeError, "'ClaimsFloat64' object is not an instance of 'ndarray'",
         "coords"),
        (P, {"offsets": I64}, TypeError, "'ndarray' object is not an instance of 'ndarray'", "offsets"),
        (P, {"offsets": O.astype(">u4")}, TypeError, "'ndarray' object is not an instance of 'ndarray'", "offsets"),
        (P, {"line_ids": C}, TypeError, "'ndarray' object is not an instance of 'ndarray'", "line_ids"),
        (P, {"line_ids": (1,)}, TypeError, "'tuple' object is not an instance of 'ndarray'", "line_ids"),
        (P, {"node": 1}, TypeError, "'int' object is not an instance of 'bool'", "node"),
        (P, {"node": None}, TypeError, "'None' is not an instance of 'bool'", "node"),
        (P, {"extract_only_polygonal": "yes"}, TypeError, "'str' object is not an instance of 'bool'",
         "extract_only_polygonal"),
        (P, {"report_mode": np.int8(1)}, TypeError, "'int8' object is not an instance of 'bool'", "report_mode"),
        (P, {"stride": 256}, OverflowError, "out of range integral type conversion attempted", "stride"),
        (P, {"stride": -1}, OverflowError, "out of range integral type conversion attempted", "stride"),
        (W, {"stride": 2**70}, OverflowError, None, "stride"),
        (W, {"stride": 2.0}, TypeError, None, "stride"),
        (P, {"stride": None}, TypeError, None, "stride"),
        (P, {"snap": "0.1"}, TypeError, None, "snap"),
        (P, {"snap": None}, TypeError, None, "snap"),
        (W, {"options_json": b"{}"}, TypeError, "'bytes' object is not an instance of 'str'", "options_json"),
        (W, {"options_json": "\ud800"}, UnicodeEncodeError, None, "options_json"),
        # Parameters convert in order: coords fails before node.
        (P, {"coords": [0.0], "node": 1}, TypeError, "'list' object is not an instance of 'ndarray'", "coords"),
        (P, {"node": 1, "stride": 999}, TypeError, "'int' object is not an instance of 'bool'", "node"),
    ],
)
def test_conversion_failures_carry_a_note(fn, kwargs, exc, message, param):
    call = {"coords": C, "offsets": O, **kwargs}
    e = raised(fn, **call)
    assert type(e) is exc
    if message is not None:
        assert str(e) == message
    assert e.__notes__ == [f"while processing '{param}'"]


def test_accepted_conversions():
    class Sub(np.ndarray):
        pass

    class Text(str):
        pass

    P(C.view(Sub), O, node=np.True_, extract_only_polygonal=np.bool_(False), snap=-1.0, stride=np.uint8(2))
    P(C, O, snap=float("nan"))
    P(C, O, snap=np.float32(0.5), report_mode=False)
    P(offsets=O, coords=C, line_ids=None)
    W(C, O, options_json=None, line_ids=np.array([5], dtype=np.uint32))
    # A str subclass passes the conversion and reaches the options reader.
    with pytest.raises(tc.PolygonizeOptionsError):
        W(C, O, options_json=Text(""))


def test_options_json_is_read_before_the_buffers_are_checked():
    bad_stride = raised(W, C, O, stride=7, options_json="")
    assert type(bad_stride) is tc.PolygonizeOptionsError
    assert str(bad_stride).startswith("Invalid options json: ")
    not_contiguous = raised(W, C[::2], O, options_json="{")
    assert type(not_contiguous) is tc.PolygonizeOptionsError
