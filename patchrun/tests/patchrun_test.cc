// Runs the built patchrun from a temporary update package, with a setup
// program written by the test and a temporary registry file.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::Registry;
using platform::RegistryRoot;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr const char* kKey = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\Tabulo.exe)";
// The same key as kKey, written as a section heading of the registry file; the two must name the
// same path, since tests write through one and look up through the other.
constexpr const char* kSection =
    R"([HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\Tabulo.exe])";
// Repeats kSetupProgram from launcher.h. If the two differ, the tests write a setup program that
// patchrun does not start.
constexpr const char* kSetup = "OrvaneSetupR02B051.8.exe";

// The names in a folder.
std::set<std::string> Entries(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    // With the error_code, a folder that cannot be opened gives an empty set instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

mode_t ModeOf(const std::string& path) {
    // Zeroed first, so that a failed stat yields mode 0 rather than a random value.
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Each test works in its own temporary folder and drives the real executable. Tests arrange
// package_, installed_ and registry_ first, then call Run, which hands registry_ to the process
// and leaves what it printed in stdout_ and stderr_ until the next Run replaces it.
class Patchrun : public ::testing::Test {
  protected:
    // An update package: the built program and a fresh Tabulo.exe; an
    // installed folder with an old one; a registry naming that folder.
    void SetUp() override {
        // Noted before the test runs, so that TearDown objects only to a host that appeared at the
        // root during it, not to one the machine already had.
        rootHostExisted_ = fs::exists("/Tabulo.exe");
        MakePackage("update");
        installed_ = root_ / "installed/";
        fs::create_directories(installed_);
        WriteFile(installed_ + "Tabulo.exe", "old host");
        registry_ = root_ / "registry.ini";
        SetPath(installed_);
        // Patchrun's own folder is that of its executable, never TABULO_HOME.
        fs::create_directories(root_ / "home");
        WriteFile(root_ / "home/Tabulo.exe", "wrong host");
    }

    void TearDown() override {
        if (!rootHostExisted_) {
            EXPECT_FALSE(fs::exists("/Tabulo.exe")) << "a host was copied to the root folder";
        }
    }

    // Makes `name` the current package: later calls of WriteSetup and Run use the new package_. It
    // may be called again with the same name, as the copy overwrites the program that is there.
    // The default setup program just succeeds.
    void MakePackage(const std::string& name) {
        package_ = root_ / (name + "/");
        fs::create_directories(package_);
        fs::copy_file(PATCHRUN_PATH, package_ + "patchrun", fs::copy_options::overwrite_existing);
        WriteFile(package_ + "Tabulo.exe", "new host");
        chmod((package_ + "Tabulo.exe").c_str(), 0755);
        WriteSetup("#!/bin/sh\nexit 0\n");
    }

    void SetRegistry(const std::string& content) { WriteFile(registry_, content); }
    void SetPath(const std::string& path) {
        SetRegistry(std::string(kSection) + "\nPath=" + path + "\n");
    }

    // The mode is set explicitly after the write, so it holds whether the file is new or already
    // existed, and whatever the umask is.
    void WriteSetup(const std::string& content, mode_t mode = 0755) {
        WriteFile(package_ + kSetup, content);
        chmod((package_ + kSetup).c_str(), mode);
    }

    // Runs patchrun with the root as current folder; its standard error goes
    // to stderr_. A file size limit stands in for a full disk. The exit
    // code, or -1 when it did not exit normally.
    int Run(rlim_t fileSizeLimit = RLIM_INFINITY, std::vector<std::string> args = {}) {
        // The two variables are dropped from the inherited environment and set anew below, so a
        // value in the tester's shell cannot lead patchrun to a real registry. The counts 16 and
        // 12 include the '=' sign, so a longer variable name with the same beginning is kept.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "TABULO_REGISTRY=", 16) != 0 &&
                std::strncmp(*e, "TABULO_HOME=", 12) != 0) {
                env.emplace_back(*e);
            }
        }
        env.push_back("TABULO_REGISTRY=" + registry_);
        env.push_back("TABULO_HOME=" + (root_ / "home"));
        // These pointers refer into the strings of env, so env must not grow or change from here
        // until execve. The same goes for program and args, which argv points into.
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::string program = package_ + "patchrun";
        std::string errFile = root_ / "stderr.txt";
        std::vector<char*> argv{program.data()};
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::string outFile = root_ / "stdout.txt";

        pid_t pid = fork();
        // The child leaves only through execve or _exit, so it neither runs the test program's
        // exit handlers nor flushes its buffers a second time. 126 means the redirection or chdir
        // failed, 127 that patchrun could not be started; a test expecting 0 fails on both.
        if (pid == 0) {
            int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || out < 0 || dup2(fd, 2) < 0 || dup2(out, 1) < 0 ||
                chdir(root_.path().c_str()) != 0) {
                _exit(126);
            }
            if (fileSizeLimit != RLIM_INFINITY) {
                // An ignored signal stays ignored across execve, so patchrun sees write fail with
                // EFBIG instead of being killed by SIGXFSZ.
                signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail instead
                rlimit limit{fileSizeLimit, fileSizeLimit};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) {
            return -1;
        }
        stderr_ = ReadFile(errFile);
        stdout_ = ReadFile(outFile);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    TempDir root_;
    std::string package_, installed_, registry_, stderr_, stdout_;
    bool rootHostExisted_ = false;
};

TEST_F(Patchrun, OptionsAreReadBeforeAnythingIsDone) {
    // --help and --version print and exit 0; anything else is a usage error
    // with exit 2. None of them runs the setup program or copies the host.
    const std::string marker = root_ / "setup-ran";
    WriteSetup("#!/bin/sh\ntouch '" + marker + "'\n");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out_starts, err;
    } cases[] = {
        {{"--help"}, 0, "usage: patchrun", ""},
        {{"--version"}, 0, "patchrun ", ""},
        {{"--bogus"}, 2, "", "patchrun: unknown option --bogus\ntry 'patchrun --help'\n"},
        {{"extra"}, 2, "", "patchrun: unexpected argument 'extra'\ntry 'patchrun --help'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(Run(RLIM_INFINITY, c.args), c.code);
        // rfind with position 0 tests for a prefix. The empty prefix of the two usage errors
        // matches any output, so those rows rest on the exit code and stderr_.
        EXPECT_EQ(stdout_.rfind(c.out_starts, 0), 0u) << stdout_;
        EXPECT_EQ(stderr_, c.err);
        EXPECT_FALSE(fs::exists(marker)) << "the setup program ran";
        EXPECT_EQ(ReadFile(installed_ + "Tabulo.exe"), "old host");
    }
}

TEST_F(Patchrun, SetupRunsToItsEndBeforeTheCopy) {
    // Folder names a shell would split or expand: without a shell, none of
    // them can start another program or run a command.
    for (std::string name :
         {"update", "update package 2026", "it's \"quoted\"; $(touch pwned) & `touch pwned2` *"}) {
        SCOPED_TRACE(name);
        MakePackage(name);
        // The round before left "new host" here; without the reset, a copy that did not happen
        // would go unnoticed.
        WriteFile(installed_ + "Tabulo.exe", "old host");
        const std::string root = root_.path();
        // The pause gives a launcher that does not wait time to copy too early; the script would
        // then save "new host" as seen-by-setup. The last command records the argument count and
        // the script's own path, which must come out as "0" and the full path.
        WriteSetup("#!/bin/sh\nsleep 0.3\ncp '" + root + "installed/Tabulo.exe' '" + root +
                   "seen-by-setup'\nprintf '%s\\n%s' \"$#\" \"$0\" > '" + root + "setup-args'\n");

        ASSERT_EQ(Run(), 0);
        // Patchrun returned after the setup program ended, with no arguments
        // beyond its own full path, and copied only after it.
        EXPECT_EQ(ReadFile(root_ / "setup-args"), "0\n" + package_ + kSetup);
        EXPECT_EQ(ReadFile(root_ / "seen-by-setup"), "old host");
        EXPECT_EQ(ReadFile(installed_ + "Tabulo.exe"), "new host");
        EXPECT_EQ(stderr_, "");
        // Removed so that the next round cannot pass on the files of this one.
        fs::remove(root_ / "setup-args");
        fs::remove(root_ / "seen-by-setup");
    }
    // patchrun runs with the root as its current folder, so a command expanded from the folder
    // name would have created its file here.
    EXPECT_FALSE(fs::exists(root_ / "pwned"));
    EXPECT_FALSE(fs::exists(root_ / "pwned2"));
}

TEST_F(Patchrun, SetupProblemsDoNotStopTheCopy) {
    // startFails separates a program that could not be started from one that ran and ended badly.
    // Exit status 5 or death by a signal still gives RunAndWait a value, so no "cannot start" is
    // printed. The Windows program needs its length of 8 spelled out, because the text contains
    // zero bytes.
    struct Case {
        const char* what;
        std::optional<std::string> setup;
        mode_t mode;
        bool startFails;
    } cases[] = {
        {"missing", std::nullopt, 0755, true},
        {"not executable", "#!/bin/sh\nexit 0\n", 0644, true},
        {"a Windows program", std::string("MZ\x90\0\3\0\0\0", 8), 0755, true},
        {"fails", "#!/bin/sh\nexit 5\n", 0755, false},
        {"killed", "#!/bin/sh\nkill -9 $$\n", 0755, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Takes away the default program from SetUp, which the "missing" row would otherwise find
        // and run.
        fs::remove(package_ + kSetup);
        if (c.setup) {
            WriteSetup(*c.setup, c.mode);
        }
        WriteFile(installed_ + "Tabulo.exe", "old host");
        ASSERT_EQ(Run(), 0);
        EXPECT_EQ(ReadFile(installed_ + "Tabulo.exe"), "new host");
        EXPECT_EQ(stderr_.find("cannot start") != std::string::npos, c.startFails) << stderr_;
    }
}

TEST_F(Patchrun, AbsentKeyIsCreatedAndNothingCopied) {
    // The first row names a file in folders that do not exist yet, so creating the key has to
    // create them as well. The second has a registry file whose unrelated content must survive.
    struct Case {
        const char* what;
        std::string registry;
        std::optional<std::string> content;
    } cases[] = {
        {"no registry file yet", root_ / "etc/tabulo/registry.ini", std::nullopt},
        {"other keys only", root_ / "other.ini", "[HKEY_CURRENT_USER\\Software\\Other]\nx=1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        registry_ = c.registry;
        if (c.content) {
            SetRegistry(*c.content);
        }
        // With the old host gone, an empty folder afterwards proves that nothing was copied.
        fs::remove(installed_ + "Tabulo.exe");

        ASSERT_EQ(Run(), 0);
        // Opened only after patchrun has ended, so the checks see what reached the file.
        Registry reg(registry_);
        EXPECT_TRUE(reg.KeyExists(RegistryRoot::LocalMachine, kKey));
        // nullopt, not an empty string: the key is created without a "Path" value.
        EXPECT_EQ(reg.ReadString(RegistryRoot::LocalMachine, kKey, "Path"), std::nullopt);
        EXPECT_NE(ReadFile(registry_).find(kSection), std::string::npos);
        if (c.content) {
            EXPECT_EQ(reg.ReadString(RegistryRoot::CurrentUser, "Software\\Other", "x"), "1");
        }
        EXPECT_EQ(Entries(installed_), std::set<std::string>{});
        EXPECT_NE(stderr_.find("not copied"), std::string::npos) << stderr_;
    }
}

TEST_F(Patchrun, NoUsableInstalledFolderCopiesNothing) {
    // This file serves two rows: as an installed folder in which no temporary file can be created,
    // and as the parent of a registry file that therefore cannot be written. Its content must be
    // unchanged at the end.
    WriteFile(root_ / "a-file", "x");
    // The rows stop at different steps. Without a usable "Path" TargetFile gets an empty string;
    // the relative and the Windows path do not begin with '/'; the missing folder and the plain
    // file get as far as CopyReplacing, where mkostemp fails; the last row fails in CreateKey. The
    // relative path "installed" would reach the real installed folder from the current folder of
    // the run, so accepting it would show up as a copied host.
    struct Case {
        const char* what;
        std::string registryText;
        std::string registryFile;
    } cases[] = {
        {"key without Path", std::string(kSection) + "\nOther=1\n", "registry.ini"},
        {"empty Path", std::string(kSection) + "\nPath=\n", "registry.ini"},
        {"relative Path", std::string(kSection) + "\nPath=installed\n", "registry.ini"},
        {"Windows Path", std::string(kSection) + "\nPath=C:\\Program Files\\Tabulo\n",
         "registry.ini"},
        {"missing folder", std::string(kSection) + "\nPath=" + (root_ / "gone") + "\n",
         "registry.ini"},
        {"Path is a file", std::string(kSection) + "\nPath=" + (root_ / "a-file") + "\n",
         "registry.ini"},
        {"registry cannot be written", "", "a-file/registry.ini"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        registry_ = root_ / c.registryFile;
        // An empty text means that the row writes no registry file; in the last row the write
        // could not succeed.
        if (!c.registryText.empty()) {
            SetRegistry(c.registryText);
        }
        fs::remove(installed_ + "Tabulo.exe");

        ASSERT_EQ(Run(), 0);
        EXPECT_EQ(Entries(installed_), std::set<std::string>{});
        EXPECT_EQ(ReadFile(root_ / "a-file"), "x");
        EXPECT_NE(stderr_, "");
    }
}

TEST_F(Patchrun, ReplacesTheInstalledHostKeepingItsPermissions) {
    // Only root may give a file to another user, so the owner is set and checked only then.
    const bool root = geteuid() == 0;
    // 0751 differs from the old modes in the table, so the result tells whether the mode came from
    // the old host or from the package.
    chmod((package_ + "Tabulo.exe").c_str(), 0751);
    struct Case {
        const char* what;
        std::string folder;
        std::string registryText;  // with @ for the folder
        std::optional<mode_t> oldMode;
        mode_t wantMode;
    } cases[] = {
        {"plain", "installed/", std::string(kSection) + "\nPath=@\n", 0750, 0750},
        {"spaces, quotes and letter case", "Program Files/Tabulo Board/",
         R"([hkey_local_machine\software\microsoft\windows\currentversion\app paths\tabulo.exe])"
         "\r\npath = \"@\"\r\n",
         0700, 0700},
        {"without a trailing slash", "installed", std::string(kSection) + "\nPath=@\n", 0755, 0755},
        {"no host installed yet", "fresh/", std::string(kSection) + "\nPath=@\n", std::nullopt,
         0751},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = root_ / c.folder;
        fs::create_directories(folder);
        const std::string target =
            root_ / (c.folder + (c.folder.back() == '/' ? "" : "/")) + "Tabulo.exe";
        // The rows "installed/" and "installed" mean the same folder, so a host from an earlier
        // row has to go first.
        fs::remove(target);
        if (c.oldMode) {
            // Longer than "new host", so that writing over the old bytes without cutting the file
            // would leave a visible tail.
            WriteFile(target, "old host, longer than the new one");
            chmod(target.c_str(), *c.oldMode);
            if (root) {
                ASSERT_EQ(chown(target.c_str(), 1234, 4321), 0);
            }
        }
        std::string text = c.registryText;
        // The folder goes in exactly as the row spells it, with or without its trailing slash,
        // while the target above adds the slash itself.
        text.replace(text.find('@'), 1, folder);
        SetRegistry(text);

        ASSERT_EQ(Run(), 0);
        EXPECT_EQ(ReadFile(target), "new host");
        EXPECT_EQ(ModeOf(target), c.wantMode);
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        if (root && c.oldMode) {
            EXPECT_EQ(st.st_uid, 1234u);
            EXPECT_EQ(st.st_gid, 4321u);
        }
        // Nothing else is left in the folder (no temporary copy).
        EXPECT_EQ(Entries(std::string(fs::path(target).parent_path())),
                  std::set<std::string>{"Tabulo.exe"});
        EXPECT_EQ(stderr_, "");
    }
}

TEST_F(Patchrun, NothingUsableToCopyLeavesTheInstalledHostAlone) {
    // Both rows fail before a temporary file is made: open finds no file in the first, while in
    // the second open succeeds on the folder and the regular file check refuses it.
    struct Case {
        const char* what;
        void (*prepare)(const std::string& package);
    } cases[] = {
        {"no Tabulo.exe in the package",
         [](const std::string& package) { fs::remove(package + "Tabulo.exe"); }},
        {"Tabulo.exe is a folder",
         [](const std::string& package) {
             fs::remove(package + "Tabulo.exe");
             fs::create_directory(package + "Tabulo.exe");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The package is not rebuilt between rows. The second row's remove finds nothing to
        // delete, which is not an error, and then creates the folder.
        c.prepare(package_);
        ASSERT_EQ(Run(), 0);
        EXPECT_EQ(ReadFile(installed_ + "Tabulo.exe"), "old host");
        EXPECT_EQ(Entries(installed_), std::set<std::string>{"Tabulo.exe"});
        EXPECT_NE(stderr_.find("cannot copy"), std::string::npos) << stderr_;
    }
}

TEST_F(Patchrun, PackageInTheInstalledFolderKeepsItsHost) {
    // Copying a file onto itself must not truncate it.
    SetPath(package_);
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(ReadFile(package_ + "Tabulo.exe"), "new host");
    EXPECT_EQ(ModeOf(package_ + "Tabulo.exe"), 0755u);
    EXPECT_EQ(Entries(package_), (std::set<std::string>{"patchrun", "Tabulo.exe", kSetup}));
}

TEST_F(Patchrun, FullDiskLeavesTheOldHostWhole) {
    // 1 MiB is 16 blocks of the 65536 bytes that CopyContent moves at a time. The first block just
    // fits the limit set below and the second fails, so the copy breaks off with a partly written
    // temporary file, which must be gone afterwards.
    WriteFile(package_ + "Tabulo.exe", std::string(1 << 20, 'n'));
    // Writes past 64 KiB fail as they would on a full disk.
    ASSERT_EQ(Run(64 * 1024), 0);
    EXPECT_EQ(ReadFile(installed_ + "Tabulo.exe"), "old host");
    EXPECT_EQ(Entries(installed_), std::set<std::string>{"Tabulo.exe"});
    EXPECT_NE(stderr_.find("cannot copy"), std::string::npos) << stderr_;
}

}  // namespace
