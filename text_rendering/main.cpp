// Demo: opens the window "test render" and draws "ciao mamma" in the box
// (0, 0, 100, 100) at its lower-left corner, redrawing on expose and resize.
#include <SDL2/SDL.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "ren.h"

// Xlib last: its macros (None, Bool, Status, ...) would clash with names above.
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>

// Quit signals: SIGINT, SIGTERM and SIGHUP (a closed terminal) end the demo
// in order, as closing the window does. Their handlers are set first thing
// in main, before SDL, which then leaves them alone (it puts its own on
// SIGINT and SIGTERM only while they have their default action). The handler
// flags the quit for the event loop and writes a byte to wake_pipe, which
// wakes the loop's wait whether the signal comes before or during it. It also
// points standard output at /dev/null: installed without SA_RESTART, it cuts
// short a write blocked on a standard output nobody reads (a full pipe), and
// no later write (the rest of the frame, the flush at exit) blocks again.
static const int quit_signals[] = {SIGINT, SIGTERM, SIGHUP};
static volatile sig_atomic_t quit_signal = 0;
static int null_fd = -1;
static int wake_pipe[2] = {-1, -1};

static void on_quit_signal(int sig)
{
    int saved_errno = errno;
    quit_signal = sig;
    if (null_fd != -1)
        dup2(null_fd, STDOUT_FILENO);
    if (wake_pipe[1] != -1) {
        // Non-blocking: a pipe already full holds a wake-up anyway.
        ssize_t written = write(wake_pipe[1], "", 1);
        (void)written;
    }
    errno = saved_errno;
}

// A quit signal the parent left ignored (nohup, a background job) stays
// ignored. One it left blocked is unblocked once its handler is set, so that
// a signal sent before main, held pending since, ends the demo in order too.
static void set_quit_handlers()
{
    struct sigaction quit = {};
    quit.sa_handler = on_quit_signal;
    sigemptyset(&quit.sa_mask);
    quit.sa_flags = 0; // no SA_RESTART: a blocked write returns
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : quit_signals) {
        struct sigaction given;
        if (sigaction(sig, nullptr, &given) != 0 || given.sa_handler == SIG_IGN)
            continue;
        if (sigaction(sig, &quit, nullptr) == 0)
            sigaddset(&handled, sig);
    }
    sigprocmask(SIG_UNBLOCK, &handled, nullptr);
}

// The handler's /dev/null and wake pipe, opened once descriptors 0 to 2 are
// taken; a quit that came before them sends standard output to /dev/null here.
static void open_quit_outputs()
{
    null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        wake_pipe[0] = fds[0];
        wake_pipe[1] = fds[1];
    }
    if (quit_signal != 0 && null_fd != -1)
        dup2(null_fd, STDOUT_FILENO);
}

static void draw_frame(SDL_Window *win)
{
    ren_render_text("ciao mamma", 0, 0, 100, 100, 12);
    SDL_GL_SwapWindow(win);
}

// The window's X display, or null when SDL's video driver is not x11.
static Display *x_display(SDL_Window *win)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (win == nullptr || !SDL_GetWindowWMInfo(win, &info) || info.subsystem != SDL_SYSWM_X11)
        return nullptr;
    return info.info.x11.display;
}

// X protocol errors while the window and its GL context are made. Xlib's
// own handler would end the process at the first one (a GL library that
// cannot make a context over this connection: an indirect or a zink one),
// before start-up can say that the context failed; this one keeps the first
// error for the report and lets start-up go on to that failure. SDL puts
// its own handler in place around the context it makes, and ours back after.
struct x_error_record {
    int count;
    Display *display;
    unsigned char error_code, request_code, minor_code;
};
static x_error_record x_errors;
static XErrorHandler previous_x_handler;

static int on_x_error(Display *dpy, XErrorEvent *e)
{
    if (x_errors.count == 0)
        x_errors = {0, dpy, e->error_code, e->request_code, e->minor_code};
    x_errors.count++;
    return 0;
}

