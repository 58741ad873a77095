/*
 * Decides where sessions, pending accounts and upload claims are kept, and hands out the object
 * that keeps them. ChooseServiceState reads the setting and installs tables in this process, the
 * account database shared by several servers, or an undecided state that asks the database later
 * and then installs one of the other two. State() returns whichever was installed last through one
 * atomic pointer, and replaced states are never freed, so a reference stays usable. With the
 * database, found sessions are also leased in memory for a moment, and whatever ends a session
 * waits until those leases have run out.
 */
#include "ServiceState.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Log.h"
#include "SessionGuard.h"
#include "Sessions.h"
#include "UploadTable.h"
#include "depot/SharedState.h"
#include "parcelwire/Layouts.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace parcelwire {

namespace {

// How long a mailed code confirms in the database's tables (the process's
// entries last as long as the process).
constexpr double kPendingSeconds = 24 * 3600;

// --- The process's own tables ------------------------------------------------

class ProcessState final : public ServiceState {
  public:
    std::string Describe() const override { return "the process (one server)"; }
    bool Shared() const override { return false; }

    StateStatus CreateSession(int32_t user, const std::string& name,
                              const std::string& cookie) override {
        SessionTable::Instance().Replace(user, {name, cookie});
        return StateStatus::kOk;
    }
    StateStatus CheckSession(const std::string& address, const std::string& cookie,
                             const std::string* name, int32_t& user) override {
        // The lookup is handed to the guard as a function, so the guard sees both the address and
        // whether the check succeeded. A null `name` means the cookie alone decides.
        std::optional<int32_t> found = SessionGuard::Instance().Check(address, [&] {
            return name != nullptr ? SessionTable::Instance().FindByNameAndCookie(*name, cookie)
                                   : SessionTable::Instance().FindByCookie(cookie);
        });
        user = found.value_or(0);
        return found ? StateStatus::kOk : StateStatus::kNotFound;
    }
    StateStatus FindSession(const std::string& cookie, int32_t& user) override {
        std::optional<int32_t> found = SessionTable::Instance().FindByCookie(cookie);
        user = found.value_or(0);
        return found ? StateStatus::kOk : StateStatus::kNotFound;
    }
    StateStatus EndSession(int32_t user) override {
        SessionTable::Instance().Remove(user);
        return StateStatus::kOk;
    }

    // Gives the entry its number and stores it. A name already pending keeps its number and its
    // old entry is overwritten, so a repeated registration leaves one entry. Otherwise the number
    // is one above both the accounts and the pending entries: with highestAccount 40 and 41 and 43
    // pending, a new name gets 44. The scan and the insert share one lock, or two new names could
    // take the same number.
    StateStatus AddRegistration(PendingAccount& entry, int32_t highestAccount) override {
        std::lock_guard lock(lock_);
        std::optional<int32_t> number;
        int32_t highest = highestAccount;
        for (const auto& [pending, account] : registrations_) {
            if (account.name == entry.name) {
                number = pending;
            }
            highest = std::max(highest, pending);
        }
        entry.number = number.value_or(highest + 1);
        registrations_[entry.number] = entry;
        return StateStatus::kOk;
    }
    StateStatus AddChange(const PendingAccount& entry) override {
        std::lock_guard lock(lock_);
        changes_[entry.number] = entry;
        return StateStatus::kOk;
    }
    StateStatus FindPending(PendingKind kind, const std::string& name, const std::string& code,
                            PendingAccount& out) override {
        std::lock_guard lock(lock_);
        // The map is keyed by number, so a name and code need a full scan. Both must match, and
        // `out` is left untouched when nothing does.
        for (const auto& [number, account] : Table(kind)) {
            if (account.name == name && account.code == code) {
                out = account;
                return StateStatus::kOk;
            }
        }
        return StateStatus::kNotFound;
    }
    StateStatus RemovePending(PendingKind kind, int32_t number) override {
        std::lock_guard lock(lock_);
        Table(kind).erase(number);
        return StateStatus::kOk;
    }

    // Uploads stay in UploadTable, with their open files.
    StateStatus ClaimUpload(const UploadClaim&, int64_t&) override {
        return StateStatus::kUnavailable;
    }
    StateStatus FindUpload(const std::string&, const std::string&, UploadRow&) override {
        return StateStatus::kUnavailable;
    }
    StateStatus AdvanceUpload(const std::string&, const std::string&, int64_t, int64_t,
                              int64_t) override {
        return StateStatus::kUnavailable;
    }
    StateStatus FinishUpload(const std::string&, const std::string&) override {
        return StateStatus::kUnavailable;
    }

