// A program of one's own that draws with the renderer: opens a window, draws
// one line of text at its lower-left corner, counts the light pixels that came
// out in the box, and ends by itself (status 0 when the text showed).
//
// Run it in a directory holding the renderer's three run-time files:
// monospace.ttf, font_vertshader.glsl and font_fragshader.glsl. It writes
// ./atlas.png there and prints a trace line per glyph on standard output.
// It reads the pixels back with GL itself, so it links GL of its own.
#include <GL/gl.h>
#include <SDL2/SDL.h>
#include <cstdio>
#include <text_rendering/ren.h>

int main()
{
    const int width = 320, height = 80, box_h = 40;
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "hello: SDL_Init failed: %s\n", SDL_GetError());
        return 1;
    }
    SDL_Window *win = SDL_CreateWindow("hello", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                       width, height, SDL_WINDOW_OPENGL);
    if (win == nullptr) {
        fprintf(stderr, "hello: SDL_CreateWindow failed: %s\n", SDL_GetError());
        SDL_Quit();
        return 1;
    }
    int status = 1;
    if (ren_init(win) != 0) {
        fprintf(stderr, "hello: ren_init failed: %s\n", ren_strerror());
    } else if (ren_render_text("hello, world", 0, 0, width, box_h, 0) != 0) {
        fprintf(stderr, "hello: ren_render_text failed: %s\n", ren_strerror());
    } else {
        // The frame is read back before the swap, from the buffer drawn into.
        static unsigned char pixels[width * box_h * 4];
        glReadPixels(0, 0, width, box_h, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
        int light = 0;
        for (int i = 0; i < width * box_h; i++)
            light += pixels[4 * i] > 200;
        SDL_GL_SwapWindow(win);
        printf("hello: %d light pixels in the box\n", light);
        status = light > 0 ? 0 : 1;
    }
    ren_free();
    SDL_DestroyWindow(win);
    SDL_Quit();
    return status;
}
