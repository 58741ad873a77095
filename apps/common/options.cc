/*
 * Turns a program's option table into a getopt_long call, help text and usage errors. Parse joins
 * the program's options with the built-in --help and --version through AllOptions, hands
 * getopt_long long and short forms derived from that list, and files what it finds in Args under
 * the long name. Its result steers the caller: -1 means go on, anything else is an exit code.
 * PrintHelp walks the same list, so the order there is the order shown. Parse resets getopt's
 * global state (optind, opterr) at each run, so two threads must not parse at once.
 */
#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// The log writer (when a program links it) makes its log folder with the
// program's first line rather than when it is loaded, so that --help,
// --version and usage errors leave nothing behind. It looks for this symbol,
// which every program linking the option table exports (apps/common).
extern "C" __attribute__((visibility("default"), used)) const char tabulo_log_on_first_line = 1;

namespace cli {
namespace {

// Parse recognises these two by address, not by name, so AllOptions must hand out pointers to
// these very objects and not to copies.
constexpr Option kHelp{"help", 'h', nullptr, "show this help and exit"};
constexpr Option kVersion{"version", 0, nullptr, "show the version and exit"};

// Hidden: what the build asks for to make the manual page and the completion.
constexpr const char* kGenerateManPage = "--generate-man-page";
constexpr const char* kGenerateBashCompletion = "--generate-bash-completion";

// Index values returned by getopt_long for options without a short name.
constexpr int kLongBase = 0x1000;

// Takes the int that getopt_long returned. Options without a short name hold 0 and are skipped;
// null means that the program's own table lacks the letter.
const Option* FindShort(std::span<const Option> options, int c) {
    for (const Option& o : options) {
        if (o.short_name != 0 && o.short_name == c) {
            return &o;
        }
    }
    return nullptr;
}

}  // namespace

// The last value wins: after "-p 80 --port=81" the result is "81". A flag that was given yields an
// empty string, not nullopt, because Parse stores one for it.
std::optional<std::string> Args::Value(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end() || it->second.empty()) {
        return std::nullopt;
    }
    return it->second.back();
}

// The fallback stands in for an absent option only; "--home=" gives an empty string, which is
// returned as it is.
std::string Args::ValueOr(const std::string& name, const std::string& fallback) const {
    return Value(name).value_or(fallback);
}

std::vector<std::string> Args::Values(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::vector<std::string>{} : it->second;
}

// Returns the exit code so that a caller can report and leave in one statement.
int UsageError(const Program& program, const std::string& message) {
    std::fprintf(stderr, "%s: %s\ntry '%s --help'\n", program.name, message.c_str(), program.name);
    return 2;
}

// The pointers lead into the program's own table and to the two constants above, so the table must
// outlive the result. Parse also relies on positions in this list to map getopt's results back to
// options.
std::vector<const Option*> AllOptions(const Program& program) {
    std::vector<const Option*> all;
    for (const Option& o : program.options) {
        all.push_back(&o);
    }
    all.push_back(&kHelp);
    all.push_back(&kVersion);
    return all;
}

void PrintHelp(const Program& program, std::FILE* to) {
    bool bare = program.usage == nullptr || *program.usage == '\0';
    std::fprintf(to, "usage: %s%s%s\n", program.name, bare ? "" : " ", bare ? "" : program.usage);
    if (program.summary != nullptr && *program.summary != '\0') {
        std::fprintf(to, "\n%s\n", program.summary);
    }
    std::vector<const Option*> all = AllOptions(program);
    std::vector<std::string> left;
    size_t width = 0;
    for (const Option* o : all) {
        // Four spaces take the place of "-H, " when there is no short form, so that the "--" of
        // every row lines up.
        std::string s = o->short_name != 0 ? std::string("-") + o->short_name + ", " : "    ";
        s += "--";
        s += o->name;
        if (o->arg != nullptr) {
            s += ' ';
            s += o->arg;
        }
        width = std::max(width, s.size());
        left.push_back(std::move(s));
    }
    std::fprintf(to, "\noptions:\n");
    for (size_t i = 0; i < all.size(); ++i) {
        // The "*" in the format reads its width as an int, hence the cast from size_t.
        std::fprintf(to, "  %-*s  %s\n", static_cast<int>(width), left[i].c_str(), all[i]->help);
    }
    if (!program.commands.empty()) {
        std::vector<std::string> forms;
        size_t formWidth = 0;
        for (const Command& c : program.commands) {
            std::string form = c.name;
            if (c.args != nullptr && *c.args != '\0') {
                form += ' ';
                form += c.args;
            }
            formWidth = std::max(formWidth, form.size());
            forms.push_back(std::move(form));
        }
        std::fprintf(to, "\ncommands:\n");
        for (size_t i = 0; i < forms.size(); ++i) {
            // Continuation lines of the help start under its first line.
            std::string help = program.commands[i].help != nullptr ? program.commands[i].help : "";
            // The indent is the two leading spaces, the padded form and the two-space gap: for
            // "get PATH [DEST]", 15 characters wide, that is 19 spaces. The search goes on behind
            // the newline just handled, so it ends.
            for (size_t at = help.find('\n'); at != std::string::npos;
                 at = help.find('\n', at + 1)) {
                help.insert(at + 1, formWidth + 4, ' ');
            }
            std::fprintf(to, "  %-*s  %s\n", static_cast<int>(formWidth), forms[i].c_str(),
                         help.c_str());
        }
    }
    if (program.details != nullptr && *program.details != '\0') {
        std::fprintf(to, "\n%s\n", program.details);
    }
}

