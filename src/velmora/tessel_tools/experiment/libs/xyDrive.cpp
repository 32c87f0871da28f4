// Single-qubit experiments on the drive gate `xyDrive`: a frequency scan (Spectrum), amplitude scans
// (PowerRabi, and PowerRabi_n around the configured amplitude with the pulse repeated n times), a
// duration scan (TimeRabi) and a DRAG delta scan under n pulse pairs of opposite phase (XXDelta).
//
// Each builder reads its qubits' configured xyDrive parameters through the kernel facade, computes
// one sweep per driven qubit and returns a scan specification whose circuit builder frames the
// drive pulses with rfUnitary π pulses and ends in a barrier and the measurements. The circuit
// builder keeps the caller's qubit lists, override list and initial gate and reads them afresh at
// every call; it copies and changes none of them.
#include <velmora/velmora.hpp>

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "../builders.hpp"

namespace {

using namespace velmora::shorthand;
using namespace experiment;

struct Names {
    Name kernel{"kernel"}, get{"get"}, np{"np"}, chain{"chain"}, generate_spanlist{"generate_spanlist"};
    Name linspace{"linspace"};
    Name center{"center"}, delta{"delta"}, st{"st"}, ed{"ed"}, sweep_points{"sweep_points"}, mode{"mode"};
    Name init{"init"}, name{"name"}, qubits{"qubits"}, signal{"signal"}, sweep_setting{"sweep_setting"};
    Name sweep_addition{"sweep_addition"}, circuit{"circuit"};
    Name rfUnitary{"rfUnitary"}, xyDrive{"xyDrive"}, Barrier{"Barrier"}, Measure{"Measure"}, with{"with"};
    Name p_frequency{"param:frequency"}, p_amp{"param:amp"}, p_duration{"param:duration"}, p_delta{"param:delta"};
    Name iq_avg{"iq_avg"}, linear{"linear"}, log{"log"};
    Name t_spectrum{"Spectrum"}, t_power{"Power Rabi"}, t_power_n{"N Power Rabi"}, t_time{"Time Rabi"};
    Name t_delta{"X-X Delta"};
    Name xy_prefix{"gate.xyDrive."}, s_frequency{".params.frequency"}, s_amp{".params.amp"};
    Name s_duration{".params.duration"}, s_delta{".params.delta"};
};
const Names& names() { return velmora::once<Names>(); }

enum Builder : int { kSpectrum, kPowerRabi, kTimeRabi, kPowerRabiN, kXXDelta };

// Constants and defaults, made once at load and kept for the process.
struct Consts {
    py::object pi, half_pi;
    py::object args;       // (0, 0.5): the arguments row every drive table shares
    py::object ini_gate;   // ("xyDrive", π, π/2)
    py::object frame;      // ("rfUnitary", π, 0)
    py::object others[5];  // each builder's default with_other_params
    py::object i0 = py::int_(0), i1 = py::int_(1), i21 = py::int_(21), i101 = py::int_(101);
    py::object times = py::float_(4.0), bound = py::float_(6e7);
};
Consts* consts = nullptr;

// ---------------------------------------------------------------------------------------------
// Circuit builders

// The step's values, kw[q], from the call's keyword arguments. The scanner names them with the
// act qubits' own text objects, so a keyword that is q itself is found directly, without the dict
// `**kw` would make; any other name is looked up in that dict, made on first need. A keyword name
// that is not exactly a text (whose hash or comparison may run caller code) makes the dict at once,
// when the call starts, as the interpreter would.
class StepValues {
  public:
    template <std::size_t N>
    StepValues(const Call& call, const Signature<N>& sig, bool takes_n)
        : args_(call.args + call.nargs), kwnames_(call.kwnames), nkw_(call.kwnames ? PyTuple_GET_SIZE(call.kwnames) : 0) {
        bool plain = true;
        for (Py_ssize_t j = 0; j < nkw_; ++j) {
            PyObject* name = PyTuple_GET_ITEM(kwnames_, j);
            if (!PyUnicode_CheckExact(name)) plain = false;
            else if (takes_n && PyUnicode_GET_LENGTH(name) == 1 && PyUnicode_READ_CHAR(name, 0) == 'n') skip_ = j;
        }
        make_ = [&call, &sig] { return call.varkw(sig); };
        if (!plain) kw_ = make_();
    }

