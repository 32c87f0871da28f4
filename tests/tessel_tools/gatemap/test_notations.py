"""Gate-index and command notations: the converters, the chaining converters' path tables, and the
header parser against the interpreter's regular-expression search."""

import random
import re
import subprocess
import sys
import textwrap

import plain_gatemap as plain
import pytest

from velmora.tessel_tools.gatemap import _labelmapper as lm
from velmora.tessel_tools.gatemap import _opcodemap as om

HEADER = r"(.+)\((.*)\)$"

LABELS = [
    (lm._parser_header, "X", ("X", ())),
    (lm._parser_header, "X()", ("X", ("",))),
    (lm._parser_header, "iSwap(Q1, Q2)", ("iSwap", ("Q1", " Q2"))),
    (lm._parser_header, "A(B)(C,D)", ("A(B)", ("C", "D"))),
    (lm._parser_header, "A(B)C", ("A(B)C", ())),
    (lm._parser_header, "(Q1)", ("(Q1)", ())),
    (lm._parser_header, "X(Q1)\n", ("X", ("Q1",))),
    (lm._parser_header, "A(B)\nC(D)", ("C", ("D",))),
    (lm.strindex2stdindex, "X", ("X", (), ())),
    (lm.strindex2stdindex, "U_0_180", ("U", (), ("0", "180"))),
    (lm.strindex2stdindex, "iSwap(Q1,Q2)", ("iSwap", ("Q1", "Q2"), ())),
    (lm.strindex2stdindex, "X(Q1)", ("X", ("Q1",), ())),
    (lm.strindex2stdindex, "iSwap(Q_1,Q_2)", ("iSwap(Q", (), ("1,Q", "2)"))),
    (lm.tupindex2stdindex, ("U", 0, 180), ("U", (), (0, 180))),
    (lm.tupindex2stdindex, ("iSwap(Q1,Q2)", 0.5), ("iSwap", ("Q1", "Q2"), (0.5,))),
    (lm.tupindex2stdindex, "X", ("X", (), ())),
    (lm.tupindex2stdindex, ["CZ(Q1,Q2)"], ("CZ", ("Q1", "Q2"), ())),
    (lm.stdindex2tupindex, ("iSwap", ("Q1", "Q2"), ()), "iSwap(Q1,Q2)"),
    (lm.stdindex2tupindex, ("U", (), (0, 180)), ("U", 0, 180)),
    (lm.stdindex2tupindex, ("X", ("Q1",), ()), "X"),
    (lm.stdindex2tupindex, (5, (), ()), 5),
    (lm.stdindex2tupindex, (5, ("Q1", "Q2"), [1]), ("5(Q1,Q2)", 1)),
    (lm.stdindex2strindex, ("iSwap", ("Q1", "Q2"), (0.5,)), "iSwap(Q1,Q2)_0.5"),
    (lm.stdindex2strindex, ("U", (), (0, 180)), "U_0_180"),
    (lm.stdindex2strindex, ("X", ("Q1",), ()), "X"),
    (lm.labelmapper, "U_0_180", ("U_0_180", (), ())),  # by default a text is a tuple index's header
    (lambda x: lm.labelmapper(x, "strindex", "tupindex"), "U_0_180", ("U", "0", "180")),
    (lambda x: lm.labelmapper(x, "tupindex", "strindex"), ("U", 0, 180), "U_0_180"),
    (lambda x: lm.labelmapper(x, fr="stdindex", to="strindex"), ("CZ", ("Q1", "Q2"), (1,)), "CZ(Q1,Q2)_1"),
    (lambda x: lm.labelmapper(x), ("U", 0, 180), ("U", (), (0, 180))),
]


@pytest.mark.parametrize("convert, given, expected", LABELS)
def test_label_conversions(convert, given, expected):
    result = convert(given)
    assert result == expected
    assert types(result) == types(expected)


COMMANDS = [
    (om.glyphiccmd2stdcmd, ("X", "Q1"), ("X", ("Q1",), ())),
    (om.glyphiccmd2stdcmd, (("U", 0, 180), "Q1"), ("U", ("Q1",), [0, 180])),
    (om.glyphiccmd2stdcmd, ("iSwap", ("Q1", "Q2")), ("iSwap", ("Q1", "Q2"), ())),
    (om.glyphiccmd2stdcmd, (("xyDrive", 1.5, 0, ("with", ("param:amp", 0.2))), "Q1"),
     ("xyDrive", ("Q1",), [1.5, 0, ("with", ("param:amp", 0.2))])),
    (om.stdcmd2glyphiccmd, ("X", ("Q1",), ()), ("X", "Q1")),
    (om.stdcmd2glyphiccmd, ("U", ("Q1",), [0, 180]), (("U", 0, 180), "Q1")),
    (om.stdcmd2glyphiccmd, ("Barrier", ("Q1", "Q2"), ()), ("Barrier", ("Q1", "Q2"))),
    (om.stdcmd2glyphiccmd, ("X", (), ()), ("X", ())),
    (om.opcodemap, ("X", "Q1"), ("X", ("Q1",), ())),
    (lambda c: om.opcodemap(c, "stdcmd", "glyphiccmd"), ("U", ("Q1",), [0, 180]), (("U", 0, 180), "Q1")),
]


