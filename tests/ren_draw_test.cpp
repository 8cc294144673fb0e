// Tests of text drawing with a real window and GL context: the pixels of the
// demo string, the vertices and trace lines of the layout, the GL error
// report of the draw, the atlas re-upload and a call that fails part-way.
//
// Each test starts its own renderer; CTest runs every case in a process of
// its own, since the renderer and the glyph cache are process-wide.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <stb_image.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "cache.h"
#include "ren_internal.h"
#include "support.h"
#include "trace.h"

namespace {

// A copy of the cached record of cp. The glyph must already be in the atlas:
// the fetch is then a hit and changes nothing.
font_glyph glyph(uint32_t cp)
{
    int32_t updated = -1;
    const font_glyph *g = font_get_glyph_texture(ren.font, cp, &updated);
    EXPECT_NE(g, nullptr) << "U+" << std::hex << cp;
    EXPECT_EQ(updated, 0) << "U+" << std::hex << cp << " was not in the atlas yet";
    return g != nullptr ? *g : font_glyph{};
}

struct draw_result {
    int ret;
    std::string out; // standard output of the call
};

draw_result draw(const char *str, int x = 0, int y = 0, int w = 100, int h = 100, int size = 12)
{
    int ret = 0;
    std::string out = stdout_of([&] { ret = ren_render_text(str, x, y, w, h, size); });
    return {ret, out};
}

// The vertex buffer keeps the data of the last draw.
struct buffer_contents {
    GLint size;
    std::vector<v_text> vertices;
};

buffer_contents read_vertex_buffer()
{
    buffer_contents b{};
    glBindBuffer(GL_ARRAY_BUFFER, ren.font_buffer);
    glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &b.size);
    b.vertices.resize((size_t)b.size / sizeof(v_text));
    if (b.size > 0)
        glGetBufferSubData(GL_ARRAY_BUFFER, 0, b.size, b.vertices.data());
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    return b;
}

std::vector<unsigned char> read_texture()
{
    std::vector<unsigned char> pixels((size_t)ren.font->width * ren.font->height);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glBindTexture(GL_TEXTURE_2D, ren.font_texture);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

std::vector<unsigned char> atlas_pixels()
{
    return std::vector<unsigned char>(ren.font->atlas,
                                      ren.font->atlas + (size_t)ren.font->width * ren.font->height);
}

// The grey image in path, or nothing when it cannot be read.
std::vector<unsigned char> read_png(const char *path)
{
    int w = 0, h = 0, channels = 0;
    unsigned char *data = stbi_load(path, &w, &h, &channels, 1);
    if (data == nullptr)
        return {};
    std::vector<unsigned char> pixels(data, data + (size_t)w * h);
    stbi_image_free(data);
    if ((uint32_t)w != ren.font->width || (uint32_t)h != ren.font->height)
        return {};
    return pixels;
}

// Whether one cell's bitmap area is all zero in pixels (atlas layout).
bool cell_blank(const std::vector<unsigned char> &pixels, const font_glyph &g)
{
    for (uint32_t r = 0; r < g.h; r++)
        for (uint32_t c = 0; c < g.w; c++)
            if (pixels[(size_t)(g.v + r) * ren.font->width + g.u + c] != 0)
                return false;
    return true;
}

bool same(const v_text &a, const v_text &b)
{
    return a.pos.x == b.pos.x && a.pos.y == b.pos.y && a.uv.u == b.uv.u && a.uv.v == b.uv.v;
}

std::string show(const v_text &v)
{
    return "(" + std::to_string(v.pos.x) + "," + std::to_string(v.pos.y) + " uv " +
           std::to_string(v.uv.u) + "," + std::to_string(v.uv.v) + ")";
}

using RenDraw = RenStarted;

// Layout y = 0 lies one and a half cell heights above the window's bottom row,
// y growing down the screen; x = 0 is the left column.
int origin_row()
{
    return (int)ren.font->glyph_max_h * 3 / 2;
}

} // namespace

