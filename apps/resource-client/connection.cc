/*
 * Exchanges packets with the server over one blocking TCP socket, a request and its reply at a
 * time. Open must succeed before Call, which fills the reused request packet, encodes and sends
 * it, then reads a reply whose header tells how many bytes follow. The socket and the cookie stay
 * in the object between calls. Open and Call return false with a text in `error` when the exchange
 * itself fails; Call does not look at the server's result, for which ResultText has the wording.
 */
#include "connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace resource_client {

// Low byte first, whatever the host's byte order: 0x1234 becomes 34 12. Bits above the lowest 16
// are dropped.
void Put16(std::vector<unsigned char>& b, int v) {
    b.push_back(static_cast<unsigned char>(v & 0xFF));
    b.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
}

void Put32(std::vector<unsigned char>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
    }
}

// The inverse of Put16; the caller must make sure that two bytes can be read at `p`.
uint16_t Get16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Get32(const unsigned char* p) {
    // The upper half is widened to unsigned before the shift; as an int, a value from 0x8000 up
    // would run into the sign bit.
    return Get16(p) | (static_cast<uint32_t>(Get16(p + 2)) << 16);
}

std::string ResultText(int result) {
    switch (result) {
        case 0:
            return "success";
        case 1:
            return "the operation failed (missing file, bad path or name, mail not sent, or a "
                   "database error)";
        case 2:
            return "the user name is already registered";
        case 3:
            return "the e-mail address is already registered";
        case 4:
            return "the user name is not registered";
        case 5:
            return "wrong password";
        case 6:
            return "the user name is not registered";
        case 7:
            return "no valid session: log in first";
        case 8:
            return "the server saved a different offset for this upload";
        case 9:
            return "the server saved a different size for this upload";
        case 10:
            return "no upload in progress for this file, or the server could not store it";
        case 11:
            return "the partial upload is missing on the server";
        case 14:
            return "wrong password";
        case 15:
            return "the e-mail address does not belong to this account";
        case 16:
            return "no such code is waiting for this name (check the mail, or ask again)";
        case 18:
            return "your storage quota (100 MiB) would be exceeded";
        case 19:
            return "the same file is already on the server";
        case 20:
            return "the file is larger than the upload limit (30 MiB)";
        case 101:
            return "the server found the request malformed";
        default:
            // Numbers without a text of their own still reach the user as a number, as in "result
            // 12".
            return "result " + std::to_string(result);
    }
}

Connection::~Connection() {
    // A negative descriptor means that no socket was made.
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool Connection::Open(const std::string& host, uint16_t port, std::string& error) {
    std::wstring address;
    // GetHostByName takes a pointer to writable characters, hence the copy of the const host name.
    std::string name = host;
    if (GetHostByName(name.data(), address) != 1) {
        error = "cannot resolve " + host;
        return false;
    }
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    // The address arrives as wide text. Copying it character by character is enough for digits and
    // dots, the form inet_pton reads for IPv4.
    std::string dotted(address.begin(), address.end());
    inet_pton(AF_INET, dotted.c_str(), &at.sin_addr);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        error =
            "cannot connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    int one = 1;
    // Small requests go out at once instead of waiting to be joined with later data, which would
    // only delay an exchange where each side waits for the other.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

// recv may deliver fewer bytes than asked for, so it is repeated until `n` have come. An
// interrupted call is tried again; 0 means that the server closed the connection and counts as
// failure.
bool Connection::ReadExactly(unsigned char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd_, out + got, n - got, 0);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool Connection::Call(int command, const std::vector<unsigned char>& data, tagPackageServer& reply,
                      std::string& error) {
    tagPackageClient& req = *request_;
    // The packet object is reused, so clearing it removes what the previous request left and pads
    // a short cookie with zeros.
    std::memset(&req, 0, sizeof req);
    req.mark = PACKAGE_MARK;
    req.command = static_cast<int16_t>(command);
    // This must come before the cast to 16 bits and the copy: a larger size could be cut to a
    // wrong length and would write past req.data.
    if (data.size() > PACKAGE_CLIENT_DATA_MAX) {
        error = "request too large";
        return false;
    }
    req.dataLength = static_cast<int16_t>(data.size());
    if (!data.empty()) {
        std::memcpy(req.data, data.data(), data.size());
    }
    // At most 12 bytes of the cookie are copied; a longer one is cut.
    std::memcpy(req.cookie, cookie_.data(), std::min<std::size_t>(cookie_.size(), 12));
    req.languageId = 1033;
    std::vector<unsigned char> wire(PACKAGE_CLIENT_DATA_MAX + PACKAGE_CLIENT_OVERHEAD);
    int length = 0;
    if (EncodeClientPacket(req, wire.data(), length) != 1) {
        error = "cannot encode the request";
        return false;
    }
    std::size_t sent = 0;
    while (sent < static_cast<std::size_t>(length)) {
        // send may take only part of the packet, so the loop goes on from `sent`. MSG_NOSIGNAL
        // turns a write to a closed connection into an error return instead of a SIGPIPE that
        // would end the process.
        ssize_t n =
            send(fd_, wire.data() + sent, static_cast<std::size_t>(length) - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = "connection lost while sending";
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    std::vector<unsigned char> in(PACKAGE_SERVER_DATA_MAX + PACKAGE_SERVER_OVERHEAD);
    if (!ReadExactly(in.data(), 12)) {
        error = "the server closed the connection without answering";
        return false;
    }
    // The length is taken from the raw header, since the rest must be read before the packet can
    // be decoded. It is signed: the bytes FF FF give -1, which the next test refuses.
    auto dataLength = static_cast<int16_t>(Get16(in.data() + 6));
    if (dataLength < 0 || dataLength > PACKAGE_SERVER_DATA_MAX ||
        !ReadExactly(in.data() + 12, static_cast<std::size_t>(dataLength) + 3)) {
        error = "the server sent a broken reply";
        return false;
    }
    std::memset(&reply, 0, sizeof reply);
    DecodeClientPacket(in.data(), dataLength + PACKAGE_SERVER_OVERHEAD, reply);
    // The mark is compared in the decoded packet; `reply` has been overwritten by then, so its
    // content counts only when Call returns true.
    if (reply.mark != PACKAGE_MARK) {
        error = "the server's reply has a wrong mark";
        return false;
    }
    return true;
}

}  // namespace resource_client
