// Support: allocation that never fails back to the caller, whole-file loading,
// and UTF-8 decoding.
//
// Every failure prints one line on standard error ("prog: message: errno text")
// and ends the process with status 1, so callers never test results.
// Blocks from emalloc, ecalloc and dump_file are released with efree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Binary numerals of 0 to 15, four digits each, most significant first.
extern const char *const bit_rep[16];

void *emalloc(uint64_t size);

// Grows the block at *p of *size elements to hold n, its contents lost: for
// blocks kept from call to call that only grow. Unlike emalloc it gives
// false when memory runs out (the block is then gone, *size 0), so that the
// atlas image's encoder can fail one image without ending the process.
template <typename T> inline bool reserve(T **p, size_t *size, size_t n)
{
    if (n <= *size)
        return true;
    free(*p);
    *p = (T *)malloc(n * sizeof(T));
    *size = *p != nullptr ? n : 0;
    return *p != nullptr;
}

void *ecalloc(uint64_t nmemb, uint64_t size);
void efree(void *ptr);

// Loads the whole file into a new buffer of length + 1 bytes, the last one zero.
// buf_len may be null.
void dump_file(const char *path, char **buf, int32_t *buf_len);

// Maps the whole file read-only and private; the mapping lasts until exit.
void map_file(const unsigned char **str, int32_t *size, const char *path);

// Prints the eight bits of byte, most significant first, without a newline.
void print_byte(uint8_t byte);

// Decodes the first codepoint of str (at most len bytes) into *cp and returns
// the bytes consumed. Null text consumes nothing (returns 0); NUL decodes as 0
// with length 1; a malformed sequence gives U+FFFD and consumes at least one
// byte. Never reads past a NUL byte.
size_t utf8_decode(const char *str, size_t len, uint32_t *cp);
