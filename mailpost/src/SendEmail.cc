// Mail for the resource service: over SMTP with libcurl, or into an outbox
// folder when no server is set.
#include <curl/curl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "mailpost/Mailpost.h"
#include "platform/fs.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace {

// The settings for one mail. SendEmail loads them for each call and passes them on by reference,
// so calls share no settings.
struct MailSettings {
    std::string server;
    std::string sender;
    std::string user;
    std::string password;
    std::string tls;
    std::string outbox;
};

MailSettings LoadSettings() {
    std::string file;
    // A variable that is set but empty counts as unset.
    if (const char* named = std::getenv("TABULO_MAIL_CONFIG"); named != nullptr && *named != 0) {
        file = named;
    } else {
        // Joined without a slash, so InstallFolder() has to end with one.
        file = platform::InstallFolder() + "Locale/Mailpost.ini";
    }
    MailSettings s;
    s.server = platform::ReadProfileString(file, "Mail", "Server");
    s.sender = platform::ReadProfileString(file, "Mail", "Sender", "resources@localhost");
    s.user = platform::ReadProfileString(file, "Mail", "User");
    s.password = platform::ReadProfileString(file, "Mail", "Password");
    // The default depends on the user read above: with credentials to protect, TLS is required
    // unless the file says otherwise.
    s.tls = platform::ReadProfileString(file, "Mail", "TLS", s.user.empty() ? "try" : "required");
    s.outbox =
        platform::ReadProfileString(file, "Mail", "Outbox", platform::InstallFolder() + "Outbox");
    return s;
}

// A plain address: one '@' between non-empty parts, printable ASCII, nothing
// that could end a header line or an SMTP command.
bool IsPlainAddress(const std::string& a) {
    if (a.empty() || a.size() > 254) {
        return false;
    }
    std::size_t at = a.find('@');
    // Position 0 means nothing before the '@', and at + 1 == size nothing after it: "a@" has at 1
    // and size 2. The second find refuses another '@'.
    if (at == 0 || at == std::string::npos || at + 1 == a.size() ||
        a.find('@', at + 1) != std::string::npos) {
        return false;
    }
    for (unsigned char c : a) {
        // c <= 32 covers CR, LF and the space, and c >= 127 covers DEL and the bytes of non-ASCII
        // UTF-8. Angle brackets would upset the <...> that SendOverSmtp puts around the address.
        if (c <= 32 || c >= 127 || c == '<' || c == '>' || c == '"' || c == '(' || c == ')' ||
            c == ',' || c == ';' || c == '\\') {
            return false;
        }
    }
    return true;
}

