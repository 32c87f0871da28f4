// Bare mirrors of the tracked source repositories, and the commits their HEADs are on.
//
// All repository work goes through GitPython. Every piece of git work on one mirror (its creation
// or repair, a head read and the fetch that may follow) runs under that mirror's lock, so that
// concurrent task creations never fetch one mirror at once and never share one repository
// handle's git pipes between threads. Across processes, looking at a mirror, making it and fetching
// into it hold the mirrors folder's lock (flock), so that processes starting together on a new data
// folder make each mirror once and use it only once it is made, and none fetches into a mirror while
// another does (git refuses one of them: "cannot lock ref").
//
// Git runs commands that a repository's config and hooks name, so before any git work in a mirror
// the mirror is checked where git will find it: the mirrors folder and the mirror folder are
// reached from the data folder (the mirrors folder's parent, opened as named) without a link, and
// the mirror folder, its config and its hooks folder are the user's own and nobody else can write
// to them. In a data folder declared shared (storage/sharing.hpp) the lab's members are trusted as
// the user is: their mirrors are used (git is told so for that mirror alone, through its
// safe.directory), and so that they can use the user's, a mirror made there keeps the group write
// the umask gives; these, the mirrors folder and the data folder must belong to members of the data
// folder's group, and anyone at all may write to none of them. What fails the check is refused, with
// the condition and the remedy in the error, and left as it is, never made anew.
#include <velmora/velmora.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fd.hpp"
#include "sharing.hpp"

namespace {

using namespace velmora::shorthand;

struct Names {
    Name Repo{"Repo"}, hashlib{"hashlib"}, os{"os"}, threading{"threading"}, mirror_locks{"_mirror_locks"};
    Name md5{"md5"}, hexdigest{"hexdigest"}, path{"path"}, abspath{"abspath"}, isabs{"isabs"}, Lock{"Lock"};
    Name init{"init"}, create_remote{"create_remote"}, remotes{"remotes"};
    Name remote{"remote"}, fetch{"fetch"}, git{"git"}, git_dir{"git_dir"}, working_tree_dir{"working_tree_dir"};
    Name commit{"commit"}, hexsha{"hexsha"}, head{"head"}, is_detached{"is_detached"}, name{"name"};
    Name items{"items"}, origin{"origin"}, HEAD{"HEAD"}, realpath{"realpath"}, dirname{"dirname"};
    Name set_persistent_git_options{"set_persistent_git_options"};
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

// ---------------------------------------------------------------------------------------------
// The mirror folder as git will find it, checked without the interpreter.

using velmora::storage::Distrust;
using velmora::storage::Fd;
using velmora::storage::Lab;

// Why a mirror is not used: a system error, or a refusal of what was found at `path`.
struct Refusal {
    enum Kind {
        None,
        Os,      // the system refused: `err` holds the errno
        Link,    // a symbolic link where a folder or the config belongs
        Folder,  // the mirror folder or its hooks folder: not a folder, or `why` it is not trusted
        File,    // the config: not a regular file, or `why` it is not trusted
        Unwritable,  // the system refused (`err`) to make a folder in the folder `path`: `text` says why
    };
    Kind kind = None;
    int err = 0;
    std::string path;
    Distrust why;
    std::string text;

