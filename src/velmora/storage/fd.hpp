// An open file descriptor, closed when it goes out of scope, and the no-link opening of a folder below
// another: what the storage modules' byte work holds files and folders by (the object store's core, the
// repository mirrors' checks). Plain C++, free of the interpreter.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velmora::storage {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// What open_folder_at answers for a symbolic link.
constexpr int kLinkFound = -1;

// Opens the folder `name` in the open folder `dir` without following a link. Answers 0 (with `out`
// holding the folder), kLinkFound for a link, or the errno of the failure. O_NOFOLLOW with O_DIRECTORY
// answers ENOTDIR for a link as for a file, so a second look tells them apart; when that look finds a
// folder, a link, or nothing, the entry was swapped between the two (as someone swapping a link and a
// folder in turn makes it): what the open met was no folder, so it is refused as a link too.
inline int open_folder_at(int dir, const char* name, Fd& out) {
    const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        out.reset(fd);
        return 0;
    }
    const int err = errno;
    if (err != ENOTDIR && err != ELOOP) return err;
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? kLinkFound : err;
    return S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) ? kLinkFound : err;
}

}  // namespace velmora::storage
