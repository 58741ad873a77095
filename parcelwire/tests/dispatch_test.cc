// ParsePackage: framing errors, unknown commands, configuration, sessions,
// and the log lines of the dispatcher.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "SessionGuard.h"
#include "fixture.h"
#include "platform/request_round.h"

namespace {

using pwtest::Bytes;
using pwtest::LogText;
using pwtest::PathData;
using pwtest::PathOffsetData;

class Dispatch : public pwtest::ServerTest {};

TEST_F(Dispatch, EmptyOrUndecodableRequestGetsTheMalformedReplyAndTwoErrorLines) {
    pwtest::Reply empty = SendRaw({});
    EXPECT_EQ(empty.result, 1);
    ASSERT_TRUE(empty.present);
    EXPECT_EQ(empty.length, 15);
    EXPECT_EQ(empty->command, 35);
    EXPECT_EQ(empty->result, 101);

    Bytes negative = Wire(33, PathOffsetData("Rootlist\\a.txt", 0));
    negative[9] = 0xFF;  // reserved1 = -256
    pwtest::Reply bad = SendRaw(negative);
    EXPECT_EQ(bad.result, 0);
    ASSERT_TRUE(bad.present);
    EXPECT_EQ(bad->result, 101);

    std::string log = LogText();
    EXPECT_NE(log.find("error package received from:" + address), std::string::npos);
    EXPECT_NE(log.find("error package:package length:0"), std::string::npos);
    EXPECT_NE(log.find("error package:package length:" + std::to_string(negative.size())),
              std::string::npos);
    EXPECT_EQ(log.find("Receive Message from: " + address), std::string::npos);
}

TEST_F(Dispatch, WrongMarkOrUnknownCommandGetsNoReplyButAUserLine) {
    EXPECT_FALSE(SendRaw(Wire(33, PathOffsetData("Rootlist\\a.txt", 0), "", 17)).present);
    EXPECT_FALSE(Send(24, {}).present);
    std::string log = LogText();
    EXPECT_NE(log.find("Receive Message from: " + address + " \""), std::string::npos) << log;
}

TEST_F(Dispatch, DataAreaThatLacksItsFieldsIsMalformed) {
    Bytes pathPastEnd;
    pwtest::Put16(pathPastEnd, 0);
    pwtest::Put16(pathPastEnd, 50);
    pwtest::PutText(pathPastEnd, "Rootlist");
    Bytes noOffset = pwtest::PathData("Rootlist\\a.txt");
    Bytes negativeLength;
    pwtest::Put16(negativeLength, 0);
    pwtest::Put16(negativeLength, -2);
    Bytes chunkPastEnd = pwtest::ChunkData("a.txt", "abc");
    chunkPastEnd[4 + 5 + 4] = 200;  // chunk length 200, 3 bytes there
    Bytes longName = pwtest::UploadStartData("", 10, 0, std::string(260, 'n'));
    struct Case {
        const char* what;
        int command;
        Bytes data;
    };
    const Case cases[] = {
        {"path past dataLength", 25, pathPastEnd},    {"download without offset", 33, noOffset},
        {"negative path length", 34, negativeLength}, {"chunk past dataLength", 36, chunkPastEnd},
        {"file name over 259 bytes", 35, longName},   {"empty delete", 38, {}},
    };
    for (const Case& c : cases) {
        pwtest::Reply r = Send(c.command, c.data);
        ASSERT_TRUE(r.present) << c.what;
        EXPECT_EQ(r->command, 35) << c.what;
        EXPECT_EQ(r->result, 101) << c.what;
    }
}

TEST_F(Dispatch, ConfigurationIsReadAgainWhenTheFileChanges) {
    // A server thread that takes requests in rounds looks at the file once
    // per round; a change still takes effect with the next request.
    for (bool rounds : {false, true}) {
        SCOPED_TRACE(rounds ? "a round per request" : "no rounds");
        WriteConfig(gallery, privateRoot);
        std::thread([&] {
            // The resolved path comes back in a failed download reply.
            auto resolved = [&] {
                if (rounds) {
                    platform::BeginRequestRound();
                }
                pwtest::Reply r = Send(33, PathOffsetData("Rootlist\\none.txt", 0));
                EXPECT_EQ(r->result, 1);
                std::string data = r.Data();
                return data.size() < 2 ? std::string() : data.substr(2);
            };
            EXPECT_EQ(resolved(), gallery + "/none.txt");
            WriteConfig(home / "elsewhere", privateRoot);
            EXPECT_EQ(resolved(), home / "elsewhere/none.txt");
            WriteConfig("", "");
            EXPECT_EQ(resolved(), "/srv/Gallery1/Gallery/none.txt");
            std::filesystem::remove(home / "Locale/ipconfig.ini");
            EXPECT_EQ(resolved(), "/srv/Gallery1/Gallery/none.txt");
        }).join();
    }
}

TEST(SessionTable, ASecondLoginReplacesTheFirstCookie) {
    auto& sessions = parcelwire::SessionTable::Instance();
    sessions.Clear();
    sessions.Replace(187906, {"alice", "aaaaaa187906"});
    sessions.Replace(187907, {"bob", "bbbbbb187907"});
    EXPECT_EQ(sessions.FindByCookie("bbbbbb187907"), 187907);
    EXPECT_EQ(sessions.FindByNameAndCookie("bob", "bbbbbb187907"), 187907);
    EXPECT_EQ(sessions.FindByNameAndCookie("alice", "bbbbbb187907"), std::nullopt);
    sessions.Replace(187906, {"alice", "cccccc187906"});
    EXPECT_EQ(sessions.FindByCookie("aaaaaa187906"), std::nullopt);
    EXPECT_EQ(sessions.FindByCookie("cccccc187906"), 187906);
    sessions.Remove(187906);
    EXPECT_EQ(sessions.FindByCookie("cccccc187906"), std::nullopt);
    EXPECT_EQ(sessions.FindByCookie(""), std::nullopt);
    sessions.Clear();
}

// Lookups run on every network thread while logins replace sessions: a
// cookie only ever names the account that holds it, and a replaced cookie
// stops naming anyone once its replacement is in.
TEST(SessionTable, LookupsDuringLoginsOnlyEverFindTheCookiesHolder) {
    auto& sessions = parcelwire::SessionTable::Instance();
    sessions.Clear();
    constexpr int kAccounts = 200;
    auto cookieOf = [](int account, int login) {
        return "c" + std::to_string(login % 10) + "x" + std::to_string(187906 + account);
    };
    for (int a = 0; a < kAccounts; ++a) {
        sessions.Replace(187906 + a, {"user" + std::to_string(a), cookieOf(a, 0)});
    }
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            for (int i = t; !done.load(); ++i) {
                int a = i % kAccounts;
                for (int login = 0; login < 10; ++login) {
                    auto found = sessions.FindByCookie(cookieOf(a, login));
                    if (found && *found != 187906 + a) {
                        ++wrong;
                    }
                }
            }
        });
    }
    for (int login = 1; login <= 30; ++login) {
        for (int a = 0; a < kAccounts; ++a) {
            sessions.Replace(187906 + a, {"user" + std::to_string(a), cookieOf(a, login)});
            EXPECT_EQ(sessions.FindByCookie(cookieOf(a, login - 1)), std::nullopt);
            EXPECT_EQ(sessions.FindByNameAndCookie("user" + std::to_string(a), cookieOf(a, login)),
                      187906 + a);
        }
    }
    done = true;
    for (auto& r : readers) {
        r.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    sessions.Clear();
    EXPECT_EQ(sessions.FindByCookie(cookieOf(0, 30)), std::nullopt);
}

