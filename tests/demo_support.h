// Running the built demo from a test: child processes with bounded waits, a
// private Xvfb display per test, the demo itself with its output captured,
// and the checks on what it leaves behind.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "support.h"

namespace demo_support {

using std::chrono::milliseconds;

// Upper bounds for every wait; generous because the sanitizer build starts
// slowly and CTest runs many tests at once.
constexpr milliseconds start_limit{60000};
constexpr milliseconds exit_limit{60000};

// ---------------------------------------------------------------- processes

// The path of an executable, searched in PATH like a shell would.
std::string resolve(const std::string &name);

// The demo's extra environment under the sanitizers (empty otherwise).
std::vector<std::string> sanitizer_env();

// The test's own environment with DISPLAY replaced and `extra` added. An
// entry of `extra` replaces the variable it sets, DISPLAY too; one without
// '=' ("WAYLAND_DISPLAY") removes that variable.
std::vector<std::string> child_env(const std::string &display,
                                   const std::vector<std::string> &extra = {});

// Each one inherited when -1, closed when fd_closed.
constexpr int fd_closed = -2;
struct child_fds {
    int in = -1, out = -1, err = -1;
    int fd3 = -1; // passed on as descriptor 3
};

// A user to run a child as; switching needs root.
struct user_ids {
    uid_t uid;
    gid_t gid;
};

// Starts argv[0] (searched in PATH) in `cwd` ("" for this one) with exactly
// `env`; the child is killed when the test process ends. With `as`, the child
// drops every group and runs as that user. It starts with the signals of
// `blocked` blocked, every other one unblocked.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
            const std::string &cwd, child_fds fds, std::optional<user_ids> as = std::nullopt,
            const std::vector<int> &blocked = {});

// The raw wait status once the process has ended, or nothing after `limit`.
std::optional<int> wait_exit(pid_t pid, milliseconds limit);
void kill_and_reap(pid_t pid);

// Exit code as a shell shows it: the status, or 128 + the signal number.
int exit_code(int status);

// open(2) with O_CLOEXEC; throws on failure.
int open_or_die(const std::string &path, int flags);

// Polls `done` every 20 ms until it holds or `limit` has passed.
bool eventually(const std::function<bool()> &done, milliseconds limit);

std::vector<std::string> split_lines(const std::string &s);

// What a process is doing: the processor time all its threads have used so
// far, in clock ticks, and whether any of them is running or waiting to run.
struct process_activity {
    long long ticks = 0;
    bool runnable = false;
    bool operator==(const process_activity &o) const
    {
        return ticks == o.ticks && runnable == o.runnable;
    }
};
process_activity activity_of(pid_t pid);

// A private Xvfb display, ended with the object. Local clients connect
// without a cookie, whatever their user. xvfb_args go on the server's command
// line after its one screen of 1280x1024x24 (another screen, say).
class x_server {
  public:
    explicit x_server(const std::vector<std::string> &xvfb_args = {});
    ~x_server();
    x_server(const x_server &) = delete;
    x_server &operator=(const x_server &) = delete;

    // Empty when the server did not start.
    const std::string &display() const { return display_; }
    pid_t pid() const { return pid_; }

  private:
    std::string dir_; // the script's record of the server
    pid_t pid_ = -1;
    std::string display_;
};

// How to start the demo beyond the defaults.
struct demo_options {
    std::optional<user_ids> as;   // run as this user
    std::vector<std::string> env; // added to the environment
    std::string shell;            // a shell command run first, e.g. "ulimit -f 8"
};

// The demo, started in `dir`. Standard output goes either to a terminal, so
// that the demo's stdio buffers by line and trace lines arrive as they are
// printed, or to a plain file, read at the end. Both outputs are kept in
// `scratch`. Run as another user (`as`), the demo is a copy in a directory
// that user can reach, wherever the build tree lives.
class demo_process {
  public:
    demo_process(const std::string &display, const std::string &dir, const std::string &scratch,
                 bool terminal, const demo_options &options = {});
    ~demo_process();
    demo_process(const demo_process &) = delete;
    demo_process &operator=(const demo_process &) = delete;

    pid_t pid() const { return pid_; }
    bool running();

    std::string out();
    std::vector<std::string> out_lines() { return split_lines(out()); }
    std::string err() const;

    // The exit code once the demo has ended; nothing if it had to be killed.
    std::optional<int> finish();

  private:
    void read_terminal();
    void stop_reader();

    bool terminal_;
    std::string out_path_, err_path_;
    std::string copy_dir_; // the copy run as another user, if any
    pid_t pid_ = -1;
    std::optional<int> status_;
    int master_ = -1;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string out_;
};

// What every demo test runs in: a private display, the demo's working
// directory dir_ holding copies of the three run-time files, and scratch_
// for its outputs. The demo, if started, is ended before the directories go.
// xvfb_args are the display's own (see x_server).
struct demo_workspace {
    x_server x_;
    std::string dir_ = make_temp_dir();
    std::string scratch_ = make_temp_dir();
    std::unique_ptr<demo_process> demo_;

    explicit demo_workspace(const std::vector<std::string> &xvfb_args = {}) : x_(xvfb_args)
    {
        copy_runtime_files(dir_);
    }
    ~demo_workspace()
    {
        demo_.reset();
        remove_tree(dir_);
        remove_tree(scratch_);
    }
};

// ---------------------------------------------------------------- checks

struct png_header {
    bool ok = false;
    uint32_t width = 0, height = 0;
    int depth = 0, colour_type = 0;
};

png_header read_png_header(const std::string &path);

// The atlas the demo wrote: a PNG of FONT_ATLAS_COLUMNS x FONT_ATLAS_ROWS
// cells, one 8-bit grey channel.
void expect_atlas_png(const std::string &path);

void expect_no_sanitizer_report(const std::string &err);

} // namespace demo_support
