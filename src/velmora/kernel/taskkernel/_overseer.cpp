// The calibration supervisor: keeps a calibration node in order together with everything it depends
// on. A node is a task whose calibration interface reports its state, its dependencies and its
// levels; every scan is an ordinary kernel task, and calibrated values go back through the kernel's
// `update_parameters`.
//
// The module body runs as the Python module it replaces would:
//
//     from collections import defaultdict
//     from .taskkernel import submit, update_parameters, create_task
//     from .task import CalibrationResult, Task
//     class CalibrationError(RuntimeError): ...
//     def check_state(task): ...     # then scan, check_data, calibrate, maintain, diagnose
//
// Every module global (the kernel's three services, `defaultdict` and the six functions themselves)
// is looked up on the module at call time, so a replaced global takes effect on the next call.
// `maintain` and `diagnose` recurse over the caller's dependency graph under a recursion guard: a
// cyclic graph raises RecursionError.
#include <velmora/velmora.hpp>

namespace {

using namespace velmora::shorthand;

struct Names {
    // module globals
    Name defaultdict{"defaultdict"}, submit{"submit"}, update_parameters{"update_parameters"};
    Name create_task{"create_task"}, CalibrationError{"CalibrationError"}, check_state{"check_state"};
    Name scan{"scan"}, check_data{"check_data"}, calibrate{"calibrate"}, maintain{"maintain"};
    Name diagnose{"diagnose"};
    // members of node tasks and calibration results
    Name check{"check"}, lastest{"lastest"}, depends{"depends"}, check_level{"check_level"};
    Name calibration_level{"calibration_level"}, name{"name"}, runtime{"runtime"}, prog{"prog"};
    Name task_arguments{"task_arguments"}, join{"join"}, result{"result"}, analyze{"analyze"}, status{"status"};
    Name suggested{"suggested_calibration_level"}, parameters{"parameters"};
    Name qualname{"__qualname__"}, module{"__module__"};
};
const Names& names() { return velmora::once<Names>(); }

// Small integers the algorithms compare with, made once and kept for good.
PyObject* small_int(long v) {
    PyObject* o = PyLong_FromLong(v);
    if (!o) velmora::throw_current();
    return o;
}
PyObject* zero() {
    static PyObject* const v = small_int(0);
    return v;
}
PyObject* one() {
    static PyObject* const v = small_int(1);
    return v;
}
PyObject* two() {
    static PyObject* const v = small_int(2);
    return v;
}
PyObject* hundred() {
    static PyObject* const v = small_int(100);
    return v;
}

// `if a <op> b:`
bool holds(py::handle a, py::handle b, int op) { return check(PyObject_RichCompareBool(a.ptr(), b.ptr(), op)) != 0; }

// What the interpreter names a callable by in a call's errors: "module.qualname()", "qualname()" for
// built-ins (or without a module), str(f) when it has no __qualname__. A look-up that fails with
// anything but AttributeError is raised, as the interpreter raises it.
py::object function_str(py::handle f) {
    const auto optional = [&](py::handle name) {
        PyObject* v = PyObject_GetAttr(f.ptr(), name.ptr());
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) velmora::throw_current();
            PyErr_Clear();
            return py::object();
        }
        return steal(v);
    };
    py::object qualname = optional(names().qualname);
    if (!qualname) return steal(PyObject_Str(f.ptr()));
    py::object module = optional(names().module);
    if (module && !module.is_none() && check(PyObject_RichCompareBool(module.ptr(), py::str("builtins").ptr(), Py_NE)))
        return steal(PyUnicode_FromFormat("%S.%S()", module.ptr(), qualname.ptr()));
    return steal(PyUnicode_FromFormat("%S()", qualname.ptr()));
}

