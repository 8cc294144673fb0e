// Drawing and new-glyph paths of the renderer in a real window and GL context,
// each next to the floor that the required work sets, measured in turns with
// it:
//   - "draw": ren_render_text of a string whose glyphs are all cached, against
//     the six vtstack_push per glyph and one ren_draw_font_stack (its
//     glBufferData and glDrawArrays with the binds, uniforms and error checks
//     around them), without and with the trace line's printf per glyph, and
//     with each of the renderer's own steps per glyph (its trace line, the
//     glyph fetch) to show what each adds to the frame (paired.h, wall
//     clock);
//   - "format": the trace lines of 1,000 cached glyphs alone, through the
//     renderer's formatter and buffer against printf, written out alike;
//   - "miss": ren_render_text of one new letter of the font (Latin-1, Latin
//     Extended, Greek, Cyrillic; each new, in an atlas full of letters) in
//     the first band of cells, warm and after other work (64 MiB touched
//     before every timed call), and in the last band a new glyph can take
//     (slot 256, see `band` below); beside its parts measured alone:
//     the glyph's stbtt_MakeGlyphBitmapSubpixel, the whole-atlas
//     glTexSubImage2D, png_encode and png_write of the atlas (the file step
//     is their difference), each after the same call on the atlas as it was
//     before the letter, since the encoder starts from its last image as the
//     miss's own encode does, a whole png_encode of the same atlas with no
//     last image to start from, the one-glyph draw (and a glFinish alone,
//     with the GL idle) beside the GL floor of that draw: one textured quad
//     of the letter's pixels drawn with a trivial program in the same
//     context, up to a glFinish, after the same steps of a miss, right after
//     its own draw, and right after a whole-atlas glTexSubImage2D; and
//     libstb's stbi_write_png_to_mem of the same atlas. Then a codepoint the
//     font lacks (its missing-glyph box), and the first frame of twenty
//     accented letters in one call on a renderer just made, beside one
//     libstb encode of its atlas;
//   - "large": the font with its head table's box set to (0, -4000)-(15000,
//     15000), a cell of 125 x 159 pixels and an atlas of 10.2 MB (a patched
//     copy of ./monospace.ttf written under $TMPDIR at start and removed at
//     exit): twenty of the heaviest glyphs its work budget draws in one
//     string (crafted columns of curves across the cell at U+00C0 to
//     U+00D3), and the twenty accented letters, each in one call on a
//     renderer just made that has drawn one frame of cached glyphs, beside
//     the twenty fetches alone (no GL) and twenty whole-atlas
//     glTexSubImage2D.
// The miss and large sets time each variant on the calling thread's CPU
// clock until the call returns (counter NAME_ns), what a caller waits for
// with llvmpipe's rasteriser threads as Mesa starts them, and on the wall
// clock (NAME_wall_ns) for the rows that end in a glFinish. Every timed call
// starts with the GL idle (an untimed glFinish), as a frame of the demo does
// after the previous frame's swap. The benchmark's context
// (--benchmark_out) names the GL renderer and the number of Mesa llvmpipe
// rasteriser threads the process runs; neither this program nor the renderer
// sets any driver variable.
//
//   render_bench draw|miss|format|large [--tty] [benchmark options]
//
// Standard output (the trace lines) goes to /dev/null, or with --tty stays
// where it is (a pseudo-terminal in scripts/bench.sh, drained by the reader);
// the benchmark's own report goes to standard error and to --benchmark_out.
// Run in a directory holding the three run-time files; ./atlas.png is
// rewritten there.
#include <GL/glew.h>
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <stb_image_write.h>
#include <stb_truetype.h>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "cache.h"
#include "files.h"
#include "font.h"
#include "font_craft.h"
#include "paired.h"
#include "png.h"
#include "png_reference.h"
#include "ren_internal.h"
#include "trace.h"
#include "util.h"
#include "window.h"

static void gl_idle()
{
    glFinish();
}

static double thread_cpu_ns()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

// paired.h's turns on two clocks: each variant's mean per call on the
// calling thread's CPU clock (NAME_ns), which does not count llvmpipe's
// rasteriser threads or the time the thread waits, and on the wall clock
// (NAME_wall_ns).
static void run_paired_cpu(benchmark::State &state, const std::vector<variant> &variants,
                           double calls_per_batch)
{
    std::vector<double> cpu(variants.size(), 0.0), wall(variants.size(), 0.0);
    size_t turn = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < variants.size(); k++) {
            size_t i = (turn + k) % variants.size();
            if (variants[i].before)
                variants[i].before();
            auto w0 = std::chrono::steady_clock::now();
            double c0 = thread_cpu_ns();
            variants[i].run();
            double c1 = thread_cpu_ns();
            auto w1 = std::chrono::steady_clock::now();
            cpu[i] += c1 - c0;
            wall[i] += std::chrono::duration<double, std::nano>(w1 - w0).count();
        }
        turn++;
    }
    double calls = (double)state.iterations() * calls_per_batch;
    for (size_t i = 0; i < variants.size(); i++) {
        state.counters[variants[i].name + "_ns"] = cpu[i] / calls;
        state.counters[variants[i].name + "_wall_ns"] = wall[i] / calls;
    }
}

