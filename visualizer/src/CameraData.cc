#include "visualizer/CameraData.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "controls.h"
#include "devices.h"
#include "graph.h"
#include "photo_grabber.h"
#include "platform/message_window.h"
#include "platform/text.h"
#include "serial_control.h"
#include "sizes.h"
#include "wm_profile.h"

using visualizer::CRect;
using visualizer::SIZE;

namespace {

constexpr int kMaxSlots = 10;
constexpr int kRecordWidth = 1024;
constexpr int kRecordHeight = 768;
// A recording's end of stream may take a while to reach the file (up to 3 s of
// frames are queued for the encoder, and a loaded machine encodes slowly): the
// wait gives up only after this long without the file growing.
constexpr auto kFinishTimeout = std::chrono::seconds(10);

// A source element made from a device, owned by the camera object (the graph
// only borrows it).
GstElement* CreateSource(GstDevice* device) {
    if (device == nullptr) {
        return nullptr;
    }
    GstElement* element = gst_device_create_element(device, nullptr);
    return element != nullptr ? GST_ELEMENT(gst_object_ref_sink(element)) : nullptr;
}

void Unref(GstElement*& element) {
    if (element != nullptr) {
        gst_element_set_state(element, GST_STATE_NULL);
        gst_object_unref(element);
        element = nullptr;
    }
}

std::optional<visualizer::Control> ProcAmp(long property) {
    switch (property) {
        case visualizer::VideoProcAmp_Brightness:
            return visualizer::Control::kBrightness;
        case visualizer::VideoProcAmp_Contrast:
            return visualizer::Control::kContrast;
        case visualizer::VideoProcAmp_Saturation:
            return visualizer::Control::kSaturation;
        default:
            return std::nullopt;
    }
}

std::optional<visualizer::Control> CameraControlOf(long property) {
    switch (property) {
        case visualizer::CameraControl_Pan:
            return visualizer::Control::kPan;
        case visualizer::CameraControl_Tilt:
            return visualizer::Control::kTilt;
        case visualizer::CameraControl_Roll:
            return visualizer::Control::kRoll;
        case visualizer::CameraControl_Zoom:
            return visualizer::Control::kZoom;
        case visualizer::CameraControl_Exposure:
            return visualizer::Control::kExposure;
        case visualizer::CameraControl_Iris:
            return visualizer::Control::kIris;
        case visualizer::CameraControl_Focus:
            return visualizer::Control::kFocus;
        default:
            return std::nullopt;
    }
}

}  // namespace

struct CCameraData::Impl {
    // Device table and names.
    std::vector<visualizer::DeviceEntry> devices;
    GstDevice* audio_device = nullptr;
    // Current sources (owned) and their controls.
    GstElement* source = nullptr;
    GstElement* audio_source = nullptr;
    std::unique_ptr<visualizer::ControlAccess> controls;
    // The source's format: the size it is asked for (its first capability
    // until SetResolution chose another).
    SIZE format{};

    std::unique_ptr<visualizer::Graph> graph;
    visualizer::PhotoGrabber grabber;
    HWND owner = nullptr;
    CRect rect{};
    std::vector<SIZE> sizes;

    bool window_configured = false;
    bool preview_rendered = false;
    bool recording_rendered = false;
    bool running = false;
    bool recording = false;
    bool device_changed = false;
    int index = 0;

    visualizer::SerialControl serial;

    GstCaps* DeviceCaps() const {
        return index >= 0 && index < static_cast<int>(devices.size())
                   ? gst_device_get_caps(devices[index].device)
                   : nullptr;
    }

    void SelectSource(int slot) {
        Unref(source);
        controls.reset();
        index = slot;
        source =
            slot < static_cast<int>(devices.size()) ? CreateSource(devices[slot].device) : nullptr;
        controls = visualizer::MakeControls(source);
        format = SIZE{};
        if (GstCaps* caps = DeviceCaps()) {
            auto offered = visualizer::SizesFromCaps(caps);
            if (!offered.empty()) {
                format = offered.front();
            }
            gst_caps_unref(caps);
        }
    }

    bool Offers(SIZE size) const {
        GstCaps* caps = DeviceCaps();
        bool jpeg = false;
        GstCaps* want = visualizer::CapsForSize(caps, size, &jpeg);
        if (caps != nullptr) {
            gst_caps_unref(caps);
        }
        if (want != nullptr) {
            gst_caps_unref(want);
        }
        return want != nullptr;
    }

