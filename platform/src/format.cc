/*
 * Formats text into strings bounded by a capacity that includes a terminator, so at most capacity
 * - 1 characters come back. FormatNarrow leaves the work to vsnprintf. FormatWsprintf parses a
 * wide format itself: each specification fills a Spec, the argument is fetched according to type
 * and size, Digits or Widen turns it into text where needed, and PutField lays it out in an Output
 * that drops what exceeds the limit. Both return an empty string for a zero capacity or a null
 * format.
 */
#include "platform/format.h"

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string_view>
#include <vector>

#include "platform/text.h"

namespace platform {

// The call uses up args; a caller that needs them again must va_copy first.
std::string FormatNarrow(std::size_t capacity, const char* format, va_list args) {
    if (capacity == 0 || format == nullptr) {
        return {};
    }
    char small[1024];
    std::vector<char> large;
    char* buf = small;
    if (capacity > sizeof small) {
        large.resize(capacity);
        buf = large.data();
    }
    int n = std::vsnprintf(buf, capacity, format, args);
    if (n < 0) {
        return {};
    }
    // vsnprintf returns the length of the untruncated text. With capacity 8, "hello world" gives n
    // = 11 but only 7 characters are in the buffer.
    return std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), capacity - 1));
}

namespace {

// One parsed specification. Precision -1 means none was given, which differs from 0: "%.0s" prints
// nothing, "%s" the whole string.
struct Spec {
    bool left = false;
    bool alternate = false;
    bool zero = false;
    int width = 0;
    int precision = -1;
    enum { kDefault, kShort, kLong, kWide, kInt64 } size = kDefault;
};

// Appends with the capacity as a hard bound.
class Output {
  public:
    explicit Output(std::size_t limit) : limit_(limit) {}
    bool Full() const { return out_.size() >= limit_; }
    void Put(wchar_t c) {
        if (!Full()) {
            out_.push_back(c);
        }
    }
    void Put(std::wstring_view s) {
        // The inner min keeps the subtraction from wrapping below zero. With a limit of 10 and 7
        // characters held, 3 more are taken.
        out_.append(s.substr(0, limit_ - std::min(limit_, out_.size())));
    }
    void Pad(int n, wchar_t c) {
        for (int i = 0; i < n && !Full(); ++i) {
            out_.push_back(c);
        }
    }
    std::wstring Take() { return std::move(out_); }

  private:
    std::size_t limit_;
    std::wstring out_;
};

// Pads to the width; longer text is not cut. For prefix "-", body "42" and width 6 the results are
// "-42   " with the left flag, "-00042" with the zero flag and "   -42" otherwise. Left wins over
// zero, and zeros go between sign and digits. Text ignores the zero flag because numeric is false.
void PutField(Output& out, const Spec& spec, std::wstring_view body, std::wstring_view prefix = {},
              bool numeric = false) {
    int len = static_cast<int>(body.size() + prefix.size());
    int pad = spec.width > len ? spec.width - len : 0;
    if (spec.left) {
        out.Put(prefix);
        out.Put(body);
        out.Pad(pad, L' ');
    } else if (spec.zero && numeric) {
        out.Put(prefix);
        out.Pad(pad, L'0');
        out.Put(body);
    } else {
        out.Pad(pad, L' ');
        out.Put(prefix);
        out.Put(body);
    }
}

// Inserts digits from the least significant upwards. The do loop gives zero one digit, which a
// precision of 0 removes again; a precision of 5 makes 42 into "00042".
std::wstring Digits(std::uint64_t value, unsigned base, bool upper, int precision) {
    const wchar_t* digits = upper ? L"0123456789ABCDEF" : L"0123456789abcdef";
    std::wstring s;
    do {
        s.insert(s.begin(), digits[value % base]);
        value /= base;
    } while (value != 0);
    if (precision == 0 && s == L"0") {
        s.clear();
    }
    if (precision > 0 && static_cast<int>(s.size()) < precision) {
        s.insert(0, static_cast<std::size_t>(precision) - s.size(), L'0');
    }
    return s;
}

}  // namespace

