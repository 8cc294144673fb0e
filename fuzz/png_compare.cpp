// Arbitrary images and byte strings through our PNG writer and libstb's own:
// the bytes must be the same. The first bytes give the image's size, the
// compression quality and how many edits follow; the rest are the pixels,
// repeated to fill the image so that long inputs are not needed to reach long
// matches. Each edit changes a stretch of the image (or nothing), which is
// encoded again: png_encode starts from the image it made before, so the
// edits reach what it carries from one call to the next.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "deflate.h"
#include "png.h"
#include "png_reference.h"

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    // Width 1 to 256 and height 1 to 8, small enough for many runs a second
    // (the tests take the large images); a filter choice depends only on a
    // row and the one above it. With the top bit of byte 1, an image of
    // over 32 KiB, 1,536 to 2,046 wide and 24 to 31 high, so that the
    // stream is resumed beyond the first window.
    bool large = (data[1] & 0x80) != 0;
    uint32_t w = large ? 1536 + 2 * (uint32_t)data[0] : 1 + (uint32_t)data[0];
    uint32_t h = (large ? 24 : 1) + (data[2] & 7);
    int edits = data[1] & 7;
    int quality = data[3] & 15;
    const uint8_t *px = data + 4;
    size_t n = size - 4;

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
    return 0;
}
