// One client connection: requests framed out, replies framed in.
#include "parcelwire/Client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/fd.h"

namespace parcelwire {

// Carries a command to the server over one blocking TCP socket and brings its reply back. Open
// connects and stores the descriptor, Send has the codec build a request from the command, the
// data, the cookie and the language, and Receive reads a header, then as many bytes as it
// announces, and decodes them. All of it works on this state, and sending and receiving share the
// one wire buffer, so a connection handles one exchange at a time. Cookie, language and timeout
// may be set before Open and stay when the socket is closed. Failures come back as false with a
// text in error.
struct Connection::State {
    platform::UniqueFd fd;
    std::string cookie;
    uint32_t languageId = 1033;
    int timeoutMs = 0;
    Bytes wire;  // the request being sent, and the reply being read
};

// The special members are defined here because State is complete only in this file, and unique_ptr
// needs the whole type to destroy it. A moved-from Connection has a null state_: IsOpen and fd()
// allow for that, while the other methods dereference it.
Connection::Connection() : state_(std::make_unique<State>()) {}
Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

namespace {

// Sets the same limit for each receive and send on the socket. 1500 ms becomes 1 s and 500000 us;
// 0 gives a zero timeval, which means no limit and so removes an earlier one.
void ApplyTimeout(int fd, int milliseconds) {
    timeval tv{milliseconds / 1000, (milliseconds % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A blocking socket whose timeout runs out reports EAGAIN or EWOULDBLOCK, whose system text would
// not tell the user that time ran out.
std::string ErrnoText(int error) {
    return error == EAGAIN || error == EWOULDBLOCK ? "timed out" : std::strerror(error);
}

}  // namespace

bool Connection::Open(const std::string& host, uint16_t port, std::string& error) {
    try {
        std::wstring address;
        // GetHostByName takes a non-const char*, so it gets a copy of the host name.
        std::string name = host;
        if (GetHostByName(name.data(), address) != 1) {
            error = "cannot resolve " + host;
            return false;
        }
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        // The address holds just digits and dots, so narrowing it character by character loses
        // nothing.
        std::string dotted(address.begin(), address.end());
        inet_pton(AF_INET, dotted.c_str(), &at.sin_addr);
        // The descriptor stays in this local until connect succeeds, so a failed Open leaves the
        // one in state_ as it was.
        platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) {
            error = std::string("socket: ") + std::strerror(errno);
            return false;
        }
        // A timeout set before Open had no socket to go to and is applied here. With 0 nothing
        // needs doing, as a new socket has no limit.
        if (state_->timeoutMs > 0) {
            ApplyTimeout(fd.Get(), state_->timeoutMs);
        }
        int rc;
        do {
            rc = connect(fd.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            error =
                "cannot connect to " + host + ":" + std::to_string(port) + ": " + ErrnoText(errno);
            return false;
        }
        // Without TCP_NODELAY the kernel may hold back a small packet while earlier data is
        // unacknowledged, which delays short requests.
        int one = 1;
        setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        state_->fd = std::move(fd);
        return true;
    } catch (...) {
        error = "out of memory";
        return false;
    }
}

bool Connection::IsOpen() const {
    return state_ != nullptr && state_->fd.Valid();
}

// Keeps at most kCookieLength characters for the requests that follow. Receive does not take a
// cookie out of a reply, so the caller has to pass it in here.
void Connection::SetCookie(std::string_view cookie) {
    try {
        state_->cookie.assign(cookie.substr(0, kCookieLength));
    } catch (...) {
        // If the copy fails, no cookie is sent rather than the one of an earlier session.
        state_->cookie.clear();
    }
}

void Connection::SetLanguage(uint32_t languageId) {
    state_->languageId = languageId;
}

void Connection::SetTimeout(int milliseconds) {
    // Negative values count as 0, no limit. The value is kept even without a socket, for the next
    // Open.
    state_->timeoutMs = milliseconds < 0 ? 0 : milliseconds;
    if (state_->fd) {
        ApplyTimeout(state_->fd.Get(), state_->timeoutMs);
    }
}

int Connection::fd() const {
    return state_ == nullptr ? -1 : state_->fd.Get();
}

void Connection::Close() {
    state_->fd.Reset();
}

// Sends the bytes as they are, with no framing; Send uses it for its finished frame. The errno
// text has to be built before another call can change errno.
bool Connection::SendBytes(std::span<const unsigned char> bytes, std::string& error) {
    if (!state_->fd) {
        error = "not connected";
        return false;
    }
    if (!platform::SendAll(state_->fd.Get(), bytes.data(), bytes.size())) {
        error = "connection lost while sending: " + ErrnoText(errno);
        return false;
    }
    return true;
}

bool Connection::Send(int command, std::span<const unsigned char> data, std::string& error) {
    // The encoder answers false for both oversized data and a failed allocation, so the size is
    // tested again to pick the message.
    if (!EncodeRequestFrame(command, data, state_->cookie, state_->languageId, state_->wire)) {
        error = data.size() > PACKAGE_CLIENT_DATA_MAX
                    ? "the request is larger than the server takes"
                    : "out of memory";
        return false;
    }
    return SendBytes(state_->wire, error);
}

bool Connection::Receive(Reply& reply, std::string& error) {
    if (!state_->fd) {
        error = "not connected";
        return false;
    }
    try {
        Bytes& in = state_->wire;
        // The header comes first because it alone tells how long the rest is. This overwrites the
        // request left in wire by Send.
        in.resize(kHeaderLength);
        ssize_t got = platform::ReadFull(state_->fd.Get(), in.data(), kHeaderLength);
        if (got < 0) {
            error = "no reply from the server: " + ErrnoText(errno);
            return false;
        }
        // Nothing at all before the end of the stream means the server hung up; a header cut short
        // is reported as a broken reply below.
        if (got == 0) {
            error = "the server closed the connection without answering";
            return false;
        }
        // The length is 0 or less when the announced data length is negative or above the limit.
        // Rejecting that here keeps the resize below from turning a negative number into a huge
        // size.
        long length = ReplyFrameLength(in);
        if (got < static_cast<ssize_t>(kHeaderLength) || length <= 0) {
            error = "the server sent a broken reply";
            return false;
        }
        // Growing the buffer keeps the header in front, so the decoder sees one whole frame. With
        // 100 data bytes, 103 are still to be read: the data, a 2-byte trailer and the flag.
        in.resize(static_cast<std::size_t>(length));
        std::size_t rest = in.size() - kHeaderLength;
        got = platform::ReadFull(state_->fd.Get(), in.data() + kHeaderLength, rest);
        if (got < 0) {
            error = "no reply from the server: " + ErrnoText(errno);
            return false;
        }
        if (static_cast<std::size_t>(got) != rest || !DecodeReplyFrame(in, reply)) {
            error = "the server sent a broken reply";
            return false;
        }
        return true;
    } catch (...) {
        error = "out of memory";
        return false;
    }
}

bool Connection::Call(int command, std::span<const unsigned char> data, Reply& reply,
                      std::string& error) {
    // Receive is skipped when Send fails, since no reply would come to wait for. True means that a
    // reply arrived, not that the command succeeded: reply.result tells that, and DescribeResult
    // words it.
    return Send(command, data, error) && Receive(reply, error);
}

// Turns a result code into a sentence for the user. The command matters just for RESULT_FAILED,
// which each command uses for its own reasons: with CMD_OPEN it reads "no such folder", with
// CMD_DELETE "no such file in your folder". Any other code reads the same for all commands.
std::string DescribeResult(int command, int result) {
    try {
        switch (result) {
            case RESULT_OK:
                return "success";
            case RESULT_FAILED:
                switch (command) {
                    case CMD_REGISTER:
                    case CMD_MODIFY_INFO:
                        return "the server could not send the confirmation mail or store the "
                               "request";
                    case CMD_VERIFY:
                    case CMD_VERIFY_CHANGE:
                        return "the server could not store the confirmation";
                    case CMD_MODIFY_PASSWORD:
                        return "the server could not store the new password";
                    case CMD_FIND_PASSWORD:
                        return "the server could not send the mail or store the new password";
                    case CMD_OPEN:
                        return "no such folder";
                    case CMD_THUMBNAIL:
                        return "no such file";
                    case CMD_DOWNLOAD_START:
                    case CMD_DOWNLOAD_CHUNK:
                        return "no such file, or the server does not serve it (files without "
                               "an extension are not served)";
                    case CMD_UPLOAD_START:
                    case CMD_UPLOAD_CHUNK:
                        return "the server refused the file name or could not store the file";
                    case CMD_DELETE:
                        return "no such file in your folder";
                    default:
                        return "the request failed";
                }
            case RESULT_NAME_TAKEN:
                return "the user name is already registered";
            case RESULT_EMAIL_TAKEN:
                return "the e-mail address is already registered";
            case RESULT_NAME_UNKNOWN:
                return "no account has this user name";
            case RESULT_WRONG_PASSWORD:
            case RESULT_WRONG_PASSWORD_CHANGE:
                return "wrong password";
            case RESULT_LOGIN_UNKNOWN:
                return "no account has this user name, or its registration is not confirmed "
                       "yet (confirm it with the mailed code: resource-client verify NAME CODE)";
            case RESULT_NO_SESSION:
                return "no valid session: log in (again)";
            case RESULT_RESUME_OFFSET:
                return "the server saved a different offset for this upload";
            case RESULT_RESUME_SIZE:
                return "the server saved a different size for this upload";
            case RESULT_NO_UPLOAD:
                return "the server has no upload of this file in progress, or could not store "
                       "the chunk";
            case RESULT_RESUME_MISSING:
                return "the server no longer has the partial upload";
            case RESULT_WRONG_EMAIL:
                return "the e-mail address is not the one of this account";
            case RESULT_NO_CODE:
                return "no such code is waiting for this name (check the code in the mail; "
                       "codes are lost when the server restarts)";
            case RESULT_QUOTA:
                return "your folder would exceed its quota of 100 MiB";
            case RESULT_SAME_FILE:
                return "the same file is already on the server";
            case RESULT_TOO_LARGE:
                return "the file is larger than the server takes (30 MiB)";
            case RESULT_MALFORMED:
                return "the server found the request malformed";
            // A code without a case here still shows its number, so the user can report it.
            default:
                return "the server answered with result " + std::to_string(result);
        }
    } catch (...) {
        // An empty string means that the text could not be allocated, not that the result was a
        // success.
        return {};
    }
}

}  // namespace parcelwire
