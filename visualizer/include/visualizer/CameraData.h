// CCameraData: a document camera (any video capture device) shown inside one
// of the host's windows, with picture sizes, image settings, still photos as
// 24-bit bitmap files, recordings with sound to Windows Media (ASF) files and
// the camera's serial command set.
//
// Devices come from GStreamer's device monitor ("Video/Source", at most 10, in
// enumeration order, a name containing "Virtual" skipped; the first
// "Audio/Source" at the first recording). The preview is a GStreamer pipeline:
// source -> RGB -> tee -> appsink (photos) and -> a video sink drawn into a
// child X11 window of the owner's window at the stored rectangle.
//
// The owner window is a platform::MessageWindow (the stand-in for HWND, in
// <platform/message_window.h>, which a host includes; tabulo::platform comes
// with this library); video is drawn into its X11 window
// (MessageWindow::X11Window) when it has one and an X display can be opened,
// otherwise frames still flow (photos, recording) and nothing is drawn. Graph
// events (end of stream, errors, a vanished device)
// are posted to the owner as message 0x401 with parameters 0; GetEvent returns
// their codes.
//
// Threads: the host calls every method from one thread. Frames are handled on
// GStreamer's streaming threads; the owner window must outlive the object (or
// the graph, which stops posting when it is torn down).
//
// No method throws; results are the integers documented beside each method.
#pragma once

#include <visualizer/visualizer_export.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class MessageWindow;
}

namespace visualizer {

// The owner window of the preview and of graph events.
using HWND = platform::MessageWindow*;

// Windows result codes the methods return (32-bit values, sign-extended).
inline constexpr long kS_OK = 0;
inline constexpr long kE_FAIL = static_cast<int32_t>(0x80004005u);
inline constexpr long kE_POINTER = static_cast<int32_t>(0x80004003u);
inline constexpr long kE_UNEXPECTED = static_cast<int32_t>(0x8000FFFFu);

// Message posted to the owner for each graph event (WM_USER + 1).
inline constexpr uint32_t kWM_GRAPHNOTIFY = 0x401;

// Graph event codes returned by GetEvent.
inline constexpr long kEC_COMPLETE = 0x01;     // every stream ended
inline constexpr long kEC_ERRORABORT = 0x03;   // the graph stopped on an error
inline constexpr long kEC_DEVICE_LOST = 0x1F;  // a capture device vanished, or came back

// A picture size in pixels.
struct SIZE {
    int32_t cx = 0;
    int32_t cy = 0;
    friend bool operator==(const SIZE&, const SIZE&) = default;
};

// A rectangle in the owner window's coordinates (right and bottom exclusive).
struct CRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    int32_t Width() const { return right - left; }
    int32_t Height() const { return bottom - top; }
    friend bool operator==(const CRect&, const CRect&) = default;
};

// Video processing properties (GetCameraProperty, SetCameraProperty).
enum VideoProcAmpProperty : long {
    VideoProcAmp_Brightness = 0,
    VideoProcAmp_Contrast = 1,
    VideoProcAmp_Hue = 2,
    VideoProcAmp_Saturation = 3,
};

// Camera controls (SetCameraControl).
enum CameraControlProperty : long {
    CameraControl_Pan = 0,
    CameraControl_Tilt = 1,
    CameraControl_Roll = 2,
    CameraControl_Zoom = 3,
    CameraControl_Exposure = 4,
    CameraControl_Iris = 5,
    CameraControl_Focus = 6,
};

// A Windows Media recording profile: its streams in order, the last one being
// the video stream whose picture ConfigWMR sets. StartCapture starts from the
// system profile "high VBR video" (WMV 8 video, WMA audio) and encodes with it.
struct WMStream {
    enum Kind { kAudio, kVideo } kind = kVideo;
    int32_t stream_number = 0;
    // Video streams: the rectangles and the bitmap header of the media type.
    CRect source;
    CRect target;
    int32_t width = 0;
    int32_t height = 0;
    int32_t bits_per_pixel = 24;
    uint32_t image_size = 0;   // bitmap header's image size
    uint32_t sample_size = 0;  // media type's sample size
    uint32_t bitrate = 0;      // bits per second
};

