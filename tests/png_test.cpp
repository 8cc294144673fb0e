// The atlas image writer against stb_image_write's own (from libstb, built
// without our hooks): its zlib stream for data shaped to reach each step of
// the matching rule, and its whole PNG file for the atlases the renderer
// writes and for images of every shape and content class.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stb_image_write.h>
#include <string>
#include <vector>
#include <zlib.h>

#include "font.h"
#include "deflate.h"
#include "png.h"
#include "png_paeth.h"
#include "png_reference.h"
#include "same_bytes.h"
#include "support.h"

namespace {

using bytes = std::vector<unsigned char>;

testing::AssertionResult same_stream(const bytes &data, int quality = 8)
{
    int ours_len = 0, ref_len = 0;
    unsigned char *ours = deflate_compress(data.data(), (int)data.size(), &ours_len, quality);
    unsigned char *ref = stbi_zlib_compress(const_cast<unsigned char *>(data.data()),
                                            (int)data.size(), &ref_len, quality);
    testing::AssertionResult r = same_bytes(ours, ours_len, ref, ref_len);
    free(ours);
    free(ref);
    return r;
}

testing::AssertionResult same_png(const unsigned char *pixels, uint32_t w, uint32_t h)
{
    int ours_len = 0, ref_len = 0;
    unsigned char *ours = png_encode(pixels, w, h, &ours_len);
    unsigned char *ref = stbi_write_png_to_mem(pixels, (int)w, (int)w, (int)h, 1, &ref_len);
    testing::AssertionResult r = same_bytes(ours, ours_len, ref, ref_len);
    free(ours);
    free(ref);
    return r;
}

bytes noise(size_t n, uint32_t seed, int lo = 0, int hi = 255)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(lo, hi);
    bytes b(n);
    for (unsigned char &c : b)
        c = (unsigned char)byte(rng);
    return b;
}

bytes concat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes filled(size_t n, unsigned char c)
{
    return bytes(n, c);
}

// A block of noise seen again `distance` bytes later, zeros in between so
// the stream stays compressed (noise alone falls back to stored blocks).
bytes repeat_at(size_t block, size_t distance, uint32_t seed)
{
    bytes r = noise(block, seed, 1, 255);
    return concat({r, filled(distance - block, 0), r, filled(300, 0)});
}

// A 4-byte match at position `at`, and one byte on a long one whose source lies
// `at` bytes back from the match: whether the lazy check sees that source
// decides between the short match and a literal.
bytes lazy_source_at(size_t at, uint32_t seed)
{
    bytes s = noise(200, seed, 1, 255);
    bytes out = concat({s, filled(at - 10 - s.size(), 0), {'x', s[0], s[1], s[2]}, filled(6, 0)});
    out.push_back('x');
    return concat({out, s, filled(300, 0)});
}

// Many blocks that share their first bytes, then blocks that repeat older
// ones: the shared bucket fills and halves over and over, and which older
// block is still found depends on exactly when it was halved.
bytes crowded_bucket(uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<bytes> tails;
    bytes out;
    for (int k = 0; k < 300; k++) {
        tails.push_back(noise(12, seed + 1 + (uint32_t)k, 1, 255));
        out.insert(out.end(), {'X', 'Y', 'Z'});
        out.insert(out.end(), tails.back().begin(), tails.back().end());
    }
    for (int k = 0; k < 600; k++) {
        const bytes &t = tails[rng() % tails.size()];
        size_t keep = 1 + rng() % t.size();
        out.insert(out.end(), {'X', 'Y', 'Z'});
        out.insert(out.end(), t.begin(), t.begin() + (long)keep);
        out.push_back(0);
    }
    return out;
}

struct stream_case {
    const char *name;
    bytes data;
};

