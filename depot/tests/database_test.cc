// The server database operations against a real MariaDB server.
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <testsupport/temp_dir.h>

#include "depot/Depot.h"
#include "testsupport/mariadb_server.h"

namespace {

// Widens char by char, which is right for ASCII paths only.
std::wstring W(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

class Database : public ::testing::Test {
  protected:
    // One server and one table serve the whole suite, so a row changed by one test stays changed
    // for the next. The app user gets no DROP right, which a later test relies on.
    static void SetUpTestSuite() {
        server = new e2e::MariaDbServer;
        std::string error;
        ASSERT_TRUE(server->Start(error)) << error;
        e2e::Finished f = server->Sql(
            "CREATE DATABASE res; CREATE TABLE res.T (a VARCHAR(20), b VARCHAR(20), c "
            "VARCHAR(20), d VARCHAR(20));"
            "INSERT INTO res.T VALUES ('187906', 'alice', 'digest', NULL);"
            "CREATE USER 'app'@'127.0.0.1' IDENTIFIED BY 'app-secret';"
            "GRANT SELECT, INSERT, UPDATE ON res.* TO 'app'@'127.0.0.1';");
        ASSERT_EQ(f.status, 0) << f.err;
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    // The port is a parameter so that a test can first point at one where no server answers.
    void WriteConfig(uint16_t port) {
        testsupport::WriteFile(config,
                               "[DBConfig]\r\nhost=127.0.0.1\r\nuser=app\r\npassword=app-"
                               "secret\r\ndatabase=res\r\nport=" +
                                   std::to_string(port) + "\r\n");
    }
    static e2e::MariaDbServer* server;
    testsupport::TempDir dir;
    // Must be declared after dir, from which it is initialised. Each test has its own directory,
    // so the file is absent until WriteConfig.
    std::string config = dir / "db.ini";
};

e2e::MariaDbServer* Database::server = nullptr;

// The database calls take char*, to which a literal does not convert. This only drops the const,
// so it suits calls that leave the text alone.
char* S(const char* text) {
    return const_cast<char*>(text);
}

TEST_F(Database, OperationsFailUntilConfiguredAndWithoutTheirFile) {
    EXPECT_EQ(DBInsert(S("INSERT INTO T VALUES ('1','x','y','z')")), 1);
    EXPECT_EQ(DBQuerySingleUserInfo(S("SELECT a, b, c, d FROM T")), nullptr);
    // Succeeds although the file does not exist yet; the missing file shows only when an operation
    // runs.
    EXPECT_EQ(DBConnect(W(config)), 0);
    EXPECT_EQ(DBUpdate(S("UPDATE T SET d='x' WHERE a='0'")), 1);  // no file yet
    WriteConfig(server->port());
    // No row has a='0', so 0 means that the statement ran, not that a row changed.
    EXPECT_EQ(DBUpdate(S("UPDATE T SET d='x' WHERE a='0'")), 0);
    std::filesystem::remove(config);
    // Removing the file makes operations fail again, even after one that worked.
    EXPECT_EQ(DBUpdate(S("UPDATE T SET d='x' WHERE a='0'")), 1);
}

TEST_F(Database, QueriesGiveTheFirstRow) {
    WriteConfig(server->port());
    DBConnect(W(config));
    // Column d is still NULL here because the test that sets it is declared later and runs later
    // in the default order.
    USER_INFO* four = DBQuerySingleUserInfo(S("SELECT a, b, c, d FROM T WHERE a='187906'"));
    ASSERT_NE(four, nullptr);
    EXPECT_EQ(four->id, 187906);
    EXPECT_STREQ(four->name, "alice");
    EXPECT_STREQ(four->password, "digest");
    ASSERT_NE(four->extra, nullptr);
    EXPECT_STREQ(four->extra, "");  // SQL NULL
    DBFreeUserInfo(four);

    // No WHERE is needed: b is a name in whichever row comes first, so id is 0. With three columns
    // extra stays null, whereas a fourth column holding NULL gives an empty string.
    USER_INFO* three = DBQuerySingleUserInfo(S("SELECT b, b, c FROM T"));
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->id, 0);  // not a number
    EXPECT_EQ(three->extra, nullptr);
    DBFreeUserInfo(three);
    EXPECT_EQ(DBQuerySingleUserInfo(S("SELECT a FROM T WHERE a='none'")), nullptr);
    EXPECT_EQ(DBQuerySingleUserInfo(S("SELEC nonsense")), nullptr);

    unsigned long second = 0, third = 0;
    unsigned first = 0;
    // The first column goes to the last argument: 7 to first, 8 to second, 9 to third.
    EXPECT_EQ(DBQueryFileInfo(S("SELECT 7, 8, 9"), &second, &third, &first), 0);
    EXPECT_EQ(first, 7u);
    EXPECT_EQ(third, 9u);
    second = third = first = 0;
    // Two columns count as a failure, yet both values are stored and third keeps its 0.
    EXPECT_EQ(DBQueryFileInfo(S("SELECT 5, 6"), &second, &third, &first), 1);
    EXPECT_EQ(first, 5u);
    EXPECT_EQ(second, 6u);
    EXPECT_EQ(third, 0u);
}

TEST_F(Database, InsertAndUpdateAreOneOperation) {
    WriteConfig(server->port());
    DBConnect(W(config));
    // Each call is given the other's kind of statement, and both must run it.
    EXPECT_EQ(DBInsert(S("UPDATE T SET d='via insert' WHERE a='187906'")), 0);
    USER_INFO* row = DBQuerySingleUserInfo(S("SELECT a, b, c, d FROM T WHERE a='187906'"));
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->extra, "via insert");
    DBFreeUserInfo(row);
    EXPECT_EQ(DBUpdate(S("INSERT INTO T VALUES ('187907','bob','d2',NULL)")), 0);
    EXPECT_EQ(DBInsert(S("DROP TABLE T")), 1);  // not granted
}

TEST_F(Database, UnreachableFirstThenReachableAndAServerRestart) {
    WriteConfig(1);  // nothing listens there
    DBConnect(W(config));
    EXPECT_EQ(DBUpdate(S("UPDATE T SET d='x' WHERE a='0'")), 1);
    // Rewriting the file is enough for the next operation to use the new port; DBConnect is not
    // called again.
    WriteConfig(server->port());
    EXPECT_EQ(DBUpdate(S("UPDATE T SET d='x' WHERE a='0'")), 0);
    // The server restarts under the open connection: the next operation
    // reconnects once and goes on.
    std::string error;
    ASSERT_TRUE(server->Restart(error)) << error;
    USER_INFO* row = DBQuerySingleUserInfo(S("SELECT a, b, c, d FROM T WHERE a='187906'"));
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->name, "alice");
    DBFreeUserInfo(row);
}

}  // namespace
