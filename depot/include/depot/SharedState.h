// The state that several resource servers share through the account
// database: sessions, registrations and address changes waiting for their
// mailed code, uploads in progress with their owner and offset, and the
// limits on failed session checks per client address. With it, any server
// behind a balancer can answer any request of any client.
//
// The tables come from data/userinfo.sql. The database may be one MariaDB
// server or a Galera cluster: there, two nodes that change one row at once
// conflict when the second commits. Every operation is one transaction (a
// single statement, or several between START TRANSACTION and COMMIT); one
// that meets such a conflict (or a deadlock) is run again, a bounded number
// of times, and otherwise answers kUnavailable. So does an operation whose
// database cannot be reached: "unavailable" is never reported as "not
// found". Every statement waits until the node has applied every change
// committed before it anywhere in the cluster (wsrep_sync_wait), so a logout
// on one node is seen at once through every other.
//
// All values travel as bound parameters; texts are UTF-8. The object may be used from any
// number of threads at once: it keeps a few connections per group of
// threads, each used by one operation at a time. Times are the database's
// clock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "depot/depot_export.h"

namespace depot {

// How to reach the database: the keys of ServerDB.ini's "DBConfig"
// ("host", "user", "password", "database", "port", and "socket", a local
// socket used instead of host and port when set).
struct DatabaseSettings {
    std::string host;
    std::string user;
    std::string password;
    std::string database;
    unsigned port = 0;
    std::string socket;

    // The settings of an INI file; nullopt when the file cannot be read.
    DEPOT_EXPORT static std::optional<DatabaseSettings> FromFile(const std::wstring& path);
};

enum class SharedStatus {
    kOk,           // done, or found
    kNotFound,     // no such row, or a conditional change whose condition failed
    kBusy,         // another live session owns the upload
    kOverQuota,    // the start would take the account past its quota
    kUnavailable,  // the database could not be reached, or conflicts went on
    kMismatch,     // a resume whose upload is not at the offset and size it names
};

DEPOT_EXPORT const char* ToString(SharedStatus status);

// A session found by its cookie.
struct SharedSession {
    int32_t user = 0;
    std::string userName;
};

// A registration or address change waiting for its code.
struct PendingEntry {
    int32_t number = 0;
    std::string userName;
    std::string secret;  // a registration's password hash; empty for a change
    std::string email;
    std::string code;
};

enum class PendingKind : int { kRegistration = 1, kChange = 2 };

// What an upload start asks for. `target` is the upload's path under the
// private root (the same for every server whatever its mount point).
struct UploadClaim {
    std::string target;
    int32_t user = 0;
    std::string cookie;         // the session's cookie
    int64_t announced = 0;      // the file's size
    int64_t received = 0;       // where it goes on: 0, or a resume offset
    int64_t stored = 0;         // bytes already in the account's folder
    int64_t quota = 0;          // at most this much in the folder with the uploads (0: no limit)
    double staleSeconds = 600;  // an upload left so long owns nothing
    // A new upload of the target: refused (kBusy) while the target's upload
    // is active (fed within `staleSeconds` by a session still logged in),
    // whoever's session that is.
    bool exclusive = false;
    // A resume: the target's upload must exist with `announced` and stand at
    // `received`, else kMismatch and nothing changes.
    bool resume = false;
};

// An upload in progress.
struct UploadRow {
    int32_t user = 0;
    int64_t announced = 0;
    int64_t received = 0;
    int64_t generation = 0;
    bool mine = false;  // owned by the session asked about
};

// The answer of a session check under the per-address limit.
struct CheckAllowance {
    SharedStatus status = SharedStatus::kUnavailable;
    bool allowed = false;       // the address may have its cookie looked up
    bool firstRefusal = false;  // this refusal starts a burst (log it once)
};

class SharedState {
  public:
    // Opens nothing yet: connections are made when operations need them.
    DEPOT_EXPORT explicit SharedState(DatabaseSettings settings);
    DEPOT_EXPORT ~SharedState();
    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;

    // How often an operation meeting conflicts is run before it answers
    // kUnavailable (at least 1; 8 unless set).
    DEPOT_EXPORT void SetAttempts(int attempts);

    // Whether the database is a Galera cluster (its wsrep_on is ON).
    DEPOT_EXPORT SharedStatus IsCluster(bool& cluster);