    py::object operator[](py::handle q) {
        if (!kw_ && PyUnicode_CheckExact(q.ptr())) {
            for (Py_ssize_t t = 0; t < nkw_; ++t) {
                const Py_ssize_t j = next_ + t < nkw_ ? next_ + t : next_ + t - nkw_;
                if (j != skip_ && PyTuple_GET_ITEM(kwnames_, j) == q.ptr()) {
                    next_ = j + 1 < nkw_ ? j + 1 : 0;
                    return borrow(args_[j]);
                }
            }
        }
        if (!kw_) kw_ = make_();
        return get_item(*kw_, q);
    }

  private:
    PyObject* const* args_;
    PyObject* kwnames_;
    Py_ssize_t nkw_, skip_ = -1, next_ = 0;
    std::function<py::dict()> make_;
    std::optional<py::dict> kw_;
};

// The drive pulse of qubit q at the axis phase `phi`, its clause holding the builder's own
// (key, value) pair for the step's value of q, then the caller's further items.
template <int K>
py::object drive_pulse(py::handle q, py::handle value, py::handle phi, py::handle others) {
    const Names& k = names();
    py::object pair;
    if constexpr (K == kSpectrum) pair = tuple(k.p_frequency, value);
    else if constexpr (K == kTimeRabi) pair = tuple(k.p_duration, tuple(consts->args, tuple(value, value)));
    else if constexpr (K == kXXDelta) pair = tuple(k.p_delta, value);
    else pair = tuple(k.p_amp, tuple(consts->args, tuple(consts->i0, value)));
    const Py_ssize_t extra = PyTuple_GET_SIZE(others.ptr());
    py::object clause = steal(PyTuple_New(2 + extra));
    PyTuple_SET_ITEM(clause.ptr(), 0, borrow(k.with).release().ptr());
    PyTuple_SET_ITEM(clause.ptr(), 1, pair.release().ptr());
    for (Py_ssize_t i = 0; i < extra; ++i)
        PyTuple_SET_ITEM(clause.ptr(), 2 + i, borrow(PyTuple_GET_ITEM(others.ptr(), i)).release().ptr());
    return tuple(tuple(k.xyDrive, consts->half_pi, phi, clause), q);
}

// How often the drive pulses repeat: `n` as `list * n` takes it.
Py_ssize_t repeats(py::handle n) {
    if (!PyIndex_Check(n.ptr())) {
        PyErr_Format(PyExc_TypeError, "can't multiply sequence by non-int of type '%.200s'", Py_TYPE(n.ptr())->tp_name);
        velmora::throw_current();
    }
    const Py_ssize_t r = PyNumber_AsSsize_t(n.ptr(), PyExc_OverflowError);
    if (r == -1 && PyErr_Occurred()) velmora::throw_current();
    return r < 0 ? 0 : r;
}

[[noreturn]] void too_large() {
    PyErr_NoMemory();
    velmora::throw_current();
}

// The frame pulses (or the initial gates) of the act qubits: (op, q) for each q.
py::object entries_of(py::handle op, py::handle act) {
    const Py_ssize_t n = PyTuple_GET_SIZE(act.ptr());
    py::object out = steal(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(out.ptr(), i, tuple(op, PyTuple_GET_ITEM(act.ptr(), i)).release().ptr());
    return out;
}

// The closing entries: the barrier over all qubits, then the measurement of each.
py::object tail_of(py::handle qubits) {
    return experiment::closing_entries(names().Barrier, names().Measure, qubits, qubits);
}

// The entries that depend on the qubit lists alone, made when the specification is built for the
// lists as they are then: (act qubits, frame pulses, initial gates (XXDelta; else None), qubits,
// closing entries). A call whose lists still hold those very items reuses them (tuples never change).
py::object made_once(py::handle qubits, py::handle act, py::handle ini_gate, bool with_ini) {
    py::tuple a = snapshot(act), q = snapshot(qubits);
    py::object inis = with_ini ? entries_of(ini_gate, a) : py::none();
    return tuple(a, entries_of(consts->frame, a), inis, q, tail_of(q));
}

// self = (qubits, act qubits, with_other_params, ini_gate, n, made_once(...)).
template <int K>
py::object drive_circuit(const Call& call) {
    static const Signature<1> sig_n{"circuit", {"n"}, 0, 1, false, true};
    static const Signature<0> sig{"circuit", {}, 0, 0, false, true};
    py::handle self = call.self;
    constexpr bool takes_n = K == kPowerRabiN || K == kXXDelta;
    Py_ssize_t reps = 1;
    if constexpr (takes_n) {
        auto a = call.parse(sig_n);
        reps = repeats(a[0] ? a[0] : py::handle(PyTuple_GET_ITEM(self.ptr(), 4)));
    } else {
        call.parse(sig);
    }
    StepValues kw = takes_n ? StepValues(call, sig_n, true) : StepValues(call, sig, false);
    py::tuple qubits = snapshot(PyTuple_GET_ITEM(self.ptr(), 0));
    py::tuple act = snapshot(PyTuple_GET_ITEM(self.ptr(), 1));
    py::tuple others = snapshot(PyTuple_GET_ITEM(self.ptr(), 2));
    py::handle ini_gate = PyTuple_GET_ITEM(self.ptr(), 3), made = PyTuple_GET_ITEM(self.ptr(), 5);
    const Py_ssize_t na = PyTuple_GET_SIZE(act.ptr()), nq = PyTuple_GET_SIZE(qubits.ptr());

    constexpr Py_ssize_t most = std::numeric_limits<Py_ssize_t>::max() / static_cast<Py_ssize_t>(sizeof(PyObject*));
    constexpr Py_ssize_t per_round = K == kXXDelta ? 2 : 1;
    if (na > 0 && reps > most / (na * per_round)) too_large();
    const Py_ssize_t drives = reps * na * per_round;
    const Py_ssize_t fixed = (K == kXXDelta ? 3 : 2) * na + 1 + nq;
    if (drives > most - fixed) too_large();
    const bool same_act = same_items(act, PyTuple_GET_ITEM(made.ptr(), 0));
    py::object frames = same_act ? borrow(PyTuple_GET_ITEM(made.ptr(), 1)) : entries_of(consts->frame, act);
    // The drive pulses of one round, each act qubit's once: the rounds repeat them as a whole.
    std::vector<py::object> round;
    round.reserve(static_cast<std::size_t>(na * per_round));
    for (py::handle q : act) {
        py::object value = kw[q];
        round.push_back(drive_pulse<K>(q, value, consts->i0, others));
        if constexpr (K == kXXDelta) round.push_back(drive_pulse<K>(q, value, consts->pi, others));
    }
    py::object out = steal(PyList_New(drives + fixed));
    Py_ssize_t at = 0;
    auto put_all = [&](py::handle entries) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(entries.ptr()); ++i)
            PyList_SET_ITEM(out.ptr(), at++, borrow(PyTuple_GET_ITEM(entries.ptr(), i)).release().ptr());
    };

