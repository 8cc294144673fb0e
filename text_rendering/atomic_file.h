// A file replaced whole: the bytes are written into a spare file beside the
// path and the two names are then swapped, so that a process that opens the
// path reads the old file or the new one, whole, for as long as it holds it.
//
//   atomic_file_write("./atlas.png", bytes, len);  // whole, or not at all
//   atomic_file_release();  // removes the spare kept beside it (also at exit)
//
// Internal to the library (not installed); one thread at a time.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Puts len bytes at path, so that a reader finds the previous file or the new
// one, never part of one, and a file a reader holds is never written again.
// The bytes go into a spare file beside path, whose name and path's are then
// swapped (renameat2 RENAME_EXCHANGE): the spare thus holds the previous file
// until the next write. It is written over in place only while this process
// holds a write lease on it (granted only when no other process has it open
// or mapped), only when this module made it, it has no other link and its
// name still leads to it, no one has changed it since this process did (its
// change time: a chmod, chown, ACL, link or write), and only on a file system
// whose leases see every open (ext2/3/4, XFS, btrfs, tmpfs, f2fs; not
// overlayfs, FUSE, NFS, 9p): otherwise a new spare is made. A spare moved or
// linked during its write, or whose lease was broken by then, is not put at
// path: the bytes are written into a new spare, which is. A file another program put at path is
// removed when the swap brings it back, as a rename over it would. The lease
// ends before the swap. The spare is named path.PID.N.tmp (N the first of 0
// to 99 free), this process holds a flock on it, and it is removed at exit
// or by atomic_file_release; the first write to a path removes, or takes
// over, this user's spares left by processes that were killed. Where path is
// not a regular file, or the file system cannot swap names, the spare is
// renamed over it instead (a link or FIFO is replaced, a directory is not). A
// path whose spare name would be too long is not written. Returns false,
// leaving the previous file and no spare, when any step fails. The directory
// is the one path named at the first write.
//
// What writing in place cannot promise:
//   - Nothing is flushed: after a system crash (power loss) the file at path
//     may hold an older image, or an empty or partial new one. A new file
//     renamed over the old one is flushed first on ext4 (auto_da_alloc); a
//     swap with a file written in place is not.
//   - A reader that hands the file's pages on with splice or sendfile (to a
//     pipe or socket) and then closes its descriptor no longer holds the file:
//     the pages not yet sent may carry a later image's bytes.
//   - An open of path that found the file there just before a swap, and
//     reaches it only after the next write took its lease on it (the
//     previous file is the next spare), meets that lease: it waits the
//     microseconds until that write's bytes are in place and gets them whole,
//     or with O_NONBLOCK fails with EWOULDBLOCK (8 to 23 of 2,000,000 opens
//     against a writer in a tight loop).
//   - A spare moved or linked to another name during its write has been
//     written over all the same (a lease stops no rename or link); an open
//     of the spare that outwaited the kernel's lease-break-time holds a file
//     that was being written (the file is then not put at path).
//   - A change to a file in the same clock tick as this process's last one
//     may leave its change time as it was (file systems without fine-grained
//     change times), and the file is then written over keeping it.
//   - One SIGURG (a lease break, from an open of the spare in the instant
//     between taking its lease and setting its owner to none) may reach a
//     handler the caller set for SIGURG.
//   - Between calls the module keeps up to 4 descriptors open (the
//     directory, the spare, the file at path, /proc/self/status), all above
//     the standard ones and close-on-exec.
bool atomic_file_write(const char *path, const void *bytes, size_t len);

// Removes the spare atomic_file_write keeps beside the last path it wrote, if
// this process made it, and closes the module's descriptors. Also done at exit.
void atomic_file_release();

// The call that writes the bytes into the spare, pwrite unless a test sets
// another (to make it fail with EINTR, or write less than asked).
extern ssize_t (*atomic_file_pwrite)(int fd, const void *buf, size_t count, off_t offset);

// Whether atomic_file_write may write over a spare on a file system of this
// type (statfs's f_type): true for ext2/3/4, XFS, btrfs, tmpfs and f2fs,
// whose write leases see every descriptor and mapping of a file.
bool atomic_file_fs_in_place(long type);

// The test the first write over a spare makes of its directory's file system,
// atomic_file_fs_in_place unless a test sets another (to take the path of
// a file system that is not trusted).
extern bool (*atomic_file_in_place)(long type);