    // The steps are not one atomic change: a request running meanwhile may find the sessions gone
    // and the pending entries still there.
    void Clear() override {
        SessionTable::Instance().Clear();
        SessionGuard::Instance().Clear();
        std::lock_guard lock(lock_);
        registrations_.clear();
        changes_.clear();
    }

  private:
    // The caller must hold lock_ for as long as it uses the returned reference.
    std::map<int32_t, PendingAccount>& Table(PendingKind kind) {
        return kind == PendingKind::kRegistration ? registrations_ : changes_;
    }

    // Account requests only: never taken by a file request.
    std::mutex lock_;
    std::map<int32_t, PendingAccount> registrations_;
    // Keyed by the entry's number, so a second change for the same number replaces the first and
    // its code stops confirming.
    std::map<int32_t, PendingAccount> changes_;
};

// --- The account database's shared tables ---------------------------------------

StateStatus From(depot::SharedStatus status) {
    switch (status) {
        case depot::SharedStatus::kOk:
            return StateStatus::kOk;
        case depot::SharedStatus::kNotFound:
            return StateStatus::kNotFound;
        case depot::SharedStatus::kBusy:
            return StateStatus::kBusy;
        case depot::SharedStatus::kOverQuota:
            return StateStatus::kOverQuota;
        case depot::SharedStatus::kMismatch:
            return StateStatus::kMismatch;
        // Any status without a case of its own counts as the database being unavailable.
        default:
            return StateStatus::kUnavailable;
    }
}

// The shared tables hold UTF-8; the handlers speak the server's code page.
std::string Utf8(const std::string& narrow) {
    // Used for names and e-mail addresses. Cookies, codes and secrets go to the database as they
    // are, so they must not pass through here on one side only.
    return platform::ToUtf8(platform::Widen(narrow));
}
std::string Local(const std::string& utf8) {
    return platform::Narrow(platform::FromUtf8(utf8));
}

// The two enums share a name but are separate types. Mapping them by name keeps this right even if
// their values are ordered differently.
depot::PendingKind Kind(PendingKind kind) {
    return kind == PendingKind::kRegistration ? depot::PendingKind::kRegistration
                                              : depot::PendingKind::kChange;
}

// Sessions found in the database, each trusted for kLease from the moment
// its lookup began, so that a client's chunks do not each cost a round trip
// to the cluster. A session still ends everywhere before anyone is told it
// has: whatever ends one (a logout, a new login, a password reset) waits
// kLease after its commit before it answers, by which time every server's
// lease from before the commit has run out; a lookup that begins after the
// commit sees it. Only sessions that were found are kept: a failed check
// always asks the database, which counts it against the address. An address
// the database has just held back finds no lease either (a right cookie
// cannot be told from a wrong one while its checks are refused).
//
// Spread over shards by cookie, each with its own lock, read-mostly.
class SessionLeases {
  public:
    using Clock = std::chrono::steady_clock;
    // Both the life of a lease and the wait after a session ends. If a lookup begins at 0 ms and a
    // logout commits at 10 ms, the lease ends at 250 ms and the logout answers no sooner than 260
    // ms. Servers sharing a database must agree on this value, and raising it slows every
    // successful login and logout.
    static constexpr auto kLease = std::chrono::milliseconds(250);

