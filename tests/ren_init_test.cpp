// Tests of renderer start-up with a real window and GL context: the state a
// successful ren_init leaves, the failures of the shader build, the argument
// checks of the texture and shader operations, and the error message model.
//
// Every case starts the renderer in its own temporary directory and frees it
// after, so the cases run in any order in one process; the few that see the
// error state of a process in which nothing has failed yet run again alone
// in a new process (rerun_in_fresh_process).

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <cmath>
#include <cstdlib>
#include <stb_image.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "ren_internal.h"
#include "support.h"

namespace {

using RenInit = RenWindow;

GLint get_int(GLenum what)
{
    GLint v = -1;
    glGetIntegerv(what, &v);
    return v;
}

GLint tex_param(GLenum what)
{
    GLint v = -1;
    glGetTexParameteriv(GL_TEXTURE_2D, what, &v);
    return v;
}

GLint tex_level_param(GLenum what)
{
    GLint v = -1;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, what, &v);
    return v;
}

} // namespace

TEST_F(RenInit, SuccessLeavesEveryFieldSetAndTheAtlasOnTheGpuAndOnDisk)
{
    // "Success" holds only until the first failure in a process.
    if (rerun_in_fresh_process())
        return;
    EXPECT_STREQ(ren_strerror(), "Success");
    int32_t ret = 0;
    std::string out = stdout_of([&] { ret = ren_init(win); });
    ASSERT_EQ(ret, 0) << ren_strerror();
    EXPECT_EQ(out, ""); // no GL error report
    EXPECT_STREQ(ren_strerror(), "Success");

    EXPECT_NE(ren.gl, nullptr);
    EXPECT_EQ(SDL_GL_GetCurrentContext(), ren.gl);
    ASSERT_NE(ren.font, nullptr);
    EXPECT_NE(ren.font_texture, 0u);
    EXPECT_NE(ren.font_prog, 0u);
    EXPECT_EQ(ren.box_prog, 0u);
    EXPECT_NE(ren.font_buffer, 0u);
    EXPECT_NE(ren.viewsize_loc, -1);
    EXPECT_NE(ren.texturesize_loc, -1);
    EXPECT_NE(ren.viewsize_loc, ren.texturesize_loc);
    EXPECT_EQ(ren.font_stack.items, nullptr);
    EXPECT_EQ(ren.font_stack.size, 0);
    EXPECT_EQ(ren.font_stack.idx, 0);
    EXPECT_EQ(ren.box_stack.items, nullptr);
    EXPECT_EQ(ren.box_stack.size, 0);
    EXPECT_EQ(ren.box_stack.idx, 0);
    EXPECT_EQ(ren.width, 500);
    EXPECT_EQ(ren.height, 500);
    EXPECT_EQ(ren.s_x, 0);
    EXPECT_EQ(ren.s_y, 0);
    EXPECT_EQ(ren.s_w, 0);
    EXPECT_EQ(ren.s_h, 0);

    // The fixed GL state.
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
    EXPECT_EQ(get_int(GL_BLEND_SRC_RGB), GL_SRC_ALPHA);
    EXPECT_EQ(get_int(GL_BLEND_SRC_ALPHA), GL_SRC_ALPHA);
    EXPECT_EQ(get_int(GL_BLEND_DST_RGB), GL_ONE_MINUS_SRC_ALPHA);
    EXPECT_EQ(get_int(GL_BLEND_DST_ALPHA), GL_ONE_MINUS_SRC_ALPHA);
    EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));
    EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
    EXPECT_TRUE(glIsEnabled(GL_SCISSOR_TEST));
    EXPECT_TRUE(glIsEnabled(GL_TEXTURE_2D));
    GLfloat clear[4];
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
    EXPECT_EQ(std::vector<GLfloat>(clear, clear + 4),
              (std::vector<GLfloat>{0.3f, 0.3f, 0.3f, 0.0f}));
    // The whole window was cleared once to grey.
    std::vector<unsigned char> fb(500 * 500 * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, 500, 500, GL_RGBA, GL_UNSIGNED_BYTE, fb.data());
    int grey = 0;
    for (size_t i = 0; i < fb.size(); i += 4)
        grey += std::abs(fb[i] - 76.5) < 1 && fb[i + 1] == fb[i] && fb[i + 2] == fb[i];
    EXPECT_EQ(grey, 500 * 500);

    // The atlas texture: bound, the atlas's size and pixels, repeat, linear.
    EXPECT_EQ(get_int(GL_TEXTURE_BINDING_2D), (GLint)ren.font_texture);
    EXPECT_EQ(get_int(GL_ACTIVE_TEXTURE), GL_TEXTURE0);
    EXPECT_EQ(tex_level_param(GL_TEXTURE_WIDTH), (GLint)ren.font->width);
    EXPECT_EQ(tex_level_param(GL_TEXTURE_HEIGHT), (GLint)ren.font->height);
    EXPECT_EQ(tex_level_param(GL_TEXTURE_INTERNAL_FORMAT), GL_RED);
    EXPECT_EQ(tex_param(GL_TEXTURE_WRAP_S), GL_REPEAT);
    EXPECT_EQ(tex_param(GL_TEXTURE_WRAP_T), GL_REPEAT);
    EXPECT_EQ(tex_param(GL_TEXTURE_MIN_FILTER), GL_LINEAR);
    EXPECT_EQ(tex_param(GL_TEXTURE_MAG_FILTER), GL_LINEAR);
    const size_t atlas_bytes = (size_t)ren.font->width * ren.font->height;
    const std::vector<unsigned char> atlas(ren.font->atlas, ren.font->atlas + atlas_bytes);
    std::vector<unsigned char> texture(atlas_bytes);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, texture.data());
    EXPECT_EQ(texture, atlas);

    // "./atlas.png" holds the atlas after the ASCII preload.
    ASSERT_TRUE(file_exists("./atlas.png"));
    int w = 0, h = 0, channels = 0;
    unsigned char *png = stbi_load("./atlas.png", &w, &h, &channels, 0);
    ASSERT_NE(png, nullptr);
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(w, (int)ren.font->width);
    EXPECT_EQ(h, (int)ren.font->height);
    if (channels == 1 && (size_t)w * h == atlas_bytes) {
        EXPECT_EQ(std::vector<unsigned char>(png, png + atlas_bytes), atlas);
    }
    stbi_image_free(png);

    // The program has the two inputs at fixed locations.
    EXPECT_EQ(glGetAttribLocation(ren.font_prog, "position"), 0);
    EXPECT_EQ(glGetAttribLocation(ren.font_prog, "texel"), 1);
}

