// The single-qubit calibration graph as data: ten node classes on the node engine's `ScanNode` and
// `FeedbackNode`, each with its goal keys (`goal`) and its level table (`cali_cfg`), and the four
// `form` methods and the one `__init__` that four of them define.
//
// The module body runs as the Python module it replaces would:
//
//     import kernel
//     import numpy as np
//     from tessel_tools.overseer.model import ScanNode, FeedbackNode
//     class MeasureFrequency(ScanNode): ...       # and the nine others, in this order
//
// The classes are made through the metaclass of their base (velmora/pyclass.hpp). The tables are
// literals, transcribed one level per line below: a C++ integer literal becomes an int and a literal
// with a decimal point or an exponent a float, at every depth; π is numpy's, read at import. Any
// error while loading (an import, a missing name) fails the import with that very error.
//
// `kernel` is looked up on the module each time a `form` reads a table through it, so a replaced
// `kernel` takes effect at once. The parameter table that `kernel.get` answers is changed in place
// and placed in the result as it is, never copied.
#include <velmora/velmora.hpp>

#include <cstddef>
#include <initializer_list>
#include <unordered_map>
#include <utility>

namespace {

using namespace velmora::shorthand;

struct Names {
    // module globals and attributes the methods use
    Name kernel{"kernel"}, get{"get"}, calibration_level{"calibration_level"}, cali_cfg{"cali_cfg"};
    Name form{"form"}, init{"__init__"}, pi{"pi"}, np{"np"}, ScanNode{"ScanNode"}, FeedbackNode{"FeedbackNode"};
    // level configurations
    Name scanner{"scanner"}, scanner_params{"scanner_params"}, analyzer{"analyzer"};
    Name analyzer_params{"analyzer_params"}, depends{"depends"}, goto_{"goto"}, expiration{"expiration"};
    Name check{"check"}, feedback{"feedback"}, feedback_params{"feedback_params"}, variable{"variable"};
    Name circuit{"circuit"}, circuit_params{"circuit_params"}, tol{"tol"}, rotate{"rotate"};
    Name pattern{"pattern"}, low{"low"}, high{"high"}, type{"type"};
};
const Names& names() { return velmora::once<Names>(); }

// --------------------------------------------------------------------------------------------
// Level tables

struct PiTag {};
constexpr PiTag PI{};

// One literal of a table: an int, a float, a text, a truth value or numpy's π.
struct Value {
    enum Kind { Int, Float, Text, Bool, Pi } kind;
    long integer = 0;
    double number = 0.0;
    const char* text = nullptr;

    Value(int v) : kind(Int), integer(v) {}
    Value(double v) : kind(Float), number(v) {}
    Value(const char* v) : kind(Text), text(v) {}
    Value(bool v) : kind(Bool), integer(v) {}
    Value(PiTag) : kind(Pi) {}
};

struct Entry {
    const char* key;
    Value value;
};
using Params = std::initializer_list<Entry>;

// A depends item: [node, {"calibration_level": level}].
struct Dep {
    const char* node;
    int level;
};
using Deps = std::initializer_list<Dep>;

// [the level after a rejected analysis, the level after an accepted one]
struct Goto {
    int reject, accept;
};

struct Expiry {
    const char* unit;
    int count;
};
Expiry days(int n) { return {"days", n}; }
Expiry hours(int n) { return {"hours", n}; }

// A variable item of a feedback level.
struct Variable {
    const char* pattern;
    double low, high;
    const char* type;
};

// The texts of one load, each made once: the tables repeat a few dozen names many times. Literals
// are told apart by address; equal texts at two addresses still end up as one interned object.
class Texts {
public:
    py::handle operator()(const char* s) {
        auto found = made_.find(s);
        if (found != made_.end()) return found->second;
        py::object text = steal(PyUnicode_InternFromString(s));
        PyObject* made = text.ptr();
        made_.emplace(s, std::move(text));
        return made;
    }

private:
    std::unordered_map<const char*, py::object> made_;
};

void put(py::handle dict, py::handle key, py::handle value) {
    check(PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()));
}

py::object new_dict(std::size_t size) { return steal(velmora::compat::dict_presized(static_cast<Py_ssize_t>(size))); }

// Builds one `cali_cfg`, level by level, in the order of the calls.
class Table {
public:
    Table(py::handle pi, Texts& texts) : pi_(pi), text_(texts), table_(new_dict(16)) {}