    // The user of a leased session of `cookie` (and `utf8Name`, when given).
    bool Find(const std::string& cookie, const std::string* utf8Name, int32_t& user) {
        Shard& shard = ShardOf(cookie);
        std::shared_lock lock(shard.lock);
        auto it = shard.leases.find(cookie);
        // A missing lease, an expired one and a name that differs in any byte are all plain
        // misses: `user` is left alone and the caller goes on to ask the database. A miss
        // therefore never refuses anybody.
        if (it == shard.leases.end() || Clock::now() >= it->second.until ||
            (utf8Name != nullptr && it->second.name != *utf8Name)) {
            return false;
        }
        user = it->second.user;
        return true;
    }
    // A lookup that began at `began` found the session.
    void Keep(const std::string& cookie, int32_t user, const std::string& utf8Name,
              Clock::time_point began) {
        Shard& shard = ShardOf(cookie);
        std::unique_lock lock(shard.lock);
        // Pruning waits until the shard is full, which bounds the leases at 64 shards of 1024, or
        // 65,536 in all.
        if (shard.leases.size() >= kPerShard) {
            Prune(shard);
        }
        // The lease counts from the start of the lookup, not from now. A lookup that took 100 ms
        // leaves 150 ms of lease, and one that took longer than 250 ms leaves a lease that has
        // already expired. Counting from now would let a lease outlive the wait that follows a
        // logout.
        shard.leases[cookie] = Lease{user, utf8Name, began + kLease};
    }
    // The account's leases on this server (the others run out by themselves).
    void Forget(int32_t user) {
        // Shards are picked by cookie and only the user's number is known here, so each shard is
        // searched, locked one at a time.
        for (Shard& shard : shards_) {
            std::unique_lock lock(shard.lock);
            std::erase_if(shard.leases, [user](const auto& l) { return l.second.user == user; });
        }
    }
    // After a session was ended in the database: until every lease from
    // before has run out.
    static void WaitForOthers() { std::this_thread::sleep_for(kLease); }

    // An address whose checks the database refuses: no lease answers for
    // it for a while (refreshed by every refusal).
    void Refused(const std::string& address) {
        Shard& shard = ShardOf(address);
        std::unique_lock lock(shard.lock);
        // Only expired refusals are dropped, even when the shard is full. Unlike a lease, a live
        // refusal is no mere shortcut: losing it would let a lease answer for an address that is
        // held back.
        if (shard.refused.size() >= kPerShard) {
            std::erase_if(shard.refused,
                          [now = Clock::now()](const auto& r) { return r.second <= now; });
        }
        // Each refusal moves the end to two seconds from now, so an address that keeps being
        // refused stays held back.
        shard.refused[address] = Clock::now() + std::chrono::seconds(2);
    }
    bool HeldBack(const std::string& address) {
        Shard& shard = ShardOf(address);
        std::shared_lock lock(shard.lock);
        auto it = shard.refused.find(address);
        return it != shard.refused.end() && Clock::now() < it->second;
    }

  private:
    static constexpr std::size_t kShards = 64;
    static constexpr std::size_t kPerShard = 1024;
    struct Lease {
        int32_t user = 0;
        std::string name;  // UTF-8
        Clock::time_point until;
    };
    // One lock guards both maps although their keys are unrelated: leases go by cookie, refusals
    // by address. The alignment keeps the locks of neighbouring shards off the same 64-byte cache
    // line, so that busy shards do not slow each other down.
    struct alignas(64) Shard {
        std::shared_mutex lock;
        std::unordered_map<std::string, Lease> leases;
        std::unordered_map<std::string, Clock::time_point> refused;
    };
    Shard& ShardOf(const std::string& key) {
        return shards_[std::hash<std::string>{}(key) % kShards];
    }
    // The caller must hold the shard's lock exclusively. If nothing has expired the whole shard is
    // emptied, which costs each of its sessions one more database lookup.
    static void Prune(Shard& shard) {
        auto now = Clock::now();
        std::erase_if(shard.leases, [now](const auto& l) { return l.second.until <= now; });
        if (shard.leases.size() >= kPerShard) {
            shard.leases.clear();  // every one of them is only a shortcut
        }
    }
    std::array<Shard, kShards> shards_;
};

// Keeps everything in the database through shared_. The leases are the only session data held in
// this process, so another server sees a new session or upload claim as soon as it is committed.
class DatabaseState final : public ServiceState {
  public:
    DatabaseState(std::shared_ptr<depot::SharedState> shared, double pendingSeconds)
        : shared_(std::move(shared)), pendingSeconds_(pendingSeconds) {
        // The database gets the same burst and rate as the process's own guard, so guessing is
        // limited alike wherever the state is kept.
        shared_->SetCheckLimits(SessionGuard::kBurst, SessionGuard::kPerSecond);
    }

    std::string Describe() const override { return "the account database (shared by servers)"; }
    bool Shared() const override { return true; }

