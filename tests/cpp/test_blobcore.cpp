// The object store's byte work: reference checks and reading gzip files as the gzip module does.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

std::string read_text(const std::string& path) {
    blob::Buffer b;
    EXPECT_EQ(blob::read_file(path, b), 0) << path;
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

// Both ways of publishing a file (unnamed file linked into place, named file renamed into place)
// create missing folders, replace an existing copy and leave nothing else behind.
TEST(Store, PublishesWholeFilesOnly) {
    for (bool named : {false, true}) {
        const std::string base = make_temp_dir() + "/data";
        const std::string content = "stored content";
        auto digest = [&] { return blob::sha1_hex(content.data(), content.size()); };
        std::string rel, where;
        for (int round = 0; round < 2; ++round) {
            int err = named ? blob::detail::store_named(base + "/objects", base, content.data(), content.size(), digest,
                                                        rel, where)
                            : blob::store_file(base, content.data(), content.size(), digest, rel, where);
            ASSERT_EQ(err, 0) << where;
        }
        EXPECT_EQ(rel, blob::reference_path(digest()));
        EXPECT_EQ(read_text(base + "/" + rel), content);
        EXPECT_EQ(entries_in(base + "/objects"), std::vector<std::string>{rel.substr(8, 2)});
        EXPECT_EQ(entries_in(base + "/objects/" + rel.substr(8, 2) + "/" + rel.substr(11, 2)),
                  std::vector<std::string>{rel.substr(14)});
    }
}

TEST(Store, FailureLeavesNoFileUnderTheContentName) {
    for (bool named : {false, true}) {
        const std::string base = make_temp_dir();
        const std::string content = "blocked";
        auto digest = [&] { return blob::sha1_hex(content.data(), content.size()); };
        const std::string hex = digest();
        ASSERT_EQ(mkdir((base + "/objects").c_str(), 0777), 0);
        // A plain file where the first folder level belongs.
        int fd = ::open((base + "/objects/" + hex.substr(0, 2)).c_str(), O_WRONLY | O_CREAT, 0666);
        ASSERT_GE(fd, 0);
        ::close(fd);
        std::string rel, where;
        int err = named ? blob::detail::store_named(base + "/objects", base, content.data(), content.size(), digest,
                                                    rel, where)
                        : blob::store_file(base, content.data(), content.size(), digest, rel, where);
        EXPECT_NE(err, 0);
        EXPECT_FALSE(where.empty());
        EXPECT_EQ(entries_in(base + "/objects"), std::vector<std::string>{hex.substr(0, 2)});
    }
}
