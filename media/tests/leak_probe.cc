// A test program for the leak check itself (built for the tests only): one
// test leaves an element alive on purpose, the other releases what it makes.
#include <gtest/gtest.h>

#include "media/builder.h"

TEST(LeakProbe, LeavesAnElementAlive) {
    GstElement* leaked = gst_element_factory_make("fakesink", "left-alive-on-purpose");
    ASSERT_NE(leaked, nullptr);
    gst_object_ref_sink(leaked);
}

TEST(LeakProbe, ReleasesWhatItMakes) {
    media::Element pipeline = media::Parse("fakesrc num-buffers=3 ! fakesink");
    ASSERT_TRUE(pipeline);
    EXPECT_TRUE(media::SetStateAndWait(pipeline.get(), GST_STATE_PLAYING, 5 * GST_SECOND));
    EXPECT_TRUE(media::SetStateAndWait(pipeline.get(), GST_STATE_NULL, 5 * GST_SECOND));
}
