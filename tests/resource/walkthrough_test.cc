// The whole service end to end: a private MariaDB server, mail into an
// outbox, the real resource-server, and resource-client walking through
// register, verify, login, put, ls, get, rm, password changes and a
// forgotten password, the way the README tells a new user.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <testsupport/temp_dir.h>

#include "digest/Digest.h"
#include "testsupport/mariadb_server.h"
#include "testsupport/process.h"

namespace {

namespace fs = std::filesystem;

// Starts a private database, an outbox folder and the server, then drives the server through the
// client program and checks exit codes, output and the files left on disk. SetUp depends on its
// order: the database port goes into ServerDB.ini, and the server's port is read from its output
// before Client can pass it on. The test is one long story in which later steps use what earlier
// ones left, such as the session, the half-sent upload and the mails that LatestSecret takes out
// of the outbox.
class Walkthrough : public ::testing::Test {
  protected:
    void SetUp() override {
        // A client that exits before reading its input would otherwise kill the whole test program
        // with SIGPIPE when Child writes to the pipe.
        signal(SIGPIPE, SIG_IGN);
        std::string error;
        ASSERT_TRUE(db.Start(error)) << error;
        e2e::Finished f =
            db.Sql("CREATE DATABASE resources; USE resources; source " + std::string(USERINFO_SQL) +
                   "; CREATE USER 'svc'@'127.0.0.1' IDENTIFIED BY 'svc-pass';"
                   "GRANT SELECT, INSERT, UPDATE ON resources.* TO 'svc'@'127.0.0.1';");
        ASSERT_EQ(f.status, 0) << f.err;

        // Children inherit this environment, so it must be set before the server starts. The same
        // salt is used again below to compute the digests looked for in the logs.
        setenv("TABULO_DIGEST_SALT", "Walk-Salt-12345", 1);
        setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
        setenv("TABULO_MAIL_CONFIG", (home / "Locale/Mailpost.ini").c_str(), 1);
        for (const char* dir : {"Locale", "gallery/Maths", "private", "work", "outbox"}) {
            fs::create_directories(home / dir);
        }
        testsupport::WriteFile(home / "Locale/ipconfig.ini",
                               "[Root]\r\nRootPath=" + (home / "gallery") +
                                   "\r\nUploadPath=" + (home / "private") + "\r\n");
        testsupport::WriteFile(home / "Locale/ServerDB.ini",
                               "[DBConfig]\r\nhost=127.0.0.1\r\nuser=svc\r\npassword=svc-pass\r\n"
                               "database=resources\r\nport=" +
                                   std::to_string(db.port()) + "\r\n");
        testsupport::WriteFile(home / "Locale/Mailpost.ini",
                               "[Mail]\r\nOutbox=" + (home / "outbox") + "\r\n");
        testsupport::WriteFile(home / "gallery/Maths/fractions.ppt", std::string(30000, 'f'));

        // Port 0 lets the server take a free port, which it then reports on standard output.
        server = std::make_unique<e2e::Child>(
            std::vector<std::string>{RESOURCE_SERVER, "--home", home.path(), "--port", "0"});
        std::string out = server->WaitForOutput("listening on", 20);
        std::size_t at = out.find("127.0.0.1:");
        ASSERT_NE(at, std::string::npos) << out;
        port = std::atoi(out.c_str() + at + 10);
    }

    // Runs one client command to its end in the work folder, so relative file names such as
    // lesson.bin resolve there. With no input given the client gets an empty pipe and reads end of
    // file at once.
    e2e::Finished Client(std::vector<std::string> args, const std::string& input = "") {
        std::vector<std::string> argv = {RESOURCE_CLIENT, "--port", std::to_string(port)};
        argv.insert(argv.end(), args.begin(), args.end());
        return e2e::Run(argv, home / "work", &input);
    }

    // The secret of the newest mail in the outbox.
    std::string LatestSecret() {
        // Newest means the greatest path in string order, so this relies on mail names that sort
        // by time. With an empty outbox nothing matches and the result is an empty string.
        std::string newest;
        for (auto& e : fs::directory_iterator(home / "outbox")) {
            newest = std::max(newest, e.path().string());
        }
        std::string text = testsupport::ReadFile(newest);
        // Each mail is used up when read, so a later call cannot return an old code.
        fs::remove(newest);
        std::smatch m;
        std::regex_search(text, m, std::regex("(code|password) is: ([0-9A-Za-z]+)"));
        return m.size() > 2 ? std::string(m[2]) : std::string();
    }

