// The account handlers: login, registration with e-mailed codes, changes of
// e-mail address and password, a forgotten password, logout.
#pragma once

#include <cstdint>
#include <string>

#include "Handlers.h"
#include "parcelwire/parcelwire_export.h"

namespace parcelwire {

void HandleLogin(const RequestContext& ctx, const std::string& name, const std::string& digest,
                 tagPackageServer& reply);
void HandleRegister(const RequestContext& ctx, const std::string& name, const std::string& digest,
                    const std::string& email, tagPackageServer& reply);
// Command 23 (registration) or 50 (change of e-mail address).
void HandleVerify(const RequestContext& ctx, bool registration, const std::string& name,
                  const std::string& code, tagPackageServer& reply);
// Command 48: `first` is the password digest and `second` the new address;
// command 49: the old and the new digest.
void HandleModify(const RequestContext& ctx, bool passwordMode, const std::string& first,
                  const std::string& second, tagPackageServer& reply);
void HandleFindPassword(const RequestContext& ctx, const std::string& name,
                        const std::string& email, tagPackageServer& reply);
void HandleQuit(const RequestContext& ctx, const std::string& name, tagPackageServer& reply);

// Password digests at rest: a salted slow hash of the 32-character digest.
PARCELWIRE_EXPORT std::string HashDigest(const std::string& digest);
// True when `digest` is what `stored` was made from; a stored bare digest
// (an older row) is compared as text.
PARCELWIRE_EXPORT bool DigestMatches(const std::string& stored, const std::string& digest);
PARCELWIRE_EXPORT bool IsSlowHash(const std::string& stored);

// Forgets the pending registrations and changes (tests).
PARCELWIRE_EXPORT void ClearPendingAccounts();

}  // namespace parcelwire