TEST_F(RenDraw, DemoStringIsDrawnUprightInsideTheBoxOverTheClearColour)
{
    const char *text = "ciao mamma";
    draw_result d = draw(text, 0, 0, 100, 100, 12);
    ASSERT_EQ(d.ret, 0);
    EXPECT_EQ(d.out.find("glError"), std::string::npos) << d.out;

    const int W = 500, H = 500;
    std::vector<unsigned char> fb((size_t)W * H * 4);
    glFinish();
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, fb.data());
    auto px = [&](int col, int row) { return &fb[((size_t)row * W + col) * 4]; };
    const unsigned char *corner = px(W - 1, H - 1); // top-right, never drawn
    const int clear = corner[0];
    ASSERT_EQ(corner[1], clear);
    ASSERT_EQ(corner[2], clear);

    const int atlas_w = (int)ren.font->width;
    const int origin = origin_row();
    std::vector<bool> in_glyph((size_t)W * H, false);
    int gx = 0, gy = 0, wrong = 0, ink = 0, ink_outside_box = 0;
    std::string first_wrong;
    for (const char *p = text; *p != '\0'; p++) {
        font_glyph g = glyph((unsigned char)*p);
        int left = gx + (int32_t)g.x, top = gy + (int32_t)g.y;
        for (int r = 0; r < (int)g.h; r++)
            for (int c = 0; c < (int)g.w; c++) {
                // Atlas row 0 of the bitmap is the glyph's top row on screen.
                int row = origin - 1 - (top + r), col = left + c;
                ASSERT_TRUE(row >= 0 && row < H && col >= 0 && col < W);
                ASSERT_FALSE(in_glyph[(size_t)row * W + col]) << "glyph rectangles overlap";
                in_glyph[(size_t)row * W + col] = true;
                int cov = ren.font->atlas[(size_t)(g.v + r) * atlas_w + g.u + c];
                if (cov > 0) {
                    ink++;
                    ink_outside_box += col >= 100 || row >= 100;
                }
                double expected = cov / 255.0 * 0.95 * 255.0 + (1.0 - cov / 255.0) * clear;
                for (int ch = 0; ch < 3; ch++)
                    if (std::abs(px(col, row)[ch] - expected) > 1.0) {
                        if (wrong++ == 0)
                            first_wrong = std::string("'") + *p + "' bitmap (" + std::to_string(c) +
                                          "," + std::to_string(r) + ") at window (" +
                                          std::to_string(col) + "," + std::to_string(row) +
                                          "): got " + std::to_string(px(col, row)[ch]) +
                                          ", expected " + std::to_string(expected);
                    }
            }
        gx += (int32_t)g.w + (int32_t)g.x + 1;
    }
    EXPECT_GT(ink, 100);
    EXPECT_EQ(ink_outside_box, 0);
    EXPECT_EQ(wrong, 0) << first_wrong;

    // Everything but the glyph rectangles keeps the clear colour, and so does
    // every pixel outside the box, whatever the layout.
    int stray = 0, outside_box_changed = 0;
    for (int row = 0; row < H; row++)
        for (int col = 0; col < W; col++) {
            const unsigned char *q = px(col, row);
            bool is_clear = q[0] == clear && q[1] == clear && q[2] == clear;
            stray += !is_clear && !in_glyph[(size_t)row * W + col];
            outside_box_changed += !is_clear && (col >= 100 || row >= 100);
        }
    EXPECT_EQ(stray, 0);
    EXPECT_EQ(outside_box_changed, 0);
}

// A GL error in the draw is printed once, under the draw's own name, and
// changes nothing else: the call returns 0 and the text is still drawn
// (unless the draw call itself failed). A pending error from outside surfaces
// at the draw's first GL call; codes without a name in the table print a
// fixed text.
struct gl_error_case {
    const char *name;
    int w, h;
    std::function<void()> provoke;
    const char *call;   // the text of the GL call in ren.cpp that reports it
    const char *report; // code and name, as printed
    std::function<void()> restore = [] {};
    bool drawn = true;
};

TR_PRINT_CASE_NAME(gl_error_case)

class RenDrawGlError : public RenDraw, public testing::WithParamInterface<gl_error_case> {};

