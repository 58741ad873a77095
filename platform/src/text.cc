#include "platform/text.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <utility>

namespace platform {
namespace {

constexpr wchar_t kReplacementChar = 0xFFFD;
constexpr char kReplacementByte = '?';

std::string ChooseCodePage() {
    const char* env = std::getenv("TABULO_CODEPAGE");
    if (env == nullptr || *env == '\0') {
        return "UTF-8";
    }
    iconv_t probe = iconv_open("WCHAR_T", env);
    if (probe == reinterpret_cast<iconv_t>(-1)) {
        return "UTF-8";
    }
    iconv_close(probe);
    return env;
}

// iconv descriptors carry shift state and may not be shared between threads,
// so each thread keeps its own, opened on first use.
class Converters {
  public:
    ~Converters() {
        for (auto& [key, cd] : open_) {
            iconv_close(cd);
        }
    }

    // nullptr when iconv knows neither name.
    iconv_t Get(const std::string& to, const std::string& from) {
        auto key = std::make_pair(to, from);
        auto it = open_.find(key);
        if (it != open_.end()) {
            iconv(it->second, nullptr, nullptr, nullptr, nullptr);  // reset shift state
            return it->second;
        }
        iconv_t cd = iconv_open(to.c_str(), from.c_str());
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            return nullptr;
        }
        open_.emplace(std::move(key), cd);
        return cd;
    }

  private:
    std::map<std::pair<std::string, std::string>, iconv_t> open_;
};

iconv_t Converter(const std::string& to, const std::string& from) {
    thread_local Converters converters;
    return converters.Get(to, from);
}

bool IsAscii(std::string_view s) {
    for (unsigned char c : s) {
        if (c >= 0x80) {
            return false;
        }
    }
    return true;
}

bool IsAscii(std::wstring_view s) {
    for (wchar_t c : s) {
        if (static_cast<unsigned long>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

}  // namespace

const std::string& CodePage() {
    static const std::string codePage = ChooseCodePage();
    return codePage;
}

std::wstring WidenFrom(std::string_view narrow, const std::string& codePage) {
    if (IsAscii(narrow)) {  // every code page we meet is an ASCII superset
        return std::wstring(narrow.begin(), narrow.end());
    }
    iconv_t cd = Converter("WCHAR_T", codePage);
    if (cd == nullptr) {
        cd = Converter("WCHAR_T", "UTF-8");
    }
    std::wstring out(narrow.size(), L'\0');  // never more characters than bytes
    char* in = const_cast<char*>(narrow.data());
    size_t inLeft = narrow.size();
    char* dst = reinterpret_cast<char*>(out.data());
    size_t dstLeft = out.size() * sizeof(wchar_t);
    while (inLeft > 0) {
        if (iconv(cd, &in, &inLeft, &dst, &dstLeft) != static_cast<size_t>(-1)) {
            break;
        }
        if (errno == E2BIG || dstLeft < sizeof(wchar_t)) {
            break;  // cannot happen: one byte gives at most one character
        }
        // An invalid byte, or an incomplete sequence at the end: one replacement
        // character for the byte, then go on after it.
        *reinterpret_cast<wchar_t*>(dst) = kReplacementChar;
        dst += sizeof(wchar_t);
        dstLeft -= sizeof(wchar_t);
        ++in;
        --inLeft;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    out.resize(out.size() - dstLeft / sizeof(wchar_t));
    return out;
}

std::string NarrowTo(std::wstring_view wide, const std::string& codePage) {
    if (IsAscii(wide)) {
        return std::string(wide.begin(), wide.end());
    }
    iconv_t cd = Converter(codePage, "WCHAR_T");
    if (cd == nullptr) {
        cd = Converter("UTF-8", "WCHAR_T");
    }
    std::string out(wide.size() * 4 + 16, '\0');
    char* in = reinterpret_cast<char*>(const_cast<wchar_t*>(wide.data()));
    size_t inLeft = wide.size() * sizeof(wchar_t);
    size_t written = 0;
    while (true) {
        char* dst = out.data() + written;
        size_t dstLeft = out.size() - written;
        size_t rc = iconv(cd, &in, &inLeft, &dst, &dstLeft);
        written = out.size() - dstLeft;
        if (rc != static_cast<size_t>(-1)) {
            // Flush any shift sequence the code page needs at the end.
            dst = out.data() + written;
            dstLeft = out.size() - written;
            iconv(cd, nullptr, nullptr, &dst, &dstLeft);
            written = out.size() - dstLeft;
            break;
        }
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        // A character the code page cannot hold (or no character at all).
        if (written == out.size()) {
            out.resize(out.size() * 2);
        }
        out[written++] = kReplacementByte;
        in += sizeof(wchar_t);
        inLeft -= sizeof(wchar_t);
        if (inLeft == 0) {
            break;
        }
    }
    out.resize(written);
    return out;
}

std::wstring Widen(std::string_view narrow) {
    return WidenFrom(narrow, CodePage());
}

std::string Narrow(std::wstring_view wide) {
    return NarrowTo(wide, CodePage());
}

}  // namespace platform
