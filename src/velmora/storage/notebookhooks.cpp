// Notebook-cell capture. What an experimenter runs in a notebook shell is recorded in the record
// database: this process gets one notebook row named "Untitled", every entry of the shell's input
// history becomes a cell row of it (its position in the history and its de-duplicated text), and
// every cell row is stamped with the time its cell finished. Also a session context manager over a
// configurable session factory, and queries for the current notebook and the current cell.
//
// The handlers run on the shell's thread; the module globals are kept without a lock.
#include <velmora/velmora.hpp>

#include <datetime.h>

#include <chrono>
#include <ctime>
#include <memory>

namespace {

using namespace velmora::shorthand;
using velmora::Step;

struct Names {
    // Module state.
    Name current_notebook_id{"__current_notebook_id"}, current_cell_id{"__current_cell_id"};
    Name sessionmaker{"__sessionmaker"};
    // Module globals, looked up at call time.
    Name get_session{"get_session"}, get_current_notebook_{"_get_current_notebook"};
    Name get_current_cell_{"_get_current_cell"}, get_inputCells{"get_inputCells"};
    Name save_inputCells{"_save_inputCells"}, update_inputCells{"_update_inputCells"};
    Name autosave_cells{"autosave_cells"}, update_timestamp{"update_timestamp"};
    Name create_input_text{"create_input_text"}, Cell{"Cell"}, Notebook{"Notebook"};
    // Sessions, queries, rows and the shell.
    Name add{"add"}, commit{"commit"}, rollback{"rollback"}, get{"get"}, query{"query"}, filter{"filter"};
    Name order_by{"order_by"}, first{"first"}, scalar{"scalar"}, desc{"desc"};
    Name id{"id"}, notebook_id{"notebook_id"}, input{"input"}, index{"index"}, ctime{"ctime"}, ftime{"ftime"};
    Name atime{"atime"}, user_ns{"user_ns"}, events{"events"}, register_{"register"};
};
const Names& names() { return velmora::once<Names>(); }

py::object none() { return py::none(); }

// The current UTC date and time, without a time zone, to the microsecond.
py::object utc_now() {
    using namespace std::chrono;
    const auto now = time_point_cast<microseconds>(system_clock::now());
    const auto seconds = time_point_cast<std::chrono::seconds>(now);
    const std::time_t t = system_clock::to_time_t(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    const int micros = static_cast<int>((now - seconds).count());
    PyObject* dt = PyDateTime_FromDateAndTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                              tm.tm_sec, micros);
    if (!dt) velmora::throw_current();
    return py::reinterpret_steal<py::object>(dt);
}

// The session block of get_session(): a new session from the factory on entry; committed when the
// block ends normally; rolled back when the block or the commit fails. A failure of any class ends
// there, SystemExit included, except the user's KeyboardInterrupt: it is rolled back and passed on,
// never lost. An error of the rollback itself passes out. The session is never closed.
class CommitOrSwallowOpenSession final : public velmora::ModuleSessionBody {
public:
    using ModuleSessionBody::ModuleSessionBody;

    Step resume(py::handle) override {
        const Names& n = names();
        if (!session_) {
            py::object factory = global(module_, n.sessionmaker);
            if (factory.is_none()) velmora::raise(PyExc_RuntimeError, "Sessionmaker is not set");
            session_ = factory();
            return velmora::yield_value(session_);
        }
        try {
            session_.attr(n.commit)();
        } catch (py::error_already_set& e) {
            {
                velmora::HandlingScope handling(e);
                session_.attr(n.rollback)();
            }
            if (velmora::is_interrupt(e)) throw;
        }
        return velmora::return_value();
    }

    Step throw_in(py::handle exc) override {
        session_.attr(names().rollback)();
        if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_KeyboardInterrupt)) return GeneratorBody::throw_in(exc);
        return velmora::return_value();
    }
};

py::object get_session(const Call& call) {
    static const Signature<0> sig{"get_session", {}};
    call.parse(sig);
    static const Name qualname("get_session");
    return velmora::generator_context(std::make_unique<CommitOrSwallowOpenSession>(call.self), qualname);
}

