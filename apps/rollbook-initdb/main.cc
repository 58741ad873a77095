// rollbook-initdb: sets up the classroom store under an installation folder.
//
//   rollbook-initdb --home DIR [--force]
//
// Creates DIR/Locale/mysql/mysql.ini (the embedded server's options) and the
// data folder DIR/Locale/mysql/data with the database REVIV and its tables.
// An existing store is left alone unless --force is given, which replaces it
// (its data is lost).
#include <cstdio>
#include <cstring>
#include <string>

#include "rollbook/StoreSetup.h"

namespace {

void Usage(FILE* to) {
    std::fputs(
        "usage: rollbook-initdb --home DIR [--force]\n"
        "  Creates DIR/Locale/mysql/mysql.ini and the data folder DIR/Locale/mysql/data\n"
        "  holding the classroom store (database REVIV with its tables).\n"
        "  --force  replace an existing store; its data is lost\n",
        to);
}

}  // namespace

int main(int argc, char** argv) {
    std::string home;
    bool force = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--home") == 0 && i + 1 < argc) {
            home = argv[++i];
        } else if (std::strncmp(argv[i], "--home=", 7) == 0) {
            home = argv[i] + 7;
        } else if (std::strcmp(argv[i], "--force") == 0) {
            force = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            Usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "rollbook-initdb: unknown argument '%s'\n", argv[i]);
            Usage(stderr);
            return 2;
        }
    }
    if (home.empty()) {
        Usage(stderr);
        return 2;
    }
    std::string error;
    if (!rollbook::CreateStore(home, force, error)) {
        std::fprintf(stderr, "rollbook-initdb: %s\n", error.c_str());
        return 1;
    }
    std::printf("rollbook-initdb: created the classroom store under %s\n", home.c_str());
    return 0;
}
