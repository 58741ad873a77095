// patchrun: installs an update of the host. Run from the unpacked update
// package, it runs the package's setup program and waits for it, then puts
// the package's Tabulo.exe into the installed folder named by the registry.
//
// It asks nothing and always exits with 0: a step that fails leads on to the
// next one, and says why on standard error.
#include <cstdio>
#include <exception>
#include <string>

#include "launcher.h"
#include "platform/registry.h"

namespace {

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

int main() {
    try {
        Run();
    } catch (const std::exception& e) {
        Say(e.what());
    } catch (...) {
    }
    return 0;
}
