// The task kernel: the process-wide task engine, a singleton made of module globals and module
// functions (there is no kernel object).
//
// This file holds the kernel's state, created at load under its own names (`__task_pool`,
// `__queue`, ...) and looked up at call time, so a test or a later part may replace any of them; the
// hook registry and its runner; the system information; database sessions and users; task IDs, task
// creation, submission and compile jobs; and reading and writing single instrument settings.
//
// Locks: every status write holds the task's status lock (`runtime._status_lock`); every access to
// the submit stack holds `__submit_stack_lock`, which is taken before a status lock, never after.
#include <velmora/velmora.hpp>
#include <velmora/contextmanager.hpp>
#include <velmora/statements.hpp>

#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace py = pybind11;
using velmora::Call;
using velmora::global;
using velmora::Name;
using velmora::Signature;
using velmora::Step;

struct Names {
    // Kernel state.
    Name log{"log"}, counter{"__counter"}, uuid{"__uuid"}, task_pool{"__task_pool"}, queue{"__queue"};
    Name submit_stack{"__submit_stack"}, submit_stack_lock{"__submit_stack_lock"}, executor{"__executor"};
    Name db_url{"__db_url"}, db{"__db"}, data_path{"__data_path"}, debug_mode{"__debug_mode"}, eng{"__eng"};
    Name system_user{"__system_user"}, repositories{"__repositories"}, system_info{"__system_info"};
    Name system_hooks{"__system_hooks"}, main_loop_thread{"__main_loop_thread"};
    Name packages_cache{"_installed_packages_cache"};
    // Imported names and the kernel's own functions, looked up at call time.
    Name sleep{"sleep"}, subprocess{"subprocess"}, sys{"sys"}, os{"os"}, threading{"threading"}, hmac{"hmac"};
    Name json{"json"}, unquote{"unquote"}, sessionmaker{"sessionmaker"}, NoResultFound{"NoResultFound"};
    Name IntegrityError{"IntegrityError"}, get_heads_of_repositories{"get_heads_of_repositories"};
    Name User{"User"}, InvalidKey{"InvalidKey"}, WRITE{"WRITE"}, NOTSET{"NOTSET"};
    Name Compose{"Compose"}, Qubit{"Qubit"}, Coupler{"Coupler"}, create_task_{"_create_task"};
    Name register_hook{"register_hook"}, exec_hooks{"_exec_hooks"}, get_installed_packages{"get_installed_packages"};
    Name get_system_info{"get_system_info"}, get_executor{"get_executor"}, get_config{"get_config"};
    Name session{"session"}, generate_task_id{"generate_task_id"}, task_compile_thread{"task_compile_thread"};
    Name set{"set"}, submit_loop{"submit_loop"};
    // Members of tasks, run states, executors, sessions and library objects.
    Name runtime{"runtime"}, id{"id"}, user{"user"}, status{"status"}, status_lock{"_status_lock"};
    Name threads{"threads"}, kill_event{"_kill_event"}, prog{"prog"}, snapshot{"snapshot"};
    Name with_feedback{"with_feedback"}, toserver{"toserver"}, dry_run{"dry_run"}, main{"main"};
    Name state_caches{"_state_caches"}, thread_pool{"thread_pool"}, submit{"submit"}, feed{"feed"}, cfg{"cfg"};
    Name query{"query"}, update{"update"}, clear_buffer{"clear_buffer"}, export_{"export"}, config{"_config"};
    Name config_obj{"_config_obj"}, clear{"clear"}, append{"append"}, remove{"remove"}, pop{"pop"};
    Name put_nowait{"put_nowait"}, keys{"keys"}, items{"items"}, values{"values"}, Event{"Event"}, commit{"commit"};
    Name rollback{"rollback"}, close{"close"}, add{"add"}, filter{"filter"}, one{"one"}, refresh{"refresh"};
    Name expunge{"expunge"}, verify{"verify"}, name{"name"}, bytes{"bytes"}, compare_digest{"compare_digest"};
    Name executable{"executable"}, path{"path"}, environ{"environ"}, get{"get"}, run{"run"}, PIPE{"PIPE"};
    Name DEVNULL{"DEVNULL"}, stdout_{"stdout"}, split{"split"}, loads{"loads"}, USER_SITE{"USER_SITE"};
    Name site{"site"}, bind{"bind"}, encode{"encode"}, cache{"cache"}, next_feed_time{"next_feed_time"};
};
const Names& names() { return velmora::once<Names>(); }

// The four hook kinds, in the registry's order, and in the order submission copies them into the
// task's own lists.
constexpr const char* kHookKinds[] = {"before_task_start", "after_task_finished", "before_task_step",
                                      "after_task_step"};
constexpr struct {
    const char* kind;
    const char* list;
} kHookLists[] = {{"before_task_start", "_init_hooks"},
                  {"before_task_step", "_hooks"},
                  {"after_task_step", "_dataframe_hooks"},
                  {"after_task_finished", "_final_hooks"}};

constexpr const char* kNotSubmitted = "not submited";

