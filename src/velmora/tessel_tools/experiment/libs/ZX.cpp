// Two-qubit experiments: the ZZ Ramsey experiment, the Hamiltonian tomographies of the ZX gate (its
// control amplitude amp1, or another named parameter) and the ZX pulse trains, each a builder that
// reads the configuration through the kernel facade and returns a scan specification whose circuit
// builder (and feed callback) makes each step's circuit.
//
// Every builder returns a new specification. The circuit builders and feed callbacks are closures
// over what the builder captured (pair lists, per-pair dicts, the readout list); they modify none of
// it. `kernel`, `generate_spanlist` and the module's private helpers are module globals looked up at
// every call, so a replaced global takes effect at once.
#include <velmora/velmora.hpp>

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "../builders.hpp"

namespace {

using namespace velmora::shorthand;
using namespace experiment;

// The Python text objects used as keyword names, dict keys and circuit texts, held in one set that
// names() builds once. Member names differ from their texts where the text is no C++ identifier
// (X2 holds "X/2", mY2 holds "-Y/2") or is a keyword (default_). The texts are what callers and
// configuration see, so changing one changes the specification, while renaming a member changes
// nothing outside.
struct Names {
    // module globals and attributes
    Name kernel{"kernel"}, get{"get"}, np{"np"}, generate_spanlist{"generate_spanlist"}, chain{"chain"};
    Name Optional{"Optional"}, linspace{"linspace"}, arange{"arange"}, pi{"pi"}, tolist{"tolist"}, any{"any"};
    Name ZZ_circuit{"_ZZ_circuit"}, zx_readout_list{"_zx_readout_list"}, zx_seq_circuit{"_zx_seq_circuit"};
    Name kwds{"kwds"}, feed{"feed"}, store{"store"}, round{"__round__"};
    // keywords
    Name qubit{"qubit"}, neighbors{"neighbors"}, delay{"delay"}, t{"t"}, f{"f"}, qubits{"qubits"};
    Name readout{"readout"}, seq{"seq"}, n{"n"}, st{"st"}, ed{"ed"}, center{"center"}, delta{"delta"};
    Name sweep_points{"sweep_points"}, mode{"mode"};
    // specification keys
    Name init{"init"}, name{"name"}, signal{"signal"}, setting{"setting"}, sweep_config{"sweep_config"};
    Name sweep_setting{"sweep_setting"}, sweep_addition{"sweep_addition"}, circuit{"circuit"}, addr{"addr"};
    Name gate{"gate"}, time{"time"}, amp1_times{"amp1_times"}, duration_times{"duration_times"};
    Name gate1{"gate1"}, gate2{"gate2"}, duration{"duration"};
    // circuit texts
    Name X{"X"}, I{"I"}, X2{"X/2"}, Y2{"Y/2"}, mY2{"-Y/2"}, mY{"-Y"}, Rz{"Rz"}, ZX{"ZX"}, Barrier{"Barrier"};
    Name Measure{"Measure"}, Delay{"Delay"}, with{"with"}, type{"type"}, p_duration{"param:duration"};
    // ZX_tomo_others builds its own text of this form from the parameter's name, "param:" followed
    // by the name, so both tomographies write clauses with the same kind of key.
    Name p_amp1{"param:amp1"}, p_global_phase{"param:global_phase"};
    // values
    Name zz_title{"ZZ Ramsey"}, amp1_title{"ZX Tomo Amp1"}, params{"params"}, default_{"default"};
    Name population{"population"}, target{"target"}, control{"control"}, A{"A"}, linear{"linear"};
    // pieces of configuration keys
    Name underscore{"_"}, dot{"."}, zx_prefix{"gate.ZX."}, phase_suffix{".params.global_phase"};
    // Joined with a pair name and a section, these give the full key: "gate.ZX." + "Q1_Q2" + "." +
    // "params" + ".amp1" is "gate.ZX.Q1_Q2.params.amp1". The pieces carry their own dots, so the
    // callers add a dot only around a section that comes from an argument.
    Name s_amp1{".amp1"}, s_duration{".duration"}, s_params_duration{".params.duration"}, s_params_dot{".params."};
};
const Names& names() { return velmora::once<Names>(); }

// Default values and the module's default lists, made once at load and kept for the process.
struct Consts {
    // accept() puts a default in place without converting it, while the builders read number
    // parameters with PyFloat_AS_DOUBLE, which does no check. A default for a Kind::Number
    // parameter must therefore be a float here: 10.0, not 10.
    py::object delay = py::float_(5e-8), length = py::float_(10.0), step = py::float_(0.1), step_n = py::float_(1.0);
    py::object i0 = py::int_(0), i1 = py::int_(1), i2 = py::int_(2), i10 = py::int_(10), i13 = py::int_(13);
    py::object i101 = py::int_(101);
    // These stay empty until build() fills them. The two gate lists go out into specifications and
    // are copied first by gate_list; the two multi lists are only searched for a parameter name,
    // so they are used as they are.
    py::object gate1, gate2, tomo_multi, seq_multi;  // ["I", "X"], ["-Y/2", "X/2", "I"], ["amp2"], ["amp1", "amp2"]
};
// Null until build() has run, and every default in this module is read through it. It is a plain
// pointer that is not deleted, so no destructor drops Python references after the interpreter has
// shut down.
Consts* consts = nullptr;

// Each of these remembers the function that build() defined under its name. A caller fetches the
// present global with current() and asks is() whether it is still that function: if so, the C++
// code is called directly, otherwise the replacement is called as Python would call it, with
// keywords.
velmora::Original own_zz_circuit("_ZZ_circuit");
velmora::Original own_readout_list("_zx_readout_list");
velmora::Original own_seq_circuit("_zx_seq_circuit");

// Both texts serve two places: checked_readout uses them when a specification is built, and the
// circuit code uses them in a ValueError when a circuit is made.
const char* const kIllegalReadout = "Illegal readout type in generate a zx circuit";
const char* const kIllegalSeq = "Illegal sequency type in generate a zx circuit";

// ---------------------------------------------------------------------------------------------
// Small helpers

py::object kernel_get(py::handle module, py::handle key) {
    // Most configuration is read while a specification is built, but the D sequence calls this
    // while making a circuit, so there it sees the value configured at that moment.
    return experiment::config_get(module, names().kernel, names().get, key);
}

// The temporary that owns the numpy module lives to the end of the full expression, so the pointer
// taken from it stays valid during the attribute lookup.
py::object np_attr(py::handle module, const Name& name) {
    return steal(PyObject_GetAttr(global(module, names().np).ptr(), name.ptr()));
}

// The pair name: the text forms of control and target joined by "_".
py::object pair_name(py::handle pair) {
    // join() reads the internals of its parts without a check, so both members pass through
    // text_of first. The pair ("Q1", "Q2") gives "Q1_Q2", and a pair of integers (1, 2) gives
    // "1_2". These names serve as configuration key parts, as sweep names and as keywords of the
    // circuit builder, so their form must stay the same in all three.
    py::object control = experiment::text_of(experiment::item_at(pair, 0));
    py::object target = experiment::text_of(experiment::item_at(pair, 1));
    return experiment::join({control, names().underscore, target});
}

// Every member of every pair, in order: (control, target, control, target, ...).
py::object all_members(py::handle qubits) {
    // The members are gathered in a list because the pair list may change during the walk, when a
    // pair's own indexing runs caller code, so the final size is not known beforehand. A qubit
    // shared by two pairs is kept twice: [(a, b), (b, c)] gives (a, b, b, c).
    py::object members = steal(PyList_New(0));
    for_each(qubits, [&](py::handle p) {
        append(members, experiment::item_at(p, 0));
        append(members, experiment::item_at(p, 1));
    });
    return steal(PyList_AsTuple(members.ptr()));
}

bool text_is(py::handle text, const char* value) { return PyUnicode_CompareWithASCIIString(text.ptr(), value) == 0; }

// a / b and a * b as the interpreter computes them; exact floats directly.
py::object divide(py::handle a, py::handle b) {
    // A zero divisor is left to the general path, which raises ZeroDivisionError for floats where
    // the C++ division would quietly give an infinity. Float subclasses, numpy scalars among them,
    // also take that path and keep their own result type.
    if (PyFloat_CheckExact(a.ptr()) && PyFloat_CheckExact(b.ptr()) && PyFloat_AS_DOUBLE(b.ptr()) != 0.0)
        return steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(a.ptr()) / PyFloat_AS_DOUBLE(b.ptr())));
    return steal(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

py::object multiply(py::handle a, py::handle b) {
    // The exact type test keeps integers off this path, so 4 * 2 still gives the integer 8 and not
    // 8.0, and arrays are multiplied element by element.
    if (PyFloat_CheckExact(a.ptr()) && PyFloat_CheckExact(b.ptr()))
        return steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(a.ptr()) * PyFloat_AS_DOUBLE(b.ptr())));
    return steal(PyNumber_Multiply(a.ptr(), b.ptr()));
}

