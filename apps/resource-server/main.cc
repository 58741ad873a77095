// resource-server: serves the resource service on one TCP port.
//
// The installation folder (--home, else TABULO_HOME, else the program's own
// folder) holds Locale/ipconfig.ini, which names the gallery and the private
// root. The digest salt must be configured (TABULO_DIGEST_SALT, or
// Locale/SystemConfig.ini [Security] DigestSalt). Log lines go to
// resource-server_LOG/ beside the program, or under --log-dir
// (TABULO_LOG_DIR).
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "depot/Depot.h"
#include "options.h"
#include "parcelwire/Layouts.h"
#include "platform/fs.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "server.h"
#include "toolbelt/Toolbelt.h"

namespace {

const cli::Option kOptions[] = {
    {"home", 0, "DIR",
     "installation folder (default: TABULO_HOME, else the program's folder); "
     "reads DIR/Locale/ipconfig.ini"},
    {"listen", 0, "ADDRESS", "IPv4 address to listen on (default 127.0.0.1)"},
    {"port", 0, "PORT", "TCP port (default 6020; 0 picks a free one)"},
    {"db-config", 0, "FILE",
     "the account database's settings, section [DBConfig] (default: DIR/Locale/ServerDB.ini)"},
    {"log-dir", 0, "DIR",
     "folder that receives resource-server_LOG/ (default: TABULO_LOG_DIR, else the "
     "program's folder)"},
    {"max-connections", 0, "N", "clients served at once (default 256)"},
    {"idle-timeout", 0, "SECONDS", "close a connection silent for so long (default 120)"},
    {"threads", 0, "N", "network threads (default: one per processor the server may use)"},
};

const cli::Program kProgram{
    "resource-server", "[OPTIONS]",
    "Serves the classroom resource service (gallery, private folders, accounts) on one TCP "
    "port.\nStops cleanly on SIGINT or SIGTERM.",
    kOptions};

// A whole number option in [min, max]; false after reporting a usage error.
bool Number(const cli::Args& args, const char* name, long long min, long long max, unsigned& out,
            int& status) {
    std::optional<std::string> text = args.Value(name);
    if (!text) {
        return true;
    }
    std::optional<long long> n = cli::ParseInteger(*text, min, max);
    if (!n) {
        status = cli::UsageError(kProgram, std::string("--") + name + " needs a number from " +
                                               std::to_string(min) + " to " + std::to_string(max) +
                                               ", not '" + *text + "'");
        return false;
    }
    out = static_cast<unsigned>(*n);
    return true;
}

// Makes the log folder as the work starts (the log writer itself waits for
// the first line) and says once when log lines would be lost.
void WarnWhenLogsAreLost() {
    std::string root = platform::LogRoot(platform::ExecutablePath());
    platform::MakeDirectories(root);
    if (!platform::IsDirectory(root) || access(root.c_str(), W_OK | X_OK) != 0) {
        std::fprintf(stderr,
                     "resource-server: warning: cannot write log files in %s; log lines are "
                     "lost (choose a writable folder with --log-dir or TABULO_LOG_DIR)\n",
                     root.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    cli::Args args;
    if (int code = cli::Parse(kProgram, argc, argv, args); code >= 0) {
        return code;
    }
    if (!args.Positional().empty()) {
        return cli::UsageError(kProgram, "unexpected argument '" + args.Positional()[0] + "'");
    }
    resource_server::Options options;
    int status = 0;
    unsigned port = options.port;
    if (!Number(args, "port", 0, 65535, port, status) ||
        !Number(args, "max-connections", 1, 100000, options.maxConnections, status) ||
        !Number(args, "idle-timeout", 1, 86400, options.idleTimeoutSeconds, status) ||
        !Number(args, "threads", 1, 64, options.threads, status)) {
        return status;
    }
    options.port = static_cast<uint16_t>(port);
    options.listen = args.ValueOr("listen", options.listen);
    std::string home = args.ValueOr("home", "");
    std::string dbConfig = args.ValueOr("db-config", "");

    // The log writer chooses its folder with the first line, so a log folder
    // given here only has to be in the environment before anything is logged.
    if (std::optional<std::string> logDir = args.Value("log-dir")) {
        if (logDir->empty()) {
            return cli::UsageError(kProgram, "--log-dir needs a folder");
        }
        setenv("TABULO_LOG_DIR", logDir->c_str(), 1);
    }
    WarnWhenLogsAreLost();

    if (!home.empty()) {
        if (!platform::IsDirectory(home)) {
            std::fprintf(stderr, "resource-server: %s is not a folder\n", home.c_str());
            return 1;
        }
        setenv("TABULO_HOME", home.c_str(), 1);
    }
    std::array<unsigned char, 16> salt{};
    std::string error;
    if (!TavelUtil::GetDigestSalt(salt, error)) {
        std::fprintf(stderr, "resource-server: %s\n", error.c_str());
        return 1;
    }

    // The account database: settings read again by every account request.
    if (dbConfig.empty()) {
        dbConfig = platform::InstallFolder() + "Locale/ServerDB.ini";
    }
    if (!platform::PathExists(dbConfig)) {
        std::fprintf(stderr,
                     "resource-server: no database settings at %s: account requests will fail\n",
                     dbConfig.c_str());
    }
    // A sample's placeholder is known to everyone who has read the sample.
    if (std::optional<std::string> password =
            platform::ReadProfileValue(dbConfig, "DBConfig", "password");
        password && password->rfind("change-me", 0) == 0) {
        std::fprintf(stderr,
                     "resource-server: the database password in %s is the sample's placeholder: "
                     "set the database account's own password\n",
                     dbConfig.c_str());
        return 1;
    }
    DBConnect(platform::FromUtf8(dbConfig));
    // Sessions and the rest of what outlives a request: in this process, or
    // in the database that several servers share.
    std::string stateLine;
    if (!parcelwire::ChooseServiceState(dbConfig, stateLine)) {
        std::fprintf(stderr, "resource-server: %s\n", stateLine.c_str());
        return 1;
    }

    // Signals are taken by this thread alone; the network threads never see them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    resource_server::Server server(options);
    if (!server.Open(error)) {
        std::fprintf(stderr, "resource-server: %s\n", error.c_str());
        return 1;
    }
    std::printf("resource-server: home %s\n", platform::InstallFolder().c_str());
    std::printf("resource-server: logs in %s\n",
                platform::LogRoot(platform::ExecutablePath()).c_str());
    std::printf("resource-server: listening on %s:%u\n", options.listen.c_str(), server.port());
    std::printf("resource-server: %u network threads\n", server.threads());
    std::printf("resource-server: %s\n", stateLine.c_str());
    if (server.limitedByDescriptors() != 0) {
        std::printf("resource-server: %u clients at once (the descriptor limit is %u)\n",
                    server.maxConnections(), server.limitedByDescriptors());
    }
    std::fflush(stdout);

    std::thread network([&server] { server.Run(); });
    int received = 0;
    sigwait(&signals, &received);
    std::printf("resource-server: %s, stopping\n",
                received == SIGINT ? "interrupted" : "terminated");
    std::fflush(stdout);
    server.Stop();
    network.join();
    return 0;
}
