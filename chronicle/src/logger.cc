/*
 * Turns a log call into one finished line of text and appends it to the files whose level accepts
 * it. CLogger picks the folder and starting names from Profile.ini, then hands lines to four
 * CLogFile objects, directly or through a per-thread buffer while the thread holds lines. A
 * CLogFile opens its file only at the first line, and reopens it to rotate or when the folder
 * changed. Writers share the file's lock; opening takes it exclusively, and the profile lock is
 * taken inside it when a new file is announced.
 */
#include "logger.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace chronicle {
namespace {

// Serialises the profile updates of the four files, which all write to one Profile.ini.
std::mutex g_mtxProfile;

// The lines a thread holds (CLogger::HoldLines), one buffer per file of the
// logger that holds them.
struct HeldLines {
    unsigned depth = 0;
    const CLogger* owner = nullptr;
    // Indexed like CLogger::m_files (user, debug, error, warn), not by level number.
    std::string lines[4];
};
thread_local HeldLines t_held;

std::string FormatTime(const char* pattern, std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

const char* LineTag(int level) {
    switch (level) {
        case LOG_USER:
            return " [USER] ";
        case LOG_ERROR:
            return " [ERROR] ";
        case LOG_WARN:
            return " [WARN] ";
        default:
            return " [DEBUG] ";
    }
}

// False means the line did not go out whole; callers then leave its size uncounted and do not
// retry.
bool WriteAll(int fd, const std::string& bytes) {
    return platform::WriteAll(fd, bytes.data(), bytes.size());
}

}  // namespace

// Also the key in Profile.ini and the start of the file name; a level outside 0 to 3 gives an
// empty string.
const char* LevelName(int level) {
    static const char* const kNames[] = {"USER", "ERROR", "WARN", "DEBUG"};
    return level >= 0 && level <= 3 ? kNames[level] : "";
}

std::string MakeFileName(int level, std::time_t when) {
    return std::string(LevelName(level)) + FormatTime("%Y%m%d%H%M%S", when) + ".txt";
}

// Runs while the announcing CLogFile holds its lock exclusively, so it must not call back into
// that file; Path() would deadlock.
void OnNewLogFile(int level, const std::string& name, const std::string& profile) {
    if (level < 0 || level > 3) {
        return;
    }
    std::lock_guard lock(g_mtxProfile);
    platform::WriteProfileValue(profile, "PATH", LevelName(level), name);
}

// Opens nothing, so a level that gets no line leaves no file. The watch mask omits creation and
// modification, so the log's own opens and writes do not count as a change.
CLogFile::CLogFile(int level, std::string path, NewFileCallback onNewFile, std::string profile,
                   Clock clock)
    : m_nLevel(level),
      m_strPath(std::move(path)),
      m_pfnNewFile(onNewFile),
      m_strProfile(std::move(profile)),
      m_clock(std::move(clock)),
      m_watch(IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO, std::chrono::seconds(1)) {}

// User lines go to the user file alone. Other lines go to their own level's file and those with
// higher numbers: an error line (1) lands in the error, warning and debug files.
bool CLogFile::Accepts(int level) const {
    if (level == LOG_USER) {
        return m_nLevel == LOG_USER;
    }
    return m_nLevel >= level;
}

std::string CLogFile::Path() const {
    std::shared_lock lock(m_mutex);
    return m_strPath;
}

// Tries the plain name, then "-1", "-2" and so on, taking the first that is not the current file
// and is missing or below the limit. If ERROR20141203061738.txt fills up within its own second,
// the next is ERROR20141203061738-1.txt.
std::string CLogFile::NextName(const std::string& folder, const std::string& current) const {
    // Named from the current time; when that names the full file again (a
    // rotation within the second the file was named) or another full file, a
    // counter makes the name new, so a rotation always reaches a fresh file.
    std::string stem = MakeFileName(m_nLevel, m_clock());
    stem.resize(stem.size() - 4);  // ".txt"
    std::string name = stem + ".txt";
    for (int n = 1; n < 10000; ++n) {
        auto size = platform::FileSize(folder + name);
        if (name != current && (!size || *size < kRotateSize)) {
            break;
        }
        name = stem + "-" + std::to_string(n) + ".txt";
    }
    return name;
}

// Opens the current file, moving m_strPath on while the file found is full, for at most 8 tries.
// Needs the exclusive lock because it changes m_strPath. An empty descriptor means failure;
// otherwise size holds the bytes already in the file.
platform::UniqueFd CLogFile::Open(std::uint64_t& size) {
    const int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    for (int attempt = 0; attempt < 8; ++attempt) {
        platform::UniqueFd fd(open(m_strPath.c_str(), kFlags, 0644));
        if (!fd && errno == ENOENT) {
            // The day folder went missing: make it again, then retry once.
            platform::MakeDirectory(std::string(platform::DirectoryOf(m_strPath)));
            fd.Reset(open(m_strPath.c_str(), kFlags, 0644));
        }
        if (!fd) {
            return {};
        }
        struct stat st;
        if (fstat(fd.Get(), &st) != 0) {
            return {};
        }
        size = static_cast<std::uint64_t>(st.st_size);
        // Empty means new or just made again, so Profile.ini is told the name and a later start
        // can continue it.
        if (st.st_size == 0) {
            if (m_pfnNewFile != nullptr) {
                m_pfnNewFile(m_nLevel, std::string(platform::BaseName(m_strPath)), m_strProfile);
            }
            return fd;
        }
        if (static_cast<std::uint64_t>(st.st_size) < kRotateSize) {
            return fd;
        }
        fd.Close();
        std::string folder(platform::DirectoryOf(m_strPath));
        m_strPath = folder + NextName(folder, std::string(platform::BaseName(m_strPath)));
    }
    return {};
}

// Lets one thread per interval query the watch: the exchange succeeds only for the thread that
// still sees the old due time, and the others carry on writing.
bool CLogFile::MovedAway() {
    std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    std::int64_t due = m_nextMoveCheck.load(std::memory_order_relaxed);
    if (now < due || !m_nextMoveCheck.compare_exchange_strong(
                         due, now + std::chrono::nanoseconds(kMoveCheckInterval).count())) {
        return false;  // looked at lately, or another line looks now
    }
    return m_watch.Changed();
}

void CLogFile::Write(const std::string& line, int level) {
    if (Accepts(level)) {
        Append(line);
    }
}

void CLogFile::Append(const std::string& line) {
    {
        // Threads may write side by side under the shared lock because O_APPEND puts each write at
        // the end of the file.
        std::shared_lock shared(m_mutex);
        std::uint64_t size = m_size.load();
        // The size is tested before the write, so a file can end past the limit by its last line
        // or batch. m_size counts only bytes written through this object; the reopening after
        // kRecheckLines lines reads the true size, including what other processes added.
        if (m_fd && size != kUnknownSize && size < kRotateSize &&
            m_linesSinceCheck++ < kRecheckLines && !MovedAway()) {
            if (WriteAll(m_fd.Get(), line)) {
                m_size += line.size();
            }
            return;
        }
    }
    std::lock_guard lock(m_mutex);
    if (!m_watching) {
        // Watched before the file is opened, so no rename falls between.
        m_watch.Watch(std::string(platform::DirectoryOf(m_strPath)));
        m_watching = true;
    }
    m_fd.Reset();
    std::uint64_t size = 0;
    m_fd = Open(size);
    if (!m_fd) {
        // An unknown size keeps the next line off the fast path, so it tries to open the file
        // again.
        m_size = kUnknownSize;
        return;  // the line is lost for this file
    }
    if (WriteAll(m_fd.Get(), line)) {
        size += line.size();
    }
    m_size = size;
    m_linesSinceCheck = 0;
}

CLogger::CLogger(const std::string& executable, Clock clock) : m_clock(std::move(clock)) {
    // Must come first: the files below are built from the day folder and profile path it sets.
    InitPaths(executable);
    auto make = [&](int level) {
        return std::make_unique<CLogFile>(level, m_strDayFolder + ReadProfile(level), &OnNewLogFile,
                                          m_strProfile, m_clock);
    };
    m_pUser = make(LOG_USER);
    m_pError = make(LOG_ERROR);
    m_pWarn = make(LOG_WARN);
    m_pDebug = make(LOG_DEBUG);
    CLogFile* files[] = {m_pUser.get(), m_pDebug.get(), m_pError.get(), m_pWarn.get()};
    std::copy(std::begin(files), std::end(files), m_files);
}

void CLogger::HoldLines() noexcept {
    ++t_held.depth;
}

void CLogger::ReleaseLines() noexcept {
    if (t_held.depth == 0) {
        return;
    }
    if (--t_held.depth == 0) {
        FlushHeldLines();
    }
}

// Calls Append directly because Write already filtered the lines by level. Clearing the owner lets
// another logger use this thread's buffers next.
void CLogger::FlushHeldLines() noexcept {
    const CLogger* owner = t_held.owner;
    if (owner == nullptr) {
        return;
    }
    for (int i = 0; i < 4; ++i) {
        std::string& held = t_held.lines[i];
        if (!held.empty()) {
            try {
                owner->m_files[i]->Append(held);
            } catch (...) {
                // lost, as a line that cannot be written is
            }
            held.clear();
        }
    }
    t_held.owner = nullptr;
}

void CLogger::InitPaths(const std::string& executable) {
    // Beside the executable, or under the log-root setting (TABULO_LOG_DIR),
    // which is created when missing.
    std::string root = platform::LogRoot(executable);
    if (const char* dir = std::getenv("TABULO_LOG_DIR"); dir != nullptr && *dir != '\0') {
        platform::MakeDirectories(dir);
    }
    platform::MakeDirectory(root);
    // Set once, so files rotated after midnight stay in the folder of the day the logger started.
    m_strDayFolder = root + FormatTime("%Y%m%d", m_clock()) + "/";
    platform::MakeDirectory(m_strDayFolder);
    m_strProfile = root + "Profile.ini";
}

// ERROR20141203061738.txt is continued on 3 December 2014; a day later a fresh name is made, which
// reaches the profile only when its file is first opened.
std::string CLogger::ReadProfile(int level) const {
    std::string name = platform::ReadProfileString(m_strProfile, "PATH", LevelName(level));
    std::time_t now = m_clock();
    // A name of another day (or a path in disguise) is not continued.
    if (name.empty() || name.find(FormatTime("%Y%m%d", now)) == std::string::npos ||
        name.find('/') != std::string::npos || name == "." || name == "..") {
        name = MakeFileName(level, now);
    }
    return name;
}

// Plain ASCII is returned as a view of text without a copy, anything else as a view of scratch, so
// both must outlive the result.
std::string_view InCodePage(std::string_view text, std::string& scratch) {
    for (unsigned char c : text) {
        if (c >= 0x80) {
            scratch = platform::Narrow(platform::Widen(text));
            return scratch;
        }
    }
    return text;
}

std::string CLogger::BuildLine(std::time_t now, int level, const char* module, const char* file,
                               int line, std::string_view message) const {
    // Lines come in bursts: the stamp is made once per second and thread.
    thread_local std::time_t stampTime = -1;
    thread_local std::string stamp;
    if (now != stampTime) {
        stamp = platform::Narrow(platform::Widen(FormatTime("[%Y.%m.%d %H:%M:%S]", now)));
        stampTime = now;
    }
    std::string moduleScratch, fileScratch;
    std::string_view moduleText = InCodePage(module != nullptr ? module : "", moduleScratch);
    std::string_view fileText = InCodePage(file != nullptr ? file : "", fileScratch);
    char number[16];
    auto [numberEnd, ec] = std::to_chars(number, number + sizeof number, line);
    std::string text;
    // The 40 covers the fixed parts: at most 9 for the tag, 12 for brackets, quotes, spaces, colon
    // and newline, and 11 for the number, 32 in all.
    text.reserve(stamp.size() + moduleText.size() + message.size() + fileText.size() + 40);
    text += stamp;
    text += LineTag(level);
    text += '[';
    text += moduleText;
    text += "]  \"";
    text += message;
    text += "\"  [";
    text += fileText;
    text += ':';
    text.append(number, numberEnd);
    text += "]\n";
    return text;
}

void CLogger::Write(const char* module, const char* file, int line, std::string_view message,
                    int level) {
    std::string text = BuildLine(m_clock(), level, module, file, line, message);
    HeldLines& held = t_held;
    // The buffers serve one logger at a time; lines for a different logger are written at once.
    if (held.depth > 0 && (held.owner == nullptr || held.owner == this)) {
        held.owner = this;
        for (int i = 0; i < 4; ++i) {
            if (m_files[i]->Accepts(level)) {
                held.lines[i] += text;
                // Only whole lines are added, so an early write at the limit never splits one and
                // keeps their order.
                if (held.lines[i].size() >= kHeldLimit) {
                    m_files[i]->Append(held.lines[i]);
                    held.lines[i].clear();
                }
            }
        }
        return;
    }
    for (CLogFile* f : m_files) {
        f->Write(text, level);
    }
}

void CLogger::Write(const char* module, const char* file, int line, std::wstring_view message,
                    int level) {
    std::string narrow = platform::Narrow(message);
    Write(module, file, line, std::string_view(narrow), level);
}

}  // namespace chronicle
