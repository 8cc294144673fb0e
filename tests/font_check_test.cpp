// Tests of the font check, through font_load and on its own: unusable files
// are refused, saying why, and freed; outlines that once aborted or stalled
// stb_truetype are drawn or given up, each glyph given up with its defect;
// each of the check's limits is met on both sides; tables that end the file
// short are read only inside it (ASan checks); and the packaged fonts that
// real users have load and draw as stb_truetype draws them.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

#include "cache.h"
#include "font.h"
#include "font_check.h"
#include "font_craft.h"
#include "font_expect.h"
#include "support.h"

namespace {

// Each test starts from a fresh process's font state (font_expect.h).
const bool fresh_state = fresh_font_state();

// ---------------------------------------------------------------- bad files

// Files refused as a whole, each with the line font_load prints on standard
// error after "font: PATH refused: ": the check and where.
struct bad_font {
    const char *name;
    bytes (*make)(const bytes &real);
    const char *line;
    int32_t size = 20; // the pixel height it is loaded at
};

// The real font with its box (head) this many line heights wide or tall,
// plus `over` units.
bytes box_of_line_heights(const bytes &real, bool wide, int heights, int over)
{
    table_entry hhea = find_table(real, "hhea");
    int line = (int16_t)get16(real, hhea.offset + 4) - (int16_t)get16(real, hhea.offset + 6);
    int side = heights * line + over;
    return wide ? with_font_box(real, -side / 2, -100, side - side / 2, 900)
                : with_font_box(real, 0, -side / 2, 600, side - side / 2);
}

// The real font with its head table last in the file and only its first
// `kept` bytes left.
bytes with_head_last(const bytes &real, uint32_t kept)
{
    return with_table_last(real, "head", find_table(real, "head").length - kept);
}

const bad_font bad_fonts[] = {
    {"Empty", [](const bytes &) { return bytes(); },
     "file shorter than the offset table (offset table)"},
    {"Text",
     [](const bytes &) {
         std::string s = "This is a text file, not a font.\nSecond line.\n";
         return bytes(s.begin(), s.end());
     },
     "not a TrueType file (offset table)"},
    {"Cut5", [](const bytes &r) { return truncated(r, 5); },
     "file shorter than the offset table (offset table)"},
    {"Cut12", [](const bytes &r) { return truncated(r, 12); },
     "table directory past the end of the file (table directory)"},
    {"Cut100", [](const bytes &r) { return truncated(r, 100); },
     "table directory past the end of the file (table directory)"},
    {"Cut1000", [](const bytes &r) { return truncated(r, 1000); },
     "table past the end of the file (GPOS)"},
    {"CutHalf", [](const bytes &r) { return truncated(r, r.size() / 2); },
     "table past the end of the file (glyf)"},
    // One byte short of the end of the last table (the file ends in padding).
    {"CutLastTable", [](const bytes &r) { return truncated(r, last_table_end(r) - 1); },
     "table past the end of the file (prep)"},
    {"CmapOffsetPastEnd",
     [](const bytes &r) {
         bytes d = r;
         put32(d, find_table(d, "cmap").entry + OTF_TABLE_RECORD_OFFSET, (uint32_t)d.size());
         return d;
     },
     "table past the end of the file (cmap)"},
    {"CmapLengthPastEnd",
     [](const bytes &r) {
         bytes d = r;
         table_entry t = find_table(d, "cmap");
         put32(d, t.entry + OTF_TABLE_RECORD_LENGTH, (uint32_t)d.size() - t.offset + 1);
         return d;
     },
     "table past the end of the file (cmap)"},
    {"HeadOffsetPastEnd",
     [](const bytes &r) {
         bytes d = r;
         put32(d, find_table(d, "head").entry + OTF_TABLE_RECORD_OFFSET, (uint32_t)d.size() - 10);
         return d;
     },
     "table past the end of the file (head)"},
    // Offset plus length wraps around 32 bits to a small number.
    {"HeadOffsetWraps",
     [](const bytes &r) {
         bytes d = r;
         put32(d, find_table(d, "head").entry + OTF_TABLE_RECORD_OFFSET, 0xFFFFFFF0u);
         return d;
     },
     "table past the end of the file (head)"},
    // Passes the directory check; stb_truetype then finds no cmap it reads.
    {"NoUsableCmap", [](const bytes &r) { return without_unicode_cmap(r); },
     "no Unicode character map (cmap)"},
    // No line height at all: nothing can be drawn at any scale.
    {"LineHeightZero", [](const bytes &r) { return line_height_zero(r); },
     "line height (ascent - descent) not positive (hhea)"},
    // The font box one unit over 8 line heights either way (the cell and so
    // the atlas are sized from it); at 8 it loads (FontCrafted).
    {"BoxOverEightLineHeightsWide",
     [](const bytes &r) { return box_of_line_heights(r, true, 8, 1); },
     "font box over 8 line heights (head)"},
    {"BoxOverEightLineHeightsTall",
     [](const bytes &r) { return box_of_line_heights(r, false, 8, 1); },
     "font box over 8 line heights (head)"},
    // head last in the file and cut inside indexToLocFormat, or just before
    // it: the field would be read past the table and the file.
    {"HeadCutTo53", [](const bytes &r) { return with_head_last(r, 53); }, "table too short (head)"},
    {"HeadCutTo50", [](const bytes &r) { return with_head_last(r, 50); }, "table too short (head)"},
    // A sound font at no size at all.
    {"PixelHeightZero", [](const bytes &r) { return r; }, "pixel height not positive (head)", 0},
};

// What font_load(a, path, size) prints on standard error; *result is what it
// returns.
std::string load_caught(font_atlas *a, const std::string &path, int32_t *result,
                        int32_t size = 20)
{
    return stderr_of([&] { *result = font_load(a, path.c_str(), size); });
}

TR_PRINT_CASE_NAME(bad_font)

class FontBadFile : public testing::TestWithParam<bad_font> {};

// Refused, saying why in one line, and freed.
TEST_P(FontBadFile, RefusedAndFreed)
{
    const bad_font &bad = GetParam();
    temp_dir dir;
    std::string path = dir.path + "/monospace.ttf";
    bytes data = bad.make(read_bytes(font_path));
    write_bytes(path, data);

    font_atlas *a = font_init();
    int32_t result = 0;
    EXPECT_EQ(load_caught(a, path, &result, bad.size),
              "font: " + path + " refused: " + bad.line + "\n");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(a->atlas, nullptr);
    EXPECT_EQ(a->file_size, (int32_t)data.size());
    EXPECT_EQ(font_free(a), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, FontBadFile, testing::ValuesIn(bad_fonts), case_name());

// ---------------------------------------------------------------- crafted fonts
//
// Outlines that once aborted the process inside stb_truetype, outlines the
// checks must keep from it because its work on them grows without bound
// (drawn empty, the font loads), and the limits themselves, each on a copy of
// the real font.

struct real_font {
    bytes data = read_bytes(font_path);
    stbtt_fontinfo info;
    real_font() { stbtt_InitFont(&info, data.data(), 0); }
    uint32_t glyph(uint32_t code) const { return (uint32_t)stbtt_FindGlyphIndex(&info, (int)code); }
    // A header box of the glyph's own.
    void box(uint32_t code, int *x0, int *y0, int *x1, int *y1) const
    {
        stbtt_GetGlyphBox(&info, (int)glyph(code), x0, y0, x1, y1);
    }
};

// n copies of one glyph, under that glyph's header box.
bytes copies_of(const real_font &f, uint32_t code, size_t n)
{
    int x0, y0, x1, y1;
    f.box(code, &x0, &y0, &x1, &y1);
    return composite_outline(std::vector<uint32_t>(n, f.glyph(code)), x0, y0, x1, y1);
}

// '#' made of `levels` nested composites of `fan` copies each, over 'A': the
// new levels take the glyphs of '0', '1', ... and '#' is the top one.
bytes nested(const real_font &f, int levels, size_t fan)
{
    std::map<uint32_t, bytes> out;
    uint32_t below = f.glyph('A');
    for (int l = 0; l < levels; l++) {
        uint32_t index = l + 1 == levels ? f.glyph('#') : f.glyph('0' + l);
        out[index] = composite_outline(std::vector<uint32_t>(fan, below), 0, 0, 1000, 1500);
        below = index;
    }
    return with_outlines(f.data, out);
}

// '#' a composite of one component, a unit square that replaces U+00E9,
// placed dx units to the right (word offsets): its right side lies at
// dx + 1.
bytes square_placed_at(const real_font &f, int dx)
{
    bytes square = contour_outline({{0, 0, true}, {1, 0, true}, {1, 1, true}, {0, 1, true}}, 0, 0,
                                   1, 1);
    bytes g = glyph_header(-1, dx, 0, dx + 1, 1);
    append16(g, (int)(OTF_ARG_1_AND_2_ARE_WORDS | OTF_ARGS_ARE_XY_VALUES));
    append16(g, (int)f.glyph(0xE9));
    append16(g, dx);
    append16(g, 0);
    return with_outlines(f.data, {{f.glyph(0xE9), square}, {f.glyph('#'), g}});
}

// '#' places '0' at its origin scaled by `scale` (F2DOT14), '0' places '1'
// 16,000 units to the left, and '1' is a 100-unit square 16,000 units to the
// right: '#' draws the square near the origin. stb_truetype gives each move
// and line the control point (0, 0), which '0' moves to (-16000, 0) and '#'
// scales twice over (by the scale and by the length of its column).
bytes control_point_scaled(const real_font &f, int scale)
{
    bytes square = contour_outline(
        {{16000, 0, true}, {16100, 0, true}, {16100, 100, true}, {16000, 100, true}}, 16000, 0,
        16100, 100);
    bytes moved = glyph_header(-1, 0, 0, 100, 100);
    append16(moved, (int)(OTF_ARG_1_AND_2_ARE_WORDS | OTF_ARGS_ARE_XY_VALUES));
    append16(moved, (int)f.glyph('1'));
    append16(moved, -16000);
    append16(moved, 0);
    bytes scaled = glyph_header(-1, 0, 0, 200, 200);
    append16(scaled, (int)(OTF_ARGS_ARE_XY_VALUES | OTF_WE_HAVE_A_SCALE));
    append16(scaled, (int)f.glyph('0'));
    scaled.push_back(0);
    scaled.push_back(0);
    append16(scaled, scale);
    return with_outlines(f.data,
                         {{f.glyph('1'), square}, {f.glyph('0'), moved}, {f.glyph('#'), scaled}});
}

// A contour of n points on a circle of the given radius, alternately on and
// off the curve: about n + 2 vertices for stb_truetype.
bytes circle(int n, int radius)
{
    std::vector<outline_point> points;
    for (int i = 0; i < n; i++) {
        double t = 6.283185307179586 * i / n;
        points.push_back({(int)(radius * cos(t)), (int)(radius * sin(t)), i % 2 == 0});
    }
    return contour_outline(points, -radius, -radius, radius, radius);
}

// '#' made of two copies of an n-point contour that replaces '0'.
bytes many_vertices(const real_font &f, int n)
{
    return with_outlines(f.data, {{f.glyph('0'), circle(n, 50)},
                                  {f.glyph('#'), composite_outline({f.glyph('0'), f.glyph('0')},
                                                                   -50, -50, 50, 50)}});
}

// '#' made of an n-point contour that replaces '0' and an (n + 1)-point one
// that replaces '1'.
bytes many_vertices_odd(const real_font &f, int n)
{
    return with_outlines(f.data, {{f.glyph('0'), circle(n, 50)},
                                  {f.glyph('1'), circle(n + 1, 50)},
                                  {f.glyph('#'), composite_outline({f.glyph('0'), f.glyph('1')},
                                                                   -50, -50, 50, 50)}});
}

// The glyphs of the first n of "#$%&()", which no composite of the font
// uses, made zigzags of 2,000 points across 32,000 units: far wider than
// the cell, so every scanline of every edge takes the clipping path.
bytes heavy_ascii(const real_font &f, uint32_t n)
{
    std::map<uint32_t, bytes> out;
    for (uint32_t i = 0; i < n; i++)
        out[f.glyph((uint32_t) "#$%&()"[i])] = zigzag(2000, 32000);
    return with_outlines(f.data, out);
}

// DejaVu Sans Mono under the font box (0, -4000)-(15000, 15000): a cell of
// 125 x 159 pixels at 20 pixels.
bytes big_cell(const real_font &f)
{
    return with_font_box(f.data, 0, -4000, 15000, 15000);
}

const craft_box big_box = {0, -4000, 15000, 15000};

// The glyphs of the first n of "#$%&()*+", which no composite of the font
// uses, made `points`-point columns from the bottom to the top of the big
// cell, inside it: each edge spans every scanline of the cell.
bytes columns(const real_font &f, uint32_t n, int points)
{
    std::map<uint32_t, bytes> out;
    for (uint32_t i = 0; i < n; i++)
        out[f.glyph((uint32_t) "#$%&()*+"[i])] =
            zigzag_column(points, 1000, 14000, -4000, 15000, big_box);
    return with_outlines(big_cell(f), out);
}

// The first `count` glyphs from index 1000 that no composite uses.
std::vector<uint32_t> unused_glyphs(const real_font &f, uint32_t count)
{
    std::vector<bytes> outlines = glyph_outlines(f.data);
    std::vector<bool> used(outlines.size());
    for (const bytes &o : outlines)
        for (uint32_t c : outline_components(o))
            used.at(c) = true;
    std::vector<uint32_t> out;
    for (uint32_t g = 1000; g < outlines.size() && out.size() < count; g++)
        if (!used[g])
            out.push_back(g);
    return out;
}

// The first `count` glyphs from index 1000 that no composite uses, made
// 65,000-point contours of 520 bytes each (each within every per-glyph limit).
bytes many_dense_glyphs(const real_font &f, uint32_t count)
{
    std::map<uint32_t, bytes> out;
    for (uint32_t g : unused_glyphs(f, count))
        out[g] = dense_points(65000);
    return with_outlines(f.data, out);
}

// '#' a composite of n components, each a glyph index past the font (which
// stb_truetype skips).
bytes components_past_the_font(const real_font &f, size_t n)
{
    uint32_t past = get16(f.data, find_table(f.data, "maxp").offset + 4);
    return with_outlines(f.data, {{f.glyph('#'), composite_outline(std::vector<uint32_t>(n, past),
                                                                   0, 0, 1000, 1500)}});
}

// The format 4 subtable of the real font, made the one looked up (the
// records that point at its format 12 one point at it instead); its offset
// in the file.
size_t format4_picked(bytes &d)
{
    table_entry cmap = find_table(d, "cmap");
    uint32_t records = get16(d, cmap.offset + OTF_CMAP_NUM_TABLES), format4 = 0;
    auto subtable_at = [&](uint32_t i) {
        return cmap.offset + OTF_CMAP_HEADER_SIZE + OTF_ENCODING_RECORD_SIZE * i +
               OTF_ENCODING_RECORD_SUBTABLE_OFFSET;
    };
    for (uint32_t i = 0; i < records; i++) {
        uint32_t sub = get32(d, subtable_at(i));
        if (get16(d, cmap.offset + sub) == 4)
            format4 = sub;
    }
    for (uint32_t i = 0; i < records; i++)
        if (get16(d, cmap.offset + get32(d, subtable_at(i))) == 12)
            put32(d, subtable_at(i), format4);
    return cmap.offset + format4;
}

// Where a format 4 subtable at `at` keeps the `array` entry of the segment
// holding code.
size_t segment_field(const bytes &d, size_t at, uint32_t code, otf_format4_array array)
{
    uint32_t segs = get16(d, at + OTF_FORMAT4_SEG_COUNT_X2) / 2;
    uint32_t i = 0;
    while (get16(d, at + otf_format4_entry(OTF_END_CODE, segs, i)) < code)
        i++;
    return at + otf_format4_entry(array, segs, i);
}

// The real font with its format 4 subtable the one looked up, and the `array`
// entry of the segment holding code set to value.
bytes with_segment_field(const real_font &f, uint32_t code, otf_format4_array array, int value)
{
    bytes d = f.data;
    size_t at = format4_picked(d);
    put16(d, segment_field(d, at, code, array), value);
    return d;
}

// The real font with the loca entry after glyph g moved back by `by` bytes:
// g's outline reads past where loca ends it (the glyph after g made empty).
bytes loca_short(const real_font &f, uint32_t g, uint32_t by)
{
    bytes d = with_outlines(f.data, {{g + 1, bytes()}});
    table_entry loca = find_table(d, "loca");
    put32(d, loca.offset + 4 * (g + 1), get32(d, loca.offset + 4 * (g + 1)) - by);
    return d;
}

// Every printable ASCII outline of the real font (and so the components of
// its accented letters) with each line and curve cut into `pieces` straight
// segments, as tracing programs make outlines.
bytes traced_ascii(const real_font &f, int pieces)
{
    std::vector<bytes> outlines = glyph_outlines(f.data);
    std::map<uint32_t, bytes> out;
    for (uint32_t code = 32; code <= 126; code++)
        out[f.glyph(code)] = traced_outline(outlines.at(f.glyph(code)), pieces);
    return with_outlines(f.data, out);
}

// The real font at a line height of 3,923 units (ascent 3,440, descent
// -483; the font box stays), where stb_truetype's flatness is 68.65 units.
bytes line_3923(const real_font &f)
{
    return with_line(f.data, 3440, -483);
}

// These codes' glyphs made `outline`.
bytes at_codes(const bytes &font, const real_font &f, const char *codes, const bytes &outline)
{
    std::map<uint32_t, bytes> out;
    for (const char *c = codes; *c != 0; c++)
        out[f.glyph((unsigned char)*c)] = outline;
    return with_outlines(font, out);
}

// 5,100 slanted edges of one contour wholly above the cell (between 1,600
// and 1,900 units, the glyph's box ending at 1,000): on the first scanline
// each edge's line, extrapolated down to the cell's top, lands outside the
// row, and every one walks the row on the clipping path.
bytes edges_above(int n)
{
    return zigzag_column(n, 0, 1200, 1600, 1900, {0, -400, 1200, 1000});
}

// 620 curves across 35,150 units at the 3,923-unit line height, each
// bulging to `control_y`; 10,888 also lifts them above the cell.
bytes flatness_curves(int control_y, int y)
{
    return curves_across(620, 17575, y, control_y, {0, -400, 1200, 1500});
}

struct crafted_font {
    const char *name;
    bytes (*make)(const real_font &f);
    // Why the check gives up the codes drawn empty; GLYPH_SOUND when it
    // passes them and the drawing gives them up (over its work budget, or
    // stb_truetype found the outline inconsistent).
    font_defect defect;
    // Codes drawn empty; every other fetched code must equal stb_truetype's
    // own rendering of it.
    std::vector<uint32_t> empty;
    // Codes fetched besides # A c o é.
    std::vector<uint32_t> also = {};
};

const crafted_font crafted_fonts[] = {
    // 'c' becomes 'o' under a header box cut off at the baseline: the outline
    // reaches far above the box the bitmap is sized from.
    {"CompositeBoxBelowOutline",
     [](const real_font &f) {
         int x0, y0, x1, y1;
         f.box('o', &x0, &y0, &x1, &y1);
         return with_outlines(f.data,
                              {{f.glyph('c'), composite_outline({f.glyph('o')}, x0, y0, x1, 0)}});
     },
     GLYPH_SOUND,
     {'c'}},
    // Only the 2-byte yMax of the composite U+00E9 is lowered.
    {"AccentHeaderCut",
     [](const real_font &f) {
         int x0, y0, x1, y1;
         f.box(0xE9, &x0, &y0, &x1, &y1);
         std::vector<bytes> outlines = glyph_outlines(f.data);
         bytes e = outlines.at(f.glyph(0xE9));
         put16(e, 8, 0);
         return with_outlines(f.data, {{f.glyph(0xE9), e}});
     },
     GLYPH_SOUND,
     {0xE9}},
    // U+00E9 keeps its box but has no contour: stb_truetype draws nothing
    // into the bitmap, which must not keep the glyph drawn before it.
    {"BoxWithoutContours",
     [](const real_font &f) {
         int x0, y0, x1, y1;
         f.box(0xE9, &x0, &y0, &x1, &y1);
         return with_outlines(f.data, {{f.glyph(0xE9), glyph_header(0, x0, y0, x1, y1)}});
     },
     GLYPH_SOUND,
     {}},
    // A 4-point quadratic contour inside its own header box.
    {"HashFourPointContour",
     [](const real_font &f) {
         return with_outlines(
             f.data,
             {{f.glyph('#'),
               contour_outline(
                   {{0, 256, true}, {-1, -32521, false}, {80, 208, false}, {-2279, -12289, false}},
                   -2279, -32521, 80, 256)}});
     },
     GLYPH_SOUND,
     {'#'}},
    // A line height of 2 units (box 1 unit either way): at 10 pixels a unit
    // every outline is thousands of pixels across, but only the 20 x 20
    // pixel cell is drawn, and the whole load takes 2.8 ms: it loads, and
    // every glyph draws as stb_truetype draws it.
    {"LineHeightTwoUnits",
     [](const real_font &f) { return line_height_two(f.data); },
     GLYPH_SOUND,
     {}},
    // Composite bombs: stb_truetype's time grows with the square of the count.
    // A composite over the limits is drawn empty; the rest of the font loads.
    {"Components256",
     [](const real_font &f) {
         return with_outlines(f.data, {{f.glyph('#'), copies_of(f, 'A', 256)}});
     },
     GLYPH_SOUND,
     {}},
    {"Components257",
     [](const real_font &f) {
         return with_outlines(f.data, {{f.glyph('#'), copies_of(f, 'A', 257)}});
     },
     GLYPH_COMPONENTS,
     {'#'}},
    // Components past the font are skipped by stb_truetype, but counted
    // against the limit as they are read: 257 are given up.
    {"ComponentsPastTheFont257",
     [](const real_font &f) { return components_past_the_font(f, 257); },
     GLYPH_COMPONENTS,
     {'#'}},
    {"Components16000",
     [](const real_font &f) {
         return with_outlines(f.data, {{f.glyph('#'), copies_of(f, 'A', 16000)}});
     },
     GLYPH_COMPONENTS,
     {'#'}},
    {"Components64000",
     [](const real_font &f) {
         return with_outlines(f.data, {{f.glyph('#'), copies_of(f, 'A', 64000)}});
     },
     GLYPH_COMPONENTS,
     {'#'}},
    // 16 levels of 3 expand to 3^16 copies; 4 levels of 3 are 120 components
    // (9 levels are one too many: '#' is drawn empty).
    {"Nested16Of3", [](const real_font &f) { return nested(f, 16, 3); }, GLYPH_TOO_DEEP, {'#'}},
    {"Nested4Of3", [](const real_font &f) { return nested(f, 4, 3); }, GLYPH_SOUND, {}},
    {"Nested8Of1", [](const real_font &f) { return nested(f, 8, 1); }, GLYPH_SOUND, {}},
    // The 8 levels under '#', at '7', are drawn on their own after '#'.
    {"Nested9Of1",
     [](const real_font &f) { return nested(f, 9, 1); },
     GLYPH_TOO_DEEP,
     {'#'},
     {'7'}},
    // A composite that contains itself: a cycle, found at once.
    {"CompositeContainsItself",
     [](const real_font &f) {
         return with_outlines(f.data, {{f.glyph('#'), composite_outline({f.glyph('#')}, 0, 0, 1000,
                                                                        1500)}});
     },
     GLYPH_CYCLE,
     {'#'}},
    // A point placed at 32,767 draws; at 32,768 stb_truetype's conversion to
    // 16 bits would wrap it.
    {"ComponentPointAt32767",
     [](const real_font &f) { return square_placed_at(f, 32766); },
     GLYPH_SOUND,
     {}},
    {"ComponentPointAt32768",
     [](const real_font &f) { return square_placed_at(f, 32767); },
     GLYPH_COORDINATES,
     {'#'}},
    // A control point moved by one level and scaled by the next: scaled by
    // 1.4 twice it lies at -31,360 and '#' draws; by 1.99 twice, at -63,361,
    // past 16 bits.
    {"ControlPointScaledTwiceBy140",
     [](const real_font &f) { return control_point_scaled(f, 0x599A); },
     GLYPH_SOUND,
     {}},
    {"ControlPointScaledTwiceBy199",
     [](const real_font &f) { return control_point_scaled(f, 0x7F5C); },
     GLYPH_COORDINATES,
     {'#'}},
    // Two copies of 8,192 vertices are 16,384, the most a composite may
    // expand to, and draw (their edge sort is counted as it goes, not
    // charged its worst case); of 8,192 and 8,193, 16,385, and of 8,193,
    // 16,386, drawn empty.
    {"Vertices16384", [](const real_font &f) { return many_vertices(f, 8190); }, GLYPH_SOUND, {}},
    {"Vertices16385",
     [](const real_font &f) { return many_vertices_odd(f, 8190); },
     GLYPH_VERTICES,
     {'#'}},
    {"Vertices16386",
     [](const real_font &f) { return many_vertices(f, 8191); },
     GLYPH_VERTICES,
     {'#'}},
    // Zigzags across 32,000 units in the real font's 12 x 24 pixel cell, once
    // within the limit on line segments and drawn. The estimate (about
    // 147 ms) charges each of their 48,000 segments the clipping path on
    // every row of the cell, while stb_truetype visits a segment above the
    // cell once and one below it never (about 3 ms): the bound is loose for
    // outlines far outside their cell, and such a glyph is drawn empty. The
    // font loads, with one of them or six.
    {"ZigzagWideOne", [](const real_font &f) { return heavy_ascii(f, 1); }, GLYPH_SOUND, {'#'}},
    {"ZigzagWideSix", [](const real_font &f) { return heavy_ascii(f, 6); }, GLYPH_SOUND, {'#'}},
    // The work of drawing, as the rasteriser does it. Each glyph is a column
    // of slanted edges spanning the 159 rows of the big cell. Inside the cell
    // a 62,000-point one costs about 90 ms, and to the left of it, where
    // every scanline of every edge takes the clipping path across the whole
    // row, about 9 s: both are given up within their budget (at most 1.8 ms
    // measured) and drawn empty, and the font loads. 250 points inside
    // (0.8 ms) are drawn; 1,000 (3.2 ms with the bound lifted, 8.2 million
    // units) and 1,400 (4.2 ms) are given up at 1.0 ms.
    {"ColumnInside62000",
     [](const real_font &f) { return columns(f, 1, 62000); },
     GLYPH_SOUND,
     {'#'}},
    {"ColumnClipped62000",
     [](const real_font &f) {
         std::map<uint32_t, bytes> out;
         for (uint32_t code : {'#', '%', '&', '@'})
             out[f.glyph(code)] = zigzag_column(62000, -20000, -10000, -4000, 15000, big_box);
         return with_outlines(big_cell(f), out);
     },
     GLYPH_SOUND,
     {'#'}},
    {"ColumnInside250", [](const real_font &f) { return columns(f, 1, 250); }, GLYPH_SOUND, {}},
    {"ColumnInside1000",
     [](const real_font &f) { return columns(f, 1, 1000); },
     GLYPH_SOUND,
     {'#'}},
    // 1,600 tall edges at 21.2 to 21.7 pixels in the real font's 21-pixel
    // cell (the glyph's box starts at 0): past its edge, each scanline of
    // each edge takes the clipping path across the row, and '#' is drawn
    // empty. The same edges at 10 pixels stay inside and draw.
    {"EdgesJustPastTheCell",
     [](const real_font &f) {
         return with_outlines(f.data, {{f.glyph('#'), zigzag_column(1600, 2530, 2590, -400, 1800,
                                                                    {0, -400, 2600, 1800})}});
     },
     GLYPH_SOUND,
     {'#'}},
    {"EdgesJustInsideTheCell",
     [](const real_font &f) {
         return with_outlines(f.data, {{f.glyph('#'), zigzag_column(1600, 1200, 1260, -400, 1800,
                                                                    {0, -400, 2600, 1800})}});
     },
     GLYPH_SOUND,
     {}},
    {"ColumnInside1400",
     [](const real_font &f) { return columns(f, 1, 1400); },
     GLYPH_SOUND,
     {'#'}},
    // Seven glyphs of 1,000 points in printable ASCII (the load draws them
    // all), each given up at its own budget, stay within the preload's
    // budget (a load of 14 ms); twenty do not (each 1.0 ms before it is given
    // up, 3.0 ms with the bound lifted): once the preload's budget is spent,
    // at the fifteenth, the printable ASCII left ('c' and 'o' among it) is
    // drawn empty rather than taking longer, and the font loads.
    {"PreloadSevenColumns",
     [](const real_font &f) { return columns(f, 7, 1000); },
     GLYPH_SOUND,
     {'#'}},
    {"PreloadTwentyColumns",
     [](const real_font &f) {
         bytes d = columns(f, 8, 1000);
         std::map<uint32_t, bytes> more;
         for (uint32_t code : {',', '<', '>', '[', ']', '^', '_', '{', '|', '}', '~', '\\'})
             more[f.glyph(code)] = zigzag_column(1000, 1000, 14000, -4000, 15000, big_box);
         return with_outlines(d, more);
     },
     GLYPH_SOUND,
     {'#', 'c', 'o'}},
    // The walk reads at most 2 points or component records per byte of glyf
    // (plus one glyph's worth); 200 glyphs of 65,000 points in 520 bytes each
    // would be 13 million. The glyphs it cannot afford to read are drawn
    // empty; those before them (all that the test fetches) draw.
    {"DensePoints1Glyph",
     [](const real_font &f) { return many_dense_glyphs(f, 1); },
     GLYPH_SOUND,
     {}},
    {"DensePoints200Glyphs",
     [](const real_font &f) { return many_dense_glyphs(f, 200); },
     GLYPH_SOUND,
     {}},
    // A 3,500-point staircase (under the limit estimated from its vertices,
    // over it by the bound from its box) at U+00E9, and '#' (an earlier
    // glyph) a composite of it: following '#' follows U+00E9 too, and both
    // draw.
    {"StaircaseFollowedAsComponent",
     [](const real_font &f) {
         return with_outlines(
             f.data, {{f.glyph(0xE9), staircase(3500, 0, 0, 1000, 1500)},
                      {f.glyph('#'), composite_outline({f.glyph(0xE9)}, 0, 0, 1000, 1500)}});
     },
     GLYPH_SOUND,
     {}},
    // Defects of one glyph or one codepoint: the font loads and the glyph
    // is drawn empty, without stb_truetype ever reading it (ASan checks).
    // The last segment [U+FFFF, U+FFFF] of old font editors, with glyph array
    // offset 0xFFFF, which points past the map: only that segment is skipped.
    {"CmapLastSegmentPastTheMap",
     [](const real_font &f) { return with_segment_field(f, 0xFFFF, OTF_ID_RANGE_OFFSET, 0xFFFF); },
     GLYPH_SOUND,
     {}},
    // U+00E9 maps to numGlyphs, one past the font's last glyph.
    {"CmapGlyphJustPastTheFont",
     [](const real_font &f) {
         int num_glyphs = f.info.numGlyphs;
         return with_segment_field(f, 0xE9, OTF_ID_DELTA, (num_glyphs - 0xE9) & 0xFFFF);
     },
     GLYPH_PAST_THE_FONT,
     {0xE9}},
    // U+00E9's segment maps to glyphs past the font's last.
    {"CmapGlyphPastTheFont",
     [](const real_font &f) { return with_segment_field(f, 0xE9, OTF_ID_DELTA, 0x8000); },
     GLYPH_PAST_THE_FONT,
     {0xE9}},
    // A contour of one point, off the curve: stb_truetype would read the
    // point after it.
    {"OnePointContourOffCurve",
     [](const real_font &f) {
         return with_outlines(
             f.data, {{f.glyph('#'), contour_outline({{100, 100, false}}, 0, 0, 200, 200)}});
     },
     GLYPH_OFF_CURVE_LAST_POINT,
     {'#'}},
    // Anchor-point placement (no ARGS_ARE_XY_VALUES), which stb_truetype
    // misreads.
    {"CompositeAnchorPoints",
     [](const real_font &f) {
         bytes g = composite_outline({f.glyph('A')}, 0, 0, 1000, 1500);
         put16(g, 10, 0x0000);
         return with_outlines(f.data, {{f.glyph('#'), g}});
     },
     GLYPH_ANCHOR_POINTS,
     {'#'}},
    // The font box at 8 line heights either way loads (a cell 160 pixels
    // wide or tall); one unit more is refused (FontBadFile).
    {"BoxEightLineHeightsWide",
     [](const real_font &f) { return box_of_line_heights(f.data, true, 8, 0); },
     GLYPH_SOUND,
     {}},
    {"BoxEightLineHeightsTall",
     [](const real_font &f) { return box_of_line_heights(f.data, false, 8, 0); },
     GLYPH_SOUND,
     {}},
    // An outline 8 bytes longer than loca gives, inside glyf: read as it is.
    {"OutlinePastItsLocaEnd",
     [](const real_font &f) { return loca_short(f, f.glyph('#'), 8); },
     GLYPH_SOUND,
     {}},
    // hmtx 2 bytes short: the last glyph's side bearing reads as 0.
    {"HmtxTwoBytesShort",
     [](const real_font &f) {
         bytes d = f.data;
         table_entry t = find_table(d, "hmtx");
         put32(d, t.entry + OTF_TABLE_RECORD_LENGTH, t.length - 2);
         return d;
     },
     GLYPH_SOUND,
     {}},
    // Work the former cost estimate missed, now counted where stb_truetype
    // does it (times are with the bound lifted, then as given up; the glyph
    // budget keeps each at about 1 to 2 ms). Edges wholly above the cell:
    // 5,100 draw (1.0 to 1.5 ms, within the budget); ten such glyphs in
    // printable ASCII load (14 ms).
    {"EdgesAboveTheCell",
     [](const real_font &f) {
         return with_outlines(f.data, {{f.glyph(0xE9), edges_above(5100)}});
     },
     GLYPH_SOUND,
     {}},
    {"TenEdgesAboveInAscii",
     [](const real_font &f) { return at_codes(f.data, f, "#$%&()*+,<", edges_above(5100)); },
     GLYPH_SOUND,
     {}},
    // Curves at stb_truetype's single-precision flatness boundary: 2.7 ms,
    // given up at 1.1 ms; lifted above the cell too, 1.8 ms, given up.
    {"CurvesAtTheFlatnessBoundary",
     [](const real_font &f) {
         return with_outlines(line_3923(f), {{f.glyph(0xE9), flatness_curves(8751, -37)}});
     },
     GLYPH_SOUND,
     {0xE9}},
    {"CurvesAtTheBoundaryAboveTheCell",
     [](const real_font &f) {
         return with_outlines(line_3923(f), {{f.glyph(0xE9), flatness_curves(10888, 2100)}});
     },
     GLYPH_SOUND,
     {0xE9}},
    // The edge sort's worst case: one contour going down, its closing edge
    // (the highest) last, which makes stb_truetype's quicksort quadratic.
    // 2,000 points (0.8 to 1.4 ms) draw; 8,000 (16 ms, 33 million units)
    // are given up at 0.6 ms; ten of them in printable ASCII load (6.5 ms).
    {"SortAdversary2000",
     [](const real_font &f) {
         return with_outlines(
             f.data, {{f.glyph(0xE9), descending_contour(2000, 200, 1000, 16000, -16000)}});
     },
     GLYPH_SOUND,
     {}},
    {"SortAdversary8000",
     [](const real_font &f) {
         return with_outlines(
             f.data, {{f.glyph(0xE9), descending_contour(8000, 200, 1000, 16000, -16000)}});
     },
     GLYPH_SOUND,
     {0xE9}},
    {"TenSortAdversariesInAscii",
     [](const real_font &f) {
         return at_codes(f.data, f, "#$%&()*+,<",
                         descending_contour(8000, 200, 1000, 16000, -16000));
     },
     GLYPH_SOUND,
     {'#'}},
    // Traced outlines: every line and curve of printable ASCII cut into 100
    // or 150 straight segments (up to 4,000 and 6,000 points a glyph) load
    // (12 and 24 ms) and draw as stb_truetype draws them; so do U+263A and
    // U+2603 cut into 6,300 and 7,192 points (0.6 to 0.9 ms each).
    {"TracedAscii100", [](const real_font &f) { return traced_ascii(f, 100); }, GLYPH_SOUND, {}},
    {"TracedAscii150", [](const real_font &f) { return traced_ascii(f, 150); }, GLYPH_SOUND, {}},
    {"TracedSmileAndSnowman",
     [](const real_font &f) {
         std::vector<bytes> outlines = glyph_outlines(f.data);
         return with_outlines(
             f.data, {{f.glyph(0x263A), traced_outline(outlines.at(f.glyph(0x263A)), 210)},
                      {f.glyph(0x2603), traced_outline(outlines.at(f.glyph(0x2603)), 31)}});
     },
     GLYPH_SOUND,
     {},
     {0x263A, 0x2603}},
};

TR_PRINT_CASE_NAME(crafted_font)

class FontCrafted : public testing::TestWithParam<crafted_font> {};

TEST_P(FontCrafted, LoadsAndDraws)
{
    const crafted_font &c = GetParam();
    real_font real;
    bytes data = c.make(real);
    temp_dir dir;
    std::string path = dir.path + "/crafted.ttf";
    write_bytes(path, data);

    // The check's own verdict on each code drawn empty.
    font_checked check;
    ASSERT_TRUE(font_check(data.data(), (int32_t)data.size(), 20, &check));
    for (uint32_t code : c.empty) {
        font_defect d =
            font_check_defect(&check, font_check_glyph_index(&check, data.data(), code));
        EXPECT_STREQ(font_defect_words(d), font_defect_words(c.defect)) << "code " << code;
    }
    font_check_free(&check);

    font_atlas *a = font_init();
    ASSERT_EQ(font_load(a, path.c_str(), 20), 0);
    // The preload drew all of printable ASCII; fetch the changed codes again
    // and a few others through the same font.
    reference_font ref(data, 20);
    std::vector<uint32_t> fetched = {0x23u, 0x41u, 0x63u, 0x6Fu, 0xE9u}; // # A c o é
    fetched.insert(fetched.end(), c.also.begin(), c.also.end());
    for (uint32_t code : fetched) {
        const font_glyph *g = font_get_glyph_texture(a, code, nullptr);
        ASSERT_NE(g, nullptr) << "code " << code;
        EXPECT_EQ(g->codepoint, code);
        EXPECT_LE(g->w, a->glyph_max_w);
        EXPECT_LE(g->h, a->glyph_max_h);
        bool empty = std::find(c.empty.begin(), c.empty.end(), code) != c.empty.end();
        if (empty) {
            EXPECT_EQ(g->w, 0u) << "code " << code << " should be drawn empty";
            EXPECT_EQ(g->h, 0u) << "code " << code << " should be drawn empty";
        } else {
            EXPECT_GT(g->w * g->h, 0u) << "code " << code << " was drawn empty";
            uint32_t slot = font_cell_slot(a, {g->u, g->v});
            expect_glyph(a, g, code, slot, ref.glyph(code));
        }
    }
    font_free(a);
}

INSTANTIATE_TEST_SUITE_P(Files, FontCrafted, testing::ValuesIn(crafted_fonts), case_name());
// A glyph given up over its budget is drawn empty with its advance, counted
// as such, and leaves nothing behind: the next glyph draws as stb_truetype
// draws it, and ASan finds no leak of what the abandoned draw allocated.
// With the budget lifted the same glyph draws as stb_truetype draws it, so
// it was the budget that gave it up. A glyph budget of 0 gives up every
// glyph; a preload budget of 0 every printable ASCII glyph, and the font
// still loads and draws the rest.
TEST(FontBudget, GivenUpGlyphIsEmptyAndTheBoundLiftedDrawsIt)
{
    real_font real;
    bytes data = with_outlines(
        real.data, {{real.glyph(0xE9), descending_contour(8000, 200, 1000, 16000, -16000)}});
    temp_dir dir;
    std::string path = dir.path + "/crafted.ttf";
    write_bytes(path, data);
    reference_font ref(data, 20);
    for (bool lifted : {false, true}) {
        font_set_work_budget(lifted ? INT64_MAX / 4 : FONT_GLYPH_WORK,
                             lifted ? INT64_MAX / 4 : FONT_PRELOAD_WORK);
        font_atlas *a = font_init();
        ASSERT_EQ(font_load(a, path.c_str(), 20), 0);
        font_stats before = font_get_stats(a);
        EXPECT_EQ(before.drawn, 95u);
        EXPECT_EQ(before.over_budget, 0u);
        const font_glyph *g = font_get_glyph_texture(a, 0xE9, nullptr);
        ASSERT_NE(g, nullptr);
        expected_glyph e = ref.glyph(0xE9);
        EXPECT_EQ(g->a, (uint32_t)e.a);
        font_stats after = font_get_stats(a);
        auto slot_of = [&](const font_glyph *x) {
            return font_cell_slot(a, {x->u, x->v});
        };
        if (lifted) {
            expect_glyph(a, g, 0xE9, slot_of(g), e);
            EXPECT_EQ(after.over_budget, 0u);
            EXPECT_GT(after.most_work, FONT_GLYPH_WORK);
        } else {
            EXPECT_EQ(g->w, 0u);
            EXPECT_EQ(g->h, 0u);
            EXPECT_EQ(after.over_budget, 1u);
            EXPECT_EQ(after.most_work, FONT_GLYPH_WORK);
        }
        const font_glyph *next = font_get_glyph_texture(a, 0xE8, nullptr);
        ASSERT_NE(next, nullptr);
        expect_glyph(a, next, 0xE8, slot_of(next), ref.glyph(0xE8));
        font_free(a);
    }
    font_set_work_budget(0, FONT_PRELOAD_WORK);
    font_atlas *a = font_init();
    ASSERT_EQ(font_load(a, path.c_str(), 20), 0);
    EXPECT_EQ(font_get_stats(a).drawn, 0u);
    EXPECT_GT(font_get_stats(a).over_budget, 90u);
    font_free(a);
    font_set_work_budget(FONT_GLYPH_WORK, 0);
    a = font_init();
    ASSERT_EQ(font_load(a, path.c_str(), 20), 0);
    EXPECT_EQ(font_get_stats(a).drawn, 0u);
    EXPECT_EQ(font_get_stats(a).over_budget, 95u);
    const font_glyph *g = font_get_glyph_texture(a, 0xE8, nullptr);
    ASSERT_NE(g, nullptr);
    expect_glyph(a, g, 0xE8, font_cell_slot(a, {g->u, g->v}), ref.glyph(0xE8));
    font_free(a);
    font_set_work_budget(FONT_GLYPH_WORK, FONT_PRELOAD_WORK);
}

// What font_load(a, path, 20) writes on standard output and on standard
// error, each caught in a file; *result is what it returns.
std::pair<std::string, std::string> load_outputs(font_atlas *a, const std::string &path,
                                                 int32_t *result)
{
    fflush(stdout);
    FILE *out = tmpfile();
    if (out == nullptr) {
        ADD_FAILURE() << "no temporary file";
        return {};
    }
    int saved = dup(1);
    dup2(fileno(out), 1);
    std::string err = load_caught(a, path, result);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    rewind(out);
    std::string text;
    for (int ch; (ch = fgetc(out)) != EOF;)
        text += (char)ch;
    fclose(out);
    return {text, err};
}

// A preload over its budget says so in one line on standard error, and
// nothing on standard output (where the renderer's trace goes). A glyph
// that stb_truetype finds inconsistent while the preload's budget is below a
// glyph's is not over the budget: FreeSerifBold's U+20EC outline at '#',
// the rest of printable ASCII empty, loads without the line.
TEST(FontBudget, PreloadOverItsBudgetIsOneLineOnStandardError)
{
    temp_dir dir;
    std::string path = dir.path + "/crafted.ttf";
    write_bytes(path, read_bytes(font_path));
    font_set_work_budget(FONT_GLYPH_WORK, 0);
    font_atlas *a = font_init();
    int32_t result = -1;
    std::pair<std::string, std::string> said = load_outputs(a, path, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(said.first, "");
    EXPECT_EQ(said.second, "font: " + path +
                               ": printable ASCII over its work budget, the rest of it drawn empty\n");
    font_free(a);

    const char *serif = "/usr/share/fonts/truetype/freefont/FreeSerifBold.ttf";
    if (access(serif, R_OK) != 0) {
        font_set_work_budget(FONT_GLYPH_WORK, FONT_PRELOAD_WORK);
        GTEST_SKIP() << serif << " is missing: install fonts-freefont-ttf (scripts/setup.sh)";
    }
    reference_font ref(read_bytes(serif), 20);
    std::vector<bytes> outlines = glyph_outlines(ref.data);
    std::map<uint32_t, bytes> crafted;
    for (uint32_t code = FONT_ASCII_FIRST; code <= FONT_ASCII_LAST; code++)
        crafted[(uint32_t)stbtt_FindGlyphIndex(&ref.info, (int)code)] = bytes();
    crafted[(uint32_t)stbtt_FindGlyphIndex(&ref.info, '#')] =
        outlines.at((size_t)stbtt_FindGlyphIndex(&ref.info, 0x20EC));
    write_bytes(path, with_outlines(ref.data, crafted));
    font_set_work_budget(FONT_GLYPH_WORK, FONT_GLYPH_WORK - 1);
    a = font_init();
    said = load_outputs(a, path, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(font_get_stats(a).inconsistent, 1u);
    EXPECT_EQ(font_get_stats(a).over_budget, 0u);
    EXPECT_EQ(said.first, "");
    EXPECT_EQ(said.second, "");
    font_free(a);
    font_set_work_budget(FONT_GLYPH_WORK, FONT_PRELOAD_WORK);
}

// Glyphs drawn on stb_truetype's plain path are charged their bounds, above
// their work; a preload must still end where the work counted glyph by
// glyph ends it. With the budgets lifted (no glyph leaves the preload a
// whole glyph's budget, so every one is counted) printable ASCII takes some
// work W in all: a preload budget of W draws every glyph, those whose bound
// fits on the plain path (their bounds charged: more work recorded than W),
// and one of W - 1 gives up the last. Twice: the real font, with a glyph
// budget of 100,000 units (above each glyph's work, and the bound of a few:
// '\'', ',', '-', '.'); and the real font with '~' made 900 points in the
// order that makes the sort quadratic, which takes more than all the bounds
// charged over the work before it, with a budget of a million: the preload
// counts what it owes only at '~', which it must then draw again within the
// counted budget.
TEST(FontBudget, PreloadEndsWhereItsCountedWorkEndsIt)
{
    real_font real;
    struct {
        const char *name;
        bytes font;
        int64_t glyph_work;
    } fonts[] = {
        {"real font", real.data, 100000},
        {"heavy ~",
         with_outlines(real.data,
                       {{real.glyph('~'), descending_contour(900, 200, 1000, 16000, -16000)}}),
         1000000},
    };
    temp_dir dir;
    std::string path = dir.path + "/font.ttf";
    for (const auto &f : fonts) {
        SCOPED_TRACE(f.name);
        write_bytes(path, f.font);
        font_set_work_budget(INT64_MAX / 4, INT64_MAX / 4);
        font_atlas *a = font_init();
        ASSERT_EQ(font_load(a, path.c_str(), 20), 0);
        font_stats counted = font_get_stats(a);
        font_free(a);
        ASSERT_EQ(counted.over_budget, 0u);
        ASSERT_GT(counted.drawn, 90u);
        ASSERT_LT(counted.most_work, f.glyph_work);
        ASSERT_GT(counted.total_work, f.glyph_work + 100000);
        struct {
            int64_t preload;
            uint32_t drawn, over_budget;
        } cases[] = {
            {counted.total_work, counted.drawn, 0},
            {counted.total_work - 1, counted.drawn - 1, 1},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE("preload budget " + std::to_string(c.preload));
            font_set_work_budget(f.glyph_work, c.preload);
            a = font_init();
            int32_t result = -1;
            std::string err = load_caught(a, path, &result);
            EXPECT_EQ(result, 0);
            font_stats s = font_get_stats(a);
            EXPECT_EQ(s.drawn, c.drawn);
            EXPECT_EQ(s.over_budget, c.over_budget);
            EXPECT_GT(s.total_work, counted.total_work); // some glyphs charged their bounds
            EXPECT_EQ(err.empty(), c.over_budget == 0) << err;
            font_free(a);
        }
    }
    font_set_work_budget(FONT_GLYPH_WORK, FONT_PRELOAD_WORK);
}

// The check's own codepoint lookup gives what stb_truetype's gives on a sound
// character map, for every codepoint and each format the real font has: its
// format 12 map, and its format 4 map made the one looked up.
TEST(FontCheck, LookupAgreesWithStbTruetypeOnSoundMaps)
{
    bytes format12 = read_bytes(font_path), format4 = format12;
    format4_picked(format4);
    for (const bytes *d : {&format12, &format4}) {
        font_checked c;
        ASSERT_TRUE(font_check(d->data(), (int32_t)d->size(), 20, &c));
        stbtt_fontinfo info;
        ASSERT_NE(stbtt_InitFont(&info, d->data(), 0), 0);
        uint32_t differ = 0, mapped = 0;
        for (uint32_t code = 0; code <= 0x10FFFF; code++) {
            uint32_t ours = font_check_glyph_index(&c, d->data(), code);
            differ += ours != (uint32_t)stbtt_FindGlyphIndex(&info, (int)code);
            mapped += ours != 0;
        }
        EXPECT_EQ(differ, 0u);
        EXPECT_GT(mapped, 3000u);
        EXPECT_EQ(c.char_map_format, d == &format4 ? 4u : 12u);
        font_check_free(&c);
    }
}

// The real font with subtable appended to its cmap table (which then runs
// to the end of the file) and made the one every encoding record points at.
bytes with_char_map(const bytes &font, const bytes &subtable)
{
    bytes d = font;
    while (d.size() % 4 != 0)
        d.push_back(0);
    table_entry cmap = find_table(d, "cmap");
    uint32_t sub = (uint32_t)(d.size() - cmap.offset);
    d.insert(d.end(), subtable.begin(), subtable.end());
    put32(d, cmap.entry + OTF_TABLE_RECORD_LENGTH, (uint32_t)(d.size() - cmap.offset));
    for (uint32_t i = 0; i < get16(d, cmap.offset + OTF_CMAP_NUM_TABLES); i++)
        put32(d,
              cmap.offset + OTF_CMAP_HEADER_SIZE + OTF_ENCODING_RECORD_SIZE * i +
                  OTF_ENCODING_RECORD_SUBTABLE_OFFSET,
              sub);
    return d;
}

void append32(bytes &d, uint32_t v)
{
    append16(d, (int)(v >> 16));
    append16(d, (int)(v & 0xFFFF));
}

// Format 0: 256 byte glyph indices.
bytes format0_map()
{
    bytes m;
    for (int v : {0, 262, 0})
        append16(m, v);
    for (uint32_t code = 0; code < 256; code++)
        m.push_back((unsigned char)(code * 7 % 251));
    return m;
}

// Format 6: 30 glyph indices from 'A' on, then bytes that are no entry of
// it (a lookup one past the run would read them).
bytes format6_map()
{
    bytes m;
    for (int v : {6, 10 + 2 * 30 + 4, 0, (int)'A', 30})
        append16(m, v);
    for (int i = 0; i < 30; i++)
        append16(m, 100 + 3 * i);
    append16(m, 7);
    append16(m, 9);
    return m;
}

// Format 13: three groups, each of its codes mapped to one glyph.
bytes format13_map()
{
    bytes m;
    append16(m, 13);
    append16(m, 0);
    append32(m, 16 + 3 * 12);
    append32(m, 0);
    append32(m, 3);
    for (uint32_t g : {0x20u, 0x7Eu, 5u, 0x400u, 0x4FFu, 77u, 0x1F600u, 0x1F64Fu, 300u})
        append32(m, g);
    return m;
}

// Format 12 of these groups (start, end, first glyph), numGroups as given.
bytes format12_groups(uint32_t claimed, std::initializer_list<uint32_t> groups)
{
    bytes m;
    append16(m, 12);
    append16(m, 0);
    append32(m, 16 + (uint32_t)groups.size() * 4);
    append32(m, 0);
    append32(m, claimed);
    for (uint32_t v : groups)
        append32(m, v);
    return m;
}

// Four groups out of order, numGroups 6: stb_truetype's search starts at
// group 3 and reaches 'A'-'Z' and group 3, never '0'-'9' nor 'a'-'z'. (A
// search over the 4 groups held would start at group 2, '0'-'9'.) No code
// takes it past the map: group 3 runs to the last code.
bytes format12_over_claiming_map()
{
    return format12_groups(6, {'a', 'z', 10, 'A', 'Z', 40, '0', '9', 70, 0x300, 0xFFFFFFFF, 1});
}

// One sound group, numGroups 2^31 + 1: negative for stb_truetype, which
// then maps nothing.
bytes format12_negative_count_map()
{
    return format12_groups(0x80000001u, {'A', 'Z', 10});
}

// Format 0 whose length field says 300 bytes, all inside the map:
// stb_truetype reads an index for each code below length - 6, past 255 too.
bytes format0_long_map()
{
    bytes m;
    for (int v : {0, 300, 0})
        append16(m, v);
    for (uint32_t code = 0; code < 294; code++)
        m.push_back((unsigned char)(code * 7 % 251 + 1));
    return m;
}

// Format 0 with bytes after its 256 indices, the first of them not 0: the
// code just past the length maps to glyph 0, as stb_truetype gives.
bytes format0_byte_after_map()
{
    bytes m = format0_map();
    for (int i = 0; i < 4; i++)
        m.push_back(9);
    return m;
}

// Format 4 of three segments, first and second as given (each mapping its
// codes to themselves) and the closing 0xFFFF, inside the map, with the
// search fields searchRange, entrySelector and rangeShift as given.
bytes format4_two_segments(int first_start, int first_end, int second_start, int second_end,
                           std::initializer_list<int> search)
{
    bytes m;
    for (int v : {4, 14 + 4 * 6 + 2, 0, 6})
        append16(m, v);
    for (int v : search)
        append16(m, v);
    for (int v : {first_end, second_end, 0xFFFF, 0, first_start, second_start, 0xFFFF, 0, 0, 1,
                  0, 0, 0})
        append16(m, v);
    return m;
}

// Segments 'A'-'Z' and 'a'-'z', sorted, but the search fields 0:
// stb_truetype's search starts from those fields and finds segment 0 only.
bytes format4_zero_search_map()
{
    return format4_two_segments('A', 'Z', 'a', 'z', {0, 0, 0});
}

// Sound search fields, but the ends out of order ('z' before 'Z'):
// stb_truetype's search, followed step by step, reaches 'A'-'Z' only for 'Z'
// and 'a'-'z' for no code of it, where a search of its own would find neither.
bytes format4_unsorted_map()
{
    return format4_two_segments('a', 'z', 'A', 'Z', {4, 1, 2});
}

// The real font's format 4 map, its segments found by a search of 7 steps,
// with only entrySelector set to 0xFFFF: stb_truetype's search takes all
// 65,535 steps, of which those after the range reaches 0 move nothing.
bytes format4_long_selector_map()
{
    bytes d = read_bytes(font_path);
    size_t at = format4_picked(d);
    bytes m(d.begin() + (long)at, d.begin() + (long)(at + get16(d, at + OTF_CMAP_SUBTABLE_LENGTH)));
    put16(m, OTF_FORMAT4_ENTRY_SELECTOR, 0xFFFF);
    return m;
}

struct char_map_case {
    const char *name;
    bytes (*map)();
    uint32_t format;
    uint32_t mapped;          // the codes stb_truetype maps to a glyph, up to last
    uint32_t last = 0x10FFFF; // the last code compared
};

TR_PRINT_CASE_NAME(char_map_case)

class FontCheckCharMap : public testing::TestWithParam<char_map_case> {};

// The check's own lookup gives what stb_truetype's gives for every codepoint
// on a crafted map of each format the real font lacks.
TEST_P(FontCheckCharMap, LookupAgreesWithStbTruetype)
{
    bytes d = with_char_map(read_bytes(font_path), GetParam().map());
    font_checked c;
    ASSERT_TRUE(font_check(d.data(), (int32_t)d.size(), 20, &c));
    EXPECT_EQ(c.char_map_format, GetParam().format);
    stbtt_fontinfo info;
    ASSERT_NE(stbtt_InitFont(&info, d.data(), 0), 0);
    uint32_t differ = 0, mapped = 0;
    for (uint32_t code = 0; code <= GetParam().last; code++) {
        uint32_t ours = font_check_glyph_index(&c, d.data(), code);
        differ += ours != (uint32_t)stbtt_FindGlyphIndex(&info, (int)code);
        mapped += ours != 0;
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(mapped, GetParam().mapped);
    font_check_free(&c);
}

INSTANTIATE_TEST_SUITE_P(Formats, FontCheckCharMap,
                         testing::Values(char_map_case{"Format0", format0_map, 0, 254},
                                         char_map_case{"Format6", format6_map, 6, 30},
                                         char_map_case{"Format13", format13_map, 13, 431},
                                         char_map_case{"Format0Long", format0_long_map, 0, 294},
                                         char_map_case{"Format0ByteAfter", format0_byte_after_map,
                                                       0, 254},
                                         char_map_case{"Format4ZeroSearch",
                                                       format4_zero_search_map, 4, 26},
                                         char_map_case{"Format4Unsorted", format4_unsorted_map,
                                                       4, 1},
                                         char_map_case{"Format12OverClaiming",
                                                       format12_over_claiming_map, 12, 26 + 256,
                                                       0x3FF},
                                         char_map_case{"Format12NegativeCount",
                                                       format12_negative_count_map, 12, 0, 0xFF},
                                         char_map_case{"Format4LongSelector",
                                                       format4_long_selector_map, 4, 1199,
                                                       0x7FF}),
                         case_name());

// A format 4 map whose cmap table ends just after segment k's idRangeOffset
// entry (k a segment of deltas only, not the last): the segments up to k
// are looked up as stb_truetype looks them up in the whole map, and the one
// after k, whose entries leave the table, maps nothing.
TEST(FontCheck, Format4SegmentsStopAtTheTableEnd)
{
    bytes whole = read_bytes(font_path);
    size_t at = format4_picked(whole);
    uint32_t segs = get16(whole, at + OTF_FORMAT4_SEG_COUNT_X2) / 2;
    auto entry = [&](otf_format4_array array, uint32_t seg) {
        return at + otf_format4_entry(array, segs, seg);
    };
    stbtt_fontinfo info;
    ASSERT_NE(stbtt_InitFont(&info, whole.data(), 0), 0);
    uint32_t k = segs / 2;
    while (k + 2 < segs && get16(whole, entry(OTF_ID_RANGE_OFFSET, k)) != 0)
        k++;
    ASSERT_LT(k + 2, segs);
    bytes d = whole;
    table_entry cmap = find_table(d, "cmap");
    put32(d, cmap.entry + OTF_TABLE_RECORD_LENGTH,
          (uint32_t)(entry(OTF_ID_RANGE_OFFSET, k) + 2 - cmap.offset));
    font_checked c;
    ASSERT_TRUE(font_check(d.data(), (int32_t)d.size(), 20, &c));
    uint32_t k_first = get16(d, entry(OTF_START_CODE, k)), k_last = get16(d, entry(OTF_END_CODE, k));
    uint32_t next_first = get16(d, entry(OTF_START_CODE, k + 1));
    for (uint32_t code : {k_first, k_last}) {
        EXPECT_EQ(font_check_glyph_index(&c, d.data(), code),
                  (uint32_t)stbtt_FindGlyphIndex(&info, (int)code))
            << "code " << code;
        EXPECT_NE(font_check_glyph_index(&c, d.data(), code), 0u) << "code " << code;
    }
    EXPECT_NE(stbtt_FindGlyphIndex(&info, (int)next_first), 0);
    EXPECT_EQ(font_check_glyph_index(&c, d.data(), next_first), 0u);
    font_check_free(&c);
}

// The file's bytes in a block of exactly their size, so that ASan catches a
// read one byte past the end of the file.
struct exact_copy {
    unsigned char *data;
    int32_t size;
    explicit exact_copy(const bytes &d)
        : data((unsigned char *)malloc(d.size())), size((int32_t)d.size())
    {
        if (!d.empty())
            memcpy(data, d.data(), d.size());
    }
    ~exact_copy() { free(data); }
};

// A refused check maps every code to glyph 0 and reads nothing of the file,
// however short (ASan): the lookup a refused load's atlas was once left with.
TEST(FontCheck, RefusedCheckMapsNoCode)
{
    for (const bytes &file : {bytes(), bytes(2, 0), bytes(5, 0xFF)}) {
        SCOPED_TRACE(std::to_string(file.size()) + " bytes");
        exact_copy d(file);
        font_checked c;
        ASSERT_FALSE(font_check(d.data, d.size, 20, &c));
        for (uint32_t code : {0u, 0x41u, 0xE9u, 0x10FFFFu})
            EXPECT_EQ(font_check_glyph_index(&c, d.data, code), 0u) << "code " << code;
        font_check_free(&c);
    }
}

// Maps that end the file (the cmap table last, in a block of the file's
// size) and say more than they hold: a format 4 map cut inside its header,
// a format 0 map whose length runs past the table, a format 12 map counting
// 3 groups where it holds 2 (codes past 'z' lead the search to the third).
// Every lookup stays inside the table (ASan) and maps only what the map
// holds.
TEST(FontCheck, CharMapsEndingTheFileReadOnlyTheirBytes)
{
    bytes format4, format0, format12;
    for (int v : {4, 10, 0, 6, 4})
        append16(format4, v);
    for (int v : {0, 300, 0})
        append16(format0, v);
    for (int i = 0; i < 100; i++)
        format0.push_back((unsigned char)(i % 250 + 1));
    append16(format12, 12);
    append16(format12, 0);
    for (uint32_t v : {16u + 2 * 12, 0u, 3u, 0x41u, 0x5Au, 10u, 0x61u, 0x7Au, 40u})
        append32(format12, v);
    struct {
        const char *name;
        const bytes &map;
        uint32_t mapped;
    } maps[] = {{"format 4", format4, 0}, {"format 0", format0, 100}, {"format 12", format12, 52}};
    for (const auto &m : maps) {
        SCOPED_TRACE(m.name);
        exact_copy d(with_char_map(read_bytes(font_path), m.map));
        font_checked c;
        ASSERT_TRUE(font_check(d.data, d.size, 20, &c));
        uint32_t mapped = 0;
        for (uint32_t code = 0; code <= 0x10FFFF; code++)
            mapped += font_check_glyph_index(&c, d.data, code) != 0;
        EXPECT_EQ(mapped, m.mapped);
        font_check_free(&c);
    }
}

// A last flag whose repeat count runs past the glyph's points: stb_truetype
// stops at the last point, and so does the check. On 65,535 points the
// repeat would run past the flags the check keeps (ASan); on a triangle
// whose coordinates end the file, the coordinates of the points that do not
// exist would lie past glyf. Both are sound, with glyf last in the file.
TEST(FontCheck, LastFlagRepeatingPastThePoints)
{
    real_font f;
    uint32_t last = (uint32_t)f.info.numGlyphs - 1;
    const unsigned char repeated = OTF_ON_CURVE_POINT | OTF_REPEAT_FLAG |
                                   OTF_X_IS_SAME_OR_POSITIVE_X_SHORT_VECTOR |
                                   OTF_Y_IS_SAME_OR_POSITIVE_Y_SHORT_VECTOR;
    bytes dense = glyph_header(1, 0, 0, 0, 0);
    append16(dense, 65534); // the end point: 65,535 points
    append16(dense, 0);     // no instructions
    for (int run = 0; run < 255; run++)
        dense.insert(dense.end(), {repeated, 255}); // 256 points each, 65,280 in all
    dense.insert(dense.end(), {repeated, 253});     // 254 more, to 65,534
    dense.insert(dense.end(), {repeated, 255});     // the last point and 255 more
    bytes triangle = contour_outline({{0, 0, true}, {500, 0, true}, {0, 500, true}}, 0, 0, 500, 500);
    size_t last_flag = OTF_GLYPH_HEADER_SIZE + 2 + 2 + 2;
    triangle[last_flag] |= OTF_REPEAT_FLAG;
    triangle.insert(triangle.begin() + (long)last_flag + 1, 200);
    for (const bytes *g : {&dense, &triangle}) {
        SCOPED_TRACE(g == &dense ? "65,535 points" : "triangle");
        exact_copy d(with_table_last(with_outlines(f.data, {{last, *g}}), "glyf", 0));
        font_checked c;
        ASSERT_TRUE(font_check(d.data, d.size, 20, &c));
        EXPECT_STREQ(font_defect_words(font_check_defect(&c, last)), font_defect_words(GLYPH_SOUND));
        font_check_free(&c);
    }
}

// loca one entry short and the last table of the file: the last glyph's
// outline end would be read past the file, so it is given up; the glyph
// before it, whose entries are both there, is checked as usual.
TEST(FontCheck, LocaEndingTheFileOneEntryShort)
{
    exact_copy d(with_table_last(with_outlines(read_bytes(font_path), {}), "loca", 4));
    font_checked c;
    ASSERT_TRUE(font_check(d.data, d.size, 20, &c));
    EXPECT_STREQ(font_defect_words(font_check_defect(&c, c.num_glyphs - 1)),
                 font_defect_words(GLYPH_LOCA_PAST_THE_TABLE));
    EXPECT_STREQ(font_defect_words(font_check_defect(&c, c.num_glyphs - 2)),
                 font_defect_words(GLYPH_SOUND));
    font_check_free(&c);
}

// hmtx two bytes short and the last table of the file: the last glyph's
// left side bearing, past the table and the file, reads as 0; every other
// glyph's metrics are read as stb_truetype reads them.
TEST(FontCheck, HmtxEndingTheFileTwoBytesShort)
{
    bytes real = read_bytes(font_path);
    exact_copy d(with_table_last(real, "hmtx", 2));
    stbtt_fontinfo info;
    ASSERT_NE(stbtt_InitFont(&info, real.data(), 0), 0);
    font_checked c;
    ASSERT_TRUE(font_check(d.data, d.size, 20, &c));
    uint32_t differ = 0;
    for (uint32_t g = 0; g < c.num_glyphs; g++) {
        int advance, lsb, ref_advance, ref_lsb;
        font_check_metrics(&c, d.data, g, &advance, &lsb);
        stbtt_GetGlyphHMetrics(&info, (int)g, &ref_advance, &ref_lsb);
        if (g + 1 == c.num_glyphs) {
            EXPECT_EQ(lsb, 0);
        }
        differ += advance != ref_advance || (g + 1 < c.num_glyphs && lsb != ref_lsb);
    }
    EXPECT_EQ(differ, 0u);
    font_check_free(&c);
}

// The outline reads of all glyphs checked stop at one per byte of glyf plus
// 65,536: glyphs of 65,000 points and one of the rest read exactly that
// many and are sound; a one-point glyph after them is given up.
TEST(FontCheck, OutlineReadsStopAtOnePerByteOfGlyf)
{
    real_font f;
    std::vector<uint32_t> glyphs = unused_glyphs(f, 12);
    ASSERT_EQ(glyphs.size(), 12u);
    uint32_t last = glyphs.back(), rest = glyphs[glyphs.size() - 2];
    // The glyf length depends on the rest's size and the rest on it: a few
    // rounds settle it.
    bytes d;
    uint32_t dense = 0, rest_points = 1;
    for (int round = 0; round < 8; round++) {
        std::map<uint32_t, bytes> out = {{rest, dense_points((int)rest_points)},
                                         {last, dense_points(1)}};
        for (uint32_t i = 0; i < dense; i++)
            out[glyphs[i]] = dense_points(65000);
        d = with_outlines(f.data, out);
        uint64_t reads = (uint64_t)find_table(d, "glyf").length + 65536;
        dense = (uint32_t)((reads - 1) / 65000);
        ASSERT_LE(dense, glyphs.size() - 2);
        uint32_t want = (uint32_t)(reads - 65000 * (uint64_t)dense);
        if (want == rest_points && round > 0)
            break;
        rest_points = want;
    }
    ASSERT_EQ((uint64_t)find_table(d, "glyf").length + 65536,
              65000 * (uint64_t)dense + rest_points);
    font_checked c;
    ASSERT_TRUE(font_check(d.data(), (int32_t)d.size(), 20, &c));
    for (uint32_t i = 0; i < dense; i++)
        EXPECT_STREQ(font_defect_words(font_check_defect(&c, glyphs[i])),
                     font_defect_words(GLYPH_SOUND));
    EXPECT_STREQ(font_defect_words(font_check_defect(&c, rest)), font_defect_words(GLYPH_SOUND));
    EXPECT_STREQ(font_defect_words(font_check_defect(&c, last)),
                 font_defect_words(GLYPH_READS_SPENT));
    font_check_free(&c);
}

// ---------------------------------------------------------------- packaged fonts

struct packaged_font {
    const char *name;
    const char *package;
    const char *path;
    uint32_t drawn_empty; // a code stb_truetype rasterises inconsistently, or 0
};

const packaged_font packaged_fonts[] = {
    // U+20EC once ended the process inside stb_truetype's rasteriser.
    {"FreeSerifBold", "fonts-freefont-ttf", "/usr/share/fonts/truetype/freefont/FreeSerifBold.ttf",
     0x20EC},
    {"FreeSerifBoldItalic", "fonts-freefont-ttf",
     "/usr/share/fonts/truetype/freefont/FreeSerifBoldItalic.ttf", 0x20EC},
    // Once refused: a stray point outside a glyph's header box.
    {"LiberationSans", "fonts-liberation2",
     "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf", 0},
    {"FreeMono", "fonts-freefont-ttf", "/usr/share/fonts/truetype/freefont/FreeMono.ttf", 0},
    {"FreeSans", "fonts-freefont-ttf", "/usr/share/fonts/truetype/freefont/FreeSans.ttf", 0},
    {"FreeMonoOblique", "fonts-freefont-ttf",
     "/usr/share/fonts/truetype/freefont/FreeMonoOblique.ttf", 0},
    {"FontAwesome", "fonts-font-awesome",
     "/usr/share/fonts/truetype/font-awesome/fontawesome-webfont.ttf", 0},
};

TR_PRINT_CASE_NAME(packaged_font)

class FontPackaged : public testing::TestWithParam<packaged_font> {};

// Loads, and the preloaded ASCII (glyph 0 where FontAwesome maps none) equals
// stb_truetype's own rendering, as does the first mapped codepoint from
// U+00A0 on; the inconsistent glyph is drawn empty, and the sound font loads
// after it in the same process.
TEST_P(FontPackaged, LoadsAndDraws)
{
    const packaged_font &f = GetParam();
    if (access(f.path, R_OK) != 0)
        GTEST_SKIP() << f.path << " is missing: install " << f.package << " (scripts/setup.sh)";
    reference_font ref(read_bytes(f.path), 20);
    font_atlas *a = font_init();
    ASSERT_EQ(font_load(a, f.path, 20), 0);
    std::vector<std::pair<uint32_t, uint32_t>> expected = preloaded();
    uint32_t other = 0xA0;
    while (stbtt_FindGlyphIndex(&ref.info, (int)other) == 0)
        other++;
    ASSERT_NE(font_get_glyph_texture(a, other, nullptr), nullptr);
    expected.push_back({other, 95});
    if (f.drawn_empty != 0) {
        ASSERT_NE(stbtt_FindGlyphIndex(&ref.info, (int)f.drawn_empty), 0);
        const font_glyph *g = font_get_glyph_texture(a, f.drawn_empty, nullptr);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->codepoint, f.drawn_empty);
        EXPECT_EQ(g->w, 0u);
        EXPECT_EQ(g->h, 0u);
        EXPECT_EQ(font_get_stats(a).inconsistent, 1u);
    }
    expect_atlas_holds(a, ref, expected);
    font_free(a);
    font_atlas *sound = font_init();
    EXPECT_EQ(font_load(sound, font_path.c_str(), 20), 0);
    font_free(sound);
}

INSTANTIATE_TEST_SUITE_P(Files, FontPackaged, testing::ValuesIn(packaged_fonts), case_name());

} // namespace