    StateStatus CreateSession(int32_t user, const std::string& name,
                              const std::string& cookie) override {
        // The account's earlier session ends with it.
        StateStatus status = From(shared_->CreateSession(user, Utf8(name), cookie));
        // Done whatever the status, since a lost lease costs only a lookup. A check that began
        // before the commit may still store its lease after this line. The wait below covers it,
        // because that lease counts from the start of its lookup.
        leases_.Forget(user);
        if (status == StateStatus::kOk) {
            // Sleeps on the calling thread, so a successful login takes at least 250 ms here.
            SessionLeases::WaitForOthers();
        }
        return status;
    }
    // Tries a lease first and asks the database only on a miss or when the address is held back.
    // The database's answer then either refuses the address, renews the lease, or is counted as a
    // failed check. The order matters: an outage must not count as a failure, and a refused
    // address must not gain a lease.
    StateStatus CheckSession(const std::string& address, const std::string& cookie,
                             const std::string* name, int32_t& user) override {
        user = 0;
        std::string utf8Name = name != nullptr ? Utf8(*name) : std::string();
        if (!leases_.HeldBack(address) &&
            leases_.Find(cookie, name != nullptr ? &utf8Name : nullptr, user)) {
            return StateStatus::kOk;
        }
        depot::CheckAllowance allowance;
        depot::SharedSession session;
        // Read before the query is sent, because the lease must be measured from a moment no later
        // than the database's answer.
        auto began = SessionLeases::Clock::now();
        depot::SharedStatus found = shared_->CheckSession(
            address, cookie, name != nullptr ? &utf8Name : nullptr, session, allowance);
        // Returning here skips RecordFailedCheck, so an outage does not use up a client's
        // allowance.
        if (found == depot::SharedStatus::kUnavailable) {
            return StateStatus::kUnavailable;
        }
        // Reported as not found even if the cookie was right, so the answer gives nothing away to
        // someone guessing. The log line is written for the first refusal only, to keep a flood of
        // checks from flooding the log.
        if (!allowance.allowed) {
            leases_.Refused(address);
            if (allowance.firstRefusal) {
                PW_LOG_ERROR("too many failed session checks from:%s", address.c_str());
            }
            return StateStatus::kNotFound;
        }
        if (found == depot::SharedStatus::kOk) {
            leases_.Keep(cookie, session.user, session.userName, began);
        }
        if (found == depot::SharedStatus::kNotFound) {
            shared_->RecordFailedCheck(address);
            // Now and then, the buckets of addresses that stopped guessing go.
            thread_local unsigned failures = 0;
            // Each thread counts its own failures, so no lock or shared counter is needed: a
            // thread prunes at its 256th failure, its 512th, and so on.
            if (++failures % 256 == 0) {
                shared_->PruneChecks();
            }
        }
        user = session.user;
        return From(found);
    }
    // Neither uses the leases nor counts failures, as there is no address to count them against.
    // Each call costs a database query.
    StateStatus FindSession(const std::string& cookie, int32_t& user) override {
        depot::SharedSession session;
        StateStatus status = From(shared_->FindSession(cookie, session));
        user = session.user;
        return status;
    }
    StateStatus EndSession(int32_t user) override {
        StateStatus status = From(shared_->EndSession(user));
        leases_.Forget(user);
        if (status == StateStatus::kOk) {
            SessionLeases::WaitForOthers();
        }
        return status;
    }

    StateStatus AddRegistration(PendingAccount& entry, int32_t highestAccount) override {
        Purge();
        depot::PendingEntry e{0, Utf8(entry.name), entry.secret, Utf8(entry.email), entry.code};
        // The database finds the highest account number itself, in the same
        // transaction as the insert.
        (void)highestAccount;
        StateStatus status = From(shared_->AddRegistration(e, kFirstUserNumber, pendingSeconds_));
        // Copied back whatever the status, so the caller must check the status before using the
        // number.
        entry.number = e.number;
        return status;
    }
    StateStatus AddChange(const PendingAccount& entry) override {
        // The row below is stored with an empty secret whatever entry.secret holds, while the
        // process's table keeps the entry whole.
        Purge();
        return From(shared_->AddChange(
            depot::PendingEntry{entry.number, Utf8(entry.name), "", Utf8(entry.email), entry.code},
            pendingSeconds_));
    }
    StateStatus FindPending(PendingKind kind, const std::string& name, const std::string& code,
                            PendingAccount& out) override {
        depot::PendingEntry e;
        StateStatus status = From(shared_->FindPending(Kind(kind), Utf8(name), code, e));
        // Unlike the process's table, this overwrites `out` even when nothing was found. Only kOk
        // gives its fields a meaning.
        out = PendingAccount{e.number, Local(e.userName), e.secret, Local(e.email), e.code};
        return status;
    }
    StateStatus RemovePending(PendingKind kind, int32_t number) override {
        return From(shared_->RemovePending(Kind(kind), number));
    }

