// The engine against MariaDB's real embedded server. Each process starts one
// server on its own installation folder (made on first use) and every test of
// the process shares it; the tests of a server that cannot start run in child
// processes of their own.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport/child_check.h"
#include "testsupport/temp_dir.h"
#include "vault/Bootstrap.h"
#include "vault/EmbeddedDB.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// An installation folder with the shipped option file and an empty data folder.
void MakeInstallation(const std::string& home, bool withDataFolder) {
    // The paths are joined by plain concatenation, so `home` must end with a slash.
    fs::create_directories(home + "Locale/mysql");
    WriteFile(home + "Locale/mysql/mysql.ini", ReadFile(VAULT_OPTION_TEMPLATE));
    // The failed-start test leaves the data folder out to get the error that names it.
    if (withDataFolder) {
        fs::create_directories(home + "Locale/mysql/data");
    }
}

// What the first start of this process gave. The results are stored, not asserted, because
// whichever test runs first triggers the start; HostStartFindsNoDatabaseUntilItIsCreated checks
// them later.
struct Server {
    std::string home;
    bool initOk = false;
    // Starts as true because the first connect is expected to fail: a value that was never set
    // cannot pass for the expected one.
    bool connectOk = true;
    unsigned connectError = 0;
    std::string setupError;
    bool setupOk = false;
};

// Starts this process's server the way a host does (Init from the
// installation folder, before the database exists), then creates REVIV.
Server& TheServer() {
    // The folder is made before the server starts, so it is removed after the
    // server has ended at exit (statics end in the reverse order of making).
    static TempDir home;
    // The initialiser runs once, on the first call; later calls return the same record.
    static Server server = [] {
        Server s;
        s.home = home.path();
        MakeInstallation(s.home, true);
        // The engine looks for ./Locale/mysql below the working directory, so the process must
        // stand in the new folder before Init. Nothing after this could work without it, hence the
        // abort.
        if (chdir(s.home.c_str()) != 0) {
            std::abort();
        }
        EmbeddedDB* first = EmbeddedDBFactory::GetInstance()->CreateObject(1);
        s.initOk = first->Init();
        s.connectOk = first->Connect();
        // Read straight after Connect, so that the code kept is the one of the failed connect.
        s.connectError = first->GetErrorCode();
        first->CloseServer();
        // The tests lean on this table's shape: InnoDB gives the rollback test its transactions,
        // and MEDIUMBLOB holds the 280,000-byte value of the escaping test, which a plain BLOB
        // (65,535 bytes at most) would not.
        s.setupOk = vault::RunSetupScript(
            s.home + "Locale/mysql/mysql.ini", s.home + "Locale/mysql/data",
            "CREATE DATABASE REVIV CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin;"
            "CREATE TABLE REVIV.T (k INT PRIMARY KEY, v VARCHAR(40), b MEDIUMBLOB) ENGINE=InnoDB",
            s.setupError);
        return s;
    }();
    return server;
}

// A connected engine on this process's server.
EmbeddedDB* Connected() {
    // Called for its effect: it starts the server and creates REVIV, without which the Connect
    // below fails with error 1049.
    TheServer();
    // A fresh engine keeps results and error state from leaking between tests. The rows of T are
    // shared by the whole process, though, so the tests first delete the keys they are about to
    // insert.
    EmbeddedDB* db = EmbeddedDBFactory::GetInstance()->CreateObject(1);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with a
    // result cannot do.
    EXPECT_TRUE(db->Init());
    EXPECT_TRUE(db->Connect());
    return db;
}

std::string ErrorText(EmbeddedDB* db) {
    // Stays null if the engine sets nothing, and is then shown as "(null)", so a missing text
    // differs from an empty one.
    char* text = nullptr;
    db->GetErrorText(text);
    return text == nullptr ? std::string("(null)") : std::string(text);
}

// Every line of the ERROR log files Chronicle keeps beside this executable.
std::string ErrorLog() {
    // Holds everything logged so far, so a search proves that a line was written but not by which
    // call. Checks should look for text peculiar to their own failure.
    std::string all;
    char exe[4096] = {};
    // readlink adds no terminator; the path's end comes from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return all;
    }
    fs::path self(std::string(exe, static_cast<size_t>(n)));
    // For an executable named vault_test the folder is vault_test_LOG, next to it.
    fs::path root = self.parent_path() / (self.stem().string() + "_LOG");
    std::error_code ec;
    // With the error code overloads a missing log folder ends the loop and gives an empty text
    // instead of an exception.
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().rfind("ERROR", 0) == 0) {
            all += ReadFile(it->path().string());
        }
    }
    return all;
}