TEST_P(RenDrawGlError, IsReportedOnceAndTheDrawStillHappens)
{
    const gl_error_case &t = GetParam();
    GLint box_before[4];
    glGetIntegerv(GL_SCISSOR_BOX, box_before);
    t.provoke();

    draw_result d = draw("a", 0, 0, t.w, t.h, 12);
    t.restore();
    EXPECT_EQ(d.ret, 0);
    font_glyph a = glyph('a');
    std::string trace = printf_trace_line(a);
    ASSERT_EQ(d.out.compare(0, trace.size(), trace), 0) << d.out;
    EXPECT_EQ(d.out.substr(trace.size()), "(ren.cpp:" + std::to_string(ren_source_line(t.call)) +
                                              " ren_draw_font_stack) glError: " + t.report + "\n");
    EXPECT_EQ(ren.s_w, t.w);
    EXPECT_EQ(ren.s_h, t.h);

    // The glyph was drawn, under GL's earlier scissor box if the new one was refused.
    GLint box[4];
    glGetIntegerv(GL_SCISSOR_BOX, box);
    if (t.w < 0 || t.h < 0) {
        EXPECT_TRUE(std::equal(box, box + 4, box_before));
    }
    EXPECT_EQ(read_vertex_buffer().size, 96);
    std::vector<unsigned char> fb((size_t)a.w * a.h * 4);
    glFinish();
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    int bottom_row = origin_row() - (int)(a.y + a.h);
    glReadPixels((int)a.x, bottom_row, (int)a.w, (int)a.h, GL_RGBA, GL_UNSIGNED_BYTE, fb.data());
    unsigned char brightest = 0;
    for (size_t i = 0; i < fb.size(); i += 4)
        brightest = std::max(brightest, fb[i]);
    if (t.drawn) {
        EXPECT_GT(brightest, 200);
    } else {
        EXPECT_LT(brightest, 200) << "drawn although the draw call failed";
    }
}

void nothing() {}

// A framebuffer with no attachments, bound while the object lives: every draw
// into it fails with GL_INVALID_FRAMEBUFFER_OPERATION at glDrawArrays, the
// one call of the draw that uses the framebuffer.
GLuint incomplete_fbo = 0;

void bind_incomplete_framebuffer()
{
    glGenFramebuffers(1, &incomplete_fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, incomplete_fbo);
}

void unbind_incomplete_framebuffer()
{
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &incomplete_fbo);
    incomplete_fbo = 0;
}

// Pushes the fixed-function matrix stack past its depth: GL_STACK_OVERFLOW.
void overflow_matrix_stack()
{
    GLint depth = 0;
    glGetIntegerv(GL_MAX_MODELVIEW_STACK_DEPTH, &depth);
    glMatrixMode(GL_MODELVIEW);
    for (GLint i = 0; i < depth; i++)
        glPushMatrix();
}

// Clears into a framebuffer with no attachments: GL_INVALID_FRAMEBUFFER_OPERATION.
void clear_incomplete_framebuffer()
{
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glClear(GL_COLOR_BUFFER_BIT);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenDrawGlError,
    testing::Values(gl_error_case{"NegativeScissorWidth", -1, 100, nothing, "glScissor(",
                                  "0x501 GL_INVALID_VALUE"},
                    gl_error_case{"NegativeScissorHeight", 100, -1, nothing, "glScissor(",
                                  "0x501 GL_INVALID_VALUE"},
                    // A pending error surfaces at the draw's first call.
                    gl_error_case{"StackOverflowHasNoName", 100, 100, overflow_matrix_stack,
                                  "glUseProgram(ren.font_prog)", "0x503 unknown GL error"},
                    gl_error_case{"CodePastTheTable", 100, 100, clear_incomplete_framebuffer,
                                  "glUseProgram(ren.font_prog)", "0x506 unknown GL error"},
                    gl_error_case{"DrawCallItself", 100, 100, bind_incomplete_framebuffer,
                                  "glDrawArrays(", "0x506 unknown GL error",
                                  unbind_incomplete_framebuffer, false}),
    case_name());