// `argv[0].name(*argv[1:nargs], **dict(zip(kwnames, argv[nargs:])))` through the vectorcall
// protocol, without making a bound method; `kwnames` is a tuple of keyword names made once.
template <std::size_t N>
py::object call_method(const Name& name, const std::array<PyObject*, N>& argv, std::size_t nargs, py::handle kwnames) {
    return velmora::steal(PyObject_VectorcallMethod(name.ptr(), argv.data(), nargs, kwnames.ptr()));
}

// A tuple of keyword names, made once and kept for the life of the process.
py::handle keywords(std::initializer_list<const char*> list) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(list.size()));
    if (!t) velmora::throw_current();
    Py_ssize_t i = 0;
    for (const char* name : list) PyTuple_SET_ITEM(t, i++, velmora::detail::intern(name));
    return t;
}

py::object none() { return py::none(); }


// `with lock: work()`.
template <class Work>
void holding(py::handle lock, Work&& work) {
    velmora::with(lock, std::forward<Work>(work));
}

// ---------------------------------------------------------------------------------------------
// Debug mode, hooks, the submit stack, the executor

py::object debug_on(const Call& call) {
    static const Signature<0> sig{"debug_on", {}};
    call.parse(sig);
    velmora::set_global(call.self, names().debug_mode, Py_True);
    return none();
}

py::object debug_off(const Call& call) {
    static const Signature<0> sig{"debug_off", {}};
    call.parse(sig);
    velmora::set_global(call.self, names().debug_mode, Py_False);
    return none();
}

py::object register_hook(const Call& call) {
    static const Signature<2> sig{"register_hook", {"hook_name", "func"}};
    auto a = call.parse(sig);
    py::object hooks = velmora::get_item(global(call.self, names().system_hooks), a[0]);
    py::object func = velmora::borrow(a[1]);
    if (!velmora::contains(hooks, func)) hooks.attr(names().append)(func);
    return func;
}

py::object unregister_hook(const Call& call) {
    static const Signature<2> sig{"unregister_hook", {"hook_name", "func"}};
    auto a = call.parse(sig);
    py::object hooks = velmora::get_item(global(call.self, names().system_hooks), a[0]);
    py::object func = velmora::borrow(a[1]);
    if (velmora::contains(hooks, func)) hooks.attr(names().remove)(func);
    return func;
}

py::object unregister_all_hooks(const Call& call) {
    static const Signature<1> sig{"unregister_all_hooks", {"hook_name"}, 0};
    auto a = call.parse(sig);
    py::object registry = global(call.self, names().system_hooks);
    if (!a[0] || a[0].is_none()) {
        for (py::handle hooks : velmora::snapshot(registry.attr(names().values)())) hooks.attr(names().clear)();
        return none();
    }
    if (velmora::contains(registry, a[0])) velmora::get_item(registry, a[0]).attr(names().clear)();
    return none();
}

template <int Kind>
py::object hook_decorator(const Call& call) {
    static const char* const func_names[] = {"before_task_start", "after_task_finished", "before_task_step",
                                             "after_task_step"};
    static const Signature<1> sig{func_names[Kind], {"func"}};
    auto a = call.parse(sig);
    return global(call.self, names().register_hook)(py::str(kHookKinds[Kind]), a[0]);
}

// _exec_hooks(task, step, executor, hooks, **kwds): four parameters, every other keyword handed on.
py::object exec_hooks(const Call& call) {
    static const Signature<4> sig{"_exec_hooks", {"task", "step", "executor", "hooks"}, 4, 4, false, true};
    auto slot = call.parse(sig);
    py::dict kwds = call.varkw(sig);
    py::tuple args = py::make_tuple(slot[0], slot[1], slot[2]);
    py::object it = velmora::steal(PyObject_GetIter(slot[3].ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object hook = velmora::steal(raw);
        py::object own = velmora::steal(PyDict_Copy(kwds.ptr()));
        velmora::steal(PyObject_Call(hook.ptr(), args.ptr(), own.ptr()));
    }
    if (PyErr_Occurred()) velmora::throw_current();
    global(call.self, names().sleep)(0.01);
    return none();
}

py::object stack_copy(const Call& call) {
    static const Signature<0> sig{"_stack", {}};
    call.parse(sig);
    py::object copy;
    holding(global(call.self, names().submit_stack_lock),
            [&] { copy = velmora::steal(PySequence_List(global(call.self, names().submit_stack).ptr())); });
    return copy;
}

py::object clear_stack(const Call& call) {
    static const Signature<0> sig{"_clear_stack", {}};
    call.parse(sig);
    holding(global(call.self, names().submit_stack_lock), [&] {
        py::object stack = global(call.self, names().submit_stack);
        velmora::check(PySequence_DelSlice(stack.ptr(), 0, PY_SSIZE_T_MAX));
    });
    return none();
}

py::object get_executor(const Call& call) {
    static const Signature<0> sig{"get_executor", {}};
    call.parse(sig);
    return global(call.self, names().executor);
}

py::object get_config(const Call& call) {
    static const Signature<0> sig{"get_config", {}};
    call.parse(sig);
    return global(call.self, names().executor).attr(names().cfg);
}

// ---------------------------------------------------------------------------------------------
// The installed packages, kept while the installation is unchanged

// What a file holds, or an empty text when it cannot be read.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string join_path(const std::string& dir, const std::string& leaf) {
    if (leaf.empty() || leaf[0] == '/') return leaf;
    if (dir.empty()) return leaf;
    return dir.back() == '/' ? dir + leaf : dir + "/" + leaf;
}

