// The client side of the resource service: one connection to a server, which
// frames requests and replies, and typed calls for every command (their data
// areas are those of <parcelwire/Layouts.h>).
//
//   parcelwire::Connection c;
//   std::string error;
//   if (!c.Open("127.0.0.1", 6020, error)) ...
//   parcelwire::Reply reply;
//   c.Call(CMD_DOWNLOAD_START, parcelwire::DownloadRequest{"Rootlist\\a.avi", 0}, reply, error);
//   parcelwire::DownloadStartReply start;
//   if (reply.result == RESULT_OK && ReadDownloadStartReply(reply.data, start)) ...
//
// A connection carries any number of requests in turn; the server answers
// each in order, so a caller may also Send several requests before it
// Receives their replies. Nothing here throws; not for use by two threads at
// once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "parcelwire/Layouts.h"

namespace parcelwire {

class PARCELWIRE_EXPORT Connection {
  public:
    Connection();
    ~Connection();
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Resolves `host` (a name or an IPv4 address) and connects. False with
    // `error` set ("cannot connect to HOST:PORT: Connection refused").
    bool Open(const std::string& host, uint16_t port, std::string& error);
    bool IsOpen() const;

    // The cookie sent with every request from now on (its first 12 bytes;
    // empty: none), and the language of mails the server sends (1033).
    void SetCookie(std::string_view cookie);
    void SetLanguage(uint32_t languageId);
    // Gives up on a reply (or a send) that takes longer than `milliseconds`
    // (0: wait without limit, the default).
    void SetTimeout(int milliseconds);

    // Sends one request with `data` as its data area.
    bool Send(int command, std::span<const unsigned char> data, std::string& error);
    // Sends bytes as they are (for tests of malformed input).
    bool SendBytes(std::span<const unsigned char> bytes, std::string& error);
    // Reads the next reply. False with `error` set when the connection ends
    // or times out, or the bytes are not a reply.
    bool Receive(Reply& reply, std::string& error);

    // Send, then Receive.
    bool Call(int command, std::span<const unsigned char> data, Reply& reply, std::string& error);

    // Typed calls: the request's data area from its layout (a field over its
    // limit fails here, before anything is sent), then Call.
    template <typename Request>
    requires requires(const Request& r, Bytes& d, std::string& e) { BuildData(r, d, e); }
    bool Call(int command, const Request& request, Reply& reply, std::string& error) {
        Bytes data;
        return BuildData(request, data, error) && Call(command, data, reply, error);
    }
    template <typename Request>
    requires requires(const Request& r, Bytes& d, std::string& e) { BuildData(r, d, e); }
    bool Send(int command, const Request& request, std::string& error) {
        Bytes data;
        return BuildData(request, data, error) && Send(command, data, error);
    }

    // The socket, for callers that wait on it themselves; -1 when closed.
    int fd() const;
    // Closes the connection.
    void Close();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// What a reply's result means for the command it answers, as a sentence for
// a user: "no such file, or the server does not serve it" for a failed
// download, "no valid session: log in again" for result 7, ...
PARCELWIRE_EXPORT std::string DescribeResult(int command, int result);

}  // namespace parcelwire