// The first column of the first row of a select, or "(none)".
std::string Scalar(EmbeddedDB* db, const std::string& select) {
    // A failed select gives "(failed)", so a broken statement is not mistaken for an empty result.
    if (db->Execute(select.c_str(), StatementKind::Select) != DB_SUCCESS) {
        return "(failed)";
    }
    char** row = nullptr;
    unsigned long* lengths = nullptr;
    unsigned columns = 0;
    // The order matters: row is null when the fetch fails, so row[0] may be read only after it
    // succeeded. An SQL NULL also comes out as "(none)".
    if (!db->FetchRow(row, lengths, columns) || row[0] == nullptr) {
        return "(none)";
    }
    // Built from the length, not up to the first zero byte, because the escaping test reads back
    // values with zero bytes inside.
    return std::string(row[0], lengths[0]);
}

TEST(EmbeddedDBFactoryTest, MakesOnlyMySQLEnginesEachNew) {
    EmbeddedDBFactory* factory = EmbeddedDBFactory::GetInstance();
    EXPECT_EQ(factory, EmbeddedDBFactory::GetInstance());
    for (int kind : {0, 2, 3, -1}) {
        EXPECT_EQ(factory->CreateObject(kind), nullptr) << kind;
    }
    EmbeddedDB* a = factory->CreateObject(1);
    EmbeddedDB* b = factory->CreateObject(1);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, b);
}

TEST(EmbeddedDBTest, UnconnectedEngineRefusesWithoutFailing) {
    EmbeddedDB* db = EmbeddedDBFactory::GetInstance()->CreateObject(1);
    // 2000 is the code an engine is constructed with; no call has failed yet.
    EXPECT_EQ(db->GetErrorCode(), 2000u);
    EXPECT_EQ(ErrorText(db), "");
    EXPECT_EQ(db->GetRowCount(), 0);
    EXPECT_FALSE(db->Connect());
    EXPECT_EQ(db->Execute("SELECT 1", StatementKind::Select), DB_FAILED);
    EXPECT_EQ(db->ConvertBinaryToString("a", 1), nullptr);
    // Row starts out pointing at itself, simply to be non-null, so the check below proves that the
    // refused fetch cleared it. The 7 in columns does the opposite: it must come back untouched.
    char** row = reinterpret_cast<char**>(&row);
    unsigned long* lengths = nullptr;
    unsigned columns = 7;
    EXPECT_FALSE(db->FetchRow(row, lengths, columns));
    EXPECT_EQ(row, nullptr);
    EXPECT_EQ(columns, 7u);
    // With no connection there is nothing to commit or roll back, and both report success, unlike
    // Execute.
    EXPECT_TRUE(db->Commit());
    EXPECT_TRUE(db->Rollback());
    db->FreeResult();
    // Closing an engine that never started leaves the process's server alone.
    EXPECT_TRUE(db->CloseServer());
    EXPECT_TRUE(db->ShutdownServer());
}

TEST(EmbeddedDBTest, HostStartFindsNoDatabaseUntilItIsCreated) {
    Server& server = TheServer();
    EXPECT_TRUE(server.initOk);
    EXPECT_FALSE(server.connectOk);
    EXPECT_EQ(server.connectError, 1049u);  // ER_BAD_DB_ERROR
    EXPECT_TRUE(server.setupOk) << server.setupError;
    // A failed connect must also reach the log, with the server's own message in the brackets.
    EXPECT_NE(ErrorLog().find("mysql_real_connect() fail! [Unknown database 'REVIV']"),
              std::string::npos);
}

