// Writing the atlas image, on the demo's atlas after the preload and after
// 400 new glyphs, in turns (paired.h):
//   - "ours": png_encode, the bytes in memory, of the whole image (the one
//     encoded before it is of another size);
//   - "ours_file": png_write, the bytes and the file (written over the spare
//     beside it, then the two names swapped);
//   - "file": for comparison, the file step as a new file renamed over the
//     previous one (create, write, close, rename), for bytes already made, at
//     a path of its own so that it does not disturb png_write's spare;
//   - "compress": deflate_compress alone, on the filtered rows;
//   - "stb": libstb's own stbi_write_png_to_mem, the same bytes;
//   - "zlib1": a PNG of the same pixels from zlib at level 1 with no row
//     filter, the speed a standard deflate reaches: the floor.
// BM_new_glyph_png: the same three on a full atlas where one cell changes
// between calls. BM_first_png: the first png_encode (or png_write) of a fresh
// process, after the font's load as at start-up, beside a later whole one of
// the same atlas in the same process, in CPU until the call returns, with
// their page faults; one process per iteration (this program run again with
// --fresh, which is for this only). BM_file_step: atomic_file_write alone,
// with and without a reader holding the file, beside a new file renamed over
// the last. No GL is needed. Run in a directory holding the font; ./bench.png
// and ./fresh.png are written there.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "atomic_file.h"
#include "font.h"
#include "paired.h"
#include "deflate.h"
#include "png.h"
#include "png_reference.h"

// A grey PNG by way of zlib: every row unfiltered, one IDAT chunk.
static std::vector<unsigned char> zlib_level1_png(const unsigned char *pixels, uint32_t w,
                                                  uint32_t h)
{
    std::vector<unsigned char> raw((size_t)(w + 1) * h);
    for (uint32_t y = 0; y < h; y++) {
        raw[(size_t)y * (w + 1)] = 0;
        memcpy(&raw[(size_t)y * (w + 1) + 1], pixels + (size_t)y * w, w);
    }
    uLongf zlen = compressBound((uLong)raw.size());
    std::vector<unsigned char> out(8 + 25 + 12 + zlen + 12);
    unsigned char *o = out.data();
    auto put32 = [&o](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            *o++ = (unsigned char)(v >> s);
    };
    auto chunk_end = [&o, &put32](unsigned char *start) {
        put32((uint32_t)crc32(0, start, (uInt)(o - start)));
    };
    static const unsigned char sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    memcpy(o, sig, 8);
    o += 8;
    put32(13);
    unsigned char *start = o;
    memcpy(o, "IHDR", 4);
    o += 4;
    put32(w);
    put32(h);
    *o++ = 8; // bit depth
    *o++ = 0; // grey
    *o++ = 0;
    *o++ = 0;
    *o++ = 0;
    chunk_end(start);
    unsigned char *length_at = o;
    o += 4;
    start = o;
    memcpy(o, "IDAT", 4);
    o += 4;
    compress2(o, &zlen, raw.data(), (uLong)raw.size(), 1);
    o += zlen;
    unsigned char *end = o;
    o = length_at;
    put32((uint32_t)zlen);
    o = end;
    chunk_end(start);
    put32(0);
    start = o;
    memcpy(o, "IEND", 4);
    o += 4;
    chunk_end(start);
    out.resize((size_t)(o - out.data()));
    return out;
}

// The filtered rows inside a PNG of ours: its IDAT stream inflated.
static std::vector<unsigned char> filtered_rows(const unsigned char *png, int len, uint32_t w,
                                                uint32_t h)
{
    uint32_t zlen = (uint32_t)png[33] << 24 | (uint32_t)png[34] << 16 |
                    (uint32_t)png[35] << 8 | png[36];
    std::vector<unsigned char> rows((size_t)(w + 1) * h);
    uLongf n = (uLongf)rows.size();
    if (41 + (int)zlen > len || uncompress(rows.data(), &n, png + 41, zlen) != Z_OK ||
        n != rows.size()) {
        fprintf(stderr, "png_bench: cannot read back our own PNG\n");
        exit(1);
    }
    return rows;
}

