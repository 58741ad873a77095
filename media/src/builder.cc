/*
 * Makes elements, puts them in a bin, links them and changes their state, turning each failed
 * build step into text. The free functions wrap GStreamer's results in handles that own a
 * reference, while Builder hands out raw pointers that its bin keeps alive. A null from Make or
 * Add can go straight into Link or LinkFiltered, which refuse it without replacing the reason
 * already kept.
 */
#include "media/builder.h"

namespace media {

namespace {

std::string Quoted(GstElement* element) {
    return "\"" + NameOf(element) + "\"";
}

}  // namespace

Element Make(const char* factory, const char* name) {
    return Element::Adopt(gst_element_factory_make(factory, name));
}

Element Parse(const char* description, std::string* error) {
    GError* raw = nullptr;
    Element pipeline = Element::Adopt(gst_parse_launch(description, &raw));
    ErrorPtr failure(raw);
    // A description with a missing element may still yield a pipeline, and
    // report the element in `raw`: that is a failure too.
    if (failure != nullptr || !pipeline) {
        if (error != nullptr) {
            *error = failure != nullptr && failure->message != nullptr
                         ? failure->message
                         : "the pipeline cannot be built";
        }
        // A partly built pipeline is released here with its handle, so the caller gets an empty
        // handle whenever there is an error text.
        return {};
    }
    return pipeline;
}

Element ChildByName(GstElement* bin, const char* name) {
    if (bin == nullptr || !GST_IS_BIN(bin)) {
        return {};
    }
    // The lookup returns a reference the caller owns, so it is adopted; Ref would leak one.
    return Element::Adopt(gst_bin_get_by_name(GST_BIN(bin), name));
}

bool SetStateAndWait(GstElement* element, GstState state, GstClockTime timeout) {
    if (element == nullptr) {
        return false;
    }
    GstStateChangeReturn r = gst_element_set_state(element, state);
    if (r == GST_STATE_CHANGE_ASYNC) {
        r = gst_element_get_state(element, nullptr, nullptr, timeout);
    }
    // Still ASYNC here means the timeout ran out. NO_PREROLL, which live sources return, counts as
    // success.
    return r != GST_STATE_CHANGE_FAILURE && r != GST_STATE_CHANGE_ASYNC;
}

GstElement* Builder::Make(const char* factory, const char* name) {
    Element element = media::Make(factory, name);
    if (!element) {
        Fail(std::string("no element \"") + factory + "\" (is its plugin installed?)");
        return nullptr;
    }
    // The local handle drops its reference on return, and the bin's own reference keeps the
    // returned pointer valid.
    return Add(element);
}

GstElement* Builder::Add(const Element& element) {
    if (!element) {
        Fail("an element to add is missing");
        return nullptr;
    }
    // The bin takes a reference of its own (the element is not floating);
    // the caller's handle keeps its own.
    if (!gst_bin_add(GST_BIN(bin_), element.get())) {
        Fail("cannot add " + Quoted(element.get()) + " to " + Quoted(bin_));
        return nullptr;
    }
    return element.get();
}

bool Builder::Link(std::initializer_list<GstElement*> chain) {
    GstElement* previous = nullptr;
    bool first = true;
    for (GstElement* element : chain) {
        if (element == nullptr) {
            if (ok()) {
                Fail("cannot link: an element is missing");
            }
            return false;
        }
        // For {a, b, c} this links a to b, then b to c. If the second link is refused, the first
        // stays in place.
        if (!first && !gst_element_link(previous, element)) {
            Fail("cannot link " + Quoted(previous) + " to " + Quoted(element));
            return false;
        }
        previous = element;
        first = false;
    }
    return true;
}

bool Builder::LinkFiltered(GstElement* from, GstElement* to, GstCaps* caps) {
    if (from == nullptr || to == nullptr) {
        if (ok()) {
            Fail("cannot link: an element is missing");
        }
        return false;
    }
    if (!gst_element_link_filtered(from, to, caps)) {
        Fail("cannot link " + Quoted(from) + " to " + Quoted(to));
        return false;
    }
    return true;
}

void Builder::Fail(std::string what) {
    // Later failures are often consequences of the first, so they are dropped. An empty text
    // records nothing, since ok() tests for emptiness.
    if (error_.empty()) {
        error_ = std::move(what);
    }
}

}  // namespace media
