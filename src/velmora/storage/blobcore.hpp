// Byte work of the object store, free of the interpreter so it runs without the GIL: SHA-1 digests,
// zlib and gzip streams with the interpreter's error texts, reference checks, atomic file writes, and
// file access below the data directory that follows no link and opens only regular files.
#pragma once

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "fd.hpp"
#include "sharing.hpp"

namespace velmora::blob {

// A growable byte buffer that, unlike std::string, leaves new bytes uninitialised: every byte it
// holds is written by a read or by zlib before it is used.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { std::free(data_); }

    char* data() { return data_; }
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::string_view view() const { return {data_, size_}; }

    void reserve(std::size_t n) {
        if (n <= capacity_) return;
        void* p = std::realloc(data_, n);
        if (!p) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
        capacity_ = n;
    }
    void resize(std::size_t n) {
        if (n > capacity_) reserve(std::max(n, capacity_ * 2));
        size_ = n;
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Digests

inline std::string sha1_hex(const void* data, std::size_t size) {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!md || EVP_Digest(data, size, digest, &len, md, nullptr) != 1 || len != 20)
        throw std::runtime_error("SHA-1 is not available");
    static const char hex[] = "0123456789abcdef";
    std::string out(40, '0');
    for (unsigned i = 0; i < 20; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Compression. Failures carry the kind of error the interpreter's zlib and gzip modules raise.

struct StreamError {
    enum Kind { Zlib, BadGzip, NotGzip, Eof } kind;
    std::string message;  // for NotGzip: the (up to two) bytes found in place of the magic number
};

// zlib's own text for an error code, as the interpreter's zlib module words it.
inline std::string zlib_message(int err, const char* zmsg, const char* doing) {
    if (!zmsg) {
        switch (err) {
            case Z_BUF_ERROR: zmsg = "incomplete or truncated stream"; break;
            case Z_STREAM_ERROR: zmsg = "inconsistent stream state"; break;
            case Z_DATA_ERROR: zmsg = "invalid input data"; break;
            default: break;
        }
    }
    std::string m = "Error " + std::to_string(err) + " " + doing;
    if (zmsg) m += std::string(": ") + zmsg;
    return m;
}

// Deflates `data` in one pass. wbits 15 gives zlib's format, 31 gzip's, -15 raw deflate. With the
// default level and wbits 15 the bytes equal those of the interpreter's zlib.compress.
namespace detail {

// A zlib stream kept per thread and per setting: setting a stream up allocates and clears a few
// hundred kilobytes, which would cost more than compressing a small item.
class ZStream {
public:
    ZStream(bool deflating, int level, int wbits) : deflating_(deflating), level_(level), wbits_(wbits) {}
    ~ZStream() {
        if (ready_) deflating_ ? deflateEnd(&zs_) : inflateEnd(&zs_);
    }
    // The stream, reset for a new use; throws on failure to set it up.
    z_stream& fresh() {
        int err = Z_OK;
        if (!ready_) {
            zs_ = z_stream{};
            err = deflating_ ? deflateInit2(&zs_, level_, Z_DEFLATED, wbits_, 8, Z_DEFAULT_STRATEGY)
                             : inflateInit2(&zs_, wbits_);
            ready_ = err == Z_OK;
        } else {
            err = deflating_ ? deflateReset(&zs_) : inflateReset(&zs_);
        }
        if (err != Z_OK)
            throw std::runtime_error(zlib_message(err, zs_.msg, deflating_ ? "while compressing data"
                                                                           : "while decompressing data"));
        return zs_;
    }

private:
    z_stream zs_{};
    bool ready_ = false;
    bool deflating_;
    int level_, wbits_;
};

inline z_stream& deflater(int level, int wbits) {
    thread_local ZStream gzip_level9(true, 9, MAX_WBITS + 16), zlib_default(true, Z_DEFAULT_COMPRESSION, MAX_WBITS);
    if (level == 9 && wbits == MAX_WBITS + 16) return gzip_level9.fresh();
    if (level == Z_DEFAULT_COMPRESSION && wbits == MAX_WBITS) return zlib_default.fresh();
    throw std::logic_error("no cached zlib stream for these settings");
}

inline z_stream& inflater(int wbits) {
    thread_local ZStream raw(false, 0, -MAX_WBITS), zlib(false, 0, MAX_WBITS);
    if (wbits == -MAX_WBITS) return raw.fresh();
    if (wbits == MAX_WBITS) return zlib.fresh();
    throw std::logic_error("no cached zlib stream for these settings");
}

}  // namespace detail

inline std::string deflate_all(const void* data, std::size_t size, int level, int wbits) {
    z_stream& zs = detail::deflater(level, wbits);
    int err = Z_OK;
    std::string out(deflateBound(&zs, static_cast<uLong>(size)) + 32, '\0');
    zs.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    std::size_t remaining = size;
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    do {
        uInt chunk = remaining > UINT32_MAX ? UINT32_MAX : static_cast<uInt>(remaining);
        zs.avail_in = chunk;
        remaining -= chunk;
        for (;;) {
            if (zs.avail_out == 0) {
                std::size_t used = out.size();
                out.resize(used * 2);
                zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
                zs.avail_out = static_cast<uInt>(out.size() - used);
            }
            err = deflate(&zs, remaining ? Z_NO_FLUSH : Z_FINISH);
            if (err == Z_STREAM_ERROR) throw std::runtime_error(zlib_message(err, zs.msg, "while compressing data"));
            if (zs.avail_out != 0) break;
        }
    } while (remaining);
    out.resize(zs.total_out);
    return out;
}

inline std::string zlib_compress(const void* data, std::size_t size) { return deflate_all(data, size, Z_DEFAULT_COMPRESSION, MAX_WBITS); }

// One gzip member (RFC 1952) holding `data`, at the gzip module's default level 9.
inline std::string gzip_compress(const void* data, std::size_t size) { return deflate_all(data, size, 9, MAX_WBITS + 16); }

// Inflates one stream from `in` (advancing it) into `out`. Returns Z_STREAM_END when the stream
// ended, Z_BUF_ERROR when the input ran out first, or zlib's error code (with `zmsg` set); Z_MEM_ERROR
// with `zmsg` "output larger than expected" once `out` would grow past `limit` bytes.
inline int inflate_stream(std::string_view& in, Buffer& out, int wbits, std::string& zmsg,
                          std::size_t limit = SIZE_MAX) {
    z_stream& zs = detail::inflater(wbits);
    int err = Z_OK;
    std::size_t start = out.size();
    if (out.capacity() < start + in.size() * 2 + 64) out.reserve(start + in.size() * 2 + 64);
    out.resize(out.capacity());
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + start);
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - start, UINT32_MAX));
    std::size_t produced = start;
    for (;;) {
        uInt chunk = in.size() > UINT32_MAX ? UINT32_MAX : static_cast<uInt>(in.size());
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        zs.avail_in = chunk;
        err = inflate(&zs, Z_NO_FLUSH);
        std::size_t consumed = chunk - zs.avail_in;
        in.remove_prefix(consumed);
        produced = static_cast<std::size_t>(reinterpret_cast<char*>(zs.next_out) - out.data());
        if (err == Z_STREAM_END) break;
        if (err != Z_OK && err != Z_BUF_ERROR) break;
        if (zs.avail_out == 0) {
            // Room for one byte past the limit: a stream of exactly `limit` bytes still ends.
            const std::size_t room = limit == SIZE_MAX ? limit : limit + 1;
            if (out.size() >= room) {
                out.resize(produced);
                zmsg = "output larger than expected";
                return Z_MEM_ERROR;
            }
            out.resize(std::min(out.size() * 2, room));
            zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
            zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, UINT32_MAX));
            continue;
        }
        if (in.empty()) {
            err = Z_BUF_ERROR;
            break;
        }
        if (err == Z_BUF_ERROR && consumed == 0) break;
    }
    if (err != Z_STREAM_END && err != Z_BUF_ERROR) zmsg = zs.msg ? zs.msg : "";
    out.resize(produced);
    if (produced > limit) {  // within the room made for the input itself
        zmsg = "output larger than expected";
        return Z_MEM_ERROR;
    }
    return err;
}

