/*
 * Decides whether the bytes received so far begin with a PROXY header, how long it is and which
 * IPv4 client it names. ReadProxyHeader tells the version by the first bytes, then hands the whole
 * buffer to Version2 or Version1. Nothing is kept between calls: after kIncomplete the caller
 * passes the same bytes again from the start, with the later ones appended. Only kDone carries a
 * length, which the caller drops before reading what follows.
 */
#include "proxy_header.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace resource_server {

namespace {

constexpr unsigned char kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                          0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::size_t kV1Longest = 107;  // "PROXY ... \r\n" at most, by the format

// True while `bytes` may still become `prefix` (or already begins with it).
bool Prefix(const unsigned char* bytes, std::size_t length, const void* prefix, std::size_t n) {
    return std::memcmp(bytes, prefix, std::min(length, n)) == 0;
}

ProxyHeader Invalid() {
    return {ProxyHeader::Status::kInvalid, 0, std::nullopt};
}

ProxyHeader Version2(const unsigned char* bytes, std::size_t length) {
    if (length < 16) {
        return {};
    }
    // Big-endian length of what follows the 16 fixed bytes: 0x00 0x0C gives 12, so the header ends
    // after 28 bytes.
    std::size_t body = (std::size_t{bytes[14]} << 8) | bytes[15];
    if (length < 16 + body) {
        return {};
    }
    unsigned version = bytes[12] >> 4, command = bytes[12] & 0x0F;
    if (version != 2 || command > 1) {
        return Invalid();
    }
    ProxyHeader h{ProxyHeader::Status::kDone, 16 + body, std::nullopt};
    unsigned family = bytes[13] >> 4;
    // LOCAL and other families skip this block but still return the full length, so their address
    // bytes are consumed too.
    if (command == 1 && family == 1) {  // PROXY, AF_INET: source, destination, ports
        if (body < 12) {
            return Invalid();
        }
        in_addr_t source;
        std::memcpy(&source, bytes + 16, sizeof source);
        h.client = source;
    }
    return h;
}

ProxyHeader Version1(const unsigned char* bytes, std::size_t length) {
    const unsigned char* end =
        static_cast<const unsigned char*>(std::memchr(bytes, '\n', std::min(length, kV1Longest)));
    if (end == nullptr) {
        // With no newline yet, 106 bytes may still become a header; 107 cannot.
        return length < kV1Longest ? ProxyHeader{} : Invalid();
    }
    if (end == bytes || end[-1] != '\r') {
        return Invalid();
    }
    std::string line(reinterpret_cast<const char*>(bytes), end - 1 - bytes);
    ProxyHeader h{ProxyHeader::Status::kDone, static_cast<std::size_t>(end + 1 - bytes),
                  std::nullopt};
    if (line.rfind("PROXY UNKNOWN", 0) == 0) {
        return h;
    }
    char source[16], destination[16];
    unsigned sourcePort, destinationPort;
    char rest;
    in_addr a{}, b{};
    // Exactly 4 conversions means nothing follows the second port: a trailing character would fill
    // rest and make it 5. Width 15 leaves room for the terminating null.
    if (std::sscanf(line.c_str(), "PROXY TCP4 %15s %15s %5u %5u%c", source, destination,
                    &sourcePort, &destinationPort, &rest) == 4 &&
        inet_pton(AF_INET, source, &a) == 1 && inet_pton(AF_INET, destination, &b) == 1 &&
        sourcePort <= 65535 && destinationPort <= 65535) {
        h.client = a.s_addr;
        return h;
    }
    if (line.rfind("PROXY TCP6 ", 0) == 0) {
        return h;  // a client of another family: the balancer's address stays
    }
    return Invalid();
}

}  // namespace

ProxyHeader ReadProxyHeader(const unsigned char* bytes, std::size_t length) {
    if (length == 0) {
        return {};
    }
    if (Prefix(bytes, length, kSignature, sizeof kSignature)) {
        return length < sizeof kSignature ? ProxyHeader{} : Version2(bytes, length);
    }
    if (Prefix(bytes, length, "PROXY ", 6)) {
        return length < 6 ? ProxyHeader{} : Version1(bytes, length);
    }
    return Invalid();
}

}  // namespace resource_server
