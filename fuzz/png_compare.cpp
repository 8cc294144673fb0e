// Arbitrary images and byte strings through our PNG writer and libstb's own:
// the bytes must be the same. png_encode starts from the image it made before
// (the filters refilter only changed rows, the compressor rejoins the last
// stream after the changed bytes), so most inputs are sequences of edited
// images of one size; the kept state also carries from one input to the next.
//
// Byte 1 chooses the kind of input:
//   - with its sequence bit, an atlas as it fills: a first image, then up to
//     MAX_OPS edits of 8 bytes each, of the kinds an atlas meets (a cell
//     filled with the input's bytes, copied from elsewhere or cleared, a
//     single byte, a stretch xor-ed, the same image again), each encoded
//     after it unless its batch bit holds it for the next, so one encode may
//     see several changed places. With the large bit, rows of 1,500 to 3,000
//     bytes and 24 to 100 of them (36 KiB to 293 KiB), so that a change's
//     effects reach past the compressor's 32 KiB window; else 1 to 256 bytes
//     wide and 1 to 100 high, under it.
//     libstb encodes only the first image of a sequence, every
//     CHECK_EVERY-th after it and the last, to keep the run fast: in this
//     build (TR_CHECKS) the compressor itself compares every rejoined stream
//     with one it makes anew, so the images libstb skips are checked there
//     but for their row filters, whose kept rows the next compare sees.
//   - without it, the first cases: an image of the input's bytes with up to
//     7 stretches xor-ed, each encoded and compared; then the compressor
//     alone on the input at the quality given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "deflate.h"
#include "png.h"
#include "png_reference.h"

namespace {

// Byte 1's bits.
constexpr uint8_t LARGE_BIT = 0x80;
constexpr uint8_t SEQUENCE_BIT = 0x40;
// Byte 3's, in a sequence: the first image all zeros (an empty atlas), not
// the input's bytes.
constexpr uint8_t ZERO_START_BIT = 0x01;
// An edit's first byte: its kind in the low 3 bits; the batch bit holds the
// encode for the next edit.
constexpr uint8_t BATCH_BIT = 0x80;
constexpr size_t HEADER = 4;
constexpr size_t OP_SIZE = 8;
constexpr size_t MAX_OPS = 32;
constexpr int CHECK_EVERY = 4;

enum op_kind : uint8_t {
    FILL_CELL,   // a cell of the input's bytes, from a place given in the input
    FILL_CELL_2, // the same, so that cells are the commonest edit
    COPY_CELL,   // a cell copied from another place (perhaps overlapping)
    CLEAR_CELL,  // a cell set to zero
    FLAT_CELL,   // a cell of one value
    ONE_BYTE,    // a single byte set
    SAME_AGAIN,  // nothing changed
    XOR_STRETCH, // 1 to 64 bytes in a row xor-ed with a mask
};

struct image {
    std::vector<unsigned char> px;
    uint32_t w, h;
};

} // namespace

static bool same(unsigned char *a, int a_len, unsigned char *b, int b_len)
{
    bool ok = a != nullptr && b != nullptr && a_len == b_len && memcmp(a, b, (size_t)a_len) == 0;
    free(a);
    free(b);
    return ok;
}

static bool same_png(const std::vector<unsigned char> &image, uint32_t w, uint32_t h)
{
    int ours_len = 0, ref_len = 0;
    unsigned char *ours = png_encode(image.data(), w, h, &ours_len);
    unsigned char *ref = stbi_write_png_to_mem(image.data(), (int)w, (int)w, (int)h, 1, &ref_len);
    return same(ours, ours_len, ref, ref_len);
}

// Our encode alone: its bytes are checked inside the compressor (TR_CHECKS).
static bool encodes(const std::vector<unsigned char> &image, uint32_t w, uint32_t h)
{
    int len = 0;
    unsigned char *png = png_encode(image.data(), w, h, &len);
    free(png);
    return png != nullptr;
}

// A place from 0 to n - 1, spread by a 16-bit fraction.
static uint32_t spread(uint32_t fraction16, uint32_t n)
{
    return (uint32_t)(((uint64_t)fraction16 * n) >> 16);
}

// The cell of an edit: 5 to 40 wide, 1 to 48 high, at (x, y), cut at the
// image's edges.
struct cell {
    uint32_t x, y, w, h;
};

static cell cell_of(const uint8_t *op, const image &im)
{
    cell c;
    c.x = spread((uint32_t)op[1] << 8 | op[2], im.w);
    c.y = spread((uint32_t)op[3] << 8, im.h);
    c.w = 5 + op[4] % 36;
    c.h = 1 + op[5] % 48;
    if (c.w > im.w - c.x)
        c.w = im.w - c.x;
    if (c.h > im.h - c.y)
        c.h = im.h - c.y;
    return c;
}