// zlib.decompress: one zlib stream; bytes after its end are ignored.
inline std::optional<StreamError> zlib_decompress(std::string_view in, Buffer& out) {
    std::string zmsg;
    int err = inflate_stream(in, out, MAX_WBITS, zmsg);
    if (err == Z_STREAM_END) return std::nullopt;
    return StreamError{StreamError::Zlib,
                       zlib_message(err, zmsg.empty() ? nullptr : zmsg.c_str(), "while decompressing data")};
}

// Reads a whole gzip file as the gzip module does: one or more members, each header checked, the
// CRC and length of each member verified, zero padding after a member skipped. Content that would
// grow past `limit` bytes is a zlib error.
inline std::optional<StreamError> gunzip(std::string_view in, Buffer& out, std::size_t limit = SIZE_MAX) {
    auto eof = [] {
        return StreamError{StreamError::Eof, "Compressed file ended before the end-of-stream marker was reached"};
    };
    auto u8 = [](std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); };
    bool first = true;
    for (;;) {
        if (!first) {
            std::size_t pad = 0;
            while (pad < in.size() && in[pad] == '\0') ++pad;
            in.remove_prefix(pad);
        }
        if (in.empty()) return std::nullopt;  // end of the last member (an empty file holds no bytes)
        if (in.size() < 2 || u8(in, 0) != 0x1f || u8(in, 1) != 0x8b) {
            // The module words this one itself, from the bytes found: "Not a gzipped file (%r)".
            return StreamError{StreamError::NotGzip, std::string(in.substr(0, 2))};
        }
        if (in.size() < 10) return eof();
        if (u8(in, 2) != 8) return StreamError{StreamError::BadGzip, "Unknown compression method"};
        unsigned flags = u8(in, 3);
        std::size_t pos = 10;
        if (flags & 4) {  // FEXTRA
            if (in.size() < pos + 2) return eof();
            pos += 2 + (u8(in, pos) | (u8(in, pos + 1) << 8));
        }
        for (unsigned bit : {8u, 16u}) {  // FNAME, FCOMMENT: zero-terminated texts
            if (!(flags & bit)) continue;
            while (pos < in.size() && in[pos] != '\0') ++pos;
            if (pos >= in.size()) return eof();
            ++pos;
        }
        if (flags & 2) pos += 2;  // FHCRC
        if (in.size() < pos) return eof();
        in.remove_prefix(pos);
        std::size_t start = out.size();
        std::string zmsg;
        int err = inflate_stream(in, out, -MAX_WBITS, zmsg, limit);
        if (err == Z_BUF_ERROR) return eof();
        if (err != Z_STREAM_END)
            return StreamError{StreamError::Zlib, zlib_message(err, zmsg.empty() ? nullptr : zmsg.c_str(),
                                                               "while decompressing data")};
        if (in.size() < 8) return eof();
        uint32_t crc = 0, isize = 0;
        for (int i = 3; i >= 0; --i) {
            crc = (crc << 8) | u8(in, i);
            isize = (isize << 8) | u8(in, 4 + i);
        }
        in.remove_prefix(8);
        uLong actual_crc = 0;
        const Bytef* p = reinterpret_cast<const Bytef*>(out.data() + start);
        std::size_t n = out.size() - start;
        actual_crc = crc32_z(0L, p, n);
        if (crc != static_cast<uint32_t>(actual_crc)) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "CRC check failed 0x%x != 0x%x", crc, static_cast<uint32_t>(actual_crc));
            return StreamError{StreamError::BadGzip, buf};
        }
        if (isize != static_cast<uint32_t>(n & 0xffffffffu))
            return StreamError{StreamError::BadGzip, "Incorrect length of data produced"};
        first = false;
    }
}

