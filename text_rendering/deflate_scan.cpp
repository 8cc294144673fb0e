// The atlas image writer's compressor, its scan (deflate_scan.h): the tables
// every stream's scan runs on, one set, kept as memory from one stream to
// the next (each stream clears the slots and fills the rows it reads).
#include "deflate_scan.h"

deflate_scan::scan_tables deflate_scan::state;
