// The one option table of every program in apps/: each program lists its
// options once (name, argument, help text); parsing, --help, --version and
// usage errors all come from that table, so every program behaves the same:
//
//   static const cli::Option kOptions[] = {
//       {"home", 'H', "DIR", "installation folder"},
//       {"force", 0, nullptr, "replace an existing store"},
//   };
//   static const cli::Program kProgram{"rollbook-initdb", "--home DIR [--force]",
//                                      "Creates the classroom store.", kOptions};
//   cli::Args args;
//   if (int code = cli::Parse(kProgram, argc, argv, args); code >= 0) return code;
//
// --help prints the usage and the table and exits 0; --version prints
// "<program> <project version>" and exits 0; an unknown option, a missing
// value or a value given to a flag is reported as one line plus
// "try '<program> --help'", exit 2.
//
// The same table makes the program's manual page and its bash completion:
// the build runs every program with --generate-man-page and
// --generate-bash-completion (alone on the command line, never listed in the
// help) and installs what they print (cmake/Tabulo.cmake), so neither can
// disagree with --help. An option's value is completed by its `arg`: "FILE"
// (or a name ending in FILE) and "PATH" complete file names, "DIR" (or a name
// ending in DIR) folders, "HOST" host names, and a list of words "a|b|c" those
// words; any other value nothing.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cli {

struct Option {
    const char* name;  // long name, without the leading "--"
    char short_name;   // single-letter form, or 0 for none
    const char* arg;   // name of the value ("DIR"), or nullptr for a flag
    const char* help;  // one line of help
};

// A command of a program whose first argument says what to do
// ("resource-client ls PATH").
struct Command {
    const char* name;
    const char* args;  // its arguments as shown ("PATH [DEST]"), "" for none
    const char* help;  // what it does; each "\n" starts a continuation line
};

struct Program {
    const char* name;                 // the program's name, as printed
    const char* usage;                // what follows the name on the usage line
    const char* summary;              // a sentence or two on what it does
    std::span<const Option> options;  // its options (--help and --version are added)
    // Optional text printed after the options (and the commands). Its
    // paragraphs are separated by empty lines; the manual keeps the lines of
    // a paragraph whose later lines are indented (a table) as they are.
    const char* details = nullptr;
    std::span<const Command> commands = {};  // printed under "commands:"
    // The manual page's one-line description (its NAME line); when null, the
    // summary's first sentence.
    const char* brief = nullptr;
    // Other manual pages to read, as "resource-server(1), dictate(1)".
    const char* see_also = nullptr;
};

// What the command line said.
class Args {
  public:
    // True when the option was given (flag or valued).
    bool Has(const std::string& name) const { return values_.count(name) != 0; }
    // The last value given for the option, if any.
    std::optional<std::string> Value(const std::string& name) const;
    // The value, or `fallback` when the option was not given.
    std::string ValueOr(const std::string& name, const std::string& fallback) const;
    // Every value given for a repeatable option, in order.
    std::vector<std::string> Values(const std::string& name) const;
    // The arguments that are not options, in order ("-" counts as one).
    const std::vector<std::string>& Positional() const { return positional_; }

    void Add(const std::string& name, std::string value) {
        values_[name].push_back(std::move(value));
    }
    void AddPositional(std::string arg) { positional_.push_back(std::move(arg)); }

  private:
    std::map<std::string, std::vector<std::string>> values_;
    std::vector<std::string> positional_;
};

// Parses argv against the table. Returns -1 when the program should go on with
// `args`; otherwise the exit code to return at once (0 after --help or
// --version, 2 after a usage error, already reported on stderr).
int Parse(const Program& program, int argc, char** argv, Args& args);

// Reports a usage error found after parsing (a missing argument, a bad value):
// "<program>: <message>" and "try '<program> --help'" on stderr. Returns 2.
int UsageError(const Program& program, const std::string& message);

// The program's options followed by --help and --version, as the help lists them.
std::vector<const Option*> AllOptions(const Program& program);

// Prints the help text (usage, summary, option table, commands, details).
void PrintHelp(const Program& program, std::FILE* to);

// The program's manual page (section 1, roff with the man macros, ASCII
// only), made from the same table as the help.
std::string ManPage(const Program& program);

// A bash completion script for the program: options, their values as their
// `arg` says, commands, file names for other arguments.
std::string BashCompletion(const Program& program);

// `text` as roff text (the manual): backslashes, dashes, quotes, a leading
// dot and every character beyond ASCII escaped.
std::string RoffText(const std::string& text);

// Parses a whole decimal integer in [min, max]; nullopt for anything else.
std::optional<long long> ParseInteger(const std::string& text, long long min, long long max);

// The project's version, from the build ("0.1.0").
const char* Version();

}  // namespace cli
