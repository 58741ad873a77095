// The log writer.
//
// One log file per level in a folder of the day beside the executable of the
// process: <exe dir>/<exe name>_LOG/<YYYYMMDD>/<LEVEL><YYYYMMDDhhmmss>.txt.
// Only user and error lines are written; warning and debug calls are accepted
// and discarded. A file that reaches 10 MiB is continued in a new one, and
// <exe name>_LOG/Profile.ini names the current file of each level, so a
// program started again on the same day continues the same files. Each line
// is on disk (for any reader) when the call returns, unless its thread holds
// its lines (LineBatch below).
//
// A line looks like
//   [2014.12.03 06:17:38] [ERROR] [EmbeddedDB]  "mysql_init() fail!"  [EmbeddedDBMySQL:72]
//
// Any thread may log at any time. Nothing is reported back: a line that
// cannot be written is lost, and the caller is never held up or stopped.
//
// A thread that logs many lines in bursts (a server answering a round of
// requests) may hold its lines with a chronicle::LineBatch and have them
// written together, one write per file, where it chooses: a server flushes
// before it sends the replies the lines tell of, so every line of an answered
// request is on disk even when the process is killed right after answering.
//
// The log folders are made and Profile.ini is read when the library is
// loaded. A program that exports the symbol named by
// CHRONICLE_START_ON_FIRST_LINE from its executable (any object, e.g.
// `extern "C" const char tabulo_log_on_first_line = 1;` linked with
// -Wl,--export-dynamic-symbol=tabulo_log_on_first_line) has that done by its
// first line instead, so a run that logs nothing (--help, a usage error)
// leaves no folder behind. The programs of this package all do.
#pragma once

#define CHRONICLE_START_ON_FIRST_LINE "tabulo_log_on_first_line"

#include "chronicle/chronicle_export.h"

enum LogLevel {
    LOG_USER = 0,
    LOG_ERROR = 1,
    LOG_WARN = 2,
    LOG_DEBUG = 3,
};

// The narrow forms format with printf rules into 1024 bytes (a longer message
// is cut) and convert the result from the process code page. `module` and
// `file` are narrow text in the same code page.
CHRONICLE_EXPORT void LogUser(const char* module, const char* file, int line, const char* format,
                              ...) __attribute__((format(printf, 4, 5)));
CHRONICLE_EXPORT void LogError(const char* module, const char* file, int line, const char* format,
                               ...) __attribute__((format(printf, 4, 5)));
CHRONICLE_EXPORT void LogWarn(const char* module, const char* file, int line, const char* format,
                              ...) __attribute__((format(printf, 4, 5)));
CHRONICLE_EXPORT void LogDebug(const char* module, const char* file, int line, const char* format,
                               ...) __attribute__((format(printf, 4, 5)));

// The wide forms format with the Windows wsprintf syntax (no floating point;
// "%s" takes a wide string, "%S" a narrow one; a null string prints "(null)")
// into 1024 characters.
CHRONICLE_EXPORT void LogUser(const char* module, const char* file, int line, const wchar_t* format,
                              ...);
CHRONICLE_EXPORT void LogError(const char* module, const char* file, int line,
                               const wchar_t* format, ...);
CHRONICLE_EXPORT void LogWarn(const char* module, const char* file, int line, const wchar_t* format,
                              ...);
CHRONICLE_EXPORT void LogDebug(const char* module, const char* file, int line,
                               const wchar_t* format, ...);

namespace chronicle {

// While a LineBatch lives, the lines the thread that made it writes are
// kept in memory (up to 64 KiB per file) and written, whole and in their
// order, by Flush and when the batch ends. Batches nest: the lines are
// written when the outermost one ends. A batch belongs to the thread that
// made it and must end on that thread.
class CHRONICLE_EXPORT LineBatch {
  public:
    LineBatch() noexcept;
    ~LineBatch();
    LineBatch(const LineBatch&) = delete;
    LineBatch& operator=(const LineBatch&) = delete;

    // Writes the lines held so far.
    void Flush() noexcept;
};

}  // namespace chronicle
