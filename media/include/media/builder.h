// Building a pipeline: make elements, add them to a bin and link them, and
// keep the first failure in words ("no element \"avenc_wmv2\" (is its plugin
// installed?)", "cannot link \"scale\" to \"encoder\""), so the caller can tell
// the user what is missing instead of that something failed.
#pragma once

#include <gst/gst.h>

#include <initializer_list>
#include <string>

#include "media/handles.h"

namespace media {

// A new element of `factory` (floating reference sunk), or an empty handle.
Element Make(const char* factory, const char* name = nullptr);

// A pipeline from a gst-launch description (fixed text only: never put
// outside input into it, set such values as properties); `error` receives
// GStreamer's text on failure.
Element Parse(const char* description, std::string* error = nullptr);

// The child of `bin` called `name`, with a reference of its own.
Element ChildByName(GstElement* bin, const char* name);

// Sets the state and waits up to `timeout` for an asynchronous change to
// complete; false when the change failed or did not complete in time.
bool SetStateAndWait(GstElement* element, GstState state, GstClockTime timeout);

class Builder {
  public:
    explicit Builder(GstElement* bin) : bin_(bin) {}

    // Makes an element and adds it to the bin, which owns it; the pointer is
    // valid while the element is in the bin. Null (and the failure kept) when
    // the factory does not exist.
    GstElement* Make(const char* factory, const char* name = nullptr);
    // Adds an element made elsewhere; the handle keeps its own reference.
    GstElement* Add(const Element& element);
    // Links each element to the next; false (and the failing pair kept) when
    // a link is refused or an element is missing.
    bool Link(std::initializer_list<GstElement*> chain);
    // Links `from` to `to` through `caps`.
    bool LinkFiltered(GstElement* from, GstElement* to, GstCaps* caps);
    // Keeps a failure found by the caller.
    void Fail(std::string what);

    bool ok() const { return error_.empty(); }
    // The first failure, in words; empty while everything worked.
    const std::string& error() const { return error_; }

  private:
    GstElement* bin_;
    std::string error_;
};

}  // namespace media
