// patchrun: installs an update of the host. Run from the unpacked update
// package, it runs the package's setup program and waits for it, then puts
// the package's Tabulo.exe into the installed folder named by the registry.
//
// It asks nothing and, once it has started the update, always exits with 0:
// a step that fails leads on to the next one, and says why on standard error.
// Options are read before anything is done: --help and --version only print,
// and anything else on the command line is refused with exit 2.
#include <cstdio>
#include <exception>
#include <string>

#include "launcher.h"
#include "options.h"
#include "platform/registry.h"

namespace {

const cli::Program kProgram{
    "patchrun",
    "",
    "Installs an update of the host: runs the setup program that lies beside\n"
    "this program and waits for it, then copies the Tabulo.exe beside it into the\n"
    "installed folder that the registry names (value \"Path\" of the host's App\n"
    "Paths key). Always exits 0 once started; failed steps are reported on stderr.",
    {}};

void Say(const std::string& text) {
    std::fprintf(stderr, "patchrun: %s\n", text.c_str());
}

void Run() {
    const std::string own = patchrun::OwnFolder();
    if (own.empty()) {
        Say("cannot find the folder of this program; nothing done");
        return;
    }

    // The setup program runs to its end before the host is copied.
    std::string error;
    const std::string setup = own + std::string(patchrun::kSetupProgram);
    if (!patchrun::RunAndWait(setup, error)) {
        Say("cannot start " + setup + ": " + error);
    }

    error.clear();
    platform::Registry registry;
    const std::string folder = patchrun::InstalledFolder(registry, error);
    if (!error.empty()) {
        Say(error);
    }
    const std::string target = patchrun::TargetFile(folder);
    if (target.empty()) {
        Say(folder.empty() ? "no installed folder in the registry (" + registry.file() +
                                 "); Tabulo.exe not copied"
                           : "the installed folder \"" + folder +
                                 "\" is not an absolute path; Tabulo.exe not copied");
        return;
    }

    error.clear();
    const std::string source = own + std::string(patchrun::kHostExecutable);
    if (!patchrun::CopyReplacing(source, target, error)) {
        Say("cannot copy Tabulo.exe: " + error);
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
    try {
        Run();
    } catch (const std::exception& e) {
        Say(e.what());
    } catch (...) {
    }
    return 0;
}