    // A calibration level of a scan node; `check` 0 means it has none.
    void level(int level, const char* scanner, Params scanner_params, const char* analyzer, Params analyzer_params,
               Deps depends, Goto go, Expiry expiration, int check = 0) {
        const Names& n = names();
        py::object cfg = new_dict(8);
        scan_keys(cfg, scanner, scanner_params, analyzer, analyzer_params);
        put(cfg, n.depends, deps(depends));
        put(cfg, n.goto_, goto_list(go));
        put(cfg, n.expiration, expiry(expiration));
        if (check) put(cfg, n.check, py::int_(check));
        add(level, cfg);
    }

    // A check level: no dependencies, no expiration, no check of its own.
    void check(int level, const char* scanner, Params scanner_params, const char* analyzer, Params analyzer_params,
               Goto go) {
        const Names& n = names();
        py::object cfg = new_dict(6);
        scan_keys(cfg, scanner, scanner_params, analyzer, analyzer_params);
        put(cfg, n.depends, py::list());
        put(cfg, n.goto_, goto_list(go));
        add(level, cfg);
    }

    // The calibration level of a feedback node.
    void feedback(int level, const char* feedback, Params feedback_params, std::initializer_list<Variable> variables,
                  const char* circuit, Params circuit_params, double tol, Deps depends, Goto go, Expiry expiration,
                  int check) {
        const Names& n = names();
        py::object cfg = new_dict(10);
        put(cfg, n.feedback, text_(feedback));
        put(cfg, n.feedback_params, params(feedback_params));
        py::list items;
        for (const Variable& v : variables) {
            py::object item = new_dict(4);
            put(item, n.pattern, text_(v.pattern));
            put(item, n.low, py::float_(v.low));
            put(item, n.high, py::float_(v.high));
            put(item, n.type, text_(v.type));
            items.append(item);
        }
        put(cfg, n.variable, items);
        put(cfg, n.circuit, text_(circuit));
        put(cfg, n.circuit_params, params(circuit_params));
        put(cfg, n.tol, py::float_(tol));
        put(cfg, n.depends, deps(depends));
        put(cfg, n.goto_, goto_list(go));
        put(cfg, n.expiration, expiry(expiration));
        put(cfg, n.check, py::int_(check));
        add(level, cfg);
    }

    py::object finish() { return std::move(table_); }

private:
    void scan_keys(py::handle cfg, const char* scanner, Params scanner_params, const char* analyzer,
                   Params analyzer_params) {
        const Names& n = names();
        put(cfg, n.scanner, text_(scanner));
        put(cfg, n.scanner_params, params(scanner_params));
        put(cfg, n.analyzer, text_(analyzer));
        put(cfg, n.analyzer_params, params(analyzer_params));
    }

    py::object value(const Value& v) {
        switch (v.kind) {
            case Value::Int: return py::int_(v.integer);
            case Value::Float: return py::float_(v.number);
            case Value::Text: return borrow(text_(v.text));
            case Value::Bool: return py::bool_(v.integer != 0);
            case Value::Pi: return borrow(pi_);
        }
        return py::none();
    }

    py::object params(Params entries) {
        py::object out = new_dict(entries.size());
        for (const Entry& e : entries) put(out, text_(e.key), value(e.value));
        return out;
    }

    py::list deps(Deps items) {
        py::list out(items.size());
        Py_ssize_t i = 0;
        for (const Dep& d : items) {
            py::object at = new_dict(1);
            put(at, names().calibration_level, py::int_(d.level));
            py::list item(2);
            PyList_SET_ITEM(item.ptr(), 0, borrow(text_(d.node)).release().ptr());
            PyList_SET_ITEM(item.ptr(), 1, at.release().ptr());
            PyList_SET_ITEM(out.ptr(), i++, item.release().ptr());
        }
        return out;
    }

    py::object expiry(Expiry e) {
        py::object out = new_dict(1);
        put(out, text_(e.unit), py::int_(e.count));
        return out;
    }

    static py::list goto_list(Goto go) {
        py::list out(2);
        PyList_SET_ITEM(out.ptr(), 0, py::int_(go.reject).release().ptr());
        PyList_SET_ITEM(out.ptr(), 1, py::int_(go.accept).release().ptr());
        return out;
    }

    void add(int level, py::handle cfg) { put(table_, py::int_(level), cfg); }

    py::handle pi_;
    Texts& text_;
    py::object table_;
};

