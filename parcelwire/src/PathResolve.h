// Client paths to server paths.
//
// A client names "Rootlist" plus a rest for the public gallery, or any seven
// characters (normally "Private") plus a rest for its own folder under the
// private root. The rest is Windows-style: it is converted from the process
// code page, every '\' becomes '/', and it must be empty or begin with a
// separator. A rest holding a ".." component (with either separator) or a
// zero byte, or a result longer than kMaxResolvedPath bytes, resolves to an
// empty path, so no request ever reaches outside the two roots.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "parcelwire/parcelwire_export.h"

namespace parcelwire {

// Long enough for any real path, short enough that a whole chunk and the
// path fit in one reply.
constexpr std::size_t kMaxResolvedPath = 1020;

// Commands 25, 32, 33 and 34.
PARCELWIRE_EXPORT std::wstring ResolvePath(std::string_view sent, const std::wstring& galleryRoot,
                                           const std::wstring& privateRoot, int32_t user);

// True when `sent` names the public gallery ("Rootlist" plus a rest), whose
// resolution needs no session.
PARCELWIRE_EXPORT bool NamesGallery(std::string_view sent);

// Command 38: only "Private" plus a rest resolves.
PARCELWIRE_EXPORT std::wstring ResolveDeletePath(std::string_view sent,
                                                 const std::wstring& privateRoot, int32_t user);

// True when a name or rest names something inside the folder it is appended
// to: no ".." component and no zero byte.
PARCELWIRE_EXPORT bool IsContainedRest(const std::wstring& rest);

// The user's own folder: the private root, '/', the number.
std::wstring UserFolder(const std::wstring& privateRoot, int32_t user);

}  // namespace parcelwire