// What one call of ren_render_text pushes and prints, captured from a real call.
struct drawn_text {
    std::string str;
    std::vector<font_glyph> glyphs;
    std::vector<uint32_t> cells; // the atlas cell (cache slot) of each glyph
    std::vector<v_text> vertices;
};

static drawn_text capture(const std::string &str)
{
    drawn_text d{str, {}, {}, {}};
    ren_render_text(str.c_str(), 0, 0, 100, 100, 12);
    // The stack is cleared after the draw, but its block keeps the vertices.
    d.vertices.assign(ren.font_stack.items, ren.font_stack.items + 6 * str.size());
    for (unsigned char c : str) {
        int32_t updated = 0;
        const font_glyph *g = font_get_glyph_texture(ren.font, c, &updated);
        d.glyphs.push_back(*g);
        d.cells.push_back((uint32_t)(g - cache_state.slot));
    }
    return d;
}

// The same vertices pushed and drawn with the renderer's own stack, program
// and buffer; with `with`, one more piece of the renderer's work per glyph as
// well, to show what each costs in the frame: the trace line's printf, the
// renderer's own trace line (the kept line copied, written out at the end),
// or the glyph fetch.
enum class with { nothing, printf_line, kept_line, fetch };
static trace_buffer floor_trace_buffer;

static void floor_draw(const drawn_text *d, with extra)
{
    const v_text *v = d->vertices.data();
    for (size_t i = 0; i < d->glyphs.size(); i++) {
        const font_glyph &g = d->glyphs[i];
        if (extra == with::printf_line)
            printf("g: u=%d v=%d w=%d h=%d a=%d x=%d y=%d\n", (int)g.u, (int)g.v, (int)g.w,
                   (int)g.h, (int)g.a, (int)g.x, (int)g.y);
        else if (extra == with::kept_line)
            trace_put_cell(&floor_trace_buffer, &g, d->cells[i]);
        else if (extra == with::fetch)
            benchmark::DoNotOptimize(font_get_glyph_texture(ren.font, g.codepoint, nullptr));
        for (int k = 0; k < 6; k++)
            vtstack_push(&ren.font_stack, v++);
    }
    if (extra == with::kept_line)
        trace_flush(&floor_trace_buffer);
    ren_set_scissor(0, 0, 100, 100);
    ren_draw_font_stack();
    vtstack_clear(&ren.font_stack);
}

static void BM_draw(benchmark::State &state, const drawn_text *d)
{
    run_paired(state,
               {{"ours", [d] { ren_render_text(d->str.c_str(), 0, 0, 100, 100, 12); }, gl_idle},
                {"floor", [d] { floor_draw(d, with::nothing); }, gl_idle},
                {"floor_trace", [d] { floor_draw(d, with::printf_line); }, gl_idle},
                {"floor_kept", [d] { floor_draw(d, with::kept_line); }, gl_idle},
                {"floor_fetch", [d] { floor_draw(d, with::fetch); }, gl_idle}},
               1);
    state.counters["glyphs"] = (double)d->glyphs.size();
}

// The trace lines alone: the renderer's formatter into its bounded buffer,
// written out when full and at the end, formatting every line or copying the
// line kept for the glyph's cell as the renderer does, against one printf
// per line.
static void BM_format(benchmark::State &state, const drawn_text *d)
{
    static trace_buffer t = {};
    run_paired(state,
               {{"to_chars",
                 [d] {
                     for (const font_glyph &g : d->glyphs)
                         trace_put(&t, &g);
                     trace_flush(&t);
                 },
                 {}},
                {"kept",
                 [d] {
                     for (size_t i = 0; i < d->glyphs.size(); i++)
                         trace_put_cell(&t, &d->glyphs[i], d->cells[i]);
                     trace_flush(&t);
                 },
                 {}},
                {"printf",
                 [d] {
                     for (const font_glyph &g : d->glyphs)
                         printf("g: u=%d v=%d w=%d h=%d a=%d x=%d y=%d\n", (int)g.u, (int)g.v,
                                (int)g.w, (int)g.h, (int)g.a, (int)g.x, (int)g.y);
                     fflush(stdout);
                 },
                 {}}},
               (double)d->glyphs.size());
}

