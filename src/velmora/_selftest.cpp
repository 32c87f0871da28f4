// Small functions that exercise the shared binding layer, for its tests. Not part of the API.
#include <velmora/velmora.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace py = pybind11;
using velmora::Call;
using velmora::Method;
using velmora::Signature;

// probe(a, b, c=None, d=None, *, e=None): answers the arguments received, None where not given.
py::object probe(const Call& call) {
    static const Signature<5> sig{"probe", {"a", "b", "c", "d", "e"}, 2, 4};
    auto a = call.parse(sig);
    py::tuple out(5);
    for (std::size_t i = 0; i < 5; ++i) out[i] = a[i] ? py::reinterpret_borrow<py::object>(a[i]) : py::none();
    return out;
}

// needs_keyword(a, *, key): a required keyword-only parameter.
py::object needs_keyword(const Call& call) {
    static const Signature<2> sig{"needs_keyword", {"a", "key"}, 2, 1};
    auto a = call.parse(sig);
    return py::reinterpret_borrow<py::object>(a[1]);
}

// typed(text: str, items: list | None = None, number: int = 0)
py::object typed(const Call& call) {
    static const Signature<3> sig{"typed", {"text", "items", "number"}, 1};
    auto a = call.parse(sig);
    velmora::check_type(a[0], &PyUnicode_Type, "text");
    if (a[1]) velmora::check_type(a[1], &PyList_Type, "items", true);
    if (a[2]) velmora::check_type(a[2], &PyLong_Type, "number");
    return py::none();
}

// to_double(x) -> float, with the interpreter's float conversion.
py::object to_double(const Call& call) {
    static const Signature<1> sig{"to_double", {"x"}};
    auto a = call.parse(sig);
    return py::float_(velmora::as_double(a[0]));
}

// as_list(fn) -> fn(), declared to answer a list.
py::object as_list(const Call& call) {
    static const Signature<1> sig{"as_list", {"fn"}};
    auto a = call.parse(sig);
    return velmora::check_result(a[0](), &PyList_Type);
}

// positive(x): `assert x > 0, "x must be positive"`.
py::object positive(const Call& call) {
    static const Signature<1> sig{"positive", {"x"}};
    auto a = call.parse(sig);
    velmora::check_assert(py::cast<double>(a[0]) > 0, "x must be positive");
    return py::none();
}

// setting(): the module global SETTING as it is now.
py::object setting(const Call& call) {
    static const Signature<0> sig{"setting", {}};
    call.parse(sig);
    static const velmora::Name name("SETTING");
    return velmora::global(call.self, name);
}

// import_name(module, name): `from <module> import <name>` in this module's body.
py::object import_name(const Call& call) {
    static const Signature<2> sig{"import_name", {"module", "name"}};
    auto a = call.parse(sig);
    std::string module = py::str(a[0]), name = py::str(a[1]);
    return velmora::import_from(call.self, module.c_str(), name.c_str());
}

// first_or_second(first, second): `try: return first() except Exception: return second()`.
py::object first_or_second(const Call& call) {
    static const Signature<2> sig{"first_or_second", {"first", "second"}};
    auto a = call.parse(sig);
    return velmora::try_except([&] { return a[0](); }, [&] { return a[1](); });
}

std::size_t depth_of(py::handle obj) {
    if (!PyList_Check(obj.ptr())) return 0;
    velmora::RecursionGuard guard(" while measuring depth");
    std::size_t deepest = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj.ptr()); ++i)
        deepest = std::max(deepest, depth_of(PyList_GET_ITEM(obj.ptr(), i)));
    return deepest + 1;
}

// depth(obj): how deeply lists nest in obj.
py::object depth(const Call& call) {
    static const Signature<1> sig{"depth", {"obj"}};
    auto a = call.parse(sig);
    return py::int_(depth_of(a[0]));
}