TEST(PngZlib, StreamIsStbsOwn)
{
    bytes text;
    for (int k = 0; k < 400; k++) {
        std::string line = "line " + std::to_string(k % 37) + " of ciao mamma, again\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    const stream_case cases[] = {
        {"empty", {}},
        {"1 byte", {7}},
        {"2 bytes", {7, 7}},
        {"3 bytes", {7, 7, 7}},
        {"4 bytes", {7, 7, 7, 7}},
        {"5 equal bytes", filled(5, 9)},
        {"zeros", filled(100000, 0)},
        {"255s", filled(70001, 255)},
        {"noise, stored in several blocks", noise(100000, 1)},
        {"noise of one stored block", noise(32767, 2)},
        {"noise just over one block", noise(32768, 3)},
        {"text with repeats", text},
        {"distance 32766", repeat_at(300, 32766, 4)},
        {"distance 32767", repeat_at(300, 32767, 5)},
        {"distance 32768", repeat_at(300, 32768, 6)},
        {"distance 32769", repeat_at(300, 32769, 7)},
        {"lazy source 32766 back", lazy_source_at(32766, 13)},
        {"lazy source 32767 back", lazy_source_at(32767, 14)},
        {"length 257", repeat_at(257, 1000, 8)},
        {"length 258", repeat_at(258, 1000, 9)},
        {"length 259", repeat_at(259, 1000, 10)},
        {"runs that end 1 to 4 bytes short of the end",
         concat({noise(40, 11, 1, 255), filled(600, 0), {1, 2}, noise(40, 11, 1, 255)})},
        {"bucket that fills and halves many times", crowded_bucket(12)},
        {"short-lived pattern of two bytes", [] {
             bytes b;
             for (int k = 0; k < 5000; k++)
                 b.push_back((unsigned char)(k % 3 == 0 ? 'a' : k % 7));
             return b;
         }()},
    };
    for (const stream_case &c : cases)
        EXPECT_TRUE(same_stream(c.data)) << c.name;
}

// Quality sets the bucket size; the writer uses 8, the compressor takes any,
// also a smaller one after a larger one has grown the tables it keeps.
TEST(PngZlib, EveryQualityMatches)
{
    // Over 65,536 bytes, so that from quality 32,768 on a bucket has room for
    // more than 65,535 positions; at 2^30 and above, 2 x quality passes int,
    // and buckets need only room for every position.
    bytes data = concat({crowded_bucket(20), repeat_at(259, 32767, 21), filled(30000, 0)});
    for (int quality : {0, 5, 6, 8, 9, 16, 3, 32767, 32768, 1 << 30, INT_MAX, 8})
        EXPECT_TRUE(same_stream(data, quality)) << "quality " << quality;
}

struct image_case {
    const char *name;
    uint32_t w, h;
    bytes pixels;
};

TEST(PngEncode, FileIsStbsOwnForEveryShape)
{
    int widest = gl_max_texture_size();
    ASSERT_GT(widest, 0) << "no GL context on the test display";
    uint32_t wide = (uint32_t)widest;
    // Glyph-like content: a few grey strokes in a black field.
    bytes strokes(300 * 40, 0);
    for (size_t k = 0; k < strokes.size(); k += 7)
        strokes[k] = (unsigned char)(k % 255);
    const image_case cases[] = {
        {"1x1 black", 1, 1, {0}},
        {"1x1 white", 1, 1, {255}},
        {"1xN", 1, 1000, noise(1000, 30, 0, 3)},
        {"Nx1", 1000, 1, noise(1000, 31, 0, 3)},
        {"Nx1 at the widest texture", wide, 1, noise(wide, 32, 0, 1)},
        {"widest texture, 96 rows of zeros", wide, 96, filled((size_t)wide * 96, 0)},
        {"all zeros", 640, 480, filled(640 * 480, 0)},
        {"all 255", 640, 480, filled(640 * 480, 255)},
        {"noise (stored blocks)", 300, 200, noise(300 * 200, 33)},
        {"strokes", 300, 40, strokes},
        {"gradient rows", 256, 256, [] {
             bytes b(256 * 256);
             for (size_t k = 0; k < b.size(); k++)
                 b[k] = (unsigned char)((k % 256) * (k / 256) / 255);
             return b;
         }()},
    };
    for (const image_case &c : cases)
        EXPECT_TRUE(same_png(c.pixels.data(), c.w, c.h)) << c.name;
}

