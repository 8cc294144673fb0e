// Replacing a file whole (atomic_file_write), on plain bytes: each write
// leaves exactly its bytes at the path; a process that holds the file it
// opened (a descriptor, or a mapping) keeps reading those bytes whatever is
// written after, by this process or by others in the same directory; a file
// another process holds or another name leads to is never written; a failed
// write leaves the previous file whole; the spare file beside it neither
// follows nor outlives anything, and a killed process's spare is removed or
// taken over by the next, never one of a process still running or of another
// user.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <new>
#include <poll.h>
#include <random>
#include <sched.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "atomic_file.h"
#include "support.h"

namespace {

// File contents that say what they should be: an id and their length in
// their first 8 bytes, then bytes drawn from the id.
std::string image(uint32_t id, size_t len)
{
    std::string bytes(len, '\0');
    std::mt19937 random(id);
    for (char &c : bytes)
        c = (char)random();
    if (len >= 8) {
        uint32_t len32 = (uint32_t)len;
        memcpy(&bytes[0], &id, 4);
        memcpy(&bytes[4], &len32, 4);
    }
    return bytes;
}

// Whether bytes are one image, whole and nothing else.
bool is_whole_image(const std::string &bytes)
{
    if (bytes.size() < 8)
        return false;
    uint32_t id, len;
    memcpy(&id, &bytes[0], 4);
    memcpy(&len, &bytes[4], 4);
    return len == bytes.size() && bytes == image(id, len);
}

// Equal file contents, reported by size and first difference, not in full.
testing::AssertionResult same_bytes(const std::string &got, const std::string &want)
{
    if (got == want)
        return testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        at++;
    return testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                       << " were expected, first difference at byte " << at;
}

mode_t mode_of(const std::string &path)
{
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The PID of a process that has ended (and been reaped).
pid_t ended_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

// The exit code of a child process, or 128 + its signal when one ended it.
int exit_code_of(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether fd has something to read, or its writing end is closed.
bool readable(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

class AtomicFile : public testing::Test {
  protected:
    std::string dir = make_temp_dir();
    std::string path = dir + "/atlas.png";

    void TearDown() override
    {
        atomic_file_release();
        atomic_file_pwrite = pwrite;
        remove_tree(dir);
    }

    // This process's spare file beside the path, the first of its names.
    std::string own_spare(pid_t pid = getpid())
    {
        return "atlas.png." + std::to_string(pid) + ".0.tmp";
    }

    bool put(const std::string &bytes)
    {
        return atomic_file_write(path.c_str(), bytes.data(), bytes.size());
    }
};

using AtomicFileDeathTest = AtomicFile;

// Each write leaves at the path its bytes and no more, whatever the spare it
// was written into held before: a long file, then shorter ones, each into
// the spare the one before last left.
TEST_F(AtomicFile, ShorterFileAfterLongerOnesLeavesOnlyItsBytes)
{
    uint32_t id = 0;
    for (size_t len : {90000u, 40000u, 64u, 1u, 0u, 70000u, 2u}) {
        SCOPED_TRACE("length " + std::to_string(len));
        const std::string want = image(id++, len);
        ASSERT_TRUE(put(want));
        EXPECT_TRUE(same_bytes(read_text(path), want));
    }
}

// A file put at the path between two writes, in place of the one written
// before: the file last written is then no longer the file at the path and
// is not kept as the spare, so each later write puts its own bytes there
// (kept, the next write would fill that file, no longer at any name, and put
// the other file back at the path).
TEST_F(AtomicFile, FileReplacedBetweenWritesIsNotTakenForThePreviousOne)
{
    ASSERT_TRUE(put(image(0, 300)));
    std::string other = dir + "/other";
    write_text(other, "a file put in the written file's place");
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
    for (uint32_t i = 1; i < 3; i++) {
        SCOPED_TRACE("write " + std::to_string(i));
        ASSERT_TRUE(put(image(i, 300 + 100 * i)));
        EXPECT_TRUE(same_bytes(read_text(path), image(i, 300 + 100 * i)));
    }
}

// A write to another path, in another directory, puts its bytes there and
// leaves the first path's file alone.
TEST_F(AtomicFile, WriteToAnotherPathGoesThere)
{
    std::string other_dir = dir + "/other";
    ASSERT_EQ(mkdir(other_dir.c_str(), 0700), 0);
    std::string other = other_dir + "/image.png";
    ASSERT_TRUE(put(image(1, 500)));
    ASSERT_TRUE(atomic_file_write(other.c_str(), image(2, 700).data(), 700));
    EXPECT_TRUE(same_bytes(read_text(path), image(1, 500)));
    EXPECT_TRUE(same_bytes(read_text(other), image(2, 700)));
    atomic_file_release();
    EXPECT_EQ(dir_entries(other_dir), std::set<std::string>{"image.png"});
}

// Whatever file was at the path (here one of mode 0600), the written file
// has the mode of a new file under the umask of the moment; that file, not
// this module's, is removed as a rename over it would remove it, and from the
// second write on the process keeps its one spare beside it, removed by
// atomic_file_release.
TEST_F(AtomicFile, WrittenFileHasTheModeOfANewFile)
{
    write_text(path, "an older file");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    uint32_t id = 0;
    for (mode_t mask : {022, 027, 002}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        mode_t old = umask(mask);
        ASSERT_TRUE(put(image(id, 1000 + id)));
        umask(old);
        EXPECT_TRUE(same_bytes(read_text(path), image(id, 1000 + id)));
        EXPECT_EQ(mode_of(path), 0666 & ~mask);
        std::set<std::string> beside = {"atlas.png"};
        if (id > 0)
            beside.insert(own_spare());
        EXPECT_EQ(dir_entries(dir), beside);
        id++;
    }
    atomic_file_release();
    EXPECT_EQ(dir_entries(dir), std::set<std::string>{"atlas.png"});
}

// A directory's default ACL of a user, a group and an other entry, as
// setfacl -d sets them, in the layout of its system.posix_acl_default
// attribute; perms as in a mode's digit.
struct acl_entry {
    uint16_t tag, perm;
    uint32_t id;
};
struct default_acl {
    uint32_t version;
    acl_entry entries[3];
};
static_assert(sizeof(default_acl) == 28, "the ACL's attribute layout");

default_acl acl_of(uint16_t user, uint16_t group, uint16_t other)
{
    return {2, {{0x01, user, ~0u}, {0x04, group, ~0u}, {0x20, other, ~0u}}};
}

// Under a directory's default ACL (here user and group rw, others r, as
// setfacl -d sets it) a new file takes its mode from the ACL, not from the
// umask: the written file has the mode of a file made there under the same
// umask, on its first write and on those over the spare.
TEST_F(AtomicFile, ModeUnderADefaultAclIsThatOfANewFile)
{
    default_acl acl = acl_of(6, 6, 4);
    if (setxattr(dir.c_str(), "system.posix_acl_default", &acl, sizeof acl, 0) != 0)
        GTEST_SKIP() << "no ACLs on this file system: " << strerror(errno);
    uint32_t id = 0;
    for (mode_t mask : {022, 077}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        mode_t old = umask(mask);
        std::string made = dir + "/made";
        int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        ASSERT_GE(fd, 0);
        close(fd);
        const mode_t new_file = mode_of(made);
        unlink(made.c_str());
        ASSERT_NE(new_file, 0666 & ~mask); // the ACL, not the umask, gave it
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(put(image(id, 100 + id)));
            id++;
            EXPECT_EQ(mode_of(path), new_file);
        }
        umask(old);
    }
}

// In a directory this process may write into but not read (mode 0300; root
// drops its right to pass over that in a child), which the file step can
// only open as a path: the written file has the mode of a file made there,
// from the umask of each write, or from the directory's default ACL whatever
// the umask, on its first write and on those over the spare.
TEST_F(AtomicFile, ModeInADirectoryThatCannotBeReadIsThatOfANewFile)
{
    default_acl acl = acl_of(6, 4, 0); // new files rw-r-----
    for (bool default_acl : {false, true}) {
        SCOPED_TRACE(default_acl ? "a default ACL" : "no ACL");
        const std::string sub = dir + (default_acl ? "/acl" : "/plain");
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        if (default_acl &&
            setxattr(sub.c_str(), "system.posix_acl_default", &acl, sizeof acl, 0) != 0)
            GTEST_SKIP() << "no ACLs on this file system: " << strerror(errno);
        ASSERT_EQ(chmod(sub.c_str(), 0300), 0);
        pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct caps[2] = {};
            if (syscall(SYS_capget, &header, caps) != 0)
                _exit(3);
            caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
            if (syscall(SYS_capset, &header, caps) != 0)
                _exit(3);
            if (open(sub.c_str(), O_RDONLY | O_DIRECTORY) != -1)
                _exit(4); // readable all the same
            const std::string at = sub + "/atlas.png", made = sub + "/made";
            uint32_t id = 0;
            for (mode_t mask : {022, 077, 002}) {
                umask(mask);
                int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                struct stat st = {};
                if (fd == -1 || fstat(fd, &st) != 0)
                    _exit(3);
                close(fd);
                unlink(made.c_str());
                for (int i = 0; i < 3; i++, id++) {
                    const std::string bytes = image(id, 2000 + id);
                    struct stat written = {};
                    if (!atomic_file_write(at.c_str(), bytes.data(), bytes.size()) ||
                        read_text(at) != bytes || stat(at.c_str(), &written) != 0)
                        _exit(2);
                    if ((written.st_mode & 07777) != (st.st_mode & 07777))
                        _exit(1);
                }
            }
            atomic_file_release();
            _exit(0);
        }
        int code = exit_code_of(child);
        ASSERT_EQ(chmod(sub.c_str(), 0700), 0);
        if (code == 4)
            GTEST_SKIP() << "the directory stays readable here";
        EXPECT_EQ(code, 0) << "a file took another mode than a new file's (1), a write failed "
                              "(2), or the child could not start (3, 128+)";
        EXPECT_EQ(dir_entries(sub), std::set<std::string>{"atlas.png"});
    }
}

// Does change to path (a chmod, an ACL) until its change time moves from
// before's: a change within the clock tick of the last one may keep it.
template <typename Change> void change_until_ctime_moves(const std::string &path, Change change)
{
    struct stat before = {}, now = {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    do {
        ASSERT_EQ(change(), 0) << strerror(errno);
        ASSERT_EQ(stat(path.c_str(), &now), 0);
    } while (now.st_ctim.tv_sec == before.st_ctim.tv_sec &&
             now.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
}

// A mode (under a default ACL, where each write keeps the mode a file has) or
// an access ACL (which no chmod removes) the user gives one written file
// stays with that file: no later file, some of them written over it, has it.
TEST_F(AtomicFile, ModeOrAclGivenToOneFileIsNotCarriedToLaterOnes)
{
    struct acl_entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    struct acl3 {
        uint32_t version = 2;
        acl_entry entries[3];
    };
    struct acl5 {
        uint32_t version = 2;
        acl_entry entries[5];
    };
    // New files rw-r-----; and user 4242 may read and write this one.
    const acl3 dir_acl = {2, {{0x01, 6, ~0u}, {0x04, 4, ~0u}, {0x20, 0, ~0u}}};
    const acl5 file_acl = {
        2, {{0x01, 6, ~0u}, {0x02, 6, 4242}, {0x04, 4, ~0u}, {0x10, 6, ~0u}, {0x20, 4, ~0u}}};
    for (bool acl : {false, true}) {
        SCOPED_TRACE(acl ? "an access ACL" : "chmod 0666 under a default ACL");
        std::string sub = dir + (acl ? "/acl" : "/chmod");
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        if (!acl && setxattr(sub.c_str(), "system.posix_acl_default", &dir_acl, sizeof dir_acl, 0) != 0)
            GTEST_SKIP() << "no ACLs on this file system: " << strerror(errno);
        std::string at = sub + "/atlas.png";
        auto put_at = [&](const std::string &bytes) {
            return atomic_file_write(at.c_str(), bytes.data(), bytes.size());
        };
        ASSERT_TRUE(put_at(image(0, 3000)));
        const mode_t new_file = mode_of(at);
        ASSERT_TRUE(put_at(image(1, 3500)));
        if (acl) {
            change_until_ctime_moves(at, [&] {
                return setxattr(at.c_str(), "system.posix_acl_access", &file_acl, sizeof file_acl, 0);
            });
        } else {
            change_until_ctime_moves(at, [&] { return chmod(at.c_str(), 0666); });
        }
        for (uint32_t i = 2; i < 6; i++) {
            ASSERT_TRUE(put_at(image(i, 3000 + 100 * i)));
            EXPECT_EQ(mode_of(at), new_file) << "write " << i;
            EXPECT_LT(getxattr(at.c_str(), "system.posix_acl_access", nullptr, 0), 0) << "write " << i;
        }
        atomic_file_release();
    }
}

// A file another thread makes while files are written has the mode the
// umask gives it: a write never changes the process's umask, not even for a
// moment. (Small files, so that the file steps fill the time.)
TEST_F(AtomicFile, FilesOfAnotherThreadKeepTheUmasksMode)
{
    mode_t old = umask(022);
    const std::string made = dir + "/made";
    auto make = [&made] {
        int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        struct stat st = {};
        bool ok = fd != -1 && fstat(fd, &st) == 0;
        if (fd != -1)
            close(fd);
        unlink(made.c_str());
        return ok ? st.st_mode & 07777 : (mode_t)-1;
    };
    const mode_t new_file = make();
    std::atomic<bool> stop{false};
    int files = 0, other_modes = 0;
    std::thread maker([&] {
        while (!stop.load()) {
            files++;
            other_modes += make() != new_file;
        }
    });
    unsigned char bytes[64] = {};
    for (int i = 0; i < 50000; i++) {
        bytes[i % sizeof bytes]++;
        atomic_file_write(path.c_str(), bytes, sizeof bytes);
    }
    stop = true;
    maker.join();
    umask(old);
    EXPECT_GT(files, 0);
    EXPECT_EQ(other_modes, 0) << "of " << files << " files made while the others were written";
}

// Whether the file system under dir grants write leases (tmpfs and ext4 do).
bool leases_granted_in(const std::string &dir)
{
    const std::string probe = dir + "/lease-probe";
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    bool granted = fd != -1 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    if (fd != -1)
        close(fd);
    unlink(probe.c_str());
    return granted;
}

// Whether the module writes spares over in place under dir: its file system
// grants write leases and is one of those it trusts.
bool spares_written_over_in(const std::string &dir)
{
    struct statfs fs = {};
    return leases_granted_in(dir) && statfs(dir.c_str(), &fs) == 0 &&
           atomic_file_fs_in_place((long)fs.f_type);
}

// While no one else holds them, the two files take turns: each write goes
// over the spare, the file of the write before last, and makes no new one.
// Each file is held by an O_PATH descriptor, which is no open for a lease
// but keeps its inode from being given to a new file.
TEST_F(AtomicFile, SpareIsReusedWhileNobodyHoldsIt)
{
    if (!spares_written_over_in(dir))
        GTEST_SKIP() << "no write leases, or not trusted: every write makes a new file";
    std::vector<int> files;
    for (uint32_t i = 0; i < 6; i++) {
        ASSERT_TRUE(put(image(i, 3000 + 500 * i)));
        files.push_back(open(path.c_str(), O_PATH));
        ASSERT_NE(files.back(), -1);
    }
    auto inode = [](int fd) {
        struct stat st = {};
        EXPECT_EQ(fstat(fd, &st), 0);
        return st.st_ino;
    };
    EXPECT_NE(inode(files[0]), inode(files[1]));
    for (size_t i = 2; i < files.size(); i++)
        EXPECT_EQ(inode(files[i]), inode(files[i - 2])) << "write " << i << " made a new file";
    for (int fd : files)
        close(fd);
}

// Every lease the module takes has SIGURG as the signal its break sends
// (SIGIO, the default, would end the process; the kernel forgets the signal
// each time a lease ends), whichever way the leased descriptor came: a dead
// process's spare taken over, the file a swap brought back, or a new spare
// made while a reader held the last one.
TEST_F(AtomicFile, EveryLeaseBreakWouldSignalSigurg)
{
    if (!spares_written_over_in(dir))
        GTEST_SKIP() << "no write leases, or not trusted: every write makes a new file";
    const std::string dead = dir + "/atlas.png." + std::to_string(ended_pid()) + ".0.tmp";
    write_text(dead, image(100, 4000));
    static int leased, other_signal;
    leased = other_signal = 0;
    atomic_file_pwrite = [](int fd, const void *buf, size_t count, off_t offset) {
        if (fcntl(fd, F_GETLEASE) == F_WRLCK) {
            leased++;
            other_signal += fcntl(fd, F_GETSIG) != SIGURG;
        }
        return pwrite(fd, buf, count, offset);
    };
    int held = -1;
    for (uint32_t i = 0; i < 10; i++) {
        if (i == 5) { // the spare held: this write makes a new one, the next leases it
            held = open((dir + "/" + own_spare()).c_str(), O_RDONLY);
            ASSERT_NE(held, -1);
        }
        ASSERT_TRUE(put(image(i, 3000 + 100 * i)));
        EXPECT_TRUE(same_bytes(read_text(path), image(i, 3000 + 100 * i)));
    }
    close(held);
    EXPECT_EQ(leased, 8); // all but the second write and the one beside the reader
    EXPECT_EQ(other_signal, 0);
}

// Which file system types a spare is written over in place on: those whose
// write lease sees every descriptor and mapping of the file, and no other.
TEST(AtomicFileSystems, OnlyThoseWhoseLeasesSeeEveryOpenAreWrittenInPlace)
{
    struct fs {
        const char *name;
        long type;
        bool in_place;
    };
    const fs cases[] = {{"ext2/3/4", 0xEF53, true},   {"XFS", 0x58465342, true},
                        {"btrfs", 0x9123683E, true},  {"tmpfs", 0x01021994, true},
                        {"f2fs", 0xF2F52010, true},   {"overlayfs", 0x794c7630, false},
                        {"FUSE", 0x65735546, false},  {"NFS", 0x6969, false},
                        {"9p", 0x01021997, false},    {"SMB/CIFS", 0xFF534D42, false},
                        {"ramfs", 0x858458f6, false}, {"type 0", 0, false}};
    for (const fs &c : cases)
        EXPECT_EQ(atomic_file_fs_in_place(c.type), c.in_place) << c.name;
}

// Where the file system is not trusted, every write makes a new file (none
// is written over, though nobody holds them), and a process that maps the
// file at the path and closes its descriptor keeps reading its bytes.
TEST_F(AtomicFile, EveryWriteMakesANewFileOnAnUntrustedFileSystem)
{
    atomic_file_in_place = [](long) { return false; };
    std::vector<int> files;
    std::set<ino_t> inodes;
    const void *map = nullptr;
    const std::string mapped = image(0, 20000);
    for (uint32_t i = 0; i < 8; i++) {
        const std::string bytes = i == 0 ? mapped : image(i, 3000 + 5000 * (i % 3));
        ASSERT_TRUE(put(bytes));
        EXPECT_TRUE(same_bytes(read_text(path), bytes));
        if (i == 0) {
            int fd = open(path.c_str(), O_RDONLY);
            ASSERT_NE(fd, -1);
            map = mmap(nullptr, mapped.size(), PROT_READ, MAP_SHARED, fd, 0);
            close(fd);
            ASSERT_NE(map, MAP_FAILED);
        }
        files.push_back(open(path.c_str(), O_PATH));
        ASSERT_NE(files.back(), -1);
        struct stat st = {};
        ASSERT_EQ(fstat(files.back(), &st), 0);
        EXPECT_TRUE(inodes.insert(st.st_ino).second) << "write " << i << " reused a file";
    }
    EXPECT_TRUE(same_bytes(std::string((const char *)map, mapped.size()), mapped));
    munmap((void *)map, mapped.size());
    for (int fd : files)
        close(fd);
    atomic_file_in_place = atomic_file_fs_in_place;
}

// On overlayfs, mounted in a child's own mount namespace (root only), a
// process that maps the file at the path and closes its descriptor keeps
// reading its bytes across rewrites of other lengths: overlayfs's lease is
// on its own inode, while the mapping holds the file beneath.
TEST_F(AtomicFile, MappedReaderKeepsItsBytesOnOverlayfs)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting overlayfs takes root";
    for (const char *sub : {"/lower", "/upper", "/work", "/merged"})
        ASSERT_EQ(mkdir((dir + sub).c_str(), 0700), 0);
    const std::string options =
        "lowerdir=" + dir + "/lower,upperdir=" + dir + "/upper,workdir=" + dir + "/work";
    const std::string merged = dir + "/merged", at = merged + "/atlas.png";
    enum { kept = 0, changed = 1, no_overlay = 3 };
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0)
            _exit(no_overlay);
        const std::string held = image(1, 20000);
        bool ok = atomic_file_write(at.c_str(), image(0, 30000).data(), 30000) &&
                  atomic_file_write(at.c_str(), held.data(), held.size());
        int fd = open(at.c_str(), O_RDONLY);
        const void *map =
            fd == -1 ? MAP_FAILED : mmap(nullptr, held.size(), PROT_READ, MAP_SHARED, fd, 0);
        if (fd != -1)
            close(fd);
        if (!ok || map == MAP_FAILED)
            _exit(2);
        for (uint32_t i = 2; i < 12; i++) {
            const std::string bytes = image(i, i % 2 ? 5000 + 1000 * i : 40000 - 1000 * i);
            ok = atomic_file_write(at.c_str(), bytes.data(), bytes.size()) && ok;
        }
        ok = ok && std::string((const char *)map, held.size()) == held; // SIGBUS if cut
        atomic_file_release();
        _exit(ok ? kept : changed);
    }
    int code = exit_code_of(pid);
    if (code == no_overlay)
        GTEST_SKIP() << "overlayfs cannot be mounted here";
    EXPECT_EQ(code, kept) << "the mapping changed (1), or the reader died (128+)";
}

// Processes that opened the file at the path, one holding its descriptor and
// one only a mapping of it (its descriptor closed), while ten more files of
// other lengths are written: each then reads the bytes it opened, whole (a
// mapping of a file cut shorter would end the process with SIGBUS).
TEST_F(AtomicFile, ReaderKeepsTheFileItOpenedAcrossRewrites)
{
    ASSERT_TRUE(put(image(0, 30000)));
    ASSERT_TRUE(put(image(1, 20000))); // from here on a spare is reused
    const std::string held = image(1, 20000);
    struct reader {
        const char *what;
        bool mapped;
        pid_t pid;
        int go;
    };
    reader readers[] = {{"descriptor", false, -1, -1}, {"mapping", true, -1, -1}};
    for (reader &r : readers) {
        int ready[2], go[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        r.pid = fork();
        ASSERT_NE(r.pid, -1);
        if (r.pid == 0) {
            close(go[1]);
            int fd = open(path.c_str(), O_RDONLY);
            const void *map = nullptr;
            if (fd != -1 && r.mapped) {
                map = mmap(nullptr, held.size(), PROT_READ, MAP_SHARED, fd, 0);
                close(fd);
                if (map == MAP_FAILED)
                    _exit(2);
            }
            char c = 'r';
            if (fd == -1 || write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) < 0)
                _exit(2);
            std::string got(held.size() + 1, '\0');
            if (r.mapped)
                got.assign((const char *)map, held.size());
            else
                got.resize((size_t)std::max<ssize_t>(0, pread(fd, &got[0], got.size(), 0)));
            _exit(got == held ? 0 : 1);
        }
        close(ready[1]);
        close(go[0]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1) << r.what << " reader did not start";
        close(ready[0]);
        r.go = go[1];
    }
    for (uint32_t i = 2; i < 12; i++) {
        const size_t len = i % 2 ? 5000 + 1000 * i : 40000 - 1000 * i;
        ASSERT_TRUE(put(image(i, len)));
        EXPECT_TRUE(same_bytes(read_text(path), image(i, len)));
    }
    for (reader &r : readers) {
        EXPECT_EQ(write(r.go, "g", 1), 1);
        close(r.go);
        EXPECT_EQ(exit_code_of(r.pid), 0)
            << "the " << r.what << " reader did not read what it opened (1), or died (128+)";
    }
}

// Reads path again and again until stop is readable: each read opens the
// file, reads its first 4 KiB, waits until files have been put at the path
// four more times (or stop), and reads the rest. Writes to out how many reads
// it made and how many were not one whole image.
void read_while_others_write(const std::string &path, int stop, int out)
{
    int counts[2] = {0, 0}; // reads, mixed
    std::vector<char> buf(1 << 16);
    while (!readable(stop)) {
        int fd = open(path.c_str(), O_RDONLY);
        struct stat opened;
        if (fd == -1 || fstat(fd, &opened) != 0) {
            if (fd != -1)
                close(fd);
            sched_yield();
            continue;
        }
        std::string got;
        ssize_t n = read(fd, buf.data(), 4096);
        got.append(buf.data(), (size_t)std::max<ssize_t>(n, 0));
        ino_t last = opened.st_ino;
        for (int changes = 0; changes < 4 && !readable(stop);) {
            struct stat now;
            if (stat(path.c_str(), &now) == 0 && now.st_ino != last) {
                last = now.st_ino;
                changes++;
            } else {
                sched_yield();
            }
        }
        while ((n = read(fd, buf.data(), buf.size())) > 0)
            got.append(buf.data(), (size_t)n);
        close(fd);
        counts[0]++;
        counts[1] += !is_whole_image(got);
    }
    if (write(out, counts, sizeof counts) != (ssize_t)sizeof counts)
        _exit(2);
}

// A process that opens the path with O_NONBLOCK (as programs that must not
// hang on a FIFO do), again and again while another writes it: no open fails
// with EWOULDBLOCK, as one that met a lease would (and no plain open waits).
// Each write waits until an open begun after the write before has ended, so
// that no open still holds a file found at the path before that write's swap
// (the spare of the next: an open that found it there and reaches it after
// the next write took its lease meets that lease, a race of the reader's own).
TEST_F(AtomicFile, NonBlockingOpensOfThePathNeverMeetALease)
{
    ASSERT_TRUE(put(image(0, 20000)));
    struct shared {
        std::atomic<int> written; // writes done
        std::atomic<int> seen;    // writes done when the last open ended began
    };
    void *mem =
        mmap(nullptr, sizeof(shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    shared *counts = new (mem) shared{{0}, {0}};
    const int writes = 3000;
    pid_t writer = fork();
    ASSERT_NE(writer, -1);
    if (writer == 0) {
        const std::string bytes[2] = {image(1, 20000), image(2, 30000)};
        bool ok = true;
        for (int i = 0; i < writes; i++) {
            while (counts->seen.load() < i)
                sched_yield();
            ok = atomic_file_write(path.c_str(), bytes[i % 2].data(), bytes[i % 2].size()) && ok;
            counts->written.store(i + 1);
        }
        atomic_file_release();
        _exit(ok ? 0 : 1);
    }
    int opens = 0, refused = 0, failed = 0;
    for (int begun = 0; begun < writes;) {
        begun = counts->written.load();
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd != -1)
            opens++;
        else if (errno == EWOULDBLOCK)
            refused++;
        else
            failed++;
        if (fd != -1)
            close(fd);
        counts->seen.store(begun);
    }
    EXPECT_EQ(exit_code_of(writer), 0);
    munmap(mem, sizeof(shared));
    EXPECT_EQ(refused, 0) << "of " << opens + refused + failed << " opens";
    EXPECT_EQ(failed, 0);
}

// Three processes writing files of many lengths at one path, and two that
// read it slowly (a file held while four more are put there): every read is
// one whole file, and the writers leave no spare behind.
TEST_F(AtomicFile, ThreeWritersAndReadersInOneDirectory)
{
    int stop[2], counts[2];
    ASSERT_EQ(pipe(stop), 0);
    ASSERT_EQ(pipe(counts), 0);
    std::vector<pid_t> readers, writers;
    for (int r = 0; r < 2; r++) {
        pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            close(stop[1]);
            read_while_others_write(path, stop[0], counts[1]);
            _exit(0);
        }
        readers.push_back(pid);
    }
    close(stop[0]);
    close(counts[1]);
    for (uint32_t w = 0; w < 3; w++) {
        pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            bool ok = true;
            for (uint32_t k = 0; k < 300; k++) {
                uint32_t id = w * 1000 + k;
                ok = put(image(id, 1000 + (id * 7919) % 30000)) && ok;
            }
            atomic_file_release();
            _exit(ok ? 0 : 1);
        }
        writers.push_back(pid);
    }
    for (pid_t pid : writers)
        EXPECT_EQ(exit_code_of(pid), 0) << "a writer failed";
    close(stop[1]);
    for (pid_t pid : readers) {
        int got[2] = {0, -1};
        EXPECT_EQ(read(counts[0], got, sizeof got), (ssize_t)sizeof got);
        EXPECT_GT(got[0], 0) << "reads";
        EXPECT_EQ(got[1], 0) << "reads that were not one whole file, of " << got[0];
        EXPECT_EQ(exit_code_of(pid), 0);
    }
    close(counts[0]);
    EXPECT_TRUE(is_whole_image(read_text(path)));
    EXPECT_EQ(dir_entries(dir), std::set<std::string>{"atlas.png"});
}

