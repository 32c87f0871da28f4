// Fit wrappers for the standard single-qubit characterisation curves: each fits its model with
// FitClass, adds the derived quantities of its experiment to the fitted parameters and attaches
// the plot annotation of its own name.
//
// The fit engine, the model module and the annotation module are module globals read at every
// call, so replacing one of them takes effect at once. The derived entries are computed with the
// interpreter's number protocol on whatever the engine stored, so a plain-float zero raises
// ZeroDivisionError and a NumPy zero gives an infinity with NumPy's warning.
#include <velmora/velmora.hpp>

namespace {

using namespace velmora::shorthand;

struct Names {
    Name np{"np"}, FitClass{"FitClass"}, function{"function"}, fitplots{"fitplots"}, abs{"abs"};
    Name params{"params"}, fitplots_attr{"_fitplots"}, fixed{"fixed"}, p0{"p0"};
    Name Omega{"Omega"}, pplen{"pplen"}, Tphi{"Tphi"}, T1{"T1"}, T2star{"T2star"}, T2E{"T2E"};
    Name p{"p"}, Fidelity{"Fidelity"};
    Name model_T1{"_T1"}, model_Rabi{"_Rabi"}, model_Ramsey{"_Ramsey"}, model_Ramsey_withBeat{"_Ramsey_withBeat"};
    Name model_RB{"_RB"};
    Name Rabi{"Rabi"}, Ramsey{"Ramsey"}, Ramsey_withBeat{"Ramsey_withBeat"}, SpinEcho{"SpinEcho"}, RB{"RB"};
};
const Names& names() { return velmora::once<Names>(); }

// Constants of the formulas, made at load and kept for good: the float 0.5, the integers 1 and 2.
PyObject* half = nullptr;
PyObject* one = nullptr;
PyObject* two = nullptr;

// The parsed call of a wrapper: data, fixed, p0 (None when not given) and the further keywords
// (null when the call has no keyword arguments at all).
struct Arguments {
    py::handle data, fixed, p0, d;
    py::object kw;
};

template <std::size_t N>
Arguments parse(const Call& call, const Signature<N>& sig) {
    Arguments a;
    auto slots = call.parse(sig);
    if (call.kwnames) a.kw = call.varkw(sig);
    a.data = slots[0];
    a.fixed = slots[1] ? slots[1] : py::handle(Py_None);
    a.p0 = slots[2] ? slots[2] : py::handle(Py_None);
    if constexpr (N > 3) a.d = slots[3] ? slots[3] : py::handle(two);
    return a;
}

// FitClass(data, function.<model>, fixed=fixed, p0=p0, **kw), through the fast calling convention
// with the keyword names in call order.
py::object build_fit(const Call& call, const Name& model, const Arguments& a) {
    py::object fit_class = global(call.self, names().FitClass);
    py::object callable = attr(global(call.self, names().function), model);
    if (!a.kw || PyDict_GET_SIZE(a.kw.ptr()) == 0) {
        static PyObject* const keywords = py::make_tuple(py::handle(names().fixed), py::handle(names().p0)).release().ptr();
        PyObject* args[] = {a.data.ptr(), callable.ptr(), a.fixed.ptr(), a.p0.ptr()};
        return steal(PyObject_Vectorcall(fit_class.ptr(), args, 2, keywords));
    }
    py::dict keywords;
    set_item(keywords, names().fixed, a.fixed);
    set_item(keywords, names().p0, a.p0);
    if (PyDict_Update(keywords.ptr(), a.kw.ptr()) < 0) velmora::throw_current();
    py::tuple positional = py::make_tuple(a.data, callable);
    return steal(PyObject_Call(fit_class.ptr(), positional.ptr(), keywords.ptr()));
}

// fit.params[key], reading `params` afresh as the expression does
py::object param(py::handle fit, const Name& key) { return get_item(attr(fit, names().params), key); }

// fit.params[key] = value
void set_param(py::handle fit, const Name& key, py::handle value) { set_item(attr(fit, names().params), key, value); }

// fit._fitplots = fitplots.<name>; return fit
py::object finish(const Call& call, py::object fit, const Name& name) {
    py::object annotate = attr(global(call.self, names().fitplots), name);
    velmora::check(PyObject_SetAttr(fit.ptr(), names().fitplots_attr.ptr(), annotate.ptr()));
    return fit;
}

// fit.params['Tphi'] = abs(fit.params['Tphi'])
// fit.params[target] = 1 / (0.5 / fit.params['T1'] + 1 / fit.params['Tphi'])
void coherence(const Call& call, py::handle fit, const Name& target) {
    py::object abs = global(call.self, names().abs);
    set_param(fit, names().Tphi, invoke(abs, param(fit, names().Tphi)));
    py::object t1 = param(fit, names().T1);
    py::object a = steal(PyNumber_TrueDivide(half, t1.ptr()));
    py::object tphi = param(fit, names().Tphi);
    py::object b = steal(PyNumber_TrueDivide(one, tphi.ptr()));
    py::object s = steal(PyNumber_Add(a.ptr(), b.ptr()));
    set_param(fit, target, steal(PyNumber_TrueDivide(one, s.ptr())));
}

const Signature<3> t1_sig{"T1", {"data", "fixed", "p0"}, 1, 3, false, true};
const Signature<3> rabi_sig{"Rabi", {"data", "fixed", "p0"}, 1, 3, false, true};
const Signature<3> ramsey_sig{"Ramsey", {"data", "fixed", "p0"}, 1, 3, false, true};
const Signature<3> beat_sig{"Ramsey_withBeat", {"data", "fixed", "p0"}, 1, 3, false, true};
const Signature<3> echo_sig{"SpinEcho", {"data", "fixed", "p0"}, 1, 3, false, true};
const Signature<4> rb_sig{"RB", {"data", "fixed", "p0", "d"}, 1, 4, false, true};

py::object T1(const Call& call) {
    Arguments a = parse(call, t1_sig);
    py::object fit = build_fit(call, names().model_T1, a);
    return finish(call, std::move(fit), names().T1);
}

py::object Rabi(const Call& call) {
    Arguments a = parse(call, rabi_sig);
    py::object fit = build_fit(call, names().model_Rabi, a);
    // fit.params['pplen'] = np.abs(0.5 / fit.params['Omega'])
    py::object np_abs = attr(global(call.self, names().np), names().abs);
    py::object omega = param(fit, names().Omega);
    py::object pplen = invoke(np_abs, steal(PyNumber_TrueDivide(half, omega.ptr())));
    set_param(fit, names().pplen, pplen);
    return finish(call, std::move(fit), names().Rabi);
}

// The three wrappers of the Ramsey family: the fit, Tphi made positive and the coherence time.
py::object coherence_fit(const Call& call, const Signature<3>& sig, const Name& model, const Name& target,
                         const Name& annotation) {
    Arguments a = parse(call, sig);
    py::object fit = build_fit(call, model, a);
    coherence(call, fit, target);
    return finish(call, std::move(fit), annotation);
}

py::object Ramsey(const Call& call) {
    return coherence_fit(call, ramsey_sig, names().model_Ramsey, names().T2star, names().Ramsey);
}

py::object Ramsey_withBeat(const Call& call) {
    return coherence_fit(call, beat_sig, names().model_Ramsey_withBeat, names().T2star, names().Ramsey_withBeat);
}

py::object SpinEcho(const Call& call) {
    return coherence_fit(call, echo_sig, names().model_Ramsey, names().T2E, names().SpinEcho);
}

py::object RB(const Call& call) {
    Arguments a = parse(call, rb_sig);
    py::object fit = build_fit(call, names().model_RB, a);
    // fit.params['Fidelity'] = 1 - ((1 - fit.params['p']) * (d - 1)) / d
    py::object p = param(fit, names().p);
    py::object infidelity = steal(PyNumber_Subtract(one, p.ptr()));
    py::object dim = steal(PyNumber_Subtract(a.d.ptr(), one));
    py::object product = steal(PyNumber_Multiply(infidelity.ptr(), dim.ptr()));
    py::object quotient = steal(PyNumber_TrueDivide(product.ptr(), a.d.ptr()));
    set_param(fit, names().Fidelity, steal(PyNumber_Subtract(one, quotient.ptr())));
    return finish(call, std::move(fit), names().RB);
}

}  // namespace

