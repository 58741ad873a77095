// The shared state against a real three-node Galera cluster (started by
// scripts/cluster.sh for this test), written through different nodes at once.
//
// TABULO_CLUSTER_LONG=1 makes the load phases longer.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "depot/SharedState.h"
#include "testsupport/process.h"

namespace {

using depot::SharedSession;
using depot::SharedState;
using depot::SharedStatus;

// Writes sessions, pending entries, uploads and failed-check counts through one database node and
// reads them through another, expecting the result to hold as soon as the write returns. The
// fixture starts the cluster once for the whole suite, and each test opens SharedState objects on
// the nodes it needs. Rows outlive the test that wrote them, so the tests keep to user numbers of
// their own. Where a test needs a view that does not depend on SharedState, it runs the mariadb
// client on a node's socket.
constexpr int kNodes = 3;

// Unset, empty or starting with '0' means the short run; other values, even "no", mean the long
// one.
bool Long() {
    const char* v = std::getenv("TABULO_CLUSTER_LONG");
    return v != nullptr && *v != '\0' && *v != '0';
}

// The helpers are static because the suite's set-up and tear-down, which run without a test
// object, need them too.
class Cluster : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Tear-down stops the servers but leaves their directory, so data of an earlier run is
        // cleared here. Several tests count on an empty database, such as the one that expects the
        // first registration number exactly.
        std::filesystem::remove_all(kDir);
        e2e::Finished f = Script({"start", kDir, "0"});
        ASSERT_EQ(f.status, 0) << f.out << f.err;
        // The script must report each node at the very path Socket builds, so a change of layout
        // on either side stops the suite here and not in some later connection.
        for (int k = 1; k <= kNodes; ++k) {
            ASSERT_NE(f.out.find("database " + std::to_string(k) + " " + Socket(k)),
                      std::string::npos)
                << f.out;
        }
        ASSERT_NE(f.out.find("\nready\n"), std::string::npos) << f.out;
    }
    static void TearDownTestSuite() { Script({"stop", kDir}); }

    // Taken by value because the script's path is put in front: {"stop", kDir} becomes script,
    // "stop", kDir.
    static e2e::Finished Script(std::vector<std::string> args) {
        args.insert(args.begin(), CLUSTER_SCRIPT);
        return e2e::Run(args);
    }
    static std::string Socket(int k) {
        return std::string(kDir) + "/db/" + std::to_string(k) + "/mysqld.sock";
    }
    // Connects as root over the node's own socket, which is what ties a SharedState to one
    // particular node.
    static depot::DatabaseSettings Node(int k) {
        depot::DatabaseSettings s;
        s.user = "root";
        s.database = "resources";
        s.socket = Socket(k);
        return s;
    }
    // Each call makes a new object, so two calls for the same node share nothing in this process
    // but the database.
    static std::unique_ptr<SharedState> Through(int k) {
        return std::make_unique<SharedState>(Node(k));
    }

    // This directory is deleted with all its contents when the suite starts, so it must hold
    // nothing else.
    static constexpr const char* kDir = CLUSTER_TEST_DIR;
};

// ---------------------------------------------------------------------------