// Another program writes the file at the path in place (as cp over it does)
// and keeps it open: when the swap brings that file back beside the path it
// is not written over, so neither this writer's file has the other's bytes
// nor the other's later writes land in it.
TEST_F(AtomicFile, FileAnotherProcessWritesInPlaceIsNotTakenAsTheSpare)
{
    ASSERT_TRUE(put(image(0, 20000)));
    ASSERT_TRUE(put(image(1, 20000)));
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t other = fork();
    ASSERT_NE(other, -1);
    if (other == 0) {
        close(go[1]);
        const std::string first(100000, 'x'), then(200000, 'y');
        int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
        char c = 'r';
        if (fd == -1 || write(fd, first.data(), first.size()) != (ssize_t)first.size() ||
            write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) < 0 ||
            pwrite(fd, then.data(), then.size(), 0) != (ssize_t)then.size())
            _exit(1);
        _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    for (uint32_t i = 2; i < 5; i++) {
        ASSERT_TRUE(put(image(i, 30000 - 5000 * i)));
        EXPECT_TRUE(same_bytes(read_text(path), image(i, 30000 - 5000 * i)));
    }
    EXPECT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    EXPECT_EQ(exit_code_of(other), 0);
    EXPECT_TRUE(same_bytes(read_text(path), image(4, 10000)));
    EXPECT_TRUE(same_bytes(read_text(dir + "/" + own_spare()), image(3, 15000)));
    close(ready[0]);
}

