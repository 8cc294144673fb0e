#include "util.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unistr.h>

const char *const bit_rep[16] = {
    "0000", "0001", "0010", "0011", "0100", "0101", "0110", "0111",
    "1000", "1001", "1010", "1011", "1100", "1101", "1110", "1111",
};

void *emalloc(uint64_t size)
{
    void *p = malloc(size);
    if (p == nullptr)
        err(1, "malloc() of size %ld", (long)size);
    return p;
}

void *ecalloc(uint64_t nmemb, uint64_t size)
{
    void *p = calloc(nmemb, size);
    if (p == nullptr)
        err(1, "calloc() of size %ld, nmemb %ld", (long)size, (long)nmemb);
    return p;
}

void efree(void *ptr)
{
    if (ptr != nullptr)
        free(ptr);
}

// Opens path for reading as a stream; failure is fatal. Only a regular file
// is read. The open does not block (O_NONBLOCK), since a plain open of a FIFO
// waits for a writer; anything but a regular file is then refused under the
// open's message: a directory with EISDIR, a FIFO, socket or device with
// ENXIO (the system's own answer for a socket, or a FIFO without its peer).
static FILE *open_file(const char *path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd == -1)
        err(1, "Cannot open file %s", path);
    struct stat st;
    if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
        err(1, "Cannot open file %s", path);
    }
    // Reads of the regular file then behave as a plain open's.
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1)
        err(1, "Cannot open file %s", path);
    FILE *fp = fdopen(fd, "r");
    if (fp == nullptr)
        err(1, "Cannot open file %s", path);
    return fp;
}

// Ends the process with "what" (EINVAL) unless ok.
static void require(bool ok, const char *what)
{
    if (!ok) {
        errno = EINVAL;
        err(1, "%s", what);
    }
}

// The opening that dump_file and map_file share: opens path (open_file), sets
// *size to its length and leaves the stream at its start. A file longer than
// max ends the process with "Cannot <verb> file <path>" (EFBIG).
static FILE *open_with_size(const char *path, off_t max, const char *verb, int32_t *size)
{
    FILE *fp = open_file(path);
    off_t end = lseek(fileno(fp), 0, SEEK_END);
    int saved = errno;
    rewind(fp);
    if (end == -1) {
        errno = saved;
        err(1, "lseek() failed");
    }
    if (end > max) {
        errno = EFBIG;
        err(1, "Cannot %s file %s", verb, path);
    }
    *size = (int32_t)end;
    return fp;
}

// Makes the whole pages inside the block resident and writable in one call
// (MADV_POPULATE_WRITE), rather than one fault per page as the read fills
// them: a large block is a fresh mapping, each of whose pages would fault.
// Where the kernel lacks it (before Linux 5.14), the pages fault in as before.
static void populate(void *block, size_t size)
{
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t start = ((uintptr_t)block + page - 1) & ~(page - 1);
    uintptr_t end = ((uintptr_t)block + size) & ~(page - 1);
    if (end > start + 16 * page)
        madvise((void *)start, end - start, MADV_POPULATE_WRITE);
}

void dump_file(const char *path, char **buf, int32_t *buf_len)
{
    require(path != nullptr, "NULL filename");
    require(buf != nullptr, "No buffer specified");
    int32_t local_len = 0;
    if (buf_len == nullptr)
        buf_len = &local_len;
    // The length and length + 1 must both fit the signed 32-bit length.
    FILE *fp = open_with_size(path, INT32_MAX - 1, "load", buf_len);

    size_t len = (size_t)*buf_len;
    *buf = (char *)emalloc((uint64_t)len + 1);
    populate(*buf, len + 1);

    // Read straight into the block (no stream buffer between); every byte of
    // it is read, so only the last one needs setting.
    for (size_t got = 0; got < len;) {
        ssize_t n = read(fileno(fp), *buf + got, len - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            err(1, "fread() returned short %s", n < 0 ? "stream error" : "EOF reached");
        got += (size_t)n;
    }
    (*buf)[len] = '\0';
    if (fclose(fp) != 0)
        err(1, "Error closing file");
}

void map_file(const unsigned char **str, int32_t *size, const char *path)
{
    require(path != nullptr, "NULL filename");
    FILE *fp = open_with_size(path, INT32_MAX, "map", size);

    void *m = mmap(nullptr, (size_t)*size, PROT_READ, MAP_PRIVATE, fileno(fp), 0);
    if (m == MAP_FAILED)
        err(1, "mmap() failed");
    *str = (const unsigned char *)m;

    if (fclose(fp) != 0)
        err(1, "Error closing file");
}

void print_byte(uint8_t byte)
{
    printf("%s%s", bit_rep[byte >> 4], bit_rep[byte & 0x0f]);
}

size_t utf8_decode(const char *str, size_t len, uint32_t *cp)
{
    if (str == nullptr || len == 0) {
        *cp = 0;
        return 0;
    }
    // A sequence is at most 4 bytes; stop at a NUL so nothing past it is read.
    size_t n = 0;
    while (n < 4 && n < len && str[n] != '\0')
        n++;
    if (n == 0) {
        *cp = 0;
        return 1;
    }
    ucs4_t uc;
    int r = u8_mbtouc(&uc, (const uint8_t *)str, n);
    // u8_mbtouc already yields U+FFFD for a malformed sequence; keep at least one byte.
    *cp = uc;
    return r > 0 ? (size_t)r : 1;
}
