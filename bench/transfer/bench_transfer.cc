// Download of a 100 MiB file in 20480-byte chunks over loopback, by 1 and by
// 16 clients at once: resource-server (its own process) against nginx (the
// anchor, started here on loopback) serving the same file to the same number
// of keep-alive clients as 20480-byte Range requests. Also: the server's
// memory with 64 clients connected, and upload throughput of the same file
// (to a server running in this process, with a session made for it).
// Logins: logins per second against a private MariaDB server, against the
// anchor of the bare password-hash checks they contain; and the latency of
// 20480-byte chunk downloads with and without 5 logins per second alongside,
// and with two slow thumbnails (a large noisy picture) being made alongside.
// Pinned: both servers started again on 1, 2 and all processors (taskset),
// 16 clients each, so the ratio shows how each grows with processors.
//
// Prints each figure and the ratio resource-server / anchor.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>

#include "Accounts.h"
#include "Sessions.h"
#include "parcelwire/Client.h"
#include "processes.h"
#include "server.h"
#include "testsupport/mariadb_server.h"
#include "testsupport/net.h"
#include "toolbelt/Toolbelt.h"

// Setup builds a scratch home with the served file, settings and account, then starts the servers
// and records their ports and pids in the globals below; the benchmarks and the later measurements
// read them. Main runs the registered benchmarks while Collector keeps their rates by name, and
// afterwards takes memory, latency and pinned-processor figures directly. The two client classes
// share one shape, with equal buffers and one request in flight at a time, so that
// DownloadByClients and Rate can be templates over either. Setup must succeed before anything else
// runs, and the servers are stopped before the home is removed.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// 104857600 bytes, exactly 5120 chunks of 20480. The whole multiple matters: download loops end on
// a full chunk, and the wrapping offset in ChunkLatency comes back to exactly 0.
constexpr std::size_t kFileSize = 100u << 20;
constexpr std::size_t kChunk = 20480;

// Ends in a slash once Setup has set it, so paths are made by plain concatenation such as home +
// "gallery/slow.png".
std::string home;
pid_t slowPicture = -1;  // ffmpeg making gallery/slow.png
uint16_t serverPort = 0;
uint16_t nginxPort = 0;
// The pids start at -1 so that Stop can be called on them even when Setup gave up before starting
// a server.
pid_t serverPid = -1;
pid_t nginxPid = -1;

// ---------------------------------------------------------------- processes

using bench::Connect;
using bench::Spawn;

void Stop(pid_t pid) {
    // The test is needed because kill treats 0 and negative pids as groups: -1 would signal every
    // process the user may signal. The wait then reaps the child, so the caller goes on only when
    // it has really ended.
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

using testsupport::FreePort;

// Repeats send until the n bytes are taken, since a stream socket may accept fewer than offered.
// MSG_NOSIGNAL turns a connection closed by the peer into an error return, which ends the loop
// with false, instead of a SIGPIPE.
bool SendAll(int fd, const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
        if (w <= 0) {
            return false;
        }
        c += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Finds the line of /proc/PID/status that starts with `field`, which must include the colon, as in
// "VmRSS:". The result is -1 when the process is gone or has no such line.
long RssKiB(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) {
            // atol skips the blanks after the name and stops before the "kB" unit, so "VmRSS:
            // 5120 kB" gives 5120.
            return std::atol(line.c_str() + std::strlen(field));
        }
    }
    return -1;
}

