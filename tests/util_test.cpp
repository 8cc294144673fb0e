// Support module: the fatal paths end the process with status 1 and one line
// on standard error ("prog: message: errno text"); the normal paths load and
// map whole files, print bytes and decode UTF-8.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support.h"
#include "util.h"

namespace {

// The last line on standard error: err()'s "prog: message: errno text".
std::string err_line(const std::string &message, int e)
{
    return "(^|\n)[^\n]*: " + message + ": " + strerror(e) + "\n$";
}

class UtilFile : public testing::Test {
  protected:
    std::string dir = make_temp_dir();
    void TearDown() override { remove_tree(dir); }

    std::string file(const std::string &name, const std::string &contents)
    {
        std::string path = dir + "/" + name;
        write_text(path, contents);
        return path;
    }

    // A file of length bytes that occupies no disk blocks.
    std::string sparse_file(const std::string &name, off_t length)
    {
        std::string path = dir + "/" + name;
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, length), 0) << strerror(errno);
        close(fd);
        return path;
    }
};

using UtilFileDeathTest = UtilFile;

// Each loader on a path, keeping nothing: what the fatal cases run in the
// child process.
void dump_path(const std::string &path)
{
    char *buf = nullptr;
    dump_file(path.c_str(), &buf, nullptr);
}

void map_path(const std::string &path)
{
    const unsigned char *str = nullptr;
    int32_t size = 0;
    map_file(&str, &size, path.c_str());
}

TEST_F(UtilFileDeathTest, DumpFileOfMissingFileNamesPathAndReason)
{
    std::string path = dir + "/missing.txt";
    EXPECT_EXIT(dump_path(path), testing::ExitedWithCode(1),
                err_line("Cannot open file " + regex_quote(path), ENOENT));
}

TEST_F(UtilFileDeathTest, MapFileOfMissingFileNamesPathAndReason)
{
    std::string path = dir + "/missing.bin";
    EXPECT_EXIT(map_path(path), testing::ExitedWithCode(1),
                err_line("Cannot open file " + regex_quote(path), ENOENT));
}

// A directory opens as a stream on Linux; it is refused as not a file.
TEST_F(UtilFileDeathTest, DirectoryIsRefusedAsNotAFile)
{
    std::string expected = err_line("Cannot open file " + regex_quote(dir), EISDIR);
    EXPECT_EXIT(dump_path(dir), testing::ExitedWithCode(1), expected);
    EXPECT_EXIT(map_path(dir), testing::ExitedWithCode(1), expected);
}

TEST(UtilDeathTest, NullArgumentsAreRejectedPathFirst)
{
    char *buf = nullptr;
    int32_t len = 0;
    const unsigned char *str = nullptr;
    EXPECT_EXIT(dump_file(nullptr, nullptr, nullptr), testing::ExitedWithCode(1),
                err_line("NULL filename", EINVAL));
    EXPECT_EXIT(dump_file(nullptr, &buf, &len), testing::ExitedWithCode(1),
                err_line("NULL filename", EINVAL));
    EXPECT_EXIT(dump_file("/dev/null", nullptr, &len), testing::ExitedWithCode(1),
                err_line("No buffer specified", EINVAL));
    EXPECT_EXIT(map_file(&str, &len, nullptr), testing::ExitedWithCode(1),
                err_line("NULL filename", EINVAL));
}

// A regular file whose end cannot be sought: procfs files refuse SEEK_END.
TEST(UtilDeathTest, UnseekableFileIsFatal)
{
    const char *path = "/proc/version";
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        GTEST_SKIP() << path << " is not available";
    bool unseekable = lseek(fd, 0, SEEK_END) == -1 && errno == EINVAL;
    close(fd);
    if (!unseekable)
        GTEST_SKIP() << path << " can seek to its end here";
    char *buf = nullptr;
    const unsigned char *str = nullptr;
    int32_t len = 0;
    EXPECT_EXIT(dump_file(path, &buf, &len), testing::ExitedWithCode(1),
                err_line("lseek\\(\\) failed", EINVAL));
    EXPECT_EXIT(map_file(&str, &len, path), testing::ExitedWithCode(1),
                err_line("lseek\\(\\) failed", EINVAL));
}

