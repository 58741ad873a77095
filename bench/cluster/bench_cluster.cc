// The resource service as one server and as a cluster, on this one machine:
//
//   single      resource-server on a plain MariaDB server, clients straight
//               to it (the shape ./dev.sh serve runs);
//   cluster N   scripts/cluster.sh with N resource servers (1, 2, 3) on its
//               three Galera nodes, clients through HAProxy;
//   direct      the cluster with 1 server, clients straight to that server,
//               which tells the balancer's cost from the shared state's.
//
// In each case 16 and then 256 clients download a 100 MiB file in
// 20480-byte chunks, all at once, while one more client logs in 5 times a
// second (a new connection each time, as users arriving would): logged-in
// clients from their account's own folder (every chunk's session looked
// up), and 16 clients from the gallery, logged in and anonymous. Figures:
// throughput, the p99 and median of every chunk's latency, logins answered.
// Also the upload throughput of 4 clients of one account at once.
// Then the ratios: 3 servers to 1 server, and the cluster with 1 server to
// the single server (goal >= 0.9), split into the direct case's share and
// the balancer's.
//
// Every server, HAProxy, the database nodes and the clients share this
// machine's processors: the 3-to-1 ratio shows what the shared state and the
// balancer cost and how one machine divides, not what three machines give.
// Run it pinned to keep other work off those processors:
//   taskset -c 0-7 build/release/bench/bench_cluster
// (everything it starts inherits the set).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "anchor_report.h"
#include "parcelwire/Client.h"
#include "processes.h"
#include "testsupport/mariadb_server.h"
#include "testsupport/net.h"
#include "testsupport/process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileSize = 100u << 20;
constexpr std::size_t kChunk = 20480;
// Bytes all clients fetch together in one iteration: less for logged-in
// clients of their own folder, each of whose chunks waits for a session check.
constexpr std::size_t kPerIteration = 1600u << 20;
constexpr std::size_t kPerIterationLoggedIn = 160u << 20;
// The file, in the gallery and in the downloading account's own folder.
const char* const kGalleryFile = "Rootlist\\big.bin";
const char* const kPrivateFile = "Private\\big.bin";

std::string home;  // the benchmark's folder: the single server's home; cluster/ under it

// ---------------------------------------------------------------- processes

using bench::Connect;
using bench::Spawn;

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// ---------------------------------------------------------------- clients

// A downloading client on a socket of its own: it sends each chunk request
// (built by parcelwire's client side) when the previous reply has arrived,
// reads the reply through one buffer, checks its header and keeps the time
// each chunk took.
class Downloader {
  public:
    // `cookie`: the session every request carries ("" for none).
    Downloader(uint16_t port, std::string cookie, std::string path)
        : fd_(Connect(port)), cookie_(std::move(cookie)), path_(std::move(path)) {}
    ~Downloader() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    bool connected() const { return fd_ >= 0; }

    // Fetches `bytes` of the file from `offset` on (wrapping at its end);
    // false at the first failed chunk.
    bool Fetch(std::size_t offset, std::size_t bytes, std::vector<float>& ms) {
        parcelwire::Bytes data, wire;
        std::string error;
        for (std::size_t done = 0; done < bytes; done += kChunk) {
            uint32_t at = static_cast<uint32_t>((offset + done) % kFileSize);
            if (!parcelwire::BuildData(parcelwire::DownloadRequest{path_, at}, data, error) ||
                !parcelwire::EncodeRequestFrame(CMD_DOWNLOAD_CHUNK, data, cookie_, 1033, wire)) {
                return false;
            }
            auto t0 = Clock::now();
            if (!SendAll(wire) || !ReadReply()) {
                return false;
            }
            ms.push_back(std::chrono::duration<float, std::milli>(Clock::now() - t0).count());
        }
        return true;
    }

