// utf8_decode on arbitrary bytes, cut at their first NUL and terminated by
// one, in a block that ends at that NUL so any read past it trips ASan.
// Every sequence is compared with a strict reference decoder.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_util.h"
#include "util.h"

// Length of the well-formed UTF-8 sequence at p using at most avail bytes,
// with its scalar value in *cp; 0 when the bytes do not start one.
static size_t well_formed(const unsigned char *p, size_t avail, uint32_t *cp)
{
    unsigned char b0 = p[0];
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    size_t n;
    uint32_t c;
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    if (b0 < 0xC2) {
        return 0; // continuation byte or overlong two-byte lead
    } else if (b0 < 0xE0) {
        n = 2;
        c = b0 & 0x1F;
    } else if (b0 < 0xF0) {
        n = 3;
        c = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0; // overlong
        if (b0 == 0xED)
            hi = 0x9F; // surrogates
    } else if (b0 < 0xF5) {
        n = 4;
        c = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90; // overlong
        if (b0 == 0xF4)
            hi = 0x8F; // above U+10FFFF
    } else {
        return 0;
    }
    if (avail < n)
        return 0;
    for (size_t i = 1; i < n; i++) {
        unsigned char b = p[i];
        if (i == 1 ? b < lo || b > hi : b < 0x80 || b > 0xBF)
            return 0;
        c = c << 6 | (b & 0x3F);
    }
    *cp = c;
    return n;
}

// Walks text to its NUL as the renderer does, each call bounded by bound(rest)
// where rest counts the bytes left including the NUL.
template <typename Bound> static void walk(const char *text, size_t len, Bound bound)
{
    size_t off = 0;
    for (;;) {
        FUZZ_CHECK(off <= len);
        const char *p = text + off;
        size_t limit = bound(len + 1 - off);
        uint32_t cp = 0xDEADBEEF;
        size_t ret = utf8_decode(p, limit, &cp);
        FUZZ_CHECK(ret >= 1 && ret <= 4 && ret <= limit);

        size_t avail = 0; // bytes before the NUL the decoder may use
        while (avail < 4 && avail < limit && p[avail] != '\0')
            avail++;
        if (avail == 0) {
            // Only the terminating NUL is left (limit is at least 1 here).
            FUZZ_CHECK(p[0] == '\0' && cp == 0 && ret == 1);
            return;
        }
        FUZZ_CHECK(ret <= avail); // never consumes the NUL or beyond
        FUZZ_CHECK(cp != 0);
        uint32_t expect = 0;
        size_t n = well_formed((const unsigned char *)p, avail, &expect);
        if (n > 0)
            FUZZ_CHECK(ret == n && cp == expect);
        else
            FUZZ_CHECK(cp == 0xFFFD);
        off += ret;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint32_t cp = 1;
    FUZZ_CHECK(utf8_decode(nullptr, SIZE_MAX, &cp) == 0 && cp == 0);
    cp = 1;
    FUZZ_CHECK(utf8_decode(nullptr, 4, &cp) == 0 && cp == 0);

    size_t len = strnlen((const char *)data, size);
    char *text = (char *)malloc(len + 1);
    memcpy(text, data, len);
    text[len] = '\0';

    walk(text, len, [](size_t) { return SIZE_MAX; });  // as the renderer calls it
    walk(text, len, [](size_t rest) { return rest; }); // the exact buffer length
    for (size_t cap = 1; cap <= 3; cap++)              // lengths that cut sequences short
        walk(text, len, [cap](size_t rest) { return rest < cap ? rest : cap; });
    free(text);
    return 0;
}
