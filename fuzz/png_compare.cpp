// Arbitrary images and byte strings through our PNG writer and libstb's own:
// the bytes must be the same. The first bytes give the image's size and the
// compression quality; the rest are the pixels, repeated to fill the image
// so that long inputs are not needed to reach long matches.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "png.h"
#include "png_reference.h"

static bool same(unsigned char *a, int a_len, unsigned char *b, int b_len)
{
    bool ok = a != nullptr && b != nullptr && a_len == b_len && memcmp(a, b, (size_t)a_len) == 0;
    free(a);
    free(b);
    return ok;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    // Width 1 to 256 and height 1 to 8, small enough for many runs a second
    // (the tests take the large images); a filter choice depends only on a
    // row and the one above it.
    uint32_t w = 1 + (uint32_t)data[0];
    uint32_t h = 1 + (data[2] & 7);
    int quality = data[3] & 15;
    const uint8_t *px = data + 4;
    size_t n = size - 4;

    std::vector<unsigned char> image((size_t)w * h, 0);
    for (size_t k = 0; n > 0 && k < image.size(); k++)
        image[k] = px[k % n];
    int ours_len = 0, ref_len = 0;
    unsigned char *ours = png_encode(image.data(), w, h, &ours_len);
    unsigned char *ref = stbi_write_png_to_mem(image.data(), (int)w, (int)w, (int)h, 1, &ref_len);
    FUZZ_CHECK(same(ours, ours_len, ref, ref_len));

    // The compressor alone, on the input as it is, at the quality given.
    std::vector<unsigned char> bytes(px, px + n);
    ours = png_zlib_compress(bytes.data(), (int)n, &ours_len, quality);
    ref = stbi_zlib_compress(bytes.data(), (int)n, &ref_len, quality);
    FUZZ_CHECK(same(ours, ours_len, ref, ref_len));
    return 0;
}