    // Asks the source for `size`; false when it does not offer it.
    bool SetFormat(SIZE size) {
        if (!Offers(size)) {
            return false;
        }
        format = size;
        return true;
    }
};

CCameraData::CCameraData() : m_pImpl(std::make_unique<Impl>()) {
    visualizer::EnsureGstreamer();
    m_pImpl->devices = visualizer::EnumerateVideoDevices();
    m_pImpl->SelectSource(0);
}

CCameraData::~CCameraData() {
    Impl& d = *m_pImpl;
    if (d.graph != nullptr && d.recording) {
        d.graph->FinishStreams(kFinishTimeout);
    }
    d.graph.reset();
    d.controls.reset();
    Unref(d.source);
    Unref(d.audio_source);
    if (d.audio_device != nullptr) {
        gst_object_unref(d.audio_device);
    }
    for (auto& entry : d.devices) {
        gst_object_unref(entry.device);
    }
    d.devices.clear();
    d.sizes.clear();
}

void CCameraData::GetDeviceList(std::vector<std::wstring>& names) {
    for (const auto& entry : m_pImpl->devices) {
        names.push_back(entry.name);
    }
}

int CCameraData::GetCurDevIndex() {
    return m_pImpl->index;
}

long CCameraData::SetDevice(int index) {
    Impl& d = *m_pImpl;
    if (index < 0 || index >= kMaxSlots || index >= static_cast<int>(d.devices.size()) ||
        index == d.index) {
        return visualizer::kE_FAIL;
    }
    if (d.preview_rendered || d.recording_rendered) {
        if (exit(0) == 1) {
            return visualizer::kE_POINTER;
        }
    }
    d.SelectSource(index);
    d.device_changed = true;
    return StartPreview(d.owner) == 1 ? 0 : 1;
}

int CCameraData::CreatePreviewGraph() {
    Impl& d = *m_pImpl;
    d.window_configured = false;
    d.graph.reset();
    d.graph = std::make_unique<visualizer::Graph>();
    if (!d.graph->Valid()) {
        Init();
        return 0;
    }
    if (d.sizes.empty() || d.device_changed) {
        d.sizes.clear();
        if (GstCaps* caps = d.DeviceCaps()) {
            d.sizes = visualizer::SizesFromCaps(caps);
            gst_caps_unref(caps);
        }
        d.device_changed = false;
    }
    if (d.source == nullptr) {
        Init();
        return 0;
    }
    if (!d.preview_rendered) {
        GstCaps* caps = d.DeviceCaps();
        bool jpeg = false;
        GstCaps* want = visualizer::CapsForSize(caps, d.format, &jpeg);
        if (caps != nullptr) {
            gst_caps_unref(caps);
        }
        bool built = want != nullptr && d.graph->BuildPreview(d.source, want, jpeg, &d.grabber);
        if (want != nullptr) {
            gst_caps_unref(want);
        }
        if (!built) {
            d.graph->TearDown();
            return 0;
        }
        d.preview_rendered = true;
    }
    return 1;
}

int CCameraData::Start(HWND owner) {
    Impl& d = *m_pImpl;
    if (d.graph == nullptr || !d.graph->HasVideoWindow()) {
        return 0;
    }
    if (!d.window_configured) {
        d.graph->ShowPreviewIn(owner != nullptr ? owner->X11Window() : 0, d.rect);
        d.window_configured = true;
    }
    d.graph->NotifyTo(owner);
    if (!d.graph->Run()) {
        return 0;
    }
    d.owner = owner;
    d.running = true;
    return 1;
}

int CCameraData::StartPreview(HWND owner) {
    if (CreatePreviewGraph() == 0) {
        return 0;
    }
    return Start(owner);
}

int CCameraData::Pause() {
    Impl& d = *m_pImpl;
    if (!d.window_configured || d.graph == nullptr) {
        return 0;
    }
    d.graph->PauseGraph();
    return 1;
}

long CCameraData::Stop(int force) {
    Impl& d = *m_pImpl;
    if (d.recording) {
        if (force == 0) {
            return 1;
        }
        if (d.graph != nullptr) {
            d.graph->FinishStreams(kFinishTimeout);
        }
        d.recording = false;
    }
    if (d.graph == nullptr) {
        return visualizer::kE_POINTER;
    }
    d.graph->Halt();
    d.running = false;
    return 0;
}