TEST_F(Cluster, SessionsEndEverywhereAtOnce) {
    auto n1 = Through(1), n2 = Through(2), n3 = Through(3);
    SharedSession s;
    ASSERT_EQ(n1->CreateSession(190001, "ana", "abcdef190001"), SharedStatus::kOk);
    for (auto* node : {n1.get(), n2.get(), n3.get()}) {
        ASSERT_EQ(node->FindSession("abcdef190001", s), SharedStatus::kOk);
        EXPECT_EQ(s.user, 190001);
        EXPECT_EQ(s.userName, "ana");
        EXPECT_EQ(node->FindSession("ana", "abcdef190001", s), SharedStatus::kOk);
        // The trailing space matters: many SQL collations ignore it when comparing, and "ana "
        // would then pass for "ana".
        EXPECT_EQ(node->FindSession("ana ", "abcdef190001", s), SharedStatus::kNotFound);
        EXPECT_EQ(node->FindSession("bob", "abcdef190001", s), SharedStatus::kNotFound);
    }
    // A new login through node 2 ends the session begun on node 1.
    ASSERT_EQ(n2->CreateSession(190001, "ana", "ghijkl190001"), SharedStatus::kOk);
    // The old cookie is asked for on the node that created it and on one that took part in neither
    // login, so both must have learned of the new login.
    EXPECT_EQ(n1->FindSession("abcdef190001", s), SharedStatus::kNotFound);
    EXPECT_EQ(n3->FindSession("abcdef190001", s), SharedStatus::kNotFound);
    EXPECT_EQ(n3->FindSession("ghijkl190001", s), SharedStatus::kOk);

    // Logout on node 1, looked for on nodes 2 and 3 the moment it returns,
    // many times over: never still there.
    int rounds = Long() ? 500 : 60;
    for (int i = 0; i < rounds; ++i) {
        // A fresh cookie for each round, such as "r100007190002" for round 7, so a lookup cannot
        // match a row of an earlier round.
        std::string cookie = "r" + std::to_string(100000 + i) + "190002";
        ASSERT_EQ(n1->CreateSession(190002, "cyd", cookie), SharedStatus::kOk);
        ASSERT_EQ(n2->FindSession(cookie, s), SharedStatus::kOk) << "round " << i;
        ASSERT_EQ(n1->EndSession(190002), SharedStatus::kOk);
        // There is no sleep or retry here on purpose. A Galera node can accept a write before it
        // has applied it, so a plain read on another node could still see the row; the lookup has
        // to wait for that.
        ASSERT_EQ(n2->FindSession(cookie, s), SharedStatus::kNotFound) << "round " << i;
        ASSERT_EQ(n3->FindSession(cookie, s), SharedStatus::kNotFound) << "round " << i;
    }
    EXPECT_EQ(n3->EndSession(190002), SharedStatus::kOk);  // none left: still fine
}