// Start-up with shader sources that fail: each case replaces files in its own
// directory before ren_init.
struct shader_case {
    const char *name;
    const char *vertex;        // source written over the vertex file, or null
    const char *fragment;      // source written over the fragment file, or null
    bool remove_fragment;      // delete the fragment file
    const char *stderr_prefix; // null: nothing on standard error
    const char *message;
};

const char *const broken_vertex = "#version 330\n"
                                  "layout(location = 0) in vec2 position;\n"
                                  "void main() { gl_Position = vec4(position, 0.0, 1.0) }\n";

const char *const broken_fragment = "#version 330\n"
                                    "out vec4 colour;\n"
                                    "void main() { colour = vec4(1.0) +; }\n";

// A vertex stage laid out as the renderer's own, writing "coord" as a pair:
// `uniforms` declares the uniforms, position and coord are what main() gives
// gl_Position's x and y and coord.
std::string vertex_stage(const std::string &uniforms, const std::string &position,
                         const std::string &coord)
{
    return "#version 330\n"
           "layout(location = 0) in vec2 position;\n"
           "layout(location = 1) in vec2 texel;\n" +
           uniforms +
           "out vec2 coord;\n"
           "void main() {\n"
           "    gl_Position = vec4(" +
           position +
           ", 0.0, 1.0);\n"
           "    coord = " +
           coord +
           ";\n"
           "}\n";
}

