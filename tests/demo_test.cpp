// End-to-end tests of the built demo. Each test starts the demo binary in a
// temporary directory holding its three run-time files, on an X server of its
// own (Xvfb, no window manager), so that no other test's window covers,
// exposes or spoils the capture of its window. The window is driven with
// xdotool and captured with ImageMagick's import.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <sys/wait.h>
#include <vector>

#include "demo_support.h"
#include "font.h"
#include "support.h"

namespace {

using namespace demo_support;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr milliseconds tool_limit = 15s;
// No output for this long counts as "the demo has drawn what it will draw".
constexpr milliseconds quiet_time = 700ms;
constexpr milliseconds settle_limit = 60s;

const char *const text = "ciao mamma";
constexpr size_t text_glyphs = 10;
constexpr int box_size = 100; // the scissor box (0, 0, 100, 100)

bool send_close_request(const std::string &display, unsigned long window);

// ---------------------------------------------------------------- tools

struct tool_result {
    int code = -1;
    std::string out;
};

// Runs a command-line tool on `display` to its end, within tool_limit.
tool_result run_tool(const std::string &display, const std::string &scratch,
                     const std::vector<std::string> &argv)
{
    std::string out_path = scratch + "/tool.out";
    int out = open_or_die(out_path, O_WRONLY | O_CREAT | O_TRUNC);
    int null = open_or_die("/dev/null", O_RDWR);
    pid_t pid = spawn(argv, child_env(display), "", {null, out, null});
    close(out);
    close(null);
    std::optional<int> status = wait_exit(pid, tool_limit);
    if (!status) {
        kill_and_reap(pid);
        ADD_FAILURE() << argv[0] << " " << (argv.size() > 1 ? argv[1] : "")
                      << " did not finish in time";
        return {};
    }
    return {exit_code(*status), read_text(out_path)};
}

// ---------------------------------------------------------------- checks

struct glyph_trace {
    int u, v, w, h, a, x, y;
    bool operator==(const glyph_trace &o) const
    {
        return u == o.u && v == o.v && w == o.w && h == o.h && a == o.a && x == o.x && y == o.y;
    }
};

std::optional<glyph_trace> parse_trace(const std::string &line)
{
    static const std::regex format(
        R"(g: u=(-?\d+) v=(-?\d+) w=(-?\d+) h=(-?\d+) a=(-?\d+) x=(-?\d+) y=(-?\d+))");
    std::smatch m;
    if (!std::regex_match(line, m, format))
        return std::nullopt;
    auto n = [&](int i) { return std::stoi(m[i].str()); };
    return glyph_trace{n(1), n(2), n(3), n(4), n(5), n(6), n(7)};
}

// The output is whole frames of the demo text: ten glyph lines per frame and
// every frame the same. The preload puts printable ASCII code c in slot
// c - 32, so each glyph's cell lies in the atlas's top row at column c - 32.
void expect_text_frames(const std::vector<std::string> &lines, uint32_t atlas_width)
{
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.size() % text_glyphs, 0u) << "a partial frame";
    std::vector<glyph_trace> first;
    for (size_t i = 0; i < text_glyphs; ++i) {
        std::optional<glyph_trace> g = parse_trace(lines[i]);
        ASSERT_TRUE(g) << "not a trace line: " << lines[i];
        first.push_back(*g);
    }
    for (size_t i = text_glyphs; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], lines[i % text_glyphs]) << "frame " << i / text_glyphs;

    uint32_t cell_w = atlas_width / FONT_ATLAS_COLUMNS;
    for (size_t i = 0; i < text_glyphs; ++i) {
        SCOPED_TRACE(std::string("glyph '") + text[i] + "'");
        const glyph_trace &g = first[i];
        EXPECT_EQ(g.u, (int)((text[i] - 32) * cell_w));
        EXPECT_EQ(g.v, 0);
        EXPECT_GT(g.a, 0);
        if (text[i] == ' ') {
            EXPECT_EQ(g.w, 0);
            EXPECT_EQ(g.h, 0);
        } else {
            EXPECT_GT(g.w, 0);
            EXPECT_GT(g.h, 0);
        }
        for (size_t j = 0; j < i; ++j)
            EXPECT_EQ(text[i] == text[j], g == first[j]) << "against '" << text[j] << "'";
    }
}

// One frame's standard output, byte for byte, built from the glyph records
// of the demo's font as loaded here and printed with printf's own "%d". The
// demo loads its font first thing in a new process, so the cells are those of
// a first load: made once, by the first case that asks, and kept for the
// cases after it (a second load would find the cache's slots already marked).
std::string expected_frame(const std::string &dir)
{
    static std::string frame;
    if (!frame.empty())
        return frame;
    font_atlas *a = font_init();
    if (font_load(a, (dir + "/" + font_file).c_str(), FONT_PIXEL_HEIGHT) != 0) {
        ADD_FAILURE() << "cannot load the demo's font";
        font_free(a);
        return frame;
    }
    for (const char *c = text; *c != 0; c++)
        frame += printf_trace_line(*font_get_glyph_texture(a, (uint32_t)*c, nullptr));
    font_free(a);
    return frame;
}

// The output is one or more copies of frame and nothing else.
void expect_exact_frames(const std::string &out, const std::string &frame)
{
    ASSERT_FALSE(frame.empty());
    ASSERT_FALSE(out.empty());
    size_t frames = out.size() / frame.size();
    std::string expected;
    for (size_t i = 0; i < frames; i++)
        expected += frame;
    EXPECT_EQ(out, expected) << frames << " frames expected";
}

// ---------------------------------------------------------------- images