// Guessing cookies: past a short burst of failed session checks, an address
// gets its checks at a slow rate only (even a right cookie counts as wrong
// meanwhile), and the address is logged once per burst. The guard's clock
// is the test's, so the counts hold however slowly the requests run.
TEST_F(Dispatch, FailedSessionChecksOfOneAddressAreSlowedDown) {
    using parcelwire::SessionGuard;
    SessionGuard& guard = SessionGuard::Instance();
    guard.Clear();
    SessionGuard::Clock::time_point now = SessionGuard::Clock::now();
    guard.SetClock([&now] { return now; });
    struct Restore {
        ~Restore() {
            SessionGuard::Instance().SetClock(nullptr);
            SessionGuard::Instance().Clear();
        }
    } restore;
    auto result = [&](const std::string& cookie) {
        return Send(25, PathData("Private"), cookie.substr(0, 12))->result;
    };
    std::string cookie = LogIn(187906);
    const int burst = static_cast<int>(SessionGuard::kBurst);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(result("guess" + std::to_string(1000000 + i)), 7);
        if (i == burst - 2) {
            // Within the burst every check looks at the table.
            EXPECT_EQ(result(cookie), 0);
        }
    }
    EXPECT_EQ(result(cookie), 7) << "the bucket is empty: no check at all";
    std::string guesser = address;
    // The error file alone (the log writer copies error lines into the
    // files of the lower levels too).
    auto errors = [] {
        std::string text;
        std::error_code ec;
        for (auto& e : std::filesystem::recursive_directory_iterator(
                 platform::ExecutablePath() + "_LOG", ec)) {
            if (e.path().filename().string().rfind("ERROR", 0) == 0) {
                text += testsupport::ReadFile(e.path().string());
            }
        }
        return text;
    };
    std::string line = "too many failed session checks from:" + guesser + "\"";
    auto count = [&line](const std::string& text) {
        int n = 0;
        for (std::size_t at = text.find(line); at != std::string::npos;
             at = text.find(line, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count(errors()), 1) << "logged once per burst";

    // Other addresses are not held back.
    int guesserSide = serverSide;
    int guesserClient = clientSide;
    Connect();
    EXPECT_EQ(result(cookie), 0);
    close(serverSide);
    close(clientSide);
    serverSide = guesserSide;
    clientSide = guesserClient;

    // The bucket refills at its rate: one check per 1/kPerSecond.
    const auto oneCheck = std::chrono::duration_cast<SessionGuard::Clock::duration>(
                              std::chrono::duration<double>(1.0 / SessionGuard::kPerSecond)) +
                          std::chrono::milliseconds(1);
    now += oneCheck;
    EXPECT_EQ(result("guess0000000"), 7);  // the one check, spent on a guess
    EXPECT_EQ(result(cookie), 7);          // none left for the right cookie
    now += oneCheck;
    EXPECT_EQ(result(cookie), 0);
    EXPECT_EQ(result(cookie), 0) << "a right cookie takes nothing from the bucket";
    EXPECT_EQ(count(errors()), 1);
    // A full refill ends the burst: the next one is logged again.
    now += std::chrono::seconds(60);
    for (int i = 0; i <= burst; ++i) {
        result("guess" + std::to_string(2000000 + i));
    }
    EXPECT_EQ(count(errors()), 2);
}

TEST_F(Dispatch, ConcurrentCallersAreSerialisedAndEachGetsItsReply) {
    testsupport::WriteFile(gallery + "/a.txt", std::string(50000, 'x'));
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                pwtest::Reply r = Send(34, PathOffsetData("Rootlist\\a.txt", 20480u * (t % 3)));
                if (r.present && r->result == 0) {
                    ++good;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(good.load(), 80);
}

}  // namespace
