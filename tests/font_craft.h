// Crafting font files from a real one: reading and patching its tables, and
// replacing glyph outlines. Used by the font tests and the font-load
// benchmark. The glyf and loca tables are rebuilt at the end of the file
// (long offsets); the old ones stay behind as unused bytes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "otf_layout.h"

using bytes = std::vector<unsigned char>;

inline uint32_t get32(const bytes &d, size_t at)
{
    return (uint32_t)d[at] << 24 | (uint32_t)d[at + 1] << 16 | (uint32_t)d[at + 2] << 8 | d[at + 3];
}

inline uint32_t get16(const bytes &d, size_t at)
{
    return (uint32_t)d[at] << 8 | d[at + 1];
}

inline void put32(bytes &d, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        d[at + i] = (unsigned char)(v >> (24 - 8 * i));
}

inline void put16(bytes &d, size_t at, int v)
{
    d[at] = (unsigned char)((uint32_t)v >> 8);
    d[at + 1] = (unsigned char)v;
}

inline void append16(bytes &d, int v)
{
    d.push_back((unsigned char)((uint32_t)v >> 8));
    d.push_back((unsigned char)v);
}

// The table directory entry of a font file.
struct table_entry {
    size_t entry; // byte position of the 16-byte directory entry
    uint32_t offset;
    uint32_t length;
};

inline table_entry find_table(const bytes &d, const char *tag)
{
    uint32_t n = get16(d, OTF_OFFSET_TABLE_NUM_TABLES);
    for (uint32_t i = 0; i < n; i++) {
        size_t e = OTF_OFFSET_TABLE_SIZE + OTF_TABLE_RECORD_SIZE * i;
        if (memcmp(&d[e], tag, 4) == 0)
            return {e, get32(d, e + OTF_TABLE_RECORD_OFFSET), get32(d, e + OTF_TABLE_RECORD_LENGTH)};
    }
    throw std::runtime_error(std::string("no table ") + tag);
}

// d with a line height of 2 units (ascent 1, descent -1) and a font box of 1
// unit either way.
inline bytes line_height_two(bytes d)
{
    table_entry hhea = find_table(d, "hhea"), head = find_table(d, "head");
    put16(d, hhea.offset + OTF_HHEA_ASCENDER, 1);
    put16(d, hhea.offset + OTF_HHEA_DESCENDER, -1);
    for (int i = 0; i < 4; i++)
        put16(d, head.offset + OTF_HEAD_X_MIN + 2 * i, i < 2 ? -1 : 1);
    return d;
}

// d with ascent and descent 0: no line height at all.
inline bytes line_height_zero(bytes d)
{
    table_entry hhea = find_table(d, "hhea");
    put16(d, hhea.offset + OTF_HHEA_ASCENDER, 0);
    put16(d, hhea.offset + OTF_HHEA_DESCENDER, 0);
    return d;
}

// d with every cmap encoding record on platform 2 (ISO), which stb_truetype
// does not read: the directory is sound, but no character map is Unicode.
inline bytes without_unicode_cmap(bytes d)
{
    table_entry t = find_table(d, "cmap");
    for (uint32_t i = 0; i < get16(d, t.offset + OTF_CMAP_NUM_TABLES); i++)
        put16(d,
              t.offset + OTF_CMAP_HEADER_SIZE + OTF_ENCODING_RECORD_SIZE * i +
                  OTF_ENCODING_RECORD_PLATFORM_ID,
              2);
    return d;
}

// The first n bytes of d.
inline bytes truncated(const bytes &d, size_t n)
{
    return bytes(d.begin(), d.begin() + (long)n);
}

// One past the last byte any table of the file covers.
inline uint32_t last_table_end(const bytes &d)
{
    uint32_t end = 0;
    for (uint32_t i = 0; i < get16(d, OTF_OFFSET_TABLE_NUM_TABLES); i++) {
        size_t e = OTF_OFFSET_TABLE_SIZE + OTF_TABLE_RECORD_SIZE * i;
        end = std::max(end, get32(d, e + OTF_TABLE_RECORD_OFFSET) +
                                get32(d, e + OTF_TABLE_RECORD_LENGTH));
    }
    return end;
}

