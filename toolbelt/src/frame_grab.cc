// Util::Draw::GetVedioFrameBuffer: the frame grab, as bitmap file bytes.
// The decoding is done by the FFmpeg module (frame_grab_module.h), opened on
// the first grab from the folder of this library.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <syslog.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame_grab_module.h"
#include "platform/bitmap.h"
#include "platform/profile.h"
#include "toolbelt/Toolbelt.h"

namespace {

constexpr int kMaxSize = 4096;

struct Module {
    TabuloFrameGrabRgb grab = nullptr;
    std::string error;  // why `grab` is null
};

// The folder this library was loaded from, as the dynamic loader resolved it
// (absolute even when the library was found through a relative search path),
// or empty.
std::string OwnFolder(std::string& error) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr) {
        error = "the toolbelt library cannot find its own file";
        return {};
    }
    // The loader keeps each library's folder; RTLD_NOLOAD only finds the
    // library already in the process, it never opens a file.
    void* self = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (self == nullptr) {
        error =
            std::string("the toolbelt library cannot find its own folder (") + info.dli_fname + ")";
        return {};
    }
    char origin[PATH_MAX + 1] = {};
    int found = dlinfo(self, RTLD_DI_ORIGIN, origin);
    dlclose(self);
    if (found != 0 || origin[0] != '/') {
        error = std::string("the toolbelt library's folder is not known (") + info.dli_fname + ")";
        return {};
    }
    return origin;
}

Module LoadModule() {
    Module m;
    std::string folder = OwnFolder(m.error);
    if (folder.empty()) {
        return m;
    }
    std::string path = folder + "/" TABULO_FRAME_GRAB_MODULE;
    // Never closed: the module stays for the life of the process.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        m.error = "cannot load " + path + ": " + (why != nullptr ? why : "unknown error");
        return m;
    }
    void* entry = dlsym(handle, TABULO_FRAME_GRAB_ENTRY);
    if (entry == nullptr) {
        m.error = path + " has no " TABULO_FRAME_GRAB_ENTRY;
        return m;
    }
    m.grab = reinterpret_cast<TabuloFrameGrabRgb>(entry);
    return m;
}

// The module, loaded once by the first grab of the process. A failure is
// reported once to the system log (a library writes nothing on the host's
// standard streams) and kept for FrameGrabModuleError.
const Module& FrameGrabModule() {
    static Module module;
    static std::once_flag once;
    std::call_once(once, [] {
        try {
            module = LoadModule();
        } catch (...) {
            module = Module{};
            module.error = "out of memory while loading the frame grab";
        }
        if (module.grab == nullptr) {
            syslog(LOG_USER | LOG_ERR, "tabulo-toolbelt: no frame grab: %s", module.error.c_str());
        }
    });
    return module;
}

}  // namespace

extern "C" TOOLBELT_EXPORT const char* tabulo_toolbelt_frame_grab_error() {
    return FrameGrabModule().error.c_str();
}

namespace Util {
namespace Draw {

long GetVedioFrameBuffer(std::wstring path, int /*unused*/, unsigned char** buffer, long* length,
                         int width, int height) {
    if (buffer != nullptr) {
        *buffer = nullptr;
    }
    if (length != nullptr) {
        *length = 0;
    }
    if (buffer == nullptr || length == nullptr || width <= 0 || height <= 0 || width > kMaxSize ||
        height > kMaxSize) {
        return 1;
    }
    try {
        std::string file = platform::PathFromWide(path);
        struct stat st;
        if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
            return 1;
        }
        const Module& module = FrameGrabModule();
        if (module.grab == nullptr) {
            return 1;
        }
        std::vector<unsigned char> rgb(static_cast<std::size_t>(width) *
                                       static_cast<std::size_t>(height) * 3);
        if (module.grab(file.c_str(), width, height, rgb.data()) != 1) {
            return 1;
        }
        std::size_t n = 0;
        std::unique_ptr<unsigned char[]> bytes = platform::EncodeBitmapFile(
            rgb.data(), width, height, platform::BitmapBitsForDepth(platform::DisplayDepth()), n);
        if (!bytes) {
            return 1;
        }
        *length = static_cast<long>(n);
        *buffer = bytes.release();
        return 0;
    } catch (...) {
        delete[] * buffer;
        *buffer = nullptr;
        *length = 0;
        return 1;
    }
}

}  // namespace Draw
}  // namespace Util
