// Shared set-up for the fuzz targets: a private working directory, file
// copies, and a check that stops the run as a finding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "files.h"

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

// Reads a whole file; a file that cannot be read ends the run.
inline std::vector<unsigned char> fuzz_read_file(const std::string &path)
{
    std::vector<unsigned char> bytes;
    if (!read_file_into(path, bytes)) {
        perror(path.c_str());
        exit(1);
    }
    return bytes;
}

inline void fuzz_write_file(const std::string &path, const unsigned char *data, size_t size)
{
    if (!write_file(path, data, size)) {
        perror(path.c_str());
        exit(1);
    }
}

inline void fuzz_copy_runtime_file(const std::string &dir, const char *name)
{
    if (!copy_file(fuzz_run_dir + "/" + name, dir + "/" + name)) {
        perror(name);
        exit(1);
    }
}

namespace fuzz_detail {
inline std::string temp_dir;

inline void remove_temp_dir()
{
    if (!temp_dir.empty())
        remove_tree(temp_dir);
}
} // namespace fuzz_detail

// A new directory under $TMPDIR (or /tmp), removed when the process exits
// normally. One per process.
inline const std::string &fuzz_temp_dir()
{
    if (!fuzz_detail::temp_dir.empty())
        return fuzz_detail::temp_dir;
    const char *base = getenv("TMPDIR");
    fuzz_detail::temp_dir =
        make_temp_dir_in(base != nullptr && *base != '\0' ? base : "/tmp", "tr_fuzz");
    if (fuzz_detail::temp_dir.empty()) {
        perror("mkdtemp");
        exit(1);
    }
    atexit(fuzz_detail::remove_temp_dir);
    return fuzz_detail::temp_dir;
}
