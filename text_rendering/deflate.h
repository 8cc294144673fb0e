// The atlas image writer's compressor: the zlib stream (RFC 1950, one deflate
// block of RFC 1951) that stb_image_write's stbi_zlib_compress makes, bit for
// bit, made many times faster; and the same stream made again from the last
// one where only the end of the data changed.
//
//   unsigned char *z = deflate_compress(data, len, &z_len, 8);  // free(z)
//   const unsigned char *s = deflate_resume(rows, n, 8, unchanged, &s_len);
//
// Internal to the library (png.cpp calls it); not installed. One thread at a
// time: the compressor's tables are kept from one call to the next, and grow
// only for a higher quality (or, at very high ones, longer data) than any
// before; deflate_resume also keeps its last stream and where its scan
// stopped.
#pragma once

#include <cstddef>

// The longest data deflate_resume keeps its stream for, to resume from: the
// scan's stops take 6 bytes per byte of data at most.
constexpr size_t DEFLATE_RESUME_MAX = (size_t)1 << 24;

// The zlib stream stbi_zlib_compress makes of data at quality (its
// compression level; below 5 counts as 5), in a new block to release with
// free(), its length in *out_len. Null only when memory runs out, or when the
// stream would be longer than *out_len can say (2^31 - 1 bytes). The tables
// are 128 KiB, and 64 KiB for each position a bucket can hold,
// min(2 x quality, max(data_len, 16)): 1 MiB more at the writer's quality 8,
// but too much to have at high qualities on long data, where stb's growing
// buckets still fit. Leaves the stream deflate_resume keeps as it is.
unsigned char *deflate_compress(const unsigned char *data, int data_len, int *out_len, int quality);

// The same stream of the n bytes of data, in a block of this module's, valid
// until the next deflate_resume call; its length in *len. The caller says
// that the first `unchanged` bytes of data are those of the data of the last
// deflate_resume call (0 when it does not know): when that call had the same
// n and quality, the stream is made again only from its last checkpoint far
// enough before byte `unchanged`, the bytes before it kept as they are.
// The stream, and what the resume needs, is kept for data of up to
// DEFLATE_RESUME_MAX bytes. Null when memory runs out; nothing is kept then.
const unsigned char *deflate_resume(const unsigned char *data, size_t n, int quality,
                                    size_t unchanged, size_t *len);
