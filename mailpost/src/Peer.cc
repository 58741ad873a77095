/*
 * Asks the kernel for the peer into a buffer large enough for other address families, and copies
 * it to the caller only when it is IPv4.
 */
#include <sys/socket.h>

#include <cstring>

#include "mailpost/Mailpost.h"

long GetAddrBysock(unsigned int socket, sockaddr_in& address) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    if (getpeername(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
        peer.ss_family != AF_INET) {
        return 1;
    }
    std::memcpy(&address, &peer, sizeof address);
    return 0;
}
