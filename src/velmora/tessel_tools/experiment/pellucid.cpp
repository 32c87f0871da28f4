// The back end of the experiment library: a scan specification becomes a scanner task, made and
// submitted through the kernel facade. `kernel` and `Scanner` are module globals looked up at every
// call.
#include <velmora/velmora.hpp>

#include "builders.hpp"

namespace {

using namespace velmora::shorthand;

struct Names {
    Name kernel{"kernel"}, Scanner{"Scanner"}, create_task{"create_task"}, submit{"submit"}, init{"init"};
    Name args{"args"}, kwds{"kwds"};
};
const Names& names() { return velmora::once<Names>(); }

// pellucid_backend(**kw)
py::object pellucid_backend(const Call& call) {
    // No named parameters: the whole specification arrives as keywords, which varkw gathers into
    // one dict.
    static const Signature<0> sig{"pellucid_backend", {}, 0, 0, false, true};
    call.parse(sig);
    const Names& k = names();
    py::dict spec = call.varkw(sig);
    // Read before create_task runs, so a specification without "init" fails with no task made.
    py::object init = get_item(spec, k.init);

    py::object create = steal(PyObject_GetAttr(global(call.self, k.kernel).ptr(), k.create_task.ptr()));
    py::object scanner = global(call.self, k.Scanner);
    // The names pair with the last two entries of argv, in order, so the two must change together.
    static PyObject* kwnames = [] {
        PyObject* t = PyTuple_Pack(2, names().args.ptr(), names().kwds.ptr());
        if (!t) velmora::throw_current();
        return t;  // kept for the life of the process
    }();
    py::object no_args = steal(PyTuple_New(0));
    PyObject* argv[] = {scanner.ptr(), no_args.ptr(), init.ptr()};
    // The count 1 makes only the scanner positional, so this is create_task(Scanner, args=(),
    // kwds=spec["init"]).
    py::object task = steal(PyObject_Vectorcall(create.ptr(), argv, 1, kwnames));

    py::object load = steal(PyObject_GetAttr(task.ptr(), k.init.ptr()));
    // A shallow copy: keys added or dropped during the call leave spec alone, but nested dicts
    // stay shared with the caller.
    py::object entries = steal(PyDict_Copy(spec.ptr()));
    // Runs task.init(**spec) with all sections, "init" included; it must come before submit, and
    // its result is dropped.
    steal(PyObject_Call(load.ptr(), no_args.ptr(), entries.ptr()));

    // Looked up again, so a `kernel` global replaced while the task was loading is the one that
    // submits.
    py::object submit = steal(PyObject_GetAttr(global(call.self, k.kernel).ptr(), k.submit.ptr()));
    return steal(PyObject_CallOneArg(submit.ptr(), task.ptr()));
}

// Binds the two globals that pellucid_backend looks up by name, so both must be set before it can
// be called.
void build(py::module_& m) {
    const Names& k = names();
    velmora::set_global(m, k.kernel, steal(PyImport_ImportModule("kernel")));
    velmora::set_global(m, k.Scanner, velmora::import_from(m, "tessel_tools.experiment.scanner", "Scanner"));
    velmora::def<pellucid_backend>(m, "pellucid_backend",
                                   "pellucid_backend(**kw)\n--\n\n"
                                   "Creates a scanner task for the scan specification given as keywords, loads the "
                                   "specification into it and submits it; returns the submitted task.");
}

}  // namespace

PyMODINIT_FUNC PyInit_pellucid() {
    return velmora::two_phase_module<build>(
        "pellucid", "The back end of the experiment library: scan specifications submitted as scanner tasks.");
}
