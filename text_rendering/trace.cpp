#include "trace.h"

#include <charconv>
#include <cstdio>
#include <cstring>

// Appends a field's label (" u=", 3 characters) and its value as a signed
// 32-bit decimal.
static char *field(char *out, const char (&label)[4], uint32_t value)
{
    memcpy(out, label, 3);
    out += 3;
    // Glyph fields are mostly one or two digits: those without the general path.
    if (value < 10) {
        out[0] = (char)('0' + value);
        return out + 1;
    }
    if (value < 100) {
        out[0] = (char)('0' + value / 10);
        out[1] = (char)('0' + value % 10);
        return out + 2;
    }
    return std::to_chars(out, out + 11, (int32_t)value).ptr;
}

char *trace_format(char *out, const font_glyph *g)
{
    out[0] = 'g';
    out[1] = ':';
    out = field(out + 2, " u=", g->u);
    out = field(out, " v=", g->v);
    out = field(out, " w=", g->w);
    out = field(out, " h=", g->h);
    out = field(out, " a=", g->a);
    out = field(out, " x=", g->x);
    out = field(out, " y=", g->y);
    *out++ = '\n';
    return out;
}

static bool same_record(const font_glyph *a, const font_glyph *b)
{
    return a->codepoint == b->codepoint && a->u == b->u && a->v == b->v && a->w == b->w &&
           a->h == b->h && a->a == b->a && a->x == b->x && a->y == b->y;
}

// Room for one more line, copied whole from a remembered one.
static void make_room(trace_buffer *t)
{
    if (TRACE_BUFFER_SIZE - t->len < sizeof(trace_line::text))
        trace_flush(t);
}

void trace_put(trace_buffer *t, const font_glyph *g)
{
    make_room(t);
    t->len = (size_t)(trace_format(t->data + t->len, g) - t->data);
}

void trace_put_cell_made(trace_buffer *t, const font_glyph *g, uint32_t cell)
{
    if (cell >= TRACE_CELLS)
        return trace_put(t, g);
    make_room(t);
    trace_line *kept = &t->cell[cell];
    if (kept->len == 0 || !same_record(&kept->glyph, g)) {
        kept->glyph = *g;
        kept->len = (uint32_t)(trace_format(kept->text, g) - kept->text);
    }
    memcpy(t->data + t->len, kept->text, sizeof kept->text);
    t->len += kept->len;
}

void trace_flush(trace_buffer *t)
{
    if (t->len != 0) {
        // The stream keeps its error indicator for the program to see; the
        // lines are not retried.
        size_t written = fwrite(t->data, 1, t->len, stdout);
        (void)written;
    }
    t->len = 0;
}
