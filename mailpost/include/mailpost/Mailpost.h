// Mailpost: the mail sender of the resource service and the peer address of
// a client socket.
#pragma once

#include <netinet/in.h>

#include "mailpost/mailpost_export.h"

// Fills `address` with the IPv4 address and port of the peer connected on
// `socket`. 0 on success; 1 when the socket has no IPv4 peer, and `address`
// is then zeroed (so it reads as 0.0.0.0).
MAILPOST_EXPORT long GetAddrBysock(unsigned int socket, sockaddr_in& address);
