#include "ren_internal.h"

#include <cstdio>
#include <cstring>
#include <type_traits>

#include "trace.h"
#include "util.h"

ren_record ren;

// The trace lines of the current ren_render_text call not yet written out.
static trace_buffer trace;

static int32_t ren_errno = REN_SUCCESS;

#define REN_ERR_MESSAGE(code, message) message,
static constexpr const char *ren_err_msg[] = {REN_ERRORS(REN_ERR_MESSAGE)};
#undef REN_ERR_MESSAGE
static_assert(sizeof ren_err_msg / sizeof ren_err_msg[0] == REN_ERR_COUNT, "one message a code");

// The name of a GL error code, spelt from the code's own macro; the two stack
// codes and the codes past GL_OUT_OF_MEMORY are not named.
static const char *gl_error_name(GLenum code)
{
#define GL_ERROR_NAME(name)                                                                        \
    case name:                                                                                     \
        return #name;
    switch (code) {
        GL_ERROR_NAME(GL_INVALID_ENUM)
        GL_ERROR_NAME(GL_INVALID_VALUE)
        GL_ERROR_NAME(GL_INVALID_OPERATION)
        GL_ERROR_NAME(GL_OUT_OF_MEMORY)
    default:
        return "unknown GL error";
    }
#undef GL_ERROR_NAME
}

// Reads one GL error and reports it; never changes the caller's flow.
static void gl_report(const char *file, int line, const char *func)
{
    GLenum code = glGetError();
    if (code == GL_NO_ERROR)
        return;
    trace_flush(&trace); // the trace lines of the glyphs before this call come first
    printf("(%s:%d %s) glError: 0x%x %s\n", file, line, func, code, gl_error_name(code));
}

template <typename F> static auto gl_checked(F call, const char *file, int line, const char *func)
{
    if constexpr (std::is_void_v<decltype(call())>) {
        call();
        gl_report(file, line, func);
    } else {
        auto result = call();
        gl_report(file, line, func);
        return result;
    }
}

// Makes one GL call, then reports a GL error it raised with the call's own
// file, line and function. The call's value, if any, is passed through.
#define GL_CALL(call) GL_CALL_IN(__func__, call)
// The same, reported under the operation op, for a helper shared by several.
#define GL_CALL_IN(op, call) gl_checked([&]() { return call; }, __FILE__, __LINE__, op)
// The steps of ren_init report their GL errors as ren_init's own.
#define INIT_GL_CALL(call) GL_CALL_IN("ren_init", call)

// Stores the reason of a failure and gives the failure result, -1.
static int32_t fail_with(int32_t code)
{
    ren_errno = code;
    return -1;
}

const char *ren_strerror()
{
    return ren_err_msg[(uint32_t)ren_errno % REN_ERR_COUNT];
}

int32_t ren_update_viewport(int32_t w, int32_t h)
{
    ren.width = w;
    ren.height = h;
    return 0;
}

int32_t ren_set_scissor(int32_t x, int32_t y, int32_t w, int32_t h)
{
    ren.s_x = x;
    ren.s_y = y;
    ren.s_w = w;
    ren.s_h = h;
    return 0;
}

// The GL entry points the renderer calls that GLEW loads; the GL library
// exports the GL 1.1 ones (glEnable, glTexImage2D, glDrawArrays, ...) itself.
// A context older than GL 2.0 leaves these null.
#define REN_GL_ENTRY_POINTS(X)                                                                     \
    X(glCreateShader)                                                                              \
    X(glShaderSource) X(glCompileShader) X(glGetShaderiv) X(glGetShaderInfoLog) X(glCreateProgram) \
        X(glAttachShader) X(glLinkProgram) X(glGetProgramiv) X(glGetProgramInfoLog)                \
            X(glDetachShader) X(glGenBuffers) X(glBindBuffer) X(glBufferData) X(glDeleteBuffers)   \
                X(glGetUniformLocation) X(glUseProgram) X(glUniform2i)                             \
                    X(glEnableVertexAttribArray) X(glDisableVertexAttribArray)                     \
                        X(glVertexAttribPointer)

