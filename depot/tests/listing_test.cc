// Listings, their listing files and the directory buffer.
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <testsupport/temp_dir.h>

#include "depot/Depot.h"

namespace {

namespace fs = std::filesystem;

class Listing : public ::testing::Test {
  protected:
    void SetUp() override {
        // The final 1 overwrites an existing value, so every test starts with the salt, even after
        // one that unset it.
        setenv("TABULO_HOME", home.path().c_str(), 1);
        setenv("TABULO_DIGEST_SALT", "Tests-Salt-1234", 1);
        folder = home / "lesson";
        fs::create_directories(folder);
    }
    struct Built {
        long result;
        std::unique_ptr<unsigned char[]> buffer;
        long length;
        int count;
        std::string digest;
    };
    // length and count start at -1, so a 0 in the result must have been written by the call. The
    // digest is 32 characters without a terminator, hence the explicit length.
    Built Build(const std::string& path) {
        unsigned char* buffer = nullptr;
        long length = -1;
        int count = -1;
        unsigned char digest[32];
        long result =
            GetFileDirBuf(std::wstring(path.begin(), path.end()), &buffer, &length, &count, digest);
        return {result, std::unique_ptr<unsigned char[]>(buffer), length, count,
                std::string(reinterpret_cast<char*>(digest), 32)};
    }
    // Directory order is unspecified, so comparing the result with a list is only reliable for a
    // single file.
    std::vector<std::string> GalleryFiles() {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(home / "GalleryFile")) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }
    testsupport::TempDir home;
    std::string folder;
};

TEST_F(Listing, OneFileGivesThreeEntriesIn38Bytes) {
    testsupport::WriteFile(folder + "/a.txt", "x");
    Built b = Build(folder);
    ASSERT_EQ(b.result, 0);
    EXPECT_EQ(b.count, 3);
    // Each entry is a 10-byte head followed by its name without a terminator: 11 for ".", 12 for
    // ".." and 15 for "a.txt" make 38. The entries therefore begin at 0, 11 and 23, with the
    // name's length 8 bytes into each.
    ASSERT_EQ(b.length, 38);
    const unsigned char* p = b.buffer.get();
    // ".": number 0, folder, number 0, length 1
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[2], 0);
    EXPECT_EQ(p[8], 1);
    EXPECT_EQ(p[10], '.');
    // "..": number 1
    EXPECT_EQ(p[11], 1);
    EXPECT_EQ(p[15], 1);
    EXPECT_EQ(p[19], 2);
    // "a.txt": number 2, file
    EXPECT_EQ(p[23], 2);
    EXPECT_EQ(p[25], 9);
    EXPECT_EQ(p[27], 2);
    EXPECT_EQ(p[31], 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 33), 5), "a.txt");

    std::vector<FILE_INFO> list;
    EXPECT_EQ(GetFilelist(std::wstring(folder.begin(), folder.end()), list), 0);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].name, L"a.txt");
    EXPECT_EQ(list[2].type, 9);
    EXPECT_EQ(list[0].type, 0);
}

TEST_F(Listing, SameListingTwiceKeepsOneListingFileAndNoScratchFile) {
    testsupport::WriteFile(folder + "/a.txt", "x");
    Built first = Build(folder);
    Built second = Build(folder);
    EXPECT_EQ(first.digest, second.digest);
    // Equality with a one-element list checks two things: the file is named by its digest, and
    // nothing else is left in the folder.
    EXPECT_EQ(GalleryFiles(), std::vector<std::string>{first.digest});
    // The listing file holds the names, one a line, and its size plus 8 bytes
    // an entry is the buffer's length.
    std::string text = testsupport::ReadFile(home / ("GalleryFile/" + first.digest));
    EXPECT_EQ(text, ".\r\n..\r\na.txt\r\n");
    EXPECT_EQ(static_cast<long>(text.size()) + 8 * 3, first.length);
}

TEST_F(Listing, MissingAndEmptyFolders) {
    // On failure the outputs are still set: null buffer, zero length and count, and a digest of 32
    // zero bytes.
    Built missing = Build(home / "nowhere");
    EXPECT_EQ(missing.result, 1);
    EXPECT_EQ(missing.length, 0);
    EXPECT_EQ(missing.count, 0);
    EXPECT_EQ(missing.buffer, nullptr);
    EXPECT_EQ(missing.digest, std::string(32, '\0'));

    Built empty = Build(folder);
    EXPECT_EQ(empty.result, 0);
    EXPECT_EQ(empty.count, 2);
    // Only "." and ".." remain: 11 + 12 bytes.
    EXPECT_EQ(empty.length, 23);
}

TEST_F(Listing, NoSaltNoListing) {
    // The folder exists, so the missing salt is the only reason left for the failure.
    unsetenv("TABULO_DIGEST_SALT");
    Built b = Build(folder);
    EXPECT_EQ(b.result, 1);
    EXPECT_EQ(b.count, 0);
}

}  // namespace
