#include "png.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "match_length reads words low byte first");

// stb_image_write makes the file: its row filters, chunks and layout. Its
// compressor and checksum are replaced through the hooks it documents.
#define STBIW_ZLIB_COMPRESS(data, len, out_len, quality) \
    png_zlib_compress(data, len, out_len, quality)
#define STBIW_CRC32(buffer, len) ((unsigned int)crc32(0, buffer, (uInt)(len)))
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

// The compressor below makes the stream stb_image_write's own compressor
// makes, bit for bit. Its rule, followed exactly:
//   - each position is hashed on its next 3 bytes into one of 16,384 buckets;
//     a bucket holds at most 2 x quality positions, and when it is full its
//     older half is dropped, after the search and before the insert;
//   - only positions the scan stops at are inserted, not those inside a match;
//   - the match is the longest (3 to 258 bytes) among the bucket's positions
//     less than 32,768 back, the newest of those when several are as long;
//   - the match is dropped for a literal when a position of the next byte's
//     bucket (after the insert) less than 32,767 back from the current one
//     matches that byte for longer;
//   - the last 3 bytes are always literals; fixed Huffman codes in one block;
//     a stored copy instead when that would be larger; then Adler-32.
// What makes it faster without changing a bit: positions are kept as offsets
// in tables allocated once; a bucket is searched newest first, so the search
// ends at the first position out of the window (older ones are further back)
// or at a match as long as the limit allows, and a position that cannot be
// longer than the best so far is passed over by one byte compare; bytes are
// compared eight at a time; and the lazy check is skipped when the current
// match already has the longest length possible.

namespace {

constexpr int HASH_BUCKETS = 16384;
constexpr int WINDOW = 32768;
constexpr int MAX_MATCH = 258;
constexpr int MIN_MATCH = 3;

// The hash of stb's compressor, on the 3 bytes at p.
inline uint32_t hash3(const unsigned char *p)
{
    uint32_t h = (uint32_t)p[0] + ((uint32_t)p[1] << 8) + ((uint32_t)p[2] << 16);
    h ^= h << 3;
    h += h >> 5;
    h ^= h << 4;
    h += h >> 17;
    h ^= h << 25;
    h += h >> 6;
    return h & (HASH_BUCKETS - 1);
}

// How many of the first limit bytes of a and b are equal, counted eight at a
// time; a lies before b, and both have limit bytes readable.
inline int match_length(const unsigned char *a, const unsigned char *b, int limit)
{
    int k = 0;
    while (k + 8 <= limit) {
        uint64_t x, y;
        memcpy(&x, a + k, 8);
        memcpy(&y, b + k, 8);
        if (x != y)
            return k + (__builtin_ctzll(x ^ y) >> 3);
        k += 8;
    }
    while (k < limit && a[k] == b[k])
        k++;
    return k;
}

// A code as written: its bits in stream order, low bit first, and their count.
struct code {
    uint32_t bits;
    uint32_t count;
};

// The fixed Huffman code of a literal/length symbol (0 to 287), bit-reversed.
code fixed_symbol(int symbol)
{
    uint32_t value, count;
    if (symbol <= 143) {
        value = 0x30 + (uint32_t)symbol;
        count = 8;
    } else if (symbol <= 255) {
        value = 0x190 + (uint32_t)symbol - 144;
        count = 9;
    } else if (symbol <= 279) {
        value = (uint32_t)symbol - 256;
        count = 7;
    } else {
        value = 0xc0 + (uint32_t)symbol - 280;
        count = 8;
    }
    uint32_t reversed = 0;
    for (uint32_t b = 0; b < count; b++)
        reversed |= ((value >> b) & 1) << (count - 1 - b);
    return {reversed, count};
}

// Every literal, every match length and the distance codes, each with its
// extra bits, worked out once.
struct code_tables {
    code literal[256];
    code length[MAX_MATCH + 1];  // symbol and extra bits of a length of 3 to 258
    code distance_base[30];      // 5-bit code, before the extra bits
    uint16_t distance_start[30]; // first distance of each code
    uint8_t distance_extra[30];
    uint8_t distance_of[512]; // code of distance d: d <= 256 at d - 1, else 256 + (d - 1) / 128
    code end_of_block;