struct rgb {
    unsigned char r, g, b;
    bool operator==(const rgb &o) const { return r == o.r && g == o.g && b == o.b; }
    bool operator!=(const rgb &o) const { return !(*this == o); }
    bool lighter_than(const rgb &o) const { return r >= o.r && g >= o.g && b >= o.b && *this != o; }
};

struct image {
    int width = 0, height = 0;
    std::vector<unsigned char> data;
    rgb at(int x, int y) const
    {
        size_t i = 3 * ((size_t)y * width + x);
        return {data[i], data[i + 1], data[i + 2]};
    }
    // The scissor box, (0, 0, 100, 100) from the lower-left corner.
    bool in_box(int x, int y) const { return x < box_size && y >= height - box_size; }
};

// A binary PPM as ImageMagick writes it.
image parse_ppm(const std::string &s)
{
    image img;
    size_t pos = 0;
    auto field = [&]() {
        while (pos < s.size() && (isspace((unsigned char)s[pos]) || s[pos] == '#')) {
            if (s[pos] == '#')
                pos = s.find('\n', pos);
            else
                ++pos;
        }
        size_t start = pos;
        while (pos < s.size() && !isspace((unsigned char)s[pos]))
            ++pos;
        return s.substr(start, pos - start);
    };
    if (field() != "P6")
        return img;
    int w = std::stoi(field()), h = std::stoi(field()), max = std::stoi(field());
    ++pos;
    if (max != 255 || s.size() < pos + 3 * (size_t)w * h)
        return img;
    img.width = w;
    img.height = h;
    img.data.assign(s.begin() + pos, s.begin() + pos + 3 * (size_t)w * h);
    return img;
}

// The bounding box of the pixels that differ from `background`, with y
// counted up from the window's lower edge, as the scissor box is.
struct ink_box {
    int count = 0;
    int left = 0, right = -1, bottom = 0, top = -1;
    bool operator==(const ink_box &o) const
    {
        return count > 0 && o.count > 0 && left == o.left && right == o.right &&
               bottom == o.bottom && top == o.top;
    }
};

ink_box find_ink(const image &img, rgb background)
{
    ink_box box;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            if (img.at(x, y) == background)
                continue;
            int up = img.height - 1 - y;
            if (box.count++ == 0) {
                box.left = box.right = x;
                box.bottom = box.top = up;
            }
            box.left = std::min(box.left, x);
            box.right = std::max(box.right, x);
            box.bottom = std::min(box.bottom, up);
            box.top = std::max(box.top, up);
        }
    return box;
}

std::ostream &operator<<(std::ostream &os, const ink_box &b)
{
    return os << b.count << " pixels in x " << b.left << ".." << b.right << ", y " << b.bottom
              << ".." << b.top;
}

// Upright and not mirrored: in "ciao mamma" only the dot of the i, the second
// glyph, rises above the x-height, so the top ink row lies in the left quarter
// of the text, while the bottom row runs from the c to the last a.
void expect_upright(const image &img, rgb background, const ink_box &ink)
{
    int quarter = ink.left + (ink.right - ink.left) / 4;
    int top_right = -1, bottom_left = img.width, bottom_right = -1;
    for (int x = 0; x < img.width; ++x) {
        if (img.at(x, img.height - 1 - ink.top) != background)
            top_right = x;
        if (img.at(x, img.height - 1 - ink.bottom) != background) {
            bottom_left = std::min(bottom_left, x);
            bottom_right = std::max(bottom_right, x);
        }
    }
    EXPECT_LE(top_right, quarter) << "the top ink row reaches x " << top_right << "; " << ink;
    EXPECT_GT(bottom_right - bottom_left, (ink.right - ink.left) / 2) << ink;
}

// ---------------------------------------------------------------- fixture

class Demo : public ::testing::Test, protected demo_workspace {
  protected:
    void SetUp() override { ASSERT_FALSE(x_.display().empty()) << "could not start Xvfb"; }

    tool_result tool(const std::vector<std::string> &argv)
    {
        return run_tool(x_.display(), scratch_, argv);
    }

    // Waits for the window of the demo process pid while `running` holds;
    // returns its id, or "" on failure (with the demo's stderr `err`).
    std::string wait_for_window(pid_t pid, const std::function<bool()> &running,
                                const std::function<std::string()> &err)
    {
        std::string window;
        bool found = eventually(
            [&] {
                if (!running())
                    return true;
                // By process id (SDL sets _NET_WM_PID) and title.
                tool_result r = tool({"xdotool", "search", "--all", "--pid", std::to_string(pid),
                                      "--name", "^test render$"});
                if (r.code == 0 && !split_lines(r.out).empty())
                    window = split_lines(r.out)[0];
                return !window.empty();
            },
            start_limit);
        if (!found || window.empty())
            ADD_FAILURE() << "no demo window; " << (found ? "the demo ended" : "timed out")
                          << "; stderr:\n"
                          << err();
        return window;
    }

    // Starts the demo with standard output on a terminal (or a plain file)
    // and waits for its window and its first frame; returns the window id,
    // or "" on failure.
    std::string start_and_wait_for_window(bool terminal = true)
    {
        demo_ = std::make_unique<demo_process>(x_.display(), dir_, scratch_, terminal);
        std::string window = wait_for_window(
            demo_->pid(), [&] { return demo_->running(); }, [&] { return demo_->err(); });
        if (window.empty())
            return "";
        if (!eventually([&] { return demo_->out_lines().size() >= text_glyphs; }, start_limit)) {
            ADD_FAILURE() << "no first frame; stdout:\n" << demo_->out();
            return "";
        }
        return window;
    }

