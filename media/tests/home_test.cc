// The GStreamer home: handles, start-up, the bus reader and the builder, and
// the leak check that every media test program runs under.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "media/builder.h"
#include "media/bus.h"
#include "media/handles.h"
#include "media/runtime.h"
#include "testsupport/process.h"

namespace {

// Reads the counter in place; taking a handle to look at it would change the number.
int RefCount(gpointer object) {
    return static_cast<int>(GST_OBJECT_REFCOUNT_VALUE(object));
}

TEST(MediaHandles, SinkFloatingReferencesAndCountCopies) {
    ASSERT_TRUE(media::Start());
    media::Element element = media::Make("fakesink", "sink");
    ASSERT_TRUE(element);
    EXPECT_FALSE(g_object_is_floating(element.get()));
    // The factory returns a floating element with a count of 1. Sinking it clears the floating
    // mark without raising the count, so the handle holds the only reference.
    EXPECT_EQ(RefCount(element.get()), 1);
    {
        media::Element copy = element;
        EXPECT_EQ(RefCount(element.get()), 2);
        // A move passes the pointer on and takes no reference: the count stays 2 (element and
        // moved) and copy is left empty. Both inner handles go at the end of the block, which
        // brings it back to 1.
        media::Element moved = std::move(copy);
        EXPECT_FALSE(copy);
        EXPECT_EQ(RefCount(element.get()), 2);
    }
    EXPECT_EQ(RefCount(element.get()), 1);

    // A pad taken with a reference of its own, and one borrowed then kept.
    media::Pad pad = media::Pad::Adopt(gst_element_get_static_pad(element.get(), "sink"));
    ASSERT_TRUE(pad);
    media::Pad again = media::Pad::Ref(pad.get());
    // Handles compare by pointer, so two separate references to one pad are equal.
    EXPECT_EQ(again, pad);

    media::Caps caps = media::Caps::Adopt(gst_caps_from_string("video/x-raw, width=(int)4"));
    media::Caps shared = caps;
    // Copying the handle adds a reference to the same caps and does not duplicate them: 1 becomes
    // 2, and reset() brings it back to 1.
    EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(caps.get()), 2);
    shared.reset();
    EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(caps.get()), 1);

    media::Buffer buffer = media::Buffer::Adopt(gst_buffer_new_allocate(nullptr, 16, nullptr));
    {
        // The inner block ends the write mapping before the buffer is mapped again for reading
        // below.
        media::BufferMap map(buffer.get(), GST_MAP_WRITE);
        ASSERT_TRUE(map.ok());
        EXPECT_EQ(map.size(), 16u);
        map.data()[0] = 7;
    }
    media::BufferMap read(buffer.get());
    EXPECT_EQ(read.bytes()[0], 7);
    // With no buffer nothing is mapped, and the destructor then skips the unmap.
    EXPECT_FALSE(media::BufferMap(nullptr).ok());
}

TEST(MediaBuilder, NamesWhatFailed) {
    ASSERT_TRUE(media::Start());
    media::Element pipeline = media::Element::Adopt(gst_pipeline_new("graph"));
    // The builder keeps a plain pointer to the bin, so the pipeline handle is declared first and
    // outlives it.
    media::Builder build(pipeline.get());
    GstElement* source = build.Make("fakesrc", "source");
    GstElement* sink = build.Make("fakesink", "sink");
    EXPECT_TRUE(build.Link({source, sink}));
    EXPECT_TRUE(build.ok());

    EXPECT_EQ(build.Make("no-such-element-factory"), nullptr);
    EXPECT_EQ(build.error(), "no element \"no-such-element-factory\" (is its plugin installed?)");
    // The first failure is the one kept.
    GstElement* second = build.Make("fakesink", "second sink");
    EXPECT_FALSE(build.Link({sink, second}));
    EXPECT_EQ(build.error(), "no element \"no-such-element-factory\" (is its plugin installed?)");

    // A builder never clears its error, so each further failure is checked with a fresh one on the
    // same pipeline.
    media::Builder links(pipeline.get());
    EXPECT_FALSE(links.Link({sink, second}));  // a sink has no source pad
    EXPECT_EQ(links.error(), "cannot link \"sink\" to \"second sink\"");
    media::Builder missing(pipeline.get());
    // The first element only becomes the previous one, so the chain fails at the null before any
    // link is tried.
    EXPECT_FALSE(missing.Link({source, nullptr}));
    EXPECT_FALSE(missing.ok());

    // An element already in another bin is refused by name.
    media::Element other = media::Element::Adopt(gst_pipeline_new("other"));
    media::Builder twice(other.get());
    // Add needs a handle, so the borrowed pointer gets a temporary reference, dropped at the end
    // of the statement. The source stays in its first pipeline.
    EXPECT_EQ(twice.Add(media::Element::Ref(source)), nullptr);
    EXPECT_EQ(twice.error(), "cannot add \"source\" to \"other\"");

    std::string error;
    EXPECT_FALSE(media::Parse("fakesrc ! no-such-element-factory", &error));
    // Only the factory name is looked for, as the rest of the text is GStreamer's own wording.
    EXPECT_NE(error.find("no-such-element-factory"), std::string::npos) << error;
    EXPECT_TRUE(media::ChildByName(pipeline.get(), "source"));
    EXPECT_FALSE(media::ChildByName(pipeline.get(), "absent"));
}

