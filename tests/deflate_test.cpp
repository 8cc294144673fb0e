// The compressor's resume against stbi_zlib_compress (from libstb) and a
// fresh stream of ours: a stream made again from the last one must be the
// stream of the new data, wherever the data changed, and in particular where
// the change is just past a stop the resume starts at.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "deflate.h"
#include "png_reference.h"
#include "same_bytes.h"

namespace {

using bytes = std::vector<unsigned char>;

constexpr int QUALITY = 8; // the atlas writer's

// A symbol of a deflate block: at pos, a literal (length 0, its byte in
// distance) or a match of length bytes from distance back.
struct symbol {
    size_t pos;
    int length;
    int distance;
};

// Bits of a stream, low bit first (RFC 1951, 3.1.1).
struct bit_reader {
    const unsigned char *p;
    size_t len, bit;
    bool bad;
    uint32_t get(int n) // n bits, the first the lowest
    {
        uint32_t v = 0;
        for (int k = 0; k < n; k++, bit++) {
            if (bit / 8 >= len) {
                bad = true;
                return 0;
            }
            v |= (uint32_t)((p[bit / 8] >> (bit % 8)) & 1) << k;
        }
        return v;
    }
    uint32_t code(int n) // n bits of a Huffman code, the first the highest
    {
        uint32_t v = 0;
        for (int k = 0; k < n; k++)
            v = v << 1 | get(1);
        return v;
    }
};

// The symbols of a zlib stream of one block with the fixed codes (RFC 1951,
// 3.2.6); empty when the stream is anything else.
std::vector<symbol> symbols_of(const unsigned char *z, size_t len)
{
    static const int length_start[29] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,
                                         15, 17, 19, 23, 27, 31, 35, 43,  51,  59,
                                         67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const int length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                         2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    std::vector<symbol> out;
    bit_reader r = {z, len, 16, false}; // after the 2-byte zlib header
    if (len < 6 || r.get(1) != 1 || r.get(2) != 1)
        return out;
    for (size_t pos = 0; !r.bad;) {
        uint32_t c = r.code(7), sym;
        if (c <= 0x17)
            sym = 256 + c;
        else if ((c = c << 1 | r.get(1)) >= 0x30 && c <= 0xbf)
            sym = c - 0x30;
        else if (c >= 0xc0 && c <= 0xc7)
            sym = 280 + c - 0xc0;
        else
            sym = 144 + (c << 1 | r.get(1)) - 0x190;
        if (sym == 256)
            return out;
        if (sym < 256) {
            out.push_back({pos++, 0, (int)sym});
            continue;
        }
        int j = (int)sym - 257;
        int length = length_start[j] + (int)r.get(length_extra[j]);
        int d = (int)r.code(5), extra = d < 4 ? 0 : (d - 2) / 2;
        int distance = 1 + (d < 4 ? d : ((2 + (d & 1)) << extra)) + (int)r.get(extra);
        out.push_back({pos, length, distance});
        pos += (size_t)length;
    }
    return {};
}

// The bytes the symbols stand for.
bytes inflated(const std::vector<symbol> &symbols)
{
    bytes out;
    for (const symbol &s : symbols) {
        if (s.length == 0)
            out.push_back((unsigned char)s.distance);
        for (int k = 0; k < s.length && (size_t)s.distance <= out.size(); k++)
            out.push_back(out[out.size() - (size_t)s.distance]);
    }
    return out;
}

// The match of the symbols at pos; length 0 when there is none.
symbol match_at(const std::vector<symbol> &symbols, size_t pos)
{
    for (const symbol &s : symbols)
        if (s.pos == pos && s.length > 0)
            return s;
    return {pos, 0, 0};
}

// The stream of data made again from the last one, whose data had the same
// first `unchanged` bytes, against libstb's stream of data.
testing::AssertionResult resumed_is_stbs(const bytes &data, size_t unchanged)
{
    size_t len = 0;
    deflate_span rest = {unchanged, data.size()};
    const unsigned char *ours =
        deflate_resume(data.data(), data.size(), QUALITY, &rest, unchanged < data.size(), &len);
    int ref_len = 0;
    unsigned char *ref = stbi_zlib_compress(const_cast<unsigned char *>(data.data()),
                                            (int)data.size(), &ref_len, QUALITY);
    testing::AssertionResult r = same_bytes(ours, len, ref, (size_t)ref_len);
    free(ref);
    return r;
}

// The symbols of libstb's stream of data.
std::vector<symbol> stb_symbols(const bytes &data)
{
    int len = 0;
    unsigned char *z =
        stbi_zlib_compress(const_cast<unsigned char *>(data.data()), (int)data.size(), &len, QUALITY);
    std::vector<symbol> symbols = symbols_of(z, (size_t)len);
    free(z);
    return symbols;
}

// Data whose scan has a stop at byte 2048 (the first past 2,048 bytes, where
// a checkpoint falls) reached by a match: the text S at 100, and at
// 2048 - |S| once more, then X, which ends the match. A copy of S without
// its first byte, then X and Y, at 1000 is what the lazy check at 2048 - |S|
// sees one byte on: as long a match, so the match stands, until the byte
// after X is Y. Zeros everywhere else, so that the stream stays compressed,
// and before each whole S a byte of its own, so that no run of zeros
// matches on into S.
const std::string S = "the quick brown fox jumps";
constexpr size_t STOP = 2048;
constexpr size_t MATCH_AT = STOP - 25;

bytes match_ending_at_a_stop()
{
    bytes d(STOP + 1000, 0);
    d[99] = 1;
    memcpy(&d[100], S.data(), S.size());
    memcpy(&d[1000], S.data() + 1, S.size() - 1);
    d[1000 + S.size() - 1] = 'X';
    d[1000 + S.size()] = 'Y';
    d[MATCH_AT - 1] = 2;
    memcpy(&d[MATCH_AT], S.data(), S.size());
    d[STOP] = 'X';
    return d;
}

struct resume_edit {
    const char *name;
    size_t at; // the byte changed, past the stop
    unsigned char to;
};

// Each change to the data above, made to the stream of the unchanged data: the
// stream resumed is libstb's of the changed data. A resume from the stop is
// right only when the change lies past every byte the scan's choices before
// the stop depend on: at +0 the match before it gets longer, at +1 the lazy
// check before it wins. +258 and +259 lie on either side of the margin the
// resume keeps: from the checkpoint before the stop, and from the stop itself.
TEST(DeflateResume, ChangesJustPastAStopMakeStbsStream)
{
    const bytes base = match_ending_at_a_stop();
    ASSERT_EQ(S.size(), STOP - MATCH_AT);
    std::vector<symbol> symbols = stb_symbols(base);
    ASSERT_TRUE(inflated(symbols) == base) << "the stream is not read back";
    symbol m = match_at(symbols, MATCH_AT);
    ASSERT_EQ(m.length, (int)S.size()) << "no match ends at the stop";
    const resume_edit edits[] = {
        {"+0: the match before the stop one byte longer", 0, 0},
        {"+1: the lazy check before the stop finds a longer match", 1, 'Y'},
        {"+258", 258, 0x55},
        {"+259", 259, 0x55},
    };
    for (const resume_edit &e : edits) {
        ASSERT_TRUE(resumed_is_stbs(base, 0)) << e.name << ": the unchanged data";
        bytes data = base;
        data[STOP + e.at] = e.to;
        EXPECT_TRUE(resumed_is_stbs(data, STOP + e.at)) << e.name;
    }
    // What the first two edits claim of the scan.
    bytes longer = base, lazy = base;
    longer[STOP] = 0;
    lazy[STOP + 1] = 'Y';
    EXPECT_GT(match_at(stb_symbols(longer), MATCH_AT).length, (int)S.size());
    EXPECT_EQ(match_at(stb_symbols(lazy), MATCH_AT).length, 0);
}

// Every match of a text's stream made one byte longer, one at a time, each
// change made to the stream of the text before it and then undone the same
// way: wherever the resume's checkpoints fall, a change at the end of the
// match that reached them is among these.
TEST(DeflateResume, EveryMatchLengthenedInTurnMakesAFreshStream)
{
    bytes text;
    for (int k = 0; text.size() < 12000; k++) {
        std::string line = "glyph " + std::to_string(k * 7 % 41) + " of row " +
                           std::to_string(k % 13) + ", cell " + std::to_string(k % 5) + "\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    size_t base_len = 0;
    const unsigned char *made =
        deflate_resume(text.data(), text.size(), QUALITY, nullptr, 0, &base_len);
    ASSERT_NE(made, nullptr);
    const bytes base_stream(made, made + base_len);
    std::vector<symbol> symbols = symbols_of(base_stream.data(), base_stream.size());
    ASSERT_TRUE(inflated(symbols) == text) << "the stream is not read back";
    int edits = 0;
    for (const symbol &s : symbols) {
        size_t end = s.pos + (size_t)s.length;
        if (s.length == 0 || end >= text.size() || text[end] == text[end - (size_t)s.distance])
            continue;
        bytes data = text;
        data[end] = data[end - (size_t)s.distance];
        size_t len = 0;
        deflate_span byte = {end, end + 1};
        const unsigned char *ours = deflate_resume(data.data(), data.size(), QUALITY, &byte, 1, &len);
        int fresh_len = 0;
        unsigned char *fresh = deflate_compress(data.data(), (int)data.size(), &fresh_len, QUALITY);
        testing::AssertionResult same = same_bytes(ours, len, fresh, (size_t)fresh_len);
        free(fresh);
        ASSERT_TRUE(same) << "the match at " << s.pos << " made one byte longer";
        ours = deflate_resume(text.data(), text.size(), QUALITY, &byte, 1, &len);
        ASSERT_TRUE(same_bytes(ours, len, base_stream.data(), base_stream.size()))
            << "the match at " << s.pos << " back";
        edits++;
    }
    EXPECT_GT(edits, 500);
}

// Spans that break deflate_resume's rules (empty, reversed, out of order, past
// the data) say nothing it can use: the stream is made anew, stb's own, and
// the checked build stops on them. Data past what an int counts is refused
// before a byte of it is read.
TEST(DeflateResume, SpansOutsideItsRulesAndTooLongDataAreRefused)
{
    std::mt19937 rng(7);
    bytes data(100000);
    for (unsigned char &b : data)
        b = (unsigned char)(rng() % 4); // small letters: a compressed stream

    size_t len = 0;
    ASSERT_NE(deflate_resume(data.data(), data.size(), QUALITY, nullptr, 0, &len), nullptr);
    data[50000] ^= 1;
    const size_t n = data.size();
    const std::vector<deflate_span> cases[] = {
        {{50000, 50000}},                 // empty
        {{50001, 50000}},                 // reversed
        {{n + 10, n + 20}},               // past the data
        {{60000, 60001}, {50000, 50001}}, // out of order
        {{SIZE_MAX - 1, SIZE_MAX}},
    };
    for (const std::vector<deflate_span> &c : cases) {
#ifdef TR_CHECKS
        EXPECT_DEATH(deflate_resume(data.data(), n, QUALITY, c.data(), c.size(), &len),
                     "spans_valid");
#else
        const unsigned char *ours = deflate_resume(data.data(), n, QUALITY, c.data(), c.size(), &len);
        int ref_len = 0;
        unsigned char *ref = stbi_zlib_compress(data.data(), (int)n, &ref_len, QUALITY);
        EXPECT_TRUE(same_bytes(ours, len, ref, (size_t)ref_len)) << c[0].begin << " " << c[0].end;
        free(ref);
#endif
    }
    // 2^31 bytes, mapped but never touched: refused, not read.
    const size_t huge = (size_t)INT32_MAX + 1;
    void *p = mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_EQ(deflate_resume((const unsigned char *)p, huge, QUALITY, nullptr, 0, &len), nullptr);
    munmap(p, huge);
}

} // namespace
