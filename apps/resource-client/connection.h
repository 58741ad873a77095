// One connection to a resource server: requests out, replies in, every
// packet through the codec.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "parcelwire/Parcelwire.h"

namespace resource_client {

class Connection {
  public:
    ~Connection();
    // Resolves `host` (a name or an IPv4 address) and connects.
    bool Open(const std::string& host, uint16_t port, std::string& error);

    // Sends one request and waits for its reply. False with `error` set when
    // the request cannot be encoded, the connection fails, or the server
    // answers with something that is not a reply.
    bool Call(int command, const std::vector<unsigned char>& data, tagPackageServer& reply,
              std::string& error);

    // The 12-byte cookie sent with every request (empty: none).
    void SetCookie(const std::string& cookie) { cookie_ = cookie; }

  private:
    bool ReadExactly(unsigned char* out, std::size_t n);
    int fd_ = -1;
    std::string cookie_;
    std::unique_ptr<tagPackageClient> request_ = std::make_unique<tagPackageClient>();
};

// Builders for request data areas.
void Put16(std::vector<unsigned char>& b, int v);
void Put32(std::vector<unsigned char>& b, uint32_t v);
uint16_t Get16(const unsigned char* p);
uint32_t Get32(const unsigned char* p);

// What a result code means, for messages.
std::string ResultText(int result);

}  // namespace resource_client
