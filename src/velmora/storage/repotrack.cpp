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
    Name exists{"exists"}, init{"init"}, create_remote{"create_remote"}, remotes{"remotes"};
    Name remote{"remote"}, fetch{"fetch"}, git{"git"}, git_dir{"git_dir"}, working_tree_dir{"working_tree_dir"};
    Name commit{"commit"}, hexsha{"hexsha"}, head{"head"}, is_detached{"is_detached"}, name{"name"};
    Name items{"items"}, origin{"origin"}, HEAD{"HEAD"}, realpath{"realpath"}, dirname{"dirname"};
    Name isdir{"isdir"}, isfile{"isfile"}, join{"join"}, objects{"objects"}, refs{"refs"};
    Name clear_cache{"clear_cache"};
};
const Names& names() { return velmora::once<Names>(); }

// Refspec destination of a detached HEAD's commit fetched into a mirror; the ref keeps the commit
// in the mirror for good (no remote branch holds it).
constexpr const char* kDetachedRefs = "refs/detached/";

// A repository name becomes the start of a folder name, "<name>_<md5>.git", inside the mirrors
// folder: a path separator would put the mirror elsewhere and a NUL byte would cut the name short
// (".." inside a name is harmless: the suffix keeps the folder name a name).
void check_name(py::handle name) {
    PyObject* s = name.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    bool bad = PyUnicode_FindChar(s, '/', 0, n, 1) >= 0 || PyUnicode_FindChar(s, '\0', 0, n, 1) >= 0;
#ifdef _WIN32
    bad = bad || PyUnicode_FindChar(s, '\\', 0, n, 1) >= 0;
#endif
    if (bad) {
        PyErr_Format(PyExc_ValueError,
                     "invalid repository name %R: it must not contain a path separator or a null byte", s);
        velmora::throw_current();
    }
}

py::object os_path(py::handle mod) { return global(mod, names().os).attr(names().path); }

// The mirror must lie directly in the mirrors folder, whatever the folder's `/` operator made of it.
void check_mirror_place(py::handle mod, py::handle folder, py::handle mirror_path) {
    py::object path = os_path(mod);
    py::object parent = path.attr(names().dirname)(path.attr(names().abspath)(mirror_path));
    py::object expected = path.attr(names().abspath)(folder);
    if (velmora::fs_path(parent) != velmora::fs_path(expected)) {
        PyErr_Format(PyExc_ValueError, "mirror path %R does not lie directly in the mirrors folder %R",
                     mirror_path.ptr(), folder.ptr());
        velmora::throw_current();
    }
}

// The lock of the mirror at `where` (a path), made on first use; one per mirror folder for the life
// of the process, keyed on the folder's real path, so that every way of naming it (through a
// symlink, or as GitPython's git_dir) finds the same lock.
py::object mirror_lock(py::handle mod, py::handle where) {
    py::object key = os_path(mod).attr(names().realpath)(where);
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

// The mirror at `mirror_path`: opened when it is there (and finished when its making stopped before
// its remote was added), made and fetched when it is not. Git never runs in a path that is not a
// folder: GitPython would run it in this process's current folder instead.
py::object open_or_make_mirror(py::handle mod, py::handle mirror_path, py::handle url, py::handle repo) {
    py::object Repo = global(mod, names().Repo);
    py::object path = os_path(mod);
    const bool exists = velmora::truthy(path.attr(names().exists)(mirror_path));
    if (exists && velmora::truthy(path.attr(names().isdir)(mirror_path))) {
        py::object mirror = Repo(mirror_path);
        if (!contains(mirror.attr(names().remotes), names().origin)) add_origin_and_fetch(mod, mirror, url, repo);
        return mirror;
    }
    if (exists) {
        errno = EEXIST;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, mirror_path.ptr());
        velmora::throw_current();
    }
    py::object mirror = Repo.attr(names().init)(mirror_path, py::arg("bare") = true, py::arg("mkdir") = true);
    add_origin_and_fetch(mod, mirror, url, repo);
    return mirror;
}