// `f(*item)`, with the interpreter's error for an item that cannot be unpacked.
py::object call_unpacked(py::handle f, py::handle item) {
    PyObject* it = item.ptr();
    if (Py_TYPE(it)->tp_iter == nullptr && !PySequence_Check(it)) {
        py::object name = function_str(f);
        PyErr_Format(PyExc_TypeError, "%U argument after * must be an iterable, not %.200s", name.ptr(),
                     Py_TYPE(it)->tp_name);
        velmora::throw_current();
    }
    py::object args = PyTuple_CheckExact(it) ? borrow(it) : steal(PySequence_Tuple(it));
    return steal(PyObject_Call(f.ptr(), args.ptr(), nullptr));
}

// `create_task(*item)` with the module's `create_task` as it is now.
py::object dependency_task(py::handle module, py::handle item) {
    return call_unpacked(global(module, names().create_task), item);
}

// `raise CalibrationError(text)` with the module's class as it is now.
[[noreturn]] void calibration_error(py::handle module, py::handle text) {
    velmora::raise(global(module, names().CalibrationError), text);
}

// def check_state(task: Task) -> bool:
//     last = task.check(lastest=False)
//     if last < 0:
//         return False
//     deps = task.depends()
//     if len(deps) == 0:
//         return True
//     for item in deps:
//         if not (0 < create_task(*item).check() < last):   # written as two comparisons joined by and
//             return False
//     return True
py::object check_state(const Call& call) {
    static const Signature<1> sig{"check_state", {"task"}};
    static const py::handle lastest = [] {
        PyObject* t = PyTuple_Pack(1, names().lastest.ptr());
        if (!t) velmora::throw_current();
        return py::handle(t);  // kept for good
    }();
    auto a = call.parse(sig);
    const Names& n = names();
    py::handle task = a[0];
    PyObject* argv[] = {task.ptr(), Py_False};
    py::object last = steal(PyObject_VectorcallMethod(n.check.ptr(), argv, 1, lastest.ptr()));
    if (holds(last, zero(), Py_LT)) return py::bool_(false);
    py::object deps = call_method(task, n.depends);
    const Py_ssize_t size = PyObject_Size(deps.ptr());
    if (size < 0) velmora::throw_current();
    if (size == 0) return py::bool_(true);
    py::object it = steal(PyObject_GetIter(deps.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object item = steal(raw);
        py::object value = call_method(dependency_task(call.self, item), n.check);
        if (!holds(zero(), value, Py_LT) || !holds(value, last, Py_LT)) return py::bool_(false);
    }
    if (PyErr_Occurred()) velmora::throw_current();
    return py::bool_(true);
}

// def scan(task: Task, calibration_level: int) -> CalibrationResult:
//     args, kwds = task.runtime.prog.task_arguments
//     kwds["calibration_level"] = calibration_level
//     new = create_task(task.name, args, kwds)
//     new = submit(new)
//     new.join()
//     if new.status != "finished":
//         raise CalibrationError(f"Scan {new} of {task} ended {new.status}.")
//     return new.analyze(new.result())
//
// A scan that failed or was cancelled is never analysed: nothing is calibrated from partial data.
py::object scan(const Call& call) {
    static const Signature<2> sig{"scan", {"task", "calibration_level"}};
    static const py::handle finished = velmora::detail::intern("finished");
    auto a = call.parse(sig);
    velmora::check_type(a[1], &PyLong_Type, "calibration_level");
    const Names& n = names();
    py::handle task = a[0], level = a[1];
    py::object stored = attr(attr(attr(task, n.runtime), n.prog), n.task_arguments);
    auto [args, kwds] = velmora::unpack<2>(stored);
    set_item(kwds, n.calibration_level, level);
    py::object create = global(call.self, n.create_task);
    py::object made = invoke(create, attr(task, n.name), args, kwds);
    py::object fresh = invoke(global(call.self, n.submit), made);
    call_method(fresh, n.join);
    py::object status = attr(fresh, n.status);
    if (holds(status, finished, Py_NE)) {
        py::object text = steal(PyUnicode_FromFormat("Scan %S of %S ended %S.", fresh.ptr(), task.ptr(), status.ptr()));
        calibration_error(call.self, text);
    }
    py::object analyze = attr(fresh, n.analyze);
    py::object data = call_method(fresh, n.result);
    return invoke(analyze, data);
}

// def check_data(task: Task) -> CalibrationResult:
//     return scan(task, task.check_level())
py::object check_data(const Call& call) {
    static const Signature<1> sig{"check_data", {"task"}};
    auto a = call.parse(sig);
    py::object scan = global(call.self, names().scan);
    py::object level = call_method(a[0], names().check_level);
    return invoke(scan, a[0], level);
}

// def calibrate(task: Task, calibration_level: int) -> CalibrationResult:
//     level = min(100, max(calibration_level, 0))
//     counter = defaultdict(int)
//     while True:
//         result = scan(task, level)
//         level = int(result.suggested_calibration_level)
//         if level < 0:
//             raise CalibrationError(f"bad data for task {task}, but all previous tasks were passed.")
//         if counter[level] >= 2:
//             raise CalibrationError(f"Calibration {task} failed, but all previous tasks were passed.")
//         counter[level] += 1
//         if level >= 100:
//             return result
py::object calibrate(const Call& call) {
    static const Signature<2> sig{"calibrate", {"task", "calibration_level"}};
    auto a = call.parse(sig);
    velmora::check_type(a[1], &PyLong_Type, "calibration_level");
    const Names& n = names();
    py::handle task = a[0];
    py::object level = borrow(a[1]);
    if (holds(level, zero(), Py_LT)) level = borrow(zero());
    if (holds(level, hundred(), Py_GT)) level = borrow(hundred());
    py::handle int_type(reinterpret_cast<PyObject*>(&PyLong_Type));
    py::object counter = invoke(global(call.self, n.defaultdict), int_type);
    while (true) {
        py::object result = invoke(global(call.self, n.scan), task, level);
        level = steal(PyNumber_Long(attr(result, n.suggested).ptr()));
        if (holds(level, zero(), Py_LT)) {
            calibration_error(call.self, steal(PyUnicode_FromFormat(
                                             "bad data for task %S, but all previous tasks were passed.", task.ptr())));
        }
        if (holds(get_item(counter, level), two(), Py_GE)) {
            calibration_error(call.self, steal(PyUnicode_FromFormat(
                                             "Calibration %S failed, but all previous tasks were passed.", task.ptr())));
        }
        set_item(counter, level, steal(PyNumber_InPlaceAdd(get_item(counter, level).ptr(), one())));
        if (holds(level, hundred(), Py_GE)) return result;
    }
}

// def maintain(task: Task) -> Task:
//     for item in task.depends():
//         maintain(create_task(*item))
//     if check_state(task):
//         return task
//     result = check_data(task)
//     if result.suggested_calibration_level >= 100:
//         return task
//     result = calibrate(task, task.calibration_level)
//     update_parameters(result.parameters)
//     return task
py::object maintain(const Call& call) {
    static const Signature<1> sig{"maintain", {"task"}};
    auto a = call.parse(sig);
    velmora::RecursionGuard guard("");
    const Names& n = names();
    py::object task = borrow(a[0]);
    py::object it = steal(PyObject_GetIter(call_method(task, n.depends).ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object item = steal(raw);
        py::object again = global(call.self, n.maintain);
        invoke(again, dependency_task(call.self, item));
    }
    if (PyErr_Occurred()) velmora::throw_current();
    if (truthy(invoke(global(call.self, n.check_state), task))) return task;
    py::object result = invoke(global(call.self, n.check_data), task);
    if (holds(attr(result, n.suggested), hundred(), Py_GE)) return task;
    py::object calibrate = global(call.self, n.calibrate);
    result = invoke(calibrate, task, attr(task, n.calibration_level));
    py::object update = global(call.self, n.update_parameters);
    invoke(update, attr(result, n.parameters));
    return task;
}

// def diagnose(task: Task) -> bool:
//     result = check_data(task)
//     if result.suggested_calibration_level == 100:
//         return False
//     if result.suggested_calibration_level < 0:
//         s = [diagnose(create_task(*item)) for item in task.depends()]
//         if not any(s):
//             return False
//     result = calibrate(task, task.calibration_level)
//     update_parameters(result.parameters)
//     return True
py::object diagnose(const Call& call) {
    static const Signature<1> sig{"diagnose", {"task"}};
    auto a = call.parse(sig);
    velmora::RecursionGuard guard("");
    const Names& n = names();
    py::handle task = a[0];
    py::object result = invoke(global(call.self, n.check_data), task);
    if (holds(attr(result, n.suggested), hundred(), Py_EQ)) return py::bool_(false);
    if (holds(attr(result, n.suggested), zero(), Py_LT)) {
        py::list outcomes;
        py::object it = steal(PyObject_GetIter(call_method(task, n.depends).ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            py::object item = steal(raw);
            py::object again = global(call.self, n.diagnose);
            check(PyList_Append(outcomes.ptr(), invoke(again, dependency_task(call.self, item)).ptr()));
        }
        if (PyErr_Occurred()) velmora::throw_current();
        bool any = false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(outcomes.ptr()) && !any; ++i) {
            any = truthy(borrow(PyList_GET_ITEM(outcomes.ptr(), i)));
        }
        if (!any) return py::bool_(false);
    }
    py::object calibrate = global(call.self, n.calibrate);
    result = invoke(calibrate, task, attr(task, n.calibration_level));
    py::object update = global(call.self, n.update_parameters);
    invoke(update, attr(result, n.parameters));
    return py::bool_(true);
}

// --------------------------------------------------------------------------------------------
// The module body

const char* const calibration_error_doc = "\n    The error occurs in maintain under Overseer algorithm.\n    ";

void build(py::module_& m) {
    const Names& n = names();
    velmora::set_global(m, n.defaultdict, velmora::import_from(m, "collections", "defaultdict"));
    for (const Name* name : {&n.submit, &n.update_parameters, &n.create_task}) {
        velmora::set_global(m, *name, velmora::import_from(m, ".taskkernel", PyUnicode_AsUTF8(name->ptr())));
    }
    for (const char* name : {"CalibrationResult", "Task"}) {
        check(PyObject_SetAttrString(m.ptr(), name, velmora::import_from(m, ".task", name).ptr()));
    }
    velmora::ClassBuilder error(m, "CalibrationError", py::make_tuple(py::handle(PyExc_RuntimeError)),
                                calibration_error_doc);
    velmora::set_global(m, n.CalibrationError, error.finish());

    velmora::def<check_state>(m, "check_state",
                              "check_state(task)\n--\n\n"
                              "Whether the node's state is still valid: its own check value is 0 or more and every\n"
                              "dependency's check value lies strictly between 0 and it.");
    velmora::def<scan>(m, "scan",
                       "scan(task, calibration_level)\n--\n\n"
                       "Runs one scan of the node at `calibration_level` as a new task, waits for it and answers\n"
                       "its calibration result. The node's stored keywords keep the level of the last scan.");
    velmora::def<check_data>(m, "check_data",
                             "check_data(task)\n--\n\nThe calibration result of the node's check scan.");
    velmora::def<calibrate>(m, "calibrate",
                            "calibrate(task, calibration_level)\n--\n\n"
                            "Scans from `calibration_level` (clamped to 0...100), then at each suggested level,\n"
                            "until a suggestion of 100 or more, whose result is answered. Writes nothing.");
    velmora::def<maintain>(m, "maintain",
                           "maintain(task)\n--\n\n"
                           "Maintains the node's dependencies, depth first, then the node: a check scan when its\n"
                           "state is not valid, a calibration when the check calls for one, and the calibrated\n"
                           "parameters written back. Answers the task.");
    velmora::def<diagnose>(m, "diagnose",
                           "diagnose(task)\n--\n\n"
                           "Recalibrates the node when its check scan calls for it; with bad check data, only once\n"
                           "one of its dependencies was recalibrated. Whether anything was recalibrated.");
}

}  // namespace

// Loaded in two phases, so that an error in the body fails the import with that very error.
PyMODINIT_FUNC PyInit__overseer() {
    return velmora::two_phase_module<build>(
        "_overseer",
        "The calibration supervisor: maintains, checks, calibrates and diagnoses calibration nodes through\n"
        "the task kernel.");
}
