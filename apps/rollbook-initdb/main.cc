// rollbook-initdb: sets up the classroom store under an installation folder.
//
// Creates DIR/Locale/mysql/mysql.ini (the embedded server's options) and the
// data folder DIR/Locale/mysql/data with the database REVIV and its tables.
// An existing store is left alone unless --force is given, which replaces it
// (its data is lost).
#include <cstdio>
#include <filesystem>
#include <string>

#include "options.h"
#include "rollbook/StoreSetup.h"

namespace {

const cli::Option kOptions[] = {
    {"home", 0, "DIR", "installation folder that receives Locale/mysql/"},
    {"force", 0, nullptr, "replace an existing store; its data is lost"},
};

const cli::Program kProgram{
    "rollbook-initdb", "--home DIR [--force]",
    "Creates DIR/Locale/mysql/mysql.ini and the data folder DIR/Locale/mysql/data\n"
    "holding the classroom store (database REVIV with its tables).",
    kOptions};

}  // namespace

int main(int argc, char** argv) {
    cli::Args args;
    if (int code = cli::Parse(kProgram, argc, argv, args); code >= 0) {
        return code;
    }
    if (!args.Positional().empty()) {
        return cli::UsageError(kProgram, "unexpected argument '" + args.Positional()[0] + "'");
    }
    std::string home = args.ValueOr("home", "");
    if (home.empty()) {
        return cli::UsageError(kProgram, "--home DIR is required");
    }
    std::string error;
    if (!rollbook::CreateStore(home, args.Has("force"), error)) {
        std::fprintf(stderr, "rollbook-initdb: %s\n", error.c_str());
        return 1;
    }
    std::error_code ec;
    std::string root = std::filesystem::absolute(home, ec).lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    const std::string mysql = (std::filesystem::path(root) / "Locale" / "mysql").string();
    std::printf(
        "rollbook-initdb: created the classroom store in %s\n"
        "  %s/mysql.ini  the embedded server's options\n"
        "  %s/data/      the database REVIV: its thirteen tables, empty\n"
        "Next: start the host (or any program using the store) in %s, which must be its\n"
        "current folder; add classes and students with their keypads (device_id); then,\n"
        "for example:\n"
        "  rollbook --home %s classes\n"
        "  keypad-monitor --store %s --class CLASS_ID\n",
        root.c_str(), mysql.c_str(), mysql.c_str(), root.c_str(), root.c_str(), root.c_str());
    return 0;
}
