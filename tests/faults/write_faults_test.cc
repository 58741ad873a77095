// Fails the Nth write of an operation until none is left to fail. After each
// run the files hold either the old state or the new one, never a part of a
// write, and the next operation without faults succeeds.
#include <cerrno>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "logger.h"
#include "platform/fd.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "testsupport/temp_dir.h"
#include "testsupport/write_faults.h"
#include "toolbelt/Toolbelt.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

using Fault = testsupport::WriteFault;
using testsupport::ForEachWriteFault;
using testsupport::kWriteFaults;

// Each run tries to change Volume to its own value, 60 + n, so a stale result cannot pass for a
// new one: the start value is 50, and run 1 writes 61. Boy is never rewritten and shows whether
// the rest of the file survives.
TEST(WriteFaults, ProfileWriteKeepsTheOldFileOrWritesTheNewOneWhole) {
    for (const Fault& fault : kWriteFaults) {
        TempDir dir;
        const std::string file = dir / "SystemConfig.ini";
        ASSERT_TRUE(platform::WriteProfileValue(file, "Speeker", "Volume", "50"));
        ASSERT_TRUE(platform::WriteProfileValue(file, "Speeker", "Boy", "en+m3"));
        // Taken once per fault kind, so the comparison below holds only as long as no failing run
        // follows one that succeeded.
        const std::string before = ReadFile(file);

        int faulted = ForEachWriteFault(
            fault,
            [&](long n) {
                return platform::WriteProfileValue(file, "Speeker", "Volume",
                                                   std::to_string(60 + n));
            },
            [&](long n, bool ok) {
                std::string volume = platform::ReadProfileString(file, "Speeker", "Volume");
                EXPECT_EQ(platform::ReadProfileString(file, "Speeker", "Boy"), "en+m3");
                if (ok) {
                    EXPECT_EQ(volume, std::to_string(60 + n));
                } else {
                    EXPECT_EQ(ReadFile(file), before) << "a failed write changed the file";
                }
            });
        // Without this the test would pass with no fault ever fired, since the checks above would
        // then see only successful writes.
        EXPECT_GE(faulted, 1) << "the profile write never reached WriteAll";
        size_t entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) {
            ++entries;
        }
        // The one entry is SystemConfig.ini itself; a leftover from any of the runs would make it
        // two.
        EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
    }
}

TEST(WriteFaults, ReachTheWritesOfEveryLibraryInTheProcess) {
    // Toolbelt is a shared library with its own copy of the platform layer.
    TempDir dir;
    const std::wstring file = platform::FromUtf8(dir / "a.ini");
    platform::testing::FailNthWrite(1, ENOSPC, false);
    EXPECT_EQ(TavelUtil::FS::WriteProfileStringW(L"S", L"k", L"v", file), 0);
    // Shows that the 0 above came from the injected ENOSPC and not from some other failure. The
    // fault is set from the test program while the write happens inside Toolbelt.
    EXPECT_TRUE(platform::testing::WriteFaultFired());
    platform::testing::ClearWriteFaults();
    EXPECT_NE(TavelUtil::FS::WriteProfileStringW(L"S", L"k", L"v", file), 0);
}

TEST(WriteFaults, LogLineIsWrittenWholeOrNotAtAllAndLaterLinesArrive) {
    const std::regex whole_line(
        R"(\[\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d\] \[USER\] \[Faults\]  "line \d+"  \[f\.cc:1\])");
    for (const Fault& fault : kWriteFaults) {
        TempDir dir;
        chronicle::CLogger logger(dir / "Tabulo.exe", [] { return std::time(nullptr); });
        logger.Write("Faults", "f.cc", 1, L"line 0", LOG_USER);
        int faulted = ForEachWriteFault(
            fault,
            [&](long n) {
                logger.Write("Faults", "f.cc", 1, (L"line " + std::to_wstring(n)).c_str(),
                             LOG_USER);
                return true;  // the log call reports nothing; the file shows it
            },
            [&](long, bool) {});
        EXPECT_GE(faulted, 1) << "the log line never reached WriteAll";
        logger.Write("Faults", "f.cc", 1, L"line 999", LOG_USER);

        std::string content;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
            // A prefix test: rfind with position 0 can match only at the start of the name.
            if (e.path().filename().string().rfind("USER", 0) == 0) {
                content += ReadFile(e.path().string());
            }
        }
        std::istringstream lines(content);
        std::string line;
        int count = 0;
        bool last_seen = false;
        while (std::getline(lines, line)) {
            // regex_match must cover the entire line, so a fragment with the next line stuck to it
            // fails as well as a line cut short.
            EXPECT_TRUE(std::regex_match(line, whole_line)) << "part of a line: " << line;
            last_seen = last_seen || line.find("\"line 999\"") != std::string::npos;
            ++count;
        }
        EXPECT_TRUE(last_seen) << "a line after the faults was lost";
        EXPECT_GE(count, 2);
    }
}

}  // namespace
