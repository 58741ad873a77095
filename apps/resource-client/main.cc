// resource-client: lists, downloads, uploads and deletes files on a resource
// server, and keeps the account (register, log in, change details).
// One table of options and one table of commands; the commands live in
// transfers.cc and accounts.cc.
#include <cstdio>
#include <string>

#include "client.h"
#include "options.h"

namespace {

using namespace resource_client;

// The commands as --help and the manual page show them.
const cli::Command kCommandHelp[] = {
    {"ls", "PATH",
     "list a folder with the sizes of its files: Rootlist\n"
     "(the gallery), Rootlist/Maths, Private (your folder)"},
    {"get", "PATH [DEST]",
     "download a file (into DEST, into the folder DEST, or\n"
     "to standard output with -); an interrupted download\n"
     "resumes"},
    {"put", "FILE [NAME]", "upload a file into your folder; an interrupted upload\nresumes"},
    {"rm", "Private/NAME", "delete a file of your folder"},
    {"thumb", "PATH [OUT.bmp]",
     "save the thumbnail picture of a file (default\n"
     "NAME.bmp; - for standard output)"},
    {"register", "NAME EMAIL", "create an account; a code is mailed to EMAIL"},
    {"verify", "NAME CODE", "confirm the account with the mailed code"},
    {"login", "NAME", "log in; the session is kept for the next commands"},
    {"passwd", "", "change your password"},
    {"email", "NEW", "change your e-mail address; a code is mailed to NEW"},
    {"verify-email", "NAME CODE", "confirm the new address with the mailed code"},
    {"forgot", "NAME EMAIL", "have a new password mailed to the account's address"},
    {"logout", "", "end the session"},
};

// What each command takes and runs; its arguments as shown come from
// kCommandHelp.
struct Command {
    // Compared as text with the first word of the command line, and also the key for finding the
    // arguments in kCommandHelp.
    const char* name;
    std::size_t least;  // arguments after the command's name
    std::size_t most;
    // The value returned here becomes the exit status of the program.
    int (*run)(Context&, const Args&);
};

// Where both counts are equal the command takes exactly that many arguments. A name with no entry
// in kCommandHelp would still run, but its usage error would show the bare name without arguments.
const Command kCommands[] = {
    {"ls", 1, 1, List},
    {"get", 1, 2, Get},
    {"put", 1, 2, Put},
    {"rm", 1, 1, Remove},
    {"thumb", 1, 2, Thumbnail},
    {"register", 2, 2, Register},
    {"verify", 2, 2, Verify},
    {"login", 1, 1, Login},
    {"passwd", 0, 0, ChangePassword},
    {"email", 1, 1, ChangeEmail},
    {"verify-email", 2, 2, VerifyEmail},
    {"forgot", 2, 2, Forgot},
    {"logout", 0, 0, Logout},
};

// The defaults in these texts are prose only. The 60 seconds are set again in main, while host and
// port start from the values in Context, so a change has to be made in both places.
const cli::Option kOptions[] = {
    {"host", 0, "HOST", "server name or IPv4 address (default 127.0.0.1)"},
    {"port", 0, "PORT", "server port (default 6020)"},
    {"cookie", 0, "COOKIE", "a session cookie (default: the one kept by login)"},
    {"max-chunks", 0, "N", "stop a transfer after N chunks, exit status 3 (to try resuming)"},
    {"timeout", 0, "SECONDS", "give up on a server silent for so long (default 60; 0: wait)"},
    {"quiet", 'q', nullptr, "no progress bars or notes, only errors"},
};

const cli::Program kProgram{
    "resource-client",
    "[OPTIONS] COMMAND ARGS...",
    "A command-line client of the classroom resource service.",
    kOptions,
    "Passwords are read from the terminal without echo, or one a line from standard\n"
    "input (a new password twice). Passwords and uploads need the digest salt\n"
    "(TABULO_HOME or TABULO_DIGEST_SALT).\n"
    "\n"
    "exit status: 0 success, 1 failure, 2 usage error, 3 stopped by --max-chunks",
    kCommandHelp,
    nullptr,
    "resource-server(1)"};

}  // namespace

// Options are checked first, then the command word, then its number of arguments, so a usage error
// is returned before a command has run.
int main(int argc, char** argv) {
    cli::Args args;
    // A code of 0 or more ends the program at once with that status; a negative one means carry
    // on.
    if (int code = cli::Parse(kProgram, argc, argv, args); code >= 0) {
        return code;
    }
    Context c;
    c.host = args.ValueOr("host", c.host);
    if (auto port = args.Value("port")) {
        // The upper bound is the largest value a uint16_t holds, so the cast below loses nothing.
        auto n = cli::ParseInteger(*port, 1, 65535);
        if (!n) {
            return cli::UsageError(kProgram,
                                   "--port needs a port number (1-65535), not '" + *port + "'");
        }
        c.port = static_cast<uint16_t>(*n);
    }
    if (auto chunks = args.Value("max-chunks")) {
        // Zero is refused because a maxChunks of 0 means "no limit" to Get and Put. The upper
        // bound also fits a 32-bit long.
        auto n = cli::ParseInteger(*chunks, 1, 1L << 30);
        if (!n) {
            return cli::UsageError(kProgram,
                                   "--max-chunks needs a positive number, not '" + *chunks + "'");
        }
        c.maxChunks = static_cast<unsigned long>(*n);
    }
    c.cookieOption = args.ValueOr("cookie", "");
    // An empty value passes and counts the same as leaving the option out. The 12 in the message
    // is written by hand and has to follow kCookieLength.
    if (c.cookieOption.size() > parcelwire::kCookieLength) {
        return cli::UsageError(kProgram, "a cookie has at most 12 characters");
    }
    c.quiet = args.Has("quiet");
    int timeoutSeconds = 60;
    if (auto timeout = args.Value("timeout")) {
        // The bound keeps the later conversion to milliseconds within an int: 86400 * 1000 is
        // 86,400,000.
        auto n = cli::ParseInteger(*timeout, 0, 86400);
        if (!n) {
            return cli::UsageError(kProgram,
                                   "--timeout needs a number of seconds, not '" + *timeout + "'");
        }
        timeoutSeconds = static_cast<int>(*n);
    }
    c.connection.SetTimeout(timeoutSeconds * 1000);

    const std::vector<std::string>& words = args.Positional();
    if (words.empty()) {
        return cli::UsageError(kProgram, "no command given");
    }
    for (const Command& command : kCommands) {
        if (words[0] != command.name) {
            continue;
        }
        // The command's name is dropped, so a command finds its first argument at index 0. The
        // check below is what lets List, Get and Put read a[0] without testing the size.
        Args rest(words.begin() + 1, words.end());
        if (rest.size() < command.least || rest.size() > command.most) {
            std::string form = command.name;
            // Adds the arguments as the help shows them: "get" becomes "get PATH [DEST]", while
            // "passwd" has none and stays as it is. Once extended, the text no longer equals a
            // later name, so nothing is added twice.
            for (const cli::Command& shown : kCommandHelp) {
                if (form == shown.name && *shown.args != '\0') {
                    form = form + " " + shown.args;
                }
            }
            return cli::UsageError(kProgram, "usage: resource-client " + form);
        }
        return command.run(c, rest);
    }
    return cli::UsageError(kProgram, "unknown command '" + words[0] + "'");
}
