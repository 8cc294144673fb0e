// The atlas image writer's compressor, its scan: the steps by which
// stbi_zlib_compress chooses its matches and literals, followed exactly,
// with the tables they run on and the bit writer. Internal to the library,
// shared by deflate.cpp (a whole stream) and deflate_rejoin.cpp (a stream
// made from the last one); not installed. Its tables are
// deflate_scan.cpp's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are read and written low byte first");

// DEFLATE_CHECK(cond): an invariant of the compressor, checked where the
// build defines TR_CHECKS (the sanitizer and fuzz builds), where a failure
// names it and aborts; elsewhere it compiles to nothing, and cond is not
// evaluated.
#ifdef TR_CHECKS
[[noreturn]] inline void deflate_check_failed(const char *file, int line, const char *cond)
{
    fprintf(stderr, "%s:%d: invariant failed: %s\n", file, line, cond);
    abort();
}
#define DEFLATE_CHECK(cond) ((cond) ? (void)0 : deflate_check_failed(__FILE__, __LINE__, #cond))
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
//   Invariants 5 and 6, of the resume and the rejoin, are in deflate_rejoin.cpp.

namespace deflate_scan {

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
// The resume (invariant 5): the bytes past a stop its step may read. The
// margin is more than the scan's
// choices before the stop need, which depend on no byte past stop + 1 (the
// byte that ended the match there, and the one after it, which ended the
// lazy check's), so any margin from 2 gives the same bytes.
constexpr int RESUME_MARGIN = MAX_MATCH + 1;
// The kept Adler-32 of the data's first bytes, every this many.
constexpr size_t ADLER_EVERY = 4096;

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

// A stop of the kept stream: where the scan stopped, its bucket, the
// distance of the match it chose there (0 for a literal) and where its symbol
// starts in the stream, in bits. After the last stop, one more record holds
// where the symbols end (pos: the first byte put as a plain last literal).
struct stop_record {
    int32_t pos;
    uint16_t hash;
    uint16_t dist;
    uint32_t bit;
};

// The scan's tables, one set for every stream (deflate_scan.cpp); zero is
// the state before the first: a slot for each bucket, and a table of as many
// rows of row_capacity positions, oldest first, made once, and again only
// for a higher quality (or, at very high ones, longer data) than any before.
// A stream gives the rows out from the table's start in the order its
// buckets first grow (invariant 3), so it touches the 128 KiB of slots,
// cleared in one pass, and only as much of the 1 MiB table as it has buckets
// that grow, in one run: the pages a new process faults in are those it
// uses. They hold nothing from one stream to the next: every stream clears
// the slots and fills the rows it reads.
struct scan_tables {
    bucket_slot slots[HASH_BUCKETS];
    int32_t *rows;       // HASH_BUCKETS rows of row_capacity positions
    size_t row_capacity; // positions per row; 0 while there is no table
    uint32_t rows_given; // the rows the stream has given to its buckets
};

extern scan_tables state;

// The last stream, as a resume reads it: its stops (and the record after
// them) and its bytes.
struct last_stream {
    const stop_record *stops;
    uint32_t count; // stops[count] is the record after the last
    const unsigned char *bytes;
};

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
[[maybe_unused]] inline bool same_match(match a, match b)
{
    return a.length == b.length && a.at == b.at;
}

// True when the n positions at p increase.
[[maybe_unused]] inline bool increasing(const int32_t *p, int n)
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
inline code fixed_symbol(int symbol)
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
        const uint16_t length_start[LENGTH_CODES] = {
            3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
            31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        const uint8_t length_extra[LENGTH_CODES] = {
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

// Fetches bucket h's slot ahead of its use. Its row is not fetched: where
// it is comes from the slot, and reading the slot to find it stalls the scan
// more than the fetch saves (the whole encode takes an eighth longer).
static inline void prefetch_bucket(uint32_t h)
{
    __builtin_prefetch(&state.slots[h]);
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

// A scan of data by stb's rule: the tables' shape, the bit writer, the
// search the lazy check already made (invariant 4), and, when recording, the
// block its stops go to.
struct scan {
    const unsigned char *data;
    int n;
    int end; // the last stop is before this: the last bytes are literals
    size_t stride;
    int64_t full; // a bucket is full at this many positions
    int kept;     // what a full bucket keeps of its newest
    bit_writer w;
    match known; // the search at the next stop, when the lazy check made it
    stop_record *stops; // null: not recorded
    uint32_t stop_count;

    uint32_t bit() const { return (uint32_t)(w.at * 8 + w.count); }
};

// A choice at a stop: a literal (length 1, at -1) or a match; and the bucket
// of the stop after it.
struct choice {
    match m;
    uint32_t h_after;
};

// stb's step at stop i, in bucket h, without its symbol: the search (or the
// lazy check's at i - 1), the insert of i, and the lazy check at i + 1.
[[gnu::always_inline]] static inline choice choose(scan &s, int i, uint32_t h)
{
    // The next byte's bucket, which the lazy check will search whenever
    // this position has a match: fetched while this one is.
    uint32_t h_next = hash3(s.data + i + 1);
    prefetch_bucket(h_next);
    match best = search_at(s.data, s.n, i, h, s.stride, s.known);
    insert(state.slots[h], s.stride, i, s.full, s.kept);
    if (best.at < 0)
        return {{1, -1}, h_next};
    // Where the match would take the scan: its bucket fetched during the
    // lazy check.
    uint32_t h_then = 0;
    if (i + best.length < s.end) {
        h_then = hash3(s.data + i + best.length);
        prefetch_bucket(h_then);
    }
    // A longer match one byte on turns this byte into a literal.
    s.known = lazy_match(s.data, s.n, i, h_next, s.stride, best);
    if (s.known.at >= 0)
        return {{1, -1}, h_next};
    return {best, h_then};
}

// Puts the symbol of choice c at stop i, and records the stop when the scan
// does.
[[gnu::always_inline]] static inline void put_choice(scan &s, int i, uint32_t h, match c)
{
    if (s.stops != nullptr)
        s.stops[s.stop_count++] = {i, (uint16_t)h, (uint16_t)(c.at >= 0 ? i - c.at : 0), s.bit()};
    if (c.at >= 0) {
        s.w.put(tables.length[c.length]);
        s.w.put(tables.distance((uint32_t)(i - c.at)));
    } else {
        s.w.put(tables.literal[s.data[i]]);
    }
}

// Ends the symbols at i (the end, or past it after a match): the record
// after the last stop, and the last bytes as literals.
[[gnu::always_inline]] static inline void put_last_literals(scan &s, int i)
{
    if (s.stops != nullptr)
        s.stops[s.stop_count] = {i, 0, 0, s.bit()};
    for (; i < s.n; i++)
        s.w.put(tables.literal[s.data[i]]);
}

// Puts the matches and literals stb's rule makes of data from the stop start
// on, whose buckets hold what the scan put there before start.
inline void put_symbols(scan &s, int start)
{
    uint32_t h = start < s.end ? hash3(s.data + start) : 0;
    int i = start;
    while (i < s.end) {
        choice c = choose(s, i, h);
        put_choice(s, i, h, c.m);
        i += c.m.length;
        h = c.h_after; // unused when the scan has ended
    }
    put_last_literals(s, i);
}

} // namespace deflate_scan
