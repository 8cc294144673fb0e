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
// The header compiles as C11 and as C++; the library is C++ inside and is
// linked as the pkg-config file (text_rendering.pc) or the CMake package
// (text_rendering::text_rendering) says.
//
// Under the hood:
// - Files: ren_init reads ./monospace.ttf, ./font_vertshader.glsl and
//   ./font_fragshader.glsl from the working directory, and writes
//   ./atlas.png; every glyph new to the atlas rewrites it, as it uploads the
//   texture again, so a string of three new glyphs rewrites it three times
//   (atomically: a reader sees the old image or the new one, and keeps the
//   one it opened), in the working directory of ren_init, even after a
//   chdir. Beside it lives a spare file, ./atlas.png.PID.N.tmp, until
//   ren_free or exit; a later start removes one a killed process left. A
//   write past a file size limit raises SIGXFSZ, which ends a program that
//   does not ignore it (the demo does).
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
//   ren_init ... ren_free fails with REN_INVAL, and so does a ren_init
//   while an earlier one's context or atlas is left (after a success, or a
//   failure not yet followed by ren_free), building nothing.
#pragma once

#include <stdint.h>

// The library's version: 0.2.0 is major 0, minor 2, patch 0. The build checks
// these against the version the project is built as.
#define TEXT_RENDERING_VERSION_MAJOR 0
#define TEXT_RENDERING_VERSION_MINOR 2
#define TEXT_RENDERING_VERSION_PATCH 0

// Marks the calls a shared library exports; it exports nothing else.
#if defined(__GNUC__)
#define REN_API __attribute__((visibility("default")))
#else
#define REN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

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

// SDL's window, which ren_init takes; SDL_Window in SDL's own header names
// this same type, in C and C++, so this header needs none of SDL's.
struct SDL_Window;

// What a program calls.

REN_API int32_t ren_init(struct SDL_Window *w);
REN_API int32_t ren_free(void);
REN_API const char *ren_strerror(void);
REN_API int32_t ren_update_viewport(int32_t w, int32_t h);
REN_API int ren_render_text(const char *str, int x, int y, int w, int h, int size);

#ifdef __cplusplus
}
#endif
