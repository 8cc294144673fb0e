// Renderer internals: the state record and the steps the operations of ren.h
// are made of. Not installed: a program calls only what ren.h declares; the
// renderer's own code, the tests, fuzz targets and benchmarks include this to
// check each step alone.
#pragma once

#include <GL/glew.h>
#include <SDL2/SDL.h>
#include <cstdint>

#include "font.h"
#include "ren.h"
#include "vstack.h"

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

// Stores the scissor box of the next draw; makes no GL call.
int32_t ren_set_scissor(int32_t x, int32_t y, int32_t w, int32_t h);
// The linked program of the two shader files; 0 with ren_errno set on failure
// (a compile or link log goes to standard error).
GLuint ren_compile_program(const char *vs_path, const char *fs_path);
// One compiled shader of the given stage from its source text; 0 on failure.
GLuint shader_compile(const char *shader, GLuint type);
// 0 when the shader compiled (the program linked); otherwise prints its log
// on standard error and gives -1.
int shader_compile_error(GLuint shader);
int shader_link_error(GLuint prog);
// A new texture of w x h pixels of one, three or four channels from buf, left
// bound to GL_TEXTURE_2D, with these magnification and minification filters;
// 0 with ren_errno set on failure.
GLuint ren_texturer_2d(const unsigned char *buf, int32_t w, int32_t h, int32_t upscale,
                       int32_t downscale);
GLuint ren_texturergb_2d(const unsigned char *buf, int32_t w, int32_t h, int32_t upscale,
                         int32_t downscale);
GLuint ren_texturergba_2d(const unsigned char *buf, int32_t w, int32_t h, int32_t upscale,
                          int32_t downscale);
// Uploads the whole atlas into the bound texture again and rewrites
// ./atlas.png; gives 0.
int update_font_texture();
// Draws font_stack in one call with the stored viewport and scissor box,
// then unbinds the program and buffer; gives 0. The stack is left as it was.
int ren_draw_font_stack();