const std::string both_uniforms = "uniform ivec2 viewsize;\n"
                                  "uniform ivec2 texturesize;\n";

// The vertex stage writes "coord" as a pair, the fragment stage reads it as a
// triple: each compiles, the pair does not link.
const std::string vertex_writing_pair =
    vertex_stage(both_uniforms, "position / vec2(viewsize)", "texel / vec2(texturesize)");

const char *const fragment_reading_triple = "#version 330\n"
                                            "in vec3 coord;\n"
                                            "out vec4 colour;\n"
                                            "void main() { colour = vec4(coord, 1.0); }\n";

// Declares "viewsize" but never uses it, so it is not active.
const std::string vertex_without_viewsize =
    vertex_stage(both_uniforms, "position", "texel / vec2(texturesize)");

const std::string vertex_without_texturesize =
    vertex_stage("uniform ivec2 viewsize;\n", "position / vec2(viewsize)", "texel");

TR_PRINT_CASE_NAME(shader_case)

class RenInitShaders : public RenInit, public testing::WithParamInterface<shader_case> {};

TEST_P(RenInitShaders, FailureIsReportedAndStartUpStops)
{
    const shader_case &t = GetParam();
    if (t.vertex != nullptr)
        write_text("./font_vertshader.glsl", t.vertex);
    if (t.fragment != nullptr)
        write_text("./font_fragshader.glsl", t.fragment);
    if (t.remove_fragment) {
        ASSERT_EQ(unlink("./font_fragshader.glsl"), 0);
    }

    // A fragment file that is opened when missing ends the process here.
    int32_t ret = 0;
    std::string err = stderr_of([&] { ret = ren_init(win); });

    EXPECT_EQ(ret, -1);
    EXPECT_STREQ(ren_strerror(), t.message);
    if (t.stderr_prefix == nullptr) {
        EXPECT_EQ(err, "");
    } else {
        std::string prefix = t.stderr_prefix;
        ASSERT_EQ(err.compare(0, prefix.size(), prefix), 0) << err;
        // The driver's log follows, then a line end.
        EXPECT_GT(err.size(), prefix.size() + 1) << err;
        EXPECT_EQ(err.back(), '\n');
    }
    // Everything before the program was built and kept.
    EXPECT_NE(ren.gl, nullptr);
    EXPECT_NE(ren.font_texture, 0u);
    EXPECT_TRUE(file_exists("./atlas.png"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenInitShaders,
    testing::Values(
        shader_case{"VertexSyntaxErrorNeverOpensTheFragmentFile", broken_vertex, nullptr, true,
                    "Compile failure in vertex shader:\n", "Failed to compile shaders"},
        shader_case{"FragmentSyntaxError", nullptr, broken_fragment, false,
                    "Compile failure in fragment shader:\n", "Failed to compile shaders"},
        shader_case{"StagesThatDoNotLink", vertex_writing_pair.c_str(), fragment_reading_triple,
                    false, "Linker failure: ", "Failed to link shaders"},
        shader_case{"NoActiveViewsize", vertex_without_viewsize.c_str(), nullptr, false, nullptr,
                    "Failed to get uniform location"},
        shader_case{"NoActiveTexturesize", vertex_without_texturesize.c_str(), nullptr, false,
                    nullptr, "Failed to get uniform location"}),
    case_name());

TEST_F(RenInit, MissingUniformFailsAfterProgramAndBufferWereMade)
{
    write_text("./font_vertshader.glsl", vertex_without_viewsize);
    ASSERT_EQ(ren_init(win), -1);
    EXPECT_NE(ren.font_prog, 0u);
    EXPECT_NE(ren.font_buffer, 0u);
    EXPECT_EQ(ren.viewsize_loc, -1);
}

TEST_F(RenInit, MissingFragmentFileEndsTheProcessAfterTheVertexShader)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(unlink("./font_fragshader.glsl"), 0);
    EXPECT_EXIT(
        {
            // The dying child removes its own directory on the way out.
            static std::string dir = scope.dir;
            atexit([] { remove_tree(dir); });
            ren_init(win);
            // ren_init returned instead of ending the process: the test fails,
            // and GoogleTest ends this child without running atexit handlers.
            remove_tree(dir);
        },
        testing::ExitedWithCode(1),
        "Cannot open file \\./font_fragshader\\.glsl: No such file or directory");
}

TEST_F(RenInit, NullWindowMakesNoContext)
{
    EXPECT_EQ(ren_init(nullptr), -1);
    EXPECT_STREQ(ren_strerror(), "Invalid or NULL arguments");
    EXPECT_EQ(ren.gl, nullptr);
    EXPECT_EQ(SDL_GL_GetCurrentContext(), nullptr);
    EXPECT_EQ(ren.font, nullptr);
}

TEST_F(RenInit, SecondInitBeforeFreeIsRefusedAndBuildsNothing)
{
    start();
    const ren_record first = ren;
    int32_t ret = 0;
    std::string out = stdout_of([&] { ret = ren_init(win); });
    EXPECT_EQ(ret, -1);
    EXPECT_STREQ(ren_strerror(), "Invalid or NULL arguments");
    EXPECT_EQ(out, "");
    // The first start's context, atlas, texture, program and buffer are kept.
    EXPECT_EQ(ren.gl, first.gl);
    EXPECT_EQ(SDL_GL_GetCurrentContext(), first.gl);
    EXPECT_EQ(ren.font, first.font);
    EXPECT_EQ(ren.font_texture, first.font_texture);
    EXPECT_EQ(ren.font_prog, first.font_prog);
    EXPECT_EQ(ren.font_buffer, first.font_buffer);

    ren_free();
    start();
    stdout_of([] { EXPECT_EQ(ren_render_text("ok", 0, 0, 100, 100, 12), 0); });
}

TEST_F(RenInit, NullShaderPathReadsNoFile)
{
    start();
    // The other path names no file: reading it would end the process.
    std::string err = stderr_of([] {
        EXPECT_EQ(ren_compile_program(nullptr, "./no_such_shader.glsl"), 0u);
        EXPECT_STREQ(ren_strerror(), "Invalid or NULL arguments");
        EXPECT_EQ(ren_compile_program("./no_such_shader.glsl", nullptr), 0u);
        EXPECT_EQ(ren_compile_program(nullptr, nullptr), 0u);
    });
    EXPECT_EQ(err, "");
}

using texture_member = GLuint (*)(const unsigned char *, int32_t, int32_t, int32_t, int32_t);

struct texture_kind {
    const char *name;
    texture_member create;
    GLenum format;
    int channels;
};

const texture_kind texture_kinds[] = {
    {"ren_texturer_2d", ren_texturer_2d, GL_RED, 1},
    {"ren_texturergb_2d", ren_texturergb_2d, GL_RGB, 3},
    {"ren_texturergba_2d", ren_texturergba_2d, GL_RGBA, 4},
};

TEST_F(RenInit, TextureMembersRejectNullPixelsAndSizesNotAboveZero)
{
    start();
    const unsigned char pixels[64] = {1};
    struct {
        const unsigned char *buf;
        int32_t w, h;
    } bad[] = {{nullptr, 1, 1}, {pixels, 0, 1}, {pixels, 1, 0}, {pixels, -1, 1}, {pixels, 1, -1}};
    for (const texture_kind &k : texture_kinds)
        for (const auto &b : bad) {
            SCOPED_TRACE(std::string(k.name) + " " + std::to_string(b.w) + "x" +
                         std::to_string(b.h) + (b.buf == nullptr ? " null" : ""));
            EXPECT_EQ(k.create(b.buf, b.w, b.h, GL_LINEAR, GL_LINEAR), 0u);
            EXPECT_STREQ(ren_strerror(), "Invalid or NULL arguments");
            EXPECT_EQ(get_int(GL_TEXTURE_BINDING_2D), (GLint)ren.font_texture);
        }
    // No texture name was taken by the refused calls: Mesa hands out names in
    // order, so the next one follows the atlas texture's.
    GLuint next = 0;
    glGenTextures(1, &next);
    EXPECT_EQ(next, ren.font_texture + 1);
    glDeleteTextures(1, &next);
}

TEST_F(RenInit, TextureMembersStoreThePixelsWithTheirFilters)
{
    start();
    for (const texture_kind &k : texture_kinds) {
        SCOPED_TRACE(k.name);
        // Rows of 4 pixels are whole multiples of 4 bytes in every format.
        const int w = 4, h = 2;
        std::vector<unsigned char> pixels((size_t)w * h * k.channels);
        for (size_t i = 0; i < pixels.size(); i++)
            pixels[i] = (unsigned char)(7 * i + 3);
        GLuint name = k.create(pixels.data(), w, h, GL_NEAREST, GL_LINEAR);
        ASSERT_NE(name, 0u);
        EXPECT_NE(name, ren.font_texture);
        EXPECT_EQ(get_int(GL_TEXTURE_BINDING_2D), (GLint)name);
        EXPECT_EQ(tex_level_param(GL_TEXTURE_WIDTH), w);
        EXPECT_EQ(tex_level_param(GL_TEXTURE_HEIGHT), h);
        EXPECT_EQ(tex_level_param(GL_TEXTURE_INTERNAL_FORMAT), (GLint)k.format);
        EXPECT_EQ(tex_param(GL_TEXTURE_WRAP_S), GL_REPEAT);
        EXPECT_EQ(tex_param(GL_TEXTURE_WRAP_T), GL_REPEAT);
        EXPECT_EQ(tex_param(GL_TEXTURE_MAG_FILTER), GL_NEAREST); // upscale
        EXPECT_EQ(tex_param(GL_TEXTURE_MIN_FILTER), GL_LINEAR);  // downscale
        std::vector<unsigned char> back(pixels.size());
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, 0, k.format, GL_UNSIGNED_BYTE, back.data());
        EXPECT_EQ(back, pixels);
        glDeleteTextures(1, &name);
    }
    glBindTexture(GL_TEXTURE_2D, ren.font_texture);
}