// Turns three bytes into 24 bits and those into four 6-bit table indexes; a shorter rest is padded
// with '='. "Man" gives "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==".
std::string Base64(const std::string& in) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    while (i + 2 < in.size()) {
        // The casts matter for UTF-8 text: a negative char would spread its sign over the upper
        // bits, and v >> 18 would then index past the table.
        uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                     (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
        i += 3;
    }
    if (i + 1 == in.size()) {
        uint32_t v = static_cast<unsigned char>(in[i]) << 16;
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                     (static_cast<unsigned char>(in[i + 1]) << 8);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Gives two hex digits per byte. `bytes` must not exceed the 16 of the buffer; the callers ask for
// 12 and 6. If getrandom fails or falls short, the result keeps its length but is all zeros.
std::string RandomHex(int bytes) {
    unsigned char b[16] = {};
    if (getrandom(b, static_cast<std::size_t>(bytes), 0) != bytes) {
        std::memset(b, 0, sizeof b);
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < bytes; ++i) {
        out += hex[b[i] >> 4];
        out += hex[b[i] & 15];
    }
    return out;
}

// The whole message: headers and body, CR LF line ends.
std::string Compose(const MailSettings& s, int kind, const std::string& to,
                    const std::string& secret, bool chinese) {
    std::string subject;
    std::string body;
    if (chinese) {
        if (kind == MAILPOST_CONFIRMATION_CODE) {
            subject = "课堂资源服务验证码";
            body = "您好！\r\n\r\n您的验证码是：" + secret +
                   "\r\n\r\n请在程序中输入此验证码完成操作。如果这不是您本人的操作，请忽略此邮件。"
                   "\r\n";
        } else {
            subject = "课堂资源服务新密码";
            body = "您好！\r\n\r\n您的密码已重置，新密码是：" + secret +
                   "\r\n\r\n请用新密码登录，并尽快修改密码。\r\n";
        }
    } else {
        if (kind == MAILPOST_CONFIRMATION_CODE) {
            subject = "Your confirmation code for the classroom resource service";
            body = "Hello,\r\n\r\nYour confirmation code is: " + secret +
                   "\r\n\r\nEnter it in the program to finish. If you did not ask for it, "
                   "ignore this mail.\r\n";
        } else {
            subject = "Your new password for the classroom resource service";
            body = "Hello,\r\n\r\nYour password has been reset. Your new password is: " + secret +
                   "\r\n\r\nLog in with it and change it soon.\r\n";
        }
    }
    char date[64];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // UTC, because the format below states the offset as a fixed +0000.
    gmtime_r(&now, &tm);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    // Relies on SendEmail having checked the sender, so there is exactly one '@':
    // "resources@localhost" gives "localhost".
    std::string domain = s.sender.substr(s.sender.find('@') + 1);
    std::string m;
    m += "Date: " + std::string(date) + "\r\n";
    m += "From: " + s.sender + "\r\n";
    m += "To: " + to + "\r\n";
    m += "Message-ID: <" + RandomHex(12) + "@" + domain + ">\r\n";
    // The subject is encoded in both languages, which keeps the header line ASCII even for
    // Chinese.
    m += "Subject: =?UTF-8?B?" + Base64(subject) + "?=\r\n";
    m += "MIME-Version: 1.0\r\n";
    m += "Content-Type: text/plain; charset=UTF-8\r\n";
    if (chinese) {
        m += "Content-Transfer-Encoding: base64\r\n\r\n";
        std::string encoded = Base64(body);
        // MIME allows 76 characters on a base64 line. As 76 is a multiple of 4, no group of four
        // is split between lines.
        for (std::size_t i = 0; i < encoded.size(); i += 76) {
            m += encoded.substr(i, 76) + "\r\n";
        }
    } else {
        m += "Content-Transfer-Encoding: 7bit\r\n\r\n" + body;
    }
    return m;
}

bool WriteToOutbox(const MailSettings& s, const std::string& message) {
    if (!platform::MakeDirectories(s.outbox)) {
        return false;
    }
    // Applied on each write, so a folder that already existed with wider permissions is narrowed
    // too; the files in it hold codes and passwords.
    chmod(s.outbox.c_str(), 0700);
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    // Mails written within the same second share the stamp, and the 12 random digits tell them
    // apart.
    std::string file = s.outbox + "/" + stamp + "-" + RandomHex(6) + ".eml";
    return platform::WriteFileAtomically(file, message, 0600);
}

// The read position of one transfer. It only points at the message, which must stay alive until
// curl_easy_perform returns.
struct Upload {
    const std::string* message;
    std::size_t sent = 0;
};

// libcurl calls this repeatedly until it returns 0, the end of the message. With 100000 bytes and
// room for 65536, the calls return 65536, 34464 and then 0.
size_t ReadMessage(char* out, size_t size, size_t count, void* user) {
    auto* u = static_cast<Upload*>(user);
    std::size_t room = size * count;
    std::size_t left = u->message->size() - u->sent;
    std::size_t n = left < room ? left : room;
    std::memcpy(out, u->message->data() + u->sent, n);
    u->sent += n;
    return n;
}

bool SendOverSmtp(const MailSettings& s, const std::string& to, const std::string& message) {
    static std::once_flag once;
    // The global setup must come before the first handle and run once, even when several threads
    // send their first mail together.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        return false;
    }
    Upload upload{&message};
    std::string from = "<" + s.sender + ">";
    std::string rcpt = "<" + to + ">";
    // libcurl keeps a pointer to this list instead of copying it, so it is freed only after the
    // transfer.
    curl_slist* recipients = curl_slist_append(nullptr, rcpt.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, s.server.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadMessage);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    // Bounds the whole transfer, connecting included, and so how long the caller of SendEmail can
    // be blocked here.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    if (!s.user.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, s.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, s.password.c_str());
    }
    // Any value other than "none" and "try", a misspelt one included, ends up as required TLS.
    long tls = s.tls == "none" ? CURLUSESSL_NONE : s.tls == "try" ? CURLUSESSL_TRY : CURLUSESSL_ALL;
    curl_easy_setopt(curl, CURLOPT_USE_SSL, tls);
    CURLcode result = curl_easy_perform(curl);
    curl_slist_free_all(recipients);
    curl_easy_cleanup(curl);
    return result == CURLE_OK;
}

}  // namespace

// Checks its input, loads the settings, composes the message and hands it to one of the two ways
// out. Exceptions end here as a 1, because they must not cross the C interface.
extern "C" long SendEmail(int kind, char* address, char* text, char* /*extraText*/,
                          int languageId) {
    try {
        if ((kind != MAILPOST_CONFIRMATION_CODE && kind != MAILPOST_NEW_PASSWORD) ||
            address == nullptr || text == nullptr) {
            return 1;
        }
        std::string to = platform::ToUtf8(platform::Widen(address));
        std::string secret = platform::ToUtf8(platform::Widen(text));
        // A line break in the code or password would add lines of its own to the mail, so such
        // text is refused.
        if (!IsPlainAddress(to) || secret.empty() ||
            secret.find_first_of("\r\n") != std::string::npos) {
            return 1;
        }
        MailSettings s = LoadSettings();
        // The sender comes from the settings file but goes into the headers and the SMTP envelope
        // just like the recipient, and Compose relies on its '@'.
        if (!IsPlainAddress(s.sender)) {
            return 1;
        }
        std::string message = Compose(s, kind, to, secret, languageId == 2052);
        // The choice depends only on whether a server is set: a failed SMTP transfer is reported
        // as 1 and not written to the outbox instead.
        bool ok = s.server.empty() ? WriteToOutbox(s, message) : SendOverSmtp(s, to, message);
        return ok ? 0 : 1;
    } catch (...) {
        return 1;
    }
}
