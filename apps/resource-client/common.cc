// The helpers the commands share: messages, paths, the state folder, passwords.
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "client.h"
#include "platform/fs.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "toolbelt/Toolbelt.h"

namespace resource_client {

// The fixed return value lets a command end with `return Fail(...)`.
int Fail(const std::string& message) {
    std::fprintf(stderr, "resource-client: %s\n", message.c_str());
    return kFailed;
}

int Usage(const std::string& message) {
    std::fprintf(stderr, "resource-client: %s\ntry 'resource-client --help'\n", message.c_str());
    return kUsage;
}

// Context::Call runs this before each request, so an open connection has to count as success; a
// command with several requests then uses one connection.
bool Context::Connect() {
    if (connection.IsOpen()) {
        return true;
    }
    std::string error;
    if (!connection.Open(host, port, error)) {
        Fail(error);
        return false;
    }
    return true;
}

// Only looks the cookie up. Unlike NeedSession in the account commands, it neither reports a
// missing session nor sets the cookie on the connection.
std::string Context::Cookie() const {
    if (!cookieOption.empty()) {
        return cookieOption;
    }
    std::optional<Session> s = LoadSession(*this);
    return s ? s->cookie : std::string();
}

std::string InCodePage(const std::string& typed) {
    return platform::Narrow(platform::FromUtf8(typed));
}

std::optional<std::string> ServerPath(const std::string& typed, bool& isPrivate) {
    std::string path = InCodePage(typed);
    for (char& ch : path) {
        if (ch == '/') {
            ch = '\\';
        }
    }
    // Trailing separators go, but a lone one stays, so the path never becomes empty here.
    while (path.size() > 1 && path.back() == '\\') {
        path.pop_back();
    }
    auto under = [&](std::string_view root) {
        // The root must be a whole component: "Rootlist" and "Rootlist\Maths" match, while
        // "Rootlists" fails because the character after the root is 's'. The length is compared
        // first, so the index stays inside the path. Case matters.
        return path.compare(0, root.size(), root) == 0 &&
               (path.size() == root.size() || path[root.size()] == '\\');
    };
    if (under("Rootlist")) {
        isPrivate = false;
        return path;
    }
    if (under("Private")) {
        isPrivate = true;
        return path;
    }
    return std::nullopt;
}

// Takes both kinds of slash and keeps the text as typed, without a code page conversion. "a/b/"
// gives "b", and a lone "/" gives an empty string.
std::string LastComponent(const std::string& typed) {
    std::string path = typed;
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) {
        path.pop_back();
    }
    std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---------------------------------------------------------------- the state folder

std::string StateFolder() {
    std::string dir;
    // A variable that is set but empty is treated like an unset one; otherwise the folder would
    // land directly under the root directory.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state != '\0') {
        dir = state;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        dir = std::string(home) + "/.local/state";
    } else {
        dir = "/tmp";
    }
    dir += "/tabulo-resource-client";
    platform::MakeDirectories(dir);
    // Repeated on every call, so a folder that already existed with wider rights is narrowed too.
    chmod(dir.c_str(), 0700);
    return dir;
}

std::string SessionFile(const Context& c) {
    return StateFolder() + "/session-" + c.host + "-" + std::to_string(c.port) + ".ini";
}

std::optional<Session> LoadSession(const Context& c) {
    std::string file = SessionFile(c);
    Session s{platform::ReadProfileString(file, "Session", "Name"),
              platform::ReadProfileString(file, "Session", "Cookie")};
    // The cookie alone decides whether there is a session; the name may be empty.
    if (s.cookie.empty()) {
        return std::nullopt;
    }
    return s;
}

bool SaveSession(const Context& c, const Session& s) {
    std::string file = SessionFile(c);
    // The section and key names must stay the same as those LoadSession reads.
    bool ok = platform::WriteFileAtomically(
        file, "[Session]\nName=" + s.name + "\nCookie=" + s.cookie + "\n", 0600);
    return ok && chmod(file.c_str(), 0600) == 0;
}