    // Waits until, for quiet_time, the demo has printed nothing new and
    // neither it nor the X server has used any processor time or been
    // waiting to run; returns its line count by then. On a loaded machine a
    // frame still owed (an expose the server has yet to send, a redraw the
    // demo has yet to make) keeps one of them busy or runnable, so the wait
    // goes on instead of ending before that frame.
    size_t settle()
    {
        auto state = [this] {
            return std::make_tuple(demo_->out(), activity_of(demo_->pid()), activity_of(x_.pid()));
        };
        auto idle = [](const auto &s) {
            return !std::get<1>(s).runnable && !std::get<2>(s).runnable;
        };
        auto last = state();
        auto since = steady::now();
        auto end = since + settle_limit;
        while (steady::now() - since < quiet_time) {
            if (steady::now() >= end) {
                ADD_FAILURE() << "the demo or the X server keeps working";
                break;
            }
            std::this_thread::sleep_for(20ms);
            auto now = state();
            if (now != last || !idle(now)) {
                last = now;
                since = steady::now();
            }
        }
        return split_lines(std::get<0>(last)).size();
    }

    image capture(const std::string &window)
    {
        std::string path = scratch_ + "/window.ppm";
        tool_result r =
            tool({"import", "-silent", "-window", window, "-depth", "8", "ppm:" + path});
        EXPECT_EQ(r.code, 0) << "import failed";
        image img = parse_ppm(read_text(path));
        EXPECT_GT(img.width, 0) << "no image from import";
        return img;
    }

    // The window once start-up has settled, and the text's ink on its
    // background (the colour of its lower-right corner).
    struct first_look {
        std::string window;
        image picture;
        ink_box ink;
    };
    first_look look_after_start()
    {
        first_look look;
        look.window = start_and_wait_for_window();
        if (look.window.empty())
            return look;
        settle();
        look.picture = capture(look.window);
        if (look.picture.width > 0)
            look.ink = find_ink(look.picture, look.picture.at(look.picture.width - 1, 0));
        return look;
    }

    uint32_t atlas_width() { return read_png_header(dir_ + "/atlas.png").width; }

    // Ends the demo with SIGTERM and expects the orderly exit.
    void terminate_and_expect_clean_exit()
    {
        kill(demo_->pid(), SIGTERM);
        std::optional<int> code = demo_->finish();
        ASSERT_TRUE(code) << "the demo did not exit after SIGTERM";
        EXPECT_EQ(*code, 0) << demo_->err();
        expect_no_sanitizer_report(demo_->err());
    }
};

// ---------------------------------------------------------------- normal runs

TEST_F(Demo, FirstFrameTracesTheTextWritesTheAtlasAndDrawsInsideTheBox)
{
    std::string window = start_and_wait_for_window();
    ASSERT_FALSE(window.empty());
    settle();
    expect_atlas_png(dir_ + "/atlas.png");
    expect_text_frames(demo_->out_lines(), atlas_width());

    image img = capture(window);
    ASSERT_EQ(img.width, 500);
    ASSERT_EQ(img.height, 500);
    // The top-right corner is far from the box: the clear colour, a grey.
    rgb clear = img.at(img.width - 1, 0);
    EXPECT_TRUE(clear.r == clear.g && clear.g == clear.b && clear.r > 0 && clear.r < 255)
        << "clear colour " << int(clear.r) << "," << int(clear.g) << "," << int(clear.b);
    int outside = 0, darker = 0;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            rgb p = img.at(x, y);
            if (!img.in_box(x, y))
                outside += p != clear;
            else
                darker += p != clear && !p.lighter_than(clear);
        }
    EXPECT_EQ(outside, 0) << "pixels drawn outside the box";
    EXPECT_EQ(darker, 0) << "text pixels darker than the background";
    ink_box ink = find_ink(img, clear);
    EXPECT_GT(ink.count, 50) << ink;
    expect_upright(img, clear, ink);

    terminate_and_expect_clean_exit();
    expect_text_frames(demo_->out_lines(), atlas_width());
    expect_exact_frames(demo_->out(), expected_frame(dir_));
}

TEST_F(Demo, ResizeRedrawsTheTextAtTheLowerLeftOfTheNewSize)
{
    first_look look = look_after_start();
    ASSERT_FALSE(look.window.empty());
    ASSERT_GT(look.picture.width, 0);
    const std::string &window = look.window;
    ink_box ink = look.ink;

    // Larger: without a redraw at the new size the new lower-left corner
    // would hold no text. Then smaller, which the X server does not answer
    // with an expose: only the resize events can bring the text back. Then
    // lower than the box: a viewport of the new height by the new width
    // would cut the text off 60 pixels from the left.
    struct size {
        int width, height;
    };
    for (size s : {size{640, 560}, size{300, 200}, size{300, 60}}) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        size_t before = demo_->out_lines().size();
        ASSERT_EQ(tool({"xdotool", "windowsize", window, std::to_string(s.width),
                        std::to_string(s.height)})
                      .code,
                  0);
        EXPECT_TRUE(eventually([&] { return demo_->out_lines().size() > before; }, start_limit))
            << "no redraw after the resize";
        settle();
        expect_text_frames(demo_->out_lines(), atlas_width());

        image img = capture(window);
        ASSERT_EQ(img.width, s.width);
        ASSERT_EQ(img.height, s.height);
        // Only the start-up clears the window, so around the text lies
        // whatever the new back buffer held; the far corner shows it.
        rgb background = img.at(img.width - 1, 0);
        int lit_outside = 0;
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x)
                lit_outside += !img.in_box(x, y) && img.at(x, y).lighter_than(background);
        EXPECT_EQ(lit_outside, 0) << "light pixels outside the box";
        ink_box now = find_ink(img, background);
        EXPECT_EQ(now, ink) << "now: " << now << "; at start: " << ink;
    }
    terminate_and_expect_clean_exit();
    expect_exact_frames(demo_->out(), expected_frame(dir_));
}