    code_tables()
    {
        static const uint16_t length_start[29] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,
                                                  15, 17, 19, 23, 27, 31, 35, 43,  51,  59,
                                                  67, 83, 99, 115, 131, 163, 195, 227, 258};
        static const uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        for (int c = 0; c < 256; c++)
            literal[c] = fixed_symbol(c);
        end_of_block = fixed_symbol(256);
        for (int j = 0; j < 29; j++) {
            int last = j == 28 ? MAX_MATCH : length_start[j + 1] - 1;
            code sym = fixed_symbol(257 + j);
            for (int len = length_start[j]; len <= last; len++)
                length[len] = {sym.bits | (uint32_t)(len - length_start[j]) << sym.count,
                               sym.count + length_extra[j]};
        }
        uint32_t start = 1;
        for (int j = 0; j < 30; j++) {
            uint32_t reversed = 0;
            for (int b = 0; b < 5; b++)
                reversed |= (uint32_t)((j >> b) & 1) << (4 - b);
            distance_base[j] = {reversed, 5};
            distance_start[j] = (uint16_t)start;
            distance_extra[j] = (uint8_t)(j < 4 ? 0 : (j - 2) / 2);
            start += 1u << distance_extra[j];
        }
        for (int j = 0; j < 30; j++) {
            uint32_t first = distance_start[j];
            uint32_t last = first + (1u << distance_extra[j]) - 1;
            for (uint32_t d = first; d <= last; d++) {
                if (d <= 256)
                    distance_of[d - 1] = (uint8_t)j;
                else
                    distance_of[256 + (d - 1) / 128] = (uint8_t)j;
            }
        }
    }

    code distance(uint32_t d) const
    {
        int j = distance_of[d <= 256 ? d - 1 : 256 + (d - 1) / 128];
        code base = distance_base[j];
        return {base.bits | (d - distance_start[j]) << 5, 5u + distance_extra[j]};
    }
};

const code_tables tables;

// The buckets: capacity positions each, oldest first, and their counts. Made
// once, and again only for a higher quality than any before.
int32_t *bucket_positions;
int32_t *bucket_counts;
int bucket_capacity;

// Bits gathered low bit first and stored a whole 32-bit word at a time; the
// block has room for everything the caller may put in it.
struct bit_writer {
    unsigned char *out;
    size_t at;
    uint64_t buffer;
    uint32_t count;

    void put(code c)
    {
        buffer |= (uint64_t)c.bits << count;
        count += c.count;
        if (count >= 32) {
            uint32_t word = (uint32_t)buffer;
            memcpy(out + at, &word, 4);
            at += 4;
            buffer >>= 32;
            count -= 32;
        }
    }

    // The last bits, padded with zeros to a whole byte.
    void flush()
    {
        while (count > 0) {
            out[at++] = (unsigned char)buffer;
            buffer >>= 8;
            count = count > 8 ? count - 8 : 0;
        }
    }
};

} // namespace