#define REN_ENTRY_NAME(f) #f,
const char *const ren_gl_entry_points[] = {REN_GL_ENTRY_POINTS(REN_ENTRY_NAME)};
#undef REN_ENTRY_NAME
const size_t ren_gl_entry_point_count = sizeof ren_gl_entry_points / sizeof ren_gl_entry_points[0];

// The first of those the current context lacks, or null.
static const char *missing_entry_point()
{
#define REN_IF_MISSING(f)                                                                          \
    if (f == nullptr)                                                                              \
        return #f;
    REN_GL_ENTRY_POINTS(REN_IF_MISSING)
#undef REN_IF_MISSING
    return nullptr;
}

// The "major.minor" that starts a GL or GLSL version string as major * 100 +
// minor, the minor read as two digits ("3.3" and "3.30" both give 330); -1
// when the string does not start so.
static int parse_version(const char *s)
{
    if (s == nullptr || *s < '0' || *s > '9')
        return -1;
    int major = 0;
    for (int digits = 0; *s >= '0' && *s <= '9'; s++, digits++)
        if (digits < 3)
            major = major * 10 + (*s - '0');
    if (*s++ != '.' || *s < '0' || *s > '9')
        return -1;
    int minor = (s[0] - '0') * 10;
    if (s[1] >= '0' && s[1] <= '9')
        minor += s[1] - '0';
    return major * 100 + minor;
}

int32_t ren_check_context(const char *gl_version, const char *glsl_version, int32_t core_profile,
                          const char *missing, char *line, size_t size)
{
    const char *gl = gl_version != nullptr ? gl_version : "(no version)";
    const char *glsl = glsl_version != nullptr ? glsl_version : "(none)";
    if (parse_version(gl_version) < REN_GL_NEEDED ||
        parse_version(glsl_version) < REN_GLSL_NEEDED) {
        snprintf(line, size,
                 "ren_init: the GL context gives OpenGL %s and GLSL %s; the renderer needs OpenGL "
                 "%d.%d and GLSL %d.%02d",
                 gl, glsl, REN_GL_NEEDED / 100, REN_GL_NEEDED % 100 / 10, REN_GLSL_NEEDED / 100,
                 REN_GLSL_NEEDED % 100);
        return -1;
    }
    if (core_profile) {
        // The renderer draws without a vertex array object and enables
        // GL_TEXTURE_2D, which only a compatibility profile allows.
        snprintf(line, size,
                 "ren_init: the GL context gives OpenGL %s, a core profile; the renderer needs a "
                 "compatibility profile",
                 gl);
        return -1;
    }
    if (missing != nullptr) {
        snprintf(line, size,
                 "ren_init: the GL context gives OpenGL %s and GLSL %s but no %s, which the "
                 "renderer calls",
                 gl, glsl, missing);
        return -1;
    }
    return 0;
}

// Whether the current context gives what the renderer needs; says on
// standard error what it gives when not. Asks for the GLSL version only from
// a GL that has GLSL (2.0 on), where the query is valid.
static int32_t check_context()
{
    const char *gl_version = (const char *)GL_CALL(glGetString(GL_VERSION));
    const char *glsl_version = nullptr;
    if (parse_version(gl_version) >= 200)
        glsl_version = (const char *)GL_CALL(glGetString(GL_SHADING_LANGUAGE_VERSION));
    // The profile is asked of a GL that has profiles (3.2 on).
    GLint profile = 0;
    if (parse_version(gl_version) >= 320)
        GL_CALL(glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile));
    int32_t core = (profile & GL_CONTEXT_CORE_PROFILE_BIT) != 0;
    char line[512];
    if (ren_check_context(gl_version, glsl_version, core, missing_entry_point(), line,
                          sizeof line) == 0)
        return 0;
    fprintf(stderr, "%s\n", line);
    return -1;
}

