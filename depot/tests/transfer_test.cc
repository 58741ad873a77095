// Chunked reading through the file cache, sizes and digests.
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <unordered_map>

#include <gtest/gtest.h>
#include <testsupport/temp_dir.h>

#include "FileCache.h"
#include "depot/Depot.h"
#include "platform/request_round.h"

namespace {

// Exercises the calls that read a file in pieces, report its size and digest it, by writing small
// files into a directory that belongs to one test and comparing what comes back. The exported
// calls take wide paths, so tests pass names through W, which widens byte by byte and so suits
// plain ASCII names; these calls are expected to return 0 on success and 1 on refusal. Capacity,
// handle lifetime and request rounds are tested on a local FileCache instead, which takes narrow
// paths and whose handles show a negative descriptor on failure.
std::wstring W(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

class Transfer : public ::testing::Test {
  protected:
    // Runs before each test and overwrites any salt already in the environment; nothing here
    // removes it afterwards.
    void SetUp() override { setenv("TABULO_DIGEST_SALT", "Tests-Salt-1234", 1); }
    testsupport::TempDir dir;
};

TEST_F(Transfer, ChunkCounts) {
    struct Case {
        long size;
        long offset;
        long chunks;
    };
    // The counts are not a plain rounding up by 20480: 20480 bytes expect 1 chunk, 20481 expect 2,
    // but 40960 expect 3. An offset equal to the size is accepted and still counts as one chunk.
    const Case cases[] = {{50000, 0, 3}, {40960, 0, 3},     {20480, 0, 1},
                          {20481, 0, 2}, {50000, 50000, 1}, {1, 0, 1}};
    for (const Case& c : cases) {
        std::string path = dir / ("f" + std::to_string(c.size) + ".bin");
        testsupport::WriteFile(path, std::string(static_cast<std::size_t>(c.size), 'z'));
        long size = 0;
        long chunks = 0;
        ASSERT_EQ(GetDownloadInfo(W(path), &size, &chunks, c.offset, 0), 0) << c.size;
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(chunks, c.chunks) << c.size << " at " << c.offset;
    }
    long size = 0;
    long chunks = 0;
    // Uses the 50000-byte file left by the loop. One byte past the end is refused, where offset
    // 50000 was accepted above; an empty file is refused even at offset 0.
    EXPECT_EQ(GetDownloadInfo(W(dir / "f50000.bin"), &size, &chunks, 50001, 0), 1);
    testsupport::WriteFile(dir / "empty.bin", "");
    EXPECT_EQ(GetDownloadInfo(W(dir / "empty.bin"), &size, &chunks, 0, 0), 1);
}

TEST_F(Transfer, ReadsChunksAndRefusesPathsWithoutExtension) {
    std::string content(50000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        // The period of 241 does not divide 20480, so data read from the wrong chunk differs: byte
        // 0 is 0, byte 20480 is 236 and byte 40960 is 231.
        content[i] = static_cast<char>(i % 241);
    }
    testsupport::WriteFile(dir / "data.bin", content);
    testsupport::WriteFile(dir / "noext", content);
    std::filesystem::create_directories(dir / "folder.d");
    unsigned char buffer[20480];
    long read = 0;
    // The last chunk is short: 50000 - 40960 leaves 9040 bytes, although 20480 were asked for.
    ASSERT_EQ(GetDownloadBuffer(W(dir / "data.bin"), buffer, &read, 40960, 20480), 0);
    EXPECT_EQ(read, 9040);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 9040), content.substr(40960));
    ASSERT_EQ(GetUploadBuffer(W(dir / "data.bin"), buffer, &read, 0, 100), 0);
    EXPECT_EQ(read, 100);
    // Unlike GetDownloadInfo, a read that starts exactly at the end is refused, and so is a read
    // of zero bytes.
    EXPECT_EQ(GetDownloadBuffer(W(dir / "data.bin"), buffer, &read, 50000, 20480), 1);
    EXPECT_EQ(GetDownloadBuffer(W(dir / "data.bin"), buffer, &read, 0, 0), 1);
    long size = 0;
    long chunks = 0;
    // The file exists with the same content as data.bin, so only its name can cause these
    // refusals. The folder below has an extension, so there it is the directory itself that is
    // refused.
    EXPECT_EQ(GetDownloadBuffer(W(dir / "noext"), buffer, &read, 0, 20480), 1);
    EXPECT_EQ(GetDownloadInfo(W(dir / "noext"), &size, &chunks, 0, 0), 1);
    EXPECT_EQ(GetUploadFileSize(W(dir / "noext"), size), 1);
    EXPECT_EQ(GetDownloadBuffer(W(dir / "folder.d"), buffer, &read, 0, 20480), 1);
    EXPECT_EQ(GetUploadFileSize(W(dir / "data.bin"), size), 0);
    EXPECT_EQ(size, 50000);
}

