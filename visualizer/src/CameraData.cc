#include "visualizer/CameraData.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "controls.h"
#include "devices.h"
#include "events.h"
#include "graph.h"
#include "photo_grabber.h"
#include "platform/message_window.h"
#include "platform/text.h"
#include "recording_file.h"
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
// adds it while it runs).
media::Element CreateSource(GstDevice* device) {
    if (device == nullptr) {
        return {};
    }
    return media::Element::Adopt(gst_device_create_element(device, nullptr));
}

void Release(media::Element& element) {
    if (element) {
        gst_element_set_state(element.get(), GST_STATE_NULL);
        element.reset();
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
    // Every method of the camera, and the device watch's thread, holds this
    // (recursive: methods call one another as the camera's operations do).
    std::recursive_mutex mutex;

    // The device list (kept current by the watch) and the current device,
    // which stays listed while it is lost.
    std::vector<visualizer::DeviceEntry> devices;
    media::Device current;
    media::Device audio_device;
    // Current sources (owned) and their controls.
    media::Element source;
    media::Element audio_source;
    std::unique_ptr<visualizer::ControlAccess> controls;
    // The source's format: the size it is asked for (its first capability
    // until SetResolution chose another).
    SIZE format{};

    // Outlives every graph: events of a replaced graph are not lost.
    visualizer::EventQueue events;
    std::unique_ptr<visualizer::Graph> graph;
    visualizer::PhotoGrabber grabber;
    HWND owner = nullptr;
    CRect rect{};
    std::vector<SIZE> sizes;

    bool window_configured = false;
    bool preview_rendered = false;
    bool running = false;
    // The host wants the preview running (Start succeeded, no Stop since):
    // a camera that comes back restarts it.
    bool wanted = false;
    bool device_changed = false;
    int index = 0;

    visualizer::SerialControl serial;
    // Last: stopped first, before what its handler touches goes.
    std::unique_ptr<visualizer::DeviceWatch> watch;
    bool watching = false;  // the handler may act (the list is set up)

    bool Recording() const { return graph != nullptr && graph->Recording(); }

    // The device watch's thread: a camera came or went.
    void OnDeviceChange(CCameraData& camera, GstDevice* device, bool added);

    GstDevice* Device() const {
        return index >= 0 && index < static_cast<int>(devices.size()) ? devices[index].device.get()
                                                                      : nullptr;
    }

    media::Caps DeviceCaps() const {
        GstDevice* device = Device();
        return media::Caps::Adopt(device != nullptr ? gst_device_get_caps(device) : nullptr);
    }

    void SelectSource(int slot) {
        Release(source);
        controls.reset();
        index = slot;
        current = slot < static_cast<int>(devices.size()) ? devices[slot].device : media::Device();
        source = CreateSource(current.get());
        controls = visualizer::MakeControls(source.get());
        format = SIZE{};
        if (media::Caps caps = DeviceCaps()) {
            auto offered = visualizer::SizesFromCaps(caps.get());
            if (!offered.empty()) {
                format = offered.front();
            }
        }
    }

    bool Offers(SIZE size) const {
        bool jpeg = false;
        media::Caps want =
            media::Caps::Adopt(visualizer::CapsForSize(DeviceCaps().get(), size, &jpeg));
        return static_cast<bool>(want);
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
    Impl& d = *m_pImpl;
    d.watch = std::make_unique<visualizer::DeviceWatch>(
        [this](GstDevice* device, bool added) { m_pImpl->OnDeviceChange(*this, device, added); });
    std::lock_guard lock(d.mutex);
    d.devices = d.watch->Initial();
    d.SelectSource(0);
    d.watching = true;
}

CCameraData::~CCameraData() {
    Impl& d = *m_pImpl;
    d.watch.reset();  // no arrival or removal is handled from here on
    std::lock_guard lock(d.mutex);
    if (d.graph != nullptr && d.Recording()) {
        d.graph->FinishRecording(kFinishTimeout);
    }
    d.graph.reset();
    d.events.SetOwner(nullptr);
    d.controls.reset();
    Release(d.source);
    Release(d.audio_source);
    d.devices.clear();
    d.sizes.clear();
}

void CCameraData::Impl::OnDeviceChange(CCameraData& camera, GstDevice* device, bool added) {
    Impl& d = *this;
    std::lock_guard lock(d.mutex);
    if (!d.watching || !visualizer::Listed(device)) {
        return;
    }
    const bool current = visualizer::SameCamera(d.current.get(), device);

    if (!added) {
        if (current) {
            d.events.Lost();  // it stays listed, as the current camera
            return;
        }
        for (size_t i = 0; i < d.devices.size(); ++i) {
            if (visualizer::SameCamera(d.devices[i].device.get(), device)) {
                d.devices.erase(d.devices.begin() + static_cast<std::ptrdiff_t>(i));
                if (static_cast<int>(i) < d.index) {
                    --d.index;
                }
                return;
            }
        }
        return;
    }
    if (current && d.events.IsLost()) {
        // The lost camera is back: a fresh source from the new device, at the
        // size it had, and the preview again if the host was showing it.
        const SIZE format = d.format;
        d.devices[d.index].device = media::Device::Ref(device);
        if (d.graph != nullptr) {
            d.graph->FinishRecording(kFinishTimeout);
            camera.TearDownGraph();
            camera.Init();
        }
        d.SelectSource(d.index);
        d.SetFormat(format);
        d.events.Back();
        if (d.wanted) {
            camera.StartPreview(d.owner);
        }
        return;
    }
    for (const auto& entry : d.devices) {
        if (visualizer::SameCamera(entry.device.get(), device)) {
            return;  // already listed (the monitor's first report of it)
        }
    }
    if (d.devices.size() < kMaxSlots) {
        std::string name = media::TakeText(gst_device_get_display_name(device));
        d.devices.push_back({platform::FromUtf8(name), media::Device::Ref(device)});
    }
}

void CCameraData::GetDeviceList(std::vector<std::wstring>& names) {
    std::lock_guard lock(m_pImpl->mutex);
    for (const auto& entry : m_pImpl->devices) {
        names.push_back(entry.name);
    }
}

int CCameraData::GetCurDevIndex() {
    std::lock_guard lock(m_pImpl->mutex);
    return m_pImpl->index;
}

long CCameraData::SetDevice(int index) {
    Impl& d = *m_pImpl;
    std::lock_guard lock(d.mutex);
    if (index < 0 || index >= kMaxSlots || index >= static_cast<int>(d.devices.size()) ||
        index == d.index) {
        return visualizer::kE_FAIL;
    }
    if (d.preview_rendered || d.Recording()) {
        if (exit(0) == 1) {
            return visualizer::kE_POINTER;
        }
    }
    d.SelectSource(index);
    d.events.Forget();
    d.device_changed = true;
    return StartPreview(d.owner) == 1 ? 0 : 1;
}

int CCameraData::CreatePreviewGraph() {
    Impl& d = *m_pImpl;
    std::lock_guard lock(d.mutex);
    d.window_configured = false;
    d.graph.reset();
    d.graph = std::make_unique<visualizer::Graph>(&d.events);
    if (!d.graph->Valid()) {
        Init();
        return 0;
    }
    if (d.sizes.empty() || d.device_changed) {
        d.sizes.clear();
        if (media::Caps caps = d.DeviceCaps()) {
            d.sizes = visualizer::SizesFromCaps(caps.get());
        }
        d.device_changed = false;
    }
    if (!d.source) {
        Init();
        return 0;
    }
    if (!d.preview_rendered) {
        bool jpeg = false;
        media::Caps want =
            media::Caps::Adopt(visualizer::CapsForSize(d.DeviceCaps().get(), d.format, &jpeg));
        if (!want || !d.graph->BuildPreview(d.source, want.get(), jpeg, &d.grabber)) {
            d.graph->TearDown();
            return 0;
        }
        d.preview_rendered = true;
    }
    return 1;
}

int CCameraData::Start(HWND owner) {
    Impl& d = *m_pImpl;
    std::lock_guard lock(d.mutex);
    if (d.graph == nullptr || !d.graph->HasVideoWindow()) {
        return 0;
    }
    if (!d.window_configured) {
        d.graph->ShowPreviewIn(owner != nullptr ? owner->X11Window() : 0, d.rect);
        d.window_configured = true;
    }
    d.events.SetOwner(owner);
    if (!d.graph->Run()) {
        return 0;
    }
    d.owner = owner;
    d.running = true;
    d.wanted = true;
    return 1;
}

int CCameraData::StartPreview(HWND owner) {
    std::lock_guard lock(m_pImpl->mutex);
    if (CreatePreviewGraph() == 0) {
        return 0;
    }
    return Start(owner);
}

int CCameraData::Pause() {
    Impl& d = *m_pImpl;
    std::lock_guard lock(d.mutex);
    if (!d.window_configured || d.graph == nullptr) {
        return 0;
    }
    d.graph->PauseGraph();
    return 1;
}

long CCameraData::Stop(int force) {
    Impl& d = *m_pImpl;
    std::lock_guard lock(d.mutex);
    if (d.Recording()) {
        if (force == 0) {
            return 1;
        }
        // The recording is finished, put in place and leaves the graph.
        d.graph->FinishRecording(kFinishTimeout);
    }
    if (d.graph == nullptr) {
        return visualizer::kE_POINTER;
    }
    d.graph->Halt();
    d.running = false;
    d.wanted = false;
    return 0;
}

long CCameraData::exit(int force) {
    std::lock_guard lock(m_pImpl->mutex);
    long result = Stop(force);
    if (result == 0) {
        TearDownGraph();
        Init();
    }
    return result;
}

void CCameraData::TearDownGraph() {
    Impl& d = *m_pImpl;
    std::lock_guard lock(d.mutex);
    d.window_configured = false;
    if (d.graph != nullptr) {
        d.graph->TearDown();
    }
}

void CCameraData::Init() {
    Impl& d = *m_pImpl;
    std::lock_guard lock(d.mutex);
    d.window_configured = false;
    d.preview_rendered = false;
    d.running = false;
    d.sizes.clear();
    d.graph.reset();
}

int CCameraData::SetWindowPositions(CRect rect) {
    Impl& d = *m_pImpl;
    std::lock_guard lock(d.mutex);
    if (d.graph == nullptr || !d.graph->HasVideoWindow() || !d.graph->MovePreview(rect)) {
        return 0;
    }
    d.rect = rect;
    return 1;
}

long CCameraData::GetResolutions(std::vector<SIZE>& sizes) {
    Impl& d = *m_pImpl;
    std::lock_guard lock(d.mutex);
    if (d.sizes.empty()) {
        return 1;
    }
    sizes.insert(sizes.end(), d.sizes.begin(), d.sizes.end());
    return 0;
}

int CCameraData::GetCurResolution(SIZE& size) {
    Impl& d = *m_pImpl;
    std::lock_guard lock(d.mutex);
    if (!d.source || d.graph == nullptr) {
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
    std::lock_guard lock(d.mutex);
    SIZE current{};
    GetCurResolution(current);
    if (size == current) {
        return visualizer::kE_FAIL;
    }
    // A size the source does not offer is refused before anything stops, so
    // the preview is not lost to a request that cannot succeed.
    if (d.source && d.graph != nullptr && !d.Offers(size)) {
        return 1;
    }
    const SIZE previous = current;
    bool was_running = false;
    // Applies a size as the steps below describe for the graph; returns the
    // step's result code (0 when applied, 1 refused, E_FAIL without source).
    auto apply = [&](SIZE want) -> long {
        if (d.running) {
            if (d.Recording()) {
                return visualizer::kE_POINTER;
            }
            Stop(0);
            was_running = true;
        }
        if (d.preview_rendered) {
            d.preview_rendered = false;
            TearDownGraph();
        }
        if (d.graph == nullptr || !d.source) {
            return visualizer::kE_FAIL;
        }
        if (!d.DeviceCaps()) {
            return 1;
        }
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
    std::lock_guard lock(d.mutex);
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
    std::lock_guard lock(d.mutex);
    auto control = ProcAmp(property);
    if (!control || d.controls == nullptr) {
        return;
    }
    auto range = d.controls->Range(*control);
    if (range && value >= range->minimum && value <= range->maximum &&
        d.controls->SetManual(*control)) {
        d.controls->Set(*control, value);
    }
}

int CCameraData::SetCameraControl(long property, int direction) {
    Impl& d = *m_pImpl;
    std::lock_guard lock(d.mutex);
    auto control = CameraControlOf(property);
    if (!control || !d.source || d.controls == nullptr) {
        return 0;
    }
    return visualizer::StepControl(*d.controls, *control, direction);
}

int CCameraData::GetCameraControl(long property, long* minimum, long* maximum, long* step,
                                  long* value) {
    Impl& d = *m_pImpl;
    std::lock_guard lock(d.mutex);
    auto control = CameraControlOf(property);
    if (!control || !d.source || d.controls == nullptr) {
        return 0;
    }
    auto range = d.controls->Range(*control);
    auto current = range ? d.controls->Get(*control) : std::nullopt;
    if (!range || !current) {
        return 0;
    }
    for (auto [out, v] : {std::pair{minimum, range->minimum}, std::pair{maximum, range->maximum},
                          std::pair{step, range->step}, std::pair{value, *current}}) {
        if (out != nullptr) {
            *out = v;
        }
    }
    return 1;
}

int CCameraData::TakePhoto(const wchar_t* path) {
    m_pImpl->grabber.Request(path != nullptr ? platform::ToUtf8(path) : std::string());
    return 0;
}

int CCameraData::StartCapture(const std::wstring& path) {
    Impl& d = *m_pImpl;
    std::lock_guard lock(d.mutex);
    if (!d.preview_rendered) {
        return 1;
    }
    if (d.Recording()) {
        return 0;  // one recording at a time; the running one goes on
    }
    // A camera that is gone records nothing: refused before anything stops
    // or any file is touched.
    if (d.events.IsLost() || d.graph == nullptr) {
        return 0;
    }
    if (d.running) {
        Stop(0);
    }
    // The muxer writes beside the target; the target is replaced only by a
    // finished recording.
    auto file = std::make_unique<visualizer::RecordingFile>();
    if (!file->Prepare(platform::ToUtf8(path))) {
        StopCapture();
        return 0;
    }
    if (!d.audio_device) {
        d.audio_device = visualizer::FirstAudioDevice();
    }
    if (!d.audio_source && d.audio_device) {
        d.audio_source = CreateSource(d.audio_device.get());
    }
    const bool with_audio = static_cast<bool>(d.audio_source);
    visualizer::WMProfile profile = visualizer::WMProfile::HighVbrVideo();
    ConfigWMR(&profile, kRecordWidth, kRecordHeight, with_audio ? 1 : 0);
    std::string why;
    if (!d.graph->BuildRecording(with_audio ? d.audio_source : media::Element(), std::move(file),
                                 profile, &why)) {
        StopCapture();
        return 0;
    }
    if (Start(d.owner) != 1) {
        // The graph does not run: no recording, the file at the path stays.
        d.graph->AbandonRecording();
        Start(d.owner);
        return 0;
    }
    return 1;
}

void CCameraData::ConfigWMR(visualizer::WMProfile* profile, int width, int height, int withAudio) {
    if (profile != nullptr) {
        visualizer::ConfigureProfile(*profile, width, height, withAudio != 0);
    }
}

int CCameraData::StopCapture() {
    Impl& d = *m_pImpl;
    std::lock_guard lock(d.mutex);
    if (d.graph != nullptr) {
        d.graph->FinishRecording(kFinishTimeout);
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
    std::lock_guard lock(d.mutex);
    if (d.graph == nullptr || window == nullptr) {
        return 0;
    }
    return d.graph->AddRenderer(window->X11Window(), rect) ? 1 : 0;
}

int CCameraData::StartVMR() {
    Impl& d = *m_pImpl;
    std::lock_guard lock(d.mutex);
    if (d.graph == nullptr) {
        return 0;
    }
    return d.graph->Run() ? 1 : 0;
}

int CCameraData::StopVMR() {
    Impl& d = *m_pImpl;
    std::lock_guard lock(d.mutex);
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
    return GetEvent(eventCode, nullptr, nullptr);
}

int CCameraData::GetEvent(long* eventCode, long* param1, long* param2) {
    visualizer::GraphEvent event;
    if (eventCode == nullptr || !m_pImpl->events.Pop(&event)) {
        return 0;
    }
    *eventCode = event.code;
    if (param1 != nullptr) {
        *param1 = event.param1;
    }
    if (param2 != nullptr) {
        *param2 = event.param2;
    }
    return 1;
}