VELMORA_MODULE(curvemodels, m) {
    m.doc() = "Fit wrappers with derived quantities for the single-qubit characterisation curves.";
    half = PyFloat_FromDouble(0.5);
    one = PyLong_FromLong(1);
    two = PyLong_FromLong(2);
    m.attr("np") = velmora::import_module("numpy");
    m.attr("FitClass") = velmora::import_from(m, "tessel_tools.fit.fitclass", "FitClass");
    m.attr("function") = velmora::import_from(m, "tessel_tools.fit", "function");
    m.attr("fitplots") = velmora::import_from(m, "tessel_tools.fit", "fitplots");
    velmora::set_all(m, {"T1", "Rabi", "Ramsey", "Ramsey_withBeat", "SpinEcho", "RB"});
    velmora::def<T1>(m, "T1", "T1($module, /, data, fixed=None, p0=None, **kw)\n--\n\n");
    velmora::def<Rabi>(m, "Rabi", "Rabi($module, /, data, fixed=None, p0=None, **kw)\n--\n\n");
    velmora::def<Ramsey>(m, "Ramsey", "Ramsey($module, /, data, fixed=None, p0=None, **kw)\n--\n\n");
    velmora::def<Ramsey_withBeat>(m, "Ramsey_withBeat",
                                  "Ramsey_withBeat($module, /, data, fixed=None, p0=None, **kw)\n--\n\n");
    velmora::def<SpinEcho>(m, "SpinEcho", "SpinEcho($module, /, data, fixed=None, p0=None, **kw)\n--\n\n");
    velmora::def<RB>(m, "RB",
                     "RB($module, /, data, fixed=None, p0=None, d=2, **kw)\n--\n\n"
                     "d: d-dimensional system, for the Clifford group, d=2");
}
