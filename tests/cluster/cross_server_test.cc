// Several resource servers as one service: scripts/cluster.sh starts three
// Galera nodes, three resource servers on one shared gallery and private
// folder, and HAProxy in front of them, once for the whole program. The
// tests speak the wire protocol over real TCP, each request sent to a
// server chosen on purpose (or through the balancer), and check that a
// client whose requests land anywhere sees one server.
//
// TABULO_CLUSTER_LONG=1 runs more rounds and a longer load phase.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "parcelwire/Client.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using parcelwire::Reply;
using Clock = std::chrono::steady_clock;

constexpr int kServers = 3;
constexpr int kNodes = 3;
constexpr int64_t kQuota = 104857600;  // an account's folder, uploads included

bool Long() {
    const char* v = std::getenv("TABULO_CLUSTER_LONG");
    return v != nullptr && *v != '\0' && *v != '0';
}

// Bytes that differ from seed to seed.
std::string Pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 7;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// A 32-character digest text for a request. The server compares a file
// digest only with that of a file already at the target, and keeps a
// password digest as the account's secret, so any fixed text serves.
std::string DigestText(const std::string& of) {
    unsigned long long h = std::hash<std::string>{}(of);
    char text[33];
    std::snprintf(text, sizeof text, "%016llX%016llX", h, h * 0x9E3779B97F4A7C15ull);
    return text;
}

// One client connection to one port, carrying a cookie; it connects at its
// first request and again after a connection was lost.
class Peer {
  public:
    explicit Peer(uint16_t port, std::string cookie = "")
        : port_(port), cookie_(std::move(cookie)) {}

    void SetCookie(const std::string& cookie) {
        cookie_ = cookie;
        c_.SetCookie(cookie);
    }
    bool Connect() {
        if (c_.IsOpen()) {
            return true;
        }
        c_.SetTimeout(20000);
        if (!c_.Open("127.0.0.1", port_, error_)) {
            return false;
        }
        c_.SetCookie(cookie_);
        return true;
    }
    // The reply, or nothing (`error()` says why) when none came.
    template <typename Request>
    std::optional<Reply> Ask(int command, const Request& request) {
        Reply reply;
        if (!Connect() || !c_.Call(command, request, reply, error_)) {
            c_.Close();
            return std::nullopt;
        }
        return reply;
    }
    // The reply's result, or -1 when no reply came.
    template <typename Request>
    int Result(int command, const Request& request) {
        std::optional<Reply> r = Ask(command, request);
        return r ? r->result : -1;
    }
    const std::string& error() const { return error_; }

  private:
    uint16_t port_;
    std::string cookie_;
    parcelwire::Connection c_;
    std::string error_;
};

