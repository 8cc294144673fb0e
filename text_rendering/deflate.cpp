// The atlas image writer's compressor: the zlib stream (RFC 1950) of one
// deflate block with fixed Huffman codes, or stored blocks (RFC 1951), that
// stbi_zlib_compress makes, bit for bit, by its own steps.
//
// Kept from one call to the next, all in deflate_state below:
//   - the buckets' tables, as memory only: every stream clears the slots
//     and fills the rows it reads, so no call sees another's positions;
//   - deflate_resume's last stream, with its data's length and quality, the
//     scan's stops and checkpoints, to start the next one from.
#include "deflate.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "util.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are read and written low byte first");

// DEFLATE_CHECK(cond): an invariant of this file, checked where the build
// defines TR_CHECKS (the sanitizer and fuzz builds), where a failure names it
// and aborts; elsewhere it compiles to nothing, and cond is not evaluated.
#ifdef TR_CHECKS
[[noreturn]] static void deflate_check_failed(const char *cond, int line)
{
    fprintf(stderr, "deflate.cpp:%d: invariant failed: %s\n", line, cond);
    abort();
}
#define DEFLATE_CHECK(cond) ((cond) ? (void)0 : deflate_check_failed(#cond, __LINE__))
#else
#define DEFLATE_CHECK(cond) ((void)0)
#endif

// It makes the stream stbi_zlib_compress makes, bit for bit. Its rule,
// followed exactly:
//   - each position is hashed on its next 3 bytes (stbiw__zhash) into one of
//     16,384 buckets; a bucket holds at most 2 x quality positions, and when it
//     is full its older half is dropped, after the search and before the
//     insert;
//   - only positions the scan stops at are inserted, not those inside a match;
//   - the match is the longest (3 to 258 bytes, stbiw__zlib_countm) among the
//     bucket's positions less than 32,768 back, the newest of those when
//     several are as long;
//   - the match is dropped for a literal when a position of the next byte's
//     bucket (after the insert) less than 32,767 back from the current one
//     matches that byte for longer (stb's lazy check);
//   - the last 3 bytes are always literals; fixed Huffman codes in one block;
//     stored blocks of 32,767 bytes instead when that would be larger; then
//     Adler-32.
// What makes it faster without changing a bit: positions are kept as offsets
// in tables allocated once; a bucket is searched newest first, so the search
// ends at the first position out of the window (older ones are further back)
// or at a match as long as the limit allows, and a position that cannot be
// longer than the best so far is passed over by one byte compare; bytes are
// compared sixteen or eight at a time; the lazy check is skipped when the
// current match already has the longest length possible, and when it wins,
// its search is the next byte's.
//
// The invariants those shortcuts rest on, each checked by DEFLATE_CHECK:
//   1. A bucket's positions increase, oldest first: the scan only moves on,
//      and each position goes in at the end. So the newest-first search may
//      stop at the first position out of the window.
//   2. Halving a full bucket keeps its newer half, in order: the positions
//      after the first quality of them move to its start.
//   3. A bucket's slot holds its count and, while the count is 1, its first
//      position, which is then the bucket; while the count is above 1, the
//      index of its row in the table, which is then the bucket. When its
//      count first passes 1 (at its second insert, which moves the first
//      there, or in a replay), the bucket is given the next row of the table
//      that no bucket of this stream has. Below, a bucket is searched only
//      through bucket_of.
//   4. The lazy check at i - 1, when it wins, has made the search at i: it saw
//      the same table (the insert of i - 1 is the last before the search at
//      i), the same window (i - 1 - 32,767 = i - 32,768) and the same limit
//      (258, or the bytes left from i); so its match is the one that search
//      would find, the newest of the longest.
//   5. The step at a scan stop i (its search, the lazy check, the hash of
//      the next byte) reads no byte past i + 258, and the buckets then hold
//      only earlier stops; a bucket holds the last of the positions put in
//      it, as many as its count, and its count follows from how many were.
//      So the scan up to a stop P, where no lazy match is pending, is the
//      same for any data whose first P + 259 bytes are the same:
//      deflate_resume resumes the previous stream at such a stop (a
//      checkpoint: the bit writer and Adler-32 there, and the stops before
//      it, whose inserts replayed remake the buckets exactly), when the data
//      has the same length and quality and differs only from P + 259 on.

