// The FFmpeg module of the frame grab: the picture of a video or audio file
// through FFmpeg's libraries, scaled to the size asked. Toolbelt opens this
// module on its first grab (frame_grab_module.h) and makes the bitmap.
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "frame_grab_module.h"

namespace {

using Clock = std::chrono::steady_clock;

// The whole grab, opening and probing included, ends after this.
constexpr auto kTimeLimit = std::chrono::seconds(10);
// Packets read while looking for the frame.
constexpr int kMaxPackets = 3000;
constexpr int64_t kMaxPixels = 100'000'000;

// Only the demuxers of plain media files: none of those that follow
// references inside a file to other files or to the network (playlists,
// concatenation lists), and only the file protocol.
constexpr const char* kFormats =
    "avi,mpeg,mpegts,mpegvideo,wav,asf,mp3,mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,flv,ogg,"
    "h264,hevc,m4v,mjpeg,aac,flac";

struct FormatClose {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScaleFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

int PastDeadline(void* opaque) {
    return Clock::now() > *static_cast<Clock::time_point*>(opaque) ? 1 : 0;
}

void QuietLibraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (av_log_get_level() == AV_LOG_INFO) {
            av_log_set_level(AV_LOG_QUIET);
        }
    });
}

// The picture scaled to width x height into `rgb`, rows top-down, 3 bytes a
// pixel.
bool Scale(const AVFrame& frame, int width, int height, unsigned char* rgb) {
    std::unique_ptr<SwsContext, ScaleFree> sws(
        sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), width,
                       height, AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr));
    if (!sws) {
        return false;
    }
    // The stream's own colour matrix and range (a decoder that knows neither
    // leaves them unspecified: then HD pictures are taken as BT.709 and the
    // smaller as BT.601, as players do).
    int matrix = SWS_CS_ITU601;
    switch (frame.colorspace) {
        case AVCOL_SPC_BT709:
            matrix = SWS_CS_ITU709;
            break;
        case AVCOL_SPC_FCC:
            matrix = SWS_CS_FCC;
            break;
        case AVCOL_SPC_SMPTE240M:
            matrix = SWS_CS_SMPTE240M;
            break;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            matrix = SWS_CS_BT2020;
            break;
        case AVCOL_SPC_UNSPECIFIED:
            matrix = frame.height >= 720 || frame.width >= 1280 ? SWS_CS_ITU709 : SWS_CS_ITU601;
            break;
        default:  // BT.470 BG, SMPTE 170M and the rest: BT.601
            break;
    }
    const auto format = static_cast<AVPixelFormat>(frame.format);
    const bool fullRange = frame.color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P ||
                           format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P ||
                           format == AV_PIX_FMT_YUVJ440P || format == AV_PIX_FMT_YUVJ411P;
    const AVPixFmtDescriptor* described = av_pix_fmt_desc_get(format);
    if (described != nullptr && !(described->flags & AV_PIX_FMT_FLAG_RGB)) {
        sws_setColorspaceDetails(sws.get(), sws_getCoefficients(matrix), fullRange ? 1 : 0,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    }
    uint8_t* planes[4] = {};
    int strides[4] = {};
    if (av_image_alloc(planes, strides, width, height, AV_PIX_FMT_RGB24, 32) < 0) {
        return false;
    }
    const bool scaled = sws_scale(sws.get(), frame.data, frame.linesize, 0, frame.height, planes,
                                  strides) == height;
    if (scaled) {
        for (int y = 0; y < height; ++y) {
            std::memcpy(&rgb[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 3],
                        planes[0] + static_cast<std::ptrdiff_t>(y) * strides[0],
                        static_cast<std::size_t>(width) * 3);
        }
    }
    av_freep(&planes[0]);
    return scaled;
}

class Grab {
  public:
    explicit Grab(Clock::time_point deadline) : deadline_(deadline) {}

