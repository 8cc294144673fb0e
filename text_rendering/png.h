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

// Writes the PNG of the image to path, so that a reader finds the previous
// image or the new one, never part of one: the bytes are made first, then
// written whole over a spare file beside path, whose name and path's are then
// swapped (renameat2 RENAME_EXCHANGE). The spare thus keeps the previous
// image until the next write, and the blocks it is written over. The spare is
// named path.PID.N.tmp (N the first of 0 to 99 free), this process holds a
// flock on it, and it is removed at exit or by png_write_release; the first
// write to a path removes, or takes over, those left by processes that were
// killed. Where path is not a regular file, or the file system cannot swap
// names, the spare is renamed over it instead (a link or FIFO is replaced, a
// directory is not). A path whose spare name would be too long is not
// written. Returns false, leaving the previous file and no spare, when any
// step fails. The directory is the one path named at the first write. A
// reader that keeps the image open while two more are written may see it
// rewritten: the spare is the image of two writes before.
bool png_write(const char *path, const unsigned char *pixels, uint32_t width, uint32_t height);

// Removes the spare png_write keeps beside the last path it wrote, if this
// process made it. Also done at exit.
void png_write_release();