    // --- Sessions --------------------------------------------------------
    // Makes the session of `user` with `cookie`; an earlier session of the
    // account ends everywhere (its cookie matches nothing any more).
    DEPOT_EXPORT SharedStatus CreateSession(int32_t user, const std::string& userName,
                                            const std::string& cookie);
    // The session whose cookie equals `cookie` (the smallest user number
    // when several would).
    DEPOT_EXPORT SharedStatus FindSession(const std::string& cookie, SharedSession& out);
    // The same, requiring the user name too.
    DEPOT_EXPORT SharedStatus FindSession(const std::string& userName, const std::string& cookie,
                                          SharedSession& out);
    // Ends the account's session everywhere (logout, password reset). kOk
    // also when it had none.
    DEPOT_EXPORT SharedStatus EndSession(int32_t user);

    // --- Registrations and address changes ------------------------------
    // Keeps a registration for `ttlSeconds`. Its number: that of a pending
    // registration of the same name (which it replaces, so the earlier code
    // stops working), else one above every account number and every pending
    // registration (`first` when there is none). `entry.number` receives it.
    DEPOT_EXPORT SharedStatus AddRegistration(PendingEntry& entry, int32_t first,
                                              double ttlSeconds);
    // Keeps the address change of account `entry.number` (replacing an
    // earlier one) for `ttlSeconds`.
    DEPOT_EXPORT SharedStatus AddChange(const PendingEntry& entry, double ttlSeconds);
    // The unexpired entry of `kind` whose user name and code are the given
    // ones (the smallest number when several are).
    DEPOT_EXPORT SharedStatus FindPending(PendingKind kind, const std::string& userName,
                                          const std::string& code, PendingEntry& out);
    // Removes the entry of `kind` and `number`. kOk also when it had gone.
    DEPOT_EXPORT SharedStatus RemovePending(PendingKind kind, int32_t number);
    // Removes expired entries; `removed` receives their count.
    DEPOT_EXPORT SharedStatus PurgeExpired(long& removed);

    // --- Uploads in progress --------------------------------------------
    // Starts (or resumes) the upload of `claim.target` for the claim's
    // session: kBusy when another session that is still logged in fed it
    // within `staleSeconds`; kOverQuota when the folder's bytes, the bytes
    // still to come of the account's other live uploads and this upload's
    // remaining bytes exceed the quota. Otherwise the upload is the
    // session's, at offset `claim.received`, with a new generation
    // (`generation` receives it). See also the claim's `exclusive` and
    // `resume`.
    DEPOT_EXPORT SharedStatus StartUpload(const UploadClaim& claim, int64_t& generation);
    // Moves the offset of the session's upload of `target` from `expected`
    // to `expected + length`: kOk when it was the session's upload at that
    // offset (and, when `generation` is not 0, of that generation), else
    // kNotFound and nothing changes.
    DEPOT_EXPORT SharedStatus AdvanceUpload(const std::string& target, const std::string& cookie,
                                            int64_t expected, int64_t length,
                                            int64_t generation = 0);
    // The upload of `target`, `mine` telling whether `cookie`'s session owns it.
    DEPOT_EXPORT SharedStatus FindUpload(const std::string& target, const std::string& cookie,
                                         UploadRow& out);
    // Ends the upload of `target` (complete, or given up) when it is the
    // session's; kNotFound when it is not (or has gone).
    DEPOT_EXPORT SharedStatus FinishUpload(const std::string& target, const std::string& cookie);

    // --- Failed session checks per address ------------------------------
    // Buckets of `burst` tokens refilling at `perSecond`.
    DEPOT_EXPORT void SetCheckLimits(double burst, double perSecond);
    // Whether `address` may have a cookie checked now.
    DEPOT_EXPORT CheckAllowance AllowCheck(const std::string& address);
    // AllowCheck and FindSession in one read: kOk with `out` when `address`
    // may check and `cookie` (with `*userName`, when given) names a session;
    // kNotFound when it names none or the address may not check now
    // (`allowance.allowed` tells which; a failed check is not recorded).
    DEPOT_EXPORT SharedStatus CheckSession(const std::string& address, const std::string& cookie,
                                           const std::string* userName, SharedSession& out,
                                           CheckAllowance& allowance);
    // A failed check of `address` takes one token.
    DEPOT_EXPORT SharedStatus RecordFailedCheck(const std::string& address);
    // Removes the buckets that have refilled completely.
    DEPOT_EXPORT SharedStatus PruneChecks();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace depot
