/*
 * Checks the option table's parsing, help, roff escaping and manual page against two small
 * programs, one plain and one with commands. ParseWords runs Parse on a word list as if it were a
 * command line and returns the exit code, the parsed arguments and whatever was printed. The
 * parsing tests compare that outcome; the help and manual tests call the printing functions
 * directly and look for exact pieces of text. Parse runs many times in this one process, so the
 * tests also depend on its resetting getopt.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Holds two options that take a value and have a short letter, and one long-only flag.
const cli::Option kOptions[] = {
    {"home", 'H', "DIR", "installation folder"},
    {"force", 0, nullptr, "replace what is there"},
    {"port", 'p', "N", "port"},
};
const cli::Program kProgram{"tool", "[OPTIONS] FILE...", "Does things.", kOptions};

struct Outcome {
    int code;
    cli::Args args;
    std::string err;
    std::string out;
};

// The words are taken by value because argv points into their buffers. The program name must go in
// before the pointers are collected, since inserting moves the strings.
Outcome ParseWords(std::vector<std::string> words) {
    words.insert(words.begin(), "tool");
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    // argv ends in a null pointer as in a real main; argc is taken from words and doesn't count
    // it.
    argv.push_back(nullptr);
    Outcome r;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    r.code = cli::Parse(kProgram, static_cast<int>(words.size()), argv.data(), r.args);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// "a.txt" stands before the options and "b.txt" between them, so this holds only while getopt
// reorders the words. The port is given once in each form to show that both land under one name.
TEST(AppOptions, ValuesFlagsAndPositionalsInAnyOrder) {
    Outcome r =
        ParseWords({"a.txt", "--home", "/x", "--force", "-p", "80", "b.txt", "--port=81", "-"});
    ASSERT_EQ(r.code, -1) << r.err;
    EXPECT_EQ(r.args.Value("home"), "/x");
    EXPECT_TRUE(r.args.Has("force"));
    EXPECT_EQ(r.args.Value("port"), "81");
    EXPECT_EQ(r.args.Values("port"), (std::vector<std::string>{"80", "81"}));
    EXPECT_EQ(r.args.Positional(), (std::vector<std::string>{"a.txt", "b.txt", "-"}));
    EXPECT_FALSE(r.args.Has("missing"));
    EXPECT_EQ(r.args.ValueOr("missing", "d"), "d");
}

// stderr is compared whole, so a message printed by getopt itself would fail a case too.
// "--version=2" shows that the built-in options get the same wording as the program's own.
TEST(AppOptions, UsageErrorsAreOneLinePlusTryHelpWithExit2) {
    struct Case {
        std::vector<std::string> words;
        std::string first_line;
    } cases[] = {
        {{"--bogus"}, "tool: unknown option --bogus"},
        {{"-z"}, "tool: unknown option -z"},
        {{"--home"}, "tool: --home needs a value"},
        {{"-H"}, "tool: -H needs a value"},
        {{"--force=yes"}, "tool: --force takes no value"},
        {{"--version=2"}, "tool: --version takes no value"},
    };
    for (const Case& c : cases) {
        Outcome r = ParseWords(c.words);
        EXPECT_EQ(r.code, 2) << c.words[0];
        EXPECT_EQ(r.err, c.first_line + "\ntry 'tool --help'\n") << c.words[0];
        EXPECT_EQ(r.out, "");
    }
}

TEST(AppOptions, HelpAndVersionPrintAndExitZero) {
    // An option that was already stored doesn't keep a later --help from ending the parse with 0.
    Outcome help = ParseWords({"--home", "/x", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("usage: tool [OPTIONS] FILE..."), std::string::npos);
    EXPECT_NE(help.out.find("-H, --home DIR"), std::string::npos);
    EXPECT_NE(help.out.find("--version"), std::string::npos);
    Outcome version = ParseWords({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, std::string("tool ") + cli::Version() + "\n");
    // The comparison above would also hold for an empty version, so that is ruled out here.
    EXPECT_STRNE(cli::Version(), "");
}

TEST(AppOptions, IntegersAreWholeAndInRange) {
    EXPECT_EQ(cli::ParseInteger("42", 1, 100), 42);
    // "0" and "101" lie just outside the range, the row of nines overflows long long, and " 5" is
    // a form that strtoll alone would accept.
    for (const char* bad : {"", "x", "42x", "0", "101", "99999999999999999999", " 5"}) {
        EXPECT_FALSE(cli::ParseInteger(bad, 1, 100).has_value()) << bad;
    }
}

const cli::Command kCommands[] = {
    {"get", "PATH [DEST]", "download a file\ninto DEST"},
    {"logout", "", "end the session"},
};
// The summary's second line starts with a dot and holds quotes and a two-byte UTF-8 character,
// each of which the manual must escape. The details pair an indented table with a plain paragraph,
// and the null brief makes the NAME line come from the summary.
const cli::Program kCommandProgram{
    "client",
    "[OPTIONS] COMMAND",
    "A client of the service.\n.dotted line: with \"quotes\" and a caf\xC3\xA9.",
    kOptions,
    "Columns:\n  time  when\n  keys  which\n\nexit status: 0 or 2",
    kCommands,
    nullptr,
    "tool(1)"};

TEST(AppOptions, CommandsAreListedWithTheirArgumentsAndHelp) {
    char* file = nullptr;
    size_t size = 0;
    // The buffer and its size are certain only after the stream is flushed or closed, so fclose
    // comes before they are read. The buffer then belongs to the caller, who frees it.
    std::FILE* out = open_memstream(&file, &size);
    cli::PrintHelp(kCommandProgram, out);
    std::fclose(out);
    std::string help(file, size);
    std::free(file);
    EXPECT_NE(help.find("\ncommands:\n"
                        "  get PATH [DEST]  download a file\n"
                        "                   into DEST\n"
                        "  logout           end the session\n"
                        "\nColumns:"),
              std::string::npos)
        << help;
}

// A dot is escaped at the start of a line only, the second line of a text included. UTF-8 is
// decoded to its code point: C3 A9 becomes 00E9. A byte that can't start a character and a
// sequence cut short each become FFFD.
TEST(AppOptions, RoffTextEscapesWhatRoffWouldTakeAsMarkup) {
    struct Case {
        std::string text, roff;
    } cases[] = {
        {"--home DIR", "\\-\\-home DIR"},
        {".start", "\\&.start"},
        {"one\n.two", "one\n\\&.two"},
        {"mid.dot", "mid.dot"},
        {"C:\\x", "C:\\ex"},
        {"it's `x`", "it\\(aqs \\(gax\\(ga"},
        {"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80", "caf\\[u00E9] \\[u2192] \\[u1F600]"},
        {"bad \xFF\xC3", "bad \\[uFFFD]\\[uFFFD]"},
        {"a\tb", "a b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cli::RoffText(c.text), c.roff) << c.text;
    }
}

// The NAME text is the summary's first sentence with a small first letter and no full stop, and
// the line break in the help of "get" turns into a space.
TEST(AppOptions, ManPageHasEverySectionAndNoStrayRequest) {
    std::string page = cli::ManPage(kCommandProgram);
    for (const char* part : {
             ".TH \"CLIENT\" 1 \"\" \"tabulo ",
             "\n.SH NAME\nclient \\- a client of the service\n",
             "\n.SH SYNOPSIS\n\\fBclient\\fR\n[OPTIONS] COMMAND\n",
             "\n.TP\n\\fB\\-H\\fR, \\fB\\-\\-home\\fR \\fIDIR\\fR\ninstallation folder\n",
             "\n.TP\n\\fB\\-\\-version\\fR\n",
             "\n.SH COMMANDS\n.TP\n\\fBget\\fR \\fIPATH [DEST]\\fR\ndownload a file into DEST\n",
             // A paragraph with indented lines keeps its lines; others are filled.
             "\n.SH NOTES\n.PP\n.nf\nColumns:\n  time  when\n  keys  which\n.fi\n.PP\nexit status",
             "\n.SH SEE ALSO\ntool(1)\n",
         }) {
        EXPECT_NE(page.find(part), std::string::npos) << part << "\n---\n" << page;
    }
    // Every line that roff reads as a request is one the page means.
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(line.empty()) << "an empty line in\n" << page;
        // roff takes a line that begins with a dot or an apostrophe as a request. If the summary's
        // ".dotted line" went out unescaped, it would show up here as the unlisted request
        // ".dotted".
        if (!line.empty() && (line[0] == '.' || line[0] == '\'')) {
            std::string request = line.substr(0, line.find(' '));
            EXPECT_TRUE(request == ".TH" || request == ".SH" || request == ".TP" ||
                        request == ".PP" || request == ".nf" || request == ".fi" ||
                        request == ".ad" || request == ".nh" || request == ".\\\"")
                << line;
        }
        // As unsigned char a byte beyond ASCII stays at 0x80 or above; as a signed char it would
        // be negative and pass.
        for (unsigned char c : line) {
            EXPECT_LT(c, 0x80) << line;
        }
    }
}

TEST(AppOptions, TheBuildsRequestsAreHonouredOnlyAlone) {
    Outcome man = ParseWords({"--generate-man-page"});
    EXPECT_EQ(man.code, 0);
    EXPECT_EQ(man.out, cli::ManPage(kProgram));
    Outcome completion = ParseWords({"--generate-bash-completion"});
    EXPECT_EQ(completion.code, 0);
    EXPECT_NE(completion.out.find("complete -F _tabulo_tool tool\n"), std::string::npos);
    // With a second word on the line the request goes through getopt like any other option and is
    // refused as unknown.
    Outcome mixed = ParseWords({"--force", "--generate-man-page"});
    EXPECT_EQ(mixed.code, 2);
    EXPECT_EQ(mixed.out, "");
}

}  // namespace
