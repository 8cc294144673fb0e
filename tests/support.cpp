#include "support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <stdexcept>
#include <gtest/gtest.h>
#include <unistd.h>

std::string make_temp_dir()
{
    char tmpl[] = "/tmp/tr_test_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

void remove_tree(const std::string &dir)
{
    nftw(
        dir.c_str(),
        [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void copy_runtime_file(const std::string &dir, const std::string &name)
{
    write_text(dir + "/" + name, read_text(run_dir + "/" + name));
}

void copy_runtime_files(const std::string &dir)
{
    for (const char *name : {"monospace.ttf", "font_vertshader.glsl", "font_fragshader.glsl"})
        copy_runtime_file(dir, name);
}

run_dir_scope::run_dir_scope(bool with_files) : dir(make_temp_dir())
{
    char buf[4096];
    old_cwd = getcwd(buf, sizeof buf) ? buf : "/";
    if (with_files)
        copy_runtime_files(dir);
    if (chdir(dir.c_str()) != 0)
        throw std::runtime_error("chdir failed");
}

run_dir_scope::~run_dir_scope()
{
    if (chdir(old_cwd.c_str()) != 0)
        return;
    remove_tree(dir);
}

SDL_Window *open_window(int w, int h)
{
    return SDL_CreateWindow("test render", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h,
                            SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE);
}

std::string utf8(uint32_t cp)
{
    std::string s;
    if (cp < 0x80) {
        s += (char)cp;
    } else if (cp < 0x800) {
        s += (char)(0xC0 | cp >> 6);
        s += (char)(0x80 | (cp & 0x3F));
    } else {
        s += (char)(0xE0 | cp >> 12);
        s += (char)(0x80 | (cp >> 6 & 0x3F));
        s += (char)(0x80 | (cp & 0x3F));
    }
    return s;
}

int ren_source_line(const std::string &needle)
{
    std::string text = read_text(source_dir + "/text_rendering/ren.cpp");
    size_t at = text.find(needle);
    EXPECT_NE(at, std::string::npos) << needle;
    EXPECT_EQ(text.find(needle, at + 1), std::string::npos) << needle << " occurs twice";
    if (at == std::string::npos)
        return -1;
    return 1 + (int)std::count(text.begin(), text.begin() + (long)at, '\n');
}
