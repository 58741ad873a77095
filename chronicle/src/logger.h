// The logger behind the exported log calls: one per process, four level files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "chronicle/Chronicle.h"
#include "platform/change_watch.h"
#include "platform/fd.h"

namespace chronicle {

// Seconds since the epoch; the real one is std::time, tests pass their own.
using Clock = std::function<std::time_t()>;

// Files of this size or more are continued in a new file.
constexpr std::uint64_t kRotateSize = 0xA00000;  // 10 MiB

// How many appends (a line, or the lines a thread held) may be made on the
// counted size before the file's real size is taken again.
constexpr unsigned kRecheckLines = 256;
constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};

// How often a line looks whether its file was moved away or deleted (a
// look is a system call; lines come by the thousand a second).
constexpr std::chrono::milliseconds kMoveCheckInterval{100};

// The level's name: the prefix of its file names and its key in Profile.ini.
const char* LevelName(int level);

// Level name + local time as %Y%m%d%H%M%S + ".txt".
std::string MakeFileName(int level, std::time_t when);

// Records `name` as the current file of `level` in section "PATH" of the
// profile. Profile writes of all files are serialised by one mutex.
void OnNewLogFile(int level, const std::string& name, const std::string& profile);

// One level's file. The file stays open between lines; every line (or the
// whole lines a thread held, see CLogger::HoldLines) is one O_APPEND write,
// on disk (for any reader) when the call returns, and the kernel never
// interleaves two such writes, so lines of several threads stay whole. The file is opened again
// when it is renamed, moved away or deleted (its folder is watched, see platform/change_watch.h,
// and looked at by a line at most every kMoveCheckInterval: lines written meanwhile go to the file
// moved away, or are lost with a deleted one), when it is full, and every kRecheckLines appends.
//
// The common case, a line appended to a file that is neither new nor full,
// takes the mutex shared and costs one write: the file's size is counted in
// memory from what this process wrote. The size is taken from the file
// system whenever the file is opened, which needs the mutex exclusively:
// first use, a missing or moved file, the count reaching the rotation size,
// and every kRecheckLines lines (so lines another process appends to the
// same file delay a rotation by at most that many lines). Naming a new file
// and rotating a full one take the mutex exclusively too.
class CLogFile {
  public:
    using NewFileCallback = void (*)(int level, const std::string& name,
                                     const std::string& profile);

    CLogFile(int level, std::string path, NewFileCallback onNewFile, std::string profile,
             Clock clock);

    bool Accepts(int level) const;
    void Write(const std::string& line, int level);
    // Appends whole lines (of a level the file accepts) in one write.
    void Append(const std::string& lines);

    std::string Path() const;

  private:
    // An open descriptor positioned for appending, or -1; `size` is the
    // file's size. Rotates a full file first; reports a new, empty file to the
    // callback. Needs the mutex exclusively.
    platform::UniqueFd Open(std::uint64_t& size);
    std::string NextName(const std::string& folder, const std::string& current) const;
    // True when the file's folder saw a rename or deletion since the last
    // look (looked at most every kMoveCheckInterval).
    bool MovedAway();

    const int m_nLevel;
    std::string m_strPath;
    mutable std::shared_mutex m_mutex;
    // The file's size as far as this process knows, kUnknownSize before the
    // first exclusive open; and the lines since the size was last taken.
    std::atomic<std::uint64_t> m_size{kUnknownSize};
    std::atomic<unsigned> m_linesSinceCheck{0};
    const NewFileCallback m_pfnNewFile;
    const std::string m_strProfile;
    const Clock m_clock;
    platform::UniqueFd m_fd;  // the current file, open for appending; -1 before the first line
    platform::ChangeWatch m_watch;  // renames and deletions in the file's folder
    // When a line next looks at the watch (steady clock, nanoseconds).
    std::atomic<std::int64_t> m_nextMoveCheck{0};
    bool m_watching = false;
};

// `text` as the code page holds it: bytes that are not valid in it become
// replacement characters. Returns `text` itself when it is ASCII, else a
// view of `scratch`.
std::string_view InCodePage(std::string_view text, std::string& scratch);

class CLogger {
  public:
    // `executable` is the full path of the running program; the log root is
    // beside it. Creates the log root and the folder of the day.
    CLogger(const std::string& executable, Clock clock);

    // `message` is text in the process code page; the wide form converts it.
    void Write(const char* module, const char* file, int line, std::string_view message, int level);
    void Write(const char* module, const char* file, int line, std::wstring_view message,
               int level);

    // Lines held on the calling thread (see chronicle::LineBatch): between
    // HoldLines and the matching ReleaseLines (holds nest), the thread's lines
    // are kept in memory and written by FlushHeldLines, one write per file,
    // or as soon as a file's held lines reach kHeldLimit.
    static constexpr std::size_t kHeldLimit = 64 * 1024;
    // The held lines belong to the logger that was given them first; the
    // static forms release and flush the calling thread's, of any logger.
    static void HoldLines() noexcept;
    static void ReleaseLines() noexcept;
    static void FlushHeldLines() noexcept;

    const std::string& DayFolder() const { return m_strDayFolder; }
    const std::string& Profile() const { return m_strProfile; }

  private:
    void InitPaths(const std::string& executable);
    std::string ReadProfile(int level) const;
    std::string BuildLine(std::time_t now, int level, const char* module, const char* file,
                          int line, std::string_view message) const;

    Clock m_clock;
    std::string m_strDayFolder;
    std::string m_strProfile;
    std::unique_ptr<CLogFile> m_pUser, m_pError, m_pWarn, m_pDebug;
    // The files in the order a line is offered to them.
    CLogFile* m_files[4] = {};
};

}  // namespace chronicle