static void write_file(const unsigned char *bytes, int len)
{
    FILE *f = fopen("./renamed.png.tmp", "wb");
    if (f == nullptr || fwrite(bytes, 1, (size_t)len, f) != (size_t)len || fclose(f) != 0 ||
        rename("./renamed.png.tmp", "./renamed.png") != 0) {
        fprintf(stderr, "png_bench: cannot write ./renamed.png\n");
        exit(1);
    }
}

static void BM_atlas_png(benchmark::State &state, const font_atlas *a)
{
    const unsigned char *px = a->atlas;
    uint32_t w = a->width, h = a->height;
    int len = 0;
    unsigned char *made = png_encode(px, w, h, &len);
    std::vector<unsigned char> rows = filtered_rows(made, len, w, h);
    std::vector<unsigned char> bytes(made, made + len);
    free(made);
    std::vector<unsigned char> floor = zlib_level1_png(px, w, h);
    // png_encode starts from the image it made last when it is of the same
    // size: an image of another size first makes each of ours a whole encode,
    // as the first after start-up is.
    auto forget = [] {
        unsigned char pixel = 0;
        int n = 0;
        free(png_encode(&pixel, 1, 1, &n));
    };
    run_paired(state,
               {{"ours",
                 [&] {
                     int n = 0;
                     unsigned char *p = png_encode(px, w, h, &n);
                     benchmark::DoNotOptimize(p);
                     free(p);
                 },
                 forget},
                {"ours_file", [&] { png_write("./bench.png", px, w, h); }, forget},
                {"file", [&] { write_file(bytes.data(), (int)bytes.size()); }, {}},
                {"compress",
                 [&] {
                     int n = 0;
                     unsigned char *p = deflate_compress(rows.data(), (int)rows.size(), &n, 8);
                     benchmark::DoNotOptimize(p);
                     free(p);
                 },
                 {}},
                {"stb",
                 [&] {
                     int n = 0;
                     unsigned char *p = stbi_write_png_to_mem(px, (int)w, (int)w, (int)h, 1, &n);
                     benchmark::DoNotOptimize(p);
                     free(p);
                 },
                 {}},
                {"zlib1",
                 [&] {
                     std::vector<unsigned char> p = zlib_level1_png(px, w, h);
                     benchmark::DoNotOptimize(p.data());
                 },
                 {}}},
               1);
    state.counters["bytes"] = (double)bytes.size();
    state.counters["zlib1_bytes"] = (double)floor.size();
    state.counters["width"] = (double)w;
    state.counters["height"] = (double)h;
}

// One new glyph in a full atlas: the atlas and a copy whose cell in column 60
// of the given band holds another letter (the one of column 61), encoded in
// turns, so that each call of ours meets one cell changed since the last (as
// the renderer's rewrite of atlas.png after a new glyph does); libstb's
// writer and zlib at level 1 of the same images beside it.
static void BM_new_glyph_png(benchmark::State &state, const font_atlas *a, uint32_t band)
{
    uint32_t w = a->width, h = a->height, cw = a->glyph_max_w, ch = a->glyph_max_h;
    std::vector<unsigned char> images[2] = {
        std::vector<unsigned char>(a->atlas, a->atlas + (size_t)w * h), {}};
    images[1] = images[0];
    for (uint32_t y = band * ch; y < (band + 1) * ch; y++)
        memcpy(&images[1][(size_t)y * w + 60 * cw], &images[0][(size_t)y * w + 61 * cw], cw);
    int turn = 0, stb_turn = 0, zlib_turn = 0;
    run_paired(state,
               {{"ours",
                 [&] {
                     int n = 0;
                     unsigned char *p = png_encode(images[turn++ & 1].data(), w, h, &n);
                     benchmark::DoNotOptimize(p);
                     free(p);
                 },
                 {}},
                {"stb",
                 [&] {
                     int n = 0;
                     unsigned char *p = stbi_write_png_to_mem(images[stb_turn++ & 1].data(),
                                                              (int)w, (int)w, (int)h, 1, &n);
                     benchmark::DoNotOptimize(p);
                     free(p);
                 },
                 {}},
                {"zlib1",
                 [&] {
                     std::vector<unsigned char> p =
                         zlib_level1_png(images[zlib_turn++ & 1].data(), w, h);
                     benchmark::DoNotOptimize(p.data());
                 },
                 {}}},
               1);
    state.counters["band"] = (double)band;
}