// A file that another name also leads to (a copy kept with ln), made of the
// file at the path or of the spare beside it, is never written over: the
// spare is a new file from then on.
TEST_F(AtomicFile, HardLinkedFileIsNeverWrittenOver)
{
    for (bool of_spare : {false, true}) {
        SCOPED_TRACE(of_spare ? "a link to the spare" : "a link to the file at the path");
        ASSERT_TRUE(put(image(0, 5000)));
        ASSERT_TRUE(put(image(1, 6000)));
        const std::string kept = dir + "/kept";
        const std::string linked = of_spare ? dir + "/" + own_spare() : path;
        ASSERT_EQ(link(linked.c_str(), kept.c_str()), 0);
        const std::string before = read_text(kept);
        for (uint32_t i = 2; i < 6; i++) {
            ASSERT_TRUE(put(image(i, 3000 + 1000 * i)));
            EXPECT_TRUE(same_bytes(read_text(path), image(i, 3000 + 1000 * i)));
            EXPECT_TRUE(same_bytes(read_text(kept), before));
        }
        EXPECT_EQ(dir_entries(dir), (std::set<std::string>{"atlas.png", "kept", own_spare()}));
        unlink(kept.c_str());
    }
}

// The bytes of the file an O_PATH descriptor holds (which is no open for a
// lease), read through a new open of it.
std::string held_bytes(int held)
{
    return read_text("/proc/self/fd/" + std::to_string(held));
}

