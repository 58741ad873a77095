// Vault: a MariaDB server running inside the calling process.
//
// A host obtains an engine from the factory and drives it in this order:
//
//   EmbeddedDB* db = EmbeddedDBFactory::GetInstance()->CreateObject(1);
//   db->Init();      // starts the embedded server (once per process)
//   db->Connect();   // opens a connection to the database "REVIV"
//   db->Execute(...); db->FetchRow(...); db->Commit(); ...
//   db->CloseServer();  // closes the connection; Init and Connect may follow
//
// The embedded server reads its options from "./Locale/mysql/mysql.ini"
// relative to the process's current folder, groups "EmbeddedMySQLSer" (the
// server) and "libmysqld_client" (the connection). The data folder named
// there must hold the database "REVIV" (rollbook-initdb makes both).
//
// The server is started by the first successful Init in a process and runs
// until the process exits, when it is shut down cleanly: MariaDB's embedded
// library cannot be started a second time in one process, so CloseServer and
// ShutdownServer only close the engine's connection. Two processes cannot use
// one data folder at the same time.
//
// Calls from the process's main thread enter the server on a thread of
// Vault's own: there the embedded library would read /proc/self/maps on every
// statement to find the thread's stack, which costs several times the
// statement. Calls from other threads run where they are. The host still
// serialises its calls: one thread at a time may use an engine, and the
// escaped text of ConvertBinaryToString is shared by every engine of the
// process. Nothing here throws; failures are return values, and the engine
// keeps the last error for GetErrorCode and GetErrorText. Failures are logged
// through Chronicle (module "EmbeddedDB").
#pragma once

#include "vault/vault_export.h"

// The kind of statement given to EmbeddedDB::Execute, a plain int.
namespace StatementKind {
inline constexpr int Select = 0;  // returns rows
inline constexpr int Insert = 1;  // inserts rows; 204 when none was inserted
inline constexpr int Delete = 2;  // deletes rows; 204 when none was deleted
inline constexpr int Update = 3;  // updates rows; 200 even when none changed
inline constexpr int Other = 4;   // anything else (emptying a table, say)
}  // namespace StatementKind

// Result codes of Execute, shared with the classroom store.
inline constexpr int DB_SUCCESS = 200;
inline constexpr int DB_FAILED = 201;
inline constexpr int DB_NO_ROW = 202;
inline constexpr int DB_MISSING_ARGUMENT = 203;
inline constexpr int DB_NOTHING_AFFECTED = 204;

// The longest statement an engine runs, in bytes: the embedded server's packet
// limit (max_allowed_packet = 16M in the option file) less one byte. Longer
// statements, and values whose escaped form could not fit in one, are refused.
inline constexpr unsigned long DB_MAX_STATEMENT_LENGTH = 16UL * 1024 * 1024 - 1;

// The engine interface. Engines are made by EmbeddedDBFactory and live until
// the process ends; the interface offers no way to destroy one.
class VAULT_EXPORT EmbeddedDB {
  public:
    // Starts the embedded server if this process has not started it yet and
    // creates a connection handle. False when the option file or the data
    // folder is missing, the server did not start (it is not tried again in
    // this process) or no handle could be made; the error state says why.
    virtual bool Init() = 0;

    // Connects the handle to the database "REVIV" and sets the connection's
    // character set to UTF-8. False with the library's error state otherwise.
    virtual bool Connect() = 0;

    // Escapes `length` bytes at `data` (zero bytes included) for use between
    // single quotes in a statement, by the connection's character set. The
    // text is terminated and stays valid until the next call on any engine.
    // Null when there is no connection, `data` is null with a non-zero length,
    // or the escaped form could exceed DB_MAX_STATEMENT_LENGTH; the error
    // state then says why.
    virtual const char* ConvertBinaryToString(const char* data, unsigned long length) = 0;

    // Runs one statement (text up to its first zero byte) of the given kind.
    // 200 on success; 201 when it failed (or a Select gave no result set);
    // 204 when an Insert or Delete affected no row. A successful Select keeps
    // its whole result for GetRowCount and FetchRow; any Select that runs
    // drops the result held before. Rows of a statement run as another kind
    // are read and dropped. 201 without running anything when the engine is
    // not connected (no Init, a failed Connect, after CloseServer).
    virtual int Execute(const char* statement, int kind) = 0;

    // Rows in the result of the last successful Select (0 before the first).
    virtual int GetRowCount() = 0;

    // Commit or roll back the current transaction; always true.
    virtual bool Commit() = 0;
    virtual bool Rollback() = 0;

    // The next row of the held result: `row` receives one pointer per column
    // (null for SQL NULL), `lengths` the byte length of each, `columns` their
    // number. Both arrays belong to the result and stay valid until the next
    // fetch, FreeResult or Select. False, with `row` set to null and the other
    // two untouched, when no row is left or no result is held.
    virtual bool FetchRow(char**& row, unsigned long*& lengths, unsigned int& columns) = 0;

    // Releases the held result, if any.
    virtual void FreeResult() = 0;

    // The last error: 2000 and an empty text on a fresh engine, 0 and an empty
    // text after a successful statement. The text (at most 255 characters) is
    // the engine's own buffer: read it, never free it.
    virtual unsigned int GetErrorCode() = 0;
    virtual void GetErrorText(char*& text) = 0;

    // Closes the connection (the server keeps running for the next Init).
    // Always true.
    virtual bool CloseServer() = 0;

    // Sends the server a shutdown request and closes the connection. The
    // embedded server itself is shut down when the process exits. Always true.
    virtual bool ShutdownServer() = 0;

  protected:
    EmbeddedDB() = default;
    ~EmbeddedDB() = default;
};

// Makes engines. One factory exists per process.
class VAULT_EXPORT EmbeddedDBFactory {
  public:
    static EmbeddedDBFactory* GetInstance();

    // A new engine for kind 1 (MariaDB's embedded server); null for any other
    // kind. The engine stays valid until the process ends.
    EmbeddedDB* CreateObject(int kind);

    EmbeddedDBFactory(const EmbeddedDBFactory&) = delete;
    EmbeddedDBFactory& operator=(const EmbeddedDBFactory&) = delete;

  private:
    EmbeddedDBFactory() = default;
    ~EmbeddedDBFactory() = default;
};
