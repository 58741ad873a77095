// PNG thumbnails through libpng.
#include <png.h>

#include <cstring>

#include "ThumbDecode.h"
#include "ThumbResample.h"

namespace depot::thumb {

namespace {

struct Source {
    const unsigned char* data;
    std::size_t size;
    std::size_t pos;
};

// libpng calls this for all its input and expects exactly n bytes or no return at all. pos never
// passes size, so the subtraction cannot wrap.
void Read(png_structp png, png_bytep out, png_size_t n) {
    auto* s = static_cast<Source*>(png_get_io_ptr(png));
    if (n > s->size - s->pos) {
        png_error(png, "truncated");
    }
    std::memcpy(out, s->data + s->pos, n);
    s->pos += n;
}

// libpng does not allow an error handler to return. The jump lands at the setjmp in Decode, which
// frees the libpng structs and gives false.
[[noreturn]] void OnError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

// A null handler would leave libpng its default one, which prints to stderr.
void OnWarning(png_structp, png_const_charp) {}

// Everything the decoder fills; it lives in the caller's frame, so a jump
// out of libpng skips no destructor.
struct State {
    Source source{};
    // Empty until Decode knows the picture's size from the header.
    std::optional<Resampler> resampler;
    std::vector<unsigned char> rgba;  // one row, or the whole picture when interlaced
    std::vector<unsigned char> rgb;   // one row, transparency over black
};

// Each colour is scaled by alpha and rounded: 200 at alpha 128 gives (25600 + 127) / 255 = 100,
// and alpha 255 leaves a value as it was.
void PutRgbaRow(State* s, int y, const unsigned char* rgba, std::size_t width) {
    for (std::size_t x = 0; x < width; ++x) {
        const unsigned char* p = rgba + 4 * x;
        unsigned a = p[3];
        for (int c = 0; c < 3; ++c) {
            s->rgb[3 * x + static_cast<std::size_t>(c)] =
                static_cast<unsigned char>((p[c] * a + 127) / 255);
        }
    }
    s->resampler->PutRow(y, s->rgb.data());
}

bool Decode(State* s) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
    if (png == nullptr) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    // Must stand before the first call that can raise a libpng error. png and info are set earlier
    // and not changed in between, so both still hold after a jump.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    // Set before png_read_info, since the limits are applied while the header and chunks are read.
    // Sides of at most 65535 also fit the int casts below.
    png_set_user_limits(png, 65535, 65535);
    png_set_chunk_malloc_max(png, 8u << 20);
    png_set_read_fn(png, &s->source, Read);
    png_read_info(png, info);
    png_uint_32 width = png_get_image_width(png, info);
    png_uint_32 height = png_get_image_height(png, info);
    std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
    int colourType = png_get_color_type(png, info);
    int passes = png_set_interlace_handling(png);
    // An interlaced picture is held whole at 4 bytes a pixel, so it has its own limit.
    if (width == 0 || height == 0 || pixels > (passes > 1 ? kMaxHeldPixels : kMaxPixels)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    // Alpha is added only where neither the colour type nor a tRNS chunk supplies it, so that
    // every kind of picture ends up as 4 bytes a pixel.
    if ((colourType & PNG_COLOR_MASK_ALPHA) == 0 && !png_get_valid(png, info, PNG_INFO_tRNS)) {
        png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    }
    png_read_update_info(png, info);
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    // PutRgbaRow steps 4 bytes a pixel and the buffers are sized by stride, so any other row size
    // is refused.
    if (png_get_rowbytes(png, info) != stride) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    s->resampler.emplace(static_cast<int>(width), static_cast<int>(height), kWidth, kHeight);
    s->rgb.resize(static_cast<std::size_t>(width) * 3);
    if (passes == 1) {
        s->rgba.resize(stride);
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(png, s->rgba.data(), nullptr);
            PutRgbaRow(s, static_cast<int>(y), s->rgba.data(), width);
        }
    } else {
        // Each pass fills in only its own pixels, so the rows must survive from pass to pass. They
        // go to the resampler after the last pass, because PutRow adds a row each time it is
        // called.
        s->rgba.assign(stride * height, 0);
        for (int pass = 0; pass < passes; ++pass) {
            for (png_uint_32 y = 0; y < height; ++y) {
                png_read_row(png, s->rgba.data() + stride * y, nullptr);
            }
        }
        for (png_uint_32 y = 0; y < height; ++y) {
            PutRgbaRow(s, static_cast<int>(y), s->rgba.data() + stride * y, width);
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace

std::optional<Picture> PngThumbnail(std::span<const unsigned char> bytes) {
    // The size check comes first, as png_sig_cmp reads 8 bytes. Decode still starts at position 0,
    // since libpng reads the signature again itself.
    if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
        return std::nullopt;
    }
    State s;
    s.source = {bytes.data(), bytes.size(), 0};
    if (!Decode(&s)) {
        return std::nullopt;
    }
    return s.resampler->Finish();
}

}  // namespace depot::thumb