// New glyphs. The UTF-8 of one codepoint.
static std::string utf8(uint32_t cp)
{
    std::string s;
    if (cp < 0x80) {
        s += (char)cp;
    } else if (cp < 0x800) {
        s += (char)(0xc0 | cp >> 6);
        s += (char)(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        s += (char)(0xe0 | cp >> 12);
        s += (char)(0x80 | (cp >> 6 & 0x3f));
        s += (char)(0x80 | (cp & 0x3f));
    } else {
        s += (char)(0xf0 | cp >> 18);
        s += (char)(0x80 | (cp >> 12 & 0x3f));
        s += (char)(0x80 | (cp >> 6 & 0x3f));
        s += (char)(0x80 | (cp & 0x3f));
    }
    return s;
}

static SDL_Window *window;
static stbtt_fontinfo font_info;
static float font_scale;
static std::vector<unsigned char> scratch;

// What the font and atlas of the renderer are now: after a ren_init, the
// stb_truetype view of its font for the parts measured alone.
static void follow_font()
{
    stbtt_InitFont(&font_info, (const unsigned char *)ren.font->file, 0);
    font_scale = stbtt_ScaleForPixelHeight(&font_info, (float)FONT_PIXEL_HEIGHT);
    scratch.assign((size_t)ren.font->glyph_max_w * ren.font->glyph_max_h, 0);
}

// Real letters: every codepoint the font maps in Latin-1, Latin Extended-A,
// -B and Additional, Greek (and Greek Extended) and Cyrillic, drawn in this
// order over and over; each miss takes the next one that is not in the
// cache, so every miss is a new letter in an atlas full of letters. A font
// with fewer of them than the cache has slots (the math font) adds its
// mathematical alphanumerics.
static std::vector<uint32_t> letters;
static size_t next_letter;
static uint32_t last_letter; // the letter of the last miss, now cached

static void find_letters()
{
    static const uint32_t ranges[][2] = {{0xa1, 0xff},     {0x100, 0x17f},    {0x180, 0x24f},
                                         {0x370, 0x3ff},   {0x400, 0x4ff},    {0x1e00, 0x1eff},
                                         {0x1f00, 0x1fff}, {0x1d400, 0x1d7ff}};
    for (const auto &r : ranges) {
        if (r[0] == 0x1d400 && letters.size() > 2 * CACHE_SLOTS)
            break;
        for (uint32_t cp = r[0]; cp <= r[1]; cp++)
            if (stbtt_FindGlyphIndex(&font_info, (int)cp) != 0)
                letters.push_back(cp);
    }
}

// Whether the cache holds code, without marking its slot as a fetch would.
static bool cached(uint32_t code)
{
    const hm_entry *e = hm_search(cache_state.map, code);
    return e != nullptr && ((const font_glyph *)e->data)->codepoint == code;
}

static uint32_t take_new_letter()
{
    for (size_t k = 0; k < letters.size(); k++) {
        uint32_t cp = letters[next_letter++ % letters.size()];
        if (!cached(cp))
            return cp;
    }
    return 0;
}

// Where a new letter lands: the lowest slot whose mark is clear. At most
// 256 marks stand at once (cache.h), so the lowest clear slot is at most
// 256: the first cell of the third band is the last place a new glyph can
// take, reached when the 256 marks since the last clear are those of slots
// 0 to 255. Fetches of the glyph in slot 0 until one of them makes the clear
// leave slot 1 the lowest clear; fetches of the glyphs of slots 1 to 255
// after them leave slot 256 so. In turns of misses and draws of their
// letters the new letters take the first band's cells one after the other,
// as in use, and start again from slot 1 when they would pass it.
enum class band { first, last };
constexpr uint32_t LAST_NEW_SLOT = CACHE_MARK_PERIOD;
static uint32_t highest_slot; // the highest slot a letter of the benchmark took

static void clear_marks_but_slot_0()
{
    do
        font_get_glyph_texture(ren.font, cache_state.slot[0].codepoint, nullptr);
    while (cache_state.cycles != 0);
}

static void mark_slots_below_last()
{
    clear_marks_but_slot_0();
    for (uint32_t s = 1; s < LAST_NEW_SLOT; s++)
        font_get_glyph_texture(ren.font, cache_state.slot[s].codepoint, nullptr);
}

// The next new letter, with the cache made to put it in its band; false
// (and the benchmark told) when no letter is left or it would land
// elsewhere.
static bool prepare_new_letter(benchmark::State &state, band where)
{
    uint32_t cp = take_new_letter();
    if (cp == 0) {
        state.SkipWithError("every letter is cached");
        return false;
    }
    if (where == band::last)
        mark_slots_below_last();
    else if (cache_get() >= FONT_ATLAS_COLUMNS)
        clear_marks_but_slot_0();
    uint32_t slot = cache_get();
    if (where == band::last ? slot != LAST_NEW_SLOT : slot >= FONT_ATLAS_COLUMNS) {
        state.SkipWithError("the letter would land outside its band");
        return false;
    }
    last_letter = cp;
    highest_slot = slot > highest_slot ? slot : highest_slot;
    return true;
}

// Other work between misses: a pass over 64 MiB (twice the last-level cache),
// one write per cache line, so the renderer's code and data and the atlas
// meet cold caches as after a frame of an application's own work.
static void other_work()
{
    static std::vector<unsigned char> junk(64u << 20);
    for (size_t i = 0; i < junk.size(); i += 64)
        junk[i]++;
    benchmark::ClobberMemory();
}

// The parts of a miss alone, on the renderer's own atlas and texture.
static void rasterise()
{
    int w = (int)ren.font->glyph_max_w, h = (int)ren.font->glyph_max_h;
    stbtt_MakeGlyphBitmapSubpixel(&font_info, scratch.data(), w, h, w, font_scale, font_scale, 0, 0,
                                  stbtt_FindGlyphIndex(&font_info, (int)last_letter));
    benchmark::ClobberMemory();
}

static void upload()
{
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, (GLsizei)ren.font->width, (GLsizei)ren.font->height,
                    GL_RED, GL_UNSIGNED_BYTE, ren.font->atlas);
    benchmark::DoNotOptimize(glGetError());
    glFinish();
}