// Files that are neither regular files nor directories are refused at once
// by both loaders. The child gives up after 20 s, so an open that waits
// for a FIFO's writer shows as a signal, not as a hung test.
struct non_regular {
    const char *name;
    // Makes the file in dir and returns its path; fds it needs stay open.
    std::string (*make)(const std::string &dir, std::vector<int> *fds);
};

const non_regular non_regular_files[] = {
    {"Fifo",
     [](const std::string &dir, std::vector<int> *) {
         std::string path = dir + "/fifo";
         EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << strerror(errno);
         return path;
     }},
    // An anonymous pipe opened by name, as a shell's process substitution gives.
    {"PipeByName",
     [](const std::string &, std::vector<int> *fds) {
         int p[2];
         EXPECT_EQ(pipe(p), 0);
         fds->assign(p, p + 2);
         return "/dev/fd/" + std::to_string(p[0]);
     }},
    {"Socket",
     [](const std::string &dir, std::vector<int> *) {
         std::string path = dir + "/socket";
         EXPECT_TRUE(make_socket_file(path)) << strerror(errno);
         return path;
     }},
    // A character device that reads as empty, reached through a link.
    {"CharacterDevice",
     [](const std::string &dir, std::vector<int> *) {
         std::string path = dir + "/null";
         EXPECT_EQ(symlink("/dev/null", path.c_str()), 0) << strerror(errno);
         return path;
     }},
};

TR_PRINT_CASE_NAME(non_regular)

class UtilNonRegularDeathTest : public UtilFile, public testing::WithParamInterface<non_regular> {};

TEST_P(UtilNonRegularDeathTest, RefusedAtOnceByBothLoaders)
{
    std::vector<int> fds;
    std::string path = GetParam().make(dir, &fds);
    if (HasFailure())
        return;
    std::string expected = err_line("Cannot open file " + regex_quote(path), ENXIO);
    EXPECT_EXIT(
        {
            alarm(20);
            dump_path(path);
        },
        testing::ExitedWithCode(1), expected);
    EXPECT_EXIT(
        {
            alarm(20);
            map_path(path);
        },
        testing::ExitedWithCode(1), expected);
    for (int fd : fds)
        close(fd);
}

INSTANTIATE_TEST_SUITE_P(Files, UtilNonRegularDeathTest, testing::ValuesIn(non_regular_files),
                         case_name());

// A sysfs attribute reports a 4096-byte end offset but reads far fewer bytes,
// like a file that shrank between the seek and the read.
TEST(UtilDeathTest, ShortReadIsFatalWithEofReached)
{
    const char *path = "/sys/devices/system/cpu/online";
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        GTEST_SKIP() << path << " is not available";
    off_t end = lseek(fd, 0, SEEK_END);
    char tmp[8192];
    lseek(fd, 0, SEEK_SET);
    ssize_t got = read(fd, tmp, sizeof tmp);
    close(fd);
    if (end <= 0 || got < 0 || got >= end)
        GTEST_SKIP() << path << " does not read shorter than its end offset";

    char *buf = nullptr;
    int32_t len = 0;
    EXPECT_EXIT(dump_file(path, &buf, &len), testing::ExitedWithCode(1),
                "^[^\n]*: fread\\(\\) returned short EOF reached: [^\n]*\n$");
}

TEST_F(UtilFileDeathTest, MapFileOfEmptyFileIsFatal)
{
    std::string path = file("empty", "");
    const unsigned char *str = nullptr;
    int32_t size = -1;
    EXPECT_EXIT(map_file(&str, &size, path.c_str()), testing::ExitedWithCode(1),
                err_line("mmap\\(\\) failed", EINVAL));
}

// 2^31 - 1 bytes: the length fits 32 bits but length + 1 does not, so the
// file is refused before any allocation or read.
TEST_F(UtilFileDeathTest, DumpFileRefusesFileLongerThanTwoGiBMinusTwo)
{
    std::string path = sparse_file("huge", (off_t)INT32_MAX);
    char *buf = nullptr;
    int32_t len = 0;
    EXPECT_EXIT(dump_file(path.c_str(), &buf, &len), testing::ExitedWithCode(1),
                err_line("Cannot load file " + regex_quote(path), EFBIG));
}