    StateStatus ClaimUpload(const UploadClaim& claim, int64_t& generation) override {
        depot::UploadClaim c;
        c.target = claim.target;
        c.user = claim.user;
        c.cookie = claim.cookie;
        c.announced = claim.announced;
        c.received = claim.received;
        c.stored = claim.stored;
        c.quota = claim.quota;
        // The same time as UploadTable uses, turned into seconds with any fraction kept, so a
        // claim goes stale alike in both places.
        c.staleSeconds = std::chrono::duration<double>(UploadTable::kActiveFor).count();
        // The opposite of `resume`: the database is given exactly one of the two flags.
        c.exclusive = !claim.resume;
        c.resume = claim.resume;
        return From(shared_->StartUpload(c, generation));
    }
    StateStatus FindUpload(const std::string& target, const std::string& cookie,
                           UploadRow& out) override {
        depot::UploadRow row;
        StateStatus status = From(shared_->FindUpload(target, cookie, row));
        out = UploadRow{row.announced, row.received, row.generation, row.mine};
        return status;
    }
    StateStatus AdvanceUpload(const std::string& target, const std::string& cookie,
                              int64_t expected, int64_t length, int64_t generation) override {
        // Three neighbouring arguments have the same integer type, so swapping expected, length
        // and generation would still compile.
        return From(shared_->AdvanceUpload(target, cookie, expected, length, generation));
    }
    StateStatus FinishUpload(const std::string& target, const std::string& cookie) override {
        return From(shared_->FinishUpload(target, cookie));
    }

    // The rows belong to every server using the database, so one server must not empty them. The
    // leases are left to run out.
    void Clear() override {}

  private:
    // Expired entries confirm nothing already; their rows go when new ones
    // come (account requests only, so never on a file request's path).
    void Purge() {
        long removed = 0;
        // Both the status and the count are ignored: a failed purge must not fail the request, and
        // the rows wait for the next one.
        shared_->PurgeExpired(removed);
    }

    std::shared_ptr<depot::SharedState> shared_;
    // Sent with each new registration or change. ChooseServiceState passes 24 * 3600, or 86,400
    // seconds; other callers of MakeDatabaseState may pick their own.
    double pendingSeconds_;
    SessionLeases leases_;
};

// --- Which one ---------------------------------------------------------------

std::atomic<ServiceState*> current{nullptr};

// Every state ever used, kept to the end of the process: a request that
// read the pointer before a change may still be using the old one.
struct Kept {
    // Guards the list only. Readers of `current` never take it.
    std::mutex lock;
    std::vector<std::unique_ptr<ServiceState>> states;
};

Kept& KeptStates() {
    static Kept* kept = new Kept;  // never destroyed: requests may run until exit
    return *kept;
}

ServiceState* Install(std::unique_ptr<ServiceState> state) {
    Kept& kept = KeptStates();
    std::lock_guard lock(kept.lock);
    ServiceState* raw = state.get();
    // Stored before it is published: if push_back throws, the new state is destroyed and `current`
    // still points to the old one. The other way round, it would point to freed memory.
    kept.states.push_back(std::move(state));
    // Release pairs with the acquire in State(), so a thread that sees the pointer also sees the
    // finished object.
    current.store(raw, std::memory_order_release);
    return raw;
}

// "auto" while the database could not yet be asked whether it is a
// cluster: every call asks again (at most once a second) and answers
// "unavailable" until it knows, then hands over to the chosen state.
class UndecidedState final : public ServiceState {
  public:
    explicit UndecidedState(std::shared_ptr<depot::SharedState> shared)
        : shared_(std::move(shared)) {}

    std::string Describe() const override {
        return "not chosen yet: the database cannot be reached to tell whether it is a cluster";
    }
    // Stays false after the choice too. State() returns the chosen object by then, so only a
    // caller still holding this one gets this answer.
    bool Shared() const override { return false; }