// ---------------------------------------------------------------------------------------------
// References

// The relative path of the stored file whose content hashes to `digest` (40 hex digits).
inline std::string reference_path(const std::string& digest) {
    return "objects/" + digest.substr(0, 2) + "/" + digest.substr(2, 2) + "/" + digest.substr(4);
}

// Checks a reference handed in by a caller: it must be a relative path that stays inside
// "objects". Answers the path with "." and ".." resolved, or nothing when the check fails.
inline std::optional<std::string> normalise_reference(std::string_view ref) {
    if (ref.empty() || ref.front() == '/' || ref.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> parts;
    while (!ref.empty()) {
        std::size_t cut = ref.find('/');
        std::string_view part = ref.substr(0, cut);
        ref.remove_prefix(cut == std::string_view::npos ? ref.size() : cut + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.size() <= 1) return std::nullopt;  // would leave "objects"
            parts.pop_back();
            continue;
        }
        if (parts.empty() && part != "objects") return std::nullopt;
        parts.push_back(part);
    }
    if (parts.size() < 2) return std::nullopt;
    std::string out;
    for (auto part : parts) {
        if (!out.empty()) out += '/';
        out.append(part);
    }
    return out;
}

// The digest a normalised reference names ("objects/ab/cd/<36 hex>" -> "abcd<36 hex>"), or nothing
// when the path does not have the shape of a reference.
inline std::optional<std::string> reference_digest(std::string_view path) {
    constexpr std::string_view prefix = "objects/";
    if (path.size() != prefix.size() + 2 + 1 + 2 + 1 + 36 || path.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view rest = path.substr(prefix.size());
    if (rest[2] != '/' || rest[5] != '/') return std::nullopt;
    std::string digest;
    digest.append(rest.substr(0, 2)).append(rest.substr(3, 2)).append(rest.substr(6));
    for (char c : digest)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return digest;
}

// ---------------------------------------------------------------------------------------------
// Files. The data directory is opened as the user named it (it may be a link of their choosing);
// everything below it is opened relative to a descriptor of it, following no link: in one call
// where the system resolves a path beneath a folder without links (openat2), else one component at
// a time from the descriptor of its parent folder. Failures and refusals are handed back as a Fault.

// What went wrong with a file or folder below the data directory.
struct Fault {
    enum Kind {
        None,
        Os,       // the system refused: `err` holds the errno
        Link,     // a symbolic link where a folder or a stored file belongs
        Special,  // not a regular file (a FIFO, a device, a socket): `type` holds the file type
        Refused,  // an object file that someone the user does not trust may have put there: `why`
        Unwritable,  // the system refused (`err`) to write in the folder `path`: `data` says why
    };
    Kind kind = None;
    int err = 0;
    mode_t type = 0;
    std::string path;  // the path concerned
    storage::Distrust why;
    std::string data;  // Refused: the data directory; Unwritable: the condition and the remedy

    explicit operator bool() const { return kind != None; }
    static Fault os(int err, std::string path) { return {Os, err, 0, std::move(path), {}, {}}; }
    static Fault link(std::string path) { return {Link, 0, 0, std::move(path), {}, {}}; }
    static Fault special(mode_t type, std::string path) { return {Special, 0, type, std::move(path), {}, {}}; }
    static Fault refused(storage::Distrust why, std::string path, std::string data) {
        return {Refused, 0, 0, std::move(path), std::move(why), std::move(data)};
    }
    // The system refused (`err`) to make or write `path` in the open folder `dir` at `folder`: when the
    // refusal is the folder's group's missing write permission, a fault that says so.
    static Fault writing_in(int err, std::string path, int dir, const std::string& folder) {
        std::string why = storage::group_cannot_write(err, dir, folder);
        if (!why.empty()) return {Unwritable, err, 0, folder, {}, std::move(why)};
        return os(err, std::move(path));
    }
};

// "a FIFO", "a character device", ... for a file type that is not a regular file.
inline const char* file_kind(mode_t type) {
    switch (type & S_IFMT) {
        case S_IFIFO: return "a FIFO";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
        case S_IFSOCK: return "a socket";
        default: return "not a regular file";
    }
}

using storage::Fd;  // an open file descriptor, closed when it goes out of scope

// mkdir -p for the data directory itself, following links as the user's path does; a folder the system
// makes is 0775 less the umask, never one anyone can write (which loading would refuse).
inline int make_dirs(const std::string& dir, std::string& where) {
    if (mkdir(dir.c_str(), 0775) == 0) return 0;
    int err = errno;
    if (err == EEXIST) {
        struct stat st;
        if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
        where = dir;
        return EEXIST;
    }
    if (err == ENOENT) {
        std::size_t cut = dir.find_last_of('/');
        if (cut != std::string::npos && cut > 0) {
            int perr = make_dirs(dir.substr(0, cut), where);
            if (perr) return perr;
            if (mkdir(dir.c_str(), 0775) == 0 || errno == EEXIST) return 0;
            err = errno;
        }
    }
    where = dir;
    return err;
}

// Opens the data directory `base`; with `create`, makes it (and its parents) when it is missing.
inline Fault open_base(const std::string& base, bool create, Fd& out) {
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        std::string where;
        if (int err = make_dirs(base, where)) return Fault::os(err, where);
        fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) return Fault::os(errno, base);
    out.reset(fd);
    return {};
}