static void encode_png_of(const unsigned char *pixels)
{
    int len = 0;
    unsigned char *p = png_encode(pixels, ren.font->width, ren.font->height, &len);
    benchmark::DoNotOptimize(p);
    free(p);
}

static void encode_png()
{
    encode_png_of(ren.font->atlas);
}

static void write_png()
{
    png_write("./atlas.png", ren.font->atlas, ren.font->width, ren.font->height);
}

// The atlas as it was before the last miss's letter: the image the miss's
// own encode and write started from.
static std::vector<unsigned char> atlas_before;

static void keep_atlas_before()
{
    atlas_before.assign(ren.font->atlas,
                        ren.font->atlas + (size_t)ren.font->width * ren.font->height);
}

static void encode_before()
{
    encode_png_of(atlas_before.data());
}

static void write_before()
{
    png_write("./atlas.png", atlas_before.data(), ren.font->width, ren.font->height);
}

static void stb_png_to_mem()
{
    int len = 0;
    unsigned char *p = stbi_write_png_to_mem(ren.font->atlas, (int)ren.font->width,
                                             (int)ren.font->width, (int)ren.font->height, 1, &len);
    benchmark::DoNotOptimize(p);
    free(p);
}

// The draw of a miss's one glyph, on its own: the same letter, now cached.
static void draw_cached_letter()
{
    ren_render_text(utf8(last_letter).c_str(), 0, 0, 100, 100, 12);
    glFinish();
}

// The GL floor of the one-glyph draw: the cheapest draw of one textured quad
// in the renderer's context, with a program that only places the quad and
// samples the atlas (bound to unit 0), from a buffer filled before the timed
// call. The quad covers the pixels and texels of the letter the renderer's
// draw draws, at the window's lower-left corner, inside the scissor box the
// renderer's draws leave set.
static const char floor_vertex_shader[] = "#version 330\n"
                                          "layout(location = 0) in vec4 corner;\n"
                                          "out vec2 coord;\n"
                                          "void main()\n"
                                          "{\n"
                                          "    gl_Position = vec4(corner.xy, 0.0, 1.0);\n"
                                          "    coord = corner.zw;\n"
                                          "}\n";
static const char floor_fragment_shader[] =
    "#version 330\n"
    "in vec2 coord;\n"
    "uniform sampler2D atlas;\n"
    "out vec4 colour;\n"
    "void main()\n"
    "{\n"
    "    colour = vec4(1.0, 1.0, 1.0, texture(atlas, coord).r);\n"
    "}\n";
static GLuint floor_prog, floor_buffer;

static GLuint floor_shader(const char *src, GLenum type)
{
    GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    return ok != 0 ? s : 0;
}

static void make_floor_quad()
{
    GLuint vs = floor_shader(floor_vertex_shader, GL_VERTEX_SHADER);
    GLuint fs = floor_shader(floor_fragment_shader, GL_FRAGMENT_SHADER);
    GLint ok = 0;
    if (vs != 0 && fs != 0) {
        floor_prog = glCreateProgram();
        glAttachShader(floor_prog, vs);
        glAttachShader(floor_prog, fs);
        glLinkProgram(floor_prog);
        glGetProgramiv(floor_prog, GL_LINK_STATUS, &ok);
    }
    glGenBuffers(1, &floor_buffer);
    if (ok == 0 || glGetError() != GL_NO_ERROR) {
        fprintf(stderr, "render_bench: cannot build the floor's quad program\n");
        exit(1);
    }
}