// A vertex shader whose viewsize is a float vector: the draw's glUniform2i on
// it fails in every frame, and each frame's report follows its trace lines.
TEST_F(Demo, GlErrorReportOfEachFrameFollowsItsTraceLines)
{
    std::string path = dir_ + "/font_vertshader.glsl";
    std::string shader = read_text(path);
    size_t at = shader.find("uniform ivec2 viewsize;");
    ASSERT_NE(at, std::string::npos);
    shader.replace(at, strlen("uniform ivec2"), "uniform vec2");
    write_text(path, shader);

    std::string window = start_and_wait_for_window();
    ASSERT_FALSE(window.empty());
    settle();
    ASSERT_EQ(tool({"xdotool", "windowsize", window, "400", "300"}).code, 0);
    settle();
    terminate_and_expect_clean_exit();

    std::string report =
        "(ren.cpp:" + std::to_string(ren_source_line("glUniform2i(ren.viewsize_loc")) +
        " ren_draw_font_stack) glError: 0x502 GL_INVALID_OPERATION\n";
    std::string frame = expected_frame(dir_) + report;
    expect_exact_frames(demo_->out(), frame);
    EXPECT_GE(demo_->out().size() / frame.size(), 2u) << "no frame after the resize";
}

// Unmapped and mapped again, the window comes back without its contents
// (no window manager, no backing store): only the expose's redraw shows the
// text again, where it was.
TEST_F(Demo, WindowMappedAgainIsRedrawnOnItsExpose)
{
    first_look look = look_after_start();
    ASSERT_FALSE(look.window.empty());
    ASSERT_GT(look.picture.width, 0);
    const std::string &window = look.window;
    const image &first = look.picture;
    ink_box ink = look.ink;
    ASSERT_GT(ink.count, 50) << ink;

    size_t before = demo_->out_lines().size();
    ASSERT_EQ(tool({"xdotool", "windowunmap", "--sync", window}).code, 0);
    ASSERT_EQ(tool({"xdotool", "windowmap", "--sync", window}).code, 0);
    EXPECT_TRUE(eventually([&] { return demo_->out_lines().size() > before; }, start_limit))
        << "no redraw after the window was mapped again";
    settle();
    expect_text_frames(demo_->out_lines(), atlas_width());
    image img = capture(window);
    ASSERT_EQ(img.width, first.width);
    ink_box now = find_ink(img, img.at(img.width - 1, 0));
    EXPECT_EQ(now, ink) << "now: " << now << "; at start: " << ink;
    terminate_and_expect_clean_exit();
    expect_exact_frames(demo_->out(), expected_frame(dir_));
}

// Standard output a plain file, which stdio would fill in 4 KiB pieces:
// each frame's trace is in the file whole once it is drawn, before the next
// frame and long before the exit.
TEST_F(Demo, TraceReachesAFileAWholeFrameAtATime)
{
    std::string window = start_and_wait_for_window(false);
    ASSERT_FALSE(window.empty());
    const std::string frame = expected_frame(dir_);
    // The first frame, and the one its first expose may bring.
    settle();
    size_t before = demo_->out().size();
    expect_exact_frames(demo_->out(), frame);
    ASSERT_EQ(tool({"xdotool", "windowsize", window, "400", "300"}).code, 0);
    EXPECT_TRUE(eventually([&] { return demo_->out().size() > before; }, start_limit))
        << "no frame after the resize in the file";
    settle();
    expect_exact_frames(demo_->out(), frame);
    terminate_and_expect_clean_exit();
    expect_exact_frames(demo_->out(), frame);
}

TEST_F(Demo, KeysMouseFocusAndMovesCauseNoRedraw)
{
    std::string window = start_and_wait_for_window();
    ASSERT_FALSE(window.empty());
    size_t before = settle();

    const std::vector<std::vector<std::string>> input = {
        {"xdotool", "windowfocus", "--sync", window},
        {"xdotool", "mousemove", "--window", window, "50", "50"},
        {"xdotool", "mousemove", "--window", window, "250", "300"},
        {"xdotool", "click", "1"},
        {"xdotool", "key", "a", "shift+b", "Return", "Escape"},
        {"xdotool", "windowmove", window, "100", "100"},
    };
    for (const auto &argv : input)
        EXPECT_EQ(tool(argv).code, 0) << argv[1];
    EXPECT_EQ(settle(), before) << "new trace lines after input events:\n" << demo_->out();

    // The demo still answers: a resize after the events draws again.
    ASSERT_EQ(tool({"xdotool", "windowsize", window, "400", "300"}).code, 0);
    EXPECT_TRUE(eventually([&] { return demo_->out_lines().size() > before; }, start_limit));
    terminate_and_expect_clean_exit();
}

// Another client destroys the demo's window after start-up: the demo's next
// request on it is an X protocol error, which Xlib's own handler (back in
// place once start-up is over) reports and ends the demo with status 1,
// instead of the demo going on silently with no window.
TEST_F(Demo, WindowDestroyedByAnotherClientEndsItWithXlibsReport)
{
    std::string window = start_and_wait_for_window();
    ASSERT_FALSE(window.empty());
    settle();
    ASSERT_EQ(tool({"xdotool", "windowclose", window}).code, 0);
    std::optional<int> code = demo_->finish();
    ASSERT_TRUE(code) << "the demo went on without its window";
    EXPECT_EQ(*code, 1) << demo_->err();
    EXPECT_NE(demo_->err().find("X Error of failed request:  BadWindow"), std::string::npos)
        << demo_->err();
    expect_no_sanitizer_report(demo_->err());
}