    explicit operator bool() const { return kind != None; }
    static Refusal os(int err, std::string path) { return {Os, err, std::move(path), {}, {}}; }
    static Refusal of(Kind kind, std::string path, Distrust why = {}) {
        return {kind, 0, std::move(path), std::move(why), {}};
    }
    // The system refused (`err`) to make `path` in the open folder `dir` at `folder`: when the refusal
    // is the folder's group's missing write permission, a refusal that says so.
    static Refusal making_in(int err, std::string path, int dir, const std::string& folder) {
        std::string why = velmora::storage::group_cannot_write(err, dir, folder);
        if (!why.empty()) return {Unwritable, err, folder, {}, std::move(why)};
        return os(err, std::move(path));
    }
};

// "a/b/c" -> ("a/b", "c"); "/c" -> ("/", "c").
std::pair<std::string, std::string> split_path(const std::string& path) {
    const std::size_t cut = path.rfind('/');
    if (cut == std::string::npos) return {".", path};
    return {cut == 0 ? std::string("/") : path.substr(0, cut), path.substr(cut + 1)};
}

std::string join_path(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// mkdir -p for the data folder itself, following links as the user's path does. Answers 0 or an errno.
int make_dirs(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0775) == 0) return 0;
    const int err = errno;
    if (err == ENOENT) {
        const std::string parent = split_path(dir).first;
        if (parent == dir) return err;
        if (int perr = make_dirs(parent)) return perr;
        return ::mkdir(dir.c_str(), 0775) == 0 || errno == EEXIST ? 0 : errno;
    }
    return err == EEXIST ? 0 : err;
}

// Opens the folder `name` in the open folder `dir` without following a link, made when it is missing
// (0775 less the umask: a folder the system makes is never one anyone can write). `path` names it in a refusal.
Refusal open_folder(int dir, const std::string& name, const std::string& path, Fd& out) {
    for (bool made = false;;) {
        const int err = velmora::storage::open_folder_at(dir, name.c_str(), out);
        if (err == 0) return {};
        if (err == velmora::storage::kLinkFound) return Refusal::of(Refusal::Link, path);
        if (err == ENOENT && !made) {
            if (::mkdirat(dir, name.c_str(), 0775) != 0 && errno != EEXIST)
                return Refusal::making_in(errno, path, dir, split_path(path).first);
            made = true;
            continue;
        }
        return Refusal::os(err, path);
    }
}

// Checks the entry `name` of the mirror folder `dir` (at `mirror`), if there is one: the config must
// be a regular file, the hooks folder a folder, trusted (`lab`: the lab of a declared data folder).
Refusal check_entry(int dir, const std::string& mirror, const char* name, bool folder, Lab* lab) {
    const std::string path = join_path(mirror, name);
    const Refusal::Kind kind = folder ? Refusal::Folder : Refusal::File;
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Refusal{} : Refusal::os(errno, path);
    if (S_ISLNK(st.st_mode)) return Refusal::of(Refusal::Link, path);
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return Refusal::of(kind, path);
    if (Distrust why = velmora::storage::judge(st, lab)) return Refusal::of(kind, path, std::move(why));
    return {};
}

// The mirror folder, opened; `made` when it was missing and has just been made, in which case only
// its owner can enter it until `mode` is given back (outside a declared data folder). `shared`: the
// data folder `data` is declared shared, `lab` its lab. `mirrors`: the mirrors folder, whose lock
// (lock_mirrors) is held as long as it is open.
struct MirrorFolder {
    Fd mirrors;
    Fd fd;
    bool made = false;
    mode_t mode = 0;
    bool shared = false;
    std::optional<Lab> lab;
    std::string data;
};

// Refuses the mirror `mirror` when, in a declared data folder (`lab`), the folder `st` at `path` above
// it lets someone outside the lab put things there.
Refusal check_above(const struct stat& st, const std::string& path, const std::string& mirror, Lab* lab) {
    if (!lab) return {};
    if (Distrust why = velmora::storage::judge_above(st, path, *lab))
        return Refusal::of(Refusal::Folder, mirror, std::move(why));
    return {};
}

// Opens the mirrors folder of the mirror `mirror` (an absolute path) as git will find it: the data
// folder (the mirrors folder's parent) as named, made when it is missing, and the mirrors folder
// below it without following a link, made when it is missing; in a declared data folder (`declared`:
// the folders declared shared) both must be the lab's.
Refusal open_mirrors(const std::string& mirror, const std::vector<std::string>& declared, MirrorFolder& out) {
    const auto [mirrors, leaf] = split_path(mirror);
    const auto [data, folder_name] = split_path(mirrors);
    const bool in_root = mirrors == "/";
    const std::string& base = in_root ? mirrors : data;
    out.data = base;
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        if (int err = make_dirs(base)) return Refusal::os(err, base);
        fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) return Refusal::os(errno, base);
    Fd dir(fd);
    struct stat st;
    if (::fstat(dir.get(), &st) != 0) return Refusal::os(errno, base);
    out.shared = !declared.empty() && velmora::storage::is_declared(st, declared);
    const bool shared = out.shared;
    if (shared) out.lab.emplace(st.st_gid);
    Lab* lab = out.lab ? &*out.lab : nullptr;
    if (Refusal r = check_above(st, base, mirror, lab)) return r;
    if (!in_root) {
        Fd inner;
        if (Refusal r = open_folder(dir.get(), folder_name, mirrors, inner)) return r;
        dir = std::move(inner);
        if (::fstat(dir.get(), &st) != 0) return Refusal::os(errno, mirrors);
        if (Refusal r = check_above(st, mirrors, mirror, lab)) return r;
    }
    out.mirrors = std::move(dir);
    return {};
}

