// A file replaced whole, for its readers and beside other writers. Each file
// is written into a spare beside path, in place, and the spare's name and
// path's are then swapped (renameat2 with RENAME_EXCHANGE): path holds the new
// file, whole, and the spare the previous one, whose blocks the next file is
// written over. Neither step frees blocks or has the new file written out at
// once, as a rename over the previous file does on ext4 (it writes the new
// file's delayed blocks out when it replaces another, and frees the old
// one's): 180 to 520 us median on this machine's disk, where the write in
// place and the swap take 13 to 16, and reading the umask without changing it
// (/proc/self/status) about 8 more.
//
// A file is written over only while this process holds a write lease on it,
// from before the write until its last byte and length are in place, just
// before the swap: the kernel grants one only when no other open file (a
// reader's descriptor or mapping, another writer's) leads to it, and an open
// made while it is held waits until it is released (one with O_NONBLOCK fails
// with EWOULDBLOCK instead). So a reader keeps the bytes it opened; a spare
// some other process holds is left to it and a new one made instead. Ended
// before the swap, the lease meets only an open of the spare's own name
// during the write, or one of path that found the previous file there before
// the last swap and got to it only once this write leased it. Only files
// this module made are written over, only while the spare's name still leads
// to them, and only on file systems whose leases see every open of the file
// (not overlayfs, whose lease is on its own inode while a mapping holds the
// file beneath, nor a network or FUSE file system): elsewhere each write
// makes a new spare.
//
// What is kept from one call to the next, all in one record, valid as
// initialised (no directory, no spare):
//   - path as the first write named it, its directory open, and whether that
//     directory has a default ACL and its file system lets spares be written
//     over (both asked by the first write over a spare: a write that makes
//     its spare needs neither);
//   - the spare, named base.PID.N.tmp in that directory (N the first of 0 to
//     99 free when it was made), open in spare.fd, which holds an exclusive
//     flock on it for as long as it is the spare, with its device, inode,
//     mode and length;
//   - the file last put at path, open (and locked) in image_fd, the same
//     descriptor it was written through: when the swap brings that file back,
//     it is the spare again with no open, and no other process takes it while
//     it is at path; this process has no other descriptor of it;
//   - /proc/self/status, open, for the umask; and whether the exit handler
//     is registered.
// No lease is held between calls. A spare is only ever a regular file of this
// process's user and group, with one link when it is written. A forked child
// owns nothing of its parent's: it makes its own spare under its own PID. At
// the process's exit (and at atomic_file_release) the spare is removed. A
// process killed leaves at most its spare (or a new one it was making); the
// first write to a path in a process removes this user's spares whose lock is
// free and whose PID is not running, or takes one over as its own.
#include "atomic_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

ssize_t (*atomic_file_pwrite)(int fd, const void *buf, size_t count, off_t offset) = pwrite;

bool atomic_file_fs_in_place(long type)
{
    // ext2/3/4, XFS, btrfs, tmpfs, f2fs: local file systems whose lease is
    // on the inode every descriptor and mapping of the file holds.
    static const long trusted[] = {0xEF53, 0x58465342, 0x9123683E, 0x01021994, 0xF2F52010};
    for (long t : trusted)
        if (type == t)
            return true;
    return false;
}

bool (*atomic_file_in_place)(long type) = atomic_file_fs_in_place;

