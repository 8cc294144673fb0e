#include "demo_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "support.h"

extern char **environ;

namespace demo_support {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// ---------------------------------------------------------------- processes

std::string resolve(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t end = dirs.find(':', start);
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return name;
        start = end + 1;
    }
}

#if defined(__SANITIZE_ADDRESS__)
// The path of a shared library loaded in this process whose name holds `part`.
static std::string loaded_module(const char *part)
{
    std::pair<const char *, std::string> want{part, ""};
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            auto *w = static_cast<std::pair<const char *, std::string> *>(data);
            if (info->dlpi_name && strstr(info->dlpi_name, w->first)) {
                w->second = info->dlpi_name;
                return 1;
            }
            return 0;
        },
        &want);
    return want.second;
}
#endif

// Mesa unloads its software driver when SDL closes the display, before
// LeakSanitizer scans the heap at exit; what the driver's globals held then
// reads as leaks from an unknown module, which no suppression can name.
// Preloading the driver keeps it mapped to the end. The sanitizer runtime has
// to stay first in the list.
std::vector<std::string> sanitizer_env()
{
#if defined(__SANITIZE_ADDRESS__)
    const char *driver = "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so";
    std::string runtime = loaded_module("libasan.so");
    if (!runtime.empty() && access(driver, R_OK) == 0)
        return {"LD_PRELOAD=" + runtime + " " + driver};
#endif
    return {};
}

std::vector<std::string> child_env(const std::string &display,
                                   const std::vector<std::string> &extra)
{
    std::vector<std::string> given = {"DISPLAY=" + display};
    given.insert(given.end(), extra.begin(), extra.end());
    // The last entry for a variable wins; "NAME" alone removes it.
    std::vector<std::string> env;
    auto name_of = [](const std::string &entry) { return entry.substr(0, entry.find('=')); };
    auto set_by = [&](const std::string &entry, size_t from) {
        for (size_t i = from; i < given.size(); i++)
            if (name_of(given[i]) == name_of(entry))
                return true;
        return false;
    };
    for (char **e = environ; *e; ++e)
        if (!set_by(*e, 0))
            env.push_back(*e);
    for (size_t i = 0; i < given.size(); i++)
        if (given[i].find('=') != std::string::npos && !set_by(given[i], i + 1))
            env.push_back(given[i]);
    return env;
}

pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
            const std::string &cwd, child_fds fds, std::optional<user_ids> as,
            const std::vector<int> &blocked)
{
    std::string exe = resolve(argv[0]);
    std::vector<char *> av, ev;
    for (const std::string &a : argv)
        av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    for (const std::string &e : env)
        ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);

    // Blocked from the fork on, so that a signal sent as soon as fork
    // returns finds them blocked in the child too.
    sigset_t mask, parent_mask;
    sigemptyset(&mask);
    for (int sig : blocked)
        sigaddset(&mask, sig);
    pthread_sigmask(SIG_BLOCK, &mask, &parent_mask);
    pid_t pid = fork();
    if (pid != 0) {
        pthread_sigmask(SIG_SETMASK, &parent_mask, nullptr);
        return pid;
    }
    if (as && (setgroups(0, nullptr) != 0 || setgid(as->gid) != 0 || setuid(as->uid) != 0))
        _exit(126);
    // Ends with the test, even when CTest kills the test on its time-out.
    // Set after the user switch, which clears it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A shell may have left these ignored or blocked; the demo keeps a quit
    // signal it was given ignored, and the demo's own disposition of SIGXFSZ
    // is what a test of it checks.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0)
        _exit(127);
    const int wanted[3] = {fds.in, fds.out, fds.err};
    for (int fd = 0; fd < 3; fd++)
        if (wanted[fd] >= 0)
            dup2(wanted[fd], fd);
        else if (wanted[fd] == fd_closed)
            close(fd);
    if (fds.fd3 == 3)
        fcntl(3, F_SETFD, 0);
    else if (fds.fd3 >= 0)
        dup2(fds.fd3, 3);
    execve(exe.c_str(), av.data(), ev.data());
    _exit(127);
}

