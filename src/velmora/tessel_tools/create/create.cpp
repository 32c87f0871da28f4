// Builders of device-configuration entries: an instrument's device entry, the four element sections
// (setting, waveform, channel, calibration), the qubit, coupler and probe entries built from one flat
// set of prefixed keywords, and the Measure, rfUnitary and ZX gate entries.
//
// Every builder returns new dictionaries, and every default list (the drive gate's parameter tables,
// rows included) is made anew on each call: the calibration changes those tables in place.
//
// Each parameter has a kind. Parameters of kind "number" are converted to float first, in parameter
// order; then the other kinds are tested for their exact type, in parameter order; the first failure
// raises and nothing is built. The qubit, coupler and probe builders hand their further keywords on
// to the section builders, which they look up on this module when they are called.
#include <velmora/velmora.hpp>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <utility>

namespace {

using namespace velmora::shorthand;

// Builds nested configuration dictionaries from checked arguments. A call is parsed into an array
// of handles where null means "not given", accept tests or converts each slot by its Kind, and an
// Entry copies a ready template and overwrites the given slots, so the rest keep the template's
// defaults. Templates, key names and default numbers are shared by all calls, and the module init
// must make the numbers before the templates. The qubit, coupler and probe builders add sections
// from their leftover keywords, running the section code directly unless its module attribute was
// replaced or a keyword is not an exact str.
enum class Kind : unsigned char { TextOrNone, Text, FloatOrNone, Number, Integer, List, Any };

// Python string objects for the keys and default texts, held so that builders can hand them
// straight to the dictionary calls. The member default_ carries an underscore because default is a
// C++ keyword; its text is plain "default".
struct Names {
    // result keys
    Name addr{"addr"}, name{"name"}, type{"type"}, srate{"srate"};
    Name LO{"LO"}, POW{"POW"}, OFFSET{"OFFSET"}, SHOT{"SHOT"}, TRIGD{"TRIGD"}, PNT{"PNT"};
    Name SR{"SR"}, LEN{"LEN"}, DDS_LO{"DDS_LO"}, SW{"SW"}, TRIG{"TRIG"}, RF{"RF"}, Z{"Z"};
    Name I{"I"}, Q{"Q"}, DDS{"DDS"}, ADC{"ADC"};
    Name delay{"delay"}, distortion{"distortion"};
    Name probe{"probe"}, couplers{"couplers"}, qubits{"qubits"}, adcsr{"adcsr"};
    Name setting{"setting"}, waveform{"waveform"}, channel{"channel"}, calibration{"calibration"};
    Name params{"params"}, default_type{"default_type"};
    Name frequency{"frequency"}, duration{"duration"}, amp{"amp"}, phi{"phi"}, threshold{"threshold"};
    Name bias{"bias"}, shape{"shape"}, phase{"phase"}, alpha{"alpha"}, beta{"beta"}, delta{"delta"};
    Name buffer{"buffer"}, edge_type{"edge_type"}, edge{"edge"}, amp1{"amp1"}, amp2{"amp2"}, drag{"drag"};
    Name skew{"skew"}, global_phase{"global_phase"}, relative_phase{"relative_phase"}, phi1{"phi1"};
    Name phi2{"phi2"};
    // default texts
    Name driver{"driver"}, default_{"default"}, CosPulse{"CosPulse"}, cos{"cos"}, zero_wave{"zero()"};
};
const Names& names() { return velmora::once<Names>(); }

// Immutable default numbers, made once.
struct Numbers {
    // One object may sit in many results at once, which is harmless because Python numbers cannot
    // change in place. Integer and float forms are kept apart since the caller sees the type: the
    // default amp table starts with the int 0, while the default phi is the float 0.0.
    py::object zero = py::float_(0.0), one = py::float_(1.0), minus_one = py::float_(-1.0);
    py::object half = py::float_(0.5), t20ns = py::float_(2e-8), t10ns = py::float_(1e-8);
    py::object t1us = py::float_(1e-6), amp08 = py::float_(0.8);
    py::object i0 = py::int_(0), i1 = py::int_(1), im1 = py::int_(-1), shots = py::int_(1024);
    py::object points = py::int_(2048);
};
// Null until the module init sets it. It is never deleted here, so no Python reference is dropped
// during process exit, when the interpreter may already be gone.
const Numbers* numbers = nullptr;

// This module's own section builders, to tell them from replacements.
velmora::Original own_add_setting("add_setting");
// The text has to equal the name the function is registered under in the module init, since that
// is the attribute being compared.
velmora::Original own_add_waveform("add_waveform");
velmora::Original own_add_channel("add_channel");
velmora::Original own_add_calibration("add_calibration");
velmora::Original own_add_calibration_channel("add_calibration_channel");

// ---------------------------------------------------------------------------------------------
// Argument kinds

template <std::size_t N>
using Given = std::array<py::handle, N>;
// Values owns references where Given only borrows them. In both, a null slot means the argument
// was absent, which is different from an explicit Python None.
template <std::size_t N>
using Values = std::array<py::object, N>;

// An exact float is kept as the same object. Anything else, a float subclass included, is
// converted into a new exact float, so a delay of 3 is stored as 3.0.
py::object to_float(py::handle value) {
    if (PyFloat_CheckExact(value.ptr())) return borrow(value);
    return steal(PyFloat_FromDouble(velmora::as_double(value)));
}

// The given arguments as stored values: numbers converted, then the other kinds tested, each in
// parameter order. Slots that were not given stay null (the builder puts its default there).
template <std::size_t N>
Values<N> accept(const Given<N>& given, const Signature<N>& sig, const std::array<Kind, N>& kinds) {
    // All slots start null, and a slot is filled only after its own conversion or test has
    // succeeded.
    Values<N> out;
    // Conversions finish before any type test starts, which decides the error seen when several
    // arguments are wrong. In create_gate_rfUnitary, an rfUnitary_buffer (index 6) that cannot be
    // converted is reported ahead of a default_type (index 0) of the wrong type.
    for (std::size_t i = 0; i < N; ++i) {
        if (given[i] && kinds[i] == Kind::Number) out[i] = to_float(given[i]);
    }
    for (std::size_t i = 0; i < N; ++i) {
        // Number slots were filled by the first loop and must not be overwritten with the
        // unconverted argument below. An explicit None does not count as absent, so it still goes
        // through the test of its kind.
        if (!given[i] || kinds[i] == Kind::Number) continue;
        // The names, kinds and values are parallel arrays: moving a parameter in a signature means
        // moving its kind and every v[i] that reads it.
        const char* name = sig.names[i];
        switch (kinds[i]) {
            // The trailing true lets None pass as well as the type. Kinds tested without it, such
            // as Text and List, refuse None.
            case Kind::TextOrNone: velmora::check_type(given[i], &PyUnicode_Type, name, true); break;
            case Kind::Text: velmora::check_type(given[i], &PyUnicode_Type, name); break;
            // Floats of this kind are tested, not converted: setting_POW=5 is refused, whereas
            // calibration_I_delay=5 is stored as 5.0.
            case Kind::FloatOrNone: velmora::check_type(given[i], &PyFloat_Type, name, true); break;
            case Kind::Integer: velmora::check_type(given[i], &PyLong_Type, name); break;
            case Kind::List: velmora::check_type(given[i], &PyList_Type, name); break;
            // Number cannot arrive here because of the continue above; it is listed so that the
            // switch names every kind. Any is stored without a test.
            case Kind::Number:
            case Kind::Any: break;
        }
        // The caller's own object is stored, not a copy. A list passed as couplers therefore stays
        // shared, and later changes to it show up in the entry.
        out[i] = borrow(given[i]);
    }
    return out;
}

// A result dictionary: a copy of a template that holds the keys in their order with their default
// values (copying a dict is far cheaper than filling a new one), then the given values put in.
class Entry {
public:
    // PyDict_Copy is shallow, so a result holds the very value objects of its template. A template
    // may therefore hold only immutable values; a list placed there would be shared by every entry
    // built from it.
    explicit Entry(const py::object& shape) : dict_(steal(PyDict_Copy(shape.ptr()))) {}
    // Replacing the value of an existing key keeps that key's position, so the order of put calls
    // does not affect the key order of the result. A key the template lacks would go to the end.
    // The value must not be null.
    Entry& put(const Name& key, py::handle value) {
        check(PyDict_SetItem(dict_.ptr(), key.ptr(), value.ptr()));
        return *this;
    }
    // puts `value` only when it was given
    Entry& given(const Name& key, const py::object& value) { return value ? put(key, value) : *this; }
    // Moves the dictionary out and leaves the Entry empty, so this has to be the last call on it.
    py::object done() { return std::move(dict_); }

private:
    py::object dict_;
};

// A template: `keys` in order, each with its default (None when not given).
py::object shape(std::initializer_list<std::pair<const Name*, py::handle>> keys) {
    // Python dictionaries keep insertion order, and copies inherit it, so the order of the pairs
    // passed here is the key order callers see.
    py::object d = steal(PyDict_New());
    for (const auto& [key, value] : keys) check(PyDict_SetItem(d.ptr(), key->ptr(), value ? value.ptr() : Py_None));
    return d;
}

// PyList_SET_ITEM takes over a reference, while a and b are only borrowed. Borrowing and then
// releasing makes the extra reference that the list will own; without it the shared default
// numbers would lose one reference per call. Both slots are null until filled.
py::object pair_list(py::handle a, py::handle b) {
    py::object out = steal(PyList_New(2));
    PyList_SET_ITEM(out.ptr(), 0, borrow(a).release().ptr());
    PyList_SET_ITEM(out.ptr(), 1, borrow(b).release().ptr());
    return out;
}

// A parameter table [[a0, a1], [v0, v1]], new rows and all.
py::object table(py::handle a0, py::handle a1, py::handle v0, py::handle v1) {
    // The first row holds the arguments and the second the values: table(0, 0.5, 0, 1) gives [[0,
    // 0.5], [0, 1]]. Only the numbers are shared between calls, not the three lists.
    return pair_list(pair_list(a0, a1), pair_list(v0, v1));
}

// The templates of every entry and section, made at load.
struct Shapes {
    // Templates are read-only after load: builders copy them and must never write to them, since a
    // change would alter the defaults of all later entries.
    py::object device, setting, probe_setting, waveform, channel, probe_channel, calibration_channel, calibration;
    py::object qubit, coupler, probe, measure_params, measure, rf_params, zx_params, gate;