// `obj.feed(values, store=True)`.
py::object feed_step(py::handle step, py::handle values) {
    // The lambda runs on the first call only. If it throws, the static counts as not initialised
    // and the next call tries again, so a failed allocation does not leave a null behind.
    static PyObject* kwnames = [] {
        PyObject* t = PyTuple_Pack(1, names().store.ptr());
        if (!t) velmora::throw_current();
        return t;  // kept for the life of the process
    }();
    // The count of 2 passed below covers the object itself and `values`; the True after them is
    // matched with the one name in kwnames and so arrives as store=True. Adding a keyword means
    // extending both the names and this array, in the same order.
    PyObject* args[] = {step.ptr(), values.ptr(), Py_True};
    return steal(PyObject_VectorcallMethod(names().feed.ptr(), args, 2, kwnames));
}

// Whether `values == 0` holds anywhere (an array answers element by element).
bool holds_zero(py::handle values) {
    // A plain bool is taken as the answer. Anything else is expected to be an array of comparison
    // results and is asked through its any() method, because the truth of an array with several
    // elements is an error in numpy.
    py::object eq = compare(values, consts->i0, Py_EQ);
    if (PyBool_Check(eq.ptr())) return eq.ptr() == Py_True;
    return truthy(call_method(eq, names().any));
}

// The duration factors of a tomography: numpy's arange(step, length + step, step), less a last
// factor that the range's rounding put at (or past) its end.
py::object duration_factors(py::handle module, py::handle length, py::handle step) {
    // Both values are read without a type check, which holds because accept() has made them exact
    // floats. arange leaves out its end, so the end is set one step past length: length 1.0 and
    // step 0.1 give an end of 1.1 and the factors 0.1, 0.2, up to 1.0.
    const double s = PyFloat_AS_DOUBLE(step.ptr());
    const double end = PyFloat_AS_DOUBLE(length.ptr()) + s;
    py::object end_obj = steal(PyFloat_FromDouble(end));
    py::object arange = np_attr(module, names().arange);
    py::object factors = steal(PyObject_CallFunctionObjArgs(arange.ptr(), step.ptr(), end_obj.ptr(), step.ptr(), nullptr));
    const Py_ssize_t count = PyObject_Length(factors.ptr());
    if (count < 0) velmora::throw_current();
    Py_ssize_t keep = count;
    while (keep > 0) {
        py::object f = steal(PySequence_GetItem(factors.ptr(), keep - 1));
        const double v = velmora::as_double(f);
        // The distance to the end is measured in steps, so the tolerance does not depend on the
        // size of the step. The wanted last factor lies about one step before the end and gives
        // roughly 1, which stops the loop; a surplus factor near 1.1 in the example above gives
        // roughly 0 and is dropped.
        if ((end - v) / s > 1e-9) break;
        --keep;
    }
    // With nothing to drop, the array goes back as numpy made it; otherwise a slice of it does, so
    // the result has the same type either way.
    if (keep == count) return factors;
    return steal(PySequence_GetSlice(factors.ptr(), 0, keep));
}

// numpy's arange(step_n, max_n + 1, step_n), every value a whole repetition count.
py::object repetition_counts(py::handle module, py::handle step_n, py::handle max_n) {
    // Adding 1 makes max_n itself reachable, since arange excludes its stop. With max_n 10, step_n
    // 1.0 gives 1.0 to 10.0 and step_n 3.0 gives 3.0, 6.0, 9.0.
    py::object stop = steal(PyNumber_Add(max_n.ptr(), consts->i1.ptr()));
    py::object arange = np_attr(module, names().arange);
    py::object counts = steal(PyObject_CallFunctionObjArgs(arange.ptr(), step_n.ptr(), stop.ptr(), step_n.ptr(), nullptr));
    // The list is made for the check alone, because for_each walks exact lists and the message
    // should show plain numbers. The array is what goes into the sweep, so its values are still
    // floats there, and whole_count turns them into integers when a circuit is built.
    py::object values = call_method(counts, names().tolist);
    for_each(values, [&](py::handle v) {
        const double x = velmora::as_double(v);
        // The test for finite values is needed beside the floor test, since an infinity equals its
        // own floor. A step_n of 0.5 fails at its first value, 0.5, before any specification is
        // returned.
        if (!std::isfinite(x) || x != std::floor(x)) {
            PyErr_Format(PyExc_ValueError, "Repetition counts must be whole numbers: step_n %R gives %R", step_n.ptr(),
                         v.ptr());
            velmora::throw_current();
        }
    });
    return counts;
}

// The scanner's value of the repetition count as the integer count it stands for.
py::object whole_count(py::handle n) {
    // The sweep delivers floats such as 3.0, while _zx_seq_circuit accepts only an exact int for
    // n, so this conversion must come before it. A bool is not an exact int and goes through the
    // double as well, True becoming 1.
    if (PyLong_CheckExact(n.ptr())) return borrow(n);
    const double x = velmora::as_double(n);
    if (!std::isfinite(x) || x != std::floor(x)) {
        PyErr_Format(PyExc_ValueError, "The repetition count must be a whole number, not %R", n.ptr());
        velmora::throw_current();
    }
    // A finite whole double converts exactly here, however large. Whether the count fits a circuit
    // is tested later, in seq_circuit.
    return steal(PyLong_FromDouble(x));
}

// The gate lists of a tomography: the caller's own list, or a new copy of the default.
py::object gate_list(py::handle given, const py::object& fallback) {
    // A null handle means the argument was left out. The default is copied because the list ends
    // up inside the returned specification, where a caller may edit it, and that must not alter
    // the default of later calls. A list the caller passed is handed on as the same object.
    if (given) return borrow(given);
    return steal(PyList_GetSlice(fallback.ptr(), 0, PyList_GET_SIZE(fallback.ptr())));
}

// ---------------------------------------------------------------------------------------------
// The readout-type rule

py::object readout_list_of(py::handle qubits, py::handle readout) {
    // The rule is settled before the walk, so an illegal text raises even when there are no pairs.
    // The last branch leaves by exception, which is why `which` has a value wherever it is read
    // below.
    enum { Both, Target, Control } which;
    if (text_is(readout, "both")) which = Both;
    else if (text_is(readout, "target")) which = Target;
    else if (text_is(readout, "control")) which = Control;
    else velmora::raise(PyExc_ValueError, kIllegalReadout);
    py::object out = steal(PyList_New(0));
    for_each(qubits, [&](py::handle p) {
        // Both conditions hold for Both, so the control comes first and the target second within
        // each pair. For [(a, b), (c, d)], "both" gives [a, b, c, d], "target" gives [b, d] and
        // "control" gives [a, c]. The position in this list becomes the measurement index, and
        // repeated qubits are kept.
        if (which != Target) append(out, experiment::item_at(p, 0));
        if (which != Control) append(out, experiment::item_at(p, 1));
    });
    return out;
}

const Signature<2> readout_sig{"_zx_readout_list", {"qubits", "readout"}, 1, 2, false, true};

// _zx_readout_list(qubits, readout="target", **kw)
py::object zx_readout_list(const Call& call) {
    // Keywords beyond the two parameters are accepted and not read. The tomography builders pass
    // along all their extra keywords, so ones that mean nothing here must not raise.
    auto v = accept(call.parse(readout_sig), readout_sig, {Kind::List, Kind::Text}, {Py_None, names().target});
    return readout_list_of(v[0], v[1]);
}

// The readout list a replaced readout rule answered, as a list to walk (any iterable will do).
py::object as_list(py::object readout) {
    // The code that closes a circuit uses the unchecked list macros, so anything but an exact list
    // is copied into one. An exact list is passed through uncopied, and later changes to it show
    // in the circuits.
    if (PyList_CheckExact(readout.ptr())) return readout;
    return steal(PySequence_List(readout.ptr()));
}

// `_zx_readout_list(qubits=qubits, **extra)` through the module's current global.
py::object readout_via_global(py::handle module, py::handle qubits, py::handle extra) {
    // A replaced function receives all the extra keywords, as a Python call would pass them. The
    // module's own function needs only "readout" from them, so that one is picked out and the call
    // through the interpreter is skipped.
    py::object f = own_readout_list.current(module);
    if (!own_readout_list.is(f)) return as_list(experiment::call_kw_extra(f, {{&names().qubits, qubits}}, extra));
    PyObject* readout = PyDict_GetItemWithError(extra.ptr(), names().readout.ptr());
    // The lookup gives null both for a missing key and for an error, and only the pending
    // exception tells them apart. A missing key is fine and leads to the default "target".
    if (!readout && PyErr_Occurred()) velmora::throw_current();
    // The direct path does not go through accept(), so the type test that accept() would make is
    // repeated here. Without it, text_is would be handed an object that may not be text.
    if (readout) velmora::check_type(readout, &PyUnicode_Type, "readout");
    return readout_list_of(qubits, readout ? py::handle(readout) : py::handle(names().target));
}

// ---------------------------------------------------------------------------------------------
// ZZ Ramsey