    put_all(frames);
    if constexpr (K == kXXDelta) put_all(same_act ? borrow(PyTuple_GET_ITEM(made.ptr(), 2)) : entries_of(ini_gate, act));
    at = experiment::put_repeated(out, at, round, reps);
    put_all(frames);
    put_all(same_items(qubits, PyTuple_GET_ITEM(made.ptr(), 3)) ? borrow(PyTuple_GET_ITEM(made.ptr(), 4))
                                                                : tail_of(qubits));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Builders

py::object kernel_get(py::handle module, py::handle key) {
    return experiment::config_get(module, names().kernel, names().get, key);
}

// `kernel.get("gate.xyDrive." + str(q) + suffix)`.
py::object read(py::handle module, py::handle q, const Name& suffix) {
    py::object key = experiment::join({names().xy_prefix, experiment::text_of(q), suffix});
    return kernel_get(module, key);
}

py::object linspace(py::handle module, py::handle stop, py::handle points) {
    py::object np = global(module, names().np);
    py::object f = steal(PyObject_GetAttr(np.ptr(), names().linspace.ptr()));
    return steal(PyObject_CallFunctionObjArgs(f.ptr(), consts->i0.ptr(), stop.ptr(), points.ptr(), nullptr));
}

// The specification: "init", then the act qubits' sweeps as one tuple key, then the circuit builder.
template <int K>
py::object specification(py::handle module, const Name& title, const char* qualname, py::handle qubits,
                         py::handle signal, py::handle act, py::handle values, py::handle others,
                         py::handle ini_gate, py::handle n) {
    const Names& k = names();
    std::string doc = "circuit(**kw)\n--\n\n";
    if constexpr (K == kPowerRabiN || K == kXXDelta) {
        doc = "circuit(n=" + velmora::utf8(steal(PyObject_Repr(n.ptr()))) + ", **kw)\n--\n\n";
    }
    py::object made = made_once(qubits, act, ini_gate, K == kXXDelta);
    py::object builder = velmora::closure<drive_circuit<K>>(
        module, qualname, py::make_tuple(qubits, act, others, ini_gate, n, made), doc.c_str());
    py::object key = steal(PySequence_Tuple(act.ptr()));
    py::object sweeps = steal(PyList_AsTuple(values.ptr()));
    return experiment::dict({{k.init, experiment::dict({{k.name, title}, {k.qubits, qubits}, {k.signal, signal}})},
                             {k.sweep_setting, experiment::dict({{key, sweeps}})},
                             {k.sweep_addition, experiment::dict({{k.circuit, builder}})}});
}

py::handle act_of(const py::object& act, const py::object& qubits) { return act.is_none() ? qubits : act; }

// A scan measures its qubits: an empty list has nothing to measure (and its circuits nothing to align).
void measured(const py::object& qubits, const char* builder) {
    if (PyList_GET_SIZE(qubits.ptr()) == 0) {
        PyErr_Format(PyExc_ValueError,
                     "%s() needs at least one qubit to measure; qubits is empty (for example %s([\"Q1\"]))", builder,
                     builder);
        velmora::throw_current();
    }
}

const Signature<9> spectrum_sig{"Spectrum",
                                {"qubits", "delta", "st", "ed", "sweep_points", "mode", "signal", "act_qubits",
                                 "with_other_params"},
                                1, 9, false, true};

// Spectrum(qubits, delta=None, st=None, ed=None, sweep_points=101, mode='linear', signal='iq_avg',
//          act_qubits=None, with_other_params=[], **kw)
py::object Spectrum(const Call& call) {
    const Names& k = names();
    auto v = accept(call.parse(spectrum_sig), spectrum_sig,
                    {Kind::List, Kind::FloatOrNone, Kind::FloatOrNone, Kind::FloatOrNone, Kind::Integer, Kind::Text,
                     Kind::Text, Kind::ListOrNone, Kind::List},
                    {Py_None, Py_None, Py_None, Py_None, consts->i101, k.linear, k.iq_avg, Py_None,
                     consts->others[kSpectrum]});
    measured(v[0], "Spectrum");
    py::handle act = act_of(v[7], v[0]);
    py::object spanlist = global(call.self, k.generate_spanlist);
    py::object offsets = experiment::call_kw(spanlist, {{&k.center, consts->i0},
                                                        {&k.st, v[2]},
                                                        {&k.ed, v[3]},
                                                        {&k.delta, v[1]},
                                                        {&k.sweep_points, v[4]},
                                                        {&k.mode, v[5]}});
    py::object values = steal(PyList_New(0));
    for_each(act, [&](py::handle q) {
        py::object f = read(call.self, q, k.s_frequency);
        append(values, steal(PyNumber_Add(f.ptr(), offsets.ptr())));
    });
    return specification<kSpectrum>(call.self, k.t_spectrum, "Spectrum.<locals>.circuit", v[0], v[6], act, values,
                                    v[8], Py_None, Py_None);
}

// PowerRabi and TimeRabi: one evenly spaced sweep from 0 per act qubit.
template <int K>
py::object rabi(const Call& call, const Signature<6>& sig) {
    const Names& k = names();
    auto v = accept(call.parse(sig), sig,
                    {Kind::List, Kind::Number, Kind::Integer, Kind::Text, Kind::ListOrNone, Kind::List},
                    {Py_None, consts->times, consts->i21, k.iq_avg, Py_None, consts->others[K]});
    measured(v[0], K == kPowerRabi ? "PowerRabi" : "TimeRabi");
    py::handle act = act_of(v[4], v[0]);
    py::object values = steal(PyList_New(0));
    for_each(act, [&](py::handle q) {
        py::object table = read(call.self, q, K == kPowerRabi ? k.s_amp : k.s_duration);
        py::object configured = experiment::last_item(experiment::item_at(table, 1));
        py::object stop = steal(PyNumber_Multiply(v[1].ptr(), configured.ptr()));
        if constexpr (K == kPowerRabi) {
            if (!truthy(compare(stop, consts->i1, Py_LT))) stop = borrow(consts->i1);
        }
        append(values, linspace(call.self, stop, v[2]));
    });
    return specification<K>(call.self, K == kPowerRabi ? k.t_power : k.t_time,
                            K == kPowerRabi ? "PowerRabi.<locals>.circuit" : "TimeRabi.<locals>.circuit", v[0], v[3],
                            act, values, v[5], Py_None, Py_None);
}

const Signature<6> power_sig{
    "PowerRabi", {"qubits", "scale_times", "sweep_points", "signal", "act_qubits", "with_other_params"}, 1, 6, false, true};
const Signature<6> time_sig{
    "TimeRabi", {"qubits", "duration_times", "sweep_points", "signal", "act_qubits", "with_other_params"}, 1, 6, false, true};

// PowerRabi(qubits, scale_times=4.0, sweep_points=21, signal='iq_avg', act_qubits=None, with_other_params=[], **kw)
py::object PowerRabi(const Call& call) { return rabi<kPowerRabi>(call, power_sig); }

// TimeRabi(qubits, duration_times=4.0, sweep_points=21, signal='iq_avg', act_qubits=None, with_other_params=[], **kw)
py::object TimeRabi(const Call& call) { return rabi<kTimeRabi>(call, time_sig); }

const Signature<7> power_n_sig{
    "PowerRabi_n", {"qubits", "n", "mode", "sweep_points", "signal", "act_qubits", "with_other_params"}, 1, 7, false, true};

// PowerRabi_n(qubits, n=1, mode='log', sweep_points=21, signal='iq_avg', act_qubits=None, with_other_params=[], **kw)
py::object PowerRabi_n(const Call& call) {
    const Names& k = names();
    auto v = accept(call.parse(power_n_sig), power_n_sig,
                    {Kind::List, Kind::Integer, Kind::Text, Kind::Integer, Kind::Text, Kind::ListOrNone, Kind::List},
                    {Py_None, consts->i1, k.log, consts->i21, k.iq_avg, Py_None, consts->others[kPowerRabiN]});
    measured(v[0], "PowerRabi_n");
    py::handle act = act_of(v[5], v[0]);
    py::object amps = steal(PyDict_New());
    for_each(v[0], [&](py::handle q) {
        py::object table = read(call.self, q, k.s_amp);
        set_item(amps, q, experiment::last_item(experiment::last_item(table)));
    });
    py::object spanlist = global(call.self, k.generate_spanlist);
    py::object values = steal(PyList_New(0));
    for_each(act, [&](py::handle q) {
        py::object a = get_item(amps, q);
        py::object inverse = steal(PyNumber_TrueDivide(consts->i1.ptr(), v[1].ptr()));
        py::object low = steal(PyNumber_Subtract(consts->i1.ptr(), inverse.ptr()));
        py::object high = steal(PyNumber_Add(consts->i1.ptr(), inverse.ptr()));
        py::object st = steal(PyNumber_Multiply(a.ptr(), low.ptr()));
        py::object ed = steal(PyNumber_Multiply(a.ptr(), high.ptr()));
        if (!truthy(compare(ed, consts->i1, Py_LT))) ed = borrow(consts->i1);
        append(values, experiment::call_kw(spanlist, {{&k.center, a},
                                                      {&k.st, st},
                                                      {&k.ed, ed},
                                                      {&k.sweep_points, v[3]},
                                                      {&k.mode, v[2]}}));
    });
    return specification<kPowerRabiN>(call.self, k.t_power_n, "PowerRabi_n.<locals>.circuit", v[0], v[4], act, values,
                                      v[6], Py_None, v[1]);
}

const Signature<9> delta_sig{"XXDelta",
                             {"qubits", "n", "bound", "mode", "sweep_points", "ini_gate", "signal", "act_qubits",
                              "with_other_params"},
                             1, 9, false, true};

// XXDelta(qubits, n=1, bound=60000000.0, mode='linear', sweep_points=21,
//         ini_gate=('xyDrive', 3.141592653589793, 1.5707963267948966), signal='iq_avg', act_qubits=None,
//         with_other_params=[], **kw)
py::object XXDelta(const Call& call) {
    const Names& k = names();
    auto v = accept(call.parse(delta_sig), delta_sig,
                    {Kind::List, Kind::Integer, Kind::Number, Kind::Text, Kind::Integer, Kind::Any, Kind::Text,
                     Kind::ListOrNone, Kind::List},
                    {Py_None, consts->i1, consts->bound, k.linear, consts->i21, consts->ini_gate, k.iq_avg, Py_None,
                     consts->others[kXXDelta]});
    measured(v[0], "XXDelta");
    py::handle act = act_of(v[7], v[0]);
    py::object span = steal(PyNumber_TrueDivide(v[2].ptr(), v[1].ptr()));
    py::object spanlist = global(call.self, k.generate_spanlist);
    py::object offsets = experiment::call_kw(
        spanlist, {{&k.center, consts->i0}, {&k.delta, span}, {&k.sweep_points, v[4]}, {&k.mode, v[3]}});
    py::object values = steal(PyList_New(0));
    for_each(act, [&](py::handle q) {
        py::object x = read(call.self, q, k.s_delta);
        append(values, steal(PyNumber_Add(offsets.ptr(), x.ptr())));
    });
    return specification<kXXDelta>(call.self, k.t_delta, "XXDelta.<locals>.circuit", v[0], v[6], act, values, v[8],
                                   v[5], v[1]);
}

// ---------------------------------------------------------------------------------------------
// The module

void build(py::module_& m) {
    const Names& k = names();
    velmora::set_global(m, k.kernel, steal(PyImport_ImportModule("kernel")));
    py::object np = steal(PyImport_ImportModule("numpy"));
    velmora::set_global(m, k.np, np);
    velmora::set_global(m, k.chain, velmora::import_from(m, "itertools", "chain"));
    velmora::set_global(m, k.generate_spanlist, velmora::import_from(m, ".tools", "generate_spanlist"));
    if (!consts) {
        auto* c = new Consts();
        c->pi = steal(PyObject_GetAttrString(np.ptr(), "pi"));
        c->half_pi = steal(PyNumber_TrueDivide(c->pi.ptr(), py::int_(2).ptr()));
        c->args = tuple(c->i0, py::float_(0.5));
        c->ini_gate = tuple(k.xyDrive, c->pi, c->half_pi);
        c->frame = tuple(k.rfUnitary, c->pi, c->i0);
        for (auto& list : c->others) list = steal(PyList_New(0));
        consts = c;
    }
    velmora::def<Spectrum>(m, "Spectrum",
                           "Spectrum(qubits, delta=None, st=None, ed=None, sweep_points=101, mode='linear', "
                           "signal='iq_avg', act_qubits=None, with_other_params=[], **kw)\n--\n\n"
                           "A scan of the drive frequency around each qubit's configured one.");
    velmora::def<PowerRabi>(m, "PowerRabi",
                            "PowerRabi(qubits, scale_times=4.0, sweep_points=21, signal='iq_avg', act_qubits=None, "
                            "with_other_params=[], **kw)\n--\n\n"
                            "A scan of the drive amplitude from 0 to scale_times times the configured one, at most 1.");
    velmora::def<PowerRabi_n>(m, "PowerRabi_n",
                              "PowerRabi_n(qubits, n=1, mode='log', sweep_points=21, signal='iq_avg', "
                              "act_qubits=None, with_other_params=[], **kw)\n--\n\n"
                              "A scan of the drive amplitude around the configured one, the pulse repeated n times.");
    velmora::def<TimeRabi>(m, "TimeRabi",
                           "TimeRabi(qubits, duration_times=4.0, sweep_points=21, signal='iq_avg', act_qubits=None, "
                           "with_other_params=[], **kw)\n--\n\n"
                           "A scan of the drive duration from 0 to duration_times times the configured one.");
    velmora::def<XXDelta>(m, "XXDelta",
                          "XXDelta(qubits, n=1, bound=60000000.0, mode='linear', sweep_points=21, "
                          "ini_gate=('xyDrive', 3.141592653589793, 1.5707963267948966), signal='iq_avg', "
                          "act_qubits=None, with_other_params=[], **kw)\n--\n\n"
                          "A scan of the DRAG delta under n pairs of drive pulses of opposite phase.");
}

}  // namespace

PyMODINIT_FUNC PyInit_xyDrive() {
    return velmora::two_phase_module<build>(
        "xyDrive", "Single-qubit drive experiments: Spectrum, PowerRabi, PowerRabi_n, TimeRabi and XXDelta.");
}