// 2^31 bytes would narrow to a negative mapping length.
TEST_F(UtilFileDeathTest, MapFileRefusesFileBeyondThirtyTwoBitLength)
{
    std::string path = sparse_file("huge", (off_t)INT32_MAX + 1);
    const unsigned char *str = nullptr;
    int32_t size = 0;
    EXPECT_EXIT(map_file(&str, &size, path.c_str()), testing::ExitedWithCode(1),
                err_line("Cannot map file " + regex_quote(path), EFBIG));
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator aborts on an impossible request unless told to
// return null as the system allocator does.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif

TEST(UtilDeathTest, FailedAllocationIsFatalWithItsSizes)
{
    EXPECT_EXIT(emalloc(UINT64_MAX), testing::ExitedWithCode(1),
                err_line("malloc\\(\\) of size -1", ENOMEM));
    // nmemb * size overflows; the message gives the element size first.
    EXPECT_EXIT(ecalloc(3, (uint64_t)1 << 62), testing::ExitedWithCode(1),
                err_line("calloc\\(\\) of size 4611686018427387904, nmemb 3", ENOMEM));
}

TEST(Util, EcallocGivesZeroFilledBlockEvenWhenReusingDirtyMemory)
{
    const size_t n = 4096;
    unsigned char *dirty = (unsigned char *)emalloc(n);
    memset(dirty, 0xAB, n);
    efree(dirty);
    unsigned char *p = (unsigned char *)ecalloc(n / 8, 8);
    std::vector<unsigned char> zeros(n, 0);
    EXPECT_EQ(memcmp(p, zeros.data(), n), 0);
    efree(p);
    efree(nullptr);
}

TEST_F(UtilFile, DumpFileOfEmptyFileGivesOneZeroByte)
{
    std::string path = file("empty", "");
    char *buf = nullptr;
    int32_t len = -1;
    dump_file(path.c_str(), &buf, &len);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(buf[0], '\0');
    efree(buf);
}

TEST_F(UtilFile, DumpFileGivesContentsAndTrailingZero)
{
    // Embedded zero bytes and a high byte: the length is the file's, not strlen.
    const std::string contents("line one\n\0\x01\xff tail", 16);
    std::string path = file("data.bin", contents);
    char *buf = nullptr;
    int32_t len = -1;
    dump_file(path.c_str(), &buf, &len);
    ASSERT_NE(buf, nullptr);
    ASSERT_EQ(len, (int32_t)contents.size());
    EXPECT_EQ(std::string(buf, (size_t)len), contents);
    EXPECT_EQ(buf[len], '\0');
    efree(buf);
}

TEST_F(UtilFile, DumpFileWithoutLengthStillLoadsWholeFile)
{
    const std::string contents = "#version 120\nvoid main() {}\n";
    std::string path = file("shader.glsl", contents);
    char *buf = nullptr;
    dump_file(path.c_str(), &buf, nullptr);
    ASSERT_NE(buf, nullptr);
    // The trailing zero makes the buffer a text of exactly the file's bytes.
    EXPECT_EQ(std::string(buf), contents);
    efree(buf);
}

TEST_F(UtilFile, MapFileGivesContentsAndLength)
{
    std::string contents;
    for (int i = 0; i < 10000; i++)
        contents += (char)(i * 7);
    std::string path = file("font.ttf", contents);
    const unsigned char *str = nullptr;
    int32_t size = -1;
    map_file(&str, &size, path.c_str());
    ASSERT_NE(str, nullptr);
    ASSERT_EQ(size, (int32_t)contents.size());
    EXPECT_EQ(memcmp(str, contents.data(), contents.size()), 0);
}

TEST(Util, PrintByteWritesEightBitsMostSignificantFirst)
{
    const std::pair<uint8_t, const char *> cases[] = {
        {0, "00000000"},   {165, "10100101"},  {255, "11111111"},  {1, "00000001"},
        {128, "10000000"}, {0x12, "00010010"}, {0xE7, "11100111"}, {0x0F, "00001111"},
    };
    for (const auto &[byte, bits] : cases) {
        testing::internal::CaptureStdout();
        print_byte(byte);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), bits) << "byte " << (int)byte;
    }
    // No newline or separator between consecutive calls.
    testing::internal::CaptureStdout();
    print_byte(0xF0);
    print_byte(0x0A);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "1111000000001010");
}