constexpr const char* S21 = "S21_base_change_lo_without_constrains";
constexpr const char* READOUT_FREQUENCY = "ReadoutFrequency_without_constrains";
constexpr const char* READOUT_AMP = "ReadoutAmp_without_constrains";
constexpr const char* SPECTRUM = "Spectrum_base_change_lo_without_constrains";
constexpr const char* RAMSEY = "Ramsey_without_constrains";
constexpr const char* RTO = "RTO_without_constrains";
constexpr const char* SCALE_TIMES = "PowerRabi_base_scaleTimes";
constexpr const char* N_PULSE = "PowerRabi_base_n_pulse";
constexpr const char* PI_ERROR = "PiErrorOscillation_without_constrain";
constexpr const char* DRAG_SCALE = "DRAG_Scale_without_constrains";
constexpr const char* DRAG_CHECK = "DRAGCheck_without_constrain";

void measure_frequency(Table& t) {
    t.level(0, S21, {{"delta", 5e6}, {"sweep_points", 101}}, "analyzer_S21_abs_min", {{"alpha", 2}}, {}, {-1, 1}, days(3));
    t.level(1, S21, {{"delta", 2.5e6}, {"sweep_points", 101}}, "analyzer_S21_abs_min", {{"alpha", 2}}, {}, {0, 2}, days(2));
    t.level(2, S21, {{"delta", 1e6}, {"sweep_points", 101}}, "analyzer_S21_abs_min", {{"alpha", 1}}, {}, {1, 100}, days(2), 90);
    t.level(10, READOUT_FREQUENCY, {{"delta", 1e6}, {"sweep_points", 101}}, "analyzer_Readout", {},
            {{"SingleQubitGateFidelity", 0}}, {-1, 100}, days(2), 91);
    t.level(11, READOUT_FREQUENCY, {{"delta", 2e5}, {"sweep_points", 101}}, "analyzer_Readout", {},
            {{"SingleQubitGateFidelity", 10}}, {-1, 100}, days(2), 92);
    t.check(90, S21, {{"delta", 5e5}, {"sweep_points", 3}}, "check_min", {}, {2, 100});
    t.check(91, "Scatter2", {}, "analyzer_Scatter2", {{"tol", 0.6}}, {10, 100});
    t.check(92, "Scatter2", {}, "analyzer_Scatter2", {{"tol", 0.6}}, {11, 100});
}

void measure_amplitude(Table& t) {
    t.level(0, READOUT_AMP, {{"st", 0.5}, {"ed", 1.5}, {"sweep_points", 31}}, "analyzer_Readout",
            {{"alpha", 0.1}, {"beta", 0.9}}, {{"MeasureFrequency", 10}, {"SingleQubitGateFidelity", 0}}, {-1, 100},
            days(1), 90);
    t.level(1, READOUT_AMP, {{"st", 0.8}, {"ed", 1.2}, {"sweep_points", 21}}, "analyzer_Readout",
            {{"alpha", 0.1}, {"beta", 0.9}}, {{"MeasureFrequency", 11}, {"SingleQubitGateFidelity", 10}}, {-1, 100},
            days(1), 91);
    t.check(90, "Scatter2", {}, "analyzer_Scatter2", {{"tol", 0.6}}, {0, 100});
    t.check(91, "Scatter2", {}, "analyzer_Scatter2", {{"tol", 0.6}}, {1, 100});
}

// Level 1 names no check level, and check level 91 leads back to it all the same; level 2 expires
// after 0 hours.
void measure_phi_and_thr(Table& t) {
    t.level(0, "Scatter2", {{"repeat", 10}}, "analyzer_Scatter2", {},
            {{"MeasureFrequency", 10}, {"MeasureAmplitude", 0}}, {-1, 100}, hours(12), 90);
    t.level(1, "Scatter2", {{"repeat", 1}}, "analyzer_Scatter2", {},
            {{"MeasureFrequency", 11}, {"MeasureAmplitude", 1}}, {-1, 100}, hours(12));
    t.level(2, "Scatter2", {}, "analyzer_Scatter2", {{"tol", 0.5}}, {}, {-1, 100}, hours(0), 92);
    t.check(90, "Scatter2", {}, "analyzer_Scatter2", {{"tol", 0.6}}, {0, 100});
    t.check(91, "Scatter2", {}, "analyzer_Scatter2", {{"tol", 0.6}}, {1, 100});
    t.check(92, "nop", {}, "analyzer_nop", {{"flag", false}}, {2, 100});
}

