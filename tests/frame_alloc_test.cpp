// No allocation per frame: once the vertex stack is large enough, drawing the
// demo string allocates nothing in our code, and a glyph fetch hit allocates
// nothing at all.
//
// What is counted: every heap allocation (malloc, calloc, realloc, the aligned
// allocators, operator new, and what is built on them) made on the test's
// thread while the calls run; the GL driver's worker threads are not counted.
// Each allocation is put down to the shared object that called the allocator:
//   - plain build: the allocators and operator new are interposed here,
//     forward to glibc and log their return address;
//   - AddressSanitizer build: ASan owns the allocators; its allocation hook
//     logs the first frames of the block's allocation stack, and the first of
//     them outside the sanitizer runtime is the caller.
// Every allocation is logged and named, however many the driver makes (Mesa
// compiles a variant of the program some frames in, more so with a cold shader
// cache): the log lives in pages mapped for it, outside the heap it watches,
// and grows as needed.
// "Ours" is this executable, into which the renderer, font atlas, cache, map,
// support module and vertex stacks are linked, and libstb (stb_truetype and
// stb_image_write, which our code calls). The GL driver allocates inside
// glBufferData and glDrawArrays; those are reported, not counted as ours.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <new>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "ren_internal.h"
#include "support.h"

#if defined(__SANITIZE_ADDRESS__)
#define TR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TR_ASAN 1
#endif
#endif

