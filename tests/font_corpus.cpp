// Loads each font file given and fetches, through font_get_glyph_texture,
// every codepoint its character map gives a glyph, checking each record.
// Prints a progress line per file, then a table per group (an argument
// "@name" starts a group, such as a package), and exits 1 when a TrueType
// file with outlines is refused by one of the check's limits (a file refused
// because nothing of it can be drawn is listed, not failed) or a record is
// wrong. Files in formats the renderer does not read ("not TrueType":
// collections, CFF, WOFF, EOT, bitmap-only) must be refused; the table names
// their format, and every refusal's reason is listed. The processor time of each load and of the
// slowest glyph fetch is measured; the largest of each are printed at the end.
//
//   font_corpus [-q] [-f LIST] [@GROUP] FILE... [@GROUP FILE...]...
//     -q: no progress lines; -f: the arguments, one a line, read from LIST
//
// Each file runs in a child process, so that a crash names its file and the
// process-wide glyph cache starts empty for every font.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <stb_truetype.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "font.h"
#include "font_check.h"
#include "png.h"
#include "png_reference.h"

namespace {

// The length of the table with this tag, or -1 when it is absent.
long table_length(const std::vector<unsigned char> &d, const char *tag)
{
    if (d.size() < 12)
        return -1;
    size_t n = (size_t)d[4] << 8 | d[5];
    for (size_t i = 0; i < n && 12 + 16 * i + 16 <= d.size(); i++) {
        const unsigned char *e = &d[12 + 16 * i];
        if (memcmp(e, tag, 4) == 0)
            return (long)((uint32_t)e[12] << 24 | (uint32_t)e[13] << 16 | (uint32_t)e[14] << 8 |
                          e[15]);
    }
    return -1;
}

// What the file is, from its first bytes and tables; only "TrueType" (with
// glyph outlines) is a format the renderer reads.
std::string format_of(const std::vector<unsigned char> &d)
{
    auto starts = [&](const char *magic) {
        return d.size() >= 4 && memcmp(d.data(), magic, 4) == 0;
    };
    if (starts("ttcf"))
        return "collection";
    if (starts("wOFF") || starts("wOF2"))
        return "WOFF";
    if (starts("OTTO"))
        return "CFF OpenType";
    bool sfnt =
        starts("true") || (d.size() >= 4 && d[0] == 0 && d[1] == 1 && d[2] == 0 && d[3] == 0);
    if (!sfnt)
        return d.size() >= 36 && d[34] == 'L' && d[35] == 'P' ? "EOT" : "not a font";
    // Bitmap-only fonts have no glyf, or an empty one beside their bitmaps.
    return table_length(d, "glyf") > 0 ? "TrueType" : "bitmap-only";
}

double cpu_ms()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

// The child's result, written to the pipe: whether it loaded, glyphs
// fetched, bad records, glyphs drawn empty although stb_truetype would draw
// them (and the first few of their codes), glyphs the check kept from
// stb_truetype (defective), glyphs given up (over the work budget, or found
// inconsistent by stb_truetype), the font's glyph count, the processor time
// of the load and of the slowest fetch (and its code), and the refusal's
// reason.
struct result {
    int32_t loaded;
    uint32_t glyphs, bad, empty, kept_back;
    uint32_t kept_back_by[FONT_GLYPH_DEFECT_COUNT]; // kept_back, by the check's defect
    // Glyphs given up, and why: over the work budget, or stb_truetype's
    // own assertions found the outline inconsistent (font_get_stats).
    uint32_t over_budget, inconsistent;
    // The first codes given up over the budget after the load, and the
    // processor time each takes with the bound lifted.
    uint32_t given_up_codes[4];
    double given_up_ms[4];
    uint32_t atlases_checked, atlases_differ; // atlas images against libstb's writer
    uint32_t empty_codes[4];
    uint32_t num_glyphs;
    double load_ms, glyph_ms;
    uint32_t slowest_code;
    char reason[1024];
};

// The refusal line font_load prints on standard error, caught in a
// temporary file.
void load_font(font_atlas *a, const char *path, result *r)
{
    FILE *caught = tmpfile();
    int saved = dup(2);
    if (caught != nullptr)
        dup2(fileno(caught), 2);
    double t0 = cpu_ms();
    r->loaded = font_load(a, path, 20) == 0;
    r->load_ms = cpu_ms() - t0;
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    if (caught != nullptr) {
        rewind(caught);
        if (fgets(r->reason, sizeof r->reason, caught) != nullptr)
            r->reason[strcspn(r->reason, "\n")] = 0;
        fclose(caught);
    }
}

// The atlas image as the renderer writes it, against the bytes libstb's own
// writer makes of the same pixels.
void check_atlas_image(const font_atlas *a, result *r)
{
    int ours_len = 0, ref_len = 0;
    unsigned char *ours = png_encode(a->atlas, a->width, a->height, &ours_len);
    unsigned char *ref =
        stbi_write_png_to_mem(a->atlas, (int)a->width, (int)a->width, (int)a->height, 1, &ref_len);
    r->atlases_checked++;
    if (ours == nullptr || ref == nullptr || ours_len != ref_len ||
        memcmp(ours, ref, (size_t)ours_len) != 0)
        r->atlases_differ++;
    free(ours);
    free(ref);
}

result run_font(const char *path, const std::vector<unsigned char> &data)
{
    result r = {};
    font_atlas *a = font_init();
    load_font(a, path, &r);
    font_checked check;
    if (r.loaded && font_check(data.data(), (int32_t)data.size(), 20, &check)) {
        stbtt_fontinfo info;
        stbtt_InitFont(&info, data.data(), 0);
        r.num_glyphs = check.num_glyphs;
        float scale = stbtt_ScaleForPixelHeight(&info, 20);
        // The atlas after the preload, after 512, 1,024, 2,048, ... glyphs
        // (each cache slot taken again and again), and at the end.
        check_atlas_image(a, &r);
        uint32_t next_check = 512;
        for (uint32_t code = 1; code <= 0x10FFFF; code++) {
            uint32_t index = font_check_glyph_index(&check, data.data(), code);
            if (index == 0)
                continue;
            double t0 = cpu_ms();
            uint32_t over_before = font_get_stats(a).over_budget;
            const font_glyph *g = font_get_glyph_texture(a, code, nullptr);
            double ms = cpu_ms() - t0;
            if (font_get_stats(a).over_budget != over_before) {
                size_t k = 0;
                while (k < std::size(r.given_up_codes) && r.given_up_codes[k] != 0)
                    k++;
                if (k < std::size(r.given_up_codes))
                    r.given_up_codes[k] = code;
            }
            if (ms > r.glyph_ms)
                r.glyph_ms = ms, r.slowest_code = code;
            r.glyphs++;
            if (r.glyphs == next_check) {
                check_atlas_image(a, &r);
                next_check *= 2;
            }
            if (g == nullptr || g->codepoint != code || g->w > a->glyph_max_w ||
                g->h > a->glyph_max_h) {
                r.bad++;
                continue;
            }
            font_defect defect = font_check_defect(&check, index);
            if (defect != GLYPH_SOUND) {
                r.kept_back++;
                r.kept_back_by[defect]++;
                continue;
            }
            // Only a glyph the check passed is given to stb_truetype here too.
            int x0, y0, x1, y1;
            stbtt_GetGlyphBitmapBox(&info, (int)index, scale, scale, &x0, &y0, &x1, &y1);
            if ((g->w == 0 || g->h == 0) && x1 > x0 && y1 > y0) {
                if (r.empty < std::size(r.empty_codes))
                    r.empty_codes[r.empty] = code;
                r.empty++;
            }
        }
        check_atlas_image(a, &r);
        font_check_free(&check);
        font_stats st = font_get_stats(a);
        r.over_budget = st.over_budget;
        r.inconsistent = st.inconsistent;
    }
    font_free(a);
    // The glyphs given up, each fetched again after a fresh load with the
    // bound lifted.
    if (r.given_up_codes[0] != 0) {
        font_set_work_budget(INT64_MAX / 4, INT64_MAX / 4);
        for (size_t k = 0; k < std::size(r.given_up_codes) && r.given_up_codes[k] != 0; k++) {
            a = font_init();
            font_load(a, path, 20);
            double t0 = cpu_ms();
            font_get_glyph_texture(a, r.given_up_codes[k], nullptr);
            r.given_up_ms[k] = cpu_ms() - t0;
            font_free(a);
        }
        font_set_work_budget(FONT_GLYPH_WORK, FONT_PRELOAD_WORK);
    }
    return r;
}

// Whether a refusal's reason leaves nothing of the font to draw (no Unicode
// map to find glyphs by, no line height to scale by, tables stb_truetype
// needs missing or outside the file); a refusal by one of the check's limits
// is not such a reason, and is a failure.
bool drawable_nowhere(const std::string &reason)
{
    static const char *const limits[] = {"over its limit", "over 8 line heights", "atlas too large",
                                         "no reason given"};
    for (const char *limit : limits)
        if (reason.find(limit) != std::string::npos)
            return false;
    return true;
}

struct group {
    int files = 0, loaded = 0, failures = 0;
    uint64_t glyphs = 0, empty = 0, kept_back = 0, over_budget = 0, inconsistent = 0;
    uint64_t kept_back_by[FONT_GLYPH_DEFECT_COUNT] = {};
    std::map<std::string, int> refused; // format -> files
};

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args;
    bool quiet = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-q") == 0) {
            quiet = true;
        } else if (strcmp(argv[i], "-f") == 0 && i + 1 < argc) {
            std::ifstream list(argv[++i]);
            for (std::string line; std::getline(list, line);)
                if (!line.empty())
                    args.push_back(line);
        } else {
            args.push_back(argv[i]);
        }
    }
    int total = 0;
    for (const std::string &a : args)
        total += a[0] != '@';
    std::map<std::string, group> groups;
    std::map<std::string, std::vector<std::string>> reasons; // reason -> files
    std::string current = "fonts";
    int failures = 0, done = 0;
    uint64_t atlases = 0, atlases_differ = 0;
    double max_load = 0, max_glyph = 0;
    std::string max_load_file, max_glyph_file;
    for (const std::string &arg : args) {
        if (arg[0] == '@') {
            current = arg.substr(1);
            continue;
        }
        const char *path = arg.c_str();
        std::vector<unsigned char> data;
        read_file_into(path, data); // left empty when it cannot be read
        std::string format = format_of(data);
        group &gr = groups[current];
        gr.files++;
        done++;

        int fds[2];
        if (pipe(fds) != 0) {
            perror("pipe");
            return 2;
        }
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            result r = run_font(path, data);
            ssize_t n = write(fds[1], &r, sizeof r);
            _exit(n == (ssize_t)sizeof r ? 0 : 1);
        }
        close(fds[1]);
        result r = {};
        bool got = read(fds[0], &r, sizeof r) == (ssize_t)sizeof r;
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);

        std::string problem;
        if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            problem = WIFSIGNALED(status) ? "crashed, signal " + std::to_string(WTERMSIG(status))
                                          : "child failed";
        } else if (!r.loaded) {
            // The reason without the path: "font: PATH refused: CHECK (WHERE)".
            std::string reason = r.reason;
            size_t at = reason.find(" refused: ");
            reason = at == std::string::npos ? "no reason given" : reason.substr(at + 10);
            bool undrawable = format == "TrueType" && drawable_nowhere(reason);
            gr.refused[format != "TrueType" ? "not TrueType"
                       : undrawable         ? "TrueType, nothing to draw"
                                            : "TrueType"]++;
            if (format != "TrueType")
                reason = format + ": " + reason;
            reasons[reason].push_back(current + ":" + path);
            if (format == "TrueType" && !undrawable)
                problem = "TrueType file refused";
        } else if (format != "TrueType") {
            problem = format + " file loaded";
        } else if (r.bad != 0) {
            problem = std::to_string(r.bad) + " wrong glyph records";
        } else if (r.atlases_differ != 0) {
            problem = std::to_string(r.atlases_differ) + " of " +
                      std::to_string(r.atlases_checked) + " atlas images differ from libstb's";
        }
        if (got && r.load_ms > max_load)
            max_load = r.load_ms, max_load_file = path;
        if (got && r.glyph_ms > max_glyph) {
            char code[16];
            snprintf(code, sizeof code, " U+%04X", r.slowest_code);
            max_glyph = r.glyph_ms, max_glyph_file = path + std::string(code);
        }
        if (r.loaded) {
            gr.loaded++;
            gr.glyphs += r.glyphs;
            gr.empty += r.empty;
            gr.kept_back += r.kept_back;
            for (int d = 0; d < FONT_GLYPH_DEFECT_COUNT; d++)
                gr.kept_back_by[d] += r.kept_back_by[d];
            gr.over_budget += r.over_budget;
            gr.inconsistent += r.inconsistent;
            atlases += r.atlases_checked;
            atlases_differ += r.atlases_differ;
        }
        if (!problem.empty()) {
            gr.failures++;
            failures++;
        }
        std::string empty;
        for (uint32_t k = 0; k < r.empty && k < std::size(r.empty_codes); k++) {
            char code[16];
            snprintf(code, sizeof code, " U+%04X", r.empty_codes[k]);
            empty += code;
        }
        if (!empty.empty())
            empty = ", drawn empty:" + empty;
        if (r.kept_back != 0) {
            empty += ", " + std::to_string(r.kept_back) + " not drawn (defective:";
            for (int d = 0; d < FONT_GLYPH_DEFECT_COUNT; d++)
                if (r.kept_back_by[d] != 0)
                    empty +=
                        " " + std::to_string(r.kept_back_by[d]) + " " + font_defect_words(d) + ";";
            empty.back() = ')';
        }
        if (r.over_budget != 0) {
            empty += ", " + std::to_string(r.over_budget) + " given up (over the work budget";
            for (size_t k = 0; k < std::size(r.given_up_codes) && r.given_up_codes[k] != 0; k++) {
                char code[48];
                snprintf(code, sizeof code, "%s U+%04X %.2f ms lifted", k == 0 ? ":" : ",",
                         r.given_up_codes[k], r.given_up_ms[k]);
                empty += code;
            }
            empty += ")";
        }
        if (r.inconsistent != 0)
            empty += ", " + std::to_string(r.inconsistent) + " given up (inconsistent outline)";
        char times[64];
        snprintf(times, sizeof times, " (load %.1f ms, slowest glyph %.2f ms)", r.load_ms,
                 r.glyph_ms);
        if (!quiet || !problem.empty())
            printf("[%d/%d] %s: %s%s%s%s\n", done, total, path,
                   r.loaded ? (std::to_string(r.glyphs) + " codepoints of " +
                               std::to_string(r.num_glyphs) + " glyphs fetched")
                                  .c_str()
                            : ("refused (" + format + ")").c_str(),
                   empty.c_str(), r.loaded ? times : "",
                   problem.empty() ? "" : ("  FAILED: " + problem).c_str());
    }

    printf("\n%-28s %6s %7s %9s %6s %6s %6s %6s  %s\n", "group", "files", "loaded", "glyphs",
           "empty", "kept", "budget", "incons", "refused");
    group sum;
    for (auto &[name, gr] : groups) {
        std::string refused;
        for (auto &[format, n] : gr.refused) {
            refused += (refused.empty() ? "" : ", ") + std::to_string(n) + " " + format;
            sum.refused[format] += n;
        }
        printf("%-28s %6d %7d %9llu %6llu %6llu %6llu %6llu  %s%s\n", name.c_str(), gr.files,
               gr.loaded, (unsigned long long)gr.glyphs, (unsigned long long)gr.empty,
               (unsigned long long)gr.kept_back, (unsigned long long)gr.over_budget,
               (unsigned long long)gr.inconsistent, refused.empty() ? "none" : refused.c_str(),
               gr.failures != 0 ? ("  FAILURES: " + std::to_string(gr.failures)).c_str() : "");
        sum.files += gr.files, sum.loaded += gr.loaded, sum.glyphs += gr.glyphs;
        sum.empty += gr.empty, sum.kept_back += gr.kept_back;
        for (int d = 0; d < FONT_GLYPH_DEFECT_COUNT; d++)
            sum.kept_back_by[d] += gr.kept_back_by[d];
        sum.over_budget += gr.over_budget, sum.inconsistent += gr.inconsistent;
    }
    std::string refused;
    for (auto &[format, n] : sum.refused)
        refused += (refused.empty() ? "" : ", ") + std::to_string(n) + " " + format;
    printf("%-28s %6d %7d %9llu %6llu %6llu %6llu %6llu  %s\n", "all", sum.files, sum.loaded,
           (unsigned long long)sum.glyphs, (unsigned long long)sum.empty,
           (unsigned long long)sum.kept_back, (unsigned long long)sum.over_budget,
           (unsigned long long)sum.inconsistent, refused.empty() ? "none" : refused.c_str());
    printf("glyphs: codepoints fetched; empty: drawn empty although stb_truetype draws them;\n"
           "kept: drawn empty because the check found them defective; given up and drawn empty:\n"
           "budget: over the work budget of a glyph; incons: stb_truetype's assertions failed\n");
    if (sum.kept_back != 0)
        printf("\nkept, by defect:\n");
    for (int d = 0; d < FONT_GLYPH_DEFECT_COUNT; d++)
        if (sum.kept_back_by[d] != 0)
            printf("  %llu  %s\n", (unsigned long long)sum.kept_back_by[d], font_defect_words(d));
    if (!reasons.empty())
        printf("\nrefused, by reason:\n");
    for (auto &[reason, files] : reasons) {
        printf("  %zu  %s\n", files.size(), reason.c_str());
        for (size_t k = 0; k < files.size() && k < 40; k++)
            printf("       %s\n", files[k].c_str());
    }
    printf("\nlargest load: %.1f ms (%s)\nslowest glyph: %.2f ms (%s)\n", max_load,
           max_load_file.c_str(), max_glyph, max_glyph_file.c_str());
    printf("atlas images against libstb's writer: %llu checked, %llu differ\n",
           (unsigned long long)atlases, (unsigned long long)atlases_differ);
    printf("%s\n", failures == 0 ? "font corpus: ok" : "font corpus: FAILED");
    return failures == 0 ? 0 : 1;
}