TEST_F(RenInit, TextureAboveTheGlLimitIsReportedAndStillNamed)
{
    // "Success" holds only until the first failure in a process.
    if (rerun_in_fresh_process())
        return;
    start();
    GLint max_size = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    const unsigned char pixels[4] = {0};
    GLuint name = 0;
    std::string out =
        stdout_of([&] { name = ren_texturer_2d(pixels, max_size + 1, 1, GL_LINEAR, GL_LINEAR); });
    EXPECT_NE(name, 0u);
    EXPECT_STREQ(ren_strerror(), "Success");
    EXPECT_EQ(out, "(ren.cpp:" + std::to_string(ren_source_line("glTexImage2D(")) +
                       " ren_texturer_2d) glError: 0x501 GL_INVALID_VALUE\n");
    glDeleteTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, ren.font_texture);
}

TEST_F(RenInit, FailureMessageOutlivesLaterSuccesses)
{
    // "Success" holds only until the first failure in a process.
    if (rerun_in_fresh_process())
        return;
    start();
    EXPECT_STREQ(ren_strerror(), "Success");
    EXPECT_EQ(ren_texturer_2d(nullptr, 1, 1, GL_LINEAR, GL_LINEAR), 0u);
    EXPECT_STREQ(ren_strerror(), "Invalid or NULL arguments");

    stdout_of([] { EXPECT_EQ(ren_render_text("ok", 0, 0, 100, 100, 12), 0); });
    EXPECT_EQ(ren_update_viewport(0, -5), 0);
    EXPECT_EQ(ren_set_scissor(1, 2, 3, 4), 0);
    EXPECT_NE(ren_compile_program("./font_vertshader.glsl", "./font_fragshader.glsl"), 0u);
    EXPECT_STREQ(ren_strerror(), "Invalid or NULL arguments");
    // The stored values take any sign, untested.
    EXPECT_EQ(ren.width, 0);
    EXPECT_EQ(ren.height, -5);
}

