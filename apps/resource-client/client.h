// What every command of resource-client is given, and the helpers they share.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "parcelwire/Client.h"

namespace resource_client {

// Exit statuses.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;
inline constexpr int kStopped = 3;  // --max-chunks reached

// Prints "resource-client: MESSAGE" on standard error; returns kFailed.
int Fail(const std::string& message);
// A usage error: one line and "try 'resource-client --help'"; returns kUsage.
int Usage(const std::string& message);

struct Context {
    std::string host = "127.0.0.1";
    uint16_t port = 6020;
    std::string cookieOption;     // --cookie
    unsigned long maxChunks = 0;  // 0: no limit
    bool quiet = false;
    parcelwire::Connection connection;

    // Connects once; false after reporting why.
    bool Connect();
    // The session cookie: --cookie, else the kept session's (empty: none).
    std::string Cookie() const;
    // Sends a request and reads its reply; false after reporting a failure
    // of the connection or of the request's layout.
    template <typename Request>
    bool Call(int command, const Request& request, parcelwire::Reply& reply) {
        std::string error;
        if (!Connect()) {
            return false;
        }
        if (!connection.Call(command, request, reply, error)) {
            Fail(error);
            return false;
        }
        return true;
    }
};

// A path as the user types it ("Rootlist/Maths/") in the server's form
// ("Rootlist\Maths"), in the process code page. Sets `isPrivate`. Nothing
// when it names neither the gallery (Rootlist...) nor the user's folder
// (Private...).
std::optional<std::string> ServerPath(const std::string& typed, bool& isPrivate);
// Text typed by the user (UTF-8) in the process code page.
std::string InCodePage(const std::string& typed);
// The last component of a typed path.
std::string LastComponent(const std::string& typed);

// ---------------------------------------------------------------- the state folder

// $XDG_STATE_HOME/tabulo-resource-client (~/.local/state/...), owner-only.
std::string StateFolder();

struct Session {
    std::string name;
    std::string cookie;
};
std::string SessionFile(const Context& c);
std::optional<Session> LoadSession(const Context& c);
bool SaveSession(const Context& c, const Session& s);

// How far each unfinished upload got: one line per upload ("OFFSET KEY"),
// in an owner-only file; finished uploads are forgotten.
class UploadState {
  public:
    UploadState();
    uint64_t Offset(const std::string& key) const;
    // Sets the offset of `key` (0 forgets it) and writes the file.
    bool Save(const std::string& key, uint64_t offset);
    const std::string& file() const { return file_; }

  private:
    std::string file_;
    std::map<std::string, uint64_t> offsets_;
};

// ---------------------------------------------------------------- passwords

// A password: from the terminal without echo, else the next line of
// standard input. Nothing at the end of the input.
std::optional<std::string> ReadPassword(const char* prompt);
// A new password and its repeat, which must match (on a terminal and from a pipe).
std::optional<std::string> ReadNewPassword(const char* prompt);
// The 32-character salted digest that travels instead of the password.
std::optional<std::string> PasswordDigest(const std::string& password);

// ---------------------------------------------------------------- the commands

using Args = std::vector<std::string>;
int List(Context& c, const Args& a);
int Get(Context& c, const Args& a);
int Put(Context& c, const Args& a);
int Remove(Context& c, const Args& a);
int Thumbnail(Context& c, const Args& a);
int Register(Context& c, const Args& a);
int Verify(Context& c, const Args& a);
int VerifyEmail(Context& c, const Args& a);
int Login(Context& c, const Args& a);
int ChangePassword(Context& c, const Args& a);
int ChangeEmail(Context& c, const Args& a);
int Forgot(Context& c, const Args& a);
int Logout(Context& c, const Args& a);

}  // namespace resource_client
