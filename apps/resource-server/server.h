// The resource server's network side: accepts clients on one TCP socket,
// frames each request by its header (a request is dataLength + 31 bytes),
// hands it to ParsePackage and sends back the reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace resource_server {

struct Options {
    std::string listen = "127.0.0.1";
    uint16_t port = 6020;           // 0: any free port
    unsigned maxConnections = 256;  // further clients are closed at once
    unsigned idleTimeoutSeconds = 120;
    unsigned threads = 2;
};

class Server {
  public:
    explicit Server(Options options) : options_(std::move(options)) {}
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens. False with `error` set when that fails.
    bool Open(std::string& error);
    // The port actually bound.
    uint16_t port() const { return port_; }
    // Serves until Stop is called (from any thread or a signal-handling thread).
    void Run();
    void Stop();

  private:
    Options options_;
    int listener_ = -1;
    int wake_ = -1;  // eventfd that wakes the workers for shutdown
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<unsigned> connections_{0};

    friend class Worker;
};

}  // namespace resource_server
