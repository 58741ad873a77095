/*
 * Turns a client's path text into a path below one of two server folders. The prefix picks the
 * root, then one shared join converts the rest, refuses it if it could climb out, and appends it.
 * An empty string is the refusal throughout.
 */
#include "PathResolve.h"

#include <algorithm>

#include "platform/text.h"

namespace parcelwire {

namespace {

bool IsSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// Joins a root and a rest that is empty or begins with a separator.
std::wstring Join(std::wstring base, std::string_view restSent) {
    if (restSent.empty()) {
        return base;
    }
    std::wstring rest = platform::Widen(restSent);
    if (rest.empty() || !IsSeparator(rest.front()) || !IsContainedRest(rest)) {
        return {};
    }
    std::replace(rest.begin(), rest.end(), L'\\', L'/');
    base += rest;
    // The limit counts bytes in the server's code page, not wide characters, so the joined path is
    // converted back just to be measured.
    if (platform::Narrow(base).size() > kMaxResolvedPath) {
        return {};
    }
    return base;
}

}  // namespace

bool IsContainedRest(const std::wstring& rest) {
    if (rest.find(L'\0') != std::wstring::npos) {
        return false;
    }
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = start;
        while (end < rest.size() && !IsSeparator(rest[end])) {
            ++end;
        }
        // Whole components are compared: "/a/.." splits into "", "a" and "..", and is refused,
        // while "/..b" passes.
        if (rest.compare(start, end - start, L"..") == 0) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

std::wstring UserFolder(const std::wstring& privateRoot, int32_t user) {
    return privateRoot + L"/" + std::to_wstring(user);
}

bool NamesGallery(std::string_view sent) {
    return sent.size() >= 8 && sent.substr(0, 8) == "Rootlist";
}

std::wstring ResolvePath(std::string_view sent, const std::wstring& galleryRoot,
                         const std::wstring& privateRoot, int32_t user) {
    // Must come before the length test, which "Rootlist" would also pass, landing in the user's
    // folder.
    if (NamesGallery(sent)) {
        return Join(galleryRoot, sent.substr(8));
    }
    if (sent.size() >= 7) {
        return Join(UserFolder(privateRoot, user), sent.substr(7));
    }
    return {};
}

std::wstring ResolveDeletePath(std::string_view sent, const std::wstring& privateRoot,
                               int32_t user) {
    if (sent.size() >= 7 && sent.substr(0, 7) == "Private") {
        return Join(UserFolder(privateRoot, user), sent.substr(7));
    }
    return {};
}

}  // namespace parcelwire