// The outline bytes of every glyph, as loca divides glyf.
inline std::vector<bytes> glyph_outlines(const bytes &d)
{
    table_entry head = find_table(d, "head"), loca = find_table(d, "loca");
    table_entry glyf = find_table(d, "glyf");
    bool long_loca = get16(d, head.offset + OTF_HEAD_INDEX_TO_LOC_FORMAT) == 1;
    uint32_t n = get16(d, find_table(d, "maxp").offset + OTF_MAXP_NUM_GLYPHS);
    auto at = [&](uint32_t i) {
        return long_loca ? get32(d, loca.offset + 4 * i) : 2 * get16(d, loca.offset + 2 * i);
    };
    std::vector<bytes> out;
    for (uint32_t i = 0; i < n; i++)
        out.emplace_back(d.begin() + glyf.offset + at(i), d.begin() + glyf.offset + at(i + 1));
    return out;
}

// The font with these glyphs' outlines replaced.
inline bytes with_outlines(const bytes &font, const std::map<uint32_t, bytes> &replaced)
{
    std::vector<bytes> outlines = glyph_outlines(font);
    for (auto &[index, outline] : replaced)
        outlines.at(index) = outline;
    bytes d = font;
    d.resize((d.size() + 3) & ~(size_t)3);
    bytes glyf, loca(4 * (outlines.size() + 1));
    for (size_t i = 0; i < outlines.size(); i++) {
        put32(loca, 4 * i, (uint32_t)glyf.size());
        glyf.insert(glyf.end(), outlines[i].begin(), outlines[i].end());
        glyf.resize((glyf.size() + 1) & ~(size_t)1);
    }
    put32(loca, 4 * outlines.size(), (uint32_t)glyf.size());
    auto place = [&](const char *tag, const bytes &table) {
        table_entry t = find_table(d, tag);
        put32(d, t.entry + OTF_TABLE_RECORD_OFFSET, (uint32_t)d.size());
        put32(d, t.entry + OTF_TABLE_RECORD_LENGTH, (uint32_t)table.size());
        d.insert(d.end(), table.begin(), table.end());
        d.resize((d.size() + 3) & ~(size_t)3);
    };
    place("glyf", glyf);
    place("loca", loca);
    put16(d, find_table(d, "head").offset + OTF_HEAD_INDEX_TO_LOC_FORMAT, 1);
    return d;
}

// d with the table of this tag moved to the end of the file and its last
// `cut` bytes left off: the file ends where the table ends, so a read past
// the table is a read past the file.
inline bytes with_table_last(bytes d, const char *tag, uint32_t cut)
{
    table_entry t = find_table(d, tag);
    bytes table(d.begin() + t.offset, d.begin() + t.offset + t.length - cut);
    d.resize((d.size() + 3) & ~(size_t)3);
    put32(d, t.entry + OTF_TABLE_RECORD_OFFSET, (uint32_t)d.size());
    put32(d, t.entry + OTF_TABLE_RECORD_LENGTH, (uint32_t)table.size());
    d.insert(d.end(), table.begin(), table.end());
    return d;
}

// A glyph header: contour count (negative for a composite) and box.
inline bytes glyph_header(int contours, int x0, int y0, int x1, int y1)
{
    bytes g;
    for (int v : {contours, x0, y0, x1, y1})
        append16(g, v);
    return g;
}

// A composite of these glyphs, each placed at (0, 0), under the given header box.
inline bytes composite_outline(const std::vector<uint32_t> &components, int x0, int y0, int x1,
                               int y1)
{
    bytes g = glyph_header(-1, x0, y0, x1, y1);
    for (size_t i = 0; i < components.size(); i++) {
        // Offsets as x, y byte values; more components follow unless last.
        append16(g, (int)(OTF_ARGS_ARE_XY_VALUES |
                          (i + 1 < components.size() ? OTF_MORE_COMPONENTS : 0)));
        append16(g, (int)components[i]);
        g.push_back(0);
        g.push_back(0);
    }
    return g;
}

struct outline_point {
    int x, y;
    bool on_curve;
};

// A simple glyph of one contour through these points (16-bit deltas).
inline bytes contour_outline(const std::vector<outline_point> &points, int x0, int y0, int x1,
                             int y1)
{
    bytes g = glyph_header(1, x0, y0, x1, y1);
    append16(g, (int)points.size() - 1); // end point of the contour
    append16(g, 0);                      // no instructions
    for (const outline_point &p : points)
        g.push_back(p.on_curve ? OTF_ON_CURVE_POINT : 0);
    for (int axis = 0; axis < 2; axis++) {
        int last = 0;
        for (const outline_point &p : points) {
            int c = axis == 0 ? p.x : p.y;
            append16(g, c - last);
            last = c;
        }
    }
    return g;
}