namespace {

// One logged allocation: its caller (plain build), or the first frames of its
// allocation stack (ASan build).
#ifdef TR_ASAN
constexpr int frames_logged = 4;
#else
constexpr int frames_logged = 1;
#endif
struct logged {
    const void *pc[frames_logged];
};

// While counting: every allocation on the counting thread, in order. Only
// that thread writes the log. Should the log fail to grow, the allocations it
// could not hold are counted as lost, and lost ones count as ours.
thread_local bool counting;
logged *log_entries;
size_t log_capacity; // entries
size_t log_size;
long lost;

bool log_has_room()
{
    if (log_size < log_capacity)
        return true;
    size_t grown = log_capacity == 0 ? 1 << 16 : log_capacity * 2;
    void *p = log_entries == nullptr ? mmap(nullptr, grown * sizeof(logged), PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                     : mremap(log_entries, log_capacity * sizeof(logged),
                                              grown * sizeof(logged), MREMAP_MAYMOVE);
    if (p == MAP_FAILED)
        return false;
    log_entries = static_cast<logged *>(p);
    log_capacity = grown;
    return true;
}

inline logged *log_entry()
{
    if (!counting)
        return nullptr;
    if (!log_has_room()) {
        lost++;
        return nullptr;
    }
    return &log_entries[log_size++];
}

} // namespace

#ifdef TR_ASAN
#include <sanitizer/asan_interface.h>

// From the sanitizer runtime; GCC ships no header for it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void *));

namespace {
// The hook runs once the block and its allocation stack are recorded.
void on_malloc(const volatile void *block, size_t)
{
    if (logged *e = log_entry()) {
        void *trace[frames_logged] = {};
        int thread = 0;
        __asan_get_alloc_stack((void *)block, trace, frames_logged, &thread);
        for (int i = 0; i < frames_logged; i++)
            e->pc[i] = trace[i];
    }
}
void on_free(const volatile void *) {}
const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
} // namespace

#else
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t nmemb, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {
inline void log_caller(const void *pc)
{
    if (logged *e = log_entry())
        e->pc[0] = pc;
}

void *new_block(size_t size, const void *caller)
{
    log_caller(caller);
    return __libc_malloc(size == 0 ? 1 : size);
}

void *new_aligned_block(size_t size, std::align_val_t alignment, const void *caller)
{
    log_caller(caller);
    return __libc_memalign((size_t)alignment, size == 0 ? 1 : size);
}
} // namespace

extern "C" {
void *malloc(size_t size)
{
    log_caller(__builtin_return_address(0));
    return __libc_malloc(size);
}
void *calloc(size_t nmemb, size_t size)
{
    log_caller(__builtin_return_address(0));
    return __libc_calloc(nmemb, size);
}
void *realloc(void *ptr, size_t size)
{
    log_caller(__builtin_return_address(0));
    return __libc_realloc(ptr, size);
}
void *memalign(size_t alignment, size_t size)
{
    log_caller(__builtin_return_address(0));
    return __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size)
{
    log_caller(__builtin_return_address(0));
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size)
{
    log_caller(__builtin_return_address(0));
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *p = __libc_memalign(alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}
}

// operator new is replaced too, so that a new in our code is put down to our
// code and not to libstdc++, where the default one calls malloc. The blocks
// come from glibc's allocator, so the default operator delete frees them.
void *operator new(size_t size)
{
    if (void *p = new_block(size, __builtin_return_address(0)))
        return p;
    throw std::bad_alloc();
}
void *operator new[](size_t size)
{
    if (void *p = new_block(size, __builtin_return_address(0)))
        return p;
    throw std::bad_alloc();
}
void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    return new_block(size, __builtin_return_address(0));
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return new_block(size, __builtin_return_address(0));
}
void *operator new(size_t size, std::align_val_t alignment)
{
    if (void *p = new_aligned_block(size, alignment, __builtin_return_address(0)))
        return p;
    throw std::bad_alloc();
}
void *operator new[](size_t size, std::align_val_t alignment)
{
    if (void *p = new_aligned_block(size, alignment, __builtin_return_address(0)))
        return p;
    throw std::bad_alloc();
}
#endif

namespace {

const char *object_of(const void *pc)
{
    Dl_info info;
    if (pc == nullptr || dladdr(pc, &info) == 0 || info.dli_fname == nullptr)
        return "an unknown caller";
    return info.dli_fname;
}

bool in_sanitizer_runtime(const std::string &object)
{
    return object.find("libasan") != std::string::npos ||
           object.find("libubsan") != std::string::npos;
}

// The object that called the allocator: the first logged frame outside the
// sanitizer runtime.
std::string caller_of(const logged &e)
{
    for (const void *pc : e.pc) {
        std::string object = object_of(pc);
        if (!in_sanitizer_runtime(object))
            return object;
    }
    return "an unknown caller";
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
    log_size = 0;
    lost = 0;
    counting = true;
    f();
    counting = false;
    alloc_count c;
    c.total = (long)log_size + lost;
    for (size_t i = 0; i < log_size; i++) {
        std::string object = caller_of(log_entries[i]);
        c.by_object[object]++;
        c.ours += is_ours(object) ? 1 : 0;
    }
    // Allocations the log could not hold are not known to be anyone else's.
    if (lost > 0) {
        c.by_object["(not logged: no memory for the log)"] = lost;
        c.ours += lost;
    }
    return c;
}

// The counter must see allocations and name their callers, or a zero would
// prove nothing: each way our code can allocate is put down to us, and what
// the C library allocates by itself to the C library.
TEST(FrameAlloc, CounterSeesAndNamesAllocations)
{
    alloc_count c = count_allocations([] {
        void *volatile a = malloc(16);
        void *volatile b = calloc(4, 4);
        void *volatile r = realloc(nullptr, 32);
        void *volatile al = aligned_alloc(64, 64);
        void *pm = nullptr;
        int pm_status = posix_memalign(&pm, 64, 64);
        int *volatile one = new int(1);
        int *volatile many = new int[4];
        struct alignas(64) wide {
            char bytes[64];
        };
        wide *volatile w = new wide;
        free(a);
        free(b);
        free(r);
        free(al);
        if (pm_status == 0)
            free(pm);
        delete one;
        delete[] many;
        delete w;
        // The C library allocates the stream inside fopen.
        FILE *f = fopen("/dev/null", "r");
        if (f != nullptr)
            fclose(f);
    });
    EXPECT_EQ(c.ours, 8) << c.describe();
    EXPECT_GE(c.total, 9) << c.describe();
    EXPECT_GE(c.by_object.size(), 2u) << c.describe();
}

// However many allocations others make around it (a cold shader cache makes
// the driver allocate tens of thousands in a frame), one of ours is still
// found and nothing of theirs is put down to us.
TEST(FrameAlloc, OneOfOursAmongManyOfTheirsIsNamed)
{
    constexpr int streams = 50000;
    alloc_count c = count_allocations([] {
        for (int i = 0; i < streams; i++) {
            FILE *f = fopen("/dev/null", "r");
            if (f != nullptr)
                fclose(f);
            if (i == streams / 2)
                free(malloc(8));
        }
    });
    EXPECT_EQ(c.ours, 1) << c.describe();
    EXPECT_GE(c.total, streams + 1) << c.describe();
}

TEST(FrameAlloc, GlyphFetchHitAllocatesNothing)
{
    run_dir_scope dir;
    font_atlas *atlas = font_init();
    ASSERT_EQ(font_load(atlas, (std::string("./") + font_file).c_str(), FONT_PIXEL_HEIGHT), 0);
    long misses = 0;
    alloc_count c = count_allocations([atlas, &misses] {
        for (int i = 0; i < 1000; i++)
            for (uint32_t code = FONT_ASCII_FIRST; code <= FONT_ASCII_LAST; code++) {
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

using FrameAllocDraw = RenStarted;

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

// A frame that does allocate in our code is caught: a string longer than the
// warm-up's makes the vertex stack grow.
TEST_F(FrameAllocDraw, StackGrowthInAFrameIsCountedAsOurs)
{
    quiet_stdout quiet;
    ren_render_text("ciao mamma", 0, 0, 100, 100, 12);
    int32_t size_after_warm_up = ren.font_stack.size;
    alloc_count frame = count_allocations(
        [] { ren_render_text("ciao mamma, ciao papa, ciao a tutti", 0, 0, 100, 100, 12); });
    EXPECT_GT(ren.font_stack.size, size_after_warm_up);
    EXPECT_GE(frame.ours, 1) << frame.describe();
}

} // namespace