struct WMProfile {
    std::vector<WMStream> streams;
    // The system profile {0F10D9D3-3B04-4FB0-A3D3-88D4AC854ACC}
    // (WMProfile_V80_HIGHVBRVideo): WMA audio (stream 1) and WMV 8 video
    // (stream 2) at 640 x 480.
    static WMProfile HighVbrVideo();
};

}  // namespace visualizer

class VISUALIZER_EXPORT CCameraData {
  public:
    using HWND = visualizer::HWND;
    using SIZE = visualizer::SIZE;
    using CRect = visualizer::CRect;

    // Enumerates the video capture devices and makes the first the current one.
    CCameraData();
    // Stops and releases the graph and closes every open serial port.
    ~CCameraData();
    CCameraData(const CCameraData&) = delete;
    CCameraData& operator=(const CCameraData&) = delete;

    // Appends the device names in table order.
    void GetDeviceList(std::vector<std::wstring>& names);
    int GetCurDevIndex();
    // kE_FAIL for a negative index, an empty slot or the current index;
    // kE_POINTER while recording; else 0 when the preview of the new device
    // started in the stored owner window, 1 when not.
    long SetDevice(int index);

    // Builds the preview graph; 1 on success, 0 on failure.
    int CreatePreviewGraph();
    // Shows the preview in `owner` (first time: child window at the stored
    // rectangle) and runs the graph; 1 on success, 0 on failure.
    int Start(HWND owner);
    int StartPreview(HWND owner);
    int Pause();
    // Stops the graph (0); 1 without stopping while recording and `force` is
    // 0; with `force`, finishes the recording first; kE_POINTER without graph.
    long Stop(int force);
    // Stop(force), then TearDownGraph and Init when it returned 0.
    long exit(int force);
    void TearDownGraph();
    void Init();
    // Moves the preview to `rect`; 1 on success, 0 without a video window.
    int SetWindowPositions(CRect rect);

    // 1 when no sizes are known, else appends them (capability order) and 0.
    long GetResolutions(std::vector<SIZE>& sizes);
    // 1 with the source's current size; 0 without source or graph.
    int GetCurResolution(SIZE& size);
    // Switches to `size` at 30 frames per second; see the README for results.
    long SetResolution(SIZE size);

    // Brightness (0), contrast (1), saturation (3): range and current value.
    // Other properties: minimum, maximum and default set to 0.
    void GetCameraProperty(long property, long* minimum, long* maximum, long* defaultValue,
                           long* value);
    // Sets the property when `value` lies within its range.
    void SetCameraProperty(long property, int value);
    // Steps a camera control: its automatic mode off (auto focus, auto
    // exposure), then one of the control's own steps up (`direction` > 0) or
    // down, held within the range; 1 when a further step would still fit.
    int SetCameraControl(long property, int direction);
    // A camera control's range, step and current value; 1 when read, 0 when
    // the camera has no such control. An addition (IAMCameraControl's
    // GetRange and Get in one); any output may be null.
    int GetCameraControl(long property, long* minimum, long* maximum, long* step, long* value);

    // The next frame is written to `path` as a 24-bit bitmap. Always 0.
    int TakePhoto(const wchar_t* path);

    // Records video and the first audio source to an ASF file at `path`:
    // 1 when recording started (or, with no preview, nothing was done), 0 on
    // failure (the preview is restored).
    int StartCapture(const std::wstring& path);
    // Adapts a profile to a picture of `width` x `height`; with two streams
    // and no audio, stream 1 (audio) is removed.
    void ConfigWMR(visualizer::WMProfile* profile, int width, int height, int withAudio);
    // Finishes the file and returns to preview: Start's result.
    int StopCapture();

    // A second render path into `window` at `rect`; 1 on success.
    int SetVMRWindow(HWND window, CRect rect);
    int StartVMR();
    int StopVMR();

    // Serial control of the camera: see the README for the 19 commands.
    bool CameraControl(int port, int command);

    // Takes the oldest graph event not yet read (kEC_...); 1 when there was
    // one, 0 when none waits. Every message 0x401 posted to the owner stands
    // for one event. An addition for hosts without DirectShow's event
    // interface.
    int GetEvent(long* eventCode);
    // The same with the event's parameters, as DirectShow gives them: for
    // kEC_DEVICE_LOST, `param2` is 0 when the camera went and 1 when it is
    // available again. Either parameter may be null.
    int GetEvent(long* eventCode, long* param1, long* param2);

  private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};