// Applies one edit to the image; src and n are the input's bytes to fill from.
static void apply(const uint8_t *op, image &im, const uint8_t *src, size_t n)
{
    cell c = cell_of(op, im);
    size_t size = im.px.size();
    switch ((op_kind)(op[0] & 7)) {
    case FILL_CELL:
    case FILL_CELL_2: {
        size_t from = (size_t)op[6] << 8 | op[7];
        for (uint32_t r = 0; r < c.h; r++)
            for (uint32_t k = 0; k < c.w; k++)
                im.px[(size_t)(c.y + r) * im.w + c.x + k] = src[(from + (size_t)r * c.w + k) % n];
        break;
    }
    case COPY_CELL: {
        uint32_t sx = spread((uint32_t)op[6] << 8, im.w), sy = spread((uint32_t)op[7] << 8, im.h);
        uint32_t cw = c.w < im.w - sx ? c.w : im.w - sx, ch = c.h < im.h - sy ? c.h : im.h - sy;
        std::vector<unsigned char> copy((size_t)cw * ch);
        for (uint32_t r = 0; r < ch; r++)
            memcpy(&copy[(size_t)r * cw], &im.px[(size_t)(sy + r) * im.w + sx], cw);
        for (uint32_t r = 0; r < ch; r++)
            memcpy(&im.px[(size_t)(c.y + r) * im.w + c.x], &copy[(size_t)r * cw], cw);
        break;
    }
    case CLEAR_CELL:
    case FLAT_CELL: {
        unsigned char v = (op[0] & 7) == CLEAR_CELL ? 0 : op[6];
        for (uint32_t r = 0; r < c.h; r++)
            memset(&im.px[(size_t)(c.y + r) * im.w + c.x], v, c.w);
        break;
    }
    case ONE_BYTE: {
        size_t at = (size_t)(((uint64_t)((uint32_t)op[1] << 16 | op[2] << 8 | op[3]) * size) >> 24);
        im.px[at] = op[4];
        break;
    }
    case SAME_AGAIN:
        break;
    case XOR_STRETCH: {
        size_t at = (size_t)(((uint64_t)((uint32_t)op[1] << 16 | op[2] << 8 | op[3]) * size) >> 24);
        for (size_t k = at; k < size && k < at + 1 + (op[4] & 63); k++)
            im.px[k] ^= op[5];
        break;
    }
    }
}

// A sequence: the first image, then its edits, each encoded (unless held for
// the next) and compared with libstb's on every CHECK_EVERY-th image and the
// last.
static void run_sequence(const uint8_t *data, size_t size)
{
    const uint8_t *src = data + HEADER;
    size_t n = size - HEADER;
    image im;
    if (data[1] & LARGE_BIT) {
        im.w = 1500 + (uint32_t)data[0] * 1500 / 255;
        im.h = 24 + data[2] % 77;
    } else {
        im.w = 1 + (uint32_t)data[0];
        im.h = 1 + data[2] % 100;
    }
    im.px.assign((size_t)im.w * im.h, 0);
    if (!(data[3] & ZERO_START_BIT))
        for (size_t k = 0; k < im.px.size(); k++)
            im.px[k] = src[k % n];
    FUZZ_CHECK(same_png(im.px, im.w, im.h));

    size_t ops = n / OP_SIZE < MAX_OPS ? n / OP_SIZE : MAX_OPS;
    int encoded = 0;
    for (size_t e = 0; e < ops; e++) {
        const uint8_t *op = src + e * OP_SIZE;
        apply(op, im, src, n);
        if ((op[0] & BATCH_BIT) && e + 1 < ops)
            continue;
        bool last = e + 1 == ops;
        if (++encoded % CHECK_EVERY == 0 || last)
            FUZZ_CHECK(same_png(im.px, im.w, im.h));
        else
            FUZZ_CHECK(encodes(im.px, im.w, im.h));
    }
}

// The first cases: an image of the input's bytes, repeated to fill it so that
// long inputs are not needed to reach long matches, and up to 7 stretches
// xor-ed, each encoded again; then the compressor alone on the input.
static void run_stretches(const uint8_t *data, size_t size)
{
    // Width 1 to 256 and height 1 to 8, small enough for many runs a second
    // (the tests take the large images); a filter choice depends only on a
    // row and the one above it. With the large bit, an image of over 32 KiB,
    // 1,536 to 2,046 wide and 24 to 31 high, so that the stream is resumed
    // beyond the first window.
    bool large = (data[1] & LARGE_BIT) != 0;
    uint32_t w = large ? 1536 + 2 * (uint32_t)data[0] : 1 + (uint32_t)data[0];
    uint32_t h = (large ? 24 : 1) + (data[2] & 7);
    int edits = data[1] & 7;
    int quality = data[3] & 15;
    const uint8_t *px = data + HEADER;
    size_t n = size - HEADER;

    std::vector<unsigned char> image((size_t)w * h, 0);
    for (size_t k = 0; n > 0 && k < image.size(); k++)
        image[k] = px[k % n];
    FUZZ_CHECK(same_png(image, w, h));
    // Edit e: from the input's bytes 3e to 3e + 2 (read around), a stretch
    // of 1 to 64 bytes at a place spread over the whole image, each byte
    // xor-ed with the third (none when it is 0).
    for (int e = 0; e < edits && n > 0; e++) {
        uint32_t place = (uint32_t)px[(3 * e) % n] << 8 | px[(3 * e + 1) % n];
        unsigned char mask = px[(3 * e + 2) % n];
        size_t at = (size_t)(((uint64_t)place * image.size()) >> 16);
        for (size_t k = at; k < image.size() && k < at + 1 + (mask & 63); k++)
            image[k] ^= mask;
        FUZZ_CHECK(same_png(image, w, h));
    }

    // The compressor alone, on the input as it is, at the quality given;
    // then the last image once more, after it.
    std::vector<unsigned char> bytes(px, px + n);
    int ours_len = 0, ref_len = 0;
    unsigned char *ours = deflate_compress(bytes.data(), (int)n, &ours_len, quality);
    unsigned char *ref = stbi_zlib_compress(bytes.data(), (int)n, &ref_len, quality);
    FUZZ_CHECK(same(ours, ours_len, ref, ref_len));
    if (edits > 0)
        FUZZ_CHECK(same_png(image, w, h));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < HEADER)
        return 0;
    if (data[1] & SEQUENCE_BIT) {
        if (size > HEADER)
            run_sequence(data, size);
    } else {
        run_stretches(data, size);
    }
    return 0;
}