// ---------------------------------------------------------------- quitting

enum class quit_by { sigterm, sigint, sighup, window_close };

std::ostream &operator<<(std::ostream &os, quit_by how)
{
    switch (how) {
    case quit_by::sigterm:
        return os << "Sigterm";
    case quit_by::sigint:
        return os << "Sigint";
    case quit_by::sighup:
        return os << "Sighup";
    default:
        return os << "WindowClose";
    }
}

class DemoQuit : public Demo, public ::testing::WithParamInterface<quit_by> {};

TEST_P(DemoQuit, EndsWithStatus0AfterWholeFrames)
{
    std::string window = start_and_wait_for_window();
    ASSERT_FALSE(window.empty());
    settle();
    switch (GetParam()) {
    case quit_by::sigterm:
        kill(demo_->pid(), SIGTERM);
        break;
    case quit_by::sigint:
        kill(demo_->pid(), SIGINT);
        break;
    case quit_by::sighup:
        kill(demo_->pid(), SIGHUP);
        break;
    case quit_by::window_close:
        ASSERT_TRUE(send_close_request(x_.display(), std::stoul(window)));
        break;
    }
    std::optional<int> code = demo_->finish();
    ASSERT_TRUE(code) << "the demo did not exit";
    EXPECT_EQ(*code, 0) << demo_->err();
    expect_no_sanitizer_report(demo_->err());
    expect_text_frames(demo_->out_lines(), atlas_width());
}

INSTANTIATE_TEST_SUITE_P(Quit, DemoQuit,
                         ::testing::Values(quit_by::sigterm, quit_by::sigint, quit_by::sighup,
                                           quit_by::window_close),
                         [](const ::testing::TestParamInfo<quit_by> &info) {
                             std::ostringstream name;
                             name << info.param;
                             return name.str();
                         });

// A reader that stopped: the demo's standard output is a pipe that nobody
// reads, filled by the test with whole lines, so the demo blocks in its
// first write. The signal must still end it, at once and with status 0, and
// what it wrote to the pipe, if anything, is whole frames.
// The signal comes once the demo blocks in a write, or (at_start) as soon as
// the demo catches it, while it is still starting: a signal that came before
// the handler had its /dev/null must not leave the first write blocked.
struct stuck_case {
    int sig;
    bool at_start;
};

// "Sigterm", "Sigint", "Sighup": a quit signal's name in a test's name.
std::string signal_name(int sig)
{
    return sig == SIGTERM ? "Sigterm" : sig == SIGINT ? "Sigint" : "Sighup";
}

void PrintTo(const stuck_case &c, std::ostream *os)
{
    *os << signal_name(c.sig) << (c.at_start ? " at start" : "");
}

class DemoStuckPipe : public Demo, public ::testing::WithParamInterface<stuck_case> {};

// Whether the process catches sig (its bit in SigCgt of /proc/PID/status).
bool catches(pid_t pid, int sig)
{
    std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("SigCgt:");
    if (at == std::string::npos)
        return false;
    unsigned long long mask = std::stoull(status.substr(at + 7), nullptr, 16);
    return (mask >> (sig - 1) & 1) != 0;
}

// Whether the process's main thread is in write(1, ...) (system call 1 on
// x86-64; another architecture only never sees it blocked).
bool blocked_writing_stdout(pid_t pid)
{
    return read_text("/proc/" + std::to_string(pid) + "/syscall").rfind("1 0x1 ", 0) == 0;
}

TEST_P(DemoStuckPipe, SignalEndsItWhileItsTraceWriteBlocks)
{
    const std::string filler = "filler\n";
    const std::string frame = expected_frame(dir_);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::string fill;
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    while (write(fds[1], filler.data(), filler.size()) == (ssize_t)filler.size())
        fill += filler;
    fcntl(fds[1], F_SETFL, 0);

    int err = open_or_die(scratch_ + "/stderr.txt", O_WRONLY | O_CREAT | O_TRUNC);
    int null = open_or_die("/dev/null", O_RDONLY);
    pid_t pid = spawn({run_dir + "/demo"}, child_env(x_.display(), sanitizer_env()), dir_,
                      {null, fds[1], err});
    close(null);
    close(err);
    close(fds[1]);

    if (GetParam().at_start) {
        if (!eventually([&] { return catches(pid, GetParam().sig); }, start_limit)) {
            kill_and_reap(pid);
            FAIL() << "the demo never caught the signal; stderr:\n"
                   << read_text(scratch_ + "/stderr.txt");
        }
    }
    // Resizes until the demo blocks in a write (each one draws a frame).
    std::string window;
    bool blocked = GetParam().at_start || eventually(
        [&] {
            if (blocked_writing_stdout(pid))
                return true;
            tool_result r = tool({"xdotool", "search", "--all", "--pid", std::to_string(pid),
                                  "--name", "^test render$"});
            if (r.code == 0 && !split_lines(r.out).empty()) {
                window = split_lines(r.out)[0];
                std::string width = std::to_string(300 + (int)(steady::now().time_since_epoch() /
                                                               std::chrono::milliseconds(1) % 200));
                tool({"xdotool", "windowsize", window, width, "300"});
            }
            return blocked_writing_stdout(pid);
        },
        start_limit);
    if (!blocked) {
        kill_and_reap(pid);
        FAIL() << "the demo never blocked writing its standard output; stderr:\n"
               << read_text(scratch_ + "/stderr.txt");
    }

    auto sent = steady::now();
    kill(pid, GetParam().sig);
    std::optional<int> status = wait_exit(pid, exit_limit);
    auto took = std::chrono::duration_cast<milliseconds>(steady::now() - sent);
    if (!status)
        kill_and_reap(pid);
    ASSERT_TRUE(status) << "the demo did not end after the signal";
    RecordProperty("exit_ms", (int)took.count());
    printf("the demo ended %lld ms after the signal\n", (long long)took.count());
    EXPECT_EQ(exit_code(*status), 0) << read_text(scratch_ + "/stderr.txt");
    expect_no_sanitizer_report(read_text(scratch_ + "/stderr.txt"));

    std::string piped;
    char buf[65536];
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        piped.append(buf, (size_t)n);
    close(fds[0]);
    ASSERT_EQ(piped.compare(0, fill.size(), fill), 0);
    std::string demo_out = piped.substr(fill.size());
    if (!demo_out.empty())
        expect_exact_frames(demo_out, frame);
}