// Prints GLEW's reason for a glewInit failure. This GLEW names none for "no
// GLX display", which is what it returns on a context that GLX did not make:
// SDL then runs another video driver (EGL), which it also picks by itself
// when the X display cannot be opened, so the driver is named.
static void print_glew_failure(GLenum err)
{
    if (err == GLEW_ERROR_NO_GLX_DISPLAY) {
        const char *driver = SDL_GetCurrentVideoDriver();
        fprintf(stderr,
                "ren_init: glewInit failed: no GLX display (SDL's video driver is %s, not x11: "
                "the context is not a GLX one)\n",
                driver != nullptr ? driver : "none");
        return;
    }
    fprintf(stderr, "ren_init: glewInit failed: %s\n", (const char *)glewGetErrorString(err));
}

// The steps of ren_init, in its order. Each gives 0, or on failure a
// non-zero result with ren_errno set (by the step or by the call that failed
// inside it) and leaves what it made in ren for ren_free.

static int32_t create_context(SDL_Window *w)
{
    // A second ren_init would lose the first one's context and atlas.
    if (w == nullptr || ren.gl != nullptr || ren.font != nullptr)
        return fail_with(REN_INVAL);
    ren.gl = SDL_GL_CreateContext(w);
    if (ren.gl == nullptr) {
        fprintf(stderr, "ren_init: SDL_GL_CreateContext failed: %s\n", SDL_GetError());
        return fail_with(REN_CONTEXT);
    }
    return 0;
}

// The GL state the whole run draws with.
static void set_fixed_state()
{
    INIT_GL_CALL(glEnable(GL_BLEND));
    INIT_GL_CALL(glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA));
    INIT_GL_CALL(glDisable(GL_CULL_FACE));
    INIT_GL_CALL(glDisable(GL_DEPTH_TEST));
    INIT_GL_CALL(glEnable(GL_SCISSOR_TEST));
    INIT_GL_CALL(glEnable(GL_TEXTURE_2D));
}

// GLEW's entry points; a GLEW failure gives glewInit's own code.
static int32_t load_entry_points()
{
    GLenum glew_err = glewInit();
    if (glew_err != GLEW_OK) {
        print_glew_failure(glew_err);
        ren_errno = REN_GLEW;
        return (int32_t)glew_err;
    }
    // A context that cannot run the shaders, or lacks an entry point, fails
    // here rather than in a call through a null pointer or a shader log.
    if (check_context() != 0)
        return fail_with(REN_CONTEXT);
    return 0;
}

// The font atlas with the font loaded, and its first image on disk.
static int32_t load_font()
{
    ren.font = font_init();
    if (ren.font == nullptr || font_load(ren.font, "./monospace.ttf", FONT_PIXEL_HEIGHT) != 0)
        return fail_with(REN_FONT);
    font_dump(ren.font, "./atlas.png");
    return 0;
}

static int32_t create_atlas_texture()
{
    // A texture larger than the GL holds would be named but left without an
    // image, so nothing would ever draw: refuse the atlas as no texture.
    GLint max_size = 0;
    INIT_GL_CALL(glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size));
    if ((int64_t)ren.font->width > max_size || (int64_t)ren.font->height > max_size)
        return fail_with(REN_TEXTURE);
    ren.font_texture = ren_texturer_2d(ren.font->atlas, (int32_t)ren.font->width,
                                       (int32_t)ren.font->height, GL_LINEAR, GL_LINEAR);
    return ren.font_texture != 0 ? 0 : -1;
}

static int32_t build_text_program()
{
    ren.font_prog = ren_compile_program("./font_vertshader.glsl", "./font_fragshader.glsl");
    return ren.font_prog != 0 ? 0 : -1;
}

// The two vertex stacks, empty, and the buffer the text stack is drawn from.
static int32_t create_vertex_storage()
{
    ren.font_stack = vtstack_init();
    ren.box_stack = vcstack_init();
    INIT_GL_CALL(glGenBuffers(1, &ren.font_buffer));
    return ren.font_buffer != 0 ? 0 : fail_with(REN_BUFFER);
}

static int32_t find_uniforms()
{
    ren.viewsize_loc = INIT_GL_CALL(glGetUniformLocation(ren.font_prog, "viewsize"));
    if (ren.viewsize_loc == -1)
        return fail_with(REN_UNIFORM);
    ren.texturesize_loc = INIT_GL_CALL(glGetUniformLocation(ren.font_prog, "texturesize"));
    if (ren.texturesize_loc == -1)
        return fail_with(REN_UNIFORM);
    return 0;
}

