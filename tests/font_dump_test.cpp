// Writing the atlas image (font_dump): the file at the path is stb_image_write's
// own PNG of the atlas, written again after each new glyph; a write that cannot
// be made is ignored, silently; font_free removes the spare file kept beside
// it. How the file is replaced is atomic_file_test.cpp's.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <stb_image.h>
#include <stb_image_write.h>
#include <string>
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
};

using FontDumpDeathTest = FontDump;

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

// After the preload and after a new glyph, the file is libstb's bytes of the
// atlas as it then is, and reads back as its pixels.
TEST_F(FontDump, PngIsTheAtlasAndIsReplaced)
{
    for (uint32_t code : {0u, 0xE9u, 0xEAu}) {
        SCOPED_TRACE("after glyph " + std::to_string(code));
        if (code != 0) {
            int32_t updated = 0;
            ASSERT_NE(font_get_glyph_texture(atlas, code, &updated), nullptr);
            ASSERT_EQ(updated, 1);
        }
        font_dump(atlas, png.c_str());
        EXPECT_TRUE(read_text(png) == expected_png());
        expect_png_is_atlas(atlas, png);
    }
    // The spare kept beside the image since the second write goes with the atlas.
    EXPECT_EQ(dir_entries(dir).size(), 2u);
    font_free(atlas);
    atlas = nullptr;
    EXPECT_EQ(dir_entries(dir), std::set<std::string>{"atlas.png"});
}

// A path that cannot take the image (its directory is gone) is ignored, and
// nothing is printed.
TEST_F(FontDumpDeathTest, UnwritablePathIsIgnoredSilently)
{
    std::string gone = dir + "/missing/atlas.png";
    EXPECT_EXIT(
        {
            font_dump(atlas, gone.c_str());
            _exit(0);
        },
        testing::ExitedWithCode(0), "^$");
    font_dump(atlas, gone.c_str());
    EXPECT_EQ(dir_entries(dir), std::set<std::string>{});
}

} // namespace
