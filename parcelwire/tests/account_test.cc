// The account requests against a real MariaDB server, with mail written
// into an outbox folder (and, for failures, sent to a server that is down).
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "Accounts.h"
#include "ServiceState.h"
#include "SessionGuard.h"
#include "depot/Depot.h"
#include "depot/SharedState.h"
#include "digest/Digest.h"
#include "fixture.h"
#include "parcelwire/Layouts.h"
#include "platform/text.h"
#include "testsupport/mariadb_server.h"

namespace {

namespace fs = std::filesystem;
using pwtest::Bytes;
using pwtest::LogText;
using pwtest::Put16;
using pwtest::PutText;

// Turns a plain password into the text the requests carry: the MD5 of its bytes with the test
// salt, as 32 characters. The buffer has a 33rd byte for the terminator and starts zeroed, so the
// conversion to a string ends where it should.
std::string DigestOf(const std::string& password) {
    char out[33] = {};
    MD5EncryptStr(reinterpret_cast<const unsigned char*>(password.data()),
                  static_cast<unsigned>(password.size()),
                  reinterpret_cast<const unsigned char*>(pwtest::kSalt), out);
    return out;
}

// Puts a 16-bit length, low byte first, before each text. {"amy", "x"} becomes 03 00 'a' 'm' 'y'
// 01 00 'x'. Login, registration, password reset and quit send their data in this shape.
Bytes L16(std::initializer_list<std::string> texts) {
    Bytes b;
    for (const std::string& t : texts) {
        Put16(b, static_cast<int>(t.size()));
        PutText(b, t);
    }
    return b;
}

// The code follows the name without a length of its own, so its place is known only from the
// name's length: for "amy" it starts at byte 2 + 3 = 5.
Bytes VerifyData(const std::string& name, const std::string& code) {
    Bytes b = L16({name});
    PutText(b, code);
    return b;
}

// Two zero bytes, the digest at 2, the address length at 34 and the address at 36. The digest has
// no length, so one that is not 32 characters long would shift both fields behind it.
Bytes ModifyInfoData(const std::string& digest, const std::string& email) {
    Bytes b;
    Put16(b, 0);
    PutText(b, digest);
    Put16(b, static_cast<int>(email.size()));
    PutText(b, email);
    return b;
}

// Old digest at byte 2, new digest at byte 36, each after two zero bytes. Padding the new digest
// to 32 keeps the data at its full 68 bytes, so a test can pass a digest of 31 characters and have
// its content judged instead of the request's length.
Bytes ModifyPasswordData(const std::string& oldDigest, std::string newDigest) {
    Bytes b;
    Put16(b, 0);
    PutText(b, oldDigest);
    Put16(b, 0);
    newDigest.resize(32, '\0');
    PutText(b, newDigest);
    return b;
}

// Where the handlers keep sessions and pending entries: the whole suite runs
// with each.
enum class Kept { kProcess, kDatabase };

// Fixture for both kinds of state. The database server is started once for the suite because that
// is slow, while rows, state and mail settings are set anew for each test. SharedAccounts derives
// from it and uses the same static pointer for a server of its own.
class Accounts : public pwtest::ServerTest, public ::testing::WithParamInterface<Kept> {
  protected:
    static void SetUpTestSuite() {
        db = new e2e::MariaDbServer;
        std::string error;
        ASSERT_TRUE(db->Start(error)) << error;
        // The schema is loaded once; SetUp later empties the tables and leaves them in place.
        // USERINFO_SQL is a path that the build supplies as a macro.
        e2e::Finished f = db->Sql("CREATE DATABASE resources; USE resources; source " +
                                  std::string(USERINFO_SQL) + ";");
        ASSERT_EQ(f.status, 0) << f.err;
    }
    // The pointer is cleared because the next suite built on this fixture assigns it again in its
    // own SetUpTestSuite.
    static void TearDownTestSuite() {
        delete db;
        db = nullptr;
    }
    // Starts each test from empty tables. The tests depend on it for their numbers: with no row in
    // USERINFO the first account gets 187906, the next 187907, and so on.
    void SetUp() override {
        ServerTest::SetUp();
        ASSERT_EQ(db->Sql("USE resources; DELETE FROM USERINFO; DELETE FROM SESSIONS; "
                          "DELETE FROM PENDING_ACCOUNTS; DELETE FROM CHECK_LIMITS;")
                      .status,
                  0);
        // The statements above reach only the tables; registrations pending in the process have to
        // be dropped by a call of their own.
        parcelwire::ClearPendingAccounts();
        testsupport::WriteFile(home / "db.ini",
                               "[DBConfig]\r\nhost=127.0.0.1\r\nuser=root\r\n"
                               "database=resources\r\nport=" +
                                   std::to_string(db->port()) + "\r\n");
        DBConnect(platform::FromUtf8(home / "db.ini"));
        UseServer();
        // The variable names the file, not its content: UseOutbox and UseDeadMailServer rewrite
        // that file in the middle of a test and count on the next mail following the new text.
        setenv("TABULO_MAIL_CONFIG", (home / "Mailpost.ini").c_str(), 1);
        UseOutbox();
    }
    // Puts a process state back in place, so that no later test starts with a state over a
    // database server that is about to go away.
    void TearDown() override {
        parcelwire::UseState(parcelwire::MakeProcessState());
        ServerTest::TearDown();
    }
    // The state a fresh server would have: the process's own tables, or a
    // state of its own over the shared database.
    // `checksPerSecond`: the refill of the failed-check buckets, when not
    // the usual one.
    void UseServer(double pendingSeconds = 3600, double checksPerSecond = 0) {
        // A process state takes neither argument. Tests that depend on them belong in
        // SharedAccounts, which runs with kDatabase alone.
        if (GetParam() == Kept::kProcess) {
            parcelwire::UseState(parcelwire::MakeProcessState());
            return;
        }
        // Made here rather than read from db.ini, which would fix the code
        // page before a test can choose it.
        depot::DatabaseSettings settings;
        settings.host = "127.0.0.1";
        settings.user = "root";
        settings.database = "resources";
        settings.port = db->port();
        auto shared = std::make_shared<depot::SharedState>(settings);
        parcelwire::UseState(parcelwire::MakeDatabaseState(shared, pendingSeconds));
        // Zero leaves the refill rate as it is. Otherwise the size of the bucket stays at kBurst
        // and only the speed of its refill changes.
        if (checksPerSecond > 0) {
            shared->SetCheckLimits(parcelwire::SessionGuard::kBurst, checksPerSecond);
        }
    }
    void UseOutbox() {
        testsupport::WriteFile(home / "Mailpost.ini",
                               "[Mail]\r\nOutbox=" + (home / "outbox") + "\r\n");
    }
    // Sending fails at once as long as nothing listens on port 1 of the loopback address. The
    // handlers must then answer 1 and leave what is stored as it was.
    void UseDeadMailServer() {
        testsupport::WriteFile(home / "Mailpost.ini",
                               "[Mail]\r\nServer=smtp://127.0.0.1:1\r\nTLS=none\r\n");
    }
    // The newest mail in the outbox, removed from it.
    std::string TakeMail() {
        // The newest mail is the one whose path sorts last, so this relies on outbox names that
        // sort by time. Older mails stay behind: a test that expects an empty outbox must first
        // have taken each mail sent before.
        std::string newest;
        std::error_code ec;
        // With the error code passed in, a folder that does not exist yet gives an empty loop
        // instead of an exception, and the result is an empty text.
        for (auto& e : fs::directory_iterator(home / "outbox", ec)) {
            newest = std::max(newest, e.path().string());
        }
        if (newest.empty()) {
            return {};
        }
        std::string text = testsupport::ReadFile(newest);
        fs::remove(newest);
        return text;
    }
    // Takes the letters and digits after "code is: " or "password is: ", up to the first other
    // character. A mail without either phrase gives an empty text, which then fails the caller's
    // check of its size or of the confirmation.
    static std::string Secret(const std::string& mail) {
        std::smatch m;
        if (std::regex_search(mail, m, std::regex("(code|password) is: ([0-9A-Za-z]+)"))) {
            return m[2];
        }
        return {};
    }
    // Command 22. The results met in these tests: 0 when a code was mailed, 1 when the mail or the
    // database failed, 2 for a taken name, 3 for a taken address and 101 for a text over its
    // limit.
    int Register(const std::string& name, const std::string& password, const std::string& email) {
        return Send(22, L16({name, DigestOf(password), email}))->result;
    }
    // Registers and confirms; the user number.
    int32_t Account(const std::string& name, const std::string& password,
                    const std::string& email) {
        // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that
        // returns void. A failure here is reported and the helper goes on.
        EXPECT_EQ(Register(name, password, email), 0);
        pwtest::Reply r = Send(23, VerifyData(name, Secret(TakeMail())));
        EXPECT_EQ(r->result, 0);
        // The four bytes are the number, lowest first: 02 DE 02 00 is 2 + 222 * 256 + 2 * 65536 =
        // 187906.
        return static_cast<int32_t>(r->data[0] | (r->data[1] << 8) | (r->data[2] << 16) |
                                    (r->data[3] << 24));
    }
    // What the tests need of a login reply. The cookie stays empty unless the result is 0.
    struct Login {
        int result;
        std::string cookie;
        int dataLength;
    };
    Login LogInAs(const std::string& name, const std::string& digest) {
        pwtest::Reply r = Send(21, L16({name, digest}));
        Login l{r->result, {}, r->dataLength};
        if (r->result == 0) {
            // The cookie has no length field; it is the last 12 bytes of the reply, six characters
            // followed by the six digits of the user number.
            l.cookie = r.Data().substr(r.Data().size() - 12);
        }
        return l;
    }
    // Returns the client's output as it is, with the line end after the value. Comparisons
    // therefore expect "\n" at the end, and an empty result means that no such row exists.
    std::string Column(const char* column, int32_t number) {
        return db
            ->Sql(std::string("SELECT ") + column +
                  " FROM resources.USERINFO WHERE Id_P=" + std::to_string(number))
            .out;
    }
    static e2e::MariaDbServer* db;
};

e2e::MariaDbServer* Accounts::db = nullptr;

// Follows one account from registration to quit, and checks on the way that a code works once,
// that a second login replaces the first cookie and that no secret reaches the log.
TEST_P(Accounts, RegisterConfirmLoginAndQuit) {
    ASSERT_EQ(Register("amy", "apples", "a@b.cn"), 0);
    std::string mail = TakeMail();
    std::string code = Secret(mail);
    ASSERT_EQ(code.size(), 6u) << mail;
    EXPECT_NE(mail.find("To: a@b.cn"), std::string::npos);
    // The guess is chosen so that it cannot equal the mailed code. The confirmation that follows
    // also shows that a wrong guess does not use up the pending entry.
    EXPECT_EQ(Send(23, VerifyData("amy", code == "AAAAAA" ? "BBBBBB" : "AAAAAA"))->result, 16);
    pwtest::Reply confirmed = Send(23, VerifyData("amy", code));
    ASSERT_EQ(confirmed->result, 0);
    ASSERT_EQ(confirmed->dataLength, 4);
    EXPECT_EQ(confirmed.Data(), std::string("\x02\xde\x02\x00", 4));  // 187906
    EXPECT_EQ(Send(23, VerifyData("amy", code))->result, 16);         // used up
    // At rest the password is a slow hash, never the digest.
    EXPECT_EQ(Column("UserPassword", 187906).rfind("$argon2id$", 0), 0u);
    EXPECT_EQ(Column("RegAuth", 187906), "######\n");

    std::string digest = DigestOf("apples");
    std::string lower = digest;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Digests are compared with their letter case, so the lowercase form counts as a wrong
    // password (5). An unknown name is told apart from that by result 6.
    EXPECT_EQ(LogInAs("amy", lower).result, 5);
    EXPECT_EQ(LogInAs("nobody", digest).result, 6);
    Login first = LogInAs("amy", digest);
    ASSERT_EQ(first.result, 0);
    // The fixed 50 bytes are three lengths of 2, the digest of 32 and the cookie of 12; the name
    // adds 3 and the address 6.
    EXPECT_EQ(first.dataLength, 59);  // 50 + 3 + 6
    EXPECT_EQ(first.cookie.substr(6), "187906");
    pwtest::Reply again = Send(21, L16({"amy", digest}));
    std::string d = again.Data();
    // The reply read by position: name length at 0, name at 2, digest length at 5, digest at 7,
    // address length at 39, address at 41, and the cookie from 47 to the end at 59.
    EXPECT_EQ(d.substr(0, 5), std::string("\x03\x00", 2) + "amy");
    EXPECT_EQ(d.substr(5, 2), std::string("\x20\x00", 2));
    EXPECT_EQ(d.substr(7, 32), digest);
    EXPECT_EQ(d.substr(39, 8), std::string("\x06\x00", 2) + "a@b.cn");
    std::string second = d.substr(47);

    // The first cookie was replaced by the second login.
    EXPECT_EQ(Send(129, L16({"amy"}), first.cookie)->result, 7);
    // The session is live but belongs to amy. A quit under another name is refused and leaves it
    // standing, as the successful quit after it shows.
    EXPECT_EQ(Send(129, L16({"bob"}), second)->result, 7);
    pwtest::Reply quit = Send(129, L16({"amy"}), second);
    EXPECT_EQ(quit->command, 129);
    EXPECT_EQ(quit->result, 0);
    EXPECT_EQ(Send(25, pwtest::PathData("Private"), second)->result, 7);

    // The log is read after the last request, so it covers the failed attempts as well as the
    // successful ones.
    std::string log = LogText();
    for (const std::string& secret : {code, digest, first.cookie, second}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

// A second registration of an unconfirmed name replaces the first, with its password and address;
// once confirmed, both name and address are taken.
TEST_P(Accounts, RegistrationsBeforeConfirmingAndTakenNamesOrAddresses) {
    ASSERT_EQ(Register("bob", "one", "bob@one.org"), 0);
    std::string firstCode = Secret(TakeMail());
    ASSERT_EQ(Register("bob", "two", "bob@two.org"), 0);
    std::string secondCode = Secret(TakeMail());
    // Codes are drawn at random and may happen to be equal. The older one can be expected to fail
    // only when the two differ.
    if (firstCode != secondCode) {
        EXPECT_EQ(Send(23, VerifyData("bob", firstCode))->result, 16);
    }
    ASSERT_EQ(Send(23, VerifyData("bob", secondCode))->result, 0);
    // The address of an account is kept in the column PhoneNum.
    EXPECT_EQ(Column("PhoneNum", 187906), "bob@two.org\n");
    EXPECT_EQ(LogInAs("bob", DigestOf("two")).result, 0);

    EXPECT_EQ(Register("bob", "three", "other@x.org"), 2);
    EXPECT_EQ(Register("carol", "three", "bob@two.org"), 3);
    EXPECT_TRUE(TakeMail().empty());
    EXPECT_EQ(Account("carol", "pw", "carol@x.org"), 187907);

    // A mail that cannot leave: result 1, no pending entry, nothing stored.
    UseDeadMailServer();
    EXPECT_EQ(Register("dave", "pw", "dave@x.org"), 1);
    UseOutbox();
    EXPECT_EQ(Register("dave", "pw", "not an address"), 1);
    // The two rows are bob and carol; neither of dave's attempts left one.
    EXPECT_EQ(db->Sql("SELECT COUNT(*) FROM resources.USERINFO").out, "2\n");
    // Texts over their limits never reach the handler.
    pwtest::Reply longName = Send(22, L16({std::string(21, 'n'), DigestOf("pw"), "n@x.org"}));
    EXPECT_EQ(longName->command, 35);
    EXPECT_EQ(longName->result, 101);
    // 45 + 6 = 51 bytes, one over the limit of 50 for an address. The name above is one over its
    // limit of 20.
    EXPECT_EQ(Send(22, L16({"erin", DigestOf("pw"), std::string(45, 'e') + "@x.org"}))->result,
              101);
}

// Changes the password, which takes effect at once, and then the address, which waits for a code
// mailed to the new address.
TEST_P(Accounts, ChangesOfPasswordAndAddress) {
    Account("fay", "old-pw", "fay@x.org");
    std::string oldDigest = DigestOf("old-pw");
    std::string newDigest = DigestOf("new-pw");
    pwtest::Reply refused = Send(49, ModifyPasswordData(oldDigest, newDigest), "nosession123");
    // Without a session a change of password is answered under command 48, though the request was
    // 49. With one, the reply carries 49, even when the digest is wrong.
    EXPECT_EQ(refused->command, 48);
    EXPECT_EQ(refused->result, 7);
    std::string cookie = LogInAs("fay", oldDigest).cookie;
    pwtest::Reply wrong = Send(49, ModifyPasswordData(DigestOf("guess"), newDigest), cookie);
    EXPECT_EQ(wrong->command, 49);
    EXPECT_EQ(wrong->result, 14);
    // The 32nd character arrives as a zero byte. The handler answers 1, and the old password goes
    // on working.
    EXPECT_EQ(Send(49, ModifyPasswordData(oldDigest, newDigest.substr(0, 31)), cookie)->result, 1);
    EXPECT_EQ(LogInAs("fay", oldDigest).result, 0);  // unchanged
    // Each login replaces the session's cookie, so the check just above has made the earlier one
    // useless.
    cookie = LogInAs("fay", oldDigest).cookie;
    EXPECT_EQ(Send(49, ModifyPasswordData(oldDigest, newDigest), cookie)->result, 0);
    EXPECT_EQ(LogInAs("fay", oldDigest).result, 5);
    cookie = LogInAs("fay", newDigest).cookie;
    ASSERT_EQ(cookie.size(), 12u);

    // The account's own present address counts as taken (3). With a new address the wrong digest
    // decides (14). Neither request sends a mail.
    EXPECT_EQ(Send(48, ModifyInfoData(newDigest, "fay@x.org"), cookie)->result, 3);
    EXPECT_EQ(Send(48, ModifyInfoData(oldDigest, "fay@new.org"), cookie)->result, 14);
    EXPECT_TRUE(TakeMail().empty());
    pwtest::Reply change = Send(48, ModifyInfoData(newDigest, "fay@new.org"), cookie);
    EXPECT_EQ(change->command, 48);
    ASSERT_EQ(change->result, 0);
    std::string mail = TakeMail();
    EXPECT_NE(mail.find("To: fay@new.org"), std::string::npos);
    std::string code = Secret(mail);
    // The code of a pending address change is kept in the account's own row, in InfoAuth.
    // Confirming puts "######" back there, the mark for no code waiting.
    EXPECT_EQ(Column("InfoAuth", 187906), code + "\n");
    EXPECT_EQ(Send(50, VerifyData("fay", "000000"))->result, 16);
    // The confirmation carries the name and the code but no cookie: the code alone shows that the
    // new address is the user's.
    pwtest::Reply confirmed = Send(50, VerifyData("fay", code));
    EXPECT_EQ(confirmed->command, 50);
    EXPECT_EQ(confirmed->result, 0);
    EXPECT_EQ(Column("PhoneNum", 187906), "fay@new.org\n");
    EXPECT_EQ(Column("InfoAuth", 187906), "######\n");
}

// Result 4 means an unknown name and 15 an address that is not the account's; both leave the
// outbox empty. Only a mail that went out may replace the password.
TEST_P(Accounts, FindPasswordMailsANewOne) {
    Account("gus", "forgotten", "gus@x.org");
    EXPECT_EQ(Send(53, L16({"nobody", "gus@x.org"}))->result, 4);
    EXPECT_EQ(Send(53, L16({"gus", "wrong@x.org"}))->result, 15);
    EXPECT_TRUE(TakeMail().empty());
    // If the new password were kept although its mail failed, the user would be locked out. The
    // old one must still log in after result 1.
    UseDeadMailServer();
    EXPECT_EQ(Send(53, L16({"gus", "gus@x.org"}))->result, 1);
    EXPECT_EQ(LogInAs("gus", DigestOf("forgotten")).result, 0);  // unchanged
    UseOutbox();
    pwtest::Reply found = Send(53, L16({"gus", "gus@x.org"}));
    EXPECT_EQ(found->command, 53);
    ASSERT_EQ(found->result, 0);
    std::string password = Secret(TakeMail());
    ASSERT_EQ(password.size(), 8u);
    EXPECT_EQ(LogInAs("gus", DigestOf("forgotten")).result, 5);
    // The mail holds the plain password, so the test has to digest it as a client would before
    // logging in.
    EXPECT_EQ(LogInAs("gus", DigestOf(password)).result, 0);
    EXPECT_EQ(LogText().find(password), std::string::npos);
}

// Quotes, backslashes, wildcards, SQL words and text beyond ASCII must be stored and found again
// unchanged. Addresses are numbered u0 to u5 because a taken one would be refused.
TEST_P(Accounts, AwkwardNamesAndAddressesAreData) {
    const char* names[] = {"o'brien",          "back\\slash", "100%_x",
                           "x\" OR \"1\"=\"1", "DROP TABLE",  "张老师"};
    int n = 0;
    for (const char* name : names) {
        std::string email = "u" + std::to_string(n++) + "@x.org";
        int32_t number = Account(name, "pw", email);
        ASSERT_GE(number, 187906) << name;
        EXPECT_EQ(LogInAs(name, DigestOf("pw")).result, 0) << name;
        EXPECT_EQ(Column("UserName", number), std::string(name) + "\n");
    }
    EXPECT_EQ(db->Sql("SELECT COUNT(*) FROM resources.USERINFO").out, "6\n");
    // A name that differs only by letter case or a wildcard is another name.
    EXPECT_EQ(LogInAs("O'BRIEN", DigestOf("pw")).result, 6);
    // Used as a LIKE pattern, "100%" would match the stored "100%_x". Result 6 shows that the name
    // is compared as a whole.
    EXPECT_EQ(LogInAs("100%", DigestOf("pw")).result, 6);
}

// The row is written by SQL because registration stores a slow hash from the start.
TEST_P(Accounts, ABareDigestFromAnOlderDatabaseIsRehashedAtItsFirstLogin) {
    std::string digest = DigestOf("legacy");
    ASSERT_EQ(db->Sql("INSERT INTO resources.USERINFO (Id_P, UserName, UserPassword, PhoneNum) "
                      "VALUES (200000, 'old', '" +
                      digest + "', 'old@x.org')")
                  .status,
              0);
    EXPECT_EQ(LogInAs("old", DigestOf("wrong")).result, 5);
    // A failed login must not touch the stored value: replacing it then would put a wrong password
    // in place of the right one.
    EXPECT_EQ(Column("UserPassword", 200000), digest + "\n");
    EXPECT_EQ(LogInAs("old", digest).result, 0);
    EXPECT_EQ(Column("UserPassword", 200000).rfind("$argon2id$", 0), 0u);
    // This login is checked against the new hash, while the one before it was checked against the
    // bare digest.
    EXPECT_EQ(LogInAs("old", digest).result, 0);
}

TEST_P(Accounts, ANameRegisteredInAMultiByteCodePageLogsIn) {
    setenv("TABULO_CODEPAGE", "CP936", 1);
    // The code page is settled once for the process, so setting the variable has no effect if an
    // earlier test has already used it. Skipping keeps that from looking like a failure.
    if (platform::CodePage() != "CP936") {
        GTEST_SKIP() << "the code page was fixed before this test (run it on its own)";
    }
    const std::string gbk = "\xD5\xC5\xC0\xCF\xCA\xA6";  // 张老师 in GBK
    int32_t number = Account(gbk, "pw", "zhang@x.org");
    EXPECT_EQ(LogInAs(gbk, DigestOf("pw")).result, 0);
    // The column holds UTF-8: three bytes for each of the three characters, nine in all, where the
    // request carried six bytes of GBK.
    EXPECT_EQ(Column("HEX(UserName)", number), "E5BCA0E88081E5B888\n");
    pwtest::Reply r = Send(21, L16({gbk, DigestOf("pw")}));
    EXPECT_EQ(r.Data().substr(2, 6), gbk);  // the stored name, back in the code page
}

// Under MariaDB's padding collations 'zed ' equals 'zed'. Without a comparison of the bytes, a
// login or a reset for one name could reach the account of another.
TEST_P(Accounts, NamesAndAddressesCompareByteForByteTrailingSpacesIncluded) {
    int32_t zed = Account("zed", "zed-pw", "zed@x.org");
    Account("alice", "alice-pw", "alice@x.org");
    EXPECT_EQ(LogInAs("alice ", DigestOf("alice-pw")).result, 6);
    EXPECT_EQ(LogInAs("alice", DigestOf("alice-pw")).result, 0);
    // A reset for "zed " is not a reset for zed.
    EXPECT_EQ(Send(53, L16({"zed ", "zed@x.org"}))->result, 4);
    EXPECT_TRUE(TakeMail().empty());
    EXPECT_EQ(LogInAs("zed", DigestOf("zed-pw")).result, 0);
    EXPECT_EQ(Send(53, L16({"zed", "zed@x.org "}))->result, 15);
    // "zed " is a name of its own.
    int32_t spaced = Account("zed ", "other-pw", "zed2@x.org");
    EXPECT_NE(spaced, zed);
    EXPECT_EQ(LogInAs("zed ", DigestOf("other-pw")).result, 0);
    EXPECT_EQ(LogInAs("zed", DigestOf("zed-pw")).result, 0);
    // With its space included the name is now taken, like any other.
    EXPECT_EQ(Register("zed ", "again", "z3@x.org"), 2);
}

// A number is given out at registration, not at confirmation, so codes may be confirmed in any
// order without two accounts getting the same one.
TEST_P(Accounts, RegistrationsOfDifferentNamesEachGetTheirOwnNumber) {
    ASSERT_EQ(Register("ann", "pw", "ann@x.org"), 0);
    std::string annCode = Secret(TakeMail());
    ASSERT_EQ(Register("ben", "pw", "ben@x.org"), 0);
    std::string benCode = Secret(TakeMail());
    ASSERT_EQ(Register("cat", "pw", "cat@x.org"), 0);
    std::string firstCatCode = Secret(TakeMail());
    // A new registration of a pending name replaces its entry, under its number.
    ASSERT_EQ(Register("cat", "pw2", "cat@y.org"), 0);
    std::string catCode = Secret(TakeMail());
    auto number = [](const pwtest::Reply& r) {
        return static_cast<int32_t>(r->data[0] | (r->data[1] << 8) | (r->data[2] << 16) |
                                    (r->data[3] << 24));
    };
    // ben confirms before ann, yet ann keeps 187906 as the first to register.
    pwtest::Reply ben = Send(23, VerifyData("ben", benCode));
    ASSERT_EQ(ben->result, 0);
    pwtest::Reply ann = Send(23, VerifyData("ann", annCode));
    ASSERT_EQ(ann->result, 0);
    if (firstCatCode != catCode) {
        EXPECT_EQ(Send(23, VerifyData("cat", firstCatCode))->result, 16);
    }
    pwtest::Reply cat = Send(23, VerifyData("cat", catCode));
    ASSERT_EQ(cat->result, 0);
    EXPECT_EQ(number(ann), 187906);
    EXPECT_EQ(number(ben), 187907);
    // cat registered twice and used one number, which is why dan below gets 187909.
    EXPECT_EQ(number(cat), 187908);
    EXPECT_EQ(Column("PhoneNum", 187908), "cat@y.org\n");
    for (const char* name : {"ann", "ben"}) {
        EXPECT_EQ(LogInAs(name, DigestOf("pw")).result, 0) << name;
    }
    EXPECT_EQ(LogInAs("cat", DigestOf("pw2")).result, 0);
    // The next one follows the table.
    EXPECT_EQ(Account("dan", "pw", "dan@x.org"), 187909);
}

// Whoever held a session under the old password must lose it with that password. The first listing
// proves that the cookie worked before the reset.
TEST_P(Accounts, APasswordMailedAnewEndsTheSessionOfTheAccount) {
    Account("hal", "pw", "hal@x.org");
    std::string cookie = LogInAs("hal", DigestOf("pw")).cookie;
    ASSERT_EQ(Send(25, pwtest::PathData("Private"), cookie)->result, 0);
    ASSERT_EQ(Send(53, L16({"hal", "hal@x.org"}))->result, 0);
    EXPECT_EQ(Send(25, pwtest::PathData("Private"), cookie)->result, 7);
    EXPECT_EQ(Send(129, L16({"hal"}), cookie)->result, 7);
}

// A lost database must give result 1. Answering 5 or 6 would tell a user with the right password
// that it, or the account, is wrong.
TEST_P(Accounts, WithTheDatabaseDownRequestsFailInsteadOfAnsweringWrongly) {
    Account("ida", "pw", "ida@x.org");
    db->Stop();
    EXPECT_EQ(LogInAs("ida", DigestOf("pw")).result, 1);
    EXPECT_EQ(Register("jon", "pw", "jon@x.org"), 1);
    EXPECT_EQ(Send(53, L16({"ida", "ida@x.org"}))->result, 1);
    EXPECT_TRUE(TakeMail().empty()) << "no code is mailed that could never be confirmed";
    std::string error;
    ASSERT_TRUE(db->Restart(error)) << error;
    // No DBConnect is called after the restart: the handlers have to find their way back to the
    // server by themselves.
    EXPECT_EQ(LogInAs("ida", DigestOf("pw")).result, 0);
    EXPECT_EQ(Register("jon", "pw", "jon@x.org"), 0);
}

INSTANTIATE_TEST_SUITE_P(State, Accounts, ::testing::Values(Kept::kProcess, Kept::kDatabase),
                         [](const auto& info) {
                             // The names end up in the test names, which must differ. A third
                             // value of Kept would also be called "database" here and be rejected
                             // by the test library as a duplicate.
                             return info.param == Kept::kProcess ? "process" : "database";
                         });

// Several servers over one database: each request below may go to another
// server, which is a state of its own over the same tables.
class SharedAccounts : public Accounts {};

// UseServer drops the state in place and makes a new one, so whatever the next request finds must
// have come from the tables.
TEST_P(SharedAccounts, ACodeConfirmsAndASessionServesAndEndsOnEveryServer) {
    ASSERT_EQ(Register("amy", "apples", "a@b.cn"), 0);
    UseServer();
    pwtest::Reply confirmed = Send(23, VerifyData("amy", Secret(TakeMail())));
    ASSERT_EQ(confirmed->result, 0);
    UseServer();
    Login login = LogInAs("amy", DigestOf("apples"));
    ASSERT_EQ(login.result, 0);
    UseServer();
    EXPECT_EQ(Send(25, pwtest::PathData("Private"), login.cookie)->result, 0);
    EXPECT_EQ(Send(129, L16({"amy"}), login.cookie)->result, 0);
    UseServer();
    EXPECT_EQ(Send(25, pwtest::PathData("Private"), login.cookie)->result, 7);
    EXPECT_EQ(Send(129, L16({"amy"}), login.cookie)->result, 7);

    // An address change asked on one server is confirmed on another.
    login = LogInAs("amy", DigestOf("apples"));
    // The code waits in the USERINFO row, so the server that confirms needs nothing from the one
    // that mailed it.
    ASSERT_EQ(Send(48, ModifyInfoData(DigestOf("apples"), "new@b.cn"), login.cookie)->result, 0);
    UseServer();
    EXPECT_EQ(Send(50, VerifyData("amy", Secret(TakeMail())))->result, 0);
    EXPECT_EQ(Column("PhoneNum", 187906), "new@b.cn\n");
}

// Result 7 would claim that the session is gone, and 16 that the code is wrong. While the tables
// cannot be read neither is known, so each request answers 1.
TEST_P(SharedAccounts, WithTheDatabaseDownASessionIsNeverDeniedWrongly) {
    Account("ida", "pw", "ida@x.org");
    std::string cookie = LogInAs("ida", DigestOf("pw")).cookie;
    db->Stop();
    EXPECT_EQ(Send(25, pwtest::PathData("Private"), cookie)->result, 1);
    EXPECT_EQ(Send(129, L16({"ida"}), cookie)->result, 1);
    EXPECT_EQ(Send(23, VerifyData("ida", "ABCDEF"))->result, 1);
    EXPECT_EQ(
        Send(35, pwtest::UploadStartData(std::string(32, 'A'), 10, 0, "a.txt"), cookie)->result, 1);
    std::string error;
    ASSERT_TRUE(db->Restart(error)) << error;
    // The same cookie works again, because the session's row outlived the restart.
    EXPECT_EQ(Send(25, pwtest::PathData("Private"), cookie)->result, 0);
}

TEST_P(SharedAccounts, FailedChecksOfAnAddressCountOnEveryServer) {
    Account("eve", "pw", "eve@x.org");
    std::string cookie = LogInAs("eve", DigestOf("pw")).cookie;
    std::string wrong = cookie;
    // Changing the first character to one that it surely is not keeps the user number intact and
    // makes the cookie certain to be wrong.
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    // Refilled slowly, so that no token comes back while the test runs.
    for (int i = 0; i < static_cast<int>(parcelwire::SessionGuard::kBurst); ++i) {
        // At 0.001 tokens a second one token takes 1000 seconds to come back. The 3600 repeats the
        // default, since the rate is the second argument.
        UseServer(3600, 0.001);
        ASSERT_EQ(Send(25, pwtest::PathData("Private"), wrong)->result, 7) << i;
    }
    UseServer(3600, 0.001);
    // Even the right cookie is refused now: the address has no tokens left, and the count lies in
    // the database and not in the server that was asked.
    EXPECT_EQ(Send(25, pwtest::PathData("Private"), cookie)->result, 7)
        << "another server let the address go on guessing";
    EXPECT_NE(LogText().find("too many failed session checks from:" + address), std::string::npos);
}

TEST_P(SharedAccounts, PendingEntriesStopConfirmingWhenTheyExpire) {
    // Pending entries live for one second here, and the sleep of 1.5 seconds outlasts that.
    UseServer(1.0);
    ASSERT_EQ(Register("old", "pw", "old@x.org"), 0);
    std::string code = Secret(TakeMail());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(Send(23, VerifyData("old", code))->result, 16);
    ASSERT_EQ(Register("old", "pw", "old@x.org"), 0);  // and a new one works
    // This confirmation has to come within a second of the registration above it.
    EXPECT_EQ(Send(23, VerifyData("old", Secret(TakeMail())))->result, 0);
}

// The setting decides which kind of state is installed; an unknown value is refused, while a
// missing file is accepted and means the process's own state.
TEST_P(SharedAccounts, TheStateIsASettingOfTheDatabase) {
    struct Case {
        const char* line;  // added to [DBConfig]
        bool accepted;
        bool shared;
    };
    const Case cases[] = {
        {"", true, false},  // auto, and a plain MariaDB server is no cluster
        {"state=auto\r\n", true, false},
        {"state=process\r\n", true, false},
        {"state=database\r\n", true, true},
        {"state=galera\r\n", false, false},
    };
    // The file ends inside its [DBConfig] section, so a line added at the end belongs to that
    // section.
    std::string base = testsupport::ReadFile(home / "db.ini");
    for (const Case& c : cases) {
        testsupport::WriteFile(home / "choice.ini", base + c.line);
        std::string line;
        EXPECT_EQ(parcelwire::ChooseServiceState(home / "choice.ini", line), c.accepted) << c.line;
        EXPECT_FALSE(line.empty());
        // After a refusal only the message is checked, not which state is in place.
        if (c.accepted) {
            EXPECT_EQ(parcelwire::State().Shared(), c.shared) << c.line << line;
        }
    }
    std::string line;
    ASSERT_TRUE(parcelwire::ChooseServiceState(home / "missing.ini", line)) << line;
    EXPECT_FALSE(parcelwire::State().Shared());
    // An explicit choice is accepted although this file names neither host nor port.
    testsupport::WriteFile(home / "choice.ini", "[DBConfig]\r\nstate=database\r\n");
    ASSERT_TRUE(parcelwire::ChooseServiceState(home / "choice.ini", line));
    EXPECT_TRUE(parcelwire::State().Shared());
}

// With state=auto the answer depends on the database. Until it can be asked, session checks report
// kUnavailable instead of settling for one kind of state.
TEST_P(SharedAccounts, AutoChoosesOnceTheDatabaseAnswersAndNeverGuessesBefore) {
    db->Stop();
    std::string line;
    ASSERT_TRUE(parcelwire::ChooseServiceState(home / "db.ini", line)) << line;
    int32_t user = 0;
    EXPECT_EQ(parcelwire::State().CheckSession(address, "abcdef187906", nullptr, user),
              parcelwire::StateStatus::kUnavailable)
        << "a database that cannot be asked is neither a cluster nor not one";
    std::string error;
    ASSERT_TRUE(db->Restart(error)) << error;
    // Asked again at most once a second.
    parcelwire::StateStatus status = parcelwire::StateStatus::kUnavailable;
    // Up to 30 tries of 200 ms, six seconds in all. Several are needed because a try within a
    // second of the last question still gets kUnavailable.
    for (int i = 0; i < 30 && status == parcelwire::StateStatus::kUnavailable; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        status = parcelwire::State().CheckSession(address, "abcdef187906", nullptr, user);
    }
    // The cookie has the right form but names no session, so a state that has been settled answers
    // kNotFound.
    EXPECT_EQ(status, parcelwire::StateStatus::kNotFound);
    EXPECT_FALSE(parcelwire::State().Shared()) << "a plain MariaDB server is no cluster";
}

// Only kDatabase: process states have nothing in common, so a registration would be lost at the
// next UseServer.
INSTANTIATE_TEST_SUITE_P(State, SharedAccounts, ::testing::Values(Kept::kDatabase),
                         [](const auto&) { return "database"; });

// Two hashes of one digest differ by their salt, so a stored hash can be checked only with
// DigestMatches and not by comparing texts. Letter case counts, and an empty stored value matches
// nothing, not even an empty digest.
TEST(PasswordHash, VerifiesAndRefuses) {
    std::string hash = parcelwire::HashDigest("0123456789ABCDEF0123456789ABCDEF");
    ASSERT_TRUE(parcelwire::IsSlowHash(hash));
    EXPECT_TRUE(parcelwire::DigestMatches(hash, "0123456789ABCDEF0123456789ABCDEF"));
    EXPECT_FALSE(parcelwire::DigestMatches(hash, "0123456789abcdef0123456789ABCDEF"));
    EXPECT_NE(parcelwire::HashDigest("0123456789ABCDEF0123456789ABCDEF"), hash);  // salted
    EXPECT_FALSE(parcelwire::DigestMatches("", ""));
}

}  // namespace
