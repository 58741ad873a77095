// MD5 digests (RFC 1321) and the system's salted digest texts.
//
// The four RFC routines keep the reference implementation's names and
// argument orders. The salted digests are what the resource service stores
// and compares as text (password digests, file digests): 32 uppercase
// hexadecimal digits and a terminating zero, 33 bytes.
//
// All functions are exported under plain C names, so any host or language
// can bind them.
#pragma once

#include <stdint.h>
#include <wchar.h>

#include "digest/digest_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The digest context, laid out as in RFC 1321.
typedef struct {
    uint32_t state[4];         // chaining values A, B, C, D
    uint32_t count[2];         // number of bits fed so far, low word first
    unsigned char buffer[64];  // the block being collected
} MD5_CTX;

// Returned by the file forms for an empty, missing or unreadable file, or one
// of 2 GiB or more; the output buffer is then left as it was.
#define MD5_FILE_FAILED 768

DIGEST_EXPORT void MD5Init(MD5_CTX* context);
DIGEST_EXPORT void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int length);

// Finishes the digest into `digest`, then clears state[0] only: count,
// buffer and the other state words stay as they were, so a further
// MD5Update continues from them (the salted digests rely on this).
DIGEST_EXPORT void MD5Final(unsigned char digest[16], MD5_CTX* context);

// Compresses one 64-byte block into `state`.
DIGEST_EXPORT void MD5Transform(unsigned int state[4], const unsigned char block[64]);

// Salted digest text of `length` bytes at `data`: the data is digested, then
// the 16 bytes at `salt` (15 characters and their terminator) are fed into the
// same, finished context and digested again. `out` receives 33 bytes. Always 1.
DIGEST_EXPORT int MD5EncryptStr(const unsigned char* data, unsigned int length,
                                const unsigned char* salt, char* out);

// The first byte of the plain MD5 digest of the one byte `c`.
DIGEST_EXPORT unsigned char MD5EncryptChar(unsigned char c);

// Salted digest text of a file's bytes, as MD5EncryptStr of its whole
// content: 1, or MD5_FILE_FAILED. `path` is in the process code page
// (TABULO_CODEPAGE), `wpath` a wide string.
DIGEST_EXPORT int MD5EncryptFile(const char* path, const unsigned char* salt, char* out);
DIGEST_EXPORT int _wMD5EncryptFile(const wchar_t* wpath, const unsigned char* salt, char* out);

#ifdef __cplusplus
}
#endif
