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
#include <fcntl.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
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

// Defined with the second half below: a compile job's kill event, the watch on its end, and the
// main loop's wake-up.
py::object new_compile_kill_event(py::handle mod);
void watch_compile_job(py::handle fut, py::handle kill_event);
void wake_main_loop(py::handle mod);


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

// A path's state: its device, inode, modification time (ns), size and mode, or "-" when it cannot be
// stat'ed.
void append_stat(std::string& out, const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        out += "-\n";
        return;
    }
    const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out += std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " +
           std::to_string(static_cast<unsigned long long>(st.st_ino)) + " " + std::to_string(mtime) + " " +
           std::to_string(static_cast<long long>(st.st_size)) + " " + std::to_string(st.st_mode) + "\n";
}

// The commit an editable project's repository stands on: the HEAD it names and the state of the loose
// ref HEAD names and of the packed refs. A commit, a checkout or a fetch into the packed refs rewrites
// one of them.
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
            if (head.rfind("ref:", 0) == 0) append_stat(out, join_path(common, trim(head.substr(4))));
            append_stat(out, join_path(common, "packed-refs"));
            return;
        }
        const auto slash = dir.find_last_of('/');
        if (slash == std::string::npos || dir == "/") break;
        dir = slash == 0 ? std::string("/") : dir.substr(0, slash);
    }
    out += project + "\n(no repository)\n";
}

// The real path of `path` ("" when it has none).
std::string real_path(const std::string& path) {
    char* resolved = realpath(path.empty() ? "." : path.c_str(), nullptr);
    if (!resolved) return std::string();
    std::string out(resolved);
    free(resolved);
    return out;
}

// Whether `entry`, first on this process's module path, is the directory the interpreter put there: the
// working directory or the script's. The child runs with -P, which leaves it off the child's module path,
// so files coming and going there change nothing the child lists.
bool prepended_entry(py::handle sys, const std::string& entry) {
    if (velmora::truthy(sys.attr("flags").attr("safe_path"))) return false;
    if (entry.empty()) return true;
    const std::string real = real_path(entry);
    if (real.empty()) return false;
    if (real == real_path(".")) return true;
    py::object argv = sys.attr("argv");
    if (!PyList_Check(argv.ptr()) || PyList_GET_SIZE(argv.ptr()) == 0) return false;
    py::handle script = PyList_GET_ITEM(argv.ptr(), 0);
    if (!PyUnicode_Check(script.ptr())) return false;
    const std::string script_path = real_path(velmora::utf8(script));
    const auto slash = script_path.find_last_of('/');
    return slash != std::string::npos && real == (slash == 0 ? std::string("/") : script_path.substr(0, slash));
}

// The interpreter, its module path and the environment that shapes the child's module path.
std::vector<std::string> installation_paths(py::handle mod, std::string& env) {
    const Names& n = names();
    py::object sys = global(mod, n.sys);
    std::vector<std::string> paths;
    py::object exe = sys.attr(n.executable);
    paths.push_back(PyUnicode_Check(exe.ptr()) ? velmora::utf8(exe) : std::string());
    py::tuple entries = velmora::snapshot(sys.attr(n.path));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!PyUnicode_Check(entries[i].ptr())) continue;
        std::string path = velmora::utf8(entries[i]);
        if (i == 0 && prepended_entry(sys, path)) continue;
        paths.push_back(std::move(path));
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