class CrossServer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        fs::remove_all(kDir);
        e2e::Finished f = Script({"start", kDir, std::to_string(kServers)});
        ASSERT_EQ(f.status, 0) << f.out << f.err;
        std::smatch m;
        for (int k = 1; k <= kServers; ++k) {
            std::regex line("(^|\n)server " + std::to_string(k) + " 127\\.0\\.0\\.1:([0-9]+)\n");
            ASSERT_TRUE(std::regex_search(f.out, m, line)) << f.out;
            servers_[k] = static_cast<uint16_t>(std::stoi(m[2]));
        }
        ASSERT_TRUE(
            std::regex_search(f.out, m, std::regex("\nbalancer 127\\.0\\.0\\.1:([0-9]+)\n")))
            << f.out;
        balancer_ = static_cast<uint16_t>(std::stoi(m[1]));
        ASSERT_TRUE(std::regex_search(f.out, m, std::regex("\noutbox ([^\n]+)\n"))) << f.out;
        outbox_ = m[1];
        ASSERT_NE(f.out.find("\nready\n"), std::string::npos) << f.out;
    }
    static void TearDownTestSuite() { Script({"stop", kDir}); }

    static e2e::Finished Script(std::vector<std::string> args) {
        args.insert(args.begin(), CLUSTER_SCRIPT);
        return e2e::Run(args);
    }
    static uint16_t Server(int k) { return servers_[k]; }
    static uint16_t Balancer() { return balancer_; }
    static std::string UserFolder(uint32_t user) {
        return std::string(kDir) + "/private/" + std::to_string(user) + "/";
    }

    // A statement through database node K's own socket, after the node has
    // applied everything committed anywhere; its output rows.
    static e2e::Finished Sql(int k, const std::string& statement) {
        return e2e::Run({"/usr/bin/mariadb", "--no-defaults", "-S",
                         std::string(kDir) + "/db/" + std::to_string(k) + "/mysqld.sock", "-uroot",
                         "-N", "-B", "resources", "-e",
                         "SET SESSION wsrep_sync_wait = 1; " + statement});
    }

    // The confirmation code mailed to `email` (waiting a little for it).
    static std::string CodeFor(const std::string& email) {
        const std::regex code("code is: ([0-9A-Za-z]{6})");
        for (int attempt = 0; attempt < 50; ++attempt) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(outbox_, ec)) {
                std::string mail = testsupport::ReadFile(e.path().string());
                std::smatch m;
                if (mail.find("\r\nTo: " + email + "\r\n") != std::string::npos &&
                    std::regex_search(mail, m, code)) {
                    fs::remove(e.path(), ec);
                    return m[1];
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "";
    }

    // An account of the tests: its address and password digest follow from its name.
    struct Account {
        explicit Account(std::string n)
            : name(std::move(n)),
              email(name + "@school.example"),
              digest(DigestText("password of " + name)) {}
        std::string name;
        std::string email;
        std::string digest;
        uint32_t number = 0;
    };

    // Registers `name` through `registerOn` and confirms it with the mailed
    // code through `confirmOn`; the account's number, or 0.
    static uint32_t Register(Account& a, uint16_t registerOn, uint16_t confirmOn) {
        Peer reg(registerOn);
        int r = reg.Result(CMD_REGISTER, parcelwire::RegisterRequest{a.name, a.digest, a.email});
        if (r != RESULT_OK) {
            ADD_FAILURE() << "register " << a.name << ": result " << r << " " << reg.error();
            return 0;
        }
        std::string code = CodeFor(a.email);
        if (code.empty()) {
            ADD_FAILURE() << "no code was mailed to " << a.email;
            return 0;
        }
        Peer confirm(confirmOn);
        std::optional<Reply> v = confirm.Ask(CMD_VERIFY, parcelwire::VerifyRequest{a.name, code});
        if (!v || v->result != RESULT_OK || !parcelwire::ReadVerifyReply(v->data, a.number)) {
            ADD_FAILURE() << "confirm " << a.name << ": "
                          << (v ? "result " + std::to_string(v->result) : confirm.error());
            return 0;
        }
        return a.number;
    }

    // Logs in through `port`; the cookie, or "" with the result in `result`.
    static std::string Login(const Account& a, uint16_t port, int* result = nullptr) {
        Peer p(port);
        std::optional<Reply> r = p.Ask(CMD_LOGIN, parcelwire::LoginRequest{a.name, a.digest});
        parcelwire::LoginReply login;
        if (result != nullptr) {
            *result = r ? r->result : -1;
        }
        if (!r || r->result != RESULT_OK || !parcelwire::ReadLoginReply(r->data, login)) {
            return "";
        }
        return login.cookie;
    }

    // An account registered and confirmed through servers 1 and 2, logged in
    // through server 3: its cookie.
    static std::string NewSession(Account& a) {
        if (Register(a, Server(1), Server(2)) == 0) {
            return "";
        }
        return Login(a, Server(3));
    }

    static int ListPrivate(uint16_t port, const std::string& cookie) {
        Peer p(port, cookie);
        return p.Result(CMD_OPEN, parcelwire::PathRequest{"Private"});
    }

    static int StartUpload(Peer& p, const std::string& name, const std::string& content,
                           uint32_t resumeOffset = 0) {
        return p.Result(
            CMD_UPLOAD_START,
            parcelwire::UploadStartRequest{
                DigestText(content), static_cast<uint32_t>(content.size()), resumeOffset, name});
    }

    // Sends `content` from `from` to its end in chunks, the i-th chunk
    // through peers[i % size]; the first result that is not 0 (or 0).
    static int SendChunks(std::vector<Peer*> peers, const std::string& name,
                          const std::string& content, std::size_t from = 0) {
        const std::size_t room = parcelwire::ChunkRoom(name.size());
        const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
        std::size_t i = 0;
        for (std::size_t at = from; at < content.size(); at += room, ++i) {
            std::size_t n = std::min(room, content.size() - at);
            int r = peers[i % peers.size()]->Result(
                CMD_UPLOAD_CHUNK, parcelwire::UploadChunkRequest{name, static_cast<uint32_t>(at),
                                                                 std::span(bytes + at, n)});
            if (r != RESULT_OK) {
                return r;
            }
        }
        return RESULT_OK;
    }

    // The whole file at `path`, downloaded chunk by chunk through `p`;
    // nothing when a reply says it failed.
    static std::optional<std::string> Download(Peer& p, const std::string& path) {
        std::optional<Reply> r = p.Ask(CMD_DOWNLOAD_START, parcelwire::DownloadRequest{path, 0});
        parcelwire::DownloadStartReply start;
        if (!r || r->result != RESULT_OK || !parcelwire::ReadDownloadStartReply(r->data, start)) {
            return std::nullopt;
        }
        std::string all;
        while (all.size() < start.fileSize) {
            r = p.Ask(CMD_DOWNLOAD_CHUNK,
                      parcelwire::DownloadRequest{path, static_cast<uint32_t>(all.size())});
            parcelwire::ChunkReply chunk;
            if (!r || r->result != RESULT_OK || !parcelwire::ReadChunkReply(r->data, chunk) ||
                chunk.bytes.empty()) {
                return std::nullopt;
            }
            all.append(reinterpret_cast<const char*>(chunk.bytes.data()), chunk.bytes.size());
        }
        return all;
    }

    // The names in the user's folder, resume files included.
    static std::set<std::string> FolderNames(uint32_t user) {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(UserFolder(user), ec)) {
            names.insert(e.path().filename().string());
        }
        return names;
    }

    static constexpr const char* kDir = CLUSTER_TEST_DIR;
    static inline std::map<int, uint16_t> servers_;
    static inline uint16_t balancer_ = 0;
    static inline std::string outbox_;
};