    Shapes() {
        const Names& k = names();
        const Numbers& n = *numbers;
        // A default-constructed handle is null, which shape() turns into None.
        const py::handle none;
        device = shape({{&k.addr, none}, {&k.name, none}, {&k.type, k.driver}, {&k.srate, n.minus_one}});
        setting = shape({{&k.LO, none}, {&k.POW, none}, {&k.OFFSET, none}});
        // Leaves out OFFSET and adds the three probe keys in the same order in which create_probe
        // appends them when add_setting has been replaced, so both routes give the same key order.
        probe_setting = shape({{&k.LO, none}, {&k.POW, none}, {&k.SHOT, n.shots}, {&k.TRIGD, n.i0}, {&k.PNT, n.points}});
        waveform = shape({{&k.SR, none}, {&k.LEN, none}, {&k.DDS_LO, none}, {&k.SW, k.zero_wave},
                          {&k.TRIG, k.zero_wave}, {&k.RF, k.zero_wave}, {&k.Z, k.zero_wave}});
        channel = shape({{&k.I, none}, {&k.Q, none}, {&k.LO, none}, {&k.DDS, none}, {&k.SW, none}, {&k.TRIG, none},
                         {&k.Z, none}});
        // Repeats the seven channel keys with ADC last, so channel_on can fill either template by
        // key.
        probe_channel = shape({{&k.I, none}, {&k.Q, none}, {&k.LO, none}, {&k.DDS, none}, {&k.SW, none},
                               {&k.TRIG, none}, {&k.Z, none}, {&k.ADC, none}});
        calibration_channel = shape({{&k.delay, n.zero}, {&k.distortion, none}});
        calibration = shape({{&k.I, none}, {&k.Q, none}, {&k.Z, none}, {&k.DDS, none}, {&k.TRIG, none}});
        // The None values for couplers and the four sections are mere placeholders that fix the
        // key order; the builder overwrites them on every call.
        qubit = shape({{&k.probe, none}, {&k.couplers, none}, {&k.setting, none}, {&k.waveform, none},
                       {&k.channel, none}, {&k.calibration, none}});
        coupler = shape({{&k.qubits, none}, {&k.setting, none}, {&k.waveform, none}, {&k.channel, none},
                         {&k.calibration, none}});
        probe = shape({{&k.qubits, none}, {&k.adcsr, none}, {&k.setting, none}, {&k.waveform, none},
                       {&k.channel, none}, {&k.calibration, none}});
        measure_params = shape({{&k.frequency, none}, {&k.duration, none}, {&k.amp, none}, {&k.phi, n.zero},
                                {&k.threshold, n.zero}, {&k.bias, n.zero}});
        measure = shape({{&k.params, none}, {&k.default_type, k.default_}});
        // The None under amp, duration and phase is always replaced. Their defaults are lists,
        // which cannot live in a template because copies would share them.
        rf_params = shape({{&k.shape, k.CosPulse}, {&k.frequency, none}, {&k.amp, none}, {&k.duration, none},
                           {&k.phase, none}, {&k.alpha, n.one}, {&k.beta, n.zero}, {&k.delta, n.zero},
                           {&k.buffer, n.zero}});
        zx_params = shape({{&k.duration, n.t1us}, {&k.edge_type, k.cos}, {&k.edge, n.t20ns}, {&k.amp1, n.amp08},
                           {&k.amp2, n.zero}, {&k.drag, n.zero}, {&k.skew, n.zero}, {&k.global_phase, n.zero},
                           {&k.relative_phase, n.zero}, {&k.phi1, n.zero}, {&k.phi2, n.zero},
                           {&k.buffer, n.t10ns}});
        // Serves both the rfUnitary and ZX entries. Here default_type comes before params, the
        // reverse of the measure template.
        gate = shape({{&k.default_type, k.default_}, {&k.params, none}});
    }
};
// Set once by the module init, after numbers; every builder that fills an Entry dereferences it
// without a null test.
const Shapes* shapes = nullptr;

// ---------------------------------------------------------------------------------------------
// Further keywords handed on to the section builders

struct Forward {
    // Holds just the keywords that the calling builder does not name itself. For create_probe that
    // excludes channel_ADC and pointNum, so the section builders never see those two.
    py::dict kw;
    bool plain = true;  // every key an exact str: a dict lookup matches keywords as the call does

