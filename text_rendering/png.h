// Atlas image writer: a single-channel image as a PNG file whose bytes are
// exactly those stb_image_write makes at its defaults (compression level 8,
// filter chosen per row), made many times faster.
//
//   png_write("./atlas.png", pixels, width, height);  // atomically, or not at all
//   png_write_release();  // removes the spare file kept beside it (also at exit)
//
// The bytes are made here, by the steps stb_image_write takes: its choice of
// row filter, a compressor that follows its matching rule step for step
// (deflate.h), and its chunk layout, with zlib's crc32. libstb's writer stays
// the reference the tests compare them with.
#pragma once

#include <cstdint>

// One thread at a time: the compressor's tables and the filtered rows are
// kept from one call to the next, and grow only for a larger call than any
// before (a higher quality, a larger image). png_encode also keeps, for an
// image of up to 16 MiB of rows, a copy of the last one it made, its stream
// and where its scan stopped (blocks of about 8.5 bytes per pixel, 2.2 MB on
// the demo's atlas, of which far fewer pages are ever touched); the next image
// of the same size is filtered again only in the rows that changed (and
// those below them), and its stream resumed from shortly before the first
// filtered byte that changed. The bytes are the same as ever.

// The PNG file of a width x height image of one 8-bit grey channel, rows top
// to bottom and width bytes apart, in a new block to release with free(), its
// length in *len. Null when a side is over 2^31 - 1 or the image would take
// over a gigabyte (stb sizes its buffers in int), or memory runs out.
unsigned char *png_encode(const unsigned char *pixels, uint32_t width, uint32_t height, int *len);

// Writes the PNG of the image to path with atomic_file_write (atomic_file.h):
// a reader finds the previous image or the new one, never part of one, and
// keeps the one it opened for as long as it holds it. False, leaving the
// previous file, when the image cannot be made or any step of the file fails.
// The directory is the one path named at the first write (a later chdir does
// not move it), until a write names another path.
bool png_write(const char *path, const unsigned char *pixels, uint32_t width, uint32_t height);

// Removes the spare file png_write keeps beside the last path it wrote, if
// this process made it (atomic_file_release). Also done at exit.
void png_write_release();