TEST(Util, BitRepHoldsTheFourDigitNumerals)
{
    for (int i = 0; i < 16; i++) {
        std::string expect;
        for (int b = 3; b >= 0; b--)
            expect += (i >> b & 1) ? '1' : '0';
        EXPECT_STREQ(bit_rep[i], expect.c_str()) << "entry " << i;
    }
}

// UTF-8 decoding. Each case is decoded step by step, as the renderer does,
// until a codepoint 0; the expected codepoints are listed with the bytes each
// consumes, where 0 bytes means "a malformed run": one or more U+FFFD steps of
// at least one byte each, together consuming exactly the listed run length.
struct decode_step {
    uint32_t cp;
    size_t bytes;
    size_t malformed_run = 0; // bytes covered by the U+FFFD steps when bytes == 0
};

struct decode_case {
    const char *name;
    std::string text; // decoded up to its first NUL (std::string adds one)
    std::vector<decode_step> steps;
};

// Test names show the case name instead of the record's bytes.
TR_PRINT_CASE_NAME(decode_case)

const uint32_t FFFD = 0xFFFD;

const decode_case decode_cases[] = {
    {"empty", "", {{0, 1}}},
    {"ascii", "Az~", {{'A', 1}, {'z', 1}, {'~', 1}, {0, 1}}},
    {"ascii_del", "\x7f", {{0x7F, 1}, {0, 1}}},
    {"two_byte_e_acute", "\xc3\xa9", {{0xE9, 2}, {0, 1}}},
    {"two_byte_lowest", "\xc2\x80", {{0x80, 2}, {0, 1}}},
    {"two_byte_highest", "\xdf\xbf", {{0x7FF, 2}, {0, 1}}},
    {"three_byte_euro", "\xe2\x82\xac", {{0x20AC, 3}, {0, 1}}},
    {"three_byte_lowest", "\xe0\xa0\x80", {{0x800, 3}, {0, 1}}},
    {"three_byte_replacement", "\xef\xbf\xbd", {{FFFD, 3}, {0, 1}}},
    {"four_byte_emoji", "\xf0\x9f\x98\x80", {{0x1F600, 4}, {0, 1}}},
    {"four_byte_highest", "\xf4\x8f\xbf\xbf", {{0x10FFFF, 4}, {0, 1}}},
    {"mixed", "a\xc3\xa9\xe2\x82\xac", {{'a', 1}, {0xE9, 2}, {0x20AC, 3}, {0, 1}}},
    {"lone_ff", "\xff", {{FFFD, 1}, {0, 1}}},
    {"ff_between_ascii",
     "a\xff"
     "b",
     {{'a', 1}, {FFFD, 1}, {'b', 1}, {0, 1}}},
    {"lone_continuation", "\x80", {{FFFD, 1}, {0, 1}}},
    {"two_byte_lead_then_nul", "\xc3", {{FFFD, 1}, {0, 1}}},
    {"truncated_three_byte", "\xe2\x82", {{FFFD, 0, 2}, {0, 1}}},
    {"truncated_three_byte_then_ascii", "\xe2\x82Z", {{FFFD, 0, 2}, {'Z', 1}, {0, 1}}},
    {"truncated_four_byte", "\xf0\x9f\x98", {{FFFD, 0, 3}, {0, 1}}},
    {"overlong_nul", "\xc0\x80", {{FFFD, 0, 2}, {0, 1}}},
    {"overlong_slash", "\xe0\x80\xaf", {{FFFD, 0, 3}, {0, 1}}},
    {"overlong_four_byte", "\xf0\x80\x80\x80", {{FFFD, 0, 4}, {0, 1}}},
    {"surrogate_high", "\xed\xa0\x80", {{FFFD, 0, 3}, {0, 1}}},
    {"surrogate_low", "\xed\xbf\xbf", {{FFFD, 0, 3}, {0, 1}}},
    {"above_max", "\xf4\x90\x80\x80", {{FFFD, 0, 4}, {0, 1}}},
    // The bytes after the NUL would form U+00E9 if the NUL were skipped.
    {"stops_at_nul", std::string("\xc3\0\xa9", 3), {{FFFD, 1}, {0, 1}}},
    {"nul_before_valid_sequence", std::string("\0\xc3\xa9", 3), {{0, 1}}},
};