void append_stat(std::string& out, const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        out += "-\n";
        return;
    }
    out += std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) + "." + std::to_string(st.st_mtim.tv_nsec) +
           " " + std::to_string(static_cast<unsigned long long>(st.st_ino)) + " " +
           std::to_string(static_cast<long long>(st.st_size)) + " " + std::to_string(st.st_mode) + "\n";
}

// A directory's state: its stat and the sorted names it holds. Installing, removing or upgrading a
// distribution adds or removes entries of a directory on the module path.
void append_dir_state(std::string& out, const std::string& dir) {
    out += dir + "\n";
    append_stat(out, dir);
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return;
    std::vector<std::string> entries;
    while (dirent* e = readdir(d)) entries.emplace_back(e->d_name);
    closedir(d);
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
        out += e;
        out += '\0';
    }
    out += "\n";
}

// The commit an editable project's repository stands on: its HEAD, the loose ref HEAD names and
// the state of the packed refs, read without running git.
void append_git_state(std::string& out, const std::string& project) {
    std::string dir = project;
    while (!dir.empty()) {
        const std::string dotgit = join_path(dir, ".git");
        struct stat st {};
        if (stat(dotgit.c_str(), &st) == 0) {
            std::string gitdir = dotgit;
            if (S_ISREG(st.st_mode)) {
                std::string link = trim(read_file(dotgit));
                if (link.rfind("gitdir:", 0) == 0) gitdir = join_path(dir, trim(link.substr(7)));
            }
            std::string common = gitdir;
            std::string commondir = trim(read_file(join_path(gitdir, "commondir")));
            if (!commondir.empty()) common = join_path(gitdir, commondir);
            const std::string head = trim(read_file(join_path(gitdir, "HEAD")));
            out += project + "\n" + head + "\n";
            if (head.rfind("ref:", 0) == 0) {
                const std::string ref = trim(head.substr(4));
                out += trim(read_file(join_path(common, ref))) + "\n";
            }
            append_stat(out, join_path(common, "packed-refs"));
            return;
        }
        const auto slash = dir.find_last_of('/');
        if (slash == std::string::npos || dir == "/") break;
        dir = slash == 0 ? std::string("/") : dir.substr(0, slash);
    }
    out += project + "\n(no repository)\n";
}

// The interpreter, its module path and the environment that shapes the child's module path.
std::vector<std::string> installation_paths(py::handle mod, std::string& env) {
    const Names& n = names();
    py::object sys = global(mod, n.sys);
    std::vector<std::string> paths;
    py::object exe = sys.attr(n.executable);
    paths.push_back(PyUnicode_Check(exe.ptr()) ? velmora::utf8(exe) : std::string());
    for (py::handle entry : velmora::snapshot(sys.attr(n.path))) {
        if (PyUnicode_Check(entry.ptr())) paths.push_back(velmora::utf8(entry));
    }
    py::object environ = global(mod, n.os).attr(n.environ);
    for (const char* var : {"PYTHONPATH", "PYTHONHOME", "PYTHONUSERBASE", "PYTHONNOUSERSITE"}) {
        py::object value = environ.attr(n.get)(var);
        env += std::string(var) + "=" + (value.is_none() ? std::string("-") : velmora::utf8(value)) + "\n";
        if (std::string(var) == "PYTHONPATH" && !value.is_none()) {
            std::string all = velmora::utf8(value);
            std::size_t start = 0;
            while (start <= all.size()) {
                const auto colon = all.find(':', start);
                const std::string piece = all.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
                if (!piece.empty()) paths.push_back(piece);
                if (colon == std::string::npos) break;
                start = colon + 1;
            }
        }
    }
    py::object site = velmora::steal(PyImport_ImportModule("site"));
    py::object user_site = velmora::steal(PyObject_GetAttrString(site.ptr(), "USER_SITE"));
    if (PyUnicode_Check(user_site.ptr())) paths.push_back(velmora::utf8(user_site));
    return paths;
}

std::string dirs_state(const std::vector<std::string>& paths, const std::string& env) {
    return velmora::without_gil([&] {
        std::string out = env;
        append_stat(out, paths[0]);
        for (std::size_t i = 1; i < paths.size(); ++i) append_dir_state(out, paths[i]);
        return out;
    });
}

std::string editables_state(const std::vector<std::string>& projects) {
    return velmora::without_gil([&] {
        std::string out;
        for (const auto& p : projects) append_git_state(out, p);
        return out;
    });
}

