// Whom the storage modules trust to have put a file where they run code from it (an object file is
// unpickled; git runs the commands a repository mirror's config and hooks name): the user, and in a
// data folder that a lab declares shared, whoever can write there. Plain C++, free of the interpreter.
//
// Such a file or folder is used when it is the user's own and nobody else can write to it. A lab that
// shares a data folder on purpose names it in the environment variable VELMORA_SHARED_DATA (paths of
// data folders, separated by ':'). In a folder named there (the very folder, however it is reached)
// the lab's members are trusted as the user is: what the group can write to is used when it, and each
// folder from the data folder down to it, belongs to a member of the data folder's group (Lab), and
// anyone at all can write to none of them.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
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

// ---------------------------------------------------------------------------------------------
// Users and groups, as the system's user and group databases (NSS) know them.

namespace detail {

// Calls `lookup(buffer, size)`, a getpwuid_r, getpwnam_r or getgrgid_r answering its error number, with a
// buffer that grows while it is too small (a group of many members needs a large one).
template <class Lookup>
bool look_up(Lookup&& lookup) {
    std::vector<char> buffer(4096);
    for (;;) {
        const int err = lookup(buffer.data(), buffer.size());
        if (err != ERANGE) return err == 0;
        if (buffer.size() >= (std::size_t{64} << 20)) return false;
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace detail

// The name and primary group of the user `uid`, when the user database has them.
struct Account {
    std::string name;
    gid_t group = 0;
};

inline std::optional<Account> account_of(uid_t uid) {
    std::optional<Account> out;
    struct passwd entry, *found = nullptr;
    detail::look_up([&](char* buffer, std::size_t size) {
        const int err = ::getpwuid_r(uid, &entry, buffer, size, &found);
        if (err == 0 && found) out = Account{entry.pw_name, entry.pw_gid};
        return err;
    });
    return out;
}

// The name of the group `gid`, when the group database has it.
inline std::optional<std::string> group_name(gid_t gid) {
    std::optional<std::string> out;
    struct group entry, *found = nullptr;
    detail::look_up([&](char* buffer, std::size_t size) {
        const int err = ::getgrgid_r(gid, &entry, buffer, size, &found);
        if (err == 0 && found) out = entry.gr_name;
        return err;
    });
    return out;
}

// "uid 1002 (alice)", or "uid 1002" for a user the user database does not know.
inline std::string describe_user(uid_t uid) {
    const auto account = account_of(uid);
    return "uid " + std::to_string(uid) + (account ? " (" + account->name + ")" : "");
}

// "lab (gid 1500)", or "gid 1500" for a group the group database does not know.
inline std::string describe_group(gid_t gid) {
    const auto name = group_name(gid);
    return name ? *name + " (gid " + std::to_string(gid) + ")" : "gid " + std::to_string(gid);
}

// Whether this process has the group `gid` (its own, or a supplementary one): the group's write
// permission then lets it write.
inline bool in_group(gid_t gid) {
    if (::getegid() == gid) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// The uid the user database gives the name `name`, when it has one.
inline std::optional<uid_t> uid_named(const std::string& name) {
    std::optional<uid_t> out;
    struct passwd entry, *found = nullptr;
    detail::look_up([&](char* buffer, std::size_t size) {
        const int err = ::getpwnam_r(name.c_str(), &entry, buffer, size, &found);
        if (err == 0 && found) out = entry.pw_uid;
        return err;
    });
    return out;
}

// Whether the user `uid` belongs to the group `gid` as a login would make it: the group is the user's
// primary group, or one the system's group databases give the user's name (getgrouplist: every line
// of the group file that names the user, and what other databases add, which a group's own member list
// may not show). The name counts only when it leads back to `uid`: another account of the same name,
// or a name the database does not find, is no membership of this one.
inline bool member_of(uid_t uid, gid_t gid) {
    const auto account = account_of(uid);
    if (!account) return false;
    if (account->group == gid) return true;
    if (uid_named(account->name) != uid) return false;
    std::vector<gid_t> groups(64);
    for (int tries = 0; tries < 4; ++tries) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(account->name.c_str(), account->group, groups.data(), &count) >= 0)
            return std::find(groups.begin(), groups.begin() + count, gid) != groups.begin() + count;
        if (count <= static_cast<int>(groups.size()) || count > (1 << 20)) return false;
        groups.resize(static_cast<std::size_t>(count));
    }
    return false;
}

// The lab of a data folder declared shared: the folder's group, whose members are the users who belong
// to it (member_of); the user and root (who can write anything anyway) are trusted as members. Answers
// are kept for the life of the object (one look at a stored object or a mirror).
class Lab {
public:
    explicit Lab(gid_t group) : group_(group) {}

    gid_t group() const { return group_; }

    bool belongs(uid_t uid) {
        if (uid == ::geteuid() || uid == 0) return true;
        for (const auto& [known, member] : known_)
            if (known == uid) return member;
        const bool member = member_of(uid, group_);
        known_.emplace_back(uid, member);
        return member;
    }

private:
    gid_t group_;
    std::vector<std::pair<uid_t, bool>> known_;
};

// Why a file or folder is not trusted.
struct Distrust {
    enum Why {
        None,
        AnotherUser,           // not the user's own, outside a declared folder
        GroupWrites,           // the user's own, the group can write to it
        GroupWritesFolderToo,  // the same, and others than the user can write to the folder holding it
        AnyoneWrites,          // anyone at all can write to it
        AnyoneWritesFolder,    // anyone at all can write to `folder`, above it in a declared folder
        Outsider,              // in a declared folder, its owner does not belong to the lab's `group`
        OutsiderFolder,        // the same for `folder`, above it
        OtherGroupWrites,      // in a declared folder, its group `other`, not the lab's, can write to it
        OtherGroupWritesFolder,  // the same for `folder`, above it
    };
    Why why = None;
    uid_t owner = 0;     // AnotherUser, Outsider, OutsiderFolder: the owner
    std::string folder;  // AnyoneWritesFolder, OutsiderFolder, OtherGroupWritesFolder: the folder
    gid_t group = 0;     // Outsider, OutsiderFolder, OtherGroupWrites(Folder): the data folder's group
    gid_t other = 0;     // OtherGroupWrites(Folder): the group that can write

    explicit operator bool() const { return why != None; }
};

// Whether the file or folder `st` is trusted on its own account; `lab`: the lab of the declared folder
// it lies in, or none.
inline Distrust judge(const struct stat& st, Lab* lab) {
    if (own_private(st)) return {};
    if (st.st_mode & S_IWOTH) return {Distrust::AnyoneWrites, 0, {}};
    if (lab) {
        if (!lab->belongs(st.st_uid)) return {Distrust::Outsider, st.st_uid, {}, lab->group()};
        // Whoever is in a group that can write to it can put what they like there, members or not.
        if ((st.st_mode & S_IWGRP) && st.st_gid != lab->group())
            return {Distrust::OtherGroupWrites, st.st_uid, {}, lab->group(), st.st_gid};
        return {};
    }
    if (st.st_uid != ::geteuid()) return {Distrust::AnotherUser, st.st_uid, {}};
    return {Distrust::GroupWrites, 0, {}};
}

// Whether the folder `st` at `path`, from the data folder of `lab` down to a file or mirror that is
// used, lets someone outside the lab put things there.
inline Distrust judge_above(const struct stat& st, const std::string& path, Lab& lab) {
    if (st.st_mode & S_IWOTH) return {Distrust::AnyoneWritesFolder, 0, path};
    if (!lab.belongs(st.st_uid)) return {Distrust::OutsiderFolder, st.st_uid, path, lab.group()};
    if ((st.st_mode & S_IWGRP) && st.st_gid != lab.group())
        return {Distrust::OtherGroupWritesFolder, st.st_uid, path, lab.group(), st.st_gid};
    return {};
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
        case Distrust::Outsider:
        case Distrust::OutsiderFolder: {
            const bool folder = d.why == Distrust::OutsiderFolder;
            const std::string given = std::string(folder ? "the folder" : "it") +
                                      " given to a member (chown <member> " + (folder ? d.folder : path) + ")";
            std::string text = std::string(folder ? "the folder " + d.folder + " belongs to " : "it belongs to ") +
                               describe_user(d.owner);
            // An account whose name is another's, or that the database does not find by its name: its
            // name in the group says nothing of it, and adding the name to the group would not help.
            const auto account = account_of(d.owner);
            const auto named = account ? uid_named(account->name) : std::nullopt;
            if (account && account->group != d.group && named != d.owner)
                return text + ", whose name the user database " +
                       (named ? "gives to " + describe_user(*named) : std::string("does not find")) +
                       ", so it is not taken as in the data folder's group " + describe_group(d.group) +
                       "; give that account a name of its own, else have " + given;
            return text + ", who is not in the data folder's group " + describe_group(d.group) +
                   "; if that user is one of the lab, add them to the group, else have " + given;
        }
        case Distrust::OtherGroupWrites:
        case Distrust::OtherGroupWritesFolder: {
            const bool folder = d.why == Distrust::OtherGroupWritesFolder;
            const std::string& at = folder ? d.folder : path;
            const auto lab = group_name(d.group);
            return std::string(folder ? "the group " : "its group ") + describe_group(d.other) +
                   (folder ? " of the folder " + d.folder : std::string()) +
                   " can write to it and is not the data folder's group " + describe_group(d.group) +
                   ", so others than the lab's members can; give it the data folder's group (chgrp " +
                   (lab ? *lab : std::to_string(d.group)) + " " + at +
                   (folder ? "; chmod g+s " + at + ", so that what is made in it gets that group" : std::string()) +
                   "), or remove the group's write permission (chmod g-w " + at + ")";
        }
        case Distrust::None:
            break;
    }
    return {};
}

// Why the system refused (`err`) to make or write a file in the open folder `dir` at `folder`, when
// the folder's group could let the user and does not, in a folder of another user: either its group
// cannot write to it, and the user is in that group (a member whose umask is 022 makes such
// folders in a shared data folder), or its group can, but the user is not in it while in the group of
// the folder holding it (a member makes folders in their own primary group in a folder that is not
// setgid). Empty otherwise.
inline std::string group_cannot_write(int err, int dir, const std::string& folder) {
    struct stat st;
    if ((err != EACCES && err != EPERM) || ::fstat(dir, &st) != 0 || st.st_uid == ::geteuid()) return {};
    const std::string owned =
        "it belongs to " + describe_user(st.st_uid) + ", and its group " + describe_group(st.st_gid);
    if (!(st.st_mode & S_IWGRP)) {
        if (!in_group(st.st_gid)) return {};
        return owned + " cannot write to it (a member whose umask is 022 makes such folders); members who share a "
                       "data folder set umask 002, and its owner lets the group write to it (chmod g+w " + folder + ")";
    }
    struct stat above;
    if (in_group(st.st_gid) || ::fstatat(dir, "..", &above, 0) != 0 || !S_ISDIR(above.st_mode) ||
        above.st_gid == st.st_gid || !in_group(above.st_gid))
        return {};
    const auto name = group_name(above.st_gid);
    return owned + " is not one of the user's, though the group " + describe_group(above.st_gid) +
           " of the folder holding it is (a member makes such folders in a shared data folder that is not setgid); "
           "its owner gives it that group and makes it setgid (chgrp " + (name ? *name : std::to_string(above.st_gid)) +
           " " + folder + "; chmod g+s " + folder + "), and a shared data folder is made setgid before members make "
           "folders in it (chmod g+s <data folder>)";
}

}  // namespace velmora::storage
