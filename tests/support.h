// Shared test set-up: temporary directories holding the run-time files, and a
// real window under the test display (Xvfb) for the renderer tests.
#pragma once

#include <SDL2/SDL.h>
#include <cstdint>
#include <set>
#include <string>

#include "files.h"

// Where the build put the demo and its run-time files, and the source tree.
inline const std::string run_dir = TR_RUN_DIR;
inline const std::string source_dir = TR_SOURCE_DIR;

// A new empty directory under /tmp; removed by remove_tree.
std::string make_temp_dir();

// Copies run_dir/name to dir/name.
void copy_runtime_file(const std::string &dir, const std::string &name);
// Copies the font and both shaders into dir.
void copy_runtime_files(const std::string &dir);

// The names in dir, without "." and "..".
std::set<std::string> dir_entries(const std::string &dir);

// Binds a Unix socket to path and closes it: the socket's file stays. False
// (errno set) when that fails.
bool make_socket_file(const std::string &path);

std::string read_text(const std::string &path);
void write_text(const std::string &path, const std::string &text);

// A temporary directory with the run-time files that is also the working
// directory while the object lives; the renderer reads "./" paths.
struct run_dir_scope {
    std::string dir;
    std::string old_cwd;
    explicit run_dir_scope(bool with_files = true);
    ~run_dir_scope();
};

// The UTF-8 encoding of a codepoint below U+10000.
std::string utf8(uint32_t cp);

// A 500 x 500 OpenGL window, as the demo makes it.
SDL_Window *open_window(int w = 500, int h = 500);

// The line of text_rendering/ren.cpp that holds needle, which must occur
// exactly once: where a GL error report names its call.
int ren_source_line(const std::string &needle);

// GL_MAX_TEXTURE_SIZE of the test display's GL, read in a context of its own
// on a hidden window; 0 when no context can be made.
int gl_max_texture_size();

// The run-time font with its head box widened to the right until the cells
// the renderer sizes from it at 20 pixels are cell_w pixels wide (the atlas
// 128 times that). Nothing else changes, so every glyph stays inside the box.
std::string font_with_cell_width(int cell_w);