// pause(seconds): blocks for that long without holding the GIL.
py::object pause(const Call& call) {
    static const Signature<1> sig{"pause", {"seconds"}};
    auto a = call.parse(sig);
    double seconds = velmora::as_double(a[0]);
    velmora::without_gil([&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
    return py::none();
}

// --- generator objects (velmora/generator.hpp)

// Each step calls script("send", sent) or script("throw", exc) and follows its answer, a pair
// ("yield", value) or ("return", value); whatever the script raises ends the body. With
// catch_thrown false the body keeps the default handling of thrown exceptions.
class ScriptedGenerator final : public velmora::GeneratorBody {
public:
    ScriptedGenerator(py::handle script, bool catch_thrown)
        : script_(py::reinterpret_borrow<py::object>(script)), catch_thrown_(catch_thrown) {}

    velmora::Step resume(py::handle sent) override { return follow(script_("send", sent)); }

    velmora::Step throw_in(py::handle exc) override {
        if (!catch_thrown_) return GeneratorBody::throw_in(exc);
        return follow(script_("throw", exc));
    }

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(script_.ptr());
        return 0;
    }

private:
    static velmora::Step follow(const py::object& answer) {
        py::tuple pair = py::reinterpret_steal<py::tuple>(PySequence_Tuple(answer.ptr()));
        if (!pair) velmora::throw_current();
        if (pair.size() != 2) velmora::raise(PyExc_ValueError, "a script answers (kind, value)");
        std::string kind = py::str(pair[0]);
        py::object value = pair[1];
        if (kind == "yield") return velmora::yield_value(value);
        if (kind == "return") return velmora::return_value(value);
        velmora::raise(PyExc_ValueError, "a script answers 'yield' or 'return', not '" + kind + "'");
    }

    py::object script_;
    bool catch_thrown_;
};

// scripted_generator(script, catch_thrown=True, qualname="scripted")
py::object scripted_generator(const Call& call) {
    static const Signature<3> sig{"scripted_generator", {"script", "catch_thrown", "qualname"}, 1};
    auto a = call.parse(sig);
    const bool catch_thrown = !a[1] || velmora::truthy(a[1]);
    py::object qualname = a[2] ? py::reinterpret_borrow<py::object>(a[2]) : py::str("scripted");
    return velmora::make_generator(std::make_unique<ScriptedGenerator>(a[0], catch_thrown), qualname);
}

// --- context managers (velmora/contextmanager.hpp)

// Appends what happens to `log`: "enter", "exit", or ("thrown", exc). Yields `value` when
// `yields` is true. On a thrown error it swallows it ("swallow"), lets it pass ("reraise"), or
// raises ValueError("replaced") in its place ("replace").
class ScriptedContext final : public velmora::GeneratorBody {
public:
    ScriptedContext(py::object log, py::object value, std::string on_error, bool yields)
        : log_(std::move(log)), value_(std::move(value)), on_error_(std::move(on_error)), yields_(yields) {}

    velmora::Step resume(py::handle) override {
        if (!entered_) {
            entered_ = true;
            log_.attr("append")("enter");
            if (yields_) return velmora::yield_value(value_);
            return velmora::return_value();
        }
        log_.attr("append")("exit");
        return velmora::return_value();
    }

    velmora::Step throw_in(py::handle exc) override {
        log_.attr("append")(py::make_tuple("thrown", exc));
        if (on_error_ == "swallow") return velmora::return_value();
        if (on_error_ == "replace") velmora::raise(PyExc_ValueError, "replaced");
        return GeneratorBody::throw_in(exc);
    }

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(log_.ptr());
        Py_VISIT(value_.ptr());
        return 0;
    }

private:
    py::object log_, value_;
    std::string on_error_;
    bool yields_;
    bool entered_ = false;
};

// scripted_context(log, value=None, on_error="reraise", yields=True) -> a context manager.
py::object scripted_context(const Call& call) {
    static const Signature<4> sig{"scripted_context", {"log", "value", "on_error", "yields"}, 1};
    auto a = call.parse(sig);
    py::object value = a[1] ? py::reinterpret_borrow<py::object>(a[1]) : py::none();
    std::string on_error = a[2] ? py::str(a[2]).cast<std::string>() : "reraise";
    bool yields = a[3] ? velmora::truthy(a[3]) : true;
    return velmora::generator_context(
        std::make_unique<ScriptedContext>(py::reinterpret_borrow<py::object>(a[0]), value, on_error, yields),
        py::str("scripted"));
}

// --- statements (velmora/statements.hpp)