// Opens the folder `name` (one component) in the open folder `dir`, following no link; with
// `create`, makes it when it is missing (0775 less the umask). `path` names the folder in a fault.
inline Fault open_subdir(int dir, const std::string& name, const std::string& path, bool create, Fd& out) {
    for (bool made = false;;) {
        const int err = storage::open_folder_at(dir, name.c_str(), out);
        if (err == 0) return {};
        if (err == storage::kLinkFound) return Fault::link(path);
        if (err == ENOENT && create && !made) {
            if (::mkdirat(dir, name.c_str(), 0775) != 0 && errno != EEXIST)
                return Fault::writing_in(errno, path, dir, path.substr(0, path.rfind('/')));
            made = true;
            continue;
        }
        return Fault::os(err, path);
    }
}

// Opens `rel` below the open folder `dir` (or, with AT_FDCWD, the path `rel`) with `flags` in one
// call, where the system can resolve a path through no link at all (openat2); -1 on any failure,
// which the callers then meet component by component to learn what it was (and which link it was).
// Set once the system has answered that it lacks openat2 (tests set it to take the other road).
inline std::atomic<bool>& openat2_missing() {
    static std::atomic<bool> missing{false};
    return missing;
}

inline int open_beneath(int dir, const std::string& rel, int flags) {
    std::atomic<bool>& missing = openat2_missing();
    if (missing.load(std::memory_order_relaxed)) return -1;
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS | (dir == AT_FDCWD ? 0 : RESOLVE_BENEATH);
    const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    if (fd < 0 && errno == ENOSYS) missing.store(true, std::memory_order_relaxed);
    return static_cast<int>(fd);
}

