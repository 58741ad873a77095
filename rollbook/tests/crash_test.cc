// Crash safety: a classroom session in a child process is killed with SIGKILL
// at many different moments (during its start and recovery too); each next
// start must open the store, and everything the store had confirmed before a
// kill must be there (the child's journal says what). The run is seeded and
// repeatable: TABULO_CRASH_ROUNDS sets the number of kills (12 by default),
// TABULO_CRASH_SEED the seed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

unsigned long Setting(const char* name, unsigned long fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtoul(value, nullptr, 10) : fallback;
}

pid_t Spawn(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Exit code of a child that ended, or -signal.
int Status(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// The lines of the journal from byte `from` on.
std::vector<std::string> LinesFrom(const std::string& path, std::size_t from) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!in.eof()) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::size_t SizeOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<std::size_t>(in.tellg()) : 0;
}

std::string Tail(const std::string& path) {
    std::vector<std::string> lines = LinesFrom(path, 0);
    std::ostringstream out;
    for (std::size_t i = lines.size() > 12 ? lines.size() - 12 : 0; i < lines.size(); ++i) {
        out << "  " << lines[i] << "\n";
    }
    return out.str();
}

TEST(CrashTest, EveryConfirmedChangeSurvivesAKillAtAnyMoment) {
    const unsigned long rounds = Setting("TABULO_CRASH_ROUNDS", 12);
    const unsigned long seed = Setting("TABULO_CRASH_SEED", 15);
    std::mt19937 random(static_cast<unsigned>(seed));
    testsupport::TempDir home;
    const std::string journal = home / "journal";
    const std::string child = CRASH_CHILD;

    int status = 0;
    pid_t pid = Spawn({child, "create", home.path()});
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(Status(status), 0) << "the store could not be created";

    for (unsigned long round = 0; round < rounds; ++round) {
        std::size_t start = SizeOf(journal);
        pid = Spawn({child, "session", home.path(), journal, std::to_string(seed * 1000 + round)});
        ASSERT_GT(pid, 0);
        // One kill in five hits the start (and with it any recovery); the
        // others come after a chosen number of confirmed changes, at a random
        // moment within the next change.
        bool early = random() % 5 == 0;
        auto earlyKill = std::chrono::milliseconds(random() % 1500);
        std::size_t changes = 1 + random() % 40;
        auto jitter = std::chrono::microseconds(random() % 3000);
        auto began = Clock::now();
        bool ended = false;
        std::string verdict;
        for (;;) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                break;
            }
            if (early && Clock::now() - began >= earlyKill) {
                break;
            }
            std::vector<std::string> lines = LinesFrom(journal, start);
            std::size_t confirmed = 0;
            for (const std::string& line : lines) {
                if (line.rfind("V ", 0) == 0) {
                    verdict = line;
                } else if (line == "D" || line.rfind("S ", 0) == 0) {
                    ++confirmed;
                }
            }
            if (!early && confirmed >= changes) {
                std::this_thread::sleep_for(jitter);
                break;
            }
            if (Clock::now() - began > std::chrono::seconds(120)) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                FAIL() << "round " << round << ": the session made no progress\n" << Tail(journal);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        if (!ended) {
            kill(pid, SIGKILL);
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
        }
        if (verdict.empty()) {
            // Killed before the check: the next start checks the same.
            for (const std::string& line : LinesFrom(journal, start)) {
                if (line.rfind("V ", 0) == 0) {
                    verdict = line;
                }
            }
        }
        ASSERT_TRUE(!ended || Status(status) == 0)
            << "round " << round << ": the session ended by itself with " << Status(status) << "\n"
            << Tail(journal);
        ASSERT_TRUE(verdict.empty() || verdict == "V ok")
            << "round " << round << " (after the kill of round " << round - 1 << "): " << verdict
            << "\n"
            << Tail(journal);
    }
    pid = Spawn({child, "verify", home.path(), journal});
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(Status(status), 0) << "the last check failed\n" << Tail(journal);
}

// Statements that make a table's data file anew, then a kill: the store
// must start again (its tables share the system tablespace).
TEST(CrashTest, StoreStartsAfterAKillThatFollowsDataFileChanges) {
    testsupport::TempDir home;
    int status = 0;
    for (std::vector<std::string> args : {std::vector<std::string>{"create", home.path()},
                                          {"ddl", home.path()},
                                          {"verify", home.path(), home / "journal"}}) {
        args.insert(args.begin(), CRASH_CHILD);
        pid_t pid = Spawn(args);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        int expected = args[1] == "ddl" ? -SIGKILL : 0;
        ASSERT_EQ(Status(status), expected) << args[1] << "\n" << Tail(home / "journal");
    }
}

// Init re-keys the results and attendance of an older store; a kill at any
// moment of that must leave a store that starts (re-keyed or not yet) and
// holds every change confirmed before.
TEST(CrashTest, StoreStartsAfterAKillWhileItsEntriesAreRekeyed) {
    const unsigned long seed = Setting("TABULO_CRASH_SEED", 15);
    std::mt19937 random(static_cast<unsigned>(seed));
    testsupport::TempDir home;
    const std::string journal = home / "journal";
    const std::string child = CRASH_CHILD;
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), child);
        int status = 0;
        pid_t pid = Spawn(args);
        return waitpid(pid, &status, 0) == pid ? Status(status) : -1000;
    };
    ASSERT_EQ(run({"create", home.path()}), 0);
    // A session's worth of confirmed changes to look for.
    int status = 0;
    pid_t pid = Spawn({child, "session", home.path(), journal, std::to_string(seed)});
    while (LinesFrom(journal, 0).size() < 60 && waitpid(pid, &status, WNOHANG) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);

    for (int round = 0; round < 6; ++round) {
        ASSERT_EQ(run({"oldkeys", home.path()}), 0) << "round " << round << "\n" << Tail(journal);
        std::size_t start = SizeOf(journal);
        auto began = Clock::now();
        pid = Spawn({child, "verify", home.path(), journal});
        auto killAt = std::chrono::milliseconds(200 + random() % 2500);
        bool ended = false;
        while (Clock::now() - began < killAt) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        for (const std::string& line : LinesFrom(journal, start)) {
            ASSERT_TRUE(line.rfind("V ", 0) != 0 || line == "V ok")
                << "round " << round << ": " << line << "\n"
                << Tail(journal);
        }
    }
    EXPECT_EQ(run({"verify", home.path(), journal}), 0) << Tail(journal);
}

}  // namespace
