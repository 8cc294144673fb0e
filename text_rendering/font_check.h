// Font check: whether stb_truetype may read a TrueType file, and which of its
// glyphs it may draw.
//
//   font_checked c;
//   if (!font_check(data, size, 20, &c)) ...;    // c.check, c.where say why
//   uint32_t g = font_check_glyph_index(&c, data, code);
//   if (font_check_drawable(&c, g)) ...;          // then stb_truetype draws g
//   font_check_defect(&c, g);                     // or why it may not
//   font_check_free(&c);
//
// stb_truetype trusts every offset, length and count it reads. So before a
// file is handed to it, this checks what it reads for the calls the font
// atlas makes; the time it takes over an outline is bounded where it works,
// inside its loops (font_stb.h). Refused as a whole (nothing of it can be
// drawn) is a file whose
// - offset table or table directory leaves the file, or whose version is
//   neither 0x00010000 nor "true";
// - head, hhea, maxp, hmtx, cmap, loca or glyf is missing (or at offset 0,
//   which stb_truetype takes for missing) or shorter than the fields read
//   from it;
// - maxp counts no glyphs, or head's loca format is neither 0 nor 1;
// - line height (ascent - descent) is not positive, or whose font box is
//   empty or more than 8 line heights either way (the box sizes the atlas);
// - character map has no Unicode subtable, or its encoding records or that
//   subtable (the last one, as stb_truetype picks it) leave the cmap table,
//   or that subtable is of a format it does not read.
// A pixel_height that is not positive is refused too. The work of drawing is
// not the check's: the font atlas bounds it (font.h), and a file whose
// printable ASCII takes more than its budget still loads.
// Everything else is per glyph, checked when the glyph is first asked about
// (font_check_drawable), and a glyph that fails draws empty without
// stb_truetype ever seeing it:
// - its loca entries and its outline lie inside loca and glyf, and the
//   outline reads as stb_truetype reads it: no contour starting on the last
//   point off the curve (stb_truetype then reads past its array), composites
//   with x/y offsets (it misreads anchor points), no cycles, transformed
//   points and control points within 16 bits at every level;
// - composites within 256 components, 8 levels and 16,384 expanded vertices,
//   since stb_truetype recurses and copies vertices once per component;
// - the points and component records read for all glyphs asked about stay
//   within one per byte of glyf (plus 65,536): the walk stays linear in the
//   file's size, and a glyph it cannot afford to read is not drawn.
// Codepoints are looked up here, not by stb_truetype: a format 4 segment
// whose glyph array leaves the character map is skipped (its codes map to no
// glyph), and a code mapped to a glyph index past the font's draws empty.
// Horizontal metrics outside hmtx read as 0.
#pragma once

#include <cstdint>

// Why a glyph is not drawn: its code, then its words (as the font corpus
// prints them). The limits are those of font_check.cpp.
#define FONT_GLYPH_DEFECTS(X)                                                                      \
    X(GLYPH_SOUND, "sound")                                                                        \
    X(GLYPH_FONT_REFUSED, "font refused")                                                          \
    X(GLYPH_PAST_THE_FONT, "glyph index past the font")                                            \
    X(GLYPH_LOCA_PAST_THE_TABLE, "loca entries past the table")                                    \
    X(GLYPH_OUTSIDE_GLYF, "outline outside glyf")                                                  \
    X(GLYPH_POINTS_PAST_GLYF, "header, flags or coordinates past glyf")                            \
    X(GLYPH_END_POINT_PAST_THE_ARRAY, "contour end read past the end points")                      \
    X(GLYPH_OFF_CURVE_LAST_POINT, "contour starts on the last point, off the curve")               \
    X(GLYPH_COMPONENT_PAST_GLYF, "component record past glyf")                                     \
    X(GLYPH_ANCHOR_POINTS, "component placed by anchor points")                                    \
    X(GLYPH_CYCLE, "composite contains itself")                                                    \
    X(GLYPH_TOO_DEEP, "composite over 8 levels")                                                   \
    X(GLYPH_COMPONENTS, "composite over 256 components")                                           \
    X(GLYPH_VERTICES, "composite over 16,384 vertices")                                            \
    X(GLYPH_COORDINATES, "placed point past 16 bits")                                              \
    X(GLYPH_READS_SPENT, "the font's outline reads spent")

enum font_defect : unsigned char {
#define FONT_GLYPH_DEFECT_CODE(code, words) code,
    FONT_GLYPH_DEFECTS(FONT_GLYPH_DEFECT_CODE)
#undef FONT_GLYPH_DEFECT_CODE
        FONT_GLYPH_DEFECT_COUNT
};

// The words of a defect code, "?" for a value outside the list.
const char *font_defect_words(int defect);

// What the check found. On refusal, check names the check that failed and
// where says where (a table); walk is null.
struct font_checked {
    const char *check;
    char where[32];
    uint32_t num_glyphs;
    void *walk; // each glyph's state, checked when first asked about
    // The character map subtable looked up: its offset in the file, the bytes
    // of the cmap table from there on, and its format.
    uint32_t char_map, char_map_len, char_map_format;
    uint32_t hmtx, hmtx_len, long_metrics;
};

// True when data[0, size) may be given to stbtt_InitFont and the font's
// glyphs drawn as font_check_drawable says, at pixel_height. data must stay
// in place until font_check_free.
bool font_check(const unsigned char *data, int32_t size, int32_t pixel_height, font_checked *out);

// The glyph index code maps to, 0 when it maps to none (every code, after a
// refusal); an index of num_glyphs or more is a defective entry (not
// drawable).
uint32_t font_check_glyph_index(const font_checked *c, const unsigned char *data, uint32_t code);

// Whether glyph may be drawn by stb_truetype: it exists and is sound. The
// first call for a glyph checks it (and its components); later ones read
// the result.
bool font_check_drawable(font_checked *c, uint32_t glyph);

// Why glyph may not be drawn, GLYPH_SOUND when it may; checks it as
// font_check_drawable does (which is this == GLYPH_SOUND).
font_defect font_check_defect(font_checked *c, uint32_t glyph);

// Advance and left side bearing of glyph in font units, as stb_truetype reads
// them from hmtx; a value outside the table (or of a glyph past the font) is 0.
void font_check_metrics(const font_checked *c, const unsigned char *data, uint32_t glyph,
                        int *advance, int *lsb);

// Releases what font_check allocated; c may be zero-initialised or refused.
void font_check_free(font_checked *c);