// The window's size as the viewport, and the run's only clear.
static void start_viewport(SDL_Window *w)
{
    int width, height;
    SDL_GetWindowSize(w, &width, &height);
    ren_update_viewport(width, height);
    INIT_GL_CALL(glClearColor(0.3f, 0.3f, 0.3f, 0.0f));
    INIT_GL_CALL(glClear(GL_COLOR_BUFFER_BIT));
}

int32_t ren_init(SDL_Window *w)
{
    int32_t status = create_context(w);
    if (status == 0) {
        set_fixed_state();
        status = load_entry_points();
    }
    if (status == 0)
        status = load_font();
    if (status == 0)
        status = create_atlas_texture();
    if (status == 0)
        status = build_text_program();
    if (status == 0)
        status = create_vertex_storage();
    if (status == 0)
        status = find_uniforms();
    if (status != 0)
        return status; // ren_errno says which step failed and why
    start_viewport(w);
    return 0;
}

// Releases what ren.gl and ren.font say exists, so it also serves before
// ren_init, after a ren_init that stopped part-way, and a second time: the
// record is zeroed afterwards, as at program start, so nothing is freed twice.
int32_t ren_free()
{
    if (ren.gl != nullptr) {
        // Without GLEW's entry points (ren_init stopped at or before glewInit)
        // these calls would jump through null pointers; nothing they release
        // exists then anyway.
        if (glUseProgram != nullptr && glBindBuffer != nullptr && glDeleteBuffers != nullptr) {
            GL_CALL(glUseProgram(0));
            GL_CALL(glBindBuffer(GL_ARRAY_BUFFER, 0));
            GL_CALL(glDeleteTextures(1, &ren.font_texture));
            GL_CALL(glDeleteBuffers(1, &ren.font_buffer));
        }
        SDL_GL_DeleteContext(ren.gl);
    }
    vtstack_free(&ren.font_stack);
    vcstack_free(&ren.box_stack);
    font_free(ren.font);
    ren = ren_record{};
    return 0;
}

// True from a successful ren_init to ren_free: every object ren_init makes
// exists. A failed ren_init leaves at least the last of them missing.
static bool ren_ready()
{
    return ren.gl != nullptr && ren.font != nullptr && ren.font_texture != 0 &&
           ren.font_prog != 0 && ren.font_buffer != 0 && ren.viewsize_loc != -1 &&
           ren.texturesize_loc != -1;
}

// Shader programs.

static const char *stage_name(GLint type)
{
    switch (type) {
    case GL_VERTEX_SHADER:
        return "vertex";
    case GL_FRAGMENT_SHADER:
        return "fragment";
    case GL_GEOMETRY_SHADER:
        return "geometry";
    default:
        return "unknown";
    }
}

// Null when the program's link status (is_program) or the shader's compile
// status is set; otherwise its info log, one byte longer than asked and zeroed
// so that an empty log is an empty text. Released with efree.
static char *failure_log(GLuint object, bool is_program)
{
    auto get = [object, is_program](GLenum what, GLint *value) {
        if (is_program)
            glGetProgramiv(object, what, value);
        else
            glGetShaderiv(object, what, value);
    };
    GLint status = 0;
    get(is_program ? GL_LINK_STATUS : GL_COMPILE_STATUS, &status);
    if (status != 0)
        return nullptr;
    GLint length = 0;
    get(GL_INFO_LOG_LENGTH, &length);
    if (length < 0)
        length = 0;
    char *log = (char *)ecalloc((uint64_t)length + 1, 1);
    if (is_program)
        glGetProgramInfoLog(object, length, nullptr, log);
    else
        glGetShaderInfoLog(object, length, nullptr, log);
    return log;
}

int shader_compile_error(GLuint shader)
{
    char *log = failure_log(shader, false);
    if (log == nullptr)
        return 0;
    GLint type = 0;
    glGetShaderiv(shader, GL_SHADER_TYPE, &type);
    fprintf(stderr, "Compile failure in %s shader:\n%s\n", stage_name(type), log);
    efree(log);
    return -1;
}