// Check level 94 scans 1e-5 where level 13 scans 1e-6; levels 15 and 96 scan the integer 34.
void rf_unitary_frequency(Table& t) {
    t.level(0, SPECTRUM, {{"pre_amp", 0.99}, {"pre_duration", 2e-5}, {"delta", 2e8}, {"sweep_points", 201}},
            "analyzer_spectrum", {}, {{"MeasureFrequency", 2}}, {-1, 1}, days(5));
    t.level(1, SPECTRUM, {{"pre_amp", 0.99}, {"pre_duration", 2e-5}, {"delta", 5e7}, {"sweep_points", 51}},
            "analyzer_spectrum", {}, {{"MeasureFrequency", 2}}, {-1, 100}, days(5), 90);
    t.level(10, RAMSEY, {{"rotate", 2e7}, {"time_length", 2.5e-7}}, "analyzer_Ramsey",
            {{"tol", 0.3}, {"T1", 1e-4}, {"fit_phi", PI}}, {{"RfUnitaryAmplitude", 0}}, {-1, 100}, days(3), 91);
    t.level(11, RAMSEY, {{"rotate", 5e6}, {"time_length", 1e-6}}, "analyzer_Ramsey",
            {{"tol", 0.5}, {"T1", 1e-4}, {"fit_phi", PI}}, {{"RfUnitaryAmplitude", 1}}, {-1, 100}, days(2), 92);
    t.level(12, RAMSEY, {{"rotate", 1e6}, {"time_length", 1e-5}}, "analyzer_Ramsey",
            {{"tol", 0.9}, {"T1", 1e-4}, {"fit_phi", PI}}, {{"RfUnitaryAmplitude", 2}}, {-1, 100}, days(1), 93);
    t.level(13, RAMSEY, {{"rotate", 5e6}, {"time_length", 1e-6}, {"signal", "state"}}, "analyzer_Ramsey",
            {{"tol", 0.6}, {"T1", 1e-4}}, {{"RfUnitaryAmplitude", 5}}, {-1, 100}, days(1), 94);
    t.level(14, RAMSEY, {{"rotate", 5e5}, {"time_length", 2e-5}, {"signal", "state"}}, "analyzer_Ramsey",
            {{"tol", 0.9}, {"T1", 1e-4}}, {{"RfUnitaryDRAG", 0}}, {-1, 100}, days(1), 95);
    t.level(15, RAMSEY, {{"rotate", 2.5e5}, {"time_length", 34}, {"signal", "state"}}, "analyzer_Ramsey",
            {{"tol", 0.9}, {"T1", 1e-4}}, {{"RfUnitaryDRAG", 0}}, {-1, 100}, days(1), 96);
    t.check(90, SPECTRUM, {{"delta", 2e7}, {"sweep_points", 3}}, "check_max", {}, {1, 100});
    t.check(91, RTO, {{"time_length", 2.5e-7}}, "analyzer_RTO", {}, {10, 100});
    t.check(92, RTO, {{"time_length", 1e-6}}, "analyzer_RTO", {}, {11, 100});
    t.check(93, RTO, {{"time_length", 1e-5}}, "analyzer_RTO", {}, {12, 100});
    t.check(94, RTO, {{"time_length", 1e-5}, {"signal", "state"}}, "analyzer_RTO", {}, {13, 100});
    t.check(95, RTO, {{"time_length", 2e-5}, {"signal", "state"}}, "analyzer_RTO", {}, {14, 100});
    t.check(96, RTO, {{"time_length", 34}, {"signal", "state"}}, "analyzer_RTO", {}, {15, 100});
}

void rf_unitary_duration(Table& t) {
    t.level(0, "TimeRabi_base_durationTimes", {}, "analyzer_Rabi_fit", {}, {{"RfUnitaryFreuqncy", 1}}, {-1, 100},
            days(5));
}