// The project directories of the editable installs on the module path: a distribution whose
// direct_url.json says editable, or an .egg-link.
std::vector<std::string> editable_projects(py::handle mod, const std::vector<std::string>& paths) {
    const Names& n = names();
    std::vector<std::string> found;
    for (std::size_t i = 1; i < paths.size(); ++i) {
        std::vector<std::string> entries;
        velmora::without_gil([&] {
            DIR* d = opendir(paths[i].empty() ? "." : paths[i].c_str());
            if (!d) return;
            while (dirent* e = readdir(d)) entries.emplace_back(e->d_name);
            closedir(d);
        });
        for (const auto& entry : entries) {
            const std::string full = join_path(paths[i].empty() ? "." : paths[i], entry);
            auto ends_with = [&](const char* suffix) {
                const std::string s(suffix);
                return entry.size() > s.size() && entry.compare(entry.size() - s.size(), s.size(), s) == 0;
            };
            if (ends_with(".egg-link")) {
                std::string first = read_file(full);
                first = trim(first.substr(0, first.find('\n')));
                if (!first.empty()) found.push_back(first);
            } else if (ends_with(".dist-info")) {
                const std::string text = read_file(join_path(full, "direct_url.json"));
                if (text.empty()) continue;
                velmora::try_except(
                    [&] {
                        py::object info = global(mod, n.json).attr(n.loads)(py::str(text));
                        py::object dir_info = info.attr(n.get)("dir_info", py::dict());
                        if (!velmora::truthy(dir_info.attr(n.get)("editable", false))) return;
                        py::object url = info.attr(n.get)("url", "");
                        std::string u = PyUnicode_Check(url.ptr()) ? velmora::utf8(url) : std::string();
                        if (u.rfind("file://", 0) != 0) return;
                        found.push_back(velmora::utf8(global(mod, n.unquote)(py::str(u.substr(7)))));
                    },
                    [] {});
            }
        }
    }
    return found;
}

py::object run_pip_freeze(py::handle mod, const std::string& exe) {
    const Names& n = names();
    py::object subprocess = global(mod, n.subprocess);
    py::list argv;
    argv.append(py::str(exe));
    for (const char* arg : {"-P", "-m", "pip", "freeze"}) argv.append(py::str(arg));
    py::object done = subprocess.attr(n.run)(argv, py::arg("stdout") = subprocess.attr(n.PIPE),
                                             py::arg("stdin") = subprocess.attr(n.DEVNULL),
                                             py::arg("text") = true);
    py::object out = done.attr(n.stdout_);
    py::list packages;
    for (py::handle line : out.attr(n.split)("\n")) {
        if (PyObject_Length(line.ptr()) > 0) packages.append(line);
    }
    return std::move(packages);
}

py::object get_installed_packages(const Call& call) {
    static const Signature<0> sig{"get_installed_packages", {}};
    call.parse(sig);
    const Names& n = names();
    std::string env;
    const std::vector<std::string> paths = installation_paths(call.self, env);
    const py::bytes dirs(dirs_state(paths, env));
    // (dirs state, packages, editable projects, their state)
    py::object cached = global(call.self, n.packages_cache);
    if (PyTuple_CheckExact(cached.ptr()) && PyTuple_GET_SIZE(cached.ptr()) == 4 &&
        velmora::equal(PyTuple_GET_ITEM(cached.ptr(), 0), dirs)) {
        std::vector<std::string> projects;
        for (py::handle p : py::reinterpret_borrow<py::tuple>(PyTuple_GET_ITEM(cached.ptr(), 2))) projects.push_back(velmora::utf8(p));
        const py::bytes now(editables_state(projects));
        if (velmora::equal(PyTuple_GET_ITEM(cached.ptr(), 3), now))
            return velmora::steal(PySequence_List(PyTuple_GET_ITEM(cached.ptr(), 1)));
    }
    // The state is taken before the listing: a change while it runs makes the next call list again.
    const std::vector<std::string> projects = editable_projects(call.self, paths);
    const py::bytes projects_now(editables_state(projects));
    py::object packages = run_pip_freeze(call.self, paths[0]);
    py::tuple project_names(projects.size());
    for (std::size_t i = 0; i < projects.size(); ++i) project_names[i] = py::str(projects[i]);
    velmora::set_global(call.self, n.packages_cache,
                        py::make_tuple(dirs, velmora::steal(PySequence_Tuple(packages.ptr())), project_names, projects_now));
    return packages;
}

py::object get_system_info(const Call& call) {
    static const Signature<0> sig{"get_system_info", {}};
    call.parse(sig);
    const Names& n = names();
    py::object info = global(call.self, n.system_info);
    velmora::check(PyObject_SetItem(info.ptr(), py::str("packages").ptr(), global(call.self, n.get_installed_packages)().ptr()));
    py::object heads = global(call.self, n.get_heads_of_repositories)(global(call.self, n.repositories));
    velmora::check(PyObject_SetItem(info.ptr(), py::str("repositories").ptr(), heads.ptr()));
    return info;
}

// ---------------------------------------------------------------------------------------------
// Database sessions and users

py::object new_session(py::handle mod) {
    const Names& n = names();
    py::object factory = global(mod, n.sessionmaker)(py::arg("bind") = global(mod, n.eng));
    return factory();
}

// with session() as s: commit when the block ends, roll back and raise again when it or the commit
// raises, close in every case once the session was made.
class SessionBlock final : public velmora::GeneratorBody {
public:
    explicit SessionBlock(py::handle module) : module_(velmora::borrow(module)) {}

    Step resume(py::handle) override {
        if (!session_) {
            session_ = new_session(module_);
            return velmora::yield_value(session_);
        }
        try {
            session_.attr(names().commit)();
        } catch (py::error_already_set& e) {
            roll_back_and_close(e.value());
            throw;
        }
        session_.attr(names().close)();
        return velmora::return_value();
    }