namespace {

struct spare_file {
    pid_t pid;           // the process the record belongs to
    int dir = -1;        // path's directory, open for reading (O_PATH where it
                         // cannot be read); -1 before the first write
    char path[PATH_MAX]; // the path as the first write named it
    const char *base;    // its last component, inside path
    int fd = -1;         // the spare, open for writing and locked; -1 when none
    char name[PATH_MAX]; // its name in dir
    dev_t dev;           // its file's device and inode
    ino_t ino;
    mode_t mode;       // its permission bits
    off_t size;        // its length
    timespec ctime;    // its change time after this process last changed it
    bool fresh;        // made by this write: its mode is a new file's already
    bool leased;       // this write holds a write lease on it
    signed char acl_dir; // the directory has a default ACL (1: new files take
                         // their mode from it, not from the umask) or not
                         // (0); -1 until a write over a spare asks
    int image_fd = -1; // the file this process put at path last, open and
    dev_t image_dev;   // locked, with its device and inode; -1 when none
    ino_t image_ino;
    timespec image_ctime; // its change time just after the swap put it there
    int status_fd = -1; // /proc/self/status of pid, kept open for the umask
    bool exit_handler;  // the atexit handler is registered
    signed char in_place; // the directory's file system lets spares be
                          // written over (its leases see every open of a
                          // file): 1, or 0; -1 until a write over a spare asks
    long pid_max = 0;   // the first PID the kernel never gives; 0 until read
};

spare_file spare;

} // namespace

// Whether a file may serve as the spare: written over in place, it must
// change nothing but the spare, and end up as a new file of this process
// would be (its owner and group; the mode is set before each write, from the
// umask, or stays as a directory's default ACL gave it).
static bool may_be_spare(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid() &&
           st.st_gid == getegid();
}

// Takes fd, locked, as the spare named spare.name (st its state).
static void take_spare(int fd, const struct stat &st)
{
    spare.fd = fd;
    spare.dev = st.st_dev;
    spare.ino = st.st_ino;
    spare.mode = st.st_mode & 07777;
    spare.size = st.st_size;
    spare.ctime = st.st_ctim;
    spare.fresh = false;
    spare.leased = false;
}

