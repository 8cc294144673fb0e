// What the stand-in atlas writer saw: the dumps since the count was cleared,
// and whether every one was given the renderer's atlas and "./atlas.png".
#pragma once

#include <cstdint>
#include <string>

extern uint64_t atlas_dumps;
extern bool dump_args_ok;
