"""Classes made in C++ behave as the same class written in Python.

`Probe` and the classes `make_probe` builds are made by the class helper; the comment above them in
_selftest.cpp shows the Python class they stand for.
"""

import abc
import copy
import gc
import inspect
import pickle
import threading
import types
import typing
import weakref

import blinker
import pytest

from velmora import _selftest as st
from velmora._selftest import Probe


@pytest.fixture
def probe():
    return Probe(name="a", size=3)


class Root:
    def describe(self):
        return ["Root"]


class Mixin(Root):
    def describe(self):
        return ["Mixin"] + super().describe()


def test_class_is_made_as_the_statement_makes_it(probe):
    assert (Probe.__module__, Probe.__qualname__, Probe.__name__) == ("velmora._selftest", "Probe", "Probe")
    assert Probe.__doc__ == "A probe for the class helper's tests."
    assert type(Probe) is type and Probe.__bases__ == (object,)
    assert (Probe.Mode.__qualname__, Probe.Mode.__module__) == ("Probe.Mode", "velmora._selftest")
    assert Probe.KIND == "probe"
    assert probe.__dict__ == {"name": "a", "size": 3, "events": []}
    assert weakref.ref(probe)() is probe
    assert st.make_probe("Plain").__doc__ is None


@pytest.mark.parametrize(
    "target, signature",
    [
        (lambda p: Probe, "(*, name, size=0)"),
        (lambda p: Probe.describe, "(self)"),
        (lambda p: Probe.on_signal, "(self, sender)"),
        (lambda p: Probe.watch, "(self, signal, *, weak=False)"),
        (lambda p: Probe.__init__, "(self, *, name, size=0)"),
        (lambda p: p.describe, "()"),
        (lambda p: p.on_signal, "(sender)"),
        (lambda p: p.watch, "(signal, *, weak=False)"),
        (lambda p: Probe.create, "(name)"),
        (lambda p: Probe.scale, "(value, factor=2)"),
        (lambda p: p.scale, "(value, factor=2)"),
        (lambda p: Probe.label.fget, "(self, /)"),
        (lambda p: Probe.label.fset, "(self, value, /)"),
        (lambda p: Probe.Mode, "(level=0)"),
        (lambda p: p.watch(blinker.Signal()), "(sender)"),
    ],
)
def test_every_member_answers_inspect_signature(probe, target, signature):
    assert str(inspect.signature(target(probe))) == signature


class Twin:
    """Probe's methods written in Python, to call both the same way."""

    def __init__(self, *, name, size=0):
        self.name, self.size, self.events = name, size, []

    def describe(self):
        return ["Twin"]

    def on_signal(self, sender):
        self.events.append(sender)
        return self.name


@pytest.mark.parametrize("cls", [Probe, Twin])
@pytest.mark.parametrize(
    "by_keyword, by_position",
    [
        (lambda C, p: C.describe(self=p), lambda C, p: C.describe(p)),
        (lambda C, p: C.on_signal(self=p, sender="s"), lambda C, p: C.on_signal(p, "s")),
        (lambda C, p: C.on_signal(sender="s", self=p), lambda C, p: C.on_signal(p, sender="s")),
        (lambda C, p: C.__init__(self=p, name="b", size=5), lambda C, p: C.__init__(p, name="b", size=5)),
    ],
    ids=["alone", "first", "last", "__init__"],
)
def test_self_is_taken_by_keyword_as_by_position(cls, by_keyword, by_position):
    one, two = cls(name="a"), cls(name="a")
    assert by_keyword(cls, one) == by_position(cls, two)
    assert vars(one) == vars(two)


@pytest.mark.parametrize("cls", [Probe, Twin])
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda C, p: C.describe(p, self=p), "{}.describe() got multiple values for argument 'self'"),
        (lambda C, p: p.describe(self=p), "{}.describe() got multiple values for argument 'self'"),
        (lambda C, p: p.on_signal("s", self=p), "{}.on_signal() got multiple values for argument 'self'"),
        (lambda C, p: C(name="x", self=p), "{}.__init__() got multiple values for argument 'self'"),
    ],
)
def test_self_given_twice_is_refused_as_by_a_python_method(cls, call, message):
    probe = cls(name="a")
    with pytest.raises(TypeError) as info:
        call(cls, probe)
    assert str(info.value) == message.format(cls.__qualname__)
    assert probe.events == []


