// Logs one line per argument "<kind>:<text>": kind u/e/w/d logs the text with
// the narrow LogUser/LogError/LogWarn/LogDebug, U/E/W/D with the wide forms
// (the text is UTF-8 on the command line).
#include <cstring>
#include <string>

#include "chronicle/Chronicle.h"
#include "platform/text.h"

#ifdef PROBE_START_ON_FIRST_LINE
// extern "C" keeps the name unmangled and gives the constant external linkage, which a const lacks
// by default; the attributes keep it visible and emitted though nothing here reads it.
extern "C" __attribute__((visibility("default"), used)) const char tabulo_log_on_first_line = 1;
#endif

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // The length comes first so that an empty argument is not read past its terminator. "u:"
        // passes with an empty text; arguments before a bad one have already been logged.
        if (std::strlen(argv[i]) < 2 || argv[i][1] != ':') {
            return 2;
        }
        const char* text = argv[i] + 2;
        std::wstring wide = platform::FromUtf8(text);
        switch (argv[i][0]) {
            case 'u':
                // A literal "%s" keeps percent signs in the text from being read as a format. The
                // numbers 11 to 18 differ per call, so a test can tell which one wrote a line.
                LogUser("Probe", "probe.cc", 11, "%s", text);
                break;
            case 'e':
                LogError("Probe", "probe.cc", 12, "%s", text);
                break;
            case 'w':
                LogWarn("Probe", "probe.cc", 13, "%s", text);
                break;
            case 'd':
                LogDebug("Probe", "probe.cc", 14, "%s", text);
                break;
            case 'U':
                // The wide format selects the wide overload, whose %s is given a wide string.
                LogUser("Probe", "probe.cc", 15, L"%s", wide.c_str());
                break;
            case 'E':
                LogError("Probe", "probe.cc", 16, L"%s", wide.c_str());
                break;
            case 'W':
                LogWarn("Probe", "probe.cc", 17, L"%s", wide.c_str());
                break;
            case 'D':
                LogDebug("Probe", "probe.cc", 18, L"%s", wide.c_str());
                break;
            default:
                return 2;
        }
    }
    return 0;
}