// A string of more distinct glyphs than the cache has slots makes a later
// glyph take the cell of one still waiting to be drawn: the glyphs before it
// are drawn first. With every draw failing, each draw's report follows the
// trace lines of the glyphs it drew and comes before the next glyph's line.
TEST_F(RenDraw, ReportOfADrawMidStringFollowsTheLinesOfTheGlyphsItDrew)
{
    std::string text;
    for (uint32_t cp = 0x100; cp < 0x100 + CACHE_SLOTS + 40; cp++)
        text += utf8(cp);
    bind_incomplete_framebuffer();
    draw_result d = draw(text.c_str());
    unbind_incomplete_framebuffer();
    EXPECT_EQ(d.ret, 0);

    const std::string report = "(ren.cpp:" + std::to_string(ren_source_line("glDrawArrays(")) +
                               " ren_draw_font_stack) glError: 0x506 unknown GL error";
    std::vector<std::string> lines;
    std::stringstream in(d.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Where each draw's report must stand: before the first glyph whose cell
    // an earlier glyph since the last draw holds, and at the end.
    std::vector<size_t> expected_reports;
    std::set<std::string> cells;
    size_t glyphs = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].rfind("g: ", 0) != 0)
            continue;
        std::string cell = lines[i].substr(0, lines[i].find(" w="));
        if (!cells.insert(cell).second) {
            expected_reports.push_back(glyphs + expected_reports.size());
            cells = {cell};
        }
        glyphs++;
    }
    ASSERT_EQ(glyphs, CACHE_SLOTS + 40);
    ASSERT_FALSE(expected_reports.empty()) << "no cell was taken mid-string";
    expected_reports.push_back(lines.size() - 1);
    std::vector<size_t> reports;
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].rfind("g: ", 0) != 0) {
            EXPECT_EQ(lines[i], report) << "line " << i;
            reports.push_back(i);
        }
    EXPECT_EQ(reports, expected_reports);
}

// Layout: one trace line and six vertices per codepoint, with the pen moved by
// the glyph's width + x offset + 1 and one line down after a line feed.
struct layout_case {
    const char *name;
    const char *text;
    std::vector<uint32_t> codepoints; // what the text decodes to
};

TR_PRINT_CASE_NAME(layout_case)

class RenLayout : public RenDraw, public testing::WithParamInterface<layout_case> {};