    StateStatus CreateSession(int32_t user, const std::string& name,
                              const std::string& cookie) override {
        // The request methods share this pattern: decide, then forward, or answer kUnavailable.
        // Forwarding is still needed after the choice, since a request may have fetched this
        // object just before it was replaced.
        ServiceState* s = Decide();
        return s ? s->CreateSession(user, name, cookie) : StateStatus::kUnavailable;
    }
    StateStatus CheckSession(const std::string& address, const std::string& cookie,
                             const std::string* name, int32_t& user) override {
        user = 0;
        ServiceState* s = Decide();
        return s ? s->CheckSession(address, cookie, name, user) : StateStatus::kUnavailable;
    }
    StateStatus FindSession(const std::string& cookie, int32_t& user) override {
        user = 0;
        ServiceState* s = Decide();
        return s ? s->FindSession(cookie, user) : StateStatus::kUnavailable;
    }
    StateStatus EndSession(int32_t user) override {
        ServiceState* s = Decide();
        return s ? s->EndSession(user) : StateStatus::kUnavailable;
    }
    StateStatus AddRegistration(PendingAccount& entry, int32_t highestAccount) override {
        ServiceState* s = Decide();
        return s ? s->AddRegistration(entry, highestAccount) : StateStatus::kUnavailable;
    }
    StateStatus AddChange(const PendingAccount& entry) override {
        ServiceState* s = Decide();
        return s ? s->AddChange(entry) : StateStatus::kUnavailable;
    }
    StateStatus FindPending(PendingKind kind, const std::string& name, const std::string& code,
                            PendingAccount& out) override {
        ServiceState* s = Decide();
        return s ? s->FindPending(kind, name, code, out) : StateStatus::kUnavailable;
    }
    StateStatus RemovePending(PendingKind kind, int32_t number) override {
        ServiceState* s = Decide();
        return s ? s->RemovePending(kind, number) : StateStatus::kUnavailable;
    }
    // If the process is chosen the answer stays kUnavailable, because ProcessState keeps no upload
    // claims.
    StateStatus ClaimUpload(const UploadClaim& claim, int64_t& generation) override {
        ServiceState* s = Decide();
        return s ? s->ClaimUpload(claim, generation) : StateStatus::kUnavailable;
    }
    StateStatus FindUpload(const std::string& target, const std::string& cookie,
                           UploadRow& out) override {
        ServiceState* s = Decide();
        return s ? s->FindUpload(target, cookie, out) : StateStatus::kUnavailable;
    }
    StateStatus AdvanceUpload(const std::string& target, const std::string& cookie,
                              int64_t expected, int64_t length, int64_t generation) override {
        ServiceState* s = Decide();
        return s ? s->AdvanceUpload(target, cookie, expected, length, generation)
                 : StateStatus::kUnavailable;
    }
    StateStatus FinishUpload(const std::string& target, const std::string& cookie) override {
        ServiceState* s = Decide();
        return s ? s->FinishUpload(target, cookie) : StateStatus::kUnavailable;
    }
    void Clear() override {}

  private:
    // Returns the chosen state, or null while there is none. It never waits for another request's
    // query, but the one request that asks waits for its own.
    ServiceState* Decide() {
        if (ServiceState* chosen = chosen_.load(std::memory_order_acquire)) {
            return chosen;
        }
        // One request asks (which may take the connect time-out); the others
        // meanwhile answer at once.
        std::unique_lock lock(lock_, std::try_to_lock);
        if (!lock.owns_lock()) {
            return nullptr;
        }
        // Another request may have decided between the first look and the lock. Without this
        // second look, this one could go on to ask again and install a second, empty state.
        if (ServiceState* chosen = chosen_.load(std::memory_order_acquire)) {
            return chosen;
        }
        auto now = std::chrono::steady_clock::now();
        // lastAsked_ starts at the clock's zero, which may be less than a second ago on a machine
        // just started; asked_ keeps that from holding up the first query.
        if (asked_ && now - lastAsked_ < std::chrono::seconds(1)) {
            return nullptr;
        }
        asked_ = true;
        // The second counts from the start of a query. If one fails after three seconds, the next
        // request may ask at once.
        lastAsked_ = now;
        bool cluster = false;
        if (shared_->IsCluster(cluster) != depot::SharedStatus::kOk) {
            return nullptr;
        }
        std::unique_ptr<ServiceState> state =
            cluster ? MakeDatabaseState(shared_, kPendingSeconds) : MakeProcessState();
        PW_LOG_ERROR("the database is reachable: state is kept in %s", state->Describe().c_str());
        ServiceState* chosen = Install(std::move(state));
        // Published after Install has taken ownership, so this plain pointer stays valid until the
        // process ends.
        chosen_.store(chosen, std::memory_order_release);
        return chosen;
    }

