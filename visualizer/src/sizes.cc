/*
 * Translates between the caps a capture device offers and plain picture sizes. SizesFromCaps
 * reduces each structure to its largest width and height, and CapsForSize goes the other way,
 * intersecting the offer with a wanted size until something remains. Neither changes the offered
 * caps.
 */
#include "sizes.h"

#include <algorithm>
#include <cstdlib>

namespace visualizer {

namespace {

// The largest value of an int field (a fixed int or a range).
bool MaxInt(const GstStructure* s, const char* field, int* out) {
    const GValue* v = gst_structure_get_value(s, field);
    if (v == nullptr) {
        return false;
    }
    if (G_VALUE_HOLDS_INT(v)) {
        *out = g_value_get_int(v);
        return true;
    }
    if (GST_VALUE_HOLDS_INT_RANGE(v)) {
        *out = gst_value_get_int_range_max(v);
        return true;
    }
    // Only plain integers in a list count, so {640, 1280, 1920} gives 1920. A list without a
    // positive integer is treated as if the field were missing.
    if (GST_VALUE_HOLDS_LIST(v) && gst_value_list_get_size(v) > 0) {
        int best = 0;
        for (guint i = 0; i < gst_value_list_get_size(v); ++i) {
            const GValue* item = gst_value_list_get_value(v, i);
            if (G_VALUE_HOLDS_INT(item)) {
                best = std::max(best, g_value_get_int(item));
            }
        }
        *out = best;
        return best > 0;
    }
    return false;
}

GstCaps* AskFor(const char* media, SIZE size, bool fixed_rate) {
    GstCaps* caps = gst_caps_new_simple(media, "width", G_TYPE_INT, size.cx, "height", G_TYPE_INT,
                                        size.cy, nullptr);
    if (fixed_rate) {
        gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
    }
    return caps;
}

}  // namespace

std::vector<SIZE> SizesFromCaps(const GstCaps* caps) {
    std::vector<SIZE> sizes;
    if (caps == nullptr) {
        return sizes;
    }
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        const GstStructure* s = gst_caps_get_structure(caps, i);
        int w = 0;
        int h = 0;
        if (!MaxInt(s, "width", &w) || !MaxInt(s, "height", &h)) {
            continue;
        }
        SIZE size{std::abs(w), std::abs(h)};
        // The linear search keeps the first occurrence in place, so the order of capabilities
        // survives.
        if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) {
            sizes.push_back(size);
        }
    }
    return sizes;
}

// The caller owns the returned caps and must unref them.
GstCaps* CapsForSize(const GstCaps* offered, SIZE size, bool* jpeg) {
    *jpeg = false;
    if (offered == nullptr || size.cx <= 0 || size.cy <= 0) {
        return nullptr;
    }
    // Each form in order of preference: raw at 30 fps, raw at any rate, then
    // the same for JPEG.
    const char* media[] = {"video/x-raw", "image/jpeg"};
    for (const char* m : media) {
        // Raw video at any rate comes before JPEG at 30: a device with raw 1920x1080 at 5 fps and
        // JPEG at 30 fps gets the raw caps.
        for (bool fixed_rate : {true, false}) {
            GstCaps* want = AskFor(m, size, fixed_rate);
            GstCaps* common = gst_caps_intersect(const_cast<GstCaps*>(offered), want);
            gst_caps_unref(want);
            if (common != nullptr && !gst_caps_is_empty(common)) {
                *jpeg = m[0] == 'i';
                return common;
            }
            // An empty intersection is still an allocated object and has to be released before the
            // next try.
            if (common != nullptr) {
                gst_caps_unref(common);
            }
        }
    }
    return nullptr;
}

}  // namespace visualizer