unsigned char *png_zlib_compress(const unsigned char *data, int data_len, int *out_len, int quality)
{
    if (quality < 5)
        quality = 5;
    int capacity = 2 * quality;
    if (capacity > bucket_capacity) {
        free(bucket_positions);
        bucket_positions = (int32_t *)malloc((size_t)HASH_BUCKETS * (size_t)capacity * 4);
        if (bucket_counts == nullptr)
            bucket_counts = (int32_t *)malloc((size_t)HASH_BUCKETS * 4);
        if (bucket_positions == nullptr || bucket_counts == nullptr) {
            bucket_capacity = 0;
            return nullptr;
        }
        bucket_capacity = capacity;
    }
    memset(bucket_counts, 0, (size_t)HASH_BUCKETS * 4);

    // Room for the worst case: a 3-byte match costs at most 31 bits, a literal
    // 9; the stored copy costs 5 bytes per 32,767. Whole words may be stored
    // 4 bytes past the last bit.
    size_t n = data_len > 0 ? (size_t)data_len : 0;
    size_t room = 2 + n + n / 2 + (n / 32767 + 1) * 5 + 4 + 16;
    unsigned char *out = (unsigned char *)malloc(room);
    if (out == nullptr)
        return nullptr;
    out[0] = 0x78; // deflate, 32 KiB window
    out[1] = 0x5e; // the level stb states, and its check bits
    bit_writer w = {out, 2, 0, 0};
    w.put({1, 1}); // the final block
    w.put({1, 2}); // fixed Huffman codes

    const int kept = quality; // what a full bucket keeps of its newest
    int i = 0;
    while (i < data_len - 3) {
        uint32_t h = hash3(data + i);
        int32_t *bucket = bucket_positions + (size_t)h * (size_t)capacity;
        int count = bucket_counts[h];
        int limit = data_len - i < MAX_MATCH ? data_len - i : MAX_MATCH;
        int best = MIN_MATCH - 1;
        int best_at = -1;
        for (int j = count - 1; j >= 0; j--) {
            int at = bucket[j];
            if (at <= i - WINDOW)
                break;
            if (data[at + best] != data[i + best])
                continue;
            int m = match_length(data + at, data + i, limit);
            if (m > best) {
                best = m;
                best_at = at;
                if (m == limit)
                    break;
            }
        }
        if (count == capacity) {
            memmove(bucket, bucket + kept, (size_t)kept * 4);
            count = kept;
        }
        bucket[count++] = i;
        bucket_counts[h] = count;

        if (best_at >= 0) {
            // A longer match one byte on turns this byte into a literal.
            int next_limit = data_len - i - 1 < MAX_MATCH ? data_len - i - 1 : MAX_MATCH;
            if (best < next_limit) {
                uint32_t h2 = hash3(data + i + 1);
                const int32_t *next = bucket_positions + (size_t)h2 * (size_t)capacity;
                for (int j = bucket_counts[h2] - 1; j >= 0; j--) {
                    int at = next[j];
                    if (at <= i - (WINDOW - 1))
                        break;
                    if (data[at + best] != data[i + 1 + best])
                        continue;
                    if (match_length(data + at, data + i + 1, next_limit) > best) {
                        best_at = -1;
                        break;
                    }
                }
            }
        }

        if (best_at >= 0) {
            w.put(tables.length[best]);
            w.put(tables.distance((uint32_t)(i - best_at)));
            i += best;
        } else {
            w.put(tables.literal[data[i]]);
            i++;
        }
    }
    for (; i < data_len; i++)
        w.put(tables.literal[data[i]]);
    w.put(tables.end_of_block);
    w.flush();

    // Stored blocks instead, when the compressed stream came out larger.
    size_t blocks = (n + 32766) / 32767;
    if (w.at > n + 2 + blocks * 5) {
        w.at = 2;
        for (size_t j = 0; j < n;) {
            size_t len = n - j < 32767 ? n - j : 32767;
            out[w.at++] = (unsigned char)(n - j == len); // final or not, stored
            out[w.at++] = (unsigned char)len;
            out[w.at++] = (unsigned char)(len >> 8);
            out[w.at++] = (unsigned char)~len;
            out[w.at++] = (unsigned char)(~len >> 8);
            memcpy(out + w.at, data + j, len);
            w.at += len;
            j += len;
        }
    }

    uint32_t adler = (uint32_t)adler32(1, data, (uInt)n);
    out[w.at++] = (unsigned char)(adler >> 24);
    out[w.at++] = (unsigned char)(adler >> 16);
    out[w.at++] = (unsigned char)(adler >> 8);
    out[w.at++] = (unsigned char)adler;
    *out_len = (int)w.at;
    return out;
}

unsigned char *png_encode(const unsigned char *pixels, uint32_t width, uint32_t height, int *len)
{
    // stb sizes its buffers in int: the filtered rows, about 1.5 times that
    // for the compressed stream, and the file. A gigabyte keeps them all in range.
    if ((uint64_t)(width + 1ull) * height > (1ull << 30))
        return nullptr;
    return stbi_write_png_to_mem(pixels, (int)width, (int)width, (int)height, 1, len);
}

// Creates a new file beside path, named after it and this process, and
// returns its descriptor and name, or -1. O_EXCL never opens, follows or
// truncates anything already there (a stale temporary, a link): that name is
// skipped. The mode is that of any new file, 0666 under the umask.
static int create_temporary(const char *path, char *name, size_t name_size)
{
    for (unsigned n = 0; n < 100; n++) {
        int len = snprintf(name, name_size, "%s.%ld.%u.tmp", path, (long)getpid(), n);
        if (len < 0 || (size_t)len >= name_size)
            return -1;
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd != -1 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Writes all len bytes, resuming after a signal; false on any failure.
static bool write_all(int fd, const unsigned char *p, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

bool png_write(const char *path, const unsigned char *pixels, uint32_t width, uint32_t height)
{
    int len = 0;
    unsigned char *png = png_encode(pixels, width, height, &len);
    if (png == nullptr)
        return false;
    char name[PATH_MAX];
    int fd = create_temporary(path, name, sizeof name);
    bool ok = fd != -1;
    if (ok) {
        ok = write_all(fd, png, (size_t)len);
        ok = close(fd) == 0 && ok;
        if (!ok || rename(name, path) != 0) {
            unlink(name);
            ok = false;
        }
    }
    free(png);
    return ok;
}
