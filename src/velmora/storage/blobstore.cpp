// Content-addressed store of objects and byte chunks under the data directory. Below the data
// directory no link is followed and only regular files are read; an object file is unpickled only
// when its content hashes to its name and nobody the user does not trust can have put it there (the
// user, or the members of a data directory declared shared: see storage/sharing.hpp). A save keeps a
// valid file already under the content's name in place.
#include <velmora/velmora.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "blobcore.hpp"

namespace {

using namespace velmora::shorthand;
namespace blob = velmora::blob;

struct Names {
    Name DATAPATH{"DATAPATH"}, Path{"Path"};
    Name pickle{"pickle"}, dill{"dill"}, gzip{"gzip"}, zlib{"zlib"};
    Name dumps{"dumps"}, loads{"loads"}, BadGzipFile{"BadGzipFile"}, error{"error"};
};
const Names& names() { return velmora::once<Names>(); }

// Permission bits of new files (less the umask). An object file is unpickled on loading, so only
// its owner may write it (loading trusts it then wherever it lies); chunks are plain bytes.
constexpr mode_t kObjectMode = 0644;
constexpr mode_t kChunkMode = 0666;

// The module's own get_data_path, so that calling it can be skipped while unpatched.
velmora::Original own_get_data_path("get_data_path");

// The data directory as the file system sees it, asked of get_data_path() at the time of the call.
std::string data_dir(py::handle mod) {
    py::object getter = own_get_data_path.current(mod);
    py::object path = own_get_data_path.is(getter) ? global(mod, names().DATAPATH) : getter();
    std::string text = velmora::fs_path(path);
    return text.empty() ? "." : text;
}

// The checked, normalised relative path of a reference handed in by the caller.
std::string checked_reference(py::handle file) {
    velmora::check_type(file, &PyUnicode_Type, "file");
    auto norm = blob::normalise_reference(velmora::fs_path(file));
    if (!norm) {
        PyErr_Format(PyExc_ValueError,
                     "invalid reference %R: expected a relative path inside the 'objects' directory", file.ptr());
        velmora::throw_current();
    }
    return *norm;
}

[[noreturn]] void raise_stream_error(py::handle mod, const blob::StreamError& e) {
    switch (e.kind) {
        case blob::StreamError::Zlib:
            velmora::raise(global(mod, names().zlib).attr(names().error), e.message);
        case blob::StreamError::BadGzip:
            velmora::raise(global(mod, names().gzip).attr(names().BadGzipFile), e.message);
        case blob::StreamError::NotGzip: {
            py::bytes magic(e.message);
            py::object text = velmora::steal(PyUnicode_FromFormat("Not a gzipped file (%R)", magic.ptr()));
            velmora::raise(global(mod, names().gzip).attr(names().BadGzipFile), text);
        }
        case blob::StreamError::Eof:
            break;
    }
    velmora::raise(PyExc_EOFError, e.message);
}

// A fault met below the data directory, raised as the interpreter's OSError or its subclass:
// PermissionError for what the store refuses to open, with the path in the text.
[[noreturn]] void raise_fault(const blob::Fault& f) {
    switch (f.kind) {
        case blob::Fault::Link:
            velmora::raise(PyExc_PermissionError, "Refused the symbolic link " + f.path +
                                                      ": nothing below the data directory is opened through a link");
        case blob::Fault::Special:
            velmora::raise(PyExc_PermissionError,
                           "Refused " + f.path + ": it is " + blob::file_kind(f.type) + ", not a regular file");
        case blob::Fault::Refused:
            velmora::raise(PyExc_PermissionError, "Object file " + f.path + " is refused: " +
                                                      velmora::storage::condition_and_remedy(f.why, f.path, f.data));
        case blob::Fault::Unwritable:
            velmora::raise(PyExc_PermissionError, "Cannot save in " + f.path + ": " + f.data);
        case blob::Fault::Os:
        case blob::Fault::None:
            break;
    }
    velmora::raise_os_error(f.err, f.path);
}

// Stores `data` under the digest `digest_of()` gives, in a new file with permission bits `mode`
// unless `keep` keeps the file found under that name, and answers the reference (relative path,
// digest).
template <class Digest, class Keep>
py::object store(const std::string& base, const char* data, std::size_t size, mode_t mode, Digest&& digest_of,
                 Keep&& keep) {
    std::string rel;
    blob::Fault fault = velmora::without_gil([&] {
        return blob::store_file(base, data, size, std::forward<Digest>(digest_of), mode, keep, rel);
    });
    if (fault) raise_fault(fault);
    return py::make_tuple(py::str(rel), py::str(rel.substr(8, 2) + rel.substr(11, 2) + rel.substr(14)));
}

void read_whole(const std::string& base, const std::string& rel, blob::Trust trust, blob::Buffer& out,
                const std::vector<std::string>& declared = {}) {
    blob::Fault fault = velmora::without_gil([&] { return blob::read_stored(base, rel, trust, out, declared); });
    if (fault) raise_fault(fault);
}

// The bytes of a stored file, read straight into the bytes object that is answered.
py::object read_as_bytes(const std::string& base, const std::string& rel) {
    std::size_t size = 0;
    blob::Fd file;
    blob::Fault fault =
        velmora::without_gil([&] { return blob::open_stored(base, rel, blob::Trust::Anyone, file, size); });
    if (fault) raise_fault(fault);
    const int fd = file.get();
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    std::size_t got = 0;
    int err = 0;
    if (raw) {
        char* dst = PyBytes_AS_STRING(raw);
        // Nobody else sees the bytes object yet, so filling it needs no GIL. Stored files are
        // replaced, never changed in place, so the size found on opening stays right.
        err = velmora::without_gil([&] {
            while (got < size) {
                ssize_t n = ::read(fd, dst + got, size - got);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return errno;
                if (n == 0) break;
                got += static_cast<std::size_t>(n);
            }
            return 0;
        });
    }
    file.reset();
    if (!raw) velmora::throw_current();
    if (err) {
        Py_DECREF(raw);
        velmora::raise_os_error(err, base + "/" + rel);
    }
    if (got < size && velmora::compat::bytes_resize(&raw, static_cast<Py_ssize_t>(got)) < 0) velmora::throw_current();
    return py::reinterpret_steal<py::object>(raw);
}

// SHA-1 that cannot throw across a thread boundary: an empty digest stands for a failure (the digest
// refused, or no memory). Only errors are caught: the unwinding that ends a thread passes on.
std::string safe_sha1(const char* data, std::size_t size) {
    try {
        return blob::sha1_hex(data, size);
    } catch (const std::exception&) {
        return std::string();
    }
}

// A chunk's file found under its name is kept when it holds the very bytes (its name is their digest).
auto keep_same_bytes(std::string_view bytes) {
    return [bytes](const struct stat& st, auto&& read) {
        if (static_cast<std::size_t>(st.st_size) != bytes.size()) return false;
        blob::Buffer found;
        return read(found) && found.view() == bytes;
    };
}

// Whether the lab would not trust the file `file` in the data directory `base` (its owner is outside
// the lab, or a group other than the lab's can write to it), when `base` is one of the `declared`
// shared folders.
bool refused_by_the_lab(const std::string& base, const std::vector<std::string>& declared, const struct stat& file) {
    struct stat st;
    if (declared.empty() || ::stat(base.c_str(), &st) != 0 || !velmora::storage::is_declared(st, declared))
        return false;
    velmora::storage::Lab lab(st.st_gid);
    return static_cast<bool>(velmora::storage::judge(file, &lab));
}

// An object's file found under its name is kept when its content is the object's: the same bytes, or
// (written by another gzip writer) a gzip stream of the same serialised bytes, which hash to the name;
// a file of the user's own that others can write to, anyone's that anyone can write to and, in a data
// directory of `declared`, a file the lab does not trust (none of which a load reads), is replaced
// by a fresh copy that only the user can write to. `plain_size` is the size of the serialised bytes: a
// file much larger than any gzip stream of them is replaced unread, and one that inflates to more is
// replaced as soon as it does.
auto keep_same_object(std::string_view packed, std::size_t plain_size, const std::string& digest,
                      const std::string& base, const std::vector<std::string>& declared) {
    return [packed, plain_size, &digest, &base, &declared](const struct stat& st, auto&& read) {
        if (st.st_uid == ::geteuid() && !velmora::storage::own_private(st)) return false;
        if (st.st_mode & S_IWOTH) return false;
        if (st.st_uid != ::geteuid() && refused_by_the_lab(base, declared, st)) return false;
        if (static_cast<std::size_t>(st.st_size) > plain_size + plain_size / 64 + 4096) return false;
        blob::Buffer found, plain;
        if (!read(found)) return false;
        if (found.view() == packed) return true;
        return !blob::gunzip(found.view(), plain, plain_size) && safe_sha1(plain.data(), plain.size()) == digest;
    };
}

py::object set_data_path(const Call& call) {
    static const Signature<1> sig{"set_data_path", {"base_path"}};
    auto a = call.parse(sig);
    py::object path = global(call.self, names().Path)(a[0]);
    velmora::set_global(call.self, names().DATAPATH, path);
    return py::none();
}

const char* const set_data_path_doc =
    "set_data_path(base_path)\n--\n\n"
    "Make Path(base_path) the data directory (DATAPATH) for all later calls; nothing is "
    "created.";

py::object get_data_path(const Call& call) {
    static const Signature<0> sig{"get_data_path", {}};
    call.parse(sig);
    return global(call.self, names().DATAPATH);
}

const char* const get_data_path_doc =
    "get_data_path()\n--\n\n"
    "The data directory (DATAPATH) as it is now.";

py::object save_object(const Call& call) {
    static const Signature<1> sig{"_save_object", {"data"}};
    auto a = call.parse(sig);
    py::handle data = a[0];
    py::object serialised = velmora::try_except(
        [&] { return global(call.self, names().pickle).attr(names().dumps)(data); },
        [&] { return global(call.self, names().dill).attr(names().dumps)(data); });
    if (!PyBytes_Check(serialised.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected bytes, got %.200s", Py_TYPE(serialised.ptr())->tp_name);
        velmora::throw_current();
    }
    const char* s = PyBytes_AS_STRING(serialised.ptr());
    const std::size_t n = static_cast<std::size_t>(PyBytes_GET_SIZE(serialised.ptr()));
    std::string base = data_dir(call.self);
    const std::vector<std::string> declared = velmora::storage::declared_shared_folders();
    std::string hex, packed;
    velmora::without_gil([&] {
        if (n >= (1u << 20)) {
            blob::in_parallel([&] { hex = safe_sha1(s, n); }, [&] { packed = blob::gzip_compress(s, n); });
        } else {
            hex = safe_sha1(s, n);
            packed = blob::gzip_compress(s, n);
        }
    });
    if (hex.empty()) velmora::raise(PyExc_RuntimeError, "SHA-1 is not available");
    return store(base, packed.data(), packed.size(), kObjectMode, [&] { return hex; },
                 keep_same_object(packed, n, hex, base, declared));
}

const char* const save_object_doc =
    "_save_object(data)\n--\n\n"
    "Store an object, pickled (or with dill when pickle fails) and gzip-compressed, under "
    "the SHA-1 of its serialised bytes. Returns the reference (relative path, digest).";

py::object load_object(const Call& call) {
    static const Signature<1> sig{"_load_object", {"file"}};
    auto a = call.parse(sig);
    std::string rel = checked_reference(a[0]);
    auto digest = blob::reference_digest(rel);
    if (!digest) {
        PyErr_Format(PyExc_ValueError, "invalid reference %R: not the path of a stored object", a[0].ptr());
        velmora::throw_current();
    }
    const std::string base = data_dir(call.self);
    const std::string path = base + "/" + rel;
    blob::Buffer packed, plain;
    read_whole(base, rel, blob::Trust::Placed, packed, velmora::storage::declared_shared_folders());
    std::string actual;
    std::optional<blob::StreamError> bad = velmora::without_gil([&] {
        auto e = blob::gunzip(packed.view(), plain);
        if (!e) actual = safe_sha1(plain.data(), plain.size());
        return e;
    });
    if (bad) raise_stream_error(call.self, *bad);
    if (actual != *digest) {
        PyErr_Format(PyExc_ValueError, "object file %s is damaged: its content hashes to %s, not to %s", path.c_str(),
                     actual.c_str(), digest->c_str());
        velmora::throw_current();
    }
    py::bytes serialised(plain.data(), plain.size());
    return velmora::try_except(
        [&] { return global(call.self, names().pickle).attr(names().loads)(serialised); },
        [&] { return global(call.self, names().dill).attr(names().loads)(serialised); });
}

const char* const load_object_doc =
    "_load_object(file)\n--\n\n"
    "The object stored under the relative path `file`, restored with pickle (or dill when "
    "pickle fails). Only a regular file reached through no symbolic link is read, and only when "
    "its content hashes to its name and nobody but the user can have put it there (in a data "
    "directory named in VELMORA_SHARED_DATA, nobody but the lab's members).";

py::object remove(const Call& call, const Signature<1>& sig) {
    auto a = call.parse(sig);
    const std::string rel = checked_reference(a[0]);
    const std::string base = data_dir(call.self);
    blob::Fault fault = velmora::without_gil([&] { return blob::remove_stored(base, rel); });
    if (fault) raise_fault(fault);
    return py::none();
}

py::object delete_object(const Call& call) {
    static const Signature<1> sig{"_delete_object", {"file"}};
    return remove(call, sig);
}

const char* const delete_object_doc =
    "_delete_object(file)\n--\n\n"
    "Remove the object file at the relative path `file`.";

py::object delete_chunk(const Call& call) {
    static const Signature<1> sig{"delete_chunk", {"file"}};
    return remove(call, sig);
}

const char* const delete_chunk_doc =
    "delete_chunk(file)\n--\n\n"
    "Remove the chunk file at the relative path `file`.";

py::object save_chunk(const Call& call) {
    static const Signature<2> sig{"save_chunk", {"data", "compressed"}, 1};
    auto a = call.parse(sig);
    velmora::check_type(a[0], &PyBytes_Type, "data");
    const bool compressed = a[1] && velmora::truthy(a[1]);
    const char* d = PyBytes_AS_STRING(a[0].ptr());
    const std::size_t n = static_cast<std::size_t>(PyBytes_GET_SIZE(a[0].ptr()));
    std::string base = data_dir(call.self);
    std::string packed;
    if (compressed) {
        velmora::without_gil([&] { packed = blob::zlib_compress(d, n); });
        return store(base, packed.data(), packed.size(), kChunkMode,
                     [&] { return safe_sha1(packed.data(), packed.size()); }, keep_same_bytes(packed));
    }
    return store(base, d, n, kChunkMode, [&] { return safe_sha1(d, n); }, keep_same_bytes({d, n}));
}

const char* const save_chunk_doc =
    "save_chunk(data, compressed=False)\n--\n\n"
    "Store a byte string, zlib-compressed when `compressed` is true, under the SHA-1 of the "
    "stored bytes. Returns the reference (relative path, digest).";

py::object load_chunk(const Call& call) {
    static const Signature<2> sig{"load_chunk", {"file", "compressed"}, 1};
    auto a = call.parse(sig);
    const std::string rel = checked_reference(a[0]);
    const std::string base = data_dir(call.self);
    const bool compressed = a[1] && velmora::truthy(a[1]);
    if (!compressed) return read_as_bytes(base, rel);
    blob::Buffer packed, plain;
    read_whole(base, rel, blob::Trust::Anyone, packed);
    auto bad = velmora::without_gil([&] { return blob::zlib_decompress(packed.view(), plain); });
    if (bad) raise_stream_error(call.self, *bad);
    return py::bytes(plain.data(), plain.size());
}

const char* const load_chunk_doc =
    "load_chunk(file, compressed=False)\n--\n\n"
    "The bytes stored at the relative path `file`, decompressed when `compressed` is true.";

}  // namespace

VELMORA_MODULE(blobstore, m) {
    m.doc() = "Objects and byte chunks stored as files named by the SHA-1 of their content.";
    for (const char* mod : {"gzip", "hashlib", "pickle", "zlib"}) m.attr(mod) = py::module_::import(mod);
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("dill") = py::module_::import("dill");

    m.attr("DATAPATH") = m.attr("Path").attr("home")() / py::str("data");
    m.attr("CHUNKSIZE") = 4194304;

    velmora::def<set_data_path>(m, "set_data_path", set_data_path_doc);
    velmora::def<get_data_path>(m, "get_data_path", get_data_path_doc);
    own_get_data_path.remember(m);
    velmora::def<save_object>(m, "_save_object", save_object_doc);
    velmora::def<load_object>(m, "_load_object", load_object_doc);
    velmora::def<delete_object>(m, "_delete_object", delete_object_doc);
    velmora::def<save_chunk>(m, "save_chunk", save_chunk_doc);
    velmora::def<load_chunk>(m, "load_chunk", load_chunk_doc);
    velmora::def<delete_chunk>(m, "delete_chunk", delete_chunk_doc);
}
