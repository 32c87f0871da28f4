// The object store's byte work: reference checks, reading gzip files as the gzip module does, and
// the files below the data directory: whole files published, no link followed, only regular files
// opened, object files trusted only when nobody else can write them.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "velmora/storage/blobcore.hpp"

namespace blob = velmora::blob;

TEST(Reference, NormalisesPathsThatStayInsideObjects) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: refused
    } cases[] = {
        {"objects/ab/cd/ef", "objects/ab/cd/ef"},
        {"objects//ab/./cd/", "objects/ab/cd"},
        {"./objects/ab", "objects/ab"},
        {"objects/ab/../cd/x", "objects/cd/x"},
        {"objects/ab/../../x", nullptr},
        {"objects/..", nullptr},
        {"objects", nullptr},
        {"/objects/ab", nullptr},
        {"../objects/ab", nullptr},
        {"object/ab", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto got = blob::normalise_reference(c.in);
        if (c.out) {
            ASSERT_TRUE(got.has_value()) << c.in;
            EXPECT_EQ(*got, c.out) << c.in;
        } else {
            EXPECT_FALSE(got.has_value()) << c.in;
        }
    }
    EXPECT_FALSE(blob::normalise_reference(std::string_view("objects/a\0b", 11)).has_value());
}

TEST(Reference, DigestOnlyFromTheReferenceShape) {
    const std::string digest = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    EXPECT_EQ(blob::reference_path(digest), "objects/da/39/a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(blob::reference_digest(blob::reference_path(digest)).value(), digest);
    EXPECT_FALSE(blob::reference_digest("objects/DA/39/a3ee5e6b4b0d3255bfef95601890afd80709"));
    EXPECT_FALSE(blob::reference_digest("objects/da/39/a3ee5e6b4b0d3255bfef95601890afd8070"));
    EXPECT_FALSE(blob::reference_digest("objects/da39/a3/ee5e6b4b0d3255bfef95601890afd80709"));
}

TEST(Digest, Sha1OfKnownInputs) {
    EXPECT_EQ(blob::sha1_hex("", 0), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(blob::sha1_hex("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Gzip, RoundTripAcrossMembersAndPadding) {
    std::string a(100000, 'a'), b = "tail";
    std::string file = blob::gzip_compress(a.data(), a.size()) + blob::gzip_compress(b.data(), b.size());
    file += std::string(5, '\0');
    blob::Buffer out;
    ASSERT_FALSE(blob::gunzip(file, out));
    EXPECT_EQ(out.view(), a + b);
}

TEST(Gzip, OutputIsBoundedByTheLimitGiven) {
    std::string zeros(64u << 20, '\0');  // 64 MiB that compress to about 64 KiB
    std::string bomb = blob::gzip_compress(zeros.data(), zeros.size());
    for (std::size_t limit : {std::size_t(0), std::size_t(1000), std::size_t(1) << 20, zeros.size() - 1}) {
        blob::Buffer out;
        auto err = blob::gunzip(bomb, out, limit);
        ASSERT_TRUE(err.has_value()) << limit;
        EXPECT_EQ(err->kind, blob::StreamError::Zlib);
        EXPECT_NE(err->message.find("output larger than expected"), std::string::npos) << err->message;
        EXPECT_LE(out.capacity(), 2 * std::max<std::size_t>(limit + 1, bomb.size() * 2 + 64)) << limit;
    }
    blob::Buffer whole;
    ASSERT_FALSE(blob::gunzip(bomb, whole, zeros.size()));  // exactly as large as the limit
    EXPECT_EQ(whole.size(), zeros.size());
    std::string small(5000, 's');  // inflates within the room made for its input, past a smaller limit
    blob::Buffer out;
    auto err = blob::gunzip(blob::gzip_compress(small.data(), small.size()), out, 4999);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind, blob::StreamError::Zlib);
}

TEST(Gzip, ErrorsNameWhatWentWrong) {
    std::string data(5000, 'z');
    std::string good = blob::gzip_compress(data.data(), data.size());
    struct Case {
        std::string file;
        blob::StreamError::Kind kind;
    } cases[] = {
        {"PK\3\4", blob::StreamError::NotGzip},
        {"x", blob::StreamError::NotGzip},
        {good.substr(0, good.size() - 3), blob::StreamError::Eof},
        {good.substr(0, 6), blob::StreamError::Eof},
        {good + "junk", blob::StreamError::NotGzip},
    };
    for (const auto& c : cases) {
        blob::Buffer out;
        auto err = blob::gunzip(c.file, out);
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->kind, c.kind) << err->message;
    }
    std::string bad_method = good;
    bad_method[2] = 7;
    blob::Buffer out;
    EXPECT_EQ(blob::gunzip(bad_method, out)->message, "Unknown compression method");
}

TEST(Gzip, TrailerOfEveryMemberIsChecked) {
    std::string data(3000, 'c');
    std::string good = blob::gzip_compress(data.data(), data.size());
    std::string bad_length = good, bad_crc = good;
    bad_length[good.size() - 4] ^= 1;
    bad_crc[good.size() - 8] ^= 1;
    const uint32_t crc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    char expected[64];
    std::snprintf(expected, sizeof expected, "CRC check failed 0x%x != 0x%x", crc ^ 1u, crc);
    for (const std::string& prefix : {std::string(), good}) {  // the first member and a later one
        blob::Buffer a, b;
        EXPECT_EQ(blob::gunzip(prefix + bad_length, a)->message, "Incorrect length of data produced");
        EXPECT_EQ(blob::gunzip(prefix + bad_crc, b)->message, expected);
    }
}

TEST(Threads, InParallelJoinsItsThreadHoweverItEnds) {
    std::atomic<bool> done{false};
    auto slow = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        done = true;
    };
    EXPECT_EQ(blob::in_parallel(slow, [] { return 7; }), 7);
    EXPECT_TRUE(done);
    done = false;
    // An unjoined thread would end the process here, as it did when compressing ran out of memory.
    EXPECT_THROW(blob::in_parallel(slow, []() -> int { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_TRUE(done);
}

TEST(Zlib, TruncatedStreamIsReportedLikeTheZlibModule) {
    std::string data(1000, 'q');
    std::string packed = blob::zlib_compress(data.data(), data.size());
    blob::Buffer out, out2;
    EXPECT_FALSE(blob::zlib_decompress(packed + "trailing bytes are ignored", out));
    EXPECT_EQ(out.view(), data);
    EXPECT_EQ(blob::zlib_decompress(packed.substr(0, packed.size() - 2), out2)->message,
              "Error -5 while decompressing data: incomplete or truncated stream");
}

namespace {

std::string make_temp_dir() {
    char tmpl[] = "/tmp/blobcore-XXXXXX";
    return mkdtemp(tmpl);
}

// A temporary folder, removed with all it holds when it goes out of scope.
struct TempDir {
    std::string path = make_temp_dir();
    TempDir() = default;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::string cmd = "rm -rf '" + path + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
};

std::string read_text(const std::string& base, const std::string& rel) {
    blob::Buffer b;
    blob::Fault f = blob::read_stored(base, rel, blob::Trust::Anyone, b);
    EXPECT_FALSE(f) << f.path;
    return std::string(b.view());
}

std::vector<std::string> entries_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

}  // namespace

namespace {

// Makes the file functions take the road of systems without openat2 (each folder opened from its
// parent's descriptor) while it lives, when `walk` is true.
class Road {
public:
    explicit Road(bool walk) : old_(blob::openat2_missing().exchange(walk)) {}
    ~Road() { blob::openat2_missing() = old_; }
    Road(const Road&) = delete;
    Road& operator=(const Road&) = delete;

private:
    bool old_;
};

constexpr bool kRoads[] = {false, true};  // openat2, then component by component

// Keeps no file found under the content's name: a save replaces it.
auto keep_none = [](const struct stat&, auto&&) { return false; };

// Keeps a file found under the content's name when it holds `content`.
auto keep_same(const std::string& content) {
    return [&content](const struct stat&, auto&& read) {
        blob::Buffer found;
        return read(found) && found.view() == content;
    };
}

// Publishes `content` under its digest below `base`: as an unnamed file linked into place, or
// (`named`) as a named temporary file renamed into place; a file found there is replaced.
template <class Keep = decltype(keep_none)>
blob::Fault publish(bool named, const std::string& base, const std::string& content, std::string& rel,
                    mode_t mode = 0666, Keep keep = keep_none) {
    auto digest = [&] { return blob::sha1_hex(content.data(), content.size()); };
    if (!named) return blob::store_file(base, content.data(), content.size(), digest, mode, keep, rel);
    blob::Fd objects;
    if (blob::Fault f = blob::open_in_base(base, "objects", true, objects)) return f;
    return blob::detail::store_named(base, objects.get(), content.data(), content.size(), digest, mode, keep, rel);
}

}  // namespace

// Both ways of publishing a file (unnamed file linked into place, named file renamed into place)
// create missing folders, replace an existing copy that is not kept and leave nothing else behind.
TEST(Store, PublishesWholeFilesOnly) {
    for (bool walk : kRoads) {
        Road road(walk);
        SCOPED_TRACE(walk ? "component by component" : "openat2");
        for (bool named : {false, true}) {
            TempDir tmp;
            const std::string base = tmp.path + "/data";
            const std::string content = "stored content";
            std::string rel;
            for (int round = 0; round < 2; ++round) {
                blob::Fault f = publish(named, base, content, rel);
                ASSERT_FALSE(f) << f.path;
            }
            EXPECT_EQ(rel, blob::reference_path(blob::sha1_hex(content.data(), content.size())));
            EXPECT_EQ(read_text(base, rel), content);
            EXPECT_EQ(entries_in(base + "/objects"), std::vector<std::string>{rel.substr(8, 2)});
            EXPECT_EQ(entries_in(base + "/objects/" + rel.substr(8, 2) + "/" + rel.substr(11, 2)),
                      std::vector<std::string>{rel.substr(14)});
        }
    }
}

TEST(Store, FailureLeavesNoFileUnderTheContentName) {
    for (bool walk : kRoads) {
        Road road(walk);
        SCOPED_TRACE(walk ? "component by component" : "openat2");
        for (bool named : {false, true}) {
            TempDir tmp;
            const std::string base = tmp.path;
            const std::string content = "blocked";
            const std::string hex = blob::sha1_hex(content.data(), content.size());
            ASSERT_EQ(mkdir((base + "/objects").c_str(), 0777), 0);
            // A plain file where the first folder level belongs.
            int fd = ::open((base + "/objects/" + hex.substr(0, 2)).c_str(), O_WRONLY | O_CREAT, 0666);
            ASSERT_GE(fd, 0);
            ::close(fd);
            std::string rel;
            blob::Fault f = publish(named, base, content, rel);
            EXPECT_EQ(f.kind, blob::Fault::Os);
            EXPECT_EQ(f.err, ENOTDIR);
            EXPECT_EQ(f.path, base + "/objects/" + hex.substr(0, 2));
            EXPECT_EQ(entries_in(base + "/objects"), std::vector<std::string>{hex.substr(0, 2)});
        }
    }
}

namespace {

void write_text(const std::string& path, const std::string& text, mode_t mode = 0644) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(blob::write_all(fd, text.data(), text.size()), 0);
    ::close(fd);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);  // as asked, whatever the umask
}

void make_path(const std::string& dir) {
    std::string where;
    ASSERT_EQ(blob::make_dirs(dir, where), 0) << where;
}

// A data directory "data" holding the stored file "objects/ab/cd/<rest>", and beside it a folder
// "outside" holding a file at the same relative path: what a link below the data directory would
// reach.
struct Planted {
    TempDir tmp;
    std::string root = tmp.path;
    std::string base = root + "/data", outside = root + "/outside";
    std::string content = "stored bytes";
    std::string rel = blob::reference_path(blob::sha1_hex(content.data(), content.size()));

    Planted() {
        for (const std::string& top : {base, outside}) {
            make_path(top + "/" + rel.substr(0, rel.rfind('/')));
            write_text(top + "/" + rel, top == base ? content : "outside");
        }
    }
    // Replaces the entry `part` of the data directory ("objects", "objects/ab", ...) by a link to
    // the same entry of "outside"; answers the link's path.
    std::string link(const std::string& part) const {
        const std::string at = base + "/" + part;
        std::string cmd = "rm -rf '" + at + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_EQ(::symlink((outside + "/" + part).c_str(), at.c_str()), 0) << at;
        return at;
    }
    Planted(const Planted&) = delete;
    Planted& operator=(const Planted&) = delete;

    std::string outside_text() const { return read_text(outside, rel); }
};

}  // namespace

// A link where a folder or the stored file belongs is refused by reading, removing and storing
// (the link is named); nothing outside the data directory is read, removed or written.
TEST(Links, RefusedAtEveryLevelBelowTheBase) {
    for (bool walk : kRoads) {
        Road road(walk);
        SCOPED_TRACE(walk ? "component by component" : "openat2");
        struct Case {
            std::string part;  // the entry that is a link
            bool store_refused;  // a link in place of the stored file is replaced by storing, not followed
        } cases[] = {{"objects", true}, {"objects/ab", true}, {"objects/ab/cd", true}, {"objects/ab/cd/file", false}};
        for (const Case& c : cases) {
            Planted p;
            std::string part = c.part;
            for (auto [from, to] : {std::pair<std::string, std::string>{"ab", p.rel.substr(8, 2)},
                                    {"cd", p.rel.substr(11, 2)}, {"file", p.rel.substr(14)}})
                if (auto at = part.find(from); at != std::string::npos) part.replace(at, from.size(), to);
            const std::string link = p.link(part);
            SCOPED_TRACE(part);

            blob::Buffer got;
            blob::Fault read = blob::read_stored(p.base, p.rel, blob::Trust::Anyone, got);
            EXPECT_EQ(read.kind, blob::Fault::Link);
            EXPECT_EQ(read.path, link);
            EXPECT_EQ(got.size(), 0u);

            std::string rel;
            blob::Fault stored = publish(false, p.base, p.content, rel);
            blob::Fault named = publish(true, p.base, p.content, rel);
            if (c.store_refused) {
                EXPECT_EQ(stored.kind, blob::Fault::Link);
                EXPECT_EQ(stored.path, link);
                EXPECT_EQ(named.kind, blob::Fault::Link);
                EXPECT_EQ(named.path, link);
            } else {
                EXPECT_FALSE(stored) << stored.path;
                EXPECT_FALSE(named) << named.path;
                EXPECT_EQ(read_text(p.base, p.rel), p.content);
                p.link(part);
            }

            blob::Fault removed = blob::remove_stored(p.base, p.rel);
            if (c.store_refused) {
                EXPECT_EQ(removed.kind, blob::Fault::Link);
                EXPECT_EQ(removed.path, link);
            } else {
                EXPECT_FALSE(removed);  // the link itself is removed
                struct stat st;
                EXPECT_NE(::lstat(link.c_str(), &st), 0);
            }
            EXPECT_EQ(p.outside_text(), "outside");
            EXPECT_EQ(entries_in(p.outside + "/objects"), std::vector<std::string>{p.rel.substr(8, 2)});
        }
    }
}

// The data directory itself may be a link: the user names it.
TEST(Links, TheBaseItselfMayBeALink) {
    for (bool walk : kRoads) {
        Road road(walk);
        SCOPED_TRACE(walk ? "component by component" : "openat2");
        Planted p;
        const std::string alias = p.root + "/alias";
        ASSERT_EQ(::symlink(p.base.c_str(), alias.c_str()), 0);
        std::string rel;
        EXPECT_FALSE(publish(false, alias, "new", rel));
        EXPECT_EQ(read_text(alias, rel), "new");
        EXPECT_EQ(read_text(p.base, rel), "new");
        EXPECT_FALSE(blob::remove_stored(alias, rel));
    }
}

// Only a regular file is opened, and a FIFO is refused at once rather than waited on.
TEST(Open, RegularFilesOnlyAndAtOnce) {
    for (bool walk : kRoads) {
        Road road(walk);
        SCOPED_TRACE(walk ? "component by component" : "openat2");
        Planted p;
        const std::string path = p.base + "/" + p.rel;
        ASSERT_EQ(::unlink(path.c_str()), 0);
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        // Opened on a thread that is waited for with a bound: a blocking open would never return.
        struct Result {
            std::atomic<bool> done{false};
            blob::Fault fault;
        };
        auto result = std::make_shared<Result>();
        std::thread([result, base = p.base, rel = p.rel] {
            blob::Fd fd;
            std::size_t size = 0;
            result->fault = blob::open_stored(base, rel, blob::Trust::Anyone, fd, size);
            result->done = true;
        }).detach();
        for (int i = 0; i < 500 && !result->done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(result->done) << "opening a FIFO waited for a writer";
        EXPECT_EQ(result->fault.kind, blob::Fault::Special);
        EXPECT_EQ(result->fault.type, static_cast<mode_t>(S_IFIFO));
        EXPECT_EQ(result->fault.path, path);
        EXPECT_STREQ(blob::file_kind(result->fault.type), "a FIFO");

        ASSERT_EQ(::unlink(path.c_str()), 0);
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        blob::Buffer got;
        blob::Fault dir = blob::read_stored(p.base, p.rel, blob::Trust::Anyone, got);
        EXPECT_EQ(dir.kind, blob::Fault::Os);
        EXPECT_EQ(dir.err, EISDIR);

        // A missing file, or a missing data directory, names the whole path, as an open of it would.
        for (const std::string& base : {p.base, p.root + "/none"}) {
            blob::Fault missing = blob::read_stored(base, "objects/zz/zz/missing", blob::Trust::Anyone, got);
            EXPECT_EQ(missing.kind, blob::Fault::Os);
            EXPECT_EQ(missing.err, ENOENT);
            EXPECT_EQ(missing.path, base + "/objects/zz/zz/missing");
        }
    }
}

// With Trust::Placed a file of the user's own that neither group nor others can write to is
// accepted; one only the group can write to, when the folder holding it is the user's own and nobody
// else can write to it; in a data directory declared shared, one of a member of the data directory's
// group that anyone cannot write to, in folders of members that anyone cannot write to. Files are
// stored with the permission bits asked for, whatever the umask.
TEST(Open, PlacedTrustAcceptsWhatOnlyTheUserOrTheMembersCanHavePutThere) {
    using Why = velmora::storage::Distrust::Why;
    // The member: an account whose primary group the data directory gets when declared; the outsider: a
    // uid the user database does not know.
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t member = nobody->pw_uid;
    const gid_t lab = nobody->pw_gid;
    uid_t outsider = 12345;
    while (::getpwuid(outsider)) ++outsider;
    enum Owner { User, Member, Outsider };
    for (bool walk : kRoads) {
        Road road(walk);
        SCOPED_TRACE(walk ? "component by component" : "openat2");
        struct Case {
            mode_t mode, folder_mode;
            Owner owner, folder_owner;
            bool declared;
            Why why;  // None: accepted
        } cases[] = {
            {0644, 0755, User, User, false, Why::None},
            {0600, 0755, User, User, false, Why::None},
            {0444, 0755, User, User, false, Why::None},
            {0664, 0755, User, User, false, Why::None},
            {0664, 0775, User, User, false, Why::GroupWritesFolderToo},
            {0646, 0755, User, User, false, Why::AnyoneWrites},
            {0644, 0755, Member, User, false, Why::AnotherUser},
            {0664, 0775, User, User, true, Why::None},
            {0664, 0775, Member, Member, true, Why::None},
            {0666, 0755, Member, User, true, Why::AnyoneWrites},
            {0644, 0777, Member, User, true, Why::AnyoneWritesFolder},
            {0664, 0775, Outsider, User, true, Why::Outsider},
            {0664, 0775, Member, Outsider, true, Why::OutsiderFolder},
            {0644, 0775, User, Outsider, true, Why::None},  // the user's own: nobody else can have named it
            {0664, 0755, Member, User, true, Why::OtherGroupWrites},  // written by a group not the lab's
            {0644, 0775, Member, Member, true, Why::OtherGroupWritesFolder},
        };
        for (const Case& c : cases) {
            if ((c.owner != User || c.folder_owner != User) && geteuid() != 0) continue;  // only root gives files away
            Planted p;
            const std::string path = p.base + "/" + p.rel;
            const std::string folder = path.substr(0, path.rfind('/'));
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
            ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
            for (const auto& [at, owner] : {std::pair{path, c.owner}, std::pair{folder, c.folder_owner}}) {
                if (owner != User) {
                    ASSERT_EQ(::chown(at.c_str(), owner == Member ? member : outsider, static_cast<gid_t>(-1)), 0);
                }
            }
            if (c.declared && geteuid() == 0) {
                // The lab's group on the data directory and all in it, as a setgid data directory gives it.
                for (std::string at = path; at.size() >= p.base.size(); at = at.substr(0, at.rfind('/'))) {
                    ASSERT_EQ(::chown(at.c_str(), static_cast<uid_t>(-1), lab), 0);
                    if (at == p.base) break;
                }
            }
            // A group other than the lab's (the user's own, not the lab's as root) on the file or its folder.
            const bool other_group = c.why == Why::OtherGroupWrites || c.why == Why::OtherGroupWritesFolder;
            if (other_group && (geteuid() != 0 || lab == ::getegid())) continue;
            if (other_group) {
                const std::string& at = c.why == Why::OtherGroupWrites ? path : folder;
                ASSERT_EQ(::chown(at.c_str(), static_cast<uid_t>(-1), ::getegid()), 0);
            }
            SCOPED_TRACE(testing::Message() << std::oct << c.mode << " in " << c.folder_mode << std::dec << " owners "
                                            << c.owner << c.folder_owner << (c.declared ? " declared" : ""));
            const std::vector<std::string> declared =
                c.declared ? std::vector<std::string>{p.root + "/elsewhere", p.base} : std::vector<std::string>{};
            blob::Buffer placed, anyone;
            blob::Fault f = blob::read_stored(p.base, p.rel, blob::Trust::Placed, placed, declared);
            if (c.why == Why::None) {
                EXPECT_FALSE(f) << f.path;
                EXPECT_EQ(placed.view(), p.content);
            } else {
                EXPECT_EQ(f.kind, blob::Fault::Refused);
                EXPECT_EQ(f.why.why, c.why);
                EXPECT_EQ(f.path, path);
                EXPECT_EQ(f.data, p.base);
                EXPECT_EQ(f.why.folder, c.why == Why::AnyoneWritesFolder || c.why == Why::OutsiderFolder ||
                                                c.why == Why::OtherGroupWritesFolder
                                            ? folder
                                            : "");
                const bool outside = c.why == Why::Outsider || c.why == Why::OutsiderFolder;
                EXPECT_EQ(f.why.owner, c.why == Why::AnotherUser || other_group ? member : outside ? outsider : 0u);
                if (outside || other_group) {
                    EXPECT_EQ(f.why.group, lab);
                }
                if (other_group) {
                    EXPECT_EQ(f.why.other, ::getegid());
                }
                EXPECT_EQ(placed.size(), 0u);
            }
            EXPECT_FALSE(blob::read_stored(p.base, p.rel, blob::Trust::Anyone, anyone));
            EXPECT_EQ(anyone.view(), p.content);
        }
        const mode_t old = ::umask(0);
        for (bool named : {false, true}) {
            TempDir tmp;
            const std::string base = tmp.path;
            std::string rel;
            ASSERT_FALSE(publish(named, base, "owner only", rel, 0644));
            struct stat st;
            ASSERT_EQ(::stat((base + "/" + rel).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0644u);
            blob::Buffer got;
            EXPECT_FALSE(blob::read_stored(base, rel, blob::Trust::Placed, got));
        }
        ::umask(old);
    }
}

// A file found under the content's name stays in place when the save's judge keeps it (it is not
// even read unless the judge asks); otherwise, or when it is no regular file, the new copy replaces it.
TEST(Store, KeepsAFileFoundUnderTheNameWhenAsked) {
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary file" : "unnamed file");
        TempDir tmp;
        const std::string base = tmp.path, content = "the content";
        std::string rel;
        ASSERT_FALSE(publish(named, base, content, rel));
        const std::string path = base + "/" + rel;
        struct stat first, st;
        ASSERT_EQ(::lstat(path.c_str(), &first), 0);
        ASSERT_FALSE(publish(named, base, content, rel, 0666, keep_same(content)));
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, first.st_ino);
        write_text(path, "other bytes");
        ASSERT_FALSE(publish(named, base, content, rel, 0666, keep_same(content)));
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_NE(st.st_ino, first.st_ino);
        EXPECT_EQ(read_text(base, rel), content);
        ASSERT_EQ(::unlink(path.c_str()), 0);
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        int judged = 0;
        auto judge = [&](const struct stat&, auto&&) { return ++judged, true; };
        ASSERT_FALSE(publish(named, base, content, rel, 0666, judge));
        EXPECT_EQ(judged, 0);
        EXPECT_EQ(read_text(base, rel), content);
        EXPECT_EQ(entries_in(base + "/objects"), std::vector<std::string>{rel.substr(8, 2)});
    }
}

// Moving a holder into another closes the descriptor the other held: 50 moves leave no descriptor open.
TEST(Fd, MoveAssignmentClosesTheDescriptorItHeld) {
    auto open_count = [] { return entries_in("/proc/self/fd").size(); };
    const std::size_t before = open_count();
    blob::Fd held(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    for (int i = 0; i < 50; ++i) held = blob::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(open_count(), before + 1);
    blob::Fd other;
    held = std::move(other);
    EXPECT_FALSE(held);
    EXPECT_EQ(open_count(), before);
}

// Someone swapping a link and a folder in turn where a folder belongs makes every read find either
// the folder or a link: never another error, and never what the link reaches.
TEST(Links, ASwapRaceIsAlwaysALink) {
    for (bool walk : kRoads) {
        Road road(walk);
        SCOPED_TRACE(walk ? "component by component" : "openat2");
        Planted p;
        const std::string level = p.base + "/" + p.rel.substr(0, 10);  // "objects/ab"
        const std::string swapped = level + "-link";
        ASSERT_EQ(::symlink((p.outside + "/" + p.rel.substr(0, 10)).c_str(), swapped.c_str()), 0);
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop) ::renameat2(AT_FDCWD, level.c_str(), AT_FDCWD, swapped.c_str(), RENAME_EXCHANGE);
        });
        int read = 0, links = 0;
        for (int i = 0; i < 20000; ++i) {
            blob::Buffer got;
            blob::Fault f = blob::read_stored(p.base, p.rel, blob::Trust::Anyone, got);
            if (!f) {
                ++read;
                EXPECT_EQ(got.view(), p.content);
            } else {
                ++links;
                EXPECT_EQ(f.kind, blob::Fault::Link) << f.err << " " << f.path;
                EXPECT_EQ(f.path, level);
            }
        }
        stop = true;
        swapper.join();
        EXPECT_EQ(read + links, 20000);
    }
}
