"""Reading and writing single instrument settings, and writing a batch, against the simulated executor."""

import pytest
from glyphcomp import WRITE
from tidemark.dicttree import NOTSET

from velmora.kernel.simulator import DEFAULT
from velmora.kernel.taskkernel.compose import Compose, Coupler, Qubit


def direct_settings(executor):
    return [(args, kw) for args, kw in executor.calls_of("feed") if args[0] == -1]


def test_set_writes_the_instruments_then_the_tree(kernel, executor):
    executor._state_caches["Q0.f01"] = 4.9e9
    assert kernel.set("Q0.f01", 5.2e9) is None
    (args, kw), = direct_settings(executor)
    assert args[:2] == (-1, 0) and args[2] == [WRITE("Q0.f01", 5.2e9)] and args[3] is None
    assert kw["next_feed_time"] == 0
    assert executor.instruments["Q0.f01"] == 5.2e9 and executor.cfg.query("Q0.f01") == 5.2e9
    assert executor.cfg.buffer == {"Q0.f01": (5.2e9, False)} and executor._state_caches == {}


def test_set_with_cache_only_updates_the_tree(kernel, executor):
    executor._state_caches["a.b"] = 1
    kernel.set("a.b", 2, cache=True)
    assert executor.calls_of("feed") == [] and executor._state_caches == {}
    assert executor.cfg.buffer == {"a.b": (2, True)}


def test_set_writes_a_wrappers_plain_value(kernel, executor):
    kernel.set("Q9", Qubit("Q9", {"f01": 1}))
    assert executor.cfg.query("Q9") == {"f01": 1} and executor.instruments["Q9"] == {"f01": 1}


@pytest.mark.parametrize("answer, accepted", [(1, True), (None, True), (2, True), (True, True), ("busy", True),
                                              (0, False), (False, False), (0.0, False)])
def test_set_counts_only_a_zero_answer_as_busy(kernel, executor, answer, accepted):
    executor.on_feed = lambda *a, **k: answer
    executor._state_caches["a.b"] = 1
    if accepted:
        kernel.set("a.b", 3)
        assert executor.cfg.query("a.b") == 3
    else:
        with pytest.raises(RuntimeError) as info:
            kernel.set("a.b", Compose("a.b", 3.5))
        assert str(info.value) == "Failed to set a.b to 3.5, executor busy."
        assert executor.cfg.query("a.b") == (NOTSET, "a.b")
    assert executor._state_caches == {}


def test_get_wraps_top_level_qubits_and_couplers(kernel, executor):
    qubit = kernel.get("Q0")
    assert type(qubit) is Qubit and qubit.key == "Q0" and qubit._config == executor.cfg.query("Q0")
    assert qubit._config_obj is executor.cfg
    coupler = kernel.get("C0")
    assert type(coupler) is Coupler and coupler._config_obj is executor.cfg
    assert kernel.get("Q0.f01") == 5.0e9


def test_get_answers_the_configuration_objects_own_value(kernel, executor, monkeypatch):
    table = {"amp": 0.5}
    answers = {"gate.X": table, "q0": {"f": 1}, "tup": (1, NOTSET), "pair": (NOTSET, "x", 3)}
    monkeypatch.setattr(executor.cfg, "query", answers.__getitem__)
    assert kernel.get("gate.X") is table
    assert kernel.get("q0") == {"f": 1} and kernel.get("tup") == (1, NOTSET)
    with pytest.raises(KeyError):
        kernel.get("pair")


@pytest.mark.parametrize("key", ["Q7", "C7", "gate.Y.Q0", "zz"])
def test_get_of_an_absent_key(kernel, key):
    with pytest.raises(KeyError) as info:
        kernel.get(key)
    assert info.value.args == (f"Key {key} not found",)
    sentinel = object()
    assert kernel.get(key, sentinel) is sentinel
    assert kernel.get(key, default=None) is None
    with pytest.raises(KeyError):
        kernel.get(key, NOTSET)