// Opens the folders of `rel` ("a/b/c") one below the other, one component at a time, starting in
// the open folder `dir` whose path is `path`; with `create`, missing folders are made. `visit(fd,
// path)` sees each folder as it is opened and may answer a fault that ends the walk.
template <class Visit>
Fault walk_folders(int dir, std::string path, std::string_view rel, bool create, Fd& out, Visit&& visit) {
    Fd current;
    while (!rel.empty()) {
        const std::size_t cut = rel.find('/');
        const std::string name(rel.substr(0, cut));
        rel.remove_prefix(cut == std::string_view::npos ? rel.size() : cut + 1);
        path += "/" + name;
        Fd next;
        if (Fault f = open_subdir(current ? current.get() : dir, name, path, create, next)) return f;
        current = std::move(next);
        if (Fault f = visit(current.get(), path)) return f;
    }
    if (!current) {
        int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return Fault::os(errno, path);
        current.reset(fd);
    }
    out = std::move(current);
    return {};
}

// Opens the folders of `rel` below the open folder `dir` whose path is `path`: in one call where the
// system resolves a path without links, else one component at a time; with `create`, missing folders
// are made.
inline Fault open_folders(int dir, std::string path, std::string_view rel, bool create, Fd& out) {
    if (!rel.empty()) {
        int fd = open_beneath(dir, std::string(rel), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            out.reset(fd);
            return {};
        }
    }
    return walk_folders(dir, std::move(path), rel, create, out, [](int, const std::string&) { return Fault{}; });
}

// Opens the folder `rel` below the data directory `base`, following no link below it; with
// `create`, the data directory and the missing folders are made. Most data directories are reached
// through no link at all: then one call opens the folder.
inline Fault open_in_base(const std::string& base, const std::string& rel, bool create, Fd& out) {
    int fd = open_beneath(AT_FDCWD, base + "/" + rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        out.reset(fd);
        return {};
    }
    Fd dir;
    if (Fault f = open_base(base, create, dir)) return f;
    return open_folders(dir.get(), base, rel, create, out);
}

// Opens the folder that holds the stored file `rel` (a checked reference) below the data directory
// `base` and answers the file's own name. A system error names the whole file's path, as an open
// of that path would; a link is named where it was found.
inline Fault open_parent(const std::string& base, const std::string& rel, Fd& out, std::string& name) {
    const std::size_t cut = rel.rfind('/');
    name = rel.substr(cut + 1);
    Fault f = open_in_base(base, rel.substr(0, cut), false, out);
    if (f.kind == Fault::Os) f.path = base + "/" + rel;
    return f;
}

