// font_glyph_slot: the slot the atlas gives for a record it handed out is the
// one whose cell the record's u and v name, for hits and misses, across slot
// reuse and rows of the atlas; the renderer finds a glyph's cell this way.

#include <gtest/gtest.h>

#include <set>

#include "font.h"
#include "font_expect.h"

namespace {

const bool fresh_state = fresh_font_state();

TEST(FontGlyphSlot, NamesTheCellOfEveryRecordHandedOut)
{
    font_atlas *a = font_init();
    ASSERT_EQ(font_load(a, font_path.c_str(), FONT_PIXEL_HEIGHT), 0);
    // Far more new codes than marks stand at once, so slots are reused; each
    // new code is followed by a hit on a preloaded one.
    std::set<uint32_t> rows;
    for (uint32_t code = 0xA0; code <= 0x57F; code++) {
        for (uint32_t fetch : {code, (uint32_t)'A' + code % 26}) {
            const font_glyph *g = font_get_glyph_texture(a, fetch, nullptr);
            ASSERT_NE(g, nullptr) << "code " << fetch;
            uint32_t slot = font_glyph_slot(g);
            ASSERT_LT(slot, FONT_ATLAS_COLUMNS * FONT_ATLAS_ROWS) << "code " << fetch;
            font_cell_pos cell = font_slot_cell(a, slot);
            ASSERT_EQ(cell.u, g->u) << "code " << fetch << " slot " << slot;
            ASSERT_EQ(cell.v, g->v) << "code " << fetch << " slot " << slot;
            rows.insert(slot / FONT_ATLAS_COLUMNS);
        }
    }
    // Slots of more than one row were met, so a slot that lost its row shows.
    EXPECT_GT(rows.size(), 1u);
    font_free(a);
}

} // namespace