// ---------------------------------------------------------------------------

TEST_F(CrossServer, AnAccountAndItsSessionAreTheSameOnEveryServer) {
    Account ana("ana");
    ASSERT_NE(Register(ana, Server(1), Server(2)), 0u);
    EXPECT_GE(ana.number, 187906u);
    // The name is taken everywhere at once, and a code is used up.
    Peer again(Server(3));
    EXPECT_EQ(again.Result(CMD_REGISTER,
                           parcelwire::RegisterRequest{"ana", ana.digest, "other@school.example"}),
              RESULT_NAME_TAKEN);
    int wrong = -1;
    Account impostor("ana");
    impostor.digest = DigestText("not her password");
    EXPECT_EQ(Login(impostor, Server(2), &wrong), "");
    EXPECT_EQ(wrong, RESULT_WRONG_PASSWORD);

    std::string cookie = Login(ana, Server(3));
    ASSERT_FALSE(cookie.empty());
    for (int k = 1; k <= kServers; ++k) {
        EXPECT_EQ(ListPrivate(Server(k), cookie), RESULT_OK) << "server " << k;
    }
    EXPECT_EQ(ListPrivate(Balancer(), cookie), RESULT_OK);

    // A new login on server 1 ends the session of server 3's login on every server.
    std::string second = Login(ana, Server(1));
    ASSERT_FALSE(second.empty());
    for (int k = 1; k <= kServers; ++k) {
        EXPECT_EQ(ListPrivate(Server(k), cookie), RESULT_NO_SESSION) << "server " << k;
        EXPECT_EQ(ListPrivate(Server(k), second), RESULT_OK) << "server " << k;
    }

    // Logout on server 1 ends it on 2 and 3 the moment it is answered.
    Peer quit(Server(1), second);
    ASSERT_EQ(quit.Result(CMD_QUIT, parcelwire::QuitRequest{"ana"}), RESULT_OK);
    for (int k = 2; k <= kServers; ++k) {
        EXPECT_EQ(ListPrivate(Server(k), second), RESULT_NO_SESSION) << "server " << k;
        Peer upload(Server(k), second);
        EXPECT_EQ(StartUpload(upload, "late.txt", "late"), RESULT_NO_SESSION) << "server " << k;
        Peer quitAgain(Server(k), second);
        EXPECT_EQ(quitAgain.Result(CMD_QUIT, parcelwire::QuitRequest{"ana"}), RESULT_NO_SESSION)
            << "server " << k;
    }
}

