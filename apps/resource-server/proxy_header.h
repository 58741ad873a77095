// The PROXY protocol header (versions 1 and 2) that a TCP balancer such as
// HAProxy sends at the start of each connection it opens to a server, naming
// the client it carries. Behind a balancer every connection comes from the
// balancer's address; with the header the server logs, limits and guards by
// the client's own address. Only a connection from a balancer the server is
// told to trust may carry one: anyone else could name any address.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <optional>

namespace resource_server {

struct ProxyHeader {
    enum class Status {
        kIncomplete,  // more bytes are needed
        kInvalid,     // not a PROXY header: the connection is to end
        kDone,        // `length` bytes were the header
    };
    Status status = Status::kIncomplete;
    std::size_t length = 0;
    // The client's IPv4 address (network order), when the header names one;
    // empty for a balancer's own connection (a health check: version 2
    // LOCAL, version 1 UNKNOWN) and for clients of other families.
    std::optional<in_addr_t> client;
};

// Reads the header at the start of `bytes`.
ProxyHeader ReadProxyHeader(const unsigned char* bytes, std::size_t length);

}  // namespace resource_server