int shader_link_error(GLuint prog)
{
    char *log = failure_log(prog, true);
    if (log == nullptr)
        return 0;
    fprintf(stderr, "Linker failure: %s\n", log);
    efree(log);
    return -1;
}

GLuint shader_compile(const char *shader, GLuint type)
{
    GLuint name = GL_CALL(glCreateShader(type));
    if (name == 0) {
        ren_errno = type == GL_VERTEX_SHADER ? REN_VERTEX : REN_FRAGMENT;
        return 0;
    }
    GL_CALL(glShaderSource(name, 1, &shader, nullptr));
    GL_CALL(glCompileShader(name));
    if (shader_compile_error(name) != 0) {
        ren_errno = REN_COMPILE;
        return 0;
    }
    return name;
}

// Loads one source file and compiles it as the given stage; 0 on failure.
static GLuint load_shader(const char *path, GLuint type)
{
    char *source = nullptr;
    dump_file(path, &source, nullptr);
    if (source == nullptr) {
        ren_errno = REN_ERRNO;
        return 0;
    }
    GLuint name = shader_compile(source, type);
    efree(source);
    return name;
}

GLuint ren_compile_program(const char *vs_path, const char *fs_path)
{
    if (vs_path == nullptr || fs_path == nullptr) {
        ren_errno = REN_INVAL;
        return 0;
    }
    GLuint vs = load_shader(vs_path, GL_VERTEX_SHADER);
    if (vs == 0)
        return 0;
    GLuint fs = load_shader(fs_path, GL_FRAGMENT_SHADER);
    if (fs == 0)
        return 0;

    GLuint prog = GL_CALL(glCreateProgram());
    if (prog == 0) {
        ren_errno = REN_PROGRAM;
        return 0;
    }
    GL_CALL(glAttachShader(prog, vs));
    GL_CALL(glAttachShader(prog, fs));
    GL_CALL(glLinkProgram(prog));
    if (shader_link_error(prog) != 0) {
        ren_errno = REN_LINK;
        return 0;
    }
    GL_CALL(glDetachShader(prog, vs));
    GL_CALL(glDetachShader(prog, fs));
    return prog;
}

// Textures.

// ren_texturer_2d, ren_texturergb_2d and ren_texturergba_2d differ only in the
// pixel format; a GL error is reported under the name of the one called.
static GLuint texture_2d(const unsigned char *buf, int32_t w, int32_t h, int32_t upscale,
                         int32_t downscale, GLenum format, const char *op)
{
    if (buf == nullptr || w <= 0 || h <= 0) {
        ren_errno = REN_INVAL;
        return 0;
    }
    GLuint name = 0;
    GL_CALL_IN(op, glGenTextures(1, &name));
    if (name == 0) {
        ren_errno = REN_TEXTURE;
        return 0;
    }
    GL_CALL_IN(op, glBindTexture(GL_TEXTURE_2D, name));
    GLint ifmt = (GLint)format; // the internal format is the pixel format
    GL_CALL_IN(op, glTexImage2D(GL_TEXTURE_2D, 0, ifmt, w, h, 0, format, GL_UNSIGNED_BYTE, buf));
    GL_CALL_IN(op, glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT));
    GL_CALL_IN(op, glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT));
    GL_CALL_IN(op, glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, downscale));
    GL_CALL_IN(op, glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, upscale));
    return name;
}

GLuint ren_texturer_2d(const unsigned char *buf, int32_t w, int32_t h, int32_t upscale,
                       int32_t downscale)
{
    return texture_2d(buf, w, h, upscale, downscale, GL_RED, __func__);
}

GLuint ren_texturergb_2d(const unsigned char *buf, int32_t w, int32_t h, int32_t upscale,
                         int32_t downscale)
{
    return texture_2d(buf, w, h, upscale, downscale, GL_RGB, __func__);
}

GLuint ren_texturergba_2d(const unsigned char *buf, int32_t w, int32_t h, int32_t upscale,
                          int32_t downscale)
{
    return texture_2d(buf, w, h, upscale, downscale, GL_RGBA, __func__);
}

