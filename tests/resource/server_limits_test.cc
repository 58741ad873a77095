// The real resource-server under the load an attacker can make: slow senders
// that would hold every connection place, clients from one address, and a
// process that runs out of descriptors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <testsupport/temp_dir.h>

#include "parcelwire/Layouts.h"
#include "testsupport/process.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using namespace std::chrono_literals;

Bytes Download(int command, const std::string& path, uint32_t offset = 0) {
    Bytes data;
    Bytes wire;
    std::string error;
    EXPECT_TRUE(parcelwire::BuildData(parcelwire::DownloadRequest{path, offset}, data, error));
    EXPECT_TRUE(parcelwire::EncodeRequestFrame(command, data, "", 1033, wire));
    return wire;
}
Bytes DownloadStart(const std::string& path) {
    return Download(CMD_DOWNLOAD_START, path);
}

// A client connection from a chosen loopback address (127.0.0.0/8 all
// reaches this machine), so tests can play clients of many addresses.
class Client {
  public:
    Client(uint16_t port, const char* from = "127.0.0.1") {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    }
    ~Client() { close(fd_); }
    bool connected() const { return connected_; }
    bool Send(const Bytes& b) {
        return send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }
    // The result of the next reply within `wait`, or nothing (closed or silent).
    std::optional<int> Result(std::chrono::milliseconds wait = 5000ms) {
        Bytes in(PACKAGE_SERVER_DATA_MAX + PACKAGE_SERVER_OVERHEAD);
        if (!Read(in.data(), parcelwire::kHeaderLength, wait)) {
            return std::nullopt;
        }
        long n = parcelwire::ReplyFrameLength(in);
        parcelwire::Reply reply;
        if (n <= 0 ||
            !Read(in.data() + parcelwire::kHeaderLength,
                  static_cast<std::size_t>(n) - parcelwire::kHeaderLength, wait) ||
            !parcelwire::DecodeReplyFrame(std::span(in).first(static_cast<std::size_t>(n)),
                                          reply)) {
            return std::nullopt;
        }
        return reply.result;
    }
    // True when the server closes the connection within `wait`.
    bool Closed(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
            return false;
        }
        char c;
        ssize_t r = recv(fd_, &c, 1, MSG_DONTWAIT);
        return r == 0 || (r < 0 && errno == ECONNRESET);
    }

  private:
    bool Read(unsigned char* out, std::size_t n, std::chrono::milliseconds wait) {
        std::size_t got = 0;
        while (got < n) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
                return false;
            }
            ssize_t r = recv(fd_, out + got, n - got, 0);
            if (r <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
};

// User plus system CPU time of a process, in seconds.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t close = all.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::vector<std::string> fields;
    std::size_t at = close + 2;
    while (at < all.size()) {
        std::size_t space = all.find(' ', at);
        fields.push_back(all.substr(at, space - at));
        if (space == std::string::npos) {
            break;
        }
        at = space + 1;
    }
    // Fields after the name start at the state (3rd field): utime is 14th, stime 15th.
    return (std::atof(fields.at(11).c_str()) + std::atof(fields.at(12).c_str())) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

class ServerLimits : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TABULO_DIGEST_SALT", "Limits-Salt-123", 1);
        fs::create_directories(home / "Locale");
        fs::create_directories(home / "gallery");
        fs::create_directories(home / "private");
        testsupport::WriteFile(home / "Locale/ipconfig.ini",
                               "[Root]\r\nRootPath=" + (home / "gallery") +
                                   "\r\nUploadPath=" + (home / "private") + "\r\n");
        testsupport::WriteFile(home / "gallery/film.avi", std::string(50000, 'f'));
    }

    // Starts the server, under `prefix` (a wrapper such as prlimit) when given.
    void StartServer(std::vector<std::string> extra, std::vector<std::string> prefix = {}) {
        std::vector<std::string> argv = prefix;
        for (std::string a : {std::string(RESOURCE_SERVER), std::string("--home"), home.path(),
                              std::string("--port"), std::string("0")}) {
            argv.push_back(a);
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        server = std::make_unique<e2e::Child>(argv);
        std::string out = server->WaitForOutput("listening on", 20);
        std::size_t colon = out.find("127.0.0.1:");
        ASSERT_NE(colon, std::string::npos) << out;
        port = static_cast<uint16_t>(std::atoi(out.c_str() + colon + 10));
    }

    // True when a client from `from` gets its download start answered.
    bool Served(const char* from) {
        Client c(port, from);
        return c.connected() && c.Send(DownloadStart("Rootlist\\film.avi")) && c.Result() == 0;
    }

    testsupport::TempDir home;
    std::unique_ptr<e2e::Child> server;
    uint16_t port = 0;
};

