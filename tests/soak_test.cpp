// Long run: many calls with random mixed strings keep memory flat, raise no GL
// error and always succeed.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "ren.h"
#include "support.h"

namespace {

long resident_kib()
{
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f != nullptr) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace

using Soak = RenStarted;

TEST_F(Soak, TwentyThousandRandomStringsKeepMemoryFlatAndRaiseNoGlError)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's quarantine grows resident memory by design";
#endif

    // Non-ASCII codepoints: Latin-1, Greek, Cyrillic, box drawing, and two
    // the font lacks. About one character in ten comes from here, so the
    // atlas changes now and then and cells get reused. (Each new glyph costs a
    // whole-atlas upload and PNG rewrite, which bounds how many a test can afford.)
    std::vector<uint32_t> others = {0xE9,  0xF6,  0xDF,   0xC7,   0x3B1,  0x3B2,  0x3A9,
                                    0x416, 0x44F, 0x2500, 0x2554, 0x2593, 0xE000, 0xE001};
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> length(0, 8), ascii(FONT_ASCII_FIRST, FONT_ASCII_LAST), pick(0, 9);
    std::uniform_int_distribution<size_t> other(0, others.size() - 1);

    // The trace lines and any GL error report go to a file, searched at the end.
    std::string log_path = scope.dir + "/stdout.log";
    fflush(stdout);
    int saved = dup(1);
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(log, 0);
    dup2(log, 1);
    close(log);

    const int calls = 20000, warm_up = 2000;
    long rss_after_warm_up = 0;
    int failures = 0;
    for (int i = 0; i < calls; i++) {
        std::string text;
        for (int n = length(rng); n > 0; n--)
            text += pick(rng) == 0 ? utf8(others[other(rng)]) : std::string(1, (char)ascii(rng));
        failures += ren_render_text(text.c_str(), 0, 0, 500, 500, 12) != 0;
        if (i == warm_up)
            rss_after_warm_up = resident_kib();
    }
    long rss_end = resident_kib();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);

    std::string out = read_text(log_path);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(out.find("glError"), std::string::npos);
    // Flat: no more than 1 MiB growth over 18,000 calls after warm-up.
    EXPECT_LT(rss_end - rss_after_warm_up, 1024) << rss_after_warm_up << " KiB -> " << rss_end;
}
