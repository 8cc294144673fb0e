// Demo: opens the window "test render" and draws "ciao mamma" in the box
// (0, 0, 100, 100) at its lower-left corner, redrawing on expose and resize.
#include <SDL2/SDL.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "ren.h"

// SDL turns SIGINT and SIGTERM into a quit event with handlers it installs
// with its event subsystem. Ours wrap them: installed without SA_RESTART, they cut
// short a write blocked on a standard output nobody reads (a full pipe), and
// they point standard output at /dev/null, so that no later write (the rest
// of the frame, the flush at exit) blocks again; then SDL's handler queues the
// quit event as before.
struct wrapped_signal {
    int sig;
    struct sigaction sdl;
};
static wrapped_signal wrapped[] = {{SIGINT, {}}, {SIGTERM, {}}};
static struct sigaction quit_action;
static int null_fd = -1;

static void on_quit_signal(int sig)
{
    int saved_errno = errno;
    dup2(null_fd, STDOUT_FILENO);
    for (wrapped_signal &w : wrapped)
        if (w.sig == sig) {
            w.sdl.sa_handler(sig);
            // SDL's handler puts itself back, with call restarting: replace it again.
            sigaction(sig, &quit_action, nullptr);
        }
    errno = saved_errno;
}

// Wraps the handlers SDL installed; a signal SDL left alone (ignored by the
// parent, or SDL told not to) keeps its disposition.
static void wrap_quit_signals()
{
    null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd == -1)
        return;
    quit_action.sa_handler = on_quit_signal;
    sigemptyset(&quit_action.sa_mask);
    quit_action.sa_flags = 0; // no SA_RESTART: a blocked write returns
    for (wrapped_signal &w : wrapped) {
        if (sigaction(w.sig, nullptr, &w.sdl) != 0 || (w.sdl.sa_flags & SA_SIGINFO) != 0 ||
            w.sdl.sa_handler == SIG_DFL || w.sdl.sa_handler == SIG_IGN)
            continue;
        sigaction(w.sig, &quit_action, nullptr);
    }
}

static void draw_frame(SDL_Window *win)
{
    ren_render_text("ciao mamma", 0, 0, 100, 100, 12);
    SDL_GL_SwapWindow(win);
}

// A closed standard descriptor would be taken by the next file opened (the
// X connection, say), and the trace written into it: give each one /dev/null.
static void open_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null != -1 && null != fd) {
                dup2(null, fd);
                close(null);
            }
        }
}

int main()
{
    open_standard_descriptors();
    // A file size limit below atlas.png's size makes its write fail (EFBIG),
    // which the atlas takes as it takes a full disk, instead of ending the demo.
    signal(SIGXFSZ, SIG_IGN);
    // Each frame's trace leaves in one write(2) (the renderer writes a
    // string's lines at once), which a pipe takes whole or not at all: lines
    // and frames already written stay whole.
    setvbuf(stdout, nullptr, _IONBF, 0);

    // SDL's quit handlers come with its event subsystem, started first so
    // that they are wrapped before anything can block; a signal that came
    // in between is already a quit request by then.
    if (SDL_Init(SDL_INIT_EVENTS) == 0) {
        wrap_quit_signals();
        if (SDL_QuitRequested() && null_fd != -1)
            dup2(null_fd, STDOUT_FILENO);
    }
    SDL_Window *win =
        SDL_CreateWindow("test render", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 500, 500,
                         SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE);
    if (win == nullptr)
        fprintf(stderr, "demo: SDL_CreateWindow failed: %s\n", SDL_GetError());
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