// A spare the user moved away between two writes, to keep the file before
// last (mv to another name) or to put it back at the path (undo), is never
// written over: it keeps its bytes, and each write puts its own at the path.
TEST_F(AtomicFile, SpareMovedAwayIsNeverWrittenOver)
{
    struct move {
        const char *what;
        const char *to;
    };
    const move cases[] = {{"to another name", "saved.png"}, {"back to the path", "atlas.png"}};
    uint32_t id = 0;
    for (const move &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(put(image(id++, 5000)));
        ASSERT_TRUE(put(image(id++, 6000)));
        const std::string spare = dir + "/" + own_spare(), moved = dir + "/" + c.to;
        const std::string kept = read_text(spare);
        ASSERT_EQ(rename(spare.c_str(), moved.c_str()), 0);
        int held = open(moved.c_str(), O_PATH);
        ASSERT_NE(held, -1);
        for (int i = 0; i < 3; i++) {
            const std::string bytes = image(id++, 4000 + 1000 * i);
            ASSERT_TRUE(put(bytes));
            EXPECT_TRUE(same_bytes(read_text(path), bytes));
            EXPECT_TRUE(same_bytes(held_bytes(held), kept));
        }
        close(held);
        unlink((dir + "/saved.png").c_str());
    }
}

// A file another program put at the path between two writes (here with mode
// 0600, as a copy made under another umask or ACL would be) comes back from
// the swap and is never written over, so later files take neither its bytes
// nor its mode: it is removed, as a rename over it would remove it.
TEST_F(AtomicFile, FileAnotherProgramPutAtThePathIsNeverWrittenOver)
{
    ASSERT_TRUE(put(image(0, 5000)));
    ASSERT_TRUE(put(image(1, 6000)));
    const std::string other = dir + "/other";
    write_text(other, "another program's file");
    ASSERT_EQ(chmod(other.c_str(), 0600), 0);
    int held = open(other.c_str(), O_PATH);
    ASSERT_NE(held, -1);
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
    mode_t mask = umask(022);
    for (uint32_t i = 2; i < 6; i++) {
        SCOPED_TRACE("write " + std::to_string(i));
        ASSERT_TRUE(put(image(i, 3000 + 1000 * i)));
        EXPECT_TRUE(same_bytes(read_text(path), image(i, 3000 + 1000 * i)));
        EXPECT_EQ(mode_of(path), 0644u);
        EXPECT_EQ(held_bytes(held), "another program's file");
    }
    umask(mask);
    struct stat st = {};
    ASSERT_EQ(fstat(held, &st), 0);
    EXPECT_EQ(st.st_nlink, 0u) << "the other program's file is still at a name";
    close(held);
}