TEST(EmbeddedDBTest, StatementKindsAndTheirCodes) {
    EmbeddedDB* db = Connected();
    // Clears rows left by other tests. On an empty table the delete affects nothing and does not
    // return DB_SUCCESS, so an error code of 0 is accepted as well.
    ASSERT_EQ(db->Execute("DELETE FROM T", StatementKind::Delete) == DB_SUCCESS ||
                  db->GetErrorCode() == 0,
              true);
    // The cases run in order on the emptied table. A delete that matches no row gives
    // DB_NOTHING_AFFECTED, while an update that matches none still gives DB_SUCCESS.
    struct Case {
        const char* statement;
        int kind;
        int code;
    } cases[] = {
        {"INSERT INTO T (k, v) VALUES (1, 'one'), (2, 'two')", StatementKind::Insert, DB_SUCCESS},
        {"INSERT INTO T (k, v) SELECT k + 10, v FROM T WHERE k < 0", StatementKind::Insert,
         DB_NOTHING_AFFECTED},
        {"DELETE FROM T WHERE k = 99", StatementKind::Delete, DB_NOTHING_AFFECTED},
        {"UPDATE T SET v = 'x' WHERE k = 99", StatementKind::Update, DB_SUCCESS},
        {"UPDATE T SET v = 'uno' WHERE k = 1", StatementKind::Update, DB_SUCCESS},
        {"SET @unused = 1", StatementKind::Select, DB_FAILED},  // no result set
        {"SELECT k FROM T", StatementKind::Select, DB_SUCCESS},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(db->Execute(c.statement, c.kind), c.code) << c.statement;
        // Zero even for the SET case: it returns DB_FAILED for want of a result set, though the
        // server reported no error. The return code alone does not tell the two apart.
        EXPECT_EQ(db->GetErrorCode(), 0u) << c.statement;
        EXPECT_EQ(ErrorText(db), "") << c.statement;
        db->Commit();
    }
    // The last case selected the two rows that the first one inserted.
    EXPECT_EQ(db->GetRowCount(), 2);
}

TEST(EmbeddedDBTest, FetchesRowsWithLengthsAndNulls) {
    EmbeddedDB* db = Connected();
    db->Execute("DELETE FROM T", StatementKind::Delete);
    ASSERT_EQ(
        db->Execute("INSERT INTO T (k, v) VALUES (1, 'abc'), (2, NULL)", StatementKind::Insert),
        DB_SUCCESS);
    db->Commit();
    ASSERT_EQ(db->Execute("SELECT k, v FROM T ORDER BY k", StatementKind::Select), DB_SUCCESS);
    EXPECT_EQ(db->GetRowCount(), 2);
    char** row = nullptr;
    unsigned long* lengths = nullptr;
    unsigned columns = 0;
    ASSERT_TRUE(db->FetchRow(row, lengths, columns));
    EXPECT_EQ(columns, 2u);
    EXPECT_STREQ(row[1], "abc");
    EXPECT_EQ(lengths[1], 3u);
    ASSERT_TRUE(db->FetchRow(row, lengths, columns));
    EXPECT_EQ(row[1], nullptr);
    // At the end of the rows the fetch nulls row but leaves lengths as it was, so callers must go
    // by the return value or row.
    unsigned long* before = lengths;
    EXPECT_FALSE(db->FetchRow(row, lengths, columns));
    EXPECT_EQ(row, nullptr);
    EXPECT_EQ(lengths, before);

    // A failed select keeps the result and the row count of the last good one.
    ASSERT_EQ(db->Execute("SELECT k FROM T WHERE k = 1", StatementKind::Select), DB_SUCCESS);
    EXPECT_EQ(db->Execute("SELECT nothing FROM nowhere", StatementKind::Select), DB_FAILED);
    EXPECT_EQ(db->GetErrorCode(), 1146u);  // ER_NO_SUCH_TABLE
    EXPECT_EQ(db->GetRowCount(), 1);
    // The kept result had not been read yet, so its single row is still there to fetch.
    ASSERT_TRUE(db->FetchRow(row, lengths, columns));
    EXPECT_STREQ(row[0], "1");
    db->FreeResult();
    EXPECT_FALSE(db->FetchRow(row, lengths, columns));
}

