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
// image of up to 16 MiB of rows, a copy of the last one it made, each row's
// filter sums, its stream and a record of each stop of its scan (blocks of
// up to 35 bytes per pixel, of which only the pages the image's stops and
// changes need are ever touched); the next image of the same size is
// filtered again only where it changed (and in the row below), and its
// stream made from the last one: taken as it was up to shortly before the
// first filtered byte that changed, and after that searched anew only near
// the changes, where it cannot be shown that the last stream's choices
// stand. The bytes are the same as ever.

// The PNG file of a width x height image of one 8-bit grey channel, rows top
// to bottom and width bytes apart, in a new block to release with free(), its
// length in *len. Null when a side is over 2^31 - 1 or the image would take
// over a gigabyte (stb sizes its buffers in int), or memory runs out.
unsigned char *png_encode(const unsigned char *pixels, uint32_t width, uint32_t height, int *len);

// The same, told that only rows first to end - 1 can differ from the image
// of the last call, which then must have been of the same pixels (the same
// block): the other rows are not compared. With any other pixels, or 0 and
// height, every row is. The word must be true: a row changed outside it
// leaves this image's bytes wrong, and the kept filter sums of the row below
// it too, so later images of this size may come out wrong as well (the
// checked build aborts instead).
unsigned char *png_encode_rows(const unsigned char *pixels, uint32_t width, uint32_t height,
                               uint32_t first, uint32_t end, int *len);

// Writes the PNG of the image to path with atomic_file_write (atomic_file.h):
// a reader finds the previous image or the new one, never part of one, and
// keeps the one it opened for as long as it holds it. False, leaving the
// previous file, when the image cannot be made or any step of the file fails.
// The directory is the one path named at the first write (a later chdir does
// not move it), until a write names another path.
bool png_write(const char *path, const unsigned char *pixels, uint32_t width, uint32_t height);

// png_write with png_encode_rows's word on the rows that can have changed.
bool png_write_rows(const char *path, const unsigned char *pixels, uint32_t width, uint32_t height,
                    uint32_t first, uint32_t end);

// Removes the spare file png_write keeps beside the last path it wrote, if
// this process made it (atomic_file_release). Also done at exit.
void png_write_release();
