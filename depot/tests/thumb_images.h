// Test pictures written in each format the thumbnails read: JPEG (with an
// optional EXIF orientation), PNG (optionally interlaced, with alpha) and
// Windows bitmaps of every bit count, bottom-up or top-down.
#pragma once

#include <jpeglib.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace thumbtest {

struct Rgba {
    unsigned char r, g, b, a = 255;
};

// A picture given by a function of (x, y).
struct Image {
    int width;
    int height;
    std::function<Rgba(int, int)> at;
};

// `exifType`: the TIFF type the orientation is stored as: 3 SHORT (as most
// cameras write it), 4 LONG or 9 SLONG (as some do).
inline std::string Jpeg(const Image& img, int quality = 95, int orientation = 0, int exifType = 3) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = static_cast<JDIMENSION>(img.width);
    c.image_height = static_cast<JDIMENSION>(img.height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    if (orientation != 0) {
        // "Exif\0\0", a little-endian TIFF header, IFD0 with one entry.
        const unsigned char exif[] = {'E', 'x',  'i',  'f', 0,
                                      0,   'I',  'I',  42,  0,
                                      8,   0,    0,    0,   1,
                                      0,   0x12, 0x01, 3,   0,
                                      1,   0,    0,    0,   static_cast<unsigned char>(orientation),
                                      0,   0,    0,    0,   0,
                                      0,   0};
        unsigned char block[sizeof exif];
        std::memcpy(block, exif, sizeof exif);
        block[18] = static_cast<unsigned char>(exifType);  // a LONG's value fills all 4 bytes,
        jpeg_write_marker(&c, JPEG_APP0 + 1, block, sizeof block);  // little-endian: the same
    }
    std::vector<unsigned char> row(static_cast<std::size_t>(img.width) * 3);
    while (c.next_scanline < c.image_height) {
        for (int x = 0; x < img.width; ++x) {
            Rgba p = img.at(x, static_cast<int>(c.next_scanline));
            row[3 * x] = p.r;
            row[3 * x + 1] = p.g;
            row[3 * x + 2] = p.b;
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string bytes(reinterpret_cast<char*>(out), size);
    free(out);
    return bytes;
}

inline void AppendPng(png_structp png, png_bytep data, png_size_t n) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}
inline void FlushPng(png_structp) {}

inline std::string Png(const Image& img, bool alpha = false, bool interlaced = false) {
    std::string bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &bytes, AppendPng, FlushPng);
    png_set_IHDR(png, info, static_cast<png_uint_32>(img.width),
                 static_cast<png_uint_32>(img.height), 8,
                 alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    int channels = alpha ? 4 : 3;
    std::vector<unsigned char> all(static_cast<std::size_t>(img.width * img.height * channels));
    std::vector<png_bytep> rows(static_cast<std::size_t>(img.height));
    for (int y = 0; y < img.height; ++y) {
        rows[y] = &all[static_cast<std::size_t>(y * img.width * channels)];
        for (int x = 0; x < img.width; ++x) {
            Rgba p = img.at(x, y);
            unsigned char* q = rows[y] + x * channels;
            q[0] = p.r;
            q[1] = p.g;
            q[2] = p.b;
            if (alpha) {
                q[3] = p.a;
            }
        }
    }
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

inline void Put16(std::string& s, std::size_t at, unsigned v) {
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
}
inline void Put32(std::string& s, std::size_t at, unsigned v) {
    for (int i = 0; i < 4; ++i) {
        s[at + i] = static_cast<char>(v >> (8 * i));
    }
}

// A bitmap file of `bits` per pixel. For 1, 4 and 8 bits, `palette` is the
// colour table and `index(x, y)` each pixel's entry; otherwise `img` gives
// the pixels (16 bits: 5-6-5 bit fields).
inline std::string Bmp(int width, int height, int bits, bool topDown, const Image& img,
                       const std::vector<Rgba>& palette = {},
                       const std::function<int(int, int)>& index = {}) {
    std::size_t row = (static_cast<std::size_t>(bits) * width + 31) / 32 * 4;
    bool fields = bits == 16;
    std::size_t table = bits <= 8 ? palette.size() * 4 : (fields ? 12 : 0);
    std::size_t offset = 54 + table;
    std::string s(offset + row * height, '\0');
    s[0] = 'B';
    s[1] = 'M';
    Put32(s, 2, static_cast<unsigned>(s.size()));
    Put32(s, 10, static_cast<unsigned>(offset));
    Put32(s, 14, 40);
    Put32(s, 18, static_cast<unsigned>(width));
    Put32(s, 22, static_cast<unsigned>(topDown ? -height : height));
    Put16(s, 26, 1);
    Put16(s, 28, static_cast<unsigned>(bits));
    Put32(s, 30, fields ? 3 : 0);
    Put32(s, 46, bits <= 8 ? static_cast<unsigned>(palette.size()) : 0);
    if (fields) {
        Put32(s, 54, 0xF800);
        Put32(s, 58, 0x07E0);
        Put32(s, 62, 0x001F);
    }
    for (std::size_t i = 0; bits <= 8 && i < palette.size(); ++i) {
        s[54 + 4 * i] = static_cast<char>(palette[i].b);
        s[55 + 4 * i] = static_cast<char>(palette[i].g);
        s[56 + 4 * i] = static_cast<char>(palette[i].r);
    }
    for (int y = 0; y < height; ++y) {
        std::size_t at = offset + row * static_cast<std::size_t>(topDown ? y : height - 1 - y);
        for (int x = 0; x < width; ++x) {
            if (bits <= 8) {
                unsigned v = static_cast<unsigned>(index(x, y));
                std::size_t bit = static_cast<std::size_t>(x) * bits;
                s[at + bit / 8] = static_cast<char>(static_cast<unsigned char>(s[at + bit / 8]) |
                                                    (v << (8 - bits - bit % 8)));
                continue;
            }
            Rgba p = img.at(x, y);
            if (bits == 16) {
                Put16(s, at + 2 * x, ((p.r >> 3) << 11) | ((p.g >> 2) << 5) | (p.b >> 3));
            } else {
                std::size_t q = at + static_cast<std::size_t>(x) * (bits / 8);
                s[q] = static_cast<char>(p.b);
                s[q + 1] = static_cast<char>(p.g);
                s[q + 2] = static_cast<char>(p.r);
            }
        }
    }
    return s;
}

// A run-length bitmap (compression 1 with 8 bits, 2 with 4 bits) as Windows
// Paint and many scanners write it: bottom-up rows, each coded as runs of
// one index, literal ("absolute") stretches of 3 and more, an end of line,
// and an end of bitmap; pixels of index `skip` (-1: none) are left out with
// delta escapes (and left to the background).
inline std::string RleBmp(int width, int height, int bits, const std::vector<Rgba>& palette,
                          const std::function<int(int, int)>& index, int skip = -1) {
    std::string pixels;
    auto put = [&](int v) { pixels.push_back(static_cast<char>(v)); };
    auto pack = [&](const std::vector<int>& v, std::size_t from, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (bits == 8) {
                put(v[from + i]);
            } else if (i % 2 == 0) {
                int hi = v[from + i];
                int lo = i + 1 < n ? v[from + i + 1] : 0;
                put((hi << 4) | lo);
            }
        }
    };
    for (int y = height - 1; y >= 0; --y) {
        std::vector<int> row(static_cast<std::size_t>(width));
        for (int x = 0; x < width; ++x) {
            row[static_cast<std::size_t>(x)] = index(x, y);
        }
        std::size_t x = 0;
        while (x < row.size()) {
            std::size_t run = 1;
            while (x + run < row.size() && row[x + run] == row[x] && run < 255) {
                ++run;
            }
            if (row[x] == skip) {
                put(0);  // delta: right by `run`, down by 0
                put(2);
                put(static_cast<int>(run));
                put(0);
            } else if (run >= 3 || x + run == row.size()) {
                if (bits == 8) {
                    put(static_cast<int>(run));
                    put(row[x]);
                } else {
                    put(static_cast<int>(run));
                    put((row[x] << 4) | row[x]);
                }
            } else {
                // A literal stretch up to the next run of three (or the end).
                std::size_t n = 0;
                while (x + n < row.size() && n < 255 && row[x + n] != skip &&
                       !(x + n + 2 < row.size() && row[x + n] == row[x + n + 1] &&
                         row[x + n] == row[x + n + 2])) {
                    ++n;
                }
                if (n < 3) {
                    for (std::size_t i = 0; i < n; ++i) {  // short: runs of one
                        put(1);
                        put(bits == 8 ? row[x + i] : (row[x + i] << 4));
                    }
                } else {
                    put(0);
                    put(static_cast<int>(n));
                    std::size_t before = pixels.size();
                    pack(row, x, n);
                    if ((pixels.size() - before) % 2 != 0) {
                        put(0);  // literals end on a 16-bit boundary
                    }
                }
                x += n;
                continue;
            }
            x += run;
        }
        put(0);
        put(y == 0 ? 1 : 0);  // end of line, or of the bitmap after the last
    }
    std::size_t table = palette.size() * 4;
    std::size_t offset = 54 + table;
    std::string s(offset, '\0');
    s[0] = 'B';
    s[1] = 'M';
    Put32(s, 10, static_cast<unsigned>(offset));
    Put32(s, 14, 40);
    Put32(s, 18, static_cast<unsigned>(width));
    Put32(s, 22, static_cast<unsigned>(height));
    Put16(s, 26, 1);
    Put16(s, 28, static_cast<unsigned>(bits));
    Put32(s, 30, bits == 8 ? 1 : 2);
    Put32(s, 34, static_cast<unsigned>(pixels.size()));
    Put32(s, 46, static_cast<unsigned>(palette.size()));
    for (std::size_t i = 0; i < palette.size(); ++i) {
        s[54 + 4 * i] = static_cast<char>(palette[i].b);
        s[55 + 4 * i] = static_cast<char>(palette[i].g);
        s[56 + 4 * i] = static_cast<char>(palette[i].r);
    }
    s += pixels;
    Put32(s, 2, static_cast<unsigned>(s.size()));
    return s;
}

}  // namespace thumbtest
