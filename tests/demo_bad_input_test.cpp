// The demo's start-up failures in one table: broken input files, and an
// environment (the GL version, the video driver) that cannot give the demo
// what it needs. Each case runs in a directory of its own on an X server of
// its own. Every case must end normally with status 1 (no signal, so no core
// dump either, and within a bounded wait), print its own message and no other
// failure's, and leave the directory as it found it but for the atlas image,
// which is written once the font has loaded and before the shaders are read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <pwd.h>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "demo_support.h"
#include "support.h"
#include "window.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>

namespace {

using namespace demo_support;

// ---------------------------------------------------------------- spoiling

// Turns dir/file, whose good contents are `good`, into the broken input.
using spoiler = std::function<void(const std::string &path, const std::string &good)>;

void remove_it(const std::string &path, const std::string &)
{
    ASSERT_EQ(unlink(path.c_str()), 0) << path;
}

void empty_it(const std::string &path, const std::string &)
{
    write_text(path, "");
}

void make_directory(const std::string &path, const std::string &)
{
    ASSERT_EQ(unlink(path.c_str()), 0) << path;
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

void make_unreadable(const std::string &path, const std::string &)
{
    ASSERT_EQ(chmod(path.c_str(), 0), 0) << path;
}

void make_fifo(const std::string &path, const std::string &)
{
    ASSERT_EQ(unlink(path.c_str()), 0) << path;
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
}

void make_socket(const std::string &path, const std::string &)
{
    ASSERT_EQ(unlink(path.c_str()), 0) << path;
    ASSERT_TRUE(make_socket_file(path)) << path;
}

void link_to_null_device(const std::string &path, const std::string &)
{
    ASSERT_EQ(unlink(path.c_str()), 0) << path;
    ASSERT_EQ(symlink("/dev/null", path.c_str()), 0) << path;
}

// A valid font whose atlas is one pixel per column (FONT_ATLAS_COLUMNS) wider than the GL's largest texture.
void widen_past_the_gl_limit(const std::string &path, const std::string &)
{
    int max_size = gl_max_texture_size();
    ASSERT_GT(max_size, 0) << "no GL context on the test display";
    write_text(path, font_with_cell_width(max_size / (int)FONT_ATLAS_COLUMNS + 1));
}

// Replaces the file with text.
spoiler replace_with(std::string text)
{
    return [text](const std::string &path, const std::string &) { write_text(path, text); };
}

// The first `keep(good)` bytes of the good file.
spoiler cut(std::function<size_t(const std::string &)> keep)
{
    return [keep](const std::string &path, const std::string &good) {
        size_t n = keep(good);
        ASSERT_LT(n, good.size());
        write_text(path, good.substr(0, n));
    };
}

spoiler cut_at(size_t n)
{
    return cut([n](const std::string &) { return n; });
}

uint32_t be32(const std::string &s, size_t at)
{
    return (uint32_t)(unsigned char)s[at] << 24 | (uint32_t)(unsigned char)s[at + 1] << 16 |
           (uint32_t)(unsigned char)s[at + 2] << 8 | (uint32_t)(unsigned char)s[at + 3];
}

// One byte short of the end of the table that ends last. The font file pads
// its last table, so cutting the file's own last byte leaves a usable font.
size_t inside_last_table(const std::string &font)
{
    if (font.size() < 12)
        return 0;
    uint32_t tables = (unsigned char)font[4] << 8 | (unsigned char)font[5];
    uint64_t end = 0;
    for (uint32_t i = 0; i < tables && 12 + 16 * (i + 1) <= font.size(); i++)
        end = std::max(end, (uint64_t)be32(font, 12 + 16 * i + 8) + be32(font, 12 + 16 * i + 12));
    return end > 0 && end <= font.size() ? (size_t)end - 1 : font.size();
}

// 4 KiB of fixed pseudo-random bytes: the first KiB holds no NUL (the
// compiler reads the source up to the first one) and starts with 0xFF; the
// rest is unrestricted and holds NULs.
void fill_with_junk(const std::string &path, const std::string &)
{
    std::mt19937 random(20240601);
    std::string junk(4096, '\0');
    for (size_t i = 0; i < junk.size(); i++) {
        unsigned byte = random() & 0xFF;
        junk[i] = (char)(i < 1024 && byte == 0 ? 0x01 : byte);
    }
    junk[0] = '\xFF';
    junk[2000] = '\0';
    write_text(path, junk);
}

// ---------------------------------------------------------------- cases

struct bad_input {
    std::string name;
    const char *file; // the input spoiled; null: the files stay good
    spoiler spoil;
    std::string out; // the whole of standard output
    // A regular expression: the one line of standard error that matches it,
    // and the only failure line there ("demo: ...", "Compile failure in ...",
    // "Linker failure ..."), if any; "": no failure line at all.
    std::string err_line;
    bool log_follows;                  // err_line is followed by a non-empty log line
    bool atlas_written;                // the failure comes after the font has loaded
    std::vector<std::string> env = {}; // added to the demo's environment
    bool err_only = false;             // err_line is all of standard error
    bool as_other_user = false;        // root reads any file: run the demo as another user
};

std::ostream &operator<<(std::ostream &os, const bad_input &c)
{
    return os << c.name;
}

std::string cannot_open(const char *file, const char *why)
{
    return regex_quote(std::string("demo: Cannot open file ./") + file + ": " + why);
}

bad_input font_rejected(const std::string &name, spoiler spoil)
{
    const std::string font_error = "renderer init error: Font Error\n";
    return {name, font_file, std::move(spoil), font_error, "", false, false};
}

// Root reads any file: the demo runs as another user.
bad_input run_as_other_user(bad_input c)
{
    c.as_other_user = true;
    return c;
}

// What a context below what the renderer needs says on standard error.
std::string context_line(const std::string &gl, const std::string &glsl)
{
    return "ren_init: the GL context gives OpenGL " + gl + " Mesa .* and GLSL " + glsl +
           "; the renderer needs OpenGL 3\\.0 and GLSL 3\\.30";
}

std::vector<bad_input> font_cases()
{
    std::vector<bad_input> cases = {
        {"FontMissing", font_file, remove_it, "",
         cannot_open(font_file, "No such file or directory"), false, false},
        font_rejected("FontEmpty", empty_it),
        font_rejected("FontCutTo1Byte", cut_at(1)),
        font_rejected("FontCutToItsHeader", cut_at(12)),
        font_rejected("FontCutInsideTheTableDirectory", cut_at(100)),
        font_rejected("FontCutTo4096Bytes", cut_at(4096)),
        font_rejected("FontCutInHalf", cut([](const std::string &f) { return f.size() / 2; })),
        font_rejected("FontCutInsideItsLastTable", cut(inside_last_table)),
        font_rejected("TextAsFont", replace_with("This is a text file, not a TrueType font.\n")),
        {"FontDirectory", font_file, make_directory, "", cannot_open(font_file, "Is a directory"),
         false, false},
        run_as_other_user({"FontUnreadable", font_file, make_unreadable, "",
                           cannot_open(font_file, "Permission denied"), false, false}),
        {"FontFifo", font_file, make_fifo, "", cannot_open(font_file, "No such device or address"),
         false, false},
        {"FontSocket", font_file, make_socket, "",
         cannot_open(font_file, "No such device or address"), false, false},
        {"FontCharacterDevice", font_file, link_to_null_device, "",
         cannot_open(font_file, "No such device or address"), false, false},
        {"FontAtlasBeyondTheGlTextureLimit", font_file, widen_past_the_gl_limit,
         "renderer init error: Failed to create texture\n", "", false, true},
    };
    return cases;
}

std::vector<bad_input> shader_cases()
{
    std::vector<bad_input> cases;
    // word: as the compiler's message names the stage; name: in the cases' names.
    struct stage {
        const char *word, *name, *file;
    };
    const stage stages[] = {{"vertex", "Vertex", vertex_file},
                            {"fragment", "Fragment", fragment_file}};
    for (auto [word, name, file] : stages) {
        std::string s = word, n = name;
        std::string compile_failure = "Compile failure in " + s + " shader:";
        const std::string failed = "renderer init error: Failed to compile shaders\n";
        cases.push_back({n + "ShaderMissing", file, remove_it, "",
                         cannot_open(file, "No such file or directory"), false, true});
        cases.push_back({n + "ShaderEmpty", file, empty_it, failed, compile_failure, true, true});
        cases.push_back(
            {n + "ShaderBinaryJunk", file, fill_with_junk, failed, compile_failure, true, true});
        cases.push_back({n + "ShaderDirectory", file, make_directory, "",
                         cannot_open(file, "Is a directory"), false, true});
    }
    cases.push_back({"VertexShaderSyntaxError", vertex_file,
                     replace_with("#version 330\nvoid main() { gl_Position = vec4(1.0) }\n"),
                     "renderer init error: Failed to compile shaders\n",
                     "Compile failure in vertex shader:", true, true});
    return cases;
}

// Stands for the test's own X display in an environment entry.
constexpr const char *display_placeholder = "{display}";

// The files stay good; the environment env cannot give what the renderer
// needs. With err_only, err_line is all of standard error.
bad_input environment(const std::string &name, std::vector<std::string> env, const std::string &out,
                      const std::string &err_line, bool err_only)
{
    return {name, nullptr, nullptr, out, err_line, false, false, std::move(env), err_only};
}

std::vector<bad_input> environment_cases()
{
    const std::string no_context = "renderer init error: Failed to create SDL OpenGL context\n";
    const std::string no_window = "renderer init error: Invalid or NULL arguments\n";
    const std::string no_sdl_window = "demo: SDL_CreateWindow failed: .+";
    return {
        // Contexts without what the renderer needs (Mesa reports the version
        // asked for): refused before any call through a null entry point and
        // before any shader is compiled.
        environment("Gl1_1", {"MESA_GL_VERSION_OVERRIDE=1.1"}, no_context,
                    context_line("1\\.1", "\\(none\\)"), true),
        environment("Gl1_5", {"MESA_GL_VERSION_OVERRIDE=1.5"}, no_context,
                    context_line("1\\.5", "\\(none\\)"), true),
        environment("Gl2_1Glsl1_20",
                    {"MESA_GL_VERSION_OVERRIDE=2.1", "MESA_GLSL_VERSION_OVERRIDE=120"}, no_context,
                    context_line("2\\.1", "1\\.20"), true),
        // A core profile rejects enabling GL_TEXTURE_2D, which start-up
        // reports and goes on from, before the context check refuses it.
        environment("Gl3_3CoreProfile", {"MESA_GL_VERSION_OVERRIDE=3.3FC"},
                    "(ren.cpp:" + std::to_string(ren_source_line("glEnable(GL_TEXTURE_2D)")) +
                        " ren_init) glError: 0x500 GL_INVALID_ENUM\n" + no_context,
                    "ren_init: the GL context gives OpenGL 3\\.3 \\(Core Profile\\) Mesa .*, a "
                    "core profile; the renderer needs a compatibility profile",
                    true),
        // Video drivers that give no window or no GLX context: SDL's or
        // GLEW's reason on standard error.
        environment("SdlDummy", {"SDL_VIDEODRIVER=dummy"}, no_window,
                    "demo: SDL_CreateWindow failed: OpenGL support is .*\\(dummy\\).*", true),
        environment("SdlKmsdrm", {"SDL_VIDEODRIVER=kmsdrm"}, no_window, no_sdl_window, false),
        environment("SdlWaylandWithoutCompositor",
                    {"SDL_VIDEODRIVER=wayland", "WAYLAND_DISPLAY=tr-no-such-compositor"}, no_window,
                    no_sdl_window, false),
        environment(
            "SdlOffscreenEgl", {"SDL_VIDEODRIVER=offscreen"}, "renderer init error: GLEW Error\n",
            "ren_init: glewInit failed: no GLX display \\(SDL's video driver is offscreen, not "
            "x11: the context is not a GLX one\\)",
            false),
        // No display to draw on: SDL, left to pick its video driver, falls
        // back to its offscreen one, whose context GLEW cannot start, and the
        // demo says why SDL had to.
        environment("NoDisplayVariable", {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"},
                    "renderer init error: GLEW Error\n",
                    "demo: no display: DISPLAY and WAYLAND_DISPLAY are unset", false),
        // Screen 7 of a server with one: the display cannot be opened.
        environment("DisplayThatCannotBeOpened",
                    {"DISPLAY=" + std::string(display_placeholder) + ".7", "WAYLAND_DISPLAY",
                     "SDL_VIDEODRIVER"},
                    "renderer init error: GLEW Error\n", "demo: cannot open display :[0-9]+\\.7",
                    false),
        // The X server makes no indirect GLX context: Xlib's own handler
        // would end the demo at the X error; it is the context failure instead.
        environment("IndirectGlxRefusedByTheServer", {"LIBGL_ALWAYS_INDIRECT=1"}, no_context,
                    "demo: X error during SDL_CreateWindow: BadValue \\(integer parameter out of "
                    "range for operation\\) in X_GLXCreateContext",
                    false),
    };
}

std::vector<bad_input> all_cases()
{
    std::vector<bad_input> cases;
    for (std::vector<bad_input> part : {font_cases(), shader_cases(), environment_cases()})
        cases.insert(cases.end(), part.begin(), part.end());
    return cases;
}

// ---------------------------------------------------------------- checks

std::string joined(const std::set<std::string> &names)
{
    std::string s;
    for (const std::string &n : names)
        s += (s.empty() ? "" : " ") + n;
    return s;
}

// The lines of `lines` that start with `prefix`.
std::vector<std::string> starting_with(const std::vector<std::string> &lines,
                                       const std::string &prefix)
{
    std::vector<std::string> found;
    for (const std::string &l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0)
            found.push_back(l);
    return found;
}

// The lines of standard error that say why a start gave up: the support
// module's fatal line or the demo's own, and the shader build's headings.
std::vector<std::string> failure_lines(const std::vector<std::string> &lines)
{
    std::vector<std::string> found;
    for (const char *prefix : {"demo: ", "Compile failure in ", "Linker failure"})
        for (const std::string &l : starting_with(lines, prefix))
            found.push_back(l);
    return found;
}

// ---------------------------------------------------------------- the table

class DemoBadInput : public ::testing::TestWithParam<bad_input>, protected demo_workspace {
  protected:
    void SetUp() override { ASSERT_FALSE(x_.display().empty()) << "could not start Xvfb"; }

    // The user to run the demo as so that a mode 000 file cannot be read:
    // nobody when the test runs as root, this user otherwise. Skips, saying
    // why, when neither works.
    std::optional<user_ids> unprivileged_user(const std::string &unreadable)
    {
        if (geteuid() == 0) {
            passwd *pw = getpwnam("nobody");
            if (pw == nullptr || pw->pw_uid == 0) {
                skip_ = "running as root and there is no user nobody to run the demo as";
                return std::nullopt;
            }
            // nobody has to reach the directory; it writes nothing there.
            EXPECT_EQ(chmod(dir_.c_str(), 0755), 0);
            user_ids ids{pw->pw_uid, pw->pw_gid};
            // Where root may not switch users (no CAP_SETUID), spawn ends
            // the child with 126 before running anything.
            int null = open_or_die("/dev/null", O_RDWR);
            pid_t probe = spawn({"true"}, child_env(x_.display()), dir_, {null, null, null}, ids);
            close(null);
            std::optional<int> status = wait_exit(probe, exit_limit);
            if (!status)
                kill_and_reap(probe);
            if (status && exit_code(*status) == 126)
                skip_ = "running as root, but cannot switch to user nobody";
            else
                EXPECT_TRUE(status && exit_code(*status) == 0)
                    << "nobody cannot run a program in " << dir_;
            return ids;
        }
        if (access(unreadable.c_str(), R_OK) == 0)
            skip_ = "a mode 000 file is still readable to this (privileged) user";
        return std::nullopt;
    }

    std::string skip_;
};

TEST_P(DemoBadInput, ReportsItAndEndsWithStatus1)
{
    const bad_input &c = GetParam();
    std::string path = c.file != nullptr ? dir_ + "/" + c.file : "";
    if (c.file != nullptr)
        c.spoil(path, read_text(run_dir + "/" + c.file));
    if (HasFatalFailure())
        return;
    std::optional<user_ids> as;
    if (c.as_other_user) {
        as = unprivileged_user(path);
        if (!skip_.empty())
            GTEST_SKIP() << skip_;
    }
    std::set<std::string> before = dir_entries(dir_);

    // Standard output to a plain file: buffered output must still come out.
    demo_options options;
    options.as = as;
    for (std::string e : c.env) {
        size_t at = e.find(display_placeholder);
        if (at != std::string::npos)
            e.replace(at, strlen(display_placeholder), x_.display());
        options.env.push_back(e);
    }
    demo_ = std::make_unique<demo_process>(x_.display(), dir_, scratch_, false, options);
    std::optional<int> code = demo_->finish();
    ASSERT_TRUE(code) << "the demo did not end within " << exit_limit.count() << " ms; stdout:\n"
                      << demo_->out().substr(0, 2000) << "\nstderr:\n"
                      << demo_->err();
    std::string err = demo_->err();
    EXPECT_EQ(*code, 1) << (*code > 128 ? "killed by a signal; " : "")
                        << (as && *code >= 126 ? "could the demo run as nobody? " : "")
                        << "stderr:\n"
                        << err;
    EXPECT_EQ(demo_->out(), c.out);

    std::vector<std::string> lines = split_lines(err);
    std::vector<std::string> failures = failure_lines(lines);
    if (c.err_line.empty()) {
        EXPECT_EQ(failures, std::vector<std::string>{}) << "stderr:\n" << err;
    } else {
        std::regex pattern(c.err_line);
        auto matches = [&](const std::string &l) { return std::regex_match(l, pattern); };
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), matches), 1)
            << "lines matching " << c.err_line << "; stderr:\n"
            << err;
        for (const std::string &l : failures)
            EXPECT_TRUE(matches(l)) << "another failure's line: " << l << "; stderr:\n" << err;
        if (c.err_only) {
            // Mesa's own note that it cannot keep its shader cache (a home
            // the user cannot write) is not the demo's.
            size_t own = std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
                return l.find("for shader cache") == std::string::npos;
            });
            EXPECT_EQ(own, 1u) << "stderr:\n" << err;
        }
        auto line = std::find_if(lines.begin(), lines.end(), matches);
        if (c.log_follows) {
            EXPECT_TRUE(line != lines.end() && line + 1 != lines.end() && !line[1].empty())
                << "no log after the line; stderr:\n"
                << err;
        }
    }
    expect_no_sanitizer_report(err);

    // Nothing written but the atlas image; no core file either.
    std::set<std::string> expected = before;
    if (c.atlas_written)
        expected.insert("atlas.png");
    EXPECT_EQ(joined(dir_entries(dir_)), joined(expected));
    if (c.atlas_written)
        expect_atlas_png(dir_ + "/atlas.png");
}

