// Tests of the trace line formatter and its buffer: the text equals what
// snprintf's "%d" prints for every field, and the buffer writes whole lines in
// bounded pieces and survives a standard output that refuses them.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "font.h"
#include "support.h"
#include "trace.h"

namespace {

std::string formatted(const font_glyph &g)
{
    // Guard bytes after the line's room catch a write past TRACE_LINE_MAX.
    std::vector<char> out(TRACE_LINE_MAX + 16, '#');
    char *end = trace_format(out.data(), &g);
    EXPECT_LE(end - out.data(), (ptrdiff_t)TRACE_LINE_MAX);
    for (size_t i = TRACE_LINE_MAX; i < out.size(); i++)
        EXPECT_EQ(out[i], '#') << "written past the line's room at " << i;
    return std::string(out.data(), end);
}

font_glyph all_fields(uint32_t v)
{
    return {0, v, v, v, v, v, v, v};
}

TEST(TraceFormat, EdgeValuesInEveryFieldMatchSnprintf)
{
    const uint32_t edges[] = {0u,
                              1u,
                              9u,
                              10u,
                              99u,
                              100u,
                              999999999u,
                              1000000000u,
                              (uint32_t)INT_MAX,
                              (uint32_t)INT_MAX + 1u, // INT_MIN
                              (uint32_t)INT_MIN + 1u,
                              0xFFFFFFFFu, // -1
                              0xFFFFFFF6u, // -10
                              (uint32_t)-999999999,
                              (uint32_t)-1000000000,
                              3000000000u};
    for (uint32_t v : edges) {
        font_glyph same = all_fields(v);
        EXPECT_EQ(formatted(same), printf_trace_line(same)) << v;
        // One field at a time, the others zero, so each field's own position is checked.
        for (int f = 0; f < 7; f++) {
            font_glyph g = all_fields(0);
            (&g.u)[f] = v;
            EXPECT_EQ(formatted(g), printf_trace_line(g)) << "field " << f << " = " << v;
        }
    }
}

TEST(TraceFormat, GlyphsOfTheRealFontMatchSnprintf)
{
    run_dir_scope scope;
    font_atlas *a = font_init();
    ASSERT_EQ(font_load(a, (std::string("./") + font_file).c_str(), FONT_PIXEL_HEIGHT), 0);
    // The preloaded ASCII set, then others: U+02DE, U+038E and U+03D3 start left of
    // the pen (negative x).
    std::vector<uint32_t> codes;
    for (uint32_t c = FONT_ASCII_FIRST; c <= FONT_ASCII_LAST; c++)
        codes.push_back(c);
    for (uint32_t c : {0x1u, 0xE9u, 0x2DEu, 0x38Eu, 0x3D3u, 0x2588u, 0x4E00u, 0xFFFDu, 0x1D11Eu})
        codes.push_back(c);
    bool negative_seen = false;
    for (uint32_t c : codes) {
        const font_glyph *g = font_get_glyph_texture(a, c, nullptr);
        ASSERT_NE(g, nullptr) << c;
        negative_seen = negative_seen || (int32_t)g->x < 0 || (int32_t)g->y < 0;
        EXPECT_EQ(formatted(*g), printf_trace_line(*g)) << "U+" << std::hex << c;
    }
    EXPECT_TRUE(negative_seen) << "no glyph of the font has a negative offset";
    font_free(a);
}

TEST(TraceFormat, RandomRecordsMatchSnprintf)
{
    std::mt19937 rng(20261222);
    // Whole range, and values of each decimal length, signed either way.
    std::uniform_int_distribution<uint32_t> any;
    std::uniform_int_distribution<int> digits(1, 10);
    auto value = [&] {
        uint32_t r = any(rng);
        if (r % 2 == 0)
            return r;
        uint32_t limit = 1;
        for (int d = digits(rng); d > 0 && limit < 1000000000u; d--)
            limit *= 10;
        uint32_t v = any(rng) % limit;
        return r % 4 == 1 ? v : (uint32_t) - (int64_t)v;
    };
    const int records = 2000000;
    int mismatches = 0;
    char out[TRACE_LINE_MAX];
    for (int i = 0; i < records && mismatches < 10; i++) {
        font_glyph g = {0, value(), value(), value(), value(), value(), value(), value()};
        char ref[128];
        int n = snprintf(ref, sizeof ref, "g: u=%d v=%d w=%d h=%d a=%d x=%d y=%d\n", (int)g.u,
                         (int)g.v, (int)g.w, (int)g.h, (int)g.a, (int)g.x, (int)g.y);
        char *end = trace_format(out, &g);
        if (end - out != n || memcmp(out, ref, (size_t)n) != 0) {
            ADD_FAILURE() << "got " << std::string(out, end) << "expected " << ref;
            mismatches++;
        }
    }
}

// A standard output of the test's own that records each write it receives,
// and can refuse them.
struct recorded_stdout {
    std::vector<std::string> writes;
    bool refuse = false;
    FILE *saved = nullptr;
    FILE *stream = nullptr;

