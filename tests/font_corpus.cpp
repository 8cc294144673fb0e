// Loads each font file given and fetches, through font_get_glyph_texture,
// every codepoint its character map gives a glyph, checking each record.
// Prints a progress line per file, then a table per group (an argument
// "@name" starts a group, such as a package), and exits 1 when a TrueType
// file with outlines is refused or a record is wrong. Files in formats the
// renderer does not read must be refused; the table names their format.
//
//   font_corpus [-q] [@GROUP] FILE... [@GROUP FILE...]...   (-q: no progress lines)
//
// Each file runs in a child process, so that a crash names its file and the
// process-wide glyph cache starts empty for every font.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <stb_truetype.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "font.h"

namespace {

bool has_table(const std::vector<unsigned char> &d, const char *tag)
{
    if (d.size() < 12)
        return false;
    size_t n = (size_t)d[4] << 8 | d[5];
    for (size_t i = 0; i < n && 12 + 16 * i + 16 <= d.size(); i++)
        if (memcmp(&d[12 + 16 * i], tag, 4) == 0)
            return true;
    return false;
}

// What the file is, from its first bytes and tables; only "TrueType" is a
// format the renderer reads.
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
    return has_table(d, "glyf") ? "TrueType" : "bitmap-only";
}

// The child's result, written to the pipe: whether it loaded, glyphs
// fetched, bad records, glyphs drawn empty although their box is not (and
// the first few of their codes), and the font's glyph count.
struct result {
    int32_t loaded;
    uint32_t glyphs, bad, empty;
    uint32_t empty_codes[4];
    uint32_t num_glyphs;
};

result run_font(const char *path, const std::vector<unsigned char> &data)
{
    result r = {};
    font_atlas *a = font_init();
    r.loaded = font_load(a, path, 20) == 0;
    stbtt_fontinfo info;
    if (r.loaded && stbtt_InitFont(&info, data.data(), 0) != 0) {
        r.num_glyphs = (uint32_t)info.numGlyphs;
        float scale = stbtt_ScaleForPixelHeight(&info, 20);
        for (uint32_t code = 1; code <= 0x10FFFF; code++) {
            int index = stbtt_FindGlyphIndex(&info, (int)code);
            if (index == 0)
                continue;
            const font_glyph *g = font_get_glyph_texture(a, code, nullptr);
            r.glyphs++;
            if (g == nullptr || g->codepoint != code || g->w > a->glyph_max_w ||
                g->h > a->glyph_max_h) {
                r.bad++;
                continue;
            }
            int x0, y0, x1, y1;
            stbtt_GetGlyphBitmapBox(&info, index, scale, scale, &x0, &y0, &x1, &y1);
            if ((g->w == 0 || g->h == 0) && x1 > x0 && y1 > y0) {
                if (r.empty < std::size(r.empty_codes))
                    r.empty_codes[r.empty] = code;
                r.empty++;
            }
        }
    }
    font_free(a);
    return r;
}

struct group {
    int files = 0, loaded = 0, failures = 0;
    uint64_t glyphs = 0, empty = 0;
    std::map<std::string, int> refused; // format or reason -> files
};

} // namespace

int main(int argc, char **argv)
{
    bool quiet = argc > 1 && strcmp(argv[1], "-q") == 0;
    int first = quiet ? 2 : 1;
    int total = 0;
    for (int i = first; i < argc; i++)
        total += argv[i][0] != '@';
    std::map<std::string, group> groups;
    std::string current = "fonts";
    int failures = 0, done = 0;
    for (int i = first; i < argc; i++) {
        if (argv[i][0] == '@') {
            current = argv[i] + 1;
            continue;
        }
        const char *path = argv[i];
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
            gr.refused[format]++;
            if (format == "TrueType")
                problem = "TrueType file refused";
        } else if (format != "TrueType") {
            problem = format + " file loaded";
        } else if (r.bad != 0) {
            problem = std::to_string(r.bad) + " wrong glyph records";
        }
        if (r.loaded) {
            gr.loaded++;
            gr.glyphs += r.glyphs;
            gr.empty += r.empty;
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
        if (!quiet || !problem.empty())
            printf("[%d/%d] %s: %s%s%s\n", done, total, path,
                   r.loaded ? (std::to_string(r.glyphs) + " codepoints of " +
                               std::to_string(r.num_glyphs) + " glyphs fetched")
                                  .c_str()
                            : ("refused (" + format + ")").c_str(),
                   empty.c_str(), problem.empty() ? "" : ("  FAILED: " + problem).c_str());
    }

    printf("\n%-20s %6s %7s %9s %6s  %s\n", "group", "files", "loaded", "glyphs", "empty",
           "refused (format)");
    for (auto &[name, gr] : groups) {
        std::string refused;
        for (auto &[format, n] : gr.refused)
            refused += (refused.empty() ? "" : ", ") + std::to_string(n) + " " + format;
        printf("%-20s %6d %7d %9llu %6llu  %s%s\n", name.c_str(), gr.files, gr.loaded,
               (unsigned long long)gr.glyphs, (unsigned long long)gr.empty,
               refused.empty() ? "none" : refused.c_str(),
               gr.failures != 0 ? ("  FAILURES: " + std::to_string(gr.failures)).c_str() : "");
    }
    printf("glyphs: codepoints fetched; empty: drawn empty although their box is not\n");
    printf("%s\n", failures == 0 ? "font corpus: ok" : "font corpus: FAILED");
    return failures == 0 ? 0 : 1;
}
