// The atlas image writer's compressor, made from its last stream (the
// rejoin): internal to the library, called by deflate.cpp; not installed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "deflate_scan.h"
#include "deflate_span.h"

// Makes the scan s (its tables made, every slot empty, its stops going to
// s.stops from 0) of data that differs from the data of the last stream old
// only in the count spans (in order, apart, at least one): the kept bits up to the last
// stop clear of the first span are put in s's writer, the buckets remade
// there, and the rest made by following the last scan (invariant 6), up to
// the last literals. Returns that stop's index: s's stops follow the kept
// ones from there.
uint32_t deflate_rejoin(deflate_scan::scan &s, const deflate_scan::last_stream &old,
                        const deflate_span *span, size_t count);