TEST_F(CrossServer, PendingRegistrationsAreConfirmedOnlyByTheirLatestCode) {
    // Registered twice through two servers before confirming: only the
    // second code confirms, through a third.
    Account bo("bo");
    Peer one(Server(1)), two(Server(2)), three(Server(3));
    ASSERT_EQ(one.Result(CMD_REGISTER, parcelwire::RegisterRequest{bo.name, bo.digest, bo.email}),
              RESULT_OK);
    std::string first = CodeFor(bo.email);
    ASSERT_EQ(two.Result(CMD_REGISTER, parcelwire::RegisterRequest{bo.name, bo.digest, bo.email}),
              RESULT_OK);
    std::string second = CodeFor(bo.email);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    if (first != second) {
        EXPECT_EQ(three.Result(CMD_VERIFY, parcelwire::VerifyRequest{bo.name, first}),
                  RESULT_NO_CODE);
    }
    EXPECT_EQ(three.Result(CMD_VERIFY, parcelwire::VerifyRequest{bo.name, second}), RESULT_OK);
    // Used up everywhere.
    EXPECT_EQ(one.Result(CMD_VERIFY, parcelwire::VerifyRequest{bo.name, second}), RESULT_NO_CODE);
    EXPECT_FALSE(Login(bo, Server(2)).empty());
}

TEST_F(CrossServer, AnUploadContinuesChunkByChunkOnEveryServer) {
    Account cy("cy");
    std::string cookie = NewSession(cy);
    ASSERT_FALSE(cookie.empty());
    Peer s1(Server(1), cookie), s2(Server(2), cookie), s3(Server(3), cookie);
    const std::string content = Pattern(9 * 20000 + 123, 3);  // ten chunks
    ASSERT_EQ(StartUpload(s1, "lesson plan.doc", content), RESULT_OK);
    ASSERT_EQ(SendChunks({&s2, &s3, &s1}, "lesson plan.doc", content), RESULT_OK);

    EXPECT_TRUE(testsupport::ReadFile(UserFolder(cy.number) + "lesson plan.doc") == content);
    EXPECT_EQ(FolderNames(cy.number), std::set<std::string>{"lesson plan.doc"})
        << "no resume file is left";
    Peer through(Balancer(), cookie);
    std::optional<std::string> back = Download(through, "Private\\lesson plan.doc");
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == content);
    // Finished: a further chunk is refused wherever it arrives.
    const unsigned char byte = 'x';
    EXPECT_EQ(s3.Result(CMD_UPLOAD_CHUNK,
                        parcelwire::UploadChunkRequest{"lesson plan.doc",
                                                       static_cast<uint32_t>(content.size()),
                                                       std::span(&byte, 1)}),
              RESULT_NO_UPLOAD);
}