TEST_P(RenLayout, EachCodepointGivesOneTraceLineAndSixVertices)
{
    const layout_case &t = GetParam();
    const int x = 7, y = 3;
    draw_result d = draw(t.text, x, y, 100, 100, 12);
    ASSERT_EQ(d.ret, 0);

    std::string expected_out;
    std::vector<v_text> expected;
    int gx = x, gy = y;
    for (uint32_t cp : t.codepoints) {
        font_glyph g = glyph(cp);
        expected_out += printf_trace_line(g);
        int left = gx + (int32_t)g.x, top = gy + (int32_t)g.y;
        int right = left + (int32_t)g.w, bottom = top + (int32_t)g.h;
        int u0 = (int)g.u, v0 = (int)g.v, u1 = u0 + (int)g.w, v1 = v0 + (int)g.h;
        // Bottom-left, bottom-right, top-right; top-right, top-left, bottom-left.
        for (v_text v :
             {v_text{{{left}, {bottom}}, {{u0}, {v1}}}, v_text{{{right}, {bottom}}, {{u1}, {v1}}},
              v_text{{{right}, {top}}, {{u1}, {v0}}}, v_text{{{right}, {top}}, {{u1}, {v0}}},
              v_text{{{left}, {top}}, {{u0}, {v0}}}, v_text{{{left}, {bottom}}, {{u0}, {v1}}}})
            expected.push_back(v);
        gx += (int32_t)g.w + (int32_t)g.x + 1;
        if (cp == '\n')
            gy += (int32_t)ren.font->glyph_max_h;
    }
    EXPECT_EQ(d.out, expected_out);

    buffer_contents b = read_vertex_buffer();
    EXPECT_EQ(b.size, (GLint)(96 * t.codepoints.size()));
    ASSERT_EQ(b.vertices.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_TRUE(same(b.vertices[i], expected[i]))
            << "vertex " << i << ": " << show(b.vertices[i]) << ", expected " << show(expected[i]);

    // The draw leaves the stack empty and the call's box stored.
    EXPECT_EQ(ren.font_stack.idx, 0);
    EXPECT_EQ(ren.s_x, x);
    EXPECT_EQ(ren.s_y, y);
    EXPECT_EQ(ren.s_w, 100);
    EXPECT_EQ(ren.s_h, 100);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenLayout,
    testing::Values(
        layout_case{"OneLetter", "a", {'a'}},
        layout_case{"DemoString", "ciao mamma", {'c', 'i', 'a', 'o', ' ', 'm', 'a', 'm', 'm', 'a'}},
        layout_case{"LineFeedIsDrawnAndMovesDown", "a\nb", {'a', '\n', 'b'}},
        layout_case{"CarriageReturnAndTabAreOrdinary", "\r\t", {'\r', '\t'}},
        layout_case{"TwoByteSequenceIsOneGlyph", "\xC3\xA9", {0xE9}},
        layout_case{"LoneFFIsReplacementCharacter", "\xFF", {0xFFFD}},
        layout_case{"LeadByteBeforeNulIsReplacementCharacter", "x\xC3", {'x', 0xFFFD}},
        layout_case{"MalformedBetweenLetters",
                    "a\xFF\xFE"
                    "b",
                    {'a', 0xFFFD, 0xFFFD, 'b'}}),
    case_name());

TEST_F(RenDraw, SecondGlyphStartsAfterTheFirstGlyphsWidthOffsetAndOnePixel)
{
    ASSERT_EQ(draw("mj", 7, 3).ret, 0);
    font_glyph m = glyph('m'), j = glyph('j');
    std::vector<v_text> v = read_vertex_buffer().vertices;
    ASSERT_EQ(v.size(), 12u);
    // Push 5 is the top-left corner of each glyph.
    EXPECT_EQ(v[4].pos.x, 7 + (int32_t)m.x);
    EXPECT_EQ(v[6 + 4].pos.x, 7 + (int32_t)m.w + (int32_t)m.x + 1 + (int32_t)j.x);
    EXPECT_EQ(v[6 + 4].pos.y, 3 + (int32_t)j.y);
    // The advance plays no part: the monospace advance would put j elsewhere.
    EXPECT_NE((int32_t)m.w + (int32_t)m.x + 1, (int32_t)m.a);
}

TEST_F(RenDraw, LineFeedMovesTheNextGlyphDownWithoutReturningThePen)
{
    ASSERT_EQ(draw("a\nb", 7, 3).ret, 0);
    font_glyph a = glyph('a'), lf = glyph('\n'), b = glyph('b');
    std::vector<v_text> v = read_vertex_buffer().vertices;
    ASSERT_EQ(v.size(), 18u);
    EXPECT_GT(lf.w, 0u); // the line feed's own glyph takes up room
    int a_top = v[4].pos.y, b_top = v[12 + 4].pos.y;
    EXPECT_EQ(b_top - (int32_t)b.y, a_top - (int32_t)a.y + (int32_t)ren.font->glyph_max_h);
    EXPECT_EQ(v[12 + 4].pos.x,
              7 + (int32_t)(a.w + a.x + 1) + (int32_t)(lf.w + lf.x + 1) + (int32_t)b.x);
}

// A pen at the edge of the int range wraps around (the sanitizer build stops
// on a signed overflow) and the call still draws every glyph.
TEST_F(RenDraw, PenNearTheIntRangeWrapsInsteadOfOverflowing)
{
    ASSERT_EQ(draw("abcdef\n\nx", INT32_MAX - 20, INT32_MAX - 5).ret, 0);
    font_glyph a = glyph('a'), b = glyph('b');
    std::vector<v_text> v = read_vertex_buffer().vertices;
    ASSERT_EQ(v.size(), 9u * 6);
    uint32_t b_left = (uint32_t)(INT32_MAX - 20) + a.w + a.x + 1 + b.x;
    EXPECT_EQ(v[6 + 4].pos.x, (int32_t)b_left);
}

TEST_F(RenDraw, SizeArgumentChangesNothing)
{
    draw_result small = draw("ciao mamma\n\xC3\xA9", 0, 0, 100, 100, 12);
    std::vector<v_text> v12 = read_vertex_buffer().vertices;
    draw_result large = draw("ciao mamma\n\xC3\xA9", 0, 0, 100, 100, 40);
    std::vector<v_text> v40 = read_vertex_buffer().vertices;
    ASSERT_EQ(small.ret, 0);
    ASSERT_EQ(large.ret, 0);
    EXPECT_EQ(small.out, large.out);
    ASSERT_EQ(v12.size(), 72u);
    ASSERT_EQ(v40.size(), v12.size());
    for (size_t i = 0; i < v12.size(); i++)
        EXPECT_TRUE(same(v12[i], v40[i])) << "vertex " << i;
}

TEST_F(RenDraw, EmptyAndNullTextDrawNothingButStoreTheBox)
{
    ASSERT_EQ(draw("ab").ret, 0);
    ASSERT_EQ(read_vertex_buffer().size, 192);

    draw_result empty = draw("", 1, 2, 30, 40);
    EXPECT_EQ(empty.ret, 0);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(read_vertex_buffer().size, 0);
    EXPECT_EQ(ren.s_x, 1);
    EXPECT_EQ(ren.s_y, 2);
    EXPECT_EQ(ren.s_w, 30);
    EXPECT_EQ(ren.s_h, 40);

    ASSERT_EQ(draw("ab").ret, 0);
    draw_result null = draw(nullptr, 5, 6, 70, 80);
    EXPECT_EQ(null.ret, 0);
    EXPECT_EQ(null.out, "");
    EXPECT_EQ(read_vertex_buffer().size, 0);
    EXPECT_EQ(ren.s_x, 5);
    EXPECT_EQ(ren.s_h, 80);
}

TEST_F(RenDraw, DrawAppliesTheStoredViewportAndLeavesGlUnbound)
{
    ren_update_viewport(300, 200);
    ASSERT_EQ(draw("a", 10, 20, 30, 40).ret, 0);

    GLint viewport[4], box[4], program = -1, buffer = -1, attrib0 = -1, attrib1 = -1;
    glGetIntegerv(GL_VIEWPORT, viewport);
    glGetIntegerv(GL_SCISSOR_BOX, box);
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &buffer);
    glGetVertexAttribiv(0, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &attrib0);
    glGetVertexAttribiv(1, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &attrib1);
    EXPECT_EQ(std::vector<GLint>(viewport, viewport + 4), (std::vector<GLint>{0, 0, 300, 200}));
    EXPECT_EQ(std::vector<GLint>(box, box + 4), (std::vector<GLint>{10, 20, 30, 40}));
    EXPECT_EQ(program, 0);
    EXPECT_EQ(buffer, 0);
    EXPECT_EQ(attrib0, 0);
    EXPECT_EQ(attrib1, 0);

    GLint viewsize[2] = {0, 0}, texturesize[2] = {0, 0};
    glGetUniformiv(ren.font_prog, ren.viewsize_loc, viewsize);
    glGetUniformiv(ren.font_prog, ren.texturesize_loc, texturesize);
    EXPECT_EQ(viewsize[0], 300);
    EXPECT_EQ(viewsize[1], 200);
    EXPECT_EQ(texturesize[0], (GLint)ren.font->width);
    EXPECT_EQ(texturesize[1], (GLint)ren.font->height);
}

