/*
 * Runs CLogger in the test process against a temporary folder and a clock the tests move by hand,
 * then reads back the log files and Profile.ini. The clock reading at construction settles the day
 * folder and the first file names, while a line carries the time at which it was written, so
 * several tests move the clock in between to tell the two apart. A second logger on the same
 * folder stands for a restart and finds its current file through the profile. The last tests write
 * from several threads or with lines held back, and check that lines stay whole.
 */
#include "logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/profile.h"
#include "testsupport/temp_dir.h"

namespace chronicle {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

// All times below are UTC.
const bool kUtc = [] {
    // The logger writes local time, so the zone has to be set before a test formats one; an
    // initialiser at namespace scope runs ahead of the tests.
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}();

// The 35 seconds between the first two tell a file's name time from a line's time; the third is
// five seconds past midnight, which calls for another day folder.
constexpr std::time_t k061703 = 1417587423;   // 2014-12-03 06:17:03
constexpr std::time_t k061738 = 1417587458;   // 2014-12-03 06:17:38
constexpr std::time_t kNextDay = 1417651205;  // 2014-12-04 00:00:05

struct FakeClock {
    // Shared, because the logger keeps the closure that clock() returned and a later Set must
    // reach it. Atomic, because the thread tests read it from several threads at once.
    std::shared_ptr<std::atomic<std::time_t>> now =
        std::make_shared<std::atomic<std::time_t>>(k061703);
    Clock clock() const {
        return [now = now] { return now->load(); };
    }
    void Set(std::time_t t) { *now = t; }
};

std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string ProfileValue(const std::string& root, const char* level) {
    // `root` must end in a slash, as the rest is appended directly.
    return platform::ReadProfileString(root + "Tabulo_LOG/Profile.ini", "PATH", level);
}

class LoggerTest : public ::testing::Test {
  protected:
    // Declared first because `exe` and `day` are initialised from it. Each test gets a new
    // fixture, hence an empty folder and a clock at 06:17:03.
    TempDir dir;
    FakeClock clock;
    // No program is put here; the logger derives the log root from the path, dropping ".exe":
    // "Tabulo.exe" gives "Tabulo_LOG/".
    std::string exe = dir / "Tabulo.exe";
    std::string day = dir / "Tabulo_LOG/20141203/";
};

TEST_F(LoggerTest, FirstUserLineCreatesFileAndNamesItInTheProfile) {
    CLogger logger(exe, clock.clock());
    EXPECT_TRUE(std::filesystem::is_directory(day));
    EXPECT_TRUE(Files(day).empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "Tabulo_LOG/Profile.ini"));

    clock.Set(k061738);
    logger.Write("Rollbook", "Rollbook.cpp", 210, L"class 5b added", LOG_USER);
    // The name keeps the construction time, 061703, though the line is stamped 06:17:38.
    EXPECT_EQ(Files(day), std::vector<std::string>{"USER20141203061703.txt"});
    EXPECT_EQ(ReadFile(day + "USER20141203061703.txt"),
              "[2014.12.03 06:17:38] [USER] [Rollbook]  \"class 5b added\"  [Rollbook.cpp:210]\n");
    EXPECT_EQ(ProfileValue(dir.path(), "USER"), "USER20141203061703.txt");
}

TEST_F(LoggerTest, LogRootSettingHoldsTheLogFoldersInstead) {
    std::string logs = dir / "var/log/tabulo";  // created when missing
    setenv("TABULO_LOG_DIR", logs.c_str(), 1);
    {
        CLogger logger(exe, clock.clock());
        clock.Set(k061738);
        logger.Write("Rollbook", "Rollbook.cpp", 1, L"moved", LOG_USER);
    }
    unsetenv("TABULO_LOG_DIR");
    EXPECT_FALSE(std::filesystem::exists(dir / "Tabulo_LOG"));
    EXPECT_EQ(Files(logs + "/Tabulo_LOG/20141203/"),
              std::vector<std::string>{"USER20141203061703.txt"});
    EXPECT_EQ(platform::LogRoot("/usr/bin/resource-server"), "/usr/bin/resource-server_LOG/");
}

TEST_F(LoggerTest, ErrorLinesGoToDebugErrorAndWarnFiles) {
    CLogger logger(exe, clock.clock());
    clock.Set(k061738);
    logger.Write("EmbeddedDB", "EmbeddedDBMySQL", 72, L"mysql_init() fail!", LOG_ERROR);
    const std::string line =
        "[2014.12.03 06:17:38] [ERROR] [EmbeddedDB]  \"mysql_init() fail!\"  "
        "[EmbeddedDBMySQL:72]\n";
    // An error line is accepted by three of the four files; USER stays absent, and so does its
    // profile key below.
    EXPECT_EQ(Files(day),
              (std::vector<std::string>{"DEBUG20141203061703.txt", "ERROR20141203061703.txt",
                                        "WARN20141203061703.txt"}));
    for (const char* f :
         {"DEBUG20141203061703.txt", "ERROR20141203061703.txt", "WARN20141203061703.txt"}) {
        EXPECT_EQ(ReadFile(day + f), line) << f;
    }
    EXPECT_EQ(ProfileValue(dir.path(), "ERROR"), "ERROR20141203061703.txt");
    EXPECT_EQ(ProfileValue(dir.path(), "USER"), "");
}

