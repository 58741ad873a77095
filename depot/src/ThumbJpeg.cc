// JPEG thumbnails through libjpeg-turbo.
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
// jerror.h after jpeglib.h: the message codes.
#include <jerror.h>

#include "ThumbDecode.h"
#include "ThumbResample.h"

namespace depot::thumb {

namespace {

struct ErrorManager {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    int warnings;
};

[[noreturn]] void OnError(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// A warning means corrupt or missing data (a truncated file gets a fake end
// marker and grey rows): the picture counts as unreadable. Stray bytes
// between markers do not matter.
void OnMessage(j_common_ptr cinfo, int level) {
    if (level < 0 && cinfo->err->msg_code != JWRN_EXTRANEOUS_DATA) {
        ++reinterpret_cast<ErrorManager*>(cinfo->err)->warnings;
    }
}

void Silent(j_common_ptr) {}

struct Decoded {
    JpegScale scale;
    int components = 3;
    bool inverted = false;  // Adobe CMYK
    std::vector<unsigned char> pixels;
};

// Reads the header and, unless `headerOnly`, the pixels at the chosen scale.
// Every C++ object it touches belongs to the caller, so the jump out of the
// library on an error skips no destructor.
bool Decode(std::span<const unsigned char> bytes, bool headerOnly, Decoded* out) {
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = OnError;
    err.mgr.emit_message = OnMessage;
    err.mgr.output_message = Silent;
    err.warnings = 0;
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.mem->max_memory_to_use = kMaxJpegMemory;
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    if (cinfo.image_width == 0 || cinfo.image_height == 0 ||
        static_cast<std::uint64_t>(cinfo.image_width) * cinfo.image_height > kMaxPixels) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
        if (m->marker == JPEG_APP0 + 1) {
            int o = ExifOrientation({m->data, m->data_length});
            if (o != 1) {
                out->scale.orientation = o;
                break;
            }
        }
    }
    // Orientations 5 to 8 turn the picture a quarter: the stored picture must
    // then cover the thumbnail's height across.
    bool turned = out->scale.orientation >= 5;
    unsigned needWidth = turned ? kHeight : kWidth;
    unsigned needHeight = turned ? kWidth : kHeight;
    if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
        cinfo.out_color_space = JCS_CMYK;
        out->components = 4;
        out->inverted = cinfo.saw_Adobe_marker;
    } else {
        cinfo.out_color_space = JCS_RGB;
        out->components = 3;
    }
    cinfo.scale_denom = 8;
    for (unsigned num = 1; num <= 8; ++num) {
        cinfo.scale_num = num;
        jpeg_calc_output_dimensions(&cinfo);
        if (cinfo.output_width >= needWidth && cinfo.output_height >= needHeight) {
            break;
        }
    }
    out->scale.num = static_cast<int>(cinfo.scale_num);
    out->scale.width = static_cast<int>(cinfo.output_width);
    out->scale.height = static_cast<int>(cinfo.output_height);
    out->scale.extentWidth = cinfo.image_width * static_cast<double>(cinfo.scale_num) / 8;
    out->scale.extentHeight = cinfo.image_height * static_cast<double>(cinfo.scale_num) / 8;
    if (headerOnly) {
        jpeg_destroy_decompress(&cinfo);
        return true;
    }
    jpeg_start_decompress(&cinfo);
    std::size_t stride = static_cast<std::size_t>(cinfo.output_width) *
                         static_cast<std::size_t>(cinfo.output_components);
    out->components = cinfo.output_components;
    out->pixels.resize(stride * cinfo.output_height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out->pixels.data() + stride * cinfo.output_scanline;
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) {
            break;
        }
    }
    bool complete = cinfo.output_scanline == cinfo.output_height;
    jpeg_destroy_decompress(&cinfo);
    return complete && err.warnings == 0;
}

std::uint32_t Get(const unsigned char* p, bool big, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        v |= static_cast<std::uint32_t>(p[big ? i : n - 1 - i]) << (8 * (n - 1 - i));
    }
    return v;
}

}  // namespace

