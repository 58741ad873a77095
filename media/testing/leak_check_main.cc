// The main program of every test program of GStreamer code: the tests run
// under GStreamer's leaks tracer, and the program fails when any GStreamer
// object (element, pad, bus, message, buffer, caps...) is still alive once
// the tests are over and GStreamer is shut down (gst_deinit). The objects left
// alive are listed on standard error, one "object-alive" line each.
//
// Sanitizers cannot see these leaks: GLib's allocators keep the blocks
// reachable. Tests must therefore release everything they made, including
// process-wide caches, before they return.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> leaks_reported{false};

// The leaks tracer reports with one GLib warning at shutdown.
void OnLog(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    if (message != nullptr && std::strstr(message, "Leaks detected") != nullptr) {
        leaks_reported.store(true);
    }
    g_log_default_handler(domain, level, message, nullptr);
}

// GStreamer's debug output, with only the tracer's "object-alive" lines kept
// from the tracer's own category (its other lines are noise here).
void OnDebug(GstDebugCategory* category, GstDebugLevel level, const gchar* file,
             const gchar* function, gint line, GObject* object, GstDebugMessage* message,
             gpointer data) {
    if (std::strcmp(gst_debug_category_get_name(category), "GST_TRACER") == 0) {
        const gchar* text = gst_debug_message_get(message);
        if (level == GST_LEVEL_TRACE && text != nullptr &&
            std::strncmp(text, "object-alive", 12) == 0) {
            std::fprintf(stderr, "leak check: %s\n", text);
        }
        return;
    }
    gst_debug_log_default(category, level, file, function, line, object, message, data);
}

// GST_TRACERS with the leaks tracer added to whatever the caller asked for.
void AskForLeaksTracer() {
    const char* tracers = std::getenv("GST_TRACERS");
    if (tracers == nullptr || *tracers == '\0') {
        setenv("GST_TRACERS", "leaks", 1);
    } else if (std::strstr(tracers, "leaks") == nullptr) {
        setenv("GST_TRACERS", (std::string(tracers) + ";leaks").c_str(), 1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();  // listing runs nothing: no GStreamer
    }
    AskForLeaksTracer();
    g_log_set_default_handler(OnLog, nullptr);
    // GStreamer starts here, before any test, so that the tracer sees every
    // object the tests make (the libraries' own start-up then finds it
    // running).
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        std::fprintf(stderr, "GStreamer cannot be initialised: %s\n",
                     error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
        return 1;
    }
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(OnDebug, nullptr, nullptr);
    gst_debug_set_threshold_for_name("GST_TRACER", GST_LEVEL_TRACE);

    const int result = RUN_ALL_TESTS();
    gst_deinit();
    if (leaks_reported.load()) {
        std::fprintf(stderr,
                     "leak check: GStreamer objects were left alive after the tests (listed "
                     "above as object-alive)\n");
        return 1;
    }
    return result;
}