TEST_F(Cluster, RegistrationsGetDistinctNumbersAndExpire) {
    auto n1 = Through(1), n2 = Through(2), n3 = Through(3);
    using depot::PendingEntry;
    using depot::PendingKind;
    // The number goes in as 0 and is filled in by AddRegistration. On the empty table the first
    // entry gets the 187906 passed as the lowest number, and the next one, though added through
    // another node, gets 187907.
    PendingEntry ana{0, "ana", "$argon2id$x", "ana@school.example", "AAAAAA"};
    ASSERT_EQ(n1->AddRegistration(ana, 187906, 3600), SharedStatus::kOk);
    EXPECT_EQ(ana.number, 187906);
    PendingEntry ben{0, "ben", "$argon2id$y", "ben@school.example", "BBBBBB"};
    ASSERT_EQ(n2->AddRegistration(ben, 187906, 3600), SharedStatus::kOk);
    EXPECT_EQ(ben.number, 187907);
    // Registering the name again through another node keeps its number; only
    // the new code confirms.
    PendingEntry again{0, "ana", "$argon2id$z", "ana@home.example", "CCCCCC"};
    ASSERT_EQ(n3->AddRegistration(again, 187906, 3600), SharedStatus::kOk);
    EXPECT_EQ(again.number, 187906);
    PendingEntry found;
    EXPECT_EQ(n1->FindPending(PendingKind::kRegistration, "ana", "AAAAAA", found),
              SharedStatus::kNotFound);
    ASSERT_EQ(n2->FindPending(PendingKind::kRegistration, "ana", "CCCCCC", found),
              SharedStatus::kOk);
    EXPECT_EQ(found.number, 187906);
    // Only the number survives the second registration; the secret and the address are those of
    // the later entry.
    EXPECT_EQ(found.secret, "$argon2id$z");
    EXPECT_EQ(found.email, "ana@home.example");
    // A change of address is a table of its own: the same name and code
    // there do not confirm a registration.
    ASSERT_EQ(n1->AddChange({187950, "dan", "", "dan@new.example", "DDDDDD"}, 3600),
              SharedStatus::kOk);
    EXPECT_EQ(n3->FindPending(PendingKind::kRegistration, "dan", "DDDDDD", found),
              SharedStatus::kNotFound);
    ASSERT_EQ(n3->FindPending(PendingKind::kChange, "dan", "DDDDDD", found), SharedStatus::kOk);
    EXPECT_EQ(found.email, "dan@new.example");
    // Removal goes by number, not by name and code, and has to show on another node at once.
    ASSERT_EQ(n2->RemovePending(PendingKind::kChange, 187950), SharedStatus::kOk);
    EXPECT_EQ(n1->FindPending(PendingKind::kChange, "dan", "DDDDDD", found),
              SharedStatus::kNotFound);

    // Many names registered at once through all three nodes: every one gets
    // a number of its own, above those already handed out.
    int perNode = Long() ? 60 : 15;
    std::mutex lock;
    // Keyed by number, so a number handed out twice makes emplace fail and the message can name
    // both holders.
    std::map<int32_t, std::string> numbers;
    std::atomic<int> unavailable{0};
    std::vector<std::thread> threads;
    for (int k = 1; k <= kNodes; ++k) {
        threads.emplace_back([&, k] {
            // Each thread opens its own object, so the numbers can be kept apart only by the
            // database and not by a lock within one SharedState.
            auto node = Through(k);
            for (int i = 0; i < perNode; ++i) {
                PendingEntry e{0, "n" + std::to_string(k) + "_" + std::to_string(i), "h",
                               "x@y.example", "EEEEEE"};
                SharedStatus st = node->AddRegistration(e, 187906, 3600);
                // Being unavailable is an allowed answer under this load, but it is counted so
                // that the total below still has to add up.
                if (st == SharedStatus::kUnavailable) {
                    ++unavailable;
                    continue;
                }
                // A failed ASSERT leaves only this thread's function. The names it did not reach
                // are then missing from the total as well.
                ASSERT_EQ(st, SharedStatus::kOk);
                // The lock covers the message too, since it reads the same map.
                std::lock_guard g(lock);
                EXPECT_TRUE(numbers.emplace(e.number, e.userName).second)
                    << e.userName << " got " << e.number << ", already " << numbers[e.number]
                    << "'s";
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Each name ended in one of the two counts: 3 nodes with 15 names give 45, or 180 in the long
    // run.
    EXPECT_EQ(numbers.size() + unavailable, static_cast<std::size_t>(kNodes * perNode));
    // Without this a cluster that refused every registration would pass the sum above.
    EXPECT_GT(numbers.size(), 0u);
    // The map is sorted, so its first key is the lowest number given; above 187907 means that
    // neither ana's nor ben's was used again.
    EXPECT_GT(numbers.begin()->first, 187907);

    // Expiry: a short-lived entry stops confirming, and the purge removes it.
    PendingEntry brief{0, "eve", "h", "eve@x.example", "FFFFFF"};
    // This entry lives one second. The lookup through node 2 has to come within that second, and
    // the sleep of 1300 ms then goes past it.
    ASSERT_EQ(n1->AddRegistration(brief, 187906, 1), SharedStatus::kOk);
    ASSERT_EQ(n2->FindPending(PendingKind::kRegistration, "eve", "FFFFFF", found),
              SharedStatus::kOk);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(n3->FindPending(PendingKind::kRegistration, "eve", "FFFFFF", found),
              SharedStatus::kNotFound);
    long removed = 0;
    ASSERT_EQ(n2->PurgeExpired(removed), SharedStatus::kOk);
    // The other registrations were given 3600 seconds, so eve's is the only one due.
    EXPECT_EQ(removed, 1);
}

TEST_F(Cluster, TwoNodesStartingOneTargetExactlyOneWins) {
    auto n1 = Through(1), n2 = Through(2), n3 = Through(3);
    ASSERT_EQ(n1->CreateSession(190101, "fay", "aaaaaa190101"), SharedStatus::kOk);
    ASSERT_EQ(n1->CreateSession(190102, "gus", "bbbbbb190102"), SharedStatus::kOk);
    int rounds = Long() ? 100 : 20;
    for (int round = 0; round < rounds; ++round) {
        std::string target = "shared/report" + std::to_string(round) + ".doc";
        SharedStatus a{}, b{};
        int64_t ga = 0, gb = 0;
        // Holds both threads until the second arrives. Without it the first start could be over
        // before the other thread exists, and nothing would race.
        std::barrier gate(2);
        std::thread ta([&] {
            gate.arrive_and_wait();
            // The last four values are 0, 0, 0 and 600. The quota is among the zeros, and a quota
            // of 0 does not refuse these 50000 bytes. Each thread writes only its own result,
            // which is read after the join, so no lock is needed.
            a = n1->StartUpload({target, 190101, "aaaaaa190101", 50000, 0, 0, 0, 600}, ga);
        });
        std::thread tb([&] {
            gate.arrive_and_wait();
            b = n2->StartUpload({target, 190102, "bbbbbb190102", 60000, 0, 0, 0, 600}, gb);
        });
        ta.join();
        tb.join();
        // Two kOk would mean two owners and two kBusy a target nobody gets. An unavailable node
        // also ends the test, as the checks below need a winner.
        ASSERT_TRUE((a == SharedStatus::kOk && b == SharedStatus::kBusy) ||
                    (a == SharedStatus::kBusy && b == SharedStatus::kOk))
            << "round " << round << ": " << depot::ToString(a) << ", " << depot::ToString(b);
        // Only the winner moves the offset, and only from where it is.
        bool aWon = a == SharedStatus::kOk;
        const char* winner = aWon ? "aaaaaa190101" : "bbbbbb190102";
        const char* loser = aWon ? "bbbbbb190102" : "aaaaaa190101";
        EXPECT_EQ(n3->AdvanceUpload(target, loser, 0, 20480), SharedStatus::kNotFound);
        // The right owner but the wrong place: the offset is still 0, not 20480.
        EXPECT_EQ(n3->AdvanceUpload(target, winner, 20480, 20480), SharedStatus::kNotFound);
        EXPECT_EQ(n3->AdvanceUpload(target, winner, 0, 20480), SharedStatus::kOk);
        // The chunk just accepted, sent again through another node. The offset has moved to 20480,
        // so a repeat is refused and not counted twice.
        EXPECT_EQ(n1->AdvanceUpload(target, winner, 0, 20480), SharedStatus::kNotFound);
        depot::UploadRow row;
        ASSERT_EQ(n2->FindUpload(target, winner, row), SharedStatus::kOk);
        EXPECT_TRUE(row.mine);
        EXPECT_EQ(row.received, 20480);
        // The two starts announce different sizes so that the row shows whose request it came
        // from.
        EXPECT_EQ(row.announced, aWon ? 50000 : 60000);
        EXPECT_EQ(row.generation, aWon ? ga : gb);
        EXPECT_EQ(n1->FinishUpload(target, loser), SharedStatus::kNotFound);
        // Only 20480 bytes have been counted by now, yet finishing succeeds: FinishUpload does not
        // insist that all announced bytes arrived, so a caller has to know that itself.
        EXPECT_EQ(n1->FinishUpload(target, winner), SharedStatus::kOk);
    }

    // An upload whose session ended belongs to nobody: the next start takes
    // it over, and the old owner's chunks are refused from then on.
    int64_t g1 = 0, g2 = 0;
    ASSERT_EQ(n1->StartUpload({"shared/t.doc", 190101, "aaaaaa190101", 50000, 0, 0, 0, 600}, g1),
              SharedStatus::kOk);
    ASSERT_EQ(n2->StartUpload({"shared/t.doc", 190102, "bbbbbb190102", 50000, 0, 0, 0, 600}, g2),
              SharedStatus::kBusy);
    ASSERT_EQ(n3->CreateSession(190101, "fay", "cccccc190101"), SharedStatus::kOk);  // new login
    // Refused before anyone has taken the target over; the ended session is reason enough.
    EXPECT_EQ(n1->AdvanceUpload("shared/t.doc", "aaaaaa190101", 0, 100), SharedStatus::kNotFound);
    ASSERT_EQ(n2->StartUpload({"shared/t.doc", 190101, "cccccc190101", 50000, 0, 0, 0, 600}, g2),
              SharedStatus::kOk);
    // The generation tells two holders of one target apart, so a takeover must not hand out the
    // old value again.
    EXPECT_NE(g1, g2);
    // The same session resuming (its server died) takes it again at once,
    // with a new generation: chunks of the old one are refused.
    int64_t g3 = 0;
    ASSERT_EQ(n3->StartUpload({"shared/t.doc", 190101, "cccccc190101", 50000, 0, 0, 0, 600}, g3),
              SharedStatus::kOk);
    // The cookie and offset are right here and only the generation is old. The calls above leave
    // this argument out, and a caller that does so is not protected from an earlier run of the
    // same session.
    EXPECT_EQ(n1->AdvanceUpload("shared/t.doc", "cccccc190101", 0, 100, g2),
              SharedStatus::kNotFound);
    EXPECT_EQ(n1->AdvanceUpload("shared/t.doc", "cccccc190101", 0, 100, g3), SharedStatus::kOk);
    // Logged out mid-way: no more chunks.
    ASSERT_EQ(n2->EndSession(190101), SharedStatus::kOk);
    // Offset 100 is where the accepted chunk ended, so the logout alone explains the refusal.
    EXPECT_EQ(n3->AdvanceUpload("shared/t.doc", "cccccc190101", 100, 100), SharedStatus::kNotFound);
}

TEST_F(Cluster, QuotaHoldsUnderParallelStartsOnAllNodes) {
    // 100 MiB. With 10 MiB in the folder, three uploads of 30 MiB come to exactly 100 MiB, so a
    // total equal to the quota must still be accepted; a fourth would make 130.
    constexpr int64_t kQuota = 104857600;
    constexpr int64_t kSize = 31457280;
    ASSERT_EQ(Through(1)->CreateSession(190201, "hal", "dddddd190201"), SharedStatus::kOk);
    int perNode = Long() ? 8 : 3;
    int rounds = Long() ? 10 : 3;
    for (int round = 0; round < rounds; ++round) {
        std::atomic<int> ok{0}, over{0}, unavailable{0};
        std::vector<std::thread> threads;
        // The count must match the number of threads started below, 9 or 24, or they would wait
        // here for ever.
        std::barrier gate(kNodes * perNode);
        // The threads of one node share its object (and its connections).
        std::vector<std::unique_ptr<SharedState>> nodes;
        for (int k = 1; k <= kNodes; ++k) {
            nodes.push_back(Through(k));
        }
        for (int k = 1; k <= kNodes; ++k) {
            for (int i = 0; i < perNode; ++i) {
                threads.emplace_back([&, k, i] {
                    // Nodes are numbered from 1, the vector from 0.
                    SharedState* node = nodes[k - 1].get();
                    int64_t g = 0;
                    // Each thread has a target of its own, such as "190201/r0_2_1", so that no
                    // start is refused as busy and only the quota decides.
                    std::string target = "190201/r" + std::to_string(round) + "_" +
                                         std::to_string(k) + "_" + std::to_string(i);
                    gate.arrive_and_wait();
                    // 10 MiB already in the folder: three 30 MiB uploads fit.
                    switch (node->StartUpload(
                        {target, 190201, "dddddd190201", kSize, 0, 10485760, kQuota, 600}, g)) {
                        case SharedStatus::kOk:
                            ++ok;
                            break;
                        case SharedStatus::kOverQuota:
                            ++over;
                            break;
                        case SharedStatus::kUnavailable:
                            ++unavailable;
                            break;
                        default:
                            ADD_FAILURE() << "unexpected answer";
                    }
                });
            }
        }
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_LE(ok.load(), 3) << "round " << round;
        // Not exactly three, because a start may also end as unavailable.
        EXPECT_GE(ok.load(), 1) << "round " << round;
        EXPECT_EQ(ok + over + unavailable, kNodes * perNode);
        // What the table holds agrees: never more reserved than fits.
        e2e::Finished sum = e2e::Run(
            {"/usr/bin/mariadb", "--no-defaults", "-S", Socket(2), "-uroot", "-N", "-B",
             "resources", "-e",
             "SELECT COALESCE(SUM(Announced - Received), 0) FROM UPLOADS WHERE Id_P = 190201"});
        ASSERT_EQ(sum.status, 0) << sum.err;
        // The sum is what the accepted uploads have yet to send. With three of them it is
        // 94371840, and adding 10485760 gives exactly 104857600.
        EXPECT_LE(std::stoll(sum.out) + 10485760, kQuota) << "round " << round;
        e2e::Finished clear =
            e2e::Run({"/usr/bin/mariadb", "--no-defaults", "-S", Socket(3), "-uroot", "resources",
                      "-e", "DELETE FROM UPLOADS WHERE Id_P = 190201"});
        // The rows must be gone before the next round; three left over would fill the quota, and
        // no start could succeed.
        ASSERT_EQ(clear.status, 0) << clear.err;
    }
    // A 30 MiB start into a folder of 80 MiB does not fit; one of 20 MiB does.
    auto n1 = Through(1);
    int64_t g = 0;
    // 80 + 30 = 110 MiB is over the quota, while the 80 + 20 of the next start meets it exactly.
    EXPECT_EQ(
        n1->StartUpload({"190201/big", 190201, "dddddd190201", kSize, 0, 83886080, kQuota, 600}, g),
        SharedStatus::kOverQuota);
    EXPECT_EQ(n1->StartUpload(
                  {"190201/fits", 190201, "dddddd190201", 20971520, 0, 83886080, kQuota, 600}, g),
              SharedStatus::kOk);
    // Uploads of an ended session reserve nothing.
    ASSERT_EQ(n1->EndSession(190201), SharedStatus::kOk);
    ASSERT_EQ(n1->CreateSession(190201, "hal", "eeeeee190201"), SharedStatus::kOk);
    // The 20 MiB of "190201/fits" were never finished. If they still counted, this start would
    // come to 120 MiB and be refused.
    EXPECT_EQ(n1->StartUpload(
                  {"190201/next", 190201, "eeeeee190201", 20971520, 0, 83886080, kQuota, 600}, g),
              SharedStatus::kOk);
}

TEST_F(Cluster, FailedChecksAreCountedAcrossNodes) {
    std::vector<std::unique_ptr<SharedState>> nodes;
    for (int k = 1; k <= kNodes; ++k) {
        nodes.push_back(Through(k));
        nodes.back()->SetCheckLimits(3, 2);  // a burst of 3, refilled at 2 a second
    }
    const std::string address = "10.1.2.3";
    EXPECT_TRUE(nodes[0]->AllowCheck(address).allowed);
    // One failure through each node empties the burst of 3. No node saw more than one, so a
    // refusal proves that the count is shared. The checks that follow must come within half a
    // second, before a token is refilled.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(nodes[i]->RecordFailedCheck(address), SharedStatus::kOk);
    }
    int firsts = 0;
    for (auto& n : nodes) {
        depot::CheckAllowance a = n->AllowCheck(address);
        ASSERT_EQ(a.status, SharedStatus::kOk);
        EXPECT_FALSE(a.allowed);
        firsts += a.firstRefusal ? 1 : 0;
    }
    EXPECT_EQ(firsts, 1);  // one log line for the burst, whichever node
    EXPECT_TRUE(nodes[1]->AllowCheck("10.9.9.9").allowed);  // others are not affected
    // 600 ms at 2 a second gives 1.2 tokens: enough for one check, and after the failure recorded
    // next the 0.2 left is not.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(nodes[2]->AllowCheck(address).allowed);  // one token back
    ASSERT_EQ(nodes[2]->RecordFailedCheck(address), SharedStatus::kOk);
    EXPECT_FALSE(nodes[0]->AllowCheck(address).allowed);
    // Once full again the bucket is pruned and a new burst is logged anew.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    // The bucket is full by now: 1600 ms bring 3.2 tokens, more than the burst of 3.
    ASSERT_EQ(nodes[0]->PruneChecks(), SharedStatus::kOk);
    e2e::Finished rows = e2e::Run({"/usr/bin/mariadb", "--no-defaults", "-S", Socket(3), "-uroot",
                                   "-N", "-B", "resources", "-e",
                                   "SELECT COUNT(*) FROM CHECK_LIMITS WHERE Address = '10.1.2.3'"});
    ASSERT_EQ(rows.status, 0) << rows.err;
    EXPECT_EQ(std::stoi(rows.out), 0);

    // The check and the session in one read: a session made on one node is
    // found through another while the address may check, and not once its
    // burst is used up, whichever node counted the failures.
    ASSERT_EQ(nodes[0]->CreateSession(190301, "ida", "ffffff190301"), SharedStatus::kOk);
    const std::string name = "ida", other = "eva";
    SharedSession found;
    depot::CheckAllowance allowance;
    EXPECT_EQ(nodes[1]->CheckSession(address, "ffffff190301", nullptr, found, allowance),
              SharedStatus::kOk);
    EXPECT_EQ(found.user, 190301);
    EXPECT_TRUE(allowance.allowed);
    // The name is passed by pointer: nullptr looks the session up by cookie alone, while a name
    // must match as well.
    EXPECT_EQ(nodes[2]->CheckSession(address, "ffffff190301", &name, found, allowance),
              SharedStatus::kOk);
    EXPECT_EQ(nodes[2]->CheckSession(address, "ffffff190301", &other, found, allowance),
              SharedStatus::kNotFound);
    // The address may still check, so kNotFound here is about the session. The allowance is what
    // tells this apart from a refusal.
    EXPECT_TRUE(allowance.allowed);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(nodes[i]->RecordFailedCheck(address), SharedStatus::kOk);
    }
    firsts = 0;
    for (auto& n : nodes) {
        // The session still exists, but a refused address gets the same kNotFound as for a wrong
        // cookie; only the allowance shows why.
        EXPECT_EQ(n->CheckSession(address, "ffffff190301", nullptr, found, allowance),
                  SharedStatus::kNotFound);
        EXPECT_FALSE(allowance.allowed);
        firsts += allowance.firstRefusal ? 1 : 0;
    }
    EXPECT_EQ(firsts, 1);
}

TEST_F(Cluster, UnreachableDatabaseIsNeverNotFound) {
    depot::DatabaseSettings nowhere = Node(1);
    // No server listens at this path, so a connection cannot be made.
    nowhere.socket = std::string(kDir) + "/no-such.sock";
    SharedState state(nowhere);
    state.SetAttempts(2);
    SharedSession s;
    depot::PendingEntry p;
    depot::UploadRow u;
    int64_t g = 0;
    // To a caller kNotFound means that the session has ended, while kUnavailable says nothing
    // about it. Mixing them up would log people out whenever the database is away.
    EXPECT_EQ(state.FindSession("abcdef190001", s), SharedStatus::kUnavailable);
    EXPECT_EQ(state.FindSession("ana", "abcdef190001", s), SharedStatus::kUnavailable);
    depot::CheckAllowance allowance;
    EXPECT_EQ(state.CheckSession("10.0.0.1", "abcdef190001", nullptr, s, allowance),
              SharedStatus::kUnavailable);
    EXPECT_FALSE(allowance.allowed);
    EXPECT_EQ(state.CreateSession(1, "x", "y"), SharedStatus::kUnavailable);
    EXPECT_EQ(state.FindPending(depot::PendingKind::kRegistration, "a", "b", p),
              SharedStatus::kUnavailable);
    EXPECT_EQ(state.FindUpload("t", "c", u), SharedStatus::kUnavailable);
    EXPECT_EQ(state.AdvanceUpload("t", "c", 0, 1), SharedStatus::kUnavailable);
    EXPECT_EQ(state.StartUpload({"t", 1, "c", 1, 0, 0, 0, 600}, g), SharedStatus::kUnavailable);
    depot::CheckAllowance a = state.AllowCheck("1.2.3.4");
    EXPECT_EQ(a.status, SharedStatus::kUnavailable);
    EXPECT_FALSE(a.allowed);  // no check while it cannot be counted
}

// The schema is also the upgrade path: applied again to a database in use
// (here through another node), it adds nothing twice and keeps every row.
TEST_F(Cluster, SchemaAppliesAgainOverRowsInUse) {
    auto n1 = Through(1);
    ASSERT_EQ(n1->CreateSession(190400, "jo", "gggggg190400"), SharedStatus::kOk);
    // The setting makes a read wait until this node has applied the writes that came before it in
    // the cluster. It is needed because the statements below go to different nodes in turn.
    auto sql = [](int k, const std::string& statement) {
        return e2e::Run({"/usr/bin/mariadb", "--no-defaults", "-S", Socket(k), "-uroot", "-N", "-B",
                         "resources", "-e", "SET SESSION wsrep_sync_wait = 1; " + statement});
    };
    ASSERT_EQ(sql(1,
                  "INSERT INTO USERINFO (Id_P, UserName, UserPassword, PhoneNum) VALUES "
                  "(190400, 'jo', 'h', 'jo@x.example')")
                  .status,
              0);
    // The shell is there for the "<" that feeds the schema to the client. USERINFO_SQL must be a
    // string literal, as it is joined to its neighbours at compile time.
    e2e::Finished again = e2e::Run({"/bin/sh", "-c",
                                    "/usr/bin/mariadb --no-defaults -S '" + Socket(3) +
                                        "' -uroot resources < '" USERINFO_SQL "'"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(sql(2, "SELECT UserName FROM USERINFO WHERE Id_P = 190400").out, "jo\n");
    SharedSession s;
    EXPECT_EQ(Through(2)->FindSession("gggggg190400", s), SharedStatus::kOk);
    // An exact count, so a table added to the schema has to be added to this number too.
    EXPECT_EQ(sql(1,
                  "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                  "'resources'")
                  .out,
              "6\n");
}

// Last: a node is killed and restarted while all three take writes.
TEST_F(Cluster, NodeKilledUnderLoadLosesNoCommittedOperation) {
    auto seed = Through(1);
    ASSERT_EQ(seed->CreateSession(190300, "ida", "ffffff190300"), SharedStatus::kOk);
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::set<int32_t> committed;
    std::atomic<int> unavailable{0}, wrongNotFound{0};
    std::vector<std::thread> writers;
    for (int k = 1; k <= kNodes; ++k) {
        writers.emplace_back([&, k] {
            auto node = Through(k);
            node->SetAttempts(3);
            for (int i = 0; !stop; ++i) {
                // Each writer has a range of its own, from 220000, 240000 and 260000. They stay
                // apart for 20000 rounds, which take at least 40 seconds at 2 ms each. All lie
                // above 200000, which is how the query below picks them out.
                int32_t user = 200000 + k * 20000 + i;
                std::string cookie = "load" + std::to_string(k) + "x" + std::to_string(user);
                SharedStatus st = node->CreateSession(user, "u", cookie);
                if (st == SharedStatus::kOk) {
                    std::lock_guard g(lock);
                    // Only an operation that answered kOk is held to account. One that answered
                    // otherwise may or may not have left a row, so extra rows are not an error
                    // below.
                    committed.insert(user);
                } else {
                    ++unavailable;
                }
                // A session known to exist is found or the node says it is
                // unavailable, never "not found".
                SharedSession s;
                if (node->FindSession("ffffff190300", s) == SharedStatus::kNotFound) {
                    ++wrongNotFound;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    auto pause = std::chrono::milliseconds(Long() ? 5000 : 800);
    std::this_thread::sleep_for(pause);
    e2e::Finished killed = Script({"kill-database", kDir, "3"});
    e2e::Finished started;
    // A failed kill is not asserted yet: leaving the test now would destroy running threads, which
    // ends the whole program. The restart is skipped and the writers are still stopped and joined.
    if (killed.status == 0) {
        std::this_thread::sleep_for(pause);
        started = Script({"start-database", kDir, "3"});
        std::this_thread::sleep_for(pause);
    }
    stop = true;
    for (auto& t : writers) {
        t.join();
    }
    ASSERT_EQ(killed.status, 0) << killed.err;
    ASSERT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(wrongNotFound.load(), 0);
    EXPECT_GT(unavailable.load(), 0);  // node 3's writers saw it go
    // Guards against a run in which so little was written that finding it all would prove nothing.
    ASSERT_GT(committed.size(), 50u);
    // Every operation that answered kOk is there, through every node.
    for (int k = 1; k <= kNodes; ++k) {
        e2e::Finished rows = e2e::Run({"/usr/bin/mariadb", "--no-defaults", "-S", Socket(k),
                                       "-uroot", "-N", "-B", "resources", "-e",
                                       "SET SESSION wsrep_sync_wait = 1; SELECT Id_P FROM "
                                       "SESSIONS WHERE Id_P >= 200000"});
        ASSERT_EQ(rows.status, 0) << rows.err;
        std::set<int32_t> present;
        std::size_t at = 0;
        // One number per line: for "220000\n220001\n" the first pass reads from 0 to the newline
        // at 6 and goes on at 7. A last line without a newline ends the loop as well.
        while (at < rows.out.size()) {
            std::size_t end = rows.out.find('\n', at);
            present.insert(std::stoi(rows.out.substr(at, end - at)));
            at = end == std::string::npos ? rows.out.size() : end + 1;
        }
        std::size_t missing = 0;
        for (int32_t user : committed) {
            missing += present.count(user) == 0 ? 1 : 0;
        }
        // Node 3 is asked too, so it must have caught up on what was committed while it was down.
        EXPECT_EQ(missing, 0u) << "through node " << k;
    }
}

}  // namespace