// Slow senders of one address (one byte each, then silence) cannot take every
// place: clients of other addresses are still served, and the slow address
// gets no more than its share.
TEST_F(ServerLimits, SlowSendersOfOneAddressLeavePlacesForOthers) {
    StartServer({"--max-connections", "8", "--idle-timeout", "60"});
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<Client>(port, "127.0.0.2"));
        ASSERT_TRUE(slow.back()->Send({18}));
    }
    std::this_thread::sleep_for(300ms);
    int kept = 0;
    for (auto& c : slow) {
        kept += c->Closed(50ms) ? 0 : 1;
    }
    EXPECT_EQ(kept, 6) << "one address keeps at most three quarters of the places";
    EXPECT_TRUE(Served("127.0.0.3"));
    EXPECT_TRUE(Served("127.0.0.4"));
}

// A request that trickles in a byte at a time, never idle long, is cut at
// the request deadline (here the idle time-out of 2 s), counted from its
// first byte.
TEST_F(ServerLimits, ATricklingRequestIsCutAtItsDeadline) {
    StartServer({"--idle-timeout", "2"});
    Client slow(port, "127.0.0.5");
    Bytes request = DownloadStart("Rootlist\\film.avi");
    auto started = std::chrono::steady_clock::now();
    bool closed = false;
    for (std::size_t i = 0; i + 1 < request.size() && !closed; ++i) {
        slow.Send({request[i]});
        closed = slow.Closed(400ms);
        if (std::chrono::steady_clock::now() - started > 6s) {
            break;
        }
    }
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(closed) << "still open after " << request.size() << " slow bytes";
    EXPECT_LT(took, 5s);
    EXPECT_GE(took, 1900ms);
    EXPECT_TRUE(Served("127.0.0.6"));
}

// With a descriptor limit below the connection bound, the bound comes down
// to what the limit leaves room for: clients beyond it are turned away at
// once and the server stays idle (it used to spin both network threads, and
// later to leave clients in the backlog when another thread's open took the
// spare descriptor); once places are free, clients are served again.
TEST_F(ServerLimits, RunningOutOfDescriptorsNeitherSpinsNorHangsClients) {
    StartServer({"--max-connections", "256"}, {"/usr/bin/prlimit", "--nofile=40:40", "--"});
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 40; ++i) {
        held.push_back(
            std::make_unique<Client>(port, ("127.0.1." + std::to_string(10 + i % 4)).c_str()));
        held.back()->Send(DownloadStart("Rootlist\\film.avi"));
    }
    // The newest clients found no place: each is closed, not left waiting
    // (a client left in the backlog would wait for as long as the
    // others hold their places; the bound only allows for a loaded machine).
    Client late(port, "127.0.1.2");
    EXPECT_TRUE(late.Closed(10s));

    // Once it has answered the held clients, the server idles: it used to
    // spin both network threads here. A spinning thread gets its share of a
    // processor even on a loaded machine (a quarter of one with eight
    // runnable processes on two); an idle server wakes once a second.
    std::this_thread::sleep_for(1s);
    double before = CpuSeconds(server->pid());
    auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    double used = CpuSeconds(server->pid()) - before;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(used, 0.1 * wall) << "CPU seconds used in " << wall << " s while out of descriptors";

    // Once descriptors are free again, clients are served. Until the server
    // has seen the closed connections a new client is still turned away at
    // once, so a client tries again, as a real one would, for a while that
    // only a loaded machine needs.
    held.resize(2);
    bool served = false;
    auto until = std::chrono::steady_clock::now() + 15s;
    while (!served && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(200ms);
        served = Served("127.0.1.3");
    }
    EXPECT_TRUE(served);
}

