// Shared test set-up: temporary directories holding the run-time files, and a
// real window under the test display (Xvfb) for the renderer tests, with the
// fixtures that start the renderer in it.
#pragma once

#include <SDL2/SDL.h>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>

#include "files.h"
#include "ren_internal.h"
#include "window.h"

// Where the build put the demo and its run-time files, and the source tree.
inline const std::string run_dir = TR_RUN_DIR;
inline const std::string source_dir = TR_SOURCE_DIR;

// A new empty directory under TMPDIR (/tmp when unset); removed by
// remove_tree. The tests' launcher gives each test a TMPDIR of its own, which
// it removes once the test has ended, however it ended.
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

// Tables of cases whose rows have a `name` (a C string): the row's test name
// for INSTANTIATE_TEST_SUITE_P, and (TR_PRINT_CASE_NAME, beside the row's
// type) GoogleTest's messages show the row by that name instead of its bytes.
struct case_name {
    template <typename T> std::string operator()(const testing::TestParamInfo<T> &info) const
    {
        return info.param.name;
    }
};
#define TR_PRINT_CASE_NAME(type)                                                                   \
    [[maybe_unused]] void PrintTo(const type &c, std::ostream *os) { *os << c.name; }

// For a case that needs what only a fresh process has (the renderer's error
// state before any failure, the glyph cache before any load): when this
// process runs other cases too, runs the current case again alone in a new
// process of this binary, expects it to pass there, and returns true; the
// caller then returns at once. False, and nothing done, when this process
// runs this case alone (as CTest runs every case) or is that new process.
//   if (rerun_in_fresh_process()) return;
bool rerun_in_fresh_process();

// What f writes to standard output; what was written before stays out.
std::string stdout_of(const std::function<void()> &f);
// The same for standard error.
std::string stderr_of(const std::function<void()> &f);

// s with the characters that mean something in a regular expression escaped:
// a pattern that matches exactly s.
std::string regex_quote(const std::string &s);

// The UTF-8 encoding of a codepoint below U+10000.
std::string utf8(uint32_t cp);

// The trace line of g as printf prints it, each field cast to int as the
// renderer did.
std::string printf_trace_line(const font_glyph &g);

// A renderer test: its own run directory and a window, the renderer started
// by start(). Afterwards the renderer is freed (which also releases what a
// failed start built) and the window closed.
class RenWindow : public testing::Test {
  protected:
    run_dir_scope scope;
    SDL_Window *win = nullptr;

    void SetUp() override
    {
        win = open_window();
        ASSERT_NE(win, nullptr) << SDL_GetError();
    }

    void start() { ASSERT_EQ(ren_init(win), 0) << ren_strerror(); }

    void TearDown() override
    {
        ren_free();
        if (win != nullptr)
            SDL_DestroyWindow(win);
        // A case may ask for another kind of context; the next gets the default.
        SDL_GL_ResetAttributes();
        // No SDL_Quit: it unloads the GL driver, whose own blocks LeakSanitizer
        // then cannot trace to any library.
    }
};

// The same with the renderer started before each test.
class RenStarted : public RenWindow {
  protected:
    void SetUp() override
    {
        RenWindow::SetUp();
        if (!HasFatalFailure())
            start();
    }
};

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