std::wstring FormatWsprintf(std::size_t capacity, const wchar_t* format, va_list args) {
    if (capacity == 0 || format == nullptr) {
        return {};
    }
    Output out(capacity - 1);
    const wchar_t* p = format;
    // Once the output is full, the remaining arguments are not fetched.
    while (*p != L'\0' && !out.Full()) {
        if (*p != L'%') {
            out.Put(*p++);
            continue;
        }
        ++p;
        Spec spec;
        for (;; ++p) {
            if (*p == L'-') {
                spec.left = true;
            } else if (*p == L'#') {
                spec.alternate = true;
            } else if (*p == L'0') {
                spec.zero = true;
            } else {
                break;
            }
        }
        while (*p >= L'0' && *p <= L'9') {
            // Capping after each digit keeps the sum at or below 4096 * 10 + 9, so a long run of
            // digits cannot overflow the int.
            spec.width = std::min(spec.width * 10 + (*p++ - L'0'), 4096);
        }
        if (*p == L'.') {
            ++p;
            // A dot without digits means precision 0.
            spec.precision = 0;
            while (*p >= L'0' && *p <= L'9') {
                spec.precision = std::min(spec.precision * 10 + (*p++ - L'0'), 4096);
            }
        }
        if (*p == L'h') {
            spec.size = Spec::kShort;
            ++p;
        } else if (*p == L'l') {
            spec.size = Spec::kLong;
            ++p;
            if (*p == L'l') {
                spec.size = Spec::kInt64;
                ++p;
            }
        } else if (*p == L'w') {
            spec.size = Spec::kWide;
            ++p;
        } else if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4') {
            spec.size = Spec::kInt64;
            p += 3;
        }
        wchar_t type = *p;
        // The format ended inside a specification; the incomplete part is dropped.
        if (type == L'\0') {
            break;
        }
        ++p;
        switch (type) {
            case L'%':
                out.Put(L'%');
                break;
            case L'c':
            case L'C': {
                // The plain small letter takes a wide character and the plain capital a narrow
                // one; h forces narrow and l or w forces wide for either. The string conversions
                // below follow the same rule, and a wrong pick there would read the pointer as the
                // wrong type.
                bool narrow =
                    spec.size == Spec::kShort || (type == L'C' && spec.size == Spec::kDefault);
                int arg = va_arg(args, int);
                wchar_t c;
                if (narrow) {
                    char byte = static_cast<char>(arg);
                    std::wstring w = Widen(std::string_view(&byte, 1));
                    // Widen sees a single byte, so one that is only part of a multibyte character
                    // yields U+FFFD.
                    c = w.empty() ? L'?' : w[0];
                } else {
                    c = static_cast<wchar_t>(arg);
                }
                PutField(out, spec, std::wstring_view(&c, 1));
                break;
            }
            case L's':
            case L'S': {
                bool narrow =
                    spec.size == Spec::kShort || (type == L'S' && spec.size == Spec::kDefault);
                std::wstring text;
                if (narrow) {
                    const char* s = va_arg(args, const char*);
                    text = s == nullptr ? L"(null)" : Widen(s);
                } else {
                    const wchar_t* s = va_arg(args, const wchar_t*);
                    text = s == nullptr ? L"(null)" : std::wstring(s);
                }
                std::wstring_view body = text;
                // The cut comes after widening, so precision counts wide characters, not bytes.
                // The argument must still be terminated, since it is read to its end first.
                if (spec.precision >= 0 && body.size() > static_cast<std::size_t>(spec.precision)) {
                    body = body.substr(0, static_cast<std::size_t>(spec.precision));
                }
                PutField(out, spec, body);
                break;
            }
            case L'd':
            case L'i': {
                std::int64_t v;
                if (spec.size == Spec::kInt64) {
                    v = va_arg(args, long long);
                } else if (spec.size == Spec::kLong) {
                    v = va_arg(args, long);
                } else {
                    v = va_arg(args, int);
                    if (spec.size == Spec::kShort) {
                        // A short arrives promoted to int, and the cast cuts it back: 70000 with
                        // "%hd" prints 4464.
                        v = static_cast<short>(v);
                    }
                }
                // Negating as unsigned also works for the most negative 64-bit value, where -v
                // would overflow.
                std::uint64_t magnitude =
                    v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
                // A given precision switches zero padding off: "%08.3d" with 5 prints five spaces
                // and "005".
                PutField(out, spec, Digits(magnitude, 10, false, spec.precision),
                         v < 0 ? L"-" : L"", spec.precision < 0);
                break;
            }
            case L'u':
            case L'x':
            case L'X':
            case L'p': {
                std::uint64_t v;
                if (type == L'p') {
                    v = reinterpret_cast<std::uintptr_t>(va_arg(args, void*));
                    // Pointers print at full size, 16 digits where a pointer has 8 bytes,
                    // replacing any precision in the format.
                    spec.precision = static_cast<int>(2 * sizeof(void*));
                } else if (spec.size == Spec::kInt64) {
                    v = va_arg(args, unsigned long long);
                } else if (spec.size == Spec::kLong) {
                    v = va_arg(args, unsigned long);
                } else {
                    v = va_arg(args, unsigned);
                    if (spec.size == Spec::kShort) {
                        v = static_cast<unsigned short>(v);
                    }
                }
                unsigned base = type == L'u' ? 10 : 16;
                bool upper = type == L'X' || type == L'p';
                std::wstring_view prefix;
                if (spec.alternate && base == 16 && v != 0) {
                    prefix = upper ? L"0X" : L"0x";
                }
                PutField(out, spec, Digits(v, base, upper, spec.precision), prefix,
                         spec.precision < 0);
                break;
            }
            default:
                out.Put(type);  // not a conversion: copied as it stands
                break;
        }
    }
    return out.Take();
}

}  // namespace platform