// Takes the lock of the open mirrors folder `mirrors` (flock), which every process takes to look at
// or make a mirror there, so that none looks at a mirror that another is still making. The wait
// releases the GIL and ends at a signal whose handler raises (Ctrl-C). A file system without such
// locks (some network ones) leaves the mirrors folder unlocked.
void lock_mirrors(const Fd& mirrors) {
    for (;;) {
        const int err = velmora::without_gil([&] { return ::flock(mirrors.get(), LOCK_EX) == 0 ? 0 : errno; });
        if (err != EINTR) return;
        if (PyErr_CheckSignals() != 0) velmora::throw_current();
    }
}

// Opens the mirror folder `mirror` in the mirrors folder open_mirrors opened, without following a
// link. A missing mirror folder is made (with the permission bits 0755 leaves under the umask, as
// GitPython makes one; 0775 in a declared data folder, so that members can fetch into it); an existing
// one must be trusted, and so must its config and hooks folder where they exist. Something else than
// a folder at the mirror's place answers EEXIST.
Refusal open_mirror(const std::string& mirror, MirrorFolder& out) {
    const auto [mirrors, leaf] = split_path(mirror);
    const bool shared = out.shared;
    Lab* lab = out.lab ? &*out.lab : nullptr;
    const Fd& dir = out.mirrors;
    struct stat st;
    if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return Refusal::os(errno, mirror);
        if (::mkdirat(dir.get(), leaf.c_str(), shared ? 0775 : 0755) == 0) out.made = true;
        else if (errno != EEXIST) return Refusal::making_in(errno, mirror, dir.get(), mirrors);
    } else if (S_ISLNK(st.st_mode)) {
        return Refusal::of(Refusal::Link, mirror);
    } else if (!S_ISDIR(st.st_mode)) {
        return Refusal::os(EEXIST, mirror);
    }
    const int err = velmora::storage::open_folder_at(dir.get(), leaf.c_str(), out.fd);
    if (err == velmora::storage::kLinkFound) return Refusal::of(Refusal::Link, mirror);
    if (err) return Refusal::os(err == ENOTDIR ? EEXIST : err, mirror);
    const int fd = out.fd.get();
    if (::fstat(fd, &st) != 0) return Refusal::os(errno, mirror);
    if (Distrust why = velmora::storage::judge(st, lab)) return Refusal::of(Refusal::Folder, mirror, std::move(why));
    out.mode = st.st_mode & 07777;
    if (out.made) {
        if (!shared && ::fchmod(fd, out.mode & 0700) != 0) return Refusal::os(errno, mirror);
        return {};
    }
    if (Refusal r = check_entry(fd, mirror, "config", false, lab)) return r;
    return check_entry(fd, mirror, "hooks", true, lab);
}

