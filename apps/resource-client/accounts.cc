// The account commands: register, verify, login, passwd, email, verify-email,
// forgot, logout.
#include <cstdio>

#include "client.h"
#include "platform/text.h"

namespace resource_client {

namespace {

// A user name and an e-mail address are checked before anything is sent.
bool CheckName(const std::string& name) {
    // The limit applies to the bytes of the code page form, which is what gets sent, not to the
    // UTF-8 the user typed.
    std::string wire = InCodePage(name);
    if (wire.empty()) {
        Fail("a user name cannot be empty");
        return false;
    }
    if (wire.size() > parcelwire::kUserNameMax) {
        Fail("the user name '" + name + "' has " + std::to_string(wire.size()) +
             " bytes; the server takes at most " + std::to_string(parcelwire::kUserNameMax));
        return false;
    }
    return true;
}

// A rough check of the form only; whether the address exists is left to the confirmation mail or
// the server.
bool CheckEmail(const std::string& email) {
    std::string wire = InCodePage(email);
    if (wire.size() > parcelwire::kEmailMax) {
        Fail("the e-mail address has " + std::to_string(wire.size()) +
             " bytes; the server takes at most " + std::to_string(parcelwire::kEmailMax));
        return false;
    }
    std::size_t at = email.find('@');
    std::size_t dot = at == std::string::npos ? std::string::npos : email.find('.', at);
    bool spaces = email.find_first_of(" \t\r\n<>,;\"") != std::string::npos;
    // The order matters for an empty address: `at` is npos there, which ends the test before
    // email.back() is reached, and that must not be called on an empty string.
    if (at == 0 || at == std::string::npos || email.find('@', at + 1) != std::string::npos ||
        dot == std::string::npos || dot == at + 1 || email.back() == '.' || spaces) {
        Fail("'" + email + "' is not an e-mail address (NAME@DOMAIN.EXAMPLE)");
        return false;
    }
    return true;
}

// Only the length is checked here; whether the code is the right one is for the server to say.
bool CheckCode(const std::string& code) {
    if (code.size() != parcelwire::kCodeLength) {
        Fail("a confirmation code has " + std::to_string(parcelwire::kCodeLength) +
             " characters; '" + code + "' has " + std::to_string(code.size()));
        return false;
    }
    return true;
}

// Sends a request; false after reporting a failure of `what`.
template <typename Request>
bool Ask(Context& c, int command, const Request& request, const std::string& what,
         parcelwire::Reply& reply) {
    // Two kinds of failure meet here. Context::Call has already reported a lost connection or a
    // bad layout, so nothing is added; a reply that arrived but carries a refusal is reported
    // below with `what` in front. Callers therefore just return kFailed.
    if (!c.Call(command, request, reply)) {
        return false;
    }
    if (reply.result != RESULT_OK) {
        Fail(what + ": " + parcelwire::DescribeResult(command, reply.result));
        return false;
    }
    return true;
}

// The kept session (or --cookie), set on the connection; nothing after
// saying that a login is needed.
std::optional<Session> NeedSession(Context& c) {
    std::optional<Session> session = LoadSession(c);
    if (!c.cookieOption.empty()) {
        // The option replaces the kept cookie but not the kept name. Without a kept session the
        // name is empty, which callers that use it must allow for.
        session = Session{session ? session->name : "", c.cookieOption};
    }
    if (!session) {
        Fail("not logged in: run resource-client login NAME first");
        return std::nullopt;
    }
    // This works before the connection is open: it is Context::Call that connects, later, when the
    // request is sent.
    c.connection.SetCookie(session->cookie);
    return session;
}

}  // namespace

// Name and address are checked before the password prompt, so a typing error is reported before
// the user has entered a password twice.
int Register(Context& c, const Args& a) {
    if (!CheckName(a[0]) || !CheckEmail(a[1])) {
        return kFailed;
    }
    std::optional<std::string> password = ReadNewPassword("New password: ");
    // A missing password gives a missing digest, and the test below then stops before Ask.
    // ReadNewPassword and PasswordDigest report their own failures, so no message is needed here.
    std::optional<std::string> digest = password ? PasswordDigest(*password) : std::nullopt;
    parcelwire::Reply reply;
    if (!digest || !Ask(c, CMD_REGISTER,
                        parcelwire::RegisterRequest{InCodePage(a[0]), *digest, InCodePage(a[1])},
                        "cannot register " + a[0], reply)) {
        return kFailed;
    }
    std::printf(
        "A confirmation code was sent to %s.\nConfirm with: resource-client verify %s CODE\n",
        a[1].c_str(), a[0].c_str());
    return kOk;
}

int Verify(Context& c, const Args& a) {
    parcelwire::Reply reply;
    if (!CheckName(a[0]) || !CheckCode(a[1]) ||
        !Ask(c, CMD_VERIFY, parcelwire::VerifyRequest{InCodePage(a[0]), a[1]},
             "cannot confirm " + a[0], reply)) {
        return kFailed;
    }
    // The account is already confirmed at this point. A reply whose user number cannot be read
    // only shortens the message; the command still succeeds.
    uint32_t user = 0;
    if (parcelwire::ReadVerifyReply(reply.data, user)) {
        std::printf(
            "Account %s confirmed (user number %u). Log in with: resource-client login "
            "%s\n",
            a[0].c_str(), user, a[0].c_str());
    } else {
        std::printf("Account %s confirmed. Log in with: resource-client login %s\n", a[0].c_str(),
                    a[0].c_str());
    }
    return kOk;
}

// The second half of ChangeEmail. It sends the same request layout as Verify under another command
// number, and needs the name and the code but no kept session.
int VerifyEmail(Context& c, const Args& a) {
    parcelwire::Reply reply;
    if (!CheckName(a[0]) || !CheckCode(a[1]) ||
        !Ask(c, CMD_VERIFY_CHANGE, parcelwire::VerifyRequest{InCodePage(a[0]), a[1]},
             "cannot confirm the new address of " + a[0], reply)) {
        return kFailed;
    }
    std::printf("The new e-mail address of %s is confirmed.\n", a[0].c_str());
    return kOk;
}

// Gets a cookie from the server and writes it to the session file, from which later runs take it
// through LoadSession. The password itself is never stored, only its digest is sent.
int Login(Context& c, const Args& a) {
    if (!CheckName(a[0])) {
        return kFailed;
    }
    std::optional<std::string> password = ReadPassword("Password: ");
    // ReadPassword says nothing at the end of the input, so the message comes from here. An empty
    // line is not refused at this point, unlike in ReadNewPassword.
    if (!password) {
        return Fail("no password given");
    }
    std::optional<std::string> digest = PasswordDigest(*password);
    parcelwire::Reply reply;
    if (!digest || !Ask(c, CMD_LOGIN, parcelwire::LoginRequest{InCodePage(a[0]), *digest},
                        "cannot log in as " + a[0], reply)) {
        return kFailed;
    }
    parcelwire::LoginReply login;
    // An empty cookie counts as a broken reply because LoadSession takes a session without a
    // cookie for no session at all.
    if (!parcelwire::ReadLoginReply(reply.data, login) || login.cookie.empty()) {
        return Fail("cannot log in as " + a[0] + ": the server sent a broken reply");
    }
    // The name is kept as the server spells it, turned from the code page into UTF-8. Logout
    // passes it through InCodePage again, so the file must hold UTF-8.
    std::string name = platform::ToUtf8(platform::Widen(login.name));
    if (!SaveSession(c, Session{name, login.cookie})) {
        return Fail("cannot keep the session in " + SessionFile(c));
    }
    std::printf("Logged in as %s.\n", name.c_str());
    return kOk;
}

int Forgot(Context& c, const Args& a) {
    parcelwire::Reply reply;
    if (!CheckName(a[0]) || !CheckEmail(a[1]) ||
        !Ask(c, CMD_FIND_PASSWORD,
             parcelwire::FindPasswordRequest{InCodePage(a[0]), InCodePage(a[1])},
             "cannot reset the password of " + a[0], reply)) {
        return kFailed;
    }
    std::printf("A new password was sent to %s.\n", a[1].c_str());
    return kOk;
}

int Logout(Context& c, const Args&) {
    std::optional<Session> session = NeedSession(c);
    if (!session) {
        return kFailed;
    }
    parcelwire::Reply reply;
    // The outcome is held back instead of returned at once, so that the session file is removed
    // first, also when the connection failed.
    bool ok = Ask(c, CMD_QUIT, parcelwire::QuitRequest{InCodePage(session->name)}, "cannot log out",
                  reply);
    // The session is forgotten here either way: a refused quit means the
    // server no longer knows it.
    std::remove(SessionFile(c).c_str());
    if (!ok) {
        return kFailed;
    }
    std::printf("Logged out.\n");
    return kOk;
}

int ChangePassword(Context& c, const Args&) {
    // The returned session is not used; the call matters because it sets the cookie on the
    // connection, which identifies the account, as the request holds no name.
    if (!NeedSession(c)) {
        return kFailed;
    }
    // Fed from a pipe, this command takes three lines: the current password, the new one and its
    // repeat.
    std::optional<std::string> old = ReadPassword("Current password: ");
    if (!old) {
        return Fail("no password given");
    }
    std::optional<std::string> fresh = ReadNewPassword("New password: ");
    if (!fresh) {
        return kFailed;
    }
    std::optional<std::string> oldDigest = PasswordDigest(*old);
    // The new digest is made only when the old one exists, so testing newDigest below covers both
    // and makes reading *oldDigest valid.
    std::optional<std::string> newDigest = oldDigest ? PasswordDigest(*fresh) : std::nullopt;
    parcelwire::Reply reply;
    if (!newDigest ||
        !Ask(c, CMD_MODIFY_PASSWORD, parcelwire::ModifyPasswordRequest{*oldDigest, *newDigest},
             "cannot change the password", reply)) {
        return kFailed;
    }
    std::printf("Password changed.\n");
    return kOk;
}

// Starts the change of address: the password is asked for again although there is a session, and
// the server's code then has to be given to VerifyEmail.
int ChangeEmail(Context& c, const Args& a) {
    if (!CheckEmail(a[0])) {
        return kFailed;
    }
    std::optional<Session> session = NeedSession(c);
    if (!session) {
        return kFailed;
    }
    std::optional<std::string> password = ReadPassword("Password: ");
    if (!password) {
        return Fail("no password given");
    }
    std::optional<std::string> digest = PasswordDigest(*password);
    parcelwire::Reply reply;
    if (!digest ||
        !Ask(c, CMD_MODIFY_INFO, parcelwire::ModifyInfoRequest{*digest, InCodePage(a[0])},
             "cannot change the e-mail address", reply)) {
        return kFailed;
    }
    // With --cookie and no kept session the name is unknown, so the hint prints the word NAME for
    // the user to fill in.
    std::printf(
        "A confirmation code was sent to %s.\nConfirm with: resource-client verify-email %s "
        "CODE\n",
        a[0].c_str(), session->name.empty() ? "NAME" : session->name.c_str());
    return kOk;
}

}  // namespace resource_client
