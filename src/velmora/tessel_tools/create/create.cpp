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

namespace {

namespace py = pybind11;
using velmora::Call;
using velmora::Name;
using velmora::Signature;
using velmora::borrow;
using velmora::steal;

enum class Kind : unsigned char { TextOrNone, Text, FloatOrNone, Number, Integer, List, Any };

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
    // module globals the builders call
    Name add_setting{"add_setting"}, add_waveform{"add_waveform"}, add_channel{"add_channel"};
    Name add_calibration{"add_calibration"}, add_calibration_channel{"add_calibration_channel"};
    // default texts
    Name driver{"driver"}, default_{"default"}, CosPulse{"CosPulse"}, cos{"cos"}, zero_wave{"zero()"};
};
const Names& names() {
    static const Names n;
    return n;
}

// Immutable default numbers, made once.
struct Numbers {
    py::object zero = py::float_(0.0), one = py::float_(1.0), minus_one = py::float_(-1.0);
    py::object half = py::float_(0.5), t20ns = py::float_(2e-8), t10ns = py::float_(1e-8);
    py::object t1us = py::float_(1e-6), amp08 = py::float_(0.8);
    py::object i0 = py::int_(0), i1 = py::int_(1), im1 = py::int_(-1), shots = py::int_(1024);
    py::object points = py::int_(2048);
};
const Numbers* numbers = nullptr;

// This module's own section builders, to tell them from replacements.
PyObject* own_add_setting = nullptr;
PyObject* own_add_waveform = nullptr;
PyObject* own_add_channel = nullptr;
PyObject* own_add_calibration = nullptr;
PyObject* own_add_calibration_channel = nullptr;

// ---------------------------------------------------------------------------------------------
// Argument kinds

template <std::size_t N>
using Given = std::array<py::handle, N>;
template <std::size_t N>
using Values = std::array<py::object, N>;

py::object to_float(py::handle value) {
    if (PyFloat_CheckExact(value.ptr())) return borrow(value);
    return steal(PyFloat_FromDouble(velmora::as_double(value)));
}

// The given arguments as stored values: numbers converted, then the other kinds tested, each in
// parameter order. Slots that were not given stay null (the builder puts its default there).
template <std::size_t N>
Values<N> accept(const Given<N>& given, const Signature<N>& sig, const std::array<Kind, N>& kinds) {
    Values<N> out;
    for (std::size_t i = 0; i < N; ++i) {
        if (given[i] && kinds[i] == Kind::Number) out[i] = to_float(given[i]);
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (!given[i] || kinds[i] == Kind::Number) continue;
        const char* name = sig.names[i];
        switch (kinds[i]) {
            case Kind::TextOrNone: velmora::check_type(given[i], &PyUnicode_Type, name, true); break;
            case Kind::Text: velmora::check_type(given[i], &PyUnicode_Type, name); break;
            case Kind::FloatOrNone: velmora::check_type(given[i], &PyFloat_Type, name, true); break;
            case Kind::Integer: velmora::check_type(given[i], &PyLong_Type, name); break;
            case Kind::List: velmora::check_type(given[i], &PyList_Type, name); break;
            case Kind::Number:
            case Kind::Any: break;
        }
        out[i] = borrow(given[i]);
    }
    return out;
}

// value, or `fallback` when it was not given
py::object value_or(py::object& value, py::handle fallback) { return value ? value : borrow(fallback); }

// A result dictionary filled in order.
class Entry {
public:
    explicit Entry(Py_ssize_t size) : dict_(steal(_PyDict_NewPresized(size))) {}
    Entry& put(const Name& key, py::handle value) {
        velmora::set_item(dict_.ptr(), key.ptr(), value.ptr());
        return *this;
    }
    py::object done() { return std::move(dict_); }

private:
    py::object dict_;
};

