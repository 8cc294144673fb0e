// Writing the atlas image: the bytes are stb_image_write's own PNG, the file
// is replaced by a rename so that a failed write (here a file size limit, as
// on a full disk) leaves the previous image whole, and the temporary file
// beside it neither follows nor survives anything.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <set>
#include <cstring>
#include <stb_image.h>
#include <stb_image_write.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "font.h"
#include "support.h"

namespace {

class FontDump : public testing::Test {
  protected:
    std::string dir = make_temp_dir();
    std::string png = dir + "/atlas.png";
    font_atlas *atlas = font_init();

    void SetUp() override
    {
        ASSERT_EQ(font_load(atlas, (run_dir + "/" + font_file).c_str(), FONT_PIXEL_HEIGHT), 0);
    }

    void TearDown() override
    {
        font_free(atlas);
        remove_tree(dir);
    }

    // What stb_image_write itself writes for the atlas, with its defaults.
    std::string expected_png()
    {
        std::string path = dir + "/reference.png";
        EXPECT_NE(stbi_write_png(path.c_str(), (int)atlas->width, (int)atlas->height, 1,
                                 atlas->atlas, (int)atlas->width),
                  0);
        std::string bytes = read_text(path);
        unlink(path.c_str());
        return bytes;
    }

    // A glyph outside the preload changes the atlas, and so its image.
    void add_glyph(uint32_t code)
    {
        int32_t updated = 0;
        ASSERT_NE(font_get_glyph_texture(atlas, code, &updated), nullptr);
        ASSERT_EQ(updated, 1);
    }
};

using FontDumpDeathTest = FontDump;

// Equal file contents, reported by size and first difference, not in full.
testing::AssertionResult same_bytes(const std::string &got, const std::string &want)
{
    if (got == want)
        return testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        at++;
    return testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                       << " were expected, first difference at byte " << at;
}

mode_t mode_of(const std::string &path)
{
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The image read back has the atlas's size and pixels.
void expect_png_is_atlas(const font_atlas *a, const std::string &path)
{
    int w = 0, h = 0, channels = 0;
    unsigned char *png = stbi_load(path.c_str(), &w, &h, &channels, 0);
    ASSERT_NE(png, nullptr) << stbi_failure_reason();
    EXPECT_EQ(channels, 1);
    EXPECT_EQ((uint32_t)w, a->width);
    EXPECT_EQ((uint32_t)h, a->height);
    if (channels == 1 && (uint32_t)w == a->width && (uint32_t)h == a->height) {
        EXPECT_EQ(memcmp(png, a->atlas, (size_t)w * h), 0) << "PNG pixels differ from the atlas";
    }
    stbi_image_free(png);
}

TEST_F(FontDump, PngIsTheAtlasAndIsReplaced)
{
    font_dump(atlas, png.c_str());
    expect_png_is_atlas(atlas, png);

    ASSERT_NE(font_get_glyph_texture(atlas, 0xE9, nullptr), nullptr);
    font_dump(atlas, png.c_str());
    expect_png_is_atlas(atlas, png);
}

TEST_F(FontDump, WritesTheWritersBytesWithTheModeOfANewFile)
{
    write_text(png, "an older file");
    ASSERT_EQ(chmod(png.c_str(), 0600), 0);
    for (mode_t mask : {022, 027, 002}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        mode_t old = umask(mask);
        font_dump(atlas, png.c_str());
        umask(old);
        EXPECT_TRUE(same_bytes(read_text(png), expected_png()));
        EXPECT_EQ(mode_of(png), 0666 & ~mask);
        EXPECT_EQ(dir_entries(dir), std::set<std::string>{"atlas.png"});
        add_glyph(0xE9 + mask); // the next round writes a different image
    }
}

// The write fails part-way in a child limited to half the image's size, with
// SIGXFSZ ignored so the write reports EFBIG instead of ending the process.
TEST_F(FontDumpDeathTest, FailedWriteLeavesThePreviousImageWhole)
{
    font_dump(atlas, png.c_str());
    const std::string previous = read_text(png);
    ASSERT_GT(previous.size(), 1000u);
    add_glyph(0xE9);
    ASSERT_FALSE(same_bytes(expected_png(), previous));
    int reader = open(png.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    const rlimit limit = {previous.size() / 2, previous.size() / 2};

    EXPECT_EXIT(
        {
            signal(SIGXFSZ, SIG_IGN);
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(2);
            font_dump(atlas, png.c_str());
            _exit(0);
        },
        testing::ExitedWithCode(0), "^$"); // and silent
    EXPECT_TRUE(same_bytes(read_text(png), previous));
    EXPECT_EQ(dir_entries(dir), std::set<std::string>{"atlas.png"}); // no temporary left

    // Without the limit the new image replaces the old one, while a reader
    // that had the old one open still reads it whole.
    font_dump(atlas, png.c_str());
    EXPECT_TRUE(same_bytes(read_text(png), expected_png()));
    std::string held(previous.size() + 1, '\0');
    EXPECT_EQ(pread(reader, held.data(), held.size(), 0), (ssize_t)previous.size());
    held.resize(previous.size());
    EXPECT_TRUE(same_bytes(held, previous));
    close(reader);
}

// A link waiting at the first temporary name font_dump tries is skipped, not
// followed: the file it points to keeps its bytes.
TEST_F(FontDump, TakenTemporaryNameIsNeitherFollowedNorRemoved)
{
    std::string outside = make_temp_dir();
    std::string victim = outside + "/victim";
    write_text(victim, "keep me");
    std::string taken = png + "." + std::to_string(getpid()) + ".0.tmp";
    ASSERT_EQ(symlink(victim.c_str(), taken.c_str()), 0);

    font_dump(atlas, png.c_str());
    EXPECT_EQ(read_text(victim), "keep me");
    struct stat st = {};
    ASSERT_EQ(lstat(taken.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(same_bytes(read_text(png), expected_png()));
    EXPECT_EQ(dir_entries(dir), (std::set<std::string>{"atlas.png", taken.substr(dir.size() + 1)}));
    remove_tree(outside);
}

// A path that cannot take the image (its directory is gone) is ignored.
TEST_F(FontDump, UnwritablePathIsIgnored)
{
    std::string gone = dir + "/missing/atlas.png";
    font_dump(atlas, gone.c_str());
    EXPECT_EQ(dir_entries(dir), std::set<std::string>{});
}

} // namespace
