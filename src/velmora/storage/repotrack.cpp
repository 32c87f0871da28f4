// Bare mirrors of the tracked source repositories, and the commits their HEADs are on.
//
// All repository work goes through GitPython. Every piece of git work on one mirror (its creation
// or repair, a head read and the fetch that may follow) runs under that mirror's lock, so that
// concurrent task creations never fetch one mirror at once and never share one repository
// handle's git pipes between threads.
#include <velmora/velmora.hpp>

#include <cerrno>
#include <string>

namespace {

using namespace velmora::shorthand;

struct Names {
    Name Repo{"Repo"}, hashlib{"hashlib"}, os{"os"}, threading{"threading"}, mirror_locks{"_mirror_locks"};
    Name md5{"md5"}, hexdigest{"hexdigest"}, path{"path"}, abspath{"abspath"}, isabs{"isabs"}, Lock{"Lock"};
    Name exists{"exists"}, is_dir{"is_dir"}, init{"init"}, create_remote{"create_remote"}, remotes{"remotes"};
    Name remote{"remote"}, fetch{"fetch"}, git{"git"}, git_dir{"git_dir"}, working_tree_dir{"working_tree_dir"};
    Name commit{"commit"}, hexsha{"hexsha"}, head{"head"}, is_detached{"is_detached"}, name{"name"};
    Name items{"items"}, origin{"origin"}, HEAD{"HEAD"};
};
const Names& names() { return velmora::once<Names>(); }

// Refspec destination of a detached HEAD's commit fetched into a mirror; the ref keeps the commit
// in the mirror for good (no remote branch holds it).
constexpr const char* kDetachedRefs = "refs/detached/";

// A repository name becomes part of a directory name inside the mirrors directory: one that could
// lead out of it is refused.
void check_name(py::handle name) {
    PyObject* s = name.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    bool bad = PyUnicode_FindChar(s, '/', 0, n, 1) >= 0;
#ifdef _WIN32
    bad = bad || PyUnicode_FindChar(s, '\\', 0, n, 1) >= 0;
#endif
    if (!bad) {
        py::str dots("..");
        Py_ssize_t at = PyUnicode_Find(s, dots.ptr(), 0, n, 1);
        if (at == -2) velmora::throw_current();
        bad = at >= 0;
    }
    if (bad) {
        PyErr_Format(PyExc_ValueError, "invalid repository name %R: it must not contain a path separator or '..'", s);
        velmora::throw_current();
    }
}

// The lock of the mirror at `where` (a path), made on first use; one per mirror directory for the
// life of the process.
py::object mirror_lock(py::handle mod, py::handle where) {
    py::object key = global(mod, names().os).attr(names().path).attr(names().abspath)(where);
    py::object locks = global(mod, names().mirror_locks);
    if (!PyDict_Check(locks.ptr())) {
        PyErr_Format(PyExc_TypeError, "_mirror_locks must be a dict, not %.200s", Py_TYPE(locks.ptr())->tp_name);
        velmora::throw_current();
    }
    PyObject* lock = PyDict_GetItemWithError(locks.ptr(), key.ptr());
    if (!lock) {
        if (PyErr_Occurred()) velmora::throw_current();
        py::object fresh = global(mod, names().threading).attr(names().Lock)();
        lock = PyDict_SetDefault(locks.ptr(), key.ptr(), fresh.ptr());
        if (!lock) velmora::throw_current();
    }
    return py::reinterpret_borrow<py::object>(lock);
}

// The URL the mirror's "origin" gets. An absolute path is one that git, too, can only read as that
// local directory, so it is kept as given. Anything else (a relative path, "~", a text that git
// would take for "host:path" or "helper::address") names the repository GitPython opened relative
// to this process, not to the mirror that runs the fetch: the mirror then follows that
// repository's absolute path instead.
py::object origin_url(py::handle mod, py::handle url, py::handle repo) {
    py::object isabs = global(mod, names().os).attr(names().path).attr(names().isabs);
    if (velmora::truthy(isabs(url))) return py::reinterpret_borrow<py::object>(url);
    py::object where = repo.attr(names().working_tree_dir);
    if (where.is_none()) where = repo.attr(names().git_dir);
    return where;
}

void add_origin_and_fetch(py::handle mod, py::handle mirror, py::handle url, py::handle repo) {
    py::object origin = mirror.attr(names().create_remote)(py::handle(names().origin), origin_url(mod, url, repo));
    call_method(origin, names().fetch);
}

// A full hexadecimal object name (SHA-1 or SHA-256), safe to put into a refspec.
bool is_hex_sha(py::handle text, std::string& out) {
    if (!PyUnicode_CheckExact(text.ptr())) return false;
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!s) velmora::throw_current();
    if (size != 40 && size != 64) return false;
    for (Py_ssize_t i = 0; i < size; ++i) {
        const char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    out.assign(s, static_cast<std::size_t>(size));
    return true;
}

// Brings `hexsha`, the commit the working repository's HEAD is on, into the mirror. On a branch the
// remote's branches bring it; a detached HEAD's commit is on no branch of the remote, so it is
// fetched by name into a ref of its own.
void fetch_head(py::handle repo, py::handle mirror, py::handle hexsha) {
    py::object origin = mirror.attr(names().remote)(py::handle(names().origin));
    std::string sha;
    if (is_hex_sha(hexsha, sha) && velmora::truthy(repo.attr(names().head).attr(names().is_detached))) {
        py::str refspec(sha + ":" + kDetachedRefs + sha);
        mirror.attr(names().git).attr(names().fetch)("--", origin.attr(names().name), refspec);
        return;
    }
    call_method(origin, names().fetch);
}

py::object track_repository(const Call& call) {
    static const Signature<3> sig{"track_repository", {"name", "url", "path"}};
    auto a = call.parse(sig);
    py::handle name = a[0], url = a[1], path = a[2];
    velmora::check_type(name, &PyUnicode_Type, "name");
    velmora::check_type(url, &PyUnicode_Type, "url");
    check_name(name);

    py::object Repo = global(call.self, names().Repo);
    py::object repo = Repo(url);

    py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_AsUTF8String(url.ptr()));
    if (!encoded) velmora::throw_current();
    py::object digest =
        call_method(global(call.self, names().hashlib).attr(names().md5)(encoded), names().hexdigest);
    py::object leaf = py::reinterpret_steal<py::object>(PyUnicode_FromFormat("%U_%S.git", name.ptr(), digest.ptr()));
    if (!leaf) velmora::throw_current();
    py::object mirror_path = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(path.ptr(), leaf.ptr()));
    if (!mirror_path) velmora::throw_current();

    py::object mirror;
    velmora::with(mirror_lock(call.self, mirror_path), [&] {
        const bool exists = velmora::truthy(call_method(mirror_path, names().exists));
        if (exists && velmora::truthy(call_method(mirror_path, names().is_dir))) {
            mirror = Repo(mirror_path);
            // A mirror whose making stopped before its remote was added is finished now.
            if (!contains(mirror.attr(names().remotes), names().origin)) add_origin_and_fetch(call.self, mirror, url, repo);
        } else if (exists) {
            // GitPython runs a command whose directory is no directory in this process's working
            // directory instead: `git init` would make a repository there.
            errno = EEXIST;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, mirror_path.ptr());
            velmora::throw_current();
        } else {
            mirror = Repo.attr(names().init)(mirror_path, py::arg("bare") = true, py::arg("mkdir") = true);
            add_origin_and_fetch(call.self, mirror, url, repo);
        }
    });
    return py::make_tuple(repo, mirror, url);
}