// The quad of the last letter (cached): its bitmap's size in pixels and its
// texels in the atlas; clip-space corners and atlas coordinates, as a strip.
static void fit_floor_quad()
{
    const hm_entry *e = hm_search(cache_state.map, last_letter);
    const font_glyph *g = e != nullptr ? (const font_glyph *)e->data : nullptr;
    if (g == nullptr || g->codepoint != last_letter) {
        fprintf(stderr, "render_bench: the last letter is not cached\n");
        exit(1);
    }
    float w = 2.0f * (float)g->w / (float)ren.width, h = 2.0f * (float)g->h / (float)ren.height;
    float u0 = (float)g->u / (float)ren.font->width, v0 = (float)g->v / (float)ren.font->height;
    float u1 = (float)(g->u + g->w) / (float)ren.font->width;
    float v1 = (float)(g->v + g->h) / (float)ren.font->height;
    const float quad[4][4] = {
        {-1, -1, u0, v1}, {-1 + w, -1, u1, v1}, {-1, -1 + h, u0, v0}, {-1 + w, -1 + h, u1, v0}};
    glBindBuffer(GL_ARRAY_BUFFER, floor_buffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
}

static void floor_quad()
{
    glUseProgram(floor_prog);
    glBindBuffer(GL_ARRAY_BUFFER, floor_buffer);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisableVertexAttribArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glUseProgram(0);
    glFinish();
}

// The whole atlas uploaded without waiting, as the draw of a miss follows
// its glTexSubImage2D.
static void upload_no_wait()
{
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, (GLsizei)ren.font->width, (GLsizei)ren.font->height,
                    GL_RED, GL_UNSIGNED_BYTE, ren.font->atlas);
}

// A whole encode of the atlas: png_encode starts from the image it made last
// only when it is of the same size, so an image of another size first
// leaves it none to start from.
static void forget_last_image()
{
    unsigned char pixel = 0;
    int len = 0;
    free(png_encode(&pixel, 1, 1, &len));
}

// One new letter in its band beside the parts it is made of, a whole encode
// of the same atlas and libstb's encoder of it; with `cold`, the other work
// runs before every timed call of every variant. "ours" is timed until
// ren_render_text returns, "ours_finish" (another new letter) up to a
// glFinish after it. The one-glyph draw meets what it meets in a miss (the
// upload and the PNG steps run just before it, as the variants run in
// turns); the floor's quad is timed after the same steps, and both again
// right after their own draw, the cheapest case, and the quad right after a
// whole-atlas glTexSubImage2D.
static void BM_new_letter(benchmark::State &state, band where, bool cold)
{
    highest_slot = 0;
    std::string s;
    auto idle = [cold] {
        gl_idle();
        if (cold)
            other_work();
    };
    auto new_letter = [&s, &state, where, idle] {
        if (prepare_new_letter(state, where))
            s = utf8(last_letter);
        keep_atlas_before();
        idle();
    };
    run_paired_cpu(state,
                   {{"ours", [&s] { ren_render_text(s.c_str(), 0, 0, 100, 100, 12); }, new_letter},
                    {"ours_finish",
                     [&s] {
                         ren_render_text(s.c_str(), 0, 0, 100, 100, 12);
                         glFinish();
                     },
                     new_letter},
                    {"rasterise", rasterise, idle},
                    {"upload", upload, idle},
                    {"png_encode", encode_png,
                     [idle] {
                         encode_before();
                         idle();
                     }},
                    {"png_whole", encode_png,
                     [idle] {
                         forget_last_image();
                         idle();
                     }},
                    {"png_write", write_png,
                     [idle] {
                         write_before();
                         idle();
                     }},
                    {"draw", draw_cached_letter, idle},
                    {"floor_draw_png", floor_quad,
                     [idle] {
                         fit_floor_quad();
                         floor_quad();
                         upload();
                         encode_png();
                         write_png();
                         idle();
                     }},
                    {"draw_again", draw_cached_letter,
                     [idle] {
                         draw_cached_letter();
                         idle();
                     }},
                    {"floor_draw", floor_quad,
                     [idle] {
                         fit_floor_quad();
                         floor_quad();
                         idle();
                     }},
                    {"floor_upload_draw", floor_quad,
                     [idle] {
                         fit_floor_quad();
                         floor_quad();
                         idle();
                         upload_no_wait();
                     }},
                    {"gl_finish", glFinish, idle},
                    {"stb_png", stb_png_to_mem, idle}},
                   1);
    state.counters["atlas_bytes"] = (double)ren.font->width * ren.font->height;
    state.counters["letters"] = (double)letters.size();
    state.counters["highest_slot"] = (double)highest_slot;
}

// A codepoint the font lacks (CJK from U+4E00 on, each once): its cell is
// the missing-glyph box, the same each time. Timed until the call returns.
static uint32_t next_missing = 0x4e00;