def test_get_of_an_empty_tuple_answer(kernel, executor, monkeypatch):
    monkeypatch.setattr(executor.cfg, "query", lambda key: ())
    with pytest.raises(IndexError):
        kernel.get("x")


def test_update_parameters_writes_each_key_then_clears_the_buffer_once(kernel, executor, monkeypatch):
    cleared = []
    original = executor.cfg.clear_buffer
    monkeypatch.setattr(executor.cfg, "clear_buffer", lambda: cleared.append(dict(executor.cfg.buffer)) or original())
    kernel.update_parameters({"Q0.f01": 1.0, "Q1.f01": 2.0})
    assert [a[2][0].address for a, _ in direct_settings(executor)] == ["Q0.f01", "Q1.f01"]
    assert cleared == [{"Q0.f01": (1.0, False), "Q1.f01": (2.0, False)}] and executor.cfg.buffer == {}
    kernel.update_parameters({})
    assert len(cleared) == 2 and len(direct_settings(executor)) == 2


def test_update_parameters_stops_at_a_busy_key(kernel, executor):
    answers = iter([1, 0])
    executor.on_feed = lambda *a, **k: DEFAULT if next(answers) else 0
    with pytest.raises(RuntimeError, match="Failed to set b to 2, executor busy."):
        kernel.update_parameters({"a": 1, "b": 2, "c": 3})
    assert executor.cfg.query("a") == 1 and executor.cfg.query("b")[0] is NOTSET
    assert executor.cfg.query("c")[0] is NOTSET and executor.cfg.buffer == {"a": (1, False)}


def test_update_parameters_uses_the_kernels_set(kernel, monkeypatch):
    seen = []
    monkeypatch.setattr(kernel, "set", lambda key, value: seen.append((key, value)))
    kernel.update_parameters({"a": 1})
    assert seen == [("a", 1)]


def test_update_parameters_refuses_a_dict_that_changes_size(kernel, monkeypatch):
    params = {"a": 1, "b": 2}
    monkeypatch.setattr(kernel, "set", lambda key, value: params.setdefault("z" + key, 0))
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        kernel.update_parameters(params)


class Params(dict):
    pass


@pytest.mark.parametrize("call, exc, text", [
    (lambda k: k.set(b"a", 1), TypeError, "Argument 'key' has incorrect type (expected str, got bytes)"),
    (lambda k: k.get(1), TypeError, "Argument 'key' has incorrect type (expected str, got int)"),
    (lambda k: k.update_parameters(Params()), TypeError,
     "Argument 'parameters' has incorrect type (expected dict, got Params)"),
    (lambda k: k.update_parameters(None), TypeError,
     "Argument 'parameters' has incorrect type (expected dict, got NoneType)"),
    (lambda k: k.set("a"), TypeError, "set() takes at least 2 positional arguments (1 given)"),
    (lambda k: k.get(), TypeError, "get() takes at least 1 positional argument (0 given)"),
    (lambda k: k.get("a", 1, 2), TypeError, "get() takes at most 2 positional arguments (3 given)"),
])
def test_argument_errors(kernel, call, exc, text):
    with pytest.raises(exc) as info:
        call(kernel)
    assert str(info.value) == text


def test_settings_before_start_up_fail_with_an_attribute_error(monkeypatch, kernel):
    monkeypatch.setattr(kernel, "__executor", None)
    for call in (lambda: kernel.set("a", 1), lambda: kernel.get("a"), lambda: kernel.update_parameters({})):
        with pytest.raises(AttributeError):
            call()


def test_documentation_texts(kernel):
    assert kernel.get.__doc__ == "return the value of the key in the kernel config"
    assert kernel.update_parameters.__doc__.startswith("Update parameters.")
    assert "parameters: a dict of parameters." in kernel.update_parameters.__doc__
