// The one embedded server of the process: started once, ended once at exit.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vault::detail {

class EmbeddedDBMySQL;

class EmbeddedServer {
  public:
    static EmbeddedServer& Get();

    // Starts the server with these arguments after the program name, unless
    // it already runs. A start that failed is not tried again: the library
    // cannot be started twice in one process. False with `error` set then.
    bool Start(const std::vector<std::string>& args, std::string& error);
    bool IsRunning() const { return state_ == State::kRunning; }

    // A new engine, owned here until the process exits.
    EmbeddedDBMySQL* NewEngine();

    EmbeddedServer(const EmbeddedServer&) = delete;
    EmbeddedServer& operator=(const EmbeddedServer&) = delete;

  private:
    enum class State { kNotStarted, kRunning, kFailed };

    EmbeddedServer() = default;
    // At exit: closes every engine's connection, then ends the library.
    ~EmbeddedServer();

    State state_ = State::kNotStarted;
    // The server may keep pointers into its arguments: they live here.
    std::vector<std::string> args_;
    std::vector<char*> argv_;
    std::vector<std::unique_ptr<EmbeddedDBMySQL>> engines_;
};

}  // namespace vault::detail
