// Uploads kept in the shared tables of a real MariaDB server: the requests
// of one client go to different servers (each a state of its own over the
// same database) that share one private folder.
#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "ServiceState.h"
#include "SessionGuard.h"
#include "depot/Depot.h"
#include "depot/SharedState.h"
#include "fixture.h"
#include "platform/fd.h"
#include "platform/text.h"
#include "testsupport/mariadb_server.h"

namespace {

namespace fs = std::filesystem;
using pwtest::Bytes;

constexpr int32_t kUser = 187906;
constexpr std::size_t kChunk = 16384;

Bytes ChunkAt(const std::string& name, uint32_t offset, const std::string& chunk) {
    Bytes b;
    pwtest::Put16(b, 0);
    pwtest::Put16(b, static_cast<int>(name.size()));
    pwtest::PutText(b, name);
    pwtest::Put32(b, offset);
    pwtest::Put32(b, static_cast<uint32_t>(chunk.size()));
    pwtest::PutText(b, chunk);
    return b;
}

std::string Pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    }
    return s;
}

std::string Digest(char c) {
    return std::string(32, c);
}

class SharedUploads : public pwtest::ServerTest {
  protected:
    static void SetUpTestSuite() {
        db = new e2e::MariaDbServer;
        std::string error;
        ASSERT_TRUE(db->Start(error)) << error;
        e2e::Finished f = db->Sql("CREATE DATABASE resources; USE resources; source " +
                                  std::string(USERINFO_SQL) + ";");
        ASSERT_EQ(f.status, 0) << f.err;
    }
    static void TearDownTestSuite() {
        delete db;
        db = nullptr;
    }
    void SetUp() override {
        ServerTest::SetUp();
        ASSERT_EQ(db->Sql("USE resources; DELETE FROM SESSIONS; DELETE FROM UPLOADS; "
                          "DELETE FROM UPLOAD_ACCOUNTS; DELETE FROM CHECK_LIMITS;")
                      .status,
                  0);
        UseServer();
        cookie = LogInShared(kUser);
    }
    void TearDown() override {
        parcelwire::UseState(parcelwire::MakeProcessState());
        ServerTest::TearDown();
    }
    // Another server: a state of its own over the same database.
    static std::unique_ptr<parcelwire::ServiceState> Server() {
        depot::DatabaseSettings settings;
        settings.host = "127.0.0.1";
        settings.user = "root";
        settings.database = "resources";
        settings.port = db->port();
        return parcelwire::MakeDatabaseState(std::make_shared<depot::SharedState>(settings), 3600);
    }
    void UseServer() { parcelwire::UseState(Server()); }
    std::string LogInShared(int32_t user) {
        std::string c = "Sh_9zQ" + std::to_string(user);
        EXPECT_EQ(parcelwire::State().CreateSession(user, "teacher", c),
                  parcelwire::StateStatus::kOk);
        return c;
    }
    int Start(const std::string& name, std::size_t size, uint32_t offset = 0, char digest = 'A') {
        return Send(35,
                    pwtest::UploadStartData(Digest(digest), static_cast<uint32_t>(size), offset,
                                            name),
                    cookie)
            ->result;
    }
    int Chunk(const std::string& name, uint32_t offset, const std::string& bytes) {
        return Send(36, ChunkAt(name, offset, bytes), cookie)->result;
    }
    // Sends `content` from `from` on, one chunk per server.
    void SendFrom(const std::string& name, const std::string& content, std::size_t from) {
        for (std::size_t at = from; at < content.size(); at += kChunk) {
            UseServer();
            ASSERT_EQ(Chunk(name, static_cast<uint32_t>(at), content.substr(at, kChunk)), 0)
                << "at " << at;
        }
    }
    std::string Stored(const std::string& name) {
        return testsupport::ReadFile(UserFolder(kUser) + "/" + name);
    }
    std::string Rows() { return db->Sql("SELECT COUNT(*) FROM resources.UPLOADS").out; }

    static e2e::MariaDbServer* db;
    std::string cookie;
};

e2e::MariaDbServer* SharedUploads::db = nullptr;

TEST_F(SharedUploads, AnUploadStartedOnOneServerCompletesChunkByChunkOnOthers) {
    std::string content = Pattern(5 * kChunk + 123, 1);
    fs::create_directories(UserFolder(kUser) + "/notes");
    ASSERT_EQ(Start("notes/a.doc", content.size()), 0);
    SendFrom("notes/a.doc", content, 0);
    EXPECT_EQ(Stored("notes/a.doc"), content);
    EXPECT_FALSE(fs::exists(UserFolder(kUser) + "/notes/a.doc.dat"));
    EXPECT_FALSE(fs::exists(UserFolder(kUser) + "/notes/a.doc.tmp"));
    EXPECT_EQ(Rows(), "0\n");
    // Done: no further chunk lands anywhere.
    EXPECT_EQ(Chunk("notes/a.doc", 0, "late"), 10);
    EXPECT_EQ(Stored("notes/a.doc"), content);
}