    Step throw_in(py::handle exc) override {
        roll_back_and_close(exc);
        return GeneratorBody::throw_in(exc);
    }

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(module_.ptr());
        Py_VISIT(session_.ptr());
        return 0;
    }

private:
    // An error of the rollback or the close takes the place of the one on its way, chained to it.
    void roll_back_and_close(py::handle exc) {
        velmora::HandlingScope handling(exc);
        try {
            session_.attr(names().rollback)();
        } catch (py::error_already_set&) {
            session_.attr(names().close)();
            throw;
        }
        session_.attr(names().close)();
    }

    py::object module_;
    py::object session_;
};

py::object session(const Call& call) {
    static const Signature<0> sig{"session", {}};
    call.parse(sig);
    static const Name qualname("session");
    return velmora::generator_context(std::make_unique<SessionBlock>(call.self), qualname);
}

py::object db(const Call& call) {
    static const Signature<0> sig{"db", {}};
    call.parse(sig);
    py::object current = global(call.self, names().db);
    if (!current.is_none()) return current;
    py::object made = new_session(call.self);
    velmora::set_global(call.self, names().db, made);
    return made;
}

// Text as UTF-8 bytes, lone surrogates included, for a constant-time comparison.
py::object utf8_bytes(py::handle text) {
    return velmora::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
}

py::object verify_user(const Call& call) {
    static const Signature<2> sig{"verify_user", {"username", "password"}};
    auto a = call.parse(sig);
    velmora::check_type(a[0], &PyUnicode_Type, "username");
    velmora::check_type(a[1], &PyUnicode_Type, "password");
    const Names& n = names();
    py::handle username = a[0], password = a[1];
    bool system = PyUnicode_CompareWithASCIIString(username.ptr(), "OVERSEER") == 0;
    if (system) {
        py::object expected = velmora::steal(PyObject_Str(global(call.self, n.uuid).ptr()));
        system = velmora::truthy(global(call.self, n.hmac).attr(n.compare_digest)(utf8_bytes(password), utf8_bytes(expected)));
    }
    py::object User = global(call.self, n.User);
    py::object NoResultFound = global(call.self, n.NoResultFound);
    py::object row;
    velmora::with(global(call.self, n.session)(), [&](py::object s) {
        auto lookup = [&] {
            py::object cond = velmora::compare(User.attr(n.name), username, Py_EQ);
            return s.attr("query")(User).attr(n.filter)(cond).attr(n.one)();
        };
        if (system) {
            row = velmora::try_except(NoResultFound, lookup, [&] {
                py::object made = User(py::arg("name") = username);
                s.attr(n.add)(made);
                // Another process may make the row at the same moment: the database refuses the
                // second one (names are unique), which then finds the first.
                return velmora::try_except(
                    global(call.self, n.IntegrityError),
                    [&] {
                        s.attr(n.commit)();
                        return made;
                    },
                    [&] {
                        s.attr(n.rollback)();
                        return lookup();
                    });
            });
        } else {
            row = velmora::try_except(NoResultFound, lookup,
                                      [&]() -> py::object { velmora::raise(PyExc_ValueError, "User not found"); });
            bool ok = velmora::try_except(
                global(call.self, n.InvalidKey), [&] { return velmora::truthy(row.attr(n.verify)(password)); },
                [] { return false; });
            if (!ok) velmora::raise(PyExc_ValueError, "Wrong password");
        }
        // The row leaves the session loaded, so its columns can be read once the session is closed.
        s.attr(n.refresh)(row);
        s.attr(n.expunge)(row);
    });
    return row;
}

// ---------------------------------------------------------------------------------------------
// Task IDs, creation, submission and compile jobs

// The low 64 bits of uuid3(__uuid, str(next(__counter))): bytes 8 to 15 of the digest with the
// RFC 4122 variant bits, so bit 63 is set and bit 62 clear.
py::object generate_task_id(const Call& call) {
    static const Signature<0> sig{"generate_task_id", {}};
    call.parse(sig);
    const Names& n = names();
    py::object counter = global(call.self, n.counter);
    PyObject* drawn = PyIter_Next(counter.ptr());
    if (!drawn) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        velmora::throw_current();
    }
    py::object value = velmora::steal(drawn);
    py::object text = velmora::steal(PyObject_Str(value.ptr()));
    py::object ns = global(call.self, n.uuid).attr(n.bytes);
    char* ns_data = nullptr;
    Py_ssize_t ns_size = 0;
    velmora::check(PyBytes_AsStringAndSize(ns.ptr(), &ns_data, &ns_size));
    std::string data(ns_data, static_cast<std::size_t>(ns_size));
    data += velmora::utf8(text);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1 || length != 16)
        velmora::raise(PyExc_RuntimeError, "MD5 digest failed");
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
    std::uint64_t id = 0;
    for (int i = 8; i < 16; ++i) id = (id << 8) | digest[i];
    return velmora::steal(PyLong_FromUnsignedLongLong(id));
}

