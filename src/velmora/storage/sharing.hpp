// Whom the storage modules trust to have put a file where they run code from it (an object file is
// unpickled; git runs the commands a repository mirror's config and hooks name): the user, and in a
// data folder that a lab declares shared, whoever can write there. Plain C++, free of the interpreter.
//
// Such a file or folder is used when it is the user's own and nobody else can write to it. A lab that
// shares a data folder on purpose names it in the environment variable VELMORA_SHARED_DATA (paths of
// data folders, separated by ':'). In a folder named there (the very folder, however it is reached)
// the lab's members are trusted as the user is: what the group can write to is used, whoever owns it,
// unless anyone at all can write to it or to a folder between it and the data folder.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace velmora::storage {

constexpr const char* kSharedDataVariable = "VELMORA_SHARED_DATA";

// The folders VELMORA_SHARED_DATA names. It reads the environment, which the interpreter changes
// under its lock: call it holding the GIL.
inline std::vector<std::string> declared_shared_folders() {
    std::vector<std::string> folders;
    const char* value = std::getenv(kSharedDataVariable);
    if (!value) return folders;
    const std::string text(value);
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t cut = text.find(':', start);
        if (cut == std::string::npos) cut = text.size();
        if (cut > start) folders.push_back(text.substr(start, cut - start));
        start = cut + 1;
    }
    return folders;
}

// Whether the data folder whose status is `data` is one of the `declared` folders.
inline bool is_declared(const struct stat& data, const std::vector<std::string>& declared) {
    for (const std::string& folder : declared) {
        struct stat st;
        if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == data.st_dev &&
            st.st_ino == data.st_ino)
            return true;
    }
    return false;
}

// A file or folder of the user's own (the effective user) that neither group nor others can write to.
inline bool own_private(const struct stat& st) {
    return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Why a file or folder is not trusted.
struct Distrust {
    enum Why {
        None,
        AnotherUser,           // not the user's own, outside a declared folder
        GroupWrites,           // the user's own, the group can write to it
        GroupWritesFolderToo,  // the same, and others than the user can write to the folder holding it
        AnyoneWrites,          // anyone at all can write to it
        AnyoneWritesFolder,    // anyone at all can write to `folder`, above it in a declared folder
    };
    Why why = None;
    uid_t owner = 0;     // AnotherUser: the owner
    std::string folder;  // AnyoneWritesFolder: the folder

    explicit operator bool() const { return why != None; }
};

// Whether the file or folder `st` is trusted on its own account; `shared`: it lies in a declared folder.
inline Distrust judge(const struct stat& st, bool shared) {
    if (own_private(st)) return {};
    if (st.st_mode & S_IWOTH) return {Distrust::AnyoneWrites, 0, {}};
    if (shared) return {};
    if (st.st_uid != ::geteuid()) return {Distrust::AnotherUser, st.st_uid, {}};
    return {Distrust::GroupWrites, 0, {}};
}

// The condition that refused `path`, in the data folder `data`, and what to do about it: the end of the
// text "<what> <path> is refused: ...".
inline std::string condition_and_remedy(const Distrust& d, const std::string& path, const std::string& data) {
    const std::string declare = std::string("if the lab shares the data folder ") + data +
                                " on purpose, declare it in " + kSharedDataVariable;
    switch (d.why) {
        case Distrust::AnotherUser:
            return "it belongs to another user (uid " + std::to_string(d.owner) + "); " + declare;
        case Distrust::GroupWrites:
            return "its group can write to it; remove the group's write permission (chmod g-w " + path + "), or, " +
                   declare;
        case Distrust::GroupWritesFolderToo:
            return "its group can write to it, and others than the user can write to its folder; remove the "
                   "group's write permission (chmod g-w " + path + "), or, " + declare;
        case Distrust::AnyoneWrites:
            return "anyone can write to it; remove that permission (chmod o-w " + path + ")";
        case Distrust::AnyoneWritesFolder:
            return "anyone can write to the folder " + d.folder + "; remove that permission (chmod o-w " + d.folder +
                   ")";
        case Distrust::None:
            break;
    }
    return {};
}

}  // namespace velmora::storage