TEST_F(CrossServer, AnUploadWhoseServerIsKilledResumesThroughAnother) {
    Account di("di");
    std::string cookie = NewSession(di);
    ASSERT_FALSE(cookie.empty());
    Peer s1(Server(1), cookie), s2(Server(2), cookie), s3(Server(3), cookie);
    const std::string content = Pattern(8 * 20480, 4);
    const std::string name = "film.avi";
    const std::size_t room = parcelwire::ChunkRoom(name.size());
    ASSERT_EQ(StartUpload(s2, name, content), RESULT_OK);
    ASSERT_EQ(SendChunks({&s2}, name, content.substr(0, 3 * room)), RESULT_OK);

    e2e::Finished killed = Script({"kill-server", kDir, "2"});
    ASSERT_EQ(killed.status, 0) << killed.err;
    struct Restart {
        ~Restart() { Script({"start-server", kDir, "2"}); }
    } restart;
    EXPECT_EQ(s2.Result(CMD_OPEN, parcelwire::PathRequest{"Private"}), -1) << "server 2 is gone";

    // Resumed through server 3 where server 2 left it: a wrong offset or
    // size is refused, the right one goes on, through servers 1 and 3.
    EXPECT_EQ(StartUpload(s3, name, content, static_cast<uint32_t>(2 * room)),
              RESULT_RESUME_OFFSET);
    EXPECT_EQ(StartUpload(s1, name, content + "x", static_cast<uint32_t>(3 * room)),
              RESULT_RESUME_SIZE);
    ASSERT_EQ(StartUpload(s3, name, content, static_cast<uint32_t>(3 * room)), RESULT_OK);
    ASSERT_EQ(SendChunks({&s1, &s3}, name, content, 3 * room), RESULT_OK);
    EXPECT_TRUE(testsupport::ReadFile(UserFolder(di.number) + name) == content);
    EXPECT_EQ(FolderNames(di.number), std::set<std::string>{name});
}

TEST_F(CrossServer, StartsOfOneTargetOnTwoServersAtOnceHaveOneWinner) {
    Account ed("ed");
    std::string cookie = NewSession(ed);
    ASSERT_FALSE(cookie.empty());
    // Two clients of the one account (the same session), each with its own
    // file for the same name, start at the same moment on servers 1 and 2.
    // The one that is refused stops, as a client does.
    const int rounds = Long() ? 20 : 4;
    for (int round = 0; round < rounds; ++round) {
        const std::string name = "report" + std::to_string(round) + ".doc";
        const std::string content[2] = {Pattern(3 * 20480, 10 + round),
                                        Pattern(3 * 20480, 50 + round)};
        Peer a(Server(1), cookie), b(Server(2), cookie);
        Peer* peers[2] = {&a, &b};
        ASSERT_TRUE(a.Connect() && b.Connect());
        int started[2] = {-1, -1};
        int sent[2] = {-1, -1};
        std::barrier gate(2);
        std::vector<std::thread> clients;
        for (int i = 0; i < 2; ++i) {
            clients.emplace_back([&, i] {
                gate.arrive_and_wait();
                started[i] = StartUpload(*peers[i], name, content[i]);
                if (started[i] == RESULT_OK) {
                    sent[i] = SendChunks({peers[i]}, name, content[i]);
                }
            });
        }
        for (auto& t : clients) {
            t.join();
        }
        ASSERT_EQ((started[0] == RESULT_OK) + (started[1] == RESULT_OK), 1)
            << "round " << round << ": results " << started[0] << " and " << started[1];
        int winner = started[0] == RESULT_OK ? 0 : 1;
        EXPECT_EQ(sent[winner], RESULT_OK) << "round " << round;
        EXPECT_TRUE(testsupport::ReadFile(UserFolder(ed.number) + name) == content[winner])
            << "round " << round << ": the file is not client " << winner << "'s";
    }
}

