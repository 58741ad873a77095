// Where the request handlers keep what outlives one request: sessions,
// registrations and address changes waiting for their mailed code, and the
// limits on failed session checks per client address.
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