TEST_F(RenInit, FixedStateRefusedByTheContextIsReportedAndStartUpGoesOn)
{
    // A core profile context has no GL_TEXTURE_2D enable: GL_INVALID_ENUM.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    int32_t ret = 0;
    std::string out = stdout_of([&] { ret = ren_init(win); });
    // One report, and start-up went on: GLEW started, and the context check
    // after it refused the core profile, which cannot draw without a vertex
    // array object.
    EXPECT_EQ(out, "(ren.cpp:" + std::to_string(ren_source_line("glEnable(GL_TEXTURE_2D)")) +
                       " ren_init) glError: 0x500 GL_INVALID_ENUM\n");
    EXPECT_EQ(ret, -1);
    EXPECT_STREQ(ren_strerror(), "Failed to create SDL OpenGL context");
    EXPECT_NE(glCreateShader, nullptr); // loaded by GLEW
    EXPECT_EQ(ren.font, nullptr);       // the check came before the font
}

// ---------------------------------------------------------------- GL limit

// The atlas is FONT_ATLAS_COLUMNS (128) cells wide: cells of limit / 128
// pixels make it exactly as wide as the GL allows, one pixel more makes it
// 128 pixels too wide.
struct limit_case {
    const char *name;
    int extra_cell_px;
    bool starts;
};