namespace {

// The format's numbers (RFC 1951) and stb's choices within it.
constexpr int HASH_BUCKETS = 16384;     // stbiw__ZHASH
constexpr int WINDOW = 32768;           // a match is less than this far back
constexpr int LAZY_WINDOW = WINDOW - 1; // the lazy check's reach: one less, as in stb
constexpr int MIN_MATCH = 3;
constexpr int MAX_MATCH = 258;
constexpr int LAST_LITERALS = 3;   // the bytes left as literals at the end
constexpr int MIN_QUALITY = 5;     // a lower quality counts as this
constexpr int LENGTH_CODES = 29;   // length symbols 257 to 285
constexpr int DISTANCE_CODES = 30; // distance codes 0 to 29
constexpr int END_OF_BLOCK = 256;
constexpr size_t STORED_MAX = 32767;     // the longest stored block stb writes
constexpr size_t STORED_HEADER = 5;      // a stored block's first byte, LEN and NLEN
constexpr unsigned char ZLIB_CMF = 0x78; // deflate, 32 KiB window
constexpr unsigned char ZLIB_FLG = 0x5e; // the level stb states, and its check bits
constexpr size_t ADLER_SIZE = 4;
// The resume (invariant 5): the bytes past a stop its step may read, and a
// checkpoint about every this many bytes. The margin is more than the scan's
// choices before the stop need, which depend on no byte past stop + 1 (the
// byte that ended the match there, and the one after it, which ended the
// lazy check's), so any margin from 2 gives the same bytes.
constexpr int RESUME_MARGIN = MAX_MATCH + 1;
constexpr int CHECKPOINT_EVERY = 2048;

// A bucket's slot: its count, and its first position or its row (invariant
// 3). The first is kept beside the count, since most buckets a stream uses
// get one position only.
struct bucket_slot {
    uint32_t count;
    union {
        int32_t first; // the bucket while count is 1
        uint32_t row;  // the index of its row, the bucket, while count is above 1
    };
};

// A checkpoint: a scan stop with no lazy match pending, the bit writer there
// and the Adler-32 of the bytes before it.
struct checkpoint {
    int32_t pos;
    uint32_t stop; // its index among the stops
    size_t at;
    uint64_t buffer;
    uint32_t count;
    uint32_t adler;
};

// Everything the module keeps from one call to the next; zero is the state
// before the first call.
//   - The buckets: a slot for each, and a table of as many rows of
//     row_capacity positions, oldest first, made once, and again only for a
//     higher quality (or, at very high ones, longer data) than any before. A
//     stream gives the rows out from the table's start in the order its
//     buckets first grow (invariant 3), so it touches the 128 KiB of slots,
//     cleared in one pass, and only as much of the 1 MiB table as it has
//     buckets that grow, in one run: the pages a new process faults in are
//     those it uses.
//   - For deflate_resume to start from its last stream (invariant 5): the
//     stream, its data's length and quality, the scan's stops and a
//     checkpoint every CHECKPOINT_EVERY bytes or so; valid while
//     checkpoint_count is not 0. deflate_compress leaves them as they are:
//     they hold nothing of the tables, which a resume remakes.
struct deflate_state {
    bucket_slot slots[HASH_BUCKETS];
    int32_t *rows;       // HASH_BUCKETS rows of row_capacity positions
    size_t row_capacity; // positions per row; 0 while there is no table
    uint32_t rows_given; // the rows the stream has given to its buckets
    unsigned char *stream; // the last stream deflate_resume made
    size_t stream_size;
    size_t data_len; // the length and quality of the data it was made of
    int quality;
    int32_t *stops; // the positions its scan stopped at, in order
    size_t stops_size;
    uint16_t *hashes; // the bucket of each
    size_t hashes_size;
    uint32_t stop_count;
    checkpoint *checkpoints;
    size_t checkpoints_size;
    uint32_t checkpoint_count; // 0: none, nothing to resume
};

deflate_state state;

// A match: its length, and the position it copies from; at is -1 when there
// is none (length is then the length a match must pass).
struct match {
    int length;
    int at;
};

// The hash of stbiw__zhash, on the 3 bytes at p, to a bucket.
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

// How many of the first limit bytes of a and b are equal (stbiw__zlib_countm,
// limit at most 258), counted sixteen or eight at a time; a lies before b,
// and both have limit bytes readable.
inline int match_length(const unsigned char *a, const unsigned char *b, int limit)
{
    int k = 0;
#ifdef __SSE2__
    while (k + 16 <= limit) {
        __m128i x = _mm_loadu_si128((const __m128i *)(a + k));
        __m128i y = _mm_loadu_si128((const __m128i *)(b + k));
        unsigned differ = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)) ^ 0xffffu;
        if (differ != 0)
            return k + __builtin_ctz(differ);
        k += 16;
    }