int ExifOrientation(std::span<const unsigned char> app1) {
    static const unsigned char kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (app1.size() < 14 || !std::equal(kExif, kExif + 6, app1.begin())) {
        return 1;
    }
    std::span<const unsigned char> tiff = app1.subspan(6);
    bool big;
    if (tiff[0] == 'I' && tiff[1] == 'I') {
        big = false;
    } else if (tiff[0] == 'M' && tiff[1] == 'M') {
        big = true;
    } else {
        return 1;
    }
    if (Get(&tiff[2], big, 2) != 42) {
        return 1;
    }
    std::uint64_t ifd = Get(&tiff[4], big, 4);
    if (ifd + 2 > tiff.size()) {
        return 1;
    }
    std::uint32_t count = Get(&tiff[ifd], big, 2);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint64_t at = ifd + 2 + 12ull * i;
        if (at + 12 > tiff.size()) {
            return 1;
        }
        const unsigned char* e = &tiff[at];
        // Orientation: one SHORT (type 3, or 8 signed), or as some cameras
        // write it one LONG (4, or 9 signed), held in the entry itself.
        if (Get(e, big, 2) == 0x0112) {
            std::uint32_t type = Get(e + 2, big, 2);
            if (Get(e + 4, big, 4) != 1) {
                return 1;
            }
            std::uint32_t v;
            if (type == 3 || type == 8) {
                v = Get(e + 8, big, 2);
            } else if (type == 4 || type == 9) {
                v = Get(e + 8, big, 4);
            } else {
                return 1;
            }
            return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
        }
    }
    return 1;
}

std::optional<JpegScale> JpegDecodeScale(std::span<const unsigned char> bytes) {
    Decoded d;
    if (!Decode(bytes, true, &d)) {
        return std::nullopt;
    }
    return d.scale;
}

std::optional<Picture> JpegThumbnail(std::span<const unsigned char> bytes) {
    Decoded d;
    if (!Decode(bytes, false, &d)) {
        return std::nullopt;
    }
    const int w = d.scale.width;
    const int h = d.scale.height;
    const int o = d.scale.orientation;
    const bool turned = o >= 5;
    const int shownWidth = turned ? h : w;
    const int shownHeight = turned ? w : h;
    const std::size_t comps = static_cast<std::size_t>(d.components);
    // The decoded picture ends inside its last column and row; an
    // orientation that reverses a stored axis shows that partial column or
    // row first. Shown across: stored x reversed in 2 and 3, stored y
    // reversed in 6 and 7; shown down: stored y reversed in 3 and 4, stored x
    // reversed in 7 and 8.
    const bool partialFirstX = o == 2 || o == 3 || o == 6 || o == 7;
    const bool partialFirstY = o == 3 || o == 4 || o == 7 || o == 8;
    Resampler resampler(shownWidth, shownHeight, kWidth, kHeight,
                        turned ? d.scale.extentHeight : d.scale.extentWidth,
                        turned ? d.scale.extentWidth : d.scale.extentHeight, partialFirstX,
                        partialFirstY);
    std::vector<unsigned char> row(static_cast<std::size_t>(shownWidth) * 3);
    for (int y = 0; y < shownHeight; ++y) {
        for (int x = 0; x < shownWidth; ++x) {
            // The stored pixel shown at (x, y).
            int sx, sy;
            switch (o) {
                case 2:
                    sx = w - 1 - x;
                    sy = y;
                    break;
                case 3:
                    sx = w - 1 - x;
                    sy = h - 1 - y;
                    break;
                case 4:
                    sx = x;
                    sy = h - 1 - y;
                    break;
                case 5:
                    sx = y;
                    sy = x;
                    break;
                case 6:
                    sx = y;
                    sy = h - 1 - x;
                    break;
                case 7:
                    sx = w - 1 - y;
                    sy = h - 1 - x;
                    break;
                case 8:
                    sx = w - 1 - y;
                    sy = x;
                    break;
                default:
                    sx = x;
                    sy = y;
            }
            const unsigned char* p =
                &d.pixels[(static_cast<std::size_t>(sy) * static_cast<std::size_t>(w) +
                           static_cast<std::size_t>(sx)) *
                          comps];
            unsigned char* q = &row[static_cast<std::size_t>(x) * 3];
            if (comps == 3) {
                q[0] = p[0];
                q[1] = p[1];
                q[2] = p[2];
            } else if (comps == 4) {
                // Adobe writes CMYK inverted (0 is full ink).
                for (int c = 0; c < 3; ++c) {
                    unsigned ink = d.inverted ? p[c] : 255u - p[c];
                    unsigned black = d.inverted ? p[3] : 255u - p[3];
                    q[c] = static_cast<unsigned char>(ink * black / 255);
                }
            } else {
                q[0] = q[1] = q[2] = p[0];
            }
        }
        resampler.PutRow(y, row.data());
    }
    return resampler.Finish();
}

}  // namespace depot::thumb