py::object get_heads_of_repositories(const Call& call) {
    static const Signature<1> sig{"get_heads_of_repositories", {"repositories"}};
    auto a = call.parse(sig);
    velmora::check_type(a[0], &PyDict_Type, "repositories");

    py::dict heads;
    py::object entries = py::reinterpret_steal<py::object>(PyObject_GetIter(call_method(a[0], names().items).ptr()));
    if (!entries) velmora::throw_current();
    while (PyObject* raw = PyIter_Next(entries.ptr())) {
        py::object entry = py::reinterpret_steal<py::object>(raw);
        py::handle name = PyTuple_GET_ITEM(raw, 0);
        auto record = velmora::unpack<3>(PyTuple_GET_ITEM(raw, 1));
        const py::object &repo = record[0], &mirror = record[1], &url = record[2];
        velmora::with(mirror_lock(call.self, mirror.attr(names().git_dir)), [&] {
            py::object hexsha = repo.attr(names().commit)(py::handle(names().HEAD)).attr(names().hexsha);
            heads[name] = py::make_tuple(hexsha, url);
            velmora::try_except([&] { mirror.attr(names().commit)(hexsha); },
                                [&] { fetch_head(repo, mirror, hexsha); });
        });
    }
    if (PyErr_Occurred()) velmora::throw_current();
    return std::move(heads);
}

}  // namespace

PYBIND11_MODULE(repotrack, m) {
    m.doc() = "Bare mirrors of the tracked source repositories and the commits their HEADs are on.";
    m.attr("hashlib") = py::module_::import("hashlib");
    m.attr("os") = py::module_::import("os");
    m.attr("threading") = py::module_::import("threading");
    m.attr("Repo") = py::module_::import("git").attr("Repo");
    m.attr("_mirror_locks") = py::dict();

    velmora::def<track_repository>(m, "track_repository");
    velmora::def<get_heads_of_repositories>(m, "get_heads_of_repositories");
}