static double median_of(std::vector<double> &v)
{
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The file step alone: atomic_file_write of the atlas image's bytes at
// ./step.png, and its floor, the same bytes as a new file renamed over the
// last (write_file), in turns, each call timed alone; the counters are the
// medians of the calls (ours_median_ns, rename_median_ns). With a reader,
// this process opens the file at the path after each write and holds it
// until two more are written, as a viewer that keeps the image open would:
// every spare is then held, and every write makes a new one.
static void BM_file_step(benchmark::State &state, const font_atlas *a, bool reader)
{
    int len = 0;
    unsigned char *made = png_encode(a->atlas, a->width, a->height, &len);
    std::vector<unsigned char> bytes(made, made + len);
    free(made);
    std::vector<double> ours, floor;
    int held[2] = {-1, -1};
    size_t turn = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < 2; k++) {
            bool mine = (turn + k) % 2 == 0;
            auto t0 = std::chrono::steady_clock::now();
            if (mine)
                atomic_file_write("./step.png", bytes.data(), bytes.size());
            else
                write_file(bytes.data(), (int)bytes.size());
            auto t1 = std::chrono::steady_clock::now();
            double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
            (mine ? ours : floor).push_back(ns);
        }
        if (reader) {
            state.PauseTiming();
            if (held[turn % 2] != -1)
                close(held[turn % 2]);
            held[turn % 2] = open("./step.png", O_RDONLY);
            state.ResumeTiming();
        }
        turn++;
    }
    for (int fd : held)
        if (fd != -1)
            close(fd);
    state.counters["ours_median_ns"] = median_of(ours);
    state.counters["rename_median_ns"] = median_of(floor);
    state.counters["bytes"] = (double)bytes.size();
}

// The calling thread's CPU time (user and system, so the page faults count), ns.
static double thread_cpu_ns()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

static long minor_faults()
{
    rusage u;
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
}

// The figures one fresh process prints, in this order.
static const char *const FRESH_FIGURES[] = {"first_ns", "first_faults", "later_ns", "later_faults"};
constexpr int FRESH_COUNT = 4;

// One fresh process (png_bench --fresh encode|write): the demo's font loaded
// as ren_init loads it, then its atlas encoded (or written to ./fresh.png) as
// the process's first atlas.png, then again after an image of another size,
// so that the second is a whole encode too; each call timed alone. Prints
// each of FRESH_FIGURES and its value on standard output.
static int fresh_process(bool write)
{
    font_atlas *a = font_init();
    if (font_load(a, "./monospace.ttf", FONT_PIXEL_HEIGHT) != 0)
        return 1;
    double figures[FRESH_COUNT];
    for (int k = 0; k < 2; k++) {
        if (k == 1) {
            unsigned char pixel = 0;
            int n = 0;
            free(png_encode(&pixel, 1, 1, &n));
        }
        long faults = minor_faults();
        double t0 = thread_cpu_ns();
        bool ok;
        if (write) {
            ok = png_write("./fresh.png", a->atlas, a->width, a->height);
        } else {
            int n = 0;
            unsigned char *p = png_encode(a->atlas, a->width, a->height, &n);
            ok = p != nullptr;
            free(p);
        }
        figures[2 * k] = thread_cpu_ns() - t0;
        figures[2 * k + 1] = (double)(minor_faults() - faults);
        if (!ok)
            return 1;
    }
    for (int k = 0; k < FRESH_COUNT; k++)
        printf("%s %.0f\n", FRESH_FIGURES[k], figures[k]);
    font_free(a);
    return 0;
}