// The state of the installation: the environment, the interpreter and every directory on the module
// path. Installing, removing or upgrading a distribution adds or removes entries of such a directory,
// which moves its modification time.
std::string dirs_state(const std::vector<std::string>& paths, const std::string& env) {
    return velmora::without_gil([&] {
        std::string out = env;
        for (std::size_t i = 0; i < paths.size(); ++i) {  // the interpreter, then the module path
            out += paths[i] + "\n";
            append_stat(out, i > 0 && paths[i].empty() ? std::string(".") : paths[i]);
        }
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

// get_installed_packages(): the package installer's freeze listing, listed again only when the
// installation may have changed since the kept one: when the stat of a directory on the module path or
// of the interpreter, the environment that shapes the child's module path, or the commit of an editable
// project differs. The state is taken before the listing, and the listing takes far longer than a tick
// of the file system's clock, so a change after it moves a modification time; a file system whose times
// are coarser than the listing's run (FAT's 2 s) can hide a change made in the tick the listing ended in.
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

// A user that no name leads to, with a password of its own that nobody knows, made once per model
// class through the model's own setPassword. An unknown name has its password checked against it,
// so that the answer takes as long as one for a known name with a wrong password: its timing does
// not tell which names exist.
py::object dummy_user(py::handle User) {
    static PyObject* made_for = nullptr;
    static PyObject* dummy = nullptr;
    if (User.ptr() != made_for) {
        static const Name setPassword{"setPassword"}, token_urlsafe{"token_urlsafe"};
        py::object user = User(py::arg("name") = py::str(""));
        user.attr(setPassword)(py::module_::import("secrets").attr(token_urlsafe)(32));
        if (User.ptr() != made_for) {  // not made meanwhile by another thread
            PyObject *old_user = dummy, *old_class = made_for;
            dummy = user.release().ptr();
            made_for = velmora::borrow(User).release().ptr();
            Py_XDECREF(old_user);
            Py_XDECREF(old_class);
        }
    }
    return velmora::borrow(dummy);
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
    py::object dummy = system ? py::object() : dummy_user(User);  // made before the lookup: the first call pays either way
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
            row = velmora::try_except(NoResultFound, lookup, [&]() -> py::object {
                velmora::try_except(global(call.self, n.InvalidKey), [&] { dummy.attr(n.verify)(password); }, [] {});
                velmora::raise(PyExc_ValueError, "User not found");
            });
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

// The names `submit` uses on every call, made once: the hook kinds with the task lists they go to, the
// statuses it tests and sets, and the key of the compile job.
struct SubmitNames {
    Name kinds[4]{Name(kHookLists[0].kind), Name(kHookLists[1].kind), Name(kHookLists[2].kind),
                  Name(kHookLists[3].kind)};
    Name lists[4]{Name(kHookLists[0].list), Name(kHookLists[1].list), Name(kHookLists[2].list),
                  Name(kHookLists[3].list)};
    Name not_submitted{kNotSubmitted}, pending{"pending"}, compiling{"compiling"}, compile{"compile"};
};
const SubmitNames& submit_names() { return velmora::once<SubmitNames>(); }

py::object submit(const Call& call) {
    static const Signature<3> sig{"submit", {"task", "dry_run", "config"}, 1};
    auto a = call.parse(sig);
    const Names& n = names();
    const SubmitNames& sn = submit_names();
    py::object task = velmora::borrow(a[0]);
    const bool dry_run = a[1] && velmora::truthy(a[1]);

    py::object registry = global(call.self, n.system_hooks);
    for (std::size_t k = 0; k < 4; ++k) {
        py::tuple hooks = velmora::snapshot(velmora::get_item(registry, sn.kinds[k]));
        py::object own = velmora::steal(PyObject_GetAttr(task.ptr(), sn.lists[k].ptr()));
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
        if (!velmora::equal(status, sn.not_submitted)) {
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
            runtime.attr(n.status) = py::handle(sn.pending);
            return;
        }
        py::object kill_event = new_compile_kill_event(call.self);
        py::object fut = executor.attr(n.thread_pool).attr(n.submit)(global(call.self, n.task_compile_thread), task,
                                                                       kill_event);
        velmora::check(PyObject_SetItem(runtime.attr(n.threads).ptr(), sn.compile.ptr(),
                                        py::make_tuple(fut, kill_event).ptr()));
        watch_compile_job(fut, kill_event);
        runtime.attr(n.status) = py::handle(sn.compiling);
    });

    if (dry_run) {
        runtime.attr(n.dry_run) = py::bool_(true);
        return task;
    }

    py::object id = task.attr(n.id);
    velmora::check(PyObject_SetItem(global(call.self, n.task_pool).ptr(), id.ptr(), task.ptr()));
    global(call.self, n.queue).attr(n.put_nowait)(task);
    wake_main_loop(call.self);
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
// The second half: the main loop and task start, step feeding, result fetching and data saving,
// the run job and the side-effect write-back, start-up, circuit runs, calibration hand-over and
// cancelling.
//
// Waiting. The main loop's pauses wait on `_main_loop_wake`, which `submit` sets for every queued
// task and a run job's end sets through its future, so an idle kernel starts a task at once. A run
// job's pauses wait on the `_wake` event of its task's compile-job kill event (a `_KillEvent`): the
// scan tests that event once per scan item, after the previous item's turn is over, and the compile
// job's end sets it too, so a run job feeds a step as soon as it is ready. No pause is longer than
// the fixed ones of the algorithms (1 s, 0.1 s).

using velmora::truthy;

struct RunNames {
    Name main_loop_wake{"_main_loop_wake"}, main_loop_stop{"_main_loop_stop"}, taken{"_taken_task"};
    Name start_lock{"_start_lock"}, KillEvent{"_KillEvent"}, run_ended{"_run_ended"};
    Name stop_main_loop{"_stop_main_loop"};
    Name time{"time"}, Path{"Path"}, pickle{"pickle"}, create_engine{"create_engine"}, listen{"listen"};
    Name Empty{"Empty"}, atexit{"atexit"}, print{"print"}, Record{"Record"}, create_tables{"create_tables"};
    Name set_data_path{"set_data_path"}, track_repository{"track_repository"}, set_sessionmaker{"set_sessionmaker"};
    Name setup_notebookhooks{"setup_notebookhooks"}, verify_user{"verify_user"};
    Name submit_{"_submit"}, task_run_thread{"task_run_thread"}, feed_step{"_feed_step"};
    Name fetch_data{"_fetch_data"}, save_data{"_save_data"}, save_tmp_data{"_save_tmp_data"};
    Name clear_tmp_data{"_clear_tmp_data"}, clean_side_effects{"clean_side_effects"}, create_task{"create_task"};
    // members
    Name wake{"_wake"}, is_set{"is_set"}, set{"set"}, wait{"wait"}, done{"done"}, result{"result"};
    Name running{"running"}, add_done_callback{"add_done_callback"}, job_done{"_job_done"};
    Name get_nowait{"get_nowait"}, put_nowait{"put_nowait"}, is_children_of{"is_children_of"}, at{"at"};
    Name started_time{"started_time"}, finished_time{"finished_time"}, steps{"steps"}, flushed{"flushed"};
    Name compiled_step{"compiled_step"}, finished_step{"finished_step"}, progress{"progress"}, finish{"finish"};
    Name goto_{"goto"}, keep_last_status{"keep_last_status"}, side_effects{"side_effects"}, hooks{"_hooks"};
    Name init_hooks{"_init_hooks"}, final_hooks{"_final_hooks"}, dataframe_hooks{"_dataframe_hooks"};
    Name task_priority{"task_priority"}, circuits{"circuits"}, create_task_m{"create_task"}, free{"free"};
    Name fetch{"fetch"}, cmds{"cmds"}, data_map{"data_map"}, code{"code"}, context{"context"}, circuit{"circuit"};
    Name large_data{"large_data"}, fut{"fut"}, set_result{"set_result"}, step{"step"}, store{"store"};
    Name prog_frame{"prog_frame"}, dataframe{"dataframe"}, result_m{"result"}, reshape_record{"reshape_record"};
    Name debug_mode{"debug_mode"}, record{"record"}, record_id{"record_id"}, no_record{"no_record"};
    Name data{"data"}, get{"get"}, exception{"exception"}, error{"error"}, warning{"warning"}, debug{"debug"};
    Name home{"home"}, unlink{"unlink"}, loads{"loads"}, mkdir{"mkdir"}, parents{"parents"}, exist_ok{"exist_ok"};
    Name echo{"echo"}, connect_args{"connect_args"}, startswith{"startswith"}, dispose{"dispose"};
    Name join{"join"}, is_alive{"is_alive"}, start{"start"}, register_{"register"}, parent{"parent"};
    Name maintain{"maintain"}, cancel{"cancel"}, execute{"execute"}, clear{"clear"}, pop{"pop"};
    Name tid{"tid"}, status{"status"}, name{"name"}, id{"id"}, runtime{"runtime"}, prog{"prog"};
    Name threads{"threads"}, status_lock{"_status_lock"}, with_feedback{"with_feedback"}, thread_pool{"thread_pool"};
    Name submit{"submit"}, feed{"feed"}, append{"append"}, cfg{"cfg"}, export_{"export"}, update{"update"};
    // texts
    Name compile{"compile"}, run{"run"}, submiting{"submiting"}, pending{"pending"}, compiling{"compiling"};
    Name running_s{"running"}, finished{"finished"}, failed{"failed"}, cancelled{"cancelled"};
    Name dataMap{"dataMap"}, program{"program"}, repositories_dir{"repositories"}, db_file{"tidemark.db"};
    Name velmora_dir{"velmora"}, current_dir{"current"}, sqlite{"sqlite"}, connect{"connect"};
    Name OVERSEER{"OVERSEER"}, cursor{"cursor"}, unregister{"unregister"}, acquire{"acquire"}, release{"release"};
};
const RunNames& rn() { return velmora::once<RunNames>(); }

py::object attr(py::handle obj, const Name& name) { return velmora::steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }
void set_attr(py::handle obj, const Name& name, py::handle value) {
    velmora::check(PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()));
}
py::object call0(py::handle obj, const Name& name) { return velmora::steal(PyObject_CallMethodNoArgs(obj.ptr(), name.ptr())); }
py::object call1(py::handle obj, const Name& name, py::handle arg) {
    return velmora::steal(PyObject_CallMethodOneArg(obj.ptr(), name.ptr(), arg.ptr()));
}
// f(*args) through the vectorcall protocol.
template <class... A>
py::object invoke(py::handle f, A... args) {
    PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
    return velmora::steal(PyObject_Vectorcall(f.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
py::object invoke(py::handle f) { return velmora::steal(PyObject_CallNoArgs(f.ptr())); }

// `text == value` for one of the kernel's status texts.
bool is_text(py::handle value, const Name& text) {
    if (PyUnicode_CheckExact(value.ptr())) return velmora::compat::text_equal(value.ptr(), text.ptr());
    return velmora::equal(value, text);
}
bool is_final_status(py::handle status) {
    const RunNames& n = rn();
    return is_text(status, n.cancelled) || is_text(status, n.failed) || is_text(status, n.finished);
}

// The interpreter's plain lock type (`type(threading.Lock())`), found at load.
PyTypeObject*& plain_lock_type() {
    static PyTypeObject* type = nullptr;
    return type;
}

// `with runtime._status_lock: runtime.status = status`. A plain lock, whose entry and exit are its
// acquire() and release(), is taken and released directly.
void set_status(py::handle runtime, const Name& status) {
    const RunNames& n = rn();
    py::object lock = attr(runtime, n.status_lock);
    if (Py_TYPE(lock.ptr()) != plain_lock_type()) {
        holding(lock, [&] { set_attr(runtime, n.status, status); });
        return;
    }
    call0(lock, n.acquire);
    try {
        set_attr(runtime, n.status, status);
    } catch (py::error_already_set&) {
        call0(lock, n.release);
        throw;
    }
    call0(lock, n.release);
}

// print(*args), as the interpreter's print writes one line to the current standard output.
template <class... A>
void print_line(py::handle mod, A... args) {
    invoke(global(mod, rn().print), args...);
}

// "<name>(<id>)" as the kernel's log lines and messages name a task.
py::object task_label(py::handle task) {
    py::object name = attr(task, rn().name), id = attr(task, rn().id);
    return velmora::steal(PyUnicode_FromFormat("%S(%S)", name.ptr(), id.ptr()));
}

// The label of a task for a log line about a task that may be broken: its repr when even its name
// or ID cannot be read.
py::object describe_task(py::handle task) {
    return velmora::try_except([&] { return task_label(task); },
                               [&] { return velmora::try_except([&] { return velmora::steal(PyObject_Repr(task.ptr())); },
                                                                [] { return py::object(py::str("<task>")); }); });
}

py::object log_text(const char* format, py::handle value) {
    return velmora::steal(PyUnicode_FromFormat(format, value.ptr()));
}

// `threads.get(key)`: the (future, kill event) pair of a job, or None.
py::object job(py::handle runtime, const Name& key) {
    return call1(attr(runtime, rn().threads), rn().get, key);
}

// The kill events of every job of a task, in the mapping's order.
void set_kill_events(py::handle task) {
    py::object threads = attr(attr(task, rn().runtime), rn().threads);
    for (py::handle pair : velmora::snapshot(call0(threads, names().values))) {
        auto [fut, kill_event] = velmora::unpack<2>(pair);
        (void)fut;
        call0(kill_event, rn().set);
    }
}

// A started task's job counts as executing until its future is done (a job still waiting for a
// thread of the pool counts too): the run job's, or a feedback program's compile job's.
bool job_pending(py::handle task) {
    py::object runtime = attr(task, rn().runtime);
    py::object pair = job(runtime, rn().run);
    if (pair.is_none()) pair = job(runtime, rn().compile);
    if (pair.is_none()) return false;
    auto [fut, kill_event] = velmora::unpack<2>(pair);
    (void)kill_event;
    return !truthy(call0(fut, rn().done));
}

// ---------------------------------------------------------------------------------------------
// Kill events

// The `_wake` event of a kill event, set when it is not None.
void wake_waiters(py::handle kill_event) {
    py::object wake = attr(kill_event, rn().wake);
    if (!wake.is_none()) call0(wake, rn().set);
}

py::object kill_event_is_set(const velmora::Method& m) {
    static const Signature<0> sig{"_KillEvent.is_set", {}};
    m.parse(sig);
    wake_waiters(m.self);
    return call0(m.super(), rn().is_set);
}

py::object kill_event_set(const velmora::Method& m) {
    static const Signature<0> sig{"_KillEvent.set", {}};
    m.parse(sig);
    call0(m.super(), rn().set);
    wake_waiters(m.self);
    return none();
}

py::object kill_event_job_done(const velmora::Method& m) {
    static const Signature<1> sig{"_KillEvent._job_done", {"future"}};
    m.parse(sig);
    wake_waiters(m.self);
    return none();
}

// A compile job's kill event, with a new `_wake` event that the task's run job waits on; the job's
// end sets it as well.
py::object new_compile_kill_event(py::handle mod) {
    py::object wake = invoke(attr(global(mod, names().threading), names().Event));
    py::object kill_event = invoke(global(mod, rn().KillEvent));
    set_attr(kill_event, rn().wake, wake);
    return kill_event;
}

// The compile job's end wakes the run job too.
void watch_compile_job(py::handle fut, py::handle kill_event) {
    call1(fut, rn().add_done_callback, attr(kill_event, rn().job_done));
}

void wake_main_loop(py::handle mod) { call0(global(mod, rn().main_loop_wake), rn().set); }

// _run_ended(future): a run job has ended; the main loop looks at the submit stack again.
py::object run_ended(const Call& call) {
    wake_main_loop(call.self);
    return none();
}

// ---------------------------------------------------------------------------------------------
// Main loop and task start

// The main loop's pause: `seconds` at most, ended early by a submission or a run job's end.
void main_loop_pause(py::handle mod, double seconds) {
    py::object wake = global(mod, rn().main_loop_wake);
    call1(wake, rn().wait, py::float_(seconds));
    call0(wake, rn().clear);
}

bool taken_is(py::handle mod, py::handle task) { return global(mod, rn().taken).ptr() == task.ptr(); }
void set_taken(py::handle mod, py::handle task) { velmora::set_global(mod, rn().taken, task); }

// One pass of the main loop. `current` is set to the task the pass deals with while it does, so
// that an error can be put on that task.
void main_loop_pass(py::handle mod, py::handle queue, py::handle stack, py::handle lock, py::object& current) {
    const RunNames& n = rn();
    PyObject* s = stack.ptr();

    // Tidy the top.
    holding(lock, [&] {
        const Py_ssize_t size = PyList_GET_SIZE(s);
        if (size == 0) return;
        py::object top = velmora::borrow(PyList_GET_ITEM(s, size - 1));
        velmora::check(PyList_SetSlice(s, size - 1, size, nullptr));
        current = top;
        if (is_final_status(attr(top, n.status))) {
            set_kill_events(top);
        } else if (job_pending(top)) {
            velmora::check(PyList_Append(s, top.ptr()));
        }
        current = py::object();
    });

    // Take the least task. It is taken under the stack lock and kept as `_taken_task` until it is
    // started, put back or dropped, so that `cancel` always finds it: in the queue, in the main
    // loop's hands, or on the stack.
    py::object task;
    holding(lock, [&] {
        task = velmora::try_except(global(mod, n.Empty), [&] { return call0(queue, n.get_nowait); },
                                   [] { return py::object(); });
        if (task) set_taken(mod, task);
    });
    if (!task) {
        main_loop_pause(mod, 1.0);
        return;
    }
    current = task;
    auto drop = [&] {
        holding(lock, [&] {
            if (taken_is(mod, task)) set_taken(mod, py::none());
        });
        current = py::object();
    };
    auto put_back = [&] {
        holding(lock, [&] {
            if (!taken_is(mod, task)) return;  // cancelled meanwhile
            set_taken(mod, py::none());
            call1(queue, n.put_nowait, task);
        });
        current = py::object();
    };

    // Drop a cancelled task.
    if (is_text(attr(task, n.status), n.cancelled)) {
        drop();
        return;
    }
    // Hold back an early task.
    py::object at = attr(attr(task, n.runtime), n.at);
    py::object zero = py::int_(0);
    if (truthy(velmora::compare(at, zero, Py_GT)) &&
        truthy(velmora::compare(at, invoke(global(mod, n.time)), Py_GT))) {
        put_back();
        main_loop_pause(mod, 1.0);
        return;
    }
    // Start, or put back.
    bool wait = false;
    holding(lock, [&] {
        if (!taken_is(mod, task)) return;  // cancel took it
        set_taken(mod, py::none());
        if (is_text(attr(task, n.status), n.cancelled)) return;  // its own cancel() meanwhile
        const Py_ssize_t size = PyList_GET_SIZE(s);
        bool start = size == 0;
        if (!start) {
            py::object top = velmora::borrow(PyList_GET_ITEM(s, size - 1));
            start = truthy(call1(task, n.is_children_of, top));
        }
        if (start) {
            invoke(global(mod, n.submit_), task, stack);
            return;
        }
        call1(queue, n.put_nowait, task);
        wait = true;
    });
    current = py::object();
    if (wait) main_loop_pause(mod, 0.1);
}

// An error in a pass: logged with the task it concerns, which ends "failed" and leaves the queue
// (it is not put back) and the stack; the main loop goes on.
void main_loop_error(py::handle mod, py::handle stack, py::handle lock, py::handle task) {
    const RunNames& n = rn();
    py::object log = global(mod, names().log);
    if (!task) {
        call1(log, n.exception, py::str("The main loop's pass failed"));
        return;
    }
    call1(log, n.exception, log_text("%U failed in the main loop", describe_task(task)));
    auto attempt = [](auto&& work) { velmora::try_except([&] { work(); }, [] {}); };
    attempt([&] {
        holding(lock, [&] {
            if (taken_is(mod, task)) set_taken(mod, py::none());
            PyObject* s = stack.ptr();
            for (Py_ssize_t i = PyList_GET_SIZE(s) - 1; i >= 0; --i) {
                if (PyList_GET_ITEM(s, i) == task.ptr()) velmora::check(PyList_SetSlice(s, i, i + 1, nullptr));
            }
        });
    });
    attempt([&] { set_status(attr(task, n.runtime), n.failed); });
    attempt([&] { set_kill_events(task); });
    attempt([&] { call1(attr(attr(task, n.runtime), n.progress), n.finish, Py_False); });
}

py::object submit_loop(const Call& call) {
    static const Signature<3> sig{"submit_loop", {"task_queue", "current_stack", "stack_lock"}};
    auto a = call.parse(sig);
    velmora::check_type(a[1], &PyList_Type, "current_stack");
    const RunNames& n = rn();
    for (;;) {
        if (truthy(call0(global(call.self, n.main_loop_stop), n.is_set))) return none();
        py::object current;
        try {
            main_loop_pass(call.self, a[0], a[1], a[2], current);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            velmora::HandlingScope handling(e);
            main_loop_error(call.self, a[1], a[2], current);
            if (!current) main_loop_pause(call.self, 1.0);
        }
    }
}

py::object submit_task(const Call& call) {
    static const Signature<2> sig{"_submit", {"task", "current_stack"}};
    auto a = call.parse(sig);
    velmora::check_type(a[1], &PyList_Type, "current_stack");
    const RunNames& n = rn();
    py::handle task = a[0], stack = a[1];
    py::object runtime = attr(task, n.runtime);
    set_status(runtime, n.submiting);
    py::object executor = global(call.self, names().executor);
    if (truthy(attr(attr(runtime, n.prog), n.with_feedback))) {
        py::object kill_event = new_compile_kill_event(call.self);
        py::object fut = invoke(attr(attr(executor, n.thread_pool), n.submit), global(call.self, names().task_compile_thread),
                                task, kill_event);
        velmora::set_item(attr(runtime, n.threads), n.compile, py::make_tuple(fut, kill_event));
        watch_compile_job(fut, kill_event);
    }
    velmora::check(PyList_Append(stack.ptr(), task.ptr()));
    set_attr(runtime, n.started_time, invoke(global(call.self, n.time)));
    if (truthy(attr(attr(runtime, n.prog), n.with_feedback))) return none();
    py::object kill_event = invoke(attr(global(call.self, names().threading), names().Event));
    py::object fut = invoke(attr(attr(executor, n.thread_pool), n.submit), global(call.self, n.task_run_thread), task,
                            kill_event, executor);
    velmora::set_item(attr(runtime, n.threads), n.run, py::make_tuple(fut, kill_event));
    call1(fut, n.add_done_callback, global(call.self, n.run_ended));
    return none();
}

// ---------------------------------------------------------------------------------------------
// Step feeding, result fetching and data saving

// `from .scan import wait_compile_finish`, as the statement runs it: the module the interpreter
// holds once it is loaded, an import otherwise.
py::object wait_compile_finish_function(py::handle mod) {
    static PyObject* full_name = nullptr;
    if (!full_name) {
        py::object package = velmora::steal(PyObject_GetAttrString(mod.ptr(), "__package__"));
        full_name = velmora::steal(PyUnicode_FromFormat("%U.scan", package.ptr())).release().ptr();  // kept for good
    }
    static const Name attribute{"wait_compile_finish"};
    PyObject* scan = PyImport_GetModule(full_name);
    if (scan) {
        py::object held = velmora::steal(scan);
        PyObject* f = PyObject_GetAttr(scan, attribute.ptr());
        if (f) return velmora::steal(f);
        PyErr_Clear();
    } else if (PyErr_Occurred()) {
        velmora::throw_current();
    }
    return velmora::import_from(mod, ".scan", "wait_compile_finish");
}

py::object feed_one_step(const Call& call) {
    static const Signature<3> sig{"_feed_step", {"task", "feed_step", "executor"}};
    static const py::handle kwnames = keywords({"priority", "name", "next_feed_time"});
    static const py::handle zero = py::int_(0).release(), one = py::int_(1).release(), thirty = py::int_(30).release();
    auto a = call.parse(sig);
    const RunNames& n = rn();
    py::handle task = a[0], step = a[1], executor = a[2];
    py::object wait_compile_finish = wait_compile_finish_function(call.self);
    py::object runtime = attr(task, n.runtime);
    py::object frame = velmora::steal(PyObject_GetItem(attr(attr(runtime, n.prog), n.steps).ptr(), step.ptr()));
    invoke(wait_compile_finish, task, frame);
    py::object cmds = attr(frame, n.cmds);
    py::object extra = velmora::steal(PyDict_New());
    velmora::check(PyDict_SetItem(extra.ptr(), n.dataMap.ptr(), attr(frame, n.data_map).ptr()));
    // A busy executor is asked again for step 0 only while the run has not been killed.
    auto killed = [&] {
        py::object run_job = job(runtime, n.run);
        if (run_job.is_none()) return false;
        return truthy(call0(velmora::steal(PySequence_GetItem(run_job.ptr(), 1)), n.is_set));
    };
    for (;;) {
        py::object id = attr(task, n.id), priority = attr(task, n.task_priority), name = attr(task, n.name);
        py::object answer = call_method<8>(
            n.feed, {executor.ptr(), id.ptr(), step.ptr(), cmds.ptr(), extra.ptr(), priority.ptr(), name.ptr(), thirty.ptr()},
            5, kwnames);
        if (velmora::equal(answer, zero) && velmora::equal(step, zero)) {
            if (killed()) return none();
            set_status(runtime, n.pending);
            invoke(global(call.self, names().sleep), one);
            if (killed()) return none();
            continue;
        }
        if (velmora::equal(answer, one)) {
            set_status(runtime, n.submiting);
            if (!truthy(global(call.self, names().debug_mode))) {
                set_attr(frame, n.data_map, velmora::steal(PyDict_New()));
                set_attr(frame, n.code, py::none());
                set_attr(frame, n.context, velmora::steal(PyDict_New()));
                if (truthy(attr(task, n.large_data))) {
                    set_attr(frame, n.circuit, velmora::steal(PyList_New(0)));
                    set_attr(frame, n.cmds, velmora::steal(PyList_New(0)));
                }
            }
            return none();
        }
        PyErr_Format(PyExc_RuntimeError, "Failed to feed %S(%S), Executor busy.", name.ptr(), id.ptr());
        velmora::throw_current();
    }
}

py::object fetch_data(const Call& call) {
    static const Signature<2> sig{"_fetch_data", {"task", "executor"}};
    static const py::handle store_kw = keywords({"store"});
    static const py::handle hook_kw = keywords({"prog_frame", "dataframe"});
    auto a = call.parse(sig);
    const RunNames& n = rn();
    py::handle task = a[0], executor = a[1];
    py::object runtime = attr(task, n.runtime);
    py::object skip = attr(runtime, n.finished_step);
    py::object id = attr(task, n.id);
    py::object additional = invoke(attr(executor, n.fetch), id, skip);
    if (PyUnicode_Check(additional.ptr())) return attr(runtime, n.finished_step);
    // The pairing stops at the shorter side: with a list or tuple of results, only as many frames
    // as there are results are taken (a long task's fetch then costs its results, not its steps).
    py::object stop = py::none();
    if (PyList_CheckExact(additional.ptr()) || PyTuple_CheckExact(additional.ptr())) {
        const Py_ssize_t count = Py_SIZE(additional.ptr());
        stop = velmora::steal(PyNumber_Add(skip.ptr(), py::int_(count).ptr()));
    }
    py::object slice = velmora::steal(PySlice_New(skip.ptr(), stop.ptr(), nullptr));
    py::object frames = velmora::steal(PyObject_GetItem(attr(attr(runtime, n.prog), n.steps).ptr(), slice.ptr()));
    py::object results_it = velmora::steal(PyObject_GetIter(additional.ptr()));
    py::object frames_it = velmora::steal(PyObject_GetIter(frames.ptr()));
    py::object step = skip;
    py::object one = py::int_(1);
    for (;;) {
        PyObject* r = PyIter_Next(results_it.ptr());
        if (!r) break;
        py::object result = velmora::steal(r);
        PyObject* f = PyIter_Next(frames_it.ptr());
        if (!f) break;
        py::object frame = velmora::steal(f);
        const bool debug = truthy(global(call.self, names().debug_mode));
        call1(attr(frame, n.fut), n.set_result, debug ? py::handle(result) : py::handle(Py_None));
        py::object scan_step = attr(frame, n.step);
        call_method<3>(n.feed, {scan_step.ptr(), result.ptr(), Py_True}, 2, store_kw);
        py::object hooks = attr(task, n.dataframe_hooks);
        if (truthy(hooks)) {
            py::object run_hooks = global(call.self, names().exec_hooks);
            PyObject* argv[] = {nullptr, task.ptr(), step.ptr(), executor.ptr(), hooks.ptr(), frame.ptr(), result.ptr()};
            velmora::steal(PyObject_Vectorcall(run_hooks.ptr(), argv + 1, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, hook_kw.ptr()));
        }
        set_attr(runtime, n.finished_step, velmora::steal(PyNumber_Add(attr(runtime, n.finished_step).ptr(), one.ptr())));
        call1(attr(runtime, n.progress), n.goto_, attr(runtime, n.finished_step));
        step = velmora::steal(PyNumber_Add(step.ptr(), one.ptr()));
    }
    if (PyErr_Occurred()) velmora::throw_current();
    return attr(runtime, n.finished_step);
}

py::object save_tmp_data(const Call& call) {
    static const Signature<2> sig{"_save_tmp_data", {"task", "skip"}};
    call.parse(sig);
    return none();
}

// What reading a temporary-data index found: its bytes, or why it was not read.
struct IndexRead {
    int err = 0;                 // errno of a failed open, stat or read; ENOENT: there is no index
    std::string refused;         // the folder or file refused, when one was
    const char* reason = nullptr;
    std::string content;
};

// Whether a folder or file is the user's own (or root's) and no one else can write to it.
bool trusted_node(const struct stat& st) {
    return (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Reads the index "<home>/velmora/current/<digits>", without the GIL. Each folder is opened from the
// one before and checked as opened; where one is not to be trusted, the index is only looked for
// (a missing index is no error), never opened. The index is opened without following a link and
// without waiting (a FIFO would block the open for ever), and only a plain file with one link is read.
IndexRead read_index(const std::string& home, const std::string& digits) {
    IndexRead out;
    const std::string velmora_dir = join_path(home, "velmora"), current_dir = join_path(velmora_dir, "current");
    const std::string* folders[] = {&home, &velmora_dir, &current_dir};
    const char* leaves[] = {nullptr, "velmora", "current"};
    int dir = -1;
    for (int level = 0; level < 3; ++level) {
        const int fd = level == 0 ? ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                  : ::openat(dir, leaves[level], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) out.err = errno;
        if (dir >= 0) ::close(dir);
        if (fd < 0) return out;
        dir = fd;
        struct stat st {};
        if (fstat(dir, &st) != 0) {
            out.err = errno;
            ::close(dir);
            return out;
        }
        if (!out.reason && !trusted_node(st)) {
            out.refused = *folders[level];
            out.reason = "folder %s is not the user's own, or others can write to it";
        }
    }
    if (out.reason) {
        struct stat st {};
        if (fstatat(dir, digits.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) out.err = errno;
        ::close(dir);
        return out;
    }
    const int fd = ::openat(dir, digits.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) out.err = errno;
    ::close(dir);
    if (fd < 0) return out;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        out.err = errno;
    } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        out.reason = "%s is not a file of the user's own, or others can write to it";
    } else if (st.st_nlink != 1) {
        out.reason = "%s has further hard links";
    } else {
        char buffer[1 << 16];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR) continue;
                out.err = errno;
                break;
            }
            if (got == 0) break;
            out.content.append(buffer, static_cast<std::size_t>(got));
        }
    }
    if (out.reason) out.refused = join_path(current_dir, digits);
    ::close(fd);
    return out;
}

// The temporary-data index of a task: "velmora/current/<ID>" in the home directory. Only an integer
// ID names one. The index is a pickle, so it is read only when it is a plain file of the user's own
// that nobody else can write to, with no further hard link, in folders nobody else can write to.
py::object clear_tmp_data(const Call& call) {
    static const Signature<1> sig{"_clear_tmp_data", {"task"}};
    auto a = call.parse(sig);
    const RunNames& n = rn();
    py::object id = attr(a[0], n.id);
    if (!PyLong_Check(id.ptr()) || PyBool_Check(id.ptr())) return none();
    py::object digits = velmora::steal(PyObject_Str(velmora::steal(PyNumber_Index(id.ptr())).ptr()));
    py::object home = call0(global(call.self, n.Path), n.home);
    py::object index = velmora::steal(PyNumber_TrueDivide(home.ptr(), n.velmora_dir.ptr()));
    index = velmora::steal(PyNumber_TrueDivide(index.ptr(), n.current_dir.ptr()));
    index = velmora::steal(PyNumber_TrueDivide(index.ptr(), digits.ptr()));
    const std::string home_path = velmora::fs_path(home), leaf = velmora::utf8(digits);
    IndexRead found;
    velmora::without_gil([&] { found = read_index(home_path, leaf); });
    if (found.err == ENOENT) return none();  // no index
    if (found.err != 0) velmora::raise_os_error(found.err, velmora::fs_path(index));
    if (found.reason) {
        const std::string text = std::string("Temporary-data index ") + found.reason;
        PyErr_Format(PyExc_PermissionError, text.c_str(), found.refused.c_str());
        velmora::throw_current();
    }
    py::bytes raw(found.content);
    py::object listed = call1(global(call.self, n.pickle), n.loads, raw);
    py::object it = velmora::steal(PyObject_GetIter(listed.ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        py::object held = velmora::steal(item);
        call0(held, n.unlink);
    }
    if (PyErr_Occurred()) velmora::throw_current();
    call0(index, n.unlink);
    return none();
}

py::object save_data(const Call& call) {
    static const Signature<5> sig{"_save_data", {"task", "temp", "last_time", "flush_time", "saved_step"}, 1};
    auto a = call.parse(sig);
    const RunNames& n = rn();
    py::handle task = a[0];
    py::object last_time = velmora::borrow(a[2] ? a[2] : py::handle(Py_None));
    py::object saved_step = a[4] ? velmora::borrow(a[4]) : py::object(py::int_(0));
    py::object now = invoke(global(call.self, n.time));
    py::object runtime = attr(task, n.runtime);
    if (a[1] && truthy(a[1])) {
        py::handle flush_time = a[3] ? a[3] : py::handle(Py_None);
        py::object since = velmora::steal(PyNumber_Subtract(now.ptr(), last_time.ptr()));
        if (truthy(velmora::compare(since, flush_time, Py_GT))) {
            invoke(global(call.self, n.save_tmp_data), task, saved_step);
            return py::make_tuple(now, attr(runtime, n.finished_step));
        }
        return py::make_tuple(last_time, saved_step);
    }
    py::object log = global(call.self, names().log);
    if (!attr(runtime, n.record).is_none()) {
        velmora::try_except(
            [&] {
                py::object data = call1(task, n.result_m, attr(task, n.reshape_record));
                if (truthy(attr(task, n.debug_mode))) velmora::set_item(data, n.program, attr(runtime, n.prog));
                velmora::with(invoke(global(call.self, names().session)), [&](py::object session) {
                    py::object record = invoke(attr(session, n.get), global(call.self, n.Record), attr(task, n.record_id));
                    set_attr(record, n.data, data);
                });
                invoke(global(call.self, n.clear_tmp_data), task);
            },
            [&] {
                py::object exc = velmora::steal(PyErr_GetHandledException());
                call1(log, n.error, log_text("Failed to save record: %S", exc));
            });
    } else if (!truthy(attr(task, n.no_record))) {
        call1(log, n.warning, log_text("No record for task %U", task_label(task)));
    }
    return py::make_tuple(last_time, saved_step);
}

// ---------------------------------------------------------------------------------------------
// The run job and the side-effect write-back

py::object clean_side_effects(const Call& call) {
    static const Signature<3> sig{"clean_side_effects", {"task", "executor", "keep_last_status"}, 2};
    static const py::handle kwnames = keywords({"priority", "name", "next_feed_time"});
    static const py::handle minus_two = py::int_(-2).release(), zero = py::int_(0).release();
    auto a = call.parse(sig);
    if (a[2] && truthy(a[2])) return none();
    const RunNames& n = rn();
    py::handle task = a[0], executor = a[1];
    py::object side_effects = attr(attr(attr(task, n.runtime), n.prog), n.side_effects);
    py::object notset = global(call.self, names().NOTSET);
    py::object write = global(call.self, names().WRITE);
    py::list cmds;
    // The compile job may still record side effects while a cancelled run writes them back: the
    // items are taken as they are now.
    py::object items = velmora::steal(PySequence_List(call0(side_effects, names().items).ptr()));
    for (py::handle item : items) {
        auto [address, value] = velmora::unpack<2>(item);
        if (PyTuple_Check(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == 2 &&
            PyTuple_GET_ITEM(value.ptr(), 0) == notset.ptr())
            continue;
        velmora::check(PyList_Append(cmds.ptr(), invoke(write, address, value).ptr()));
    }
    py::object id = attr(task, n.id), priority = attr(task, n.task_priority), name = attr(task, n.name);
    return call_method<7>(n.feed, {executor.ptr(), id.ptr(), minus_two.ptr(), cmds.ptr(), priority.ptr(), name.ptr(), zero.ptr()},
                          4, kwnames);
}

// The first error of a run job's closing steps, and every later one logged so none is lost.
class FirstError {
public:
    explicit FirstError(py::handle mod, py::handle task) : mod_(mod), task_(task) {}

    template <class Work>
    void attempt(Work&& work) {
        try {
            work();
        } catch (py::error_already_set& e) {
            if (!error_) {
                error_ = std::make_unique<py::error_already_set>(e);
                return;
            }
            velmora::HandlingScope handling(e);
            velmora::try_except(
                [&] {
                    call1(global(mod_, names().log), rn().exception,
                          log_text("%U: a further error while ending the run", describe_task(task_)));
                },
                [] {});
        }
    }
    void keep(const py::error_already_set& e) {
        if (!error_) error_ = std::make_unique<py::error_already_set>(e);
    }
    bool failed() const { return static_cast<bool>(error_); }
    const py::error_already_set& error() const { return *error_; }
    [[noreturn]] void rethrow() { throw *error_; }

private:
    py::handle mod_, task_;
    std::unique_ptr<py::error_already_set> error_;
};

const char* user_label(py::handle priority) {
    if (velmora::equal(priority, py::int_(15))) return "pelrith";
    if (velmora::equal(priority, py::int_(25))) return "marrowick";
    return "orrindale";
}

// The run job's pause after a pass that fed nothing: 1 s at most, ended early once the compile job
// has finished another scan item or has ended.
void run_job_pause(py::handle mod, py::handle runtime) {
    const RunNames& n = rn();
    py::object wake;
    py::object pair = job(runtime, n.compile);
    if (!pair.is_none()) {
        py::object kill_event = velmora::steal(PySequence_GetItem(pair.ptr(), 1));
        wake = velmora::try_except(PyExc_AttributeError, [&] { return attr(kill_event, n.wake); },
                                   [] { return py::none(); });
    }
    if (!wake || wake.is_none()) {
        invoke(global(mod, names().sleep), py::int_(1));
        return;
    }
    call1(wake, n.wait, py::float_(1.0));
    call0(wake, n.clear);
}

struct RunJob {
    RunJob(py::handle mod_, py::handle task_, py::handle kill_event_, py::handle executor_)
        : mod(mod_), task(task_), kill_event(kill_event_), executor(executor_) {}

    py::handle mod, task, kill_event, executor;
    py::object runtime;
    Py_ssize_t feed_step = 0;
    bool feed_more = true, feed_finished = false, side_effect_cleared = false;
    py::object last_save_time, saved_step = py::int_(0);
    Py_ssize_t fed_total = 0;        // steps fed or tried once feeding has ended
    std::vector<Py_ssize_t> skipped;  // steps whose feed failed
    bool stored = false;              // the final store was made before the task read "finished"

    py::object step_number() const { return py::int_(feed_step); }

    void prepare() {
        const RunNames& n = rn();
        py::object priority = attr(task, n.task_priority);
        py::object circuits = velmora::try_except(PyExc_AttributeError, [&] { return attr(task, n.circuits); },
                                                  [] { return py::object(py::list()); });
        py::dict info;
        info["priority"] = priority;
        info["user"] = py::str(user_label(priority));
        py::object name = attr(task, n.name);
        info["name"] = velmora::steal(PyUnicode_FromFormat("data:/%U", velmora::steal(PyObject_Format(name.ptr(), nullptr)).ptr()));
        info["circuit"] = circuits;
        invoke(attr(executor, n.create_task_m), attr(task, n.id), info);
        py::object init_hooks = attr(task, n.init_hooks);
        if (truthy(init_hooks)) invoke(global(mod, names().exec_hooks), task, py::int_(0), executor, init_hooks);
    }

    // One pass of the run loop; false once the loop is to be left.
    bool pass() {
        const RunNames& n = rn();
        if (truthy(call0(kill_event, n.is_set))) {
            set_status(runtime, n.cancelled);
            call1(attr(runtime, n.progress), n.finish, Py_False);
            return false;
        }
        if (feed_finished) {
            feed_more = false;
        } else {
            decide_feed();
        }
        py::object fetched = invoke(global(mod, n.fetch_data), task, executor);
        if (truthy(velmora::compare(fetched, saved_step, Py_GT))) {
            py::object marks = invoke(global(mod, n.save_data), task, Py_True, last_save_time, py::int_(10), saved_step);
            auto [when, step] = velmora::unpack<2>(marks);
            last_save_time = when;
            saved_step = step;
        }
        if (feed_finished) {
            py::object finished = attr(runtime, n.finished_step);
            if (!skipped.empty() && truthy(velmora::compare(finished, py::int_(skipped.front()), Py_GE))) {
                py::list shown;
                for (Py_ssize_t s : skipped) shown.append(py::int_(s));
                py::object label = task_label(task);
                PyErr_Format(PyExc_RuntimeError, "Steps %S of %U were skipped: their feed failed.", shown.ptr(), label.ptr());
                velmora::throw_current();
            }
            if (truthy(velmora::compare(finished, py::int_(fed_total), Py_GE))) {
                set_attr(runtime, n.finished_time, invoke(global(mod, n.time)));
                // The result is stored first: whoever sees "finished" finds the record committed.
                invoke(global(mod, n.save_data), task);
                stored = true;
                set_status(runtime, n.finished);
                call1(attr(runtime, n.progress), n.finish, Py_True);
                return false;
            }
        }
        if (!feed_more) run_job_pause(mod, runtime);
        return true;
    }

    // Whether step `feed_step` is ready: its frame exists and its turn in the scan is over.
    bool step_ready(py::handle steps) const {
        const Py_ssize_t count = PyObject_Length(steps.ptr());
        if (count < 0) velmora::throw_current();
        if (feed_step >= count) return false;
        py::object frame = velmora::steal(PySequence_GetItem(steps.ptr(), feed_step));
        return truthy(attr(frame, rn().flushed));
    }

    void decide_feed() {
        const RunNames& n = rn();
        py::object pair = velmora::get_item(attr(runtime, n.threads), n.compile);
        auto [compile_fut, compile_kill] = velmora::unpack<2>(pair);
        (void)compile_kill;
        // A ready step is fed whether or not the compile job has ended. Otherwise the job's end is
        // read first and the step looked at again: once the job is done, the frames read next are
        // all there will be.
        bool ready = step_ready(attr(attr(runtime, n.prog), n.steps));
        bool compiled = false;
        if (!ready) {
            compiled = truthy(call0(compile_fut, n.done));
            if (compiled) ready = step_ready(attr(attr(runtime, n.prog), n.steps));
        }
        if (!ready && compiled) {
            call0(compile_fut, n.result);  // a compile job that raised fails the run here
            invoke(global(mod, n.clean_side_effects), task, executor, attr(runtime, n.keep_last_status));
            feed_more = false;
            feed_finished = true;
            side_effect_cleared = true;
            fed_total = feed_step;
            holding(attr(runtime, n.status_lock), [&] {
                py::object status = attr(task, n.status);
                if (is_text(status, n.submiting) || is_text(status, n.pending) || is_text(status, n.compiling))
                    set_attr(runtime, n.status, n.running_s);
            });
            return;
        }
        if (!ready) {
            feed_more = false;
            return;
        }
        if (truthy(attr(task, n.hooks)) && truthy(velmora::compare(step_number(), saved_step, Py_GT))) {
            feed_more = false;
            return;
        }
        feed_more = true;
        py::object hooks = attr(task, n.hooks);
        if (truthy(hooks)) {
            try {
                invoke(global(mod, names().exec_hooks), task, step_number(), executor, hooks);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                velmora::HandlingScope handling(e);
                print_line(mod, py::str("############ERRROR#############"));
                print_line(mod, py::str("task_run_thread : task._hooks"));
                throw;
            }
        }
        try {
            invoke(global(mod, n.feed_step), task, step_number(), executor);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            velmora::HandlingScope handling(e);
            print_line(mod, py::str("############ERRROR#############"));
            print_line(mod, py::str("<task_run_thread : _feed_step>"));
            print_line(mod, e.value());
            skipped.push_back(feed_step);
        }
        ++feed_step;
    }

    void fail(FirstError& errors) {
        const RunNames& n = rn();
        errors.attempt([&] { set_status(runtime, n.failed); });
        errors.attempt([&] { call1(attr(runtime, n.progress), n.finish, Py_False); });
        errors.attempt([&] { call1(global(mod, names().log), n.exception, log_text("%U is failed", task_label(task))); });
        errors.attempt([&] { call1(executor, n.free, attr(task, n.id)); });
        errors.attempt([&] {
            py::str rule(std::string(46, '#'));
            print_line(mod, rule);
            print_line(mod, py::str("<kernel-taskkernel-taskkernel-task_run_thread ERROR>"));
            print_line(mod, py::str("feed_step: "), step_number());
            print_line(mod, py::str("feed_more: "), py::bool_(feed_more));
            print_line(mod, py::str("feed_finished: "), py::bool_(feed_finished));
            print_line(mod, py::str("side_effect_cleared: "), py::bool_(side_effect_cleared));
            print_line(mod, py::str("last_save_time: "), last_save_time);
            print_line(mod, py::str("saved_step: "), saved_step);
            print_line(mod, rule);
        });
    }

    // After-finish hooks, the write-back unless done, the final store and the debug line: each runs
    // even when one before it raised. A finished run was stored before it read "finished"; it is
    // stored again only when after-finish hooks ran, so that what they changed is stored too.
    void final_part(FirstError& errors) {
        const RunNames& n = rn();
        bool hooked = false;
        errors.attempt([&] {
            py::object hooks = attr(task, n.final_hooks);
            hooked = truthy(hooks);
            if (hooked) invoke(global(mod, names().exec_hooks), task, step_number(), executor, hooks);
        });
        if (!side_effect_cleared) {
            errors.attempt([&] {
                invoke(global(mod, n.clean_side_effects), task, executor, attr(runtime, n.keep_last_status));
            });
        }
        if (!stored || hooked) errors.attempt([&] { invoke(global(mod, n.save_data), task); });
        errors.attempt([&] { call1(global(mod, names().log), n.debug, log_text("%U is finished", task_label(task))); });
    }
};

py::object task_run_thread(const Call& call) {
    static const Signature<3> sig{"task_run_thread", {"task", "kill_event", "executor"}};
    auto a = call.parse(sig);
    const RunNames& n = rn();
    RunJob run{call.self, a[0], a[1], a[2]};
    run.last_save_time = invoke(global(call.self, n.time));
    run.runtime = attr(run.task, n.runtime);
    try {
        run.prepare();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        velmora::HandlingScope handling(e);
        FirstError later(call.self, run.task);
        later.attempt([&] { set_status(run.runtime, n.failed); });
        later.attempt([&] { call1(attr(run.runtime, n.progress), n.finish, Py_False); });
        later.attempt([&] {
            call1(global(call.self, names().log), n.exception, log_text("%U is failed", task_label(run.task)));
        });
        throw;
    }
    FirstError errors(call.self, run.task);
    try {
        while (run.pass()) {
        }
    } catch (py::error_already_set& e) {
        errors.keep(e);
        if (e.matches(PyExc_Exception)) {
            velmora::HandlingScope handling(e);
            run.fail(errors);
        }
    }
    if (errors.failed()) {
        // The closing steps run while the run's error is on its way, as in an except block.
        velmora::HandlingScope handling(errors.error());
        run.final_part(errors);
    } else {
        run.final_part(errors);
    }
    if (errors.failed()) errors.rethrow();
    return none();
}

// ---------------------------------------------------------------------------------------------
// Start-up

// _sqlite_connect(dbapi_connection, connection_record): every SQLite connection the engine opens
// writes ahead to a log (readers never block the writer) and keeps full sync. Writers still take
// turns: one waits up to 60 s for its turn (not the driver's 5 s, which busy writer threads
// can outlast on a loaded machine) before its commit is refused as "database is locked".
py::object sqlite_connect(const Call& call) {
    static const Signature<2> sig{"_sqlite_connect", {"dbapi_connection", "connection_record"}};
    auto a = call.parse(sig);
    py::object cursor = call0(a[0], rn().cursor);
    call1(cursor, rn().execute, py::str("PRAGMA journal_mode=WAL"));
    call1(cursor, rn().execute, py::str("PRAGMA synchronous=FULL"));
    call1(cursor, rn().execute, py::str("PRAGMA busy_timeout=60000"));
    call0(cursor, names().close);
    return none();
}

// _stop_main_loop(): ends the main loop before the interpreter finalises (registered at start-up),
// so its thread never meets the interpreter's end inside a pass.
py::object stop_main_loop(const Call& call) {
    static const Signature<0> sig{"_stop_main_loop", {}};
    call.parse(sig);
    const RunNames& n = rn();
    call0(global(call.self, n.main_loop_stop), n.set);
    call0(global(call.self, n.main_loop_wake), n.set);
    py::object thread = global(call.self, names().main_loop_thread);
    if (truthy(call0(thread, n.is_alive))) call1(thread, n.join, py::float_(5.0));
    return none();
}

py::handle& default_data_path() {
    static py::handle value;
    return value;
}

py::object bootstrap(const Call& call) {
    static const Signature<5> sig{"bootstrap", {"executor", "url", "data_path", "repositories", "debug_mode"}, 1};
    auto a = call.parse(sig);
    if (a[1]) velmora::check_type(a[1], &PyUnicode_Type, "url", true);
    if (a[3]) velmora::check_type(a[3], &PyDict_Type, "repositories", true);
    const RunNames& n = rn();
    const Names& k = names();
    py::handle mod = call.self;
    velmora::with(global(mod, n.start_lock), [&] {
        if (!global(mod, k.executor).is_none()) return;
        py::object repositories = global(mod, k.repositories);
        py::object kept_repositories = velmora::steal(PyDict_Copy(repositories.ptr()));
        py::object engine;
        try {
            velmora::set_global(mod, k.executor, a[0]);
            py::object path = invoke(global(mod, n.Path), a[2] ? a[2] : default_data_path());
            py::object url = velmora::borrow(a[1] ? a[1] : py::handle(Py_None));
            if (url.is_none()) {
                py::object file = velmora::steal(PyNumber_TrueDivide(path.ptr(), n.db_file.ptr()));
                url = velmora::steal(PyUnicode_FromFormat("sqlite:///%S", file.ptr()));
            }
            velmora::set_global(mod, k.db_url, url);
            velmora::set_global(mod, k.data_path, path);
            static const py::handle mkdir_kw = keywords({"parents", "exist_ok"});
            call_method<3>(n.mkdir, {path.ptr(), Py_True, Py_True}, 1, mkdir_kw);
            invoke(global(mod, n.set_data_path), path);
            py::handle echo = a[4] ? a[4] : py::handle(Py_False);
            py::object create_engine = global(mod, n.create_engine);
            if (truthy(call1(url, n.startswith, n.sqlite))) {
                // The dialect's own pool: it never closes a connection that is in use.
                py::dict connect_args;
                connect_args["check_same_thread"] = py::bool_(false);
                engine = create_engine(url, py::arg("echo") = echo, py::arg("connect_args") = connect_args);
                py::module_ module = py::reinterpret_borrow<py::module_>(mod);
                invoke(global(mod, n.listen), engine, n.connect,
                       velmora::function<sqlite_connect>(
                           module, "_sqlite_connect",
                           "_sqlite_connect(dbapi_connection, connection_record)\n--\n\n"
                           "Puts a new SQLite connection in write-ahead-log mode with full sync and\n"
                           "a writer's wait for its turn of up to 60 s."));
            } else {
                engine = create_engine(url, py::arg("echo") = echo);
            }
            velmora::set_global(mod, k.eng, engine);
            invoke(global(mod, n.create_tables), engine);
            if (a[3] && !a[3].is_none()) {
                py::object mirrors = velmora::steal(PyNumber_TrueDivide(path.ptr(), n.repositories_dir.ptr()));
                velmora::for_items(a[3], [&](py::handle name, py::handle repo_url) {
                    py::object tracked = invoke(global(mod, n.track_repository), name, repo_url, mirrors);
                    velmora::set_item(repositories, name, tracked);
                });
            }
            py::object password = velmora::steal(PyObject_Str(global(mod, k.uuid).ptr()));
            velmora::set_global(mod, k.system_user, invoke(global(mod, n.verify_user), n.OVERSEER, password));
            py::object factory = global(mod, k.sessionmaker)(py::arg("bind") = engine);
            invoke(global(mod, n.set_sessionmaker), factory);
            invoke(global(mod, n.setup_notebookhooks));
            call1(global(mod, n.atexit), n.register_, global(mod, n.stop_main_loop));
            call0(global(mod, k.main_loop_thread), n.start);
        } catch (py::error_already_set& e) {
            // A start-up that fails part-way leaves the kernel un-started: it can be called again.
            velmora::HandlingScope handling(e);
            velmora::try_except([&] { call1(global(mod, n.atexit), n.unregister, global(mod, n.stop_main_loop)); },
                                [] {});
            velmora::set_global(mod, k.executor, Py_None);
            velmora::set_global(mod, k.db_url, Py_None);
            velmora::set_global(mod, k.data_path, Py_None);
            velmora::set_global(mod, k.eng, Py_None);
            velmora::set_global(mod, k.system_user, Py_None);
            velmora::try_except(
                [&] {
                    call0(repositories, n.clear);
                    velmora::check(PyDict_Update(repositories.ptr(), kept_repositories.ptr()));
                },
                [] {});
            if (engine) velmora::try_except([&] { call0(engine, n.dispose); }, [] {});
            throw;
        }
    });
    return none();
}

// ---------------------------------------------------------------------------------------------
// Circuit runs, calibration hand-over and cancelling

// `isinstance(value, list) and isinstance(value[0], tuple)`.
bool list_led_by(py::handle value, PyTypeObject* type) {
    if (!PyList_Check(value.ptr())) return false;
    py::object first = velmora::steal(PyObject_GetItem(value.ptr(), py::int_(0).ptr()));
    return PyObject_TypeCheck(first.ptr(), type);
}

py::object exec_circuits(const Call& call) {
    static const Signature<10> sig{"exec",
                                   {"circuit", "signal", "shots", "arch", "lib", "cfg", "cmds", "no_record", "parent", "dry_run"},
                                   1, 10, false, true};
    auto a = call.parse(sig);
    py::dict kw = call.varkw(sig);
    const RunNames& n = rn();
    py::handle circuit = a[0];
    py::object circuits;
    if (list_led_by(circuit, &PyTuple_Type)) {
        circuits = py::list();
        velmora::check(PyList_Append(circuits.ptr(), circuit.ptr()));
    } else if (PyList_Check(circuit.ptr()) &&
               list_led_by(velmora::steal(PyObject_GetItem(circuit.ptr(), py::int_(0).ptr())), &PyTuple_Type)) {
        circuits = velmora::borrow(circuit);
    } else {
        velmora::raise(PyExc_TypeError, "circuit must be a list of tuples");
    }
    // A task ID given by the caller names files (the temporary-data index): only an integer does.
    PyObject* tid = PyDict_GetItemWithError(kw.ptr(), n.tid.ptr());
    if (!tid && PyErr_Occurred()) velmora::throw_current();
    py::object given_id = tid ? velmora::borrow(tid) : py::object();
    if (given_id && truthy(given_id)) {
        velmora::check_type(given_id, &PyLong_Type, "tid");
        // Negative IDs are the executor's own (-1 is a direct setting): a task under one never ends.
        if (velmora::check(PyObject_RichCompareBool(given_id.ptr(), py::int_(0).ptr(), Py_LT))) {
            PyErr_Format(PyExc_ValueError, "Argument 'tid' must not be negative (got %S)", given_id.ptr());
            velmora::throw_current();
        }
    }

    py::dict kwds;
    kwds["circuits"] = circuits;
    kwds["shots"] = a[2] ? velmora::borrow(a[2]) : py::object(py::int_(1024));
    kwds["signal"] = a[1] ? velmora::borrow(a[1]) : py::object(py::str("state"));
    kwds["arch"] = a[3] ? velmora::borrow(a[3]) : py::object(py::str("orrindale"));
    kwds["lib"] = velmora::borrow(a[4] ? a[4] : py::handle(Py_None));
    kwds["cfg"] = velmora::borrow(a[5] ? a[5] : py::handle(Py_None));
    kwds["cmds"] = a[6] ? velmora::borrow(a[6]) : py::object(py::list());
    velmora::check(PyDict_Update(kwds.ptr(), kw.ptr()));

    py::object task = invoke(global(call.self, n.create_task), py::str("RunCircuits"), py::tuple(), kwds);
    py::object config;
    if (a[8] && !a[8].is_none()) {
        set_attr(task, n.parent, attr(a[8], n.id));
        config = call0(attr(a[8], n.cfg), n.export_);
    }
    set_attr(task, n.no_record, a[7] ? a[7] : py::handle(Py_False));
    if (given_id && truthy(given_id)) set_attr(attr(task, n.runtime), n.id, given_id);
    py::handle dry_run = a[9] ? a[9] : py::handle(Py_False);
    py::object submit = global(call.self, n.submit);
    if (config) invoke(submit, task, dry_run, config);
    else invoke(submit, task, dry_run);
    return task;
}

py::object maintain(const Call& call) {
    static const Signature<1> sig{"maintain", {"task"}};
    auto a = call.parse(sig);
    return invoke(velmora::import_from(call.self, "._overseer", "maintain"), a[0]);
}

py::object measure(const Call& call) {
    static const Signature<3> sig{"measure", {"keys", "labels", "cmds"}, 1};
    call.parse(sig);
    return none();
}

// Takes every task out of the queue, calling each one's cancel() as it is taken.
void drain_queue(py::handle mod, py::handle queue) {
    py::object empty = global(mod, rn().Empty);
    for (;;) {
        py::object task = velmora::try_except(empty, [&] { return call0(queue, rn().get_nowait); },
                                              [] { return py::object(); });
        if (!task) return;
        call0(task, rn().cancel);
    }
}

py::object cancel(const Call& call) {
    static const Signature<0> sig{"cancel", {}};
    call.parse(sig);
    const RunNames& n = rn();
    const Names& k = names();
    py::handle mod = call.self;
    py::object queue = global(mod, k.queue);
    drain_queue(mod, queue);
    holding(global(mod, k.submit_stack_lock), [&] {
        // The task the main loop holds between taking it and starting it or putting it back, and
        // any task it put back since the drain above.
        py::object taken = global(mod, n.taken);
        if (!taken.is_none()) {
            set_taken(mod, py::none());
            call0(taken, n.cancel);
        }
        drain_queue(mod, queue);
        py::object stack = global(mod, k.submit_stack);
        while (velmora::check(PyObject_IsTrue(stack.ptr()))) call0(call0(stack, n.pop), n.cancel);
    });
    call0(global(mod, k.task_pool), n.clear);
    call0(global(mod, k.executor), n.cancel);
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

VELMORA_MODULE(taskkernel, m) {
    m.doc() = "The task kernel: the process-wide task engine.";

    // Imports.
    for (const char* mod : {"os", "sys", "subprocess", "threading", "hmac", "json"})
        m.attr(mod) = py::module_::import(mod);
    import_name(m, "time", "sleep");
    import_name(m, "time", "time");
    import_name(m, "queue", "Empty");
    import_name(m, "pathlib", "Path");
    for (const char* mod : {"pickle", "atexit"}) m.attr(mod) = py::module_::import(mod);
    import_name(m, "sqlalchemy", "create_engine");
    import_name(m, "sqlalchemy.event", "listen");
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
    plain_lock_type() = Py_TYPE(lock.ptr());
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
    // The main loop's wake-up and stop, the task it holds between taking and starting it, the
    // start-up lock, the kill event of compile jobs and start-up's default data directory.
    m.attr("_main_loop_wake") = m.attr("threading").attr("Event")();
    m.attr("_main_loop_stop") = m.attr("threading").attr("Event")();
    m.attr("_taken_task") = py::none();
    m.attr("_start_lock") = m.attr("threading").attr("Lock")();
    {
        velmora::ClassBuilder c(m, "_KillEvent", py::make_tuple(m.attr("threading").attr("Event")),
                                "A job's kill event; testing or setting it also sets its `_wake` event (when not None),\n"
                                "which the task's run job waits on between passes.");
        c.method<kill_event_is_set>("is_set", "is_set($self, /)\n--\n\nWhether the event is set; wakes the run job.");
        c.method<kill_event_set>("set", "set($self, /)\n--\n\nSets the event; wakes the run job.");
        c.method<kill_event_job_done>("_job_done", "_job_done($self, future, /)\n--\n\nThe job has ended; wakes the run job.");
        c.attr("_wake", py::none());
        m.attr("_KillEvent") = c.finish();
    }
    default_data_path() = (m.attr("Path").attr("home")() / py::str("data")).release();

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
    // Main loop and task start, step feeding and fetching, data saving, the run job.
    velmora::def<submit_loop>(m, "submit_loop", "submit_loop(task_queue, current_stack, stack_lock)\n--\n\n");
    velmora::def<submit_task>(m, "_submit", "_submit(task, current_stack)\n--\n\n");
    velmora::def<run_ended>(m, "_run_ended", "_run_ended(future)\n--\n\nA run job has ended: wakes the main loop.");
    velmora::def<feed_one_step>(m, "_feed_step", "_feed_step(task, feed_step, executor)\n--\n\n");
    velmora::def<fetch_data>(m, "_fetch_data", "_fetch_data(task, executor)\n--\n\n");
    velmora::def<save_tmp_data>(m, "_save_tmp_data", "_save_tmp_data(task, skip)\n--\n\n");
    velmora::def<clear_tmp_data>(m, "_clear_tmp_data", "_clear_tmp_data(task)\n--\n\n");
    velmora::def<save_data>(m, "_save_data",
                            "_save_data(task, temp=False, last_time=None, flush_time=None, saved_step=0)\n--\n\n");
    velmora::def<task_run_thread>(m, "task_run_thread", "task_run_thread(task, kill_event, executor)\n--\n\n");
    velmora::def<clean_side_effects>(m, "clean_side_effects",
                                     "clean_side_effects(task, executor, keep_last_status=False)\n--\n\n");
    // Start-up, circuit runs, calibration hand-over and cancelling.
    {
        // The default data directory, worked out at load, shown in the signature as its text.
        static const std::string doc =
            "bootstrap(executor, url=None, data_path=" + velmora::utf8(py::repr(py::str(default_data_path()))) +
            ", repositories=None, debug_mode=False)\n--\n\n";
        velmora::def<bootstrap>(m, "bootstrap", doc.c_str());
    }
    velmora::def<stop_main_loop>(m, "_stop_main_loop", "_stop_main_loop()\n--\n\nEnds the main loop (at exit).");
    velmora::def<exec_circuits>(m, "exec",
                                "exec(circuit, signal='state', shots=1024, arch='orrindale', lib=None, cfg=None, cmds=[], "
                                "no_record=False, parent=None, dry_run=False, **kw)\n--\n\n");
    velmora::def<maintain>(m, "maintain", "maintain(task)\n--\n\n");
    velmora::def<measure>(m, "measure", "measure(keys, labels=None, cmds=[])\n--\n\n");
    velmora::def<cancel>(m, "cancel", "cancel()\n--\n\n");
    velmora::def<update_parameters>(m, "update_parameters",
                                    "update_parameters(parameters)\n--\n\nUpdate parameters.\n\n"
                                    "Args:\n    parameters: a dict of parameters.");
}