static void BM_missing_glyph(benchmark::State &state)
{
    std::string s;
    run_paired_cpu(state,
                   {{"ours", [&s] { ren_render_text(s.c_str(), 0, 0, 100, 100, 12); },
                     [&s, &state] {
                         if (next_missing > 0x9fff)
                             state.SkipWithError("ran out of unseen codepoints");
                         s = utf8(next_missing <= 0x9fff ? next_missing++ : 0x9fff);
                         gl_idle();
                     }},
                    {"stb_png", stb_png_to_mem, gl_idle}},
                   1);
}

// The first frame a user of an accented language meets: twenty letters the
// preload lacks, in one call, on a renderer just made (ren_init untimed
// before each call), timed until the call returns, beside one libstb encode
// of the atlas the frame leaves.
static const char accented[] = "àáâäçèéêëìíîïñòóôöùú";

static void fresh_renderer()
{
    ren_free();
    if (ren_init(window) != 0) {
        fprintf(stderr, "render_bench: ren_init: %s\n", ren_strerror());
        exit(1);
    }
    gl_idle();
}

static void BM_first_frame(benchmark::State &state)
{
    run_paired_cpu(state,
                   {{"ours", [] { ren_render_text(accented, 0, 0, 100, 100, 12); }, fresh_renderer},
                    {"stb_png", stb_png_to_mem, gl_idle}},
                   1);
    state.counters["new_glyphs"] = 20;
}

// The large-cell font: ./monospace.ttf with its head table's box set to
// (0, -4000)-(15000, 15000), eight line heights, which the loader allows:
// 125 x 159-pixel cells, a 16000 x 636 atlas. Written with the shaders into
// two directories under $TMPDIR, one as it is and one whose U+00C0 to
// U+00D3 are each the heaviest column of curves across the cell that the
// glyph's work budget draws; the renderer is made in each by turns.
static const craft_box big_box = {0, -4000, 15000, 15000};
static std::string large_root, plain_dir, heavy_dir;
static std::string heavy_text;
static std::vector<uint32_t> heavy_codes, accented_codes;
static font_atlas *fetch_atlas; // the fetches alone, without the renderer
static double large_atlas_bytes;

static bytes curves_column(int points)
{
    return zigzag_column(points, 1000, 14000, -4000, 15000, big_box, true);
}

// Whether the font at path draws code within the work budget, not empty.
static bool drawn_within_budget(const std::string &path, uint32_t code)
{
    font_atlas *a = font_init();
    bool drawn = false;
    if (font_load(a, path.c_str(), FONT_PIXEL_HEIGHT) == 0) {
        font_stats before = font_get_stats(a);
        const font_glyph *g = font_get_glyph_texture(a, code, nullptr);
        drawn =
            g != nullptr && g->w * g->h != 0 && font_get_stats(a).over_budget == before.over_budget;
    }
    font_free(a);
    return drawn;
}

