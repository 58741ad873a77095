/*
 * Answers the account commands: login, registration, confirmation by code, changes of password or
 * address, password reset and quit. Each handler takes parsed fields and the request's context,
 * looks up the user in USERINFO through Lookup, and leaves a result code, sometimes with data, in
 * the reply. Registration and address change take two requests: the first mails a code and keeps a
 * pending entry in State(), and HandleVerify later finds that entry and writes the table. Sessions
 * also live in State(), made by login and ended by quit or a reset. Passwords arrive as digests
 * and are stored as slow hashes of those digests.
 */
#include "Accounts.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include "ByteWriter.h"
#include "Log.h"
#include "ServiceState.h"
#include "Sessions.h"
#include "depot/Depot.h"
#include "mailpost/Mailpost.h"
#include "platform/text.h"
#include "toolbelt/Toolbelt.h"

namespace parcelwire {

namespace {

// One verification costs about 20 ms here: slow for guessing, quick enough
// for requests that wait while it runs.
constexpr unsigned long long kHashOps = 2;
// 16 MiB, which each hash or check occupies while it runs, so logins in parallel add up. A stored
// hash carries its own cost settings, so changing these constants affects only hashes made
// afterwards.
constexpr std::size_t kHashMemory = 16u << 20;

// A value in a statement: a hexadecimal literal of its UTF-8 text, so no
// value can change the statement, in any code page; compared byte for byte.
std::string Literal(const std::string& narrow) {
    std::string utf8 = platform::ToUtf8(platform::Widen(narrow));
    // An empty value has no digits to write, so it becomes a plain empty string literal.
    if (utf8.empty()) {
        return "''";
    }
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "X'";
    // Each byte gives two digits, high half first: "Bob" becomes X'426F62'. The unsigned type
    // keeps both indexes within 0 to 15 for bytes above 127.
    for (unsigned char c : utf8) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out + "'";
}

// A text read from the database, back in the process code page.
std::string FromDb(const char* text) {
    // A NULL column reads as an empty text.
    return text == nullptr ? std::string() : platform::Narrow(platform::FromUtf8(text));
}

// One USERINFO row, copied out of the database's record. The e-mail address is kept in the column
// PhoneNum.
struct UserRow {
    int32_t id = 0;
    std::string name;
    std::string password;
    std::string email;
};

// A lookup's outcome: a row, no row, or a failed statement (the database
// is down), which is never taken for "no such user".
struct Found {
    // It starts as kFailed, so a Found that no lookup has filled in counts as a failure and not as
    // a missing user.
    enum Kind { kRow, kNone, kFailed } kind = kFailed;
    UserRow row;
    bool failed() const { return kind == kFailed; }
    // True only for a row, so !found covers both a missing user and a failed statement. Callers
    // that answer these differently must ask failed() first.
    explicit operator bool() const { return kind == kRow; }
    const UserRow* operator->() const { return &row; }
};

// Runs the query and copies the first row. The condition enters the statement as it is, so callers
// must build it from Literal or from a number.
Found Lookup(const std::string& where) {
    std::string sql = "SELECT Id_P, UserName, UserPassword, PhoneNum FROM USERINFO WHERE " + where;
    USER_INFO* info = nullptr;
    long outcome = DBQueryUser(sql.data(), &info);
    Found found;
    if (outcome != 0 || info == nullptr) {
        // Outcome 2 means that no row matched; other nonzero outcomes, or a missing record, count
        // as a failed statement.
        found.kind = outcome == 2 ? Found::kNone : Found::kFailed;
        return found;
    }
    found.kind = Found::kRow;
    // The texts must be copied before DBFreeUserInfo releases the record they belong to.
    found.row = UserRow{info->id, FromDb(info->name),
                        info->password == nullptr ? "" : info->password, FromDb(info->extra)};
    DBFreeUserInfo(info);
    return found;
}

// `column` equals `value` byte for byte. The column's collation may ignore
// trailing spaces ('zed ' = 'zed'); the binary comparison does not, and the
// plain one keeps the column's index in use.
std::string Equals(const char* column, const std::string& value) {
    // For the column UserName and the value zed the result is (UserName = X'7A6564' AND BINARY
    // UserName = X'7A6564'). The parentheses keep it one condition inside a longer WHERE.
    std::string literal = Literal(value);
    return std::string("(") + column + " = " + literal + " AND BINARY " + column + " = " + literal +
           ")";
}

Found UserByName(const std::string& name) {
    return Lookup(Equals("UserName", name));
}
Found UserByEmail(const std::string& email) {
    return Lookup(Equals("PhoneNum", email));
}
Found UserByNumber(int32_t number) {
    return Lookup("Id_P = " + std::to_string(number));
}

void LogLookupFailure(const RequestContext& ctx) {
    PW_LOG_ERROR("query user info in database fail:%s", ctx.address);
}

// Writes one column of one user's row and reports whether the statement succeeded. The column name
// is not escaped, so it must be a fixed name, as it is in the calls here; the value goes through
// Literal.
bool SetColumn(const char* column, const std::string& value, int32_t number) {
    std::string sql = std::string("UPDATE USERINFO SET ") + column + " = " + Literal(value) +
                      " WHERE Id_P = " + std::to_string(number);
    return DBUpdate(sql.data()) == 0;
}

// `count` must be at most 16, the size of the buffer; the callers here ask for 6 and 8.
std::string Random(unsigned count) {
    std::array<char, 16> buffer{};
    GetRandom(count, buffer.data(), 1);
    return std::string(buffer.data(), count);
}

// Copies both texts because SendEmail takes writable pointers. Callers take 0 as sent.
long Mail(int kind, const std::string& address, const std::string& text, uint32_t languageId) {
    std::string a = address;
    std::string t = text;
    return SendEmail(kind, a.data(), t.data(), nullptr, static_cast<int>(languageId));
}

// The cookie: 12 random characters with the user number written from
// position 6 (for numbers of up to six digits).
std::string MakeCookie(int32_t number) {
    char cookie[13] = {};
    GetRandStr(12, cookie);
    std::string digits = std::to_string(number);
    // Number 4242 gives six random characters and "4242"; the copied terminator ends the cookie
    // there, at 10 characters. Six digits fill positions 6 to 11 with the terminator in the last
    // byte. A longer number would not fit, so the cookie then stays wholly random.
    if (digits.size() <= 6) {
        std::memcpy(cookie + 6, digits.c_str(), digits.size() + 1);
    }
    return std::string(cookie);
}

}  // namespace

// libsodium picks the fast implementations for this processor when it is
// initialised; without that every check runs the slow generic code.
bool SodiumReady() {
    // Initialised once, on the first call, even when several threads arrive together; the outcome
    // is remembered. sodium_init gives 1 when the library was ready already, hence the test for 0
    // or more.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Returns an empty string on failure, for instance when the memory for the hash is not available,
// so callers must test for that before storing it. Each call draws a new salt: equal digests give
// different hashes, and only DigestMatches can compare them.
std::string HashDigest(const std::string& digest) {
    if (!SodiumReady()) {
        return {};
    }
    char out[crypto_pwhash_STRBYTES] = {};
    if (crypto_pwhash_str(out, digest.data(), digest.size(), kHashOps, kHashMemory) != 0) {
        return {};
    }
    return out;
}

bool IsSlowHash(const std::string& stored) {
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    return stored.rfind("$argon2", 0) == 0;
}

// Accepts both forms a row may hold. The bare form is compared in time that does not depend on the
// content, and sodium_memcmp needs equal lengths, so the sizes are tested first. An empty stored
// value matches nothing, not even an empty digest.
bool DigestMatches(const std::string& stored, const std::string& digest) {
    if (IsSlowHash(stored)) {
        return SodiumReady() &&
               crypto_pwhash_str_verify(stored.c_str(), digest.data(), digest.size()) == 0;
    }
    // A row from before digests were hashed: the bare digest, exactly.
    return SodiumReady() && !stored.empty() && stored.size() == digest.size() &&
           sodium_memcmp(stored.data(), digest.data(), digest.size()) == 0;
}

void ClearPendingAccounts() {
    State().Clear();
}

// Checks the digest, moves an old row to a slow hash, opens a session and sends back the user's
// details with the new cookie.
void HandleLogin(const RequestContext& ctx, const std::string& name, const std::string& digest,
                 tagPackageServer& reply) {
    // No request lock: the password check takes tens of milliseconds by
    // design, and the database and the session table guard themselves.
    PW_LOG_DEBUG("%s", ("SELECT Id_P, UserName, UserPassword, PhoneNum FROM USERINFO WHERE " +
                        Equals("UserName", name))
                           .c_str());
    Found row = UserByName(name);
    // A database failure must be told apart here, or it would be answered as an unknown account.
    if (row.failed()) {
        reply.result = RESULT_FAILED;
        LogLookupFailure(ctx);
        return;
    }
    if (!row) {
        reply.result = RESULT_LOGIN_UNKNOWN;
        PW_LOG_WARN("account not registered :%s", ctx.address);
        return;
    }
    if (!DigestMatches(row->password, digest)) {
        reply.result = RESULT_WRONG_PASSWORD;
        PW_LOG_WARN("password error!!! :%s", ctx.address);
        return;
    }
    if (!IsSlowHash(row->password)) {
        // The first login of an older row replaces its bare digest.
        std::string hash = HashDigest(digest);
        // A failure is only logged and the login goes on: the row still holds its bare digest, so
        // the next login tries again.
        if (hash.empty() || !SetColumn("UserPassword", hash, row->id)) {
            PW_LOG_ERROR("update UserPassword in database fail,userid:%d", row->id);
        }
    }
    std::string cookie = MakeCookie(row->id);
    // The session must be kept before the cookie is sent, since the client's later requests are
    // checked against it. The name is cut to 20 bytes, the limit for names in the other requests.
    if (State().CreateSession(row->id, row->name.substr(0, 20), cookie) != StateStatus::kOk) {
        reply.result = RESULT_FAILED;
        PW_LOG_ERROR("keep session in database fail,userid:%d", row->id);
        return;
    }
    PW_LOG_WARN("user %s logged in, user id:%d", row->name.c_str(), row->id);

    // The fixed parts take 50 bytes: three 16-bit lengths, the 32-byte digest field and the 12
    // cookie bytes. With the name "bob" and a 7-byte address the data area is 60 bytes.
    ByteWriter w;
    w.PutU16(static_cast<uint16_t>(row->name.size()));
    w.PutBytes(row->name.data(), row->name.size());
    w.PutU16(32);
    std::array<char, 32> field{};
    // This is the digest the client sent, not the stored hash, cut or padded with zeros to 32
    // bytes.
    std::memcpy(field.data(), digest.data(), std::min<std::size_t>(32, digest.size()));
    w.PutBytes(field.data(), field.size());
    w.PutU16(static_cast<uint16_t>(row->email.size()));
    w.PutBytes(row->email.data(), row->email.size());
    std::array<char, 12> cookieBytes{};
    // A cookie shorter than 12 characters is padded with zero bytes, so the field keeps its fixed
    // length.
    std::memcpy(cookieBytes.data(), cookie.data(), std::min<std::size_t>(12, cookie.size()));
    w.PutBytes(cookieBytes.data(), cookieBytes.size());
    std::memcpy(reply.data, w.data(), w.size());
    reply.dataLength = static_cast<int16_t>(w.size());
    reply.result = RESULT_OK;
}

// Checks that name and address are free, mails a code and keeps a pending entry. The account's row
// is inserted only by HandleVerify.
void HandleRegister(const RequestContext& ctx, const std::string& name, const std::string& digest,
                    const std::string& email, tagPackageServer& reply) {
    if (name.empty() || digest.size() != 32) {
        reply.result = RESULT_FAILED;
        return;
    }
    Found byName = UserByName(name);
    // The address is looked up only when the name is known to be free. After a failed name lookup
    // the empty Found counts as failed too, which leads to the failure answer below.
    Found byEmail = byName.failed() || byName ? Found{} : UserByEmail(email);
    if (byName) {
        reply.result = RESULT_NAME_TAKEN;
        PW_LOG_WARN("this name already registered :%s", ctx.address);
        return;
    }
    if (byEmail) {
        reply.result = RESULT_EMAIL_TAKEN;
        PW_LOG_WARN("this email address already registered :%s", ctx.address);
        return;
    }
    // The number (AddRegistration): that of the name's pending entry, which
    // the new one replaces (its earlier code stops working); else one above
    // every number in the table and among the pending entries, so that
    // registrations of different names can all be confirmed.
    int32_t highest = kFirstUserNumber - 1;
    std::string sql = "SELECT Id_P FROM USERINFO ORDER BY Id_P DESC LIMIT 1";
    USER_INFO* top = nullptr;
    // An earlier failure skips the query and stands as outcome 1. An empty table leaves `highest`
    // one below kFirstUserNumber.
    long outcome = byName.failed() || byEmail.failed() ? 1 : DBQueryUser(sql.data(), &top);
    if (outcome == 0 && top != nullptr) {
        highest = std::max(highest, top->id);
    }
    DBFreeUserInfo(top);
    if (outcome == 1) {
        // Nothing is mailed that could never be confirmed.
        reply.result = RESULT_FAILED;
        LogLookupFailure(ctx);
        return;
    }
    // Only the password's slow hash waits for the confirmation.
    std::string hash = HashDigest(digest);
    if (hash.empty()) {
        reply.result = RESULT_FAILED;
        return;
    }
    std::string code = Random(6);
    // The mail goes out before the entry is kept, so when sending fails an earlier pending entry
    // of this name, with its code, stays valid.
    if (Mail(MAILPOST_CONFIRMATION_CODE, email, code, ctx.languageId) != 0) {
        reply.result = RESULT_FAILED;
        PW_LOG_WARN("something wrong with sending email for authentication :%s", ctx.address);
        return;
    }
    // The 0 is a placeholder: AddRegistration settles the number, and entry.number is used below.
    PendingAccount entry{0, name, hash, email, code};
    if (State().AddRegistration(entry, highest) != StateStatus::kOk) {
        reply.result = RESULT_FAILED;
        PW_LOG_ERROR("keep registration in database fail:%s", ctx.address);
        return;
    }
    // A failure is only logged, because HandleVerify checks the code against the pending entry and
    // not against this column.
    if (!SetColumn("RegAuth", code, entry.number)) {
        PW_LOG_ERROR("update RegAuth in database fail,userid:%d", entry.number);
    }
    reply.result = RESULT_OK;
}

// Finishes what HandleRegister or the address mode of HandleModify began. The kind selects which
// pending entries are searched, so a registration's code cannot confirm an address change.
void HandleVerify(const RequestContext& ctx, bool registration, const std::string& name,
                  const std::string& code, tagPackageServer& reply) {
    PendingKind kind = registration ? PendingKind::kRegistration : PendingKind::kChange;
    PendingAccount p;
    StateStatus found = State().FindPending(kind, name, code, p);
    // An unreachable store is answered as a failure, not as a wrong code, so the client can try
    // the same code again.
    if (found == StateStatus::kUnavailable) {
        reply.result = RESULT_FAILED;
        LogLookupFailure(ctx);
        return;
    }
    if (found != StateStatus::kOk) {
        reply.result = RESULT_NO_CODE;
        PW_LOG_WARN("server has't send code to this guy:%s", ctx.address);
        return;
    }
    int32_t number = p.number;
    if (registration) {
        // The entry holds the password's slow hash already. A second
        // confirmation of the same entry meanwhile finds the number taken.
        std::string sql = "INSERT INTO USERINFO (Id_P, UserName, UserPassword, PhoneNum) VALUES (" +
                          std::to_string(number) + ", " + Literal(p.name) + ", " +
                          Literal(p.secret) + ", " + Literal(p.email) + ")";
        // An entry without a hash is refused before the statement runs, so no account is created
        // with an empty password.
        if (p.secret.empty() || DBInsert(sql.data()) != 0) {
            reply.result = RESULT_FAILED;
            PW_LOG_ERROR("error emerge on inserting info of this client:%s", ctx.address);
        }
        ByteWriter w;
        w.PutU32(static_cast<uint32_t>(number));
        std::memcpy(reply.data, w.data(), w.size());
        reply.dataLength = 4;
        if (!SetColumn("RegAuth", "######", number)) {
            PW_LOG_ERROR("delete RegAuth in database fail,userid:%d", number);
        }
    } else {
        // Only now does the new address replace the old one, which stayed in force while the code
        // was outstanding.
        if (!SetColumn("PhoneNum", p.email, number)) {
            reply.result = RESULT_FAILED;
            PW_LOG_WARN("something wrong with updating database:%s", ctx.address);
        }
        if (!SetColumn("InfoAuth", "######", number)) {
            PW_LOG_ERROR("delete InfoAuth in database fail,userid:%d", number);
        }
    }
    // The entry goes last, so a stop before the table is written leaves the code usable. A failure
    // here is logged and does not change the reply.
    if (State().RemovePending(kind, number) != StateStatus::kOk) {
        PW_LOG_ERROR("delete pending entry in database fail,userid:%d", number);
    }
}

// `first` is the digest of the current password in both modes; `second` is the new digest in
// password mode and the new address otherwise. A password changes at once, an address only after
// its code is confirmed.
void HandleModify(const RequestContext& ctx, bool passwordMode, const std::string& first,
                  const std::string& second, tagPackageServer& reply) {
    reply.command = CMD_MODIFY_INFO;
    std::optional<int32_t> user = SessionUser(ctx);
    // A number below kFirstUserNumber is treated like no session at all.
    if (!user || *user < kFirstUserNumber) {
        RefuseWithoutSession(ctx, reply);
        PW_LOG_WARN("you didn't offer a correct cookie or you never login successfully:%s",
                    ctx.address);
        return;
    }
    if (passwordMode) {
        reply.command = CMD_MODIFY_PASSWORD;
    }
    Found row = UserByNumber(*user);
    // No row and a failed lookup get the same answer here.
    if (!row) {
        reply.result = RESULT_FAILED;
        return;
    }
    // The session alone is not enough: the current password must be proved again for either
    // change.
    if (!DigestMatches(row->password, first)) {
        reply.result = RESULT_WRONG_PASSWORD_CHANGE;
        PW_LOG_WARN("incorrect password:%s", ctx.address);
        return;
    }
    if (passwordMode) {
        if (second.size() != 32) {
            reply.result = RESULT_FAILED;
            return;
        }
        std::string hash = HashDigest(second);
        if (hash.empty() || !SetColumn("UserPassword", hash, *user)) {
            reply.result = RESULT_FAILED;
            PW_LOG_WARN("something wrong with updating database:%s", ctx.address);
            return;
        }
        reply.result = RESULT_OK;
        return;
    }
    Found taken = UserByEmail(second);
    if (taken.failed()) {
        reply.result = RESULT_FAILED;
        LogLookupFailure(ctx);
        return;
    }
    // The search includes the user's own row, so asking for the address already in use is answered
    // as taken too.
    if (taken) {
        reply.result = RESULT_EMAIL_TAKEN;
        PW_LOG_WARN("this email address already registered :%s", ctx.address);
        return;
    }
    std::string code = Random(6);
    // The code goes to the new address, so confirming it shows that the user receives mail there.
    if (Mail(MAILPOST_CONFIRMATION_CODE, second, code, ctx.languageId) != 0) {
        reply.result = RESULT_FAILED;
        PW_LOG_WARN("something wrong with sending email for authentication :%s", ctx.address);
        return;
    }
    // The secret stays empty because this change carries no password. The name is what
    // HandleVerify later searches by, together with the code.
    if (State().AddChange(PendingAccount{*user, row->name.substr(0, 20), "", second, code}) !=
        StateStatus::kOk) {
        reply.result = RESULT_FAILED;
        PW_LOG_ERROR("keep address change in database fail,userid:%d", *user);
        return;
    }
    if (!SetColumn("InfoAuth", code, *user)) {
        PW_LOG_ERROR("update InfoAuth in database fail,userid:%d", *user);
    }
    reply.result = RESULT_OK;
}

// Replaces a forgotten password by a random one and mails it, when the name and the address belong
// together.
void HandleFindPassword(const RequestContext& ctx, const std::string& name,
                        const std::string& email, tagPackageServer& reply) {
    Found row = UserByName(name);
    if (row.failed()) {
        reply.result = RESULT_FAILED;
        LogLookupFailure(ctx);
        return;
    }
    if (!row) {
        reply.result = RESULT_NAME_UNKNOWN;
        PW_LOG_WARN("the client has't registered to date:%s", ctx.address);
        return;
    }
    // The address must match byte for byte, including upper and lower case.
    if (row->email != email) {
        reply.result = RESULT_WRONG_EMAIL;
        PW_LOG_WARN("the client offer a wrong email address:%s", ctx.address);
        return;
    }
    std::string password = Random(8);
    std::array<unsigned char, 16> salt{};
    std::string error;
    char digest[33] = {};
    // The salt is fetched before anything is mailed, so a failure here leaves the account as it
    // was.
    if (!TavelUtil::GetDigestSalt(salt, error)) {
        reply.result = RESULT_FAILED;
        return;
    }
    // Stored hashes are made from a digest and not from the password itself, so the new password
    // is digested first. The 33 bytes hold 32 characters and a terminator.
    TavelUtil::MD5EncryptStr(reinterpret_cast<const unsigned char*>(password.data()),
                             static_cast<unsigned>(password.size()), salt.data(), digest);
    // Mailing comes before the update: if it fails, the old password remains in force and the user
    // is not locked out.
    if (Mail(MAILPOST_NEW_PASSWORD, row->email, password, ctx.languageId) != 0) {
        reply.result = RESULT_FAILED;
        PW_LOG_WARN("error emerge on sending email to client:%s", ctx.address);
        return;
    }
    std::string hash = HashDigest(digest);
    if (hash.empty() || !SetColumn("UserPassword", hash, row->id)) {
        reply.result = RESULT_FAILED;
        PW_LOG_WARN("something wrong with updating database:%s", ctx.address);
        return;
    }
    // Whoever held the account before the reset is out, on every server.
    if (State().EndSession(row->id) != StateStatus::kOk) {
        // The new password is already stored at this point; failure is reported because the old
        // session may still be open.
        reply.result = RESULT_FAILED;
        PW_LOG_ERROR("end session in database fail,userid:%d", row->id);
        return;
    }
    reply.result = RESULT_OK;
}

void HandleQuit(const RequestContext& ctx, const std::string& name, tagPackageServer& reply) {
    PW_LOG_WARN("a quit request arrived from:%s", ctx.address);
    int32_t user = 0;
    // The name is checked along with the address and cookie, and `user` receives the number of the
    // session's owner.
    StateStatus found = State().CheckSession(ctx.address, ctx.cookie, &name, user);
    if (found == StateStatus::kUnavailable) {
        reply.result = RESULT_FAILED;
        PW_LOG_ERROR("query session in database fail:%s", ctx.address);
        return;
    }
    if (found != StateStatus::kOk || user < kFirstUserNumber) {
        reply.result = RESULT_NO_SESSION;
        PW_LOG_WARN("i can't find the user relating to this cookie:%s", ctx.address);
        return;
    }
    // The session ends everywhere before the client hears that it has.
    reply.result = State().EndSession(user) == StateStatus::kOk ? RESULT_OK : RESULT_FAILED;
}

}  // namespace parcelwire