TEST_F(CrossServer, TheQuotaHoldsAcrossServersUnderParallelStarts) {
    Account flo("flo");
    std::string cookie = NewSession(flo);
    ASSERT_FALSE(cookie.empty());
    // The folder holds all but 1 MiB of the quota: two 400 KiB uploads fit,
    // a third does not, whichever servers the nine starts reach.
    const int64_t room = 1 << 20;
    fs::create_directories(UserFolder(flo.number));
    {
        std::ofstream(UserFolder(flo.number) + "archive.zip");
        fs::resize_file(UserFolder(flo.number) + "archive.zip", kQuota - room);
    }
    const std::string piece = Pattern(400 * 1024, 7);
    constexpr int kStarts = 9;
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < kStarts; ++i) {
        peers.push_back(std::make_unique<Peer>(Server(1 + i % kServers), cookie));
        ASSERT_TRUE(peers.back()->Connect());
    }
    int results[kStarts];
    std::barrier gate(kStarts);
    std::vector<std::thread> starts;
    for (int i = 0; i < kStarts; ++i) {
        starts.emplace_back([&, i] {
            gate.arrive_and_wait();
            results[i] = StartUpload(*peers[i], "part" + std::to_string(i) + ".bin", piece);
        });
    }
    for (auto& t : starts) {
        t.join();
    }
    std::vector<int> won;
    for (int i = 0; i < kStarts; ++i) {
        if (results[i] == RESULT_OK) {
            won.push_back(i);
        } else {
            EXPECT_EQ(results[i], RESULT_QUOTA) << "start " << i;
        }
    }
    ASSERT_EQ(won.size(), 2u);
    // The winners finish, each through the servers its start did not reach.
    for (int i : won) {
        Peer other(Server(1 + (i + 1) % kServers), cookie);
        EXPECT_EQ(SendChunks({&other, peers[static_cast<std::size_t>(i)].get()},
                             "part" + std::to_string(i) + ".bin", piece),
                  RESULT_OK);
    }
    // Finished uploads count as files, and reserve nothing more.
    Peer s3(Server(3), cookie);
    EXPECT_EQ(StartUpload(s3, "more.bin", Pattern(300 * 1024, 8)), RESULT_QUOTA);
    EXPECT_EQ(StartUpload(s3, "less.bin", Pattern(150 * 1024, 9)), RESULT_OK);
}