py::object zz_circuits(py::handle qubit, py::handle neighbors, py::handle delay) {
    const Names& k = names();
    // The copy fixes the neighbours for the whole build, so the sizes worked out from `count` stay
    // right even if the caller's list changes.
    py::tuple nb = snapshot(neighbors);
    const Py_ssize_t count = PyTuple_GET_SIZE(nb.ptr());
    // There are 2 to the power `count` circuits, and this bound keeps the shift below within
    // Py_ssize_t. It is reported as a MemoryError because so long a list could not be allocated
    // anyway.
    if (count >= 62) {
        PyErr_NoMemory();
        velmora::throw_current();
    }
    py::object members = steal(PyTuple_New(count + 1));
    // PyTuple_SET_ITEM takes over one reference, so a borrowed item is first owned and then
    // released into the slot. The same pattern fills the lists and tuples further down.
    PyTuple_SET_ITEM(members.ptr(), 0, borrow(qubit).release().ptr());
    std::vector<py::object> excited, ground;
    for (Py_ssize_t j = 0; j < count; ++j) {
        py::handle q = PyTuple_GET_ITEM(nb.ptr(), j);
        PyTuple_SET_ITEM(members.ptr(), j + 1, borrow(q).release().ptr());
        // Each neighbour's two possible gates are made once and shared by all the circuits.
        // Sharing works because tuples cannot change; the circuits themselves are separate lists.
        excited.push_back(tuple(k.X, q));
        ground.push_back(tuple(k.I, q));
    }
    py::object barrier = tuple(k.Barrier, members);
    py::object wait = tuple(tuple(k.Delay, delay), qubit);
    const Py_ssize_t states = Py_ssize_t(1) << count;
    py::object out = steal(PyList_New(states));
    for (Py_ssize_t i = 0; i < states; ++i) {
        // A circuit holds one gate for each neighbour, then the barrier, the delay on the qubit,
        // and the barrier again, hence count + 3 slots. Both barriers are the same tuple object.
        py::object circuit = steal(PyList_New(count + 3));
        for (Py_ssize_t j = 0; j < count; ++j) {
            // Bit j of i says whether neighbour j is excited. With two neighbours the circuits
            // begin with I I, X I, I X and X X, for i from 0 to 3. With no neighbours there is one
            // circuit, made of the barriers and the delay.
            const py::object& e = (i >> j) & 1 ? excited[j] : ground[j];
            PyList_SET_ITEM(circuit.ptr(), j, borrow(e).release().ptr());
        }
        PyList_SET_ITEM(circuit.ptr(), count, borrow(barrier).release().ptr());
        PyList_SET_ITEM(circuit.ptr(), count + 1, borrow(wait).release().ptr());
        PyList_SET_ITEM(circuit.ptr(), count + 2, borrow(barrier).release().ptr());
        PyList_SET_ITEM(out.ptr(), i, circuit.release().ptr());
    }
    return out;
}

const Signature<3> zz_circuit_sig{"_ZZ_circuit", {"qubit", "neighbors", "delay"}, 2, 3, false, true};

// Both the Python entry point and the direct call from ZZRamsey come through here, so they check
// types alike. A null third handle means no delay was given and selects 5e-8.
py::object zz_checked(const experiment::Given<3>& given) {
    auto v = accept(given, zz_circuit_sig, {Kind::Text, Kind::List, Kind::Number}, {Py_None, Py_None, consts->delay});
    return zz_circuits(v[0], v[1], v[2]);
}

// _ZZ_circuit(qubit, neighbors, delay=5e-08, **kw)
py::object ZZ_circuit(const Call& call) { return zz_checked(call.parse(zz_circuit_sig)); }

// The circuit builder of ZZRamsey: self = (qubit, rotate, Ramsey).
py::object zz_ramsey_circuit(const Call& call) {
    static const Signature<2> sig{"circuit", {"gate", "time"}};
    auto a = call.parse(sig);
    const Names& k = names();
    py::handle qubit = PyTuple_GET_ITEM(call.self, 0), rotate = PyTuple_GET_ITEM(call.self, 1);
    py::handle ramsey = PyTuple_GET_ITEM(call.self, 2);
    // The incoming gate list is one of the swept preparations and is used again with other times,
    // so the circuit is built in a fresh copy.
    py::object out = steal(PySequence_List(a[0].ptr()));
    py::object fragment = experiment::call_kw(ramsey, {{&k.qubit, qubit}, {&k.t, a[1]}, {&k.f, rotate}});
    // The concatenation extends `out` in place and answers with that same list, so `joined` merely
    // holds a second reference. As with += on a list, the fragment may be any iterable.
    py::object joined = steal(PySequence_InPlaceConcat(out.ptr(), fragment.ptr()));
    // Only `qubit` is read out, which is why the measurement index is fixed at 0; the neighbours
    // are prepared but not measured.
    append(out, tuple(tuple(k.Measure, consts->i0), qubit));
    return out;
}

const Signature<6> zz_ramsey_sig{
    "ZZRamsey", {"qubit", "neighbors", "rotate", "time_length", "points_in_one_period", "signal"}, 4, 6, false, true};

// ZZRamsey(qubit, neighbors, rotate, time_length, points_in_one_period=10, signal='population', **kw)
py::object ZZRamsey(const Call& call) {
    const Names& k = names();
    auto v = accept(call.parse(zz_ramsey_sig), zz_ramsey_sig,
                    {Kind::Text, Kind::List, Kind::Number, Kind::Number, Kind::Integer, Kind::Text},
                    {Py_None, Py_None, Py_None, Py_None, consts->i10, k.population});
    py::dict extra = call.varkw(zz_ramsey_sig);
    // accept() has converted both numbers to floats, so they can be read directly. A negative
    // `rotate` is allowed: its sign reaches the Ramsey call, while the number of delays depends on
    // its size alone.
    const double rotate = PyFloat_AS_DOUBLE(v[2].ptr()), length = PyFloat_AS_DOUBLE(v[3].ptr());
    if (length < 0) {
        PyErr_Format(PyExc_ValueError, "time_length must not be negative, got %R", v[3].ptr());
        velmora::throw_current();
    }
    py::object ramsey = velmora::import_from(call.self, "tidemark.quantum", "Ramsey");

    // A new list is started from the qubit and extended by the neighbours, so the caller's
    // neighbour list is left as it was. The result [qubit, neighbour, ...] is the specification's
    // list of qubits.
    py::object members = steal(PyList_New(1));
    PyList_SET_ITEM(members.ptr(), 0, borrow(v[0]).release().ptr());
    py::object joined = steal(PySequence_InPlaceConcat(members.ptr(), v[1].ptr()));
    py::object init = experiment::dict({{k.name, k.zz_title}, {k.qubits, members}, {k.signal, v[5]}});

    py::object f = own_zz_circuit.current(call.self);
    py::object gates;
    if (own_zz_circuit.is(f)) {
        // On the direct path `delay` is the one extra keyword that matters. Null without a pending
        // error means it was not given, and zz_checked then supplies the default.
        PyObject* delay = PyDict_GetItemWithError(extra.ptr(), k.delay.ptr());
        if (!delay && PyErr_Occurred()) velmora::throw_current();
        gates = zz_checked({v[0], v[1], delay});
    } else {
        gates = experiment::call_kw_extra(f, {{&k.qubit, v[0]}, {&k.neighbors, v[1]}}, extra);
    }

    // R = round(time_length * |rotate| * points_in_one_period), halves to even; R + 1 delays.
    py::object product = steal(PyFloat_FromDouble(length * std::fabs(rotate)));
    // For time_length 2e-6, rotate -1.5e6 and 10 points in a period, the product is 3 periods
    // times 10, so R is 30 and linspace gives 31 delays from 0 to 2e-6. A time_length of 0 gives R
    // = 0 and the single delay 0.
    product = steal(PyNumber_Multiply(product.ptr(), v[4].ptr()));
    // Python's own __round__ without digits returns an int, which linspace needs as its number of
    // points, and the sum with 1 stays an int.
    py::object rounded = call_method(product, k.round);
    py::object points = steal(PyNumber_Add(rounded.ptr(), consts->i1.ptr()));
    py::object linspace = np_attr(call.self, k.linspace);
    py::object times =
        steal(PyObject_CallFunctionObjArgs(linspace.ptr(), consts->i0.ptr(), v[3].ptr(), points.ptr(), nullptr));

    // The order of this tuple is what zz_ramsey_circuit reads back by position. The Ramsey
    // function is captured here, so the circuits use the one imported when the specification was
    // built.
    py::object builder = velmora::closure<zz_ramsey_circuit>(call.self, "ZZRamsey.<locals>.circuit",
                                                             py::make_tuple(v[0], v[2], ramsey), "circuit(gate, time)\n--\n\n");
    return experiment::dict({{k.init, init},
                             {k.sweep_setting, experiment::dict({{k.gate, gates}, {k.time, times}})},
                             {k.sweep_addition, experiment::dict({{k.circuit, builder}})}});
}

// ---------------------------------------------------------------------------------------------
// Tomographies

// The ZX entry of one pair in a tomography circuit.
py::object zx_entry(py::handle pair, py::handle clause) { return tuple(tuple(names().ZX, clause), pair); }

