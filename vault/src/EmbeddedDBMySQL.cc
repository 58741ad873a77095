#include "EmbeddedDBMySQL.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "EmbeddedServer.h"
#include "chronicle/Chronicle.h"
#include "platform/fs.h"

namespace vault::detail {

namespace {

constexpr const char* kModule = "EmbeddedDB";
constexpr const char* kSource = "EmbeddedDBMySQL";

#define DB_DEBUG(...) LogDebug(kModule, kSource, __LINE__, __VA_ARGS__)
#define DB_WARN(...) LogWarn(kModule, kSource, __LINE__, __VA_ARGS__)
#define DB_ERROR(...) LogError(kModule, kSource, __LINE__, __VA_ARGS__)

// Where the server's options are, relative to the current folder.
constexpr const char* kOptionFile = "./Locale/mysql/mysql.ini";
constexpr const char* kDefaultsArgument = "--defaults-file=.//Locale//mysql//mysql.ini";
constexpr const char* kServerGroup = "EmbeddedMySQLSer";
constexpr const char* kClientGroup = "libmysqld_client";
constexpr const char* kUseDatabase = "USE REVIV";

// Error numbers of our own refusals, taken from the client library's list.
constexpr unsigned int kErrUnknown = 2000;         // CR_UNKNOWN_ERROR
constexpr unsigned int kErrNotConnected = 2006;    // CR_SERVER_GONE_ERROR
constexpr unsigned int kErrPacketTooLarge = 1153;  // ER_NET_PACKET_TOO_LARGE
constexpr unsigned int kKillConnectionLevel = 255;

// The escaped text handed out by ConvertBinaryToString, shared by every
// engine of the process; it grows to fit the value being escaped.
std::string& EscapeBuffer() {
    static std::string buffer;
    return buffer;
}

std::string_view Trim(std::string_view s) {
    const char* blanks = " \t\r\n";
    size_t first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    size_t last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The value of "datadir" in the server's group of an option file, or empty.
std::string DataFolderOf(const std::string& options) {
    std::string_view rest = options;
    bool inGroup = false;
    std::string found;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = Trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.empty() || line[0] == '#' || line[0] == ';') {
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            inGroup = SameText(Trim(line.substr(1, line.size() - 2)), kServerGroup);
            continue;
        }
        size_t eq = line.find('=');
        if (!inGroup || eq == std::string_view::npos) {
            continue;
        }
        std::string_view key = Trim(line.substr(0, eq));
        if (SameText(key, "datadir") || SameText(key, "data-dir") || SameText(key, "data_dir")) {
            std::string_view value = Trim(line.substr(eq + 1));
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            found.assign(value);
        }
    }
    return found;
}

// Checks what the server needs before the library is started: a failed start
// cannot be repeated in the same process, so every cause we can see is
// reported before trying.
bool CheckInstallation(std::string& error) {
    std::optional<std::string> options = platform::ReadWholeFile(kOptionFile);
    if (!options) {
        std::error_code ec;
        const std::string here = std::filesystem::current_path(ec).string();
        error = std::string("option file ") + kOptionFile + " not found or unreadable in " +
                (ec ? std::string("the current folder") : here) +
                " (start in the installation folder, or run rollbook-initdb there)";
        return false;
    }
    std::string dataFolder = DataFolderOf(*options);
    if (!dataFolder.empty() && !platform::IsDirectory(dataFolder)) {
        error = "data folder " + dataFolder + " named in " + kOptionFile +
                " does not exist (run rollbook-initdb)";
        return false;
    }
    return true;
}

}  // namespace

EmbeddedDBMySQL::EmbeddedDBMySQL() {
    DB_DEBUG("Enter EmbeddedDBMySQL(void)");
    errorText_ = std::make_unique<char[]>(kErrorTextSize);  // zero-filled
    DB_DEBUG("End EmbeddedDBMySQL(void)");
}

EmbeddedDBMySQL::~EmbeddedDBMySQL() {
    ReleaseAtExit();
}

void EmbeddedDBMySQL::ReleaseAtExit() {
    if (result_ == nullptr && connection_ == nullptr) {
        return;
    }
    EmbeddedServer::Get().Run([this] {
        if (result_ != nullptr) {
            mysql_free_result(result_);
            result_ = nullptr;
        }
        if (connection_ != nullptr) {
            mysql_close(connection_);
            connection_ = nullptr;
        }
        connected_ = false;
    });
}

