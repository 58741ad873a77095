#include "EmbeddedServer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "EmbeddedDBMySQL.h"
#include "MariaDB.h"
#include "platform/fd.h"

namespace vault::detail {

namespace {

// Option groups the server reads from its option file; the list ends with null.
char kServerGroup[] = "EmbeddedMySQLSer";
char kClientGroup[] = "libmysqld_client";
char* kGroups[] = {kServerGroup, kClientGroup, nullptr};
char kProgramName[] = "mysql_dll";

// Points standard error at a memory file until Finish, which puts it back,
// copies what was written there to the real standard error and returns it. A
// memory file still works when the disk is full.
class StderrCapture {
  public:
    StderrCapture() {
        std::fflush(stderr);
        int memory = memfd_create("vault-start", MFD_CLOEXEC);
        saved_ = memory < 0 ? -1 : fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (saved_ >= 0 && dup2(memory, STDERR_FILENO) >= 0) {
            memory_ = memory;
            return;
        }
        if (saved_ >= 0) {
            close(saved_);
        }
        if (memory >= 0) {
            close(memory);
        }
    }
    ~StderrCapture() { Finish(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string Finish() {
        std::string text;
        if (memory_ < 0) {
            return text;
        }
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        char buffer[4096];
        ssize_t n;
        off_t at = 0;
        while ((n = pread(memory_, buffer, sizeof buffer, at)) > 0) {
            text.append(buffer, static_cast<size_t>(n));
            at += n;
        }
        close(memory_);
        memory_ = -1;
        platform::WriteAll(STDERR_FILENO, text.data(), text.size());
        return text;
    }

  private:
    int saved_ = -1;
    int memory_ = -1;
};

// The first error message that names a cause of the server's start, without its time stamp
// and level ("InnoDB: ... No space left on device"); empty when none.
std::string LastError(const std::string& messages) {
    std::string found;
    bool foundGeneric = false;
    size_t start = 0;
    while (start < messages.size()) {
        size_t end = messages.find('\n', start);
        if (end == std::string::npos) {
            end = messages.size();
        }
        std::string_view line(messages.data() + start, end - start);
        // The embedded library reports `Got ERROR: "text" errno: N`, the
        // server's log format `... [ERROR] text`.
        std::string_view text;
        if (size_t at = line.find("ERROR: \""); at != std::string_view::npos) {
            text = line.substr(at + 8);
            text = text.substr(0, text.rfind('"'));
        } else if (size_t at = line.find("[ERROR] "); at != std::string_view::npos) {
            text = line.substr(at + 8);
        }
        if (!text.empty()) {
            // The closing "Aborting" and "Plugin ... init function returned
            // error" say nothing of the cause; the line before them does.
            const bool generic =
                text.find("Aborting") != std::string_view::npos ||
                text.find("initialization aborted") != std::string_view::npos ||
                text.find("Unknown/unsupported storage engine") != std::string_view::npos ||
                text.find("registration as a STORAGE ENGINE failed") != std::string_view::npos ||
                text.find("init function returned error") != std::string_view::npos;
            if (found.empty() || (foundGeneric && !generic)) {
                found.assign(text);
                foundGeneric = generic;
            }
        }
        start = end + 1;
    }
    // InnoDB names a system error by its number: "failed with error 28".
    if (size_t at = found.rfind("with error "); at != std::string::npos) {
        const int number = std::atoi(found.c_str() + at + 11);
        if (number > 0) {
            found += std::string(" (") + std::strerror(number) + ")";
        }
    }
    return found;
}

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
    std::string messages;
    Run([&] {
        // Without log-error the server writes its messages to standard error:
        // they are caught while it starts, to say what failed, and passed on.
        StderrCapture capture;
        failed = mysql_library_init(static_cast<int>(argv_.size() - 1), argv_.data(), kGroups);
        messages = capture.Finish();
    });
    if (failed != 0) {
        state_ = State::kFailed;
        error = "the embedded server did not start";
        if (std::string why = LastError(messages); !why.empty()) {
            error += ": " + why;
        } else {
            error += " (mysql_library_init failed; its messages went to standard error)";
        }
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
