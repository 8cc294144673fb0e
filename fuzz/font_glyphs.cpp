// The font check (text_rendering/font_check.cpp), font loading and glyph
// rasterisation behind it, on mutations of the real font's glyph data: its
// glyf, loca, cmap and hmtx tables. To keep each run short, the base font is
// the real one with every outline emptied except those the run draws (and
// their components). The input is a list of patches, each
//   byte 0       the table: 0 glyf, 1 loca, 2 cmap, 3 hmtx (modulo 4)
//   bytes 1-2    where, a 16-bit value v, little endian: in glyf, v & 0xFF
//                picks one of the outlines the run draws and the byte is
//                (v >> 8) modulo its length + 16 (the first 256 bytes of a
//                long outline, all of a short one and the 16 after it); in
//                the other tables, v / 65536 of the way through the table
//   byte 3       the patch length n
//   bytes 4-     n bytes written over the table from there, cut at its end
// The patched copy goes through the font check and stb_truetype as the atlas
// uses them (fuzz/font_direct.h, without the glyph cache): printable ASCII
// and a few codepoints outside it must stay within the file's bytes (ASan,
// stb_truetype included) and free of undefined behaviour (UBSan).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <stb_truetype.h>

#include "font_craft.h"
#include "font_direct.h"
#include "fuzz_util.h"

namespace {

struct table {
    uint32_t offset, length;
};

std::vector<unsigned char> font;
table tables[4]; // glyf, loca, cmap, hmtx
// Where in glyf the outlines of the codepoints the run draws start, and
// their lengths.
std::vector<table> outlines;
// Where each glyph's outline starts in glyf, and whether it is a composite,
// in the unpatched font.
std::vector<uint32_t> outline_start;
std::vector<bool> composite;
// What the current input patched: loca at all, and glyf below this offset.
bool loca_patched;
uint32_t glyf_patched_end;

// stb_truetype reads a simple glyph from its start onwards, and a composite
// also its components: a simple glyph whose loca entries and bytes from its
// start on are unpatched draws as in the unpatched font, which
// LLVMFuzzerInitialize drew.
bool must_draw(uint32_t glyph)
{
    return loca_patched || glyph >= outline_start.size() || composite[glyph] ||
           glyf_patched_end > outline_start[glyph];
}

// Printable ASCII is drawn by font_load; these take other paths through the
// character map: Latin, Greek, box drawing, the replacement character,
// outside the BMP, the last codepoint and a value that is negative as an int.
const uint32_t extra_codes[] = {0xE9, 0x3A9, 0x2500, 0xFFFD, 0x1F600, 0x10FFFF, 0xFFFFFFFF};

uint32_t be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

table find(const char *tag)
{
    uint32_t n = (uint32_t)font[4] << 8 | font[5];
    for (uint32_t i = 0; i < n; i++) {
        const unsigned char *e = font.data() + 12 + 16 * i;
        if (memcmp(e, tag, 4) == 0)
            return {be32(e + 8), be32(e + 12)};
    }
    fprintf(stderr, "the font has no %s table\n", tag);
    exit(1);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    font = fuzz_read_file(fuzz_run_dir + "/monospace.ttf");
    stbtt_fontinfo info;
    if (font.size() < 12 || stbtt_InitFont(&info, font.data(), 0) == 0) {
        fprintf(stderr, "the font does not load\n");
        exit(1);
    }
    std::vector<uint32_t> codes, glyphs;
    for (uint32_t c = 32; c <= 126; c++)
        codes.push_back(c);
    codes.insert(codes.end(), std::begin(extra_codes), std::end(extra_codes));
    for (uint32_t c : codes)
        glyphs.push_back((uint32_t)stbtt_FindGlyphIndex(&info, (int)c));
    glyphs.push_back(0); // drawn for codes the font lacks
    font = keep_only(font, glyphs);
    if (stbtt_InitFont(&info, font.data(), 0) == 0) {
        fprintf(stderr, "the reduced font does not load\n");
        exit(1);
    }
    const char *tags[4] = {"glyf", "loca", "cmap", "hmtx"};
    for (int t = 0; t < 4; t++)
        tables[t] = find(tags[t]);
    // The outline of glyph g spans loca[g] to loca[g + 1] (long or short
    // offsets as head says).
    bool long_loca = font[find("head").offset + 51] == 1;
    auto loca = [&](uint32_t g) {
        const unsigned char *p = font.data() + tables[1].offset;
        return long_loca ? be32(p + 4 * g) : 2 * ((uint32_t)p[2 * g] << 8 | p[2 * g + 1]);
    };
    for (uint32_t c : codes) {
        uint32_t g = (uint32_t)stbtt_FindGlyphIndex(&info, (int)c);
        if (loca(g + 1) > loca(g))
            outlines.push_back({loca(g), loca(g + 1) - loca(g)});
    }
    for (uint32_t g = 0; g < (uint32_t)info.numGlyphs; g++) {
        outline_start.push_back(loca(g));
        const unsigned char *o = font.data() + tables[0].offset + loca(g);
        composite.push_back(loca(g + 1) > loca(g) && (o[0] & 0x80) != 0);
    }
    if (!fuzz_draw_font(font, codes.data(), codes.size())) {
        fprintf(stderr, "the reduced font is refused\n");
        exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<unsigned char> file = font;
    loca_patched = false;
    glyf_patched_end = 0;
    for (size_t pos = 0; pos + 4 <= size;) {
        const table &t = tables[data[pos] % 4];
        uint32_t where = (uint32_t)data[pos + 1] | (uint32_t)data[pos + 2] << 8;
        size_t n = data[pos + 3];
        pos += 4;
        n = n < size - pos ? n : size - pos;
        uint32_t at;
        if (data[pos - 4] % 4 == 0) {
            const table &o = outlines[(where & 0xFF) % outlines.size()];
            at = o.offset + (where >> 8) % (o.length + 16);
        } else {
            at = (uint32_t)((uint64_t)where * t.length >> 16);
        }
        for (size_t i = 0; i < n && at + i < t.length; i++) {
            file[t.offset + at + i] = data[pos + i];
            loca_patched = loca_patched || &t == &tables[1];
            if (&t == &tables[0] && at + i + 1 > glyf_patched_end)
                glyf_patched_end = (uint32_t)(at + i + 1);
        }
        pos += n;
    }
    static std::vector<uint32_t> codes;
    if (codes.empty()) {
        for (uint32_t c = 32; c <= 126; c++)
            codes.push_back(c);
        codes.insert(codes.end(), std::begin(extra_codes), std::end(extra_codes));
    }
    fuzz_draw_font(file, codes.data(), codes.size(), must_draw);
    return 0;
}