INSTANTIATE_TEST_SUITE_P(Inputs, DemoBadInput, ::testing::ValuesIn(all_cases()), case_name());

// ---------------------------------------------------------------- X errors

// The id of screen `screen`'s default visual on `display`, "" if there is none.
std::string default_visual_id(const std::string &display, int screen)
{
    Display *dpy = XOpenDisplay(display.c_str());
    if (dpy == nullptr)
        return "";
    std::string id;
    if (screen < ScreenCount(dpy))
        id = std::to_string(XVisualIDFromVisual(DefaultVisual(dpy, screen)));
    XCloseDisplay(dpy);
    return id;
}

int x_errors_seen;
int count_x_error(Display *, XErrorEvent *)
{
    x_errors_seen++;
    return 0;
}

// How many X errors SDL_CreateWindow gives on `display` with SDL's window
// visual forced to `visual`: the demo's requests, counted by a handler of the
// test's own in a child process, so that none of SDL's state stays in this
// one. -1 when the child made no window or did not end.
int x_errors_of_create_window(const std::string &display, const std::string &visual)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        setenv("DISPLAY", display.c_str(), 1);
        SDL_SetHint(SDL_HINT_VIDEO_X11_WINDOW_VISUALID, visual.c_str());
        XSetErrorHandler(count_x_error);
        SDL_Window *win = open_window();
        int seen = -1;
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (win != nullptr && SDL_GetWindowWMInfo(win, &info) && info.subsystem == SDL_SYSWM_X11) {
            XSync(info.info.x11.display, False);
            seen = x_errors_seen;
        }
        // Neither the window nor SDL is ended: SDL would wait for the
        // missing window to be unmapped.
        ssize_t n = write(fds[1], &seen, sizeof seen);
        _exit(n == sizeof seen ? 0 : 1);
    }
    close(fds[1]);
    int seen = -1;
    if (pid > 0) {
        std::optional<int> status = wait_exit(pid, start_limit);
        if (!status)
            kill_and_reap(pid);
        if (!status || exit_code(*status) != 0 || read(fds[0], &seen, sizeof seen) != sizeof seen)
            seen = -1;
    }
    close(fds[0]);
    return seen;
}