TEST_F(SharedUploads, AnUploadResumesThroughAnotherServerAndChecksWhatItResumes) {
    std::string content = Pattern(4 * kChunk, 2);
    ASSERT_EQ(Start("b.bin", content.size()), 0);
    ASSERT_EQ(Chunk("b.bin", 0, content.substr(0, kChunk)), 0);
    ASSERT_EQ(Chunk("b.bin", kChunk, content.substr(kChunk, kChunk)), 0);
    // That server is gone; the client resumes through another.
    UseServer();
    const uint32_t at = 2 * kChunk;
    EXPECT_EQ(Start("b.bin", content.size(), at - 1), 8);   // not where it stands
    EXPECT_EQ(Start("b.bin", content.size() + 1, at), 9);   // another size
    EXPECT_EQ(Start("other.bin", content.size(), at), 11);  // nothing to resume
    ASSERT_EQ(Start("b.bin", content.size(), at), 0);
    // The chunks go on where it stood, and only there.
    EXPECT_EQ(Chunk("b.bin", at - kChunk, content.substr(at - kChunk, kChunk)), 10);
    SendFrom("b.bin", content, at);
    EXPECT_EQ(Stored("b.bin"), content);
    EXPECT_EQ(Rows(), "0\n");
}

TEST_F(SharedUploads, WritesOfAServerStillOnAnOlderGenerationNeverReachTheFile) {
    std::string content = Pattern(3 * kChunk, 7);
    ASSERT_EQ(Start("g.bin", content.size()), 0);
    ASSERT_EQ(Chunk("g.bin", 0, content.substr(0, kChunk)), 0);
    // A server that opened the data file for a chunk and stalls there ...
    platform::UniqueFd stalled(open((UserFolder(kUser) + "/g.bin.dat").c_str(), O_WRONLY));
    ASSERT_TRUE(stalled);
    // ... while the client resumes through another server.
    UseServer();
    ASSERT_EQ(Start("g.bin", content.size(), kChunk), 0);
    // Its write, when it comes, lands in the replaced file.
    std::string garbage(kChunk, '#');
    ASSERT_TRUE(platform::PWriteAll(stalled.Get(), garbage.data(), garbage.size(), 0));
    SendFrom("g.bin", content, kChunk);
    EXPECT_EQ(Stored("g.bin"), content);
}

TEST_F(SharedUploads, OfStartsOfOneTargetAtOnceExactlyOneWins) {
    std::string content = Pattern(2 * kChunk, 3);
    for (int round = 0; round < 4; ++round) {
        std::string name = "race" + std::to_string(round) + ".bin";
        std::atomic<int> ok{0}, refused{0};
        std::vector<std::thread> starts;
        for (int t = 0; t < 4; ++t) {
            starts.emplace_back([&, t] {
                int r = Start(name, content.size(), 0, static_cast<char>('A' + t));
                (r == 0 ? ok : refused)++;
            });
        }
        for (auto& t : starts) {
            t.join();
        }
        ASSERT_EQ(ok.load(), 1) << "round " << round;
        EXPECT_EQ(refused.load(), 3);
        SendFrom(name, content, 0);
        EXPECT_EQ(Stored(name), content);
    }
}

TEST_F(SharedUploads, TheQuotaHoldsUnderParallelStartsOnSeveralServers) {
    const std::size_t size = 30u << 20;  // four of these pass 100 MiB
    std::atomic<int> ok{0}, over{0}, other{0};
    std::vector<std::thread> starts;
    for (int t = 0; t < 5; ++t) {
        starts.emplace_back([&, t] {
            int r = Start("big" + std::to_string(t) + ".bin", size);
            (r == 0 ? ok : r == 18 ? over : other)++;
        });
    }
    for (auto& t : starts) {
        t.join();
    }
    EXPECT_EQ(ok.load(), 3);
    EXPECT_EQ(over.load(), 2);
    EXPECT_EQ(other.load(), 0);
}

TEST_F(SharedUploads, ALogoutOnOneServerStopsTheUploadOnEvery) {
    std::string content = Pattern(3 * kChunk, 4);
    ASSERT_EQ(Start("c.bin", content.size()), 0);
    ASSERT_EQ(Chunk("c.bin", 0, content.substr(0, kChunk)), 0);
    UseServer();
    ASSERT_EQ(Send(
                  129,
                  [] {
                      Bytes b;
                      pwtest::Put16(b, 7);
                      pwtest::PutText(b, "teacher");
                      return b;
                  }(),
                  cookie)
                  ->result,
              0);
    UseServer();
    EXPECT_EQ(Chunk("c.bin", kChunk, content.substr(kChunk, kChunk)), 7);
    EXPECT_FALSE(fs::exists(UserFolder(kUser) + "/c.bin"));
}

