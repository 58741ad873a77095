// The exported log calls and the process's one logger, made when the library
// is loaded (or by the first line) and kept until the process ends.
#include <dlfcn.h>

#include <cstdarg>
#include <ctime>
#include <new>
#include <string>

#include "chronicle/Chronicle.h"
#include "logger.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace {

constexpr std::size_t kFormatBuffer = 1024;

chronicle::CLogger* MakeLogger() {
    try {
        return new chronicle::CLogger(platform::ExecutablePath(),
                                      [] { return std::time(nullptr); });
    } catch (...) {
        return nullptr;  // no logging, but never a failure of the host
    }
}

chronicle::CLogger* Logger() {
    static chronicle::CLogger* const logger = MakeLogger();
    return logger;
}

// Creates the log folders and reads the profile at load time, unless the
// program asks for that to wait for its first line (see Chronicle.h).
__attribute__((constructor)) void LoadLogger() {
    if (dlsym(RTLD_DEFAULT, CHRONICLE_START_ON_FIRST_LINE) == nullptr) {
        Logger();
    }
}

void WriteNarrow(int level, const char* module, const char* file, int line, const char* format,
                 va_list args) {
    try {
        if (chronicle::CLogger* logger = Logger()) {
            std::string message = platform::FormatNarrow(kFormatBuffer, format, args);
            std::string scratch;
            logger->Write(module, file, line, chronicle::InCodePage(message, scratch), level);
        }
    } catch (...) {
        // A line that cannot be made is lost; the caller goes on.
    }
}

void WriteWide(int level, const char* module, const char* file, int line, const wchar_t* format,
               va_list args) {
    try {
        if (chronicle::CLogger* logger = Logger()) {
            logger->Write(module, file, line, platform::FormatWsprintf(kFormatBuffer, format, args),
                          level);
        }
    } catch (...) {
    }
}

}  // namespace

void LogUser(const char* module, const char* file, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteNarrow(LOG_USER, module, file, line, format, args);
    va_end(args);
}

void LogError(const char* module, const char* file, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteNarrow(LOG_ERROR, module, file, line, format, args);
    va_end(args);
}

void LogUser(const char* module, const char* file, int line, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    WriteWide(LOG_USER, module, file, line, format, args);
    va_end(args);
}

void LogError(const char* module, const char* file, int line, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    WriteWide(LOG_ERROR, module, file, line, format, args);
    va_end(args);
}

namespace chronicle {

LineBatch::LineBatch() noexcept {
    CLogger::HoldLines();
}

LineBatch::~LineBatch() {
    CLogger::ReleaseLines();
}

void LineBatch::Flush() noexcept {
    CLogger::FlushHeldLines();
}

}  // namespace chronicle

// Warning and debug lines are accepted and discarded.
void LogWarn(const char*, const char*, int, const char*, ...) {}
void LogDebug(const char*, const char*, int, const char*, ...) {}
void LogWarn(const char*, const char*, int, const wchar_t*, ...) {}
void LogDebug(const char*, const char*, int, const wchar_t*, ...) {}
