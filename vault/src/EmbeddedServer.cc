#include "EmbeddedServer.h"

#include <new>

#include "EmbeddedDBMySQL.h"
#include "MariaDB.h"

namespace vault::detail {

namespace {

// Option groups the server reads from its option file; the list ends with null.
char kServerGroup[] = "EmbeddedMySQLSer";
char kClientGroup[] = "libmysqld_client";
char* kGroups[] = {kServerGroup, kClientGroup, nullptr};
char kProgramName[] = "mysql_dll";

}  // namespace

EmbeddedServer& EmbeddedServer::Get() {
    static EmbeddedServer server;
    return server;
}

bool EmbeddedServer::Start(const std::vector<std::string>& args, std::string& error) {
    if (state_ == State::kRunning) {
        return true;
    }
    if (state_ == State::kFailed) {
        error =
            "the embedded server failed to start earlier in this process and cannot be started "
            "again; restart the program";
        return false;
    }
    args_ = args;
    argv_.clear();
    argv_.push_back(kProgramName);
    for (std::string& arg : args_) {
        argv_.push_back(arg.data());
    }
    argv_.push_back(nullptr);
    if (mysql_library_init(static_cast<int>(argv_.size() - 1), argv_.data(), kGroups) != 0) {
        state_ = State::kFailed;
        error =
            "the embedded server did not start (mysql_library_init failed); its error log, "
            "named by log-error in the option file, says why";
        return false;
    }
    state_ = State::kRunning;
    return true;
}

EmbeddedDBMySQL* EmbeddedServer::NewEngine() {
    try {
        engines_.push_back(std::make_unique<EmbeddedDBMySQL>());
        return engines_.back().get();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

EmbeddedServer::~EmbeddedServer() {
    for (auto& engine : engines_) {
        engine->ReleaseAtExit();
    }
    engines_.clear();
    if (state_ == State::kRunning) {
        mysql_library_end();
    }
}

}  // namespace vault::detail