// Who may have put a file there for it to be accepted for reading.
enum class Trust {
    Anyone,  // any regular file (its bytes are only handed back)
    Placed,  // an object file, which is unpickled: one that only the user, or in a data directory
             // declared shared (sharing.hpp) only its members, can have put under its name
};

// Checks that the open file `fd` at `path` is a regular file, and answers its status.
inline Fault check_regular(int fd, const std::string& path, struct stat& st) {
    if (::fstat(fd, &st) != 0) return Fault::os(errno, path);
    if (S_ISDIR(st.st_mode)) return Fault::os(EISDIR, path);
    if (!S_ISREG(st.st_mode)) return Fault::special(st.st_mode & S_IFMT, path);
    return {};
}

constexpr int kStoredFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The stored file `rel` below `base` when it is not a file of the user's own that nobody else can
// write to (which the user alone can have written). Its content is checked against its name after
// reading, so whoever can change its bytes in place cannot make it say more than its name; the
// question is who can have named it. It is accepted:
// - when it is the user's own, only its group can write to it, and the folder holding it is the
//   user's own and nobody else can write to it: nobody else can have put a file under that name;
// - in a data directory declared shared, when it and every folder from the data directory down to it
//   belong to members of the data directory's group (storage::Lab), and anyone at all can write to
//   none of them.
// The folders are opened and looked at one by one from the data directory, and the file opened from
// the folder looked at last.
inline Fault open_placed(const std::string& base, const std::string& rel, const std::vector<std::string>& declared,
                         Fd& out, std::size_t& size) {
    const std::string path = base + "/" + rel;
    Fd data;
    if (Fault f = open_base(base, false, data)) return f;
    struct stat folder;
    if (::fstat(data.get(), &folder) != 0) return Fault::os(errno, base);
    std::optional<storage::Lab> lab;
    if (!declared.empty() && storage::is_declared(folder, declared)) lab.emplace(folder.st_gid);
    storage::Distrust above;  // the first folder from the data directory down that the lab cannot vouch for
    auto look = [&](int fd, const std::string& at) {
        if (::fstat(fd, &folder) != 0) return Fault::os(errno, at);
        if (lab && !above) above = storage::judge_above(folder, at, *lab);
        return Fault{};
    };
    if (Fault f = look(data.get(), base)) return f;
    const std::size_t cut = rel.rfind('/');
    Fd dir;
    if (Fault f = walk_folders(data.get(), base, std::string_view(rel).substr(0, cut), false, dir, look)) {
        if (f.kind == Fault::Os) f.path = path;  // as an open of the file would name it
        return f;
    }
    const int fd = ::openat(dir.get(), rel.c_str() + cut + 1, kStoredFlags);
    if (fd < 0) return errno == ELOOP ? Fault::link(path) : Fault::os(errno, path);
    Fd file(fd);
    struct stat st;
    if (Fault f = check_regular(fd, path, st)) return f;
    storage::Distrust why = storage::judge(st, lab ? &*lab : nullptr);
    if (!why && !storage::own_private(st)) why = std::move(above);
    if (why.why == storage::Distrust::GroupWrites) {
        if (storage::own_private(folder)) why = {};
        else why.why = storage::Distrust::GroupWritesFolderToo;
    }
    if (why) return Fault::refused(std::move(why), path, base);
    size = static_cast<std::size_t>(st.st_size);
    out = std::move(file);
    return {};
}

// Opens the stored file `rel` below the data directory `base` for reading, without following a
// link and without waiting (a FIFO opens at once), and accepts it only when it is a regular file
// that `trust` allows; `declared` are the data directories declared shared. Answers the descriptor
// and the file's size.
inline Fault open_stored(const std::string& base, const std::string& rel, Trust trust, Fd& out, std::size_t& size,
                         const std::vector<std::string>& declared = {}) {
    const std::string path = base + "/" + rel;
    int fd = open_beneath(AT_FDCWD, path, kStoredFlags);  // the common case: no link anywhere on the path
    if (fd < 0) {
        Fd parent;
        std::string name;
        if (Fault f = open_parent(base, rel, parent, name)) return f;
        fd = ::openat(parent.get(), name.c_str(), kStoredFlags);
        if (fd < 0) return errno == ELOOP ? Fault::link(path) : Fault::os(errno, path);
    }
    Fd file(fd);
    struct stat st;
    if (Fault f = check_regular(fd, path, st)) return f;
    if (trust == Trust::Placed && !storage::own_private(st)) return open_placed(base, rel, declared, out, size);
    size = static_cast<std::size_t>(st.st_size);
    out = std::move(file);
    return {};
}