// A window of a visual from the server's other screen (SDL takes the visual
// SDL_VIDEO_X11_WINDOW_VISUALID names, whatever its screen): the colormap,
// the window and each of SDL's requests on it fail, many X errors in the one
// step. The first is named, the others counted, and the demo ends with status
// 1 (not in SDL_GL_CreateContext, which would read the missing window's
// attributes).
TEST(DemoXErrors, TheFirstOfManyIsNamedAndTheOthersCounted)
{
    demo_workspace w({"-screen", "1", "640x480x24"});
    ASSERT_FALSE(w.x_.display().empty()) << "could not start Xvfb";
    std::string visual = default_visual_id(w.x_.display(), 1);
    ASSERT_FALSE(visual.empty()) << "the server has no second screen";
    int errors = x_errors_of_create_window(w.x_.display(), visual);
    ASSERT_GE(errors, 2) << "SDL_CreateWindow gave fewer than two X errors here";

    demo_options options;
    options.env = {"SDL_VIDEO_X11_WINDOW_VISUALID=" + visual};
    w.demo_ = std::make_unique<demo_process>(w.x_.display(), w.dir_, w.scratch_, false, options);
    std::optional<int> code = w.demo_->finish();
    std::string err = w.demo_->err();
    ASSERT_TRUE(code) << "the demo did not end within " << exit_limit.count()
                      << " ms; stderr:\n"
                      << err;
    EXPECT_EQ(*code, 1) << (*code > 128 ? "killed by a signal; " : "") << "stderr:\n" << err;
    EXPECT_EQ(w.demo_->out(), "renderer init error: Invalid or NULL arguments\n");
    std::vector<std::string> lines = split_lines(err);
    std::vector<std::string> expected = {
        "demo: X error during SDL_CreateWindow: BadMatch (invalid parameter attributes) in "
        "X_CreateColormap (and " +
            std::to_string(errors - 1) + " more)",
        "demo: SDL_CreateWindow made no X window"};
    EXPECT_EQ(failure_lines(lines), expected) << "stderr:\n" << err;
    expect_no_sanitizer_report(err);
}

} // namespace
