// The atlas image writer as the text-drawing target links it: a stand-in of
// our PNG module that checks what each dump is given and counts the dumps,
// and makes no image. Compressing the atlas would cost more than the rest of
// a call together, and the writer is proved on its own by the tests and the
// png_compare target.
#include "png_stand_in.h"

#include "png.h"
#include "ren_internal.h"

uint64_t atlas_dumps;
bool dump_args_ok = true;

bool png_write_rows(const char *path, const unsigned char *pixels, uint32_t width, uint32_t height,
                    uint32_t first, uint32_t end)
{
    const font_atlas *a = ren.font;
    dump_args_ok = dump_args_ok && a != nullptr && path != nullptr &&
                   std::string(path) == "./atlas.png" && pixels == a->atlas &&
                   width == a->width && height == a->height && first <= end && end <= height;
    atlas_dumps++;
    return true;
}

// No image, so no spare file beside it to remove. Defined here so that the
// real module, whose png_write_rows this file stands in for, is never linked.
void png_write_release() {}