static bool same_time(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Lets go of the image's descriptor, and so of its lock; the file stays.
static void forget_image()
{
    if (spare.image_fd != -1)
        close(spare.image_fd);
    spare.image_fd = -1;
}

// Ends this write's lease on fd, if it holds one: an open of the file that
// waits for it goes on.
static void end_lease(int fd)
{
    if (spare.leased)
        fcntl(fd, F_SETLEASE, F_UNLCK);
    spare.leased = false;
}

// The spare has just been put at path: it is the image now. Its change time
// is read after the swap (which changes it too): any later chmod, chown,
// ACL, link or write by anyone changes it again.
static void spare_is_image()
{
    end_lease(spare.fd);
    forget_image();
    struct stat st;
    spare.image_fd = spare.fd;
    spare.image_dev = spare.dev;
    spare.image_ino = spare.ino;
    spare.image_ctime = fstat(spare.fd, &st) == 0 ? st.st_ctim : timespec{-1, -1};
    spare.fd = -1;
}

// A spare name for this process, the N-th; false when it is too long.
static bool spare_name(char *name, unsigned n)
{
    int len = snprintf(name, PATH_MAX, "%s.%ld.%u.tmp", spare.base, (long)spare.pid, n);
    return len >= 0 && len < PATH_MAX;
}

// Whether the spare's name still leads to the spare's file (the user may
// have moved it away, or another file to its name).
static bool spare_named()
{
    struct stat st;
    return fstatat(spare.dir, spare.name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           st.st_dev == spare.dev && st.st_ino == spare.ino;
}

// Removes the spare (its name, and its blocks with the descriptor, unless
// another process holds it or another name leads to it). A spare no longer
// at its name is only let go: the file, and what is at the name, stay.
static void drop_spare()
{
    if (spare.fd == -1)
        return;
    end_lease(spare.fd);
    if (spare_named())
        unlinkat(spare.dir, spare.name, 0);
    close(spare.fd);
    spare.fd = -1;
}

// The first PID the kernel never gives, read once: /proc/sys/kernel/pid_max,
// or the most it may be set to.
static long pid_limit()
{
    if (spare.pid_max > 0)
        return spare.pid_max;
    spare.pid_max = 4194304; // PID_MAX_LIMIT
    int fd = open("/proc/sys/kernel/pid_max", O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return spare.pid_max;
    char text[32];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n > 0) {
        text[n] = '\0';
        long max = strtol(text, nullptr, 10);
        if (max > 0 && max <= spare.pid_max)
            spare.pid_max = max;
    }
    return spare.pid_max;
}

// The PID of a spare's name, base.PID.N.tmp, exactly as spare_name writes
// one; 0 when the name is not one (nothing may follow ".tmp", PID and N are
// written without leading zeros, N is below 100, and the PID is one the
// kernel gives: a name such as atlas.png.20240105.1.tmp or
// atlas.png.0300.0.tmp is the user's own).
static long spare_pid(const char *name)
{
    size_t base_len = strlen(spare.base);
    if (strncmp(name, spare.base, base_len) != 0 || name[base_len] != '.')
        return 0;
    const char *p = name + base_len + 1;
    if (*p == '0')
        return 0;
    long pid = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 10; p++, digits++)
        pid = pid * 10 + (*p - '0');
    if (digits == 0 || *p++ != '.')
        return 0;
    const char *n = p;
    for (digits = 0; *p >= '0' && *p <= '9' && digits < 3; p++)
        digits++;
    bool canonical_n = digits == 1 || (digits == 2 && *n != '0');
    return canonical_n && strcmp(p, ".tmp") == 0 && pid < pid_limit() ? pid : 0;
}

// Moves a dead process's spare (open in fd, locked) to one of this process's
// names and takes it; false when no name is free.
static bool take_over(const char *name, int fd, const struct stat &st)
{
    for (unsigned n = 0; n < 100; n++) {
        if (!spare_name(spare.name, n))
            return false;
        if (renameat2(spare.dir, name, spare.dir, spare.name, RENAME_NOREPLACE) == 0) {
            take_spare(fd, st);
            struct stat renamed; // the rename changed its change time
            if (fstat(fd, &renamed) == 0)
                spare.ctime = renamed.st_ctim;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// A descriptor of the file step moved above the standard ones (or -1, the
// descriptor closed, when no other is free): in a process started with 0, 1
// or 2 closed, the spare would otherwise take one of them, and what the
// program prints would go into the file.
static int above_standard(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

// One name of the listing: a dead process's spare is taken over or removed,
// if it is this user's.
static void clear_dead_spare(const char *name)
{
    long pid = spare_pid(name);
    if (pid == 0)
        return;
    // Only a process of this PID that ended (or one in another PID
    // namespace) left a name of this PID, and the lock tells those apart.
    if (pid != spare.pid && !(kill((pid_t)pid, 0) != 0 && errno == ESRCH))
        return; // its process runs
    int fd = above_standard(
        openat(spare.dir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    bool writable = fd != -1;
    if (fd == -1)
        fd = above_standard(
            openat(spare.dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd == -1)
        return;
    struct stat st, named;
    // This user's, the lock is free, and the name still leads to the file
    // locked: in a shared directory another user's file is left alone.
    bool dead = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                fstatat(spare.dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                named.st_dev == st.st_dev && named.st_ino == st.st_ino;
    if (dead && writable && spare.fd == -1 && may_be_spare(st) && take_over(name, fd, st))
        return;
    if (dead)
        unlinkat(spare.dir, name, 0);
    close(fd);
}

// The spares that processes no longer running left in path's directory: the
// first that may serve is taken over, the others removed. A spare is left
// when its process runs (its PID answers, or its lock is held: a process of
// another PID namespace) or another user owns it, and a name that is not a
// regular file is neither followed nor removed.
static void clear_dead_spares()
{
    // Read straight from the directory's descriptor (it is read once, from its
    // start), into a buffer here: no second descriptor and no DIR block.
    alignas(8) char listing[8192];
    for (;;) {
        ssize_t got = getdents64(spare.dir, listing, sizeof listing);
        if (got <= 0)
            return;
        for (ssize_t at = 0; at < got;) {
            const dirent64 *e = (const dirent64 *)(listing + at);
            at += e->d_reclen;
            if (e->d_type == DT_REG || e->d_type == DT_UNKNOWN)
                clear_dead_spare(e->d_name);
        }
    }
}

static void remove_spare_at_exit()
{
    atomic_file_release();
}

// Sets the record up for path: on the first write, in a forked child, and
// when the path changes. False when path's directory cannot be opened, or
// path names none.
static bool use_path(const char *path)
{
    pid_t pid = getpid();
    if (spare.dir != -1 && spare.pid != pid) {
        // The parent's: its descriptors are closed here only (its locks stay
        // with the parent's own), and its files are left to it.
        if (spare.fd != -1)
            close(spare.fd);
        forget_image();
        close(spare.dir);
        if (spare.status_fd != -1)
            close(spare.status_fd); // the parent's status, not this process's
        spare.fd = spare.dir = spare.status_fd = -1;
        spare.leased = false;
    }
    if (spare.dir != -1 && strcmp(spare.path, path) == 0)
        return true;
    atomic_file_release();
    size_t len = strlen(path);
    if (len == 0 || len >= sizeof spare.path)
        return false;
    memcpy(spare.path, path, len + 1);
    char *slash = strrchr(spare.path, '/');
    spare.base = slash != nullptr ? slash + 1 : spare.path;
    if (*spare.base == '\0')
        return false;
    const char *dir_name = slash == spare.path ? "/" : slash != nullptr ? spare.path : ".";
    if (slash != nullptr && slash != spare.path)
        *slash = '\0';
    // Open for reading, so that the same descriptor lists the directory and
    // reads its ACL; a directory that cannot be read is only opened as a path,
    // and then neither listed nor its dead spares cleared.
    spare.dir = above_standard(open(dir_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    bool listed = spare.dir != -1;
    if (!listed)
        spare.dir = above_standard(open(dir_name, O_PATH | O_DIRECTORY | O_CLOEXEC));
    // The ACL and the file system matter only to a write over a spare kept
    // from before (a write that makes its spare needs neither): asked then,
    // through dir. A directory open only as a path is asked its ACL now, by
    // the name it has now.
    spare.acl_dir = listed ? -1 : getxattr(dir_name, "system.posix_acl_default", nullptr, 0) > 0;
    spare.in_place = -1;
    if (slash != nullptr && slash != spare.path)
        *slash = '/';
    if (spare.dir == -1)
        return false;
    spare.pid = pid;
    if (!spare.exit_handler)
        spare.exit_handler = atexit(remove_spare_at_exit) == 0;
    if (listed)
        clear_dead_spares();
    return true;
}

// Makes a new spare, the first of this process's names that is free. O_EXCL
// never opens, follows or truncates anything already there (a stale file, a
// link): that name is skipped. The mode is that of any new file, 0666 under
// the umask. No other process has opened it yet, so it needs no lease: one
// that opens it by its spare name before the swap sees it being written.
static bool make_spare()
{
    for (unsigned n = 0; n < 100; n++) {
        if (!spare_name(spare.name, n))
            return false;
        int fd = openat(spare.dir, spare.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd == -1 && errno == EEXIST)
            continue;
        if (fd == -1)
            return false;
        if ((fd = above_standard(fd)) == -1) {
            unlinkat(spare.dir, spare.name, 0);
            return false;
        }
        struct stat st;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &st) == 0) {
            take_spare(fd, st);
            spare.fresh = true;
            return true;
        }
        unlinkat(spare.dir, spare.name, 0);
        close(fd);
        return false;
    }
    return false;
}

// Whether the spare kept from before may be written over now: its file
// system lets it be, this write holds a write lease on it, through the
// spare's own descriptor (the only one this process has of it), and it is
// still a file a spare may be, with one link, at the spare's name (not moved
// away, nor back to path, by the user), and no one has changed it since the
// swap that made it the spare (its change time: a chmod, chown, ACL, link or
// write, which later images would otherwise keep). Its length is read again, so that
// the write cuts it to the new one whatever it held. Refused leases (another
// open: EAGAIN; a file system without them: EINVAL; EACCES) mean a new
// spare, never a write.
static bool lease_spare()
{
    if (spare.in_place == -1) {
        struct statfs fs;
        spare.in_place = fstatfs(spare.dir, &fs) == 0 && atomic_file_in_place((long)fs.f_type);
    }
    if (!spare.in_place)
        return false;
    // A lease break signals the holder, SIGIO by default, whose default
    // action ends the process: SIGURG (ignored by default) is asked for
    // before each lease (the kernel forgets it when a lease ends, so it is
    // set every time), and once it is granted no one is signalled at all
    // (owner 0); an open that breaks it just waits the microseconds until
    // the swap is made and the lease ended.
    if (fcntl(spare.fd, F_SETSIG, SIGURG) != 0 || fcntl(spare.fd, F_SETLEASE, F_WRLCK) != 0)
        return false;
    spare.leased = true;
    fcntl(spare.fd, F_SETOWN, 0);
    struct stat st;
    if (fstat(spare.fd, &st) != 0 || !may_be_spare(st) || !same_time(st.st_ctim, spare.ctime) ||
        !spare_named())
        return false;
    spare.mode = st.st_mode & 07777;
    spare.size = st.st_size;
    return true;
}

// Writes all len bytes at offset 0, resuming after a signal or a short
// write; false on any failure.
static bool write_all(int fd, const unsigned char *p, size_t len)
{
    off_t at = 0;
    while (len > 0) {
        ssize_t n = atomic_file_pwrite(fd, p, len, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        at += n;
        len -= (size_t)n;
    }
    return true;
}

// The process's umask, read without changing it: set even for a moment, it
// would give the files other threads make meanwhile another mode. Read from
// /proc/self/status, kept open (a read from its start makes the text anew);
// without /proc, set and set back.
static mode_t current_umask()
{
    if (spare.status_fd == -1)
        spare.status_fd = above_standard(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (spare.status_fd != -1) {
        char text[4096];
        ssize_t n = pread(spare.status_fd, text, sizeof text - 1, 0);
        const char *line = nullptr;
        if (n > 0) {
            text[n] = '\0';
            line = strstr(text, "\nUmask:");
        }
        char *end = nullptr;
        unsigned long mask = line != nullptr ? strtoul(line + 7, &end, 8) : 0;
        if (line != nullptr && end != line + 7)
            return (mode_t)mask & 0777;
    }
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The bytes into the spare, in place: the mode a new file would have now,
// the bytes over the previous ones, and the length cut to them. A spare this
// write made has that mode already. Under a directory's default ACL every
// file made here with mode 0666 has the mode it gives, whatever the umask:
// the spare's is left as it is.
static bool fill_spare(const unsigned char *bytes, size_t len)
{
    if (!spare.fresh && spare.acl_dir == -1)
        spare.acl_dir = fgetxattr(spare.dir, "system.posix_acl_default", nullptr, 0) > 0;
    if (!spare.fresh && !spare.acl_dir) {
        mode_t mode = 0666 & ~current_umask();
        if (spare.mode != mode) {
            if (fchmod(spare.fd, mode) != 0)
                return false;
            spare.mode = mode;
        }
    }
    if (!write_all(spare.fd, bytes, len))
        return false;
    if (spare.size > (off_t)len && ftruncate(spare.fd, (off_t)len) != 0)
        return false;
    spare.size = (off_t)len;
    spare.fresh = false;
    return true;
}

// After the swap the spare's name holds what path held: the previous file.
// The file this process put there last becomes the spare again as it is, to
// be written over only once a later write holds its lease. Any other file (one
// another program or writer put at path, whose mode, ACL or owner later
// images must not take) is removed, as a rename over it would have removed
// it. A directory that took path's place is swapped back, and the write fails
// as a rename over it fails. False only then.
static bool keep_previous()
{
    int previous = spare.image_fd;
    dev_t previous_dev = spare.image_dev;
    ino_t previous_ino = spare.image_ino;
    spare.image_fd = -1;
    spare_is_image();
    struct stat st;
    if (fstatat(spare.dir, spare.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (previous != -1)
            close(previous);
        return true; // gone already
    }
    if (previous != -1 && st.st_dev == previous_dev && st.st_ino == previous_ino &&
        may_be_spare(st)) {
        take_spare(previous, st);
        return true;
    }
    if (previous != -1)
        close(previous);
    if (S_ISDIR(st.st_mode)) {
        renameat2(spare.dir, spare.name, spare.dir, spare.base, RENAME_EXCHANGE);
        unlinkat(spare.dir, spare.name, 0);
        forget_image();
        return false;
    }
    unlinkat(spare.dir, spare.name, 0);
    return true;
}

// Whether the spare just written may be put at path: a lease it was written
// under is still held (the kernel takes it away once an open has waited
// lease-break-time for it, and marks it broken while one waits), and its name
// still leads to it, with one link (the user may have moved or linked it
// during the write).
static bool spare_intact()
{
    if (spare.leased && fcntl(spare.fd, F_GETLEASE) != F_WRLCK)
        return false;
    struct stat st;
    return fstat(spare.fd, &st) == 0 && st.st_nlink == 1 && spare_named();
}

// Puts the spare's bytes at path: swapped with a regular file there, renamed
// over anything else (nothing, a link, a FIFO: replaced as by any rename; a
// directory: refused), and renamed too where the file system cannot swap.
// While path should still hold this process's last file, unchanged by anyone
// since the swap put it there (its change time), the swap is made without
// looking first: what comes back shows what was there. A file changed there
// is treated as another program's: removed when it comes back.
static bool publish()
{
    struct stat st;
    if (spare.image_fd != -1 &&
        (fstat(spare.image_fd, &st) != 0 || !same_time(st.st_ctim, spare.image_ctime)))
        forget_image();
    bool swap =
        spare.image_fd != -1 ||
        (fstatat(spare.dir, spare.base, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode));
    if (swap && renameat2(spare.dir, spare.name, spare.dir, spare.base, RENAME_EXCHANGE) == 0)
        return keep_previous();
    if (renameat(spare.dir, spare.name, spare.dir, spare.base) != 0)
        return false;
    spare_is_image();
    return true;
}

bool atomic_file_write(const char *path, const void *bytes, size_t len)
{
    if (!use_path(path))
        return false;
    if (spare.fd != -1 && !lease_spare())
        drop_spare(); // held by another process, or linked elsewhere: left to them
    bool ok = (spare.fd != -1 || make_spare()) && fill_spare((const unsigned char *)bytes, len);
    // A spare moved or linked during the write, or whose lease was taken away,
    // is not published: the bytes go into a new spare instead. What it held
    // was written over all the same (a lease stops no rename or link), and an
    // open that outwaited the lease holds a file that was being written.
    if (ok && !spare_intact()) {
        drop_spare();
        ok = make_spare() && fill_spare((const unsigned char *)bytes, len) && spare_intact();
    }
    // The lease ends with every byte and the length in place, before the
    // swap, so that no open of path meets it: an open that waited on it, or
    // any made from now on, finds the new file whole, and it is not written
    // again until a later write holds a lease no open stands against.
    if (ok)
        end_lease(spare.fd);
    ok = ok && publish();
    if (!ok)
        drop_spare(); // the previous file stays, and no spare that might hold part of this one
    return ok;
}

void atomic_file_release()
{
    if (spare.dir == -1 || spare.pid != getpid())
        return;
    drop_spare();
    forget_image();
    close(spare.dir);
    spare.dir = -1;
    if (spare.status_fd != -1)
        close(spare.status_fd);
    spare.status_fd = -1;
}
