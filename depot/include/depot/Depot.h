// Depot: the resource server's storage — folder listings and their wire
// buffer, chunked reading of stored files, salted file digests and random
// texts.
//
// Paths are wide strings naming Linux paths. Results are 0 for success and 1
// for failure unless a function says otherwise. Every function may be called
// from any thread: the file cache, the listings (which share one scratch
// file) and the database connection each have a lock of their own, held only
// while the shared state is used; reads of file data run in parallel.
//
// Listings: every listing is written once, as the names one per line (CR LF),
// into a listing file of the gallery folder — the installation folder's
// "GalleryFile/" — named by the salted digest of that text. The digest is
// sent to clients with the listing so that they can tell listings apart.
// The digest salt comes from TABULO_DIGEST_SALT or Locale/SystemConfig.ini
// [Security] DigestSalt; without it no listing or file digest can be made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "depot/depot_export.h"

// Size of the chunks in which files move.
constexpr long DEPOT_CHUNK_SIZE = 20480;

// Entry types of a listing.
constexpr int32_t DEPOT_ENTRY_FOLDER = 0;
constexpr int32_t DEPOT_ENTRY_FILE = 9;

// One entry of a listing: a name without its folder, and its type (0 for a
// folder, or when the name's attributes cannot be read; 9 for a file).
struct FILE_INFO {
    std::wstring name;
    int32_t type;
};

// Builds the listing of `folder` ("." and ".." first, then the names in
// byte order), replaces the content of `out` with it, and writes the listing
// file when it is missing. Always returns 0.
DEPOT_EXPORT long GetFilelist(std::wstring folder, std::vector<FILE_INFO>& out);

// Builds the listing of `folder` and its directory buffer, the form sent to
// clients: per entry, with all integers little-endian,
//   entry number (u16, from 0), type (u16), entry number (i32),
//   name length n (u16), n bytes of name in the process code page.
// Copies the 32 digest characters (no terminator) into `digest` (32 zero
// bytes for a folder without entries), sets `count` to the entry count and
// `*buffer` to a new array of `*length` bytes (release with delete[]).
// Returns 1 with `*length` 0, `*count` 0 and `*buffer` untouched when the
// folder is missing or no listing can be made.
DEPOT_EXPORT long GetFileDirBuf(std::wstring folder, unsigned char** buffer, long* length,
                                int* count, unsigned char* digest);

// For a transfer starting at `offset`, with `header` bytes of each chunk
// reserved: the file's size, and the number of chunks, which is
// remaining / payload + 1 when remaining exceeds the payload, else 1.
// Fails for a path without an extension, a file that is not a regular file
// of positive size, and an offset beyond the size.
DEPOT_EXPORT long GetDownloadInfo(std::wstring path, long* size, long* chunks, long offset,
                                  long header);

// Reads up to `length` bytes at `offset` into `buffer` and sets `*read` to
// the count. Fails for a path without an extension, a `length` below 1, an
// offset at or past the end of the file, or a read of nothing.
DEPOT_EXPORT long GetDownloadBuffer(std::wstring path, unsigned char* buffer, long* read,
                                    long offset, long length);
// A run of bytes of an open stored file, for a caller that reads them
// straight into its own send buffer (or sends them with sendfile): `length`
// bytes at `offset` of descriptor `fd`, which stays open as long as `owner`
// is held.
struct DepotFileSpan {
    std::shared_ptr<const void> owner;
    int fd = -1;
    int64_t offset = 0;
    std::size_t length = 0;
    // The file's identity (device, inode, size and modification time folded
    // into one number, never 0): another file at the same path, or this one
    // rewritten, has another.
    uint64_t identity = 0;
};

// What GetDownloadBuffer would read, as a span of the open file instead of a
// copy: up to `length` bytes at `offset`. Fails as GetDownloadBuffer does
// (no extension, `length` below 1, an offset at or past the end).
DEPOT_EXPORT long GetDownloadSpan(std::wstring path, long offset, long length, DepotFileSpan& span);

// The identity (as in DepotFileSpan) of the file a download of `path` reads
// now. Fails for a path without an extension or that names no regular file.
DEPOT_EXPORT long GetDownloadIdentity(std::wstring path, uint64_t& identity);

// The most stored files kept open for reading (64 unless lowered; at least
// 1): a host lowers it to fit its descriptor limit.
DEPOT_EXPORT void SetOpenFileCapacity(std::size_t files);

// The same operation under a second name.
DEPOT_EXPORT long GetUploadBuffer(std::wstring path, unsigned char* buffer, long* read, long offset,
                                  long length);