py::object set_sessionmaker(const Call& call) {
    static const Signature<1> sig{"set_sessionmaker", {"sessionmaker"}};
    auto a = call.parse(sig);
    velmora::set_global(call.self, names().sessionmaker, a[0]);
    return none();
}

// `session.get(<model>, <id>)` for the row whose id the module remembers in the global `id_name`
// (`model_name` the global of its model); null while it remembers none.
py::object remembered_row(py::handle module, py::handle session, const Name& model_name, const Name& id_name) {
    py::object id = global(module, id_name);
    if (id.is_none()) return py::object();
    return session.attr(names().get)(global(module, model_name), id);
}

// This process's notebook row, made and committed the first time.
py::object get_current_notebook_(const Call& call) {
    static const Signature<1> sig{"_get_current_notebook", {"session"}};
    auto a = call.parse(sig);
    const Names& n = names();
    py::handle session = a[0];
    if (py::object found = remembered_row(call.self, session, n.Notebook, n.current_notebook_id)) return found;
    py::object notebook = global(call.self, n.Notebook)(py::arg("name") = "Untitled");
    session.attr(n.add)(notebook);
    session.attr(n.commit)();
    velmora::set_global(call.self, n.current_notebook_id, notebook.attr(n.id));
    return notebook;
}

// `answer(session)` inside a session of its own when `session` is none, with the session given
// otherwise; none for a RuntimeError (above all a missing session factory). An error inside the
// own session is rolled back and answers none.
template <class Answer>
py::object in_session(const Call& call, py::handle session, Answer&& answer) {
    return velmora::try_except(
        PyExc_RuntimeError,
        [&] {
            if (session && !session.is_none()) return answer(session, false);
            py::object result = none();
            velmora::with(global(call.self, names().get_session)(),
                          [&](py::object own) { result = answer(own, true); });
            return result;
        },
        [] { return none(); });
}

// A row read through a session that nothing else refers to would lose it, and with it every
// attribute that the commit expired; the row's own state keeps the session alive instead.
void keep_bound(py::handle row, py::handle session) {
    py::object state = py::module_::import("sqlalchemy").attr("inspect")(row, py::arg("raiseerr") = false);
    if (state.is_none()) return;
    state.attr("info")[py::str("session")] = session;
}

py::object get_current_notebook(const Call& call) {
    static const Signature<1> sig{"get_current_notebook", {"session"}, 0};
    auto a = call.parse(sig);
    return in_session(call, a[0], [&](py::handle session, bool own) {
        py::object notebook = global(call.self, names().get_current_notebook_)(session);
        if (own) keep_bound(notebook, session);
        return notebook;
    });
}

// The current cell: the remembered one, or else the latest stored cell of this process's
// notebook, which is then remembered. None when there is none, or when the lookup fails in any way
// but the user's interrupt.
py::object get_current_cell_(const Call& call) {
    static const Signature<1> sig{"_get_current_cell", {"session"}};
    auto a = call.parse(sig);
    const Names& n = names();
    py::handle session = a[0];
    py::object notebook_id = global(call.self, n.current_notebook_id);
    if (notebook_id.is_none()) return none();
    if (py::object found = remembered_row(call.self, session, n.Cell, n.current_cell_id)) return found;
    py::object Cell = global(call.self, n.Cell);
    return velmora::try_except_but_interrupt(
        [&] {
            py::object cell = session.attr(n.query)(Cell)
                                  .attr(n.filter)(compare(Cell.attr(n.notebook_id), notebook_id, Py_EQ))
                                  .attr(n.order_by)(Cell.attr(n.ctime).attr(n.desc)())
                                  .attr(n.first)();
            velmora::set_global(call.self, n.current_cell_id, cell.attr(n.id));
            return cell;
        },
        [] { return none(); });
}

