// The server database connection and its four operations.
#include <errmsg.h>
#include <mysql.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "depot/Depot.h"
#include "platform/fs.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "toolbelt/Toolbelt.h"

namespace {

struct Settings {
    std::string host;
    std::string user;
    std::string password;
    std::string database;
    unsigned port = 0;
};

// The connection object: the client handle, the last query's result and row.
struct Connection {
    // Kept across reconnects: Drop leaves it alone, so Ready can open a new handle from the same
    // file.
    std::wstring configPath;
    MYSQL* handle = nullptr;
    MYSQL_RES* result = nullptr;
    MYSQL_ROW row = nullptr;

    // Returns the object to its unconnected state. The row points into memory owned by the result,
    // so it is cleared along with it, and the null handle is what makes the next Ready connect
    // again.
    void Drop() {
        if (result != nullptr) {
            mysql_free_result(result);
            result = nullptr;
        }
        row = nullptr;
        if (handle != nullptr) {
            mysql_close(handle);
            handle = nullptr;
        }
    }
};

// Callers hold ConnectionLock for as long as they use the connection, its result or its row, since
// the next query replaces all of them.
Connection& Shared() {
    static Connection connection;
    return connection;
}

// The one connection serves one operation at a time, whichever thread calls.
std::mutex& ConnectionLock() {
    static std::mutex lock;
    return lock;
}

std::string Read(const wchar_t* key, const std::wstring& file) {
    return platform::Narrow(TavelUtil::FS::GetProfileStringW(L"DBConfig", key, nullptr, file));
}

// The connect step of every operation. False when the operation must fail.
bool Ready(Connection& c) {
    // Checked even while a connection is open, so operations fail once the settings file is gone,
    // or before DBConnect has given a path.
    if (c.configPath.empty() || !TavelUtil::FS::IsFileExist(c.configPath)) {
        return false;
    }
    Settings s;
    s.host = Read(L"host", c.configPath);
    s.user = Read(L"user", c.configPath);
    s.password = Read(L"password", c.configPath);
    s.database = Read(L"database", c.configPath);
    s.port = TavelUtil::FS::GetProfileIntW(L"DBConfig", L"port", 0, c.configPath);
    // The settings just read matter only when a connection has to be made. An edited file, or a
    // new path from DBConnect, therefore takes effect at the next reconnect and not on a
    // connection that still stands.
    if (c.handle != nullptr) {
        return true;
    }
    MYSQL* handle = mysql_init(nullptr);
    if (handle == nullptr) {
        return false;
    }
    // In seconds. It bounds the connection attempt, during which the caller holds the lock and
    // other operations wait.
    unsigned timeout = 5;
    mysql_options(handle, MYSQL_OPT_COMPRESS, nullptr);
    mysql_options(handle, MYSQL_READ_DEFAULT_GROUP, "odbc");
    mysql_options(handle, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    // Statements and results are UTF-8 (or hexadecimal literals).
    mysql_options(handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // Empty settings are passed as null so that the client library's defaults apply, including
    // those from the option group named above. Port 0 likewise means the default port.
    if (mysql_real_connect(handle, s.host.empty() ? nullptr : s.host.c_str(),
                           s.user.empty() ? nullptr : s.user.c_str(),
                           s.password.empty() ? nullptr : s.password.c_str(),
                           s.database.empty() ? nullptr : s.database.c_str(), s.port, nullptr,
                           0) == nullptr) {
        mysql_close(handle);
        return false;
    }
    // Stored only after the connect succeeded, so a non-null handle means that a connection was
    // established.
    c.handle = handle;
    return true;
}

// Separates errors that a new connection can cure from errors of the statement itself, which
// Execute does not retry. It has to be asked before Drop, because the error number lives in the
// handle.
bool ConnectionLost(MYSQL* handle) {
    unsigned e = mysql_errno(handle);
    return e == CR_SERVER_GONE_ERROR || e == CR_SERVER_LOST || e == 1927 /* connection killed */ ||
           e == 4031 /* disconnected by the server for inactivity */;
}

// Runs a statement; a lost connection is made again once and the statement
// retried.
bool Execute(Connection& c, const char* statement) {
    if (statement == nullptr || !Ready(c)) {
        return false;
    }
    unsigned long length = static_cast<unsigned long>(std::strlen(statement));
    if (mysql_real_query(c.handle, statement, length) == 0) {
        return true;
    }
    if (!ConnectionLost(c.handle)) {
        return false;
    }
    // Drop also frees the last result, so no row fetched earlier may be used after Execute. With
    // the handle null, Ready connects anew; a second failure is final.
    c.Drop();
    return Ready(c) && mysql_real_query(c.handle, statement, length) == 0;
}

// kNone is kept apart from kFailed because DBQueryUser reports them differently, as 2 and 1.
enum class Rows { kFirst, kNone, kFailed };

// Runs a query and fetches its first row into the connection object.
Rows QueryFirstRow(Connection& c, const char* statement) {
    if (!Execute(c, statement)) {
        return Rows::kFailed;
    }
    // A result stays alive after its query so that callers can read the row; it is released here,
    // when the next query has succeeded.
    if (c.result != nullptr) {
        mysql_free_result(c.result);
        c.result = nullptr;
        c.row = nullptr;
    }
    // The whole result is buffered on the client, so the connection is free for the next statement
    // even when only the first row is read.
    c.result = mysql_store_result(c.handle);
    if (c.result == nullptr || mysql_num_fields(c.result) == 0) {
        return Rows::kFailed;
    }
    c.row = mysql_fetch_row(c.result);
    if (c.row != nullptr) {
        return Rows::kFirst;
    }
    // No row, or the row could not be read.
    return mysql_errno(c.handle) == 0 ? Rows::kNone : Rows::kFailed;
}

// Returns a buffer that the caller must release with delete[]. Its length comes from the result,
// not from a terminator, and the zero-filled extra byte ends the text. A NULL column gives an
// empty string: n is 0, so one zero byte is allocated.
char* CopyColumn(Connection& c, unsigned index) {
    unsigned long* lengths = mysql_fetch_lengths(c.result);
    unsigned long n = lengths == nullptr ? 0 : lengths[index];
    auto* text = new char[n + 1]();
    if (c.row[index] != nullptr && n > 0) {
        std::memcpy(text, c.row[index], n);
    }
    return text;
}

unsigned long Number(const char* text) {
    return text == nullptr ? 0 : std::strtoul(text, nullptr, 10);
}

}  // namespace

// Only records the path; the first operation connects. It returns 0 in every case, so a wrong path
// shows up only when an operation fails.
long DBConnect(std::wstring path) {
    try {
        std::lock_guard lock(ConnectionLock());
        Shared().configPath = std::move(path);
    } catch (...) {
    }
    return 0;
}

long DBInsert(char* statement) {
    try {
        std::lock_guard lock(ConnectionLock());
        Connection& c = Shared();
        if (!Execute(c, statement)) {
            return 1;
        }
        // Whatever the statement returned is not wanted.
        if (MYSQL_RES* extra = mysql_store_result(c.handle)) {
            // A result left unfetched would make the next statement on this connection fail as out
            // of sync.
            mysql_free_result(extra);
        }
        // Flushes the server's tables after the change. Its outcome is ignored, so the 0 below
        // speaks for the statement alone.
        mysql_refresh(c.handle, REFRESH_TABLES);
        return 0;
    } catch (...) {
        return 1;
    }
}

long DBUpdate(char* statement) {
    return DBInsert(statement);
}

// Returns 0 for a row, 2 for none and 1 for a failure; `*row` stays null unless a row was copied.
// A null `row` merely tests whether the query finds anything. The copy outlives the connection's
// result and is released with DBFreeUserInfo.
long DBQueryUser(char* statement, USER_INFO** row) {
    if (row != nullptr) {
        *row = nullptr;
    }
    try {
        std::lock_guard lock(ConnectionLock());
        Connection& c = Shared();
        switch (QueryFirstRow(c, statement)) {
            case Rows::kFailed:
                return 1;
            case Rows::kNone:
                return 2;
            case Rows::kFirst:
                break;
        }
        if (row == nullptr) {
            return 0;
        }
        unsigned fields = mysql_num_fields(c.result);
        auto* info = new USER_INFO{};
        info->id = static_cast<int32_t>(std::atoi(c.row[0] == nullptr ? "0" : c.row[0]));
        // A column the query did not select leaves its pointer null, while a selected NULL becomes
        // an empty string. With two columns, name is set and password and extra are null.
        info->name = fields > 1 ? CopyColumn(c, 1) : nullptr;
        info->password = fields > 2 ? CopyColumn(c, 2) : nullptr;
        info->extra = fields > 3 ? CopyColumn(c, 3) : nullptr;
        *row = info;
        return 0;
    } catch (...) {
        return 1;
    }
}

// Drops the return code, so null means either no row or a failure; callers that must tell them
// apart use DBQueryUser.
USER_INFO* DBQuerySingleUserInfo(char* statement) {
    USER_INFO* row = nullptr;
    DBQueryUser(statement, &row);
    return row;
}

// The outputs follow the column order, not the parameter order: column 0 goes to `first`, 1 to
// `second`, 2 to `third`. No row and a failed query both return 1. So does a row of fewer than
// three columns, although the outputs it covers have been written by then.
long DBQueryFileInfo(char* statement, unsigned long* second, unsigned long* third,
                     unsigned int* first) {
    try {
        std::lock_guard lock(ConnectionLock());
        Connection& c = Shared();
        if (QueryFirstRow(c, statement) != Rows::kFirst) {
            return 1;
        }
        unsigned fields = mysql_num_fields(c.result);
        if (first != nullptr) {
            *first = static_cast<unsigned>(Number(c.row[0]));
        }
        if (fields > 1 && second != nullptr) {
            *second = Number(c.row[1]);
        }
        if (fields > 2 && third != nullptr) {
            *third = Number(c.row[2]);
        }
        return fields >= 3 ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

void DBFreeUserInfo(USER_INFO* info) {
    if (info == nullptr) {
        return;
    }
    // Matches the new[] in CopyColumn; pointers left null for missing columns are harmless to
    // delete.
    delete[] info->name;
    delete[] info->password;
    delete[] info->extra;
    delete info;
}
