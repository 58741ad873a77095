/*
 * Builds one store per test process and gives tests direct access to its tables and error texts. A
 * static initialiser creates the installation in a temporary folder, enters it and runs Init, in
 * that order and once; a failed step is kept as text, and Store() reports it and aborts. Home()
 * and Raw() go through Store() first, so a test may begin with any helper that uses them.
 */
#include "store_fixture.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "rollbook/StoreSetup.h"
#include "testsupport/temp_dir.h"

namespace storetest {

namespace fs = std::filesystem;

namespace {

struct Installation {
    std::string home;
    bool ready = false;
    std::string error;
};

Installation& TheInstallation() {
    // The folder is made before the server starts, so it is removed after the
    // server has ended at exit (statics end in the reverse order of making).
    static testsupport::TempDir home;
    static Installation installation = [] {
        Installation made;
        made.home = home.path();
        if (!rollbook::CreateStore(made.home, false, made.error)) {
            return made;
        }
        // The process stays in this folder, so relative paths used from here on, by Init as well,
        // resolve against the installation.
        if (chdir(made.home.c_str()) != 0) {
            made.error = "cannot enter " + made.home;
            return made;
        }
        int code = Rollbook::GetInstance()->Init();
        if (code != DB_SUCCESS) {
            made.error = "Init gave " + std::to_string(code) + ": " + ErrInfo();
            return made;
        }
        made.ready = true;
        return made;
    }();
    return installation;
}

}  // namespace

Rollbook* Store() {
    Installation& installation = TheInstallation();
    if (!installation.ready) {
        ADD_FAILURE() << "no store: " << installation.error;
        std::abort();
    }
    return Rollbook::GetInstance();
}

const std::string& Home() {
    Store();
    return TheInstallation().home;
}

EmbeddedDB* Raw() {
    static EmbeddedDB* raw = [] {
        Store();
        EmbeddedDB* db = EmbeddedDBFactory::GetInstance()->CreateObject(1);
        if (!db->Init() || !db->Connect()) {
            ADD_FAILURE() << "no raw connection";
            std::abort();
        }
        return db;
    }();
    return raw;
}

int Exec(const std::string& statement) {
    int code = Raw()->Execute(statement.c_str(), StatementKind::Other);
    // Runs after a failed statement too, so no transaction is left open on this connection.
    Raw()->Commit();
    return code;
}

std::string Scalar(const std::string& select) {
    if (Raw()->Execute(select.c_str(), StatementKind::Select) != DB_SUCCESS) {
        return "(failed)";
    }
    char** row = nullptr;
    unsigned long* lengths = nullptr;
    unsigned columns = 0;
    if (!Raw()->FetchRow(row, lengths, columns)) {
        return "(none)";
    }
    // The length comes from the row, so a value with zero bytes inside is returned whole.
    return row[0] == nullptr ? "(null)" : std::string(row[0], lengths[0]);
}

std::string Quote(const std::string& value) {
    return std::string("'") + Raw()->ConvertBinaryToString(value.data(), value.size()) + "'";
}

std::string ErrorLog() {
    std::string all;
    fs::path self = fs::read_symlink("/proc/self/exe");
    fs::path root = self.parent_path() / (self.stem().string() + "_LOG");
    std::error_code ec;
    // The error_code overloads keep a missing folder from throwing; the result is then an empty
    // string. For an executable named abc the folder is abc_LOG beside it.
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().rfind("ERROR", 0) == 0) {
            all += testsupport::ReadFile(it->path().string());
        }
    }
    return all;
}

std::string ErrInfo() {
    char* text = nullptr;
    Rollbook::GetInstance()->GetErrInfo(text);
    return text == nullptr ? "(null)" : text;
}

}  // namespace storetest