    std::shared_ptr<depot::SharedState> shared_;
    std::mutex lock_;  // taken only until the choice is made
    std::atomic<ServiceState*> chosen_{nullptr};
    // Read and written only under lock_, as is lastAsked_.
    bool asked_ = false;
    std::chrono::steady_clock::time_point lastAsked_;
};

}  // namespace

std::unique_ptr<ServiceState> MakeProcessState() {
    return std::make_unique<ProcessState>();
}

std::unique_ptr<ServiceState> MakeDatabaseState(std::shared_ptr<depot::SharedState> shared,
                                                double pendingSeconds) {
    return std::make_unique<DatabaseState>(std::move(shared), pendingSeconds);
}

// Null changes nothing. Otherwise new calls to State() get the new state, while requests already
// running finish on the old one. Sessions and pending entries are not carried over.
void UseState(std::unique_ptr<ServiceState> state) {
    if (state != nullptr) {
        Install(std::move(state));
    }
}

ServiceState& State() {
    if (ServiceState* s = current.load(std::memory_order_acquire)) {
        return *s;
    }
    // First use without a choice: the process's tables.
    static std::once_flag once;
    // Several first requests create only one state. The check inside is needed because UseState
    // may have installed one in the meantime, which the default must not replace. If creation
    // throws, the next caller tries again.
    std::call_once(once, [] {
        if (current.load(std::memory_order_acquire) == nullptr) {
            Install(MakeProcessState());
        }
    });
    // Cannot be null: a state was found or installed above, and nothing ever stores null.
    return *current.load(std::memory_order_acquire);
}

// Installs a state according to the `state` setting and describes the outcome. An unknown setting,
// or state=database without readable settings, returns false before anything is installed, with
// the reason in `description`.
bool ChooseServiceState(const std::string& dbConfig, std::string& description) {
    try {
        std::string mode = platform::ReadProfileString(dbConfig, "DBConfig", "state", "auto");
        // A line "state=" with no value counts as auto.
        if (mode.empty()) {
            mode = "auto";
        }
        if (mode != "auto" && mode != "process" && mode != "database") {
            description =
                "state=" + mode + " in " + dbConfig + " is none of auto, process, database";
            return false;
        }
        // Comes before the database settings are read, so this mode works without any.
        if (mode == "process") {
            Install(MakeProcessState());
            description = "state kept in the process (state=process)";
            return true;
        }
        std::optional<depot::DatabaseSettings> settings =
            depot::DatabaseSettings::FromFile(platform::FromUtf8(dbConfig));
        if (!settings) {
            // An explicit request for the database must fail loudly, since falling back would
            // leave each server with sessions the others do not know. Under auto, missing settings
            // simply mean a single server.
            if (mode == "database") {
                description = "state=database needs the database settings, and " + dbConfig +
                              " cannot be read";
                return false;
            }
            Install(MakeProcessState());
            description = "state kept in the process (no database settings)";
            return true;
        }
        auto shared = std::make_shared<depot::SharedState>(std::move(*settings));
        // The cluster question is skipped, so the server can start while the database is down;
        // requests get kUnavailable until it answers.
        if (mode == "database") {
            Install(MakeDatabaseState(shared, kPendingSeconds));
            description = "state kept in the account database (state=database)";
            return true;
        }
        bool cluster = false;
        // Choosing the process here would be wrong if the database turned out to be a cluster, so
        // the choice is put off and the start still counts as a success.
        if (shared->IsCluster(cluster) != depot::SharedStatus::kOk) {
            Install(std::make_unique<UndecidedState>(shared));
            description =
                "state: the database cannot be reached yet; kept in the database if it is a "
                "Galera cluster, else in the process, once it answers (state=auto)";
            return true;
        }
        if (cluster) {
            Install(MakeDatabaseState(shared, kPendingSeconds));
            description = "state kept in the account database, a Galera cluster (state=auto)";
        } else {
            Install(MakeProcessState());
            description = "state kept in the process, the database is no cluster (state=auto)";
        }
        return true;
    } catch (...) {
        description = "out of memory choosing where state is kept";
        return false;
    }
}

}  // namespace parcelwire
