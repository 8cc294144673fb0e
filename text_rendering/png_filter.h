// The atlas image writer's row filters (png.cpp calls them): each row of a
// single-channel image filtered as stb_image_write filters it, and for an
// image of the size of the last one, only what changed filtered again.
//
//   png_filter_image(pixels, w, h, 0, h, &rows, &changed, &count);
//
// Internal to the library; not installed. One thread at a time: the last
// image and its filtered rows are kept from one call to the next.
#pragma once

#include <cstddef>
#include <cstdint>

#include "deflate.h"

// The filtered rows of a width x height image of one 8-bit channel (rows top
// to bottom, width bytes apart): (width + 1) x height bytes at *rows, each
// row its filter byte and its bytes, as stbiw__encode_png_line makes them,
// valid until the next call. When the last call's image was of the same size,
// *changed and *count give the spans of those bytes that differ from the
// rows that call gave (none when nothing changed); else *changed is null.
// The caller may say that only rows first to end - 1 can differ from the
// last call's, which then must have been of the same pixels (the same
// block): only those are compared (0 and height: all of them). The checked
// build compares the others too, and aborts if they differ.
// The image is kept for the next call when it has pixels and its rows are
// few enough for the compressor to keep their stream (DEFLATE_RESUME_MAX):
// its pixels, and each row's filter sums (24 bytes a row, for an image at
// least 16 pixels wide). False when memory
// runs out; no image is kept then.
bool png_filter_image(const unsigned char *pixels, uint32_t width, uint32_t height, uint32_t first,
                      uint32_t end, const unsigned char **rows, const deflate_span **changed,
                      size_t *count);

// Forgets the kept image: the next call filters every row and gives no
// spans.
void png_filter_forget();
