// Arbitrary bytes, as a NUL-terminated string, through ren_render_text with a
// real GL context (run it under Xvfb). Each call must push six vertices per
// codepoint, upload them all, print one trace line per glyph and raise no GL
// error.
#include <GL/glew.h>
#include <SDL2/SDL.h>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_util.h"
#include "png_stand_in.h"
#include "ren_internal.h"
#include "util.h"

// Longer strings only slow each run down; the layout has no length limit to find.
static constexpr size_t max_text = 4096;

// The directory holding the run-time files, where the renderer reads them
// and writes "./atlas.png". The process works there only while the renderer
// runs: libFuzzer resolves the corpus and artifact paths against the
// directory it was started in.
static int run_dir_fd = -1, start_dir_fd = -1;

static void enter_run_dir()
{
    if (fchdir(run_dir_fd) != 0) {
        perror("fchdir");
        abort();
    }
}

static void leave_run_dir()
{
    if (fchdir(start_dir_fd) != 0) {
        perror("fchdir");
        abort();
    }
}

// Standard output, where the renderer prints its trace and GL error lines,
// goes to this in-memory file, read back and emptied around each call.
static int out_fd = -1;

// The renderer's vertex uploads, counted by wrapping GLEW's entry point. A
// string is drawn in several batches when a new glyph takes a cell that a
// glyph waiting to be drawn still samples, so the total is what must match.
static PFNGLBUFFERDATAPROC real_buffer_data;
static uint64_t uploaded_bytes;
static uint64_t last_upload;

static void GLAPIENTRY counting_buffer_data(GLenum target, GLsizeiptr size, const void *data,
                                            GLenum usage)
{
    if (target == GL_ARRAY_BUFFER) {
        uploaded_bytes += (uint64_t)size;
        last_upload = (uint64_t)size;
    }
    real_buffer_data(target, size, data, usage);
}

static std::string take_output()
{
    fflush(stdout);
    std::string out;
    char buf[65536];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(out_fd, buf, sizeof buf, at)) > 0) {
        out.append(buf, (size_t)n);
        at += n;
    }
    FUZZ_CHECK(ftruncate(out_fd, 0) == 0);
    FUZZ_CHECK(lseek(STDOUT_FILENO, 0, SEEK_SET) == 0);
    return out;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const std::string &dir = fuzz_temp_dir();
    for (const char *name : runtime_files)
        fuzz_copy_runtime_file(dir, name);
    run_dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    start_dir_fd = open(".", O_RDONLY | O_DIRECTORY);
    if (run_dir_fd < 0 || start_dir_fd < 0) {
        perror("open directory");
        exit(1);
    }
    enter_run_dir();

    out_fd = memfd_create("render_text_stdout", 0);
    if (out_fd < 0 || dup2(out_fd, STDOUT_FILENO) < 0) {
        perror("stdout capture");
        exit(1);
    }

    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
        exit(1);
    }
    SDL_Window *win = SDL_CreateWindow("test render", SDL_WINDOWPOS_UNDEFINED,
                                       SDL_WINDOWPOS_UNDEFINED, 500, 500, SDL_WINDOW_OPENGL);
    if (win == nullptr) {
        fprintf(stderr, "SDL_CreateWindow: %s\n", SDL_GetError());
        exit(1);
    }
    if (ren_init(win) != 0) {
        fprintf(stderr, "renderer init error: %s\n", ren_strerror());
        exit(1);
    }
    std::string init_out = take_output();
    if (init_out.find("glError") != std::string::npos) {
        fprintf(stderr, "GL error during ren_init:\n%s", init_out.c_str());
        exit(1);
    }
    real_buffer_data = __glewBufferData;
    __glewBufferData = counting_buffer_data;
    leave_run_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t len = strnlen((const char *)data, size < max_text ? size : max_text);
    char *text = (char *)malloc(len + 1);
    memcpy(text, data, len);
    text[len] = '\0';

    // The codepoints the renderer must draw, decoded as it decodes them.
    uint64_t codepoints = 0;
    for (size_t off = 0;;) {
        uint32_t cp = 0;
        size_t ret = utf8_decode(text + off, SIZE_MAX, &cp);
        if (ret == 0 || cp == 0)
            break;
        codepoints++;
        off += ret;
    }

    uploaded_bytes = 0;
    last_upload = UINT64_MAX;
    atlas_dumps = 0;
    enter_run_dir();
    int result = ren_render_text(text, 0, 0, 500, 500, 12);
    GLenum gl_error = glGetError();
    leave_run_dir();
    std::string out = take_output();
    free(text);

    FUZZ_CHECK(result == 0);
    FUZZ_CHECK(gl_error == GL_NO_ERROR);
    if (out.find("glError") != std::string::npos) {
        fprintf(stderr, "GL error reported:\n%s", out.c_str());
        FUZZ_CHECK(!"GL error reported");
    }
    FUZZ_CHECK(ren.font_stack.idx == 0);
    FUZZ_CHECK(dump_args_ok);
    FUZZ_CHECK(atlas_dumps <= codepoints); // at most once per glyph, when it is new
    FUZZ_CHECK(uploaded_bytes == 6 * sizeof(v_text) * codepoints);

    // The buffer holds exactly the last batch drawn.
    GLint buffer_size = -1;
    glBindBuffer(GL_ARRAY_BUFFER, ren.font_buffer);
    glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &buffer_size);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    FUZZ_CHECK(glGetError() == GL_NO_ERROR);
    FUZZ_CHECK(last_upload != UINT64_MAX && (uint64_t)buffer_size == last_upload);

    // One trace line per glyph drawn, and nothing else.
    uint64_t lines = 0;
    for (size_t pos = 0; pos < out.size();) {
        size_t end = out.find('\n', pos);
        FUZZ_CHECK(end != std::string::npos);
        FUZZ_CHECK(out.compare(pos, 3, "g: ") == 0);
        lines++;
        pos = end + 1;
    }
    FUZZ_CHECK(lines == codepoints);
    return 0;
}
