// The resource server's network side: accepts clients on one TCP socket,
// frames each request by its header (a request is dataLength + 31 bytes),
// hands it to ParsePackage and sends back the reply.
//
// Limits that keep one client, or one address, from holding the server:
// - at most maxConnections connections, and at most maxPerAddress of them
//   from one client address (by default three quarters of the bound, so one
//   address never takes every place);
// - a connection silent for idleTimeoutSeconds is closed;
// - a request must arrive whole, and its reply be taken, within the request
//   deadline (requestDeadlineSeconds, never longer than the idle time-out)
//   from its first byte, however slowly the bytes trickle in;
// - the bound is lowered to what the descriptor limit leaves room for;
// - when the process runs out of descriptors all the same, a client that cannot be given
//   one is accepted and closed at once (a spare descriptor is kept for it),
//   so the network threads never spin and no client waits in the backlog.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fd.h"

namespace resource_server {

struct Options {
    std::string listen = "127.0.0.1";
    uint16_t port = 6020;           // 0: any free port
    unsigned maxConnections = 256;  // further clients are closed at once
    unsigned maxPerAddress = 0;     // 0: maxConnections - maxConnections / 4 (at least 1)
    unsigned idleTimeoutSeconds = 120;
    unsigned requestDeadlineSeconds = 30;
    unsigned threads = 0;  // network threads; 0: one per processor the process may use
    // Balancers trusted to name their clients: a connection from one of these
    // addresses must begin with a PROXY header (version 1 or 2), and its
    // requests are logged, limited and guarded by the client's address.
    std::vector<in_addr_t> balancers;
};

class Server {
  public:
    explicit Server(Options options);
    // The connection bound in force: lower than asked when the descriptor
    // limit (LimitedByDescriptors, non-zero then) leaves room for fewer.
    unsigned maxConnections() const { return options_.maxConnections; }
    unsigned limitedByDescriptors() const { return descriptorBound_; }
    ~Server() = default;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens. False with `error` set when that fails.
    bool Open(std::string& error);
    // The port actually bound.
    uint16_t port() const { return port_; }
    // The network threads Run starts: the option, or one per processor the
    // process may run on (its affinity mask, as taskset or a container's
    // cpuset sets it).
    unsigned threads() const;
    // Serves until Stop is called (from any thread or a signal-handling thread).
    void Run();
    void Stop();

    // Clients turned away since the start: over the bound, over the bound of
    // their address, or for want of a descriptor.
    unsigned long refused() const { return refused_.load(); }

  private:
    bool IsBalancer(in_addr_t address) const;
    // Takes a place for a client of `address` (counted against its
    // address's share with `countAddress`); false when none is left.
    bool TakePlace(in_addr_t address, bool countAddress);
    void FreePlace(in_addr_t address, bool countAddress);
    // Accepts one pending client and closes it at once, with the spare
    // descriptor; false when even that is impossible.
    bool RefuseWithSpare(int listener);

    Options options_;
    unsigned descriptorBound_ = 0;               // the descriptor limit that lowered the bound
    bool filePipes_ = true;                      // network threads send file parts through pipes
    std::vector<platform::UniqueFd> listeners_;  // one per network thread, one port
    platform::UniqueFd wake_;                    // eventfd that wakes the workers for shutdown
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<unsigned long> refused_{0};

    std::mutex placesLock_;
    unsigned connections_ = 0;
    std::unordered_map<in_addr_t, unsigned> perAddress_;

    std::mutex spareLock_;
    platform::UniqueFd spare_;  // kept free for refusing clients when descriptors run out

    friend class Worker;
};

}  // namespace resource_server
