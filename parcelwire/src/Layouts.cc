// The data area of every command, built and read in one place for both ends.
#include "parcelwire/Layouts.h"

#include <algorithm>
#include <cstring>

#include "platform/coding.h"

namespace parcelwire {

namespace {

using platform::ByteReader;
using platform::PutBytes;
using platform::PutFixed16;
using platform::PutFixed32;
using Span = std::span<const unsigned char>;

// Runs a builder, turning an allocation failure into a false result.
template <typename F>
bool Guard(std::string& error, F&& build) {
    // The builder's own refusals pass through with the message they set; only an exception gets
    // this one. `data` may then hold part of a request, so callers must not send it after a false
    // result.
    try {
        return build();
    } catch (...) {
        error = "out of memory";
        return false;
    }
}

// A text must fit its field: at most `limit` bytes (0: only the data area).
bool Fits(std::string_view what, std::string_view text, std::size_t limit, std::string& error) {
    // The limit itself is allowed: with a limit of 20, a text of 20 bytes passes and one of 21 is
    // refused. With limit 0 the only remaining bound is the one Done applies to the finished data.
    if (limit != 0 && text.size() > limit) {
        error = std::string(what) + " has " + std::to_string(text.size()) +
                " bytes; the server takes at most " + std::to_string(limit);
        return false;
    }
    return true;
}

// Such fields go out without a length in front. A text one byte short would shift everything after
// it, because the reader takes a fixed count.
bool Exactly(std::string_view what, std::string_view text, std::size_t length, std::string& error) {
    if (text.size() != length) {
        error = std::string(what) + " must have " + std::to_string(length) + " characters";
        return false;
    }
    return true;
}

// The data area must fit a request.
bool Done(const Bytes& data, std::string& error) {
    // This looks at the finished bytes, so a refusal leaves the oversized data in the caller's
    // buffer. It also catches fields that fit one by one but not together.
    if (data.size() > PACKAGE_CLIENT_DATA_MAX) {
        error = "the request needs " + std::to_string(data.size()) +
                " bytes; a request carries at most " + std::to_string(PACKAGE_CLIENT_DATA_MAX);
        return false;
    }
    return true;
}

// The cast keeps only the low 16 bits: a text of 65541 bytes would announce a length of 5 and
// still write all its bytes. Callers therefore check the size first, with L16Fits or a field
// limit.
void PutL16(Bytes& out, std::string_view text) {
    PutFixed16(out, static_cast<uint16_t>(text.size()));
    PutBytes(out, text);
}

// A text longer than a 16-bit length can say never reaches PutL16.
bool L16Fits(std::string_view what, std::string_view text, std::string& error) {
    // The bound is 32767 and not 65535 because GetL16 reads the length as signed: 32768 would
    // arrive as -32768 and be refused.
    if (text.size() > 0x7FFF) {
        error = std::string(what) + " is too long";
        return false;
    }
    return true;
}

// A 16-bit length (negative is refused) and that many bytes, at most `limit`
// (0: no limit).
bool GetL16(ByteReader& in, std::string& out, std::size_t limit = 0) {
    // The limit is checked before the text is read, so an oversized length is refused without
    // copying its bytes. A length of 0 is valid and asks for an empty text.
    int16_t n;
    if (!in.GetI16(n) || n < 0) {
        return false;
    }
    if (limit != 0 && static_cast<std::size_t>(n) > limit) {
        return false;
    }
    return in.GetText(static_cast<std::size_t>(n), out);
}

// Runs a parser over the data area and turns an exception, such as a failed allocation, into a
// false result. Fields read before a failure keep their new values, so the output is usable only
// after true. Bytes left over after the last field are not checked here.
bool Read(Span data, auto&& read) {
    try {
        ByteReader in(data);
        return read(in);
    } catch (...) {
        return false;
    }
}

}  // namespace

// ------------------------------------------------------------------ requests

bool BuildData(const LoginRequest& r, Bytes& data, std::string& error) {
    // Here, as in the other builders, the field checks come before the clear, so a refused field
    // leaves the caller's `data` as it was. These two texts have no limit of their own beyond the
    // 16-bit length; their sum is checked at the end.
    return Guard(error, [&] {
        if (!L16Fits("the user name", r.name, error) ||
            !L16Fits("the password digest", r.digest, error)) {
            return false;
        }
        data.clear();
        PutL16(data, r.name);
        PutL16(data, r.digest);
        return Done(data, error);
    });
}

// The && chain fixes the reading order, which must match the order of the Put calls in the
// builder. It stops at the first field that fails.
bool ParseData(Span d, LoginRequest& r) {
    return Read(d, [&](ByteReader& in) { return GetL16(in, r.name) && GetL16(in, r.digest); });
}

// The digest carries a length here, so a shorter one is accepted, unlike in the requests that
// write it as a bare fixed-length field.
bool BuildData(const RegisterRequest& r, Bytes& data, std::string& error) {
    return Guard(error, [&] {
        if (!Fits("the user name", r.name, kUserNameMax, error) ||
            !Fits("the password digest", r.digest, kDigestLength, error) ||
            !Fits("the e-mail address", r.email, kEmailMax, error)) {
            return false;
        }
        data.clear();
        PutL16(data, r.name);
        PutL16(data, r.digest);
        PutL16(data, r.email);
        return Done(data, error);
    });
}

// The builder's limits are applied again on reading, since the lengths come from the sender.
bool ParseData(Span d, RegisterRequest& r) {
    return Read(d, [&](ByteReader& in) {
        return GetL16(in, r.name, kUserNameMax) && GetL16(in, r.digest, kDigestLength) &&
               GetL16(in, r.email, kEmailMax);
    });
}

// Only the name has a length in front; the code follows directly and takes exactly kCodeLength
// bytes. A 3-byte name thus puts the code at offset 5.
bool BuildData(const VerifyRequest& r, Bytes& data, std::string& error) {
    return Guard(error, [&] {
        if (!Fits("the user name", r.name, kUserNameMax, error) ||
            !Exactly("a confirmation code", r.code, kCodeLength, error)) {
            return false;
        }
        data.clear();
        PutL16(data, r.name);
        PutBytes(data, r.code);
        return Done(data, error);
    });
}

bool ParseData(Span d, VerifyRequest& r) {
    return Read(d, [&](ByteReader& in) {
        return GetL16(in, r.name, kUserNameMax) && in.GetText(kCodeLength, r.code);
    });
}

// Two zero bytes come before the path, and ParseData skips them without looking at their value.
// The path "a/b" makes 2 + 2 + 3 = 7 bytes.
bool BuildData(const PathRequest& r, Bytes& data, std::string& error) {
    return Guard(error, [&] {
        if (!L16Fits("the path", r.path, error)) {
            return false;
        }
        data.clear();
        PutFixed16(data, 0);
        PutL16(data, r.path);
        return Done(data, error);
    });
}

bool ParseData(Span d, PathRequest& r) {
    return Read(d, [&](ByteReader& in) { return in.Skip(2) && GetL16(in, r.path); });
}

// The same layout as a path request, with the 4-byte offset after the path. Its position therefore
// depends on the path's length: for a 3-byte path it starts at byte 7.
bool BuildData(const DownloadRequest& r, Bytes& data, std::string& error) {
    return Guard(error, [&] {
        if (!L16Fits("the path", r.path, error)) {
            return false;
        }
        data.clear();
        PutFixed16(data, 0);
        PutL16(data, r.path);
        PutFixed32(data, r.offset);
        return Done(data, error);
    });
}

bool ParseData(Span d, DownloadRequest& r) {
    return Read(
        d, [&](ByteReader& in) { return in.Skip(2) && GetL16(in, r.path) && in.GetU32(r.offset); });
}

// Apart from the digest and the name, the layout takes 18 bytes: 2 leading, 4 for the file size, 4
// for the resume offset, 6 zero bytes and 2 for the name's length. ParseData skips the leading 2
// and the 6, so changing either count must be done on both sides.
bool BuildData(const UploadStartRequest& r, Bytes& data, std::string& error) {
    return Guard(error, [&] {
        if (!Exactly("a file digest", r.digest, kDigestLength, error) ||
            !Fits("the file name", r.fileName, kFileNameMax, error)) {
            return false;
        }
        data.clear();
        PutFixed16(data, 0);
        PutBytes(data, r.digest);
        PutFixed32(data, r.fileSize);
        PutFixed32(data, r.resumeOffset);
        data.insert(data.end(), 6, 0);
        PutL16(data, r.fileName);
        return Done(data, error);
    });
}

bool ParseData(Span d, UploadStartRequest& r) {
    return Read(d, [&](ByteReader& in) {
        return in.Skip(2) && in.GetText(kDigestLength, r.digest) && in.GetU32(r.fileSize) &&
               in.GetU32(r.resumeOffset) && in.Skip(6) && GetL16(in, r.fileName, kFileNameMax);
    });
}

bool BuildData(const UploadChunkRequest& r, Bytes& data, std::string& error) {
    return Guard(error, [&] {
        if (!Fits("the file name", r.fileName, kFileNameMax, error)) {
            return false;
        }
        // The room for the chunk depends on the length of the name, since both share one data
        // area. The name is checked first, so ChunkRoom is asked only about lengths up to
        // kFileNameMax.
        if (r.chunk.size() > ChunkRoom(r.fileName.size())) {
            error = "a chunk for this name carries at most " +
                    std::to_string(ChunkRoom(r.fileName.size())) + " bytes";
            return false;
        }
        data.clear();
        // The 12 bytes are 2 leading, 2 for the name's length, 4 for the offset and 4 for the
        // chunk's length. A 5-byte name with a 100-byte chunk reserves 117, which is exactly what
        // is written.
        data.reserve(12 + r.fileName.size() + r.chunk.size());
        PutFixed16(data, 0);
        PutL16(data, r.fileName);
        PutFixed32(data, r.offset);
        PutFixed32(data, static_cast<uint32_t>(r.chunk.size()));
        PutBytes(data, r.chunk.data(), r.chunk.size());
        return Done(data, error);
    });
}

// The chunk's length is a 32-bit field of its own, apart from the size of the data area. Exactly
// that many bytes are asked for, and what follows them is ignored.
bool ParseData(Span d, UploadChunkRequest& r) {
    return Read(d, [&](ByteReader& in) {
        uint32_t length = 0;
        return in.Skip(2) && GetL16(in, r.fileName, kFileNameMax) && in.GetU32(r.offset) &&
               in.GetU32(length) && in.GetSpan(length, r.chunk);
    });
}

bool BuildData(const ModifyInfoRequest& r, Bytes& data, std::string& error) {
    return Guard(error, [&] {
        if (!Exactly("a password digest", r.digest, kDigestLength, error) ||
            !Fits("the e-mail address", r.email, kEmailMax, error)) {
            return false;
        }
        data.clear();
        PutFixed16(data, 0);
        PutBytes(data, r.digest);
        PutL16(data, r.email);
        return Done(data, error);
    });
}

bool ParseData(Span d, ModifyInfoRequest& r) {
    return Read(d, [&](ByteReader& in) {
        return in.Skip(2) && in.GetText(kDigestLength, r.digest) && GetL16(in, r.email, kEmailMax);
    });
}

// Each digest has its own two zero bytes in front, so the second one starts at 2 + kDigestLength +
// 2. The reader skips both pairs; dropping either would shift the new digest.
bool BuildData(const ModifyPasswordRequest& r, Bytes& data, std::string& error) {
    return Guard(error, [&] {
        if (!Exactly("a password digest", r.oldDigest, kDigestLength, error) ||
            !Exactly("a password digest", r.newDigest, kDigestLength, error)) {
            return false;
        }
        data.clear();
        PutFixed16(data, 0);
        PutBytes(data, r.oldDigest);
        PutFixed16(data, 0);
        PutBytes(data, r.newDigest);
        return Done(data, error);
    });
}

bool ParseData(Span d, ModifyPasswordRequest& r) {
    return Read(d, [&](ByteReader& in) {
        return in.Skip(2) && in.GetText(kDigestLength, r.oldDigest) && in.Skip(2) &&
               in.GetText(kDigestLength, r.newDigest);
    });
}

// No leading zero bytes here: the name's length is the first thing in the data, as in the login,
// register, verify and quit requests.
bool BuildData(const FindPasswordRequest& r, Bytes& data, std::string& error) {
    return Guard(error, [&] {
        if (!Fits("the user name", r.name, kUserNameMax, error) ||
            !Fits("the e-mail address", r.email, kEmailMax, error)) {
            return false;
        }
        data.clear();
        PutL16(data, r.name);
        PutL16(data, r.email);
        return Done(data, error);
    });
}

bool ParseData(Span d, FindPasswordRequest& r) {
    return Read(d, [&](ByteReader& in) {
        return GetL16(in, r.name, kUserNameMax) && GetL16(in, r.email, kEmailMax);
    });
}

bool BuildData(const QuitRequest& r, Bytes& data, std::string& error) {
    return Guard(error, [&] {
        if (!Fits("the user name", r.name, kUserNameMax, error)) {
            return false;
        }
        data.clear();
        PutL16(data, r.name);
        return Done(data, error);
    });
}

bool ParseData(Span d, QuitRequest& r) {
    return Read(d, [&](ByteReader& in) { return GetL16(in, r.name, kUserNameMax); });
}

// ------------------------------------------------------------------ replies

bool ReadLoginReply(Span d, LoginReply& out) {
    // The digest field takes kDigestLength bytes whatever length is announced, so it is read whole
    // and cut afterwards. Reading only the announced count would put the e-mail address at the
    // wrong position.
    return Read(d, [&](ByteReader& in) {
        uint16_t digestLength = 0;
        if (!GetL16(in, out.name) || !in.GetU16(digestLength) ||
            !in.GetText(kDigestLength, out.digest) || !GetL16(in, out.email) ||
            !in.GetText(kCookieLength, out.cookie)) {
            return false;
        }
        // The announced length is capped at the field's size: 0 gives an empty digest, and a
        // number above kDigestLength keeps the whole field without padding it.
        out.digest.resize(std::min<std::size_t>(digestLength, kDigestLength));
        // The cookie ends at its first zero byte. One that fills the field without a zero keeps
        // its full length, because c_str() supplies the terminator.
        out.cookie.resize(std::strlen(out.cookie.c_str()));
        return true;
    });
}

bool ReadVerifyReply(Span d, uint32_t& user) {
    return Read(d, [&](ByteReader& in) { return in.GetU32(user); });
}

bool ReadListingReply(Span d, ListingReply& out) {
    return Read(d, [&](ByteReader& in) {
        uint16_t count = 0;
        if (!in.Skip(2) || !in.GetText(kDigestLength, out.digest) || !GetL16(in, out.path) ||
            !in.GetU16(count)) {
            return false;
        }
        // A caller may pass the same structure again, so entries of an earlier listing are
        // dropped. This happens only once the header has been read; a failure before that leaves
        // the old entries in place.
        out.entries.clear();
        // The count is only a claim of the sender, so no memory is reserved from it. An entry
        // takes at least 2 + 2 + 4 + 2 = 10 bytes, and a count larger than the data holds fails at
        // the first missing field, with the entries read so far left in `out`.
        for (uint16_t i = 0; i < count; ++i) {
            ListingEntry e;
            uint16_t index;
            uint32_t number;
            uint16_t nameLength;
            // The index and the number are read just to move past them. The name's length is
            // unsigned here, so a value above 32767 is not refused as it would be by GetL16.
            if (!in.GetU16(index) || !in.GetU16(e.type) || !in.GetU32(number) ||
                !in.GetU16(nameLength) || !in.GetText(nameLength, e.name)) {
                return false;
            }
            out.entries.push_back(std::move(e));
        }
        return true;
    });
}

bool ReadThumbnailReply(Span d, ThumbnailReply& out) {
    return Read(d, [&](ByteReader& in) {
        if (!in.Skip(2) || !GetL16(in, out.path) || !in.GetU16(out.kind)) {
            return false;
        }
        // The picture has no length field: it is whatever remains after the kind, so the data area
        // must end where the picture does.
        return in.GetSpan(in.remaining(), out.picture);
    });
}

// The two bytes between the file size and the chunk count are skipped; without that the count
// would be read from the wrong position.
bool ReadDownloadStartReply(Span d, DownloadStartReply& out) {
    return Read(d, [&](ByteReader& in) {
        return in.Skip(2) && GetL16(in, out.path) && in.GetU32(out.fileSize) && in.Skip(2) &&
               in.GetU32(out.chunkCount);
    });
}

// The chunk's length is not sent but follows from the size of the data area: in 109 bytes with a
// 5-byte path, 2 + 2 + 5 go to the header and 100 remain. More than PACKAGE_CHUNK_SIZE remaining
// bytes fail the reply instead of being cut.
bool ReadChunkReply(Span d, ChunkReply& out) {
    return Read(d, [&](ByteReader& in) {
        return in.Skip(2) && GetL16(in, out.path) && in.remaining() <= PACKAGE_CHUNK_SIZE &&
               in.GetSpan(in.remaining(), out.bytes);
    });
}

// Decides by the result code alone and does not look at the data area. The three resume codes
// share one outcome, so a caller that needs to tell them apart must read `reply.result`. A code
// not listed here counts as a refusal.
UploadStartOutcome ReadUploadStartReply(const Reply& reply) {
    switch (reply.result) {
        case RESULT_OK:
            return UploadStartOutcome::Ready;
        case RESULT_SAME_FILE:
            return UploadStartOutcome::AlreadyThere;
        case RESULT_RESUME_OFFSET:
        case RESULT_RESUME_SIZE:
        case RESULT_RESUME_MISSING:
            return UploadStartOutcome::ResumeMismatch;
        default:
            return UploadStartOutcome::Refused;
    }
}

}  // namespace parcelwire