// The file's size; fails for a path without an extension or an empty file.
DEPOT_EXPORT long GetUploadFileSize(std::wstring path, long& size);

// The file's salted digest, 32 uppercase hexadecimal digits and a
// terminator, into `digest` (33 bytes).
DEPOT_EXPORT long GetFileMD5(std::wstring path, unsigned char* digest);

// `length` random characters of "_0-9a-zA-Z" into `out`, drawn from the
// operating system's cryptographic generator. No terminator is written:
// pass a zeroed buffer one byte longer. 0 when `out` then holds exactly
// `length` characters.
DEPOT_EXPORT long GetRandStr(int length, char* out);

// `count` random characters into `out` from the cryptographic generator:
// with `printable` non-zero digits, upper-case letters and the lower-case
// letters a to h; otherwise bytes from 33 upwards. No terminator is
// written. 0 when `out` then holds exactly `count` characters.
DEPOT_EXPORT long GetRandom(unsigned int count, char* out, int printable);

// ---------------------------------------------------------------------------
// The server database.
//
// One connection per process, shared by every call (each call holds the
// connection's own lock while it runs, so calls may come from any thread),
// made on first use from the INI file named by DBConnect, section
// "DBConfig": "host", "user", "password", "database", "port". The file is
// read again by every operation, and an operation fails while it is missing.
// Statements are complete texts composed by the caller, every value in them
// escaped or written as a hexadecimal literal. When the server has gone away
// (restarted, or the connection timed out), an operation reconnects once and
// runs its statement again.

// The first row of a query: column 1 as a number (leading digits, else 0),
// copies of columns 2, 3 and 4 (null when the row has fewer; empty for SQL
// NULL). The record and each text are the caller's: release them with
// DBFreeUserInfo, or each text and the record with delete[] / delete.
struct USER_INFO {
    int32_t id;
    char* name;
    char* password;
    char* extra;
};

// Keeps `path` as the configuration file; opens nothing. Returns 0.
DEPOT_EXPORT long DBConnect(std::wstring path);

// Runs a statement that changes rows, then asks the server to flush its
// tables (whose outcome does not matter). 0 when the statement ran, else 1.
DEPOT_EXPORT long DBInsert(char* statement);
DEPOT_EXPORT long DBUpdate(char* statement);

// A new record from the first row of a query, or null (no row, no columns,
// a failed statement or connection).
DEPOT_EXPORT USER_INFO* DBQuerySingleUserInfo(char* statement);

// The same query with its outcome told apart: 0 with `*row` set to a new
// record (as above) when the query gave a row, 2 (and `*row` null) when it
// gave none, 1 (and `*row` null) when the statement or the connection failed.
DEPOT_EXPORT long DBQueryUser(char* statement, USER_INFO** row);

// The first row's columns 1, 2 and 3 as decimal numbers into `first`,
// `second` and `third`. 0 when the row has at least three columns; 1
// otherwise, with the columns present written.
DEPOT_EXPORT long DBQueryFileInfo(char* statement, unsigned long* second, unsigned long* third,
                                  unsigned int* first);

// Releases a record of DBQuerySingleUserInfo and its texts.
DEPOT_EXPORT void DBFreeUserInfo(USER_INFO* info);

// ---------------------------------------------------------------------------
// Thumbnails.
//
// The 60 x 50 picture of a stored file, for clients browsing the store.
// Image files (extensions "png", "jpg", "bmp" in any letter case) are read
// and scaled to exactly 60 x 50 (stretched, area-averaged, JPEGs turned as
// their EXIF orientation says, transparency over black) and written as the
// bytes of a Windows bitmap file at the display depth (TABULO_DISPLAY_DEPTH,
// 32 when unset: 12054 bytes at 32 bits per pixel, 9054 at 24, smaller with
// a colour table at 8, 4 and 1): a 14-byte file header, a 40-byte
// information header, the colour table and the rows bottom-up, each padded
// to a multiple of 4 bytes.
// Video and audio files ("avi", "mpeg", "mpg", "wav", "wma", "mp3", "mid",
// "midi", "wmv") get the picture of Toolbelt's Util::Draw::GetVedioFrameBuffer,
// the same bitmap file bytes.
//
// Sets `*buffer` null, `*length` 0 and `*kind` 0 first; on success `*buffer`
// is a new array of `*length` bytes (release with delete[]). Any other
// extension, a file that is not a regular file, an unreadable, truncated or
// corrupt picture, content of another format than the extension says, and a
// picture declared larger than 100 million pixels leave them so. `*kind`
// stays 0. Always returns 0: test `*length`.
DEPOT_EXPORT long GetThumBuf(std::wstring path, unsigned char** buffer, long* length, int* kind);