// Whatever kind a caller gives, a statement's rows never block the next
// statement, and a select without rows of its own never shows older ones.
TEST(EmbeddedDBTest, RowsOfAnyKindAreCollectedAndNeverStale) {
    EmbeddedDB* db = Connected();
    db->Execute("DELETE FROM T WHERE k = 30", StatementKind::Delete);
    ASSERT_EQ(db->Execute("INSERT INTO T (k, v) VALUES (30, 'thirty')", StatementKind::Insert),
              DB_SUCCESS);
    db->Commit();
    // Each select here leaves rows under a kind that does not ask for them. If they stayed
    // uncollected, the client library would refuse the next statement as out of sync.
    for (int kind : {StatementKind::Insert, StatementKind::Delete, StatementKind::Update,
                     StatementKind::Other, 17}) {
        db->Execute("SELECT k, v FROM T", kind);
        EXPECT_EQ(db->Execute("SELECT v FROM T WHERE k = 30", StatementKind::Select), DB_SUCCESS)
            << "after a select run as kind " << kind << ": " << ErrorText(db);
        EXPECT_EQ(db->GetErrorCode(), 0u);
    }
    char** row = nullptr;
    unsigned long* lengths = nullptr;
    unsigned columns = 0;
    ASSERT_EQ(db->Execute("SELECT v FROM T WHERE k = 30", StatementKind::Select), DB_SUCCESS);
    // The statement succeeds but has no rows, so the older result is dropped. This differs from a
    // select that fails in the server, which keeps it.
    EXPECT_EQ(db->Execute("SET @no_rows = 1", StatementKind::Select), DB_FAILED);
    EXPECT_EQ(db->GetErrorCode(), 0u);
    EXPECT_FALSE(db->FetchRow(row, lengths, columns));
    EXPECT_EQ(row, nullptr);
}

// An engine whose handle exists but is not connected (Init without Connect,
// or a Connect that failed) refuses every call with the error state set.
TEST(EmbeddedDBTest, HandleWithoutConnectionRefusesWithoutFailing) {
    TheServer();
    EmbeddedDB* db = EmbeddedDBFactory::GetInstance()->CreateObject(1);
    ASSERT_TRUE(db->Init());
    EXPECT_EQ(db->Execute("SELECT 1", StatementKind::Select), DB_FAILED);
    // 2006 is the client library's "server has gone away" code.
    EXPECT_EQ(db->GetErrorCode(), 2006u);
    EXPECT_EQ(db->Execute("INSERT INTO T (k) VALUES (31)", StatementKind::Insert), DB_FAILED);
    EXPECT_EQ(db->ConvertBinaryToString("a", 1), nullptr);
    char** row = nullptr;
    unsigned long* lengths = nullptr;
    unsigned columns = 0;
    EXPECT_FALSE(db->FetchRow(row, lengths, columns));
    EXPECT_TRUE(db->Commit());
    EXPECT_TRUE(db->Rollback());
    EXPECT_TRUE(db->ShutdownServer());
    // The refusals and the shutdown leave the engine usable: a new Init and Connect bring it into
    // service.
    ASSERT_TRUE(db->Init());
    ASSERT_TRUE(db->Connect()) << ErrorText(db);
    EXPECT_EQ(db->Execute("SELECT 1", StatementKind::Select), DB_SUCCESS);
    db->CloseServer();
}

TEST(EmbeddedDBTest, EscapesEveryByteSoValuesRoundTrip) {
    EmbeddedDB* db = Connected();
    // Empty input gives an empty string; null is kept for a refusal.
    const char* empty = db->ConvertBinaryToString("", 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    // Not terminated, so the length passed is what counts. The letter stays, the zero byte becomes
    // a backslash and 0, the quote a backslash and quote: three bytes turn into five characters.
    const char tricky[] = {'a', '\0', '\''};
    EXPECT_STREQ(db->ConvertBinaryToString(tricky, 3), "a\\0\\'");

    // Every byte value, and a value far longer than one page of text.
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<char>(i));
    }
    std::string big;
    for (int i = 0; i < 40000; ++i) {
        // Six characters here and the zero byte below make seven a round, 280,000 in all. Each of
        // them needs a backslash, so the escaped text is twice as long, the worst case for the
        // buffer.
        big += "'\\\"\n\r\x1a";
        big.push_back('\0');
    }
    int key = 100;
    for (const std::string& value : {all, big}) {
        db->Execute(("DELETE FROM T WHERE k = " + std::to_string(key)).c_str(),
                    StatementKind::Delete);
        // _binary keeps the server from reading the bytes as utf8mb4 text, which most sequences
        // above 0x7F are not.
        std::string statement = "INSERT INTO T (k, b) VALUES (" + std::to_string(key) +
                                ", _binary'" +
                                db->ConvertBinaryToString(value.data(), value.size()) + "')";
        ASSERT_EQ(db->Execute(statement.c_str(), StatementKind::Insert), DB_SUCCESS)
            << ErrorText(db);
        db->Commit();
        EXPECT_EQ(Scalar(db, "SELECT b FROM T WHERE k = " + std::to_string(key)), value);
        ++key;
    }
}