// Under a small descriptor limit the connection bound leaves room for the
// files being sent: every client the server admits can download a file of
// its own at the same time as all the others.
TEST_F(ServerLimits, EveryAdmittedClientDownloadsItsOwnFileUnderADescriptorLimit) {
    StartServer({"--max-connections", "256"}, {"/usr/bin/prlimit", "--nofile=100:100", "--"});
    std::string out = server->WaitForOutput("clients at once", 5);
    std::size_t at = out.find("clients at once");
    ASSERT_NE(at, std::string::npos) << out;
    std::size_t start = out.rfind(' ', at - 2);
    int bound = std::atoi(out.c_str() + start + 1);
    ASSERT_GT(bound, 8) << out;
    for (int i = 0; i < bound; ++i) {
        testsupport::WriteFile(home / ("gallery/f" + std::to_string(i) + ".avi"),
                               std::string(30000, static_cast<char>('a' + i % 26)));
    }
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < bound; ++i) {
        clients.push_back(
            std::make_unique<Client>(port, ("127.0.2." + std::to_string(10 + i % 4)).c_str()));
        ASSERT_TRUE(clients.back()->connected());
    }
    int failed = 0;
    for (int command : {CMD_DOWNLOAD_START, CMD_DOWNLOAD_CHUNK}) {
        for (int i = 0; i < bound; ++i) {
            std::string path = "Rootlist\\f" + std::to_string(i) + ".avi";
            Client& c = *clients[static_cast<std::size_t>(i)];
            failed += c.Send(Download(command, path, command == CMD_DOWNLOAD_CHUNK ? 20480 : 0)) &&
                              c.Result() == 0
                          ? 0
                          : 1;
        }
    }
    EXPECT_EQ(failed, 0) << "of " << bound << " clients, each with a download start and a chunk";
}