    // Members are destroyed in reverse order: the server is killed first, then its folder goes,
    // then the database it was using.
    e2e::MariaDbServer db;
    testsupport::TempDir home;
    std::unique_ptr<e2e::Child> server;
    int port = 0;
};

TEST_F(Walkthrough, RegisterVerifyLoginPutLsGetRmAndAMailedPassword) {
    // From a pipe too, a new password is given twice and the two must match.
    e2e::Finished differ =
        Client({"register", "mei", "mei@school.example"}, "first-pw\nfirst-px\n");
    EXPECT_EQ(differ.status, 1);
    EXPECT_NE(differ.err.find("the two passwords differ"), std::string::npos) << differ.err;
    e2e::Finished reg = Client({"register", "mei", "mei@school.example"}, "first-pw\nfirst-pw\n");
    ASSERT_EQ(reg.status, 0) << reg.err;
    // The password is right here, so the refusal comes from the missing confirmation alone.
    e2e::Finished early = Client({"login", "mei"}, "first-pw\n");
    EXPECT_EQ(early.status, 1);
    EXPECT_NE(early.err.find("registration is not confirmed yet"), std::string::npos) << early.err;
    std::string code = LatestSecret();
    ASSERT_EQ(code.size(), 6u);
    e2e::Finished verify = Client({"verify", "mei", code});
    ASSERT_EQ(verify.status, 0) << verify.err;
    EXPECT_NE(verify.out.find("user number 187906"), std::string::npos) << verify.out;

    EXPECT_EQ(Client({"login", "mei"}, "wrong\n").status, 1);
    e2e::Finished login = Client({"login", "mei"}, "first-pw\n");
    ASSERT_EQ(login.status, 0) << login.err;
    fs::path session;
    for (auto& e : fs::directory_iterator(home / "state/tabulo-resource-client")) {
        // rfind limited to position 0 is a starts-with test.
        if (e.path().filename().string().rfind("session-", 0) == 0) {
            session = e.path();
        }
    }
    ASSERT_FALSE(session.empty());
    // Exactly mode 0600 is expected; the mask leaves out the special bits such as setuid.
    EXPECT_EQ(fs::status(session).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::string cookie = testsupport::ReadFile(session.string());
    // "Cookie=" is 7 characters long; the 12 after it are kept for the log search at the end.
    cookie = cookie.substr(cookie.find("Cookie=") + 7, 12);

    // An upload interrupted after two chunks resumes on the next put.
    std::string content(100000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        // As 7 and 256 share no factor, all 256 byte values occur before the pattern repeats: i =
        // 36 gives 252, i = 37 gives 259 % 256 = 3. Zero bytes and line ends are thus covered.
        content[i] = static_cast<char>(i * 7 % 256);
    }
    testsupport::WriteFile(home / "work/lesson.bin", content);
    // Stopping at the chunk limit has its own exit status, 3, apart from the 1 seen for refusals.
    EXPECT_EQ(Client({"--max-chunks", "2", "put", "lesson.bin"}).status, 3);
    fs::path uploads = home / "state/tabulo-resource-client/uploads";
    EXPECT_EQ(fs::status(uploads).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(testsupport::ReadFile(uploads).find("lesson.bin"), std::string::npos);
    // The server's resume files of the unfinished upload are not shown as the user's.
    e2e::Finished unfinished = Client({"ls", "Private"});
    EXPECT_EQ(unfinished.status, 0) << unfinished.err;
    EXPECT_EQ(unfinished.out, "");
    EXPECT_NE(unfinished.err.find("unfinished upload: lesson.bin"), std::string::npos);
    // The resume file does exist on disk, so the empty listing above shows that it was hidden, not
    // that it was absent.
    EXPECT_TRUE(fs::exists(home / "private/187906/lesson.bin.dat"));
    e2e::Finished put = Client({"put", "lesson.bin"});
    ASSERT_EQ(put.status, 0) << put.err;
    EXPECT_NE(put.err.find("resuming lesson.bin at"), std::string::npos) << put.err;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the binary contents.
    EXPECT_TRUE(testsupport::ReadFile(home / "private/187906/lesson.bin") == content);
    // ReadFile also gives an empty string for a missing file, so an emptied list and a removed one
    // both pass.
    EXPECT_EQ(testsupport::ReadFile(uploads), "") << "a finished upload is forgotten";
    e2e::Finished same = Client({"put", "lesson.bin"});
    EXPECT_EQ(same.status, 0);
    EXPECT_NE(same.err.find("already on the server"), std::string::npos);

    e2e::Finished ls = Client({"ls", "Private"});
    // The whole output is compared, so any leftover resume file in the listing would fail here
    // too.
    EXPECT_EQ(ls.out, "file       100000  lesson.bin\n") << ls.err;
    ASSERT_EQ(Client({"get", "Private/lesson.bin", "copy.bin"}).status, 0);
    EXPECT_TRUE(testsupport::ReadFile(home / "work/copy.bin") == content);
    EXPECT_EQ(Client({"get", "Rootlist/Maths/fractions.ppt"}).status, 0);
    ASSERT_EQ(Client({"rm", "Private/lesson.bin"}).status, 0);
    EXPECT_FALSE(fs::exists(home / "private/187906/lesson.bin"));

    // A new address, confirmed by a mailed code.
    ASSERT_EQ(Client({"email", "mei@home.example"}, "first-pw\n").status, 0);
    // The argument is evaluated first, so the code is taken from the outbox before the client
    // starts.
    ASSERT_EQ(Client({"verify-email", "mei", LatestSecret()}).status, 0);
    // The three lines are the current password, then the new one twice.
    e2e::Finished passwd = Client({"passwd"}, "first-pw\nsecond-pw\nsecond-pw\n");
    ASSERT_EQ(passwd.status, 0) << passwd.err;
    ASSERT_EQ(Client({"logout"}).status, 0);
    // The local file is still in the work folder; what is gone is the login.
    EXPECT_EQ(Client({"put", "lesson.bin"}).status, 1);

    // A forgotten password: a new one arrives by mail and logs in.
    EXPECT_EQ(Client({"forgot", "mei", "mei@school.example"}).status, 1);
    // The confirmed change of address has taken effect: the old address is refused just above and
    // the new one accepted.
    ASSERT_EQ(Client({"forgot", "mei", "mei@home.example"}).status, 0);
    std::string mailed = LatestSecret();
    // A mailed password has 8 characters and a code has 6, so the length also shows which kind of
    // mail was read.
    ASSERT_EQ(mailed.size(), 8u);
    // Once the mailed password is issued, the previous one no longer logs in.
    EXPECT_EQ(Client({"login", "mei"}, "second-pw\n").status, 1);
    e2e::Finished again = Client({"login", "mei"}, mailed + "\n");
    ASSERT_EQ(again.status, 0) << again.err;

    // No log line holds a cookie, code, password or digest.
    server->Signal(SIGTERM);
    // Wait returns after the server has exited, so the log files are complete when they are read.
    server->Wait();
    std::string logs;
    // The logs lie beside the server program, not in the temporary home, so files left there by
    // earlier runs are searched as well.
    for (auto& e : fs::recursive_directory_iterator(fs::path(RESOURCE_SERVER).parent_path() /
                                                    "resource-server_LOG")) {
        if (e.is_regular_file()) {
            logs += testsupport::ReadFile(e.path().string());
        }
    }
    // This proves that logs were found and read; without it, the searches below would pass on no
    // logs at all.
    EXPECT_NE(logs.find("[User Login]"), std::string::npos);
    auto digestOf = [](const std::string& password) {
        // Room for 32 characters and a closing zero.
        char out[33] = {};
        MD5EncryptStr(reinterpret_cast<const unsigned char*>(password.data()),
                      static_cast<unsigned>(password.size()),
                      reinterpret_cast<const unsigned char*>("Walk-Salt-12345"), out);
        return std::string(out);
    };
    for (const std::string& secret :
         {code, cookie, mailed, std::string("first-pw"), std::string("second-pw"),
          digestOf("first-pw"), digestOf("second-pw"), digestOf(mailed)}) {
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