// The processor time (user and system, seconds) used so far by `pid` and
// by its child processes that are still running (nginx's workers).
double CpuSeconds(pid_t pid) {
    auto of = [](const std::string& id) {
        // A process that has ended meanwhile has no stat file; the text is then empty, no
        // parenthesis is found and it counts as 0 seconds.
        std::ifstream in("/proc/" + id + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The process name stands in parentheses and may itself hold blanks or parentheses, so
        // fields can be counted reliably only from the last one. Skipping two characters, the
        // parenthesis and a blank, lands on field 3.
        std::size_t close = text.rfind(')');
        if (close == std::string::npos) {
            return 0.0;
        }
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        double ticks = 0;
        // After the name: state is field 3; utime and stime are 14 and 15.
        for (int n = 3; n <= 15 && fields >> field; ++n) {
            if (n >= 14) {
                ticks += std::atof(field.c_str());
            }
        }
        // Clock ticks to seconds: with 100 ticks a second, utime 250 and stime 50 give 3.0.
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    };
    std::string id = std::to_string(pid);
    double total = of(id);
    // The kernel lists the children of the process's main thread here as pids separated by blanks.
    // Without them nginx would seem almost idle, as its workers do the serving and its master
    // hardly any work.
    std::ifstream children("/proc/" + id + "/task/" + id + "/children");
    for (std::string child; children >> child;) {
        total += of(child);
    }
    return total;
}

// ---------------------------------------------------------------- clients

// One resource-service client on its own connection: parcelwire's client side.
class ResourceClient {
  public:
    // Connects at its first request: Call through parcelwire's connection,
    // Download through a socket of its own.
    explicit ResourceClient(uint16_t port, std::string cookie = "")
        : port_(port), cookie_(std::move(cookie)) {}
    ~ResourceClient() {
        // Still -1 when Download and OpenForDownloads were never called, as with clients that only
        // use Call.
        if (raw_ >= 0) {
            close(raw_);
        }
    }
    // Sends one request; returns the reply's result, or -1.
    template <typename Request>
    int Call(int command, const Request& request) {
        std::string error;
        if (!c_.IsOpen()) {
            // Up to 100 tries, 50 ms apart, so a server that is still starting gets about 5
            // seconds. If they run out, the request below fails and the caller sees -1.
            for (int attempt = 0; attempt < 100 && !c_.Open("127.0.0.1", port_, error); ++attempt) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            c_.SetCookie(cookie_);
        }
        // A failed exchange and a refusal by the server both come out as nonzero, so callers need
        // only compare with 0. reply_ is reused, so a later Call overwrites the reply that reply()
        // refers to.
        return c_.Call(command, request, reply_, error) ? reply_.result : -1;
    }
    const parcelwire::Reply& reply() const { return reply_; }

    // Downloads the whole file chunk by chunk; the bytes received. Like the
    // HTTP client below, it reads replies through one buffer and checks each
    // reply's header (mark, command, result, lengths) without copying the
    // chunk out, so that the figure is the server's, not the client's
    // decoding (the requests are built by parcelwire's client side).
    std::size_t Download(const std::string& path, std::size_t bytes = kFileSize) {
        OpenForDownloads();
        std::size_t total = 0;
        parcelwire::Bytes data;
        parcelwire::Bytes wire;
        std::string error;
        // The next request goes out only after the previous reply has been read, as in HttpClient,
        // so both servers face the same pattern. A failure ends the loop early, and the short
        // total is what tells the caller.
        for (std::size_t offset = 0; offset < bytes; offset += kChunk) {
            if (!parcelwire::BuildData(
                    parcelwire::DownloadRequest{path, static_cast<uint32_t>(offset)}, data,
                    error) ||
                !parcelwire::EncodeRequestFrame(CMD_DOWNLOAD_CHUNK, data, "", 1033, wire) ||
                !SendAll(raw_, wire.data(), wire.size())) {
                return total;
            }
            long chunk = ReadChunkReply();
            // An empty chunk stops the loop as an error does, since it means the file ended before
            // `bytes` were delivered.
            if (chunk <= 0) {
                return total;
            }
            total += static_cast<std::size_t>(chunk);
        }
        return total;
    }

  private:
  public:
    // Does nothing when the socket is already there, so a benchmark can call it ahead of the clock
    // and Download can call it again at no cost.
    void OpenForDownloads() {
        if (raw_ < 0) {
            raw_ = Connect(port_);
        }
    }

  private:
    // Reads one download chunk reply; the chunk's length, or -1.
    long ReadChunkReply() {
        // The frame's length stands in its header, so the header must be complete before the
        // length can be asked for, and the frame complete before its fields are read. One Fill may
        // bring part of a frame, or more than the rest of it.
        while (end_ - start_ < parcelwire::kHeaderLength) {
            if (!Fill()) {
                return -1;
            }
        }
        long frame = parcelwire::ReplyFrameLength({in_.data() + start_, end_ - start_});
        // The path length is read from the 4 bytes after the header, so a shorter frame, or a
        // negative length, has to be turned away before that read.
        if (frame < static_cast<long>(parcelwire::kHeaderLength + 4 + 3)) {
            return -1;
        }
        while (end_ - start_ < static_cast<std::size_t>(frame)) {
            if (!Fill()) {
                return -1;
            }
        }
        // h is taken before start_ moves past the frame. The bytes stay where they are until the
        // next Fill, so the reads through h below remain valid.
        const unsigned char* h = in_.data() + start_;
        start_ += static_cast<std::size_t>(frame);
        // Lengths and codes are little-endian: the bytes 0x00 0x50 give 0x5000, which is 20480.
        // The chunk's length is then what remains of the data area: 20500 bytes of data with a
        // 16-byte path leave 20500 - 4 - 16 = 20480.
        auto u16 = [h](std::size_t at) { return static_cast<long>(h[at] | (h[at + 1] << 8)); };
        if (u16(0) != 18 || u16(2) != CMD_DOWNLOAD_CHUNK || u16(4) != 0) {
            return -1;
        }
        // The data area: 16-bit 0, the resolved path (L16), the chunk.
        return u16(6) - 4 - u16(parcelwire::kHeaderLength + 2);
    }
    // Receives once into the free tail of the buffer; false on an error or a closed connection. An
    // empty buffer is rewound for free, and unread bytes are moved to the front only when the tail
    // is used up. This may move the data, so pointers into the buffer must be taken again
    // afterwards.
    bool Fill() {
        if (start_ == end_) {
            start_ = end_ = 0;
        } else if (end_ == in_.size()) {
            std::memmove(in_.data(), in_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        // If the unread bytes already fill the whole buffer, the room here is 0, recv returns 0
        // and the client reports a failure. A frame therefore has to fit into the buffer.
        ssize_t r = recv(raw_, in_.data() + end_, in_.size() - end_, 0);
        if (r <= 0) {
            return false;
        }
        end_ += static_cast<std::size_t>(r);
        return true;
    }

    uint16_t port_;
    std::string cookie_;
    // Serves Call and is separate from raw_: a client that both calls and downloads holds two
    // connections.
    parcelwire::Connection c_;
    parcelwire::Reply reply_;
    int raw_ = -1;
    // 65536 bytes hold three full 20480-byte chunks with room for headers. HttpClient uses the
    // same size, so that neither client gains from larger reads.
    std::vector<unsigned char> in_ = std::vector<unsigned char>(64 * 1024);
    // The bytes from start_ up to, but not including, end_ have been received and not yet used;
    // start_ never passes end_.
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// One HTTP/1.1 keep-alive client asking for 20480-byte ranges.
class HttpClient {
  public:
    // Connects at once, unlike ResourceClient, so creating the client is enough to keep connecting
    // out of the measured time.
    explicit HttpClient(uint16_t port) : fd_(Connect(port)), buffer_(64 * 1024) {}
    ~HttpClient() { close(fd_); }

    std::size_t Download(const std::string& path, std::size_t bytes = kFileSize) {
        std::size_t total = 0;
        for (std::size_t offset = 0; offset < bytes; offset += kChunk) {
            // Both ends of an HTTP range are included, hence the - 1: the first request asks for
            // 0-20479 and the second for 20480-40959. The limit keeps the last range inside the
            // file.
            std::size_t last = std::min(offset + kChunk, kFileSize) - 1;
            std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" +
                              std::to_string(offset) + "-" + std::to_string(last) + "\r\n\r\n";
            if (!SendAll(fd_, req.data(), req.size())) {
                return total;
            }
            long body = ReadHeaders();
            if (body < 0 || !ReadBody(static_cast<std::size_t>(body))) {
                return total;
            }
            total += static_cast<std::size_t>(body);
        }
        return total;
    }

  private:
    // Reads up to the end of the headers; the Content-Length, or -1.
    long ReadHeaders() {
        while (true) {
            // Made anew in each round, because Fill may have moved the bytes or added to them.
            std::string_view have(buffer_.data() + start_, end_ - start_);
            std::size_t stop = have.find("\r\n\r\n");
            if (stop != std::string_view::npos) {
                std::string_view headers = have.substr(0, stop);
                // Steps past the blank line, so start_ stands on the first body byte. `headers`
                // stays readable because nothing is received before the return.
                start_ += stop + 4;
                std::size_t at = headers.find("Content-Length: ");
                // Status 206 is required: a server that ignored the Range would answer 200 with
                // the whole file, and the figures would no longer compare equal requests.
                if (headers.find(" 206 ") == std::string_view::npos ||
                    at == std::string_view::npos) {
                    return -1;
                }
                // 16 is the length of "Content-Length: ". The 12 characters copied may run into
                // the next header, but atol stops at the line end, so "20480\r\nConte" gives
                // 20480.
                return std::atol(std::string(headers.substr(at + 16, 12)).c_str());
            }
            if (!Fill()) {
                return -1;
            }
        }
    }
    // Discards n body bytes. What arrived together with the headers is used first, and Fill runs
    // only on an empty buffer, so body bytes are never moved.
    bool ReadBody(std::size_t n) {
        while (n > 0) {
            if (start_ == end_ && !Fill()) {
                return false;
            }
            std::size_t take = std::min(n, end_ - start_);
            start_ += take;
            n -= take;
        }
        return true;
    }
    bool Fill() {
        if (start_ == end_) {
            start_ = end_ = 0;
        } else if (end_ == buffer_.size()) {
            std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        ssize_t r = recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
        if (r <= 0) {
            return false;
        }
        end_ += static_cast<std::size_t>(r);
        return true;
    }
    int fd_;
    std::vector<char> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// ---------------------------------------------------------------- benchmarks

// Each of state.range(0) clients downloads the whole file on its own
// connection, all at once; the figure is the total bytes over the wall time.
template <typename Client>
void DownloadByClients(benchmark::State& state, uint16_t port, const std::string& path,
                       pid_t server) {
    // The share is cut down to whole chunks, since Download counts in chunks and its total must
    // equal `each`. For 256 clients: 104857600 * 16 / 256 = 6553600 bytes, 320 chunks each, which
    // is the same 1600 MiB in total as with 16 clients.
    const int clients = static_cast<int>(state.range(0));
    // Beyond 16 clients, each downloads its share of 16 files' worth.
    const std::size_t each =
        clients <= 16 ? kFileSize
                      : kFileSize * 16 / static_cast<std::size_t>(clients) / kChunk * kChunk;
    std::vector<std::unique_ptr<Client>> connections;
    for (int i = 0; i < clients; ++i) {
        connections.push_back(std::make_unique<Client>(port));
        // HttpClient has no such method, so the call must be discarded at compile time; a plain if
        // would not compile for it.
        if constexpr (std::is_same_v<Client, ResourceClient>) {
            connections.back()->OpenForDownloads();  // connected before the clock runs, as HTTP's
        }
    }
    std::size_t bytes = 0;
    // Read after the connections are set up. The counter is a difference, so what the server used
    // in earlier benchmarks drops out.
    const double cpuBefore = CpuSeconds(server);
    for (auto _ : state) {
        // The threads hold references to this flag and to the clients. That holds because they are
        // joined within the same iteration and `connections` no longer grows.
        std::atomic<bool> failed{false};
        std::vector<std::thread> threads;
        for (auto& c : connections) {
            threads.emplace_back([&c, &path, &failed, each] {
                if (c->Download(path, each) != each) {
                    failed = true;
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        if (failed) {
            // Marks the run as failed, which makes Collector leave it out, so no ratio is formed
            // from a partial download.
            state.SkipWithError("download failed");
            return;
        }
        bytes += each * static_cast<std::size_t>(clients);
    }
    // The library turns this into bytes_per_second, over wall time because of UseRealTime, and
    // Collector looks for that counter.
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    // The server's processor time per GiB moved: what the load of other
    // programs on the machine moves least.
    state.counters["server_cpu_s_per_GiB"] =
        (CpuSeconds(server) - cpuBefore) / (static_cast<double>(bytes) / 1073741824.0);
}

// Names the file by the server's own path form, while nginx, with the gallery as its root, gets
// "/big.bin". The pid is passed along for the processor-time counter.
void BM_ResourceServerDownload(benchmark::State& state) {
    DownloadByClients<ResourceClient>(state, serverPort, "Rootlist\\big.bin", serverPid);
}

void BM_NginxDownload(benchmark::State& state) {
    DownloadByClients<HttpClient>(state, nginxPort, "/big.bin", nginxPid);
}

// Upload of the same file to a server in this process (uploads need a
// session, which only a login makes; here one is made directly).
std::unique_ptr<resource_server::Server> inProcess;
// Known only after Open, since the in-process server is given port 0 and the system picks one.
uint16_t inProcessPort = 0;

void BM_ResourceServerUpload(benchmark::State& state) {
    const std::string cookie = "Bench1187906";
    // The table belongs to this process, which is why the upload goes to the server running here:
    // the separate resource-server would not know the session.
    parcelwire::SessionTable::Instance().Replace(187906, {"bench", cookie});
    ResourceClient client(inProcessPort, cookie);
    // 104857600 / 4 = 26214400 bytes.
    std::string content(kFileSize / 4, 'u');  // 25 MiB: under the 30 MiB upload limit
    std::size_t bytes = 0;
    int round = 0;
    for (auto _ : state) {
        // A fresh name for each round, so an upload never meets the file of an earlier one.
        std::string name = "upload" + std::to_string(round++) + ".bin";
        parcelwire::UploadStartRequest start{"00000000000000000000000000000000",
                                             static_cast<uint32_t>(content.size()), 0, name};
        if (client.Call(CMD_UPLOAD_START, start) != 0) {
            state.SkipWithError("upload start refused");
            break;
        }
        // The room for content depends on the length of the name, so the step has to be worked out
        // from the same name that the requests carry.
        const std::size_t chunk = parcelwire::ChunkRoom(name.size());
        const auto* raw = reinterpret_cast<const unsigned char*>(content.data());
        for (std::size_t offset = 0; offset < content.size(); offset += chunk) {
            // The last piece is whatever remains, which may be less than a full chunk.
            std::size_t n = std::min(chunk, content.size() - offset);
            parcelwire::UploadChunkRequest request{name, static_cast<uint32_t>(offset),
                                                   std::span(raw + offset, n)};
            if (client.Call(CMD_UPLOAD_CHUNK, request) != 0) {
                state.SkipWithError("upload chunk refused");
                return;
            }
        }
        bytes += content.size();
        // Deleting is kept off the clock; it also stops the rounds from piling up 25 MiB files in
        // the scratch home.
        state.PauseTiming();
        fs::remove(home + "private/187906/" + name);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The argument becomes part of the run's name, as in "BM_ResourceServerDownload/16/", and main
// looks results up by that prefix. Renaming a benchmark or changing its arguments means changing
// main too.
BENCHMARK(BM_ResourceServerDownload)
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NginxDownload)
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResourceServerUpload)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- logins

std::unique_ptr<e2e::MariaDbServer> database;
// The digest is what a client sends at login; storedHash is the hash of that digest, as kept in
// the account table. Setup fills both.
std::string loginDigest;
std::string storedHash;

parcelwire::LoginRequest LoginData() {
    return parcelwire::LoginRequest{"bench", loginDigest};
}

// One client on one connection logs in again and again, so the figure is the rate of logins made
// one after another, comparable with the single-threaded anchor.
void BM_ServerLogins(benchmark::State& state) {
    ResourceClient client(serverPort);
    parcelwire::LoginRequest data = LoginData();
    for (auto _ : state) {
        if (client.Call(CMD_LOGIN, data) != 0) {
            state.SkipWithError("login refused");
            return;
        }
    }
    // Gives items_per_second in place of bytes_per_second, which is why main asks for these two
    // with bytes = false.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The anchor: the password-hash check alone, in this process.
void BM_HashCheckAnchor(benchmark::State& state) {
    for (auto _ : state) {
        // Without DoNotOptimize the compiler could drop a check whose result nobody uses.
        benchmark::DoNotOptimize(parcelwire::DigestMatches(storedHash, loginDigest));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_ServerLogins)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashCheckAnchor)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

// Times are in milliseconds and stay 0 when no chunk was measured; main tests for that before
// dividing.
struct Latency {
    double median_ms = 0;
    double p99_ms = 0;
    std::size_t chunks = 0;
};

enum class Alongside { kNothing, kLogins, kThumbnails };

// Chunk latencies of one client downloading for `seconds`, alone, with a
// second client logging in 5 times a second, or with two clients each
// asking for the thumbnail of a slow picture again and again (two
// thumbnails being made all the time).
Latency ChunkLatency(Alongside alongside, double seconds) {
    std::atomic<bool> done{false};
    std::vector<std::thread> others;
    if (alongside == Alongside::kLogins) {
        others.emplace_back([&done] {
            ResourceClient client(serverPort);
            parcelwire::LoginRequest data = LoginData();
            auto next = std::chrono::steady_clock::now();
            while (!done) {
                client.Call(CMD_LOGIN, data);
                // The next login is due 200 ms after the last due time, not after the last reply,
                // so a login of 150 ms is followed by a sleep of 50 and the rate stays at 5 a
                // second. When one takes longer than 200 ms, the sleep returns at once and the
                // loop catches up.
                next += std::chrono::milliseconds(200);
                std::this_thread::sleep_until(next);
            }
        });
    }
    if (alongside == Alongside::kThumbnails) {
        for (int i = 0; i < 2; ++i) {
            // Each thread has its own client and asks again as soon as the answer is in, so two
            // requests are kept waiting at the server.
            others.emplace_back([&done] {
                ResourceClient client(serverPort);
                while (!done) {
                    client.Call(CMD_THUMBNAIL, parcelwire::PathRequest{"Rootlist\\slow.png"});
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both being made
    }
    ResourceClient client(serverPort);
    std::vector<double> ms;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint32_t offset = 0;
    while (std::chrono::steady_clock::now() < until) {
        parcelwire::DownloadRequest d{"Rootlist\\big.bin", offset};
        auto t0 = std::chrono::steady_clock::now();
        client.Call(CMD_DOWNLOAD_CHUNK, d);
        // Only the exchange itself is timed; the pause below lies outside the sample.
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
        // After the last chunk at 104837120 the sum equals the file size and the remainder is 0,
        // so reading starts again at the beginning.
        offset = (offset + kChunk) % kFileSize;
        // A steady reader, not a flood: about 200 chunks a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Must come before the joins, or the helpers would loop forever. A helper finishes the request
    // it is in first, so the join can last as long as one slow thumbnail.
    done = true;
    for (std::thread& t : others) {
        t.join();
    }
    // The two figures are picked by position, which needs sorted samples: with 600 of them the
    // median is entry 300 and the p99 entry 594.
    std::sort(ms.begin(), ms.end());
    Latency l;
    l.chunks = ms.size();
    if (!ms.empty()) {
        l.median_ms = ms[ms.size() / 2];
        l.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    }
    return l;
}

// Bytes per second that `clients` clients downloading at once get from the
// server on `port` (the better of two runs).
template <typename Client>
double Rate(uint16_t port, const std::string& path, int clients) {
    double best = 0;
    // 26214400 bytes, or 1280 chunks, for each client: a quarter of the file, as every processor
    // count repeats the measurement for both servers.
    const std::size_t each = kFileSize / 4;
    for (int run = 0; run < 2; ++run) {
        // New connections in each run, made before the clock starts.
        std::vector<std::unique_ptr<Client>> connections;
        for (int i = 0; i < clients; ++i) {
            connections.push_back(std::make_unique<Client>(port));
            if constexpr (std::is_same_v<Client, ResourceClient>) {
                connections.back()->OpenForDownloads();
            }
        }
        std::atomic<bool> failed{false};
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (auto& c : connections) {
            threads.emplace_back([&c, &path, &failed, each] {
                if (c->Download(path, each) != each) {
                    failed = true;
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (failed) {
            // 0 stands for "not measured"; a good first run is given up as well.
            return 0;
        }
        // 16 clients with 25 MiB each in 2 seconds make 200 MiB/s.
        best = std::max(best, static_cast<double>(each) * clients / seconds);
    }
    return best;
}

// Declared ahead because RunPinned calls them before their definitions.
pid_t SpawnResourceServer(uint16_t port, const std::vector<std::string>& prefix);
pid_t SpawnNginx(uint16_t port, const std::vector<std::string>& prefix, const std::string& dir);

struct Pinned {
    int processors = 0;
    double ours = 0;    // bytes per second
    double anchor = 0;  // nginx
};

// Both servers started again on the first `processors` processors the
// benchmark may use (taskset), each measured with 16 clients.
Pinned RunPinned(int processors) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // The processors are picked from those this process may use, since they need not start at 0:
    // with 4 to 7 allowed and two asked for, the list becomes "4,5".
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::string list;
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < processors; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            list += (list.empty() ? "" : ",") + std::to_string(cpu);
            ++taken;
        }
    }
    std::vector<std::string> prefix = {"/usr/bin/taskset", "-c", list};
    Pinned p;
    // The number really found, which is smaller than asked for when fewer processors are allowed.
    p.processors = taken;
    uint16_t ourPort = FreePort();
    pid_t ours = SpawnResourceServer(ourPort, prefix);
    uint16_t theirPort = FreePort();
    // Each count gets its own directory, such as "nginx-2", so the configuration, pid file and
    // logs do not collide with those of the nginx from Setup, which is still running.
    pid_t theirs = SpawnNginx(theirPort, prefix, "nginx-" + std::to_string(taken));
    int a = Connect(ourPort);
    int b = Connect(theirPort);
    // Both servers must accept a connection before anything is measured; otherwise both rates stay
    // 0 and main prints "not measured".
    if (a >= 0 && b >= 0) {
        p.ours = Rate<ResourceClient>(ourPort, "Rootlist\\big.bin", 16);
        p.anchor = Rate<HttpClient>(theirPort, "/big.bin", 16);
    }
    close(a);
    close(b);
    Stop(ours);
    Stop(theirs);
    return p;
}

// Keeps each run's throughput for the ratios.
class Collector : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            for (const char* counter : {"bytes_per_second", "items_per_second"}) {
                // A benchmark here sets either bytes or items processed, not both, so one map
                // keyed by the run's name can hold either kind of rate.
                auto it = r.counters.find(counter);
                if (it != r.counters.end() && !r.error_occurred) {
                    rates[r.benchmark_name()] = it->second.value;
                }
            }
            if (auto it = r.counters.find("server_cpu_s_per_GiB");
                it != r.counters.end() && !r.error_occurred) {
                cpu[r.benchmark_name()] = it->second.value;
            }
        }
        // Passes the runs on so the usual console table still appears.
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
    std::map<std::string, double> cpu;  // server processor seconds per GiB
};

// resource-server on `port`, under `prefix` (taskset) when given. Its
// network threads follow the processors it may use, unless
// BENCH_SERVER_THREADS names a --threads value.
pid_t SpawnResourceServer(uint16_t port, const std::vector<std::string>& prefix) {
    // The prefix comes first, so the command reads taskset -c LIST server ...; taskset then
    // replaces itself with the server, and the pid returned is the server's own.
    std::vector<std::string> argv = prefix;
    for (std::string a :
         {std::string(RESOURCE_SERVER), std::string("--home"), home, std::string("--port"),
          std::to_string(port), std::string("--max-connections"), std::string("1024")}) {
        argv.push_back(a);
    }
    if (const char* threads = std::getenv("BENCH_SERVER_THREADS")) {
        argv.push_back("--threads");
        argv.push_back(threads);
    }
    return Spawn(argv, home + "server-" + std::to_string(port) + ".log");
}

// nginx (worker_processes auto: one worker per processor it may use) on
// `port`, its files in home/`dir`.
pid_t SpawnNginx(uint16_t port, const std::vector<std::string>& prefix, const std::string& dir) {
    // The configuration keeps nginx's files inside this directory. "daemon off" keeps the master
    // as the spawned process, so the returned pid is valid for Stop and CpuSeconds. The high
    // keepalive_requests matters because HttpClient never reconnects, and one pass sends 5120
    // requests on a connection.
    std::string d = home + dir + "/";
    fs::create_directories(d + "logs");
    std::ofstream(d + "nginx.conf")
        << "daemon off;\nworker_processes auto;\npid " << d << "nginx.pid;\n"
        << "error_log " << d << "logs/error.log;\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n  access_log off;\n  sendfile on;\n  tcp_nodelay on;\n"
        << "  keepalive_requests 100000000;\n  keepalive_timeout 120;\n"
        << "  client_body_temp_path " << d << "body;\n"
        << "  proxy_temp_path " << d << "proxy;\n"
        << "  fastcgi_temp_path " << d << "fastcgi;\n"
        << "  uwsgi_temp_path " << d << "uwsgi;\n"
        << "  scgi_temp_path " << d << "scgi;\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << home
        << "gallery;\n  }\n}\n";
    std::vector<std::string> argv = prefix;
    for (std::string a : {std::string("/usr/sbin/nginx"), std::string("-p"), d, std::string("-c"),
                          d + "nginx.conf"}) {
        argv.push_back(a);
    }
    return Spawn(argv, d + "stdout.log");
}

bool Setup() {
    char tmpl[] = "/tmp/tabulo-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards, and
    // makes the directory accessible to its owner alone.
    if (mkdtemp(tmpl) == nullptr) {
        return false;
    }
    home = std::string(tmpl) + "/";
    // nginx's workers run as an unprivileged user: they must reach the gallery.
    chmod(tmpl, 0755);
    fs::create_directories(home + "Locale");
    fs::create_directories(home + "gallery");
    fs::create_directories(home + "private");
    {
        std::vector<char> data(kFileSize);
        // The fixed seed gives the same bytes in every run. The file size is a multiple of 8, so
        // the loop fills the buffer to its end.
        std::mt19937_64 rng(42);
        for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
            uint64_t v = rng();
            std::memcpy(data.data() + i, &v, 8);
        }
        std::ofstream(home + "gallery/big.bin", std::ios::binary)
            .write(data.data(), static_cast<long>(data.size()));
    }
    std::ofstream(home + "Locale/ipconfig.ini")
        << "[Root]\nRootPath=" << home << "gallery\nUploadPath=" << home << "private\n";
    // Set before any server is started: a child process gets its environment at its start, and
    // later changes here would not reach it.
    setenv("TABULO_HOME", home.c_str(), 1);
    setenv("TABULO_DIGEST_SALT", "Bench-Salt-1234", 1);

    serverPort = FreePort();
    serverPid = SpawnResourceServer(serverPort, {});
    nginxPort = FreePort();
    nginxPid = SpawnNginx(nginxPort, {}, "nginx");

    // A picture whose thumbnail takes long: decoding a large noisy PNG.
    slowPicture = Spawn({"/usr/bin/ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi",
                         "-i", "nullsrc=s=6000x6000,geq=random(1)*255:128:128", "-frames:v", "1",
                         home + "gallery/slow.png"},
                        home + "ffmpeg.log");

    resource_server::Options options;
    // Port 0 lets the system choose a free port, read back below once Open has succeeded.
    options.port = 0;
    inProcess = std::make_unique<resource_server::Server>(options);
    std::string error;
    if (!inProcess->Open(error)) {
        std::fprintf(stderr, "bench_transfer: %s\n", error.c_str());
        return false;
    }
    inProcessPort = inProcess->port();

    // The account database, with one account.
    database = std::make_unique<e2e::MariaDbServer>();
    if (!database->Start(error)) {
        std::fprintf(stderr, "bench_transfer: %s\n", error.c_str());
        return false;
    }
    // The digest is made with the salt set above, so that it matches what the server expects from
    // a client at login.
    std::array<unsigned char, 16> salt{};
    TavelUtil::GetDigestSalt(salt, error);
    // 32 hexadecimal digits and the terminating zero. The 8 in the call is the length of
    // "bench-pw" and has to change with it.
    char digest[33] = {};
    TavelUtil::MD5EncryptStr(reinterpret_cast<const unsigned char*>("bench-pw"), 8, salt.data(),
                             digest);
    loginDigest = digest;
    storedHash = parcelwire::HashDigest(loginDigest);
    e2e::Finished made = database->Sql(
        "CREATE DATABASE resources; USE resources; source " + std::string(USERINFO_SQL) +
        "; INSERT INTO USERINFO (Id_P, UserName, UserPassword, PhoneNum) VALUES (187906, "
        "'bench', '" +
        storedHash + "', 'bench@x.org');");
    if (made.status != 0) {
        std::fprintf(stderr, "bench_transfer: %s\n", made.err.c_str());
        return false;
    }
    // Written only now because the port is known only after the database has started.
    std::ofstream(home + "Locale/ServerDB.ini")
        << "[DBConfig]\nhost=127.0.0.1\nuser=root\ndatabase=resources\nport=" << database->port()
        << "\n";
    // Trial connections: a spawned process has a pid even if it exits at once, so accepting a
    // connection is the real sign that it serves.
    int a = Connect(serverPort);
    int b = Connect(nginxPort);
    bool ok = serverPid > 0 && nginxPid > 0 && a >= 0 && b >= 0;
    close(a);
    close(b);
    if (!ok) {
        std::fprintf(stderr, "bench_transfer: resource-server or nginx did not start (see %s)\n",
                     home.c_str());
    }
    return ok;
}

// The server's memory with `clients` connections that have each fetched a chunk.
long ServerMemoryKiB(int clients) {
    // The clients stay in this vector until the memory has been read; were they dropped inside the
    // loop, their connections would no longer count. Each fetches a different chunk, client 3 the
    // one at 61440.
    std::vector<std::unique_ptr<ResourceClient>> open;
    for (int i = 0; i < clients; ++i) {
        open.push_back(std::make_unique<ResourceClient>(serverPort));
        open.back()->Call(
            CMD_DOWNLOAD_CHUNK,
            parcelwire::DownloadRequest{"Rootlist\\big.bin", static_cast<uint32_t>(20480 * i)});
    }
    return RssKiB(serverPid, "VmRSS:");
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (!Setup()) {
        // A failed Setup may have started one server or both, so they are stopped here. The
        // scratch home is left in place, since its logs tell why.
        Stop(serverPid);
        Stop(nginxPid);
        return 1;
    }
    // Run occupies its thread until Stop is called, so it gets one of its own while the benchmarks
    // upload from this thread. It must be joined, as destroying a running std::thread ends the
    // program.
    std::thread serving([] { inProcess->Run(); });
    Collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    inProcess->Stop();
    serving.join();

    long memory = ServerMemoryKiB(64);
    // VmHWM is the highest resident size since the server started, so it covers the benchmark
    // downloads too. Reading it here keeps the 256 connections of the next line out.
    long peak = RssKiB(serverPid, "VmHWM:");
    long memory256 = ServerMemoryKiB(256);
    auto ratio = [&](const char* ours, const char* anchor, bool bytes = true) {
        auto find = [&](const char* prefix) {
            for (auto it = reporter.rates.begin(); it != reporter.rates.end(); ++it) {
                // Matches by prefix because the library appends more to the name, such as the
                // iteration count. The slash that ends "BM_NginxDownload/1/" keeps it from
                // matching the run with 16 clients.
                if (it->first.rfind(prefix, 0) == 0) {
                    return it;
                }
            }
            return reporter.rates.end();
        };
        auto a = find(ours);
        auto b = find(anchor);
        // A run that failed or was filtered out on the command line is missing from the map and
        // gives "n/a", as does a rate of 0 that could not be divided by.
        if (a == reporter.rates.end() || b == reporter.rates.end() || b->second <= 0) {
            return std::string("n/a");
        }
        char text[64];
        if (bytes) {
            // 1200 MiB/s against 1000 MiB/s prints as "1.20 x (1200 MiB/s vs 1000 MiB/s)".
            std::snprintf(text, sizeof text, "%.2f x (%.0f MiB/s vs %.0f MiB/s)",
                          a->second / b->second, a->second / 1048576.0, b->second / 1048576.0);
        } else {
            std::snprintf(text, sizeof text, "%.2f x (%.1f/s vs %.1f/s)", a->second / b->second,
                          a->second, b->second);
        }
        return std::string(text);
    };
    std::printf("\nresource-server / nginx, 1 client:   %s\n",
                ratio("BM_ResourceServerDownload/1/", "BM_NginxDownload/1/").c_str());
    std::printf("resource-server / nginx, 16 clients: %s\n",
                ratio("BM_ResourceServerDownload/16/", "BM_NginxDownload/16/").c_str());
    std::printf("resource-server / nginx, 256 clients: %s\n",
                ratio("BM_ResourceServerDownload/256/", "BM_NginxDownload/256/").c_str());
    for (const char* clients : {"1", "16", "256"}) {
        auto find = [&](const std::string& prefix) {
            for (const auto& [name, value] : reporter.cpu) {
                if (name.rfind(prefix, 0) == 0) {
                    return value;
                }
            }
            return 0.0;
        };
        double ours = find(std::string("BM_ResourceServerDownload/") + clients + "/");
        double theirs = find(std::string("BM_NginxDownload/") + clients + "/");
        // A run without a figure comes back as 0.0 and its line is left out.
        if (ours > 0 && theirs > 0) {
            // This ratio is turned round, nginx over resource-server, because less time is better:
            // a value above 1 means resource-server spent less per GiB.
            std::printf(
                "server processor time per GiB, %s client%s: resource-server %.3f s, nginx %.3f "
                "s (nginx / resource-server %.2f x)\n",
                clients, std::strcmp(clients, "1") == 0 ? "" : "s", ours, theirs, theirs / ours);
        }
    }
    std::printf("logins per second / bare hash checks per second: %s\n",
                ratio("BM_ServerLogins", "BM_HashCheckAnchor", false).c_str());
    // Measured first, with nothing alongside, as the base for both comparisons below.
    Latency quiet = ChunkLatency(Alongside::kNothing, 4);
    Latency busy = ChunkLatency(Alongside::kLogins, 4);
    std::printf("chunk latency without logins: median %.2f ms, p99 %.2f ms (%zu chunks)\n",
                quiet.median_ms, quiet.p99_ms, quiet.chunks);
    std::printf("chunk latency with 5 logins/s: median %.2f ms, p99 %.2f ms (%zu chunks)\n",
                busy.median_ms, busy.p99_ms, busy.chunks);
    if (quiet.p99_ms > 0) {
        std::printf("p99 with logins / without: %.2f x\n", busy.p99_ms / quiet.p99_ms);
    }
    // Stays -1 if ffmpeg could not be started. A wait status of 0 means it exited normally with
    // code 0, so a picture left half-written by a failed run is not used.
    int made = -1;
    if (slowPicture > 0) {
        waitpid(slowPicture, &made, 0);
    }
    if (made == 0 && fs::exists(home + "gallery/slow.png")) {
        Latency thumbs = ChunkLatency(Alongside::kThumbnails, 4);
        std::printf(
            "chunk latency with 2 slow thumbnails being made: median %.2f ms, p99 %.2f ms (%zu "
            "chunks)\n",
            thumbs.median_ms, thumbs.p99_ms, thumbs.chunks);
        if (quiet.p99_ms > 0) {
            std::printf("p99 with thumbnails / without: %.2f x (goal <= 2 x)\n",
                        thumbs.p99_ms / quiet.p99_ms);
        }
    } else {
        std::printf("chunk latency with thumbnails: not measured (ffmpeg made no picture)\n");
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    const int all = CPU_COUNT(&allowed);
    std::vector<int> counts = {1};
    // Keeps the counts rising and without duplicates: 1 processor gives {1}, 2 give {1, 2} and 8
    // give {1, 2, 8}.
    for (int n : {2, all}) {
        if (n > counts.back() && n <= all) {
            counts.push_back(n);
        }
    }
    for (int processors : counts) {
        Pinned p = RunPinned(processors);
        if (p.anchor > 0) {
            std::printf(
                "pinned to %d processor%s, 16 clients: resource-server / nginx %.2f x (%.0f "
                "MiB/s vs %.0f MiB/s)\n",
                p.processors, p.processors == 1 ? "" : "s", p.ours / p.anchor, p.ours / 1048576.0,
                p.anchor / 1048576.0);
        } else {
            std::printf("pinned to %d processors: not measured (a server did not start)\n",
                        p.processors);
        }
    }
    std::printf(
        "resource-server memory with 64 clients connected: %.1f MiB (peak %.1f MiB; goal < 64 "
        "MiB)\n",
        memory / 1024.0, peak / 1024.0);
    // The figures are in KiB, so dividing by 1024 gives MiB.
    std::printf("resource-server memory with 256 clients connected: %.1f MiB\n",
                memory256 / 1024.0);
    // The servers have files open and logs in the home, so they are stopped before it is removed.
    Stop(serverPid);
    Stop(nginxPid);
    database.reset();
    std::error_code ec;
    // With the error code, a failed removal is ignored instead of throwing after the results have
    // been printed.
    fs::remove_all(home, ec);
    return 0;
}
