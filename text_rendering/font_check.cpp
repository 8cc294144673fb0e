#include "font_check.h"

#include <cmath>
#include <cstring>

#include "util.h"

static uint32_t be16(const unsigned char *p)
{
    return (uint32_t)p[0] << 8 | p[1];
}

static uint32_t be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Offset and length of the table with this tag, false when it is absent.
// The caller has checked that every directory entry lies inside the file.
static bool find_table(const unsigned char *data, uint32_t num_tables, const char *tag,
                       uint32_t *offset, uint32_t *length)
{
    for (uint32_t i = 0; i < num_tables; i++) {
        const unsigned char *entry = data + 12 + 16 * i;
        if (memcmp(entry, tag, 4) == 0) {
            *offset = be32(entry + 8);
            *length = be32(entry + 12);
            return true;
        }
    }
    return false;
}

// Bounds of the points stb_truetype makes from one glyph, in font units;
// empty when the glyph yields none.
struct outline_box {
    bool empty;
    int32_t x0, y0, x1, y1;
};

// What stb_truetype makes of one glyph, expanded through its components: the
// vertices of its outline (curves of them are curve control points), the
// component records it follows, the levels of composites (0 for a simple
// glyph), the vertices it copies while gathering the components, and a bound
// on the work of drawing it: the line segments it flattens into plus the
// copies, in units of one segment.
struct glyph_size {
    uint32_t vertices;
    uint32_t curves;
    uint32_t components;
    uint32_t levels;
    uint64_t copied;
    uint64_t work;
};

// What the glyph walk needs: the glyf and loca tables, a state per glyph
// (0 unchecked, 1 being checked, 2 checked, its box in boxes and its size in
// sizes) and room for the flags of the most points a glyph can have.
static constexpr uint32_t max_glyph_points = 65536;
struct glyph_walk {
    const unsigned char *data;
    uint32_t glyf, glyf_len;
    uint32_t loca;
    bool long_loca;
    uint32_t num_glyphs;
    unsigned char *state;
    outline_box *boxes;
    glyph_size *sizes;
    unsigned char *flags;
    float flatness; // in font units: stb_truetype's 0.35 pixels at the scale loaded at
    // Points and component records the walk may still read. Glyphs can share
    // outline bytes through loca, so without this bound the walk could take
    // far longer than the file's size; real fonts read fewer than one point
    // or record per byte of glyf.
    uint64_t steps_left;
};

// Limits on a composite glyph. stb_truetype follows the nesting by recursion
// and copies the vertices gathered so far once per component, so its time
// grows with components x vertices. The largest composites of the Debian
// fonts tried have 28 components, 5 levels and 1,720 vertices.
static constexpr uint32_t max_glyph_depth = 8;
static constexpr uint32_t max_glyph_components = 256;
static constexpr uint32_t max_glyph_vertices = 16384;

// Limit on the work of drawing any one glyph, in line segments (about 4 ms at
// stb_truetype's 60 ns a segment; the preload's limit is in the header). At
// 20 pixels the fonts tried reach at most 7,982.
static constexpr uint64_t max_glyph_work = 65536;

// The segments stb_truetype flattens one quadratic curve into when its
// control point lies at most `deviation` font units off the chord's middle:
// each halving quarters the deviation, until it is flat or 16 halvings deep.
static uint32_t curve_segments(double deviation, float flatness)
{
    uint32_t segments = 1;
    for (int depth = 0; depth < 16 && deviation > flatness; depth++) {
        deviation /= 4;
        segments *= 2;
    }
    return segments;
}

// The segments of a glyph part whose points lie in box: a curve's deviation
// is at most half the box's width plus height.
static uint64_t part_work(const glyph_size &size, const outline_box &box, float flatness)
{
    if (box.empty)
        return size.vertices;
    double deviation = ((double)box.x1 - box.x0 + (double)box.y1 - box.y0) / 2;
    return (uint64_t)(size.vertices - size.curves) +
           (uint64_t)size.curves * curve_segments(deviation, flatness);
}

static bool check_glyph(glyph_walk *w, uint32_t index, int depth);

static void add_point(outline_box *box, int32_t x, int32_t y)
{
    if (box->empty) {
        *box = {false, x, y, x, y};
        return;
    }
    box->x0 = x < box->x0 ? x : box->x0;
    box->y0 = y < box->y0 ? y : box->y0;
    box->x1 = x > box->x1 ? x : box->x1;
    box->y1 = y > box->y1 ? y : box->y1;
}