py::object pair_list(py::handle a, py::handle b) {
    py::object out = steal(PyList_New(2));
    PyList_SET_ITEM(out.ptr(), 0, borrow(a).release().ptr());
    PyList_SET_ITEM(out.ptr(), 1, borrow(b).release().ptr());
    return out;
}

// A parameter table [[a0, a1], [v0, v1]], new rows and all.
py::object table(py::handle a0, py::handle a1, py::handle v0, py::handle v1) {
    return pair_list(pair_list(a0, a1), pair_list(v0, v1));
}

// ---------------------------------------------------------------------------------------------
// Further keywords handed on to the section builders

struct Forward {
    py::dict kw;
    bool plain = true;  // every key an exact str: a dict lookup matches keywords as the call does

    template <std::size_t N>
    Forward(const Call& call, const Signature<N>& sig) : kw(call.varkw(sig)) {
        Py_ssize_t pos = 0;
        PyObject* key;
        while (PyDict_Next(kw.ptr(), &pos, &key, nullptr)) {
            if (!PyUnicode_CheckExact(key)) plain = false;
        }
    }

    // The arguments a section builder with signature `sig` takes from these keywords.
    template <std::size_t N>
    Values<N> slots(const Signature<N>& sig) const {
        Values<N> out;
        for (std::size_t i = 0; i < N; ++i) {
            PyObject* v = PyDict_GetItemWithError(kw.ptr(), sig.key(i));
            if (v) out[i] = borrow(v);
            else if (PyErr_Occurred()) velmora::throw_current();
        }
        return out;
    }
};

template <std::size_t N>
Given<N> handles(const Values<N>& values) {
    Given<N> out;
    for (std::size_t i = 0; i < N; ++i) out[i] = values[i];
    return out;
}

// `<name>(**kw)`, with `name` looked up on the module now. Our own builder is run directly.
template <std::size_t N>
py::object call_section(PyObject* module, const Name& name, PyObject* own, const Signature<N>& sig,
                        py::object (*build)(PyObject*, const Given<N>&), const Forward& fw) {
    py::object fn = velmora::global(module, name);
    if (fn.ptr() == own && fw.plain) {
        Values<N> held = fw.slots(sig);
        return build(module, handles(held));
    }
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
    return Entry(4)
        .put(k.addr, value_or(v[1], Py_None))
        .put(k.name, value_or(v[0], Py_None))
        .put(k.type, value_or(v[2], k.driver))
        .put(k.srate, value_or(v[3], numbers->minus_one))
        .done();
}

// ---------------------------------------------------------------------------------------------
// Element sections

const Signature<3> setting_sig{"add_setting", {"setting_LO", "setting_POW", "setting_OFFSET"}, 0, 3, false, true};

py::object build_setting(PyObject*, const Given<3>& given) {
    static constexpr std::array<Kind, 3> kinds{Kind::Any, Kind::FloatOrNone, Kind::FloatOrNone};
    auto v = accept(given, setting_sig, kinds);
    const auto& k = names();
    return Entry(3)
        .put(k.LO, value_or(v[0], Py_None))
        .put(k.POW, value_or(v[1], Py_None))
        .put(k.OFFSET, value_or(v[2], Py_None))
        .done();
}

py::object add_setting(const Call& call) { return build_setting(call.self, call.parse(setting_sig)); }

const Signature<3> waveform_sig{"add_waveform", {"waveform_SR", "waveform_LEN", "waveform_DDS_LO"}, 0, 3, false, true};

py::object build_waveform(PyObject*, const Given<3>& given) {
    static constexpr std::array<Kind, 3> kinds{Kind::FloatOrNone, Kind::FloatOrNone, Kind::FloatOrNone};
    auto v = accept(given, waveform_sig, kinds);
    const auto& k = names();
    return Entry(7)
        .put(k.SR, value_or(v[0], Py_None))
        .put(k.LEN, value_or(v[1], Py_None))
        .put(k.DDS_LO, value_or(v[2], Py_None))
        .put(k.SW, k.zero_wave)
        .put(k.TRIG, k.zero_wave)
        .put(k.RF, k.zero_wave)
        .put(k.Z, k.zero_wave)
        .done();
}