// The glyphs a composite outline refers to (none for a simple glyph).
inline std::vector<uint32_t> outline_components(const bytes &g)
{
    std::vector<uint32_t> out;
    if (g.size() < OTF_GLYPH_HEADER_SIZE || (int16_t)get16(g, 0) >= 0)
        return out;
    for (size_t pos = OTF_GLYPH_HEADER_SIZE; pos + OTF_COMPONENT_ARGUMENTS <= g.size();) {
        uint32_t flags = get16(g, pos);
        out.push_back(get16(g, pos + OTF_COMPONENT_GLYPH_INDEX));
        // Arguments (words or bytes), then one, two or four 2.14 scales.
        pos += OTF_COMPONENT_ARGUMENTS + ((flags & OTF_ARG_1_AND_2_ARE_WORDS) != 0 ? 4 : 2) +
               ((flags & OTF_WE_HAVE_A_SCALE) != 0          ? 2
                : (flags & OTF_WE_HAVE_AN_X_AND_Y_SCALE) != 0 ? 4
                : (flags & OTF_WE_HAVE_A_TWO_BY_TWO) != 0     ? 8
                                                              : 0);
        if ((flags & OTF_MORE_COMPONENTS) == 0)
            break;
    }
    return out;
}

// The font with every outline emptied except those of these glyphs and the
// components they use.
inline bytes keep_only(const bytes &font, std::vector<uint32_t> glyphs)
{
    std::vector<bytes> outlines = glyph_outlines(font);
    std::vector<bool> kept(outlines.size());
    while (!glyphs.empty()) {
        uint32_t g = glyphs.back();
        glyphs.pop_back();
        if (g >= outlines.size() || kept[g])
            continue;
        kept[g] = true;
        for (uint32_t c : outline_components(outlines[g]))
            glyphs.push_back(c);
    }
    std::map<uint32_t, bytes> emptied;
    for (uint32_t g = 0; g < outlines.size(); g++)
        if (!kept[g])
            emptied[g] = bytes();
    return with_outlines(font, emptied);
}

// One contour of n points zigzagging across a square `span` units wide,
// three of four off the curve: every curve as deep as the glyph.
inline bytes zigzag(int n, int span)
{
    std::vector<outline_point> points;
    for (int i = 0; i < n; i++)
        points.push_back({(int)((int64_t)i * span / n - span / 2),
                          i % 2 == 0 ? -span / 2 : span / 2, i % 4 == 0});
    return contour_outline(points, -span / 2, -span / 2, span / 2, span / 2);
}

// One contour of n points, all at (0, 0) and on the curve, in a few bytes:
// flags repeated 256 at a time, no coordinates.
inline bytes dense_points(int n)
{
    bytes g = glyph_header(1, 0, 0, 0, 0);
    append16(g, n - 1);
    append16(g, 0);
    for (int left = n; left > 0; left -= 256) {
        // On the curve, repeated, x and y unchanged.
        g.push_back(OTF_ON_CURVE_POINT | OTF_REPEAT_FLAG | OTF_X_IS_SAME_OR_POSITIVE_X_SHORT_VECTOR |
                    OTF_Y_IS_SAME_OR_POSITIVE_Y_SHORT_VECTOR);
        g.push_back((unsigned char)(std::min(left, 256) - 1));
    }
    return g;
}

// d with the font's box (head's xMin, yMin, xMax, yMax) replaced: the atlas
// cell is this box at the loaded scale.
inline bytes with_font_box(bytes d, int x0, int y0, int x1, int y1)
{
    table_entry head = find_table(d, "head");
    int v[4] = {x0, y0, x1, y1};
    for (int i = 0; i < 4; i++)
        put16(d, head.offset + OTF_HEAD_X_MIN + 2 * i, v[i]);
    return d;
}

// A box in font units.
struct craft_box {
    int x0, y0, x1, y1;
};

