// Start-up of the demo, once per process: opens the demo's window, then times
// ren_init, the first frame ("ciao mamma") and its swap.
//
//   startup          prints "window_us W startup_us S init_us I frame_us F
//                    swap_us P" on standard error: the window's creation, then
//                    ren_init + first frame + swap, and those three alone.
//   startup --parts  makes the same start-up from the renderer's steps called
//                    one at a time, in ren_init's order, and prints
//                    "part_us NAME US" for each, to show where the time goes.
//   startup --font-floor  after the same window, context and GLEW, does only
//                    the work any renderer of a font must do before its first
//                    frame: reads ./monospace.ttf and rasterises printable
//                    ASCII with stb_truetype into a buffer of one cell per
//                    glyph; prints "part_us font_floor US". The floor of
//                    font_load + the first atlas.png.
//
// Standard output (the trace lines) goes to /dev/null. Run in a directory
// holding the three run-time files.
#include <SDL2/SDL.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stb_truetype.h>
#include <unistd.h>
#include <vector>

#include "ren_internal.h"
#include "window.h"

static double now_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static double mark_us;
static void part(const char *name)
{
    double t = now_us();
    fprintf(stderr, "part_us %s %.1f\n", name, t - mark_us);
    mark_us = now_us();
}

// ren_init's steps with a time for each; the checks are left out.
static int parts(SDL_Window *win)
{
    mark_us = now_us();
    ren.gl = SDL_GL_CreateContext(win);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    glEnable(GL_SCISSOR_TEST);
    glEnable(GL_TEXTURE_2D);
    part("context");
    if (glewInit() != GLEW_OK)
        return 1;
    part("glew");
    ren.font = font_init();
    if (font_load(ren.font, "./monospace.ttf", FONT_PIXEL_HEIGHT) != 0)
        return 1;
    part("font_load");
    font_dump(ren.font, "./atlas.png");
    part("font_dump");
    ren.font_texture = ren_texturer_2d(ren.font->atlas, (int32_t)ren.font->width,
                                       (int32_t)ren.font->height, GL_LINEAR, GL_LINEAR);
    part("texture");
    ren.font_prog = ren_compile_program("./font_vertshader.glsl", "./font_fragshader.glsl");
    if (ren.font_prog == 0)
        return 1;
    part("program");
    ren.font_stack = vtstack_init();
    ren.box_stack = vcstack_init();
    glGenBuffers(1, &ren.font_buffer);
    ren.viewsize_loc = glGetUniformLocation(ren.font_prog, "viewsize");
    ren.texturesize_loc = glGetUniformLocation(ren.font_prog, "texturesize");
    int w, h;
    SDL_GetWindowSize(win, &w, &h);
    ren_update_viewport(w, h);
    glClearColor(0.3f, 0.3f, 0.3f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    part("rest_of_init");
    ren_render_text("ciao mamma", 0, 0, 100, 100, 12);
    part("first_frame");
    SDL_GL_SwapWindow(win);
    part("swap");
    return 0;
}

// Reading the font and rasterising printable ASCII, each glyph into a cell
// of the renderer's size (from the font's box at the renderer's pixel height).
static int font_floor(SDL_Window *win)
{
    SDL_GLContext gl = SDL_GL_CreateContext(win);
    if (gl == nullptr || glewInit() != GLEW_OK)
        return 1;
    mark_us = now_us();
    FILE *f = fopen("./monospace.ttf", "rb");
    if (f == nullptr)
        return 1;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    rewind(f);
    std::vector<unsigned char> file((size_t)n);
    if (fread(file.data(), 1, file.size(), f) != file.size())
        return 1;
    fclose(f);
    stbtt_fontinfo info;
    if (stbtt_InitFont(&info, file.data(), 0) == 0)
        return 1;
    float scale = stbtt_ScaleForPixelHeight(&info, (float)FONT_PIXEL_HEIGHT);
    int x0, y0, x1, y1;
    stbtt_GetFontBoundingBox(&info, &x0, &y0, &x1, &y1);
    font_cell cell = font_cell_size(x0, y0, x1, y1, scale);
    size_t cell_bytes = (size_t)cell.max_w * (size_t)cell.max_h;
    std::vector<unsigned char> cells(cell_bytes * (FONT_ASCII_LAST - FONT_ASCII_FIRST + 1));
    for (uint32_t code = FONT_ASCII_FIRST; code <= FONT_ASCII_LAST; code++)
        stbtt_MakeGlyphBitmapSubpixel(&info, &cells[(code - FONT_ASCII_FIRST) * cell_bytes],
                                      cell.max_w, cell.max_h, cell.max_w, scale, scale, 0, 0,
                                      stbtt_FindGlyphIndex(&info, (int)code));
    part("font_floor");
    SDL_GL_DeleteContext(gl);
    return 0;
}

int main(int argc, char **argv)
{
    bool by_parts = argc > 1 && strcmp(argv[1], "--parts") == 0;
    bool floor = argc > 1 && strcmp(argv[1], "--font-floor") == 0;
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0)
        return 1;
    close(null_fd);

    double t0 = now_us();
    SDL_Window *win = open_window();
    if (win == nullptr)
        return 1;
    double t1 = now_us();
    if (floor) {
        if (font_floor(win) != 0) {
            fprintf(stderr, "startup: the font floor failed\n");
            return 1;
        }
    } else if (by_parts) {
        if (parts(win) != 0) {
            fprintf(stderr, "startup: a start-up step failed\n");
            return 1;
        }
    } else {
        if (ren_init(win) != 0) {
            fprintf(stderr, "startup: renderer init error: %s\n", ren_strerror());
            return 1;
        }
        double t2 = now_us();
        ren_render_text("ciao mamma", 0, 0, 100, 100, 12);
        double t3 = now_us();
        SDL_GL_SwapWindow(win);
        double t4 = now_us();
        fprintf(stderr, "window_us %.1f startup_us %.1f init_us %.1f frame_us %.1f swap_us %.1f\n",
                t1 - t0, t4 - t1, t2 - t1, t3 - t2, t4 - t3);
    }
    ren_free();
    SDL_DestroyWindow(win);
    SDL_Quit();
    return 0;
}