py::object create_task(const Call& call) {
    static const Signature<3> sig{"create_task", {"app", "args", "kwds"}, 1};
    auto a = call.parse(sig);
    const Names& n = names();
    py::object args = a[1] ? velmora::borrow(a[1]) : py::object(py::tuple());
    // Each task gets a dictionary of its own: a shared default would carry what one task's caller
    // writes into it (a calibration level, say) into every later task.
    py::object kwds = a[2] ? velmora::borrow(a[2]) : py::object(py::dict());
    py::object task = global(call.self, n.create_task_)(py::make_tuple(a[0], args, kwds));
    py::object runtime = task.attr(n.runtime);
    runtime.attr(n.id) = global(call.self, n.generate_task_id)();
    runtime.attr(n.user) = global(call.self, n.system_user);
    runtime.attr("system_info") = global(call.self, n.get_system_info)();
    return task;
}

py::object submit(const Call& call) {
    static const Signature<3> sig{"submit", {"task", "dry_run", "config"}, 1};
    auto a = call.parse(sig);
    const Names& n = names();
    py::object task = velmora::borrow(a[0]);
    const bool dry_run = a[1] && velmora::truthy(a[1]);

    py::object registry = global(call.self, n.system_hooks);
    for (const auto& entry : kHookLists) {
        py::tuple hooks = velmora::snapshot(velmora::get_item(registry, py::str(entry.kind)));
        py::object own = task.attr(entry.list);
        for (py::handle hook : hooks) {
            if (!velmora::contains(own, hook)) own.attr(n.append)(hook);
        }
    }

    py::object executor = global(call.self, n.get_executor)();
    executor.attr(n.state_caches).attr(n.clear)();

    py::object runtime = task.attr(n.runtime);
    py::object lock = runtime.attr(n.status_lock);
    holding(lock, [&] {
        py::object status = task.attr(n.status);
        if (!velmora::equal(status, py::str(kNotSubmitted))) {
            py::object id = task.attr(n.id);
            PyErr_Format(PyExc_RuntimeError, "Task(%S, status=%S) has been submited!", id.ptr(), status.ptr());
            velmora::throw_current();
        }
    });

    if (runtime.attr(n.id).is_none()) runtime.attr(n.id) = global(call.self, n.generate_task_id)();

    py::object snapshot = a[2] && !a[2].is_none() ? velmora::borrow(a[2])
                                                   : global(call.self, n.get_config)().attr(n.export_)();
    runtime.attr(n.prog).attr(n.snapshot) = snapshot;

    if (velmora::truthy(task.attr(n.toserver))) {
        runtime.attr(n.dry_run) = py::bool_(true);
        return task;
    }

    holding(lock, [&] {
        if (velmora::truthy(runtime.attr(n.prog).attr(n.with_feedback))) {
            runtime.attr(n.status) = py::str("pending");
            return;
        }
        py::object kill_event = global(call.self, n.threading).attr(n.Event)();
        py::object fut = executor.attr(n.thread_pool).attr(n.submit)(global(call.self, n.task_compile_thread), task,
                                                                       kill_event);
        velmora::check(PyObject_SetItem(runtime.attr(n.threads).ptr(), py::str("compile").ptr(),
                                        py::make_tuple(fut, kill_event).ptr()));
        runtime.attr(n.status) = py::str("compiling");
    });

    if (dry_run) {
        runtime.attr(n.dry_run) = py::bool_(true);
        return task;
    }

    py::object id = task.attr(n.id);
    velmora::check(PyObject_SetItem(global(call.self, n.task_pool).ptr(), id.ptr(), task.ptr()));
    global(call.self, n.queue).attr(n.put_nowait)(task);
    return task;
}

py::object task_compile_thread(const Call& call) {
    static const Signature<2> sig{"task_compile_thread", {"task", "kill_event"}};
    auto a = call.parse(sig);
    a[0].attr(names().runtime).attr(names().kill_event) = a[1];
    a[0].attr(names().main)();
    return none();
}

py::object get_task_by_id(const Call& call) {
    static const Signature<1> sig{"get_task_by_id", {"task_id"}};
    auto a = call.parse(sig);
    return velmora::try_except([&] { return velmora::get_item(global(call.self, names().task_pool), a[0]); },
                               [] { return none(); });
}

py::object list_tasks(const Call& call) {
    static const Signature<0> sig{"list_tasks", {}};
    call.parse(sig);
    py::object keys = global(call.self, names().task_pool).attr(names().keys)();
    return velmora::steal(PySequence_List(keys.ptr()));
}

// ---------------------------------------------------------------------------------------------
// Instrument settings

py::object set(const Call& call) {
    static const Signature<3> sig{"set", {"key", "value", "cache"}, 2};
    static const py::handle next_feed_time = keywords({"next_feed_time"});
    static const py::handle cache_kw = keywords({"cache"});
    static const py::handle zero = py::int_(0).release(), minus_one = py::int_(-1).release();  // kept for good
    auto a = call.parse(sig);
    velmora::check_type(a[0], &PyUnicode_Type, "key");
    const Names& n = names();
    py::handle key = a[0];
    py::object value = velmora::borrow(a[1]);
    py::handle cache = a[2] ? a[2] : py::handle(Py_False);

    py::object caches = global(call.self, n.executor).attr(n.state_caches);
    if (velmora::contains(caches, key)) {
        velmora::try_except(PyExc_KeyError, [&] { caches.attr(n.pop)(key); }, [] {});
    }
    if (velmora::is_instance(value, global(call.self, n.Compose))) value = value.attr(n.config);
    if (!velmora::truthy(cache)) {
        py::list cmds(1);
        cmds[0] = global(call.self, n.WRITE)(key, value);
        py::object executor = global(call.self, n.executor);
        py::object answer = call_method<5>(n.feed, {executor.ptr(), minus_one.ptr(), zero.ptr(), cmds.ptr(), zero.ptr()},
                                           4, next_feed_time);
        if (velmora::equal(answer, zero)) {
            py::object shown = velmora::steal(PyObject_Format(value.ptr(), nullptr));
            PyErr_Format(PyExc_RuntimeError, "Failed to set %U to %U, executor busy.", key.ptr(), shown.ptr());
            velmora::throw_current();
        }
    }
    py::object config = global(call.self, n.get_config)();
    call_method<4>(n.update, {config.ptr(), key.ptr(), value.ptr(), cache.ptr()}, 3, cache_kw);
    return none();
}

