// File helpers for the tests, the fuzz targets and the benchmarks: the
// run-time files, temporary directories, whole-file reads and writes. Only C
// and POSIX calls, and no GoogleTest, so the fuzz targets can use them too;
// each caller decides what a failure means for it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The files the renderer reads from its working directory: the font, the
// vertex shader and the fragment shader. The build puts them beside the demo.
inline constexpr const char *font_file = "monospace.ttf";
inline constexpr const char *vertex_file = "font_vertshader.glsl";
inline constexpr const char *fragment_file = "font_fragshader.glsl";
inline constexpr const char *runtime_files[] = {font_file, vertex_file, fragment_file};

inline bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Appends the bytes of path to out (a std::string or a vector of bytes).
// False when the file cannot be opened or read to its end.
template <class Bytes> bool read_file_into(const std::string &path, Bytes &out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    bool ok = ferror(f) == 0;
    fclose(f);
    return ok;
}

// Replaces path with size bytes of data.
inline bool write_file(const std::string &path, const void *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

inline bool copy_file(const std::string &from, const std::string &to)
{
    std::string bytes;
    return read_file_into(from, bytes) && write_file(to, bytes.data(), bytes.size());
}

// A new empty directory base/prefix_XXXXXX; "" when it cannot be made.
inline std::string make_temp_dir_in(const std::string &base, const char *prefix)
{
    std::string tmpl = base + "/" + prefix + "_XXXXXX";
    return mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
}

// Removes dir and everything below it, without following links.
inline void remove_tree(const std::string &dir)
{
    nftw(
        dir.c_str(),
        [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}