std::optional<int> wait_exit(pid_t pid, milliseconds limit)
{
    auto end = steady::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0 && errno != EINTR)
            return std::nullopt;
        if (steady::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

void kill_and_reap(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

int exit_code(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int open_or_die(const std::string &path, int flags)
{
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path + ": " + strerror(errno));
    return fd;
}

bool eventually(const std::function<bool()> &done, milliseconds limit)
{
    auto end = steady::now() + limit;
    while (!done()) {
        if (steady::now() >= end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::vector<std::string> split_lines(const std::string &s)
{
    std::vector<std::string> lines;
    size_t start = 0, nl;
    while ((nl = s.find('\n', start)) != std::string::npos) {
        lines.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// The fields of /proc/PID[/task/TID]/stat after the command name: the state
// first, user and system time as the 12th and 13th.
static std::vector<std::string> stat_fields(const std::string &path)
{
    std::string stat = read_text(path);
    size_t end = stat.rfind(')');
    std::vector<std::string> fields;
    if (end == std::string::npos)
        return fields;
    size_t at = end + 2;
    while (at < stat.size()) {
        size_t space = stat.find(' ', at);
        fields.push_back(stat.substr(at, space - at));
        if (space == std::string::npos)
            break;
        at = space + 1;
    }
    return fields;
}

process_activity activity_of(pid_t pid)
{
    process_activity a;
    std::string dir = "/proc/" + std::to_string(pid);
    std::vector<std::string> f = stat_fields(dir + "/stat");
    if (f.size() > 12)
        a.ticks = std::stoll(f[11]) + std::stoll(f[12]);
    if (DIR *tasks = opendir((dir + "/task").c_str())) {
        while (dirent *e = readdir(tasks)) {
            if (e->d_name[0] == '.')
                continue;
            std::vector<std::string> t = stat_fields(dir + "/task/" + e->d_name + "/stat");
            a.runnable |= !t.empty() && t[0] == "R";
        }
        closedir(tasks);
    }
    return a;
}

// ---------------------------------------------------------------- X server

// Runs scripts/test_display.sh ACTION dir_ ARGS to its end; true when it
// succeeded.
static bool display_script(const std::string &action, const std::string &dir,
                           const std::vector<std::string> &args = {})
{
    int null = open_or_die("/dev/null", O_RDWR);
    std::vector<std::string> argv = {source_dir + "/scripts/test_display.sh", action, dir};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = spawn(argv, child_env(""), "", {null, null, -1});
    close(null);
    // Longer than the script's own wait for the server.
    std::optional<int> status = wait_exit(pid, 2 * start_limit);
    if (!status)
        kill_and_reap(pid);
    return status && exit_code(*status) == 0;
}

// Started by the script that starts every test display; should this process
// end without the destructor (killed, or Ctrl-C), the script's watcher ends
// the server.
x_server::x_server(const std::vector<std::string> &xvfb_args)
    : dir_(make_temp_dir() + "/display")
{
    if (!display_script("start", dir_, xvfb_args))
        return;
    std::string number = read_text(dir_ + "/number"), pid = read_text(dir_ + "/pid");
    pid_ = atoi(pid.c_str());
    if (!number.empty() && number.back() == '\n')
        display_ = ":" + number.substr(0, number.size() - 1);
}

x_server::~x_server()
{
    display_script("stop", dir_);
    remove_tree(dir_.substr(0, dir_.rfind('/')));
}

// ---------------------------------------------------------------- the demo

// Another user may not reach the build tree (a checkout under /root, or in a
// directory of mode 0700), so the demo run as that user is copied into a
// directory anyone can enter, and so is the leak checker's suppression file
// that the test's environment names. Returns the copy's path; adds to `env`
// the entry that points the leak checker at its copy.
static std::string copy_for_other_users(const std::string &copy_dir, std::vector<std::string> &env)
{
    chmod(copy_dir.c_str(), 0755);
    std::string exe = copy_dir + "/demo";
    write_text(exe, read_text(run_dir + "/demo"));
    chmod(exe.c_str(), 0755);
    const char *lsan = getenv("LSAN_OPTIONS");
    std::string options = lsan ? lsan : "";
    size_t at = options.find("suppressions=");
    if (at != std::string::npos) {
        // The value runs to the next ':', or is a path in double quotes.
        size_t start = at + strlen("suppressions="), end = options.find(':', start);
        std::string path = options.substr(start, end - start);
        if (options.compare(start, 1, "\"") == 0) {
            end = options.find('"', start + 1);
            end = end == std::string::npos ? options.size() : end + 1;
            path = options.substr(start + 1, end - start - 2);
        }
        std::string copy = copy_dir + "/lsan.supp";
        write_text(copy, read_text(path));
        chmod(copy.c_str(), 0644);
        env.push_back("LSAN_OPTIONS=" + options.replace(start, end - start, "\"" + copy + "\""));
    }
    return exe;
}

demo_process::demo_process(const std::string &display, const std::string &dir,
                           const std::string &scratch, bool terminal, const demo_options &options)
    : terminal_(terminal), out_path_(scratch + "/stdout.txt"), err_path_(scratch + "/stderr.txt")
{
    int in = open_or_die("/dev/null", O_RDONLY);
    int err = open_or_die(err_path_, O_WRONLY | O_CREAT | O_TRUNC);
    int out = -1;
    if (terminal_) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0)
            throw std::runtime_error("no pseudo-terminal name");
        out = open_or_die(name, O_RDWR | O_NOCTTY);
        termios t;
        tcgetattr(out, &t);
        t.c_oflag &= ~OPOST; // keep "\n" as it is, no "\r\n"
        tcsetattr(out, TCSANOW, &t);
    } else {
        out = open_or_die(out_path_, O_WRONLY | O_CREAT | O_TRUNC);
    }
    std::vector<std::string> extra = sanitizer_env();
    extra.insert(extra.end(), options.env.begin(), options.env.end());
    std::string exe = run_dir + "/demo";
    if (options.as) {
        copy_dir_ = make_temp_dir();
        exe = copy_for_other_users(copy_dir_, extra);
    }
    std::vector<std::string> argv = {exe};
    if (!options.shell.empty())
        argv = {"sh", "-c", options.shell + " && exec \"$0\"", exe};
    pid_ = spawn(argv, child_env(display, extra), dir, {in, out, err}, options.as);
    close(in);
    close(err);
    close(out);
    if (terminal_)
        reader_ = std::thread([this] { read_terminal(); });
}

demo_process::~demo_process()
{
    if (!status_)
        kill_and_reap(pid_);
    stop_reader();
    if (!copy_dir_.empty())
        remove_tree(copy_dir_);
}

bool demo_process::running()
{
    if (status_)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_)
        status_ = status;
    return !status_;
}

std::string demo_process::out()
{
    if (!terminal_)
        return read_text(out_path_);
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string demo_process::err() const
{
    return read_text(err_path_);
}

std::optional<int> demo_process::finish()
{
    if (!status_)
        status_ = wait_exit(pid_, exit_limit);
    if (!status_) {
        kill_and_reap(pid_);
        status_ = -1;
        stop_reader();
        return std::nullopt;
    }
    stop_reader();
    return exit_code(*status_);
}

void demo_process::read_terminal()
{
    for (;;) {
        pollfd p{master_, POLLIN, 0};
        int r = poll(&p, 1, 50);
        if (r > 0) {
            char buf[4096];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0)
                return; // EIO: the demo's side of the terminal is closed
            std::lock_guard<std::mutex> lock(mutex_);
            out_.append(buf, n);
        } else if (stop_) {
            return;
        }
    }
}

void demo_process::stop_reader()
{
    stop_ = true;
    if (reader_.joinable())
        reader_.join();
    if (master_ >= 0)
        close(master_);
    master_ = -1;
}

// ---------------------------------------------------------------- checks

png_header read_png_header(const std::string &path)
{
    std::string data = read_text(path);
    png_header h;
    static const char signature[] = "\x89PNG\r\n\x1a\n";
    if (data.size() < 33 || data.compare(0, 8, signature, 8) != 0 ||
        data.compare(12, 4, "IHDR") != 0)
        return h;
    auto be32 = [&](size_t at) {
        return (uint32_t)(unsigned char)data[at] << 24 |
               (uint32_t)(unsigned char)data[at + 1] << 16 |
               (uint32_t)(unsigned char)data[at + 2] << 8 | (uint32_t)(unsigned char)data[at + 3];
    };
    h.ok = true;
    h.width = be32(16);
    h.height = be32(20);
    h.depth = (unsigned char)data[24];
    h.colour_type = (unsigned char)data[25];
    return h;
}

void expect_atlas_png(const std::string &path)
{
    png_header h = read_png_header(path);
    ASSERT_TRUE(h.ok) << path << " is not a PNG";
    EXPECT_EQ(h.depth, 8);
    EXPECT_EQ(h.colour_type, 0) << "grey";
    EXPECT_GT(h.width, 0u);
    EXPECT_EQ(h.width % FONT_ATLAS_COLUMNS, 0u);
    EXPECT_GT(h.height, 0u);
    EXPECT_EQ(h.height % 4, 0u);
}

void expect_no_sanitizer_report(const std::string &err)
{
    EXPECT_EQ(err.find("Sanitizer:"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
}

} // namespace demo_support
