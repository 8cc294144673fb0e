// No allocation per frame: once the vertex stack is large enough, drawing the
// demo string allocates nothing in our code, and a glyph fetch hit allocates
// nothing at all.
//
// What is counted: every heap allocation (malloc, calloc, realloc, and what
// is built on them) made on the test's thread while the calls run; the GL
// driver's worker threads are not counted. Each allocation is put down to the
// shared object that called the allocator:
//   - plain build: malloc, calloc and realloc are interposed here, forward to
//     glibc and note their return address;
//   - AddressSanitizer build: ASan owns malloc; its allocation hook notes the
//     block, and ASan's record of the block's allocation stack gives the
//     caller afterwards.
// "Ours" is this executable, into which the renderer, font atlas, cache, map,
// support module and vertex stacks are linked, and libstb (stb_truetype and
// stb_image_write, which our code calls). The GL driver allocates inside
// glBufferData and glDrawArrays (a few blocks per draw, and once, some frames
// in, while it compiles a variant of the program); those are reported, not
// counted as ours.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "ren.h"
#include "support.h"

#if defined(__SANITIZE_ADDRESS__)
#define TR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TR_ASAN 1
#endif
#endif

namespace {

// While counting: the number of allocations on the counting thread, and for
// the first ones, the caller (plain build) or the block (ASan build).
constexpr long max_noted = 8192;
thread_local bool counting;
long count;
const void *noted[max_noted];

inline void note(const void *p)
{
    if (!counting)
        return;
    if (count < max_noted)
        noted[count] = p;
    count++;
}

} // namespace

#ifdef TR_ASAN
#include <sanitizer/asan_interface.h>

// From the sanitizer runtime; GCC ships no header for it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void *));

namespace {
void on_malloc(const volatile void *block, size_t)
{
    note((const void *)block);
}
void on_free(const volatile void *) {}
const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);

const char *object_of(const void *pc);

// The first frame of the block's allocation stack outside the sanitizer
// runtime is the allocator's caller. Freed blocks keep their stack while in
// ASan's quarantine, far larger than what a test here frees.
const void *caller_of(const void *block)
{
    void *trace[16];
    int thread = 0;
    size_t n = __asan_get_alloc_stack((void *)block, trace, 16, &thread);
    for (size_t i = 0; i < n; i++) {
        std::string object = object_of(trace[i]);
        if (object.find("libasan") == std::string::npos &&
            object.find("libubsan") == std::string::npos)
            return trace[i];
    }
    return nullptr;
}
} // namespace

#else
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t nmemb, size_t size);
void *__libc_realloc(void *ptr, size_t size);

void *malloc(size_t size)
{
    note(__builtin_return_address(0));
    return __libc_malloc(size);
}
void *calloc(size_t nmemb, size_t size)
{
    note(__builtin_return_address(0));
    return __libc_calloc(nmemb, size);
}
void *realloc(void *ptr, size_t size)
{
    note(__builtin_return_address(0));
    return __libc_realloc(ptr, size);
}
}

namespace {
const void *caller_of(const void *caller)
{
    return caller;
}
} // namespace
#endif

namespace {

const char *object_of(const void *pc)
{
    Dl_info info;
    if (pc == nullptr || dladdr(pc, &info) == 0 || info.dli_fname == nullptr)
        return "an unknown caller";
    return info.dli_fname;
}

bool is_ours(const std::string &object)
{
    static const std::string self = object_of((const void *)&ren_render_text);
    return object == self || object.find("libstb") != std::string::npos;
}

struct alloc_count {
    long total = 0;
    long ours = 0;
    std::map<std::string, long> by_object;