TEST_F(SharedUploads, WithTheDatabaseDownAChunkFailsAndTheUploadGoesOnAfterwards) {
    std::string content = Pattern(3 * kChunk, 5);
    ASSERT_EQ(Start("d.bin", content.size()), 0);
    ASSERT_EQ(Chunk("d.bin", 0, content.substr(0, kChunk)), 0);
    db->Stop();
    EXPECT_EQ(Chunk("d.bin", kChunk, content.substr(kChunk, kChunk)), 1);
    EXPECT_EQ(Start("e.bin", 10), 1);
    std::string error;
    ASSERT_TRUE(db->Restart(error)) << error;
    SendFrom("d.bin", content, kChunk);
    EXPECT_EQ(Stored("d.bin"), content);
}

TEST_F(SharedUploads, GalleryDownloadsOfALoggedInClientCostTheDatabaseNothing) {
    std::string picture = Pattern(3 * kChunk, 6);
    testsupport::WriteFile(gallery + "/p.jpg", picture);
    // Every operation of the shared state runs prepared statements.
    auto executed = [&] { return db->Sql("SHOW GLOBAL STATUS LIKE 'Com_stmt_execute'").out; };
    std::string before = executed();
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(Send(33, pwtest::PathOffsetData("Rootlist\\p.jpg", 0), cookie)->result, 0);
    for (uint32_t at = 0; at < picture.size(); at += kChunk) {
        EXPECT_EQ(Send(34, pwtest::PathOffsetData("Rootlist\\p.jpg", at), cookie)->result, 0);
        EXPECT_EQ(Send(32, pwtest::PathData("Rootlist\\p.jpg"), cookie)->result, 0);
    }
    EXPECT_EQ(executed(), before);
    // A private path needs the session: one read (the session and the
    // address's check limit together).
    EXPECT_EQ(Send(25, pwtest::PathData("Private"), cookie)->result, 0);
    auto count = [](const std::string& line) {
        return std::stol(line.substr(line.find('\t') + 1));
    };
    EXPECT_EQ(count(executed()), count(before) + 1);
}

// A server trusts a session it found for a moment, so a client's chunks do
// not each cost a round trip; but whatever ends a session (a logout, a new
// login) answers only once no server trusts it any more.
TEST_F(SharedUploads, ASessionFoundIsTrustedBrieflyAndEndsEverywhereBeforeItsEndIsAnswered) {
    using parcelwire::StateStatus;
    auto executed = [&] {
        std::string line = db->Sql("SHOW GLOBAL STATUS LIKE 'Com_stmt_execute'").out;
        return std::stol(line.substr(line.find('\t') + 1));
    };
    auto one = Server(), other = Server();
    int32_t user = 0;
    ASSERT_EQ(other->CheckSession("10.0.0.1", cookie, nullptr, user), StateStatus::kOk);
    EXPECT_EQ(user, kUser);
    long before = executed();
    EXPECT_EQ(other->CheckSession("10.0.0.1", cookie, nullptr, user), StateStatus::kOk);
    EXPECT_EQ(executed(), before) << "found again without asking the database";
    EXPECT_EQ(one->EndSession(kUser), StateStatus::kOk);
    EXPECT_EQ(other->CheckSession("10.0.0.1", cookie, nullptr, user), StateStatus::kNotFound)
        << "the other server still trusted the ended session";

    // A new login ends the earlier session on every server.
    ASSERT_EQ(one->CreateSession(kUser, "teacher", "Sh_9zQnew001"), StateStatus::kOk);
    ASSERT_EQ(other->CheckSession("10.0.0.1", "Sh_9zQnew001", nullptr, user), StateStatus::kOk);
    ASSERT_EQ(one->CreateSession(kUser, "teacher", "Sh_9zQnew002"), StateStatus::kOk);
    EXPECT_EQ(other->CheckSession("10.0.0.1", "Sh_9zQnew001", nullptr, user),
              StateStatus::kNotFound);

    // An address that is held back for guessing gets no answer from what
    // the server trusts: a right cookie cannot be told from a wrong one.
    ASSERT_EQ(other->CheckSession("10.0.0.2", "Sh_9zQnew002", nullptr, user), StateStatus::kOk);
    for (int i = 0; i < 3 * static_cast<int>(parcelwire::SessionGuard::kBurst); ++i) {
        other->CheckSession("10.0.0.3", "Sh_9zQguess" + std::to_string(i % 10), nullptr, user);
    }
    EXPECT_EQ(other->CheckSession("10.0.0.3", "Sh_9zQnew002", nullptr, user),
              StateStatus::kNotFound);
    EXPECT_EQ(other->CheckSession("10.0.0.2", "Sh_9zQnew002", nullptr, user), StateStatus::kOk);
}

}  // namespace
