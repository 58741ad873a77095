// The servers' shared state in the account database: each operation one
// transaction of bound statements, retried when Galera (or InnoDB) reports a
// conflict.
#include "depot/SharedState.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "toolbelt/Toolbelt.h"

namespace depot {

namespace {

// The database's clock, with microseconds; constant within one statement.
#define NOW_SQL "UNIX_TIMESTAMP(NOW(6))"

constexpr int kDefaultAttempts = 8;
constexpr std::size_t kShards = 8;
// With 8 shards of 4, at most 32 idle connections are kept in all; one given back to a full shard
// is closed instead.
constexpr std::size_t kIdlePerShard = 4;
// Size of the buffer each result column is fetched into. A longer value would be cut to this
// length without an error, so it has to grow with the schema.
constexpr unsigned long kColumnBytes = 1100;  // the widest column is 1024 bytes

// A value bound to a statement's placeholder.
struct Value {
    enum Kind { kInt, kDouble, kText } kind;
    long long i = 0;
    double d = 0;
    std::string s;
    // The constructors are implicit so that a call can list its values in braces, such as {user,
    // userName, hash}. The object owns its text, because ExecuteOn binds pointers straight into it
    // and they have to stay valid until the statement has run.
    Value(int v) : kind(kInt), i(v) {}
    Value(long long v) : kind(kInt), i(v) {}
    Value(long v) : kind(kInt), i(v) {}
    Value(double v) : kind(kDouble), d(v) {}
    Value(std::string v) : kind(kText), s(std::move(v)) {}
    Value(const char* v) : kind(kText), s(v) {}
};

using Row = std::vector<std::string>;

// What went wrong with a statement, for the transaction runner.
enum class Fault { kNone, kRetry, kLost, kOther };

// RunGuarded acts on the answer: kRetry runs the body again on the same connection, kLost closes
// the connection first so that the next attempt reconnects, and kOther ends the operation. Moving
// a code from one group to another therefore changes whether a change may be made twice.
Fault Classify(unsigned error) {
    switch (error) {
        case 0:
            return Fault::kNone;
        case ER_LOCK_DEADLOCK:        // 1213: also Galera's certification failure
        case ER_LOCK_WAIT_TIMEOUT:    // 1205
        case ER_DUP_ENTRY:            // 1062: a number taken meanwhile
        case ER_UNKNOWN_COM_ERROR:    // 1047: the node is not ready (joining, no quorum)
        case ER_QUERY_INTERRUPTED:    // 1317: a brute-force abort by a replicated change
        case ER_ERROR_DURING_COMMIT:  // 1180
            return Fault::kRetry;
        case CR_SERVER_GONE_ERROR:
        case CR_SERVER_LOST:
        case CR_CONNECTION_ERROR:
        case CR_CONN_HOST_ERROR:
        case CR_SERVER_LOST_EXTENDED:
        case 1927:                // connection killed
        case 4031:                // disconnected for inactivity
        case ER_SERVER_SHUTDOWN:  // 1053
            return Fault::kLost;
        default:
            return Fault::kOther;
    }
}

// Initialising the client library is not thread-safe, and mysql_init would otherwise do it
// implicitly in whichever threads connect first. The flag is shared by all connections of the
// process.
std::once_flag libraryOnce;

// One connection to the database.
class Connection {
  public:
    explicit Connection(const DatabaseSettings& settings) : settings_(settings) {}
    ~Connection() { Close(); }
    // The destructor closes the handle, so a copy would close it a second time.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects if there is no connection yet, so RunGuarded can call it at the start of each
    // attempt. A handle that is set is taken as fully configured, which is why a failure further
    // down must leave handle_ null.
    bool Open() {
        if (handle_ != nullptr) {
            return true;
        }
        std::call_once(libraryOnce, [] { mysql_library_init(0, nullptr, nullptr); });
        MYSQL* h = mysql_init(nullptr);
        if (h == nullptr) {
            return false;
        }
        // In seconds. The read and write limits turn a server that stops answering into a lost
        // connection, instead of blocking the calling thread for good.
        unsigned connectTimeout = 3, ioTimeout = 15;
        mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
        mysql_options(h, MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
        mysql_options(h, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
        mysql_options(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        const DatabaseSettings& s = settings_;
        // The client library takes a null pointer as "use the default", which an empty string
        // would not mean for each of these arguments.
        auto orNull = [](const std::string& t) { return t.empty() ? nullptr : t.c_str(); };
        // Affected rows count the rows matched, so that a conditional update
        // that changes nothing still tells that its condition held.
        if (mysql_real_connect(h, s.socket.empty() ? orNull(s.host) : "localhost", orNull(s.user),
                               orNull(s.password), orNull(s.database), s.port, orNull(s.socket),
                               CLIENT_FOUND_ROWS) == nullptr) {
            // A handle from mysql_init must be released even when the connect failed.
            mysql_close(h);
            return false;
        }
        // Set before the session statements below, because Run works on handle_.
        handle_ = h;
        // Every statement (reads, updates, deletes, inserts: 1 + 2 + 4), not
        // only the start of a transaction, first waits until this node has
        // applied every change committed before it anywhere in the cluster:
        // a one-statement change sees the rows another node just wrote.
        // Each transaction reads what others committed meanwhile (its
        // decisions rest on the rows it writes, which Galera certifies). A
        // server without Galera has no such setting, which is fine.
        Run("SET SESSION wsrep_sync_wait = 7");
        // Unlike the setting above, this one is required. Without the Close, the next Open would
        // find a handle and go on with the server's default isolation level.
        if (!Run("SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED")) {
            Close();
            return false;
        }
        return true;
    }

    void Close() {
        if (handle_ != nullptr) {
            mysql_close(handle_);
            handle_ = nullptr;
        }
    }

    // Runs fixed SQL that takes no values: the session settings and the START TRANSACTION, COMMIT
    // and ROLLBACK of the runner. It overwrites error_ in both outcomes, so a caller that still
    // needs the error of an earlier statement has to read it before calling this.
    bool Run(const char* sql) {
        if (handle_ == nullptr) {
            error_ = CR_SERVER_GONE_ERROR;
            return false;
        }
        if (mysql_real_query(handle_, sql, std::strlen(sql)) != 0) {
            error_ = mysql_errno(handle_);
            return false;
        }
        // A result left unread would make the next command on this connection fail as out of sync,
        // so it is fetched and dropped.
        if (MYSQL_RES* r = mysql_store_result(handle_)) {
            mysql_free_result(r);
        }
        error_ = 0;
        return true;
    }

    // Runs a statement with its values bound; the rows of its result (every
    // column as text, NULL as empty) into `rows` when given. `affected`
    // receives the rows it matched.
    bool Execute(const char* sql, const std::vector<Value>& values, std::vector<Row>* rows,
                 unsigned long long* affected = nullptr) {
        error_ = 0;
        if (handle_ == nullptr) {
            error_ = CR_SERVER_GONE_ERROR;
            return false;
        }
        MYSQL_STMT* stmt = mysql_stmt_init(handle_);
        if (stmt == nullptr) {
            error_ = mysql_errno(handle_);
            return false;
        }
        bool ok = ExecuteOn(stmt, sql, values, rows, affected);
        if (!ok) {
            // The statement keeps its own error, which is gone once it is closed, so it is copied
            // out first. A failure that carries no code becomes CR_UNKNOWN_ERROR, which Classify
            // maps to kOther: zero would look like success.
            error_ = mysql_stmt_errno(stmt);
            if (error_ == 0) {
                error_ = CR_UNKNOWN_ERROR;
            }
        }
        mysql_stmt_close(stmt);
        return ok;
    }

    unsigned error() const { return error_; }

  private:
    static bool ExecuteOn(MYSQL_STMT* stmt, const char* sql, const std::vector<Value>& values,
                          std::vector<Row>* rows, unsigned long long* affected) {
        if (mysql_stmt_prepare(stmt, sql, std::strlen(sql)) != 0) {
            return false;
        }
        // The binds hold pointers into `values` and `lengths`, so neither vector may be resized or
        // destroyed before mysql_stmt_execute returns. `lengths` gets its full size here for that
        // reason.
        std::vector<MYSQL_BIND> binds(values.size());
        std::vector<unsigned long> lengths(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            MYSQL_BIND& b = binds[i];
            std::memset(&b, 0, sizeof b);
            const Value& v = values[i];
            switch (v.kind) {
                case Value::kInt:
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.buffer = const_cast<long long*>(&v.i);
                    break;
                case Value::kDouble:
                    b.buffer_type = MYSQL_TYPE_DOUBLE;
                    b.buffer = const_cast<double*>(&v.d);
                    break;
                case Value::kText:
                    b.buffer_type = MYSQL_TYPE_STRING;
                    // Text is bound by pointer and length, so it needs no quoting and may contain
                    // zero bytes, as the raw hashes from CookieHash can.
                    b.buffer = const_cast<char*>(v.s.data());
                    lengths[i] = v.s.size();
                    b.buffer_length = v.s.size();
                    b.length = &lengths[i];
                    break;
            }
        }
        if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) {
            return false;
        }
        if (mysql_stmt_execute(stmt) != 0) {
            return false;
        }
        if (affected != nullptr) {
            *affected = mysql_stmt_affected_rows(stmt);
        }
        // Zero for statements that yield no result set, such as INSERT, UPDATE and DELETE; those
        // are done at this point.
        unsigned columns = mysql_stmt_field_count(stmt);
        if (columns == 0) {
            return true;
        }
        std::vector<MYSQL_BIND> out(columns);
        // One buffer per column, reused for every row. All four vectors are sized before their
        // addresses go into the binds and must not change size until the last fetch.
        std::vector<std::vector<char>> buffers(columns, std::vector<char>(kColumnBytes));
        std::vector<unsigned long> outLengths(columns);
        std::vector<my_bool> nulls(columns);
        for (unsigned c = 0; c < columns; ++c) {
            std::memset(&out[c], 0, sizeof out[c]);
            out[c].buffer_type = MYSQL_TYPE_STRING;
            out[c].buffer = buffers[c].data();
            out[c].buffer_length = kColumnBytes;
            out[c].length = &outLengths[c];
            out[c].is_null = &nulls[c];
        }
        // Storing the result brings all its rows to the client at once, which leaves the
        // connection free for the body's next statement.
        if (mysql_stmt_bind_result(stmt, out.data()) != 0 || mysql_stmt_store_result(stmt) != 0) {
            return false;
        }
        for (;;) {
            int r = mysql_stmt_fetch(stmt);
            if (r == MYSQL_NO_DATA) {
                break;
            }
            // A cut value is accepted rather than treated as a failure; the row then holds its
            // first kColumnBytes bytes.
            if (r != 0 && r != MYSQL_DATA_TRUNCATED) {
                return false;
            }
            if (rows != nullptr) {
                Row row(columns);
                for (unsigned c = 0; c < columns; ++c) {
                    // outLengths holds the full length of the value, even when it did not fit,
                    // hence the bound on the copy. A NULL leaves the string empty, which
                    // CheckSession relies on to see that no session matched.
                    if (!nulls[c]) {
                        row[c].assign(buffers[c].data(),
                                      std::min<unsigned long>(outLengths[c], kColumnBytes));
                    }
                }
                rows->push_back(std::move(row));
            }
        }
        return true;
    }

    // A private copy, kept for the whole life of the object because Open needs it again after
    // every lost connection.
    DatabaseSettings settings_;
    MYSQL* handle_ = nullptr;
    // Error of the last statement, 0 after a success. Close leaves it alone, so RunGuarded can
    // still classify it after the handle is gone.
    unsigned error_ = 0;
};

// The body of a transaction sees the connection through this.
class Tx {
  public:
    // Offers statements with bound values and nothing else. Starting, committing and rolling back
    // belong to RunGuarded, and a body that ended the transaction itself would break its retry
    // rules.
    explicit Tx(Connection& c) : c_(c) {}
    bool Exec(const char* sql, const std::vector<Value>& values,
              unsigned long long* affected = nullptr) {
        return c_.Execute(sql, values, nullptr, affected);
    }
    bool Select(const char* sql, const std::vector<Value>& values, std::vector<Row>& rows) {
        // Lets a body use one vector for several reads in turn, as StartUpload does, without rows
        // of the earlier read remaining.
        rows.clear();
        return c_.Execute(sql, values, &rows);
    }

  private:
    Connection& c_;
};

// Text without a leading number gives 0, and so does an empty string; a NULL column therefore
// reads as 0.
long long ToInt(const std::string& text) {
    return std::strtoll(text.c_str(), nullptr, 10);
}

// The stored form of a cookie: its BLAKE2b-256 hash.
std::string CookieHash(const std::string& cookie) {
    // Unkeyed and unsalted, so the same cookie gives the same 32 raw bytes on every server and a
    // query can look a session up by equality. Changing the hash or its length would orphan every
    // stored session and upload owner.
    std::array<unsigned char, 32> out{};
    crypto_generichash(out.data(), out.size(),
                       reinterpret_cast<const unsigned char*>(cookie.data()), cookie.size(),
                       nullptr, 0);
    return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

long long NewGeneration() {
    long long g = 0;
    // Clearing the top bit keeps the number positive in a signed 64-bit column. Zero is drawn
    // again because it is taken: StartUpload uses generation 0 for a placeholder row, and
    // AdvanceUpload reads 0 as "do not compare generations".
    while (g == 0) {
        randombytes_buf(&g, sizeof g);
        g &= 0x7fffffffffffffffLL;
    }
    return g;
}

}  // namespace

// Reads the DBConfig section of a profile file. An empty path, a missing file or an exception
// while reading gives nullopt; values are not checked here, so wrong ones show up when
// Connection::Open fails.
std::optional<DatabaseSettings> DatabaseSettings::FromFile(const std::wstring& path) {
    try {
        if (path.empty() || !TavelUtil::FS::IsFileExist(path)) {
            return std::nullopt;
        }
        auto read = [&](const wchar_t* key) {
            return platform::Narrow(
                TavelUtil::FS::GetProfileStringW(L"DBConfig", key, nullptr, path));
        };
        DatabaseSettings s;
        s.host = read(L"host");
        s.user = read(L"user");
        s.password = read(L"password");
        s.database = read(L"database");
        s.socket = read(L"socket");
        // Port 0 makes the client library use its default port.
        s.port = TavelUtil::FS::GetProfileIntW(L"DBConfig", L"port", 0, path);
        return s;
    } catch (...) {
        return std::nullopt;
    }
}

const char* ToString(SharedStatus status) {
    switch (status) {
        case SharedStatus::kOk:
            return "ok";
        case SharedStatus::kNotFound:
            return "not found";
        case SharedStatus::kBusy:
            return "busy";
        case SharedStatus::kOverQuota:
            return "over quota";
        case SharedStatus::kUnavailable:
            return "unavailable";
        case SharedStatus::kMismatch:
            return "mismatch";
    }
    return "?";
}

struct SharedState::Impl {
    // Read by running operations without a lock, like the three fields below, so these must be set
    // before the object is shared between threads.
    DatabaseSettings settings;
    int attempts = kDefaultAttempts;
    double burst = 20;
    double perSecond = 10;

    // Idle connections, in shards chosen by thread so that threads seldom
    // meet on one lock.
    struct Shard {
        std::mutex lock;
        std::vector<std::unique_ptr<Connection>> idle;
    };
    std::array<Shard, kShards> shards;

    Shard& MyShard() {
        return shards[std::hash<std::thread::id>{}(std::this_thread::get_id()) % kShards];
    }

    // Hands out an idle connection of the caller's shard, the one returned last, or a new one. A
    // new one is not connected yet: RunGuarded calls Open, so the slow connect happens outside the
    // shard's lock. The caller owns the connection alone until it calls Give.
    std::unique_ptr<Connection> Take() {
        Shard& s = MyShard();
        {
            std::lock_guard lock(s.lock);
            if (!s.idle.empty()) {
                auto c = std::move(s.idle.back());
                s.idle.pop_back();
                return c;
            }
        }
        return std::make_unique<Connection>(settings);
    }

    void Give(std::unique_ptr<Connection> c) {
        Shard& s = MyShard();
        std::lock_guard lock(s.lock);
        // A connection that finds the shard full is not stored; it is destroyed with the
        // parameter, which closes it.
        if (s.idle.size() < kIdlePerShard) {
            s.idle.push_back(std::move(c));
        }
    }

    // Runs `body` as one transaction. The body answers the operation's
    // status, or nullopt when a statement failed. A conflict runs it again;
    // a connection lost before the commit reconnects and runs it again; a
    // connection lost during the commit leaves the outcome unknown, which
    // only a body that may run twice (`repeatable`) tries again.
    template <class Body>
    SharedStatus Run(bool repeatable, Body&& body) {
        try {
            // std::function stores a copy of the body, but the bodies capture by reference, so
            // what they assign still reaches the caller's variables. A body can run several times
            // and has to reset such outputs itself.
            return RunGuarded(repeatable, true,
                              std::function<std::optional<SharedStatus>(Tx&)>(body));
        } catch (...) {
            return SharedStatus::kUnavailable;  // out of memory
        }
    }

    // The same for a body of one statement (or of statements each of which
    // stands on its own): run without a transaction around it, so it costs
    // one round trip to the database, not three. A connection lost during a
    // change that may not run twice leaves its outcome unknown: unavailable.
    template <class Body>
    SharedStatus Single(bool repeatable, Body&& body) {
        try {
            return RunGuarded(repeatable, false,
                              std::function<std::optional<SharedStatus>(Tx&)>(body));
        } catch (...) {
            return SharedStatus::kUnavailable;
        }
    }
    template <class Body>
    SharedStatus Read(Body&& body) {
        // Reading twice does no harm, so a lost connection is simply tried again.
        return Single(true, std::forward<Body>(body));
    }

    // The retry loop behind Run and Single. Each attempt opens the connection if needed, starts a
    // transaction if asked, runs the body and then commits, rolls back or retries. Every exit from
    // the loop by `return` has given the connection back; every exit by `break`, and running out
    // of attempts, ends at the bottom with kUnavailable.
    SharedStatus RunGuarded(bool repeatable, bool transaction,
                            const std::function<std::optional<SharedStatus>(Tx&)>& body) {
        std::unique_ptr<Connection> c = Take();
        // Counts failed connects over the whole operation and is not reset by a success. With a
        // 3-second connect limit, two of them already cost about 6 seconds.
        int unreachable = 0;
        for (int attempt = 1; attempt <= attempts; ++attempt) {
            if (attempt > 1) {
                // A short random pause, longer with every attempt, so that
                // two nodes' transactions stop meeting.
                uint32_t jitter = randombytes_uniform(1000u * static_cast<uint32_t>(attempt) * 4);
                // Attempt 2 draws below 8000 and so waits 0.5 to 8.5 ms; attempt 8 draws below
                // 32000 and waits up to 32.5 ms.
                std::this_thread::sleep_for(std::chrono::microseconds(500 + jitter));
            }
            if (!c->Open()) {
                // Tried twice: the database cannot be reached (each try may
                // wait for the connect time-out).
                if (++unreachable >= 2) {
                    break;
                }
                continue;
            }
            // Nothing of the body has run yet, so trying again is harmless even for an operation
            // that is not repeatable.
            if (transaction && !c->Run("START TRANSACTION")) {
                if (Classify(c->error()) == Fault::kLost) {
                    c->Close();
                }
                continue;
            }
            Tx tx(*c);
            std::optional<SharedStatus> status;
            try {
                status = body(tx);
            } catch (...) {
                // An exception in the body is handled like a failed statement, so the transaction
                // is rolled back and does not stay open on a connection that goes back to the
                // shard.
                status.reset();
            }
            if (!status) {
                // Read before the ROLLBACK below, which replaces the connection's error with its
                // own result.
                Fault fault = Classify(c->error());
                if (fault == Fault::kLost) {
                    c->Close();
                    // Inside a transaction a lost connection before the commit undoes the work, so
                    // the body can run again. Without one, each statement commits by itself and
                    // may have taken effect although its answer did not arrive.
                    if (!transaction && !repeatable) {
                        break;  // it may have been done
                    }
                    continue;
                }
                // Ends the transaction and frees its row locks before the pause. For a body run by
                // Single there is no open transaction and this changes nothing.
                c->Run("ROLLBACK");
                if (fault == Fault::kRetry) {
                    continue;
                }
                break;  // a statement the database refused: no retry helps
            }
            // The statements have already committed themselves, so the body's status is final,
            // whether success or refusal.
            if (!transaction) {
                Give(std::move(c));
                return *status;
            }
            // kNotFound goes on to the commit like kOk. Any other status undoes everything the
            // body wrote, so a body may write first and refuse later, as StartUpload does.
            if (*status != SharedStatus::kOk && *status != SharedStatus::kNotFound) {
                // A refusal decided on what the transaction read; nothing to keep.
                c->Run("ROLLBACK");
                Give(std::move(c));
                return *status;
            }
            if (c->Run("COMMIT")) {
                Give(std::move(c));
                return *status;
            }
            Fault fault = Classify(c->error());
            if (fault == Fault::kLost) {
                c->Close();
                if (!repeatable) {
                    break;  // it may have committed: say so honestly
                }
                continue;
            }
            // The commit was refused while the connection still works, so the transaction is
            // cleared away before the body runs again or the connection is given back.
            c->Run("ROLLBACK");
            if (fault != Fault::kRetry) {
                break;
            }
        }
        // A lost connection must not go back with its dead handle, since Open would take it as
        // ready. Closed, it can be kept and will reconnect at its next use.
        if (c->error() != 0 && Classify(c->error()) == Fault::kLost) {
            c->Close();
        }
        Give(std::move(c));
        return SharedStatus::kUnavailable;
    }
};

SharedState::SharedState(DatabaseSettings settings) : impl_(std::make_unique<Impl>()) {
    impl_->settings = std::move(settings);
    if (sodium_init() < 0) {
        // Without libsodium no cookie can be hashed; every operation that
        // needs one then fails at its first statement. Nothing to do here.
    }
}

SharedState::~SharedState() = default;

void SharedState::SetAttempts(int attempts) {
    // With fewer than one attempt the loop would not run at all and every operation would answer
    // kUnavailable.
    impl_->attempts = attempts < 1 ? 1 : attempts;
}

// `burst` is the most tokens an address can hold and `perSecond` how many it regains each second.
// With 20 and 10, an address may fail 20 checks at once and then about 10 per second. Servers
// sharing the database should use the same values, since they work on the same rows.
void SharedState::SetCheckLimits(double burst, double perSecond) {
    impl_->burst = burst;
    impl_->perSecond = perSecond;
}

SharedStatus SharedState::IsCluster(bool& cluster) {
    // Stays false when the query fails as well, so the caller needs the status to tell "no
    // cluster" from "not known".
    cluster = false;
    return impl_->Read([&](Tx& tx) -> std::optional<SharedStatus> {
        std::vector<Row> rows;
        if (!tx.Select("SHOW VARIABLES LIKE 'wsrep_on'", {}, rows)) {
            return std::nullopt;
        }
        // The row holds the variable's name and then its value. A server without Galera returns no
        // row, which counts as no cluster.
        cluster = !rows.empty() && rows[0].size() > 1 && rows[0][1] == "ON";
        return SharedStatus::kOk;
    });
}

// --- Sessions ---------------------------------------------------------------

SharedStatus SharedState::CreateSession(int32_t user, const std::string& userName,
                                        const std::string& cookie) {
    // Repeatable because a second run writes the same values over the same row. Where the key
    // already exists, the new hash replaces the old one, and the cookie that row held before finds
    // no session from then on.
    return impl_->Single(true, [&](Tx& tx) -> std::optional<SharedStatus> {
        std::string hash = CookieHash(cookie);
        if (!tx.Exec("INSERT INTO SESSIONS (Id_P, UserName, CookieHash, Created) VALUES (?, ?, "
                     "?, " NOW_SQL ") ON DUPLICATE KEY UPDATE UserName = VALUES(UserName), "
                     "CookieHash = VALUES(CookieHash), Created = VALUES(Created)",
                     {user, userName, hash})) {
            return std::nullopt;
        }
        return SharedStatus::kOk;
    });
}

namespace {

std::optional<SharedStatus> FillSession(bool ok, const std::vector<Row>& rows, SharedSession& out) {
    // Passes a failed query on as nullopt, so that RunGuarded looks at the connection's error and
    // decides about a retry. An empty result is an answer, not a failure. `out` is written only
    // when a session was found.
    if (!ok) {
        return std::nullopt;
    }
    if (rows.empty()) {
        return SharedStatus::kNotFound;
    }
    out.user = static_cast<int32_t>(ToInt(rows[0][0]));
    out.userName = rows[0][1];
    return SharedStatus::kOk;
}

}  // namespace

SharedStatus SharedState::FindSession(const std::string& cookie, SharedSession& out) {
    return impl_->Read([&](Tx& tx) {
        std::string hash = CookieHash(cookie);
        std::vector<Row> rows;
        // Should several rows carry the same hash, the order makes each server pick the same one,
        // that with the lowest number.
        bool ok = tx.Select(
            "SELECT Id_P, UserName FROM SESSIONS WHERE CookieHash = ? "
            "ORDER BY Id_P LIMIT 1",
            {hash}, rows);
        return FillSession(ok, rows, out);
    });
}

SharedStatus SharedState::FindSession(const std::string& userName, const std::string& cookie,
                                      SharedSession& out) {
    return impl_->Read([&](Tx& tx) {
        std::string hash = CookieHash(cookie);
        std::vector<Row> rows;
        // Both cookie and name must match: a valid cookie presented with another user's name finds
        // nothing.
        bool ok = tx.Select(
            "SELECT Id_P, UserName FROM SESSIONS WHERE CookieHash = ? AND "
            "UserName = ? ORDER BY Id_P LIMIT 1",
            {hash, userName}, rows);
        return FillSession(ok, rows, out);
    });
}

SharedStatus SharedState::EndSession(int32_t user) {
    // Answers kOk even when the user had no session, so a second run after a lost answer reports
    // the same.
    return impl_->Single(true, [&](Tx& tx) -> std::optional<SharedStatus> {
        if (!tx.Exec("DELETE FROM SESSIONS WHERE Id_P = ?", {user})) {
            return std::nullopt;
        }
        return SharedStatus::kOk;
    });
}

// --- Registrations and address changes ----------------------------------------

SharedStatus SharedState::AddRegistration(PendingEntry& entry, int32_t first, double ttlSeconds) {
    int32_t number = 0;
    // Repeatable although it inserts: if the first commit did succeed, the second run finds the
    // name's row, takes the update branch and returns the same number.
    SharedStatus status = impl_->Run(true, [&](Tx& tx) -> std::optional<SharedStatus> {
        std::vector<Row> rows;
        constexpr int kind = static_cast<int>(PendingKind::kRegistration);
        if (!tx.Select("SELECT Id_P FROM PENDING_ACCOUNTS WHERE Kind = ? AND UserName = ?",
                       {kind, entry.userName}, rows)) {
            return std::nullopt;
        }
        if (!rows.empty()) {
            // The name's earlier registration: replaced, its number kept.
            number = static_cast<int32_t>(ToInt(rows[0][0]));
            if (!tx.Exec("UPDATE PENDING_ACCOUNTS SET Secret = ?, PhoneNum = ?, Code = ?, "
                         "Expires = " NOW_SQL " + ? WHERE Kind = ? AND Id_P = ?",
                         {entry.secret, entry.email, entry.code, ttlSeconds, kind, number})) {
                return std::nullopt;
            }
            return SharedStatus::kOk;
        }
        // One more than the highest number in use among accounts and pending registrations, so a
        // waiting registration already holds its number. `first` stands in for an empty table:
        // with first = 1000 and both tables empty this gives max(999, 999) + 1 = 1000; with 1500
        // and 1502 present it gives 1503.
        if (!tx.Select("SELECT GREATEST(COALESCE((SELECT MAX(Id_P) FROM USERINFO), ?), "
                       "COALESCE((SELECT MAX(Id_P) FROM PENDING_ACCOUNTS WHERE Kind = ?), ?)) + 1",
                       {first - 1, kind, first - 1}, rows) ||
            rows.empty()) {
            return std::nullopt;
        }
        number = static_cast<int32_t>(ToInt(rows[0][0]));
        // A plain insert: a number or name taken meanwhile fails it (and the
        // transaction runs again), it never overwrites another's row.
        if (!tx.Exec("INSERT INTO PENDING_ACCOUNTS (Kind, Id_P, UserName, Secret, PhoneNum, Code, "
                     "Expires) VALUES (?, ?, ?, ?, ?, ?, " NOW_SQL " + ?)",
                     {kind, number, entry.userName, entry.secret, entry.email, entry.code,
                      ttlSeconds})) {
            return std::nullopt;
        }
        return SharedStatus::kOk;
    });
    // The entry gets its number only after the commit; after a failure it is unchanged, although
    // the body may have chosen a number in an attempt that was undone.
    if (status == SharedStatus::kOk) {
        entry.number = number;
    }
    return status;
}

SharedStatus SharedState::AddChange(const PendingEntry& entry, double ttlSeconds) {
    // A new request overwrites the account's pending one, so the earlier code stops working. That
    // also makes a second run harmless: it writes the same values, with the expiry counted from
    // the later time.
    return impl_->Single(true, [&](Tx& tx) -> std::optional<SharedStatus> {
        if (!tx.Exec(
                "INSERT INTO PENDING_ACCOUNTS (Kind, Id_P, UserName, Secret, PhoneNum, Code, "
                "Expires) VALUES (?, ?, ?, '', ?, ?, " NOW_SQL " + ?) ON DUPLICATE KEY "
                "UPDATE UserName = VALUES(UserName), Secret = '', PhoneNum = VALUES(PhoneNum), "
                "Code = VALUES(Code), Expires = VALUES(Expires)",
                {static_cast<int>(PendingKind::kChange), entry.number, entry.userName, entry.email,
                 entry.code, ttlSeconds})) {
            return std::nullopt;
        }
        return SharedStatus::kOk;
    });
}

SharedStatus SharedState::FindPending(PendingKind kind, const std::string& userName,
                                      const std::string& code, PendingEntry& out) {
    return impl_->Read([&](Tx& tx) -> std::optional<SharedStatus> {
        std::vector<Row> rows;
        // Expiry is tested here with the database's clock, so an old entry is refused even before
        // PurgeExpired deletes it and the servers' own clocks do not matter. Finding an entry does
        // not use it up; that takes RemovePending.
        if (!tx.Select("SELECT Id_P, UserName, Secret, PhoneNum, Code FROM PENDING_ACCOUNTS "
                       "WHERE Kind = ? AND UserName = ? AND Code = ? AND Expires > " NOW_SQL
                       " ORDER BY Id_P LIMIT 1",
                       {static_cast<int>(kind), userName, code}, rows)) {
            return std::nullopt;
        }
        if (rows.empty()) {
            return SharedStatus::kNotFound;
        }
        out = PendingEntry{static_cast<int32_t>(ToInt(rows[0][0])), rows[0][1], rows[0][2],
                           rows[0][3], rows[0][4]};
        return SharedStatus::kOk;
    });
}

SharedStatus SharedState::RemovePending(PendingKind kind, int32_t number) {
    // Removing an entry that is already gone answers kOk too, so a repeated run is harmless.
    return impl_->Single(true, [&](Tx& tx) -> std::optional<SharedStatus> {
        if (!tx.Exec("DELETE FROM PENDING_ACCOUNTS WHERE Kind = ? AND Id_P = ?",
                     {static_cast<int>(kind), number})) {
            return std::nullopt;
        }
        return SharedStatus::kOk;
    });
}

SharedStatus SharedState::PurgeExpired(long& removed) {
    removed = 0;
    return impl_->Single(true, [&](Tx& tx) -> std::optional<SharedStatus> {
        unsigned long long n = 0;
        // The exact opposite of the test in FindPending: an entry whose time is just reached is no
        // longer found and may be deleted.
        if (!tx.Exec("DELETE FROM PENDING_ACCOUNTS WHERE Expires <= " NOW_SQL, {}, &n)) {
            return std::nullopt;
        }
        removed = static_cast<long>(n);
        return SharedStatus::kOk;
    });
}

// --- Uploads in progress ---------------------------------------------------------

SharedStatus SharedState::StartUpload(const UploadClaim& claim, int64_t& generation) {
    // Drawn once, outside the body, so that every retry writes the same generation and the value
    // returned is the one stored.
    long long fresh = NewGeneration();
    SharedStatus status = impl_->Run(true, [&](Tx& tx) -> std::optional<SharedStatus> {
        std::string owner = CookieHash(claim.cookie);
        // Every start of the account writes its row first: two starts on
        // two nodes conflict here, and the one run again sees the other's
        // reservation.
        if (!tx.Exec("INSERT INTO UPLOAD_ACCOUNTS (Id_P, Starts) VALUES (?, 1) "
                     "ON DUPLICATE KEY UPDATE Starts = Starts + 1",
                     {claim.user})) {
            return std::nullopt;
        }
        // Then the target's row, before it is read: an upload started
        // meanwhile on another node is either seen here (its row is locked
        // and read as committed) or conflicts with this write. A read
        // before the write could miss it and then overwrite it. A new row
        // is a placeholder (generation 0) until the end of the transaction.
        if (!tx.Exec("INSERT INTO UPLOADS (Target, Id_P, Owner, Announced, Received, Generation, "
                     "LastActive) VALUES (?, ?, ?, 0, 0, 0, 0) ON DUPLICATE KEY UPDATE "
                     "Generation = Generation",
                     {claim.target, claim.user, owner})) {
            return std::nullopt;
        }
        std::vector<Row> rows;
        // The comparisons come back as the texts "1" and "0": same owner, active within
        // staleSeconds, and the owner's session still present. The stored generation, announced
        // size and received size follow.
        if (!tx.Select("SELECT u.Owner = ?, u.LastActive >= " NOW_SQL " - ?, "
                       "EXISTS (SELECT 1 FROM SESSIONS s WHERE s.CookieHash = u.Owner "
                       "AND s.Id_P = u.Id_P), u.Generation, u.Announced, u.Received "
                       "FROM UPLOADS u WHERE u.Target = ?",
                       {owner, claim.staleSeconds, claim.target}, rows)) {
            return std::nullopt;
        }
        // Generation 0 marks the placeholder this transaction has just inserted, so there was no
        // upload for the target before.
        bool exists = !rows.empty() && rows[0][3] != "0";
        // An upload holds its target only while it was active lately and its session lives.
        // Otherwise another start may take the row over, so an abandoned upload does not block the
        // target for ever.
        bool active = exists && rows[0][1] == "1" && rows[0][2] == "1";
        // The same cookie may restart its own active upload unless the claim is exclusive; for
        // another cookie the target is busy.
        if (active && (claim.exclusive || rows[0][0] != "1")) {
            return SharedStatus::kBusy;
        }
        // A resume has to agree with the stored row on both sizes. If the row says 500 received
        // and the claim says 400, going on would leave the count and the data out of step.
        if (claim.resume && (!exists || ToInt(rows[0][4]) != claim.announced ||
                             ToInt(rows[0][5]) != claim.received)) {
            return SharedStatus::kMismatch;  // rolled back: no placeholder stays
        }
        // A quota of 0 or less means no limit. The sum covers what the account's other live
        // uploads have still to receive; the target itself is left out, because its share is added
        // from the claim below.
        if (claim.quota > 0) {
            if (!tx.Select("SELECT COALESCE(SUM(GREATEST(u.Announced - u.Received, 0)), 0) "
                           "FROM UPLOADS u JOIN SESSIONS s ON s.CookieHash = u.Owner AND "
                           "s.Id_P = u.Id_P WHERE u.Id_P = ? AND u.Target <> ? AND "
                           "u.LastActive >= " NOW_SQL " - ?",
                           {claim.user, claim.target, claim.staleSeconds}, rows) ||
                rows.empty()) {
                return std::nullopt;
            }
            long long reserved = ToInt(rows[0][0]);
            long long remaining = std::max<long long>(0, claim.announced - claim.received);
            // Reaching the quota exactly is allowed. With a quota of 1000, 600 stored, 100
            // reserved, 500 announced and 200 received, the sum is 600 + 100 + 300 = 1000 and the
            // upload starts; one byte more is refused.
            if (claim.stored + reserved + remaining > claim.quota) {
                return SharedStatus::kOverQuota;
            }
        }
        // Turns the placeholder, or the row being taken over, into this upload. The new generation
        // shuts out a previous holder: its AdvanceUpload calls still carry the old number and
        // match no row.
        if (!tx.Exec("INSERT INTO UPLOADS (Target, Id_P, Owner, Announced, Received, Generation, "
                     "LastActive) VALUES (?, ?, ?, ?, ?, ?, " NOW_SQL ") ON DUPLICATE KEY UPDATE "
                     "Id_P = VALUES(Id_P), Owner = VALUES(Owner), Announced = VALUES(Announced), "
                     "Received = VALUES(Received), Generation = VALUES(Generation), "
                     "LastActive = VALUES(LastActive)",
                     {claim.target, claim.user, owner, static_cast<long long>(claim.announced),
                      static_cast<long long>(claim.received), fresh})) {
            return std::nullopt;
        }
        return SharedStatus::kOk;
    });
    if (status == SharedStatus::kOk) {
        generation = fresh;
    }
    return status;
}

SharedStatus SharedState::AdvanceUpload(const std::string& target, const std::string& cookie,
                                        int64_t expected, int64_t length, int64_t generation) {
    // Not repeatable: after a commit whose answer was lost, running it again
    // would find the offset moved and report a refusal that is not true.
    return impl_->Single(false, [&](Tx& tx) -> std::optional<SharedStatus> {
        std::string owner = CookieHash(cookie);
        unsigned long long matched = 0;
        // Check and change are one statement, so two writers cannot both advance from the same
        // offset. With Received = 1000, a call with expected 1000 and length 500 moves it to 1500;
        // a second call expecting 1000 then matches nothing. The session must still exist, so
        // ending it stops the upload, and a generation of 0 skips that comparison.
        if (!tx.Exec(
                "UPDATE UPLOADS SET Received = Received + ?, LastActive = " NOW_SQL
                " WHERE Target = ? AND Owner = ? AND Received = ? AND (? = 0 OR "
                "Generation = ?) AND EXISTS (SELECT 1 FROM SESSIONS s WHERE "
                "s.CookieHash = ? AND s.Id_P = UPLOADS.Id_P)",
                {static_cast<long long>(length), target, owner, static_cast<long long>(expected),
                 static_cast<long long>(generation), static_cast<long long>(generation), owner},
                &matched)) {
            return std::nullopt;
        }
        // kNotFound covers every reason for no match: no such target, another owner, a different
        // offset or generation, or an ended session. The caller cannot tell them apart from this
        // answer.
        return matched == 1 ? SharedStatus::kOk : SharedStatus::kNotFound;
    });
}

SharedStatus SharedState::FindUpload(const std::string& target, const std::string& cookie,
                                     UploadRow& out) {
    return impl_->Read([&](Tx& tx) -> std::optional<SharedStatus> {
        std::string owner = CookieHash(cookie);
        std::vector<Row> rows;
        // The row is returned whoever owns it, and the last column tells whether this cookie does.
        // Neither the age of the upload nor its session is looked at.
        if (!tx.Select("SELECT Id_P, Announced, Received, Generation, Owner = ? FROM UPLOADS "
                       "WHERE Target = ?",
                       {owner, target}, rows)) {
            return std::nullopt;
        }
        if (rows.empty()) {
            return SharedStatus::kNotFound;
        }
        out = UploadRow{static_cast<int32_t>(ToInt(rows[0][0])), ToInt(rows[0][1]),
                        ToInt(rows[0][2]), ToInt(rows[0][3]), rows[0][4] == "1"};
        return SharedStatus::kOk;
    });
}

SharedStatus SharedState::FinishUpload(const std::string& target, const std::string& cookie) {
    // Not repeatable: after a delete whose answer was lost, a second run would find no row and
    // answer kNotFound for an upload that did finish.
    return impl_->Single(false, [&](Tx& tx) -> std::optional<SharedStatus> {
        std::string owner = CookieHash(cookie);
        unsigned long long matched = 0;
        if (!tx.Exec("DELETE FROM UPLOADS WHERE Target = ? AND Owner = ?", {target, owner},
                     &matched)) {
            return std::nullopt;
        }
        return matched == 1 ? SharedStatus::kOk : SharedStatus::kNotFound;
    });
}

// --- Failed session checks per address --------------------------------------------

CheckAllowance SharedState::AllowCheck(const std::string& address) {
    CheckAllowance answer;
    double burst = impl_->burst, rate = impl_->perSecond;
    // The read, and in a refusal the conditional update that stands alone.
    answer.status = impl_->Read([&](Tx& tx) -> std::optional<SharedStatus> {
        // Reset inside the body because it may run again after a failed attempt.
        answer.allowed = false;
        answer.firstRefusal = false;
        std::vector<Row> rows;
        // The tokens are worked out from the time passed and not written back. With a burst of 20,
        // a rate of 10 and 0 tokens left, 0.05 s gives 0.5 and a refusal, 0.1 s gives 1 and a
        // pass. Asking costs no token; RecordFailedCheck takes one.
        if (!tx.Select("SELECT LEAST(?, Tokens + (" NOW_SQL " - Refilled) * ?) >= 1, Logged "
                       "FROM CHECK_LIMITS WHERE Address = ?",
                       {burst, rate, address}, rows)) {
            return std::nullopt;
        }
        // An address without a row has no failure on record and is allowed.
        if (rows.empty() || rows[0][0] == "1") {
            answer.allowed = true;
            return SharedStatus::kOk;
        }
        if (rows[0][1] == "0") {
            // The first refusal of a burst, on whichever node: the one
            // update that turns Logged on reports it.
            unsigned long long matched = 0;
            if (!tx.Exec("UPDATE CHECK_LIMITS SET Logged = 1 WHERE Address = ? AND Logged = 0",
                         {address}, &matched)) {
                return std::nullopt;
            }
            answer.firstRefusal = matched == 1;
        }
        // A refusal is still a successful answer: the status says that the database replied,
        // `allowed` says what it decided.
        return SharedStatus::kOk;
    });
    // When the database cannot be asked, the check is refused rather than let through.
    if (answer.status != SharedStatus::kOk) {
        answer.allowed = false;
        answer.firstRefusal = false;
    }
    return answer;
}

SharedStatus SharedState::CheckSession(const std::string& address, const std::string& cookie,
                                       const std::string* userName, SharedSession& out,
                                       CheckAllowance& allowance) {
    double burst = impl_->burst, rate = impl_->perSecond;
    // Joins AllowCheck and FindSession in one query, which saves a round trip for each request. A
    // null userName looks the session up by cookie alone.
    allowance = CheckAllowance{};
    SharedStatus status = impl_->Read([&](Tx& tx) -> std::optional<SharedStatus> {
        allowance.allowed = false;
        allowance.firstRefusal = false;
        std::string hash = CookieHash(cookie);
        std::vector<Row> rows;
        // One row whatever matches: the address's bucket (none: allowed)
        // and the session, if any.
        bool ok = userName == nullptr
                      ? tx.Select("SELECT COALESCE(LEAST(?, c.Tokens + (" NOW_SQL
                                  " - c.Refilled) * ?) >= 1, 1), COALESCE(c.Logged, 0), s.Id_P, "
                                  "s.UserName FROM (SELECT 1) d LEFT JOIN CHECK_LIMITS c ON "
                                  "c.Address = ? LEFT JOIN (SELECT Id_P, UserName FROM SESSIONS "
                                  "WHERE CookieHash = ? ORDER BY Id_P LIMIT 1) s ON 1",
                                  {burst, rate, address, hash}, rows)
                      : tx.Select("SELECT COALESCE(LEAST(?, c.Tokens + (" NOW_SQL
                                  " - c.Refilled) * ?) >= 1, 1), COALESCE(c.Logged, 0), s.Id_P, "
                                  "s.UserName FROM (SELECT 1) d LEFT JOIN CHECK_LIMITS c ON "
                                  "c.Address = ? LEFT JOIN (SELECT Id_P, UserName FROM SESSIONS "
                                  "WHERE CookieHash = ? AND UserName = ? ORDER BY Id_P LIMIT 1) s "
                                  "ON 1",
                                  {burst, rate, address, hash, *userName}, rows);
        if (!ok || rows.empty()) {
            return std::nullopt;
        }
        const Row& r = rows[0];
        // The address is over its limit. The answer is kNotFound even if the cookie matched a
        // session, so a caller that has to tell the two cases apart must look at
        // allowance.allowed.
        if (r[0] != "1") {
            if (r[1] == "0") {
                unsigned long long matched = 0;
                if (!tx.Exec("UPDATE CHECK_LIMITS SET Logged = 1 WHERE Address = ? AND Logged = 0",
                             {address}, &matched)) {
                    return std::nullopt;
                }
                allowance.firstRefusal = matched == 1;
            }
            return SharedStatus::kNotFound;
        }
        allowance.allowed = true;
        // No session joined, so its columns are NULL and arrive as empty text. The address was
        // allowed, so this is a real failed check; counting it is left to RecordFailedCheck.
        if (r[2].empty()) {
            return SharedStatus::kNotFound;
        }
        out.user = static_cast<int32_t>(ToInt(r[2]));
        out.userName = r[3];
        return SharedStatus::kOk;
    });
    // The allowance was determined whenever the database answered, so a missing session counts as
    // kOk here while the function itself returns kNotFound.
    allowance.status = status == SharedStatus::kUnavailable ? status : SharedStatus::kOk;
    if (status == SharedStatus::kUnavailable) {
        allowance.allowed = false;
        allowance.firstRefusal = false;
    }
    return status;
}

SharedStatus SharedState::RecordFailedCheck(const std::string& address) {
    double burst = impl_->burst, rate = impl_->perSecond;
    // Assignments run left to right: Logged and Tokens read the old Tokens
    // and Refilled, then Refilled moves on.
    return impl_->Single(false, [&](Tx& tx) -> std::optional<SharedStatus> {
        // A new address starts with one token already taken: 19 of a burst of 20. A known one is
        // refilled first: 0.5 tokens and 1 s at a rate of 10 give 10.5, and 9.5 remain. Logged
        // returns to 0 only if the bucket had filled up again, so a continuing burst is reported
        // once.
        if (!tx.Exec("INSERT INTO CHECK_LIMITS (Address, Tokens, Refilled, Logged) VALUES "
                     "(?, GREATEST(0, ? - 1), " NOW_SQL ", 0) ON DUPLICATE KEY UPDATE "
                     "Logged = IF(LEAST(?, Tokens + (" NOW_SQL
                     " - Refilled) * ?) >= ?, 0, Logged), "
                     "Tokens = GREATEST(0, LEAST(?, Tokens + (" NOW_SQL " - Refilled) * ?) - 1), "
                     "Refilled = " NOW_SQL,
                     {address, burst, burst, rate, burst, burst, rate})) {
            return std::nullopt;
        }
        return SharedStatus::kOk;
    });
}

SharedStatus SharedState::PruneChecks() {
    double burst = impl_->burst, rate = impl_->perSecond;
    return impl_->Single(true, [&](Tx& tx) -> std::optional<SharedStatus> {
        // A bucket that is full again says the same as no row, so deleting it changes no decision.
        // With 5 tokens, a rate of 10 and a burst of 20, a row can go after 1.5 s.
        if (!tx.Exec("DELETE FROM CHECK_LIMITS WHERE Tokens + (" NOW_SQL " - Refilled) * ? >= ?",
                     {rate, burst})) {
            return std::nullopt;
        }
        return SharedStatus::kOk;
    });
}

}  // namespace depot