int update_font_texture()
{
    GL_CALL(glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, (GLsizei)ren.font->width,
                            (GLsizei)ren.font->height, GL_RED, GL_UNSIGNED_BYTE, ren.font->atlas));
    font_dump(ren.font, "./atlas.png");
    return 0;
}

// Text drawing.

int ren_draw_font_stack()
{
    GL_CALL(glUseProgram(ren.font_prog));
    GL_CALL(glBindBuffer(GL_ARRAY_BUFFER, ren.font_buffer));
    GL_CALL(glViewport(0, 0, ren.width, ren.height));
    GL_CALL(glScissor(ren.s_x, ren.s_y, ren.s_w, ren.s_h));
    GL_CALL(glUniform2i(ren.viewsize_loc, ren.width, ren.height));
    GL_CALL(glUniform2i(ren.texturesize_loc, (GLint)ren.font->width, (GLint)ren.font->height));
    GL_CALL(glEnableVertexAttribArray(0));
    GL_CALL(glEnableVertexAttribArray(1));
    GL_CALL(glVertexAttribPointer(0, 2, GL_INT, GL_FALSE, sizeof(v_text), (const void *)0));
    GL_CALL(glVertexAttribPointer(1, 2, GL_INT, GL_FALSE, sizeof(v_text),
                                  (const void *)offsetof(v_text, uv)));
    GL_CALL(glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)((size_t)ren.font_stack.idx * sizeof(v_text)),
                         ren.font_stack.items, GL_DYNAMIC_DRAW));
    GL_CALL(glDrawArrays(GL_TRIANGLES, 0, ren.font_stack.idx));
    GL_CALL(glDisableVertexAttribArray(0));
    GL_CALL(glDisableVertexAttribArray(1));
    GL_CALL(glBindBuffer(GL_ARRAY_BUFFER, 0));
    GL_CALL(glUseProgram(0));
    return 0;
}

// a + b in 32-bit two's complement: a pen or box near the int range wraps
// (far off screen) instead of overflowing.
static int32_t wrap_add(int32_t a, uint32_t b)
{
    return (int32_t)((uint32_t)a + b);
}

// Pushes the two triangles of one glyph with the pen at (gx, gy), mapping the
// bitmap one texel to one pixel.
static void push_glyph(const font_glyph *g, int32_t gx, int32_t gy)
{
    int32_t left = wrap_add(gx, g->x);
    int32_t top = wrap_add(gy, g->y);
    int32_t right = wrap_add(left, g->w);
    int32_t bottom = wrap_add(top, g->h);
    int32_t u0 = (int32_t)g->u, v0 = (int32_t)g->v;
    int32_t u1 = u0 + (int32_t)g->w, v1 = v0 + (int32_t)g->h;
    const v_text bottom_left = {{{left}, {bottom}}, {{u0}, {v1}}};
    const v_text bottom_right = {{{right}, {bottom}}, {{u1}, {v1}}};
    const v_text top_right = {{{right}, {top}}, {{u1}, {v0}}};
    const v_text top_left = {{{left}, {top}}, {{u0}, {v0}}};
    // With room for all six (the usual case once the block has grown to the
    // longest text), they are stored straight into the block: what six
    // pushes would store, without six bound checks. Otherwise each push
    // grows the block as it needs to.
    vtstack *stack = &ren.font_stack;
    if (stack->idx <= stack->size - 6) {
        v_text *out = stack->items + stack->idx;
        out[0] = bottom_left;
        out[1] = bottom_right;
        out[2] = top_right;
        out[3] = top_right;
        out[4] = top_left;
        out[5] = bottom_left;
        stack->idx += 6;
        return;
    }
    const v_text *order[6] = {&bottom_left, &bottom_right, &top_right,
                              &top_right,   &top_left,     &bottom_left};
    for (const v_text *vertex : order)
        vtstack_push(stack, vertex);
}

// The box a string is clipped to, as ren_render_text was given it.
struct text_box {
    int x, y, w, h;
};

// Draws and empties the stack within the box.
static void flush_font_stack(text_box box)
{
    ren_set_scissor(box.x, box.y, box.w, box.h);
    ren_draw_font_stack();
    vtstack_clear(&ren.font_stack);
}