py::object add_waveform(const Call& call) { return build_waveform(call.self, call.parse(waveform_sig)); }

const Signature<7> channel_sig{"add_channel",
                               {"channel_I", "channel_Q", "channel_LO", "channel_DDS", "channel_SW", "channel_TRIG",
                                "channel_Z"},
                               0,
                               7,
                               false,
                               true};

py::object build_channel(PyObject*, const Given<7>& given) {
    static constexpr std::array<Kind, 7> kinds{Kind::TextOrNone, Kind::TextOrNone, Kind::TextOrNone, Kind::TextOrNone,
                                               Kind::TextOrNone, Kind::TextOrNone, Kind::TextOrNone};
    auto v = accept(given, channel_sig, kinds);
    const auto& k = names();
    const Name* keys[7] = {&k.I, &k.Q, &k.LO, &k.DDS, &k.SW, &k.TRIG, &k.Z};
    Entry out(8);  // room for a probe's ADC
    for (std::size_t i = 0; i < 7; ++i) out.put(*keys[i], value_or(v[i], Py_None));
    return out.done();
}

py::object add_channel(const Call& call) { return build_channel(call.self, call.parse(channel_sig)); }

const Signature<2> calibration_channel_sig{"add_calibration_channel", {"delay", "distortion"}, 0};

py::object build_calibration_channel(const Given<2>& given) {
    static constexpr std::array<Kind, 2> kinds{Kind::Number, Kind::Any};
    auto v = accept(given, calibration_channel_sig, kinds);
    const auto& k = names();
    return Entry(2).put(k.delay, value_or(v[0], numbers->zero)).put(k.distortion, value_or(v[1], Py_None)).done();
}

py::object add_calibration_channel(const Call& call) {
    return build_calibration_channel(call.parse(calibration_channel_sig));
}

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
    static constexpr std::array<Kind, 10> kinds{Kind::Number, Kind::Any, Kind::Number, Kind::Any, Kind::Number,
                                                Kind::Any,    Kind::Number, Kind::Any, Kind::Number, Kind::Any};
    auto v = accept(given, calibration_sig, kinds);
    const auto& k = names();
    const Name* keys[5] = {&k.I, &k.Q, &k.Z, &k.DDS, &k.TRIG};
    Entry out(5);
    for (std::size_t c = 0; c < 5; ++c) {
        py::object delay = value_or(v[2 * c], numbers->zero);
        py::object distortion = value_or(v[2 * c + 1], Py_None);
        py::object fn = velmora::global(module, k.add_calibration_channel);
        py::object channel;
        if (fn.ptr() == own_add_calibration_channel) {
            channel = build_calibration_channel(Given<2>{delay, distortion});
        } else {
            channel = fn(delay, distortion);
        }
        out.put(*keys[c], channel);
    }
    return out.done();
}

py::object add_calibration(const Call& call) { return build_calibration(call.self, call.parse(calibration_sig)); }

// ---------------------------------------------------------------------------------------------
// Qubit, coupler and probe entries

py::object section_setting(PyObject* m, const Forward& fw) {
    return call_section(m, names().add_setting, own_add_setting, setting_sig, build_setting, fw);
}
py::object section_waveform(PyObject* m, const Forward& fw) {
    return call_section(m, names().add_waveform, own_add_waveform, waveform_sig, build_waveform, fw);
}
py::object section_channel(PyObject* m, const Forward& fw) {
    return call_section(m, names().add_channel, own_add_channel, channel_sig, build_channel, fw);
}
py::object section_calibration(PyObject* m, const Forward& fw) {
    return call_section(m, names().add_calibration, own_add_calibration, calibration_sig, build_calibration, fw);
}

py::object new_list() { return steal(PyList_New(0)); }

