// Where the request handlers keep what outlives one request: sessions,
// registrations and address changes waiting for their mailed code, the
// limits on failed session checks per client address, and (with the state
// in the database) the uploads in progress.
//
// Two implementations stand behind one interface. The process's own tables
// (the default for one server): fast, and lost when the process ends. And
// the account database's shared tables (depot::SharedState), so that any
// number of servers sharing the database behave as one: a session made on
// one is seen, and ended, on every other at once. The handlers call the
// interface only.
//
// Every call may come from any thread. A call of the database's
// implementation answers kUnavailable when the database cannot be reached,
// which handlers report as a failure (result 1), never as "no such session"
// or "no such code".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "parcelwire/parcelwire_export.h"

namespace depot {
class SharedState;
}

namespace parcelwire {

enum class StateStatus {
    kOk,
    kNotFound,
    kUnavailable,
    kBusy,       // the target's upload is active
    kOverQuota,  // the start would take the account past its quota
    kMismatch,   // a resume names another offset or size than its upload's
};

// A registration or address change waiting for its code.
struct PendingAccount {
    int32_t number = 0;  // the number the account will get, or the account's
    std::string name;    // at most 20 bytes
    std::string secret;  // a registration's password hash; empty for a change
    std::string email;   // at most 50 bytes
    std::string code;    // 6 characters
};

enum class PendingKind { kRegistration, kChange };

// An upload start, for the shared tables. `target` names the upload's file
// under the private root ("187906/notes/a.doc"), the same on every server.
struct UploadClaim {
    std::string target;
    int32_t user = 0;
    std::string cookie;
    int64_t announced = 0;  // the file's size
    int64_t received = 0;   // 0, or the offset a resume goes on from
    int64_t stored = 0;     // bytes in the account's folder now
    int64_t quota = 0;      // the most the folder may hold with its uploads
    bool resume = false;
};

// An upload in progress in the shared tables.
struct UploadRow {
    int64_t announced = 0;
    int64_t received = 0;
    int64_t generation = 0;  // new at every start and resume
    bool mine = false;       // fed by the session asked about
};

class PARCELWIRE_EXPORT ServiceState {
  public:
    virtual ~ServiceState() = default;

    // What the state is kept in, for the server's log ("the process", ...).
    virtual std::string Describe() const = 0;
    // True when the state is shared with other servers.
    virtual bool Shared() const = 0;

    // --- Sessions: one per account; a new login replaces the earlier one.
    virtual StateStatus CreateSession(int32_t user, const std::string& name,
                                      const std::string& cookie) = 0;
    // The session whose cookie is `cookie` (and, when `name` is given, whose
    // user name is `*name`), for a request from `address`. Failed checks are
    // limited per address: while an address has used up its checks, every
    // check of it answers kNotFound without looking (a right cookie cannot
    // be told from a wrong one), and the address is logged once per burst.
    virtual StateStatus CheckSession(const std::string& address, const std::string& cookie,
                                     const std::string* name, int32_t& user) = 0;
    // The session of `cookie` without the limit (for the state's own checks).
    virtual StateStatus FindSession(const std::string& cookie, int32_t& user) = 0;
    // Ends the account's session everywhere; kOk also when it had none.
    virtual StateStatus EndSession(int32_t user) = 0;

    // --- Registrations and address changes.
    // Keeps a registration. Its number goes to `entry.number`: that of a
    // pending registration of the same name (replaced, so that its code
    // stops working), else one above `highestAccount` (the largest number
    // in USERINFO, kFirstUserNumber - 1 when none) and above every pending
    // registration.
    virtual StateStatus AddRegistration(PendingAccount& entry, int32_t highestAccount) = 0;
    // Keeps the address change of account `entry.number`, replacing one.
    virtual StateStatus AddChange(const PendingAccount& entry) = 0;
    // The entry of `kind` whose name and code are the given ones (the
    // smallest number when several are).
    virtual StateStatus FindPending(PendingKind kind, const std::string& name,
                                    const std::string& code, PendingAccount& out) = 0;
    // kOk also when it had gone.
    virtual StateStatus RemovePending(PendingKind kind, int32_t number) = 0;

    // --- Uploads in progress, when Shared(): the row of each upload (its
    // owner session, size, offset and generation); the servers write the
    // data into the shared private folder. An upload is active while fed
    // within UploadTable::kActiveFor. The process keeps its uploads,
    // with their open files, in its UploadTable instead and answers these
    // with kUnavailable.
    // Starts or resumes the upload for the claim's session: kBusy while the
    // target's upload is active (a new start) or another session's (a
    // resume), kOverQuota past the account's quota (counting the bytes
    // still to come of its other active uploads), kMismatch for a resume
    // its upload does not match. `generation` receives the new generation.
    virtual StateStatus ClaimUpload(const UploadClaim& claim, int64_t& generation) = 0;
    virtual StateStatus FindUpload(const std::string& target, const std::string& cookie,
                                   UploadRow& out) = 0;
    // Moves the offset of the session's upload from `expected` by `length`
    // when it still stands there in `generation`; else kNotFound.
    virtual StateStatus AdvanceUpload(const std::string& target, const std::string& cookie,
                                      int64_t expected, int64_t length, int64_t generation) = 0;
    // Ends the session's upload of `target` (complete or given up).
    virtual StateStatus FinishUpload(const std::string& target, const std::string& cookie) = 0;

    // Forgets everything kept (tests).
    virtual void Clear() = 0;
};

// The state every request uses. Reading it takes no lock.
PARCELWIRE_EXPORT ServiceState& State();

// The process's own tables.
PARCELWIRE_EXPORT std::unique_ptr<ServiceState> MakeProcessState();
// The account database's shared tables. Pending entries there stop
// confirming after `pendingSeconds`.
PARCELWIRE_EXPORT std::unique_ptr<ServiceState> MakeDatabaseState(
    std::shared_ptr<depot::SharedState> shared, double pendingSeconds);

// Makes `state` the one every later request uses. The state it replaces
// is kept until the process ends (a request may still be using it).
PARCELWIRE_EXPORT void UseState(std::unique_ptr<ServiceState> state);

}  // namespace parcelwire