// Acceptance at level 4 names level 4 itself.
void rf_unitary_amplitude(Table& t) {
    t.level(0, SCALE_TIMES, {{"scale_times", 4}, {"sweep_points", 41}}, "analyzer_Rabi_arg", {{"decay_times", 0.1}},
            {{"RfUnitaryFreuqncy", 1}}, {-1, 100}, days(3), 90);
    t.level(1, SCALE_TIMES, {{"scale_times", 2}, {"sweep_points", 21}}, "analyzer_Rabi_arg", {},
            {{"RfUnitaryFreuqncy", 10}}, {-1, 100}, days(2), 91);
    t.level(2, N_PULSE, {{"n", 3}}, "analyzer_Rabi_arg", {}, {{"RfUnitaryFreuqncy", 11}}, {-1, 100}, days(1), 92);
    t.level(3, SCALE_TIMES, {{"scale_times", 4}, {"sweep_points", 41}, {"signal", "state"}}, "analyzer_Rabi_arg",
            {{"decay_times", 0.1}}, {{"MeasurePhiAndThr", 0}, {"SingleQubitGateFidelity", 0}}, {-1, 4}, days(1));
    t.level(4, N_PULSE, {{"n", 3}, {"signal", "state"}}, "analyzer_Rabi_arg", {},
            {{"MeasurePhiAndThr", 0}, {"SingleQubitGateFidelity", 0}}, {3, 4}, days(1));
    t.level(5, N_PULSE, {{"n", 9}, {"signal", "state"}}, "analyzer_Rabi_arg", {},
            {{"MeasurePhiAndThr", 0}, {"SingleQubitGateFidelity", 0}}, {4, 100}, days(1), 93);
    t.level(6, N_PULSE, {{"n", 15}, {"signal", "state"}}, "analyzer_Rabi_arg", {}, {{"RfUnitaryFreuqncy", 13}},
            {-1, 7}, days(1));
    t.level(7, N_PULSE, {{"n", 31}}, "analyzer_Rabi_arg", {}, {{"RfUnitaryFreuqncy", 13}}, {6, 100}, days(1), 94);
    t.level(8, N_PULSE, {{"n", 31}}, "analyzer_Rabi_arg", {}, {{"RfUnitaryFreuqncy", 14}}, {-1, 9}, days(1));
    t.level(9, N_PULSE, {{"n", 61}}, "analyzer_Rabi_arg", {}, {{"RfUnitaryFreuqncy", 14}}, {8, 100}, days(1), 95);
    t.check(90, PI_ERROR, {{"errorRate", 0.2}, {"periods", 2}, {"step", 1}}, "check_pi_pulse_amp", {}, {0, 100});
    t.check(91, PI_ERROR, {{"errorRate", 0.2}, {"periods", 2}, {"step", 1}}, "check_pi_pulse_amp", {}, {1, 100});
    t.check(92, PI_ERROR, {{"errorRate", 0.2}, {"periods", 2}, {"step", 1}}, "check_pi_pulse_amp", {}, {2, 100});
    t.check(93, PI_ERROR, {{"errorRate", 0.2}, {"periods", 2}, {"step", 1}}, "check_pi_pulse_amp", {}, {5, 100});
    t.check(94, PI_ERROR, {{"errorRate", 0.2}, {"periods", 2}, {"step", 1}}, "check_pi_pulse_amp", {}, {7, 100});
    t.check(95, PI_ERROR, {{"errorRate", 0.2}, {"periods", 2}, {"step", 1}}, "check_pi_pulse_amp", {}, {9, 100});
}

void rf_unitary_drag(Table& t) {
    t.level(0, DRAG_SCALE, {{"st", -4e-10}, {"ed", 4e-10}}, "analyzer_AllXYtwo", {}, {{"RfUnitaryAmplitude", 7}},
            {-1, 100}, hours(12), 90);
    t.level(1, DRAG_SCALE, {{"st", -4e-10}, {"ed", 4e-10}}, "analyzer_AllXYtwo", {}, {{"RfUnitaryAmplitude", 9}},
            {-1, 100}, hours(12), 91);
    t.check(90, DRAG_CHECK, {}, "check_DRAG", {}, {0, 100});
    t.check(91, DRAG_CHECK, {}, "check_DRAG", {}, {1, 100});
}

// Acceptance at level 30 names level 30 itself, and its check level is level 20's, which leads back
// to 20.
void single_qubit_gate_fidelity(Table& t) {
    t.level(0, "nop", {}, "analyzer_nop", {}, {{"RfUnitaryFreuqncy", 12}, {"RfUnitaryAmplitude", 2}}, {-1, 100},
            hours(1), 90);
    t.level(10, "AllXY_without_constrains", {{"signal", "state"}}, "analyzer_AllXY", {}, {{"MeasurePhiAndThr", 2}},
            {-1, 100}, hours(1), 91);
    t.level(20, "RB_single_qubit_without_constrain",
            {{"signal", "state"}, {"max_cycle", 200}, {"random_times", 5}, {"sweep_points", 11}}, "analyzer_RB",
            {{"max_cycle", 200}, {"random_times", 5}, {"sweep_points", 11}, {"tol", 0.99}},
            {{"SingleQubitGateFidelity", 10}}, {-1, 100}, hours(12), 92);
    t.level(30, "XEB_single_qubit_without_constrain", {{"max_cycle", 200}, {"random_times", 50}, {"sweep_points", 11}},
            "analyzer_RB", {{"max_cycle", 200}, {"random_times", 50}, {"sweep_points", 11}, {"tol", 0.99}, {"start", 1}},
            {{"MeasurePhiAndThr", 2}}, {10, 30}, hours(12), 92);
    t.check(90, "nop", {}, "analyzer_nop", {{"flag", false}}, {0, 100});
    t.check(91, "nop", {}, "analyzer_nop", {{"flag", false}}, {10, 100});
    t.check(92, "nop", {}, "analyzer_nop", {{"flag", false}}, {20, 100});
}

