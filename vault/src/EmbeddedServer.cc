#include "EmbeddedServer.h"

#include <sys/syscall.h>
#include <unistd.h>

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

EmbeddedServer::EmbeddedServer() : channel_(std::make_shared<Channel>()) {
    std::thread thread([channel = channel_] { Loop(*channel); });
    threadId_ = thread.get_id();
    thread.detach();
}

void EmbeddedServer::Loop(Channel& channel) {
    std::unique_lock<std::mutex> lock(channel.mutex);
    for (;;) {
        channel.changed.wait(lock, [&channel] { return channel.pending != nullptr; });
        Task* task = channel.pending;
        lock.unlock();
        try {
            task->call(task->context);
        } catch (...) {
            task->failure = std::current_exception();
        }
        lock.lock();
        task->done = true;
        channel.pending = nullptr;
        channel.changed.notify_all();
    }
}

namespace {

// Gives a thread of the host the embedded library's per-thread state for as
// long as the thread runs.
struct LibraryThread {
    LibraryThread() { mysql_thread_init(); }
    ~LibraryThread() { mysql_thread_end(); }
};

bool OnMainThread() {
    return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

}  // namespace

void EmbeddedServer::RunOnThread(void (*call)(void*), void* context) {
    if (std::this_thread::get_id() == threadId_) {
        call(context);
        return;
    }
    // Only the main thread pays for its stack lookup; any other thread of the
    // host calls the library itself, once the library has been started.
    if (state_ == State::kRunning && !OnMainThread()) {
        thread_local LibraryThread libraryThread;
        call(context);
        return;
    }
    Task task{call, context, false, nullptr};
    Channel& channel = *channel_;
    std::unique_lock<std::mutex> lock(channel.mutex);
    // The host serialises its calls; should two threads call at once, the
    // second waits until the thread is free.
    channel.changed.wait(lock, [&channel] { return channel.pending == nullptr; });
    channel.pending = &task;
    channel.changed.notify_all();
    channel.changed.wait(lock, [&task] { return task.done; });
    lock.unlock();
    if (task.failure) {
        std::rethrow_exception(task.failure);
    }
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
    int failed = 0;
    Run([&] {
        failed = mysql_library_init(static_cast<int>(argv_.size() - 1), argv_.data(), kGroups);
    });
    if (failed != 0) {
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
    Run([this] {
        for (auto& engine : engines_) {
            engine->ReleaseAtExit();
        }
        engines_.clear();
        if (state_ == State::kRunning) {
            mysql_library_end();
        }
    });
}

}  // namespace vault::detail