py::object get_current_cell_id(const Call& call) {
    static const Signature<1> sig{"get_current_cell_id", {"session"}, 0};
    auto a = call.parse(sig);
    return in_session(call, a[0], [&](py::handle session, bool) {
        py::object cell = global(call.self, names().get_current_cell_)(session);
        return cell.is_none() ? none() : py::object(cell.attr(names().id));
    });
}

// The shell's input history itself, or [""] outside a running shell.
py::object get_inputCells(const Call& call) {
    static const Signature<0> sig{"get_inputCells", {}};
    call.parse(sig);
    return velmora::try_except(
        [&] {
            py::object shell = velmora::import_from(call.self, "IPython", "get_ipython")();
            return py::object(shell.attr(names().user_ns)[py::str("In")]);
        },
        [] {
            py::list empty(1);
            empty[0] = py::str("");
            return py::object(std::move(empty));
        });
}

// Adds a cell row for every history entry not stored yet for the notebook; the latest new cell
// becomes the current one. Commits nothing.
py::object save_inputCells(const Call& call) {
    static const Signature<2> sig{"_save_inputCells", {"session", "inputCells"}, 1};
    auto a = call.parse(sig);
    const Names& n = names();
    py::handle session = a[0];
    py::object notebook = global(call.self, n.get_current_notebook_)(session);
    if (!a[1] || !velmora::truthy(a[1])) return none();
    py::object Cell = global(call.self, n.Cell);
    py::object notebook_id = notebook.attr(n.id);
    // Cells line up with history entries position by position, so the cells stored so far are the
    // highest stored position plus one: one index lookup, however many cells the notebook holds.
    py::object max = py::module_::import("sqlalchemy").attr("func").attr("max");
    py::object last = session.attr(n.query)(max(Cell.attr(n.index)))
                          .attr(n.filter)(compare(Cell.attr(n.notebook_id), notebook_id, Py_EQ))
                          .attr(n.scalar)();
    // Positions are the interpreter's integers throughout: a stored index of any size gives the next.
    py::object one = py::int_(1);
    py::object index = last.is_none() ? py::int_(0) : velmora::steal(PyNumber_Add(last.ptr(), one.ptr()));
    py::object fresh = velmora::steal(PySlice_New(index.ptr(), nullptr, nullptr));
    py::object entries = a[1][fresh];
    py::object create_input_text = global(call.self, n.create_input_text);
    bool added = false;
    for (py::handle text : entries) {
        py::object cell = Cell();
        cell.attr(n.notebook_id) = notebook_id;
        cell.attr(n.input) = create_input_text(session, text);
        cell.attr(n.index) = index;
        index = velmora::steal(PyNumber_Add(index.ptr(), one.ptr()));
        session.attr(n.add)(cell);
        notebook.attr(n.atime) = cell.attr(n.ctime);
        added = true;
    }
    if (added) velmora::set_global(call.self, n.current_cell_id, py::none());
    return none();
}

// Stamps the current cell with the current UTC time. Commits nothing.
py::object update_inputCells(const Call& call) {
    static const Signature<1> sig{"_update_inputCells", {"session"}};
    auto a = call.parse(sig);
    const Names& n = names();
    py::object cell = global(call.self, n.get_current_cell_)(a[0]);
    if (cell.is_none()) return none();
    cell.attr(n.ftime) = utc_now();
    a[0].attr(n.add)(cell);
    return none();
}

// `with get_session() as session: work(session)`, every failure of any class discarded but the
// user's interrupt: what the shell's handlers do.
template <class Work>
py::object quietly_in_session(const Call& call, Work&& work) {
    return velmora::try_except_but_interrupt(
        [&] {
            velmora::with(global(call.self, names().get_session)(), [&](py::object session) { work(session); });
            return none();
        },
        [] { return none(); });
}

// Before a cell runs: stores the history entries not stored yet.
py::object autosave_cells(const Call& call) {
    static const Signature<1> sig{"autosave_cells", {"ipython"}};
    call.parse(sig);
    const Names& n = names();
    return quietly_in_session(call, [&](py::handle session) {
        py::object history = global(call.self, n.get_inputCells)();
        global(call.self, n.save_inputCells)(session, history);
    });
}