// One contour of n points alternating between heights y0 and y1 and between
// the two sides of [x0, x1], both sides drifting inwards, under the given
// header box: every second point off the curve when curved, else all on it.
// Each edge spans the whole height slanting across the whole width, so the
// rasteriser visits it on every scanline between and none is vertical (a
// vertical edge takes a shorter path).
inline bytes zigzag_column(int n, int x0, int x1, int y0, int y1, craft_box header,
                           bool curved = false)
{
    std::vector<outline_point> points;
    for (int i = 0; i < n; i++) {
        int drift = (int)((int64_t)i * (x1 - x0) / (2 * (int64_t)n));
        points.push_back(
            {i % 2 == 0 ? x0 + drift : x1 - drift, i % 2 == 0 ? y0 : y1, !curved || i % 2 == 0});
    }
    return contour_outline(points, header.x0, header.y0, header.x1, header.y1);
}

// One contour of n on-curve points climbing from (x0, y0) to (x1, y1) in
// small steps and back along the x axis, under its own box: many short
// edges, far fewer scanlines crossed than a bound from the box assumes.
inline bytes staircase(int n, int x0, int y0, int x1, int y1)
{
    std::vector<outline_point> points;
    for (int i = 0; i < n - 1; i++) {
        int step = i / 2;
        points.push_back({x0 + (int)((int64_t)(step + i % 2) * (x1 - x0) / (n / 2)),
                          y0 + (int)((int64_t)step * (y1 - y0) / (n / 2)), true});
    }
    points.push_back({x1, y0, true});
    return contour_outline(points, x0, y0, x1, y1);
}

// A simple glyph of these contours of on-curve points (16-bit deltas).
inline bytes contours_outline(const std::vector<std::vector<outline_point>> &contours, int x0,
                              int y0, int x1, int y1)
{
    bytes g = glyph_header((int)contours.size(), x0, y0, x1, y1);
    int end = -1;
    for (const auto &c : contours)
        append16(g, end += (int)c.size());
    append16(g, 0); // no instructions
    for (const auto &c : contours)
        for (const outline_point &p : c)
            g.push_back(p.on_curve ? OTF_ON_CURVE_POINT : 0);
    for (int axis = 0; axis < 2; axis++) {
        int last = 0;
        for (const auto &c : contours)
            for (const outline_point &p : c) {
                int v = axis == 0 ? p.x : p.y;
                append16(g, v - last);
                last = v;
            }
    }
    return g;
}

// The contours of a simple glyph's outline, its points as the file gives
// them; false for a composite or an empty outline.
inline bool simple_contours(const bytes &g, std::vector<std::vector<outline_point>> *out)
{
    if (g.size() < OTF_GLYPH_HEADER_SIZE || (int16_t)get16(g, 0) <= 0)
        return false;
    uint32_t nc = get16(g, 0);
    std::vector<uint32_t> ends;
    for (uint32_t i = 0; i < nc; i++)
        ends.push_back(get16(g, OTF_GLYPH_HEADER_SIZE + 2 * i));
    uint32_t n = ends.back() + 1;
    size_t pos = OTF_GLYPH_HEADER_SIZE + 2 * nc;
    pos += 2 + get16(g, pos);
    std::vector<unsigned char> flags;
    while (flags.size() < n) {
        unsigned char f = g.at(pos++);
        int count = 1 + ((f & OTF_REPEAT_FLAG) != 0 ? g.at(pos++) : 0);
        for (int k = 0; k < count && flags.size() < n; k++)
            flags.push_back(f);
    }
    std::vector<int> xy[2];
    for (int axis = 0; axis < 2; axis++) {
        int c = 0;
        unsigned char short_bit = axis == 0 ? OTF_X_SHORT_VECTOR : OTF_Y_SHORT_VECTOR;
        unsigned char same_bit = axis == 0 ? OTF_X_IS_SAME_OR_POSITIVE_X_SHORT_VECTOR
                                           : OTF_Y_IS_SAME_OR_POSITIVE_Y_SHORT_VECTOR;
        for (uint32_t i = 0; i < n; i++) {
            if ((flags[i] & short_bit) != 0)
                c += (flags[i] & same_bit) != 0 ? g.at(pos++) : -(int)g.at(pos++);
            else if ((flags[i] & same_bit) == 0)
                c += (int16_t)get16(g, pos), pos += 2;
            xy[axis].push_back(c);
        }
    }
    out->clear();
    for (uint32_t i = 0, c = 0; c < nc; c++) {
        std::vector<outline_point> contour;
        for (; i <= ends[c]; i++)
            contour.push_back({xy[0][i], xy[1][i], (flags[i] & OTF_ON_CURVE_POINT) != 0});
        out->push_back(contour);
    }
    return true;
}

