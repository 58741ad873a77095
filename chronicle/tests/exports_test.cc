// The exported calls, through a real program whose log root is a temporary
// folder: the logger is made when the library is loaded.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/profile.h"
#include "testsupport/temp_dir.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

// Runs a copy of the probe program placed in `dir` under `name`.
// `probe` names the environment variable that holds the program's path.
int RunProbe(const TempDir& dir, const std::vector<std::string>& args,
             const std::vector<std::string>& env = {}, const char* probe = "CHRONICLE_PROBE") {
    std::string exe = dir / "Tabulo";
    // Later calls on the same folder reuse the copy, since copy_file fails on an existing target;
    // `probe` therefore counts just in the first call for a `dir`.
    if (!std::filesystem::exists(exe)) {
        std::filesystem::copy_file(std::getenv(probe), exe);
    }
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto& e : env) {
            // putenv stores the pointer itself, so the strings must live until execv; the change
            // stays in the child, not in the test process.
            putenv(const_cast<char*>(e.c_str()));
        }
        std::vector<char*> argv{exe.data()};
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        // Reached when execv fails. _exit ends the child without running the test program's exit
        // handlers or flushing its copied output buffers, and 127 makes the caller's check for 0
        // fail.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Today() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return buf;
}

// Lists each entry under `root` as "path:size", or "path:dir" for a folder, so a file that
// appears, vanishes or grows changes the result. Sorted because directory iteration has no set
// order.
std::vector<std::string> Tree(const std::string& root) {
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        entries.push_back(e.path().string() + ":" +
                          (e.is_regular_file() ? std::to_string(e.file_size()) : "dir"));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST(Exports, LoadCreatesFoldersAndLinesLandBesideTheExecutable) {
    TempDir dir;
    ASSERT_EQ(RunProbe(dir, {}), 0);
    std::string day = dir / ("Tabulo_LOG/" + Today() + "/");
    EXPECT_TRUE(std::filesystem::is_directory(day));

    // The first run had no arguments, so loading alone made the folder; this one logs a narrow and
    // a wide line. 11 and 16 in the expected text are numbers the probe passes, not real source
    // lines.
    ASSERT_EQ(RunProbe(dir, {"u:count 5", "E:wide \xE4\xB8\xAD"}), 0);
    std::string profile = dir / "Tabulo_LOG/Profile.ini";
    std::string user = platform::ReadProfileString(profile, "PATH", "USER");
    std::string error = platform::ReadProfileString(profile, "PATH", "ERROR");
    ASSERT_FALSE(user.empty());
    EXPECT_NE(ReadFile(day + user).find("[USER] [Probe]  \"count 5\"  [probe.cc:11]\n"),
              std::string::npos);
    EXPECT_NE(ReadFile(day + error).find("[ERROR] [Probe]  \"wide \xE4\xB8\xAD\"  [probe.cc:16]\n"),
              std::string::npos);
}

TEST(Exports, AProgramCanHaveItsFoldersMadeByTheFirstLine) {
    // The same probe, exporting the symbol that defers the start.
    TempDir dir;
    // Neither loading nor warn and debug lines may make a folder: the tree must still hold just
    // the copied program.
    ASSERT_EQ(RunProbe(dir, {}, {}, "CHRONICLE_PROBE_FIRST_LINE"), 0);
    ASSERT_EQ(RunProbe(dir, {"w:x", "d:y"}, {}, "CHRONICLE_PROBE_FIRST_LINE"), 0);
    EXPECT_EQ(Tree(dir.path()),
              std::vector<std::string>{dir / "Tabulo:" +
                                       std::to_string(std::filesystem::file_size(dir / "Tabulo"))});

    ASSERT_EQ(RunProbe(dir, {"u:first"}, {}, "CHRONICLE_PROBE_FIRST_LINE"), 0);
    std::string day = dir / ("Tabulo_LOG/" + Today() + "/");
    std::string user = platform::ReadProfileString(dir / "Tabulo_LOG/Profile.ini", "PATH", "USER");
    ASSERT_FALSE(user.empty());
    EXPECT_NE(ReadFile(day + user).find("[USER] [Probe]  \"first\"  [probe.cc:11]\n"),
              std::string::npos);
}

TEST(Exports, LongMessagesAreCutAtTheFormatBuffer) {
    TempDir dir;
    const std::string longText(3000, 'n');
    ASSERT_EQ(RunProbe(dir, {"u:" + longText, "U:" + std::string(3000, 'w')}), 0);
    std::string day = dir / ("Tabulo_LOG/" + Today() + "/");
    std::string user = platform::ReadProfileString(dir / "Tabulo_LOG/Profile.ini", "PATH", "USER");
    std::string content = ReadFile(day + user);
    // The quotes on both sides pin the cut at exactly 1023 of the 3000 characters, and the text
    // after them shows that the rest of the line still follows.
    EXPECT_NE(content.find("\"" + std::string(1023, 'n') + "\"  [probe.cc:11]"), std::string::npos);
    EXPECT_NE(content.find("\"" + std::string(1023, 'w') + "\"  [probe.cc:15]"), std::string::npos);
}

TEST(Exports, WarnAndDebugTouchNothing) {
    TempDir dir;
    ASSERT_EQ(RunProbe(dir, {"u:seed"}), 0);
    // The seed line makes the folders, a user file and the profile first, so the comparison also
    // catches a line appended to them.
    auto before = Tree(dir / "Tabulo_LOG");
    ASSERT_EQ(RunProbe(dir, {"w:x", "d:y", "W:z", "D:q"}), 0);
    EXPECT_EQ(Tree(dir / "Tabulo_LOG"), before);
}

TEST(Exports, LinesAreWrittenInTheConfiguredCodePage) {
    TempDir dir;
    // The argument is UTF-8 whatever the setting, since the probe decodes it itself; CP936 applies
    // to the file, where the two characters take the bytes D6 D0 CE C4.
    ASSERT_EQ(RunProbe(dir, {"U:\xE4\xB8\xAD\xE6\x96\x87"}, {"TABULO_CODEPAGE=CP936"}), 0);
    std::string day = dir / ("Tabulo_LOG/" + Today() + "/");
    std::string user = platform::ReadProfileString(dir / "Tabulo_LOG/Profile.ini", "PATH", "USER");
    EXPECT_NE(ReadFile(day + user).find("\"\xD6\xD0\xCE\xC4\""), std::string::npos);
}

}  // namespace