UploadState::UploadState() : file_(StateFolder() + "/uploads") {
    std::optional<std::string> text = platform::ReadWholeFile(file_);
    std::istringstream in(text.value_or(""));
    std::string line;
    while (std::getline(in, line)) {
        // The key is everything after the first space, so it may hold spaces itself: "4096 my
        // file.txt" gives offset 4096 for "my file.txt".
        std::size_t space = line.find(' ');
        if (space == std::string::npos) {
            continue;
        }
        uint64_t offset = std::strtoull(line.c_str(), nullptr, 10);
        // strtoull gives 0 for text that is not a number, so such lines are dropped together with
        // zero offsets.
        if (offset > 0) {
            offsets_[line.substr(space + 1)] = offset;
        }
    }
}

// An unknown key gives 0, the same value that makes Save forget a key, so "no record" and "start
// from the beginning" are one case.
uint64_t UploadState::Offset(const std::string& key) const {
    auto it = offsets_.find(key);
    return it == offsets_.end() ? 0 : it->second;
}

bool UploadState::Save(const std::string& key, uint64_t offset) {
    if (offset == 0) {
        // Nothing was recorded for this key, so the file needs no rewriting and this counts as
        // success.
        if (offsets_.erase(key) == 0) {
            return true;
        }
    } else {
        offsets_[key] = offset;
    }
    std::string text;
    // The whole map is written each time, offset first, as the constructor expects it.
    for (const auto& [k, v] : offsets_) {
        text += std::to_string(v) + " " + k + "\n";
    }
    // Owner-only, also when an older file was not.
    return platform::WriteFileAtomically(file_, text, 0600) && chmod(file_.c_str(), 0600) == 0;
}

// ---------------------------------------------------------------- passwords

std::optional<std::string> ReadPassword(const char* prompt) {
    std::string line;
    if (isatty(STDIN_FILENO)) {
        // The prompt goes to standard error, which keeps it out of redirected output.
        std::fprintf(stderr, "%s", prompt);
        std::fflush(stderr);
        termios saved{};
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also throws away input typed before the prompt, so stray keys do not become
        // part of the password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        bool ok = static_cast<bool>(std::getline(std::cin, line));
        // The saved settings come back before the result is looked at; otherwise the end of input
        // would leave the terminal without echo.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The user's Enter was not echoed, so the cursor is moved to the next line here.
        std::fputc('\n', stderr);
        if (!ok) {
            return std::nullopt;
        }
    } else if (!std::getline(std::cin, line)) {
        return std::nullopt;
    }
    // Piped input with CRLF line ends would otherwise give a different password and so a different
    // digest.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

std::optional<std::string> ReadNewPassword(const char* prompt) {
    std::optional<std::string> first = ReadPassword(prompt);
    // Reports its own failures, unlike ReadPassword. An empty line is a valid result there, but
    // not as a new password.
    if (!first || first->empty()) {
        Fail("no password given");
        return std::nullopt;
    }
    std::optional<std::string> again = ReadPassword("Repeat it: ");
    if (!again) {
        Fail(isatty(STDIN_FILENO) ? "no repeat given"
                                  : "the new password must be given twice, one a line");
        return std::nullopt;
    }
    if (*again != *first) {
        Fail("the two passwords differ");
        return std::nullopt;
    }
    return first;
}

std::optional<std::string> PasswordDigest(const std::string& password) {
    std::array<unsigned char, 16> salt{};
    std::string error;
    if (!TavelUtil::GetDigestSalt(salt, error)) {
        Fail(error);
        return std::nullopt;
    }
    // The digest covers the code page bytes, so a change to InCodePage would change the digests of
    // passwords with non-ASCII characters.
    std::string narrow = InCodePage(password);
    // 32 characters and the terminating zero.
    char digest[33] = {};
    TavelUtil::MD5EncryptStr(reinterpret_cast<const unsigned char*>(narrow.data()),
                             static_cast<unsigned>(narrow.size()), salt.data(), digest);
    return std::string(digest);
}

}  // namespace resource_client
