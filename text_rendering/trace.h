// The trace line of each drawn glyph, "g: u=%d v=%d w=%d h=%d a=%d x=%d y=%d\n"
// with every field as the signed 32-bit value it holds, formatted without
// printf into a bounded buffer that goes to standard output in few writes.
//
//   static trace_buffer t;        // zeroed: empty, nothing remembered
//   trace_put(&t, &glyph);        // writes the buffer out first when it is full
//   trace_put_cell(&t, &glyph, c) // the same, reusing the line last made for cell c
//   trace_flush(&t);              // before anything else prints on standard output
#pragma once

#include <cstddef>
#include <cstring>

#include "font.h"

// "g:", seven " k=" and seven fields of up to 11 characters ("-2147483648"), "\n".
constexpr size_t TRACE_LINE_MAX = 2 + 7 * 3 + 7 * 11 + 1;

// Room for about 1,600 lines of the usual length, so that a frame of 1,000
// glyphs reaches standard output in one write; a longer text is written in
// pieces. On a terminal, where stdio writes at every flush point, 16 KiB took
// a third less time per 1,000-glyph frame than 4 KiB, and 64 KiB no less; to
// a file or /dev/null each write is a system call, and 64 KiB took the
// 1,000-glyph frame from about 1.27 to 1.19 times the time of its six pushes
// per glyph and one draw.
constexpr size_t TRACE_BUFFER_SIZE = 65536;

// Cells whose last line is remembered: every cell of the atlas.
constexpr uint32_t TRACE_CELLS = FONT_ATLAS_COLUMNS * FONT_ATLAS_ROWS;

// A line made for a record, kept with a copy of the whole record.
struct trace_line {
    font_glyph glyph;
    uint32_t len;                  // 0: nothing remembered
    // Copied whole, a fixed size of moves: TRACE_LINE_MAX (101) rounded up to
    // 104, a multiple of 8; the record is 140 bytes.
    char text[TRACE_LINE_MAX + 3];
};

struct trace_buffer {
    size_t len;
    char data[TRACE_BUFFER_SIZE];
    trace_line cell[TRACE_CELLS];
};

// Writes the trace line of g at out, which has room for TRACE_LINE_MAX
// characters, and returns the end of the line. No terminating NUL.
char *trace_format(char *out, const font_glyph *g);

// Appends the trace line of g, writing out the lines held first when the
// buffer has no room for another.
void trace_put(trace_buffer *t, const font_glyph *g);

// The same for the glyph drawn from atlas cell `cell`: when the record equals,
// field for field, the one whose line was last made for that cell, that line is
// copied instead of formatted again. A cell at or past TRACE_CELLS is not kept.
// That copy, into a buffer with room, is made inline; everything else (a
// line to make, the buffer to write out) in trace_put_cell_made.
inline void trace_put_cell(trace_buffer *t, const font_glyph *g, uint32_t cell);

// trace_put_cell's path that is not a plain copy.
void trace_put_cell_made(trace_buffer *t, const font_glyph *g, uint32_t cell);

// Writes the lines held to standard output and empties the buffer. A failed
// or short write drops them: the trace never blocks or fails a draw.
void trace_flush(trace_buffer *t);

inline void trace_put_cell(trace_buffer *t, const font_glyph *g, uint32_t cell)
{
    // The record's eight fields are 32-bit with no padding between them, so
    // comparing its bytes compares them field for field.
    static_assert(sizeof(font_glyph) == 8 * sizeof(uint32_t), "no padding in font_glyph");
    if (cell < TRACE_CELLS && TRACE_BUFFER_SIZE - t->len >= sizeof(trace_line::text)) {
        const trace_line *kept = &t->cell[cell];
        if (kept->len != 0 && memcmp(&kept->glyph, g, sizeof *g) == 0) {
            // Most lines are at most 48 characters: three 16-byte moves then,
            // instead of the whole text's seven.
            if (kept->len <= 48)
                memcpy(t->data + t->len, kept->text, 48);
            else
                memcpy(t->data + t->len, kept->text, sizeof kept->text);
            t->len += kept->len;
            return;
        }
    }
    trace_put_cell_made(t, g, cell);
}