// Runs one fresh process of this program and reads its figures; false when
// it cannot be started, fails or prints something else.
static bool run_fresh(bool write, double figures[FRESH_COUNT])
{
    int out[2];
    if (pipe(out) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    char *argv[] = {(char *)"png_bench", (char *)"--fresh", (char *)(write ? "write" : "encode"),
                    nullptr};
    pid_t pid;
    int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buf[256];
    ssize_t got;
    while (spawned == 0 && (got = read(out[0], buf, sizeof buf)) != 0) {
        if (got > 0)
            text.append(buf, (size_t)got);
        else if (errno != EINTR)
            break;
    }
    close(out[0]);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return false;
    const char *p = text.c_str();
    for (int k = 0; k < FRESH_COUNT; k++) {
        char name[32];
        int used = 0;
        if (sscanf(p, "%31s %lf%n", name, &figures[k], &used) != 2 ||
            strcmp(name, FRESH_FIGURES[k]) != 0)
            return false;
        p += used;
    }
    return true;
}

// The first atlas.png of a process beside a later one: the mean over the
// iterations, one fresh process each, of each of FRESH_FIGURES.
static void BM_first_png(benchmark::State &state, bool write)
{
    double sums[FRESH_COUNT] = {};
    for (auto _ : state) {
        double figures[FRESH_COUNT];
        if (!run_fresh(write, figures)) {
            state.SkipWithError("a fresh png_bench --fresh process failed");
            return;
        }
        for (int k = 0; k < FRESH_COUNT; k++)
            sums[k] += figures[k];
    }
    for (int k = 0; k < FRESH_COUNT; k++)
        state.counters[FRESH_FIGURES[k]] = sums[k] / (double)state.iterations();
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--fresh") == 0)
        return fresh_process(strcmp(argv[2], "write") == 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    static font_atlas *preload = font_init();
    if (font_load(preload, "./monospace.ttf", FONT_PIXEL_HEIGHT) != 0) {
        fprintf(stderr, "png_bench: cannot load ./monospace.ttf\n");
        return 1;
    }
    // A copy of the preloaded pixels; the same atlas then takes 400 new glyphs.
    static font_atlas after_preload = *preload;
    std::vector<unsigned char> first(preload->atlas,
                                     preload->atlas + (size_t)preload->width * preload->height);
    after_preload.atlas = first.data();
    for (uint32_t code = 0x100; code < 0x100 + 400; code++)
        font_get_glyph_texture(preload, code, nullptr);
    benchmark::RegisterBenchmark("BM_atlas_png/preload", BM_atlas_png, &after_preload);
    benchmark::RegisterBenchmark("BM_atlas_png/400_new", BM_atlas_png, preload);
    benchmark::RegisterBenchmark("BM_new_glyph_png/band0", BM_new_glyph_png, preload, 0u);
    benchmark::RegisterBenchmark("BM_new_glyph_png/band3", BM_new_glyph_png, preload, 3u);
    // Real time: the iterations are counted by the processes' time, not this one's.
    benchmark::RegisterBenchmark("BM_first_png/encode", BM_first_png, false)->UseRealTime();
    benchmark::RegisterBenchmark("BM_first_png/write", BM_first_png, true)->UseRealTime();
    benchmark::RegisterBenchmark("BM_file_step/nobody_reads", BM_file_step, &after_preload, false);
    benchmark::RegisterBenchmark("BM_file_step/reader_holds", BM_file_step, &after_preload, true);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    font_free(preload);
    remove("./bench.png");
    remove("./fresh.png");
    remove("./renamed.png");
    atomic_file_release();
    remove("./step.png");
    return 0;
}
