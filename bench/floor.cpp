// The floor of the demo's start-up and memory: only what any renderer of this
// design must do. It opens the demo's window, creates a GL context with the
// window library's defaults, initialises GLEW, clears to grey and swaps.
//
//   floor [--draw] [--once]
//
//   --draw  also does the GL work of drawing text this way, without the font:
//           compiles and links ./font_vertshader.glsl and ./font_fragshader.glsl,
//           makes a one-channel texture of the atlas's size, and draws one
//           quad of integer vertices with the demo's GL state before the swap.
//           This is the floor that includes the GL driver's shader compiler.
//   --once  prints "window_us W startup_us S" on standard error (the window's
//           creation, then everything after it up to the first swap) and ends.
//           Without it the program waits for events like the demo: it draws
//           (with --draw) and swaps again on expose and resize, and ends on
//           quit (SIGTERM). It prints "ready" on standard output after the first
//           swap.
#include <GL/glew.h>
#include <SDL2/SDL.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "window.h"

static double now_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static char *read_file(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return nullptr;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    rewind(f);
    char *s = (char *)calloc((size_t)n + 1, 1);
    if (s != nullptr && fread(s, 1, (size_t)n, f) != (size_t)n) {
        free(s);
        s = nullptr;
    }
    fclose(f);
    return s;
}

static GLuint compile(const char *path, GLenum type)
{
    char *src = read_file(path);
    if (src == nullptr)
        return 0;
    GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    free(src);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    return ok != 0 ? s : 0;
}

// The GL objects of --draw.
struct text_gl {
    GLuint prog, buffer, texture;
    GLint viewsize, texturesize;
};

static bool make_text_gl(text_gl *t)
{
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glEnable(GL_SCISSOR_TEST);
    GLuint vs = compile("./font_vertshader.glsl", GL_VERTEX_SHADER);
    GLuint fs = compile("./font_fragshader.glsl", GL_FRAGMENT_SHADER);
    if (vs == 0 || fs == 0)
        return false;
    t->prog = glCreateProgram();
    glAttachShader(t->prog, vs);
    glAttachShader(t->prog, fs);
    glLinkProgram(t->prog);
    GLint ok = 0;
    glGetProgramiv(t->prog, GL_LINK_STATUS, &ok);
    if (ok == 0)
        return false;
    t->viewsize = glGetUniformLocation(t->prog, "viewsize");
    t->texturesize = glGetUniformLocation(t->prog, "texturesize");
    glGenBuffers(1, &t->buffer);
    // The size of the demo's atlas (DejaVu Sans Mono at 20 pixels: 128 x 4
    // cells of 21 x 24).
    static unsigned char pixels[2688 * 96];
    glGenTextures(1, &t->texture);
    glBindTexture(GL_TEXTURE_2D, t->texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RED, 2688, 96, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    return true;
}

static void draw_quad(const text_gl *t)
{
    const int32_t v[6][4] = {{0, 20, 0, 20}, {10, 20, 10, 20}, {10, 0, 10, 0},
                             {10, 0, 10, 0}, {0, 0, 0, 0},     {0, 20, 0, 20}};
    glUseProgram(t->prog);
    glBindBuffer(GL_ARRAY_BUFFER, t->buffer);
    glViewport(0, 0, 500, 500);
    glScissor(0, 0, 100, 100);
    glUniform2i(t->viewsize, 500, 500);
    glUniform2i(t->texturesize, 2688, 96);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(0, 2, GL_INT, GL_FALSE, 16, (const void *)0);
    glVertexAttribPointer(1, 2, GL_INT, GL_FALSE, 16, (const void *)8);
    glBufferData(GL_ARRAY_BUFFER, sizeof v, v, GL_DYNAMIC_DRAW);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    glDisableVertexAttribArray(0);
    glDisableVertexAttribArray(1);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glUseProgram(0);
}

static void frame(SDL_Window *win, const text_gl *t)
{
    if (t != nullptr)
        draw_quad(t);
    SDL_GL_SwapWindow(win);
}

int main(int argc, char **argv)
{
    bool once = false, draw = false;
    for (int i = 1; i < argc; i++) {
        once = once || strcmp(argv[i], "--once") == 0;
        draw = draw || strcmp(argv[i], "--draw") == 0;
    }

    double t0 = now_us();
    SDL_Window *win = open_window();
    if (win == nullptr)
        return 1;
    double t1 = now_us();
    SDL_GLContext gl = SDL_GL_CreateContext(win);
    if (gl == nullptr || glewInit() != GLEW_OK)
        return 1;
    text_gl text = {};
    if (draw && !make_text_gl(&text)) {
        fprintf(stderr, "floor: cannot build the text program\n");
        return 1;
    }
    const text_gl *t = draw ? &text : nullptr;
    glClearColor(0.3f, 0.3f, 0.3f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    frame(win, t);
    double t2 = now_us();

    if (once) {
        fprintf(stderr, "window_us %.1f startup_us %.1f\n", t1 - t0, t2 - t1);
    } else {
        printf("ready\n");
        fflush(stdout);
        SDL_Event e;
        while (SDL_WaitEvent(&e) != 0 && e.type != SDL_QUIT)
            if (e.type == SDL_WINDOWEVENT && (e.window.event == SDL_WINDOWEVENT_EXPOSED ||
                                              e.window.event == SDL_WINDOWEVENT_RESIZED ||
                                              e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED))
                frame(win, t);
    }
    SDL_GL_DeleteContext(gl);
    SDL_DestroyWindow(win);
    SDL_Quit();
    return 0;
}