TR_PRINT_CASE_NAME(limit_case)

class RenInitGlLimit : public RenInit, public testing::WithParamInterface<limit_case> {};

TEST_P(RenInitGlLimit, AtlasWiderThanTheGlAllowsIsNoTexture)
{
    const limit_case &t = GetParam();
    int max_size = gl_max_texture_size();
    ASSERT_GT(max_size, 0);
    ASSERT_EQ(max_size % (int)FONT_ATLAS_COLUMNS, 0);
    int cell_w = max_size / (int)FONT_ATLAS_COLUMNS + t.extra_cell_px;
    std::string font;
    try {
        font = font_with_cell_width(cell_w);
    } catch (const std::exception &e) {
        GTEST_SKIP() << "GL_MAX_TEXTURE_SIZE " << max_size << ": " << e.what();
    }
    write_text("./monospace.ttf", font);

    int32_t ret = 0;
    std::string out = stdout_of([&] { ret = ren_init(win); });
    EXPECT_EQ(out, ""); // neither case is a GL error
    ASSERT_NE(ren.font, nullptr);
    EXPECT_EQ(ren.font->width, FONT_ATLAS_COLUMNS * cell_w);
    EXPECT_TRUE(file_exists("./atlas.png")); // written before the texture
    if (t.starts) {
        ASSERT_EQ(ret, 0) << ren_strerror();
        EXPECT_EQ(tex_level_param(GL_TEXTURE_WIDTH), max_size);
    } else {
        EXPECT_EQ(ret, -1);
        EXPECT_STREQ(ren_strerror(), "Failed to create texture");
        EXPECT_EQ(ren.font_texture, 0u);
        EXPECT_EQ(get_int(GL_TEXTURE_BINDING_2D), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RenInitGlLimit,
                         testing::Values(limit_case{"AtTheLimitStarts", 0, true},
                                         limit_case{"OnePixelWiderCellsFail", 1, false}),
                         case_name());

// ---------------------------------------------------------------- life cycle

// The states outside a successful ren_init ... ren_free. In each, drawing
// is refused with an error code and touches nothing (under AddressSanitizer
// a freed atlas read would show), and ren_free, called twice, releases what
// is there without a GL error or a crash and leaves no context behind.
enum class life {
    before_init,
    null_window,
    no_context,
    font_refused,
    shader_refused,
    uniform_missing,
    released
};

struct life_case {
    const char *name;
    life state;
    const char *init_message; // what the failed ren_init reports, or null
};

TR_PRINT_CASE_NAME(life_case)

class RenLifeCycle : public RenInit, public testing::WithParamInterface<life_case> {
  protected:
    SDL_Window *plain = nullptr; // a window without OpenGL

    void enter(life state)
    {
        switch (state) {
        case life::before_init:
            return;
        case life::null_window:
            EXPECT_EQ(ren_init(nullptr), -1);
            return;
        case life::no_context:
            plain = SDL_CreateWindow("no gl", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 64,
                                     64, SDL_WINDOW_HIDDEN);
            ASSERT_NE(plain, nullptr) << SDL_GetError();
            EXPECT_EQ(ren_init(plain), -1);
            return;
        case life::font_refused:
            write_text("./monospace.ttf", "not a font");
            EXPECT_EQ(ren_init(win), -1);
            return;
        case life::shader_refused:
            write_text("./font_vertshader.glsl", broken_vertex);
            stderr_of([&] { EXPECT_EQ(ren_init(win), -1); });
            return;
        case life::uniform_missing:
            write_text("./font_vertshader.glsl", vertex_without_viewsize);
            EXPECT_EQ(ren_init(win), -1);
            return;
        case life::released:
            start();
            EXPECT_EQ(ren_free(), 0);
            return;
        }
    }

    void TearDown() override
    {
        RenInit::TearDown();
        if (plain != nullptr)
            SDL_DestroyWindow(plain);
    }
};

// Draws once as the demo does and once with an empty string; both must be
// refused without a trace line or a GL error report.
void expect_drawing_refused()
{
    std::string out = stdout_of([] {
        EXPECT_EQ(ren_render_text("ciao mamma", 0, 0, 100, 100, 12), -1);
        EXPECT_EQ(ren_render_text("", 0, 0, 100, 100, 12), -1);
    });
    EXPECT_EQ(out, "");
    EXPECT_STREQ(ren_strerror(), "Invalid or NULL arguments");
}

TEST_P(RenLifeCycle, DrawingIsRefusedAndFreeingIsHarmless)
{
    const life_case &t = GetParam();
    enter(t.state);
    if (HasFatalFailure())
        return;
    if (t.init_message != nullptr) {
        EXPECT_STREQ(ren_strerror(), t.init_message);
    }
    expect_drawing_refused();

    std::string out = stdout_of([] {
        EXPECT_EQ(ren_free(), 0);
        EXPECT_EQ(SDL_GL_GetCurrentContext(), nullptr); // a context ren_init made is gone
        EXPECT_EQ(ren_free(), 0);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(ren.font, nullptr);
    expect_drawing_refused();
}

INSTANTIATE_TEST_SUITE_P(
    States, RenLifeCycle,
    testing::Values(
        life_case{"BeforeInit", life::before_init, nullptr},
        life_case{"AfterNullWindow", life::null_window, "Invalid or NULL arguments"},
        life_case{"AfterNoContext", life::no_context, "Failed to create SDL OpenGL context"},
        life_case{"AfterFontRefused", life::font_refused, "Font Error"},
        life_case{"AfterShaderRefused", life::shader_refused, "Failed to compile shaders"},
        life_case{"AfterUniformMissing", life::uniform_missing, "Failed to get uniform location"},
        life_case{"AfterFree", life::released, nullptr}),
    case_name());

// ---------------------------------------------------------------- context check

struct context_case {
    const char *name;
    const char *gl, *glsl, *missing;
    const char *line; // null: the context fits
    int32_t core = 0; // of a core profile
};

TR_PRINT_CASE_NAME(context_case)

class RenContextCheck : public testing::TestWithParam<context_case> {};

TEST_P(RenContextCheck, FitsOrSaysWhatItGivesAndNeeds)
{
    const context_case &t = GetParam();
    char line[512] = "untouched";
    int32_t ret = ren_check_context(t.gl, t.glsl, t.core, t.missing, line, sizeof line);
    if (t.line == nullptr) {
        EXPECT_EQ(ret, 0);
        EXPECT_STREQ(line, "untouched");
    } else {
        EXPECT_EQ(ret, -1);
        EXPECT_STREQ(line, t.line);
    }
}

#define NEEDS "; the renderer needs OpenGL 3.0 and GLSL 3.30"
INSTANTIATE_TEST_SUITE_P(
    Cases, RenContextCheck,
    testing::Values(
        context_case{"Exactly", "3.0 Mesa 22.3.6", "3.30", nullptr, nullptr},
        context_case{"CompatibilityProfile", "4.5 (Compatibility Profile) Mesa 22.3.6", "4.50",
                     nullptr, nullptr},
        // No vertex array object and GL_TEXTURE_2D enabled: only a compatibility profile draws.
        context_case{"CoreProfile", "4.5 (Core Profile) Mesa 22.3.6", "4.50", nullptr,
                     "ren_init: the GL context gives OpenGL 4.5 (Core Profile) Mesa 22.3.6, a core "
                     "profile; the renderer needs a compatibility profile",
                     1},
        context_case{"VendorRelease", "4.6.0 NVIDIA 535.54.03", "4.60 NVIDIA", nullptr, nullptr},
        context_case{"TwoDigitMajor", "10.0", "10.00", nullptr, nullptr},
        context_case{"OneDigitGlslMinor", "3.3", "3.3", nullptr, nullptr},
        context_case{"Gl15", "1.5 Mesa 22.3.6", nullptr, "glCreateShader",
                     "ren_init: the GL context gives OpenGL 1.5 Mesa 22.3.6 and GLSL (none)" NEEDS},
        context_case{"Gl21Glsl120", "2.1 Mesa 22.3.6", "1.20", nullptr,
                     "ren_init: the GL context gives OpenGL 2.1 Mesa 22.3.6 and GLSL 1.20" NEEDS},
        context_case{"Gl21WithNewGlsl", "2.1 Mesa", "4.50", nullptr,
                     "ren_init: the GL context gives OpenGL 2.1 Mesa and GLSL 4.50" NEEDS},
        context_case{"Glsl320", "3.2", "3.20", nullptr,
                     "ren_init: the GL context gives OpenGL 3.2 and GLSL 3.20" NEEDS},
        context_case{"Es", "OpenGL ES 3.2 Mesa", "OpenGL ES GLSL ES 3.20", nullptr,
                     "ren_init: the GL context gives OpenGL OpenGL ES 3.2 Mesa and GLSL OpenGL ES "
                     "GLSL ES 3.20" NEEDS},
        context_case{"NoVersion", nullptr, nullptr, nullptr,
                     "ren_init: the GL context gives OpenGL (no version) and GLSL (none)" NEEDS},
        context_case{"NoMinor", "3.", "3.30", nullptr,
                     "ren_init: the GL context gives OpenGL 3. and GLSL 3.30" NEEDS},
        context_case{"EntryPointMissing", "3.3 Mesa", "3.30", "glUniform2i",
                     "ren_init: the GL context gives OpenGL 3.3 Mesa and GLSL 3.30 but no "
                     "glUniform2i, which the renderer calls"}),
    case_name());
#undef NEEDS

// Every GL function ren.cpp calls that GLEW loads (glew.h makes those macros
// over GLEW_GET_FUN) is one ren_init checks, so none is ever called null.
TEST(RenContextEntryPoints, EveryGlewLoadedCallOfTheRendererIsChecked)
{
    std::string glew = read_text("/usr/include/GL/glew.h");
    ASSERT_FALSE(glew.empty());
    std::set<std::string> loaded;
    std::regex define("#define (gl[A-Z][A-Za-z0-9]*) GLEW_GET_FUN");
    for (std::sregex_iterator m(glew.begin(), glew.end(), define), end; m != end; ++m)
        loaded.insert((*m)[1]);
    std::string source = read_text(source_dir + "/text_rendering/ren.cpp");
    std::set<std::string> called;
    std::regex call("\\b(gl[A-Z][A-Za-z0-9]*)\\(");
    for (std::sregex_iterator m(source.begin(), source.end(), call), end; m != end; ++m)
        if (loaded.count((*m)[1]) != 0)
            called.insert((*m)[1]);
    std::set<std::string> checked(ren_gl_entry_points,
                                  ren_gl_entry_points + ren_gl_entry_point_count);
    EXPECT_EQ(called, checked);
    EXPECT_GT(called.size(), 10u);
}
