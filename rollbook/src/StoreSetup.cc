/*
 * Creates a store on disk: it refuses or removes an old one, makes the data folder, writes the
 * option file and runs the schema script with both. The steps build on each other, so the first
 * failure ends the run with a message in `error`. What was done up to then stays on disk, and a
 * new attempt may therefore need `force`.
 */
#include "rollbook/StoreSetup.h"

#include <filesystem>
#include <system_error>

#include "platform/fs.h"
#include "vault/Bootstrap.h"

namespace rollbook {

namespace {

namespace fs = std::filesystem;

// The option file with extra lines added at the end of the server's group.
std::string OptionFile(const std::string& extra) {
    std::string text = StoreOptionTemplate();
    if (extra.empty()) {
        return text;
    }
    const std::string clientGroup = "\n[libmysqld_client]";
    // A line in an option file belongs to the nearest group heading above it, so the extra lines
    // must go in before this one. Without the heading they go at the end.
    size_t at = text.find(clientGroup);
    std::string lines = "\n# Added when the store was created.\n" + extra;
    if (lines.back() != '\n') {
        lines.push_back('\n');
    }
    if (at == std::string::npos) {
        return text + lines;
    }
    return text.insert(at, lines);
}

}  // namespace

bool CreateStore(const std::string& home, bool force, std::string& error,
                 const std::string& extraServerOptions) {
    try {
        if (home.empty()) {
            error = "no installation folder given";
            return false;
        }
        std::error_code ec;
        fs::path root = fs::absolute(home, ec);
        if (ec) {
            error = "installation folder " + home + ": " + ec.message();
            return false;
        }
        fs::path mysqlFolder = root / "Locale" / "mysql";
        fs::path optionFile = mysqlFolder / "mysql.ini";
        fs::path dataFolder = mysqlFolder / "data";
        // Either remnant counts as a store: an option file without a data folder is refused as
        // well.
        if (!force && (fs::exists(dataFolder) || fs::exists(optionFile))) {
            error = (fs::exists(dataFolder) ? dataFolder : optionFile).string() +
                    " already exists; give --force to replace the store (its data is lost)";
            return false;
        }
        if (fs::exists(dataFolder)) {
            fs::remove_all(dataFolder, ec);
            if (ec) {
                error = "cannot remove " + dataFolder.string() + ": " + ec.message();
                return false;
            }
        }
        fs::create_directories(dataFolder, ec);
        if (ec) {
            error = "cannot create " + dataFolder.string() + ": " + ec.message();
            return false;
        }
        if (!platform::WriteFileAtomically(optionFile.string(), OptionFile(extraServerOptions))) {
            error = "cannot write " + optionFile.string();
            return false;
        }
        // Comes last, as it is given the option file and the data folder made above.
        if (!vault::RunSetupScript(optionFile.string(), dataFolder.string(), StoreSchemaScript(),
                                   error)) {
            return false;
        }
        // The exists calls above take no error code and may throw; the handler below turns that
        // into a message.
        return true;
    } catch (const std::exception& e) {
        error = std::string("creating the store failed: ") + e.what();
        return false;
    }
}

}  // namespace rollbook