#endif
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

// The row of a slot whose count is above 1, rows stride long.
inline int32_t *row_of(const bucket_slot &slot, size_t stride)
{
    DEFLATE_CHECK(slot.count > 1 && slot.row < state.rows_given);
    return state.rows + (size_t)slot.row * stride;
}

// Gives the slot the next row of the table no bucket of this stream has
// (invariant 3), and returns it; it is its row once its count is above 1.
inline int32_t *give_row(bucket_slot &slot, size_t stride)
{
    DEFLATE_CHECK(state.rows_given < HASH_BUCKETS);
    slot.row = state.rows_given++;
    return state.rows + (size_t)slot.row * stride;
}

// The bucket of count positions (bucket h's slot or row, rows stride long),
// oldest first, as invariant 3 says where it is.
inline const int32_t *bucket_of(uint32_t h, size_t stride)
{
    const bucket_slot &slot = state.slots[h];
    DEFLATE_CHECK(slot.count != 1 || slot.first >= 0);
    return slot.count > 1 ? row_of(slot, stride) : &slot.first;
}

// The longest match for the bytes at pos among the count positions of bucket
// that are above lo, if longer than best (whose length is below limit): the
// newest of the longest. Positions increase (invariant 1), so the
// newest-first walk stops at the first one at or below lo, and at a match of
// the limit.
inline match longest_match(const unsigned char *data, const int32_t *bucket, int count, int pos,
                           int lo, int limit, match best)
{
    int b = best.length;
    for (int j = count - 1; j >= 0; j--) {
        int at = bucket[j];
        DEFLATE_CHECK(at < pos && (j == count - 1 || at < bucket[j + 1]));
        if (at <= lo)
            break;
        // Only positions of this bucket are ever reached (invariant 5).
        DEFLATE_CHECK(hash3(data + at) == hash3(data + pos));
        if (data[at + b] != data[pos + b])
            continue; // cannot be longer than b
        int m = match_length(data + at, data + pos, limit);
        if (m > b) {
            b = m;
            best.at = at;
            if (m == limit)
                break;
        }
    }
    best.length = b;
    return best;
}

// True when a and b are the same match.
[[maybe_unused]] bool same_match(match a, match b)
{
    return a.length == b.length && a.at == b.at;
}

// True when the n positions at p increase.
[[maybe_unused]] bool increasing(const int32_t *p, int n)
{
    for (int j = 1; j < n; j++)
        if (p[j - 1] >= p[j])
            return false;
    return true;
}

// Adds pos, newer than any there, to the bucket of slot (its row, if it has
// one, stride long), halving the bucket first when it holds full positions:
// stb's insert, after the search.
inline void insert(bucket_slot &slot, size_t stride, int pos, int64_t full, int kept)
{
    int count = (int)slot.count;
    if (count == 0) {
        slot.first = pos;
    } else {
        int32_t *row;
        if (count == 1) {
            DEFLATE_CHECK(slot.first < pos);
            int32_t first = slot.first;
            row = give_row(slot, stride);
            row[0] = first;
        } else {
            row = row_of(slot, stride);
            DEFLATE_CHECK(row[count - 1] < pos);
            if (count == full) {
                int32_t newest = row[count - 1]; // for the check only
                (void)newest;
                memmove(row, row + kept, (size_t)kept * 4);
                count = kept;
                DEFLATE_CHECK(row[kept - 1] == newest && increasing(row, kept));
            }
        }
        row[count] = pos;
    }
    slot.count = (uint32_t)count + 1;
}