TEST(EmbeddedDBTest, RefusesWhatExceedsThePacketLimit) {
    EmbeddedDB* db = Connected();
    // Escaping can double the length, so the engine refuses by input size, though 'x' needs no
    // escape. Were the limit 10, this would be 6 bytes, and 12 when doubled.
    std::string huge(DB_MAX_STATEMENT_LENGTH / 2 + 1, 'x');
    EXPECT_EQ(db->ConvertBinaryToString(huge.data(), huge.size()), nullptr);
    EXPECT_EQ(db->GetErrorCode(), 1153u);
    EXPECT_NE(ErrorText(db).find("too long"), std::string::npos);

    // Nine characters over the limit: eight before the text and the closing quote.
    std::string statement = "SELECT '" + std::string(DB_MAX_STATEMENT_LENGTH, 'y') + "'";
    EXPECT_EQ(db->Execute(statement.c_str(), StatementKind::Select), DB_FAILED);
    EXPECT_EQ(db->GetErrorCode(), 1153u);
    EXPECT_NE(ErrorLog().find("mysql_query() fail! [statement of"), std::string::npos);
}

TEST(EmbeddedDBTest, FailedStatementIsLoggedAndItsTextCutAt255) {
    EmbeddedDB* db = Connected();
    EXPECT_EQ(db->Execute("SELECT * FROM no_table_for_the_log_check", StatementKind::Select),
              DB_FAILED);
    EXPECT_EQ(db->GetErrorCode(), 1146u);
    std::string text = ErrorText(db);
    EXPECT_EQ(text, "Table 'REVIV.no_table_for_the_log_check' doesn't exist");
    EXPECT_NE(
        ErrorLog().find("[EmbeddedDB]  \"mysql_query() fail! [" + text + "]\"  [EmbeddedDBMySQL:"),
        std::string::npos);

    std::string message(400, 'm');
    // SIGNAL makes the server raise an error with a message of our choosing, here longer than the
    // engine's buffer.
    std::string signal = "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = '" + message + "'";
    EXPECT_EQ(db->Execute(signal.c_str(), StatementKind::Other), DB_FAILED);
    // The buffer has 256 bytes and one is the terminator, so 255 of the 400 characters remain.
    EXPECT_EQ(ErrorText(db), std::string(255, 'm'));
}

TEST(EmbeddedDBTest, CloseAndShutdownLeaveTheServerForTheNextInit) {
    EmbeddedDB* db = Connected();
    db->Execute("DELETE FROM T WHERE k = 7", StatementKind::Delete);
    ASSERT_EQ(db->Execute("INSERT INTO T (k, v) VALUES (7, 'kept')", StatementKind::Insert),
              DB_SUCCESS);
    db->Commit();
    for (int round = 0; round < 2; ++round) {
        // The first round closes only; the second shuts down and then closes, so closing an engine
        // already shut down must succeed too.
        if (round == 0) {
            EXPECT_TRUE(db->CloseServer());
        } else {
            EXPECT_TRUE(db->ShutdownServer());
            EXPECT_TRUE(db->CloseServer());
        }
        EXPECT_EQ(db->Execute("SELECT 1", StatementKind::Select), DB_FAILED);
        // The library cannot be started twice in a process, so a successful Init here means the
        // server was still running.
        ASSERT_TRUE(db->Init());
        ASSERT_TRUE(db->Connect()) << ErrorText(db);
        EXPECT_EQ(Scalar(db, "SELECT v FROM T WHERE k = 7"), "kept");
    }
}

TEST(EmbeddedDBTest, AnyThreadMayCallInTurn) {
    EmbeddedDB* db = Connected();
    db->Execute("DELETE FROM T WHERE k BETWEEN 20 AND 29", StatementKind::Delete);
    for (int k = 20; k < 23; ++k) {
        std::thread caller([db, k] {
            std::string insert = "INSERT INTO T (k, v) VALUES (" + std::to_string(k) + ", 't')";
            EXPECT_EQ(db->Execute(insert.c_str(), StatementKind::Insert), DB_SUCCESS);
            db->Commit();
        });
        // Joined before the next thread starts: the calls come from different threads but never at
        // the same time.
        caller.join();
    }
    EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM T WHERE k BETWEEN 20 AND 29"), "3");
}