long CCameraData::exit(int force) {
    long result = Stop(force);
    if (result == 0) {
        TearDownGraph();
        Init();
    }
    return result;
}

void CCameraData::TearDownGraph() {
    Impl& d = *m_pImpl;
    d.window_configured = false;
    if (d.graph != nullptr) {
        d.graph->NotifyTo(nullptr);
        d.graph->TearDown();
    }
}

void CCameraData::Init() {
    Impl& d = *m_pImpl;
    d.window_configured = false;
    d.preview_rendered = false;
    d.recording_rendered = false;
    d.running = false;
    d.sizes.clear();
    d.graph.reset();
}

int CCameraData::SetWindowPositions(CRect rect) {
    Impl& d = *m_pImpl;
    if (d.graph == nullptr || !d.graph->HasVideoWindow() || !d.graph->MovePreview(rect)) {
        return 0;
    }
    d.rect = rect;
    return 1;
}

long CCameraData::GetResolutions(std::vector<SIZE>& sizes) {
    Impl& d = *m_pImpl;
    if (d.sizes.empty()) {
        return 1;
    }
    sizes.insert(sizes.end(), d.sizes.begin(), d.sizes.end());
    return 0;
}

int CCameraData::GetCurResolution(SIZE& size) {
    Impl& d = *m_pImpl;
    if (d.source == nullptr || d.graph == nullptr) {
        return 0;
    }
    if (auto negotiated = d.graph->NegotiatedSize()) {
        size = *negotiated;
        return 1;
    }
    if (d.format.cx <= 0 || d.format.cy <= 0) {
        size = SIZE{};
        return 0;
    }
    size = d.format;
    return 1;
}

long CCameraData::SetResolution(SIZE size) {
    Impl& d = *m_pImpl;
    SIZE current{};
    GetCurResolution(current);
    if (size == current) {
        return visualizer::kE_FAIL;
    }
    // A size the source does not offer is refused before anything stops, so
    // the preview is not lost to a request that cannot succeed.
    if (d.source != nullptr && d.graph != nullptr && !d.Offers(size)) {
        return 1;
    }
    const SIZE previous = current;
    bool was_running = false;
    // Applies a size as the steps below describe for the graph; returns the
    // step's result code (0 when applied, 1 refused, E_FAIL without source).
    auto apply = [&](SIZE want) -> long {
        if (d.running) {
            if (d.recording) {
                return visualizer::kE_POINTER;
            }
            Stop(0);
            was_running = true;
        }
        if (d.preview_rendered) {
            d.preview_rendered = false;
            d.recording_rendered = false;
            TearDownGraph();
        }
        if (d.graph == nullptr || d.source == nullptr) {
            return visualizer::kE_FAIL;
        }
        GstCaps* caps = d.DeviceCaps();
        if (caps == nullptr) {
            return 1;
        }
        gst_caps_unref(caps);
        return d.SetFormat(want) ? 0 : 1;
    };
    long result = apply(size);
    if (result != 0 || !was_running) {
        return result;
    }
    if (StartPreview(d.owner) == 1) {
        return 0;
    }
    // The new size does not run: go back to the old one.
    bool restored = d.graph != nullptr && apply(previous) == 0 && StartPreview(d.owner) == 1;
    if (!restored && d.graph == nullptr) {
        restored = d.SetFormat(previous) && StartPreview(d.owner) == 1;
    }
    return restored ? visualizer::kE_UNEXPECTED : 1;
}

void CCameraData::GetCameraProperty(long property, long* minimum, long* maximum, long* defaultValue,
                                    long* value) {
    Impl& d = *m_pImpl;
    auto control = ProcAmp(property);
    std::optional<visualizer::ControlRange> range;
    if (control && d.controls != nullptr) {
        range = d.controls->Range(*control);
    }
    if (minimum != nullptr) {
        *minimum = range ? range->minimum : 0;
    }
    if (maximum != nullptr) {
        *maximum = range ? range->maximum : 0;
    }
    if (defaultValue != nullptr) {
        *defaultValue = range ? range->default_value : 0;
    }
    if (range && value != nullptr) {
        if (auto current = d.controls->Get(*control)) {
            *value = *current;
        }
    }
}

