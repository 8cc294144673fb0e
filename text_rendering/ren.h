// Renderer: one GL context, one font atlas texture, one shader program, and
// text drawn as textured quads in one draw call per string (one more each
// time a new glyph takes the cell of one of the string not yet drawn).
//
//   if (ren_init(window) != 0) printf("%s\n", ren_strerror());
//   ren_render_text("hello", x, y, w, h, size);  // clipped to (x, y, w, h)
//   ren_update_viewport(w, h);                   // on resize
//   ren_free();
//
// Operations return 0 on success and non-zero on failure, the reason kept for
// ren_strerror. All calls run on the thread that called ren_init.
//
// Under the hood:
// - Files: ren_init reads ./monospace.ttf, ./font_vertshader.glsl and
//   ./font_fragshader.glsl from the working directory, and writes
//   ./atlas.png; every glyph new to the atlas rewrites it, as it uploads the
//   texture again, so a string of three new glyphs rewrites it three times
//   (atomically: a reader sees the old image or the new one). Beside it
//   lives a spare file, ./atlas.png.PID.N.tmp, until ren_free or exit; a
//   later start removes one a killed process left.
// - Standard output: one trace line per drawn glyph, "g: u=.. v=.. w=.. h=..
//   a=.. x=.. y=..", and a line for each GL error, "(ren.cpp:LINE op)
//   glError: 0x..."; shader compile and link logs go to standard error.
// - GL state left set for the whole run: blending (source alpha, one minus
//   source alpha), the scissor test, GL_TEXTURE_2D, culling and depth test
//   off, and the atlas texture bound to unit 0. Each draw sets its own
//   viewport and scissor box and unbinds its program and buffer.
// - A missing or unreadable input file ends the process from inside ren_init
//   (a message on standard error, status 1); every other failure returns.
// - After a failed ren_init, call ren_free (harmless in every state, also
//   twice) and destroy the window. ren_render_text outside a successful
//   ren_init ... ren_free fails with REN_INVAL.
#pragma once

#include <GL/glew.h>
#include <SDL2/SDL.h>
#include <cstdint>

#include "font.h"
#include "vstack.h"

// Every failure code with its message, in code order: REN_ERR and the text
// ren_strerror gives for it come from this one list.
#define REN_ERRORS(X)                                                                              \
    X(REN_SUCCESS, "Success")                                                                      \
    X(REN_ERRNO, "Look at errno")                                                                  \
    X(REN_INVAL, "Invalid or NULL arguments")                                                      \
    X(REN_VERTEX, "Failed to create opengl vertex shader")                                         \
    X(REN_FRAGMENT, "Failed to create opengl fragment shader")                                     \
    X(REN_PROGRAM, "Failed to create opengl program")                                              \
    X(REN_COMPILE, "Failed to compile shaders")                                                    \
    X(REN_LINK, "Failed to link shaders")                                                          \
    X(REN_TEXTURE, "Failed to create texture")                                                     \
    X(REN_CONTEXT, "Failed to create SDL OpenGL context")                                          \
    X(REN_GLEW, "GLEW Error")                                                                      \
    X(REN_FONT, "Font Error")                                                                      \
    X(REN_BUFFER, "Failed to create opengl buffer")                                                \
    X(REN_UNIFORM, "Failed to get uniform location")

enum REN_ERR {
#define REN_ERR_CODE(code, message) code,
    REN_ERRORS(REN_ERR_CODE)
#undef REN_ERR_CODE
        REN_ERR_COUNT
};

// What a program calls.

int32_t ren_init(SDL_Window *w);
int32_t ren_free();
const char *ren_strerror();
int32_t ren_update_viewport(int32_t w, int32_t h);
int ren_render_text(const char *str, int x, int y, int w, int h, int size);

// Internals: the state record and the steps the operations above are made
// of. A program does not call them; the tests, fuzz targets and benchmarks
// reach them to check each step alone.

// The renderer's whole state; zero until ren_init and again after ren_free.
struct ren_record {
    SDL_GLContext gl;
    font_atlas *font;
    GLuint font_texture;
    GLuint font_prog;
    GLuint box_prog; // unused, stays 0
    GLuint font_buffer;
    GLint viewsize_loc;
    GLint texturesize_loc;
    vtstack font_stack;
    vcstack box_stack;          // no operation draws it
    int32_t width, height;      // viewport size
    int32_t s_x, s_y, s_w, s_h; // scissor box for the next draw
};
extern ren_record ren;

// What ren_init needs of its context, as major * 100 + minor: OpenGL 3.0
// (one-channel GL_RED textures; every other call is in GL 2.0) and GLSL 3.30
// (the shaders' "#version 330").
constexpr int REN_GL_NEEDED = 300;
constexpr int REN_GLSL_NEEDED = 330;

// The names of the GL entry points that GLEW loads and the renderer calls;
// ren_init fails when any of them is null.
extern const char *const ren_gl_entry_points[];
extern const size_t ren_gl_entry_point_count;

// Whether a context with these version strings (glsl_version null: not
// asked), of a core profile or not, that lacks the entry point `missing`
// (null: none) fits: 0 if so; otherwise -1 with one line in `line` (no
// newline) saying what the context gives and what the renderer needs.
int32_t ren_check_context(const char *gl_version, const char *glsl_version, int32_t core_profile,
                          const char *missing, char *line, size_t size);

int32_t ren_set_scissor(int32_t x, int32_t y, int32_t w, int32_t h);
GLuint ren_compile_program(const char *vs_path, const char *fs_path);
GLuint shader_compile(const char *shader, GLuint type);
int shader_compile_error(GLuint shader);
int shader_link_error(GLuint prog);
GLuint ren_texturer_2d(const unsigned char *buf, int32_t w, int32_t h, int32_t upscale,
                       int32_t downscale);
GLuint ren_texturergb_2d(const unsigned char *buf, int32_t w, int32_t h, int32_t upscale,
                         int32_t downscale);
GLuint ren_texturergba_2d(const unsigned char *buf, int32_t w, int32_t h, int32_t upscale,
                          int32_t downscale);
int update_font_texture();
int ren_draw_font_stack();