TEST_F(RenDraw, FirstUseOfANewGlyphUploadsTheAtlasAndRewritesThePng)
{
    std::vector<unsigned char> before = read_texture();
    ASSERT_EQ(before, atlas_pixels());
    ASSERT_EQ(unlink("./atlas.png"), 0);

    draw_result d = draw("\xC3\xA9"); // U+00E9, not preloaded
    ASSERT_EQ(d.ret, 0);
    font_glyph e = glyph(0xE9);
    EXPECT_EQ(d.out, printf_trace_line(e));
    ASSERT_GT(e.w * e.h, 0u);
    EXPECT_TRUE(cell_blank(before, e)); // the cell was free before the draw

    std::vector<unsigned char> after = read_texture();
    EXPECT_EQ(after, atlas_pixels());
    EXPECT_FALSE(cell_blank(after, e));
    ASSERT_TRUE(file_exists("./atlas.png"));
    EXPECT_EQ(read_png("./atlas.png"), atlas_pixels());

    // Drawing it again is a cache hit: no upload and no file. A byte changed
    // in the client atlas shows whether the texture was sent again.
    ASSERT_EQ(unlink("./atlas.png"), 0);
    size_t probe = (size_t)(ren.font->height - 1) * ren.font->width + ren.font->width - 1;
    ren.font->atlas[probe] ^= 0xFF;
    draw_result again = draw("\xC3\xA9");
    ren.font->atlas[probe] ^= 0xFF;
    EXPECT_EQ(again.ret, 0);
    EXPECT_EQ(again.out, d.out);
    EXPECT_FALSE(file_exists("./atlas.png"));
    EXPECT_EQ(read_texture(), after);
}

