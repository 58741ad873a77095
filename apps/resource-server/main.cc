// resource-server: serves the resource service on one TCP port.
//
//   resource-server [--home DIR] [--listen ADDRESS] [--port PORT] [--db-config FILE]
//                   [--max-connections N] [--idle-timeout SECONDS] [--threads N]
//
// The installation folder (--home, else TABULO_HOME, else the program's own
// folder) holds Locale/ipconfig.ini, which names the gallery and the private
// root. The digest salt must be configured (TABULO_DIGEST_SALT, or
// Locale/SystemConfig.ini [Security] DigestSalt).
#include <signal.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "depot/Depot.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "server.h"
#include "toolbelt/Toolbelt.h"

namespace {

void Usage(FILE* to) {
    std::fputs(
        "usage: resource-server [--home DIR] [--listen ADDRESS] [--port PORT] [--db-config FILE]\n"
        "                       [--max-connections N] [--idle-timeout SECONDS] [--threads N]\n"
        "\n"
        "  --home DIR            installation folder (default: TABULO_HOME, else the\n"
        "                        program's folder); reads DIR/Locale/ipconfig.ini\n"
        "  --listen ADDRESS      IPv4 address to listen on (default 127.0.0.1)\n"
        "  --port PORT           TCP port (default 6020; 0 picks a free one)\n"
        "  --db-config FILE      the account database's settings, section [DBConfig]\n"
        "                        (default: DIR/Locale/ServerDB.ini)\n"
        "  --max-connections N   clients served at once (default 256)\n"
        "  --idle-timeout S      close a connection silent for S seconds (default 120)\n"
        "  --threads N           network threads (default 2)\n",
        to);
}

bool ParseNumber(const char* text, unsigned long max, unsigned long& out) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v > max || text[0] == '-') {
        return false;
    }
    out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    resource_server::Options options;
    std::string home;
    std::string dbConfig;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "resource-server: %s needs a value\n", arg.c_str());
            Usage(stderr);
            return 2;
        }
        const char* value = argv[++i];
        unsigned long n = 0;
        if (arg == "--home") {
            home = value;
        } else if (arg == "--db-config") {
            dbConfig = value;
        } else if (arg == "--listen") {
            options.listen = value;
        } else if (arg == "--port" && ParseNumber(value, 65535, n)) {
            options.port = static_cast<uint16_t>(n);
        } else if (arg == "--max-connections" && ParseNumber(value, 100000, n) && n > 0) {
            options.maxConnections = static_cast<unsigned>(n);
        } else if (arg == "--idle-timeout" && ParseNumber(value, 86400, n) && n > 0) {
            options.idleTimeoutSeconds = static_cast<unsigned>(n);
        } else if (arg == "--threads" && ParseNumber(value, 64, n) && n > 0) {
            options.threads = static_cast<unsigned>(n);
        } else {
            std::fprintf(stderr, "resource-server: bad option %s %s\n", arg.c_str(), value);
            Usage(stderr);
            return 2;
        }
    }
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
    DBConnect(platform::FromUtf8(dbConfig));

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
    std::printf("resource-server: listening on %s:%u\n", options.listen.c_str(), server.port());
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