void rf_unitary_opt(Table& t) {
    t.feedback(0, "", {},
               {{"mul", 0.99, 1.01, "Real"}, {"add", -1e-10, 1e-10, "Real"}, {"add", -1e6, 1e6, "Real"}},
               "", {}, 0.8, {{"RfUnitaryFreuqncy", 12}, {"RfUnitaryAmplitude", 2}}, {-1, 100}, hours(1), 90);
    t.check(90, "nop", {}, "analyzer_nop", {{"flag", false}}, {0, 100});
}

// --------------------------------------------------------------------------------------------
// Methods

// `seq[i]`, as the subscription is written in Python: an exact list or tuple is read directly while
// the index is in range; anything else (and a miss, for its error) goes the interpreter's way.
py::object item(py::handle seq, Py_ssize_t i) {
    PyObject* s = seq.ptr();
    if (PyList_CheckExact(s) || PyTuple_CheckExact(s)) {
        const Py_ssize_t size = Py_SIZE(s);
        const Py_ssize_t at = i < 0 ? i + size : i;
        if (at >= 0 && at < size) return borrow(PyList_CheckExact(s) ? PyList_GET_ITEM(s, at) : PyTuple_GET_ITEM(s, at));
    }
    py::int_ index(i);
    return steal(PyObject_GetItem(s, index.ptr()));
}

// `seq[i] = value`, with the same fast road for an exact list.
void set_at(py::handle seq, Py_ssize_t i, py::handle value) {
    PyObject* s = seq.ptr();
    if (PyList_CheckExact(s)) {
        const Py_ssize_t size = PyList_GET_SIZE(s);
        const Py_ssize_t at = i < 0 ? i + size : i;
        if (at >= 0 && at < size) {
            Py_INCREF(value.ptr());
            check(PyList_SetItem(s, at, value.ptr()));  // steals the new reference, drops the old item
            return;
        }
    }
    py::int_ index(i);
    check(PyObject_SetItem(s, index.ptr(), value.ptr()));
}

// `kernel.get(keys[0])`, in the order it evaluates: the function first, then its argument.
py::object kernel_get_first(const Method& m, py::handle keys) {
    py::object get = steal(PyObject_GetAttr(global(m.module, names().kernel).ptr(), names().get.ptr()));
    py::object key = item(keys, 0);
    return steal(PyObject_CallOneArg(get.ptr(), key.ptr()));
}

py::object one_entry(py::handle key, py::handle value) {
    py::dict out;
    check(PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()));
    return std::move(out);
}

// `level in [10, 11, 12, 13, 14, 15]`: each Ramsey level compared with the level in turn.
bool is_ramsey_level(py::handle level) {
    if (PyLong_CheckExact(level.ptr())) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(level.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) velmora::throw_current();
        return overflow == 0 && v >= 10 && v <= 15;
    }
    for (long n = 10; n <= 15; ++n) {
        py::int_ ramsey(n);
        if (check(PyObject_RichCompareBool(ramsey.ptr(), level.ptr(), Py_EQ))) return true;
    }
    return false;
}

// def form(self, x, keys=None):
//     if self.calibration_level in [10, 11, 12, 13, 14, 15]:
//         return {keys[0]: self.get(keys[0])
//                 - self.cali_cfg[self.calibration_level]["scanner_params"]["rotate"] + x[0]}
//     return super().form(x, keys)
py::object frequency_form(const Method& m) {
    static const Signature<2> sig{"RfUnitaryFreuqncy.form", {"x", "keys"}, 1};
    auto a = m.parse(sig);
    const Names& n = names();
    py::handle self(m.self), x = a[0];
    py::handle keys = a[1] ? a[1] : py::handle(Py_None);
    if (is_ramsey_level(steal(PyObject_GetAttr(self.ptr(), n.calibration_level.ptr())))) {
        // evaluated as the display is: its key, then the value from left to right (keys[0] read again)
        py::object key = item(keys, 0);
        py::object get = steal(PyObject_GetAttr(self.ptr(), n.get.ptr()));
        py::object old = steal(PyObject_CallOneArg(get.ptr(), item(keys, 0).ptr()));
        py::object table = steal(PyObject_GetAttr(self.ptr(), n.cali_cfg.ptr()));
        py::object level = steal(PyObject_GetAttr(self.ptr(), n.calibration_level.ptr()));
        py::object rotate = get_item(get_item(get_item(table, level), n.scanner_params), n.rotate);
        py::object difference = steal(PyNumber_Subtract(old.ptr(), rotate.ptr()));
        py::object value = steal(PyNumber_Add(difference.ptr(), item(x, 0).ptr()));
        return one_entry(key, value);
    }
    py::object base_form = steal(PyObject_GetAttr(m.super().ptr(), n.form.ptr()));
    PyObject* args[] = {x.ptr(), keys.ptr()};
    return steal(PyObject_Vectorcall(base_form.ptr(), args, 2, nullptr));
}