// After a cell has run: stamps the current cell with the time. It stores no cell: the cells are
// stored before each cell runs.
py::object update_timestamp(const Call& call) {
    static const Signature<1> sig{"update_timestamp", {"ipython"}};
    call.parse(sig);
    return quietly_in_session(call, [&](py::handle session) { global(call.self, names().update_inputCells)(session); });
}

// Registers the two handlers on the running shell, if there is one; a failure of any class but the
// user's interrupt is discarded.
py::object setup_notebookhooks(const Call& call) {
    static const Signature<0> sig{"setup_notebookhooks", {}};
    call.parse(sig);
    const Names& n = names();
    return velmora::try_except_but_interrupt(
        [&] {
            py::object shell = velmora::import_from(call.self, "IPython", "get_ipython")();
            if (shell.is_none()) return none();
            py::object events = shell.attr(n.events);
            events.attr(n.register_)("pre_run_cell", global(call.self, n.autosave_cells));
            events.attr(n.register_)("post_run_cell", global(call.self, n.update_timestamp));
            return none();
        },
        [] { return none(); });
}

}  // namespace

VELMORA_MODULE(notebookhooks, m) {
    m.doc() = "Notebook-cell capture: notebook input recorded cell by cell in the record database.";
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) velmora::throw_current();
    m.attr("create_input_text") = velmora::import_from(m, ".crud", "create_input_text");
    for (const char* name : {"Cell", "Notebook", "Session"}) m.attr(name) = velmora::import_from(m, ".models", name);
    m.attr("__current_notebook_id") = py::none();
    m.attr("__current_cell_id") = py::none();
    m.attr("__sessionmaker") = py::none();

    velmora::def<get_session>(m, "get_session",
                              "get_session()\n--\n\n"
                              "A context manager giving a new session from the session factory: committed when the "
                              "block ends, rolled back when it fails.");
    velmora::def<set_sessionmaker>(m, "set_sessionmaker",
                                   "set_sessionmaker(sessionmaker)\n--\n\n"
                                   "Set the session factory get_session() uses.");
    velmora::def<get_current_notebook_>(m, "_get_current_notebook",
                                        "_get_current_notebook(session)\n--\n\n"
                                        "This process's notebook row, made and committed the first time.");
    velmora::def<get_current_notebook>(m, "get_current_notebook",
                                       "get_current_notebook(session=None)\n--\n\n"
                                       "This process's notebook row (read through a session of its own when none is "
                                       "given); None while no session factory is set.");
    velmora::def<get_current_cell_>(m, "_get_current_cell",
                                    "_get_current_cell(session)\n--\n\n"
                                    "The current cell row, or None.");
    velmora::def<get_current_cell_id>(m, "get_current_cell_id",
                                      "get_current_cell_id(session=None)\n--\n\n"
                                      "The id of the current cell, or None.");
    velmora::def<get_inputCells>(m, "get_inputCells",
                                 "get_inputCells()\n--\n\n"
                                 "The running shell's input history, or [\"\"] outside a shell.");
    velmora::def<save_inputCells>(m, "_save_inputCells",
                                  "_save_inputCells(session, inputCells=None)\n--\n\n"
                                  "Add a cell row for every history entry not stored yet; commits nothing.");
    velmora::def<update_inputCells>(m, "_update_inputCells",
                                    "_update_inputCells(session)\n--\n\n"
                                    "Stamp the current cell with the current UTC time; commits nothing.");
    velmora::def<autosave_cells>(m, "autosave_cells",
                                 "autosave_cells(ipython)\n--\n\n"
                                 "Before a cell runs: store the history entries not stored yet.");
    velmora::def<update_timestamp>(m, "update_timestamp",
                                   "update_timestamp(ipython)\n--\n\n"
                                   "After a cell has run: stamp the current cell with the time it finished.");
    velmora::def<setup_notebookhooks>(m, "setup_notebookhooks",
                                      "setup_notebookhooks()\n--\n\n"
                                      "Register the two cell handlers on the running shell, if there is one.");
}