// Takes the write bits `bits` away from the entry `name` of the open folder `dir`, opened without
// following a link (nor waiting on a FIFO). Answers 0 or an errno; a missing entry is no error.
int drop_write(int dir, const char* name, int flags, mode_t bits) {
    const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags);
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    Fd held(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    if ((st.st_mode & bits) == 0) return 0;
    return ::fchmod(fd, st.st_mode & 07777 & ~bits) == 0 ? 0 : errno;
}

// While the system writes a mirror (makes it, or adds its remote, which rewrites its config), only
// the owner can enter the mirror folder: git writes the config through a new file made with the
// user's umask, which may let the group write to it. Afterwards the config and the hooks folder lose
// group and other write, and the folder gets its mode back (also when the writing failed). In a
// declared data folder the group is trusted: the folder stays open to it, and the config and hooks
// folder lose only other write.
class Writing {
public:
    explicit Writing(const MirrorFolder& folder) : folder_(folder) {}
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;
    ~Writing() { finish(); }

    // Closes the folder to all but its owner (a folder just made is closed already). Answers 0 or an errno.
    int begin() {
        if (folder_.made || folder_.shared) return 0;
        return ::fchmod(folder_.fd.get(), folder_.mode & 0700) == 0 ? 0 : errno;
    }

    // Answers 0 or the errno of the first step that failed.
    int finish() {
        if (done_) return 0;
        done_ = true;
        const int fd = folder_.fd.get();
        const mode_t bits = folder_.shared ? S_IWOTH : S_IWGRP | S_IWOTH;
        int err = drop_write(fd, "config", 0, bits);
        const int hooks = drop_write(fd, "hooks", O_DIRECTORY, bits);
        if (!err) err = hooks;
        if (!folder_.shared && ::fchmod(fd, folder_.mode) != 0 && !err) err = errno;
        return err;
    }

private:
    const MirrorFolder& folder_;
    bool done_ = false;
};

// ---------------------------------------------------------------------------------------------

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

// The text of a file-system path, decoded as the interpreter decodes one.
py::object path_text(const std::string& path) {
    return steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

// OSError (or its errno's subclass) for `err`, naming `filename`.
[[noreturn]] void raise_errno(int err, py::handle filename) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    velmora::throw_current();
}

// Raises what the check of the mirror folder `mirror`, in the data folder `data`, found:
// PermissionError for a refusal, with the path, the condition and the remedy in the text; the
// interpreter's OSError for a system error, naming the mirror as the caller named it (`where`) when
// the error is about the mirror folder itself.
[[noreturn]] void raise_refusal(const Refusal& r, const std::string& mirror, py::handle where, const std::string& data) {
    std::string text;
    switch (r.kind) {
        case Refusal::Link:
            text = "Refused the symbolic link " + r.path + ": nothing below the data directory is opened through a link";
            break;
        case Refusal::Folder:
        case Refusal::File:
            text = std::string(r.kind == Refusal::Folder ? "Repository mirror folder " : "Repository mirror file ") +
                   r.path + " is refused: ";
            if (r.why) text += velmora::storage::condition_and_remedy(r.why, r.path, data);
            else text += r.kind == Refusal::Folder ? "it is not a folder" : "it is not a regular file";
            break;
        case Refusal::Unwritable:
            text = "Cannot make a repository mirror in " + r.path + ": " + r.text;
            break;
        case Refusal::Os:
        case Refusal::None:
            raise_errno(r.err, r.path == mirror ? where : py::handle(path_text(r.path)));
    }
    PyErr_SetObject(PyExc_PermissionError, path_text(text).ptr());
    velmora::throw_current();
}

// Tells git that the mirror at `text` is to be used whoever owns it (the lab's members in a declared
// data folder), for the git runs of the handle `mirror` alone: its safe.directory, given on each
// git command line, names the mirror's real path, which git compares.
void trust_in_git(py::handle mod, py::handle mirror, py::handle text) {
    py::object real = os_path(mod).attr(names().realpath)(text);
    py::object option = steal(PyUnicode_FromFormat("safe.directory=%U", real.ptr()));
    mirror.attr(names().git).attr(names().set_persistent_git_options)(py::arg("c") = option);
}

