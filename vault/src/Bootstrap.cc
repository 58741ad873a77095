/*
 * Makes sure the embedded server is started, then sends the whole script as one multi-statement
 * query and collects the results in turn until the script ends or a statement fails.
 * RunSetupScript handles the start and turns exceptions into an error text, while RunScript does
 * the database work over a connection that is closed when it returns.
 */
#include "vault/Bootstrap.h"

#include "EmbeddedServer.h"
#include "MariaDB.h"

namespace vault {

namespace {

// Closes a connection on every way out.
struct Connection {
    MYSQL* handle = nullptr;
    ~Connection() {
        if (handle != nullptr) {
            mysql_close(handle);
        }
    }
};

// Reads the error from the handle, so it has to run before the connection is closed.
std::string LibraryError(MYSQL* handle, const char* what) {
    return std::string(what) + " failed: " + mysql_error(handle) + " (" +
           std::to_string(mysql_errno(handle)) + ")";
}

// Runs the script on a connection of its own (on the server's thread).
bool RunScript(const std::string& script, std::string& error) {
    Connection connection;
    connection.handle = mysql_init(nullptr);
    if (connection.handle == nullptr) {
        error = "mysql_init failed: out of memory";
        return false;
    }
    // Takes effect only when set between mysql_init and mysql_real_connect.
    mysql_options(connection.handle, MYSQL_OPT_USE_EMBEDDED_CONNECTION, nullptr);
    if (mysql_real_connect(connection.handle, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                           CLIENT_MULTI_STATEMENTS) == nullptr) {
        error = LibraryError(connection.handle, "connecting to the embedded server");
        return false;
    }
    mysql_set_character_set(connection.handle, "utf8mb4");
    // Success here covers the first statement only; later ones report through mysql_next_result.
    if (mysql_real_query(connection.handle, script.data(),
                         static_cast<unsigned long>(script.size())) != 0) {
        error = LibraryError(connection.handle, "the setup script");
        return false;
    }
    // Every statement of the script has a result to collect; the first
    // failing one stops the script.
    for (;;) {
        // A null result with error number 0 is a statement without rows, such as a CREATE, not a
        // failure.
        if (MYSQL_RES* result = mysql_store_result(connection.handle)) {
            mysql_free_result(result);
        } else if (mysql_errno(connection.handle) != 0) {
            error = LibraryError(connection.handle, "the setup script");
            return false;
        }
        // 0 means another result is ready, -1 that none is left, and above 0 that the next
        // statement failed.
        int next = mysql_next_result(connection.handle);
        if (next > 0) {
            error = LibraryError(connection.handle, "the setup script");
            return false;
        }
        if (next < 0) {
            break;
        }
    }
    return true;
}

}  // namespace

bool RunSetupScript(const std::string& optionFile, const std::string& dataFolder,
                    const std::string& script, std::string& error) {
    try {
        // The option file goes first because the library accepts --defaults-file only as the
        // leading option.
        if (!detail::EmbeddedServer::Get().Start(
                {"--defaults-file=" + optionFile, "--datadir=" + dataFolder}, error)) {
            return false;
        }
        bool ok = false;
        detail::EmbeddedServer::Get().Run([&] { ok = RunScript(script, error); });
        return ok;
    } catch (const std::exception& e) {
        error = std::string("setting up the database failed: ") + e.what();
        return false;
    }
}

}  // namespace vault