// A simple glyph of nc contours in p[0, len): the header, end points,
// instructions, flags and coordinates stb_truetype reads must fit, and no
// contour may start on the last point off the curve (stb_truetype then reads
// one point past its array). Its points are bounded in *box; *size is the
// vertex array stb_truetype allocates for it.
static bool check_simple_glyph(glyph_walk *w, const unsigned char *p, uint32_t len, uint32_t nc,
                               outline_box *box, glyph_size *size)
{
    unsigned char *flags = w->flags;
    uint64_t pos = 10 + 2 * (uint64_t)nc;
    if (pos + 2 > len)
        return false;
    pos += 2 + be16(p + pos);
    uint32_t n = 1 + be16(p + 10 + 2 * nc - 2);
    if (n > w->steps_left)
        return false;
    w->steps_left -= n;
    unsigned char f = 0, repeat = 0;
    bool ok = true;
    for (uint32_t i = 0; i < n && ok; i++) {
        if (repeat == 0) {
            ok = pos < len;
            if (ok)
                f = p[pos++];
            if (ok && (f & 8) != 0) {
                ok = pos < len;
                if (ok)
                    repeat = p[pos++];
            }
        } else {
            repeat--;
        }
        flags[i] = f;
    }

    // Coordinates: a byte (bit 1 or 2), nothing (bit 4 or 5: same as the
    // previous point) or a 16-bit delta, x for all points then y.
    int32_t lo[2] = {INT32_MAX, INT32_MAX}, hi[2] = {INT32_MIN, INT32_MIN};
    for (int axis = 0; axis < 2 && ok; axis++) {
        unsigned char short_bit = axis == 0 ? 2 : 4, same_bit = axis == 0 ? 16 : 32;
        int32_t c = 0;
        for (uint32_t i = 0; i < n && ok; i++) {
            if ((flags[i] & short_bit) != 0) {
                ok = pos + 1 <= len;
                if (ok)
                    c += (flags[i] & same_bit) != 0 ? p[pos] : -(int32_t)p[pos];
                pos += 1;
            } else if ((flags[i] & same_bit) == 0) {
                ok = pos + 2 <= len;
                if (ok)
                    c += (int16_t)be16(p + pos);
                pos += 2;
            }
            int32_t stored = (int16_t)(uint16_t)c; // stb_truetype keeps 16 bits
            lo[axis] = stored < lo[axis] ? stored : lo[axis];
            hi[axis] = stored > hi[axis] ? stored : hi[axis];
        }
    }

    // The contour starts, found as stb_truetype finds them.
    uint32_t next_start = 0, contour = 0;
    for (uint32_t i = 0; i < n && ok; i++) {
        if (i != next_start)
            continue;
        ok = contour < nc;
        if ((flags[i] & 1) == 0) {
            ok = ok && i + 1 < n;
            if (ok && (flags[i + 1] & 1) != 0)
                i++;
        }
        if (ok)
            next_start = 1 + be16(p + 10 + 2 * contour++);
    }
    uint32_t curves = 0;
    for (uint32_t i = 0; i < n && ok; i++)
        curves += (flags[i] & 1) == 0;
    *box = {false, lo[0], lo[1], hi[0], hi[1]};
    *size = {n + 2 * nc, curves, 0, 0, 0, 0};
    size->work = part_work(*size, *box, w->flatness);
    return ok;
}

