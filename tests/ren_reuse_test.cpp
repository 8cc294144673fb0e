// A string with more distinct new glyphs than the cache keeps marked makes a
// later glyph take the cell of one laid out earlier in the same call. Every
// glyph must still be drawn with its own bitmap.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <stb_truetype.h>
#include <string>
#include <vector>

#include "ren_internal.h"
#include "support.h"

namespace {

struct traced_glyph {
    int u, v, w, h, a, x, y;
};

std::vector<traced_glyph> parse_trace(const std::string &out)
{
    std::vector<traced_glyph> glyphs;
    size_t pos = 0;
    while ((pos = out.find("g: ", pos)) != std::string::npos) {
        traced_glyph g;
        if (sscanf(out.c_str() + pos, "g: u=%d v=%d w=%d h=%d a=%d x=%d y=%d", &g.u, &g.v, &g.w,
                   &g.h, &g.a, &g.x, &g.y) == 7)
            glyphs.push_back(g);
        pos += 3;
    }
    return glyphs;
}

} // namespace

using RenderReuse = RenStarted;

TEST_F(RenderReuse, EveryGlyphShowsItsOwnBitmapWhenCellsAreReusedWithinOneString)
{
    // The font's own rasteriser, independent of the atlas, for the expected bitmaps.
    std::string font_bytes = read_text(std::string("./") + font_file);
    stbtt_fontinfo info;
    ASSERT_NE(stbtt_InitFont(&info, (const unsigned char *)font_bytes.data(), 0), 0);
    float scale = stbtt_ScaleForPixelHeight(&info, (float)FONT_PIXEL_HEIGHT);

    // Distinct non-ASCII codepoints the font has: Latin extended, Greek,
    // Cyrillic, box drawing and symbols.
    std::vector<uint32_t> cps;
    const uint32_t ranges[][2] = {
        {0x00C0, 0x024F}, {0x0370, 0x03FF}, {0x0400, 0x04FF}, {0x2500, 0x259F}, {0x2190, 0x21FF}};
    for (const auto &r : ranges)
        for (uint32_t cp = r[0]; cp <= r[1] && cps.size() < 620; cp++)
            if (stbtt_FindGlyphIndex(&info, (int)cp) != 0)
                cps.push_back(cp);
    ASSERT_GT(cps.size(), 600u);
    std::string text;
    for (uint32_t cp : cps)
        text += utf8(cp);

    // Draw into an offscreen target wide enough for the whole line. A
    // renderbuffer leaves the atlas texture bound.
    const int W = 8192, H = 64;
    GLuint fbo, rb;
    glGenFramebuffers(1, &fbo);
    glGenRenderbuffers(1, &rb);
    glBindRenderbuffer(GL_RENDERBUFFER, rb);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, W, H);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
    glScissor(0, 0, W, H);
    glClearColor(0.3f, 0.3f, 0.3f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ren_update_viewport(W, H);

    int result = 0;
    std::string out = stdout_of([&] { result = ren_render_text(text.c_str(), 0, 0, W, H, 12); });
    ASSERT_EQ(result, 0);
    EXPECT_EQ(out.find("glError"), std::string::npos) << out;
    std::vector<traced_glyph> glyphs = parse_trace(out);
    ASSERT_EQ(glyphs.size(), cps.size());

    // The case under test must occur: some cell serves two glyphs of the string.
    std::set<std::pair<int, int>> cells;
    bool reused = false;
    for (const traced_glyph &g : glyphs)
        reused |= !cells.insert({g.u, g.v}).second;
    ASSERT_TRUE(reused);

    std::vector<unsigned char> fb((size_t)W * H * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, fb.data());
    int clear = fb[((size_t)(H - 1) * W + (W - 1)) * 4]; // top-right, never drawn

    // Screen rectangles: the pen moves by w + x + 1; layout y = 0 lies at
    // 1.5 cell heights above the bottom row, y growing down.
    const int max_w = (int)ren.font->glyph_max_w, max_h = (int)ren.font->glyph_max_h;
    const int origin = max_h * 3 / 2;
    std::vector<int> left(glyphs.size());
    std::vector<unsigned char> owners((size_t)W * H, 0);
    int gx = 0;
    for (size_t i = 0; i < glyphs.size(); i++) {
        const traced_glyph &g = glyphs[i];
        left[i] = gx + g.x;
        for (int r = 0; r < g.h; r++)
            for (int c = 0; c < g.w; c++) {
                int row = origin - 1 - (g.y + r), col = left[i] + c;
                if (row >= 0 && row < H && col >= 0 && col < W && owners[(size_t)row * W + col] < 2)
                    owners[(size_t)row * W + col]++;
            }
        gx += g.w + g.x + 1;
    }

    std::vector<unsigned char> bitmap((size_t)max_w * max_h);
    int wrong_glyphs = 0;
    for (size_t i = 0; i < glyphs.size(); i++) {
        const traced_glyph &g = glyphs[i];
        int index = stbtt_FindGlyphIndex(&info, (int)cps[i]);
        stbtt_MakeGlyphBitmapSubpixel(&info, bitmap.data(), max_w, max_h, max_w, scale, scale, 0, 0,
                                      index);
        int bad = 0;
        for (int r = 0; r < g.h; r++)
            for (int c = 0; c < g.w; c++) {
                int row = origin - 1 - (g.y + r), col = left[i] + c;
                // Pixels where two glyphs overlap are blended twice; skip them.
                if (row < 0 || row >= H || owners[(size_t)row * W + col] != 1)
                    continue;
                double cov = bitmap[(size_t)r * max_w + c] / 255.0;
                double expected = cov * 0.95 * 255.0 + (1.0 - cov) * clear;
                int got = fb[((size_t)row * W + col) * 4];
                bad += std::abs(got - expected) > 1.5;
            }
        if (bad > 0) {
            wrong_glyphs++;
            ADD_FAILURE() << "U+" << std::hex << cps[i] << std::dec << " (glyph " << i << ", cell "
                          << g.u << "," << g.v << "): " << bad << " pixels differ";
        }
    }
    EXPECT_EQ(wrong_glyphs, 0);

    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}