// Removes the stored file `rel` below `base` (whatever kind of file it is: a link is removed, not
// followed), through its parent folder opened without following links.
inline Fault remove_stored(const std::string& base, const std::string& rel) {
    Fd parent;
    std::string name;
    if (Fault f = open_parent(base, rel, parent, name)) return f;
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0) return Fault::os(errno, base + "/" + rel);
    return {};
}

inline int write_all(int fd, const char* data, std::size_t size) {
    while (size) {
        ssize_t n = ::write(fd, data, size > (1u << 30) ? (1u << 30) : size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// A name for a temporary file that no other writer, in this process or another, picks.
inline std::string temporary_name() {
    thread_local std::mt19937_64 rng{std::random_device{}() ^ (static_cast<uint64_t>(getpid()) << 32)};
    char buf[48];
    std::snprintf(buf, sizeof buf, ".tmp-%d-%016llx", static_cast<int>(getpid()),
                  static_cast<unsigned long long>(rng()));
    return buf;
}

// A thread that is joined when it goes out of scope, however the scope is left: a thread destroyed
// unjoined ends the process.
class JoinedThread {
public:
    template <class Work>
    explicit JoinedThread(Work&& work) : thread_(std::forward<Work>(work)) {}
    ~JoinedThread() { thread_.join(); }
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;

private:
    std::thread thread_;
};

// Runs `beside` on a second thread while `here` runs on this one, and answers what `here` answers.
// The thread is joined however `here` ends; when no thread can be started, `beside` runs here first.
template <class Beside, class Here>
auto in_parallel(Beside&& beside, Here&& here) -> decltype(here()) {
    std::optional<JoinedThread> thread;
    try {
        thread.emplace(beside);
    } catch (const std::system_error&) {
        beside();
    }
    return here();
}

// Reads the whole of an open file into `out`. Answers 0 or an errno.
inline int read_all(int fd, Buffer& out, std::size_t expected) {
    out.reserve(expected + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == out.capacity()) out.reserve(out.capacity() * 2);
        ssize_t n = ::read(fd, out.data() + got, out.capacity() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return 0;
}

namespace detail {

// Writes `data` to `fd` while the digest is computed, on a second thread when the data is large.
template <class Digest>
int write_hashing(int fd, const char* data, std::size_t size, Digest& digest, std::string& hex) {
    if (size < (1u << 20)) {
        hex = digest();
        return write_all(fd, data, size);
    }
    return in_parallel([&] { hex = digest(); }, [&] { return write_all(fd, data, size); });
}

// Opens (making them when missing) the two folder levels "ab/cd" of the digest `hex` below the
// open folder "objects", whose path is `objects_path`.
inline Fault open_levels(int objects, const std::string& objects_path, const std::string& hex, Fd& out) {
    return open_folders(objects, objects_path, hex.substr(0, 2) + "/" + hex.substr(2, 2), true, out);
}

// Whether the file `name` in the open folder `dir`, found where a save puts a copy of the same
// content, stays in place: in a store addressed by content, a file of that name is the same object,
// so a valid one is kept rather than renamed over (it may be another member's, who then keeps it).
// `keep(st, read)` judges a regular file from its status and, when it asks (`read(buffer)`), its
// bytes. A link, a file that is not regular or cannot be read, is replaced, never followed.
template <class Keep>
bool keep_existing(int dir, const std::string& name, Keep& keep) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    Fd file(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto read = [&](Buffer& out) { return read_all(fd, out, static_cast<std::size_t>(st.st_size)) == 0; };
    return keep(static_cast<const struct stat&>(st), read);
}

// Gives the unnamed file `fd` the name `name` in the open folder `dir`, unless a file of that name
// is kept (keep_existing), replacing it otherwise atomically. Answers 0 or an errno; ENOENT when
// there is no /proc to name the file through.
template <class Keep>
int link_into_place(int fd, int dir, const std::string& name, Keep& keep) {
    char proc[48];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    auto link_as = [&](const std::string& as) {
        return ::linkat(AT_FDCWD, proc, dir, as.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    };
    int err = link_as(name);
    if (err == EEXIST && keep_existing(dir, name, keep)) return 0;
    // Saved before, but not to be kept: put the new copy beside it and rename it over, so the name
    // never shows a partial file (a link or a FIFO there is replaced, not followed).
    for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
        const std::string tmp = temporary_name();
        err = link_as(tmp);
        if (err == 0 && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
            err = errno;
            ::unlinkat(dir, tmp.c_str(), 0);
        }
    }
    return err;
}

// The same with a named temporary file in "objects" (the open folder `objects`), renamed into place,
// for file systems without unnamed files.
template <class Digest, class Keep>
Fault store_named(const std::string& base, int objects, const char* data, std::size_t size, Digest& digest,
                  mode_t mode, Keep& keep, std::string& rel) {
    const std::string objects_path = base + "/objects";
    std::string tmp;
    int fd = -1, err = EEXIST;
    for (int attempt = 0; fd < 0 && attempt < 16 && err == EEXIST; ++attempt) {
        tmp = temporary_name();
        fd = ::openat(objects, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        err = fd < 0 ? errno : 0;
    }
    if (fd < 0) return Fault::writing_in(err, objects_path + "/" + tmp, objects, objects_path);
    std::string hex;
    err = write_hashing(fd, data, size, digest, hex);
    if (::close(fd) != 0 && !err) err = errno;
    rel = reference_path(hex);
    Fault fault = err ? Fault::os(err, base + "/" + rel) : Fault{};
    Fd level;
    if (!fault) fault = open_levels(objects, objects_path, hex, level);
    const std::string name = hex.substr(4);
    bool kept = false;
    if (!fault && !(kept = keep_existing(level.get(), name, keep)) &&
        ::renameat(objects, tmp.c_str(), level.get(), name.c_str()) != 0)
        fault = Fault::writing_in(errno, base + "/" + rel, level.get(), base + "/" + rel.substr(0, rel.rfind('/')));
    if (fault || kept) ::unlinkat(objects, tmp.c_str(), 0);
    return fault;
}

}  // namespace detail

// Stores `data` as "<base>/<rel>", rel being the reference of the digest that `digest()` computes,
// in a new file with permission bits `mode` (less the umask). The bytes are written to a file that
// has no name yet, which is then linked under its content name: the content name never shows a
// partial file, a crash leaves nothing behind, and concurrent writers of one content each publish a
// whole copy. A file already under that name that `keep` accepts stays in place (keep_existing).
// Below `base` every folder is opened (made with mkdirat when missing) without following a link, and
// the file is linked or renamed relative to its folder's descriptor.
template <class Digest, class Keep>
Fault store_file(const std::string& base, const char* data, std::size_t size, Digest&& digest, mode_t mode,
                 Keep&& keep, std::string& rel) {
    Fd objects;
    if (Fault f = open_in_base(base, "objects", true, objects)) return f;
    int fd = ::openat(objects.get(), ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, mode);
    if (fd < 0) {
        const int err = errno;
        if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL)
            return detail::store_named(base, objects.get(), data, size, digest, mode, keep, rel);
        return Fault::writing_in(err, base + "/objects", objects.get(), base + "/objects");
    }
    Fd file(fd);
    std::string hex;
    const int err = detail::write_hashing(fd, data, size, digest, hex);
    rel = reference_path(hex);
    if (err) return Fault::os(err, base + "/" + rel);
    Fd level;
    if (Fault f = detail::open_levels(objects.get(), base + "/objects", hex, level)) return f;
    const int lerr = detail::link_into_place(fd, level.get(), hex.substr(4), keep);
    if (lerr == ENOENT) {
        // No /proc to name the file through: fall back to a named temporary file.
        file.reset();
        return detail::store_named(base, objects.get(), data, size, digest, mode, keep, rel);
    }
    if (lerr) return Fault::writing_in(lerr, base + "/" + rel, level.get(), base + "/" + rel.substr(0, rel.rfind('/')));
    return {};
}

// The whole of the stored file `rel` below `base`, opened as open_stored does.
inline Fault read_stored(const std::string& base, const std::string& rel, Trust trust, Buffer& out,
                         const std::vector<std::string>& declared = {}) {
    Fd fd;
    std::size_t size = 0;
    if (Fault f = open_stored(base, rel, trust, fd, size, declared)) return f;
    if (int err = read_all(fd.get(), out, size)) return Fault::os(err, base + "/" + rel);
    return {};
}

}  // namespace velmora::blob
