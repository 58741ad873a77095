// A running resource server's framing on arbitrary byte streams: each input
// is sent on a fresh connection, cut into pieces of varying size (whole,
// partial and pipelined requests, over-long headers), then the sending side
// is shut. The server must answer with whole, well-formed replies, never more
// than one per request, end the connection promptly, and go on serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Sessions.h"
#include "parcelwire/Layouts.h"
#include "server.h"

#define CHECK(cond)       \
    do {                  \
        if (!(cond))      \
            std::abort(); \
    } while (0)

namespace {

std::string home;
std::unique_ptr<resource_server::Server> server;
std::thread serving;

void Shutdown() {
    if (server) {
        server->Stop();
        serving.join();
        server.reset();
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

int Connect() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(server->port());
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// Requests whose header says they are whole within `stream`, counted the way
// the server frames them (it stops at the first over-long header).
std::size_t WholeRequests(const uint8_t* stream, std::size_t size) {
    std::size_t n = 0;
    std::size_t at = 0;
    while (size - at >= 8) {
        long length = parcelwire::RequestFrameLength({stream + at, size - at});
        if (length < 0) {
            break;
        }
        auto frame = static_cast<std::size_t>(length);
        if (size - at < frame) {
            break;
        }
        at += frame;
        ++n;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/tabulo-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::abort();
    }
    home = std::string(tmpl) + "/";
    std::filesystem::create_directories(home + "Locale");
    std::filesystem::create_directories(home + "gallery/Maths");
    std::filesystem::create_directories(home + "private/187906");
    std::ofstream(home + "gallery/a.txt") << std::string(30000, 'a');
    std::ofstream(home + "Locale/ipconfig.ini")
        << "[Root]\nRootPath=" << home << "gallery\nUploadPath=" << home << "private\n";
    std::ofstream(home + "Locale/Mailpost.ini") << "[Mail]\nOutbox=" << home << "outbox\n";
    setenv("TABULO_HOME", home.c_str(), 1);
    setenv("TABULO_DIGEST_SALT", "Fuzzing-Salt-15", 1);
    setenv("TABULO_MAIL_CONFIG", (home + "Locale/Mailpost.ini").c_str(), 1);
    parcelwire::SessionTable::Instance().Replace(187906, {"fuzzer", "Ab_9zQ187906"});
    resource_server::Options options;
    options.port = 0;
    options.threads = 2;
    server = std::make_unique<resource_server::Server>(options);
    std::string error;
    if (!server->Open(error)) {
        std::abort();
    }
    serving = std::thread([] { server->Run(); });
    std::atexit(Shutdown);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte chooses how the rest is cut into writes.
    unsigned cut = data[0];
    const uint8_t* stream = data + 1;
    std::size_t length = size - 1;
    int fd = Connect();
    CHECK(fd >= 0);

    std::vector<uint8_t> replies;
    bool reset = false;  // a reset may take the last reply with it
    std::size_t sent = 0;
    bool shut = false;
    std::size_t piece = 1;
    while (true) {
        pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
        // A server that neither answers nor ends the connection is a fault.
        CHECK(poll(&p, 1, 5000) == 1);
        if (p.revents & POLLOUT) {
            if (sent < length) {
                // Pieces from 1 byte to whole requests and beyond.
                piece = 1 + (piece * 31 + cut * 7919) % (cut < 64 ? 16 : cut < 192 ? 4096 : 65536);
                std::size_t n = std::min(piece, length - sent);
                ssize_t w = send(fd, stream + sent, n, MSG_NOSIGNAL);
                if (w > 0) {
                    sent += static_cast<std::size_t>(w);
                } else if (w < 0 && errno != EAGAIN) {
                    sent = length;  // the server closed the connection
                }
            }
            if (sent == length) {
                shutdown(fd, SHUT_WR);
                shut = true;
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            uint8_t buffer[65536];
            ssize_t r = recv(fd, buffer, sizeof buffer, 0);
            if (r == 0 || (r < 0 && errno != EAGAIN)) {
                reset = r < 0;
                break;
            }
            if (r > 0) {
                replies.insert(replies.end(), buffer, buffer + r);
            }
        }
    }
    close(fd);

    // Whole, well-formed replies only, at most one per whole request.
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < replies.size()) {
        if (reset && replies.size() - at < PACKAGE_SERVER_OVERHEAD) {
            break;
        }
        CHECK(replies.size() - at >= PACKAGE_SERVER_OVERHEAD);
        CHECK(replies[at] == PACKAGE_MARK && replies[at + 1] == 0);
        long length = parcelwire::ReplyFrameLength({replies.data() + at, replies.size() - at});
        CHECK(length > 0);
        auto frame = static_cast<std::size_t>(length);
        if (reset && replies.size() - at < frame) {
            break;
        }
        CHECK(replies.size() - at >= frame);
        at += frame;
        ++count;
    }
    CHECK(count <= WholeRequests(stream, length));
    return 0;
}