// A pipeline that fails at once: the reader passes the error on with the
// element's name and GStreamer's text, and the messages are all released
// (the leak check of this program sees to that).
TEST(MediaBusReader, PassesErrorsOnWithTheirText) {
    ASSERT_TRUE(media::Start());
    media::Element pipeline = media::Element::Adopt(gst_pipeline_new("failing"));
    media::Builder build(pipeline.get());
    GstElement* file = build.Make("filesrc", "reader");
    GstElement* sink = build.Make("fakesink");
    ASSERT_TRUE(build.Link({file, sink}));
    g_object_set(file, "location", "/nonexistent/missing.wav", nullptr);

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<media::BusError> errors;
    int state_changes = 0;
    media::Bus bus = media::Bus::Adopt(gst_element_get_bus(pipeline.get()));
    {
        // The mutex, condition variable and results are declared before the reader because its
        // thread uses them until its destructor has joined it.
        media::BusReader reader(bus.get(),
                                GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_STATE_CHANGED),
                                {.on_message =
                                     [&](GstMessage*) {
                                         std::lock_guard lock(mutex);
                                         ++state_changes;
                                     },
                                 .on_error =
                                     [&](const media::BusError& error, GstMessage*) {
                                         std::lock_guard lock(mutex);
                                         errors.push_back(error);
                                         cv.notify_all();
                                     }});
        // The file cannot be opened, so the change to PLAYING fails well before the timeout. The
        // error itself arrives separately, through the bus.
        EXPECT_FALSE(media::SetStateAndWait(pipeline.get(), GST_STATE_PLAYING, 5 * GST_SECOND));
        // Declared after the reader, so it is unlocked first when the block ends. Otherwise the
        // reader's destructor could wait for a callback that is itself waiting for this mutex.
        std::unique_lock lock(mutex);
        // The predicate also covers an error that arrived before the wait began, whose
        // notification nobody was waiting for.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !errors.empty(); }));
        EXPECT_EQ(errors[0].source, "reader");
        EXPECT_EQ(errors[0].domain, GST_RESOURCE_ERROR);
        EXPECT_FALSE(errors[0].text.empty());
        EXPECT_NE(errors[0].debug.find("missing.wav"), std::string::npos) << errors[0].debug;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(errors[0].Describe().rfind("reader: ", 0), 0u);
    }
    // An element must be in the NULL state before its last reference goes, and the pipeline handle
    // is released at the end of the test.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    // The reader's thread ended with the block, so the count is read without the lock. State
    // changes up to READY are posted before the file is opened, so they were queued ahead of the
    // error.
    EXPECT_GT(state_changes, 0);
}

// The idle callback runs when the wait the reader was given ran out.
TEST(MediaBusReader, WaitsAsToldAndReportsIdle) {
    ASSERT_TRUE(media::Start());
    media::Element pipeline = media::Element::Adopt(gst_pipeline_new("quiet"));
    media::Bus bus = media::Bus::Adopt(gst_element_get_bus(pipeline.get()));
    std::atomic<int> idle{0};
    {
        // The 10 ms wait is shorter than the reader's 100 ms look at its stop flag, so each read
        // that comes back empty counts as idle.
        media::BusReader reader(
            bus.get(), GST_MESSAGE_EOS,
            {.wait = [] { return GstClockTime(10 * GST_MSECOND); }, .on_idle = [&] { ++idle; }});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // About 20 waits of 10 ms fit into 200 ms; asking for 3 leaves room for a slow machine.
    EXPECT_GE(idle.load(), 3);
}

// The leak check fails a test program that leaves an object alive, names the
// object, and passes one that does not.
TEST(MediaLeakCheck, FailsAProgramThatLeavesAnObjectAlive) {
    // The probe runs as a separate process because the check reports after gst_deinit, through the
    // exit status of the whole program.
    auto leaky = e2e::Run({MEDIA_LEAK_PROBE, "--gtest_filter=LeakProbe.LeavesAnElementAlive"});
    EXPECT_NE(leaky.status, 0);
    const std::string said = leaky.out + leaky.err;
    EXPECT_NE(said.find("object-alive, type-name=(string)GstFakeSink"), std::string::npos) << said;
    EXPECT_NE(said.find("left-alive-on-purpose"), std::string::npos) << said;

    auto clean = e2e::Run({MEDIA_LEAK_PROBE, "--gtest_filter=LeakProbe.ReleasesWhatItMakes"});
    EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
    // Success must also be silent: no object may be listed as alive, whatever the exit status
    // says.
    EXPECT_EQ((clean.out + clean.err).find("object-alive"), std::string::npos);
}

}  // namespace