// A composite glyph in p[0, len): each component record must fit and give
// its offset as x, y values (stb_truetype asserts on anchor points), each
// component must be sound, every transformed point must stay within the
// 16-bit coordinates stb_truetype converts it to, and the whole expansion
// within the limits above. The transformed corners of the components' boxes
// bound *box; *size sums the components' sizes.
static bool check_composite_glyph(glyph_walk *w, const unsigned char *p, uint32_t len, int depth,
                                  outline_box *box, glyph_size *size)
{
    *box = {true, 0, 0, 0, 0};
    *size = {0, 0, 0, 1, 0, 0};
    uint64_t pos = 10;
    for (bool more = true; more;) {
        if (pos + 4 > len || w->steps_left == 0)
            return false;
        w->steps_left--;
        uint32_t flags = be16(p + pos), component = be16(p + pos + 2);
        pos += 4;
        if ((flags & 2) == 0)
            return false;
        float m[6] = {1, 0, 0, 1, 0, 0};
        if ((flags & 1) != 0) {
            if (pos + 4 > len)
                return false;
            m[4] = (int16_t)be16(p + pos);
            m[5] = (int16_t)be16(p + pos + 2);
            pos += 4;
        } else {
            if (pos + 2 > len)
                return false;
            m[4] = (signed char)p[pos];
            m[5] = (signed char)p[pos + 1];
            pos += 2;
        }
        // One scale for both axes, one per axis, or a 2 x 2 matrix.
        uint32_t scales = (flags & 8) != 0      ? 1
                          : (flags & 0x40) != 0 ? 2
                          : (flags & 0x80) != 0 ? 4
                                                : 0;
        if (pos + 2 * scales > len)
            return false;
        float s[4];
        for (uint32_t i = 0; i < scales; i++)
            s[i] = (float)(int16_t)be16(p + pos + 2 * i) / 16384.0f;
        pos += 2 * scales;
        if (scales == 1) {
            m[0] = m[3] = s[0];
        } else if (scales == 2) {
            m[0] = s[0];
            m[3] = s[1];
        } else if (scales == 4) {
            memcpy(m, s, sizeof s);
        }
        more = (flags & 0x20) != 0;

        // stb_truetype skips a component outside the font.
        if (++size->components > max_glyph_components)
            return false;
        if (component >= w->num_glyphs)
            continue;
        if (!check_glyph(w, component, depth + 1))
            return false;
        // The sums stay far below 2^32: each term is at most its limit.
        const glyph_size &cs = w->sizes[component];
        size->vertices += cs.vertices;
        size->curves += cs.curves;
        size->components += cs.components;
        size->levels = cs.levels + 1 > size->levels ? cs.levels + 1 : size->levels;
        // stb_truetype copies all vertices gathered so far for each component.
        size->copied += cs.copied + size->vertices;
        if (size->vertices > max_glyph_vertices || size->components > max_glyph_components ||
            size->levels > max_glyph_depth)
            return false;
        const outline_box &c = w->boxes[component];
        if (c.empty)
            continue;
        outline_box placed = {true, 0, 0, 0, 0};
        double sx = sqrt((double)m[0] * m[0] + (double)m[1] * m[1]);
        double sy = sqrt((double)m[2] * m[2] + (double)m[3] * m[3]);
        // stb_truetype transforms the control point (0, 0) of lines too.
        const int32_t xs[3] = {c.x0, c.x1, 0}, ys[3] = {c.y0, c.y1, 0};
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++) {
                double tx = sx * ((double)m[0] * xs[i] + (double)m[2] * ys[j] + m[4]);
                double ty = sy * ((double)m[1] * xs[i] + (double)m[3] * ys[j] + m[5]);
                if (fabs(tx) > 32767 || fabs(ty) > 32767)
                    return false;
                if (i < 2 && j < 2)
                    add_point(&placed, (int32_t)tx, (int32_t)ty);
            }
        }
        add_point(box, placed.x0, placed.y0);
        add_point(box, placed.x1, placed.y1);
        // The component's curves, as placed here; copying a vertex costs
        // far less than a segment.
        size->work += part_work(cs, placed, w->flatness);
    }
    size->work += size->copied / 16;
    return true;
}

// A glyph's outline, found through loca as stb_truetype finds it, must lie
// inside glyf and be readable as stb_truetype reads it.
static bool check_glyph(glyph_walk *w, uint32_t index, int depth)
{
    if (w->state[index] == 2)
        return true;
    if (w->state[index] == 1 || depth > (int)max_glyph_depth)
        return false; // a composite that contains itself, or nested too deep
    w->state[index] = 1;

    const unsigned char *entry = w->data + w->loca + (w->long_loca ? 4 : 2) * index;
    uint32_t start = w->long_loca ? be32(entry) : 2 * be16(entry);
    uint32_t end = w->long_loca ? be32(entry + 4) : 2 * be16(entry + 2);
    outline_box box = {true, 0, 0, 0, 0};
    glyph_size size = {0, 0, 0, 0, 0, 0};
    bool ok = true;
    if (start != end) { // equal offsets: no outline, nothing is read
        ok = start < end && end <= w->glyf_len && end - start >= 10;
        if (ok) {
            const unsigned char *p = w->data + w->glyf + start;
            int32_t contours = (int16_t)be16(p);
            if (contours > 0)
                ok = check_simple_glyph(w, p, end - start, (uint32_t)contours, &box, &size);
            else if (contours < 0)
                ok = check_composite_glyph(w, p, end - start, depth, &box, &size);
        }
    }
    w->boxes[index] = box;
    w->sizes[index] = size;
    ok = ok && size.work <= max_glyph_work;
    w->state[index] = 2;
    return ok;
}