INSTANTIATE_TEST_SUITE_P(Signals, DemoStuckPipe,
                         ::testing::Values(stuck_case{SIGTERM, false}, stuck_case{SIGINT, false},
                                           stuck_case{SIGHUP, false}, stuck_case{SIGTERM, true},
                                           stuck_case{SIGINT, true}),
                         [](const ::testing::TestParamInfo<stuck_case> &info) {
                             return signal_name(info.param.sig) +
                                    (info.param.at_start ? "AtStart" : "");
                         });

// A quit signal ends the demo with status 0 whenever it comes: while SDL
// makes the window, inside ren_init, during a frame or in the wait for
// events. Each start gets the signal later than the one before (SIGTERM and
// SIGINT by turns), from the moment the demo catches it to well after its
// first frame. The few instructions between the event loop's last look for
// a quit request and its blocking wait are met only by chance here.
TEST_F(Demo, QuitSignalAtAnyMomentEndsItWithStatus0)
{
    const std::string frame = expected_frame(dir_);
    long long slowest_ms = 0;
    for (int i = 0; i < 16; i++) {
        int sig = i % 2 == 0 ? SIGTERM : SIGINT;
        milliseconds delay{5 * i * i};
        SCOPED_TRACE("signal " + std::to_string(sig) + " " + std::to_string(delay.count()) +
                     " ms after the demo catches it");
        std::string out_path = scratch_ + "/stdout.txt", err_path = scratch_ + "/stderr.txt";
        int out = open_or_die(out_path, O_WRONLY | O_CREAT | O_TRUNC);
        int err = open_or_die(err_path, O_WRONLY | O_CREAT | O_TRUNC);
        int null = open_or_die("/dev/null", O_RDONLY);
        pid_t pid = spawn({run_dir + "/demo"}, child_env(x_.display(), sanitizer_env()), dir_,
                          {null, out, err});
        close(null);
        close(err);
        close(out);
        // Before the demo catches the signal (before main), its default action ends it.
        if (!eventually([&] { return catches(pid, sig); }, start_limit)) {
            kill_and_reap(pid);
            FAIL() << "the demo never caught the signal; stderr:\n" << read_text(err_path);
        }
        std::this_thread::sleep_for(delay);
        auto sent = steady::now();
        kill(pid, sig);
        std::optional<int> status = wait_exit(pid, exit_limit);
        if (!status)
            kill_and_reap(pid);
        ASSERT_TRUE(status) << "the demo did not end after the signal; stderr:\n"
                            << read_text(err_path);
        slowest_ms = std::max(
            slowest_ms,
            (long long)std::chrono::duration_cast<milliseconds>(steady::now() - sent).count());
        std::string errors = read_text(err_path);
        EXPECT_EQ(exit_code(*status), 0) << errors;
        expect_no_sanitizer_report(errors);
        std::string printed = read_text(out_path);
        if (!printed.empty())
            expect_exact_frames(printed, frame);
    }
    RecordProperty("slowest_exit_ms", (int)slowest_ms);
    printf("the slowest start ended %lld ms after the signal\n", slowest_ms);
}

// A quit signal sent at once after the demo starts ends it as its handler
// does: status 0, the spare file removed by ren_free, whole frames if any.
// No handler can catch a signal before main (exec gives every caught signal
// its default action back, and the loader runs first), so the signal is sent
// at three states the test can see, each a few times, cycling the three
// quit signals:
//  - pending_at_exec: blocked in the child before exec and sent as soon as
//    fork returns; pending through exec and the loader until main unblocks it;
//  - caught: the moment the demo catches it (its SigCgt), the first thing main
//    does;
//  - x_connected: the moment the demo has a socket (its X connection, made
//    inside SDL_CreateWindow), before SDL's event handling is set up.
// The states are polled without a pause, so the signal lands as early as
// each allows.
enum class at_once { pending_at_exec, caught, x_connected };

struct at_once_case {
    const char *name;
    at_once when;
};

TR_PRINT_CASE_NAME(at_once_case)

class DemoSignalAtOnce : public Demo, public ::testing::WithParamInterface<at_once_case> {};

// Whether one of the process's descriptors is a socket.
bool has_socket(pid_t pid)
{
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string &name : dir_entries(fd_dir)) {
        char target[64] = {};
        if (readlink((fd_dir + "/" + name).c_str(), target, sizeof target - 1) > 0 &&
            strncmp(target, "socket:", 7) == 0)
            return true;
    }
    return false;
}