// The write fails part-way in a child limited to half the file's size, with
// SIGXFSZ ignored so the write reports EFBIG instead of ending the process:
// false, the previous file whole and no spare left. Then, without the limit,
// the new file replaces it, while a reader that had the old one open still
// reads it whole.
TEST_F(AtomicFileDeathTest, FailedWriteLeavesThePreviousFileWhole)
{
    const std::string previous = image(0, 20000), next = image(1, 20000);
    ASSERT_TRUE(put(previous));
    int reader = open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    const rlimit limit = {previous.size() / 2, previous.size() / 2};

    EXPECT_EXIT(
        {
            signal(SIGXFSZ, SIG_IGN);
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(2);
            _exit(put(next) ? 1 : 0);
        },
        testing::ExitedWithCode(0), "^$"); // and silent
    EXPECT_TRUE(same_bytes(read_text(path), previous));
    EXPECT_EQ(dir_entries(dir), std::set<std::string>{"atlas.png"}); // no spare left

    ASSERT_TRUE(put(next));
    EXPECT_TRUE(same_bytes(read_text(path), next));
    std::string held(previous.size() + 1, '\0');
    EXPECT_EQ(pread(reader, &held[0], held.size(), 0), (ssize_t)previous.size());
    held.resize(previous.size());
    EXPECT_TRUE(same_bytes(held, previous));
    close(reader);
}