// The character map subtable at p[0, len) that stb_truetype looks codepoints
// up in: a format it supports, its arrays inside the subtable, and every glyph
// index it can give below num_glyphs.
static bool check_char_map(const unsigned char *p, uint32_t len, uint32_t num_glyphs)
{
    switch (be16(p)) {
    case 4: { // segments with deltas or glyph arrays, found by binary search
        if (len < 16)
            return false;
        uint32_t segs = be16(p + 6) >> 1;
        // The search steps through the segments as the header says; they must agree.
        uint32_t pow2 = 1, log2 = 0;
        while (pow2 * 2 <= segs)
            pow2 *= 2, log2++;
        if (segs == 0 || be16(p + 8) >> 1 != pow2 || be16(p + 10) != log2 ||
            be16(p + 12) >> 1 != segs - pow2)
            return false;
        if (16 + 8 * (uint64_t)segs > len)
            return false;
        uint32_t walked = 0;
        for (uint32_t i = 0; i < segs; i++) {
            uint32_t last = be16(p + 14 + 2 * i);
            uint32_t first = be16(p + 16 + 2 * segs + 2 * i);
            int32_t delta = (int16_t)be16(p + 16 + 4 * segs + 2 * i);
            uint32_t range_at = 16 + 6 * segs + 2 * i;
            uint32_t range = be16(p + range_at);
            if (first > last)
                continue; // matches no codepoint
            if (range == 0) {
                // Glyph (c + delta) mod 65536 for c in [first, last].
                int32_t lo = (int32_t)first + delta, hi = (int32_t)last + delta;
                bool wraps = (lo >> 16) != (hi >> 16);
                if (wraps || (uint32_t)(hi & 0xFFFF) >= num_glyphs)
                    return false;
                continue;
            }
            uint64_t array_end = (uint64_t)range_at + range + 2 * (last - first) + 2;
            // Segments of a real map do not overlap, so the arrays hold at
            // most one entry per 16-bit code; more would only make this walk
            // longer than the file (segments reading the same entries).
            walked += last - first + 1;
            if (array_end > len || walked > 65536)
                return false;
            for (uint32_t c = first; c <= last; c++)
                if (be16(p + range_at + range + 2 * (c - first)) >= num_glyphs)
                    return false;
        }
        return true;
    }
    case 6: { // one dense run of 16-bit glyph indices
        if (len < 10)
            return false;
        uint32_t count = be16(p + 8);
        if (10 + 2 * (uint64_t)count > len)
            return false;
        for (uint32_t i = 0; i < count; i++)
            if (be16(p + 10 + 2 * i) >= num_glyphs)
                return false;
        return true;
    }
    case 12:   // groups of consecutive glyphs
    case 13: { // groups of one glyph
        if (len < 16)
            return false;
        uint32_t groups = be32(p + 12);
        if (16 + 12 * (uint64_t)groups > len)
            return false;
        for (uint32_t i = 0; i < groups; i++) {
            const unsigned char *g = p + 16 + 12 * i;
            uint32_t first = be32(g), last = be32(g + 4), glyph = be32(g + 8);
            if (first > last)
                continue;
            uint64_t top = be16(p) == 12 ? (uint64_t)glyph + (last - first) : glyph;
            if (top >= num_glyphs)
                return false;
        }
        return true;
    }
    default:
        // Format 0 is looked up with the codepoint as a signed index, which
        // reads before the subtable for codes of 2^31 and above; format 2 and
        // unknown formats make stb_truetype assert.
        return false;
    }
}