void EmbeddedDBMySQL::SetError(unsigned int code, const char* text) {
    if (text == nullptr) {
        text = "";
    }
    if (code == errorCode_ && std::strncmp(text, errorText_.get(), kErrorTextSize - 1) == 0) {
        return;  // unchanged: most calls succeed after a success
    }
    errorCode_ = code;
    std::memset(errorText_.get(), 0, kErrorTextSize);
    std::strncpy(errorText_.get(), text, kErrorTextSize - 1);
}

void EmbeddedDBMySQL::TakeErrorFromLibrary() {
    SetError(mysql_errno(connection_), mysql_error(connection_));
}

bool EmbeddedDBMySQL::Init() {
    DB_DEBUG("Enter Init()");
    EmbeddedServer& server = EmbeddedServer::Get();
    if (!server.IsRunning()) {
        std::string error;
        if (!CheckInstallation(error) || !server.Start({kDefaultsArgument}, error)) {
            SetError(kErrUnknown, error.c_str());
            DB_ERROR("mysql_library_init() fail!");
            return false;
        }
    }
    // A second Init without CloseServer replaces the old handle.
    ReleaseAtExit();
    server.Run([this] {
        connection_ = mysql_init(nullptr);
        if (connection_ != nullptr) {
            mysql_options(connection_, MYSQL_READ_DEFAULT_GROUP, kClientGroup);
            mysql_options(connection_, MYSQL_OPT_USE_EMBEDDED_CONNECTION, nullptr);
        }
    });
    if (connection_ == nullptr) {
        SetError(kErrUnknown, "mysql_init() failed: out of memory");
        DB_ERROR("mysql_init() fail!");
        return false;
    }
    DB_DEBUG("End Init()");
    return true;
}

bool EmbeddedDBMySQL::Connect() {
    DB_DEBUG("Enter Connect()");
    if (connection_ == nullptr) {
        SetError(kErrNotConnected, "no connection handle: Init did not succeed");
        DB_ERROR("mysql_real_connect() fail! [%s]", errorText_.get());
        return false;
    }
    // The database is chosen after connecting, with a USE statement: the
    // embedded server reports a missing database named at connect time on
    // standard error instead of to the connection, and its mysql_select_db
    // fails without an error number.
    bool connected = false;
    bool ready = false;
    EmbeddedServer::Get().Run([&] {
        connected = mysql_real_connect(connection_, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                       0) != nullptr;
        ready = connected && mysql_query(connection_, kUseDatabase) == 0;
        if (ready) {
            // utf8mb4 is MariaDB's full UTF-8; its "utf8" would refuse
            // characters outside the Basic Multilingual Plane.
            mysql_set_character_set(connection_, "utf8mb4");
        }
    });
    connected_ = ready;
    if (!ready) {
        TakeErrorFromLibrary();
        DB_ERROR("mysql_real_connect() fail! [%s]", errorText_.get());
        if (connected) {
            // Back to a fresh, unconnected handle, so that Connect may be tried again.
            Init();
        }
        return false;
    }
    DB_DEBUG("End Connect()");
    return true;
}

const char* EmbeddedDBMySQL::ConvertBinaryToString(const char* data, unsigned long length) {
    DB_DEBUG("Enter ConvertBinaryToString()");
    if (!connected_) {
        SetError(kErrNotConnected, "cannot escape a value without a connection");
        return nullptr;
    }
    if (data == nullptr && length != 0) {
        SetError(kErrUnknown, "cannot escape a null value");
        return nullptr;
    }
    if (length > (DB_MAX_STATEMENT_LENGTH - 1) / 2) {
        std::string text = "value of " + std::to_string(length) +
                           " bytes is too long to escape into a statement of at most " +
                           std::to_string(DB_MAX_STATEMENT_LENGTH) + " bytes";
        SetError(kErrPacketTooLarge, text.c_str());
        return nullptr;
    }
    std::string& buffer = EscapeBuffer();
    try {
        buffer.resize(2 * static_cast<size_t>(length) + 1);
    } catch (const std::bad_alloc&) {
        SetError(kErrUnknown, "out of memory while escaping a value");
        return nullptr;
    }
    unsigned long written = 0;
    if (length > 0) {
        written = mysql_real_escape_string(connection_, buffer.data(), data, length);
    }
    buffer[written] = '\0';
    DB_DEBUG("End ConvertBinaryToString()");
    return buffer.data();
}