// unpack3(value) -> (a, b, c), as `a, b, c = value` takes it apart.
py::object unpack3(const Call& call) {
    static const Signature<1> sig{"unpack3", {"value"}};
    auto a = call.parse(sig);
    auto [x, y, z] = velmora::unpack<3>(a[0]);
    return py::make_tuple(x, y, z);
}

// run_with(manager, body): `with manager as entered: body(entered)`.
py::object run_with(const Call& call) {
    static const Signature<2> sig{"run_with", {"manager", "body"}};
    auto a = call.parse(sig);
    velmora::with(a[0], [&](py::object entered) { a[1](entered); });
    return py::none();
}

// run_with_cpp_error(manager, message): a `with` whose body fails with a C++ exception.
py::object run_with_cpp_error(const Call& call) {
    static const Signature<2> sig{"run_with_cpp_error", {"manager", "message"}};
    auto a = call.parse(sig);
    std::string message = py::str(a[1]);
    velmora::with(a[0], [&] { throw std::runtime_error(message); });
    return py::none();
}


// --- classes made in C++ (velmora/pyclass.hpp)
//
// The class every probe_class() call makes, as it would read in Python:
//
//     class Probe(*bases):
//         """<doc>"""
//         KIND = "probe"
//
//         class Mode:
//             def __init__(self, level=0):
//                 self.level = level
//
//         def __init__(self, *, name, size=0):
//             super().__init__()
//             self.name = name
//             self.size = size
//             self.events = []
//
//         def describe(self):
//             next_describe = getattr(super(), "describe", None)
//             return [__class__.__qualname__] + (next_describe() if next_describe else [])
//
//         def weight(self):
//             return self.size
//
//         def report(self):
//             return f"{self.name}: {self.weight()}"
//
//         def run(self):
//             self.events.append("ran")
//
//         def on_signal(self, sender):
//             self.events.append(sender)
//             return self.name
//
//         def watch(self, signal, *, weak=False):
//             target = weakref.ref(self) if weak else self
//             def on_signal(sender):
//                 probe = target() if weak else target
//                 if probe is not None:
//                     probe.events.append(("watched", sender))
//             self._watcher = on_signal
//             signal.connect(on_signal)
//             return on_signal
//
//         @classmethod
//         def create(cls, name):
//             return cls(name=name)
//
//         @staticmethod
//         def scale(value, factor=2):
//             return value * factor
//
//         @property
//         def label(self):
//             return self._label if "_label" in self.__dict__ else self.name
//
//         @label.setter
//         def label(self, value: str):
//             self._label = value
//
//         @label.deleter
//         def label(self):
//             del self._label

struct ProbeNames {
    velmora::Name level{"level"}, init{"__init__"}, name{"name"}, size{"size"}, events{"events"},
        qualname{"__qualname__"}, describe{"describe"}, weight{"weight"}, append{"append"}, watcher{"_watcher"},
        connect{"connect"}, label{"_label"};
};
const ProbeNames& names() { return velmora::once<ProbeNames>(); }

py::object mode_init(const Method& m) {
    static const Signature<1> sig{"Mode.__init__", {"level"}, 0};
    auto a = m.parse(sig);
    py::handle(m.self).attr(names().level) = a[0] ? py::reinterpret_borrow<py::object>(a[0]) : py::int_(0);
    return py::none();
}

py::object probe_init(const Method& m) {
    static const Signature<2> sig{"Probe.__init__", {"name", "size"}, 1, 0};
    auto a = m.parse(sig);
    m.super().attr(names().init)();
    py::handle self(m.self);
    self.attr(names().name) = a[0];
    self.attr(names().size) = a[1] ? py::reinterpret_borrow<py::object>(a[1]) : py::int_(0);
    self.attr(names().events) = py::list();
    return py::none();
}

py::object probe_describe(const Method& m) {
    static const Signature<0> sig{"Probe.describe", {}};
    m.parse(sig);
    py::list own;
    own.append(py::handle(m.cls).attr(names().qualname));
    py::object next = py::getattr(m.super(), names().describe, py::none());
    if (next.is_none()) return own;
    return own + next();
}