// The request's name as Xlib's own report gives it ("X_GLXCreateContext"),
// its codes when the error database does not name it. Asks the server for
// the extension that owns an extension request's major code.
static void x_request_name(Display *dpy, unsigned char major, unsigned char minor, char *name,
                           size_t size)
{
    char key[128];
    snprintf(key, sizeof key, "%u", (unsigned)major);
    snprintf(name, size, "request %u.%u", (unsigned)major, (unsigned)minor);
    if (major >= 128) {
        int count = 0;
        char **extensions = XListExtensions(dpy, &count);
        for (int i = 0; i < count; i++) {
            int opcode, event, error;
            if (XQueryExtension(dpy, extensions[i], &opcode, &event, &error) && opcode == major) {
                snprintf(key, sizeof key, "%s.%u", extensions[i], (unsigned)minor);
                break;
            }
        }
        if (extensions != nullptr)
            XFreeExtensionList(extensions);
    }
    char found[128];
    XGetErrorDatabaseText(dpy, "XRequest", key, "", found, sizeof found);
    if (found[0] != 0)
        snprintf(name, size, "%s", found);
}

// Says on standard error which X error came while SDL did `what`, once the
// requests made so far have been answered; then forgets it. True when one came.
static bool report_x_errors(SDL_Window *win, const char *what)
{
    Display *dpy = x_display(win);
    if (dpy != nullptr)
        XSync(dpy, False);
    if (x_errors.count == 0)
        return false;
    char text[256] = "", request[160];
    snprintf(request, sizeof request, "request %u.%u", (unsigned)x_errors.request_code,
             (unsigned)x_errors.minor_code);
    // The error's display is known to be open only as the window's.
    if (dpy != nullptr && dpy == x_errors.display) {
        XGetErrorText(dpy, x_errors.error_code, text, sizeof text);
        x_request_name(dpy, x_errors.request_code, x_errors.minor_code, request, sizeof request);
    } else {
        snprintf(text, sizeof text, "error code %u", (unsigned)x_errors.error_code);
    }
    fprintf(stderr, "demo: X error during %s: %s in %s", what, text, request);
    if (x_errors.count > 1)
        fprintf(stderr, " (and %d more)", x_errors.count - 1);
    fputc('\n', stderr);
    x_errors = {};
    return true;
}

// Whether the server holds the X window SDL made for win. SDL goes on after
// X errors while it makes one (a visual of another screen), and its GL
// context would then be made from attributes it never got.
static bool x_window_exists(SDL_Window *win)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(win, &info) || info.subsystem != SDL_SYSWM_X11)
        return true;
    XWindowAttributes attributes;
    bool exists = XGetWindowAttributes(info.info.x11.display, info.info.x11.window, &attributes);
    x_errors = {};
    return exists;
}

// When SDL runs neither its x11 nor its wayland driver, or none, says what
// kept it from a display: the display variables are read for this message
// only (Xlib reads DISPLAY itself to open its display).
static void report_missing_display(SDL_Window *win)
{
    const char *driver = SDL_GetCurrentVideoDriver();
    if (win != nullptr && driver != nullptr &&
        (strcmp(driver, "x11") == 0 || strcmp(driver, "wayland") == 0))
        return;
    const char *x = XDisplayName(nullptr);
    const char *wayland = getenv("WAYLAND_DISPLAY");
    if (x == nullptr || x[0] == 0) {
        if (wayland == nullptr || wayland[0] == 0)
            fprintf(stderr, "demo: no display: DISPLAY and WAYLAND_DISPLAY are unset\n");
        else
            fprintf(stderr,
                    "demo: no display: DISPLAY is unset and SDL did not use the Wayland "
                    "display %s\n",
                    wayland);
        return;
    }
    Display *dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr)
        fprintf(stderr, "demo: cannot open display %s\n", x);
    else
        XCloseDisplay(dpy);
}