// Steps 1 to 4 of both tomography circuits around the pairs' ZX entries.
template <class ZxClause>
py::object tomography_circuit(py::handle qubits, py::handle readout, py::handle g1, py::handle g2, ZxClause&& clause) {
    const Names& k = names();
    py::object out = steal(PyList_New(0));
    for_each(qubits, [&](py::handle p) { append(out, tuple(g1, experiment::item_at(p, 0))); });
    for_each(qubits, [&](py::handle p) { append(out, zx_entry(p, clause(p))); });
    for_each(qubits, [&](py::handle p) { append(out, tuple(g2, experiment::item_at(p, 1))); });
    experiment::readout_tail(out, k.Barrier, k.Measure, all_members(qubits), readout);
    return out;
}

// Closures of ZX_tomo_amp1: self = (qubits, ratio, amp1, readout, ("type", default_type), known),
// ratio[p] being the configured duration x amp1 over amp1. `known` holds, while every pair is a
// tuple, what the pairs give at build time: ((pair, control, target, ratio, amp1) for each pair, the
// barrier's members, the readout list's items, the closing entries (the barrier and the
// measurements)); a call whose pair list still holds those very pairs reads it instead of looking
// each pair up (the dicts are the closures' own and never change), and one whose readout list still
// holds those very qubits reuses the closing entries (tuples never change). Otherwise None.
py::object amp1_known(py::handle qubits, py::handle ratio, py::handle amp1, py::handle readout) {
    py::tuple pairs = snapshot(qubits);
    const Py_ssize_t count = PyTuple_GET_SIZE(pairs.ptr());
    py::object rows = steal(PyTuple_New(count));
    py::object members = steal(PyTuple_New(2 * count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::handle p = PyTuple_GET_ITEM(pairs.ptr(), i);
        // Only exact tuples qualify, because later calls recognise a pair by its address. A tuple
        // at the same address still has the same members, whereas a list could have been edited in
        // the meantime. One unsuitable pair turns the shortcut off for all of them.
        if (!PyTuple_CheckExact(p.ptr()) || PyTuple_GET_SIZE(p.ptr()) < 2) return py::none();
        py::handle control = PyTuple_GET_ITEM(p.ptr(), 0), target = PyTuple_GET_ITEM(p.ptr(), 1);
        // The slots of a row are read by number elsewhere: 0 is the pair, 1 the control, 2 the
        // target, 3 the ratio and 4 the amp1 value.
        PyTuple_SET_ITEM(rows.ptr(), i, tuple(p, control, target, get_item(ratio, p), get_item(amp1, p)).release().ptr());
        PyTuple_SET_ITEM(members.ptr(), 2 * i, borrow(control).release().ptr());
        PyTuple_SET_ITEM(members.ptr(), 2 * i + 1, borrow(target).release().ptr());
    }
    py::tuple read = snapshot(readout);
    return tuple(rows, members, read, experiment::closing_entries(names().Barrier, names().Measure, members, read));
}

// The rows of `known` when the pair list still holds exactly its pairs, else null.
PyObject* known_rows(py::handle qubits, py::handle known) {
    if (known.is_none()) return nullptr;
    PyObject* rows = PyTuple_GET_ITEM(known.ptr(), 0);
    const Py_ssize_t count = PyTuple_GET_SIZE(rows);
    // The length is compared first so that the loop cannot read past the list. Comparing addresses
    // runs no caller code, so the list cannot change between this test and the loop. Two empty
    // lists match and give the empty rows tuple, not null; the result is borrowed from the
    // closure's captured tuple.
    if (PyList_GET_SIZE(qubits.ptr()) != count) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyList_GET_ITEM(qubits.ptr(), i) != PyTuple_GET_ITEM(PyTuple_GET_ITEM(rows, i), 0)) return nullptr;
    }
    return rows;
}