// The glyph cache is taken away when a call first writes trace lines out, so
// a later fetch finds no glyph. A text longer than the trace buffer is written
// in pieces, the first while glyphs are still being fetched. The trace goes
// through a stdout stream of the test's own whose write hook does this.
namespace {

struct fault_hook {
    std::string text;
    bool fired = false;
};

ssize_t hook_write(void *cookie, const char *buf, size_t size)
{
    fault_hook *hook = (fault_hook *)cookie;
    hook->text.append(buf, size);
    if (!hook->fired && hook->text.find('\n') != std::string::npos) {
        hook->fired = true;
        cache_destroy();
    }
    return (ssize_t)size;
}

} // namespace

TEST_F(RenDraw, CallThatFailsPartWayLeavesNothingForTheNextDraw)
{
    ASSERT_EQ(draw("xyz", 1, 2, 30, 40).ret, 0);
    ASSERT_EQ(read_vertex_buffer().size, 3 * 96);

    // Cached glyphs only, so nothing but the trace is written; their lines, in
    // order, twice as many bytes as the trace buffer holds.
    std::string text;
    std::vector<std::string> lines;
    size_t line_bytes = 0;
    for (int i = 0; line_bytes <= 2 * TRACE_BUFFER_SIZE; i++) {
        char c = (char)('a' + i % 26);
        text += c;
        lines.push_back(printf_trace_line(glyph((uint32_t)c)));
        line_bytes += lines.back().size();
    }

    fault_hook hook;
    cookie_io_functions_t io = {nullptr, hook_write, nullptr, nullptr};
    FILE *hooked = fopencookie(&hook, "w", io);
    ASSERT_NE(hooked, nullptr);
    setvbuf(hooked, nullptr, _IONBF, 0);
    fflush(stdout);
    FILE *saved = stdout;
    stdout = hooked;
    int ret = ren_render_text(text.c_str(), 0, 0, 100, 100, 12);
    stdout = saved;
    fclose(hooked);

    ASSERT_TRUE(hook.fired);
    EXPECT_EQ(ret, -1);
    EXPECT_STREQ(ren_strerror(), "Font Error");
    // The lines of every glyph fetched before the failure, and no other.
    std::string printed;
    size_t fetched = 0;
    while (fetched < lines.size() && printed.size() < hook.text.size())
        printed += lines[fetched++];
    EXPECT_EQ(hook.text, printed);
    EXPECT_GT(fetched, 1u);
    EXPECT_LT(fetched, lines.size());
    EXPECT_EQ(ren.font_stack.idx, 0);
    // Nothing was drawn and the stored box is the previous call's.
    EXPECT_EQ(read_vertex_buffer().size, 3 * 96);
    EXPECT_EQ(ren.s_x, 1);
    EXPECT_EQ(ren.s_h, 40);

    // With a cache again, the next call draws only its own glyph.
    cache_init();
    draw_result next = draw("c");
    EXPECT_EQ(next.ret, 0);
    EXPECT_EQ(read_vertex_buffer().size, 96);
}
