// The fit index: turns a model name or a callable into a fit constructor.
#include <velmora/velmora.hpp>

namespace {

using namespace velmora::shorthand;

struct Names {
    Name functools{"functools"}, partial{"partial"}, function{"function"}, Function{"Function"};
    Name FitClass{"FitClass"}, curvemodels{"curvemodels"}, Linear{"Linear"};
};
const Names& names() { return velmora::once<Names>(); }

// getattr(module, name), or a null object when the lookup fails with an ordinary error (any of
// the Exception family: a module __getattr__ may raise more than AttributeError). Interrupts and
// exits are not failures of the lookup and pass through.
py::object lookup(py::handle module, py::handle name) {
    PyObject* found = PyObject_GetAttr(module.ptr(), name.ptr());
    if (found) return steal(found);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) velmora::throw_current();
    PyErr_Clear();
    return py::object();
}

// functools.partial(FitClass, curvemodels=model)
py::object bind_model(const Call& call, py::handle model) {
    py::object partial = global(call.self, names().functools).attr(names().partial);
    py::object fit_class = global(call.self, names().FitClass);
    py::tuple positional = py::make_tuple(fit_class);
    py::dict keywords;
    set_item(keywords.ptr(), names().curvemodels.ptr(), model.ptr());
    return steal(PyObject_Call(partial.ptr(), positional.ptr(), keywords.ptr()));
}

py::object Goodness(const Call& call) {
    static const Signature<1> sig{"Goodness", {"index"}, 0};
    auto args = call.parse(sig);
    py::handle index = args[0] ? args[0] : names().Linear;
    const bool text = PyUnicode_Check(index.ptr());
    if (text) {
        if (py::object wrapper = lookup(global(call.self, names().Function), index)) return wrapper;
        if (py::object model = lookup(global(call.self, names().function), index)) return bind_model(call, model);
    }
    if (PyCallable_Check(index.ptr())) return bind_model(call, index);
    py::object shown = steal(PyObject_Str(index.ptr()));
    py::object message = steal(PyUnicode_Concat(shown.ptr(), py::str(" not in Goodness !").ptr()));
    PyErr_SetObject(PyExc_Exception, message.ptr());
    velmora::throw_current();
}

}  // namespace

VELMORA_MODULE(goodness, m) {
    m.doc() = "The fit index: fit constructors looked up by model name or made from a callable.";
    m.attr("functools") = py::module_::import("functools");
    m.attr("function") = velmora::import_from(m, "tessel_tools.fit", "function");
    m.attr("Function") = velmora::import_from(m, "tessel_tools.fit", "curvemodels");
    m.attr("FitClass") = velmora::import_from(m, "tessel_tools.fit.fitclass", "FitClass");
    velmora::def<Goodness>(m, "Goodness",
                           "Goodness($module, /, index='Linear')\n--\n\n"
                           "A fit constructor for `index`: the fit wrapper of that name, FitClass with the model\n"
                           "of that name bound in, or FitClass with the callable `index` bound in.");
}