void CCameraData::SetCameraProperty(long property, int value) {
    Impl& d = *m_pImpl;
    auto control = ProcAmp(property);
    if (!control || d.controls == nullptr) {
        return;
    }
    auto range = d.controls->Range(*control);
    if (range && value >= range->minimum && value <= range->maximum) {
        d.controls->Set(*control, value);
    }
}

int CCameraData::SetCameraControl(long property, int direction) {
    Impl& d = *m_pImpl;
    auto control = CameraControlOf(property);
    if (!control || d.source == nullptr || d.controls == nullptr) {
        return 0;
    }
    auto range = d.controls->Range(*control);
    auto current = range ? d.controls->Get(*control) : std::nullopt;
    if (!range || !current) {
        return 0;
    }
    const long step = direction > 0 ? 1 : -1;
    const long next = *current + step;
    // A step beyond the range is not taken (the device would refuse it).
    if (next < range->minimum || next > range->maximum || !d.controls->Set(*control, next)) {
        return 0;
    }
    const long further = next + step;
    return further >= range->minimum && further <= range->maximum ? 1 : 0;
}

int CCameraData::TakePhoto(const wchar_t* path) {
    m_pImpl->grabber.Request(path != nullptr ? platform::ToUtf8(path) : std::string());
    return 0;
}

int CCameraData::StartCapture(const std::wstring& path) {
    Impl& d = *m_pImpl;
    if (!d.preview_rendered) {
        return 1;
    }
    if (d.recording) {
        return 0;  // one recording at a time; the running one goes on
    }
    if (d.running) {
        Stop(0);
    }
    // The writer's file is created now, so that a path that cannot be written
    // fails here and not in the middle of the graph.
    const std::string file = platform::ToUtf8(path);
    int fd = file.empty() ? -1 : open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        StopCapture();
        return 0;
    }
    close(fd);
    if (d.audio_device == nullptr) {
        d.audio_device = visualizer::FirstAudioDevice();
    }
    if (d.audio_source == nullptr && d.audio_device != nullptr) {
        d.audio_source = CreateSource(d.audio_device);
    }
    bool with_audio = false;
    if (!d.recording_rendered) {
        with_audio = d.audio_source != nullptr;
        visualizer::WMProfile profile = visualizer::WMProfile::HighVbrVideo();
        ConfigWMR(&profile, kRecordWidth, kRecordHeight, with_audio ? 1 : 0);
        if (d.graph == nullptr ||
            !d.graph->BuildRecording(with_audio ? d.audio_source : nullptr, file, profile)) {
            unlink(file.c_str());
            StopCapture();
            return 0;
        }
    }
    Start(d.owner);
    d.recording = true;
    d.recording_rendered = true;
    return 1;
}

void CCameraData::ConfigWMR(visualizer::WMProfile* profile, int width, int height, int withAudio) {
    if (profile != nullptr) {
        visualizer::ConfigureProfile(*profile, width, height, withAudio != 0);
    }
}

int CCameraData::StopCapture() {
    Impl& d = *m_pImpl;
    d.recording = false;
    if (d.graph != nullptr) {
        if (d.graph->HasRecording()) {
            d.graph->FinishStreams(kFinishTimeout);
        }
        d.graph->Halt();
    }
    d.running = false;
    TearDownGraph();
    Init();
    if (CreatePreviewGraph() == 0) {
        return 0;
    }
    return Start(d.owner);
}

int CCameraData::SetVMRWindow(HWND window, CRect rect) {
    Impl& d = *m_pImpl;
    if (d.graph == nullptr || window == nullptr) {
        return 0;
    }
    return d.graph->AddRenderer(window->X11Window(), rect) ? 1 : 0;
}

int CCameraData::StartVMR() {
    Impl& d = *m_pImpl;
    if (d.graph == nullptr) {
        return 0;
    }
    return d.graph->Run() ? 1 : 0;
}

int CCameraData::StopVMR() {
    Impl& d = *m_pImpl;
    if (d.graph == nullptr) {
        return 0;
    }
    d.graph->Halt();
    return 1;
}

bool CCameraData::CameraControl(int port, int command) {
    return m_pImpl->serial.Command(port, command);
}

int CCameraData::GetEvent(long* eventCode) {
    Impl& d = *m_pImpl;
    long code = 0;
    if (eventCode == nullptr || d.graph == nullptr || !d.graph->PopEvent(&code)) {
        return 0;
    }
    *eventCode = code;
    return 1;
}