// Whether `where` holds a repository as git recognises one: HEAD, objects and refs.
bool is_git_folder(py::handle mod, py::handle where) {
    py::object path = os_path(mod);
    py::object join = path.attr(names().join), isdir = path.attr(names().isdir);
    auto inside = [&](const Name& part) { return join(where, py::handle(part)); };
    return velmora::truthy(isdir(where)) && velmora::truthy(path.attr(names().isfile)(inside(names().HEAD))) &&
           velmora::truthy(isdir(inside(names().objects))) && velmora::truthy(isdir(inside(names().refs)));
}

// Adds the remote and fetches it while the mirror folder admits only its owner.
void write_origin(py::handle mod, const MirrorFolder& folder, py::handle text, py::handle mirror, py::handle url,
                  py::handle repo) {
    Writing writing(folder);
    if (int err = writing.begin()) raise_errno(err, text);
    add_origin_and_fetch(mod, mirror, url, repo);
    if (int err = writing.finish()) raise_errno(err, text);
}

// The mirror at `where`, checked before git runs in it (see the top of this file), then opened when
// it is there (and finished when its making stopped before its remote was added), made and fetched
// when it is not. `known`, when given, is the caller's handle on it, answered as it is while the
// folder holds a repository. Every handle is opened on the absolute path that was checked. Git never
// runs in a path that is not a folder: GitPython would run it in this process's current folder instead.
// `folder` holds the mirrors folder's lock until the caller lets it go, so that what the caller does
// next in the mirror (a fetch) is no other process's meanwhile.
py::object ready_mirror(py::handle mod, py::handle where, py::handle url, py::handle repo, py::handle known,
                        MirrorFolder& folder) {
    py::object text = os_path(mod).attr(names().abspath)(where);
    const std::string checked = velmora::fs_path(text);
    const std::vector<std::string> declared = velmora::storage::declared_shared_folders();
    Refusal refusal = velmora::without_gil([&] { return open_mirrors(checked, declared, folder); });
    if (!refusal) {
        lock_mirrors(folder.mirrors);
        refusal = velmora::without_gil([&] { return open_mirror(checked, folder); });
    }
    if (refusal) raise_refusal(refusal, checked, where, folder.data);
    py::object Repo = global(mod, names().Repo);
    if (!folder.made) {
        if (known && is_git_folder(mod, text)) {
            if (folder.shared) trust_in_git(mod, known, text);
            return velmora::borrow(known);
        }
        py::object mirror = Repo(text, py::arg("expand_vars") = false);
        if (folder.shared) trust_in_git(mod, mirror, text);
        if (!contains(mirror.attr(names().remotes), names().origin))
            write_origin(mod, folder, text, mirror, url, repo);
        return mirror;
    }
    Writing writing(folder);
    py::object mirror = Repo.attr(names().init)(text, py::arg("bare") = true, py::arg("mkdir") = true,
                                                py::arg("expand_vars") = false);
    if (folder.shared) trust_in_git(mod, mirror, text);
    add_origin_and_fetch(mod, mirror, url, repo);
    if (int err = writing.finish()) raise_errno(err, text);
    return mirror;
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
    velmora::with(mirror_lock(call.self, mirror_path), [&] {
        MirrorFolder folder;
        mirror = ready_mirror(call.self, mirror_path, url, repo, py::handle(), folder);
    });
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
            // A mirror removed after tracking is made again, as tracking makes a missing one, before
            // any git command runs in it; the handle's own git processes, which ran in the removed
            // folder, end. The fetch runs under the mirrors folder's lock: processes fetching one
            // mirror at once fail on git's ref locks ("cannot lock ref").
            MirrorFolder folder;
            py::object ready = ready_mirror(call.self, mirror.attr(names().git_dir), url, repo, mirror, folder);
            if (!ready.is(mirror)) call_method(mirror.attr(names().git), names().clear_cache);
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
