// The frame grab's FFmpeg side lives in a module of its own, beside the
// toolbelt library, that toolbelt opens on the first grab: a process that
// never grabs a frame never loads FFmpeg (about 150 libraries and 30 MB).
// This header is the contract between the two.
#pragma once

extern "C" {

// The module's file name; it is looked for only in the folder toolbelt
// itself was loaded from.
#define TABULO_FRAME_GRAB_MODULE "libtabulo-framegrab.so"
#define TABULO_FRAME_GRAB_ENTRY "tabulo_frame_grab_rgb"

// Decodes the picture of the video or audio file `path` (a regular file's
// name as its bytes) and scales it into `rgb`: `width` x `height` pixels,
// rows top-down, 3 bytes a pixel (red, green, blue), `width` * `height` * 3
// bytes that the caller owns. Returns 1 when `rgb` holds the picture, 0 when
// the file has none (nothing decoded within the time limit, no video and no
// cover, unreadable). Never throws.
typedef int (*TabuloFrameGrabRgb)(const char* path, int width, int height, unsigned char* rgb);
}
