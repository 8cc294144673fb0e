/*
 * Gives the tests their scratch directories, output capture, fresh-process runs and a modified
 * font. Directory set-up failures throw, while helpers that a test queries return false, zero or a
 * GoogleTest failure. A run_dir_scope changes the working directory of the whole process, and the
 * captures redirect its standard streams, so both must be undone in the order they were begun. The
 * font code reads big-endian fields at fixed offsets in the file's tables and patches one of them
 * in a copy held in memory.
 */
#include "support.h"

#include <algorithm>
#include <GL/gl.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <stdexcept>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "font.h"

std::string make_temp_dir()
{
    const char *base = getenv("TMPDIR");
    std::string dir = make_temp_dir_in(base != nullptr && *base != 0 ? base : "/tmp", "tr_test");
    if (dir.empty())
        throw std::runtime_error("mkdtemp failed");
    return dir;
}

std::set<std::string> dir_entries(const std::string &dir)
{
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

bool make_socket_file(const std::string &path)
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // A path that exactly fills sun_path is refused too, since the last byte is kept for the
    // terminating zero.
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    bool bound = bind(fd, (const sockaddr *)&addr, sizeof addr) == 0;
    // close may overwrite errno, so bind's value is put back for the caller.
    int saved = errno;
    close(fd);
    errno = saved;
    return bound;
}

std::string read_text(const std::string &path)
{
    std::string text;
    read_file_into(path, text);
    return text;
}

void write_text(const std::string &path, const std::string &text)
{
    write_file(path, text.data(), text.size());
}

void copy_runtime_file(const std::string &dir, const std::string &name)
{
    if (!copy_file(run_dir + "/" + name, dir + "/" + name))
        throw std::runtime_error("cannot copy " + run_dir + "/" + name + " to " + dir);
}

void copy_runtime_files(const std::string &dir)
{
    for (const char *name : runtime_files)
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

// Leaves the directory before deleting it. If the old one cannot be entered again, the temporary
// tree is kept, as it is still the working directory.
run_dir_scope::~run_dir_scope()
{
    if (chdir(old_cwd.c_str()) != 0)
        return;
    remove_tree(dir);
}

std::string regex_quote(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (strchr(".[]()*+?{}|^$\\", c) != nullptr)
            out += '\\';
        out += c;
    }
    return out;
}

// Each continuation byte carries six bits: 0x3B1 gives CE B1, and 0x2500 gives E2 94 80.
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

bool rerun_in_fresh_process()
{
    static const char fresh_var[] = "TR_FRESH_PROCESS";
    const testing::UnitTest *unit = testing::UnitTest::GetInstance();
    // The variable marks the child, which would otherwise spawn itself again without end. A repeat
    // count other than 1 also needs a new process, because later rounds inherit the state of
    // earlier ones.
    if (getenv(fresh_var) != nullptr ||
        (unit->test_to_run_count() == 1 && GTEST_FLAG_GET(repeat) == 1))
        return false;
    const testing::TestInfo *info = unit->current_test_info();
    std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::string self = "/proc/self/exe";
    // argv and env hold bare pointers into filter, self and mark, so those strings must stay alive
    // and unchanged until the spawn.
    std::vector<char *> argv = {self.data(), filter.data(), nullptr};
    std::string mark = std::string(fresh_var) + "=1";
    std::vector<char *> env;
    for (char **e = environ; *e != nullptr; e++)
        env.push_back(*e);
    env.push_back(mark.data());
    env.push_back(nullptr);
    // Flushing first puts this process's buffered output ahead of the child's.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = -1;
    // posix_spawn returns its error number rather than setting errno.
    int err = posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), env.data());
    if (err != 0) {
        ADD_FAILURE() << "cannot start a fresh process: " << strerror(err);
        return true;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the case failed in a process of its own (its output is above); wait status "
        << status;
    return true;
}

std::string stdout_of(const std::function<void()> &f)
{
    // Text still buffered from before would otherwise land in the capture; the flush after f
    // brings in all that f printed.
    fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

std::string stderr_of(const std::function<void()> &f)
{
    fflush(stderr);
    testing::internal::CaptureStderr();
    f();
    fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

std::string printf_trace_line(const font_glyph &g)
{
    // Seven ints of at most 11 characters and 24 fixed ones make 101, which fits with the final
    // zero.
    char line[128];
    snprintf(line, sizeof line, "g: u=%d v=%d w=%d h=%d a=%d x=%d y=%d\n", (int)g.u, (int)g.v,
             (int)g.w, (int)g.h, (int)g.a, (int)g.x, (int)g.y);
    return line;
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

int gl_max_texture_size()
{
    SDL_Window *w = SDL_CreateWindow("gl limit", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                     16, 16, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (w == nullptr)
        return 0;
    GLint max_size = 0;
    if (SDL_GLContext gl = SDL_GL_CreateContext(w)) {
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
        SDL_GL_DeleteContext(gl);
    }
    SDL_DestroyWindow(w);
    return max_size;
}

namespace {

// The bytes 01 02 give 0x0102. at() throws when the font is too short.
uint32_t big_endian(const std::string &s, size_t at, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++)
        v = v << 8 | (unsigned char)s.at(at + i);
    return v;
}

int16_t fword(const std::string &s, size_t at)
{
    return (int16_t)big_endian(s, at, 2);
}

// The table directory starts at byte 12 with 16-byte records, tag first and the table's offset 8
// bytes in; the table count is at byte 4.
size_t table_offset(const std::string &font, const char *tag)
{
    for (uint32_t i = 0; i < big_endian(font, 4, 2); i++)
        if (font.compare(12 + 16 * i, 4, tag) == 0)
            return big_endian(font, 12 + 16 * i + 8, 4);
    throw std::runtime_error(std::string("no table ") + tag);
}

} // namespace

std::string font_with_cell_width(int cell_w)
{
    std::string font = read_text(run_dir + "/" + font_file);
    size_t head = table_offset(font, "head"), hhea = table_offset(font, "hhea");
    // stb_truetype's scale for a pixel height: 20 over ascent minus descent.
    float scale = 20.0f / (float)(fword(font, hhea + 4) - fword(font, hhea + 6));
    // These are the box's xMin, yMin and yMax; xMax, at head + 40, is what the search replaces. It
    // stops at INT16_MAX because the field is a signed 16-bit number.
    int x0 = fword(font, head + 36), y0 = fword(font, head + 38), y1 = fword(font, head + 42);
    int x1 = x0 + 1;
    while (x1 < INT16_MAX && font_cell_size(x0, y0, x1, y1, scale).max_w < cell_w)
        x1++;
    // The search can end past the requested width or at the limit, so the result is checked for an
    // exact match.
    if (font_cell_size(x0, y0, x1, y1, scale).max_w != cell_w)
        throw std::runtime_error("no head box gives cells " + std::to_string(cell_w) + " wide");
    font[head + 40] = (char)(x1 >> 8);
    font[head + 41] = (char)x1;
    return font;
}
