// OpenType table layouts: the byte offsets of the fields the font check reads
// (and the tests craft), each from the start of its table or record, and the
// flag bits of glyph outlines, named once as OpenType's table of that name
// names them. Used by font_check.cpp and tests/font_craft.h.
#pragma once

#include <cstdint>

// The table directory: the offset table, then 16-byte table records.
enum : uint32_t { OTF_OFFSET_TABLE_NUM_TABLES = 4, OTF_OFFSET_TABLE_SIZE = 12 };
enum : uint32_t { OTF_TABLE_RECORD_OFFSET = 8, OTF_TABLE_RECORD_LENGTH = 12 };
enum : uint32_t { OTF_TABLE_RECORD_SIZE = 16 };

// Each table's size is what reading its last field needs. 'head': the font
// box (xMin, yMin, xMax, yMax) and indexToLocFormat; 'hhea': ascender,
// descender and numberOfHMetrics; 'maxp': numGlyphs.
enum : uint32_t { OTF_HEAD_X_MIN = 36, OTF_HEAD_Y_MIN = 38, OTF_HEAD_X_MAX = 40 };
enum : uint32_t { OTF_HEAD_Y_MAX = 42, OTF_HEAD_INDEX_TO_LOC_FORMAT = 50, OTF_HEAD_SIZE = 54 };
enum : uint32_t { OTF_HHEA_ASCENDER = 4, OTF_HHEA_DESCENDER = 6 };
enum : uint32_t { OTF_HHEA_NUMBER_OF_H_METRICS = 34, OTF_HHEA_SIZE = 36 };
enum : uint32_t { OTF_MAXP_NUM_GLYPHS = 4, OTF_MAXP_SIZE = 6 };

// 'cmap': the header (version, numTables), 8-byte encoding records
// (platformID, encodingID, subtableOffset), and the subtables looked up,
// each starting with its format and (for formats 0 to 6) its length.
enum : uint32_t { OTF_CMAP_NUM_TABLES = 2, OTF_CMAP_HEADER_SIZE = 4 };
enum : uint32_t { OTF_CMAP_SUBTABLE_FORMAT_SIZE = 4, OTF_CMAP_SUBTABLE_LENGTH = 2 };
enum : uint32_t { OTF_ENCODING_RECORD_PLATFORM_ID = 0, OTF_ENCODING_RECORD_ENCODING_ID = 2 };
enum : uint32_t { OTF_ENCODING_RECORD_SUBTABLE_OFFSET = 4, OTF_ENCODING_RECORD_SIZE = 8 };
// Format 0, byte encoding table: length, then glyphIdArray.
enum : uint32_t { OTF_FORMAT0_LENGTH = 2, OTF_FORMAT0_GLYPH_ID_ARRAY = 6 };
// Format 4, segment mapping to delta values: segCountX2, then after the
// header four arrays of one 16-bit entry per segment: endCode, (a reserved
// pad) startCode, idDelta, idRangeOffset.
enum : uint32_t { OTF_FORMAT4_SEG_COUNT_X2 = 6, OTF_FORMAT4_SEARCH_RANGE = 8 };
enum : uint32_t { OTF_FORMAT4_ENTRY_SELECTOR = 10, OTF_FORMAT4_RANGE_SHIFT = 12 };
enum : uint32_t { OTF_FORMAT4_HEADER_SIZE = 14 };
// Format 6, trimmed table mapping: firstCode, entryCount, glyphIdArray.
enum : uint32_t { OTF_FORMAT6_FIRST_CODE = 6, OTF_FORMAT6_ENTRY_COUNT = 8 };
enum : uint32_t { OTF_FORMAT6_GLYPH_ID_ARRAY = 10 };
// Formats 12 and 13, segmented coverage and many-to-one range mappings:
// numGroups, then 12-byte groups of startCharCode, endCharCode, startGlyphID.
enum : uint32_t { OTF_FORMAT12_NUM_GROUPS = 12, OTF_FORMAT12_GROUPS = 16 };
enum : uint32_t { OTF_GROUP_START_CHAR_CODE = 0, OTF_GROUP_END_CHAR_CODE = 4 };
enum : uint32_t { OTF_GROUP_START_GLYPH_ID = 8, OTF_GROUP_SIZE = 12 };

// Where the format 4 array holds segment seg's entry, for seg_count segments.
enum otf_format4_array : uint32_t {
    OTF_END_CODE,
    OTF_START_CODE,
    OTF_ID_DELTA,
    OTF_ID_RANGE_OFFSET
};
constexpr uint32_t otf_format4_entry(otf_format4_array array, uint32_t seg_count, uint32_t seg)
{
    return OTF_FORMAT4_HEADER_SIZE + 2 * seg_count * array + 2 * (array != OTF_END_CODE) + 2 * seg;
}

// 'glyf': the glyph header (numberOfContours, then the box xMin, yMin, xMax,
// yMax), then a simple glyph's endPtsOfContours or a composite's component
// records (flags, glyphIndex, then the arguments and the transform).
enum : uint32_t { OTF_GLYPH_X_MIN = 2, OTF_GLYPH_HEADER_SIZE = 10 };
enum : uint32_t { OTF_COMPONENT_GLYPH_INDEX = 2, OTF_COMPONENT_ARGUMENTS = 4 };

// The flags of a simple glyph's point.
constexpr unsigned char OTF_ON_CURVE_POINT = 1 << 0;
constexpr unsigned char OTF_X_SHORT_VECTOR = 1 << 1; // x is one byte, its sign in bit 4
constexpr unsigned char OTF_Y_SHORT_VECTOR = 1 << 2; // y is one byte, its sign in bit 5
constexpr unsigned char OTF_REPEAT_FLAG = 1 << 3;    // the next byte repeats the flag
// With a short vector: the byte is positive. Without: x (y) is the previous one.
constexpr unsigned char OTF_X_IS_SAME_OR_POSITIVE_X_SHORT_VECTOR = 1 << 4;
constexpr unsigned char OTF_Y_IS_SAME_OR_POSITIVE_Y_SHORT_VECTOR = 1 << 5;

// The flags of a composite glyph's component record.
constexpr uint32_t OTF_ARG_1_AND_2_ARE_WORDS = 1 << 0; // else bytes
constexpr uint32_t OTF_ARGS_ARE_XY_VALUES = 1 << 1;    // else point numbers
constexpr uint32_t OTF_WE_HAVE_A_SCALE = 1 << 3;
constexpr uint32_t OTF_MORE_COMPONENTS = 1 << 5;
constexpr uint32_t OTF_WE_HAVE_AN_X_AND_Y_SCALE = 1 << 6;
constexpr uint32_t OTF_WE_HAVE_A_TWO_BY_TWO = 1 << 7;