@pytest.mark.parametrize("convert, given, expected", COMMANDS)
def test_command_conversions(convert, given, expected):
    result = convert(given)
    assert result == expected
    assert types(result) == types(expected)


def types(value):
    """The value's shape by type: a tuple and a list of equal items differ here."""
    if isinstance(value, (tuple, list)):
        return type(value), [types(v) for v in value]
    return type(value)


def test_the_callers_objects_are_kept():
    target, params = ("Q1", "Q2"), [0.5]
    assert om.glyphiccmd2stdcmd(("CZ", target))[1] is target
    assert om.stdcmd2glyphiccmd(("CZ", target, ()))[1] is target
    assert lm.tupindex2stdindex(("U", params))[2][0] is params
    operation = ("U", 1)
    assert om.glyphiccmd2stdcmd((operation, "Q1"))[2] == [1] and operation == ("U", 1)


class Text(str):
    pass


def test_text_and_tuple_tests_admit_subclasses():
    class Op(tuple):
        pass

    assert om.glyphiccmd2stdcmd((Op(("U", 1)), Text("Q1"))) == ("U", ("Q1",), [1])
    assert lm.tupindex2stdindex(Text("X(Q1,Q2)")) == ("X", ("Q1", "Q2"), ())
    assert lm.stdindex2strindex(("U", (), (Text("a"), 1))) == "U_a_1"


def test_round_trips_lose_types_and_the_single_qubit():
    def there_and_back(index, via):
        return lm.labelmapper(lm.labelmapper(index, "stdindex", via), via, "stdindex")

    assert there_and_back(("U", (), (0, 180)), "strindex") == ("U", (), ("0", "180"))
    assert there_and_back(("U", (), (0, 180)), "tupindex") == ("U", (), (0, 180))
    assert there_and_back(("X", ("Q1",), (1,)), "strindex") == ("X", (), ("1",))
    assert there_and_back(("X", ("Q1",), (1,)), "tupindex") == ("X", (), (1,))
    assert there_and_back(("CZ", ("Q1", "Q2"), (1,)), "tupindex") == ("CZ", ("Q1", "Q2"), (1,))
    assert om.opcodemap(om.opcodemap(("X", ("Q1",), [1]), "stdcmd", "glyphiccmd")) == ("X", ("Q1",), [1])


# ---------------------------------------------------------------------------------------------
# Path tables


@pytest.mark.parametrize("convert", [lm.labelmapper, om.opcodemap])
@pytest.mark.parametrize("name", ["strindex", "stdcmd", "abc"])
def test_same_notation_returns_the_very_object(convert, name):
    value = ["anything"]
    assert convert(value, name, name) is value
    assert convert(value, Text(name), name) is value


@pytest.mark.parametrize("convert, fr, to", [
    (lm.labelmapper, "strindex", "glyphiccmd"),
    (lm.labelmapper, "glyphiccmd", "stdcmd"),
    (om.opcodemap, "stdindex", "stdcmd"),
    (om.opcodemap, "stdcmd", None),
])
def test_unknown_pair_raises_key_error_holding_the_pair(convert, fr, to):
    with pytest.raises(KeyError) as info:
        convert(("X", "Q1"), fr, to)
    assert info.value.args == ((fr, to),)


def test_patched_steps_are_looked_up_when_reached(monkeypatch):
    import tessel_tools.gatemap._labelmapper as alias

    seen = []
    monkeypatch.setattr(alias, "stdindex2tupindex", lambda index: seen.append(index) or "patched")
    assert lm.labelmapper("U_1", "strindex", "tupindex") == "patched"
    assert seen == [("U", (), ("1",))]
    monkeypatch.setattr(lm, "_parser_header", lambda header: (header.lower(), ("q",)))
    assert lm.strindex2stdindex("CZ_2") == ("cz", ("q",), ("2",))
    assert lm.tupindex2stdindex("CZ") == ("cz", ("q",), ())
    monkeypatch.setattr(om, "glyphiccmd2stdcmd", lambda cmd: "patched")
    assert om.opcodemap(("X", "Q1")) == "patched"
    monkeypatch.delattr(om, "glyphiccmd2stdcmd")
    with pytest.raises(KeyError, match="glyphiccmd2stdcmd"):
        om.opcodemap(("X", "Q1"))


# ---------------------------------------------------------------------------------------------
# Errors