int Parse(const Program& program, int argc, char** argv, Args& args) {
    // The build's requests for the manual page and the completion script.
    if (argc == 2 && (std::strcmp(argv[1], kGenerateManPage) == 0 ||
                      std::strcmp(argv[1], kGenerateBashCompletion) == 0)) {
        std::string text = std::strcmp(argv[1], kGenerateManPage) == 0 ? ManPage(program)
                                                                       : BashCompletion(program);
        std::fwrite(text.data(), 1, text.size(), stdout);
        // Output is buffered, so a failed write may show only at the flush; the exit code 1 then
        // tells the build.
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    std::vector<const Option*> all = AllOptions(program);

    std::vector<struct option> longs;
    // A leading ':' makes getopt_long report a missing value as ':'.
    std::string shorts = ":";
    // Each long option returns 0x1000 plus its position in `all`, well above any character, so it
    // can't be mistaken for a short letter. With three program options, --help sits at position 3
    // and comes back as 0x1003.
    for (size_t i = 0; i < all.size(); ++i) {
        const Option* o = all[i];
        longs.push_back({o->name, o->arg != nullptr ? required_argument : no_argument, nullptr,
                         kLongBase + static_cast<int>(i)});
        if (o->short_name != 0) {
            shorts += o->short_name;
            if (o->arg != nullptr) {
                shorts += ':';
            }
        }
    }
    // getopt_long finds the end of the array by this all-zero entry.
    longs.push_back({nullptr, 0, nullptr, 0});

    // Silences getopt's own messages; the errors are worded below.
    opterr = 0;
    optind = 0;  // full re-initialisation, so Parse can run more than once
    while (true) {
        int longindex = -1;
        int c = getopt_long(argc, argv, shorts.c_str(), longs.data(), &longindex);
        if (c == -1) {
            break;
        }
        const Option* o = nullptr;
        if (c >= kLongBase) {
            o = all[static_cast<size_t>(c - kLongBase)];
        } else if (c == '?' || c == ':') {
            // The offending word is argv[optind - 1]; for a short option optopt.
            std::string word = optind - 1 < argc && optind > 0 ? argv[optind - 1] : "";
            // getopt_long sets optopt for a known long option too, to its 0x1000-based value,
            // which is no letter. A word that starts with "--" is therefore shown by its own text
            // up to any "=": "--force=yes" becomes "--force", while "-z" is built from optopt.
            std::string shown = optopt != 0 && (word.size() < 2 || word[1] != '-')
                                    ? std::string("-") + static_cast<char>(optopt)
                                    : word.substr(0, word.find('='));
            if (c == ':') {
                return UsageError(program, shown + " needs a value");
            }
            // getopt_long answers '?' both for a flag with a value and for an unknown name, so the
            // table decides. In "--force=yes" the "=" is at 7, which gives the five letters
            // "force".
            if (word.rfind("--", 0) == 0 && word.find('=') != std::string::npos) {
                // A value given to a flag ("--force=yes") or an unknown option.
                std::string name = word.substr(2, word.find('=') - 2);
                for (const Option* f : all) {
                    if (name == f->name) {
                        return UsageError(program, "--" + name + " takes no value");
                    }
                }
            }
            return UsageError(program, "unknown option " + shown);
        } else {
            // The program's own table is asked first, so a program may use -h for something else;
            // otherwise it means --help.
            o = FindShort(program.options, c);
            if (o == nullptr && c == 'h') {
                o = &kHelp;
            }
        }
        if (o == nullptr) {
            return UsageError(program, std::string("unknown option -") + static_cast<char>(c));
        }
        // Options take effect in command-line order: --help ends parsing here, and a mistake later
        // on the line is not reported.
        if (o == &kHelp) {
            PrintHelp(program, stdout);
            return 0;
        }
        if (o == &kVersion) {
            std::printf("%s %s\n", program.name, Version());
            return 0;
        }
        // Short and long forms share the long name as key, so their values collect in one list in
        // the order given. A flag stores an empty string, which is what makes Has true.
        args.Add(o->name, o->arg != nullptr && optarg != nullptr ? optarg : "");
    }
    // getopt_long has by now moved the non-option words behind the options, so they start at
    // optind even when they were mixed in between.
    for (int i = optind; i < argc; ++i) {
        args.AddPositional(argv[i]);
    }
    return -1;
}

// strtoll would skip leading blanks, so they are refused first. It sets errno only on failure,
// hence the reset; a number too large for long long then shows as ERANGE. "x" leaves end at the
// start and "42x" leaves it on the 'x'; both give nullopt.
std::optional<long long> ParseInteger(const std::string& text, long long min, long long max) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < min || v > max) {
        return std::nullopt;
    }
    return v;
}

const char* Version() {
    return TABULO_VERSION;
}

}  // namespace cli