// Whether `where` holds a repository as git recognises one: HEAD, objects and refs.
bool is_git_folder(py::handle mod, py::handle where) {
    py::object path = os_path(mod);
    py::object join = path.attr(names().join), isdir = path.attr(names().isdir);
    auto inside = [&](const Name& part) { return join(where, py::handle(part)); };
    return velmora::truthy(isdir(where)) && velmora::truthy(path.attr(names().isfile)(inside(names().HEAD))) &&
           velmora::truthy(isdir(inside(names().objects))) && velmora::truthy(isdir(inside(names().refs)));
}

// A mirror folder removed after tracking is made again, as tracking makes a missing one, before any
// git command runs in it; the handle's own git processes, which ran in the removed folder, end.
void repair_mirror(py::handle mod, py::handle mirror, py::handle url, py::handle repo) {
    py::object where = mirror.attr(names().git_dir);
    if (is_git_folder(mod, where)) return;
    open_or_make_mirror(mod, where, url, repo);
    call_method(mirror.attr(names().git), names().clear_cache);
}

py::object track_repository(const Call& call) {
    static const Signature<3> sig{"track_repository", {"name", "url", "path"}};
    auto a = call.parse(sig);
    py::handle name = a[0], url = a[1], path = a[2];
    velmora::check_type(name, &PyUnicode_Type, "name");
    velmora::check_type(url, &PyUnicode_Type, "url");
    check_name(name);
    velmora::fs_path(url);

    py::object repo = global(call.self, names().Repo)(url);

    py::object encoded = steal(PyUnicode_AsUTF8String(url.ptr()));
    py::object digest =
        call_method(global(call.self, names().hashlib).attr(names().md5)(encoded), names().hexdigest);
    py::object leaf = steal(PyUnicode_FromFormat("%U_%S.git", name.ptr(), digest.ptr()));
    py::object mirror_path = steal(PyNumber_TrueDivide(path.ptr(), leaf.ptr()));
    check_mirror_place(call.self, path, mirror_path);

    py::object mirror;
    velmora::with(mirror_lock(call.self, mirror_path),
                  [&] { mirror = open_or_make_mirror(call.self, mirror_path, url, repo); });
    return py::make_tuple(repo, mirror, url);
}

py::object get_heads_of_repositories(const Call& call) {
    static const Signature<1> sig{"get_heads_of_repositories", {"repositories"}};
    auto a = call.parse(sig);
    velmora::check_type(a[0], &PyDict_Type, "repositories");

    py::dict heads;
    velmora::for_items(a[0], [&](py::handle name, py::handle value) {
        auto record = velmora::unpack<3>(value);
        const py::object &repo = record[0], &mirror = record[1], &url = record[2];
        velmora::with(mirror_lock(call.self, mirror.attr(names().git_dir)), [&] {
            py::object hexsha = repo.attr(names().commit)(py::handle(names().HEAD)).attr(names().hexsha);
            heads[name] = py::make_tuple(hexsha, url);
            repair_mirror(call.self, mirror, url, repo);
            velmora::try_except([&] { mirror.attr(names().commit)(hexsha); },
                                [&] { fetch_head(repo, mirror, hexsha); });
        });
    });
    return std::move(heads);
}

}  // namespace

VELMORA_MODULE(repotrack, m) {
    m.doc() = "Bare mirrors of the tracked source repositories and the commits their HEADs are on.";
    m.attr("hashlib") = py::module_::import("hashlib");
    m.attr("os") = py::module_::import("os");
    m.attr("threading") = py::module_::import("threading");
    m.attr("Repo") = py::module_::import("git").attr("Repo");
    m.attr("_mirror_locks") = py::dict();

    velmora::def<track_repository>(m, "track_repository",
                                   "track_repository(name, url, path)\n--\n\n"
                                   "Open the repository at `url` and keep a bare mirror of it in the folder `path`, "
                                   "made (or finished) when needed. Returns (repository, mirror, url).");
    velmora::def<get_heads_of_repositories>(m, "get_heads_of_repositories",
                                            "get_heads_of_repositories(repositories)\n--\n\n"
                                            "The commit each tracked repository's HEAD is on, as {name: (hexsha, "
                                            "url)}; a commit its mirror lacks is fetched into the mirror.");
}
