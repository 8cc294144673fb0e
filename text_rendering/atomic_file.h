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
// or mapped) and it has no other link; otherwise a new spare is made. The
// spare is named path.PID.N.tmp (N the first of 0 to 99 free), this process
// holds a flock on it, and it is removed at exit or by atomic_file_release;
// the first write to a path removes, or takes over, this user's spares left
// by processes that were killed. Where path is not a regular file, or the
// file system cannot swap names, the spare is renamed over it instead (a link
// or FIFO is replaced, a directory is not). A path whose spare name would be
// too long is not written. Returns false, leaving the previous file and no
// spare, when any step fails. The directory is the one path named at the
// first write.
bool atomic_file_write(const char *path, const void *bytes, size_t len);

// Removes the spare atomic_file_write keeps beside the last path it wrote, if
// this process made it, and closes the module's descriptors. Also done at exit.
void atomic_file_release();

// The call that writes the bytes into the spare, pwrite unless a test sets
// another (to make it fail with EINTR, or write less than asked).
extern ssize_t (*atomic_file_pwrite)(int fd, const void *buf, size_t count, off_t offset);
