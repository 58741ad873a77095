// Mail into the outbox and over SMTP to a local sink (aiosmtpd).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <testsupport/temp_dir.h>

#include "mailpost/Mailpost.h"
#include "testsupport/net.h"
#include "testsupport/process.h"

namespace {

namespace fs = std::filesystem;

using testsupport::FreePort;

// Tells whether a server accepts connections on the loopback port by making one and closing it at
// once.
bool Listening(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    close(fd);
    return ok;
}

// Takes its strings by value because SendEmail wants writable char pointers. The default 1033
// selects English, as does any language id other than 2052.
long Send(int kind, std::string address, std::string text, int language = 1033) {
    return SendEmail(kind, address.data(), text.data(), nullptr, language);
}

// Each test gets its own folder and settings file. SetUp points the environment variable at that
// file, and Configure must write it before the first mail is sent.
class Mail : public ::testing::Test {
  protected:
    void SetUp() override { setenv("TABULO_MAIL_CONFIG", config.c_str(), 1); }
    void Configure(const std::string& mail) { testsupport::WriteFile(config, "[Mail]\r\n" + mail); }
    std::vector<std::string> Outbox() {
        std::vector<std::string> files;
        std::error_code ec;
        // The folder exists only once a mail has been written. With the error code, a missing
        // folder gives an empty list instead of an exception.
        for (auto& e : fs::directory_iterator(dir / "outbox", ec)) {
            files.push_back(e.path().string());
        }
        return files;
    }
    // Must stay ahead of `config`, whose initializer uses it.
    testsupport::TempDir dir;
    std::string config = dir / "Mailpost.ini";
};

TEST_F(Mail, WithoutAServerEachMailIsAMessageFileInTheOutbox) {
    Configure("Outbox=" + (dir / "outbox") + "\r\nSender=school@example.org\r\n");
    ASSERT_EQ(Send(MAILPOST_CONFIRMATION_CODE, "teacher@example.org", "A1B2C3"), 0);
    std::vector<std::string> files = Outbox();
    ASSERT_EQ(files.size(), 1u);
    struct stat st;
    ASSERT_EQ(stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds a code
    std::string message = testsupport::ReadFile(files[0]);
    EXPECT_NE(message.find("From: school@example.org\r\n"), std::string::npos);
    EXPECT_NE(message.find("To: teacher@example.org\r\n"), std::string::npos);
    EXPECT_NE(message.find("Subject: =?UTF-8?B?"), std::string::npos);
    EXPECT_NE(message.find("Your confirmation code is: A1B2C3"), std::string::npos);

    // Cleared so that the next listing holds only the second mail.
    fs::remove(files[0]);
    ASSERT_EQ(Send(MAILPOST_NEW_PASSWORD, "teacher@example.org", "Pw12abCD", 2052), 0);
    files = Outbox();
    ASSERT_EQ(files.size(), 1u);
    message = testsupport::ReadFile(files[0]);
    EXPECT_NE(message.find("Content-Transfer-Encoding: base64"), std::string::npos);
    // "新密码是：Pw12abCD" in the base64 body: the password's own base64 differs
    // by alignment, so look for the text after decoding with the system tool.
    e2e::Finished decoded = e2e::Run(
        {"/bin/sh", "-c", "sed '1,/^\r*$/d' '" + files[0] + "' | tr -d '\\r' | base64 -d"});
    // The command deletes everything up to the blank line after the headers, strips the CRs and
    // decodes the rest as one base64 text.
    EXPECT_NE(decoded.out.find("新密码是：Pw12abCD"), std::string::npos) << decoded.out;
}

TEST_F(Mail, BadKindsAndAddressesSendNothing) {
    Configure("Outbox=" + (dir / "outbox") + "\r\n");
    // Each entry breaks one rule of the address check; the one with CR LF would otherwise add a
    // Bcc header of its own.
    const char* bad[] = {"",
                         "no-at-sign",
                         "a@b\r\nBcc: everyone@example.org",
                         "two@@example.org",
                         "<x@example.org>",
                         "x y@example.org",
                         "@example.org"};
    for (const char* address : bad) {
        EXPECT_EQ(Send(MAILPOST_CONFIRMATION_CODE, address, "A1B2C3"), 1) << address;
    }
    // Kind 2 lies between the two defined kinds, 1 and 3, and must be refused as well.
    EXPECT_EQ(Send(2, "teacher@example.org", "A1B2C3"), 1);
    EXPECT_EQ(Send(MAILPOST_CONFIRMATION_CODE, "teacher@example.org", "A1\r\nB2"), 1);
    // Refused mails return before anything is composed, so not even the outbox folder is expected
    // to hold a file.
    EXPECT_TRUE(Outbox().empty());
}

TEST_F(Mail, SmtpDeliversToTheServerAndReportsAServerThatIsDown) {
    uint16_t port = FreePort();
    e2e::Child sink({"/usr/bin/python3", "-u", "-m", "aiosmtpd", "-n", "-l",
                     "127.0.0.1:" + std::to_string(port)});
    // The Python server needs time to start: up to 100 tries, 100 ms apart, allow it about 10
    // seconds.
    for (int i = 0; i < 100 && !Listening(port); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(Listening(port));
    // The outbox is set as well, so that a mail written there instead of being sent would show up
    // in the check below.
    Configure("Server=smtp://127.0.0.1:" + std::to_string(port) +
              "\r\nTLS=none\r\nSender=school@example.org\r\nOutbox=" + (dir / "outbox") + "\r\n");
    ASSERT_EQ(Send(MAILPOST_CONFIRMATION_CODE, "teacher@example.org", "Q9W8E7"), 0);
    std::string seen = sink.WaitForOutput("Q9W8E7", 10);
    EXPECT_NE(seen.find("Your confirmation code is: Q9W8E7"), std::string::npos) << seen;
    EXPECT_NE(seen.find("teacher@example.org"), std::string::npos);
    EXPECT_TRUE(Outbox().empty());

    sink.Signal(SIGTERM);
    // Waits until the process is gone, so that the port is closed before the next mail tries to
    // connect.
    sink.Wait();
    EXPECT_EQ(Send(MAILPOST_CONFIRMATION_CODE, "teacher@example.org", "Q9W8E7"), 1);
}

}  // namespace