TEST_F(Transfer, AChangedFileIsServedWithItsNewContent) {
    // Chunks of a file already open in the cache are read without looking
    // at the path again unless its folder changed: every kind of change must
    // still show at the very next read.
    std::string path = dir / "lesson.txt";
    struct Case {
        const char* what;
        std::string content;
        std::function<void(const std::string&)> change;
    };
    const Case cases[] = {
        {"renamed over it, as an editor or an upload does", "new",
         [&](const std::string& c) {
             testsupport::WriteFile(path + ".new", c);
             std::filesystem::rename(path + ".new", path);
         }},
        {"rewritten in place, longer", "a longer content than before",
         [&](const std::string& c) { testsupport::WriteFile(path, c); }},
        {"rewritten in place, shorter", "short",
         [&](const std::string& c) { testsupport::WriteFile(path, c); }},
    };
    testsupport::WriteFile(path, "old content");
    unsigned char buffer[64] = {};
    long read = 0;
    // This first read matters: it has the file opened before any change, so that the cases below
    // test a file already in use and not a first open.
    ASSERT_EQ(GetDownloadBuffer(W(path), buffer, &read, 0, 64), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(read)),
              "old content");
    // The cases build on each other and share one path. The last one shrinks the file from 28
    // bytes to 5, so a stale size would show; the buffer is not cleared, hence the comparison uses
    // only the first `read` bytes.
    for (const Case& c : cases) {
        c.change(c.content);
        ASSERT_EQ(GetDownloadBuffer(W(path), buffer, &read, 0, 64), 0) << c.what;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(read)),
                  c.content)
            << c.what;
        long size = 0;
        EXPECT_EQ(GetUploadFileSize(W(path), size), 0) << c.what;
        EXPECT_EQ(size, static_cast<long>(c.content.size())) << c.what;
    }
}

TEST_F(Transfer, ASpanNamesTheBytesAReadWouldGive) {
    std::string path = dir / "data.bin";
    testsupport::WriteFile(path, std::string(50000, 'x'));
    DepotFileSpan span;
    ASSERT_EQ(GetDownloadSpan(W(path), 40960, 20480, span), 0);
    EXPECT_EQ(span.offset, 40960);
    EXPECT_EQ(span.length, 9040u);
    char first = 0;
    // The span carries a descriptor and a position instead of data, so the bytes are fetched here
    // with pread, which takes its own offset and leaves the descriptor's file position alone.
    EXPECT_EQ(pread(span.fd, &first, 1, span.offset), 1);
    EXPECT_EQ(first, 'x');
    DepotFileSpan none;
    EXPECT_EQ(GetDownloadSpan(W(path), 50000, 20480, none), 1);
    EXPECT_EQ(GetDownloadSpan(W(dir / "noext"), 0, 20480, none), 1);
    EXPECT_EQ(GetDownloadSpan(W(path), 0, 0, none), 1);
    // After three refused calls the span must still hold no descriptor.
    EXPECT_EQ(none.fd, -1);
}

// The 31-bit key the stored files were once looked up by.
uint32_t RsKey(const std::string& s) {
    uint32_t h = 0;
    uint32_t a = 63689;
    for (char c : s) {
        // Going through signed char makes bytes from 0x80 up count as negative on every platform,
        // whatever the signedness of plain char. The unsigned arithmetic wraps at 32 bits; for the
        // single character "a" the result is 97.
        h = h * a + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
        a *= 378551;
    }
    return h & 0x7FFFFFFF;
}

TEST_F(Transfer, PathsWithTheSameOldKeyReadTheirOwnFiles) {
    std::unordered_map<uint32_t, std::string> seen;
    std::string first;
    std::string second;
    // Searches names until two share a key, without creating files. With 2^31 possible keys,
    // evenly spread ones would collide after some tens of thousands of names. On a repeat, emplace
    // inserts nothing and returns the earlier entry, which supplies the first path.
    for (int i = 0; first.empty(); ++i) {
        std::string path = dir / ("c" + std::to_string(i) + ".txt");
        auto [it, fresh] = seen.emplace(RsKey(path), path);
        if (!fresh) {
            first = it->second;
            second = path;
        }
    }
    testsupport::WriteFile(first, "first file");
    testsupport::WriteFile(second, "second file");
    unsigned char buffer[32];
    long read = 0;
    // Returning to the first file after the second shows that neither has taken the other's place.
    for (const std::string& path : {first, second, first}) {
        ASSERT_EQ(GetDownloadBuffer(W(path), buffer, &read, 0, 32), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(read)),
                  testsupport::ReadFile(path));
    }
}