TEST_F(LoggerTest, RestartOnTheSameDayContinuesTheFileWithoutRewritingTheProfile) {
    {
        CLogger first(exe, clock.clock());
        first.Write("M", "a.cpp", 1, L"one", LOG_USER);
    }
    struct stat before;
    ASSERT_EQ(stat((dir / "Tabulo_LOG/Profile.ini").c_str(), &before), 0);

    // With the clock moved, a newly made name would end in 061738; finding 061703 proves that the
    // name came from the profile.
    clock.Set(k061738);
    CLogger second(exe, clock.clock());
    second.Write("M", "a.cpp", 2, L"two", LOG_USER);
    EXPECT_EQ(Files(day), std::vector<std::string>{"USER20141203061703.txt"});
    std::string content = ReadFile(day + "USER20141203061703.txt");
    EXPECT_NE(content.find("\"one\""), std::string::npos);
    EXPECT_NE(content.find("\"two\""), std::string::npos);
    struct stat after;
    ASSERT_EQ(stat((dir / "Tabulo_LOG/Profile.ini").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);  // rewriting replaces the file
}

TEST_F(LoggerTest, NewDayStartsNewFilesInTheNewDayFolder) {
    {
        CLogger first(exe, clock.clock());
        first.Write("M", "a.cpp", 1, L"one", LOG_USER);
    }
    clock.Set(kNextDay);
    CLogger second(exe, clock.clock());
    second.Write("M", "a.cpp", 2, L"two", LOG_USER);
    EXPECT_EQ(Files(dir / "Tabulo_LOG/20141204/"),
              std::vector<std::string>{"USER20141204000005.txt"});
    EXPECT_EQ(ProfileValue(dir.path(), "USER"), "USER20141204000005.txt");
    // A process that runs past midnight keeps its day folder.
    clock.Set(kNextDay + 86400);
    second.Write("M", "a.cpp", 3, L"three", LOG_USER);
    // Still one file, though the clock now reads 5 December: the folder is chosen at construction.
    EXPECT_EQ(Files(dir / "Tabulo_LOG/20141204/").size(), 1u);
}

// Appends 1000-character lines until the file is full.
void Fill(CLogger& logger, const std::string& file) {
    const std::wstring filler(1000, L'f');
    // The file named must be the one the lines go to, or its size never reaches the limit and the
    // loop does not end. A missing file counts as 0. One line has 1051 bytes, so an empty file
    // would take 9977 of them.
    while (platform::FileSize(file).value_or(0) < kRotateSize) {
        logger.Write("M", "fill.cpp", 1, filler, LOG_USER);
    }
}

TEST_F(LoggerTest, FullFileRotatesToAFreshFileEvenWithinTheSameSecond) {
    CLogger logger(exe, clock.clock());
    logger.Write("M", "a.cpp", 1, L"first", LOG_USER);
    Fill(logger, day + "USER20141203061703.txt");
    // A file passes the limit by less than one line, since fullness is tested before a line is
    // appended: 53 bytes for "first" and 9977 lines of 1051 make 10485880, 120 over.
    EXPECT_LT(*platform::FileSize(day + "USER20141203061703.txt"), kRotateSize + 1100);

    clock.Set(k061738);
    logger.Write("M", "a.cpp", 2, L"second", LOG_USER);
    EXPECT_EQ(ReadFile(day + "USER20141203061738.txt"),
              "[2014.12.03 06:17:38] [USER] [M]  \"second\"  [a.cpp:2]\n");
    EXPECT_EQ(ProfileValue(dir.path(), "USER"), "USER20141203061738.txt");

    // The clock has not moved: the next file must still be a new one.
    Fill(logger, day + "USER20141203061738.txt");
    // The name for 06:17:38 is taken by the full file, so the next one gets "-1" before the
    // extension.
    logger.Write("M", "a.cpp", 3, L"third", LOG_USER);
    EXPECT_EQ(ReadFile(day + "USER20141203061738-1.txt"),
              "[2014.12.03 06:17:38] [USER] [M]  \"third\"  [a.cpp:3]\n");
    EXPECT_EQ(ProfileValue(dir.path(), "USER"), "USER20141203061738-1.txt");
    EXPECT_EQ(Files(day).size(), 3u);
}

TEST_F(LoggerTest, SizeOfAFileFromAnEarlierRunDecidesTheRotation) {
    {
        CLogger first(exe, clock.clock());
        first.Write("M", "a.cpp", 1, L"first", LOG_USER);
    }
    const std::string file = day + "USER20141203061703.txt";
    // Just under the limit: continued.
    ASSERT_EQ(truncate(file.c_str(), kRotateSize - 1), 0);
    {
        // The file has 10485759 bytes, one short of the limit, so this logger appends and the line
        // carries it past.
        CLogger second(exe, clock.clock());
        second.Write("M", "a.cpp", 2, L"second", LOG_USER);
    }
    EXPECT_GT(*platform::FileSize(file), kRotateSize);
    EXPECT_EQ(Files(day).size(), 1u);
    // Full: the next line starts a new file.
    clock.Set(k061738);
    // The count in memory starts anew with each logger, so the size must come from the file system
    // for the full file to be noticed.
    CLogger third(exe, clock.clock());
    third.Write("M", "a.cpp", 3, L"third", LOG_USER);
    EXPECT_EQ(ProfileValue(dir.path(), "USER"), "USER20141203061738.txt");
    EXPECT_EQ(Files(day).size(), 2u);
}

TEST_F(LoggerTest, FileDeletedOrMovedAwayWhileRunningIsMadeAgain) {
    // The file stays open between lines: a line after the file is deleted
    // or moved away (as a log rotation does) goes to the path again.
    const std::string file = day + "USER20141203061703.txt";
    const std::string moved = day + "moved.txt";
    const std::function<void()> ways[] = {
        [&] { std::filesystem::remove(file); },
        [&] { std::filesystem::rename(file, moved); },
    };
    for (const auto& away : ways) {
        std::filesystem::remove(moved);
        CLogger logger(exe, clock.clock());
        logger.Write("M", "a.cpp", 1, L"one", LOG_USER);
        away();
        // A line looks for a move at most every kMoveCheckInterval.
        std::this_thread::sleep_for(kMoveCheckInterval + std::chrono::milliseconds(20));
        logger.Write("M", "a.cpp", 2, L"two", LOG_USER);
        EXPECT_EQ(ReadFile(file), "[2014.12.03 06:17:03] [USER] [M]  \"two\"  [a.cpp:2]\n");
        logger.Write("M", "a.cpp", 3, L"three", LOG_USER);
        EXPECT_EQ(ReadFile(file),
                  "[2014.12.03 06:17:03] [USER] [M]  \"two\"  [a.cpp:2]\n"
                  "[2014.12.03 06:17:03] [USER] [M]  \"three\"  [a.cpp:3]\n");
        // Both rounds use the same name because the clock stands still, so the file must be gone
        // before the next one starts.
        std::filesystem::remove(file);
    }
    // The renamed file kept just the line written before the move; later ones did not follow the
    // old descriptor.
    EXPECT_EQ(ReadFile(moved), "[2014.12.03 06:17:03] [USER] [M]  \"one\"  [a.cpp:1]\n");
}

TEST_F(LoggerTest, UnwritableRootLosesLinesQuietly) {
    testsupport::WriteFile(dir / "notafolder", "x");
    // A regular file stands where a folder is needed, so the log root cannot be made, even by
    // root. Write reports nothing, so the test checks that it neither throws nor alters that file.
    CLogger logger(dir / "notafolder/Tabulo", clock.clock());
    logger.Write("M", "a.cpp", 1, L"lost", LOG_ERROR);
    logger.Write("M", "a.cpp", 1, L"lost", LOG_USER);
    EXPECT_EQ(ReadFile(dir / "notafolder"), "x");
}

TEST_F(LoggerTest, DayFolderRemovedWhileRunningIsMadeAgain) {
    CLogger logger(exe, clock.clock());
    // Removed after the constructor made it and before a file is open, so the first line has to
    // create the folder as well.
    std::filesystem::remove_all(day);
    logger.Write("M", "a.cpp", 1, L"back", LOG_USER);
    EXPECT_EQ(Files(day).size(), 1u);
}

TEST_F(LoggerTest, LinesOfManyThreadsNeverInterleave) {
    CLogger logger(exe, clock.clock());
    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::wstring msg = std::wstring(100, static_cast<wchar_t>(L'a' + t));
            for (int i = 0; i < kLines; ++i) {
                // Odd lines go to USER and even ones to ERROR, 100 of each per thread. Error lines
                // also go to DEBUG, so each file checked below gets 4 * 200 / 2 = 400.
                logger.Write("M", "t.cpp", i, msg, i % 2 ? LOG_USER : LOG_ERROR);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // The back-reference asks for 99 more of the first letter, so a message mixing two threads'
    // letters does not match.
    const std::regex line(
        R"(\[2014\.12\.03 06:17:03\] \[(USER|ERROR)\] \[M\]  "([a-d])\2{99}"  \[t\.cpp:\d+\])");
    for (const char* f :
         {"USER20141203061703.txt", "ERROR20141203061703.txt", "DEBUG20141203061703.txt"}) {
        std::istringstream in(ReadFile(day + f));
        int count = 0;
        for (std::string l; std::getline(in, l); ++count) {
            ASSERT_TRUE(std::regex_match(l, line)) << f << ": " << l;
        }
        EXPECT_EQ(count, kThreads * kLines / 2) << f;
    }
}

TEST_F(LoggerTest, HeldLinesAreWrittenWholeAndInOrderWhenFlushed) {
    CLogger logger(exe, clock.clock());
    const std::string user = day + "USER20141203061703.txt";
    const std::string error = day + "ERROR20141203061703.txt";
    CLogger::HoldLines();
    logger.Write("M", "t.cpp", 1, std::string_view("first"), LOG_USER);
    logger.Write("M", "t.cpp", 2, std::string_view("broken"), LOG_ERROR);
    CLogger::HoldLines();  // holds nest: the inner release writes nothing
    logger.Write("M", "t.cpp", 3, std::string_view("second"), LOG_USER);
    CLogger::ReleaseLines();
    EXPECT_FALSE(std::filesystem::exists(user));
    EXPECT_FALSE(std::filesystem::exists(error));
    // Writes what is held while the outer hold goes on; had the inner release ended it, the files
    // would have existed above.
    CLogger::FlushHeldLines();
    EXPECT_EQ(ReadFile(user),
              "[2014.12.03 06:17:03] [USER] [M]  \"first\"  [t.cpp:1]\n"
              "[2014.12.03 06:17:03] [USER] [M]  \"second\"  [t.cpp:3]\n");
    EXPECT_EQ(ReadFile(error), "[2014.12.03 06:17:03] [ERROR] [M]  \"broken\"  [t.cpp:2]\n");
    EXPECT_EQ(ReadFile(day + "DEBUG20141203061703.txt"), ReadFile(error));

    // Held lines that reach the limit are written at once, whole.
    const std::string message(1000, 'x');
    std::size_t before = ReadFile(user).size();
    // A line here has 1048 bytes, so the 63rd brings the held text to 66024, past the limit of
    // 65536, and writes it; the other 37 wait for the release.
    for (int i = 0; i < 100; ++i) {
        logger.Write("M", "t.cpp", 4, std::string_view(message), LOG_USER);
    }
    std::string written = ReadFile(user).substr(before);
    EXPECT_GE(written.size(), CLogger::kHeldLimit);
    EXPECT_EQ(written.back(), '\n');
    CLogger::ReleaseLines();  // the outer hold ends: the rest is written
    const std::string one = "[2014.12.03 06:17:03] [USER] [M]  \"" + message + "\"  [t.cpp:4]\n";
    std::string all;
    for (int i = 0; i < 100; ++i) {
        all += one;
    }
    EXPECT_EQ(ReadFile(user).substr(before), all);

    // No hold: a line is in its file when the call returns.
    logger.Write("M", "t.cpp", 5, std::string_view("at once"), LOG_USER);
    EXPECT_NE(ReadFile(user).find("\"at once\""), std::string::npos);
}

TEST_F(LoggerTest, HeldLinesOfManyThreadsNeverInterleaveAndNoneIsLost) {
    CLogger logger(exe, clock.clock());
    constexpr int kThreads = 4, kRounds = 50, kPerRound = 7;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::string msg(100, static_cast<char>('a' + t));
            CLogger::HoldLines();
            for (int r = 0; r < kRounds; ++r) {
                for (int i = 0; i < kPerRound; ++i) {
                    // The line number doubles as a sequence number, 0 to 349 in each thread, for
                    // the order check below.
                    logger.Write("M", "t.cpp", r * kPerRound + i, std::string_view(msg), LOG_USER);
                }
                CLogger::FlushHeldLines();
            }
            CLogger::ReleaseLines();
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    const std::regex line(
        R"(\[2014\.12\.03 06:17:03\] \[USER\] \[M\]  "([a-d])\1{99}"  \[t\.cpp:(\d+)\])");
    std::istringstream in(ReadFile(day + "USER20141203061703.txt"));
    int next[kThreads] = {};
    int count = 0;
    for (std::string l; std::getline(in, l); ++count) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        int t = m[1].str()[0] - 'a';
        // `next[t]` is the number due from thread t: a lost, repeated or swapped line breaks the
        // match. A line missing at the end shows in the count, 4 * 50 * 7 = 1400.
        EXPECT_EQ(std::stoi(m[2].str()), next[t]++)
            << "thread " << t << "'s lines keep their order";
    }
    EXPECT_EQ(count, kThreads * kRounds * kPerRound);
}

}  // namespace
}  // namespace chronicle
