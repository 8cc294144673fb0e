// The atlas image writer's compressor: the zlib stream (RFC 1950, one deflate
// block of RFC 1951) that stb_image_write's stbi_zlib_compress makes, bit for
// bit, made many times faster; and the same stream made again from the last
// one where only some spans of the data changed, at the cost of the change.
//
//   unsigned char *z = deflate_compress(data, len, &z_len, 8);  // free(z)
//   const unsigned char *s = deflate_resume(rows, n, 8, changed, count, &s_len);
//
// Internal to the library (png.cpp calls it); not installed. One thread at a
// time: the compressor's tables are kept from one call to the next, and grow
// only for a higher quality (or, at very high ones, longer data) than any
// before; deflate_resume also keeps its last stream and where its scan
// stopped, and the Adler-32 of its data's parts.
#pragma once

#include <cstddef>

#include "deflate_span.h"

// The longest data deflate_resume keeps its stream for, to resume from: the
// record of the scan's stops takes up to 12 bytes per byte of data (of which
// only those of the stops it makes are ever touched), in each of two blocks.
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
// that the data differs from that of the last deflate_resume call only in
// the count spans at `changed` (in order, apart, none empty, inside the
// data), or passes null when it does not know. When that call had the same n
// and quality, the stream is made from the last one: its bits are kept up to
// the last stop clear of the first span, and from there on the scan follows
// the last one's stops wherever it can show they choose the same, copying
// their bits, and searches as stb does only elsewhere. The stream, and what
// that needs, is kept for data of up to DEFLATE_RESUME_MAX bytes. Spans that
// break those rules are taken as null (the checked build aborts on them).
// Null when n is over 2^31 - 1 or memory runs out; nothing is kept then.
const unsigned char *deflate_resume(const unsigned char *data, size_t n, int quality,
                                    const deflate_span *changed, size_t count, size_t *len);
