#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "parcelwire/Parcelwire.h"

namespace resource_server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxRequest = PACKAGE_CLIENT_DATA_MAX + PACKAGE_CLIENT_OVERHEAD;
constexpr std::size_t kReadBuffer = 2 * kMaxRequest;

struct Connection {
    int fd;
    std::unique_ptr<unsigned char[]> in = std::make_unique<unsigned char[]>(kReadBuffer);
    std::size_t inLength = 0;
    std::unique_ptr<unsigned char[]> out;  // reply still being sent
    std::size_t outLength = 0;
    std::size_t outSent = 0;
    Clock::time_point lastActivity = Clock::now();
    bool wantsWrite = false;
};

// The length of the first whole request in `bytes`: 0 when more bytes are
// needed, -1 when the header announces more than a request may hold.
long FrameLength(const unsigned char* bytes, std::size_t length) {
    if (length < 8) {
        return 0;
    }
    auto dataLength = static_cast<int16_t>(bytes[6] | (bytes[7] << 8));
    if (dataLength < 0 || dataLength > PACKAGE_CLIENT_DATA_MAX) {
        return -1;
    }
    std::size_t total = static_cast<std::size_t>(dataLength) + PACKAGE_CLIENT_OVERHEAD;
    return length >= total ? static_cast<long>(total) : 0;
}

}  // namespace

class Worker {
  public:
    Worker(Server& server) : server_(server) {}
    ~Worker() {
        for (auto& [fd, c] : connections_) {
            close(fd);
            server_.connections_--;
        }
        if (epoll_ >= 0) {
            close(epoll_);
        }
    }

