// The font check, in the order of this file:
//   readers        be16, be32 and a cursor over one table's bytes
//   glyph walk     its state per glyph and the composite limits
//   simple glyph   flags and points read, bounded, contour starts checked
//   composite      component records read, components checked and placed
//   check_glyph    the loca entry, then the glyph's own check, kept
//   lookups        codepoint to glyph (cmap), drawable, metrics (hmtx)
//   font_check     the directory, the tables, the scale and the cmap picked
// Each check guards the reads of the stb_truetype function it names, as
// Debian's stb_truetype.h makes them; the fields it reads are named in
// otf_layout.h.
#include "font_check.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "otf_layout.h"
#include "util.h"

// ---------------------------------------------------------------- readers

static uint32_t be16(const unsigned char *p)
{
    return (uint32_t)p[0] << 8 | p[1];
}

static uint32_t be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// A reader of one table's fields in order: at moves past each field read.
// The reads themselves are unchecked; a check first asks fits for the bytes
// it is about to read.
struct cursor {
    const unsigned char *p;
    uint64_t at, len;
};

static bool fits(const cursor *c, uint64_t bytes)
{
    return c->at + bytes <= c->len;
}

static uint32_t read_u8(cursor *c)
{
    return c->p[c->at++];
}

static uint32_t read_u16(cursor *c)
{
    uint32_t v = be16(c->p + c->at);
    c->at += 2;
    return v;
}

static int32_t read_s16(cursor *c)
{
    return (int16_t)read_u16(c);
}

// Records the failed check and where, and refuses.
static bool refuse(font_checked *out, const char *check, const char *where)
{
    out->check = check;
    snprintf(out->where, sizeof out->where, "%s", where);
    return false;
}

