"""JSON configuration files: the text json.dumps makes with the module's settings, read back as
json.loads reads it, saves that replace the file whole, constraints on the way, and the
load-edit-save block."""

import errno
import functools
import json
import math
import os
import random
import re
import stat
import struct

import numpy as np
import pytest

from velmora.tessel_tools.core import _settingsio as sio


def reference_default(obj):
    if isinstance(obj, complex):
        return {"real": obj.real, "imag": obj.imag}
    if isinstance(obj, np.ndarray):
        return obj.tolist()
    return obj


def reference_hook(dic):
    if "imag" in dic.keys():
        return complex(dic["real"], dic["imag"])
    return dic


def reference_text(config, **kw):
    return json.dumps(config, **{"sort_keys": False, "indent": 2, "default": reference_default, **kw})


def reference_load(text):
    return json.loads(text, object_hook=reference_hook)


def same(a, b):
    """Equal in type and value at every level, NaN matching NaN and -0.0 told from 0.0."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return struct.pack("d", a) == struct.pack("d", b) or (math.isnan(a) and math.isnan(b))
    if isinstance(a, complex):
        return same(a.real, b.real) and same(a.imag, b.imag)
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(map(same, a, b))
    return a == b


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def saved(path):
    return path.read_bytes().decode("ascii")


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.endswith(".tmp"))


class Real(float):
    pass


class Whole(int):
    pass


class Word(str):
    pass


EDGE_VALUES = [
    pytest.param({"a": {"b": {"c": 1}}, "d": [1, [2, []]], "e": {}}, id="nesting"),
    pytest.param([0.1, 0.3, 1e15, 1e16, 9007199254740993.0, 1e-4, 1e-5, 2e-8, 5e-324, 1.7976931348623157e308],
                 id="floats-at-repr-edges"),
    pytest.param([-0.0, float("nan"), float("inf"), -float("inf")], id="signed-zero-nan-infinities"),
    pytest.param([2**63, -(2**63) - 1, 10**40, -(10**18), True, False, None], id="integers-and-constants"),
    pytest.param(["é", "中文", "\U0001F600", "\x00\x1f\x7f\x80", '"\\/', "\ud800", "\t\n\r\b\f"], id="texts"),
    pytest.param({"c": 1 - 2j, "arr": np.array([1 + 2j, -3j]), "z": complex(float("nan"), -0.0)}, id="complex"),
    pytest.param([np.array(3.5), np.array([[1, 2], [3, 4]]), np.zeros((2, 0)), np.array([True, False]),
                  np.array([1.5], dtype=np.float32), np.array([7], dtype=np.int8),
                  np.array([2**64 - 1], dtype=np.uint64), np.arange(6.0)[::2],
                  np.array([1 + 1j], dtype=np.complex64)], id="arrays"),
    pytest.param([np.array(["a", "é"]), np.array([1, "x", None], dtype=object), np.array([1.0], dtype=">f8")],
                 id="arrays-read-through-tolist"),
    pytest.param({1: "int", 1.5: "float", True: "bool", None: "none", float("nan"): "nan", -0.0: "zero"},
                 id="non-text-keys"),
    pytest.param({"t": (1, (2, 3)), "e": (), "l": [], "d": {}}, id="tuples-and-empties"),
    pytest.param([np.float64(0.1), np.complex128(1 - 1j), Real(2.5), Whole(7), Word("w"), {Word("k"): 1}],
                 id="derived-numbers-and-texts"),
    pytest.param("just text", id="top-level-text"),
    pytest.param(3.25, id="top-level-number"),
]


@pytest.mark.parametrize("config", EDGE_VALUES)
def test_save_writes_the_text_of_json_dumps_and_load_reads_it_as_json_loads(cwd, config):
    sio.cfgsave(config)
    text = saved(cwd / "config.json")
    assert text == reference_text(config)
    assert same(sio.cfgload(), reference_load(text))


def random_value(rng, depth):
    kind = rng.randrange(12 if depth < 4 else 8)
    if kind == 0:
        return struct.unpack("d", struct.pack("Q", rng.getrandbits(64)))[0]
    if kind == 1:
        return rng.uniform(-1e3, 1e3) * 10.0 ** rng.randint(-30, 30)
    if kind == 2:
        return rng.choice([rng.randint(-10, 10), rng.getrandbits(70) - 2**69])
    if kind == 3:
        return "".join(rng.choice("ab\"\\\n\té中\U0001F600 /") for _ in range(rng.randrange(6)))
    if kind == 4:
        return rng.choice([True, False, None])
    if kind == 5:
        return complex(rng.uniform(-5, 5), rng.uniform(-5, 5))
    if kind == 6:
        return np.array([rng.uniform(-1, 1) for _ in range(rng.randrange(4))])
    if kind == 7:
        return np.arange(rng.randrange(1, 7)).reshape(-1, 1)
    if kind in (8, 9):
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    keys = [rng.choice(["k", "gate", "Q1", "é", "a.b", 1, 2.5, True, None]) for _ in range(rng.randrange(5))]
    return {k: random_value(rng, depth + 1) for k in keys}


def test_random_configurations_write_and_read_as_json_does(cwd):
    rng = random.Random(20261217)
    for _ in range(300):
        config = {f"k{i}": random_value(rng, 0) for i in range(rng.randrange(1, 6))}
        sio.cfgsave(config, "r")
        text = saved(cwd / "r.json")
        assert text == reference_text(config)
        assert same(sio.cfgload("r"), reference_load(text))


def test_files_that_json_did_not_write_read_as_json_loads_reads_them(cwd):
    rng = random.Random(5)
    for _ in range(200):
        text = reference_text(random_value(rng, 0))
        # other layouts: no indentation, tabs, Windows line breaks, upper-case escapes
        for variant in (text.replace("\n", "\r\n"), text.replace("  ", "\t"),
                        json.dumps(reference_load(text), ensure_ascii=False, default=reference_default),
                        re.sub(r"\\u([0-9a-f]{4})", lambda m: "\\u" + m.group(1).upper(), text)):
            (cwd / "v.json").write_bytes(variant.encode("utf-8"))
            assert same(sio.cfgload("v"), reference_load(variant.replace("\r\n", "\n")))


def test_a_saved_configuration_reads_back_equal_with_lists_for_tuples_and_arrays(cwd):
    config = {"gate": {"Measure": {"Q1": {"params": {"frequency": 6.5e9, "amp": [[0, 0.5], [0, 1]]}}}},
              "Q1": {"couplers": ("C1", "C2"), "points": np.linspace(0, 1, 3), "z": 1j}}
    sio.cfgsave(config)
    back = sio.cfgload()
    assert back == {"gate": config["gate"],
                    "Q1": {"couplers": ["C1", "C2"], "points": [0.0, 0.5, 1.0], "z": 1j}}
    text = saved(cwd / "config.json")
    assert text.startswith('{\n  "gate": {\n    "Measure"') and not text.endswith("\n")


@pytest.mark.parametrize(
    "obj, expected",
    [
        (1 + 2j, {"real": 1.0, "imag": 2.0}),
        (np.complex128(3 - 1j), {"real": 3.0, "imag": -1.0}),
        (np.array([[1, 2]]), [[1, 2]]),
        (np.array(2.5), 2.5),
    ],
)
def test_json_default(obj, expected):
    assert sio.json_default(obj) == expected


def test_json_default_hands_back_anything_else_itself():
    for obj in ({1}, np.int64(3), "x", None):
        assert sio.json_default(obj) is obj


@pytest.mark.parametrize(
    "dic, expected",
    [
        ({"real": 1, "imag": 2}, 1 + 2j),
        ({"imag": 2.5, "real": -1.0, "note": "dropped"}, -1 + 2.5j),
        ({"real": 1}, {"real": 1}),
        ({}, {}),
        ({"real": 1, "imag": 1j}, complex(1, 1j)),
    ],
)
def test_json_hook(dic, expected):
    got = sio.json_hook(dic)
    assert got == expected
    if isinstance(expected, dict):
        assert got is dic


def test_objects_with_imag_become_complex_numbers_on_load(cwd):
    (cwd / "config.json").write_text('{"a": {"real": 1, "imag": 2, "x": 3}, "b": {"real": 1}, "c": {"imag": 0.5, "real": 2}}')
    assert sio.cfgload() == {"a": 1 + 2j, "b": {"real": 1}, "c": 2 + 0.5j}


READER_ERRORS = [
    pytest.param(b'\xef\xbb\xbf{"a": 1}', id="byte-order-mark"),
    pytest.param(b'{"a": 1,}', id="trailing-comma"),
    pytest.param(b'{"a": "x\ty"}', id="control-character"),
    pytest.param(b'{"a": "\\x"}', id="bad-escape"),
    pytest.param(b'{"a": "\\ud83d\\uzzzz"}', id="bad-second-escape"),
    pytest.param(b'{"a": 1} 2', id="extra-data"),
    pytest.param(b'{"a": 01}', id="leading-zero"),
    pytest.param(b"", id="empty"),
    pytest.param(b'{"a": "\xff"}', id="not-utf8"),
    pytest.param(b'{"a": "\xed\xa0\x80"}', id="encoded-surrogate"),
    pytest.param(b'{"imag": 1}', id="imag-without-real"),
    pytest.param(b'{"real": "a", "imag": 1}', id="complex-of-text"),
    pytest.param(b'{"real": 1e400, "imag": 1' + b"0" * 400 + b"}", id="complex-of-big-int"),
    pytest.param(b"[" * 100000 + b"]" * 100000, id="too-deep"),
    pytest.param(b'{"a": 1' + b"0" * 5000 + b"}", id="too-many-digits"),
]


def error_of(call):
    try:
        call()
    except BaseException as exc:  # noqa: BLE001 - compared below
        return type(exc), str(exc)
    return None


@pytest.mark.parametrize("content", READER_ERRORS)
def test_reader_errors_are_those_of_json(cwd, content):
    (cwd / "config.json").write_bytes(content)

    def reference():
        with open("config.json", encoding="utf-8") as f:
            return reference_load(f.read())

    expected = error_of(reference)
    assert expected is not None
    assert error_of(sio.cfgload) == expected


ERRORS = [
    (lambda: sio.get_dumps_func("yaml"), Exception, "yaml is not support!"),
    (lambda: sio.get_loads_func(3), Exception, "3 is not support!"),
    (lambda: sio.cfgload(mode="yaml"), Exception, "yaml is not support!"),
    (lambda: sio.cfgsave({}, mode="xml"), Exception, "xml is not support!"),
    (lambda: sio.cfgload("missing"), FileNotFoundError, "[Errno 2] No such file or directory: 'missing.json'"),
    (lambda: sio.cfgload("sub"), IsADirectoryError, "[Errno 21] Is a directory: 'sub.json'"),
    (lambda: sio.cfgsave({}, "no/such/folder/x"), FileNotFoundError,
     "[Errno 2] No such file or directory: 'no/such/folder/x.json'"),
    (lambda: sio.cfgsave({}, "sub"), IsADirectoryError, "[Errno 21] Is a directory: 'sub.json'"),
    (lambda: sio.cfgsave({}, "a\0b"), ValueError, "embedded null byte"),
    (lambda: sio.cfgsave({"s": {1}}), ValueError, "Circular reference detected"),
    (lambda: sio.cfgsave({"n": np.int64(1)}), ValueError, "Circular reference detected"),
    (lambda: sio.cfgsave({(1, 2): 1}), TypeError, "keys must be str, int, float, bool or None, not tuple"),
    (lambda: sio.cfgsave({}, bogus=1), TypeError, "JSONEncoder.__init__() got an unexpected keyword argument 'bogus'"),
    (lambda: sio.cfgsave({"x": 10**5000}), ValueError,
     "Exceeds the limit (4300 digits) for integer string conversion; use sys.set_int_max_str_digits() to increase "
     "the limit"),
    (lambda: sio.cfgsave(), TypeError, "cfgsave() takes at least 1 positional argument (0 given)"),
    (lambda: sio.cfgload("a", None, "json", 4), TypeError, "cfgload() takes at most 3 positional arguments (4 given)"),
    (lambda: sio.get_dumps_func("json", backend="json"), TypeError,
     "get_dumps_func() got multiple values for keyword argument 'backend'"),
    (lambda: sio.json_hook(), TypeError, "json_hook() takes exactly 1 positional argument (0 given)"),
]


@pytest.mark.parametrize("call, error, message", ERRORS)
def test_errors(cwd, call, error, message):
    (cwd / "sub.json").mkdir()
    (cwd / "config.json").write_text("old")
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error and str(info.value) == message
    assert (cwd / "config.json").read_text() == "old"
    assert leftovers(cwd) == []


def test_unsupported_mode_touches_no_file(cwd):
    with pytest.raises(Exception, match="^yaml is not support!$"):
        sio.cfgsave({"a": 1}, "x", mode="yaml")
    assert list(cwd.iterdir()) == []


def test_writer_options_change_the_layout_as_json_dumps_does(cwd):
    config = {"b": [1, {"c": 2}], "a": 1j}
    for kw in ({"indent": 4}, {"sort_keys": True}, {"indent": None}, {"ensure_ascii": False}, {"separators": (",", ":")}):
        sio.cfgsave(dict(config, t="é"), **kw)
        assert (cwd / "config.json").read_text(encoding="utf-8") == reference_text(dict(config, t="é"), **kw)
    writer = sio.get_dumps_func(indent=4)
    assert isinstance(writer, functools.partial) and writer.func is json.dumps
    assert writer.keywords == {"sort_keys": False, "indent": 4, "default": sio.json_default}
    assert sio.get_loads_func(anything=1).keywords == {"object_hook": sio.json_hook}


def test_globals_are_looked_up_at_call_time(cwd, monkeypatch):
    monkeypatch.setattr(sio, "json_default", lambda o: sorted(o) if isinstance(o, set) else reference_default(o))
    sio.cfgsave({"s": {3, 1}, "c": 1j})
    assert saved(cwd / "config.json") == reference_text({"s": [1, 3], "c": 1j})
    monkeypatch.setattr(sio, "get_loads_func", lambda mode, **kw: lambda text: ("read", text[:1]))
    assert sio.cfgload() == ("read", "{")
    monkeypatch.setattr(json, "dumps", lambda config, **kw: "patched")
    sio.cfgsave({"a": 1})
    assert saved(cwd / "config.json") == "patched"


def test_constraints_as_a_list_and_as_a_callable(cwd):
    items = [(("k1", "k2"), lambda a, b: a + b, "k3")]
    config = {"k1": 1, "k2": 2, "k3": 0}
    sio.cfgsave(config, contrains=items)
    assert config["k3"] == 3 and json.loads(saved(cwd / "config.json"))["k3"] == 3

    calls = []

    def items_for(config):
        calls.append(dict(config))
        return [(("k1",), lambda a: a * 10, "k3")]

    (cwd / "config.json").write_text('{"k1": 4, "k2": 0, "k3": 0}')
    assert sio.cfgload(contrains=items_for) == {"k1": 4, "k2": 0, "k3": 40}
    assert calls == [{"k1": 4, "k2": 0, "k3": 0}]


def test_settings_block_saves_the_edited_configuration_at_a_normal_end(cwd):
    (cwd / "config.json").write_text('{"a": 1}')

    def returning():
        with sio.settingsIo() as config:
            config["b"] = 2
            return "early"

    assert returning() == "early"
    assert json.loads(saved(cwd / "config.json")) == {"a": 1, "b": 2}
    for _ in range(3):
        with sio.settingsIo() as config:
            config["c"] = 3
            break
    assert json.loads(saved(cwd / "config.json")) == {"a": 1, "b": 2, "c": 3}


def test_settings_block_saves_nothing_when_it_raises(cwd):
    (cwd / "config.json").write_text('{"a": 1}')
    failure = KeyError("boom")
    with pytest.raises(KeyError) as info:
        with sio.settingsIo() as config:
            config["a"] = 2
            raise failure
    assert info.value is failure
    assert saved(cwd / "config.json") == '{"a": 1}'


def test_settings_block_runs_the_constraints_on_load_and_on_save(cwd):
    (cwd / "s.json").write_text('{"x": 1, "y": 0}')
    calls = []

    def items(config):
        calls.append(config["x"])
        return [(("x",), lambda x: 2 * x, "y")]

    with sio.settingsIo("s", items) as config:
        assert config == {"x": 1, "y": 2}
        config["x"] = 5
    assert calls == [1, 5]
    assert json.loads(saved(cwd / "s.json")) == {"x": 5, "y": 10}


def test_module_globals_in_order_under_both_import_names():
    import tessel_tools.core._settingsio as alias

    assert alias is sio
    names = [n for n in vars(sio) if not n.startswith("__")]
    assert names == ["contextmanager", "np", "json", "functools", "ConsManager", "json_default", "json_hook",
                     "get_dumps_func", "get_loads_func", "cfgload", "cfgsave", "settingsIo"]
    from velmora.tessel_tools.core._syncstore import ConsManager

    assert sio.ConsManager is ConsManager and sio.np is np and sio.json is json


# --- saves replace the file whole ------------------------------------------------------------------


def test_a_failed_encoding_leaves_the_old_file(cwd):
    (cwd / "config.json").write_text("old")
    with pytest.raises(ValueError):
        sio.cfgsave({"a": object()})
    assert (cwd / "config.json").read_text() == "old" and leftovers(cwd) == []


def test_a_save_keeps_permission_bits_and_new_files_follow_the_umask(cwd):
    (cwd / "config.json").write_text("old")
    os.chmod(cwd / "config.json", 0o640)
    sio.cfgsave({"a": 1})
    assert stat.S_IMODE(os.stat(cwd / "config.json").st_mode) == 0o640
    sio.cfgsave({"a": 1}, "fresh")
    with open("plain.json", "w"):
        pass
    assert stat.S_IMODE(os.stat("fresh.json").st_mode) == stat.S_IMODE(os.stat("plain.json").st_mode)


def test_a_save_through_a_symbolic_link_replaces_the_file_it_names(cwd):
    (cwd / "real").mkdir()
    (cwd / "real" / "target.json").write_text("old")
    (cwd / "config.json").symlink_to(cwd / "real" / "target.json")
    sio.cfgsave({"a": 1})
    assert (cwd / "config.json").is_symlink()
    assert (cwd / "real" / "target.json").read_text() == '{\n  "a": 1\n}'
    assert leftovers(cwd) == [] and leftovers(cwd / "real") == []


@pytest.mark.parametrize("through_link", [False, True], ids=["plain file", "through a symbolic link"])
def test_a_save_failing_part_way_leaves_the_old_file_and_no_temporary_file(cwd, run_child, through_link):
    # Through a link the save must replace the file the link names as a whole, too: writing in place
    # through the link would leave that file short.
    target = cwd / "real" / "target.json" if through_link else cwd / "config.json"
    target.parent.mkdir(exist_ok=True)
    target.write_text("old configuration")
    if through_link:
        (cwd / "config.json").symlink_to(target)
    out = run_child(
        """
        import resource, signal
        from velmora.tessel_tools.core import _settingsio as sio
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        try:
            sio.cfgsave({"k%d" % i: "v" * 50 for i in range(1000)})
        except OSError as exc:
            print(type(exc).__name__, exc.errno)
        else:
            raise SystemExit("the save did not fail")
        """,
        cwd=cwd,
    )
    assert out == [f"OSError {errno.EFBIG}"]
    assert target.read_text() == "old configuration"
    assert leftovers(cwd) == [] and leftovers(target.parent) == []
    assert (cwd / "config.json").is_symlink() == through_link


@pytest.mark.skipif(not hasattr(os, "geteuid"), reason="POSIX permissions")
def test_write_protection_and_folders_that_refuse_new_files(tmp_path, run_child):
    locked = tmp_path / "locked"  # a folder nobody else may add to, holding a file anyone may write
    locked.mkdir()
    (locked / "config.json").write_text("old")
    os.chmod(locked / "config.json", 0o666)
    os.chmod(locked, 0o755)
    open_dir = tmp_path / "open"  # a folder anyone may add to, holding a write-protected file
    open_dir.mkdir()
    (open_dir / "config.json").write_text("old")
    os.chmod(open_dir / "config.json", 0o444)
    os.chmod(open_dir, 0o777)
    os.chmod(tmp_path, 0o755)
    drop = "os.setgid(65534); os.setuid(65534)" if os.geteuid() == 0 else "os.chmod('locked', 0o555)"
    out = run_child(
        f"""
        import os
        from velmora.tessel_tools.core import _settingsio as sio
        {drop}
        sio.cfgsave({{"a": 1}}, "locked/config")
        try:
            sio.cfgsave({{"a": 1}}, "open/config")
        except PermissionError as exc:
            print(exc)
        """,
        cwd=tmp_path,
    )
    assert out == ["[Errno 13] Permission denied: 'open/config.json'"]
    assert (locked / "config.json").read_text() == '{\n  "a": 1\n}'
    assert (open_dir / "config.json").read_text() == "old"
    assert leftovers(locked) == [] and leftovers(open_dir) == []


# --- files that are not regular files ----------------------------------------------------------


@pytest.mark.parametrize("make, kind", [
    ("os.mkfifo('config.json')", "a FIFO"),
    ("os.symlink('/dev/zero', 'config.json')", "a character device"),
], ids=["fifo", "endless device"])
def test_a_configuration_file_that_is_not_a_regular_file_is_refused_at_once(cwd, run_child, make, kind):
    # In a child interpreter: a FIFO would keep the reader waiting for a writer for ever, and /dev/zero
    # never ends (the child's memory is bounded, so that a reader that keeps reading fails soon).
    out = run_child(
        f"""
        import os, resource
        from velmora.tessel_tools.core import _settingsio as sio
        {make}
        with open("/proc/self/statm") as f:
            size = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (size + (512 << 20), resource.RLIM_INFINITY))
        for load in (sio.cfgload, lambda: sio.settingsIo().__enter__()):
            try:
                load()
            except PermissionError as exc:
                print(exc)
        """,
        cwd=cwd,
    )
    assert out == [f"Refused configuration file config.json: it is {kind}, not a regular file"] * 2


def test_a_save_to_a_fifo_writes_to_its_reader_and_never_waits_for_one(cwd, run_child):
    # In a child interpreter: an open for writing would wait for a reader for ever.
    os.mkfifo(cwd / "config.json")
    out = run_child(
        """
        import os
        from velmora.tessel_tools.core import _settingsio as sio
        try:
            sio.cfgsave({"a": 1})
        except OSError as exc:
            print(exc)
        reader = os.open("config.json", os.O_RDONLY | os.O_NONBLOCK)
        sio.cfgsave({"b": 2})
        print(os.read(reader, 100))
        """,
        cwd=cwd,
    )
    assert out == [f"[Errno {errno.ENXIO}] No such device or address: 'config.json'", repr(b'{\n  "b": 2\n}')]
    assert stat.S_ISFIFO(os.lstat(cwd / "config.json").st_mode)