// The default of `get`, bound once when the module is loaded.
py::handle& get_default() {
    static py::handle value;
    return value;
}

py::object get(const Call& call) {
    static const Signature<2> sig{"get", {"key", "default"}, 1};
    auto a = call.parse(sig);
    velmora::check_type(a[0], &PyUnicode_Type, "key");
    const Names& n = names();
    py::handle key = a[0];
    py::object fallback = velmora::borrow(a[1] ? a[1] : get_default());
    py::object ret = global(call.self, n.get_config)().attr(n.query)(key);
    py::object notset = global(call.self, n.NOTSET);
    if (PyTuple_Check(ret.ptr())) {
        py::object first = velmora::steal(PySequence_GetItem(ret.ptr(), 0));
        if (first.ptr() == notset.ptr()) {
            if (fallback.ptr() == notset.ptr()) {
                py::object message = velmora::steal(PyUnicode_FromFormat("Key %U not found", key.ptr()));
                PyErr_SetObject(PyExc_KeyError, message.ptr());
                velmora::throw_current();
            }
            return fallback;
        }
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(key.ptr());
    const bool top_level = length > 0 && PyUnicode_FindChar(key.ptr(), '.', 0, length, 1) == -1;
    if (top_level) {
        const Py_UCS4 first = PyUnicode_READ_CHAR(key.ptr(), 0);
        if (first == 'Q' || first == 'C') {
            py::object wrapper = global(call.self, first == 'Q' ? n.Qubit : n.Coupler)(key, ret);
            wrapper.attr(n.config_obj) = global(call.self, n.get_config)();
            return wrapper;
        }
    }
    return ret;
}

py::object update_parameters(const Call& call) {
    static const Signature<1> sig{"update_parameters", {"parameters"}};
    auto a = call.parse(sig);
    velmora::check_type(a[0], &PyDict_Type, "parameters");
    const Names& n = names();
    py::object items = velmora::steal(PyObject_GetIter(a[0].attr(n.items)().ptr()));
    while (PyObject* raw = PyIter_Next(items.ptr())) {
        py::object item = velmora::steal(raw);
        global(call.self, n.set)(velmora::borrow(PyTuple_GET_ITEM(raw, 0)), velmora::borrow(PyTuple_GET_ITEM(raw, 1)));
    }
    if (PyErr_Occurred()) velmora::throw_current();
    global(call.self, n.get_config)().attr(n.clear_buffer)();
    return none();
}

// ---------------------------------------------------------------------------------------------
// The main-loop thread's body: `submit_loop` as the module holds it when the thread starts.

py::object main_loop_body(const Call& call) {
    py::tuple args = py::reinterpret_steal<py::tuple>(PyTuple_New(call.nargs));
    for (Py_ssize_t i = 0; i < call.nargs; ++i) PyTuple_SET_ITEM(args.ptr(), i, velmora::borrow(call.args[i]).release().ptr());
    return velmora::steal(PyObject_Call(global(call.self, names().submit_loop).ptr(), args.ptr(), nullptr));
}

py::object import_name(py::module_& m, const char* module, const char* name) {
    py::object value = velmora::import_from(m, module, name);
    m.attr(name) = value;
    return value;
}

}  // namespace

