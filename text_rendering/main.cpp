// Demo: opens the window "test render" and draws "ciao mamma" in the box
// (0, 0, 100, 100) at its lower-left corner, redrawing on expose and resize.
#include <SDL2/SDL.h>
#include <cstdio>

#include "ren.h"

static void draw_frame(SDL_Window *win)
{
    ren_render_text("ciao mamma", 0, 0, 100, 100, 12);
    SDL_GL_SwapWindow(win);
}

int main()
{
    SDL_Window *win =
        SDL_CreateWindow("test render", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 500, 500,
                         SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE);
    if (ren_init(win) != 0) {
        printf("renderer init error: %s\n", ren_strerror());
        return 1;
    }
    draw_frame(win);

    int status = 0;
    SDL_Event e;
    for (;;) {
        if (SDL_WaitEvent(&e) == 0) {
            // Nothing was delivered: shut down in order rather than act on a stale event.
            fprintf(stderr, "SDL_WaitEvent failed: %s\n", SDL_GetError());
            status = 1;
            break;
        }
        if (e.type == SDL_QUIT)
            break;
        if (e.type != SDL_WINDOWEVENT)
            continue;
        switch (e.window.event) {
        case SDL_WINDOWEVENT_EXPOSED:
            draw_frame(win);
            break;
        case SDL_WINDOWEVENT_RESIZED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            ren_update_viewport(e.window.data1, e.window.data2);
            draw_frame(win);
            break;
        default:
            break;
        }
    }
    ren_free();
    SDL_DestroyWindow(win);
    SDL_Quit();
    return status;
}
