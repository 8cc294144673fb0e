// The test window for the tests and the benchmarks: a 500 x 500 resizable
// OpenGL window titled "test render", as the demo makes it. SDL only, and no
// GoogleTest, so the benchmarks can use it too.
#pragma once

#include <SDL2/SDL.h>

// Null (SDL_GetError says why) when SDL cannot make it.
inline SDL_Window *open_window(int w = 500, int h = 500)
{
    return SDL_CreateWindow("test render", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h,
                            SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE);
}
