// Shared set-up for the fuzz targets: a private working directory, file
// copies, and a check that stops the run as a finding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <unistd.h>
#include <vector>

// Where the build put the demo's run-time files (font and shaders).
inline const std::string fuzz_run_dir = TR_RUN_DIR;

// Aborts with the failed condition, which libFuzzer records as a crash and
// saves the input that caused it.
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);               \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

inline std::vector<unsigned char> fuzz_read_file(const std::string &path)
{
    std::vector<unsigned char> bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        perror(path.c_str());
        exit(1);
    }
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    return bytes;
}

inline void fuzz_write_file(const std::string &path, const unsigned char *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) {
        perror(path.c_str());
        exit(1);
    }
}

inline void fuzz_copy_runtime_file(const std::string &dir, const char *name)
{
    std::vector<unsigned char> bytes = fuzz_read_file(fuzz_run_dir + "/" + name);
    fuzz_write_file(dir + "/" + name, bytes.data(), bytes.size());
}

namespace fuzz_detail {
inline std::string temp_dir;

inline void remove_temp_dir()
{
    if (temp_dir.empty())
        return;
    nftw(
        temp_dir.c_str(),
        [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}
} // namespace fuzz_detail

// A new directory under $TMPDIR (or /tmp), removed when the process exits
// normally. One per process.
inline const std::string &fuzz_temp_dir()
{
    if (!fuzz_detail::temp_dir.empty())
        return fuzz_detail::temp_dir;
    const char *base = getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tr_fuzz_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        perror("mkdtemp");
        exit(1);
    }
    fuzz_detail::temp_dir = tmpl;
    atexit(fuzz_detail::remove_temp_dir);
    return fuzz_detail::temp_dir;
}