    bool Init() {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) {
            return false;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.fd = server_.listener_;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, server_.listener_, &ev) != 0) {
            return false;
        }
        epoll_event wake{};
        wake.events = EPOLLIN;
        wake.data.fd = server_.wake_;
        return epoll_ctl(epoll_, EPOLL_CTL_ADD, server_.wake_, &wake) == 0;
    }

    void Run() {
        std::vector<epoll_event> events(64);
        auto lastSweep = Clock::now();
        while (!server_.stopping_.load()) {
            int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 1000);
            if (n < 0 && errno != EINTR) {
                break;
            }
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == server_.wake_) {
                    continue;
                }
                if (fd == server_.listener_) {
                    Accept();
                    continue;
                }
                auto it = connections_.find(fd);
                if (it == connections_.end()) {
                    continue;
                }
                if (events[i].events & (EPOLLERR | EPOLLHUP)) {
                    if (!(events[i].events & EPOLLIN)) {
                        Close(fd);
                        continue;
                    }
                }
                if (!Serve(it->second)) {
                    Close(fd);
                }
            }
            if (Clock::now() - lastSweep > std::chrono::seconds(1)) {
                lastSweep = Clock::now();
                SweepIdle();
            }
        }
    }

  private:
    void Accept() {
        while (true) {
            int fd = accept4(server_.listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                return;  // EAGAIN: another worker took it, or nothing left
            }
            // Take a place first, so two threads accepting at once never pass the bound.
            if (server_.connections_.fetch_add(1) >= server_.options_.maxConnections) {
                server_.connections_--;
                close(fd);
                continue;
            }
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.fd = fd;
            if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
                server_.connections_--;
                close(fd);
                continue;
            }
            Connection c;
            c.fd = fd;
            connections_.emplace(fd, std::move(c));
        }
    }

    void Close(int fd) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        connections_.erase(fd);
        server_.connections_--;
    }

    void SweepIdle() {
        auto limit = std::chrono::seconds(server_.options_.idleTimeoutSeconds);
        auto now = Clock::now();
        std::vector<int> idle;
        for (auto& [fd, c] : connections_) {
            if (now - c.lastActivity > limit) {
                idle.push_back(fd);
            }
        }
        for (int fd : idle) {
            Close(fd);
        }
    }

    void WantWrite(Connection& c, bool want) {
        if (c.wantsWrite == want) {
            return;
        }
        epoll_event ev{};
        ev.events = (want ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP;
        ev.data.fd = c.fd;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
        c.wantsWrite = want;
    }

    // Sends what is left of the pending reply. False when the peer is gone.
    bool Flush(Connection& c) {
        while (c.outSent < c.outLength) {
            ssize_t n = send(c.fd, c.out.get() + c.outSent, c.outLength - c.outSent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return true;
            }
            if (n <= 0) {
                return false;
            }
            c.outSent += static_cast<std::size_t>(n);
            c.lastActivity = Clock::now();
        }
        c.out.reset();
        c.outLength = c.outSent = 0;
        return true;
    }

    // Handles whole requests already buffered while no reply is pending.
    bool Process(Connection& c) {
        std::size_t used = 0;
        while (c.out == nullptr) {
            long frame = FrameLength(c.in.get() + used, c.inLength - used);
            if (frame < 0) {
                return false;  // larger than a request may be: this connection ends
            }
            if (frame == 0) {
                break;
            }
            unsigned char* reply = nullptr;
            long replyLength = 0;
            ParsePackage(static_cast<unsigned>(c.fd), c.in.get() + used, static_cast<int>(frame),
                         &reply, &replyLength, 0);
            used += static_cast<std::size_t>(frame);
            if (reply != nullptr) {
                c.out.reset(reply);
                c.outLength = static_cast<std::size_t>(replyLength);
                c.outSent = 0;
                if (!Flush(c)) {
                    return false;
                }
            }
        }
        if (used > 0) {
            std::memmove(c.in.get(), c.in.get() + used, c.inLength - used);
            c.inLength -= used;
        }
        return true;
    }

    bool Serve(Connection& c) {
        if (!Flush(c)) {
            return false;
        }
        if (c.out == nullptr) {
            // Read while there is room; a pending reply stops reading (back-pressure).
            while (c.inLength < kReadBuffer) {
                ssize_t n = recv(c.fd, c.in.get() + c.inLength, kReadBuffer - c.inLength, 0);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    break;
                }
                if (n <= 0) {
                    return false;  // closed by the peer, or an error
                }
                c.inLength += static_cast<std::size_t>(n);
                c.lastActivity = Clock::now();
                if (!Process(c)) {
                    return false;
                }
                if (c.out != nullptr) {
                    break;
                }
            }
        }
        if (!Process(c)) {
            return false;
        }
        WantWrite(c, c.out != nullptr);
        return true;
    }

    Server& server_;
    int epoll_ = -1;
    std::unordered_map<int, Connection> connections_;
};

Server::~Server() {
    if (listener_ >= 0) {
        close(listener_);
    }
    if (wake_ >= 0) {
        close(wake_);
    }
}

bool Server::Open(std::string& error) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(options_.port);
    if (inet_pton(AF_INET, options_.listen.c_str(), &at.sin_addr) != 1) {
        error = "not an IPv4 address: " + options_.listen;
        return false;
    }
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        error = "cannot listen on " + options_.listen + ":" + std::to_string(options_.port) + ": " +
                std::strerror(errno);
        return false;
    }
    if (listen(listener_, 128) != 0) {
        error = std::string("listen: ") + std::strerror(errno);
        return false;
    }
    socklen_t size = sizeof at;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.sin_port);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void Server::Run() {
    unsigned count = options_.threads == 0 ? 1 : options_.threads;
    std::vector<std::unique_ptr<Worker>> workers;
    for (unsigned i = 0; i < count; ++i) {
        auto w = std::make_unique<Worker>(*this);
        if (w->Init()) {
            workers.push_back(std::move(w));
        }
    }
    std::vector<std::thread> threads;
    for (auto& w : workers) {
        threads.emplace_back([&w] { w->Run(); });
    }
    for (auto& t : threads) {
        t.join();
    }
}

void Server::Stop() {
    stopping_.store(true);
    if (wake_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
    }
}

}  // namespace resource_server