class Utf8Decode : public testing::TestWithParam<decode_case> {};

TEST_P(Utf8Decode, DecodesStepByStepUpToNul)
{
    const decode_case &c = GetParam();
    const char *s = c.text.c_str();
    size_t pos = 0;
    for (const decode_step &step : c.steps) {
        if (step.bytes != 0) {
            uint32_t cp = 0xDEADBEEF;
            size_t n = utf8_decode(s + pos, SIZE_MAX, &cp);
            EXPECT_EQ(cp, step.cp) << "at byte " << pos;
            ASSERT_EQ(n, step.bytes) << "at byte " << pos;
            pos += n;
            continue;
        }
        // A malformed run: U+FFFD steps that never skip past its end.
        size_t end = pos + step.malformed_run;
        int guard = 0;
        while (pos < end && guard++ < 8) {
            uint32_t cp = 0;
            size_t n = utf8_decode(s + pos, SIZE_MAX, &cp);
            EXPECT_EQ(cp, FFFD) << "at byte " << pos;
            ASSERT_GE(n, 1u) << "at byte " << pos;
            ASSERT_LE(pos + n, end) << "consumed past the malformed run at byte " << pos;
            pos += n;
        }
        ASSERT_EQ(pos, end);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8Decode, testing::ValuesIn(decode_cases),
                         case_name());

TEST(Utf8DecodeEdges, NullTextConsumesNothing)
{
    uint32_t cp = 0xDEADBEEF;
    EXPECT_EQ(utf8_decode(nullptr, SIZE_MAX, &cp), 0u);
    EXPECT_EQ(cp, 0u);
}

TEST(Utf8DecodeEdges, LengthLimitCutsASequenceShort)
{
    uint32_t cp = 0;
    size_t n = utf8_decode("\xe2\x82\xac", 2, &cp);
    EXPECT_EQ(cp, FFFD);
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 2u);
    EXPECT_EQ(utf8_decode("A", 1, &cp), 1u);
    EXPECT_EQ(cp, (uint32_t)'A');
}

// The text lies at the very end of a readable page, followed by a page that
// cannot be read, so any read past the NUL or past len faults.
class Utf8DecodeGuarded : public testing::Test {
  protected:
    long page = sysconf(_SC_PAGESIZE);
    char *block = nullptr;

    void SetUp() override
    {
        void *m =
            mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        block = (char *)m;
        ASSERT_EQ(mprotect(block + page, page, PROT_NONE), 0);
    }
    void TearDown() override { munmap(block, 2 * page); }

    // Copies bytes so that they end exactly at the guard page.
    const char *at_page_end(const std::string &bytes)
    {
        char *p = block + page - bytes.size();
        memcpy(p, bytes.data(), bytes.size());
        return p;
    }
};

TEST_F(Utf8DecodeGuarded, NeverReadsPastNul)
{
    uint32_t cp = 0;
    const char *s = at_page_end(std::string("\xc3\0", 2));
    EXPECT_EQ(utf8_decode(s, SIZE_MAX, &cp), 1u);
    EXPECT_EQ(cp, FFFD);
    EXPECT_EQ(utf8_decode(s + 1, SIZE_MAX, &cp), 1u);
    EXPECT_EQ(cp, 0u);

    s = at_page_end(std::string("\xf0\x9f\0", 3));
    size_t n = utf8_decode(s, SIZE_MAX, &cp);
    EXPECT_EQ(cp, FFFD);
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 2u);

    s = at_page_end(std::string("\0", 1));
    EXPECT_EQ(utf8_decode(s, SIZE_MAX, &cp), 1u);
    EXPECT_EQ(cp, 0u);
}

TEST_F(Utf8DecodeGuarded, NeverReadsPastLength)
{
    uint32_t cp = 0;
    const char *s = at_page_end("\xe2\x82");
    size_t n = utf8_decode(s, 2, &cp);
    EXPECT_EQ(cp, FFFD);
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 2u);

    s = at_page_end("\xc3\xa9");
    EXPECT_EQ(utf8_decode(s, 2, &cp), 2u);
    EXPECT_EQ(cp, 0xE9u);
}

} // namespace