    // The frame to show, or null.
    Frame Run(const std::string& path) {
        AVFormatContext* raw = avformat_alloc_context();
        if (raw == nullptr) {
            return nullptr;
        }
        raw->interrupt_callback.callback = PastDeadline;
        raw->interrupt_callback.opaque = &deadline_;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        av_dict_set(&options, "format_whitelist", kFormats, 0);
        std::string url = "file:" + path;
        int opened = avformat_open_input(&raw, url.c_str(), nullptr, &options);
        av_dict_free(&options);
        if (opened < 0) {
            return nullptr;  // the context is freed on failure
        }
        format_.reset(raw);
        if (avformat_find_stream_info(format_.get(), nullptr) < 0) {
            return nullptr;
        }
        const AVCodec* codec = nullptr;
        int index = av_find_best_stream(format_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        if (index < 0 || codec == nullptr) {
            return nullptr;
        }
        stream_ = format_->streams[index];
        codec_.reset(avcodec_alloc_context3(codec));
        if (!codec_ || avcodec_parameters_to_context(codec_.get(), stream_->codecpar) < 0) {
            return nullptr;
        }
        codec_->max_pixels = kMaxPixels;
        // One thread: decoder threads cost more than they save for the few
        // frames of one grab on a busy server.
        codec_->thread_count = 1;
        if (avcodec_open2(codec_.get(), codec, nullptr) < 0) {
            return nullptr;
        }
        if ((stream_->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) {
            return AttachedPicture();
        }
        return FrameAtOneSecond();
    }

  private:
    Frame AttachedPicture() {
        AVPacket* cover = &stream_->attached_pic;
        if (cover->size <= 0 || avcodec_send_packet(codec_.get(), cover) < 0) {
            return nullptr;
        }
        avcodec_send_packet(codec_.get(), nullptr);
        Frame frame(av_frame_alloc());
        if (!frame || avcodec_receive_frame(codec_.get(), frame.get()) < 0) {
            return nullptr;
        }
        return frame;
    }

    // The first frame at or after one second from the start; when the video
    // ends before (or its timestamps never get there), its first frame. The
    // video is read from its start: seeking is not reliable in every
    // container (a transport stream may seek past its end), and one second
    // of video is quickly decoded.
    Frame FrameAtOneSecond() {
        const int64_t start = stream_->start_time != AV_NOPTS_VALUE ? stream_->start_time : 0;
        const int64_t target = start + av_rescale_q(1, AVRational{1, 1}, stream_->time_base);
        // Frames that no other frame refers to are not decoded until the
        // reading is this close to the target (room for reordering).
        const int64_t near = target - av_rescale_q(1, AVRational{1, 4}, stream_->time_base);
        Frame first;
        std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
        Frame frame(av_frame_alloc());
        if (!packet || !frame) {
            return nullptr;
        }
        bool ended = false;
        for (int packets = 0; !ended && packets < kMaxPackets && Clock::now() < deadline_;) {
            int r = av_read_frame(format_.get(), packet.get());
            if (r < 0) {
                ended = true;
                avcodec_send_packet(codec_.get(), nullptr);
            } else {
                bool ours = packet->stream_index == stream_->index;
                if (ours) {
                    ++packets;
                    codec_->skip_frame = packet->pts != AV_NOPTS_VALUE && packet->pts < near
                                             ? AVDISCARD_NONREF
                                             : AVDISCARD_DEFAULT;
                    avcodec_send_packet(codec_.get(), packet.get());
                }
                av_packet_unref(packet.get());
                if (!ours) {
                    continue;
                }
            }
            while (avcodec_receive_frame(codec_.get(), frame.get()) == 0) {
                int64_t at = frame->best_effort_timestamp;
                if (at != AV_NOPTS_VALUE && at >= target) {
                    return frame;
                }
                if (!first) {
                    first = std::move(frame);
                    frame.reset(av_frame_alloc());
                    if (!frame) {
                        return first;
                    }
                } else {
                    av_frame_unref(frame.get());
                }
            }
        }
        // The video ended before one second, or time or packets ran out.
        return first;
    }

    Clock::time_point deadline_;
    std::unique_ptr<AVFormatContext, FormatClose> format_;
    std::unique_ptr<AVCodecContext, CodecFree> codec_;
    AVStream* stream_ = nullptr;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int tabulo_frame_grab_rgb(const char* path,
                                                                            int width, int height,
                                                                            unsigned char* rgb) {
    if (path == nullptr || rgb == nullptr || width <= 0 || height <= 0) {
        return 0;
    }
    try {
        QuietLibraries();
        Grab grab(Clock::now() + kTimeLimit);
        Frame frame = grab.Run(path);
        if (!frame || frame->width <= 0 || frame->height <= 0) {
            return 0;
        }
        return Scale(*frame, width, height, rgb) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

static_assert(std::is_same_v<decltype(&tabulo_frame_grab_rgb), TabuloFrameGrabRgb>,
              "the entry point matches the contract");