def test_methods_bind_as_python_functions(probe):
    bound = probe.describe
    assert type(bound) is types.MethodType
    assert bound.__self__ is probe and bound.__func__ is Probe.__dict__["describe"]
    assert (bound.__name__, bound.__qualname__, bound.__module__) == ("describe", "Probe.describe", "velmora._selftest")
    assert bound.__doc__ == "Class names along the instance's MRO."
    assert repr(bound).startswith("<bound method Probe.describe of <velmora._selftest.Probe object at ")
    assert Probe.weight.__doc__ is None
    # The function itself is copied and pickled by reference, as a Python function is.
    assert copy.deepcopy(Probe.describe) is Probe.describe
    assert pickle.loads(pickle.dumps(Probe.describe)) is Probe.describe


def test_weak_methods_and_weak_blinker_receivers_keep_the_method():
    probe = Probe(name="a")
    weak = weakref.WeakMethod(probe.on_signal)
    signal = blinker.Signal()
    signal.connect(probe.on_signal)  # weak by default
    gc.collect()
    assert weak() == probe.on_signal
    assert signal.send("sender") == [(probe.on_signal, "a")]
    assert probe.events == ["sender"]
    del probe
    assert weak() is None
    assert not signal.receivers


def test_super_reaches_the_next_class_in_the_instance_mro():
    made = st.make_probe("Made", (Root,))

    class Sub(made, Mixin):
        def describe(self):
            return ["Sub"] + super().describe()

    assert Sub(name="s").describe() == ["Sub", "Made", "Mixin", "Root"]
    assert made(name="m").describe() == ["Made", "Root"]
    assert Probe(name="p").describe() == ["Probe"]


def test_python_subclass_overrides_are_called_back():
    class Heavy(Probe):
        def weight(self):
            return self.size * 10

    class Looping(Probe):
        def weight(self):
            return self.report()

    assert Heavy(name="h", size=2).report() == "h: 20"
    with pytest.raises(RecursionError):
        Looping(name="l").report()


def test_a_python_base_runs_the_methods_made_in_cpp():
    worker_class = st.make_probe("Worker", (threading.Thread,))
    worker = worker_class(name="worker")
    assert worker.name == "worker"  # Thread's own property, set after Thread.__init__ ran
    worker.start()
    worker.join(timeout=10)
    assert not worker.is_alive()
    assert worker.events == ["ran"]


def pickle_round_trip(obj):
    return pickle.loads(pickle.dumps(obj))


@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy, pickle_round_trip])
def test_instances_copy_and_pickle_as_python_instances(probe, duplicate):
    probe.label = "labelled"
    probe.events.append("x")
    twin = duplicate(probe)
    assert type(twin) is Probe and twin is not probe
    assert twin.__dict__ == probe.__dict__
    assert (twin.events is probe.events) == (duplicate is copy.copy)
    assert twin.describe() == ["Probe"] and twin.label == "labelled"
    mode = duplicate(Probe.Mode(level=4))
    assert type(mode) is Probe.Mode and mode.level == 4


def test_pickle_finds_a_class_by_module_and_qualname(monkeypatch):
    made = st.make_probe("Made")
    monkeypatch.setattr(st, "Made", made, raising=False)
    twin = pickle_round_trip(made(name="m"))
    assert type(twin) is made and twin.name == "m"
    bound = pickle_round_trip(made(name="n").report)
    assert type(bound) is types.MethodType and bound() == "n: 0"


@pytest.mark.parametrize(
    "refer_to_itself",
    [
        pytest.param(lambda p, signal: p.watch(signal), id="closure capturing the instance"),
        pytest.param(lambda p, signal: setattr(p, "receivers", [p.on_signal]), id="own bound method"),
        pytest.param(lambda p, signal: signal.connect(p.on_signal, weak=False), id="strong receiver on own signal"),
    ],
)
def test_instances_in_cycles_through_their_receivers_are_collected(refer_to_itself):
    probe = Probe(name="a")
    probe.signal = signal = blinker.Signal()
    refer_to_itself(probe, signal)
    ref = weakref.ref(probe)
    del probe, signal
    gc.collect()
    assert ref() is None


def test_closures_are_called_and_hold_their_holder_as_captured():
    signal = blinker.Signal()
    probe = Probe(name="a")
    probe.watch(signal)
    signal.send("first")
    assert probe.events == [("watched", "first")]

    weakly = Probe(name="b")
    receiver = weakly.watch(signal, weak=True)
    ref = weakref.ref(weakly)
    gc.disable()
    try:
        del weakly  # nothing refers back to it: freed at once
        assert ref() is None
    finally:
        gc.enable()
    assert receiver("late") is None


def test_class_and_static_methods(probe):
    class Sub(Probe):
        pass

    assert type(Probe.__dict__["create"]) is classmethod and type(Probe.__dict__["scale"]) is staticmethod
    assert Probe.create.__self__ is Probe
    made = Sub.create("s")
    assert type(made) is Sub and made.name == "s"
    assert type(probe.create("c")) is Probe
    assert Probe.scale(3) == 6 and probe.scale("ab", factor=3) == "ababab"