// Polls done, without a pause between looks, until it holds or limit passes.
bool at_once_until(const std::function<bool()> &done, milliseconds limit)
{
    auto end = steady::now() + limit;
    while (!done())
        if (steady::now() >= end)
            return false;
    return true;
}

TEST_P(DemoSignalAtOnce, EndsItInOrder)
{
    const at_once when = GetParam().when;
    const std::string frame = expected_frame(dir_);
    const std::set<std::string> files = dir_entries(dir_);
    const std::string err_path = scratch_ + "/stderr.txt", out_path = scratch_ + "/stdout.txt";
    const int signals[] = {SIGTERM, SIGINT, SIGHUP};
    for (int trial = 0; trial < 6; trial++) {
        int sig = signals[trial % 3];
        SCOPED_TRACE(std::string(strsignal(sig)) + ", trial " + std::to_string(trial));
        remove((dir_ + "/atlas.png").c_str());
        int out = open_or_die(out_path, O_WRONLY | O_CREAT | O_TRUNC);
        int err = open_or_die(err_path, O_WRONLY | O_CREAT | O_TRUNC);
        int null = open_or_die("/dev/null", O_RDONLY);
        std::vector<int> blocked;
        if (when == at_once::pending_at_exec)
            blocked = {sig};
        pid_t pid = spawn({run_dir + "/demo"}, child_env(x_.display(), sanitizer_env()), dir_,
                          {null, out, err}, std::nullopt, blocked);
        close(null);
        close(err);
        close(out);
        bool reached = when == at_once::pending_at_exec ||
                       at_once_until(
                           [&] {
                               return kill(pid, 0) != 0 || (when == at_once::caught
                                                                ? catches(pid, sig)
                                                                : has_socket(pid));
                           },
                           start_limit);
        kill(pid, sig);
        std::optional<int> status = wait_exit(pid, exit_limit);
        if (!status)
            kill_and_reap(pid);
        ASSERT_TRUE(reached) << "the demo never reached the state; stderr:\n" << read_text(err_path);
        ASSERT_TRUE(status) << "the demo did not end after the signal; stderr:\n"
                            << read_text(err_path);
        std::string errors = read_text(err_path);
        EXPECT_EQ(exit_code(*status), 0) << errors;
        expect_no_sanitizer_report(errors);
        std::set<std::string> left = dir_entries(dir_);
        left.erase("atlas.png");
        EXPECT_EQ(left, files) << "beside the atlas image";
        std::string printed = read_text(out_path);
        if (!printed.empty())
            expect_exact_frames(printed, frame);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, DemoSignalAtOnce,
                         ::testing::Values(at_once_case{"PendingAtExec", at_once::pending_at_exec},
                                           at_once_case{"AsSoonAsCaught", at_once::caught},
                                           at_once_case{"AsSoonAsConnectedToX",
                                                        at_once::x_connected}),
                         case_name());

// A closed standard output: the next file the demo opens (its X
// connection) would take descriptor 1 and receive the trace, and the quit
// handler's /dev/null would then replace the connection. Standard output is
// given /dev/null at start instead: the demo draws, and a signal ends it with
// status 0 and no X error.
// Standard output closed, standard input with it, or standard error alone:
// the demo gives each closed one /dev/null before it opens anything, so
// neither the X connection nor any other file it opens becomes descriptor 0,
// 1 or 2 and takes the trace or the error lines.
struct closed_case {
    const char *name;
    bool closed[3]; // standard input, output, error
};

TR_PRINT_CASE_NAME(closed_case)

class DemoClosed : public Demo, public ::testing::WithParamInterface<closed_case> {};

TEST_P(DemoClosed, ClosedStandardDescriptorsAreDevNull)
{
    int err = open_or_die(scratch_ + "/stderr.txt", O_WRONLY | O_CREAT | O_TRUNC);
    int null = open_or_die("/dev/null", O_RDWR);
    const bool *closed = GetParam().closed;
    pid_t pid = spawn({run_dir + "/demo"}, child_env(x_.display(), sanitizer_env()), dir_,
                      {closed[0] ? fd_closed : null, closed[1] ? fd_closed : null,
                       closed[2] ? fd_closed : err});
    close(null);
    close(err);
    // The atlas image is renamed into place whole, during start-up.
    bool shown = eventually([&] { return file_exists(dir_ + "/atlas.png"); }, start_limit);
    if (shown)
        expect_atlas_png(dir_ + "/atlas.png");
    // The first frame is drawn, its trace written, and the wait for events
    // begun: the text shows in the window.
    std::string window = wait_for_window(
        pid, [&] { return kill(pid, 0) == 0; }, [&] { return read_text(scratch_ + "/stderr.txt"); });
    bool drawn = !window.empty() && eventually(
                                        [&] {
                                            image img = capture(window);
                                            return img.width > 0 &&
                                                   find_ink(img, img.at(img.width - 1, 0)).count > 50;
                                        },
                                        start_limit);
    EXPECT_TRUE(drawn) << "no text in the window";
    // Each descriptor that was closed at the start is /dev/null now, and a
    // standard descriptor still: one a program started from the demo would
    // inherit, not close-on-exec as the demo's own files are (had one of
    // those taken its number, such as the quit handler's /dev/null, a program
    // started would find it closed).
    std::string proc = "/proc/" + std::to_string(pid);
    for (int fd = 0; fd <= 2; fd++) {
        if (!closed[fd])
            continue;
        std::string link = proc + "/fd/" + std::to_string(fd);
        char target[256] = {};
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        EXPECT_EQ(std::string(target, n > 0 ? (size_t)n : 0), "/dev/null") << "descriptor " << fd;
        std::string info = read_text(proc + "/fdinfo/" + std::to_string(fd));
        size_t at = info.find("flags:");
        if (at == std::string::npos) {
            ADD_FAILURE() << "no flags for descriptor " << fd << ": " << info;
            continue;
        }
        unsigned long flags = strtoul(info.c_str() + at + 6, nullptr, 8);
        EXPECT_EQ(flags & O_CLOEXEC, 0u) << "descriptor " << fd << " is close-on-exec";
    }
    kill(pid, SIGTERM);
    std::optional<int> status = wait_exit(pid, exit_limit);
    if (!status)
        kill_and_reap(pid);
    ASSERT_TRUE(shown) << "the demo never wrote its atlas image; stderr:\n"
                       << read_text(scratch_ + "/stderr.txt");
    ASSERT_TRUE(status) << "the demo did not end after the signal";
    std::string errors = read_text(scratch_ + "/stderr.txt");
    EXPECT_EQ(exit_code(*status), 0) << errors;
    EXPECT_EQ(errors.find("XIO"), std::string::npos) << errors;
    expect_no_sanitizer_report(errors);
}

INSTANTIATE_TEST_SUITE_P(Closed, DemoClosed,
                         ::testing::Values(closed_case{"Output", {false, true, false}},
                                           closed_case{"InputAndOutput", {true, true, false}},
                                           closed_case{"Error", {false, false, true}}),
                         case_name());

// A file size limit far below the atlas image (512 bytes; the 95 preloaded
// glyphs make about 10 KiB) would end the demo with SIGXFSZ in its write;
// instead the write fails like one on a full disk: the previous image stays
// and no temporary file is left.
TEST_F(Demo, AtlasWriteBeyondTheFileSizeLimitKeepsThePreviousImage)
{
    const std::string previous = "the previous atlas.png\n";
    write_text(dir_ + "/atlas.png", previous);
    std::set<std::string> files = dir_entries(dir_);
    demo_options options;
    options.shell = "ulimit -f 1";
    demo_ = std::make_unique<demo_process>(x_.display(), dir_, scratch_, true, options);
    EXPECT_TRUE(
        eventually([&] { return !demo_->running() || demo_->out_lines().size() >= text_glyphs; },
                   start_limit));
    ASSERT_TRUE(demo_->running()) << "the demo ended: " << demo_->finish().value_or(-1)
                                  << "; stderr:\n"
                                  << demo_->err();
    terminate_and_expect_clean_exit();
    EXPECT_EQ(read_text(dir_ + "/atlas.png"), previous);
    EXPECT_EQ(dir_entries(dir_), files);
    expect_exact_frames(demo_->out(), expected_frame(dir_));
}

// A start over a previous image swaps that image out into the demo's spare
// file, and takes over the spare a killed demo left; the orderly exit that
// SIGTERM, SIGINT and SIGHUP bring (ren_free frees the atlas, which removes
// the spare) leaves only the new image beside the files that were there.
TEST_F(Demo, SignalsLeaveNothingBesideTheAtlasImage)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        write_text(dir_ + "/atlas.png", "the previous atlas.png\n");
        std::set<std::string> files = dir_entries(dir_);
        pid_t ended = fork();
        if (ended == 0)
            _exit(0);
        waitpid(ended, nullptr, 0);
        write_text(dir_ + "/atlas.png." + std::to_string(ended) + ".0.tmp",
                   "a killed demo's spare");
        demo_ = std::make_unique<demo_process>(x_.display(), dir_, scratch_, true);
        EXPECT_TRUE(eventually(
            [&] { return !demo_->running() || demo_->out_lines().size() >= text_glyphs; },
            start_limit));
        ASSERT_TRUE(demo_->running()) << "stderr:\n" << demo_->err();
        kill(demo_->pid(), sig);
        std::optional<int> code = demo_->finish();
        ASSERT_TRUE(code) << "the demo did not exit after the signal";
        EXPECT_EQ(*code, 0) << demo_->err();
        EXPECT_EQ(dir_entries(dir_), files);
        expect_atlas_png(dir_ + "/atlas.png");
        demo_.reset();
    }
}

} // namespace