TEST(PngEncode, EmptyImagesMatchToo)
{
    unsigned char pixel = 0;
    EXPECT_TRUE(same_png(&pixel, 0, 0));
    EXPECT_TRUE(same_png(&pixel, 0, 3));
    EXPECT_TRUE(same_png(&pixel, 3, 0));
}

TEST(PngEncode, OversizedImageIsRefused)
{
    int len = -1;
    unsigned char pixel = 0;
    EXPECT_EQ(png_encode(&pixel, 65536, 65536, &len), nullptr);
    EXPECT_EQ(png_encode(&pixel, UINT32_MAX, 2, &len), nullptr);
    EXPECT_EQ(png_encode(&pixel, 0x80000000u, 0, &len), nullptr); // beyond PNG's width
}

// The predictor as PNG defines it, in int.
int paeth_reference(int a, int b, int c)
{
    int p = a + b - c;
    int pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    if (pa <= pb && pa <= pc)
        return a;
    return pb <= pc ? b : c;
}

// The 8-bit lanes' predictor on every (left, above, above left) triple.
TEST(PngFilter, PaethInBytesIsThePredictorForEveryTriple)
{
#ifdef __SSE2__
    long wrong = 0;
    int first[4] = {-1, -1, -1, -1}; // a, b, c and what was predicted
    for (int a = 0; a < 256; a++) {
        for (int b = 0; b < 256; b++) {
            for (int c0 = 0; c0 < 256; c0 += 16) {
                alignas(16) unsigned char cs[16], got[16];
                for (int k = 0; k < 16; k++)
                    cs[k] = (unsigned char)(c0 + k);
                __m128i p = png_paeth_epu8(_mm_set1_epi8((char)a), _mm_set1_epi8((char)b),
                                           _mm_load_si128((const __m128i *)cs));
                _mm_store_si128((__m128i *)got, p);
                for (int k = 0; k < 16; k++) {
                    if (got[k] != paeth_reference(a, b, c0 + k) && wrong++ == 0) {
                        first[0] = a, first[1] = b, first[2] = c0 + k, first[3] = got[k];
                    }
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0) << "first: a " << first[0] << ", b " << first[1] << ", c " << first[2]
                        << " gave " << first[3];
#else
    GTEST_SKIP() << "no SSE2: the rows are filtered by the scalar predictor alone";
#endif
}

// Rows each made for one filter to win: kind 0 mostly zeros (None), 1 a
// steep ramp (Sub), 2 the row above (Up), 3 the average of left and above
// (Average), 4 the Paeth prediction (Paeth), each with small noise. Kinds 2
// to 4 fall on even rows every other time; those rows are noise instead, to
// be predicted from.
bytes rows_for_each_filter(uint32_t w, uint32_t h, uint32_t seed)
{
    std::mt19937 rng(seed);
    auto small = [&rng] { return (int)(rng() % 5) - 2; };
    bytes px((size_t)w * h);
    for (uint32_t y = 0; y < h; y++) {
        unsigned char *z = &px[(size_t)y * w];
        const unsigned char *up = y > 0 ? z - w : nullptr;
        int kind = (int)((y + w) % 5);
        if (kind >= 2 && y % 2 == 0)
            kind = -1; // noise, for the next row to be made from
        for (uint32_t i = 0; i < w; i++) {
            int a = i > 0 ? z[i - 1] : 0, b = up ? up[i] : 0, c = up && i > 0 ? up[i - 1] : 0;
            int v;
            switch (kind) {
            case 0: v = rng() % 8 == 0 ? 1 : 0; break;
            case 1: v = a + 37 + small(); break;
            case 2: v = b + small(); break;
            case 3: v = (a + b) / 2 + small(); break;
            // A jump now and then, or Paeth keeps choosing the byte above
            // and Up ties it.
            case 4: v = paeth_reference(a, b, c) + small() + (rng() % 8 == 0 ? 100 : 0); break;
            default: v = (int)(rng() % 256); break;
            }
            z[i] = (unsigned char)v;
        }
    }
    return px;
}

// The filter byte of each row of a PNG png_encode made (one IDAT chunk).
std::vector<int> filters_of(const unsigned char *png, int len, uint32_t w, uint32_t h)
{
    std::vector<int> filters;
    if (len < 41 || memcmp(png + 37, "IDAT", 4) != 0)
        return filters;
    uLong idat = (uLong)png[33] << 24 | (uLong)png[34] << 16 | (uLong)png[35] << 8 | png[36];
    bytes raw((size_t)(w + 1) * h);
    uLongf raw_len = (uLongf)raw.size();
    if (41 + idat > (uLong)len || uncompress(raw.data(), &raw_len, png + 41, idat) != Z_OK ||
        raw_len != raw.size())
        return filters;
    for (uint32_t y = 0; y < h; y++)
        filters.push_back(raw[(size_t)y * (w + 1)]);
    return filters;
}

// Every filter applied and estimated at every width of one or two blocks and
// each tail: widths 17 to 48 each choose all five filters, so that each has
// rows of every length a block loop leaves to the bytes after it.
TEST(PngFilter, EveryFilterAtEveryTailIsStbs)
{
    for (uint32_t w = 1; w <= 48; w++) {
        const uint32_t h = 24;
        bytes px = rows_for_each_filter(w, h, 100 + w);
        EXPECT_TRUE(same_png(px.data(), w, h)) << "width " << w;
        int len = 0;
        unsigned char *png = png_encode(px.data(), w, h, &len);
        ASSERT_NE(png, nullptr);
        std::vector<int> filters = filters_of(png, len, w, h);
        free(png);
        ASSERT_EQ(filters.size(), h) << "width " << w;
        if (w < 17)
            continue;
        for (int f = 0; f < 5; f++)
            EXPECT_NE(std::count(filters.begin(), filters.end(), f), 0)
                << "width " << w << " has no row of filter " << f;
    }
}

// Rows of over 2^24 bytes of 0x80 and 0: a filter's sum of magnitudes passes
// the range of stb's int, which wraps; the choice must still be stb's.
TEST(PngEncode, FilterSumsBeyondTheIntRangeMatch)
{
    uint32_t w = (1u << 24) + 4096;
    bytes rows((size_t)w * 2);
    for (size_t k = 0; k < rows.size(); k++)
        rows[k] = k % 2 == 0 ? 0x80 : 0;
    EXPECT_TRUE(same_png(rows.data(), w, 2));
    // A zero row under a row of 0x80: None's sum is 0, Up's wraps below it.
    memset(rows.data(), 0x80, w);
    memset(rows.data() + w, 0, w);
    EXPECT_TRUE(same_png(rows.data(), w, 2)) << "zero row under 0x80";
}

// The renderer's atlases: after the preload, and after 1,000 new glyphs,
// which take every slot and give many of them to a second glyph.
TEST(PngEncode, AtlasIsStbsOwn)
{
    font_atlas *atlas = font_init();
    ASSERT_EQ(font_load(atlas, (run_dir + "/" + font_file).c_str(), 20), 0);
    EXPECT_TRUE(same_png(atlas->atlas, atlas->width, atlas->height)) << "after the preload";
    int fetched = 0;
    for (uint32_t code = 0xa1; fetched < 1000; code++) {
        ASSERT_NE(font_get_glyph_texture(atlas, code, nullptr), nullptr) << code;
        fetched++;
        if (fetched % 250 == 0) {
            EXPECT_TRUE(same_png(atlas->atlas, atlas->width, atlas->height))
                << "after " << fetched << " new glyphs";
        }
    }
    font_free(atlas);
}

// One image after another, each png_encode's bytes compared with libstb's:
// png_encode starts each image from the last one it made, so the cases are
// the changes it meets. They edit one atlas in turn (a real font's, every
// cell taken), from its first byte to its last, in every band of cells and
// at every row of a cell, with other images and other compressor calls in
// between.
struct sequence_image {
    bytes pixels;
    uint32_t w, h, cell_w, cell_h;
};

struct sequence_step {
    const char *name;
    void (*edit)(sequence_image &image, const bytes &atlas);
};

// Row y of cell (column, band) gets that row of the cell one column on: a
// real letter's row.
void copy_cell_row(sequence_image &m, uint32_t column, uint32_t band, uint32_t y)
{
    size_t to = (size_t)(band * m.cell_h + y) * m.w + column * m.cell_w;
    memcpy(&m.pixels[to], &m.pixels[to + m.cell_w], m.cell_w);
}

void copy_cell(sequence_image &m, uint32_t column, uint32_t band)
{
    for (uint32_t y = 0; y < m.cell_h; y++)
        copy_cell_row(m, column, band, y);
}

// Flips a pixel in band 0 and the one whose filtered byte lies `apart`
// filtered bytes after it.
void flip_apart(sequence_image &m, size_t apart)
{
    size_t first = (size_t)(m.cell_h / 2) * (m.w + 1) + 1 + 60 * m.cell_w;
    size_t second = first + apart;
    if (second % (m.w + 1) == 0)
        second++; // a filter byte: the pixel after it
    for (size_t f : {first, second})
        m.pixels[f / (m.w + 1) * m.w + f % (m.w + 1) - 1] ^= 0x33;
}

TEST(PngEncode, EditedAtlasInTurnIsStbsOwn)
{
    font_atlas *font = font_init();
    ASSERT_EQ(font_load(font, (run_dir + "/" + font_file).c_str(), 20), 0);
    for (uint32_t code = 0x100; code < 0x100 + 400; code++)
        ASSERT_NE(font_get_glyph_texture(font, code, nullptr), nullptr) << code;
    const bytes atlas(font->atlas, font->atlas + (size_t)font->width * font->height);
    sequence_image image = {atlas, font->width, font->height, font->glyph_max_w, font->glyph_max_h};
    font_free(font);
    ASSERT_EQ(image.h, 4 * image.cell_h);

    const sequence_step steps[] = {
        {"the atlas", [](sequence_image &, const bytes &) {}},
        {"the same image again", [](sequence_image &, const bytes &) {}},
        {"first byte", [](sequence_image &m, const bytes &) { m.pixels[0] ^= 0x5a; }},
        {"last byte", [](sequence_image &m, const bytes &) { m.pixels.back() ^= 0xa5; }},
        {"first and last byte back", [](sequence_image &m, const bytes &a) { m.pixels = a; }},
        {"band 0, a cell's first row", [](sequence_image &m, const bytes &) {
             copy_cell_row(m, 40, 0, 0);
         }},
        {"band 1, a cell's middle row", [](sequence_image &m, const bytes &) {
             copy_cell_row(m, 7, 1, m.cell_h / 2);
         }},
        {"band 2, a cell's last row", [](sequence_image &m, const bytes &) {
             copy_cell_row(m, 100, 2, m.cell_h - 1);
         }},
        {"band 3, last cell's last row", [](sequence_image &m, const bytes &) {
             size_t at = m.pixels.size() - m.cell_w;
             for (size_t k = at; k < m.pixels.size(); k++)
                 m.pixels[k] = (unsigned char)(255 - m.pixels[k]);
         }},
        {"a whole cell in band 0", [](sequence_image &m, const bytes &) { copy_cell(m, 95, 0); }},
        {"a whole cell in band 1", [](sequence_image &m, const bytes &) { copy_cell(m, 0, 1); }},
        {"a whole cell in band 2", [](sequence_image &m, const bytes &) { copy_cell(m, 64, 2); }},
        {"a whole cell in band 3", [](sequence_image &m, const bytes &) { copy_cell(m, 126, 3); }},
        {"cells in bands 0 and 3 at once", [](sequence_image &m, const bytes &) {
             copy_cell(m, 3, 0);
             copy_cell(m, 120, 3);
         }},
        {"a cell cleared", [](sequence_image &m, const bytes &) {
             for (uint32_t y = 0; y < m.cell_h; y++)
                 memset(&m.pixels[(size_t)(2 * m.cell_h + y) * m.w + 50 * m.cell_w], 0,
                        m.cell_w);
         }},
        {"the compressor on other data between", [](sequence_image &m, const bytes &) {
             EXPECT_TRUE(same_stream(noise(70000, 40, 0, 3), 8));
             EXPECT_TRUE(same_stream(bytes(m.pixels.begin(), m.pixels.begin() + 50000), 12));
             copy_cell(m, 30, 1);
         }},
        {"the same image after the compressor", [](sequence_image &m, const bytes &) {
             EXPECT_TRUE(same_stream(m.pixels, 5));
         }},
        {"one row fewer", [](sequence_image &m, const bytes &) {
             m.h--;
             m.pixels.resize((size_t)m.w * m.h);
         }},
        {"the rows back, one more cell", [](sequence_image &m, const bytes &a) {
             bytes last(a.end() - m.w, a.end());
             m.h++;
             m.pixels.insert(m.pixels.end(), last.begin(), last.end());
             copy_cell(m, 10, 3);
         }},
        {"the same bytes, twice as wide", [](sequence_image &m, const bytes &) {
             m.w *= 2;
             m.h /= 2;
         }},
        {"back to the atlas", [](sequence_image &m, const bytes &a) {
             m.w /= 2;
             m.h *= 2;
             m.pixels = a;
         }},
        {"noise (stored blocks)", [](sequence_image &m, const bytes &) {
             m.pixels = noise(m.pixels.size(), 41);
         }},
        {"the atlas after stored blocks", [](sequence_image &m, const bytes &a) { m.pixels = a; }},
        {"a cell after stored blocks", [](sequence_image &m, const bytes &) {
             copy_cell(m, 77, 2);
         }},
        {"200 bytes changed one at a time", [](sequence_image &m, const bytes &) {
             std::mt19937 rng(42);
             for (int k = 0; k < 200; k++) {
                 m.pixels[rng() % m.pixels.size()] = (unsigned char)rng();
                 ASSERT_TRUE(same_png(m.pixels.data(), m.w, m.h)) << "change " << k;
             }
         }},
        {"the atlas at last", [](sequence_image &m, const bytes &a) { m.pixels = a; }},
        // Two bytes as far apart in the filtered rows as the compressor's
        // window reaches, a byte short of it, and a byte past it.
        {"two bytes 32,767 filtered bytes apart", [](sequence_image &m, const bytes &) {
             flip_apart(m, 32767);
         }},
        {"two bytes 32,768 filtered bytes apart", [](sequence_image &m, const bytes &) {
             flip_apart(m, 32768);
         }},
        {"two bytes 32,769 filtered bytes apart", [](sequence_image &m, const bytes &) {
             flip_apart(m, 32769);
         }},
    };
    for (const sequence_step &step : steps) {
        step.edit(image, atlas);
        EXPECT_TRUE(same_png(image.pixels.data(), image.w, image.h)) << step.name;
    }
}

// Letters moved between cells at random, as a renderer that reuses its cells
// moves them, one or two an image, on the demo's atlas after its preload (the
// changes then fall among the letters of band 0) and after 400 more glyphs:
// each image's bytes are libstb's. Each sequence starts from its atlas
// encoded once. Seed 5's sequence meets, at its 113th image, a stop whose
// bucket is also its lazy check's and is full in one scan and not the other:
// the insert between them halves one bucket only.
TEST(PngEncode, LettersMovedAtRandomInTurnAreStbsOwn)
{
    font_atlas *font = font_init();
    ASSERT_EQ(font_load(font, (run_dir + "/" + font_file).c_str(), FONT_PIXEL_HEIGHT), 0);
    const bytes preload(font->atlas, font->atlas + (size_t)font->width * font->height);
    for (uint32_t code = 0x100; code < 0x100 + 400; code++)
        ASSERT_NE(font_get_glyph_texture(font, code, nullptr), nullptr) << code;
    const bytes full(font->atlas, font->atlas + (size_t)font->width * font->height);
    const uint32_t w = font->width, h = font->height, cw = font->glyph_max_w,
                   ch = font->glyph_max_h;
    font_free(font);
    const struct {
        const char *name;
        const bytes *atlas;
        unsigned seed;
        int images;
    } sequences[] = {{"after the preload", &preload, 1, 40}, {"after the preload", &preload, 2, 40},
                     {"after the preload", &preload, 5, 120}, {"after 400 glyphs", &full, 1, 40},
                     {"after 400 glyphs", &full, 2, 40}};
    for (const auto &q : sequences) {
        bytes image = *q.atlas;
        ASSERT_TRUE(same_png(image.data(), w, h)) << q.name;
        std::mt19937 rng(q.seed);
        for (int k = 0; k < q.images; k++) {
            for (int letters = 1 + (int)(rng() % 2); letters > 0; letters--) {
                uint32_t from_col = rng() % 128, from_band = rng() % 4;
                uint32_t to_col = rng() % 128, to_band = rng() % 4;
                for (uint32_t y = 0; y < ch; y++)
                    memcpy(&image[(size_t)(to_band * ch + y) * w + to_col * cw],
                           &(*q.atlas)[(size_t)(from_band * ch + y) * w + from_col * cw], cw);
            }
            ASSERT_TRUE(same_png(image.data(), w, h))
                << q.name << ", seed " << q.seed << ", image " << k;
        }
    }
}

// The writer told which rows changed: the same bytes as when it compares
// every row, for a letter in each band told by its rows; and a word given
// with other pixels than the last call's is not taken (the same image in
// another block, told that nothing changed, is still compared whole).
TEST(PngEncode, RowsToldChangedMakeTheSameBytes)
{
    font_atlas *font = font_init();
    ASSERT_EQ(font_load(font, (run_dir + "/" + font_file).c_str(), FONT_PIXEL_HEIGHT), 0);
    const uint32_t w = font->width, h = font->height, cw = font->glyph_max_w,
                   ch = font->glyph_max_h;
    bytes image(font->atlas, font->atlas + (size_t)w * h);
    font_free(font);
    auto encode_rows = [&](const bytes &pixels, uint32_t first, uint32_t end) {
        int ours_len = 0, ref_len = 0;
        unsigned char *ours = png_encode_rows(pixels.data(), w, h, first, end, &ours_len);
        unsigned char *ref =
            stbi_write_png_to_mem(pixels.data(), (int)w, (int)w, (int)h, 1, &ref_len);
        testing::AssertionResult r = same_bytes(ours, ours_len, ref, ref_len);
        free(ours);
        free(ref);
        return r;
    };
    ASSERT_TRUE(encode_rows(image, 0, h));
    for (uint32_t band = 0; band < 4; band++) {
        for (uint32_t y = 0; y < ch; y++)
            memcpy(&image[(size_t)(band * ch + y) * w + 100 * cw],
                   &image[(size_t)y * w + (33 + band) * cw], cw);
        EXPECT_TRUE(encode_rows(image, band * ch, (band + 1) * ch)) << "band " << band;
    }
    EXPECT_TRUE(encode_rows(image, 0, 0)) << "nothing changed";
    bytes other = image;
    other[(size_t)(2 * ch + 3) * w + 7] ^= 0x40;
    EXPECT_TRUE(encode_rows(other, 0, 0)) << "other pixels, told nothing changed";
}

} // namespace