// def form(self, x, keys=None):
//     ans = kernel.get(keys[0])
//     ans[1] = [x[0]] * len(ans[0])
//     return {keys[0]: ans}
py::object duration_form(const Method& m) {
    static const Signature<2> sig{"RfUnitaryDuration.form", {"x", "keys"}, 1};
    auto a = m.parse(sig);
    py::handle keys = a[1] ? a[1] : py::handle(Py_None);
    py::object ans = kernel_get_first(m, keys);
    py::object value = item(a[0], 0);
    Py_ssize_t count = PyObject_Size(item(ans, 0).ptr());
    if (count < 0) velmora::throw_current();
    py::object row = steal(PyList_New(count));  // MemoryError for a length too large, as the list product gives
    for (Py_ssize_t i = 0; i < count; ++i) PyList_SET_ITEM(row.ptr(), i, value.inc_ref().ptr());
    set_at(ans, 1, row);
    return one_entry(item(keys, 0), ans);
}

// def form(self, x, keys):
//     ans = kernel.get(keys[0])
//     ans[1][-1] = x[0]
//     return {keys[0]: ans}
py::object amplitude_form(const Method& m) {
    static const Signature<2> sig{"RfUnitaryAmplitude.form", {"x", "keys"}};
    auto a = m.parse(sig);
    py::object ans = kernel_get_first(m, a[1]);
    py::object value = item(a[0], 0);
    set_at(item(ans, 1), -1, value);
    return one_entry(item(a[1], 0), ans);
}

// def form(self, x, keys):
//     ans = kernel.get(keys[0])
//     ans[1][-1] = x[0]
//     return {keys[0]: ans, keys[1]: x[1], keys[2]: x[2]}
py::object opt_form(const Method& m) {
    static const Signature<2> sig{"RfUnitaryOPT.form", {"x", "keys"}};
    auto a = m.parse(sig);
    py::handle x = a[0], keys = a[1];
    py::object ans = kernel_get_first(m, keys);
    py::object value = item(x, 0);  // the assignment's value before its target
    set_at(item(ans, 1), -1, value);
    // the display's keys and values in turn, keys[0] read again
    py::object key = item(keys, 0);
    py::object key1 = item(keys, 1);
    py::object drag = item(x, 1);
    py::object key2 = item(keys, 2);
    py::object frequency = item(x, 2);
    py::dict out;
    check(PyDict_SetItem(out.ptr(), key.ptr(), ans.ptr()));
    check(PyDict_SetItem(out.ptr(), key1.ptr(), drag.ptr()));
    check(PyDict_SetItem(out.ptr(), key2.ptr(), frequency.ptr()));
    return std::move(out);
}

// def __init__(self, **kw):
//     super().__init__(**kw)
py::object drag_init(const Method& m) {
    static const Signature<0> sig{"RfUnitaryDRAG.__init__", {}, 0, 0, false, true};
    m.parse(sig);
    py::dict kw = m.varkw(sig);
    py::object base_init = steal(PyObject_GetAttr(m.super().ptr(), names().init.ptr()));
    py::tuple none;
    steal(PyObject_Call(base_init.ptr(), none.ptr(), kw.ptr()));
    return py::none();
}

// --------------------------------------------------------------------------------------------
// The module body

const char* const frequency_form_doc =
    "form($self, /, x, keys=None)\n--\n\n"
    "At a Ramsey level (10 to 15): {keys[0]: current value - the level's rotate + x[0]}. At any other level,\n"
    "what the base class's form answers.";
const char* const duration_form_doc =
    "form($self, /, x, keys=None)\n--\n\n"
    "{keys[0]: the duration table, its values row set to x[0] once per argument}; the table is changed in place.";
const char* const amplitude_form_doc =
    "form($self, /, x, keys)\n--\n\n"
    "{keys[0]: the amplitude table, its last value set to x[0]}; the table is changed in place.";
const char* const opt_form_doc =
    "form($self, /, x, keys)\n--\n\n"
    "{keys[0]: the amplitude table, its last value set to x[0]; keys[1]: x[1]; keys[2]: x[2]}; the table is\n"
    "changed in place.";
