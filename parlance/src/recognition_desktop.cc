/*
 * Tries a fixed list of desktop settings programs in order and spawns the first that starts. Each
 * name is resolved to a full path through PATH; one that is not found or fails to spawn passes the
 * turn to the next. A detached thread waits for the child, so the caller gets its answer at once.
 */
#include "recognition_desktop.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace parlance {
namespace {

struct SettingsProgram {
    const char* name;
    std::vector<const char*> args;
};

// Known sound-input settings programs, the most direct first.
const std::vector<SettingsProgram>& Candidates() {
    static const std::vector<SettingsProgram> candidates = {
        {"pavucontrol", {"--tab=4"}},
        {"pavucontrol-qt", {"--tab=4"}},
        {"gnome-control-center", {"sound"}},
        {"kcmshell5", {"kcm_pulseaudio"}},
    };
    return candidates;
}

std::string FindOnPath(const char* name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return {};
    }
    std::string_view rest = path;
    while (true) {
        // Without a further colon substr takes the whole rest, so the last folder is tried before
        // the loop ends: "/usr/bin:/bin" gives "/usr/bin", then "/bin".
        size_t colon = rest.find(':');
        std::string_view folder = rest.substr(0, colon);
        if (!folder.empty()) {
            std::string candidate = std::string(folder) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) {
            return {};
        }
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace

bool StartSoundInputSettings() {
    for (const auto& program : Candidates()) {
        std::string found = FindOnPath(program.name);
        if (found.empty()) {
            continue;
        }
        std::vector<char*> argv;
        // posix_spawn takes non-const pointers but does not write through them; found and the
        // static list outlive the call.
        argv.push_back(const_cast<char*>(found.c_str()));
        for (const char* arg : program.args) {
            argv.push_back(const_cast<char*>(arg));
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, found.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            continue;
        }
        // The settings program runs on its own; its exit is collected so that
        // it leaves no zombie behind.
        std::thread([pid] {
            int status = 0;
            // A signal can interrupt the wait before the child exits; only then is it repeated.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return true;
    }
    return false;
}

}  // namespace parlance