    static ssize_t write(void *cookie, const char *buf, size_t size)
    {
        recorded_stdout *r = (recorded_stdout *)cookie;
        if (r->refuse)
            return -1;
        r->writes.emplace_back(buf, size);
        return (ssize_t)size;
    }

    recorded_stdout()
    {
        cookie_io_functions_t io = {nullptr, write, nullptr, nullptr};
        stream = fopencookie(this, "w", io);
        setvbuf(stream, nullptr, _IONBF, 0); // each fwrite reaches write whole
        fflush(stdout);
        saved = stdout;
        stdout = stream;
    }
    ~recorded_stdout()
    {
        stdout = saved;
        fclose(stream);
    }
};

TEST(TraceBuffer, LongTextIsWrittenInBoundedPiecesOfWholeLines)
{
    static trace_buffer t = {};
    std::string expected;
    recorded_stdout out;
    // Three buffers' worth of lines.
    for (uint32_t i = 0; expected.size() <= 3 * TRACE_BUFFER_SIZE; i++) {
        font_glyph g = {0, i * 21, (uint32_t) - (int32_t)i, i % 7, 12, 0x80000000u, i, 0xFFFFFFFFu};
        expected += printf_trace_line(g);
        trace_put(&t, &g);
    }
    size_t before_flush = out.writes.size();
    trace_flush(&t);
    EXPECT_EQ(out.writes.size(), before_flush + 1);
    EXPECT_GT(before_flush, 1u) << "three buffers' worth of lines were held whole";

    std::string all;
    for (const std::string &w : out.writes) {
        EXPECT_LE(w.size(), TRACE_BUFFER_SIZE);
        EXPECT_EQ(w.back(), '\n') << "a piece ends inside a line";
        // Each piece but the last was written only when another line no longer fit.
        if (&w != &out.writes.back()) {
            EXPECT_GT(w.size() + sizeof(trace_line::text), TRACE_BUFFER_SIZE);
        }
        all += w;
    }
    EXPECT_EQ(all, expected);
    trace_flush(&t);
    EXPECT_EQ(out.writes.size(), before_flush + 1) << "an empty buffer wrote again";
}

// Lines of the longest kind, TRACE_LINE_MAX each, fill the buffer with
// less room left than one line takes: each write still holds whole lines
// and no more than the buffer, whether the lines are made or copied from a
// cell's remembered one.
TEST(TraceBuffer, LongestLinesNeverRunPastTheBuffer)
{
    const font_glyph g = all_fields((uint32_t)INT_MIN);
    const std::string line = printf_trace_line(g);
    ASSERT_EQ(line.size(), TRACE_LINE_MAX);
    for (bool by_cell : {false, true}) {
        static trace_buffer t;
        memset(&t, 0, sizeof t);
        std::string expected;
        recorded_stdout out;
        for (uint32_t i = 0; expected.size() <= 2 * TRACE_BUFFER_SIZE; i++) {
            if (by_cell)
                trace_put_cell(&t, &g, i % 4); // the first of each cell made, the rest copied
            else
                trace_put(&t, &g);
            expected += line;
        }
        trace_flush(&t);
        std::string all;
        for (const std::string &w : out.writes) {
            EXPECT_LE(w.size(), TRACE_BUFFER_SIZE) << (by_cell ? "by cell" : "made");
            EXPECT_EQ(w.size() % line.size(), 0u) << (by_cell ? "by cell" : "made");
            all += w;
        }
        EXPECT_EQ(all, expected) << (by_cell ? "by cell" : "made");
    }
}

// A remembered line is copied whole, its full room whatever its length: with
// one byte less room left than that, the lines held are written out first,
// else the copy would run one byte into the cells' records after the
// buffer (here cell 0's, which nothing else touches).
TEST(TraceBuffer, CopyIntoTheLastRoomStaysInsideTheBuffer)
{
    static trace_buffer t;
    memset(&t, 0, sizeof t);
    t.cell[0].glyph.codepoint = 0xFFFFFFFFu;
    const font_glyph g = all_fields(7);
    const std::string line = printf_trace_line(g);
    recorded_stdout out;
    trace_put_cell(&t, &g, 1); // made and remembered
    trace_flush(&t);
    std::string held(TRACE_BUFFER_SIZE - (sizeof(trace_line::text) - 1), 'x');
    held.back() = '\n';
    memcpy(t.data, held.data(), held.size());
    t.len = held.size();
    trace_put_cell(&t, &g, 1); // copied
    trace_flush(&t);
    EXPECT_EQ(t.cell[0].glyph.codepoint, 0xFFFFFFFFu) << "the copy ran past the buffer";
    EXPECT_EQ(out.writes, (std::vector<std::string>{line, held, line}));
}

// A cell's remembered line is used only for a record equal in every field:
// records that share a cell and differ in one field each, in turns, and the
// same through a cell that is not kept.
TEST(TraceBuffer, RememberedLineOfACellIsReusedOnlyForTheSameRecord)
{
    static trace_buffer t = {};
    const font_glyph base = {'a', 21, 0, 9, 11, 12, 1, 7};
    std::vector<font_glyph> records = {base};
    for (int f = 0; f < 8; f++) {
        font_glyph g = base;
        (&g.codepoint)[f] ^= 0x80000001u; // other digits and sign in that field
        records.push_back(g);
    }
    records.push_back(font_glyph{}); // all zero: not mistaken for an empty cell
    for (uint32_t cell : {0u, 7u, TRACE_CELLS - 1, TRACE_CELLS, 0xFFFFFFFFu}) {
        SCOPED_TRACE(cell);
        std::string expected;
        recorded_stdout out;
        for (int round = 0; round < 3; round++)
            for (size_t i = 0; i < records.size(); i++) {
                // Each record twice in a row, then the next one.
                for (int twice = 0; twice < 2; twice++) {
                    trace_put_cell(&t, &records[i], cell);
                    expected += printf_trace_line(records[i]);
                }
            }
        trace_flush(&t);
        std::string all;
        for (const std::string &w : out.writes)
            all += w;
        EXPECT_EQ(all, expected);
    }
}

// A kept line is copied in one of two sizes, the short one for lines of up to
// 48 characters: lines of 47, 48 and 49 characters, each reused, come out
// whole, with nothing of the copy's spare bytes.
TEST(TraceBuffer, KeptLinesOnEitherSideOfTheShortCopyComeOutWhole)
{
    static trace_buffer t = {};
    // 24 characters besides the digits; u gives 10 digits, w, h, a and x one
    // each, v and y the rest.
    const struct {
        uint32_t v, y;
        size_t length;
    } cases[] = {{12345678, 1, 47}, {123456789, 1, 48}, {123456789, 12, 49}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        const font_glyph g = {'a', 1234567890, c.v, 1, 1, 1, 1, c.y};
        ASSERT_EQ(printf_trace_line(g).size(), c.length);
        recorded_stdout out;
        std::string expected;
        for (int i = 0; i < 3; i++) {
            trace_put_cell(&t, &g, 5);
            expected += printf_trace_line(g);
        }
        trace_flush(&t);
        std::string all;
        for (const std::string &w : out.writes)
            all += w;
        EXPECT_EQ(all, expected);
    }
}

TEST(TraceBuffer, RefusedWriteDropsTheLinesAndLaterLinesStillGoOut)
{
    static trace_buffer t = {};
    recorded_stdout out;
    font_glyph a = all_fields(1), b = all_fields(2);
    out.refuse = true;
    trace_put(&t, &a);
    trace_flush(&t);
    EXPECT_EQ(t.len, 0u);
    EXPECT_NE(ferror(stdout), 0) << "the failure is left for the program to see";
    out.refuse = false;
    clearerr(stdout);
    trace_put(&t, &b);
    trace_flush(&t);
    ASSERT_EQ(out.writes.size(), 1u);
    EXPECT_EQ(out.writes[0], printf_trace_line(b));
}

} // namespace
