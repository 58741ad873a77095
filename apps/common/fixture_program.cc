// A program whose table has every kind of option value, commands and text
// that roff and the shell could take for markup: the tests of the manual
// pages and completions run it beside the real programs.
#include <cstdio>

#include "options.h"

namespace {

const cli::Option kOptions[] = {
    {"input", 'i', "FILE", "read FILE (\"-\" for standard input)"},
    {"log", 0, "LOGFILE", "append to LOGFILE"},
    {"out", 'o', "PATH", "write to PATH, a file or a folder"},
    {"home", 0, "DIR", "installation folder; reads DIR/Locale/a.ini"},
    {"server", 0, "HOST", "server name or IPv4 address"},
    {"mode", 'm', "fast|slow|auto", "how hard to try"},
    {"count", 'n', "N", "stop after N"},
    {"force", 'f', nullptr, "replace what is there; 'it' stays"},
};

const cli::Command kCommands[] = {
    {"start", "NAME [AT]", "start NAME\n.at AT, or now"},
    {"stop", "", "stop everything"},
    {"re-run", "NAME", "start again"},
};

const cli::Program kProgram{
    "tabulo-fixture",
    "[OPTIONS] COMMAND ARGS...",
    "Does nothing at all: it shows C:\\Temp\\x, `ticks`, 'quotes', a caf\xC3\xA9 \xE2\x86\x92 "
    "and\n.a line that starts with a dot.",
    kOptions,
    "Columns:\n"
    "  name   what\n"
    ".dot    a row that starts with a dot\n"
    "\n"
    "exit status: 0 done, 2 usage error",
    kCommands,
    nullptr,
    "tabulo-fixture(7)"};

}  // namespace

int main(int argc, char** argv) {
    cli::Args args;
    if (int code = cli::Parse(kProgram, argc, argv, args); code >= 0) {
        return code;
    }
    std::printf("%zu arguments\n", args.Positional().size());
    return 0;
}
