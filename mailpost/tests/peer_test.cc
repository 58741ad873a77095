/*
 * Builds a real TCP connection over loopback and asks for the peer of its accepted end, then asks
 * again with a descriptor that is no socket.
 */
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mailpost/Mailpost.h"

TEST(GetAddrBysock, GivesTheLoopbackPeerOfAConnectedSocket) {
    int server = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    sockaddr_in bind_to{};
    bind_to.sin_family = AF_INET;
    bind_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to), 0);
    ASSERT_EQ(listen(server, 1), 0);
    socklen_t size = sizeof bind_to;
    // The port was bound as 0, so the kernel chose a free one; this reads it back for the connect.
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&bind_to), &size), 0);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    // Completes before accept is called, because the kernel queues the connection in the listen
    // backlog. One thread is therefore enough.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to), 0);
    int accepted = accept(server, nullptr, nullptr);
    ASSERT_GE(accepted, 0);

    sockaddr_in peer{};
    EXPECT_EQ(GetAddrBysock(static_cast<unsigned>(accepted), peer), 0);
    EXPECT_STREQ(inet_ntoa(peer.sin_addr), "127.0.0.1");

    // Not a socket at all: the address reads as 0.0.0.0.
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(GetAddrBysock(static_cast<unsigned>(-1), peer), 1);
    EXPECT_STREQ(inet_ntoa(peer.sin_addr), "0.0.0.0");
    close(accepted);
    close(client);
    close(server);
}
