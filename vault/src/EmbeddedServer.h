// The one embedded server of the process: started once, ended once at exit.
//
// The embedded library looks up the calling thread's stack bounds on each
// statement; for a process's main thread glibc finds them by reading
// /proc/self/maps, which costs some 100 to 200 microseconds a statement,
// against a few on any other thread. So the calls that enter the server from
// the main thread run on a thread of the server's own (which also starts and
// ends the library); calls from any other thread run where they are, with the
// library's per-thread state set up for that thread. Walking a stored result
// and escaping always stay with the caller: they touch only client memory.
#pragma once

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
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

    // Runs `task` on the server's thread when called from the process's main
    // thread (or before the server runs), and returns when it is done; on any
    // other thread it runs at once, inline. What the task throws is thrown
    // here.
    template <typename Task>
    void Run(Task&& task) {
        using T = std::remove_reference_t<Task>;
        RunOnThread([](void* t) { (*static_cast<T*>(t))(); }, &task);
    }

    EmbeddedServer(const EmbeddedServer&) = delete;
    EmbeddedServer& operator=(const EmbeddedServer&) = delete;

  private:
    enum class State { kNotStarted, kRunning, kFailed };

    EmbeddedServer();
    // At exit: closes every engine's connection and ends the library.
    ~EmbeddedServer();

    // The one task handed to the server's thread at a time; it lives on its
    // caller's stack until `done`.
    struct Task {
        void (*call)(void*);
        void* context;
        bool done;
        std::exception_ptr failure;  // what the task threw, thrown again to its caller
    };
    // Shared with the thread, which keeps it: the thread waits for work until
    // the process ends, as a main thread would. (OpenSSL keeps per-thread
    // state of the server's on it that it frees with the process, not with
    // the thread.)
    struct Channel {
        std::mutex mutex;
        std::condition_variable changed;
        Task* pending = nullptr;
    };

    void RunOnThread(void (*call)(void*), void* context);
    static void Loop(Channel& channel);

    State state_ = State::kNotStarted;
    // The server may keep pointers into its arguments: they live here.
    std::vector<std::string> args_;
    std::vector<char*> argv_;
    std::vector<std::unique_ptr<EmbeddedDBMySQL>> engines_;

    std::shared_ptr<Channel> channel_;
    std::thread::id threadId_;
};

}  // namespace vault::detail