// The most points of the column the budget draws, found by bisection on
// U+00E9 of a probe font.
static int heaviest_column(const bytes &box_font, uint32_t glyph_e9, const std::string &probe)
{
    int lo = 2, hi = 65000;
    while (lo < hi) {
        int mid = lo + (hi - lo + 1) / 2;
        bytes f = with_outlines(box_font, {{glyph_e9, curves_column(mid)}});
        if (!write_file(probe, f.data(), f.size()))
            return 0;
        if (drawn_within_budget(probe, 0xE9))
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

static bool put_runtime_dir(const std::string &dir, const bytes &font)
{
    return mkdir(dir.c_str(), 0700) == 0 &&
           write_file(dir + "/" + font_file, font.data(), font.size()) &&
           copy_file(vertex_file, dir + "/" + vertex_file) &&
           copy_file(fragment_file, dir + "/" + fragment_file);
}

// Makes the two directories; false (said on standard error) when it cannot.
static bool make_large_fonts()
{
    bytes real;
    stbtt_fontinfo info;
    if (!read_file_into(font_file, real) || !stbtt_InitFont(&info, real.data(), 0)) {
        fprintf(stderr, "render_bench: cannot read ./%s\n", font_file);
        return false;
    }
    const char *tmp = getenv("TMPDIR");
    large_root = make_temp_dir_in(tmp != nullptr && *tmp != 0 ? tmp : "/tmp", "tr_large_cells");
    if (large_root.empty()) {
        perror("render_bench: a directory under $TMPDIR");
        return false;
    }
    bytes box_font = with_font_box(real, big_box.x0, big_box.y0, big_box.x1, big_box.y1);
    int points = heaviest_column(box_font, (uint32_t)stbtt_FindGlyphIndex(&info, 0xE9),
                                 large_root + "/probe.ttf");
    remove((large_root + "/probe.ttf").c_str());
    std::map<uint32_t, bytes> heavy;
    for (uint32_t cp = 0xC0; cp < 0xC0 + 20; cp++) {
        heavy[(uint32_t)stbtt_FindGlyphIndex(&info, (int)cp)] = curves_column(points);
        heavy_codes.push_back(cp);
        heavy_text += utf8(cp);
    }
    plain_dir = large_root + "/plain";
    heavy_dir = large_root + "/heavy";
    if (points <= 2 || !put_runtime_dir(plain_dir, box_font) ||
        !put_runtime_dir(heavy_dir, with_outlines(box_font, heavy))) {
        fprintf(stderr, "render_bench: cannot write the large-cell fonts under %s\n",
                large_root.c_str());
        return false;
    }
    for (size_t off = 0; off < sizeof accented - 1;) {
        uint32_t cp = 0;
        off += utf8_decode(accented + off, sizeof accented - 1 - off, &cp);
        accented_codes.push_back(cp);
    }
    return true;
}

// Glyphs the large rows meant to draw that were drawn empty instead (given
// up, defective or inconsistent), counted from each atlas before it goes.
static uint32_t drawn_empty;

static void count_drawn_empty(const font_atlas *a)
{
    font_stats st = font_get_stats(a);
    drawn_empty += st.over_budget + st.defective + st.inconsistent;
}

static void free_fetch_atlas()
{
    if (fetch_atlas != nullptr) {
        count_drawn_empty(fetch_atlas);
        font_free(fetch_atlas);
        fetch_atlas = nullptr;
    }
}

static void enter(const std::string &dir)
{
    if (chdir(dir.c_str()) != 0) {
        perror("render_bench: chdir");
        exit(1);
    }
}

static void fresh_renderer_in(const std::string &dir)
{
    free_fetch_atlas();
    if (ren.font != nullptr)
        count_drawn_empty(ren.font);
    enter(dir);
    fresh_renderer();
    // A frame of cached glyphs first: Mesa compiles the program's draw on
    // the first draw of a context, which is start-up's cost, not a glyph's.
    ren_render_text("ciao mamma", 0, 0, 100, 100, 12);
    gl_idle();
    large_atlas_bytes = (double)ren.font->width * ren.font->height;
}

static void fresh_atlas_in(const std::string &dir)
{
    if (ren.font != nullptr)
        count_drawn_empty(ren.font);
    ren_free();
    free_fetch_atlas();
    fetch_atlas = font_init();
    if (font_load(fetch_atlas, (dir + "/" + font_file).c_str(), FONT_PIXEL_HEIGHT) != 0) {
        fprintf(stderr, "render_bench: cannot load the large-cell font\n");
        exit(1);
    }
}

// Twenty new glyphs of the large-cell font in one call on a renderer just
// made that has drawn one frame of cached glyphs, timed until the call
// returns, beside the floors of that work:
// their twenty fetches alone (rasterised into a fresh atlas, no GL) and
// twenty whole-atlas glTexSubImage2D, one per new glyph as the renderer
// uploads them.
static void BM_large(benchmark::State &state, const std::string *dir, const std::string *text,
                     const std::vector<uint32_t> *codes)
{
    drawn_empty = 0;
    run_paired_cpu(state,
                   {{"ours", [text] { ren_render_text(text->c_str(), 0, 0, 100, 100, 12); },
                     [dir] { fresh_renderer_in(*dir); }},
                    {"fetch",
                     [codes] {
                         for (uint32_t cp : *codes)
                             benchmark::DoNotOptimize(
                                 font_get_glyph_texture(fetch_atlas, cp, nullptr));
                     },
                     [dir] { fresh_atlas_in(*dir); }},
                    {"upload",
                     [codes] {
                         for (size_t i = 0; i < codes->size(); i++)
                             glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, (GLsizei)ren.font->width,
                                             (GLsizei)ren.font->height, GL_RED, GL_UNSIGNED_BYTE,
                                             ren.font->atlas);
                         benchmark::DoNotOptimize(glGetError());
                     },
                     [dir] { fresh_renderer_in(*dir); }}},
                   1);
    free_fetch_atlas();
    if (ren.font != nullptr)
        count_drawn_empty(ren.font);
    state.counters["atlas_bytes"] = large_atlas_bytes;
    if (drawn_empty != 0)
        state.SkipWithError("a glyph of the string was drawn empty");
    state.counters["new_glyphs"] = (double)codes->size();
}

static void register_large()
{
    benchmark::RegisterBenchmark("BM_large/heavy", BM_large, &heavy_dir, &heavy_text, &heavy_codes)
        ->MinTime(0.5);
    static const std::string accented_text = accented;
    benchmark::RegisterBenchmark("BM_large/accented", BM_large, &plain_dir, &accented_text,
                                 &accented_codes)
        ->MinTime(0.5);
}

// Cached glyphs only: the atlas and the cached set never change.
static drawn_text ascii1000, demo_text;
static void capture_texts()
{
    std::string s;
    for (int i = 0; i < 1000; i++)
        s += (char)(32 + i % 95);
    ascii1000 = capture(s);
    demo_text = capture("ciao mamma");
}

static void register_draw()
{
    capture_texts();
    benchmark::RegisterBenchmark("BM_draw/ascii1000", BM_draw, &ascii1000);
    benchmark::RegisterBenchmark("BM_draw/demo", BM_draw, &demo_text);
}

static void register_format()
{
    capture_texts();
    benchmark::RegisterBenchmark("BM_format/ascii1000", BM_format, &ascii1000);
}

// The atlas is first filled with letters, so that each miss writes an atlas
// as full as it gets in use.
static void register_miss()
{
    follow_font();
    make_floor_quad();
    find_letters();
    if (letters.size() <= CACHE_SLOTS) {
        fprintf(stderr, "render_bench: the font maps too few letters of the ranges\n");
        exit(1);
    }
    for (size_t i = 0; i < CACHE_SLOTS; i++) {
        last_letter = take_new_letter();
        ren_render_text(utf8(last_letter).c_str(), 0, 0, 100, 100, 12);
    }
    benchmark::RegisterBenchmark("BM_new_letter/warm", BM_new_letter, band::first, false);
    benchmark::RegisterBenchmark("BM_new_letter/cold", BM_new_letter, band::first, true)
        ->MinTime(1.0);
    benchmark::RegisterBenchmark("BM_new_letter/last_band", BM_new_letter, band::last, false);
    benchmark::RegisterBenchmark("BM_missing_glyph", BM_missing_glyph);
    // Runs last: it makes the renderer afresh.
    benchmark::RegisterBenchmark("BM_first_frame", BM_first_frame)->MinTime(0.5);
}

// The number of Mesa's llvmpipe rasteriser threads in this process (named
// llvmpipe-N), which it starts with the GL context.
static int llvmpipe_threads()
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return -1;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char path[300], name[32] = "";
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
        FILE *f = fopen(path, "r");
        if (f == nullptr)
            continue;
        if (fgets(name, sizeof name, f) != nullptr && strncmp(name, "llvmpipe-", 9) == 0)
            n++;
        fclose(f);
    }
    closedir(d);
    return n;
}