// A link waiting at the first spare name a write tries is skipped, not
// followed: the file it points to keeps its bytes.
TEST_F(AtomicFile, TakenSpareNameIsNeitherFollowedNorRemoved)
{
    std::string outside = make_temp_dir();
    std::string victim = outside + "/victim";
    write_text(victim, "keep me");
    std::string taken = own_spare();
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/" + taken).c_str()), 0);

    ASSERT_TRUE(put(image(0, 700)));
    EXPECT_EQ(read_text(victim), "keep me");
    struct stat st = {};
    ASSERT_EQ(lstat((dir + "/" + taken).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(same_bytes(read_text(path), image(0, 700)));
    EXPECT_EQ(dir_entries(dir), (std::set<std::string>{"atlas.png", taken}));
    remove_tree(outside);
}

// A path that cannot take the file (its directory is gone) is refused, and
// nothing is made.
TEST_F(AtomicFile, PathInAMissingDirectoryIsRefused)
{
    std::string gone = dir + "/missing/atlas.png";
    EXPECT_FALSE(atomic_file_write(gone.c_str(), "bytes", 5));
    EXPECT_EQ(dir_entries(dir), std::set<std::string>{});
}

// What is at the path when a write comes, with a spare already beside it: a
// link and a FIFO are replaced by the file, as a rename replaces them (the
// link's target keeps its bytes), and a directory stays, the write refused,
// with no spare left.
TEST_F(AtomicFile, NonRegularFileAtThePathIsReplacedOrRefusedAsByARename)
{
    struct odd_file {
        const char *what;
        bool replaced;
    };
    const odd_file cases[] = {{"symlink", true}, {"fifo", true}, {"directory", false}};
    std::string outside = make_temp_dir();
    std::string victim = outside + "/victim";
    write_text(victim, "keep me");
    uint32_t id = 0;
    for (const odd_file &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(put(image(id++, 400)));
        ASSERT_TRUE(put(image(id++, 500))); // the spare now holds the file before
        ASSERT_EQ(dir_entries(dir), (std::set<std::string>{"atlas.png", own_spare()}));
        ASSERT_EQ(unlink(path.c_str()), 0);
        if (c.what == std::string("symlink"))
            ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
        else if (c.what == std::string("fifo"))
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        else
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        const std::string bytes = image(id++, 600);
        EXPECT_EQ(put(bytes), c.replaced);

        struct stat st = {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(read_text(victim), "keep me");
        if (c.replaced) {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_TRUE(same_bytes(read_text(path), bytes));
        } else {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(dir_entries(path), std::set<std::string>{});
        }
        EXPECT_EQ(dir_entries(dir), std::set<std::string>{"atlas.png"});
        remove_tree(path);
    }
    remove_tree(outside);
}

// Files named as spares waiting before the first write: a dead process's,
// unlocked, is taken over (it becomes this process's spare, written and put
// at the path, while the file that was there is removed); one whose lock
// is held (a process of another PID namespace), one of a running process, a
// link, and names that are not exactly base.PID.N.tmp are left as they are.
TEST_F(AtomicFile, SparesOfEndedProcessesAreTakenOverAndOthersLeft)
{
    struct waiting {
        const char *what;
        bool left;
        const char *number = "3"; // N of the name base.PID.N.tmp
        const char *after = "";   // what follows .tmp
        const char *pid = "";     // the PID of the name, when not a process's
        const char *zeros = "";   // written before the PID
    };
    const waiting cases[] = {{"ended", false},
                             {"ended but locked", true},
                             {"running", true},
                             {"link", true},
                             {"ended, no number", true, ""},
                             {"ended, .tmpX", true, "3", "X"},
                             {"ended, .tmp.bak", true, "3", ".bak"},
                             {"ended, a PID the kernel never gives", true, "1", "", "20240105"},
                             {"ended, PID with a leading zero", true, "3", "", "", "0"},
                             {"ended, N with a leading zero", true, "03"},
                             {"ended, N of 100", true, "100"}};
    std::string outside = make_temp_dir();
    std::string victim = outside + "/victim";
    write_text(victim, "keep me");
    for (const waiting &c : cases) {
        SCOPED_TRACE(c.what);
        write_text(path, "a previous file");
        std::string what = c.what;
        pid_t pid = what == "running" ? getppid() : ended_pid();
        std::string name = "atlas.png." + std::string(c.zeros) +
                           (*c.pid ? c.pid : std::to_string(pid)) + "." + c.number +
                           ".tmp" + c.after;
        std::string waiting_path = dir + "/" + name;
        int held = -1;
        if (what == "link") {
            ASSERT_EQ(symlink(victim.c_str(), waiting_path.c_str()), 0);
        } else {
            write_text(waiting_path, "a spare's bytes");
            held = what == "ended but locked" ? open(waiting_path.c_str(), O_RDONLY) : -1;
            if (held != -1) {
                ASSERT_EQ(flock(held, LOCK_EX), 0);
            }
        }
        struct stat waited = {};
        ASSERT_EQ(lstat(waiting_path.c_str(), &waited), 0);
        ASSERT_TRUE(put(image(1, 900)));
        EXPECT_TRUE(same_bytes(read_text(path), image(1, 900)));
        struct stat written = {};
        ASSERT_EQ(stat(path.c_str(), &written), 0);
        EXPECT_EQ(written.st_ino == waited.st_ino, !c.left) << "taken over";
        std::set<std::string> expected = {"atlas.png"};
        if (c.left)
            expected.insert(name);
        EXPECT_EQ(dir_entries(dir), expected);
        EXPECT_EQ(read_text(victim), "keep me");
        if (c.left && what != "link") {
            EXPECT_EQ(read_text(waiting_path), "a spare's bytes");
        }
        if (held != -1)
            close(held);
        atomic_file_release();
        EXPECT_EQ(dir_entries(dir), c.left ? (std::set<std::string>{"atlas.png", name})
                                           : std::set<std::string>{"atlas.png"});
        unlink(waiting_path.c_str());
    }
    remove_tree(outside);
}

// In a directory other users write too (as /tmp), a file of another user
// named as a dead process's spare is neither removed nor taken over, even by
// root, who may remove it.
TEST_F(AtomicFile, AnotherUsersDeadSpareIsLeft)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give a file to another user";
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    const std::string name = "atlas.png." + std::to_string(ended_pid()) + ".0.tmp";
    const std::string theirs = dir + "/" + name;
    write_text(theirs, "another user's bytes");
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(put(image(0, 800)));
    ASSERT_TRUE(put(image(1, 900)));
    EXPECT_EQ(read_text(theirs), "another user's bytes");
    struct stat st = {};
    ASSERT_EQ(stat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    atomic_file_release();
    EXPECT_EQ(dir_entries(dir), (std::set<std::string>{"atlas.png", name}));
}

// A directory whose listing takes many reads (hundreds of long names): the
// dead spares among them are all found, one taken over and the others
// removed, wherever the listing puts them; no other name is touched.
TEST_F(AtomicFile, DeadSparesAmongManyNamesAreAllCleared)
{
    std::set<std::string> others = {"atlas.png"};
    for (int i = 0; i < 400; i++) {
        std::string name = std::to_string(i) + "." + std::string(200, 'x');
        write_text(dir + "/" + name, "another file");
        others.insert(name);
    }
    write_text(path, "a previous file");
    const std::string ended = std::to_string(ended_pid());
    std::set<ino_t> spares;
    for (int n = 0; n < 40; n++) {
        const std::string spare = dir + "/atlas.png." + ended + "." + std::to_string(n) + ".tmp";
        write_text(spare, "a spare");
        struct stat st = {};
        ASSERT_EQ(stat(spare.c_str(), &st), 0);
        spares.insert(st.st_ino);
    }
    // The names beside the others, and whether every other name is still
    // there: short to print when a spare is missed.
    auto beside_others = [&] {
        std::set<std::string> left, names = dir_entries(dir);
        for (const std::string &name : names)
            if (others.count(name) == 0)
                left.insert(name);
        bool kept = std::includes(names.begin(), names.end(), others.begin(), others.end());
        return std::make_pair(kept, left);
    };
    ASSERT_TRUE(put(image(0, 1000)));
    EXPECT_TRUE(same_bytes(read_text(path), image(0, 1000)));
    struct stat written = {};
    ASSERT_EQ(stat(path.c_str(), &written), 0);
    EXPECT_EQ(spares.count(written.st_ino), 1u) << "no dead spare was taken over";
    // The file that was at the path, not this module's, is removed too.
    EXPECT_EQ(beside_others(), std::make_pair(true, std::set<std::string>{}));
    atomic_file_release();
    EXPECT_EQ(beside_others(), std::make_pair(true, std::set<std::string>{}));
}

// A child forked while the parent keeps a spare, that writes through a spare
// of its own, or that exits (running its exit handlers) without writing,
// leaves the parent's spare, which the parent goes on using (its next write
// removes the child's file, as any file it did not make; the one after
// keeps a spare again).
TEST_F(AtomicFileDeathTest, ForkedChildLeavesTheParentsSpare)
{
    ASSERT_TRUE(put(image(0, 2000)));
    ASSERT_TRUE(put(image(1, 2000)));
    const std::set<std::string> parents = {"atlas.png", own_spare()};
    ASSERT_EQ(dir_entries(dir), parents);
    const pid_t parent = getpid();
    auto writing_child = [&] {
        bool wrote = put(image(2, 3000)) && read_text(path) == image(2, 3000);
        std::set<std::string> beside = dir_entries(dir); // the parent's, and maybe its own
        bool spares = beside.count(own_spare(parent)) == 1 && beside.erase(own_spare()) <= 1 &&
                      beside == parents && own_spare(parent) != own_spare();
        atomic_file_release();
        return wrote && spares && dir_entries(dir) == parents;
    };
    EXPECT_EXIT(_exit(writing_child() ? 0 : 1), testing::ExitedWithCode(0), "^$");
    EXPECT_EQ(dir_entries(dir), parents);
    EXPECT_EXIT(exit(0), testing::ExitedWithCode(0), "");
    EXPECT_EQ(dir_entries(dir), parents);
    for (uint32_t i = 3; i < 5; i++) {
        ASSERT_TRUE(put(image(i, 2500)));
        EXPECT_TRUE(same_bytes(read_text(path), image(i, 2500)));
    }
    EXPECT_EQ(dir_entries(dir), parents);
}

// The file at the path and the spare beside it are locked while this
// process has them: another process's flock(LOCK_EX | LOCK_NB) on either
// fails, from the first write on.
TEST_F(AtomicFileDeathTest, WrittenFileAndSpareAreLocked)
{
    for (uint32_t i = 0; i < 3; i++) {
        SCOPED_TRACE("after write " + std::to_string(i));
        ASSERT_TRUE(put(image(i, 1000)));
        std::set<std::string> names = dir_entries(dir);
        EXPECT_EQ(names.size(), i == 0 ? 1u : 2u);
        for (const std::string &name : names) {
            SCOPED_TRACE(name);
            const std::string file = dir + "/" + name;
            auto other_locks = [&file] {
                int fd = open(file.c_str(), O_RDONLY);
                return fd != -1 && flock(fd, LOCK_EX | LOCK_NB) == 0;
            };
            EXPECT_EXIT(_exit(other_locks() ? 1 : 0), testing::ExitedWithCode(0), "");
        }
    }
}

// A process started with standard descriptors closed: the module's files
// take none of them, so what the program prints goes into neither the file
// at the path nor the spare that becomes the next one.
TEST_F(AtomicFileDeathTest, ClosedStandardDescriptorsAreNotTheFiles)
{
    struct closed {
        const char *what;
        std::vector<int> fds;
        int printed_to;
    };
    const closed cases[] = {{"stdin and stdout closed, printing to stdout", {0, 1}, 1},
                            {"only stderr closed, printing to stderr", {2}, 2}};
    for (const closed &c : cases) {
        SCOPED_TRACE(c.what);
        auto child = [&] {
            for (int fd : c.fds)
                close(fd);
            bool files = true;
            for (uint32_t i = 0; i < 3; i++) {
                files = put(image(i, 1000)) && files;
                const std::string line = "a line the program prints\n";
                // Fails (EBADF) unless one of the module's files took the descriptor.
                if (write(c.printed_to, line.data(), line.size()) < 0) {
                }
                files = files && read_text(path) == image(i, 1000) &&
                        (i == 0 || read_text(dir + "/" + own_spare()) == image(i - 1, 1000));
            }
            atomic_file_release();
            return files;
        };
        EXPECT_EXIT(_exit(child() ? 0 : 1), testing::ExitedWithCode(0), "");
    }
}

// The seam's ways of writing less than asked: the first call interrupted by
// a signal (EINTR), or every call writing at most 1,000 bytes.
int pwrite_calls;
ssize_t pwrite_interrupted_first(int fd, const void *buf, size_t count, off_t offset)
{
    if (pwrite_calls++ == 0) {
        errno = EINTR;
        return -1;
    }
    return pwrite(fd, buf, count, offset);
}
ssize_t pwrite_short(int fd, const void *buf, size_t count, off_t offset)
{
    pwrite_calls++;
    return pwrite(fd, buf, std::min<size_t>(count, 1000), offset);
}

// What the write seam does to the file being written, on its first call:
// the file is held by an O_PATH descriptor (no open for a lease, but its
// inode is not given to a new file while held), and the action then cleared.
void (*seam_action)(int fd) = nullptr;
ino_t seam_inode = 0;
int seam_held = -1;
ssize_t pwrite_acting_once(int fd, const void *buf, size_t count, off_t offset)
{
    if (seam_action != nullptr) {
        struct stat st = {};
        fstat(fd, &st);
        seam_inode = st.st_ino;
        seam_held = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_PATH | O_CLOEXEC);
        void (*action)(int) = seam_action;
        seam_action = nullptr;
        action(fd);
    }
    return pwrite(fd, buf, count, offset);
}
std::string seam_spare, seam_other; // the spare's path, and the name it gets

// A spare the user moves or links to another name during the write, or whose
// lease is taken away by then (as the kernel does once an open has waited
// lease-break-time for it, or marks it while one waits), is not put at the
// path: a new file is, with the bytes whole, and the other name keeps the
// file it took.
TEST_F(AtomicFile, SpareMovedLinkedOrUnleasedDuringTheWriteIsNotPublished)
{
    struct during {
        const char *what;
        void (*action)(int fd);
        bool needs_lease;
    };
    const during cases[] = {
        {"moved away", [](int) { rename(seam_spare.c_str(), seam_other.c_str()); }, false},
        {"linked", [](int) { link(seam_spare.c_str(), seam_other.c_str()); }, false},
        {"lease taken away", [](int fd) { fcntl(fd, F_SETLEASE, F_UNLCK); }, true},
        {"an open waits for the lease",
         [](int fd) {
             // Another process opens it without waiting: the lease is being
             // broken from then on.
             std::string held = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
             pid_t child = fork();
             if (child == 0)
                 _exit(open(held.c_str(), O_RDONLY | O_NONBLOCK) == -1 && errno == EWOULDBLOCK ? 0 : 1);
             EXPECT_EQ(exit_code_of(child), 0);
         },
         true}};
    const bool leases = spares_written_over_in(dir);
    uint32_t id = 0;
    for (const during &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_lease && !leases)
            continue; // no spare is written over, so none holds a lease
        ASSERT_TRUE(put(image(id++, 5000)));
        ASSERT_TRUE(put(image(id++, 6000)));
        seam_spare = dir + "/" + own_spare();
        seam_other = dir + "/saved.png";
        seam_action = c.action;
        atomic_file_pwrite = pwrite_acting_once;
        const std::string bytes = image(id++, 5500);
        ASSERT_TRUE(put(bytes));
        atomic_file_pwrite = pwrite;
        ASSERT_EQ(seam_action, nullptr); // it ran
        ASSERT_NE(seam_held, -1);
        struct stat at_path = {};
        ASSERT_EQ(stat(path.c_str(), &at_path), 0);
        EXPECT_NE(at_path.st_ino, seam_inode);
        EXPECT_TRUE(same_bytes(read_text(path), bytes));
        struct stat other = {};
        if (c.needs_lease) {
            EXPECT_EQ(dir_entries(dir), (std::set<std::string>{"atlas.png", own_spare()}));
        } else {
            ASSERT_EQ(stat(seam_other.c_str(), &other), 0);
            EXPECT_EQ(other.st_ino, seam_inode);
            EXPECT_EQ(other.st_nlink, 1u);
        }
        const std::string next = image(id++, 4000);
        ASSERT_TRUE(put(next));
        EXPECT_TRUE(same_bytes(read_text(path), next));
        atomic_file_release();
        close(seam_held);
        seam_held = -1;
        unlink(seam_other.c_str());
        unlink(path.c_str());
    }
}

// A write whose first pwrite is interrupted, or whose every pwrite is short,
// still puts the whole file at the path, into a new spare and into a reused
// one.
TEST_F(AtomicFile, InterruptedOrShortWritesStillWriteTheWholeFile)
{
    struct seam {
        const char *what;
        ssize_t (*call)(int, const void *, size_t, off_t);
    };
    const seam cases[] = {{"first call interrupted", pwrite_interrupted_first},
                          {"short writes", pwrite_short}};
    uint32_t id = 0;
    for (const seam &c : cases) {
        SCOPED_TRACE(c.what);
        atomic_file_pwrite = c.call;
        for (int i = 0; i < 3; i++) {
            pwrite_calls = 0;
            const std::string bytes = image(id++, 4500);
            ASSERT_TRUE(put(bytes));
            EXPECT_GE(pwrite_calls, 2);
            EXPECT_TRUE(same_bytes(read_text(path), bytes));
        }
    }
}

// Processes writing files, each killed (SIGKILL) at a moment of its writes
// (after a random number of them, and a random number of yields of the
// processor): after each, at most one file is left beside the path, and the
// file at the path is always one whole file; a process that has written once
// has taken over or removed what the one before left. The rounds:
// ATOMIC_FILE_KILLS, or 200.
TEST_F(AtomicFile, KillsAtRandomMomentsLeaveAtMostOneFile)
{
    const char *rounds_env = getenv("ATOMIC_FILE_KILLS");
    const int rounds = rounds_env != nullptr ? atoi(rounds_env) : 200;
    std::mt19937 random(26);
    std::uniform_int_distribution<int> writes_before(0, 3), yields(0, 200);
    std::string left; // the file the last kill left, if any
    int rounds_left_one = 0, rounds_took_over = 0;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        int done[2];
        ASSERT_EQ(pipe(done), 0);
        pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            close(done[0]);
            for (uint32_t k = 0;; k++) {
                uint32_t id = (uint32_t)round * 1000 + k;
                put(image(id, 2000 + (id * 7919) % 40000));
                if (write(done[1], "w", 1) != 1)
                    _exit(2);
            }
        }
        close(done[1]);
        char buf[4096];
        for (int w = writes_before(random); w > 0 && read(done[0], buf, 1) == 1; w--) {
        }
        for (int y = yields(random); y > 0; y--)
            sched_yield();
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ssize_t writes = read(done[0], buf, sizeof buf);
        close(done[0]);

        std::set<std::string> beside = dir_entries(dir);
        bool written = beside.erase("atlas.png") == 1;
        ASSERT_LE(beside.size(), 1u) << "files beside the path: " << beside.size();
        if (writes > 0) {
            ASSERT_TRUE(written);
            if (!left.empty() && beside.count(left) == 0)
                rounds_took_over++;
            EXPECT_TRUE(beside.empty() ||
                        *beside.begin() == "atlas.png." + std::to_string(pid) + ".0.tmp")
                << *beside.begin();
        }
        if (written) {
            EXPECT_TRUE(is_whole_image(read_text(path)));
        }
        left = beside.empty() ? "" : *beside.begin();
        rounds_left_one += !left.empty();
    }
    printf("%d kills: %d left a file beside the path, %d removed or took over the one before\n",
           rounds, rounds_left_one, rounds_took_over);
    // The first write removes the killed process's file at the path, as any
    // file this process did not make; the next keeps a spare.
    ASSERT_TRUE(put(image(0, 100)));
    ASSERT_TRUE(put(image(1, 100)));
    EXPECT_EQ(dir_entries(dir), (std::set<std::string>{"atlas.png", own_spare()}));
    atomic_file_release();
    EXPECT_EQ(dir_entries(dir), std::set<std::string>{"atlas.png"});
}

} // namespace