// The codepoint at str + off into *cp, and its length in bytes; 0 when the
// bytes there are not UTF-8. A NUL codepoint ends the text.
static size_t next_codepoint(const char *str, size_t off, uint32_t *cp)
{
    // An ASCII byte (or the NUL that ends the text) is its own codepoint.
    if (str != nullptr && (unsigned char)str[off] < 0x80) {
        *cp = (unsigned char)str[off];
        return 1;
    }
    return utf8_decode(str == nullptr ? nullptr : str + off, SIZE_MAX, cp);
}

// The glyph of cp into *g and its cell into *cell. When the glyph is new to
// the atlas, first draws the waiting glyphs if it took the cell of one of
// them (pending: the cells they sample), then uploads the atlas. 0, or -1
// with ren_errno set and the stack emptied.
static int32_t fetch_glyph(uint32_t cp, text_box box, font_cell_bits *pending, font_glyph *g,
                           uint32_t *cell)
{
    int32_t updated = 0;
    const font_glyph *found = font_get_glyph_texture(ren.font, cp, &updated);
    if (found == nullptr) {
        trace_flush(&trace);
        vtstack_clear(&ren.font_stack); // draw nothing stale next time
        return fail_with(REN_FONT);
    }
    *g = *found;
    *cell = font_glyph_slot(found);
    if (updated == 0)
        return 0;
    // The new glyph took the cell of one still waiting to be drawn: draw
    // those first, while the texture still holds the old pixels.
    if (font_cell_bits_test(pending, *cell)) {
        flush_font_stack(box);
        *pending = {};
    }
    // Whatever the upload prints comes after the lines before it.
    trace_flush(&trace);
    if (update_font_texture() != 0) {
        vtstack_clear(&ren.font_stack);
        return fail_with(REN_TEXTURE);
    }
    return 0;
}

// Moves the pen past glyph g of codepoint cp.
static void advance_pen(const font_glyph *g, uint32_t cp, int32_t *gx, int32_t *gy)
{
    // Meant: the pen moves by the bitmap's width and left offset plus one
    // pixel, not by the glyph's advance (so a space is one pixel wide).
    *gx = wrap_add(*gx, g->w + g->x + 1);
    // Meant: a newline moves the pen down a line but not back to x; the
    // newline's own glyph is drawn and moves it right like any other.
    if (cp == '\n')
        *gy = wrap_add(*gy, ren.font->glyph_max_h);
}

// Traces each glyph of str and pushes it onto the stack, drawing early only
// where a new glyph takes a waiting one's cell. 0, or -1 with ren_errno set.
static int32_t queue_text(const char *str, text_box box)
{
    // Meant: the pen starts at (x, y) in layout pixels, y growing down from
    // the first line's top, while the box (x, y, w, h) is a scissor box in
    // window pixels, y growing up from the bottom edge; the same y names two
    // different places.
    int32_t gx = box.x, gy = box.y;
    font_cell_bits pending = {}; // the cells sampled by the glyphs waiting on font_stack
    for (size_t off = 0;;) {
        uint32_t cp = 0;
        size_t ret = next_codepoint(str, off, &cp);
        if (ret == 0 || cp == 0)
            return 0;
        font_glyph g;
        uint32_t cell = 0;
        if (fetch_glyph(cp, box, &pending, &g, &cell) != 0)
            return -1;
        font_cell_bits_set(&pending, cell);
        trace_put_cell(&trace, &g, cell);
        push_glyph(&g, gx, gy);
        advance_pen(&g, cp, &gx, &gy);
        off += ret;
    }
}

int ren_render_text(const char *str, int x, int y, int w, int h, int size)
{
    (void)size; // glyphs are drawn at the size the atlas was loaded at
    const text_box box = {x, y, w, h};
    // Without a context, atlas or program there is nothing to draw with.
    int32_t status = ren_ready() ? queue_text(str, box) : fail_with(REN_INVAL);
    if (status != 0)
        return -1; // ren_errno says why; nothing more is drawn
    trace_flush(&trace);
    flush_font_stack(box);
    return 0;
}
