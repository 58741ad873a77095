// Owning handles for GStreamer's objects and the GLib values that come with
// them. Every pointer GStreamer hands out with a reference (or a floating
// reference, which is sunk on taking) goes into one of these at once, so no
// code path forgets an unref and no reference outlives its owner.
//
//   Object<T>   a GstObject (element, pad, bus, device, device monitor, clock)
//   Mini<T>     a GstMiniObject (message, caps, sample, buffer, buffer list, event,
//               query)
//   BufferMap   a mapped buffer, unmapped when it goes
//   GChars, ErrorPtr, StructurePtr   g_free'd text, a GError, a GstStructure
#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace media {

// One reference to a GstObject. Copying takes another reference.
template <typename T>
class Object {
  public:
    Object() = default;
    Object(std::nullptr_t) {}

    // Takes over a reference the caller owns; a floating reference (a new
    // element, pad or bin) is sunk, so the handle owns it outright.
    static Object Adopt(T* p) {
        Object o;
        if (p != nullptr && g_object_is_floating(p)) {
            gst_object_ref_sink(p);
        }
        o.p_ = p;
        return o;
    }
    // Takes a reference of its own to a borrowed pointer.
    static Object Ref(T* p) {
        Object o;
        o.p_ = p != nullptr ? static_cast<T*>(gst_object_ref(p)) : nullptr;
        return o;
    }

    Object(const Object& other)
        : p_(other.p_ != nullptr ? static_cast<T*>(gst_object_ref(other.p_)) : nullptr) {}
    Object(Object&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Object& operator=(Object other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Object() { reset(); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // The handle lets go of its reference, which the caller now owns.
    T* release() { return std::exchange(p_, nullptr); }
    void reset() {
        if (T* p = std::exchange(p_, nullptr)) {
            gst_object_unref(p);
        }
    }
    friend bool operator==(const Object& a, const Object& b) { return a.p_ == b.p_; }

  private:
    T* p_ = nullptr;
};

using Element = Object<GstElement>;
using Pad = Object<GstPad>;
using Bus = Object<GstBus>;
using Device = Object<GstDevice>;
using DeviceMonitor = Object<GstDeviceMonitor>;
using Clock = Object<GstClock>;

// One reference to a GstMiniObject. Copying takes another reference.
template <typename T>
class Mini {
  public:
    Mini() = default;
    Mini(std::nullptr_t) {}

    static Mini Adopt(T* p) {
        Mini m;
        m.p_ = p;
        return m;
    }
    static Mini Ref(T* p) {
        Mini m;
        m.p_ = p != nullptr ? reinterpret_cast<T*>(gst_mini_object_ref(GST_MINI_OBJECT_CAST(p)))
                            : nullptr;
        return m;
    }

    Mini(const Mini& other) : Mini(Ref(other.p_).release()) {}
    Mini(Mini&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Mini& operator=(Mini other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Mini() { reset(); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T* release() { return std::exchange(p_, nullptr); }
    void reset() {
        if (T* p = std::exchange(p_, nullptr)) {
            gst_mini_object_unref(GST_MINI_OBJECT_CAST(p));
        }
    }

  private:
    explicit Mini(T* adopted) : p_(adopted) {}
    T* p_ = nullptr;
};

using Message = Mini<GstMessage>;
using Caps = Mini<GstCaps>;
using Sample = Mini<GstSample>;
using Buffer = Mini<GstBuffer>;
using BufferList = Mini<GstBufferList>;
using Event = Mini<GstEvent>;
using Query = Mini<GstQuery>;

// A buffer mapped for reading (or writing); unmapped when the map goes. The
// buffer must outlive the map.
class BufferMap {
  public:
    BufferMap(GstBuffer* buffer, GstMapFlags flags = GST_MAP_READ) : buffer_(buffer) {
        mapped_ = buffer_ != nullptr && gst_buffer_map(buffer_, &info_, flags);
    }
    ~BufferMap() {
        if (mapped_) {
            gst_buffer_unmap(buffer_, &info_);
        }
    }
    BufferMap(const BufferMap&) = delete;
    BufferMap& operator=(const BufferMap&) = delete;

    bool ok() const { return mapped_; }
    guint8* data() const { return mapped_ ? info_.data : nullptr; }
    std::size_t size() const { return mapped_ ? info_.size : 0; }
    std::span<const guint8> bytes() const { return {data(), size()}; }

  private:
    GstBuffer* buffer_;
    GstMapInfo info_{};
    bool mapped_ = false;
};

struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
struct ErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
struct StructureDeleter {
    void operator()(GstStructure* s) const { gst_structure_free(s); }
};

using GChars = std::unique_ptr<gchar, GFreeDeleter>;
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;
using StructurePtr = std::unique_ptr<GstStructure, StructureDeleter>;

// Text GLib allocated (may be null): copied out and freed.
inline std::string TakeText(gchar* text) {
    GChars owned(text);
    return owned != nullptr ? std::string(owned.get()) : std::string();
}

// A GList of objects with one reference each (what gst_device_monitor_get_devices
// and the like return): the list is freed, the references move into handles.
template <typename T>
std::vector<Object<T>> TakeObjectList(GList* list) {
    std::vector<Object<T>> out;
    for (GList* l = list; l != nullptr; l = l->next) {
        out.push_back(Object<T>::Adopt(static_cast<T*>(l->data)));
    }
    g_list_free(list);
    return out;
}

// The name of an object ("" for none), e.g. for a message that names what failed.
inline std::string NameOf(gpointer object) {
    return object != nullptr && GST_IS_OBJECT(object)
               ? TakeText(gst_object_get_name(GST_OBJECT(object)))
               : std::string();
}

}  // namespace media
