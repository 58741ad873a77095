// The server side of the codec: the request decoder and the reply encoder.
// Exported for the library's own tests and fuzz targets only; hosts use
// ParsePackage.
#pragma once

#include "parcelwire/Layouts.h"
#include "parcelwire/Parcelwire.h"

namespace parcelwire {

// Decodes a request into `request`, which the caller has zeroed (with
// languageId preset to 1033). 1 when accepted, 0 when rejected: shorter than
// 31 bytes, a negative header field or trailer, or dataLength over 20480.
// A data area whose bytes are not all there is not copied, and reading goes
// on at the same position.
PARCELWIRE_EXPORT int DecodeRequest(const unsigned char* bytes, int length,
                                    tagPackageClient& request);

// The reply's wire bytes in a new array (release with delete[]), their count
// in `length`. A dataLength outside 0..21504 is sent as an empty data area.
PARCELWIRE_EXPORT unsigned char* EncodeReply(const tagPackageServer& reply, long& length);

// The reply's wire bytes around a data area whose last `deferred` bytes are
// not in `reply.data` (they are sent from a file): `head` holds the header
// and the data bytes before them, `tail` the trailer and flag. With
// `deferred` 0 all the bytes are in `head` and `tail` is empty.
PARCELWIRE_EXPORT void EncodeReplyParts(const tagPackageServer& reply, std::size_t deferred,
                                        Bytes& head, Bytes& tail);

// A reply record with the conventions every handler starts from: mark 18,
// the given command, result 0, no data, languageId 1033.
PARCELWIRE_EXPORT void InitReply(tagPackageServer& reply, int command);

}  // namespace parcelwire