PYBIND11_MODULE(taskkernel, m) {
    m.doc() = "The task kernel: the process-wide task engine.";

    // Imports.
    for (const char* mod : {"os", "sys", "subprocess", "threading", "hmac", "json"})
        m.attr(mod) = py::module_::import(mod);
    import_name(m, "time", "sleep");
    import_name(m, "urllib.parse", "unquote");
    import_name(m, "sqlalchemy.orm", "sessionmaker");
    import_name(m, "sqlalchemy.orm.exc", "NoResultFound");
    import_name(m, "sqlalchemy.exc", "IntegrityError");
    import_name(m, "velmora.storage.blobstore", "set_data_path");
    import_name(m, "velmora.storage.repotrack", "track_repository");
    import_name(m, "velmora.storage.repotrack", "get_heads_of_repositories");
    import_name(m, "velmora.storage.notebookhooks", "set_sessionmaker");
    import_name(m, "velmora.storage.notebookhooks", "setup_notebookhooks");
    for (const char* name : {"User", "InvalidKey", "Record", "create_tables"}) import_name(m, "velmora.storage.models", name);
    import_name(m, "glyphcomp", "WRITE");
    get_default() = import_name(m, "tidemark.dicttree", "NOTSET").release();
    for (const char* name : {"Compose", "Qubit", "Coupler"}) import_name(m, ".compose", name);
    m.attr("_create_task") = velmora::import_from(m, ".task", "create_task");

    // Kernel state, in this order.
    py::module_ logging = py::module_::import("logging");
    m.attr("log") = logging.attr("getLogger")("velmora.kernel.taskkernel.taskkernel");
    m.attr("__counter") = py::module_::import("itertools").attr("count")();
    m.attr("__uuid") = py::module_::import("uuid").attr("uuid1")();
    m.attr("__task_pool") = py::module_::import("weakref").attr("WeakValueDictionary")();
    py::object queue = py::module_::import("queue").attr("PriorityQueue")();
    m.attr("__queue") = queue;
    py::list stack;
    m.attr("__submit_stack") = stack;
    py::object lock = m.attr("threading").attr("Lock")();
    m.attr("__submit_stack_lock") = lock;
    for (const char* name : {"__executor", "__db_url", "__db", "__data_path"}) m.attr(name) = py::none();
    m.attr("__debug_mode") = py::bool_(false);
    for (const char* name : {"__eng", "__system_user"}) m.attr(name) = py::none();
    m.attr("__repositories") = py::dict();
    py::dict info;
    py::object uname = py::module_::import("platform").attr("uname")();
    info["OS"] = uname.attr("_asdict")();
    info["Python"] = m.attr("sys").attr("version");
    info["packages"] = py::list();
    info["repositories"] = py::dict();
    m.attr("__system_info") = info;
    py::dict hooks;
    for (const char* kind : kHookKinds) hooks[kind] = py::list();
    m.attr("__system_hooks") = hooks;
    py::object body = velmora::function<main_loop_body>(m, "main_loop");
    m.attr("__main_loop_thread") = m.attr("threading").attr("Thread")(
        py::arg("target") = body, py::arg("args") = py::make_tuple(queue, stack, lock), py::arg("daemon") = true);
    m.attr("_installed_packages_cache") = py::none();

    // Kernel state, hooks and system information.
    velmora::def<debug_on>(m, "debug_on", "debug_on()\n--\n\n");
    velmora::def<debug_off>(m, "debug_off", "debug_off()\n--\n\n");
    velmora::def<register_hook>(m, "register_hook", "register_hook(hook_name, func)\n--\n\n");
    velmora::def<unregister_hook>(m, "unregister_hook", "unregister_hook(hook_name, func)\n--\n\n");
    velmora::def<unregister_all_hooks>(m, "unregister_all_hooks", "unregister_all_hooks(hook_name=None)\n--\n\n");
    velmora::def<hook_decorator<0>>(m, "before_task_start", "before_task_start(func)\n--\n\n");
    velmora::def<hook_decorator<1>>(m, "after_task_finished", "after_task_finished(func)\n--\n\n");
    velmora::def<hook_decorator<2>>(m, "before_task_step", "before_task_step(func)\n--\n\n");
    velmora::def<hook_decorator<3>>(m, "after_task_step", "after_task_step(func)\n--\n\n");
    velmora::def<exec_hooks>(m, "_exec_hooks", "_exec_hooks(task, step, executor, hooks, **kwds)\n--\n\n");
    velmora::def<stack_copy>(m, "_stack", "_stack()\n--\n\n");
    velmora::def<clear_stack>(m, "_clear_stack", "_clear_stack()\n--\n\n");
    velmora::def<get_installed_packages>(m, "get_installed_packages", "get_installed_packages()\n--\n\n");
    velmora::def<get_system_info>(m, "get_system_info", "get_system_info()\n--\n\n");
    velmora::def<get_executor>(m, "get_executor", "get_executor()\n--\n\n");
    velmora::def<get_config>(m, "get_config", "get_config()\n--\n\n");
    // Database sessions and users.
    velmora::def<session>(m, "session", "session()\n--\n\n");
    velmora::def<db>(m, "db", "db()\n--\n\n");
    velmora::def<verify_user>(m, "verify_user", "verify_user(username, password)\n--\n\n");
    // Task creation, submission and compile jobs.
    velmora::def<generate_task_id>(m, "generate_task_id", "generate_task_id()\n--\n\n");
    velmora::def<create_task>(m, "create_task", "create_task(app, args=(), kwds={})\n--\n\n");
    velmora::def<submit>(m, "submit", "submit(task, dry_run=False, config=None)\n--\n\n");
    velmora::def<task_compile_thread>(m, "task_compile_thread", "task_compile_thread(task, kill_event)\n--\n\n");
    velmora::def<get_task_by_id>(m, "get_task_by_id", "get_task_by_id(task_id)\n--\n\n");
    velmora::def<list_tasks>(m, "list_tasks", "list_tasks()\n--\n\n");
    // Instrument settings.
    velmora::def<set>(m, "set", "set(key, value, cache=False)\n--\n\n");
    velmora::def<get>(m, "get", "get(key, default=NOTSET)\n--\n\nreturn the value of the key in the kernel config");
    velmora::def<update_parameters>(m, "update_parameters",
                                    "update_parameters(parameters)\n--\n\nUpdate parameters.\n\n"
                                    "Args:\n    parameters: a dict of parameters.");
}