int main(int argc, char **argv)
{
    // The first argument picks the set; each set runs in a process of its own.
    bool draw = argc > 1 && strcmp(argv[1], "draw") == 0;
    bool miss = argc > 1 && strcmp(argv[1], "miss") == 0;
    bool format = argc > 1 && strcmp(argv[1], "format") == 0;
    bool large = argc > 1 && strcmp(argv[1], "large") == 0;
    if (!draw && !miss && !format && !large) {
        fprintf(stderr, "usage: render_bench draw|miss|format|large [--tty] [benchmark options]\n");
        return 2;
    }
    argv[1] = argv[0];
    argc--;
    argv++;
    bool tty = argc > 1 && strcmp(argv[1], "--tty") == 0;
    if (tty) {
        argv[1] = argv[0];
        argc--;
        argv++;
    }

    // The trace lines cost what writing them to /dev/null costs, or with
    // --tty what the terminal they go to costs.
    int null_fd = tty ? STDOUT_FILENO : open("/dev/null", O_WRONLY);
    if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) {
        perror("render_bench: /dev/null");
        return 1;
    }
    if (!tty)
        close(null_fd);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    // The large-cell fonts are made first: finding the heaviest column loads
    // fonts, and the glyph cache serves one atlas at a time. The renderer is
    // then made in the first of their directories.
    if (large) {
        atexit([] {
            if (!large_root.empty())
                remove_tree(large_root);
        });
        if (!make_large_fonts())
            return 1;
        enter(plain_dir);
    }
    SDL_Window *win = open_window();
    window = win;
    if (win == nullptr || ren_init(win) != 0) {
        fprintf(stderr, "render_bench: no window or renderer: %s\n",
                win == nullptr ? SDL_GetError() : ren_strerror());
        return 1;
    }
    benchmark::AddCustomContext("gl_renderer", (const char *)glGetString(GL_RENDERER));
    benchmark::AddCustomContext("llvmpipe_threads", std::to_string(llvmpipe_threads()));
    if (draw)
        register_draw();
    else if (format)
        register_format();
    else if (large)
        register_large();
    else
        register_miss();

    benchmark::ConsoleReporter display;
    display.SetOutputStream(&std::cerr);
    display.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&display);
    benchmark::Shutdown();

    ren_free();
    free_fetch_atlas();
    SDL_DestroyWindow(win);
    SDL_Quit();
    return 0;
}