  private:
    bool SendAll(const parcelwire::Bytes& b) {
        std::size_t sent = 0;
        while (sent < b.size()) {
            ssize_t n = send(fd_, b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool Read(std::size_t from, std::size_t to) {
        while (from < to) {
            ssize_t n = recv(fd_, buffer_.data() + from, to - from, 0);
            if (n <= 0) {
                return false;
            }
            from += static_cast<std::size_t>(n);
        }
        return true;
    }
    // One whole chunk reply: mark 18, command 34, result 0, a full chunk.
    bool ReadReply() {
        if (!Read(0, parcelwire::kHeaderLength)) {
            return false;
        }
        long frame = parcelwire::ReplyFrameLength({buffer_.data(), parcelwire::kHeaderLength});
        if (frame <= static_cast<long>(parcelwire::kHeaderLength + kChunk) ||
            frame > static_cast<long>(buffer_.size()) ||
            !Read(parcelwire::kHeaderLength, static_cast<std::size_t>(frame))) {
            return false;
        }
        const unsigned char* h = buffer_.data();
        return h[0] == 18 && h[1] == 0 && h[2] == CMD_DOWNLOAD_CHUNK && h[3] == 0 && h[4] == 0 &&
               h[5] == 0;
    }

    int fd_;
    std::string cookie_;
    std::string path_;
    std::vector<unsigned char> buffer_ = std::vector<unsigned char>(32 * 1024);
};

// Logs the benchmark's account in five times a second until stopped, each
// time on a new connection.
class LoginLoad {
  public:
    LoginLoad(uint16_t port, parcelwire::LoginRequest who)
        : thread_([this, port, who] {
              auto next = Clock::now();
              while (!stop_) {
                  parcelwire::Connection c;
                  parcelwire::Reply reply;
                  std::string error;
                  c.SetTimeout(10000);
                  bool ok = c.Open("127.0.0.1", port, error) &&
                            c.Call(CMD_LOGIN, who, reply, error) && reply.result == RESULT_OK;
                  (ok ? ok_ : failed_)++;
                  next += std::chrono::milliseconds(200);
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~LoginLoad() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    int ok() const { return ok_; }
    int failed() const { return failed_; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<int> ok_{0}, failed_{0};
    std::thread thread_;
};

// ---------------------------------------------------------------- deployments

// The account that logs in 5 times a second, and the one the downloading
// clients are logged in as.
const parcelwire::LoginRequest kAccount{"bench", "0123456789ABCDEF0123456789ABCDEF"};
const parcelwire::LoginRequest kReader{"reader", "FEDCBA9876543210FEDCBA9876543210"};

// Registers `account` through `port` with the code mailed into `outbox`
// (already registered is fine), and links the gallery's file into its
// folder under `privateRoot` (unless that is "").
bool Register(uint16_t port, const std::string& outbox, const parcelwire::LoginRequest& account,
              const std::string& privateRoot) {
    const std::string email = account.name + "@school.example";
    parcelwire::Connection c;
    parcelwire::Reply reply;
    std::string error;
    c.SetTimeout(20000);
    if (!c.Open("127.0.0.1", port, error)) {
        std::fprintf(stderr, "bench_cluster: %s\n", error.c_str());
        return false;
    }
    if (!c.Call(CMD_REGISTER, parcelwire::RegisterRequest{account.name, account.digest, email},
                reply, error)) {
        std::fprintf(stderr, "bench_cluster: register: %s\n", error.c_str());
        return false;
    }
    if (reply.result == RESULT_NAME_TAKEN) {
        return true;
    }
    const std::regex code("code is: ([0-9A-Za-z]{6})");
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(outbox, ec)) {
            std::ifstream in(e.path());
            std::string mail((std::istreambuf_iterator<char>(in)), {});
            std::smatch m;
            if (mail.find("\r\nTo: " + email + "\r\n") != std::string::npos &&
                std::regex_search(mail, m, code) &&
                c.Call(CMD_VERIFY, parcelwire::VerifyRequest{account.name, m[1]}, reply, error) &&
                reply.result == RESULT_OK) {
                uint32_t number = 0;
                if (privateRoot.empty()) {
                    return true;
                }
                if (!parcelwire::ReadVerifyReply(reply.data, number)) {
                    return false;
                }
                std::string folder = privateRoot + "/" + std::to_string(number);
                fs::create_directories(folder, ec);
                fs::create_hard_link(home + "gallery/big.bin", folder + "/big.bin", ec);
                return !ec;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "bench_cluster: the account could not be confirmed\n");
    return false;
}

bool RegisterBoth(uint16_t port, const std::string& outbox, const std::string& privateRoot) {
    return Register(port, outbox, kAccount, "") && Register(port, outbox, kReader, privateRoot);
}

// A session of `account` through `port`: its cookie, or "". A server just
// started may answer its first requests before it has reached the
// database: asked again for a few seconds.
std::string LoginCookie(uint16_t port, const parcelwire::LoginRequest& account) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        parcelwire::Connection c;
        parcelwire::Reply reply;
        parcelwire::LoginReply login;
        std::string error;
        c.SetTimeout(20000);
        if (c.Open("127.0.0.1", port, error) && c.Call(CMD_LOGIN, account, reply, error) &&
            reply.result == RESULT_OK && parcelwire::ReadLoginReply(reply.data, login)) {
            return login.cookie;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
}

// What the clients connect to, and how it ends.
class Deployment {
  public:
    virtual ~Deployment() = default;
    virtual bool Start() = 0;
    // Where clients connect: the balancer (the single server, which has
    // none), or the first server itself.
    uint16_t port(bool direct) const { return direct ? first_ : port_; }
    // The private root its servers store uploads in.
    virtual std::string PrivateRoot() const = 0;

    // Waits until every server answers a request of the session `cookie`
    // (a server just started decides where its state is at its first
    // requests, and answers others with result 1 meanwhile).
    bool Ready(const std::string& cookie) const {
        for (uint16_t server : servers_) {
            bool ok = false;
            for (int attempt = 0; attempt < 50 && !ok; ++attempt) {
                parcelwire::Connection c;
                parcelwire::Reply reply;
                std::string error;
                c.SetTimeout(20000);
                c.SetCookie(cookie);
                ok = c.Open("127.0.0.1", server, error) &&
                     c.Call(CMD_OPEN, parcelwire::PathRequest{"Private"}, reply, error) &&
                     reply.result == RESULT_OK;
                if (!ok) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
            if (!ok) {
                return false;
            }
        }
        return true;
    }

  protected:
    uint16_t port_ = 0;
    uint16_t first_ = 0;
    std::vector<uint16_t> servers_;
};

// One resource-server on a plain MariaDB server.
class Single : public Deployment {
  public:
    bool Start() override {
        std::string error;
        if (!database_.Start(error)) {
            std::fprintf(stderr, "bench_cluster: %s\n", error.c_str());
            return false;
        }
        e2e::Finished made = database_.Sql("CREATE DATABASE resources; USE resources; source " +
                                           std::string(USERINFO_SQL) + ";");
        if (made.status != 0) {
            std::fprintf(stderr, "bench_cluster: %s\n", made.err.c_str());
            return false;
        }
        std::ofstream(home + "Locale/ServerDB.ini")
            << "[DBConfig]\r\nhost=127.0.0.1\r\nuser=root\r\ndatabase=resources\r\nport="
            << database_.port() << "\r\n";
        std::ofstream(home + "Locale/Mailpost.ini") << "[Mail]\r\nOutbox=" << home << "outbox\r\n";
        setenv("TABULO_MAIL_CONFIG", (home + "Locale/Mailpost.ini").c_str(), 1);
        port_ = testsupport::FreePort();
        server_ = Spawn({std::string(CLUSTER_BUILD) + "/apps/resource-server/resource-server",
                         "--home", home, "--port", std::to_string(port_), "--max-connections",
                         "1024", "--log-dir", home + "single-log"},
                        home + "single-server.out");
        int probe = Connect(port_);
        if (server_ <= 0 || probe < 0) {
            std::fprintf(stderr, "bench_cluster: resource-server did not start (see %s)\n",
                         (home + "single-server.out").c_str());
            return false;
        }
        close(probe);
        first_ = port_;
        servers_ = {port_};
        return RegisterBoth(port_, home + "outbox", PrivateRoot());
    }
    std::string PrivateRoot() const override { return home + "private"; }
    ~Single() override {
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
        }
    }

  private:
    e2e::MariaDbServer database_;
    pid_t server_ = -1;
};

// scripts/cluster.sh with `servers` resource servers; the database nodes
// keep their data from one start to the next.
class Cluster : public Deployment {
  public:
    explicit Cluster(int servers) : servers_count_(servers) {}
    bool Start() override {
        std::string dir = home + "cluster";
        fs::create_directories(dir + "/gallery");
        std::error_code ec;
        if (!fs::exists(dir + "/gallery/big.bin")) {
            fs::create_hard_link(home + "gallery/big.bin", dir + "/gallery/big.bin", ec);
        }
        setenv("TABULO_CLUSTER_BUILD", CLUSTER_BUILD, 1);
        setenv("TABULO_CLUSTER_SERVER_OPTIONS", "--max-connections 1024", 1);
        e2e::Finished f = e2e::Run({CLUSTER_SCRIPT, "start", dir, std::to_string(servers_count_)});
        std::smatch m, first;
        if (f.status != 0 ||
            !std::regex_search(f.out, m, std::regex("balancer 127.0.0.1:([0-9]+)")) ||
            !std::regex_search(f.out, first, std::regex("server 1 127.0.0.1:([0-9]+)"))) {
            std::fprintf(stderr, "bench_cluster: cluster.sh start failed: %s%s\n", f.out.c_str(),
                         f.err.c_str());
            return false;
        }
        started_ = true;
        port_ = static_cast<uint16_t>(std::stoi(m[1]));
        first_ = static_cast<uint16_t>(std::stoi(first[1]));
        for (int k = 1; k <= servers_count_; ++k) {
            std::regex line("server " + std::to_string(k) + " 127.0.0.1:([0-9]+)");
            if (std::regex_search(f.out, m, line)) {
                servers_.push_back(static_cast<uint16_t>(std::stoi(m[1])));
            }
        }
        return RegisterBoth(port_, dir + "/outbox", PrivateRoot());
    }
    std::string PrivateRoot() const override { return home + "cluster/private"; }
    ~Cluster() override {
        if (started_) {
            e2e::Run({CLUSTER_SCRIPT, "stop", home + "cluster"});
        }
    }

  private:
    int servers_count_;
    bool started_ = false;
};

// The cases, in the order they run; one deployment runs at a time.
struct Case {
    const char* name;  // benchmark name prefix
    const char* title;
    int servers;  // 0: the single server
    bool direct;  // to the first server, not through the balancer
};
enum { kSingle, kClusterDirect, kCluster1, kCluster2, kCluster3 };
const Case kCases[] = {
    {"Single", "single server, no balancer", 0, true},
    {"Cluster1Direct", "cluster, 1 server, direct", 1, true},
    {"Cluster1", "cluster, 1 server", 1, false},
    {"Cluster2", "cluster, 2 servers", 2, false},
    {"Cluster3", "cluster, 3 servers", 3, false},
};

std::unique_ptr<Deployment> running;
int runningServers = -1;

// The deployment of `servers` servers, started unless it runs already.
Deployment* Ensure(int servers) {
    if (runningServers != servers) {
        running.reset();
        runningServers = servers;
        running = servers == 0 ? std::unique_ptr<Deployment>(std::make_unique<Single>())
                               : std::make_unique<Cluster>(servers);
        if (!running->Start()) {
            running.reset();
        }
    }
    return running.get();
}

// ---------------------------------------------------------------- the benchmark

void BM_Downloads(benchmark::State& state, int index) {
    Deployment* d = Ensure(kCases[index].servers);
    if (d == nullptr) {
        state.SkipWithError("the deployment did not start");
        return;
    }
    const uint16_t port = d->port(kCases[index].direct);
    const int clients = static_cast<int>(state.range(0));
    // range(1): 0 anonymous clients of the gallery; 1 logged-in ones (every
    // request carries the session's cookie, as the host's do); 2 logged-in
    // clients of the account's own folder, whose every chunk needs the
    // session looked up.
    const int kind = static_cast<int>(state.range(1));
    std::string cookie;
    if (kind != 0 && ((cookie = LoginCookie(port, kReader)).empty() || !d->Ready(cookie))) {
        state.SkipWithError("the downloading account could not log in");
        return;
    }
    const std::size_t each = (kind == 2 ? kPerIterationLoggedIn : kPerIteration) /
                             static_cast<std::size_t>(clients) / kChunk * kChunk;
    std::vector<std::unique_ptr<Downloader>> downloaders;
    for (int i = 0; i < clients; ++i) {
        downloaders.push_back(
            std::make_unique<Downloader>(port, cookie, kind == 2 ? kPrivateFile : kGalleryFile));
        if (!downloaders.back()->connected()) {
            state.SkipWithError("a client could not connect");
            return;
        }
    }
    std::vector<std::vector<float>> ms(static_cast<std::size_t>(clients));
    LoginLoad logins(port, kAccount);
    std::size_t bytes = 0;
    int round = 0;
    for (auto _ : state) {
        std::atomic<bool> failed{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) {
            threads.emplace_back([&, i] {
                // Clients start at different places of the file, as they would.
                std::size_t from =
                    (static_cast<std::size_t>(i) * 7919 + round * 104729) % 5120 * kChunk;
                if (!downloaders[static_cast<std::size_t>(i)]->Fetch(
                        from, each, ms[static_cast<std::size_t>(i)])) {
                    failed = true;
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        if (failed) {
            state.SkipWithError("a download failed");
            return;
        }
        bytes += each * static_cast<std::size_t>(clients);
        ++round;
    }
    logins.Stop();
    std::vector<float> all;
    for (const auto& v : ms) {
        all.insert(all.end(), v.begin(), v.end());
    }
    std::sort(all.begin(), all.end());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    if (!all.empty()) {
        state.counters["p99_ms"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
        state.counters["median_ms"] = all[all.size() / 2];
    }
    state.counters["logins_ok"] = logins.ok();
    state.counters["logins_failed"] = logins.failed();
}

// Each of state.range(0) clients uploads a 5 MiB file of its own at once,
// logged in as the benchmark's account (one session, as one teacher's
// machines would share it). Every chunk is a conditional update of the
// upload's offset in the state: in the cluster a Galera commit.
void BM_Uploads(benchmark::State& state, int index) {
    Deployment* d = Ensure(kCases[index].servers);
    if (d == nullptr) {
        state.SkipWithError("the deployment did not start");
        return;
    }
    const uint16_t port = d->port(kCases[index].direct);
    const int clients = static_cast<int>(state.range(0));
    const std::string cookie = LoginCookie(port, kAccount);
    if (cookie.empty() || !d->Ready(cookie)) {
        state.SkipWithError("no login");
        return;
    }
    std::vector<parcelwire::Connection> connections(static_cast<std::size_t>(clients));
    for (auto& c : connections) {
        std::string error;
        c.SetTimeout(20000);
        if (!c.Open("127.0.0.1", port, error)) {
            state.SkipWithError("a client could not connect");
            return;
        }
        c.SetCookie(cookie);
    }
    const std::string content(5u << 20, 'u');
    const auto* raw = reinterpret_cast<const unsigned char*>(content.data());
    std::size_t bytes = 0;
    int round = 0;
    for (auto _ : state) {
        std::atomic<bool> failed{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) {
            threads.emplace_back([&, i] {
                parcelwire::Connection& c = connections[static_cast<std::size_t>(i)];
                parcelwire::Reply reply;
                std::string error;
                std::string name = "up" + std::to_string(round) + "_" + std::to_string(i) + ".bin";
                if (!c.Call(CMD_UPLOAD_START,
                            parcelwire::UploadStartRequest{"00000000000000000000000000000000",
                                                           static_cast<uint32_t>(content.size()), 0,
                                                           name},
                            reply, error) ||
                    reply.result != RESULT_OK) {
                    failed = true;
                    return;
                }
                const std::size_t room = parcelwire::ChunkRoom(name.size());
                for (std::size_t at = 0; at < content.size(); at += room) {
                    std::size_t n = std::min(room, content.size() - at);
                    if (!c.Call(CMD_UPLOAD_CHUNK,
                                parcelwire::UploadChunkRequest{name, static_cast<uint32_t>(at),
                                                               std::span(raw + at, n)},
                                reply, error) ||
                        reply.result != RESULT_OK) {
                        failed = true;
                        return;
                    }
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        if (failed) {
            state.SkipWithError("an upload was refused");
            return;
        }
        bytes += content.size() * static_cast<std::size_t>(clients);
        ++round;
        state.PauseTiming();  // the account's quota would fill up
        std::error_code ec;
        for (const auto& folder : fs::directory_iterator(d->PrivateRoot(), ec)) {
            for (const auto& f : fs::directory_iterator(folder.path(), ec)) {
                if (f.path().filename().string().rfind("up", 0) == 0) {
                    fs::remove(f.path(), ec);
                }
            }
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

bool Setup() {
    char tmpl[] = "/tmp/tabulo-bench-cluster-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return false;
    }
    home = std::string(tmpl) + "/";
    for (const char* dir : {"Locale", "gallery", "private", "outbox"}) {
        fs::create_directories(home + dir);
    }
    std::vector<char> data(kFileSize);
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(data.data() + i, &v, 8);
    }
    std::ofstream(home + "gallery/big.bin", std::ios::binary)
        .write(data.data(), static_cast<long>(data.size()));
    std::ofstream(home + "Locale/ipconfig.ini")
        << "[Root]\r\nRootPath=" << home << "gallery\r\nUploadPath=" << home << "private\r\n";
    if (std::getenv("TABULO_DIGEST_SALT") == nullptr) {
        setenv("TABULO_DIGEST_SALT", "Bench-Salt-4321", 1);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv) || !Setup()) {
        return 1;
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    const std::string loadBefore = LoadAverage();
    for (int i = 0; i < static_cast<int>(std::size(kCases)); ++i) {
        benchmark::RegisterBenchmark(kCases[i].name, BM_Downloads, i)
            ->Args({16, 2})
            ->Args({256, 2})
            ->Args({16, 1})
            ->Args({16, 0})
            ->Iterations(3)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((kCases[i].name + std::string("Upload")).c_str(), BM_Uploads,
                                     i)
            ->Arg(4)
            ->Iterations(2)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchsupport::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    running.reset();
    const std::string loadAfter = LoadAverage();

    // The download runs: clients, and whether they are logged in.
    struct Load {
        int clients;
        int session;
        const char* label;
    };
    const Load loads[] = {
        {16, 2, "16 own"}, {256, 2, "256 own"}, {16, 1, "16 login"}, {16, 0, "16 anon"}};
    auto figure = [&](const Case& c, const Load& l, const char* counter) -> double {
        const auto* values =
            reporter.Find(std::string(c.name) + "/" + std::to_string(l.clients) + "/" +
                          std::to_string(l.session) + "/iterations:3/real_time");
        return values != nullptr && values->count(counter) ? values->at(counter) : -1;
    };
    auto upload = [&](const Case& c) -> double {
        const auto* values = reporter.Find(std::string(c.name) + "Upload/4/iterations:2/real_time");
        return values != nullptr && values->count("bytes_per_second")
                   ? values->at("bytes_per_second")
                   : -1;
    };
    std::printf(
        "\nEvery server, HAProxy, the three database nodes and the clients share %d "
        "processors of this machine:\nthe ratios say what the balancer and the shared state "
        "cost here, not what more machines would give.\nload average before %s, after %s\n\n",
        CPU_COUNT(&allowed), loadBefore.c_str(), loadAfter.c_str());
    std::printf(
        "Downloads: 'own' from the account's own folder (each chunk's session looked up),\n"
        "'login' from the gallery by logged-in clients, 'anon' from the gallery without a\n"
        "session; 5 logins a second alongside. Uploads: 4 clients of one session, 5 MiB each.\n\n");
    std::printf("%-28s %9s %10s %10s %8s\n", "case", "clients", "MiB/s", "p99 ms", "logins");
    for (const Case& c : kCases) {
        for (const Load& l : loads) {
            double rate = figure(c, l, "bytes_per_second");
            if (rate < 0) {
                std::printf("%-28s %9s  (not run)\n", c.title, l.label);
                continue;
            }
            std::printf("%-28s %9s %10.0f %10.2f %4.0f/%.0f\n", c.title, l.label, rate / 1048576.0,
                        figure(c, l, "p99_ms"), figure(c, l, "logins_ok"),
                        figure(c, l, "logins_ok") + figure(c, l, "logins_failed"));
        }
        if (upload(c) > 0) {
            std::printf("%-28s %9s %10.0f\n", c.title, "uploads", upload(c) / 1048576.0);
        }
    }
    std::printf("\n");
    auto ratio = [](const std::string& title, double a, double b, double goal) {
        if (a <= 0 || b <= 0) {
            std::printf("%s: (not run)\n", title.c_str());
            return;
        }
        std::printf("%s: %.2fx (%.0f vs %.0f MiB/s)", title.c_str(), a / b, a / 1048576.0,
                    b / 1048576.0);
        if (goal > 0) {
            std::printf("  (goal >= %.2fx: %s)", goal, a / b >= goal ? "met" : "MISSED");
        }
        std::printf("\n");
    };
    for (const Load& l : loads) {
        const std::string of = std::string(", ") + l.label + " clients";
        auto rate = [&](int k) { return figure(kCases[k], l, "bytes_per_second"); };
        ratio("cluster of 3 servers / cluster of 1" + of, rate(kCluster3), rate(kCluster1), 0);
        ratio("cluster of 1 server / single server" + of, rate(kCluster1), rate(kSingle), 0.9);
        ratio("  the shared state: cluster's server direct / single" + of, rate(kClusterDirect),
              rate(kSingle), 0);
        ratio("  the balancer: through it / direct" + of, rate(kCluster1), rate(kClusterDirect), 0);
    }
    ratio("uploads, cluster of 3 servers / cluster of 1", upload(kCases[kCluster3]),
          upload(kCases[kCluster1]), 0);
    ratio("uploads, cluster of 1 server / single server", upload(kCases[kCluster1]),
          upload(kCases[kSingle]), 0);
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