py::object probe_weight(const Method& m) {
    static const Signature<0> sig{"Probe.weight", {}};
    m.parse(sig);
    return py::handle(m.self).attr(names().size);
}

py::object probe_report(const Method& m) {
    static const Signature<0> sig{"Probe.report", {}};
    m.parse(sig);
    py::handle self(m.self);
    py::object name = self.attr(names().name), weight = self.attr(names().weight)();
    return velmora::steal(PyUnicode_FromFormat("%S: %S", name.ptr(), weight.ptr()));
}

py::object probe_run(const Method& m) {
    static const Signature<0> sig{"Probe.run", {}};
    m.parse(sig);
    py::handle(m.self).attr(names().events).attr(names().append)("ran");
    return py::none();
}

py::object probe_on_signal(const Method& m) {
    static const Signature<1> sig{"Probe.on_signal", {"sender"}};
    auto a = m.parse(sig);
    py::handle self(m.self);
    self.attr(names().events).attr(names().append)(a[0]);
    return self.attr(names().name);
}

// The receiver watch() connects; call.self holds the probe, or a weak reference to it.
py::object probe_watched(const Call& call) {
    static const Signature<1> sig{"on_signal", {"sender"}};
    auto a = call.parse(sig);
    py::object target = velmora::borrow(PyTuple_GET_ITEM(call.self, 0));
    if (PyWeakref_CheckRef(target.ptr())) target = target();
    if (!target.is_none()) target.attr(names().events).attr(names().append)(py::make_tuple("watched", a[0]));
    return py::none();
}

py::object probe_watch(const Method& m) {
    static const Signature<2> sig{"Probe.watch", {"signal", "weak"}, 1, 1};
    auto a = m.parse(sig);
    const bool weak = a[1] && velmora::truthy(a[1]);
    py::object target = weak ? velmora::steal(PyWeakref_NewRef(m.self, nullptr)) : velmora::borrow(m.self);
    py::object receiver = velmora::closure<probe_watched>(m.module, "Probe.watch.<locals>.on_signal",
                                                          py::make_tuple(target), "on_signal(sender)\n--\n\n");
    py::handle(m.self).attr(names().watcher) = receiver;
    a[0].attr(names().connect)(receiver);
    return receiver;
}

py::object probe_create(const Method& m) {
    static const Signature<1> sig{"Probe.create", {"name"}};
    auto a = m.parse(sig);
    return py::handle(m.self)(py::arg("name") = a[0]);
}

py::object probe_scale(const Method& m) {
    static const Signature<2> sig{"Probe.scale", {"value", "factor"}, 1};
    auto a = m.parse(sig);
    py::object factor = a[1] ? py::reinterpret_borrow<py::object>(a[1]) : py::int_(2);
    return velmora::steal(PyNumber_Multiply(a[0].ptr(), factor.ptr()));
}

py::object probe_get_label(const Method& m) {
    py::handle self(m.self);
    py::object own = velmora::steal(PyObject_GenericGetDict(m.self, nullptr));
    if (velmora::contains(own, names().label)) return self.attr(names().label);
    return self.attr(names().name);
}

py::object probe_set_label(const Method& m) {
    velmora::check_type(m.args[0], &PyUnicode_Type, "value");
    py::handle(m.self).attr(names().label) = m.args[0];
    return py::none();
}

py::object probe_del_label(const Method& m) {
    velmora::check(PyObject_DelAttr(m.self, names().label.ptr()));
    return py::none();
}

py::object probe_class(py::handle module, const char* name, py::tuple bases, const char* doc) {
    velmora::ClassBuilder c(module, name, std::move(bases), doc);
    c.attr("KIND", py::str("probe"));
    {
        velmora::ClassBuilder mode(c, "Mode");
        mode.method<mode_init>("__init__", "__init__($self, /, level=0)\n--\n\n");
        c.attr("Mode", mode.finish());
    }
    c.method<probe_init>("__init__", "__init__($self, /, *, name, size=0)\n--\n\n");
    c.method<probe_describe>("describe", "describe($self, /)\n--\n\nClass names along the instance's MRO.");
    c.method<probe_weight>("weight", "weight($self, /)\n--\n\n");
    c.method<probe_report>("report", "report($self, /)\n--\n\n");
    c.method<probe_run>("run", "run($self, /)\n--\n\n");
    c.method<probe_on_signal>("on_signal", "on_signal($self, /, sender)\n--\n\n");
    c.method<probe_watch>("watch", "watch($self, /, signal, *, weak=False)\n--\n\n");
    c.classmethod<probe_create>("create", "create($cls, /, name)\n--\n\n");
    c.staticmethod<probe_scale>("scale", "scale(value, factor=2)\n--\n\n");
    c.property<probe_get_label, probe_set_label, probe_del_label>("label", "The probe's label; its name until set.");
    return c.finish();
}