// Offset and length of the table with this tag, false when it is absent, as
// stbtt__find_table finds it (the first record of that tag). The caller has
// checked that every directory entry lies inside the file.
static bool find_table(const unsigned char *data, uint32_t num_tables, const char *tag,
                       uint32_t *offset, uint32_t *length)
{
    for (uint32_t i = 0; i < num_tables; i++) {
        const unsigned char *entry = data + OTF_OFFSET_TABLE_SIZE + OTF_TABLE_RECORD_SIZE * i;
        if (memcmp(entry, tag, 4) == 0) {
            *offset = be32(entry + OTF_TABLE_RECORD_OFFSET);
            *length = be32(entry + OTF_TABLE_RECORD_LENGTH);
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- glyph walk

// Bounds of the coordinates stb_truetype makes from one glyph, in font
// units: its vertices' points and their control points, which for a move or
// a line are (0, 0), moved and scaled as a component's are. Empty when the
// glyph yields no vertex.
struct outline_box {
    bool empty;
    int32_t x0, y0, x1, y1;
};

// What stb_truetype makes of one glyph, expanded through its components:
// its vertices, the component records it follows and the levels of
// composites (0 for a simple glyph).
struct glyph_size {
    uint32_t vertices;
    uint32_t components;
    uint32_t levels;
};

// Where the glyph walk stands with one glyph. Zero-filled memory reads as
// UNCHECKED.
enum glyph_state : unsigned char {
    UNCHECKED, // not met yet, or met only too deep to be judged
    CHECKING,  // its outline is being read (met again: a composite that contains itself)
    SOUND,     // stb_truetype may read it; its box and size are kept
    DEFECTIVE, // stb_truetype must not be given it
};

// What the glyph walk needs: the glyf and loca tables, a state per glyph
// (boxes and sizes hold a sound one's outline) and room for the points of the
// most a glyph can have.
static constexpr uint32_t max_glyph_points = 65536;
struct glyph_walk {
    const unsigned char *data;
    uint32_t glyf, glyf_len;
    uint32_t loca, loca_len;
    bool long_loca;
    uint32_t num_glyphs;
    glyph_state *state;
    font_defect *defect; // why a glyph met is not sound, as last found
    outline_box *boxes;
    glyph_size *sizes;
    unsigned char *flags;
    // Points and component records the walk may still read, over all the
    // glyphs checked for the font. Glyphs can share outline bytes through
    // loca, so without this bound the walk could take far longer than the
    // file's size; real fonts read fewer than 0.4 points or records per byte
    // of glyf, and the walk reads at most one.
    uint64_t steps_left;
    // Set when a check met a glyph nested too deep: its result then holds
    // only where it was met from.
    bool cut;
};

// Limits on a composite glyph. stb_truetype follows the nesting by recursion
// and copies the vertices gathered so far once per component, so its memory
// and time grow with components x vertices. The largest composites of the Debian
// fonts tried have 28 components, 5 levels and 1,720 vertices.
static constexpr uint32_t max_glyph_depth = 8;
static constexpr uint32_t max_glyph_components = 256;
static constexpr uint32_t max_glyph_vertices = 16384;

static void add_point(outline_box *box, int32_t x, int32_t y)
{
    if (box->empty) {
        box->empty = false;
        box->x0 = box->x1 = x;
        box->y0 = box->y1 = y;
        return;
    }
    box->x0 = x < box->x0 ? x : box->x0;
    box->y0 = y < box->y0 ? y : box->y0;
    box->x1 = x > box->x1 ? x : box->x1;
    box->y1 = y > box->y1 ? y : box->y1;
}

// The flags that size a point's coordinates.
static constexpr unsigned char COORD_FLAGS = OTF_X_SHORT_VECTOR | OTF_Y_SHORT_VECTOR |
                                             OTF_X_IS_SAME_OR_POSITIVE_X_SHORT_VECTOR |
                                             OTF_Y_IS_SAME_OR_POSITIVE_Y_SHORT_VECTOR;

// The bytes of one point's coordinates by its flags & COORD_FLAGS.
static constexpr struct coord_lengths {
    unsigned char bytes[COORD_FLAGS + 1];
    constexpr coord_lengths() : bytes()
    {
        for (int f = 0; f <= COORD_FLAGS; f++)
            bytes[f] = (unsigned char)(((f & OTF_X_SHORT_VECTOR) != 0                         ? 1
                                        : (f & OTF_X_IS_SAME_OR_POSITIVE_X_SHORT_VECTOR) != 0 ? 0
                                                                                          : 2) +
                                       ((f & OTF_Y_SHORT_VECTOR) != 0                         ? 1
                                        : (f & OTF_Y_IS_SAME_OR_POSITIVE_Y_SHORT_VECTOR) != 0 ? 0
                                                                                          : 2));
    }
    unsigned char operator[](int f) const { return bytes[f]; }
} coord_length;

// ---------------------------------------------------------------- simple glyph
//
// OpenType 'glyf' table, Simple Glyph Description, as stbtt__GetGlyphShapeTT
// reads it: endPtsOfContours, instructionLength and the instructions
// (skipped), the flags, then the x and then the y coordinates.

// One past the last point of contour i: its end point plus 1. The end points
// follow the glyph header. stbtt__GetGlyphShapeTT takes the point count from
// the last contour's, and finds each next contour's start from the next.
static uint32_t contour_end(const unsigned char *glyph, uint32_t i)
{
    return 1 + be16(glyph + OTF_GLYPH_HEADER_SIZE + 2 * i);
}

// The flags of the n points from c (each repeated as it says) into flags,
// with the length of the coordinates after them: a byte (a short vector),
// nothing (the same as the previous point) or a 16-bit delta, x for all
// points then y.
static font_defect read_flags(cursor *c, uint32_t n, unsigned char *flags, uint64_t *coord_bytes)
{
    *coord_bytes = 0;
    for (uint32_t i = 0; i < n;) {
        if (!fits(c, 1))
            return GLYPH_POINTS_PAST_GLYF;
        unsigned char f = (unsigned char)read_u8(c);
        uint32_t count = 1;
        if ((f & OTF_REPEAT_FLAG) != 0) {
            if (!fits(c, 1))
                return GLYPH_POINTS_PAST_GLYF;
            count += read_u8(c);
            count = count < n - i ? count : n - i;
            memset(flags + i, f, count);
        } else {
            flags[i] = f;
        }
        *coord_bytes += (uint64_t)count * coord_length[f & COORD_FLAGS];
        i += count;
    }
    return GLYPH_SOUND;
}

// The box of the n points whose coordinates c reads by their flags (which
// the caller has found inside the glyph), each kept to 16 bits as
// stbtt__GetGlyphShapeTT keeps it.
static outline_box bound_points(cursor *c, uint32_t n, const unsigned char *flags)
{
    int32_t lo[2], hi[2];
    for (int axis = 0; axis < 2; axis++) {
        unsigned char short_bit = axis == 0 ? OTF_X_SHORT_VECTOR : OTF_Y_SHORT_VECTOR;
        unsigned char same_bit =
            axis == 0 ? OTF_X_IS_SAME_OR_POSITIVE_X_SHORT_VECTOR : OTF_Y_IS_SAME_OR_POSITIVE_Y_SHORT_VECTOR;
        int32_t v = 0, l = INT32_MAX, h = INT32_MIN;
        for (uint32_t i = 0; i < n; i++) {
            unsigned char fl = flags[i];
            if ((fl & short_bit) != 0) {
                int32_t dv = (int32_t)read_u8(c);
                v += (fl & same_bit) != 0 ? dv : -dv;
            } else if ((fl & same_bit) == 0) {
                v += read_s16(c);
            }
            int16_t stored = (int16_t)(uint16_t)v; // stb_truetype keeps 16 bits
            l = stored < l ? stored : l;
            h = stored > h ? stored : h;
        }
        lo[axis] = l, hi[axis] = h;
    }
    outline_box box = {};
    box.x0 = lo[0];
    box.y0 = lo[1];
    box.x1 = hi[0];
    box.y1 = hi[1];
    return box;
}

// The contour starts, as stbtt__GetGlyphShapeTT finds them: it compares each
// point's index with the next start, so an end point that does not increase
// ends the search. A contour starting off the curve reads the point after;
// that must exist, and so must the end point each start is found from.
static font_defect check_contour_starts(const unsigned char *glyph, uint32_t nc, uint32_t n,
                                        const unsigned char *flags)
{
    for (uint32_t i = 0, contour = 0;;) {
        if (contour >= nc)
            return GLYPH_END_POINT_PAST_THE_ARRAY; // stb_truetype would read past the array
        if ((flags[i] & OTF_ON_CURVE_POINT) == 0) {
            if (i + 1 >= n)
                return GLYPH_OFF_CURVE_LAST_POINT; // it would read the point after the last
            i += (flags[i + 1] & OTF_ON_CURVE_POINT) != 0;
        }
        uint32_t next = contour_end(glyph, contour++);
        if (next <= i || next >= n)
            return GLYPH_SOUND;
        i = next;
    }
}

// A simple glyph of nc contours in p[0, len): the header, end points,
// instructions, flags and coordinates stb_truetype reads must fit within
// the walk's reads left, and its contour starts be sound. Its points are
// bounded in *box, its vertices counted in *size.
static font_defect check_simple_glyph(glyph_walk *w, const unsigned char *p, uint32_t len,
                                      uint32_t nc, outline_box *box, glyph_size *size)
{
    cursor c = {p, OTF_GLYPH_HEADER_SIZE + 2 * (uint64_t)nc, len};
    if (!fits(&c, 2))
        return GLYPH_POINTS_PAST_GLYF;
    uint32_t instructions = read_u16(&c); // instructionLength, then the instructions
    c.at += instructions;
    uint32_t n = contour_end(p, nc - 1);
    if (n > w->steps_left) {
        w->steps_left = 0;
        return GLYPH_READS_SPENT;
    }
    w->steps_left -= n;
    uint64_t coord_bytes;
    font_defect defect = read_flags(&c, n, w->flags, &coord_bytes);
    if (defect != GLYPH_SOUND)
        return defect;
    if (!fits(&c, coord_bytes))
        return GLYPH_POINTS_PAST_GLYF;
    *box = bound_points(&c, n, w->flags);
    // Each contour starts with a move, whose control point is (0, 0).
    add_point(box, 0, 0);
    *size = {};
    size->vertices = n + 2 * nc; // the array stb_truetype allocates for them
    return check_contour_starts(p, nc, n, w->flags);
}

// ---------------------------------------------------------------- composite
//
// OpenType 'glyf' table, Composite Glyph Description, as
// stbtt__GetGlyphShapeTT reads it: component records of flags, glyphIndex,
// the two arguments and the transform, while OTF_MORE_COMPONENTS is set.

static font_defect check_glyph(glyph_walk *w, uint32_t index, int depth);

// One component record as stbtt__GetGlyphShapeTT holds it: its flags, the
// glyph it places, and the placement, a 2 x 2 matrix column by column, then
// the offset.
struct component_record {
    uint32_t flags, glyph;
    float m[6];
};

// The component record at c, which must fit and give its offset as x, y
// values (stb_truetype misreads anchor points).
static font_defect read_component(cursor *c, component_record *r)
{
    if (!fits(c, 4))
        return GLYPH_COMPONENT_PAST_GLYF;
    r->flags = read_u16(c);
    r->glyph = read_u16(c);
    if ((r->flags & OTF_ARGS_ARE_XY_VALUES) == 0)
        return GLYPH_ANCHOR_POINTS;
    // The identity until the record says more.
    float *m = r->m;
    m[0] = m[3] = 1;
    m[1] = m[2] = 0;
    if ((r->flags & OTF_ARG_1_AND_2_ARE_WORDS) != 0) {
        if (!fits(c, 4))
            return GLYPH_COMPONENT_PAST_GLYF;
        m[4] = (float)read_s16(c);
        m[5] = (float)read_s16(c);
    } else {
        if (!fits(c, 2))
            return GLYPH_COMPONENT_PAST_GLYF;
        m[4] = (signed char)read_u8(c);
        m[5] = (signed char)read_u8(c);
    }
    // One scale for both axes, one per axis, or a 2 x 2 matrix, in F2DOT14.
    uint32_t scales = (r->flags & OTF_WE_HAVE_A_SCALE) != 0            ? 1
                      : (r->flags & OTF_WE_HAVE_AN_X_AND_Y_SCALE) != 0 ? 2
                      : (r->flags & OTF_WE_HAVE_A_TWO_BY_TWO) != 0     ? 4
                                                                   : 0;
    if (!fits(c, 2 * scales))
        return GLYPH_COMPONENT_PAST_GLYF;
    float s[4];
    for (uint32_t i = 0; i < scales; i++)
        s[i] = (float)read_s16(c) / 16384.0f;
    if (scales == 1) {
        m[0] = m[3] = s[0];
    } else if (scales == 2) {
        m[0] = s[0];
        m[3] = s[1];
    } else if (scales == 4) {
        memcpy(m, s, sizeof s);
    }
    return GLYPH_SOUND;
}

// Adds to *box a component's box c as the record places it. The placement
// is affine, so the corners bound every placed point and control point; each
// must stay within the 16 bits stb_truetype converts it to. The box kept is
// widened by half a unit, more than stb_truetype's single precision strays
// from the exact value, and rounded outward, so that it holds the truncated
// coordinates stb_truetype keeps, which the next level places again.
static font_defect place_box(const float *m, const outline_box &c, outline_box *box)
{
    if (c.empty)
        return GLYPH_SOUND;
    double sx = sqrt((double)m[0] * m[0] + (double)m[1] * m[1]);
    double sy = sqrt((double)m[2] * m[2] + (double)m[3] * m[3]);
    const int32_t xs[2] = {c.x0, c.x1}, ys[2] = {c.y0, c.y1};
    for (int i = 0; i < 2; i++) {
        for (int j = 0; j < 2; j++) {
            double tx = sx * ((double)m[0] * xs[i] + (double)m[2] * ys[j] + m[4]);
            double ty = sy * ((double)m[1] * xs[i] + (double)m[3] * ys[j] + m[5]);
            if (fabs(tx) > 32767 || fabs(ty) > 32767)
                return GLYPH_COORDINATES;
            add_point(box, (int32_t)floor(tx - 0.5), (int32_t)floor(ty - 0.5));
            add_point(box, (int32_t)ceil(tx + 0.5), (int32_t)ceil(ty + 0.5));
        }
    }
    return GLYPH_SOUND;
}

// A composite glyph in p[0, len): each component record must be read as
// stb_truetype reads it, each component be sound and placed within 16 bits,
// and the whole expansion within the limits above. The placed corners of
// the components' boxes bound *box; *size sums the components' sizes.
static font_defect check_composite_glyph(glyph_walk *w, const unsigned char *p, uint32_t len,
                                         int depth, outline_box *box, glyph_size *size)
{
    *box = {};
    box->empty = true;
    *size = {};
    size->levels = 1;
    cursor c = {p, OTF_GLYPH_HEADER_SIZE, len};
    for (bool more = true; more;) {
        if (!fits(&c, 4))
            return GLYPH_COMPONENT_PAST_GLYF;
        if (w->steps_left == 0)
            return GLYPH_READS_SPENT;
        w->steps_left--;
        component_record r;
        font_defect defect = read_component(&c, &r);
        if (defect != GLYPH_SOUND)
            return defect;
        more = (r.flags & OTF_MORE_COMPONENTS) != 0;

        // stb_truetype skips a component outside the font.
        if (++size->components > max_glyph_components)
            return GLYPH_COMPONENTS;
        if (r.glyph >= w->num_glyphs)
            continue;
        font_defect part = check_glyph(w, r.glyph, depth + 1);
        if (part != GLYPH_SOUND)
            return part; // the composite is given up for its component's defect
        // The sums stay far below 2^32: each term is at most its limit.
        const glyph_size &cs = w->sizes[r.glyph];
        size->vertices += cs.vertices;
        size->components += cs.components;
        size->levels = cs.levels + 1 > size->levels ? cs.levels + 1 : size->levels;
        if (size->vertices > max_glyph_vertices)
            return GLYPH_VERTICES;
        if (size->components > max_glyph_components)
            return GLYPH_COMPONENTS;
        if (size->levels > max_glyph_depth)
            return GLYPH_TOO_DEEP;
        defect = place_box(r.m, w->boxes[r.glyph], box);
        if (defect != GLYPH_SOUND)
            return defect;
    }
    return GLYPH_SOUND;
}

// ---------------------------------------------------------------- check_glyph

// Where glyph i's outline starts in glyf: its 'loca' entry (OpenType 'loca'
// table, short offsets halved or long ones), as stbtt__GetGlyfOffset reads
// it; the caller has found the entry inside loca.
static uint32_t loca_offset(const glyph_walk *w, uint32_t i)
{
    const unsigned char *loca = w->data + w->loca;
    return w->long_loca ? be32(loca + 4 * i) : 2 * be16(loca + 2 * i);
}

// A glyph's outline, found through loca as stbtt__GetGlyfOffset finds it
// (glyph i's entry and the next, which ends it), must lie inside glyf and be
// readable as stb_truetype reads it. SOUND or DEFECTIVE
// (with its defect), kept for later calls; a glyph found too deep is
// DEFECTIVE for this call only, since it may be sound where it is drawn on
// its own. Returns the defect found, GLYPH_SOUND for none.
static font_defect check_glyph(glyph_walk *w, uint32_t index, int depth)
{
    if (w->state[index] == DEFECTIVE || w->state[index] == SOUND)
        return w->state[index] == SOUND ? GLYPH_SOUND : w->defect[index];
    if (w->state[index] == CHECKING)
        return GLYPH_CYCLE; // a composite that contains itself
    if (depth > (int)max_glyph_depth) {
        w->cut = true;
        return GLYPH_TOO_DEEP;
    }
    w->state[index] = CHECKING;
    bool outer_cut = w->cut;
    w->cut = false;

    uint32_t entry_len = w->long_loca ? 4 : 2;
    // No outline: no points, and nothing to follow.
    outline_box box = {};
    box.empty = true;
    glyph_size size = {};
    font_defect defect = GLYPH_LOCA_PAST_THE_TABLE;
    if ((uint64_t)(index + 2) * entry_len <= w->loca_len) {
        uint32_t start = loca_offset(w, index), end = loca_offset(w, index + 1);
        // Equal offsets: no outline, nothing is read. Otherwise stb_truetype
        // reads from start as far as the outline says, which must stay in
        // glyf but may go past end (some fonts' loca is a little short).
        defect = GLYPH_SOUND;
        if (start != end) {
            defect = GLYPH_OUTSIDE_GLYF;
            if (start < end && start < w->glyf_len && w->glyf_len - start >= OTF_GLYPH_HEADER_SIZE) {
                const unsigned char *p = w->data + w->glyf + start;
                uint32_t len = w->glyf_len - start;
                int32_t contours = (int16_t)be16(p); // numberOfContours, < 0: a composite
                defect = GLYPH_SOUND;
                if (contours > 0)
                    defect = check_simple_glyph(w, p, len, (uint32_t)contours, &box, &size);
                else if (contours < 0)
                    defect = check_composite_glyph(w, p, len, depth, &box, &size);
            }
        }
    }
    bool ok = defect == GLYPH_SOUND;
    w->boxes[index] = box;
    w->sizes[index] = size;
    w->defect[index] = defect;
    w->state[index] = ok ? SOUND : DEFECTIVE;
    if (!ok && w->cut)
        w->state[index] = UNCHECKED; // checked again where it is met less deep
    w->cut = w->cut || outer_cut;
    return defect;
}

// ---------------------------------------------------------------- lookups

// OpenType 'cmap' table, the subtable formats stbtt_FindGlyphIndex reads,
// each read only inside the character map (stb_truetype reads past it): p is
// the subtable, len its bytes inside the map.

// Format 0, byte encoding table: byte glyph indices (256 of them in a sound
// map), one for each code below the length less the header, as the format 0
// branch of stbtt_FindGlyphIndex reads them.
static uint32_t format0_glyph(const unsigned char *p, uint32_t len, uint32_t code)
{
    // A map cut before its length field maps nothing.
    if (len < OTF_FORMAT0_LENGTH + 2)
        return 0;
    uint32_t bytes = be16(p + OTF_FORMAT0_LENGTH);
    uint64_t at = OTF_FORMAT0_GLYPH_ID_ARRAY + (uint64_t)code;
    return at < bytes && at + 1 <= len ? p[at] : 0;
}

// The 16-bit entry at offset at of a map len bytes long into *v, if it lies
// inside the map.
static bool map_entry(const unsigned char *p, uint32_t len, uint64_t at, uint32_t *v)
{
    if (at + 2 > len)
        return false;
    *v = be16(p + at);
    return true;
}

// Format 4, segment mapping to delta values: segments with deltas or glyph
// arrays. The segment is the one the format 4 branch of stbtt_FindGlyphIndex
// finds, step for step: its binary search starts from the header's
// searchRange, entrySelector and rangeShift, so a map whose fields disagree
// with segCountX2, or whose ends are out of order, gets stb_truetype's
// segment. A step that would read past the map finds nothing. The search
// range is at most 0x7FFF entries and halves at each step, so from the 15th
// step on it is 0: a step then reads an entry inside the map (one an earlier
// read took, or the one before it) and does not move. So the search stops
// after 16 steps, however many entrySelector asks for.
enum : uint32_t { FORMAT4_SEARCH_STEPS = 16 };
static uint32_t format4_glyph(const unsigned char *p, uint32_t len, uint32_t code)
{
    if (code > 0xFFFF || len < OTF_FORMAT4_HEADER_SIZE)
        return 0;
    uint32_t n = be16(p + OTF_FORMAT4_SEG_COUNT_X2) >> 1; // the arrays' stride
    uint32_t range = be16(p + OTF_FORMAT4_SEARCH_RANGE) >> 1;
    uint32_t selector = be16(p + OTF_FORMAT4_ENTRY_SELECTOR);
    selector = selector < FORMAT4_SEARCH_STEPS ? selector : FORMAT4_SEARCH_STEPS;
    uint32_t shift = be16(p + OTF_FORMAT4_RANGE_SHIFT) >> 1;
    uint64_t search = otf_format4_entry(OTF_END_CODE, n, 0);
    uint32_t end;
    if (!map_entry(p, len, search + 2 * shift, &end))
        return 0;
    if (code >= end)
        search += 2 * shift;
    search -= 2; // the search ends one entry before the segment
    for (; selector != 0; selector--) {
        range >>= 1;
        if (!map_entry(p, len, search + 2 * range, &end))
            return 0;
        if (code > end)
            search += 2 * range;
    }
    uint32_t seg = (uint16_t)((search + 2 - otf_format4_entry(OTF_END_CODE, n, 0)) >> 1);
    uint32_t first, last, delta, range_offset;
    uint32_t range_at = otf_format4_entry(OTF_ID_RANGE_OFFSET, n, seg);
    if (!map_entry(p, len, otf_format4_entry(OTF_START_CODE, n, seg), &first) ||
        !map_entry(p, len, otf_format4_entry(OTF_END_CODE, n, seg), &last) || code < first ||
        code > last || !map_entry(p, len, otf_format4_entry(OTF_ID_DELTA, n, seg), &delta) ||
        !map_entry(p, len, range_at, &range_offset))
        return 0;
    if (range_offset == 0)
        return (code + delta) & 0xFFFF;
    // stb_truetype adds no delta to an array entry.
    uint32_t glyph;
    return map_entry(p, len, (uint64_t)range_at + range_offset + 2 * (code - first), &glyph) ? glyph
                                                                                          : 0;
}

// Format 6, trimmed table mapping: one dense run of 16-bit glyph indices, as
// the format 6 branch of stbtt_FindGlyphIndex reads it.
static uint32_t format6_glyph(const unsigned char *p, uint32_t len, uint32_t code)
{
    if (len < OTF_FORMAT6_GLYPH_ID_ARRAY)
        return 0;
    uint32_t first = be16(p + OTF_FORMAT6_FIRST_CODE), count = be16(p + OTF_FORMAT6_ENTRY_COUNT);
    uint64_t at = OTF_FORMAT6_GLYPH_ID_ARRAY + 2 * (uint64_t)(code - first);
    if (code < first || code - first >= count || at + 2 > len)
        return 0;
    return be16(p + at);
}

// Formats 12 and 13, segmented coverage and many-to-one range mappings:
// groups of consecutive glyphs (12) or of one glyph (13), found by the binary
// search of the format 12 and 13 branch of stbtt_FindGlyphIndex, step for
// step: from numGroups as it says (a count past 2^31 is negative there, and
// finds nothing), so that a map that claims more groups than it holds, or
// whose groups are out of order, gets stb_truetype's group. A step that would
// read a group past the map finds nothing.
static uint32_t format12_glyph(const unsigned char *p, uint32_t len, uint32_t code, bool one_glyph)
{
    if (len < OTF_FORMAT12_GROUPS)
        return 0;
    int64_t lo = 0, hi = (int32_t)be32(p + OTF_FORMAT12_NUM_GROUPS);
    while (lo < hi) {
        int64_t mid = lo + ((hi - lo) >> 1);
        uint64_t at = OTF_FORMAT12_GROUPS + OTF_GROUP_SIZE * (uint64_t)mid;
        if (at + OTF_GROUP_END_CHAR_CODE + 4 > len)
            return 0;
        const unsigned char *g = p + at;
        uint32_t start = be32(g + OTF_GROUP_START_CHAR_CODE);
        if (code < start) {
            hi = mid;
        } else if (code > be32(g + OTF_GROUP_END_CHAR_CODE)) {
            lo = mid + 1;
        } else {
            if (at + OTF_GROUP_START_GLYPH_ID + 4 > len)
                return 0;
            uint32_t glyph = be32(g + OTF_GROUP_START_GLYPH_ID);
            return one_glyph ? glyph : glyph + (code - start);
        }
    }
    return 0;
}

// The lookup of the subtable font_check picked (OpenType 'cmap', Encoding
// records, as stbtt_InitFont picks it), by its format as stbtt_FindGlyphIndex
// chooses; a format it does not read maps every code to glyph 0.
uint32_t font_check_glyph_index(const font_checked *c, const unsigned char *data, uint32_t code)
{
    const unsigned char *p = data + c->char_map;
    uint32_t len = c->char_map_len;
    switch (c->char_map_format) {
    case 0:
        return format0_glyph(p, len, code);
    case 4:
        return format4_glyph(p, len, code);
    case 6:
        return format6_glyph(p, len, code);
    case 12:
    case 13:
        return format12_glyph(p, len, code, c->char_map_format == 13);
    default:
        return 0;
    }
}

font_defect font_check_defect(font_checked *c, uint32_t glyph)
{
    glyph_walk *w = (glyph_walk *)c->walk;
    if (w == nullptr)
        return GLYPH_FONT_REFUSED;
    if (glyph >= c->num_glyphs)
        return GLYPH_PAST_THE_FONT;
    if (w->state[glyph] == UNCHECKED) {
        w->cut = false;
        return check_glyph(w, glyph, 0);
    }
    return w->state[glyph] == SOUND ? GLYPH_SOUND : w->defect[glyph];
}

bool font_check_drawable(font_checked *c, uint32_t glyph)
{
    return font_check_defect(c, glyph) == GLYPH_SOUND;
}

const char *font_defect_words(int defect)
{
#define FONT_GLYPH_DEFECT_WORDS(code, words) words,
    static constexpr const char *words[] = {FONT_GLYPH_DEFECTS(FONT_GLYPH_DEFECT_WORDS)};
#undef FONT_GLYPH_DEFECT_WORDS
    return defect >= 0 && defect < FONT_GLYPH_DEFECT_COUNT ? words[defect] : "?";
}

// OpenType 'hmtx' table: numberOfHMetrics records of advanceWidth and lsb,
// then a leftSideBearing for each glyph after them, read as
// stbtt_GetGlyphHMetrics reads them, each only inside the table.
void font_check_metrics(const font_checked *c, const unsigned char *data, uint32_t glyph,
                        int *advance, int *lsb)
{
    *advance = *lsb = 0;
    if (glyph >= c->num_glyphs || c->long_metrics == 0)
        return;
    const unsigned char *h = data + c->hmtx;
    uint64_t long_at = 4 * (uint64_t)(glyph < c->long_metrics ? glyph : c->long_metrics - 1);
    uint64_t lsb_at = glyph < c->long_metrics
                          ? long_at + 2
                          : 4 * (uint64_t)c->long_metrics + 2 * (uint64_t)(glyph - c->long_metrics);
    if (long_at + 2 <= c->hmtx_len)
        *advance = (int16_t)be16(h + long_at);
    if (lsb_at + 2 <= c->hmtx_len)
        *lsb = (int16_t)be16(h + lsb_at);
}

void font_check_free(font_checked *c)
{
    glyph_walk *w = (glyph_walk *)c->walk;
    if (w != nullptr) {
        efree(w->state);
        efree(w->defect);
        efree(w->boxes);
        efree(w->sizes);
        efree(w->flags);
        efree(w);
    }
    c->walk = nullptr;
}

// ---------------------------------------------------------------- font_check

// The offset table and the table directory (OpenType, Organization of an
// OpenType Font) must lie inside the file, and every table too: stbtt_InitFont
// and stbtt__find_table read them unchecked.
static bool check_directory(const unsigned char *data, int32_t size, font_checked *out,
                            uint32_t *num_tables)
{
    if (size < (int32_t)OTF_OFFSET_TABLE_SIZE)
        return refuse(out, "file shorter than the offset table", "offset table");
    uint32_t version = be32(data);
    if (version != 0x00010000 && memcmp(data, "true", 4) != 0)
        return refuse(out, "not a TrueType file", "offset table");
    *num_tables = be16(data + OTF_OFFSET_TABLE_NUM_TABLES);
    if (OTF_OFFSET_TABLE_SIZE + OTF_TABLE_RECORD_SIZE * (uint64_t)*num_tables > (uint64_t)size)
        return refuse(out, "table directory past the end of the file", "table directory");
    for (uint32_t i = 0; i < *num_tables; i++) {
        const unsigned char *entry = data + OTF_OFFSET_TABLE_SIZE + OTF_TABLE_RECORD_SIZE * i;
        if ((uint64_t)be32(entry + OTF_TABLE_RECORD_OFFSET) + be32(entry + OTF_TABLE_RECORD_LENGTH) >
            (uint64_t)size) {
            char tag[5] = {(char)entry[0], (char)entry[1], (char)entry[2], (char)entry[3], 0};
            for (char &ch : tag)
                ch = ch != 0 && (ch < 32 || ch > 126) ? '?' : ch;
            return refuse(out, "table past the end of the file", tag);
        }
    }
    return true;
}

// The tables read, by the order they are looked for.
enum table_id { HEAD, HHEA, MAXP, HMTX, CMAP, LOCA, GLYF, TABLES };
struct font_tables {
    uint32_t off[TABLES], len[TABLES];
};

// Every table read, at least as long as the fields read from it, and not at
// offset 0, which stbtt_InitFont takes for a missing table (without glyf it
// would parse the file as CFF, which the font atlas does not read).
static bool find_tables(const unsigned char *data, uint32_t num_tables, font_checked *out,
                        font_tables *t)
{
    static constexpr const char *tags[TABLES] = {"head", "hhea", "maxp", "hmtx",
                                                 "cmap", "loca", "glyf"};
    static constexpr uint32_t min_length[TABLES] = {OTF_HEAD_SIZE,        OTF_HHEA_SIZE, OTF_MAXP_SIZE, 0,
                                                    OTF_CMAP_HEADER_SIZE, 0,         0};
    for (int i = 0; i < TABLES; i++) {
        if (!find_table(data, num_tables, tags[i], &t->off[i], &t->len[i]) || t->off[i] == 0)
            return refuse(out, "table missing", tags[i]);
        if (t->len[i] < min_length[i])
            return refuse(out, "table too short", tags[i]);
    }
    return true;
}

// Scale and cell size, from 'hhea' as stbtt_ScaleForPixelHeight reads it and
// 'head' as stbtt_GetFontBoundingBox does: a positive line height, and a
// font box of at most 8 line heights either way, which bounds the atlas the
// box sizes.
static bool check_scale(const unsigned char *data, const font_tables &t, int32_t pixel_height,
                        font_checked *out)
{
    const unsigned char *hhea = data + t.off[HHEA], *head = data + t.off[HEAD];
    int32_t line = (int16_t)be16(hhea + OTF_HHEA_ASCENDER) - (int16_t)be16(hhea + OTF_HHEA_DESCENDER);
    if (line <= 0)
        return refuse(out, "line height (ascent - descent) not positive", "hhea");
    int32_t box_w = (int16_t)be16(head + OTF_HEAD_X_MAX) - (int16_t)be16(head + OTF_HEAD_X_MIN);
    int32_t box_h = (int16_t)be16(head + OTF_HEAD_Y_MAX) - (int16_t)be16(head + OTF_HEAD_Y_MIN);
    if (box_w <= 0 || box_h <= 0)
        return refuse(out, "font box empty", "head");
    if (box_w > 8 * line || box_h > 8 * line)
        return refuse(out, "font box over 8 line heights", "head");
    if (pixel_height <= 0)
        return refuse(out, "pixel height not positive", "head");
    return true;
}

// The 'cmap' encoding records stbtt_InitFont reads, and the subtable it
// picks (the last Unicode one), of a format looked up here: its offset in
// the table in *picked, its format in *format.
static bool pick_char_map(const unsigned char *data, const font_tables &t, font_checked *out,
                          uint32_t *picked, uint32_t *format)
{
    const unsigned char *cmap = data + t.off[CMAP];
    uint32_t cmap_len = t.len[CMAP];
    uint32_t records = be16(cmap + OTF_CMAP_NUM_TABLES);
    if (OTF_CMAP_HEADER_SIZE + OTF_ENCODING_RECORD_SIZE * (uint64_t)records > cmap_len)
        return refuse(out, "encoding records past the table", "cmap");
    *picked = 0;
    bool found = false;
    for (uint32_t i = 0; i < records; i++) {
        const unsigned char *record = cmap + OTF_CMAP_HEADER_SIZE + OTF_ENCODING_RECORD_SIZE * i;
        uint32_t platform = be16(record + OTF_ENCODING_RECORD_PLATFORM_ID);
        uint32_t encoding = be16(record + OTF_ENCODING_RECORD_ENCODING_ID);
        if (platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10))) {
            *picked = be32(record + OTF_ENCODING_RECORD_SUBTABLE_OFFSET);
            found = true;
        }
    }
    if (!found)
        return refuse(out, "no Unicode character map", "cmap");
    if ((uint64_t)*picked + OTF_CMAP_SUBTABLE_FORMAT_SIZE > cmap_len)
        return refuse(out, "Unicode character map past the table", "cmap");
    *format = be16(cmap + *picked);
    if (*format != 0 && *format != 4 && *format != 6 && *format != 12 && *format != 13)
        return refuse(out, "character map format not read", "cmap");
    return true;
}

// The glyph walk, which checks each glyph when it is first asked about.
static glyph_walk *start_walk(const unsigned char *data, const font_tables &t, bool long_loca,
                              uint32_t num_glyphs)
{
    glyph_walk *walk = (glyph_walk *)ecalloc(1, sizeof(glyph_walk)); // not cut
    walk->data = data;
    walk->glyf = t.off[GLYF];
    walk->glyf_len = t.len[GLYF];
    walk->loca = t.off[LOCA];
    walk->loca_len = t.len[LOCA];
    walk->long_loca = long_loca;
    walk->num_glyphs = num_glyphs;
    walk->state = (glyph_state *)ecalloc(num_glyphs, sizeof(glyph_state));
    walk->defect = (font_defect *)ecalloc(num_glyphs, sizeof(font_defect));
    walk->boxes = (outline_box *)ecalloc(num_glyphs, sizeof(outline_box));
    walk->sizes = (glyph_size *)ecalloc(num_glyphs, sizeof(glyph_size));
    walk->flags = (unsigned char *)emalloc(max_glyph_points);
    walk->steps_left = (uint64_t)t.len[GLYF] + max_glyph_points;
    return walk;
}

bool font_check(const unsigned char *data, int32_t size, int32_t pixel_height, font_checked *out)
{
    *out = {};
    uint32_t num_tables;
    font_tables t;
    if (!check_directory(data, size, out, &num_tables) || !find_tables(data, num_tables, out, &t) ||
        !check_scale(data, t, pixel_height, out))
        return false;
    uint32_t num_glyphs = be16(data + t.off[MAXP] + OTF_MAXP_NUM_GLYPHS);
    if (num_glyphs == 0)
        return refuse(out, "no glyphs", "maxp");
    uint32_t picked, format;
    if (!pick_char_map(data, t, out, &picked, &format))
        return false;
    uint32_t loc_format = be16(data + t.off[HEAD] + OTF_HEAD_INDEX_TO_LOC_FORMAT);
    if (loc_format > 1)
        return refuse(out, "loca format not 0 or 1", "head");

    out->num_glyphs = num_glyphs;
    out->char_map = t.off[CMAP] + picked;
    out->char_map_len = t.len[CMAP] - picked;
    out->char_map_format = format;
    out->hmtx = t.off[HMTX];
    out->hmtx_len = t.len[HMTX];
    out->long_metrics = be16(data + t.off[HHEA] + OTF_HHEA_NUMBER_OF_H_METRICS);
    out->walk = start_walk(data, t, loc_format == 1, num_glyphs);
    return true;
}