// A code as written: its bits in stream order, low bit first, and their count.
struct code {
    uint32_t bits;
    uint32_t count;
};

// The fixed Huffman code of a literal/length symbol (0 to 287), bit-reversed:
// the table of RFC 1951's fixed codes (stbiw__zlib_huff).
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
// extra bits (RFC 1951's length and distance tables, stb's lengthc, lengtheb,
// distc and disteb), worked out once.
struct code_tables {
    code literal[256];
    code length[MAX_MATCH + 1];              // symbol and extra bits of a length of 3 to 258
    code distance_base[DISTANCE_CODES];      // 5-bit code, before the extra bits
    uint16_t distance_start[DISTANCE_CODES]; // first distance of each code
    uint8_t distance_extra[DISTANCE_CODES];
    uint8_t distance_of[512]; // code of distance d: d <= 256 at d - 1, else 256 + (d - 1) / 128
    code end_of_block;

    code_tables()
    {
        static const uint16_t length_start[LENGTH_CODES] = {
            3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
            31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static const uint8_t length_extra[LENGTH_CODES] = {
            0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        for (int c = 0; c < 256; c++)
            literal[c] = fixed_symbol(c);
        end_of_block = fixed_symbol(END_OF_BLOCK);
        for (int j = 0; j < LENGTH_CODES; j++) {
            int last = j == LENGTH_CODES - 1 ? MAX_MATCH : length_start[j + 1] - 1;
            code sym = fixed_symbol(END_OF_BLOCK + 1 + j);
            for (int len = length_start[j]; len <= last; len++)
                length[len] = {sym.bits | (uint32_t)(len - length_start[j]) << sym.count,
                               sym.count + length_extra[j]};
        }
        uint32_t start = 1;
        for (int j = 0; j < DISTANCE_CODES; j++) {
            uint32_t reversed = 0;
            for (int b = 0; b < 5; b++)
                reversed |= (uint32_t)((j >> b) & 1) << (4 - b);
            distance_base[j] = {reversed, 5};
            distance_start[j] = (uint16_t)start;
            distance_extra[j] = (uint8_t)(j < 4 ? 0 : (j - 2) / 2);
            start += 1u << distance_extra[j];
        }
        for (int j = 0; j < DISTANCE_CODES; j++) {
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

// Bits gathered low bit first (stbiw__zlib_add); each put stores the whole
// buffer, 8 bytes, and moves on by the bytes it completed, so no put
// branches. The block has room for everything the caller may put in it, and
// 8 bytes more.
struct bit_writer {
    unsigned char *out;
    size_t at;
    uint64_t buffer;
    uint32_t count; // bits in the buffer, at most 7 between puts

    void put(code c)
    {
        buffer |= (uint64_t)c.bits << count;
        count += c.count;
        memcpy(out + at, &buffer, 8);
        at += count >> 3;
        buffer >>= count & ~7u;
        count &= 7;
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

// Room for the stream of n bytes: a 3-byte match costs at most 31 bits and a
// literal 9; stored blocks cost 5 bytes per 32,767; the bit writer stores 8
// bytes past its last whole byte.
static size_t zlib_bound(size_t n)
{
    return 2 + n + n / 2 + (n / STORED_MAX + 1) * STORED_HEADER + ADLER_SIZE + 16;
}

// Adler-32 of data (RFC 1950), sixteen bytes at a time. A run of z zero bytes
// leaves the first sum as it is and adds it z times to the second, so zero
// blocks are only counted, and the second sum takes them in one product
// before the next block that is not zero; such a block adds its sum to the
// first and its bytes weighted 16 down to 1 to the second.
// It goes on from adler, the Adler-32 of the bytes before (1 before any).
static uint32_t adler32_of(const unsigned char *data, size_t n, uint32_t adler = 1)
{
    const uint64_t MOD = 65521;
    // Both sums stay far below 2^64 over this many bytes before they are reduced.
    const size_t REDUCE_EVERY = 32768;
    uint64_t s1 = adler & 0xffff, s2 = adler >> 16;
    size_t i = 0;
    while (i < n) {
        size_t end = n - i < REDUCE_EVERY ? n : i + REDUCE_EVERY;
        size_t zeros = 0; // zero bytes not yet added to s2
#ifdef __SSE2__
        const __m128i zero = _mm_setzero_si128();
        const __m128i weights_lo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
        const __m128i weights_hi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
        for (; i + 16 <= end; i += 16) {
            __m128i x = _mm_loadu_si128((const __m128i *)(data + i));
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(x, zero)) == 0xffff) {
                zeros += 16;
                continue;
            }
            // Sixteen bytes x0..x15 add their sum to s1, and to s2 sixteen
            // times s1 before them plus (16 - k) x_k.
            s2 += (zeros + 16) * s1;
            zeros = 0;
            __m128i weighted = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(x, zero), weights_lo),
                                             _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), weights_hi));
            weighted = _mm_add_epi32(weighted, _mm_shuffle_epi32(weighted, _MM_SHUFFLE(1, 0, 3, 2)));
            weighted = _mm_add_epi32(weighted, _mm_shuffle_epi32(weighted, _MM_SHUFFLE(2, 3, 0, 1)));
            s2 += (uint32_t)_mm_cvtsi128_si32(weighted);
            __m128i sum = _mm_sad_epu8(x, zero);
            s1 += (uint32_t)_mm_cvtsi128_si32(sum) + (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(sum, 8));
        }
#endif
        s2 += zeros * s1;
        for (; i < end; i++) {
            s1 += data[i];
            s2 += s1;
        }
        s1 %= MOD;
        s2 %= MOD;
    }
    return (uint32_t)(s2 << 16 | s1);
}

// Fetches bucket h's slot, and its row (rows stride long) if it has one,
// ahead of their use.
static inline void prefetch_bucket(uint32_t h, size_t stride)
{
    const bucket_slot &slot = state.slots[h];
    __builtin_prefetch(&slot);
    if (slot.count > 1)
        __builtin_prefetch(state.rows + (size_t)slot.row * stride);
}

// stb's lazy check at pos, whose match current stands so far: the match at
// pos + 1 in its bucket h_next (after the insert of pos), if longer than
// current; at -1 when there is none.
static inline match lazy_match(const unsigned char *data, int data_len, int pos, uint32_t h_next,
                               size_t stride, match current)
{
    int next_limit = data_len - pos - 1 < MAX_MATCH ? data_len - pos - 1 : MAX_MATCH;
    if (current.length >= next_limit)
        return {current.length, -1}; // none can be longer
    return longest_match(data, bucket_of(h_next, stride), (int)state.slots[h_next].count, pos + 1,
                         pos - LAZY_WINDOW, next_limit, {current.length, -1});
}

// Notes stop i, in bucket h, after the stops the state has; and a checkpoint
// there first when one is due (at next or beyond) and no lazy match is
// pending, the next then due CHECKPOINT_EVERY bytes on.
static inline void record_stop(int i, uint32_t h, bool pending, const bit_writer &w, int &next)
{
    if (!pending && i >= next) {
        checkpoint c = {i, state.stop_count, w.at, w.buffer, w.count, 0}; // Adler-32 noted later
        state.checkpoints[state.checkpoint_count++] = c;
        next = i + CHECKPOINT_EVERY;
    }
    state.stops[state.stop_count] = i;
    state.hashes[state.stop_count++] = (uint16_t)h;
}

// The search at stop i, in its bucket h: the one the lazy check at i - 1
// already made (known, then cleared) when it found a longer match, else the
// bucket's own.
static inline match search_at(const unsigned char *data, int data_len, int i, uint32_t h,
                              size_t stride, match &known)
{
    int limit = data_len - i < MAX_MATCH ? data_len - i : MAX_MATCH;
    const int32_t *bucket = bucket_of(h, stride);
    int count = (int)state.slots[h].count;
    if (known.at < 0)
        return longest_match(data, bucket, count, i, i - WINDOW, limit, {MIN_MATCH - 1, -1});
    match best = known;
    known.at = -1;
    DEFLATE_CHECK(same_match(
        longest_match(data, bucket, count, i, i - WINDOW, limit, {MIN_MATCH - 1, -1}), best));
    return best;
}

// Puts the matches and literals stb's rule makes of data from the stop start
// on into w, searching buckets that are full at 2 x quality positions, in
// rows stride long, which hold what the scan put there before start; with
// record, the stops and checkpoints go to the state after those it has.
template <bool record>
static void put_symbols(const unsigned char *data, int data_len, int quality, size_t stride,
                        bit_writer &w, int start)
{
    const int64_t full = 2 * (int64_t)quality;
    const int kept = quality; // what a full bucket keeps of its newest
    const int end = data_len - LAST_LITERALS;
    // The search at i already made by the lazy check at i - 1 (invariant 4),
    // when that check found a longer match and so turned i - 1 into a
    // literal; at -1 otherwise.
    match known = {0, -1};
    // The hash at i, worked out before the scan got there: after a literal,
    // at i - 1 for the lazy check; after a match, once its length was known.
    uint32_t hash_here = start < end ? hash3(data + start) : 0;
    int i = start;
    int next_checkpoint = start;
    while (i < end) {
        if (record)
            record_stop(i, hash_here, known.at >= 0, w, next_checkpoint);
        uint32_t h = hash_here;
        // The next byte's bucket, which the lazy check will search whenever
        // this position has a match: fetched while this one is.
        uint32_t h_next = hash3(data + i + 1);
        prefetch_bucket(h_next, stride);
        match best = search_at(data, data_len, i, h, stride, known);
        insert(state.slots[h], stride, i, full, kept);

        // Where a match would take the scan: its bucket fetched during the
        // lazy check, and its hash kept for when the match stands.
        uint32_t h_then = 0;
        if (best.at >= 0 && i + best.length < end) {
            h_then = hash3(data + i + best.length);
            prefetch_bucket(h_then, stride);
        }
        if (best.at >= 0) {
            // A longer match one byte on turns this byte into a literal.
            known = lazy_match(data, data_len, i, h_next, stride, best);
            if (known.at >= 0)
                best.at = -1;
        }

        if (best.at >= 0) {
            w.put(tables.length[best.length]);
            w.put(tables.distance((uint32_t)(i - best.at)));
            i += best.length;
            hash_here = h_then; // unused when the scan has ended
        } else {
            w.put(tables.literal[data[i]]);
            i++;
            hash_here = h_next;
        }
    }
    for (; i < data_len; i++)
        w.put(tables.literal[data[i]]);
}

// The buckets as the scan left them at its stop-th stop, at pos (every slot
// empty before). A bucket holds the newest of the positions put in it, as
// many as its count, and only those above pos - 32,768 can ever be reached
// from pos on (invariant 1). So the older stops only count, then the
// positions of a bucket that has any stand in as numbers just as far back,
// and the stops of the last 32 KiB go in as the scan put them.
static void replay(uint32_t stop, int pos, size_t stride, int64_t full, int kept)
{
    const int far = pos - WINDOW; // this and below are out of reach
    uint32_t k = 0;
    if (far >= 2 * kept) {
        for (; k < stop && state.stops[k] <= far; k++) {
            bucket_slot &slot = state.slots[state.hashes[k]];
            slot.count = slot.count == full ? (uint32_t)kept + 1 : slot.count + 1;
        }
        for (uint32_t h = 0; h < HASH_BUCKETS; h++) {
            bucket_slot &slot = state.slots[h];
            int c = (int)slot.count;
            if (c == 1) {
                slot.first = far;
            } else if (c > 1) {
                int32_t *row = give_row(slot, stride);
                for (int j = 0; j < c; j++)
                    row[j] = far - c + 1 + j;
            }
        }
    }
    for (; k < stop; k++) {
        uint32_t h = state.hashes[k];
        insert(state.slots[h], stride, state.stops[k], full, kept);
    }
}


// The rows' length for a stream of n bytes whose buckets are full at full
// positions, the table grown to it if it is shorter; 0 when memory runs out.
// A bucket never holds more than there are positions: at a quality the data
// cannot fill a bucket at, room for all of them is enough (and no bucket is
// ever halved).
static size_t table_stride(int64_t full, size_t n)
{
    int64_t room = (int64_t)n > 16 ? (int64_t)n : 16;
    size_t stride = (size_t)(full < room ? full : room);
    if (stride > state.row_capacity) {
        // Each bucket on cache lines of its own: at quality 8, exactly one.
        free(state.rows);
        state.rows = (int32_t *)aligned_alloc(64, (size_t)HASH_BUCKETS * stride * 4);
        if (state.rows == nullptr) {
            state.row_capacity = 0;
            return 0;
        }
        state.row_capacity = stride;
    }
    return stride;
}

// A new stream in out: the zlib header, then the header of its one block
// (final, fixed Huffman codes).
static bit_writer start_stream(unsigned char *out)
{
    out[0] = ZLIB_CMF;
    out[1] = ZLIB_FLG;
    bit_writer w = {out, 2, 0, 0};
    w.put({1, 1}); // the final block
    w.put({1, 2}); // fixed Huffman codes
    return w;
}

// The kept stream in out taken up to checkpoint c (invariant 5): the buckets
// as its scan left them there, its stops and checkpoints before it, and the
// bit writer there.
static bit_writer resume_at(const checkpoint &c, unsigned char *out, size_t stride, int64_t full,
                            int kept)
{
    DEFLATE_CHECK(c.stop < state.stop_count && state.stops[c.stop] == c.pos);
    replay(c.stop, c.pos, stride, full, kept);
    state.stop_count = c.stop;
    state.checkpoint_count = (uint32_t)(&c - state.checkpoints);
    return {out, c.at, c.buffer, c.count};
}

// The n bytes of data as stored blocks of up to 32,767 bytes after the zlib
// header in out; returns where they end.
static size_t put_stored(const unsigned char *data, size_t n, unsigned char *out)
{
    size_t at = 2;
    for (size_t j = 0; j < n;) {
        size_t len = n - j < STORED_MAX ? n - j : STORED_MAX;
        out[at++] = (unsigned char)(n - j == len); // final or not, stored
        out[at++] = (unsigned char)len;
        out[at++] = (unsigned char)(len >> 8);
        out[at++] = (unsigned char)~len;
        out[at++] = (unsigned char)(~len >> 8);
        memcpy(out + at, data + j, len);
        at += len;
        j += len;
    }
    return at;
}

// The Adler-32 of the n bytes of data, from adler, that of the bytes before
// start; noted on the way at each checkpoint from the first-th on.
static uint32_t adler_through_checkpoints(const unsigned char *data, size_t n, size_t start,
                                          uint32_t adler, uint32_t first)
{
    size_t done = start;
    for (uint32_t j = first; j < state.checkpoint_count; j++) {
        checkpoint &c = state.checkpoints[j];
        adler = adler32_of(data + done, (size_t)c.pos - done, adler);
        done = (size_t)c.pos;
        c.adler = adler;
    }
    return adler32_of(data + done, n - done, adler);
}

// Writes the zlib stream of data to out, which has zlib_bound(n) bytes, and
// returns its length; 0 when the tables cannot be made. With record, the
// scan's stops and checkpoints are kept in the state; from, when not null, is
// one of them where the stream is resumed (invariant 5): out already holds
// the stream up to its writer, and the stops and checkpoints before it are
// this data's.
template <bool record>
static size_t zlib_stream(const unsigned char *data, size_t n, int quality, unsigned char *out,
                          const checkpoint *from = nullptr)
{
    if (quality < MIN_QUALITY)
        quality = MIN_QUALITY;
    int64_t full = 2 * (int64_t)quality; // a bucket is full at this many positions
    size_t stride = table_stride(full, n);
    if (stride == 0)
        return 0;
    memset(state.slots, 0, sizeof state.slots);
    state.rows_given = 0;
    DEFLATE_CHECK(record || from == nullptr);
    bit_writer w =
        from != nullptr ? resume_at(*from, out, stride, full, quality) : start_stream(out);
    // Taken before the scan records its own checkpoints over *from and on.
    size_t start = from != nullptr ? (size_t)from->pos : 0;
    uint32_t adler = from != nullptr ? from->adler : 1;
    uint32_t first_new = state.checkpoint_count; // the first checkpoint this run records
    if (record && from == nullptr)
        state.stop_count = state.checkpoint_count = first_new = 0;
    put_symbols<record>(data, (int)n, quality, stride, w, (int)start);
    w.put(tables.end_of_block);
    w.flush();

    // Stored blocks instead, when the compressed stream came out larger.
    size_t blocks = (n + STORED_MAX - 1) / STORED_MAX;
    if (w.at > n + 2 + blocks * STORED_HEADER) {
        if (record)
            state.checkpoint_count = 0; // no stream of symbols to resume
        w.at = put_stored(data, n, out);
    }

    adler = record ? adler_through_checkpoints(data, n, start, adler, first_new)
                   : adler32_of(data + start, n - start, adler);
    DEFLATE_CHECK(from == nullptr || adler == adler32_of(data, n));
    out[w.at++] = (unsigned char)(adler >> 24);
    out[w.at++] = (unsigned char)(adler >> 16);
    out[w.at++] = (unsigned char)(adler >> 8);
    out[w.at++] = (unsigned char)adler;
    return w.at;
}

unsigned char *deflate_compress(const unsigned char *data, int data_len, int *out_len, int quality)
{
    size_t n = data_len > 0 ? (size_t)data_len : 0;
    unsigned char *out = (unsigned char *)malloc(zlib_bound(n));
    size_t len = out != nullptr ? zlib_stream<false>(data, n, quality, out) : 0;
    if (len == 0 || len > INT32_MAX) { // no tables, or a length *out_len cannot hold
        free(out);
        return nullptr;
    }
    *out_len = (int)len;
    return out;
}

// The last checkpoint of the kept stream far enough before byte unchanged
// (invariant 5), when that stream was made of data of n bytes at quality;
// null when there is none.
static const checkpoint *resume_point(size_t n, int quality, size_t unchanged)
{
    if (state.data_len != n || state.quality != quality)
        return nullptr;
    for (uint32_t j = state.checkpoint_count; j-- > 0;)
        if ((size_t)state.checkpoints[j].pos + RESUME_MARGIN <= unchanged)
            return &state.checkpoints[j];
    return nullptr;
}

const unsigned char *deflate_resume(const unsigned char *data, size_t n, int quality,
                                    size_t unchanged, size_t *len)
{
    // A checkpoint is found only for data of the kept stream's length, whose
    // blocks are then as large as they need be: the reserves keep them.
    const checkpoint *from = resume_point(n, quality, unchanged);
    bool record = n <= DEFLATE_RESUME_MAX;
    size_t got = 0;
    if (reserve(&state.stream, &state.stream_size, zlib_bound(n)) &&
        (!record || (reserve(&state.stops, &state.stops_size, n) &&
                     reserve(&state.hashes, &state.hashes_size, n) &&
                     reserve(&state.checkpoints, &state.checkpoints_size,
                             n / CHECKPOINT_EVERY + 2))))
        got = record ? zlib_stream<true>(data, n, quality, state.stream, from)
                     : zlib_stream<false>(data, n, quality, state.stream);
    state.data_len = n;
    state.quality = quality;
    if (got == 0 || !record)
        state.checkpoint_count = 0; // nothing to resume from
    if (got == 0)
        return nullptr;
    *len = got;
    return state.stream;
}