class NoLen:
    def __iter__(self):
        return iter(())


ERRORS = [
    (lambda: lm.stdindex2tupindex(("X", ())), ValueError, "not enough values to unpack (expected 3, got 2)"),
    (lambda: lm.stdindex2strindex(("X", (), (), 1)), ValueError, "too many values to unpack (expected 3)"),
    (lambda: lm.tupindex2stdindex(()), ValueError, "not enough values to unpack (expected at least 1, got 0)"),
    (lambda: lm.tupindex2stdindex(5), TypeError, "cannot unpack non-iterable int object"),
    (lambda: lm.tupindex2stdindex((5,)), TypeError, "expected string or bytes-like object, got 'int'"),
    (lambda: lm._parser_header(None), TypeError, "expected string or bytes-like object, got 'NoneType'"),
    (lambda: lm._parser_header(b"X(Q1)"), TypeError, "cannot use a string pattern on a bytes-like object"),
    (lambda: lm.strindex2stdindex(5), AttributeError, "'int' object has no attribute 'split'"),
    (lambda: lm.strindex2stdindex(b"X_1"), TypeError, "a bytes-like object is required, not 'str'"),
    (lambda: lm.stdindex2strindex((5, (), ())), TypeError, "sequence item 0: expected str instance, int found"),
    (lambda: lm.stdindex2tupindex(("CZ", ("Q1", 2), ())), TypeError,
     "sequence item 1: expected str instance, int found"),
    (lambda: lm.stdindex2tupindex(("X", 5, ())), TypeError, "object of type 'int' has no len()"),
    (lambda: lm.stdindex2tupindex(("X", (), 5)), TypeError, "object of type 'int' has no len()"),
    (lambda: lm.stdindex2strindex(("X", (), 5)), TypeError, "'int' object is not iterable"),
    (lambda: lm.stdindex2tupindex(("X", (), NoLen())), TypeError, "object of type 'NoLen' has no len()"),
    (lambda: lm.labelmapper([1], ["strindex"], "x"), TypeError, "unhashable type: 'list'"),
    (lambda: om.glyphiccmd2stdcmd(((), "Q1")), ValueError, "not enough values to unpack (expected at least 1, got 0)"),
    (lambda: om.glyphiccmd2stdcmd(("X", "Q1", ())), ValueError, "too many values to unpack (expected 2)"),
    (lambda: om.stdcmd2glyphiccmd(("X", 5, ())), TypeError, "object of type 'int' has no len()"),
    (lambda: om.stdcmd2glyphiccmd(("X", (), 5)), TypeError, "Value after * must be an iterable, not int"),
    (lambda: lm.labelmapper(), TypeError, "labelmapper() takes at least 1 positional argument (0 given)"),
    (lambda: om.opcodemap(1, 2, 3, 4), TypeError, "opcodemap() takes at most 3 positional arguments (4 given)"),
    (lambda: lm.strindex2stdindex("X", "Y"), TypeError,
     "strindex2stdindex() takes exactly 1 positional argument (2 given)"),
    (lambda: om.stdcmd2glyphiccmd(cmd=1), TypeError, "stdcmd2glyphiccmd() got an unexpected keyword argument 'cmd'"),
]


@pytest.mark.parametrize("call, error, text", ERRORS)
def test_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == text


# ---------------------------------------------------------------------------------------------
# Headers against the interpreter's regular-expression search


def test_headers_match_the_regular_expression_search():
    rng = random.Random(7)
    alphabet = "aQ1(),_ \n"
    matched = 0
    def pick(n):
        return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, n)))

    for _ in range(5000):
        # half of them shaped as headers, now and then with something after the ")"
        text = pick(14) if rng.random() < 0.5 else pick(6) + "(" + pick(6) + ")" + rng.choice(["", "", "\n", pick(2)])
        match = re.search(HEADER, text)
        expected = (match.group(1), tuple(match.group(2).split(","))) if match else (text, ())
        matched += match is not None
        assert lm._parser_header(text) == expected, repr(text)
        if match is None:
            assert lm._parser_header(text)[0] is text
        assert lm.strindex2stdindex(text) == plain.strindex2stdindex(text), repr(text)
    assert matched > 1000


def test_long_headers_are_parsed_in_linear_time():
    # the search backtracks cubically on these; a few thousand characters would take many seconds
    script = textwrap.dedent("""
        from velmora.tessel_tools.gatemap._labelmapper import _parser_header, strindex2stdindex
        header = "a(" * 100_000
        result = _parser_header(header + ")")
        if result != (header[:-1], ("",)):
            raise SystemExit("wrong result " + repr(result)[:80])
        if _parser_header(header) != (header, ()):
            raise SystemExit("wrong result without a match")
        strindex2stdindex(header + "_1")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError(done.stdout + done.stderr)
