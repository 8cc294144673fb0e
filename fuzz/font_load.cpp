// The font check (text_rendering/font_check.cpp) and font loading behind it,
// on mutations of the real font's offset table and table directory. The
// input is a patch:
//   byte 0       bit 0 set: truncate the file
//   bytes 1-3    the truncated length, little endian (at most the file's)
//   bytes 4-     overwrite the file from its first byte, up to the end of the
//                real font's table directory; any more are ignored
// The patched copy goes through the font check and stb_truetype as the atlas
// uses them (fuzz/font_direct.h: without the glyph cache, whose block per
// load would cost more than the rest): every read must stay within the
// file (ASan) and free of undefined behaviour (UBSan). The tables' contents
// are never patched here; font_glyphs mutates the glyph data.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "font_direct.h"
#include "fuzz_util.h"

static std::vector<unsigned char> font;
static size_t directory_end; // 12 + 16 * numTables of the real font

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    font = fuzz_read_file(fuzz_run_dir + "/monospace.ttf");
    if (font.size() < 12) {
        fprintf(stderr, "font too short\n");
        exit(1);
    }
    directory_end = 12 + 16 * (size_t)(font[4] << 8 | font[5]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0; // not a patch
    std::vector<unsigned char> file = font;
    size_t patch = size - 4 < directory_end ? size - 4 : directory_end;
    memcpy(file.data(), data + 4, patch);
    if (data[0] & 1) {
        size_t cut = (size_t)data[1] | (size_t)data[2] << 8 | (size_t)data[3] << 16;
        if (cut < file.size())
            file.resize(cut);
    }
    // A few of printable ASCII (the directory moves every glyph alike), then
    // codepoints that take other paths through the character map: Latin,
    // Greek, box drawing, the replacement character, outside the BMP, the
    // last codepoint and a value that is negative as an int.
    static const uint32_t codes[] = {' ',   '#',    'A',    'g',     '~',      0xE9,
                                     0x3A9, 0x2500, 0xFFFD, 0x1F600, 0x10FFFF, 0xFFFFFFFF};
    fuzz_draw_font(file, codes, std::size(codes));
    return 0;
}
