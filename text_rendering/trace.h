// The trace line of each drawn glyph, "g: u=%d v=%d w=%d h=%d a=%d x=%d y=%d\n"
// with every field as the signed 32-bit value it holds, formatted without
// printf into a bounded buffer that goes to standard output in few writes.
//
//   trace_buffer t = {};
//   trace_put(&t, &glyph);  // writes the buffer out first when it is full
//   trace_flush(&t);        // before anything else prints on standard output
#pragma once

#include <cstddef>

#include "font.h"

// "g:", seven " k=" and seven fields of up to 11 characters ("-2147483648"), "\n".
constexpr size_t TRACE_LINE_MAX = 2 + 7 * 3 + 7 * 11 + 1;

// Room for about 100 lines of the usual length; a longer text is written in pieces.
constexpr size_t TRACE_BUFFER_SIZE = 4096;

struct trace_buffer {
    size_t len;
    char data[TRACE_BUFFER_SIZE];
};

// Writes the trace line of g at out, which has room for TRACE_LINE_MAX
// characters, and returns the end of the line. No terminating NUL.
char *trace_format(char *out, const font_glyph *g);

// Appends the trace line of g, writing out the lines held first when the
// buffer has no room for another.
void trace_put(trace_buffer *t, const font_glyph *g);

// Writes the lines held to standard output and empties the buffer. A failed
// or short write drops them: the trace never blocks or fails a draw.
void trace_flush(trace_buffer *t);