// A simple glyph outline as a tracing program makes it: each line and each
// quadratic curve of its contours cut into `pieces` straight segments
// (all points on the curve), under the same header box. Composites and
// empty outlines are returned as they are.
inline bytes traced_outline(const bytes &g, int pieces)
{
    std::vector<std::vector<outline_point>> contours, traced;
    if (!simple_contours(g, &contours))
        return g;
    for (std::vector<outline_point> c : contours) {
        // Start on a point on the curve, adding the implied one if none is.
        size_t first = 0;
        while (first < c.size() && !c[first].on_curve)
            first++;
        if (first == c.size())
            c.insert(c.begin(),
                     {(c[0].x + c[1 % c.size()].x) / 2, (c[0].y + c[1 % c.size()].y) / 2, true});
        else
            std::rotate(c.begin(), c.begin() + (long)first, c.end());
        std::vector<outline_point> out;
        outline_point at = c[0], control = at;
        bool curve = false;
        auto piece = [&](outline_point to) {
            for (int k = 1; k <= pieces; k++) {
                double t = (double)k / pieces, u = 1 - t;
                double x = curve ? u * u * at.x + 2 * u * t * control.x + t * t * to.x
                                 : u * at.x + t * to.x;
                double y = curve ? u * u * at.y + 2 * u * t * control.y + t * t * to.y
                                 : u * at.y + t * to.y;
                out.push_back({(int)lround(x), (int)lround(y), true});
            }
            at = to;
            curve = false;
        };
        for (size_t i = 1; i <= c.size(); i++) {
            outline_point p = c[i % c.size()];
            if (p.on_curve) {
                piece(p);
            } else if (curve) {
                piece({(control.x + p.x) / 2, (control.y + p.y) / 2, true});
                control = p;
                curve = true;
            } else {
                control = p;
                curve = true;
            }
        }
        traced.push_back(out);
    }
    return contours_outline(traced, (int16_t)get16(g, OTF_GLYPH_X_MIN),
                            (int16_t)get16(g, OTF_GLYPH_X_MIN + 2),
                            (int16_t)get16(g, OTF_GLYPH_X_MIN + 4),
                            (int16_t)get16(g, OTF_GLYPH_X_MIN + 6));
}

// The number of points of a simple glyph's outline (0 for others).
inline size_t outline_points(const bytes &g)
{
    std::vector<std::vector<outline_point>> contours;
    size_t n = 0;
    if (simple_contours(g, &contours))
        for (const auto &c : contours)
            n += c.size();
    return n;
}

// One contour of n on-curve points going down in a zigzag from y_top to
// y_bottom between x0 and x1, closed by the edge back up to its start: in
// stb_truetype's order of edges by their tops, every edge is in place but
// the closing one, the highest, which comes last.
inline bytes descending_contour(int n, int x0, int x1, int y_top, int y_bottom)
{
    std::vector<outline_point> points;
    for (int i = 0; i < n; i++)
        points.push_back(
            {i % 2 == 0 ? x0 : x1, y_top - (int)((int64_t)i * (y_top - y_bottom) / (n - 1)), true});
    return contour_outline(points, std::min(x0, x1), y_bottom, std::max(x0, x1), y_top);
}

// One contour of n quadratic curves between (-half_width, y) and
// (half_width, y) and back, each bulging to control_y at x = 0, under the
// header box (x0, y0)-(x1, y1).
inline bytes curves_across(int n, int half_width, int y, int control_y, craft_box header)
{
    std::vector<outline_point> points;
    for (int i = 0; i < n; i++) {
        points.push_back({i % 2 == 0 ? -half_width : half_width, y, true});
        points.push_back({0, control_y, false});
    }
    return contour_outline(points, header.x0, header.y0, header.x1, header.y1);
}

// d with ascent and descent set: its line height is ascent - descent.
inline bytes with_line(bytes d, int ascent, int descent)
{
    table_entry hhea = find_table(d, "hhea");
    put16(d, hhea.offset + OTF_HHEA_ASCENDER, ascent);
    put16(d, hhea.offset + OTF_HHEA_DESCENDER, descent);
    return d;
}