// A server that cannot reach its database says the operation failed; it
// never tells a registered user that the account, the code or the session
// does not exist. The server is the cluster's program on the cluster's
// folders, its database setting pointing where nothing listens.
TEST_F(CrossServer, AServerThatCannotReachTheDatabaseAnswersFailure) {
    Account gil("gil");
    std::string cookie = NewSession(gil);
    ASSERT_FALSE(cookie.empty());
    // A pending registration too, whose code the cut-off server is asked to confirm.
    Peer reg(Server(1));
    ASSERT_EQ(reg.Result(CMD_REGISTER,
                         parcelwire::RegisterRequest{"hana", gil.digest, "hana@school.example"}),
              RESULT_OK);
    std::string code = CodeFor("hana@school.example");
    ASSERT_FALSE(code.empty());

    testsupport::TempDir own;
    std::string settings = testsupport::ReadFile(std::string(kDir) + "/Locale/ServerDB.ini");
    settings = std::regex_replace(settings, std::regex("port=[0-9]+"), "port=1");
    testsupport::WriteFile(own / "ServerDB.ini", settings);
    fs::create_directories(own / "log");
    setenv("TABULO_MAIL_CONFIG", (std::string(kDir) + "/Locale/Mailpost.ini").c_str(), 1);
    e2e::Child server({std::string(CLUSTER_BUILD) + "/apps/resource-server/resource-server",
                       "--home", kDir, "--listen", "127.0.0.1", "--port", "0", "--db-config",
                       own / "ServerDB.ini", "--log-dir", own / "log"});
    std::string out = server.WaitForOutput("listening on", 30);
    std::size_t at = out.find("127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << out;
    uint16_t cut = static_cast<uint16_t>(std::atoi(out.c_str() + at + 10));

    Peer p(cut, cookie);
    const std::string addressOf = "gil@school.example";
    struct Case {
        const char* what;
        std::function<int()> ask;
        int wrong;  // the answer that would mislead the client
    };
    const Case cases[] = {
        {"login",
         [&] {
             return p.Result(CMD_LOGIN, parcelwire::LoginRequest{"gil", gil.digest});
         },
         RESULT_LOGIN_UNKNOWN},
        {"find password",
         [&] {
             return p.Result(CMD_FIND_PASSWORD, parcelwire::FindPasswordRequest{"gil", addressOf});
         },
         RESULT_NAME_UNKNOWN},
        {"register a taken name",
         [&] {
             return p.Result(CMD_REGISTER,
                             parcelwire::RegisterRequest{"gil", gil.digest, "new@school.example"});
         },
         RESULT_OK},
        {"confirm a pending registration",
         [&] {
             return p.Result(CMD_VERIFY, parcelwire::VerifyRequest{"hana", code});
         },
         RESULT_NO_CODE},
        {"list Private", [&] { return p.Result(CMD_OPEN, parcelwire::PathRequest{"Private"}); },
         RESULT_NO_SESSION},
        {"start an upload", [&] { return StartUpload(p, "x.txt", "x"); }, RESULT_NO_SESSION},
        {"log out", [&] { return p.Result(CMD_QUIT, parcelwire::QuitRequest{"gil"}); },
         RESULT_NO_SESSION},
    };
    for (const Case& c : cases) {
        int r = c.ask();
        EXPECT_EQ(r, RESULT_FAILED) << c.what << " (" << r << ", not " << c.wrong << ")";
    }
    // What needs no database is served all the same.
    testsupport::WriteFile(std::string(kDir) + "/gallery/notes.txt", "gallery notes");
    std::optional<std::string> notes = Download(p, "Rootlist\\notes.txt");
    EXPECT_TRUE(notes && *notes == "gallery notes");
    // Nothing was lost: the session and the pending registration still hold.
    EXPECT_EQ(ListPrivate(Server(2), cookie), RESULT_OK);
    Peer confirm(Server(3));
    EXPECT_EQ(confirm.Result(CMD_VERIFY, parcelwire::VerifyRequest{"hana", code}), RESULT_OK);
}

// Last, as it restarts a database node: node 1 (the one the servers write
// through) is killed and started again while clients work through the
// balancer. Every operation that was answered as done is still there
// afterwards, through every node, and the service never stops answering.
TEST_F(CrossServer, ADatabaseNodeKilledUnderLoadLosesNoCompletedOperation) {
    Account up("uploader"), in("visitor");
    std::string cookie = NewSession(up);
    ASSERT_FALSE(cookie.empty());
    ASSERT_NE(Register(in, Server(2), Server(3)), 0u);

    std::atomic<bool> stop{false};
    std::atomic<int> silent{0};
    std::mutex lock;
    std::map<std::string, std::string> uploaded;  // name → content, answered complete
    std::vector<std::string> confirmed;           // accounts whose confirmation was answered
    std::string lastCookie;                       // the visitor's newest session
    std::atomic<int> okDuringOutage{0};
    std::atomic<bool> outage{false};
    auto noteSilence = [&](int result) {
        if (result == -1) {
            ++silent;
        }
        if (result == RESULT_OK && outage) {
            ++okDuringOutage;
        }
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < 2; ++w) {  // uploads of three chunks each
        workers.emplace_back([&, w] {
            Peer p(Balancer(), cookie);
            for (int i = 0; !stop; ++i) {
                std::string name = "load" + std::to_string(w) + "_" + std::to_string(i) + ".bin";
                std::string content = Pattern(50000, static_cast<unsigned>(w * 1000 + i));
                int r = StartUpload(p, name, content);
                noteSilence(r);
                if (r == RESULT_OK) {
                    r = SendChunks({&p}, name, content);
                    noteSilence(r);
                    if (r == RESULT_OK) {
                        std::lock_guard g(lock);
                        uploaded[name] = content;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    workers.emplace_back([&] {  // logins, five a second
        for (int i = 0; !stop; ++i) {
            int r = -1;
            std::string c = Login(in, Balancer(), &r);
            noteSilence(r);
            if (!c.empty()) {
                std::lock_guard g(lock);
                lastCookie = c;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    workers.emplace_back([&] {  // registrations confirmed
        Peer p(Balancer());
        for (int i = 0; !stop; ++i) {
            Account a("load" + std::to_string(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            int r = p.Result(CMD_REGISTER, parcelwire::RegisterRequest{a.name, a.digest, a.email});
            noteSilence(r);
            if (r != RESULT_OK) {
                continue;
            }
            std::string code = CodeFor(a.email);
            r = p.Result(CMD_VERIFY, parcelwire::VerifyRequest{a.name, code});
            noteSilence(r);
            if (r == RESULT_OK) {
                std::lock_guard g(lock);
                confirmed.push_back(a.name);
            }
        }
    });

    auto pause = std::chrono::milliseconds(Long() ? 8000 : 2000);
    std::this_thread::sleep_for(pause);
    e2e::Finished killed = Script({"kill-database", kDir, "1"});
    outage = true;
    // The servers move to a live node once HAProxy's check has seen node 1
    // go, and the two others go on once they have given up on it: some
    // seconds. Node 1 stays down until then, and a while longer.
    auto killedAt = Clock::now();
    while (okDuringOutage == 0 && Clock::now() - killedAt < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    double recovery = std::chrono::duration<double>(Clock::now() - killedAt).count();
    std::this_thread::sleep_for(pause);
    outage = false;
    e2e::Finished started = Script({"start-database", kDir, "1"});
    std::this_thread::sleep_for(pause);
    stop = true;
    for (auto& t : workers) {
        t.join();
    }
    ASSERT_EQ(killed.status, 0) << killed.err;
    ASSERT_EQ(started.status, 0) << started.err;

    EXPECT_EQ(silent.load(), 0) << "requests went unanswered";
    EXPECT_GT(okDuringOutage.load(), 0) << "nothing succeeded in the 30 s node 1 was down";
    std::printf("first operation done %.1f s after node 1 was killed\n", recovery);
    ASSERT_GT(uploaded.size(), 3u);
    ASSERT_GT(confirmed.size(), 3u);
    for (const auto& [name, content] : uploaded) {
        EXPECT_TRUE(testsupport::ReadFile(UserFolder(up.number) + name) == content) << name;
    }
    for (int k = 1; k <= kNodes; ++k) {
        e2e::Finished rows = Sql(k, "SELECT UserName FROM USERINFO WHERE UserName LIKE 'load%'");
        ASSERT_EQ(rows.status, 0) << rows.err;
        for (const std::string& name : confirmed) {
            EXPECT_NE(rows.out.find(name + "\n"), std::string::npos)
                << name << " is missing through node " << k;
        }
    }
    // And the service answers as before: the newest session holds on every
    // server, and a confirmed account logs in.
    ASSERT_FALSE(lastCookie.empty());
    for (int k = 1; k <= kServers; ++k) {
        EXPECT_EQ(ListPrivate(Server(k), lastCookie), RESULT_OK) << "server " << k;
    }
    EXPECT_FALSE(Login(Account(confirmed.back()), Balancer()).empty());
}

}  // namespace