// ---------------------------------------------------------------- window close

// Xlib comes last: its macros (None, Bool, Status, ...) would clash with
// names above.
#include <X11/Xlib.h>

namespace {

// Sends what a window manager sends when the user closes a window: the
// WM_DELETE_WINDOW client message. xdotool has no command for it
// ("windowclose" destroys the window under the client). libX11 is loaded at
// run time, as SDL loads it, and stays loaded so that what it keeps in
// globals stays reachable.
bool send_close_request(const std::string &display, unsigned long window)
{
    void *x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr)
        return false;
    auto open_display = (Display * (*)(const char *)) dlsym(x11, "XOpenDisplay");
    auto intern_atom = (Atom(*)(Display *, const char *, Bool))dlsym(x11, "XInternAtom");
    auto send_event = (Status(*)(Display *, Window, Bool, long, XEvent *))dlsym(x11, "XSendEvent");
    auto sync = (int (*)(Display *, Bool))dlsym(x11, "XSync");
    auto close_display = (int (*)(Display *))dlsym(x11, "XCloseDisplay");
    if (!open_display || !intern_atom || !send_event || !sync || !close_display)
        return false;
    Display *dpy = open_display(display.c_str());
    if (dpy == nullptr)
        return false;
    XEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = intern_atom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = (long)intern_atom(dpy, "WM_DELETE_WINDOW", False);
    ev.xclient.data.l[1] = CurrentTime;
    Status sent = send_event(dpy, window, False, NoEventMask, &ev);
    sync(dpy, False);
    close_display(dpy);
    return sent != 0;
}

} // namespace