TEST(EmbeddedDBTest, RolledBackChangesAreGone) {
    EmbeddedDB* db = Connected();
    db->Execute("DELETE FROM T WHERE k = 8", StatementKind::Delete);
    // Settles the delete first, so that the rollback below has only the insert to undo.
    db->Commit();
    // With autocommit on, the insert would be permanent at once and the rollback would find
    // nothing to undo.
    ASSERT_EQ(db->Execute("SET autocommit = 0", StatementKind::Other), DB_SUCCESS);
    ASSERT_EQ(db->Execute("INSERT INTO T (k, v) VALUES (8, 'gone')", StatementKind::Insert),
              DB_SUCCESS);
    EXPECT_TRUE(db->Rollback());
    EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM T WHERE k = 8"), "0");
    db->Execute("SET autocommit = 1", StatementKind::Other);
}

// A server that cannot start: each case runs in a fresh child process, since
// a process's embedded server is started at most once.
class StartFailureTest : public ::testing::Test {
  protected:
    // The threadsafe style runs the test binary afresh for the child. A plain fork could inherit a
    // server already started by an earlier test, without the threads it runs on.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// One engine goes through three states of the folder: no option file, no data folder, complete.
// The closing 1049 shows that the server did start and answer, since only a running server can say
// that the database is unknown.
TEST_F(StartFailureTest, MissingOptionFileOrDataFolderIsReportedBeforeStarting) {
    EXPECT_IN_CHILD({
        static TempDir home;  // removed at exit, after the server ends
        CHILD_CHECK(chdir(home.path().c_str()) == 0);
        EmbeddedDB* db = EmbeddedDBFactory::GetInstance()->CreateObject(1);
        CHILD_CHECK(!db->Init());
        CHILD_CHECK(ErrorText(db).find("option file ./Locale/mysql/mysql.ini not found") == 0);
        // It names the folder it looked in, for a host started in the wrong one.
        const std::string folder = fs::canonical(home.path()).string();
        CHILD_CHECK(ErrorText(db).find(" in " + folder + " ") != std::string::npos);
        CHILD_CHECK(ErrorLog().find("\"mysql_library_init() fail!\"") != std::string::npos);

        MakeInstallation(home.path(), false);
        CHILD_CHECK(!db->Init());
        CHILD_CHECK(ErrorText(db).find("data folder ./Locale/mysql/data") == 0);

        // Nothing was started yet, so a mended installation starts.
        fs::create_directories(home.path() + "Locale/mysql/data");
        CHILD_CHECK(db->Init());
        CHILD_CHECK(!db->Connect());
        CHILD_CHECK(db->GetErrorCode() == 1049u);
    });
}

// The bad option is appended under a group the server reads, so the library itself fails to start.
// Restoring the good file does not help: the failure is remembered for the life of the process,
// and the second Init is refused with a different text.
TEST_F(StartFailureTest, AServerThatFailedToStartIsNotTriedAgain) {
    EXPECT_IN_CHILD({
        static TempDir home;  // removed at exit, after the server ends
        MakeInstallation(home.path(), true);
        std::string options = home.path() + "Locale/mysql/mysql.ini";
        std::string good = ReadFile(options);
        WriteFile(options, good + "\n[EmbeddedMySQLSer]\nno-such-server-option=1\n");
        CHILD_CHECK(chdir(home.path().c_str()) == 0);
        EmbeddedDB* db = EmbeddedDBFactory::GetInstance()->CreateObject(1);
        CHILD_CHECK(!db->Init());
        // The server's own message says what failed.
        CHILD_CHECK(ErrorText(db).find("did not start: ") != std::string::npos);
        CHILD_CHECK(ErrorText(db).find("no-such-server-option") != std::string::npos);
        WriteFile(options, good);
        CHILD_CHECK(!db->Init());
        CHILD_CHECK(ErrorText(db).find("cannot be started again") != std::string::npos);
    });
}

}  // namespace
