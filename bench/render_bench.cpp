// Drawing and new-glyph paths of the renderer in a real window and GL context,
// each next to the floor that the required work sets, measured in turns with
// it (paired.h):
//   - "draw": ren_render_text of a string whose glyphs are all cached, against
//     the six vtstack_push per glyph and one ren_draw_font_stack (its
//     glBufferData and glDrawArrays with the binds, uniforms and error checks
//     around them), without and with the trace line's printf per glyph;
//   - "format": the trace lines of 1,000 cached glyphs alone, through the
//     renderer's formatter and buffer against printf, written out alike;
//   - "miss": ren_render_text of one never-seen codepoint (rasterise, copy,
//     whole-atlas upload, PNG rewrite, then the one-glyph draw) up to a
//     glFinish, against its required parts measured alone:
//     stbtt_MakeGlyphBitmapSubpixel for the glyph, one glTexSubImage2D of the
//     atlas, one png_write of it; and libstb's stbi_write_png of the same
//     atlas, the writer the renderer used before.
// Every timed call starts with the GL idle (an untimed glFinish), as a frame
// of the demo does after the previous frame's swap.
//
//   render_bench draw|miss|format [--tty] [benchmark options]
//
// Standard output (the trace lines) goes to /dev/null, or with --tty stays
// where it is (a pseudo-terminal in scripts/bench.sh, drained by the reader);
// the benchmark's own report goes to standard error and to --benchmark_out. Run in a directory
// holding the three run-time files; ./atlas.png is rewritten there.
#include <GL/glew.h>
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <stb_image_write.h>
#include <stb_truetype.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "cache.h"
#include "font.h"
#include "paired.h"
#include "png.h"
#include "ren.h"
#include "trace.h"
#include "window.h"

static void gl_idle()
{
    glFinish();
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
// and buffer; with trace, the trace line printed per glyph as well.
static void floor_draw(const drawn_text *d, bool trace)
{
    const v_text *v = d->vertices.data();
    for (const font_glyph &g : d->glyphs) {
        if (trace)
            printf("g: u=%d v=%d w=%d h=%d a=%d x=%d y=%d\n", (int)g.u, (int)g.v, (int)g.w,
                   (int)g.h, (int)g.a, (int)g.x, (int)g.y);
        for (int k = 0; k < 6; k++)
            vtstack_push(&ren.font_stack, v++);
    }
    ren_set_scissor(0, 0, 100, 100);
    ren_draw_font_stack();
    vtstack_clear(&ren.font_stack);
}

static void BM_draw(benchmark::State &state, const drawn_text *d)
{
    run_paired(state,
               {{"ours", [d] { ren_render_text(d->str.c_str(), 0, 0, 100, 100, 12); }, gl_idle},
                {"floor", [d] { floor_draw(d, false); }, gl_idle},
                {"floor_trace", [d] { floor_draw(d, true); }, gl_idle}},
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

// New glyphs: CJK codepoints from U+4E00 on, each drawn once, so every call
// rasterises. The font has no CJK glyphs, so each is its missing-glyph box.
static constexpr uint32_t first_new = 0x4e00, last_new = 0x9fff;
static uint32_t next_new = first_new;

static std::string utf8(uint32_t cp)
{
    std::string s;
    s += (char)(0xe0 | cp >> 12);
    s += (char)(0x80 | (cp >> 6 & 0x3f));
    s += (char)(0x80 | (cp & 0x3f));
    return s;
}

// The parts alone, on the renderer's own atlas and texture.
static stbtt_fontinfo font_info;
static float font_scale;
static int new_glyph_index;
static std::vector<unsigned char> scratch;

static void rasterise()
{
    int w = (int)ren.font->glyph_max_w, h = (int)ren.font->glyph_max_h;
    stbtt_MakeGlyphBitmapSubpixel(&font_info, scratch.data(), w, h, w, font_scale, font_scale, 0, 0,
                                  new_glyph_index);
    benchmark::ClobberMemory();
}

static void upload()
{
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, (GLsizei)ren.font->width, (GLsizei)ren.font->height,
                    GL_RED, GL_UNSIGNED_BYTE, ren.font->atlas);
    benchmark::DoNotOptimize(glGetError());
}

static void write_png()
{
    png_write("./atlas.png", ren.font->atlas, ren.font->width, ren.font->height);
}

static void write_stb_png()
{
    stbi_write_png("./atlas.png", (int)ren.font->width, (int)ren.font->height, 1, ren.font->atlas,
                   (int)ren.font->width);
}

static void BM_new_glyph(benchmark::State &state)
{
    std::string s;
    run_paired(state,
               {{"ours", [&s] { ren_render_text(s.c_str(), 0, 0, 100, 100, 12); },
                 [&s, &state] {
                     if (next_new > last_new)
                         state.SkipWithError("ran out of unseen codepoints");
                     s = utf8(next_new <= last_new ? next_new++ : last_new);
                     gl_idle();
                 }},
                {"rasterise", rasterise, gl_idle},
                {"upload", upload, gl_idle},
                {"png", write_png, gl_idle},
                {"stb_png", write_stb_png, gl_idle}},
               1);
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

// Every cell is filled with a new glyph first, so that the atlas, and so the
// cost of its PNG, stays the same while the misses run.
static void register_miss()
{
    for (uint32_t i = 0; i < 512; i++)
        ren_render_text(utf8(next_new++).c_str(), 0, 0, 100, 100, 12);
    stbtt_InitFont(&font_info, (const unsigned char *)ren.font->file, 0);
    font_scale = stbtt_ScaleForPixelHeight(&font_info, (float)FONT_PIXEL_HEIGHT);
    new_glyph_index = stbtt_FindGlyphIndex(&font_info, (int)first_new);
    scratch.assign((size_t)ren.font->glyph_max_w * ren.font->glyph_max_h, 0);
    benchmark::RegisterBenchmark("BM_new_glyph", BM_new_glyph);
}

int main(int argc, char **argv)
{
    // The first argument picks the set; each set runs in a process of its own.
    bool draw = argc > 1 && strcmp(argv[1], "draw") == 0;
    bool miss = argc > 1 && strcmp(argv[1], "miss") == 0;
    bool format = argc > 1 && strcmp(argv[1], "format") == 0;
    if (!draw && !miss && !format) {
        fprintf(stderr, "usage: render_bench draw|miss|format [--tty] [benchmark options]\n");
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

    SDL_Window *win = open_window();
    if (win == nullptr || ren_init(win) != 0) {
        fprintf(stderr, "render_bench: no window or renderer: %s\n",
                win == nullptr ? SDL_GetError() : ren_strerror());
        return 1;
    }
    if (draw)
        register_draw();
    else if (format)
        register_format();
    else
        register_miss();

    benchmark::ConsoleReporter display;
    display.SetOutputStream(&std::cerr);
    display.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&display);
    benchmark::Shutdown();

    ren_free();
    SDL_DestroyWindow(win);
    SDL_Quit();
    return 0;
}
