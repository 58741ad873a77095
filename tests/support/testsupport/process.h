// Child processes for the end-to-end tests: spawned with an argument vector,
// their output captured.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

// Runs programs with their output caught in pipes. Run does it in one call, while a Child kept by
// the caller can be watched with WaitForOutput, sent a Signal and finished with Wait. Output
// already read while watching is kept, so the result of Wait holds all of it. A Child destroyed
// without Wait is killed.
extern char** environ;

namespace e2e {

// The status stays -1 when the program could not be started or was ended by a signal, so neither
// case passes for an exit code.
struct Finished {
    int status = -1;  // exit code, or -1
    std::string out;
    std::string err;
};

// Owns one process and the read ends of its two output pipes, which is why it cannot be copied.
class Child {
  public:
    // `input`, when given, is the child's standard input (else /dev/null).
    Child(const std::vector<std::string>& argv, const std::string& cwd = "",
          const std::string* input = nullptr) {
        int out[2];
        int err[2];
        int in[2] = {-1, -1};
        // Close-on-exec keeps these descriptors out of other children; a stray write end there
        // would hold back end of file. The dup2 copies at 0, 1 and 2 stay open in the child.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
            (input != nullptr && pipe2(in, O_CLOEXEC) != 0)) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        if (input != nullptr) {
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        if (!cwd.empty()) {
            // Changes the folder in the child only, not in the test program.
            posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        }
        std::vector<char*> args;
        for (const std::string& a : argv) {
            // These pointers refer into argv, which outlives the call.
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        // args[0] must be a path, as posix_spawn does not search PATH.
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // While the parent kept its write ends open, reading would never reach end of file.
        close(out[1]);
        close(err[1]);
        if (input != nullptr) {
            close(in[0]);
            // Small inputs (passwords) fit the pipe: write and close at once.
            [[maybe_unused]] ssize_t n = write(in[1], input->data(), input->size());
            // Gives the child end of file after the input.
            close(in[1]);
        }
        out_ = out[0];
        err_ = err[0];
    }
    ~Child() {
        // After Wait pid_ is -1, so a process that has since been given the same number is not
        // hit.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // Reads standard output until it holds `marker` (or the time is up).
    std::string WaitForOutput(const std::string& marker, int seconds = 20) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        // The search covers everything collected, so a marker split over two reads is found.
        // Polling in 100 ms steps keeps the deadline in view.
        while (collectedOut_.find(marker) == std::string::npos &&
               std::chrono::steady_clock::now() < until) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[4096];
                ssize_t n = read(out_, buf, sizeof buf);
                if (n <= 0) {
                    break;
                }
                collectedOut_.append(buf, static_cast<std::size_t>(n));
            }
        }
        return collectedOut_;
    }

    // Waits for the end and gathers the rest of the output.
    Finished Wait() {
        Finished f;
        // Read before waitpid, since a child blocked on a full pipe would never exit.
        f.out = collectedOut_ + Drain(out_);
        f.err = Drain(err_);
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) {
            f.status = WEXITSTATUS(status);
        }
        pid_ = -1;
        return f;
    }

    // Only sends the signal; Wait is what sees the process end.
    void Signal(int sig) {
        if (pid_ > 0) {
            kill(pid_, sig);
        }
    }

  private:
    // Blocks until every write end of the pipe is closed.
    static std::string Drain(int fd) {
        std::string all;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            all.append(buf, static_cast<std::size_t>(n));
        }
        return all;
    }
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string collectedOut_;
};

// Blocks until the program ends, with no time limit.
inline Finished Run(const std::vector<std::string>& argv, const std::string& cwd = "",
                    const std::string* input = nullptr) {
    Child c(argv, cwd, input);
    return c.Wait();
}

}  // namespace e2e