py::object amp1_durations(py::handle self, py::handle a, py::handle d) {
    py::handle qubits = PyTuple_GET_ITEM(self.ptr(), 0), ratio = PyTuple_GET_ITEM(self.ptr(), 1);
    // Once the rows are accepted, the loop reads them and not the pair list, because the
    // arithmetic may run caller code that changes that list. The other branch looks the ratio up
    // by pair and walks the list as it is at each step.
    if (PyObject* rows = known_rows(qubits, PyTuple_GET_ITEM(self.ptr(), 5))) {
        const Py_ssize_t count = PyTuple_GET_SIZE(rows);
        py::object out = steal(PyList_New(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            py::handle r = PyTuple_GET_ITEM(PyTuple_GET_ITEM(rows, i), 3);
            // The pulse gets shorter as its amplitude factor grows. With a configured duration of
            // 2e-7, factor a = 2 and time factor d = 3, the duration is 2e-7 / 2 * 3 = 3e-7.
            PyList_SET_ITEM(out.ptr(), i, multiply(divide(r, a), d).release().ptr());
        }
        return out;
    }
    py::object out = steal(PyList_New(0));
    for_each(qubits, [&](py::handle p) { append(out, multiply(divide(get_item(ratio, p), a), d)); });
    return out;
}

py::object amp1_feed(const Call& call) {
    static const Signature<2> sig{"feed", {"ignored", "step"}};
    auto a = call.parse(sig);
    const Names& k = names();
    // The step's kwds hold the sweep values of the present step. The durations computed from them
    // are stored under "duration", one for each pair in list order, so the stored data has the
    // real pulse lengths beside the bare factors.
    py::object kwds = steal(PyObject_GetAttr(a[1].ptr(), k.kwds.ptr()));
    py::object amp = get_item(kwds, k.amp1_times), times = get_item(kwds, k.duration_times);
    py::object values = experiment::dict({{k.duration, amp1_durations(call.self, amp, times)}});
    return feed_step(a[1], values);
}

py::object amp1_clause(py::handle type, py::handle ratio, py::handle amp1, py::handle a, py::handle d) {
    const Names& k = names();
    // The division comes before the multiplication, just as in amp1_durations, so the duration in
    // the circuit and the one stored by the feed are the same number to the last bit. Keep the two
    // formulas alike.
    py::object duration = multiply(divide(ratio, a), d);
    // With a configured amp1 of 0.5 and a factor of 2 the amplitude is 1.0, while the duration is
    // halved by the same factor. Their product thus follows the time factor alone.
    py::object amplitude = multiply(amp1, a);
    return tuple(k.with, type, tuple(k.p_duration, duration), tuple(k.p_amp1, amplitude));
}

py::object amp1_circuit(const Call& call) {
    static const Signature<4> sig{"circuit", {"amp1_times", "duration_times", "gate1", "gate2"}};
    auto a = call.parse(sig);
    py::handle self = call.self;
    py::handle qubits = PyTuple_GET_ITEM(self.ptr(), 0), ratio = PyTuple_GET_ITEM(self.ptr(), 1);
    py::handle amp1 = PyTuple_GET_ITEM(self.ptr(), 2), readout = PyTuple_GET_ITEM(self.ptr(), 3);
    py::handle type = PyTuple_GET_ITEM(self.ptr(), 4), known = PyTuple_GET_ITEM(self.ptr(), 5);
    PyObject* rows = known_rows(qubits, known);
    // This is the general path, taken when the pairs were not all tuples at build time or when the
    // pair list has changed since. It looks up each pair's values in the captured dicts, and a
    // pair added later without an entry there makes the lookup fail.
    if (!rows) {
        return tomography_circuit(qubits, readout, a[2], a[3], [&](py::handle p) {
            return amp1_clause(type, get_item(ratio, p), get_item(amp1, p), a[0], a[1]);
        });
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(rows);
    // The entries are collected here first because the arithmetic can raise or run caller code.
    // The result list is allocated afterwards, when its exact size is known and nothing but
    // filling remains.
    std::vector<py::object> entries(static_cast<std::size_t>(3 * count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* row = PyTuple_GET_ITEM(rows, i);
        // The three layers lie one after another, each `count` long. With two pairs the gate1
        // entries take places 0 and 1, the ZX entries 2 and 3, and the gate2 entries 4 and 5.
        const auto at = static_cast<std::size_t>(i), n = static_cast<std::size_t>(count);
        entries[at] = tuple(a[2], PyTuple_GET_ITEM(row, 1));
        py::object clause = amp1_clause(type, PyTuple_GET_ITEM(row, 3), PyTuple_GET_ITEM(row, 4), a[0], a[1]);
        entries[n + at] = zx_entry(PyTuple_GET_ITEM(row, 0), clause);
        entries[2 * n + at] = tuple(a[3], PyTuple_GET_ITEM(row, 2));
    }
    // The closing entries of the readout list as it is now (caller code run by the arithmetic may
    // have changed it): those made at build time while it holds the same qubits.
    py::object tail = experiment::same_items(readout, PyTuple_GET_ITEM(known.ptr(), 2))
                          ? borrow(PyTuple_GET_ITEM(known.ptr(), 3))
                          : experiment::closing_entries(names().Barrier, names().Measure,
                                                        PyTuple_GET_ITEM(known.ptr(), 1), snapshot(readout));
    const Py_ssize_t nt = PyTuple_GET_SIZE(tail.ptr());
    py::object out = steal(PyList_New(3 * count + nt));
    // The entries are new and owned by the vector, so their references are moved into the list.
    // Those of the tail may belong to the tuple made at build time and must be borrowed anew,
    // since later calls use them again.
    for (Py_ssize_t i = 0; i < 3 * count; ++i)
        PyList_SET_ITEM(out.ptr(), i, entries[static_cast<std::size_t>(i)].release().ptr());
    for (Py_ssize_t i = 0; i < nt; ++i)
        PyList_SET_ITEM(out.ptr(), 3 * count + i, borrow(PyTuple_GET_ITEM(tail.ptr(), i)).release().ptr());
    return out;
}

const Signature<11> amp1_sig{"ZX_tomo_amp1",
                             {"qubits", "st", "ed", "sweep_points", "mode", "tomo_time_length", "tomo_time_step",
                              "gate1", "gate2", "signal", "default_type"},
                             1, 11, false, true};

// ZX_tomo_amp1(qubits, st=None, ed=None, sweep_points=13, mode='linear', tomo_time_length=10.0,
//              tomo_time_step=0.1, gate1=['I', 'X'], gate2=['-Y/2', 'X/2', 'I'], signal='population',
//              default_type='default', **kw)
py::object ZX_tomo_amp1(const Call& call) {
    const Names& k = names();
    auto given = call.parse(amp1_sig);
    auto v = accept(given, amp1_sig,
                    {Kind::List, Kind::FloatOrNone, Kind::FloatOrNone, Kind::Integer, Kind::Text, Kind::Number,
                     Kind::Number, Kind::List, Kind::List, Kind::Text, Kind::Text},
                    {Py_None, Py_None, Py_None, consts->i13, k.linear, consts->length, consts->step, consts->gate1,
                     consts->gate2, k.population, k.default_});
    py::dict extra = call.varkw(amp1_sig);
    py::handle qubits = v[0];
    // "default" stands for the section "params"; any other text is itself the section name. The
    // clause in the circuit still carries the type as the caller gave it, so "default" appears
    // there unchanged.
    py::handle section = text_is(v[10], "default") ? py::handle(k.params) : py::handle(v[10]);

    // Both dicts use the pair itself as key, so pairs must be hashable. A pair listed twice has
    // one entry, which serves both places.
    py::object amp1 = steal(PyDict_New()), strength = steal(PyDict_New());
    for_each(qubits, [&](py::handle p) {
        py::object key = experiment::join({k.zx_prefix, pair_name(p), k.dot, section, k.s_amp1});
        set_item(amp1, p, kernel_get(call.self, key));
    });
    // This is a second walk, so all amp1 values are read before the first duration is. An amp1
    // missing from the configuration therefore shows up before any duration is asked for.
    for_each(qubits, [&](py::handle p) {
        py::object key = experiment::join({k.zx_prefix, pair_name(p), k.dot, section, k.s_duration});
        py::object duration = kernel_get(call.self, key);
        // The product kept constant over the sweep: duration 2e-7 and amp1 0.5 give 1e-7. Dividing
        // it by amp1 again below gives the ratio, which each swept factor then divides.
        set_item(strength, p, multiply(duration, get_item(amp1, p)));
    });
    // A zero amp1 leaves nothing to keep the amplitude-duration product with.
    for_each(qubits, [&](py::handle p) {
        if (equal(get_item(amp1, p), consts->i0)) {
            PyErr_Format(PyExc_ValueError, "Configured amp1 of %U is 0: the ZX tomography cannot keep its duration x amp1",
                         pair_name(p).ptr());
            velmora::throw_current();
        }
    });
    py::object ratio = steal(PyDict_New());
    // The keys are copied before the loop because the division may run caller code, and walking a
    // fixed tuple does not depend on the dict staying still.
    py::tuple pairs = snapshot(steal(PyDict_Keys(strength.ptr())));
    for (py::handle p : pairs) set_item(ratio, p, divide(get_item(strength, p), get_item(amp1, p)));

    py::object readout = readout_via_global(call.self, qubits, extra);
    py::object spanlist = global(call.self, k.generate_spanlist);
    py::object factors = experiment::call_kw(
        spanlist, {{&k.st, v[1]}, {&k.ed, v[2]}, {&k.sweep_points, v[3]}, {&k.mode, v[4]}});
    // The test is made while the specification is built, because the factor is otherwise divided
    // by only when a step's circuit or feed runs, in the middle of a scan.
    if (holds_zero(factors)) velmora::raise(PyExc_ValueError, "An amp1 factor of 0 would make the ZX duration infinite");
    py::object durations = duration_factors(call.self, v[5], v[6]);
    // The raw arguments are passed, not the accepted ones, since only `given` still shows whether
    // a list was left out. accept() has already put the shared default list into `v`.
    py::object gate1 = gate_list(given[7], consts->gate1), gate2 = gate_list(given[8], consts->gate2);

    // Both closures share this one tuple and read it by position. The pair list in it is the
    // caller's own object, so later edits to it reach the circuits; known_rows is what notices
    // them.
    py::object captured =
        py::make_tuple(qubits, ratio, amp1, readout, tuple(k.type, v[10]), amp1_known(qubits, ratio, amp1, readout));
    py::object feed = velmora::closure<amp1_feed>(call.self, "ZX_tomo_amp1.<locals>.feed", captured,
                                                  "feed(ignored, step)\n--\n\n");
    py::object circuit = velmora::closure<amp1_circuit>(call.self, "ZX_tomo_amp1.<locals>.circuit", captured,
                                                        "circuit(amp1_times, duration_times, gate1, gate2)\n--\n\n");
    return experiment::dict(
        {{k.init, experiment::dict({{k.name, k.amp1_title}, {k.qubits, qubits}, {k.signal, v[9]}})},
         {k.setting, experiment::dict({{k.feed, feed}})},
         {k.sweep_setting, experiment::dict({{k.amp1_times, factors},
                                             {k.duration_times, durations},
                                             {k.gate1, gate1},
                                             {k.gate2, gate2}})},
         {k.sweep_addition, experiment::dict({{k.circuit, circuit}})}});
}

// Closures of ZX_tomo_others: self = (qubits, duration, readout, "param:" + name).
py::object others_durations(py::handle self, py::handle d) {
    py::handle qubits = PyTuple_GET_ITEM(self.ptr(), 0), duration = PyTuple_GET_ITEM(self.ptr(), 1);
    py::object out = steal(PyList_New(0));
    // Here the duration is only scaled by the time factor: a configured 2e-7 and a factor of 0.5
    // give 1e-7. The swept parameter does not enter, unlike in the amp1 tomography.
    for_each(qubits, [&](py::handle p) { append(out, multiply(get_item(duration, p), d)); });
    return out;
}

py::object others_feed(const Call& call) {
    static const Signature<2> sig{"feed", {"ignored", "step"}};
    auto a = call.parse(sig);
    const Names& k = names();
    py::object kwds = steal(PyObject_GetAttr(a[1].ptr(), k.kwds.ptr()));
    py::object times = get_item(kwds, k.duration_times);
    // The stored durations come from the same product as in others_circuit, so the feed and the
    // circuit agree on the pulse length.
    return feed_step(a[1], experiment::dict({{k.duration, others_durations(call.self, times)}}));
}

const Signature<3> others_circuit_sig{"circuit", {"duration_times", "gate1", "gate2"}, 3, 3, false, true};

py::object others_circuit(const Call& call) {
    auto a = call.parse(others_circuit_sig);
    const Names& k = names();
    // The swept parameter's values arrive as extra keywords named after the pairs, such as Q1_Q2,
    // because their number depends on the pair list. This is why the signature has to let unknown
    // keywords through.
    py::dict kw = call.varkw(others_circuit_sig);
    py::handle self = call.self;
    py::handle duration = PyTuple_GET_ITEM(self.ptr(), 1), param = PyTuple_GET_ITEM(self.ptr(), 3);
    return tomography_circuit(PyTuple_GET_ITEM(self.ptr(), 0), PyTuple_GET_ITEM(self.ptr(), 2), a[1], a[2],
                              [&](py::handle p) {
                                  // The name is rebuilt from the pair and must equal the one put
                                  // into the sweep key by ZX_tomo_others. A pair without its
                                  // keyword makes the lookup fail.
                                  py::object value = get_item(kw, pair_name(p));
                                  py::object d = multiply(get_item(duration, p), a[0]);
                                  return tuple(k.with, tuple(k.p_duration, d), tuple(param, value));
                              });
}

const Signature<13> others_sig{"ZX_tomo_others",
                               {"qubits", "name", "st", "ed", "mode", "sweep_points", "tomo_time_length",
                                "tomo_time_step", "duration", "gate1", "gate2", "signal", "multi_param"},
                               2, 13, false, true};

// ZX_tomo_others(qubits, name, st=None, ed=None, mode='linear', sweep_points=13, tomo_time_length=10.0,
//                tomo_time_step=0.1, duration=None, gate1=['I', 'X'], gate2=['-Y/2', 'X/2', 'I'],
//                signal='population', multi_param=['amp2'], **kw)
py::object ZX_tomo_others(const Call& call) {
    const Names& k = names();
    auto given = call.parse(others_sig);
    auto v = accept(given, others_sig,
                    {Kind::List, Kind::Text, Kind::FloatOrNone, Kind::FloatOrNone, Kind::Text, Kind::Integer,
                     Kind::Number, Kind::Number, Kind::DictOrNone, Kind::List, Kind::List, Kind::Text, Kind::List},
                    {Py_None, Py_None, Py_None, Py_None, k.linear, consts->i13, consts->length, consts->step, Py_None,
                     consts->gate1, consts->gate2, k.population, consts->tomo_multi});
    py::dict extra = call.varkw(others_sig);
    py::handle qubits = v[0], name = v[1];

    py::object spanlist = global(call.self, k.generate_spanlist);
    py::object sweep = experiment::call_kw(
        spanlist, {{&k.st, v[2]}, {&k.ed, v[3]}, {&k.sweep_points, v[5]}, {&k.mode, v[4]}});
    // A dict passed by the caller is captured as it is, without a copy, so it needs an entry for
    // each pair, and later changes to it take effect in the circuits. Without one, the durations
    // are read from the "params" section of the configuration.
    py::object duration = borrow(v[8]);
    if (duration.is_none()) {
        duration = steal(PyDict_New());
        for_each(qubits, [&](py::handle p) {
            py::object key = experiment::join({k.zx_prefix, pair_name(p), k.s_params_duration});
            set_item(duration, p, kernel_get(call.self, key));
        });
    }
    py::object pair_names = steal(PyList_New(0)), pair_values = steal(PyList_New(0));
    for_each(qubits, [&](py::handle p) {
        py::object pn = pair_name(p);
        py::object key = experiment::join({k.zx_prefix, pn, k.s_params_dot, name});
        py::object value = kernel_get(call.self, key);
        // A parameter named in multi_param is swept by factors, any other by offsets. If the sweep
        // is an array of 0.9, 1.0 and 1.1, a configured amp2 of 0.2 gives 0.18, 0.2 and 0.22,
        // while a parameter configured as 0.3 and not listed gives 1.2, 1.3 and 1.4.
        const bool scaled = contains(v[12], name);
        append(pair_values, steal(scaled ? PyNumber_Multiply(sweep.ptr(), value.ptr())
                                         : PyNumber_Add(sweep.ptr(), value.ptr())));
        append(pair_names, pn);
    });
    py::object readout = readout_via_global(call.self, qubits, extra);
    py::object durations = duration_factors(call.self, v[6], v[7]);
    py::object gate1 = gate_list(given[9], consts->gate1), gate2 = gate_list(given[10], consts->gate2);

    py::object title = steal(PyUnicode_FromFormat("ZX Tomo %U", name.ptr()));
    py::object param = steal(PyUnicode_FromFormat("param:%U", name.ptr()));
    // others_circuit reads the readout at position 2 and the parameter text at position 3. The
    // amp1 closures use another layout, so the two kinds of captured tuple cannot be exchanged.
    py::object captured = py::make_tuple(qubits, duration, readout, param);
    py::object feed = velmora::closure<others_feed>(call.self, "ZX_tomo_others.<locals>.feed", captured,
                                                    "feed(ignored, step)\n--\n\n");
    py::object circuit = velmora::closure<others_circuit>(call.self, "ZX_tomo_others.<locals>.circuit", captured,
                                                          "circuit(duration_times, gate1, gate2, **kw)\n--\n\n");
    // The tuple of pair names is a single sweep key whose value is the tuple of their arrays.
    // Names and arrays were appended in the same walk, so equal positions belong to the same pair.
    py::object key = steal(PyList_AsTuple(pair_names.ptr()));
    py::object values = steal(PyList_AsTuple(pair_values.ptr()));
    return experiment::dict(
        {{k.init, experiment::dict({{k.name, title}, {k.qubits, qubits}, {k.signal, v[11]}})},
         {k.setting, experiment::dict({{k.feed, feed}})},
         {k.sweep_setting, experiment::dict({{key, values},
                                             {k.duration_times, durations},
                                             {k.gate1, gate1},
                                             {k.gate2, gate2}})},
         {k.sweep_addition, experiment::dict({{k.circuit, circuit}})}});
}

// ---------------------------------------------------------------------------------------------
// Pulse trains

struct PairParts {
    // The members are owned here, so they stay alive if the pair list changes while configuration
    // or numpy code runs during the build of a circuit.
    py::object pair, control, target;
};

// `_zx_readout_list(qubits=qubits, readout=readout)` through the module's current global.
py::object readout_of(py::handle module, py::handle qubits, py::handle readout) {
    // Unlike readout_via_global, this passes `readout` explicitly, because the pulse trains have
    // it as a parameter of their own and do not search the extra keywords for it.
    py::object f = own_readout_list.current(module);
    if (own_readout_list.is(f)) return readout_list_of(qubits, readout);
    return as_list(experiment::call_kw(f, {{&names().qubits, qubits}, {&names().readout, readout}}));
}

// The circuit of one pulse train (the types checked by the caller): the preparation, the pulse
// train (its block repeated as a whole), the closing gates, then the barrier and the readout.
py::object seq_circuit(py::handle module, py::handle qubits, py::handle seq, py::handle readout, py::handle n) {
    const Names& k = names();
    // The readout is worked out before the sequence letter is tested, so when both are illegal the
    // readout error is the one raised.
    py::object readout_list = readout_of(module, qubits, readout);
    int type = -1;
    if (PyUnicode_GET_LENGTH(seq.ptr()) == 1) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(seq.ptr(), 0);
        // The letters A to G become 0 to 6, the case labels below. Any other text, such as "H",
        // "AB" or an empty one, leaves -1 and raises.
        if (c >= 'A' && c <= 'G') type = static_cast<int>(c - 'A');
    }
    if (type < 0) velmora::raise(PyExc_ValueError, kIllegalSeq);

    std::vector<PairParts> pairs;
    pairs.reserve(static_cast<std::size_t>(PyList_GET_SIZE(qubits.ptr())));
    for_each(qubits, [&](py::handle p) {
        pairs.push_back({borrow(p), experiment::item_at(p, 0), experiment::item_at(p, 1)});
    });
    Py_ssize_t reps = PyNumber_AsSsize_t(n.ptr(), PyExc_OverflowError);
    // -1 is also a legal count, so only a pending exception marks a failed conversion. A count too
    // large for Py_ssize_t raises OverflowError and is not clipped.
    if (reps == -1 && PyErr_Occurred()) velmora::throw_current();
    if (type == 'G' - 'A') {
        // The limit is tested before doubling because signed overflow is undefined in C++. Only
        // `reps` is doubled; `n` keeps its value for the angle of the closing Rz.
        if (reps > std::numeric_limits<Py_ssize_t>::max() / 2) {
            PyErr_NoMemory();
            velmora::throw_current();
        }
        reps *= 2;
    }
    // A negative count gives an empty train, while the preparation, the closing gates and the
    // readout are still there.
    if (reps < 0) reps = 0;

    const std::size_t np_ = pairs.size();
    std::vector<py::object> prep, block, close;
    // Two entries for each pair is the most that one part holds, as in the preparation of B, the
    // block of D or the closing of G.
    prep.reserve(2 * np_);
    block.reserve(2 * np_);
    close.reserve(2 * np_);
    auto per_control = [&](std::vector<py::object>& into, const Name& gate) {
        for (const PairParts& p : pairs) into.push_back(tuple(gate, p.control));
    };
    auto per_target = [&](std::vector<py::object>& into, const Name& gate) {
        for (const PairParts& p : pairs) into.push_back(tuple(gate, p.target));
    };
    // One ZX for each pair forms a unit that is repeated as a whole, so two pairs with two
    // repetitions give ab, cd, ab, cd and not ab, ab, cd, cd.
    auto zx_block = [&] {
        for (const PairParts& p : pairs) block.push_back(tuple(k.ZX, p.pair));
    };
    switch (type) {
        // For one pair (a, b) and n = 2 this gives X/2 on b, ZX, ZX, the barrier and the readout.
        // B adds an X on the controls to it, and C adds a closing Y/2 on the targets.
        case 0:  // A
            per_target(prep, k.X2);
            zx_block();
            break;
        case 1:  // B
            per_control(prep, k.X);
            per_target(prep, k.X2);
            zx_block();
            break;
        case 2:  // C
            per_target(prep, k.X2);
            zx_block();
            per_target(close, k.Y2);
            break;
        case 3: {  // D: each pair's ZX, then the same with its global phase shifted by π
            per_control(prep, k.X);
            py::object pi = np_attr(module, k.pi);
            for (const PairParts& p : pairs) {
                py::object key = experiment::join({k.zx_prefix, experiment::text_of(p.control), k.underscore,
                                                   experiment::text_of(p.target), k.phase_suffix});
                // A configured phase of 0.5 becomes about 3.6416. It is read from the
                // configuration each time a circuit is built and goes into the entry as an
                // override, so the configuration itself is not written.
                py::object phase = steal(PyNumber_Add(kernel_get(module, key).ptr(), pi.ptr()));
                // The plain pulse and the shifted one follow each other for the same pair before
                // the next pair begins. One repetition of D therefore holds two ZX entries for
                // each pair, and n = 2 gives plain, shifted, plain, shifted.
                block.push_back(tuple(k.ZX, p.pair));
                block.push_back(tuple(tuple(k.ZX, tuple(k.with, tuple(k.p_global_phase, phase))), p.pair));
            }
            per_target(close, k.Y2);
            break;
        }
        case 4:  // E
            per_target(prep, k.Y2);
            zx_block();
            break;
        case 5:  // F
            per_control(prep, k.X);
            per_target(prep, k.X2);
            // The -Y on the target belongs to the block and so comes before each ZX of the train,
            // not just once. The closing -Y/2 is added once, after the last repetition.
            for (const PairParts& p : pairs) {
                block.push_back(tuple(k.mY, p.target));
                block.push_back(tuple(k.ZX, p.pair));
            }
            per_target(close, k.mY2);
            break;
        default: {  // G
            per_control(prep, k.X2);
            zx_block();
            py::object pi = np_attr(module, k.pi);
            // The angle is n times π over 2, with the n that was passed in and not the doubled
            // count: n = 1 means two ZX blocks and about 1.5708, n = 3 means six blocks and about
            // 4.7124.
            py::object angle = steal(PyNumber_Multiply(n.ptr(), pi.ptr()));
            angle = steal(PyNumber_TrueDivide(angle.ptr(), consts->i2.ptr()));
            py::object rz = tuple(k.Rz, angle);
            // The Rz entries for all the controls come first and the X/2 entries follow, so the
            // second closing gate on a control comes after its Rz. The operation tuple is shared
            // because the angle does not depend on the pair.
            for (const PairParts& p : pairs) close.push_back(tuple(rz, p.control));
            per_control(close, k.X2);
            break;
        }
    }

    const Py_ssize_t nr = PyList_GET_SIZE(readout_list.ptr());
    // The 1 counts the barrier. For one pair with sequence C, n = 3 and the target read out, this
    // is 2 gates + 1 + 1 = 4, the block is 1 wide and the circuit has 7 entries.
    const Py_ssize_t fixed = static_cast<Py_ssize_t>(prep.size() + close.size()) + 1 + nr;
    const Py_ssize_t width = static_cast<Py_ssize_t>(block.size());
    constexpr Py_ssize_t most = std::numeric_limits<Py_ssize_t>::max() / static_cast<Py_ssize_t>(sizeof(PyObject*));
    // Dividing the room that is left tests the size without a product that could overflow. With no
    // pairs the width is 0, which would divide by zero, and the repetitions then add nothing
    // anyway.
    if (width > 0 && reps > (most - fixed) / width) {
        PyErr_NoMemory();
        velmora::throw_current();
    }
    py::object circuit = steal(PyList_New(fixed + width * reps));
    Py_ssize_t at = 0;
    auto put = [&](const py::object& entry) { PyList_SET_ITEM(circuit.ptr(), at++, py::object(entry).release().ptr()); };
    for (const auto& e : prep) put(e);
    // The block's tuples are put in again and again as the same objects, which works because they
    // cannot change. The call answers with the next free place, and the closing gates go on from
    // there.
    at = experiment::put_repeated(circuit, at, block, reps);
    for (const auto& e : close) put(e);
    py::object members = steal(PyTuple_New(static_cast<Py_ssize_t>(2 * np_)));
    for (std::size_t i = 0; i < np_; ++i) {
        PyTuple_SET_ITEM(members.ptr(), static_cast<Py_ssize_t>(2 * i), pairs[i].control.inc_ref().ptr());
        PyTuple_SET_ITEM(members.ptr(), static_cast<Py_ssize_t>(2 * i + 1), pairs[i].target.inc_ref().ptr());
    }
    // The entries put from here on are exactly the 1 + nr that the size above reserved for the
    // end. A list made by PyList_New starts with null slots, so a new kind of entry must be
    // counted in `fixed` as well.
    put(tuple(k.Barrier, members));
    for (Py_ssize_t i = 0; i < nr; ++i) {
        put(tuple(experiment::measure_op(k.Measure, i), PyList_GET_ITEM(readout_list.ptr(), i)));
    }
    return circuit;
}

const Signature<4> seq_circuit_sig{"_zx_seq_circuit", {"qubits", "seq", "readout", "n"}, 1};

py::object seq_checked(py::handle module, const experiment::Given<4>& given) {
    // Null handles take the defaults "A", "target" and 1. The Python function and the direct path
    // of seq_builder both pass through here and get the same type checks.
    auto v = accept(given, seq_circuit_sig, {Kind::List, Kind::Text, Kind::Text, Kind::Integer},
                    {Py_None, names().A, names().target, consts->i1});
    return seq_circuit(module, v[0], v[1], v[2], v[3]);
}

// _zx_seq_circuit(qubits, seq='A', readout='target', n=1)
py::object zx_seq_circuit(const Call& call) { return seq_checked(call.self, call.parse(seq_circuit_sig)); }

// The circuit builder of both pulse-train experiments: self = (module, qubits, seq, readout).
py::object seq_builder(const Call& call) {
    static const Signature<1> sig{"circuit", {"n"}};
    auto a = call.parse(sig);
    const Names& k = names();
    py::handle module = PyTuple_GET_ITEM(call.self, 0), qubits = PyTuple_GET_ITEM(call.self, 1);
    py::handle seq = PyTuple_GET_ITEM(call.self, 2), readout = PyTuple_GET_ITEM(call.self, 3);
    // The conversion is done before choosing a path, so a replaced _zx_seq_circuit also receives
    // an int.
    py::object count = whole_count(a[0]);
    py::object f = own_seq_circuit.current(module);
    if (own_seq_circuit.is(f)) return seq_checked(module, {qubits, seq, readout, count});
    return experiment::call_kw(f, {{&k.qubits, qubits}, {&k.readout, readout}, {&k.seq, seq}, {&k.n, count}});
}

// Steps 2 and 3 shared by both experiments: the assertions, and the readout after its default.
py::object checked_readout(py::handle seq, py::handle readout) {
    // The same letters are accepted as in seq_circuit. Testing them here makes a wrong letter fail
    // when the specification is built and not at the first circuit of a scan; seq_circuit keeps
    // its own test because it can be called alone.
    bool known = PyUnicode_GET_LENGTH(seq.ptr()) == 1;
    if (known) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(seq.ptr(), 0);
        known = c >= 'A' && c <= 'G';
    }
    velmora::check_assert(known, kIllegalSeq);
    // G puts its own gates on the controls and the other sequences read the target, so the default
    // follows the letter. ZX_seq_param has "target" as its default and comes to this rule only
    // when None is passed to it.
    if (readout.is_none()) return borrow(text_is(seq, "G") ? names().control : names().target);
    velmora::check_assert(text_is(readout, "both") || text_is(readout, "target") || text_is(readout, "control"),
                          kIllegalReadout);
    return borrow(readout);
}

py::object seq_spec_builder(py::handle module, const char* qualname, py::handle qubits, py::handle seq,
                            py::handle readout) {
    // The module is captured because the builder must look up its present globals at each call.
    // seq_builder reads the four values back in this order.
    return velmora::closure<seq_builder>(module, qualname, py::make_tuple(module, qubits, seq, readout),
                                         "circuit(n)\n--\n\n");
}

const Signature<6> seq_sig{"ZX_seq", {"qubits", "seq", "readout", "max_n", "step_n", "signal"}, 1, 6, false, true};

// ZX_seq(qubits, seq='A', readout=None, max_n=10, step_n=1.0, signal='population', **kw)
py::object ZX_seq(const Call& call) {
    const Names& k = names();
    auto v = accept(call.parse(seq_sig), seq_sig,
                    {Kind::List, Kind::Text, Kind::TextOrNone, Kind::Integer, Kind::Number, Kind::Text},
                    {Py_None, k.A, Py_None, consts->i10, consts->step_n, k.population});
    // The texts are checked before the counts are computed, so a wrong sequence or readout is
    // reported before a bad step_n.
    py::object readout = checked_readout(v[1], v[2]);
    py::object counts = repetition_counts(call.self, v[4], v[3]);
    py::object title = steal(PyUnicode_FromFormat("ZX Seq %U", v[1].ptr()));
    py::object builder = seq_spec_builder(call.self, "ZX_seq.<locals>.circuit", v[0], v[1], readout);
    return experiment::dict({{k.init, experiment::dict({{k.name, title}, {k.qubits, v[0]}, {k.signal, v[5]}})},
                             {k.sweep_setting, experiment::dict({{k.n, counts}})},
                             {k.sweep_addition, experiment::dict({{k.circuit, builder}})}});
}

const Signature<15> seq_param_sig{"ZX_seq_param",
                                  {"qubits", "name", "seq", "readout", "max_n", "step_n", "center", "delta", "st",
                                   "ed", "sweep_points", "mode", "signal", "multi_param", "default_type"},
                                  2, 15, false, true};

// ZX_seq_param(qubits, name, seq='A', readout='target', max_n=10, step_n=1.0, center=None, delta=None,
//              st=None, ed=None, sweep_points=101, mode='linear', signal='population',
//              multi_param=['amp1', 'amp2'], default_type='params', **kw)
py::object ZX_seq_param(const Call& call) {
    const Names& k = names();
    auto v = accept(call.parse(seq_param_sig), seq_param_sig,
                    {Kind::List, Kind::Text, Kind::Text, Kind::TextOrNone, Kind::Integer, Kind::Number,
                     Kind::FloatOrNone, Kind::FloatOrNone, Kind::FloatOrNone, Kind::FloatOrNone, Kind::Integer,
                     Kind::Text, Kind::Text, Kind::List, Kind::Text},
                    {Py_None, Py_None, k.A, k.target, consts->i10, consts->step_n, Py_None, Py_None, Py_None, Py_None,
                     consts->i101, k.linear, k.population, consts->seq_multi, k.params});
    py::handle qubits = v[0], name = v[1];
    py::object readout = checked_readout(v[2], v[3]);

    py::object spanlist = global(call.self, k.generate_spanlist);
    // All six range arguments are passed on, None included, so the choice between centre with
    // delta and start with end is left to generate_spanlist.
    py::object base = experiment::call_kw(spanlist, {{&k.center, v[6]},
                                                     {&k.delta, v[7]},
                                                     {&k.st, v[8]},
                                                     {&k.ed, v[9]},
                                                     {&k.sweep_points, v[10]},
                                                     {&k.mode, v[11]}});
    py::object config = steal(PyDict_New());
    py::object pair_names = steal(PyList_New(0)), pair_values = steal(PyList_New(0));
    for_each(qubits, [&](py::handle p) {
        py::object pn = pair_name(p);
        // Here the section comes straight from default_type, whose default is already "params",
        // giving for example "gate.ZX.Q1_Q2.params.amp1". The text "default" is not translated as
        // it is in ZX_tomo_amp1.
        py::object addr = experiment::join({k.zx_prefix, pn, k.dot, v[14], k.dot, name});
        py::object value = kernel_get(call.self, addr);
        // The names in multi_param, amp1 and amp2 by default, are swept as factors of the
        // configured value; other names are swept as offsets added to it.
        const bool scaled = contains(v[13], name);
        append(pair_values, steal(scaled ? PyNumber_Multiply(base.ptr(), value.ptr())
                                         : PyNumber_Add(base.ptr(), value.ptr())));
        append(pair_names, pn);
        // The same pair name is used here and in the sweep key, which ties each swept array to the
        // configuration address it belongs to. The circuit builder takes only n, so the parameter
        // values do not appear in the circuit entries.
        set_item(config, pn, experiment::dict({{k.addr, addr}}));
    });
    py::object counts = repetition_counts(call.self, v[5], v[4]);
    py::object title = steal(PyUnicode_FromFormat("ZX Seq %U %U", v[2].ptr(), name.ptr()));
    py::object builder = seq_spec_builder(call.self, "ZX_seq_param.<locals>.circuit", qubits, v[2], readout);
    py::object key = steal(PyList_AsTuple(pair_names.ptr()));
    py::object values = steal(PyList_AsTuple(pair_values.ptr()));
    return experiment::dict({{k.init, experiment::dict({{k.name, title}, {k.qubits, qubits}, {k.signal, v[12]}})},
                             {k.sweep_config, config},
                             {k.sweep_setting, experiment::dict({{key, values}, {k.n, counts}})},
                             {k.sweep_addition, experiment::dict({{k.circuit, builder}})}});
}

// ---------------------------------------------------------------------------------------------
// The module

py::object text_list(std::initializer_list<const char*> items) {
    py::object out = steal(PyList_New(0));
    for (const char* s : items) append(out, py::str(s));
    return out;
}

void build(py::module_& m) {
    const Names& k = names();
    // The constants outlive a single module object, so a second run of build() keeps those already
    // made. The pointer is set only after all four lists exist, so a failure on the way leaves it
    // null and the next attempt starts afresh.
    if (!consts) {
        auto* c = new Consts();
        c->gate1 = text_list({"I", "X"});
        c->gate2 = text_list({"-Y/2", "X/2", "I"});
        c->tomo_multi = text_list({"amp2"});
        c->seq_multi = text_list({"amp1", "amp2"});
        consts = c;
    }
    velmora::set_global(m, k.chain, velmora::import_from(m, "itertools", "chain"));
    velmora::set_global(m, k.Optional, velmora::import_from(m, "typing", "Optional"));
    // `kernel`, `np` and `generate_spanlist` are stored as module globals and not in C++ variables
    // because the helpers above look them up by name at each call.
    velmora::set_global(m, k.kernel, steal(PyImport_ImportModule("kernel")));
    velmora::set_global(m, k.np, steal(PyImport_ImportModule("numpy")));
    velmora::set_global(m, k.generate_spanlist, velmora::import_from(m, ".tools", "generate_spanlist"));
    velmora::set_all(m, {"ZZRamsey", "ZX_tomo_amp1", "ZX_tomo_others", "ZX_seq", "ZX_seq_param"});

    velmora::def<ZZ_circuit>(m, "_ZZ_circuit",
                             "_ZZ_circuit(qubit, neighbors, delay=5e-08, **kw)\n--\n\n"
                             "The initial circuits of a ZZ Ramsey experiment: every neighbour state, ground first.");
    velmora::def<ZZRamsey>(m, "ZZRamsey",
                           "ZZRamsey(qubit, neighbors, rotate, time_length, points_in_one_period=10, "
                           "signal='population', **kw)\n--\n\n"
                           "A Ramsey scan of `qubit` after every preparation of its neighbours.");
    velmora::def<zx_readout_list>(m, "_zx_readout_list",
                                  "_zx_readout_list(qubits, readout='target', **kw)\n--\n\n"
                                  "The qubits a ZX experiment measures: 'both', 'target' or 'control' of each pair.");
    velmora::def<ZX_tomo_amp1>(m, "ZX_tomo_amp1",
                               "ZX_tomo_amp1(qubits, st=None, ed=None, sweep_points=13, mode='linear', "
                               "tomo_time_length=10.0, tomo_time_step=0.1, gate1=['I', 'X'], "
                               "gate2=['-Y/2', 'X/2', 'I'], signal='population', default_type='default', **kw)"
                               "\n--\n\n"
                               "Hamiltonian tomography of the ZX gate over scaled amp1, keeping duration x amp1.");
    velmora::def<ZX_tomo_others>(m, "ZX_tomo_others",
                                 "ZX_tomo_others(qubits, name, st=None, ed=None, mode='linear', sweep_points=13, "
                                 "tomo_time_length=10.0, tomo_time_step=0.1, duration=None, gate1=['I', 'X'], "
                                 "gate2=['-Y/2', 'X/2', 'I'], signal='population', multi_param=['amp2'], **kw)"
                                 "\n--\n\n"
                                 "Hamiltonian tomography of the ZX gate over one other gate parameter.");
    velmora::def<zx_seq_circuit>(m, "_zx_seq_circuit",
                                 "_zx_seq_circuit(qubits, seq='A', readout='target', n=1)\n--\n\n"
                                 "One ZX pulse-train circuit of sequence type 'A' to 'G' with n repetitions.");
    velmora::def<ZX_seq>(m, "ZX_seq",
                         "ZX_seq(qubits, seq='A', readout=None, max_n=10, step_n=1.0, signal='population', **kw)"
                         "\n--\n\n"
                         "A ZX pulse train swept over its repetition count.");
    velmora::def<ZX_seq_param>(m, "ZX_seq_param",
                               "ZX_seq_param(qubits, name, seq='A', readout='target', max_n=10, step_n=1.0, "
                               "center=None, delta=None, st=None, ed=None, sweep_points=101, mode='linear', "
                               "signal='population', multi_param=['amp1', 'amp2'], default_type='params', **kw)"
                               "\n--\n\n"
                               "A ZX pulse train swept over its repetition count and one ZX gate parameter.");
    // This must come after the definitions above, since it records the functions they have just
    // put into the module. Those are what is() later compares the present globals with.
    own_zz_circuit.remember(m);
    own_readout_list.remember(m);
    own_seq_circuit.remember(m);
}

}  // namespace

// The interpreter finds this function by name, PyInit_ followed by the last part of the module's
// name, so the two have to change together.
PyMODINIT_FUNC PyInit_ZX() {
    return velmora::two_phase_module<build>(
        "ZX", "Two-qubit experiments: ZZ Ramsey, Hamiltonian tomography and pulse trains of the ZX gate.");
}