bool font_check(const unsigned char *data, int32_t size, int32_t pixel_height, uint64_t **work)
{
    if (size < 12)
        return false;
    uint32_t version = be32(data);
    if (version != 0x00010000 && memcmp(data, "true", 4) != 0 && memcmp(data, "OTTO", 4) != 0)
        return false;
    uint32_t num_tables = be16(data + 4);
    if (12 + 16 * (uint64_t)num_tables > (uint64_t)size)
        return false;
    for (uint32_t i = 0; i < num_tables; i++) {
        const unsigned char *entry = data + 12 + 16 * i;
        if ((uint64_t)be32(entry + 8) + be32(entry + 12) > (uint64_t)size)
            return false;
    }

    // Every table read, at least as long as the fields read from it, and not
    // at offset 0, which stb_truetype takes for a missing table (without glyf
    // it would parse the file as CFF, which the font atlas does not read).
    enum { HEAD, HHEA, MAXP, HMTX, CMAP, LOCA, GLYF, TABLES };
    static constexpr const char *tags[TABLES] = {"head", "hhea", "maxp", "hmtx",
                                                 "cmap", "loca", "glyf"};
    static constexpr uint32_t min_length[TABLES] = {54, 36, 6, 4, 4, 4, 10};
    uint32_t off[TABLES], len[TABLES];
    for (int t = 0; t < TABLES; t++)
        if (!find_table(data, num_tables, tags[t], &off[t], &len[t]) || off[t] == 0 ||
            len[t] < min_length[t])
            return false;

    // Scale and cell size: a positive line height, and a bounding box of at
    // most 8 line heights either way, which bounds the atlas the box sizes.
    int32_t ascent = (int16_t)be16(data + off[HHEA] + 4);
    int32_t descent = (int16_t)be16(data + off[HHEA] + 6);
    int32_t line = ascent - descent;
    const unsigned char *box = data + off[HEAD] + 36;
    int32_t box_w = (int16_t)be16(box + 4) - (int16_t)be16(box);
    int32_t box_h = (int16_t)be16(box + 6) - (int16_t)be16(box + 2);
    if (line <= 0 || box_w <= 0 || box_h <= 0 || box_w > 8 * line || box_h > 8 * line ||
        pixel_height <= 0)
        return false;
    float scale = (float)pixel_height / (float)line; // as stb_truetype works it out

    // Horizontal metrics of every glyph: long records, then bare side bearings.
    uint32_t num_glyphs = be16(data + off[MAXP] + 4);
    uint32_t long_metrics = be16(data + off[HHEA] + 34);
    if (num_glyphs == 0 || long_metrics == 0)
        return false;
    uint64_t metrics = num_glyphs <= long_metrics
                           ? 4 * (uint64_t)num_glyphs
                           : 4 * (uint64_t)long_metrics + 2 * (uint64_t)(num_glyphs - long_metrics);
    if (metrics > len[HMTX])
        return false;

    // Every cmap encoding record, and the subtable header each points at; then
    // the subtable stb_truetype picks (the last Unicode one) in full.
    uint32_t cmap = off[CMAP], cmap_len = len[CMAP];
    uint32_t records = be16(data + cmap + 2);
    if (4 + 8 * (uint64_t)records > cmap_len)
        return false;
    uint32_t picked = 0;
    bool found = false;
    for (uint32_t i = 0; i < records; i++) {
        const unsigned char *record = data + cmap + 4 + 8 * i;
        uint32_t sub = be32(record + 4);
        if ((uint64_t)sub + 4 > cmap_len)
            return false;
        uint32_t platform = be16(record), encoding = be16(record + 2);
        if (platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10))) {
            picked = sub;
            found = true;
        }
    }
    if (!found || !check_char_map(data + cmap + picked, cmap_len - picked, num_glyphs))
        return false;

    // Every glyph's outline.
    uint32_t loc_format = be16(data + off[HEAD] + 50);
    if (loc_format > 1 || (num_glyphs + 1) * (uint64_t)(loc_format == 1 ? 4 : 2) > len[LOCA])
        return false;
    glyph_walk walk = {data,
                       off[GLYF],
                       len[GLYF],
                       off[LOCA],
                       loc_format == 1,
                       num_glyphs,
                       (unsigned char *)ecalloc(num_glyphs, 1),
                       (outline_box *)ecalloc(num_glyphs, sizeof(outline_box)),
                       (glyph_size *)ecalloc(num_glyphs, sizeof(glyph_size)),
                       (unsigned char *)emalloc(max_glyph_points),
                       0.35f / scale,
                       2 * (uint64_t)len[GLYF] + max_glyph_points};
    bool ok = true;
    for (uint32_t g = 0; g < num_glyphs && ok; g++)
        ok = check_glyph(&walk, g, 0);
    *work = ok ? (uint64_t *)emalloc(num_glyphs * sizeof(uint64_t)) : nullptr;
    for (uint32_t g = 0; g < num_glyphs && ok; g++)
        (*work)[g] = walk.sizes[g].work;
    efree(walk.state);
    efree(walk.boxes);
    efree(walk.sizes);
    efree(walk.flags);
    return ok;
}
