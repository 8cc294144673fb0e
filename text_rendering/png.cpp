// The atlas image writer, making the bytes stb_image_write makes, by its
// own steps: the row filters (png_filter.h), the compressor
// (deflate.h: stbi_zlib_compress's stream), then here the chunks and the
// file: the signature, IHDR, IDAT and IEND as stbi_write_png_to_mem lays them
// out (the PNG format: RFC 2083, and its second edition, ISO/IEC 15948), put
// at the path whole by atomic_file_write. Nothing is kept here from one call
// to the next: the filters keep theirs in png_filter.cpp, the compressor in
// deflate.cpp, the file step in atomic_file.cpp.
#include "png.h"

#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include "atomic_file.h"
#include "deflate.h"
#include "png_filter.h"


// ---------------------------------------------------------------------------
// The chunks and the file (2 of 2)
//
// The file stbi_write_png_to_mem lays out (the PNG format, RFC 2083): the
// signature, then the chunks IHDR (one 8-bit grey channel, deflate, filtered
// per row, not interlaced), IDAT (the whole stream at stb's writer quality)
// and IEND, each as its length, type, data and the CRC-32 of type and data
// (stbiw__wpcrc; zlib's crc32 here).

namespace {

constexpr size_t SIGNATURE_SIZE = 8;
constexpr size_t CHUNK_FRAME = 12; // a chunk's length, type and CRC
constexpr uint32_t IHDR_SIZE = 13; // IHDR's data
constexpr int WRITER_QUALITY = 8;  // stbi_write_png_compression_level's default

} // namespace

static unsigned char *put32(unsigned char *o, uint32_t v)
{
    o[0] = (unsigned char)(v >> 24);
    o[1] = (unsigned char)(v >> 16);
    o[2] = (unsigned char)(v >> 8);
    o[3] = (unsigned char)v;
    return o + 4;
}

// The chunk's checksum after its type and data (from start, len bytes).
static unsigned char *put_crc(unsigned char *o, const unsigned char *start)
{
    return put32(o, (uint32_t)crc32(0, start, (uInt)(o - start)));
}

// The PNG file around the zlib stream of zlen bytes: the signature, IHDR,
// IDAT and IEND (no data), in a new block; its length in *len.
static unsigned char *put_chunks(const unsigned char *stream, size_t zlen, uint32_t width,
                                 uint32_t height, int *len)
{
    unsigned char *png = (unsigned char *)malloc(SIGNATURE_SIZE + CHUNK_FRAME + IHDR_SIZE +
                                                 CHUNK_FRAME + zlen + CHUNK_FRAME);
    if (png == nullptr)
        return nullptr;
    static const unsigned char signature[SIGNATURE_SIZE] = {137, 80, 78, 71, 13, 10, 26, 10};
    memcpy(png, signature, SIGNATURE_SIZE);
    unsigned char *o = put32(png + SIGNATURE_SIZE, IHDR_SIZE);
    unsigned char *start = o;
    memcpy(o, "IHDR", 4);
    o = put32(put32(o + 4, width), height);
    *o++ = 8; // bits per sample
    *o++ = 0; // grey
    *o++ = 0; // deflate
    *o++ = 0; // filtered per row
    *o++ = 0; // not interlaced
    o = put_crc(o, start);
    memcpy(o + 8, stream, zlen); // after its length and type
    o = put32(o, (uint32_t)zlen);
    start = o;
    memcpy(o, "IDAT", 4);
    o = put_crc(o + 4 + zlen, start);
    o = put32(o, 0);
    start = o;
    memcpy(o, "IEND", 4);
    o = put_crc(o + 4, start);
    *len = (int)(o - png);
    return png;
}

unsigned char *png_encode(const unsigned char *pixels, uint32_t width, uint32_t height, int *len)
{
    return png_encode_rows(pixels, width, height, 0, height, len);
}

unsigned char *png_encode_rows(const unsigned char *pixels, uint32_t width, uint32_t height,
                               uint32_t first, uint32_t end, int *len)
{
    // The file's sizes are held in int, as stb_image_write holds them (and
    // PNG's own limit is 2^31 - 1); a gigabyte of rows keeps the stream's
    // bound in range.
    if (width > INT32_MAX || height > INT32_MAX || (uint64_t)(width + 1ull) * height > (1ull << 30))
        return nullptr;
    size_t n = (size_t)(width + 1) * height;
    // The stream is made from the last one, told which filtered bytes
    // changed, when the image is of the same size; anew otherwise.
    const unsigned char *rows = nullptr;
    const deflate_span *changed = nullptr;
    size_t count = 0, zlen = 0;
    const unsigned char *stream = nullptr;
    if (png_filter_image(pixels, width, height, first, end, &rows, &changed, &count))
        stream = deflate_resume(rows, n, WRITER_QUALITY, changed, count, &zlen);
    if (stream == nullptr) {
        png_filter_forget();
        return nullptr;
    }
    return put_chunks(stream, zlen, width, height, len);
}

bool png_write(const char *path, const unsigned char *pixels, uint32_t width, uint32_t height)
{
    return png_write_rows(path, pixels, width, height, 0, height);
}

bool png_write_rows(const char *path, const unsigned char *pixels, uint32_t width, uint32_t height,
                    uint32_t first, uint32_t end)
{
    int len = 0;
    unsigned char *png = png_encode_rows(pixels, width, height, first, end, &len);
    if (png == nullptr)
        return false;
    bool ok = atomic_file_write(path, png, (size_t)len);
    free(png);
    return ok;
}

void png_write_release()
{
    atomic_file_release();
}
