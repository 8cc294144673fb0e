// A span of bytes, from begin to before end: how the atlas image writer
// tells its compressor which bytes changed (deflate.h), and how the
// compressor's rejoin reads them (deflate_rejoin.h). Internal; not installed.
#pragma once

#include <cstddef>

struct deflate_span {
    size_t begin, end;
};