def test_property_get_set_delete(probe):
    assert type(Probe.__dict__["label"]) is property
    assert Probe.label.__doc__ == "The probe's label; its name until set."
    assert probe.label == "a"
    probe.label = "b"
    assert (probe.label, probe.__dict__["_label"]) == ("b", "b")
    del probe.label
    assert probe.label == "a"


class Meta(type):
    log = []

    @classmethod
    def __prepare__(mcls, name, bases):
        mcls.log.append(("prepare", name, bases))
        return {"prepared": True}

    def __new__(mcls, name, bases, namespace):
        mcls.log.append(("new", name, list(namespace)))
        return super().__new__(mcls, name, bases, namespace)


class Tracked(metaclass=Meta):
    subclasses = []

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        Tracked.subclasses.append(cls.__name__)


class DerivedMeta(Meta):
    pass


class Derived(metaclass=DerivedMeta):
    pass


class Weighted(abc.ABC):
    @abc.abstractmethod
    def weight(self):
        ...


def test_class_is_made_through_the_metaclass_of_its_bases():
    Meta.log.clear()
    made = st.make_probe("Made", (Tracked,), "Documented.")
    assert type(made) is Meta and made.prepared is True
    assert Meta.log[0] == ("prepare", "Made", (Tracked,))
    kind, name, keys = Meta.log[1]
    assert (kind, name) == ("new", "Made")
    assert keys == ["prepared", "__module__", "__qualname__", "__doc__", "KIND", "Mode", "__init__", "describe",
                    "weight", "report", "run", "on_signal", "watch", "create", "scale", "label"]
    assert Tracked.subclasses[-1] == "Made"
    assert type(st.make_probe("Both", (Tracked, Derived))) is DerivedMeta
    # ABCMeta sees the methods while making the class: the abstract weight() is implemented.
    assert st.make_probe("Concrete", (Weighted,))(name="c").weight() == 0


def test_bases_with_mro_entries_are_resolved():
    T = typing.TypeVar("T")
    made = st.make_probe("Generic", (typing.Generic[T],))
    assert made.__orig_bases__ == (typing.Generic[T],)
    assert made.__bases__ == (typing.Generic,)
    assert made[int] is not None


class OtherMeta(type):
    pass


class Other(metaclass=OtherMeta):
    pass


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda p: Probe(), TypeError, "Probe.__init__() needs keyword-only argument name"),
        (lambda p: Probe("a"), TypeError, "Probe.__init__() takes exactly 0 positional arguments (1 given)"),
        (lambda p: Probe(name="a", colour=1), TypeError, "Probe.__init__() got an unexpected keyword argument 'colour'"),
        (lambda p: p.describe(1), TypeError, "Probe.describe() takes exactly 0 positional arguments (1 given)"),
        (lambda p: Probe.describe(), TypeError, "unbound method Probe.describe() needs an argument"),
        (lambda p: p.on_signal(), TypeError, "Probe.on_signal() takes exactly 1 positional argument (0 given)"),
        (lambda p: p.watch(blinker.Signal(), True), TypeError,
         "Probe.watch() takes exactly 1 positional argument (2 given)"),
        (lambda p: p.watch(object()), AttributeError, "'object' object has no attribute 'connect'"),
        (lambda p: Probe.create(), TypeError, "Probe.create() takes exactly 1 positional argument (0 given)"),
        (lambda p: Probe.scale(), TypeError, "Probe.scale() takes at least 1 positional argument (0 given)"),
        (lambda p: Probe.scale(1, 2, 3), TypeError, "Probe.scale() takes at most 2 positional arguments (3 given)"),
        (lambda p: setattr(p, "label", 3), TypeError, "Argument 'value' has incorrect type (expected str, got int)"),
        (lambda p: Probe.label.fset(p), TypeError, "Probe.label() takes exactly one argument (0 given)"),
        (lambda p: Probe.label.fget(p, 1), TypeError, "Probe.label() takes no arguments (1 given)"),
        (lambda p: Probe.label.fset(p, value="x"), TypeError, "Probe.label() takes no keyword arguments"),
        (lambda p: Probe.label.fget(), TypeError, "unbound method Probe.label() needs an argument"),
        (lambda p: delattr(p, "label"), AttributeError, "'Probe' object has no attribute '_label'"),
        (lambda p: p.watch(blinker.Signal())(), TypeError, "on_signal() takes exactly 1 positional argument (0 given)"),
        (lambda p: st.make_probe("Clash", (Tracked, Other)), TypeError,
         "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the metaclasses "
         "of all its bases"),
    ],
)
def test_errors(probe, call, error, message):
    with pytest.raises(error) as info:
        call(probe)
    assert type(info.value) is error
    assert str(info.value) == message