py::object create_qubit(const Call& call) {
    static const Signature<2> sig{"create_qubit", {"probe", "couplers"}, 0, 2, false, true};
    static constexpr std::array<Kind, 2> kinds{Kind::TextOrNone, Kind::List};
    auto given = call.parse(sig);
    auto v = accept(given, sig, kinds);
    Forward fw(call, sig);
    const auto& k = names();
    Entry out(6);
    out.put(k.probe, value_or(v[0], Py_None)).put(k.couplers, v[1] ? v[1] : new_list());
    out.put(k.setting, section_setting(call.self, fw));
    out.put(k.waveform, section_waveform(call.self, fw));
    out.put(k.channel, section_channel(call.self, fw));
    out.put(k.calibration, section_calibration(call.self, fw));
    return out.done();
}

py::object create_coupler(const Call& call) {
    static const Signature<1> sig{"create_coupler", {"qubits"}, 0, 1, false, true};
    static constexpr std::array<Kind, 1> kinds{Kind::List};
    auto v = accept(call.parse(sig), sig, kinds);
    Forward fw(call, sig);
    const auto& k = names();
    Entry out(5);
    out.put(k.qubits, v[0] ? v[0] : new_list());
    out.put(k.setting, section_setting(call.self, fw));
    out.put(k.waveform, section_waveform(call.self, fw));
    out.put(k.channel, section_channel(call.self, fw));
    out.put(k.calibration, section_calibration(call.self, fw));
    return out.done();
}

py::object create_probe(const Call& call) {
    static const Signature<4> sig{"create_probe", {"qubits", "adcsr", "channel_ADC", "pointNum"}, 0, 4, false, true};
    static constexpr std::array<Kind, 4> kinds{Kind::List, Kind::FloatOrNone, Kind::TextOrNone, Kind::Integer};
    auto v = accept(call.parse(sig), sig, kinds);
    Forward fw(call, sig);
    const auto& k = names();

    py::object setting = section_setting(call.self, fw);
    if (PyObject_DelItem(setting.ptr(), k.OFFSET.ptr()) < 0) velmora::throw_current();
    velmora::check(PyObject_SetItem(setting.ptr(), k.SHOT.ptr(), numbers->shots.ptr()));
    velmora::check(PyObject_SetItem(setting.ptr(), k.TRIGD.ptr(), numbers->i0.ptr()));
    velmora::check(PyObject_SetItem(setting.ptr(), k.PNT.ptr(), value_or(v[3], numbers->points).ptr()));

    py::object channel = section_channel(call.self, fw);
    velmora::check(PyObject_SetItem(channel.ptr(), k.ADC.ptr(), value_or(v[2], Py_None).ptr()));

    Entry out(6);
    out.put(k.qubits, v[0] ? v[0] : new_list()).put(k.adcsr, value_or(v[1], Py_None)).put(k.setting, setting);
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
    const py::object& zero = numbers->zero;
    py::object params = Entry(6)
                            .put(k.frequency, value_or(v[0], Py_None))
                            .put(k.duration, value_or(v[1], Py_None))
                            .put(k.amp, value_or(v[2], Py_None))
                            .put(k.phi, value_or(v[3], zero))
                            .put(k.threshold, value_or(v[4], zero))
                            .put(k.bias, value_or(v[6], zero))
                            .done();
    return Entry(2).put(k.params, params).put(k.default_type, value_or(v[5], k.default_)).done();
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
    static constexpr std::array<Kind, 10> kinds{Kind::Text, Kind::Text,   Kind::FloatOrNone, Kind::List,
                                                 Kind::List, Kind::List,   Kind::Number,      Kind::Number,
                                                 Kind::Number, Kind::Number};
    auto v = accept(call.parse(sig), sig, kinds);
    const auto& k = names();
    const Numbers& n = *numbers;
    py::object amp = v[3] ? v[3] : table(n.i0, n.half, n.i0, n.i1);
    py::object duration = v[4] ? v[4] : table(n.i0, n.half, n.t20ns, n.t20ns);
    py::object phase = v[5] ? v[5] : table(n.im1, n.i1, n.im1, n.i1);
    py::object params = Entry(9)
                            .put(k.shape, value_or(v[1], k.CosPulse))
                            .put(k.frequency, value_or(v[2], Py_None))
                            .put(k.amp, amp)
                            .put(k.duration, duration)
                            .put(k.phase, phase)
                            .put(k.alpha, value_or(v[7], n.one))
                            .put(k.beta, value_or(v[8], n.zero))
                            .put(k.delta, value_or(v[9], n.zero))
                            .put(k.buffer, value_or(v[6], n.zero))
                            .done();
    return Entry(2).put(k.default_type, value_or(v[0], k.default_)).put(k.params, params).done();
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
    const Numbers& n = *numbers;
    py::object params = Entry(12)
                            .put(k.duration, value_or(v[1], n.t1us))
                            .put(k.edge_type, value_or(v[2], k.cos))
                            .put(k.edge, value_or(v[3], n.t20ns))
                            .put(k.amp1, value_or(v[4], n.amp08))
                            .put(k.amp2, value_or(v[5], n.zero))
                            .put(k.drag, value_or(v[6], n.zero))
                            .put(k.skew, value_or(v[7], n.zero))
                            .put(k.global_phase, value_or(v[8], n.zero))
                            .put(k.relative_phase, value_or(v[9], n.zero))
                            .put(k.phi1, value_or(v[10], n.zero))
                            .put(k.phi2, value_or(v[11], n.zero))
                            .put(k.buffer, value_or(v[12], n.t10ns))
                            .done();
    return Entry(2).put(k.default_type, value_or(v[0], k.default_)).put(k.params, params).done();
}