    std::string describe() const
    {
        std::string s = std::to_string(total) + " in all, " + std::to_string(ours) + " ours";
        for (const auto &[object, n] : by_object)
            s += "; " + std::to_string(n) + " from " + object;
        return s;
    }
};

template <typename F> alloc_count count_allocations(F f)
{
    count = 0;
    counting = true;
    f();
    counting = false;
    alloc_count c;
    c.total = count;
    for (long i = 0; i < count && i < max_noted; i++) {
        std::string object = object_of(caller_of(noted[i]));
        c.by_object[object]++;
        c.ours += is_ours(object) ? 1 : 0;
    }
    // Too many to name each: then none may be left unnamed as "not ours".
    if (count > max_noted)
        c.ours = count;
    return c;
}

// The counter must see allocations and name their callers, or a zero would
// prove nothing.
TEST(FrameAlloc, CounterSeesAndNamesAllocations)
{
    alloc_count c = count_allocations([] {
        void *volatile a = malloc(16);
        void *volatile b = calloc(4, 4);
        void *volatile r = realloc(nullptr, 32);
        free(a);
        free(b);
        free(r);
        // The C library allocates the stream inside fopen.
        FILE *f = fopen("/dev/null", "r");
        if (f != nullptr)
            fclose(f);
    });
    EXPECT_EQ(c.ours, 3) << c.describe();
    EXPECT_GE(c.total, 4) << c.describe();
    EXPECT_GE(c.by_object.size(), 2u) << c.describe();
}

TEST(FrameAlloc, GlyphFetchHitAllocatesNothing)
{
    run_dir_scope dir;
    font_atlas *atlas = font_init();
    ASSERT_EQ(font_load(atlas, "./monospace.ttf", 20), 0);
    long misses = 0;
    alloc_count c = count_allocations([atlas, &misses] {
        for (int i = 0; i < 1000; i++)
            for (uint32_t code = 32; code <= 126; code++) {
                int32_t updated = -1;
                if (font_get_glyph_texture(atlas, code, &updated) == nullptr || updated != 0)
                    misses++;
            }
    });
    EXPECT_EQ(misses, 0) << "printable ASCII must be a hit";
    EXPECT_EQ(c.total, 0) << c.describe();
    font_free(atlas);
}

// Standard output goes to /dev/null while frames are counted; the stream and
// its buffer stay, only the descriptor under them changes.
struct quiet_stdout {
    int saved = -1;
    quiet_stdout()
    {
        fflush(stdout);
        saved = dup(STDOUT_FILENO);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
    ~quiet_stdout()
    {
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
};

class FrameAllocDraw : public testing::Test {
  protected:
    void SetUp() override
    {
        win = open_window();
        ASSERT_NE(win, nullptr) << SDL_GetError();
        ASSERT_EQ(ren_init(win), 0) << ren_strerror();
    }
    void TearDown() override
    {
        if (win != nullptr) {
            ren_free();
            SDL_DestroyWindow(win);
        }
    }
    run_dir_scope dir;
    SDL_Window *win = nullptr;
};

// 1,000 frames of the demo string after one warm-up frame: none allocates in
// our code and the stack keeps its block. The same vertices drawn without the
// layout show what the GL driver allocates by itself.
TEST_F(FrameAllocDraw, DemoStringAllocatesNothingOfOursAfterWarmUp)
{
    alloc_count frames, draws;
    int32_t size_after_warm_up = 0;
    {
        quiet_stdout quiet;
        ren_render_text("ciao mamma", 0, 0, 100, 100, 12);
        size_after_warm_up = ren.font_stack.size;
        // The stack is cleared after the draw, but its block keeps the vertices.
        std::vector<v_text> vertices(ren.font_stack.items, ren.font_stack.items + 60);

        frames = count_allocations([] {
            for (int i = 0; i < 1000; i++)
                ren_render_text("ciao mamma", 0, 0, 100, 100, 12);
        });
        draws = count_allocations([&vertices] {
            for (int i = 0; i < 1000; i++) {
                for (const v_text &v : vertices)
                    vtstack_push(&ren.font_stack, &v);
                ren_set_scissor(0, 0, 100, 100);
                ren_draw_font_stack();
                vtstack_clear(&ren.font_stack);
            }
        });
    }
    EXPECT_EQ(size_after_warm_up, 64);
    EXPECT_EQ(ren.font_stack.size, size_after_warm_up) << "the stack grew after the warm-up";
    EXPECT_EQ(frames.ours, 0) << frames.describe();
    EXPECT_EQ(draws.ours, 0) << draws.describe();
    printf("1,000 frames: %s\n1,000 draws of the same vertices alone: %s\n",
           frames.describe().c_str(), draws.describe().c_str());
}

} // namespace