// By default the server runs one network thread per processor it may use
// (its affinity, as taskset or a container's cpuset sets it); --threads
// still decides when given.
TEST_F(ServerLimits, NetworkThreadsFollowTheProcessorsItMayUse) {
    struct Case {
        std::vector<std::string> prefix;
        std::vector<std::string> extra;
        std::string says;
    };
    std::vector<Case> cases = {
        {{"/usr/bin/taskset", "-c", "0"}, {}, "1 network threads"},
        {{"/usr/bin/taskset", "-c", "0"}, {"--threads", "3"}, "3 network threads"},
    };
    if (std::thread::hardware_concurrency() >= 2) {
        cases.push_back({{"/usr/bin/taskset", "-c", "0,1"}, {}, "2 network threads"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        StartServer(c.extra, c.prefix);
        std::string out = server->WaitForOutput("network threads", 5);
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_TRUE(Served("127.0.0.1"));
        server.reset();
    }
}

// The sample settings' placeholders are publicly known: a server whose
// database password is one refuses to start, and says why.
// Behind a TCP balancer every connection comes from the balancer. A
// balancer named with --balancer begins each connection with a PROXY
// header (HAProxy's send-proxy, send-proxy-v2) naming its client, and the
// server logs and guards by that address: one client guessing cookies
// behind the balancer holds back that client, not everyone behind it. A
// header from anyone else names nothing, and a balancer's connection
// without one ends.
TEST_F(ServerLimits, ClientsBehindATrustedBalancerAreKnownByTheirOwnAddress) {
    StartServer({"--balancer", "127.0.0.2,127.0.0.9", "--log-dir", home / "logs"});
    auto logs = [&](const std::string& prefix) {
        std::string text;
        std::error_code ec;
        for (auto& e : fs::recursive_directory_iterator(home / "logs", ec)) {
            if (e.is_regular_file() && e.path().filename().string().rfind(prefix, 0) == 0) {
                text += testsupport::ReadFile(e.path().string());
            }
        }
        return text;
    };
    auto v2 = [](const char* client) {
        Bytes h = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51,
                   0x55, 0x49, 0x54, 0x0A, 0x21, 0x11, 0x00, 0x0C};
        in_addr a{}, b{};
        inet_pton(AF_INET, client, &a);
        inet_pton(AF_INET, "127.0.0.1", &b);
        h.insert(h.end(), reinterpret_cast<unsigned char*>(&a),
                 reinterpret_cast<unsigned char*>(&a) + 4);
        h.insert(h.end(), reinterpret_cast<unsigned char*>(&b),
                 reinterpret_cast<unsigned char*>(&b) + 4);
        h.insert(h.end(), {0xC3, 0x50, 0x17, 0x84});
        return h;
    };
    auto text = [](const std::string& t) { return Bytes(t.begin(), t.end()); };
    const Bytes start = DownloadStart("Rootlist\\film.avi");
    struct Case {
        const char* name;
        const char* from;
        Bytes header;
        bool served;           // the download start is answered
        const char* loggedAs;  // the address its log line names, if served
    };
    const Case cases[] = {
        {"version 2", "127.0.0.2", v2("10.1.2.3"), true, "10.1.2.3"},
        {"version 1", "127.0.0.9", text("PROXY TCP4 10.9.8.7 127.0.0.1 5555 6020\r\n"), true,
         "10.9.8.7"},
        {"a health check (LOCAL)",
         "127.0.0.2",
         {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x20, 0x00, 0x00,
          0x00},
         true,
         "127.0.0.2"},
        {"no header from the balancer", "127.0.0.2", {}, false, nullptr},
        {"a garbled header", "127.0.0.2", text("PROXY TCP4 10.0.0.1 nonsense\r\n"), false, nullptr},
        {"a header from a client", "127.0.0.5", v2("10.6.6.6"), false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port, c.from);
        ASSERT_TRUE(client.connected());
        Bytes wire = c.header;
        wire.insert(wire.end(), start.begin(), start.end());
        // The header arrives in two pieces, as TCP may hand it over.
        std::size_t cut = std::min<std::size_t>(7, wire.size());
        ASSERT_TRUE(client.Send(Bytes(wire.begin(), wire.begin() + cut)));
        std::this_thread::sleep_for(50ms);
        client.Send(Bytes(wire.begin() + cut, wire.end()));
        std::optional<int> result = client.Result(2000ms);
        if (c.served) {
            EXPECT_EQ(result, 0);
            EXPECT_NE(logs("USER").find(std::string("from: ") + c.loggedAs + " "),
                      std::string::npos);
        } else {
            EXPECT_NE(result, 0) << "not answered as a download";
        }
    }
    EXPECT_EQ(logs("USER").find("10.6.6.6"), std::string::npos)
        << "a client cannot name another address";

    // One client behind the balancer guesses cookies until it is held back.
    auto check = [&](const char* client, const std::string& cookie) {
        Bytes data, wire;
        std::string error;
        EXPECT_TRUE(parcelwire::BuildData(parcelwire::PathRequest{"Private"}, data, error));
        EXPECT_TRUE(parcelwire::EncodeRequestFrame(CMD_OPEN, data, cookie, 1033, wire));
        Client c(port, "127.0.0.2");
        Bytes header = v2(client);
        header.insert(header.end(), wire.begin(), wire.end());
        return c.Send(header) ? c.Result() : std::nullopt;
    };
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(check("10.0.0.1", "guess" + std::to_string(1000000 + i)), 7);
    }
    EXPECT_EQ(check("10.0.0.2", "guess0000001"), 7);
    std::string errors = logs("ERROR");
    EXPECT_NE(errors.find("too many failed session checks from:10.0.0.1"), std::string::npos);
    EXPECT_EQ(errors.find("too many failed session checks from:10.0.0.2"), std::string::npos);
    EXPECT_EQ(errors.find("too many failed session checks from:127.0.0.2"), std::string::npos);
}

TEST(ServerStart, RefusesTheSampleDatabasePassword) {
    testsupport::TempDir home;
    setenv("TABULO_DIGEST_SALT", "Limits-Salt-123", 1);
    fs::create_directories(home / "Locale");
    testsupport::WriteFile(
        home / "Locale/ipconfig.ini",
        "[Root]\r\nRootPath=" + home.path() + "\r\nUploadPath=" + home.path() + "\r\n");
    std::string sample = testsupport::ReadFile(OPERATOR_SAMPLES "/ServerDB.ini");
    EXPECT_EQ(sample.find("\npassword="), std::string::npos) << "the sample sets a password";
    testsupport::WriteFile(home / "Locale/ServerDB.ini",
                           sample + "\r\n[DBConfig]\r\npassword=change-me\r\n");
    e2e::Child server({RESOURCE_SERVER, "--home", home.path(), "--port", "0"});
    server.WaitForOutput("listening", 10);
    server.Signal(SIGTERM);  // one that started anyway stops (with 0)
    e2e::Finished run = server.Wait();
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("placeholder"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("listening"), std::string::npos) << run.out;
}

}  // namespace
