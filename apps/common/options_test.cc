#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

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

Outcome ParseWords(std::vector<std::string> words) {
    words.insert(words.begin(), "tool");
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    Outcome r;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    r.code = cli::Parse(kProgram, static_cast<int>(words.size()), argv.data(), r.args);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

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
    Outcome help = ParseWords({"--home", "/x", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("usage: tool [OPTIONS] FILE..."), std::string::npos);
    EXPECT_NE(help.out.find("-H, --home DIR"), std::string::npos);
    EXPECT_NE(help.out.find("--version"), std::string::npos);
    Outcome version = ParseWords({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, std::string("tool ") + cli::Version() + "\n");
    EXPECT_STRNE(cli::Version(), "");
}

TEST(AppOptions, IntegersAreWholeAndInRange) {
    EXPECT_EQ(cli::ParseInteger("42", 1, 100), 42);
    for (const char* bad : {"", "x", "42x", "0", "101", "99999999999999999999", " 5"}) {
        EXPECT_FALSE(cli::ParseInteger(bad, 1, 100).has_value()) << bad;
    }
}

}  // namespace
