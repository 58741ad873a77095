// The engine on MariaDB's embedded server.
#pragma once

#include <cstdint>
#include <memory>

#include "MariaDB.h"
#include "vault/EmbeddedDB.h"

namespace vault::detail {

class EmbeddedDBMySQL final : public EmbeddedDB {
  public:
    EmbeddedDBMySQL();
    ~EmbeddedDBMySQL();
    EmbeddedDBMySQL(const EmbeddedDBMySQL&) = delete;
    EmbeddedDBMySQL& operator=(const EmbeddedDBMySQL&) = delete;

    bool Init() override;
    bool Connect() override;
    const char* ConvertBinaryToString(const char* data, unsigned long length) override;
    int Execute(const char* statement, int kind) override;
    int GetRowCount() override;
    bool Commit() override;
    bool Rollback() override;
    bool FetchRow(char**& row, unsigned long*& lengths, unsigned int& columns) override;
    void FreeResult() override;
    unsigned int GetErrorCode() override;
    void GetErrorText(char*& text) override;
    bool CloseServer() override;
    bool ShutdownServer() override;

    // Frees the result and closes the connection without logging; the
    // process's server calls it at exit, before it ends the library.
    void ReleaseAtExit();

  private:
    static constexpr unsigned kErrorTextSize = 256;

    // Error state from the library's connection (after a statement or fetch).
    void TakeErrorFromLibrary();
    // Error state of our own making (a refused call).
    void SetError(unsigned int code, const char* text);

    std::int32_t rowCount_ = 0;
    std::uint32_t errorCode_ = 2000;
    std::unique_ptr<char[]> errorText_;  // kErrorTextSize bytes, always terminated
    MYSQL* connection_ = nullptr;
    // The handle is connected to the server: the library's calls that talk to
    // the server must never be made on a handle that is not.
    bool connected_ = false;
    MYSQL_RES* result_ = nullptr;
};

}  // namespace vault::detail