int EmbeddedDBMySQL::Execute(const char* statement, int kind) {
    DB_DEBUG("Enter Execute()");
    if (!connected_) {
        SetError(kErrNotConnected, "not connected to the embedded server (call Init and Connect)");
        DB_ERROR("mysql_query() fail! [%s]", errorText_.get());
        return DB_FAILED;
    }
    if (statement == nullptr) {
        SetError(kErrUnknown, "no statement");
        DB_ERROR("mysql_query() fail! [%s]", errorText_.get());
        return DB_FAILED;
    }
    size_t length = std::strlen(statement);
    if (length > DB_MAX_STATEMENT_LENGTH) {
        std::string text = "statement of " + std::to_string(length) +
                           " bytes is longer than the limit of " +
                           std::to_string(DB_MAX_STATEMENT_LENGTH) + " bytes";
        SetError(kErrPacketTooLarge, text.c_str());
        DB_ERROR("mysql_query() fail! [%s]", errorText_.get());
        return DB_FAILED;
    }
    bool failed = false;
    my_ulonglong affected = 0;
    bool storeFailed = false;
    EmbeddedServer::Get().Run([&] {
        failed = mysql_real_query(connection_, statement, static_cast<unsigned long>(length)) != 0;
        if (failed) {
            return;
        }
        if (kind == StatementKind::Select) {
            // The rows of an earlier select go first, so that a select
            // without a result set never leaves them to be fetched.
            if (result_ != nullptr) {
                mysql_free_result(result_);
                result_ = nullptr;
            }
            result_ = mysql_store_result(connection_);
            storeFailed = result_ == nullptr;  // the row count stays
            return;
        }
        if (mysql_field_count(connection_) > 0) {
            // Rows from a statement of another kind: collected and dropped,
            // or the connection would refuse every later statement.
            mysql_free_result(mysql_store_result(connection_));
        }
        if (kind == StatementKind::Insert || kind == StatementKind::Delete) {
            affected = mysql_affected_rows(connection_);
        }
    });
    TakeErrorFromLibrary();
    if (failed) {
        DB_ERROR("mysql_query() fail! [%s]", errorText_.get());
        return DB_FAILED;
    }
    if ((kind == StatementKind::Insert || kind == StatementKind::Delete) && affected == 0) {
        DB_WARN("affected_rows = 0");
        return DB_NOTHING_AFFECTED;
    }
    if (kind == StatementKind::Select) {
        if (storeFailed) {
            if (errorCode_ != 0) {
                DB_ERROR("mysql_query() fail! [%s]", errorText_.get());
            } else {
                DB_WARN("affected_rows = 0");
            }
            return DB_FAILED;
        }
        my_ulonglong rows = mysql_num_rows(result_);
        rowCount_ = rows > 0x7fffffffULL ? 0x7fffffff : static_cast<std::int32_t>(rows);
    }
    DB_DEBUG("End Execute()");
    return DB_SUCCESS;
}

int EmbeddedDBMySQL::GetRowCount() {
    return rowCount_;
}

bool EmbeddedDBMySQL::Commit() {
    if (connected_) {
        EmbeddedServer::Get().Run([this] { mysql_commit(connection_); });
    }
    return true;
}

bool EmbeddedDBMySQL::Rollback() {
    if (connected_) {
        EmbeddedServer::Get().Run([this] { mysql_rollback(connection_); });
    }
    return true;
}

bool EmbeddedDBMySQL::FetchRow(char**& row, unsigned long*& lengths, unsigned int& columns) {
    MYSQL_ROW next = nullptr;
    if (result_ != nullptr) {
        next = mysql_fetch_row(result_);
    }
    if (connected_) {
        TakeErrorFromLibrary();
    }
    row = next;
    if (next == nullptr) {
        return false;
    }
    columns = mysql_num_fields(result_);
    lengths = mysql_fetch_lengths(result_);
    return true;
}

void EmbeddedDBMySQL::FreeResult() {
    if (result_ != nullptr) {
        EmbeddedServer::Get().Run([this] {
            mysql_free_result(result_);
            result_ = nullptr;
        });
    }
}

unsigned int EmbeddedDBMySQL::GetErrorCode() {
    return errorCode_;
}

void EmbeddedDBMySQL::GetErrorText(char*& text) {
    text = errorText_.get();
}

bool EmbeddedDBMySQL::CloseServer() {
    // The library itself keeps running: it cannot be started again in this
    // process, and the next Init connects to it.
    ReleaseAtExit();
    return true;
}

bool EmbeddedDBMySQL::ShutdownServer() {
    if (connected_) {
        // Level 255 is the server's "kill connection" level. The embedded
        // server answers the request without stopping: it ends with the process.
        EmbeddedServer::Get().Run([this] {
            mysql_shutdown(connection_,
                           static_cast<mysql_enum_shutdown_level>(kKillConnectionLevel));
        });
    }
    ReleaseAtExit();
    return true;
}

}  // namespace vault::detail