// Waits until the X connection has something to read or a quit signal has
// come, without a time-out: the signal handler's byte in wake_pipe ends the
// wait whether it comes before or during it. Events Xlib has already read
// off the connection (while answering a request, during the swap) wait in
// its queue, where poll would not see them: those end the wait at once.
// Returns false when the wait itself failed.
static bool wait_for_input(Display *dpy)
{
    if (XEventsQueued(dpy, QueuedAfterFlush) > 0)
        return true;
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) {
        fprintf(stderr, "demo: poll failed: %s\n", strerror(errno));
        return false;
    }
    char drained[64];
    while (read(wake_pipe[0], drained, sizeof drained) > 0) {
    }
    return true;
}

// The next event, once there is one, a quit signal as SDL_QUIT; false when
// waiting failed. On X the wait is wait_for_input; elsewhere, or without the
// pipe, SDL's own, never longer than half a second, so that a signal that
// came just before that wait is still seen.
static bool next_event(Display *dpy, SDL_Event *e)
{
    for (;;) {
        if (quit_signal != 0) {
            e->type = SDL_QUIT;
            return true;
        }
        if (SDL_PollEvent(e))
            return true;
        if (dpy != nullptr && wake_pipe[0] != -1) {
            if (!wait_for_input(dpy))
                return false;
        } else if (SDL_WaitEventTimeout(e, 500)) {
            return true;
        }
    }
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

// Makes the window and starts the renderer in it; *init is what ren_init
// returned. X errors while the window and its context are made are reported,
// not fatal; from the first frame on, Xlib's handler is back.
static SDL_Window *start_demo(int *init)
{
    previous_x_handler = XSetErrorHandler(on_x_error);
    SDL_Window *win =
        SDL_CreateWindow("test render", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 500, 500,
                         SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE);
    if (win == nullptr)
        fprintf(stderr, "demo: SDL_CreateWindow failed: %s\n", SDL_GetError());
    if (report_x_errors(win, "SDL_CreateWindow") && win != nullptr && !x_window_exists(win)) {
        // Not destroyed: SDL would wait for the missing window's unmapping.
        fprintf(stderr, "demo: SDL_CreateWindow made no X window\n");
        win = nullptr;
    }
    report_missing_display(win);
    *init = ren_init(win);
    report_x_errors(win, "ren_init");
    XSetErrorHandler(previous_x_handler);
    return win;
}

static void handle_window_event(SDL_Window *win, const SDL_WindowEvent &w)
{
    switch (w.event) {
    case SDL_WINDOWEVENT_EXPOSED:
        draw_frame(win);
        break;
    case SDL_WINDOWEVENT_RESIZED:
    case SDL_WINDOWEVENT_SIZE_CHANGED:
        ren_update_viewport(w.data1, w.data2);
        draw_frame(win);
        break;
    default:
        break;
    }
}

// Draws on expose and resize until a quit; returns the exit status.
static int run_event_loop(SDL_Window *win)
{
    Display *dpy = x_display(win);
    SDL_Event e;
    for (;;) {
        // Nothing delivered: shut down in order rather than act on a stale event.
        if (!next_event(dpy, &e))
            return 1;
        if (e.type == SDL_QUIT)
            return 0;
        if (e.type == SDL_WINDOWEVENT)
            handle_window_event(win, e.window);
    }
}

int main()
{
    set_quit_handlers();
    open_standard_descriptors();
    open_quit_outputs();
    // A file size limit below atlas.png's size makes its write fail (EFBIG),
    // which the atlas takes as it takes a full disk, instead of ending the demo.
    signal(SIGXFSZ, SIG_IGN);
    // Each frame's trace leaves in one write(2) (the renderer writes a
    // string's lines at once), which a pipe takes whole or not at all: lines
    // and frames already written stay whole.
    setvbuf(stdout, nullptr, _IONBF, 0);

    int init = 0;
    SDL_Window *win = start_demo(&init);
    if (init != 0) {
        printf("renderer init error: %s\n", ren_strerror());
        return 1;
    }
    draw_frame(win);
    int status = run_event_loop(win);
    ren_free();
    SDL_DestroyWindow(win);
    SDL_Quit();
    return status;
}