// Takes no arguments at all: registered with the interpreter's no-argument convention, whose own
// errors refuse any argument.
PyObject* create_jpa(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef create_jpa_def{"create_jpa", create_jpa, METH_NOARGS,
                           "create_jpa()\n--\n\nPlaceholder for a JPA entry: builds nothing and returns None."};

// ---------------------------------------------------------------------------------------------
// Docstrings

const char* const create_dev_doc =
    "create_dev(driver=None, addr=None, type='driver', srate=-1.0, **kw)\n--\n\n"
    "A device entry for one instrument: {addr, name, type, srate}.\n\n"
    "driver and addr are texts or None, type is the back-end kind (\"driver\" or \"remote\"), srate a\n"
    "number stored as a float. Further keywords are ignored.";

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

PYBIND11_MODULE(create, m) {
    m.doc() = "Builders of device-configuration entries: devices, element sections, qubits, couplers, probes "
              "and gate entries.";
    numbers = new Numbers();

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
    PyObject* jpa = PyCFunction_NewEx(&create_jpa_def, m.ptr(), m.attr("__name__").ptr());
    if (!jpa) velmora::throw_current();
    m.add_object("create_jpa", py::reinterpret_steal<py::object>(jpa));

    // kept for good: their addresses tell our own builders from replacements
    own_add_setting = py::object(m.attr("add_setting")).release().ptr();
    own_add_waveform = py::object(m.attr("add_waveform")).release().ptr();
    own_add_channel = py::object(m.attr("add_channel")).release().ptr();
    own_add_calibration = py::object(m.attr("add_calibration")).release().ptr();
    own_add_calibration_channel = py::object(m.attr("add_calibration_channel")).release().ptr();

    py::dict mapping_1;
    mapping_1["rfUnitary"] = m.attr("create_gate_rfUnitary");
    mapping_1["Measure"] = m.attr("create_gate_measure");
    m.attr("gate_mapping_1") = mapping_1;
    py::list zx_builders;
    zx_builders.append(py::make_tuple("D", m.attr("create_gate_ZX")));
    py::dict mapping_2;
    mapping_2["ZX"] = zx_builders;
    m.attr("gate_mapping_2") = mapping_2;
}
