// The task kernel's system information and the list of installed packages: the installer's freeze
// listing, kept while the installation is unchanged (the module path's directories, the interpreter,
// the environment that shapes the listing and the commits of editable projects are compared), and
// the record every task creation refreshes in place.
#include "taskkernel.hpp"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>  // after the kernel's header, whose names include one that <signal.h> makes a macro
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace taskkernel {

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

// The installer's listing, as subprocess.run(argv, stdout=PIPE, stdin=DEVNULL, text=True) gives it,
// but with the child started with SIGINT blocked (this thread blocks it while it starts the child; the
// mask passes through exec, and the interpreter never unblocks it): a Ctrl-C in the terminal, which
// reaches the whole process group, interrupts the caller, which ends the child, and never makes the
// child print its own traceback. The caller's wait is interrupted as before.
py::object run_pip_freeze(py::handle mod, const std::string& exe) {
    const Names& n = names();
    py::object subprocess = global(mod, n.subprocess);
    py::list argv;
    argv.append(py::str(exe));
    for (const char* arg : {"-P", "-m", "pip", "freeze"}) argv.append(py::str(arg));
    py::object process;
    {
        sigset_t interrupt, mask;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        pthread_sigmask(SIG_BLOCK, &interrupt, &mask);
        struct Unblock {
            const sigset_t& mask;
            ~Unblock() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
        } unblock{mask};
        process = subprocess.attr(n.Popen)(argv, py::arg("stdout") = subprocess.attr(n.PIPE),
                                           py::arg("stdin") = subprocess.attr(n.DEVNULL), py::arg("text") = true);
    }
    // with process: out = process.communicate()[0], the child killed when the wait is interrupted
    py::object out;
    velmora::with(process, [&] {
        try {
            out = velmora::get_item(call_method(process, n.communicate), py::int_(0));
        } catch (py::error_already_set&) {
            velmora::try_except_but_interrupt([&] { call_method(process, n.kill); }, [] {});
            throw;
        }
    });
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
}  // namespace taskkernel