    template <std::size_t N>
    Forward(const Call& call, const Signature<N>& sig) : kw(call.varkw(sig)) {
        Py_ssize_t pos = 0;
        PyObject* key;
        // PyDict_Next hands out borrowed keys and needs the dictionary to stay unchanged during
        // the walk.
        while (PyDict_Next(kw.ptr(), &pos, &key, nullptr)) {
            // A str subclass may define its own hash or equality, so a plain lookup could find
            // something different from what a real call would bind. One such key sends all
            // sections of this entry through the real call.
            if (!PyUnicode_CheckExact(key)) plain = false;
        }
    }

    // The arguments a section builder with signature `sig` takes from these keywords.
    template <std::size_t N>
    Values<N> slots(const Signature<N>& sig) const {
        Values<N> out;
        // With no further keywords every slot stays null, and the section comes out with its
        // defaults alone.
        if (PyDict_GET_SIZE(kw.ptr()) == 0) return out;
        for (std::size_t i = 0; i < N; ++i) {
            // A null result means either a missing key or a failed lookup, so the error state has
            // to be checked before treating the argument as absent. Keywords meant for other
            // sections are simply not looked up here, just as a real call would ignore them.
            PyObject* v = PyDict_GetItemWithError(kw.ptr(), sig.key(i));
            // The dictionary only lends the value; taking a reference keeps it alive while the
            // section builder works on it.
            if (v) out[i] = borrow(v);
            else if (PyErr_Occurred()) velmora::throw_current();
        }
        return out;
    }
};

// The handles borrow from values, which must outlive every use of the result. Callers keep the
// Values in a named local for this reason.
template <std::size_t N>
Given<N> handles(const Values<N>& values) {
    Given<N> out;
    for (std::size_t i = 0; i < N; ++i) out[i] = values[i];
    return out;
}

// `<name>(**kw)`, with `name` looked up on the module now. Our own builder is run directly.
template <std::size_t N>
py::object call_section(PyObject* module, const velmora::Original& own, const Signature<N>& sig,
                        py::object (*build)(PyObject*, const Given<N>&), const Forward& fw) {
    // Looking the name up on each call makes a function that was put on the module later take
    // effect in the next entry built.
    py::object fn = own.current(module);
    // The direct route gives the same section without building and parsing a Python call. It needs
    // both conditions: the attribute is still our own function, and the keywords match by plain
    // lookup.
    if (own.is(fn) && fw.plain) {
        Values<N> held = fw.slots(sig);
        return build(module, handles(held));
    }
    // A replacement receives the full keyword dictionary, including keywords of the other
    // sections, so it has to tolerate names it does not use. With setting_LO and channel_I given,
    // a replaced add_setting is passed both.
    py::tuple no_args;
    return steal(PyObject_Call(fn.ptr(), no_args.ptr(), fw.kw.ptr()));
}

// ---------------------------------------------------------------------------------------------
// create_dev

py::object create_dev(const Call& call) {
    static const Signature<4> sig{"create_dev", {"driver", "addr", "type", "srate"}, 0, 4, false, true};
    static constexpr std::array<Kind, 4> kinds{Kind::TextOrNone, Kind::TextOrNone, Kind::Any, Kind::Number};
    auto v = accept(call.parse(sig), sig, kinds);
    const auto& k = names();
    // The driver argument is stored under name, not under a key of its own, and the default text
    // "driver" under type has nothing to do with it. create_dev(driver="a", addr="b") gives addr
    // "b", name "a", type "driver" and srate -1.0.
    return Entry(shapes->device).given(k.addr, v[1]).given(k.name, v[0]).given(k.type, v[2]).given(k.srate, v[3]).done();
}

// ---------------------------------------------------------------------------------------------
// Element sections

const Signature<3> setting_sig{"add_setting", {"setting_LO", "setting_POW", "setting_OFFSET"}, 0, 3, false, true};
// Kept outside build_setting because create_probe runs the same check on its own template.
constexpr std::array<Kind, 3> setting_kinds{Kind::Any, Kind::FloatOrNone, Kind::FloatOrNone};

// The module argument is unused but needed: call_section takes a builder of this exact function
// type.
py::object build_setting(PyObject*, const Given<3>& given) {
    auto v = accept(given, setting_sig, setting_kinds);
    const auto& k = names();
    return Entry(shapes->setting).given(k.LO, v[0]).given(k.POW, v[1]).given(k.OFFSET, v[2]).done();
}

py::object add_setting(const Call& call) { return build_setting(call.self, call.parse(setting_sig)); }

const Signature<3> waveform_sig{"add_waveform", {"waveform_SR", "waveform_LEN", "waveform_DDS_LO"}, 0, 3, false, true};

// Only SR, LEN and DDS_LO can be set by the caller; SW, TRIG, RF and Z always keep the template's
// text.
py::object build_waveform(PyObject*, const Given<3>& given) {
    static constexpr std::array<Kind, 3> kinds{Kind::FloatOrNone, Kind::FloatOrNone, Kind::FloatOrNone};
    auto v = accept(given, waveform_sig, kinds);
    const auto& k = names();
    return Entry(shapes->waveform).given(k.SR, v[0]).given(k.LEN, v[1]).given(k.DDS_LO, v[2]).done();
}

py::object add_waveform(const Call& call) { return build_waveform(call.self, call.parse(waveform_sig)); }

const Signature<7> channel_sig{"add_channel",
                               {"channel_I", "channel_Q", "channel_LO", "channel_DDS", "channel_SW", "channel_TRIG",
                                "channel_Z"},
                               0,
                               7,
                               false,
                               true};

// The channel section on template `shape` (a probe's holds ADC after the seven channels).
py::object channel_on(const py::object& shape, const Given<7>& given) {
    static constexpr std::array<Kind, 7> kinds{Kind::TextOrNone, Kind::TextOrNone, Kind::TextOrNone, Kind::TextOrNone,
                                               Kind::TextOrNone, Kind::TextOrNone, Kind::TextOrNone};
    // Both templates are checked against channel_sig, so a wrong channel on a probe is reported
    // under the same parameter name as on a qubit.
    auto v = accept(given, channel_sig, kinds);
    const auto& k = names();
    // Must follow the parameter order of channel_sig, since v[i] goes under keys[i]. Index 3, for
    // example, is channel_DDS and lands under DDS.
    const Name* keys[7] = {&k.I, &k.Q, &k.LO, &k.DDS, &k.SW, &k.TRIG, &k.Z};
    Entry out(shape);
    for (std::size_t i = 0; i < 7; ++i) out.given(*keys[i], v[i]);
    return out.done();
}

// Gives channel_on the function type call_section expects, with the plain template chosen.
py::object build_channel(PyObject*, const Given<7>& given) { return channel_on(shapes->channel, given); }

py::object add_channel(const Call& call) { return build_channel(call.self, call.parse(channel_sig)); }

const Signature<2> calibration_channel_sig{"add_calibration_channel", {"delay", "distortion"}, 0};

// Serves direct calls only. build_calibration fills the same template itself, because its values
// have already been converted.
py::object build_calibration_channel(const Given<2>& given) {
    static constexpr std::array<Kind, 2> kinds{Kind::Number, Kind::Any};
    auto v = accept(given, calibration_channel_sig, kinds);
    const auto& k = names();
    return Entry(shapes->calibration_channel).given(k.delay, v[0]).given(k.distortion, v[1]).done();
}

py::object add_calibration_channel(const Call& call) {
    return build_calibration_channel(call.parse(calibration_channel_sig));
}

// Parameters come in pairs, delay then distortion, one pair per channel. build_calibration
// computes its indexes from this layout, so a new channel needs a pair here, two kinds, a key and
// a larger loop bound.
const Signature<10> calibration_sig{"add_calibration",
                                    {"calibration_I_delay", "calibration_I_distortion", "calibration_Q_delay",
                                     "calibration_Q_distortion", "calibration_Z_delay", "calibration_Z_distortion",
                                     "calibration_DDS_delay", "calibration_DDS_distortion", "calibration_TRIG_delay",
                                     "calibration_TRIG_distortion"},
                                    0,
                                    10,
                                    false,
                                    true};

// The calibration section; add_calibration_channel is looked up on `module` for every channel.
py::object build_calibration(PyObject* module, const Given<10>& given) {
    static constexpr std::array<Kind, 10> kinds{Kind::Number, Kind::Any,    Kind::Number, Kind::Any, Kind::Number,
                                                Kind::Any,    Kind::Number, Kind::Any,    Kind::Number, Kind::Any};
    // All five delays are converted before the first channel entry is made, so a bad TRIG delay
    // raises before a replaced add_calibration_channel has been called at all.
    auto v = accept(given, calibration_sig, kinds);
    const auto& k = names();
    // The order follows the pairs in calibration_sig. It differs from the channel section, where Z
    // comes last.
    const Name* keys[5] = {&k.I, &k.Q, &k.Z, &k.DDS, &k.TRIG};
    Entry out(shapes->calibration);
    for (std::size_t c = 0; c < 5; ++c) {
        // Channel c owns slots 2c and 2c + 1: for DDS, c is 3, so its delay is v[6] and its
        // distortion v[7].
        const py::object& delay = v[2 * c];
        const py::object& distortion = v[2 * c + 1];
        // The lookup sits inside the loop, so if a replacement rebinds the name while running, the
        // next channel already uses the new function.
        py::object fn = own_add_calibration_channel.current(module);
        if (own_add_calibration_channel.is(fn)) {
            // The delay is an exact float or null by now, and distortion takes any value, so no
            // second check is needed.
            out.put(*keys[c], Entry(shapes->calibration_channel).given(k.delay, delay).given(k.distortion, distortion).done());
        } else {
            // A null slot cannot be passed to Python, so the defaults 0.0 and None are spelled
            // out. The replacement is called with two positional arguments, delay first, and
            // whatever it returns is stored unchanged.
            out.put(*keys[c], fn(delay ? delay : numbers->zero, distortion ? distortion : py::none()));
        }
    }
    return out.done();
}

py::object add_calibration(const Call& call) { return build_calibration(call.self, call.parse(calibration_sig)); }

// ---------------------------------------------------------------------------------------------
// Qubit, coupler and probe entries

py::object section_setting(PyObject* m, const Forward& fw) {
    return call_section(m, own_add_setting, setting_sig, build_setting, fw);
}
py::object section_waveform(PyObject* m, const Forward& fw) {
    return call_section(m, own_add_waveform, waveform_sig, build_waveform, fw);
}
py::object section_channel(PyObject* m, const Forward& fw) {
    return call_section(m, own_add_channel, channel_sig, build_channel, fw);
}
py::object section_calibration(PyObject* m, const Forward& fw) {
    return call_section(m, own_add_calibration, calibration_sig, build_calibration, fw);
}

// The four sections of a qubit or coupler entry, in this order, each from all further keywords.
void put_sections(Entry& out, PyObject* m, const Forward& fw) {
    const auto& k = names();
    // Each section checks its own keywords when its turn comes, so the rule of numbers first holds
    // only within a section. A wrong setting_POW is reported before a calibration_I_delay that
    // cannot be converted.
    out.put(k.setting, section_setting(m, fw));
    out.put(k.waveform, section_waveform(m, fw));
    out.put(k.channel, section_channel(m, fw));
    out.put(k.calibration, section_calibration(m, fw));
}

// A new list for each entry, so adding a coupler to one qubit does not add it to another.
py::object new_list() { return steal(PyList_New(0)); }

py::object create_qubit(const Call& call) {
    static const Signature<2> sig{"create_qubit", {"probe", "couplers"}, 0, 2, false, true};
    static constexpr std::array<Kind, 2> kinds{Kind::TextOrNone, Kind::List};
    // The builder's own arguments are checked before any section runs, so a wrong couplers value
    // raises without a replaced section builder being called.
    auto v = accept(call.parse(sig), sig, kinds);
    Forward fw(call, sig);
    const auto& k = names();
    Entry out(shapes->qubit);
    // An absent probe keeps the template's None, but couplers needs put because its default is a
    // list made per call. Passing couplers=None is refused, as the List kind does not admit None.
    out.given(k.probe, v[0]).put(k.couplers, v[1] ? v[1] : new_list());
    put_sections(out, call.self, fw);
    return out.done();
}

py::object create_coupler(const Call& call) {
    static const Signature<1> sig{"create_coupler", {"qubits"}, 0, 1, false, true};
    static constexpr std::array<Kind, 1> kinds{Kind::List};
    auto v = accept(call.parse(sig), sig, kinds);
    Forward fw(call, sig);
    const auto& k = names();
    Entry out(shapes->coupler);
    // Same rule as for couplers in create_qubit: a given list is stored as the caller's object, an
    // absent one becomes a new list.
    out.put(k.qubits, v[0] ? v[0] : new_list());
    put_sections(out, call.self, fw);
    return out.done();
}

py::object create_probe(const Call& call) {
    static const Signature<4> sig{"create_probe", {"qubits", "adcsr", "channel_ADC", "pointNum"}, 0, 4, false, true};
    static constexpr std::array<Kind, 4> kinds{Kind::List, Kind::FloatOrNone, Kind::TextOrNone, Kind::Integer};
    auto v = accept(call.parse(sig), sig, kinds);
    Forward fw(call, sig);
    const auto& k = names();

    // setting: add_setting's section without OFFSET, then SHOT, TRIGD and PNT
    py::object setting;
    // call_section is not used here because a probe's setting has other keys. Both routes below
    // have to end with the same keys in the same order.
    py::object fn = own_add_setting.current(call.self);
    if (own_add_setting.is(fn) && fw.plain) {
        Values<3> held = fw.slots(setting_sig);
        // This tests setting_OFFSET along with the others, so a wrong type still raises even
        // though s[2] is not stored.
        auto s = accept(handles(held), setting_sig, setting_kinds);
        // When pointNum is absent v[3] is null, and PNT keeps the template's 2048.
        setting = Entry(shapes->probe_setting).given(k.LO, s[0]).given(k.POW, s[1]).given(k.PNT, v[3]).done();
    } else {
        setting = steal(PyObject_Call(fn.ptr(), py::tuple().ptr(), fw.kw.ptr()));
        // The result of a replacement is edited in place, so it must be a mapping that can be
        // changed and that contains OFFSET; a missing key raises here. A function that returns one
        // shared dictionary would see it changed.
        check(PyObject_DelItem(setting.ptr(), k.OFFSET.ptr()));
        set_item(setting, k.SHOT, numbers->shots);
        set_item(setting, k.TRIGD, numbers->i0);
        // A section from a replacement has no probe defaults, so the value 2048 has to be supplied
        // here.
        set_item(setting, k.PNT, v[3] ? v[3] : numbers->points);
    }

    // channel: add_channel's section, then ADC
    py::object channel;
    // The attribute is looked up only now, after the setting section has run, so a change made by
    // a replaced add_setting is noticed.
    fn = own_add_channel.current(call.self);
    if (own_add_channel.is(fn) && fw.plain) {
        Values<7> held = fw.slots(channel_sig);
        channel = channel_on(shapes->probe_channel, handles(held));
        // ADC is already the last key of the template, holding None, so it needs writing only when
        // an argument was given.
        if (v[2]) set_item(channel, k.ADC, v[2]);
    } else {
        channel = steal(PyObject_Call(fn.ptr(), py::tuple().ptr(), fw.kw.ptr()));
        set_item(channel, k.ADC, v[2] ? v[2] : py::none());
    }

    Entry out(shapes->probe);
    out.put(k.qubits, v[0] ? v[0] : new_list()).given(k.adcsr, v[1]).put(k.setting, setting);
    // Waveform runs after channel although its key comes before it. The template fixes the key
    // order, so the running order matters just for replacements and for which error is raised
    // first.
    out.put(k.waveform, section_waveform(call.self, fw));
    out.put(k.channel, channel);
    out.put(k.calibration, section_calibration(call.self, fw));
    return out.done();
}

// ---------------------------------------------------------------------------------------------
// Gate entries

py::object create_gate_measure(const Call& call) {
    static const Signature<7> sig{"create_gate_measure",
                                  {"measure_frequency", "measure_duration", "measure_amp", "measure_phi",
                                   "measure_threshold", "measure_type", "measure_bias"},
                                  0,
                                  7,
                                  false,
                                  true};
    static constexpr std::array<Kind, 7> kinds{Kind::FloatOrNone, Kind::FloatOrNone, Kind::FloatOrNone, Kind::Number,
                                               Kind::Number,      Kind::Text,        Kind::Number};
    auto v = accept(call.parse(sig), sig, kinds);
    const auto& k = names();
    // v[5] is skipped here because measure_type is not a gate parameter; it becomes default_type
    // in the outer entry.
    py::object params = Entry(shapes->measure_params)
                            .given(k.frequency, v[0])
                            .given(k.duration, v[1])
                            .given(k.amp, v[2])
                            .given(k.phi, v[3])
                            .given(k.threshold, v[4])
                            .given(k.bias, v[6])
                            .done();
    return Entry(shapes->measure).put(k.params, params).given(k.default_type, v[5]).done();
}

py::object create_gate_rfUnitary(const Call& call) {
    static const Signature<10> sig{"create_gate_rfUnitary",
                                   {"default_type", "rfUnitary_shape", "rfUnitary_frequency", "rfUnitary_amp",
                                    "rfUnitary_duration", "rfUnitary_phase", "rfUnitary_buffer", "rfUnitary_alpha",
                                    "rfUnitary_beta", "rfUnitary_delta"},
                                   0,
                                   10,
                                   false,
                                   true};
    // The three List kinds test just the outer type. Row count, row length and contents of a given
    // table are not examined here.
    static constexpr std::array<Kind, 10> kinds{Kind::Text,   Kind::Text,   Kind::FloatOrNone, Kind::List,
                                                Kind::List,   Kind::List,   Kind::Number,      Kind::Number,
                                                Kind::Number, Kind::Number};
    auto v = accept(call.parse(sig), sig, kinds);
    const auto& k = names();
    const Numbers& n = *numbers;
    // Result order differs from parameter order: rfUnitary_buffer is v[6], ahead of alpha, beta
    // and delta at v[7] to v[9], yet buffer is the last key. A default table is built only when
    // its argument is absent, and it mixes ints and floats, as in [[0, 0.5], [0, 1]].
    py::object params = Entry(shapes->rf_params)
                            .given(k.shape, v[1])
                            .given(k.frequency, v[2])
                            .put(k.amp, v[3] ? v[3] : table(n.i0, n.half, n.i0, n.i1))
                            .put(k.duration, v[4] ? v[4] : table(n.i0, n.half, n.t20ns, n.t20ns))
                            .put(k.phase, v[5] ? v[5] : table(n.im1, n.i1, n.im1, n.i1))
                            .given(k.alpha, v[7])
                            .given(k.beta, v[8])
                            .given(k.delta, v[9])
                            .given(k.buffer, v[6])
                            .done();
    return Entry(shapes->gate).given(k.default_type, v[0]).put(k.params, params).done();
}

py::object create_gate_ZX(const Call& call) {
    static const Signature<13> sig{"create_gate_ZX",
                                   {"default_type", "zx_duration", "zx_edge_type", "zx_edge", "zx_amp1", "zx_amp2",
                                    "zx_drag", "zx_skew", "zx_global_phase", "zx_relative_phase", "zx_phi1", "zx_phi2",
                                    "zx_buffer"},
                                   0,
                                   13,
                                   false,
                                   true};
    static constexpr std::array<Kind, 13> kinds{Kind::Text,   Kind::Number, Kind::Text,   Kind::Number, Kind::Number,
                                                Kind::Number, Kind::Number, Kind::Number, Kind::Number, Kind::Number,
                                                Kind::Number, Kind::Number, Kind::Number};
    auto v = accept(call.parse(sig), sig, kinds);
    const auto& k = names();
    // Follows the signature after its first parameter. default_type is v[0] and belongs to the
    // outer entry, so keys[i] pairs with v[i + 1]: edge is keys[2] and takes v[3], and buffer is
    // keys[11] and takes v[12].
    const Name* keys[12] = {&k.duration, &k.edge_type, &k.edge, &k.amp1, &k.amp2, &k.drag,
                            &k.skew, &k.global_phase, &k.relative_phase, &k.phi1, &k.phi2, &k.buffer};
    Entry params(shapes->zx_params);
    for (std::size_t i = 0; i < 12; ++i) params.given(*keys[i], v[i + 1]);
    return Entry(shapes->gate).given(k.default_type, v[0]).put(k.params, params.done()).done();
}

// Takes no arguments at all.
py::object create_jpa(const Call& call) {
    // The counts are read straight from the call, without a Signature. kwnames can be null when no
    // keywords were passed, so it is tested before its size is read. Keywords are checked first:
    // create_jpa(1, x=2) gets the keyword message.
    if (call.kwnames && PyTuple_GET_SIZE(call.kwnames) > 0) {
        PyErr_SetString(PyExc_TypeError, "create_jpa() takes no keyword arguments");
        velmora::throw_current();
    }
    if (call.nargs != 0) {
        PyErr_Format(PyExc_TypeError, "create_jpa() takes no arguments (%zd given)", call.nargs);
        velmora::throw_current();
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Docstrings

const char* const create_dev_doc =
    "create_dev(driver=None, addr=None, type='driver', srate=-1.0, **kw)\n--\n\n"
    "A device entry for one instrument: {addr, name, type, srate}.\n\n"
    "driver and addr are texts or None, type is the back-end kind (\"driver\" or \"remote\"), srate a\n"
    "number stored as a float. Further keywords are ignored.";

// The part before the "--" line follows CPython's convention for a text signature on built-in
// functions, so it has to stay in that form. The defaults in these texts are only text: changing
// one in Shapes or Numbers means changing it here too.
const char* const add_setting_doc =
    "add_setting(setting_LO=None, setting_POW=None, setting_OFFSET=None, **kw)\n--\n\n"
    "A `setting` section: {LO, POW, OFFSET}. POW and OFFSET are floats or None; LO is any value.\n"
    "Further keywords are ignored.";

const char* const add_waveform_doc =
    "add_waveform(waveform_SR=None, waveform_LEN=None, waveform_DDS_LO=None, **kw)\n--\n\n"
    "A `waveform` section: {SR, LEN, DDS_LO, SW, TRIG, RF, Z}; the first three are floats or None,\n"
    "the four waveforms the text \"zero()\". Further keywords are ignored.";

const char* const add_channel_doc =
    "add_channel(channel_I=None, channel_Q=None, channel_LO=None, channel_DDS=None, channel_SW=None, "
    "channel_TRIG=None, channel_Z=None, **kw)\n--\n\n"
    "A `channel` section: {I, Q, LO, DDS, SW, TRIG, Z}, each the text naming an instrument channel, or\n"
    "None. Further keywords are ignored.";

const char* const add_calibration_channel_doc =
    "add_calibration_channel(delay=0.0, distortion=None)\n--\n\n"
    "One calibration entry: {delay, distortion}; delay is a number stored as a float.";

const char* const add_calibration_doc =
    "add_calibration(calibration_I_delay=0.0, calibration_I_distortion=None, calibration_Q_delay=0.0, "
    "calibration_Q_distortion=None, calibration_Z_delay=0.0, calibration_Z_distortion=None, "
    "calibration_DDS_delay=0.0, calibration_DDS_distortion=None, calibration_TRIG_delay=0.0, "
    "calibration_TRIG_distortion=None, **kw)\n--\n\n"
    "A `calibration` section: {I, Q, Z, DDS, TRIG}, each the entry add_calibration_channel builds from\n"
    "that channel's delay and distortion. Further keywords are ignored.";

const char* const create_qubit_doc =
    "create_qubit(probe=None, couplers=[], **kw)\n--\n\n"
    "A qubit entry: {probe, couplers, setting, waveform, channel, calibration}.\n\n"
    "probe names the qubit's readout probe (text or None), couplers is a list (a new empty list by\n"
    "default). The further keywords (setting_*, waveform_*, channel_*, calibration_*) are handed to\n"
    "add_setting, add_waveform, add_channel and add_calibration, in this order.";

const char* const create_coupler_doc =
    "create_coupler(qubits=[], **kw)\n--\n\n"
    "A coupler entry: {qubits, setting, waveform, channel, calibration}.\n\n"
    "qubits is a list (a new empty list by default); the further keywords are handed to the four\n"
    "section builders, as create_qubit does.";

const char* const create_probe_doc =
    "create_probe(qubits=[], adcsr=None, channel_ADC=None, pointNum=2048, **kw)\n--\n\n"
    "A readout-probe entry: {qubits, adcsr, setting, waveform, channel, calibration}.\n\n"
    "The setting holds LO, POW, SHOT (1024), TRIGD (0) and PNT (pointNum); a setting_OFFSET keyword is\n"
    "still checked but dropped. The channel section ends with ADC. The section builders run in the\n"
    "order setting, channel, waveform, calibration, each with all further keywords.";

const char* const create_gate_measure_doc =
    "create_gate_measure(measure_frequency=None, measure_duration=None, measure_amp=None, measure_phi=0.0, "
    "measure_threshold=0.0, measure_type='default', measure_bias=0.0, **kw)\n--\n\n"
    "A Measure gate entry: {params: {frequency, duration, amp, phi, threshold, bias}, default_type}.\n"
    "Further keywords are ignored.";

// The three tables shown as defaults are made by the table() calls in create_gate_rfUnitary and
// not by a template, so that is where they have to be kept in step.
const char* const create_gate_rfUnitary_doc =
    "create_gate_rfUnitary(default_type='default', rfUnitary_shape='CosPulse', rfUnitary_frequency=None, "
    "rfUnitary_amp=[[0, 0.5], [0, 1]], rfUnitary_duration=[[0, 0.5], [2e-08, 2e-08]], "
    "rfUnitary_phase=[[-1, 1], [-1, 1]], rfUnitary_buffer=0.0, rfUnitary_alpha=1.0, rfUnitary_beta=0.0, "
    "rfUnitary_delta=0.0, **kw)\n--\n\n"
    "An rfUnitary gate entry: {default_type, params: {shape, frequency, amp, duration, phase, alpha, beta,\n"
    "delta, buffer}}. amp, duration and phase are parameter tables [arguments, values]; each default\n"
    "table is new on every call. Further keywords are ignored.";

const char* const create_gate_ZX_doc =
    "create_gate_ZX(default_type='default', zx_duration=1e-06, zx_edge_type='cos', zx_edge=2e-08, zx_amp1=0.8, "
    "zx_amp2=0.0, zx_drag=0.0, zx_skew=0.0, zx_global_phase=0.0, zx_relative_phase=0.0, zx_phi1=0.0, "
    "zx_phi2=0.0, zx_buffer=1e-08, **kw)\n--\n\n"
    "A ZX gate entry: {default_type, params: {duration, edge_type, edge, amp1, amp2, drag, skew,\n"
    "global_phase, relative_phase, phi1, phi2, buffer}}. Further keywords are ignored.";

}  // namespace

VELMORA_MODULE(create, m) {
    m.doc() = "Builders of device-configuration entries: devices, element sections, qubits, couplers, probes "
              "and gate entries.";
    // The order is fixed: the Shapes constructor reads *numbers, which is null until this line has
    // run. Both must exist before Python code can call a builder.
    numbers = new Numbers();
    shapes = new Shapes();

    velmora::def<create_dev>(m, "create_dev", create_dev_doc);
    velmora::def<add_setting>(m, "add_setting", add_setting_doc);
    velmora::def<add_waveform>(m, "add_waveform", add_waveform_doc);
    velmora::def<add_channel>(m, "add_channel", add_channel_doc);
    velmora::def<add_calibration_channel>(m, "add_calibration_channel", add_calibration_channel_doc);
    velmora::def<add_calibration>(m, "add_calibration", add_calibration_doc);
    velmora::def<create_qubit>(m, "create_qubit", create_qubit_doc);
    velmora::def<create_coupler>(m, "create_coupler", create_coupler_doc);
    velmora::def<create_probe>(m, "create_probe", create_probe_doc);
    velmora::def<create_gate_measure>(m, "create_gate_measure", create_gate_measure_doc);
    velmora::def<create_gate_rfUnitary>(m, "create_gate_rfUnitary", create_gate_rfUnitary_doc);
    velmora::def<create_gate_ZX>(m, "create_gate_ZX", create_gate_ZX_doc);
    velmora::def<create_jpa>(m, "create_jpa",
                             "create_jpa()\n--\n\nPlaceholder for a JPA entry: builds nothing and returns None.");

    // This has to follow the def calls, because the functions must already be on the module to be
    // remembered, and it must run before other code can replace them. Otherwise a replacement
    // could be taken for our own function.
    own_add_setting.remember(m);
    own_add_waveform.remember(m);
    own_add_channel.remember(m);
    own_add_calibration.remember(m);
    own_add_calibration_channel.remember(m);

    py::dict mapping_1;
    // The table stores the function object itself. Replacing create_gate_rfUnitary on the module
    // later does not change this entry, unlike the section builders, which are looked up on each
    // call.
    mapping_1["rfUnitary"] = m.attr("create_gate_rfUnitary");
    mapping_1["Measure"] = m.attr("create_gate_measure");
    m.attr("gate_mapping_1") = mapping_1;
    py::list zx_builders;
    // The shape differs from gate_mapping_1: a gate name leads to a list of (text, builder) tuples
    // instead of a single builder, so code that reads the two tables must treat them differently.
    zx_builders.append(py::make_tuple("D", m.attr("create_gate_ZX")));
    py::dict mapping_2;
    mapping_2["ZX"] = zx_builders;
    m.attr("gate_mapping_2") = mapping_2;
}