TEST_F(Transfer, CacheStaysBounded) {
    depot::FileCache cache;
    // The count must be at least kCapacity, or the equality after the loop cannot hold. Each
    // handle is a temporary, so none is kept by the test.
    for (int i = 0; i < 200; ++i) {
        std::string path = dir / ("n" + std::to_string(i) + ".txt");
        testsupport::WriteFile(path, std::to_string(i));
        ASSERT_GE(cache.Open(path).fd(), 0);
    }
    EXPECT_EQ(cache.open_count(), depot::FileCache::kCapacity);
    // A file closed to make room is opened again when it is asked for.
    depot::FileCache::Handle again = cache.Open(dir / "n0.txt");
    ASSERT_GE(again.fd(), 0);
    EXPECT_EQ(again.size, 1u);
    EXPECT_EQ(cache.open_count(), depot::FileCache::kCapacity);
}

TEST_F(Transfer, AHandleStaysReadableAfterTheCacheDropsIt) {
    // Another thread may still be reading a file that the cache closes to
    // make room: the handle keeps its descriptor open.
    depot::FileCache cache;
    testsupport::WriteFile(dir / "kept.txt", "still here");
    depot::FileCache::Handle kept = cache.Open(dir / "kept.txt");
    ASSERT_GE(kept.fd(), 0);
    // Opens more other files than the cache can hold, so that kept.txt has to make way.
    for (std::size_t i = 0; i < depot::FileCache::kCapacity + 1; ++i) {
        std::string path = dir / ("o" + std::to_string(i) + ".txt");
        testsupport::WriteFile(path, "x");
        ASSERT_GE(cache.Open(path).fd(), 0);
    }
    char text[10] = {};
    EXPECT_EQ(pread(kept.fd(), text, sizeof text, 0), 10);
    EXPECT_EQ(std::string(text, 10), "still here");
}

TEST_F(Transfer, AFileReplacedBetweenRequestsIsSeenByTheNextOneWithOrWithoutRounds) {
    // A thread without rounds looks for changes on every open; a thread
    // serving in rounds keeps what it opened for the rest of the round and
    // looks again in the next.
    for (bool rounds : {false, true}) {
        SCOPED_TRACE(rounds ? "a round per request" : "no rounds");
        // Each pass gets its own thread, so the rounds begun in the second pass do not carry over
        // to the test's main thread. Joining at once keeps the captured references valid. A failed
        // ASSERT leaves only this lambda, and the loop goes on.
        std::thread([&] {
            depot::FileCache cache;
            const std::string path = dir / "swapped.bin";
            testsupport::WriteFile(path, "old");
            auto open = [&] {
                // Starting a round before every open makes each call stand for a separate request.
                if (rounds) {
                    platform::BeginRequestRound();
                }
                return cache.Open(path);
            };
            depot::FileCache::Handle first = open();
            ASSERT_GE(first.fd(), 0);
            // An untouched file must keep its identity from one request to the next; otherwise the
            // inequality after the rename would prove nothing.
            EXPECT_EQ(open().identity, first.identity);
            testsupport::WriteFile(dir / "swapped.new", "newer");
            std::filesystem::rename(dir / "swapped.new", path);
            depot::FileCache::Handle second = open();
            EXPECT_NE(second.identity, first.identity);
            EXPECT_EQ(second.size, 5u);
            char text[5] = {};
            EXPECT_EQ(pread(second.fd(), text, sizeof text, 0), 5);
            EXPECT_EQ(std::string(text, 5), "newer");
            std::filesystem::remove(path);
            // A deleted path must fail at the next open, even though `second` still holds the old
            // file.
            EXPECT_LT(open().fd(), 0);
            // The handle of the file that was there stays readable.
            EXPECT_EQ(pread(second.fd(), text, sizeof text, 0), 5);
        }).join();
    }
}

TEST_F(Transfer, FileDigestIsTheSaltedDigestText) {
    testsupport::WriteFile(dir / "a.txt", "abc");
    // Room for 32 digits and a terminator; the zero fill also lets strlen stop if the call writes
    // only the digits.
    unsigned char digest[33] = {};
    ASSERT_EQ(GetFileMD5(W(dir / "a.txt"), digest), 0);
    EXPECT_EQ(std::strlen(reinterpret_cast<char*>(digest)), 32u);
    for (int i = 0; i < 32; ++i) {
        // Only the form is checked, 32 digits in upper-case hexadecimal, not the digest's value.
        EXPECT_TRUE(std::isdigit(digest[i]) || (digest[i] >= 'A' && digest[i] <= 'F'));
    }
    EXPECT_EQ(GetFileMD5(W(dir / "missing.txt"), digest), 1);
}

}  // namespace
