// The user terminal: a per-user front to the task kernel. Every task a terminal makes or submits is
// stamped with its user; it hands its holder the kernel's database sessions and the executor's
// configuration object. The kernel's operations are looked up on the kernel module at every call.
#include <velmora/velmora.hpp>

namespace {

namespace py = pybind11;
using velmora::global;
using velmora::Method;
using velmora::Name;
using velmora::Signature;

struct Names {
    Name taskkernel{"taskkernel"}, create_task{"create_task"}, session{"session"}, get_executor{"get_executor"};
    Name submit{"submit"}, cfg{"cfg"}, runtime{"runtime"}, user{"user"}, set_kernel{"_set_kernel"};
    Name own_user{"_Terminal__user"};
};
const Names& names() { return velmora::once<Names>(); }

py::object kernel(const Method& m) { return global(m.module, names().taskkernel); }

py::object user_of(const Method& m) {
    return velmora::steal(PyObject_GetAttr(m.self, names().own_user.ptr()));
}

py::object init(const Method& m) {
    static const Signature<1> sig{"Terminal.__init__", {"user"}};
    auto a = m.parse(sig);
    velmora::check(PyObject_SetAttr(m.self, names().own_user.ptr(), a[0].ptr()));
    return py::none();
}

py::object db(const Method& m) { return kernel(m).attr(names().session)(); }

// The executor's configuration; before the kernel's start-up (no executor yet), an AttributeError that says what
// to do, where the interpreter's own would name None's missing attribute.
py::object cfg(const Method& m) {
    py::object executor = kernel(m).attr(names().get_executor)();
    if (executor.is_none())
        velmora::raise(PyExc_AttributeError, "The task kernel is not started: call kernel.bootstrap(executor, ...) first");
    return executor.attr(names().cfg);
}

py::object user(const Method& m) { return user_of(m); }

py::object logout(const Method& m) {
    static const Signature<0> sig{"Terminal.logout", {}};
    m.parse(sig);
    return py::none();
}

// Stamps the task with this terminal's user, then submits it. The user is stamped first, as the
// task's compile job may read it at once; when the kernel refuses the task, the user it had before
// is put back, so a refused re-submit leaves another user's task as it was.
py::object submit(const Method& m) {
    static const Signature<1> sig{"Terminal.submit", {"task"}};
    auto a = m.parse(sig);
    const Names& n = names();
    py::object runtime = a[0].attr(n.runtime);
    py::object previous = runtime.attr(n.user);
    runtime.attr(n.user) = user_of(m);
    try {
        return kernel(m).attr(n.submit)(a[0]);
    } catch (py::error_already_set& e) {
        if (!velmora::is_exception_family(e)) throw;
        velmora::HandlingScope handling(e);
        runtime.attr(n.user) = previous;
        throw;
    }
}

py::object cancel(const Method& m) {
    static const Signature<1> sig{"Terminal.cancel", {"task"}};
    m.parse(sig);
    return py::none();
}

py::object create_task(const Method& m) {
    static const Signature<3> sig{"Terminal.create_task", {"app", "args", "kwds"}, 1};
    auto a = m.parse(sig);
    const Names& n = names();
    py::object args = a[1] ? velmora::borrow(a[1]) : py::object(py::tuple());
    // Every task gets a dictionary of its own when none is given.
    py::object kwds = a[2] ? velmora::borrow(a[2]) : py::object(py::dict());
    py::object task = global(m.module, n.create_task)(py::make_tuple(a[0], args, kwds));
    task.attr(n.set_kernel)(kernel(m), -1);
    task.attr(n.runtime).attr(n.user) = user_of(m);
    return task;
}

}  // namespace

VELMORA_MODULE(terminal, m) {
    m.doc() = "The user terminal: a per-user front to the task kernel.";
    m.attr("taskkernel") = velmora::import_from(m, ".", "taskkernel");
    m.attr("BaseTerminal") = velmora::import_from(m, ".base", "Terminal");
    m.attr("User") = velmora::import_from(m, ".base", "User");
    m.attr("Task") = velmora::import_from(m, ".task", "Task");
    m.attr("create_task") = velmora::import_from(m, ".task", "create_task");

    velmora::ClassBuilder c(m, "Terminal", py::make_tuple(m.attr("BaseTerminal")), "A user's terminal to the task kernel.");
    c.method<init>("__init__", "__init__($self, /, user)\n--\n\n");
    c.property<db>("db", "A new database session context of the kernel.");
    c.property<cfg>("cfg", "The configuration object of the kernel's executor.");
    c.property<user>("user", "The terminal's user.");
    c.method<logout>("logout", "logout($self, /)\n--\n\n");
    c.method<submit>("submit", "submit($self, /, task)\n--\n\n");
    c.method<cancel>("cancel", "cancel($self, /, task)\n--\n\n");
    c.method<create_task>("create_task", "create_task($self, /, app, args=(), kwds={})\n--\n\n");
    m.attr("Terminal") = c.finish();
}