const char* const drag_init_doc = "__init__($self, /, **kw)\n--\n\nA node made with keyword arguments only.";

// Members beyond `goal` and `cali_cfg`, per class.
void measure_frequency_members(velmora::ClassBuilder& c) { c.attr("qubits", py::list()); }
void frequency_members(velmora::ClassBuilder& c) { c.method<frequency_form>("form", frequency_form_doc); }
void duration_members(velmora::ClassBuilder& c) { c.method<duration_form>("form", duration_form_doc); }
void amplitude_members(velmora::ClassBuilder& c) { c.method<amplitude_form>("form", amplitude_form_doc); }
void drag_members(velmora::ClassBuilder& c) { c.method<drag_init>("__init__", drag_init_doc); }
void opt_members(velmora::ClassBuilder& c) { c.method<opt_form>("form", opt_form_doc); }

struct NodeClass {
    const char* name;
    bool feedback;  // derives from FeedbackNode, else from ScanNode
    const char* goal;
    void (*table)(Table&);                     // null: no table of its own
    void (*members)(velmora::ClassBuilder&);  // null: none
    const char* doc;
};

const NodeClass node_classes[] = {
    {"MeasureFrequency", false, "gate.Measure.Q{x}.params.frequency", measure_frequency, measure_frequency_members,
     "Readout frequency."},
    {"MeasureAmplitude", false, "gate.Measure.Q{x}.params.amp", measure_amplitude, nullptr, "Readout amplitude."},
    {"MeasurePhiAndThr", false, "gate.Measure.Q{x}.params.threshold$gate.Measure.Q{x}.params.phi",
     measure_phi_and_thr, nullptr, "Readout threshold and phase."},
    {"RfUnitaryFreuqncy", false, "gate.rfUnitary.Q{x}.params.frequency", rf_unitary_frequency, frequency_members,
     "Drive frequency."},
    {"RfUnitaryDuration", false, "gate.rfUnitary.Q{x}.params.duration", rf_unitary_duration, duration_members,
     "Drive pulse duration."},
    {"RfUnitaryAmplitude", false, "gate.rfUnitary.Q{x}.params.amp", rf_unitary_amplitude, amplitude_members,
     "Drive pulse amplitude."},
    {"RfUnitaryDRAG", false, "gate.rfUnitary.Q{x}.params.DRAGScaling", rf_unitary_drag, drag_members,
     "DRAG scaling."},
    {"SingleQubitGateFidelity", false, "Q{x}.qubit.fidelity", single_qubit_gate_fidelity, nullptr,
     "Single-qubit gate fidelity."},
    {"RfUnitaryOPT", true,
     "gate.rfUnitary.Q{x}.params.amp$gate.rfUnitary.Q{x}.params.DRAGScaling$gate.rfUnitary.Q{x}.params.frequency",
     rf_unitary_opt, opt_members, "Drive amplitude, DRAG scaling and frequency, optimised together."},
    {"ReadoutDelay", false, "gate", nullptr, nullptr, "Readout delay."},
};

void build(py::module_& m) {
    const Names& n = names();
    velmora::set_global(m, n.kernel, steal(PyImport_ImportModule("kernel")));
    py::object np = steal(PyImport_ImportModule("numpy"));
    velmora::set_global(m, n.np, np);
    // from tessel_tools.overseer.model import ScanNode, FeedbackNode
    py::object scan_node = velmora::import_from(m, "tessel_tools.overseer.model", "ScanNode");
    velmora::set_global(m, n.ScanNode, scan_node);
    py::object feedback_node = velmora::import_from(m, "tessel_tools.overseer.model", "FeedbackNode");
    velmora::set_global(m, n.FeedbackNode, feedback_node);
    py::object pi = steal(PyObject_GetAttr(np.ptr(), n.pi.ptr()));
    Texts texts;

    for (const NodeClass& spec : node_classes) {
        velmora::ClassBuilder c(m, spec.name, py::make_tuple(spec.feedback ? feedback_node : scan_node), spec.doc);
        c.attr("goal", texts(spec.goal));
        if (spec.table) {
            Table table(pi, texts);
            spec.table(table);
            c.attr("cali_cfg", table.finish());
        }
        if (spec.members) spec.members(c);
        py::object cls = c.finish();
        check(PyObject_SetAttrString(m.ptr(), spec.name, cls.ptr()));
    }
}

}  // namespace

// Loaded in two phases, so that an error in the body fails the import with that very error.
PyMODINIT_FUNC PyInit_calgraph() {
    return velmora::two_phase_module<build>(
        "calgraph",
        "The single-qubit calibration graph: node classes with their goals and level tables.");
}
