// The same program in C, with the renderer's five calls only: opens a window,
// draws one line of text at its lower-left corner and ends by itself (status
// 0 when every call succeeded). It says which version of the renderer it was
// built against. Run it where hello runs; it also writes ./atlas.png there
// and prints a trace line per glyph.
#include <SDL2/SDL.h>
#include <stdio.h>
#include <text_rendering/ren.h>

int main(void)
{
    const int width = 320, height = 80;
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "hello_c: SDL_Init failed: %s\n", SDL_GetError());
        return 1;
    }
    SDL_Window *win = SDL_CreateWindow("hello_c", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                       width, height, SDL_WINDOW_OPENGL);
    if (win == NULL) {
        fprintf(stderr, "hello_c: SDL_CreateWindow failed: %s\n", SDL_GetError());
        SDL_Quit();
        return 1;
    }
    int status = 1;
    if (ren_init(win) != 0) {
        fprintf(stderr, "hello_c: ren_init failed: %s\n", ren_strerror());
    } else if (ren_update_viewport(width, height) != 0 ||
               ren_render_text("hello, world", 0, 0, width, 40, 0) != 0) {
        fprintf(stderr, "hello_c: drawing failed: %s\n", ren_strerror());
    } else {
        SDL_GL_SwapWindow(win);
        printf("hello_c: drawn with text_rendering %d.%d.%d\n", TEXT_RENDERING_VERSION_MAJOR,
               TEXT_RENDERING_VERSION_MINOR, TEXT_RENDERING_VERSION_PATCH);
        status = 0;
    }
    ren_free();
    SDL_DestroyWindow(win);
    SDL_Quit();
    return status;
}