// make_probe(name, bases=(), doc=None): a new probe class named `name`.
py::object make_probe(const Call& call) {
    static const Signature<3> sig{"make_probe", {"name", "bases", "doc"}, 1};
    auto a = call.parse(sig);
    velmora::check_type(a[0], &PyUnicode_Type, "name");
    std::string name = py::str(a[0]);
    py::tuple bases = a[1] ? velmora::snapshot(a[1]) : py::tuple();
    std::string doc;
    if (a[2] && !a[2].is_none()) doc = py::str(a[2]);
    return probe_class(call.self, name.c_str(), bases, a[2] && !a[2].is_none() ? doc.c_str() : nullptr);
}

}  // namespace

VELMORA_MODULE(_selftest, m) {
    m.attr("SETTING") = "initial";
    velmora::def<probe>(m, "probe",
                        "probe(a, b, c=None, d=None, *, e=None)\n--\n\n"
                        "The arguments received, None where not given.");
    velmora::def<needs_keyword>(m, "needs_keyword",
                                "needs_keyword(a, *, key)\n--\n\n"
                                "The keyword-only argument.");
    velmora::def<typed>(m, "typed",
                        "typed(text, items=None, number=0)\n--\n\n"
                        "Checks the exact types of its arguments.");
    velmora::def<to_double>(m, "to_double",
                            "to_double(x)\n--\n\n"
                            "x converted with the interpreter's float conversion.");
    velmora::def<as_list>(m, "as_list",
                          "as_list(fn)\n--\n\n"
                          "fn(), declared to answer a list.");
    velmora::def<positive>(m, "positive",
                           "positive(x)\n--\n\n"
                           "assert x > 0.");
    velmora::def<setting>(m, "setting",
                          "setting()\n--\n\n"
                          "The module global SETTING as it is now.");
    velmora::def<import_name>(m, "import_name",
                              "import_name(module, name)\n--\n\n"
                              "from <module> import <name>, run in this module.");
    velmora::def<first_or_second>(m, "first_or_second",
                                  "first_or_second(first, second)\n--\n\n"
                                  "first(), or second() when that raises.");
    velmora::def<depth>(m, "depth",
                        "depth(obj)\n--\n\n"
                        "How deeply lists nest in obj.");
    velmora::def<pause>(m, "pause",
                        "pause(seconds)\n--\n\n"
                        "Block for that long without the GIL.");
    velmora::def<scripted_generator>(m, "scripted_generator",
                                     "scripted_generator(script, catch_thrown=True, qualname='scripted')\n--\n\n"
                                     "A generator whose steps a script decides.");
    velmora::def<scripted_context>(m, "scripted_context",
                                   "scripted_context(log, value=None, on_error='reraise', yields=True)\n--\n\n"
                                   "A context manager that logs what happens to it.");
    velmora::def<unpack3>(m, "unpack3",
                          "unpack3(value)\n--\n\n"
                          "a, b, c = value.");
    velmora::def<run_with>(m, "run_with",
                           "run_with(manager, body)\n--\n\n"
                           "with manager as entered: body(entered).");
    velmora::def<run_with_cpp_error>(m, "run_with_cpp_error",
                                     "run_with_cpp_error(manager, message)\n--\n\n"
                                     "A with-statement whose body fails with a C++ exception.");
    velmora::def<make_probe>(m, "make_probe",
                             "make_probe(name, bases=(), doc=None)\n--\n\n"
                             "A new probe class named `name`.");
    m.attr("Probe") = probe_class(m, "Probe", py::tuple(), "A probe for the class helper's tests.");
}
