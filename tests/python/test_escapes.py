"""Texts quoted in error messages: which characters become \\u{hex} escapes,
checked against Python's Unicode database over the whole code space.

The escape tables follow one pinned version of the Unicode Character
Database. `unicodedata2` (CPython's unicodedata module built for that version)
is compared on every code point; the interpreter's own `unicodedata` has its
own version and is compared on the code points that both versions assign.
"""

import json
import re
import unicodedata
from pathlib import Path

import numpy as np
import pytest

from tessark import tessark_core as tc

unicodedata2 = pytest.importorskip("unicodedata2")

TABLE = Path(__file__).resolve().parents[2] / "src" / "unicode_escapes.hpp"
PINNED = re.search(r'kVersion\[\] = "([0-9.]+)"', TABLE.read_text()).group(1)

SHORT = {"\\": "\\\\", '"': '\\"', "\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}
NOT_PRINTABLE = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"}
# Grapheme_Extend is Mn, Me and a few characters of categories Mc, Lm and Cf
# (Other_Grapheme_Extend), a property the database module does not expose:
# Mc and Lm are left to the C++ table test. Surrogates cannot be written in
# UTF-8 and never reach the escaper.
UNKNOWN = {"Mc", "Lm", "Cs"}


def expected(ch, category):
    if ch in SHORT:
        return SHORT[ch]
    if category in ("Mn", "Me") or (category in NOT_PRINTABLE and ch != " "):
        return "\\u{%x}" % ord(ch)
    return ch


def quoted_by_reader(text):
    """`text` as an "invalid type" message of the options reader quotes it."""
    empty = np.zeros(0)
    options = json.dumps({"node_input": text}, ensure_ascii=False)
    with pytest.raises(tc.PolygonizeOptionsError) as err:
        tc.polygonize_with_options(empty, empty.astype(np.uint32), options_json=options)
    found = re.fullmatch(
        r'Invalid options json: invalid type: string "(.*)", expected a boolean at line 1 column \d+',
        str(err.value), re.S)
    assert found, str(err.value)[:200]
    return found.group(1)


def test_literal_mark_is_escaped():
    empty = np.zeros(0)
    with pytest.raises(tc.PolygonizeOptionsError) as err:
        tc.polygonize_with_options(empty, empty.astype(np.uint32), options_json='{"node_input": "\\u0951"}')
    assert str(err.value) == (
        'Invalid options json: invalid type: string "\\u{951}", expected a boolean at line 1 column 23')


@pytest.mark.parametrize("database", [unicodedata2, unicodedata], ids=["pinned", "interpreter"])
def test_escapes_follow_the_unicode_database(database):
    assert unicodedata2.unidata_version == PINNED
    pinned_too = database is not unicodedata2
    chars, pieces = [], []
    for cp in range(0x110000):
        ch = chr(cp)
        category = database.category(ch)
        if category in UNKNOWN:
            continue
        if pinned_too and "Cn" in (category, unicodedata2.category(ch)):
            continue
        chars.append(ch)
        pieces.append(expected(ch, category))
    got = quoted_by_reader("".join(chars))
    if got != "".join(pieces):
        at = 0
        for ch, piece in zip(chars, pieces):
            if not got.startswith(piece, at):
                pytest.fail(f"U+{ord(ch):04X} ({database.category(ch)}): expected {piece!r}, "
                            f"got {got[at:at + len(piece) + 8]!r}")
            at += len(piece)
        pytest.fail("trailing text after the last character")
