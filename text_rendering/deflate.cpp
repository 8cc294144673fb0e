// The atlas image writer's compressor: the zlib stream (RFC 1950) of one
// deflate block with fixed Huffman codes, or stored blocks (RFC 1951), that
// stbi_zlib_compress makes, bit for bit, by its own steps.
//
// Kept from one call to the next, all in deflate_state below:
//   - the buckets' tables, as memory only: every stream clears the slots
//     and fills the rows it reads, so no call sees another's positions;
//   - deflate_resume's last stream, with its data's length and quality, a
//     record of each stop of its scan and the Adler-32 of its data's parts,
//     to make the next one from.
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
//      So the scan up to a stop P is the same for any data whose first
//      P + 259 bytes are the same (a search made by the lazy check before P
//      is the one P's own would make, invariant 4): deflate_resume resumes
//      the last stream at the last such stop before the first changed byte,
//      with its bits up to there, and the buckets remade by replaying the
//      inserts of the stops before it, when the data has the same length
//      and quality.
//   6. After that, the rejoin: at a stop p of the last scan that this scan
//      also reaches, whose step reads no changed byte (invariant 5, for the
//      next changed span), the step chooses as the last scan's did when the
//      two buckets it searches (p's, and p + 1's for the lazy check) hold
//      the same positions within reach, with the same bytes after them as
//      far as a match can read. A bucket is the same in both scans until
//      one of them puts in a position the other does not (or into another
//      bucket), or a position both put in may read a changed byte; from
//      then on it has a shadow: the last scan's count, the newest position
//      that may differ, and the newest that may read a changed byte with
//      the fewest bytes to it. A shadowed bucket still gives the same choice
//      when every position that may differ is out of the window and the
//      choice's match is shorter than the bytes to a changed one (settled):
//      both then hold the newest of the same positions, and where the
//      counts differ, this scan's holds fewer (none of which can be longer)
//      or some older ones besides, which are looked at; a match newer than
//      every position that may differ, and held, also stands at the limit;
//      and a literal before a match stands when the search cannot find a
//      match as long as the next one and the lazy check still holds it
//      (see stands). Such a stop is taken as it was: its bits copied, its
//      insert made (or, once no change is ahead, put off until a search
//      needs it). Any
//      other stop is stepped as stb does; when it chooses as the last scan
//      did the rejoin goes on, else it searches until the two scans stop at
//      the same place again. The checked build compares every rejoined
//      stream with the one made anew.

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

// What the rejoin knows of a bucket of the last stream's scan, beside this
// scan's own (invariant 6); valid while the bucket is marked in the state's
// `shadowed`, and the bucket the same in both scans otherwise.
struct bucket_shadow {
    uint32_t count; // the last scan's count
    int32_t differ; // the newest position one scan may hold and the other not
    int32_t taint;  // the newest position whose bytes a match may read changed
    int32_t reach;  // the fewest bytes from such a position to a changed one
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
//   - For deflate_resume to start from its last stream (invariants 5 and 6):
//     two stream blocks, the last stream's and the next one's, in turn; a
//     record of each of its stops, and a block for a rejoin's own stops from
//     where it resumes, copied over the last ones' from there once it is
//     done; with its data's length and quality, and the Adler-32 of its
//     data's first j x ADLER_EVERY bytes for each j; valid while kept is
//     true. deflate_compress leaves them as
//     they are: they hold nothing of the tables, which a resume remakes.
struct deflate_state {
    bucket_slot slots[HASH_BUCKETS];
    int32_t *rows;       // HASH_BUCKETS rows of row_capacity positions
    size_t row_capacity; // positions per row; 0 while there is no table
    uint32_t rows_given; // the rows the stream has given to its buckets
    unsigned char *stream[2];
    size_t stream_size[2];
    int last;             // which of the two streams is the kept one
    stop_record *stops;   // its stops, and then the record after them
    size_t stops_size;
    stop_record *fresh;   // a rejoin's own stops, from where it resumes
    size_t fresh_size;
    size_t stream_len;    // its length, Adler-32 included
    uint32_t stop_count;  // its stops, not counting the record after them
    uint32_t *adler;      // the Adler-32 of its data's first j x ADLER_EVERY bytes
    size_t adler_size;
    size_t data_len; // the length and quality of the data it was made of
    int quality;
    bool kept;
    bucket_shadow shadow[HASH_BUCKETS];
    uint64_t shadowed[HASH_BUCKETS / 64]; // a bit for each bucket with a shadow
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

namespace {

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

} // namespace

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
static void put_symbols(scan &s, int start)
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

// The buckets as the scan of the kept stream left them at its stop-th stop,
// at pos (every slot empty before). A bucket holds the newest of the
// positions put in it, as many as its count, and only those above pos -
// 32,768 can ever be reached from pos on (invariant 1). So the older stops
// only count, then the positions of a bucket that has any stand in as
// numbers just as far back, and the stops of the last 32 KiB go in as the
// scan put them.
static void replay(const stop_record *stops, uint32_t stop, int pos, size_t stride, int64_t full,
                   int kept)
{
    const int far = pos - WINDOW; // this and below are out of reach
    uint32_t k = 0;
    if (far >= 2 * kept) {
        for (; k < stop && stops[k].pos <= far; k++) {
            bucket_slot &slot = state.slots[stops[k].hash];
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
        uint32_t h = stops[k].hash;
        insert(state.slots[h], stride, stops[k].pos, full, kept);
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

// A scan of the n bytes of data at quality, with its tables made and every
// slot empty, writing to out; stride is 0 when the tables cannot be made.
static scan start_scan(const unsigned char *data, size_t n, int quality, unsigned char *out)
{
    if (quality < MIN_QUALITY)
        quality = MIN_QUALITY;
    int64_t full = 2 * (int64_t)quality;
    scan s = {data, (int)n, (int)n - LAST_LITERALS, table_stride(full, n), full, quality,
              {out, 0, 0, 0}, {0, -1}, nullptr, 0};
    if (s.stride != 0) {
        memset(state.slots, 0, sizeof state.slots);
        state.rows_given = 0;
    }
    return s;
}

// The zlib header in out, then the header of its one block (final, fixed
// Huffman codes).
static void start_stream(bit_writer &w)
{
    w.out[0] = ZLIB_CMF;
    w.out[1] = ZLIB_FLG;
    w.at = 2;
    w.put({1, 1}); // the final block
    w.put({1, 2}); // fixed Huffman codes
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

// The stream's end after its symbols: the end of the block, or stored blocks
// instead when the compressed stream came out larger (returning false), then
// the Adler-32. Returns the stream's length in *len.
static bool end_stream(scan &s, uint32_t adler, size_t *len)
{
    s.w.put(tables.end_of_block);
    s.w.flush();
    size_t n = (size_t)s.n;
    size_t blocks = (n + STORED_MAX - 1) / STORED_MAX;
    bool compressed = s.w.at <= n + 2 + blocks * STORED_HEADER;
    if (!compressed)
        s.w.at = put_stored(s.data, n, s.w.out);
    unsigned char *o = s.w.out + s.w.at;
    o[0] = (unsigned char)(adler >> 24);
    o[1] = (unsigned char)(adler >> 16);
    o[2] = (unsigned char)(adler >> 8);
    o[3] = (unsigned char)adler;
    *len = s.w.at + ADLER_SIZE;
    return compressed;
}

unsigned char *deflate_compress(const unsigned char *data, int data_len, int *out_len, int quality)
{
    size_t n = data_len > 0 ? (size_t)data_len : 0;
    unsigned char *out = (unsigned char *)malloc(zlib_bound(n));
    if (out == nullptr)
        return nullptr;
    scan s = start_scan(data, n, quality, out);
    size_t len = 0;
    if (s.stride != 0) {
        start_stream(s.w);
        put_symbols(s, 0);
        end_stream(s, adler32_of(data, n), &len);
    }
    if (len == 0 || len > INT32_MAX) { // no tables, or a length *out_len cannot hold
        free(out);
        return nullptr;
    }
    *out_len = (int)len;
    return out;
}

// ---------------------------------------------------------------------------
// The resume and the rejoin
//
// Adler-32 in parts: the checksum of a concatenation follows from those of
// its parts and the second's length (as zlib's adler32_combine), and so does
// the second's from the whole's and the first's.

static constexpr uint32_t ADLER_MOD = 65521;

static uint32_t adler_join(uint32_t first, uint32_t second, size_t second_len)
{
    uint64_t len = second_len % ADLER_MOD;
    uint64_t a1 = first & 0xffff, b1 = first >> 16, a2 = second & 0xffff, b2 = second >> 16;
    uint64_t a = (a1 + a2 + ADLER_MOD - 1) % ADLER_MOD;
    uint64_t b = (b1 + b2 + len * ((a1 + ADLER_MOD - 1) % ADLER_MOD)) % ADLER_MOD;
    return (uint32_t)(b << 16 | a);
}

static uint32_t adler_rest(uint32_t whole, uint32_t first, size_t second_len)
{
    uint64_t len = second_len % ADLER_MOD;
    uint64_t a1 = first & 0xffff, b1 = first >> 16, a = whole & 0xffff, b = whole >> 16;
    uint64_t a2 = (a + ADLER_MOD + 1 - a1) % ADLER_MOD;
    uint64_t b2 = (b + 2 * (uint64_t)ADLER_MOD * ADLER_MOD - b1 -
                   len * ((a1 + ADLER_MOD - 1) % ADLER_MOD)) %
                  ADLER_MOD;
    return (uint32_t)(b2 << 16 | a2);
}

// The kept Adler-32s of data, of n bytes, made anew from byte 0: every
// ADLER_EVERY bytes, then the whole's, which it returns.
static uint32_t adler_table(const unsigned char *data, size_t n)
{
    uint32_t adler = 1;
    size_t j = 0;
    for (; (j + 1) * ADLER_EVERY <= n; j++) {
        state.adler[j] = adler;
        adler = adler32_of(data + j * ADLER_EVERY, ADLER_EVERY, adler);
    }
    state.adler[j] = adler;
    adler = adler32_of(data + j * ADLER_EVERY, n - j * ADLER_EVERY, adler);
    state.adler[j + 1] = adler;
    return adler;
}

// The same, for data that differs from the kept one's only in bytes from
// `first` to before `last`: the kept sums before `first` stand; those after
// `last` join the new sum there with the part of the kept one after it.
static uint32_t adler_update(const unsigned char *data, size_t n, size_t first, size_t last)
{
    size_t parts = n / ADLER_EVERY; // state.adler[parts + 1] is the whole's
    size_t j = first / ADLER_EVERY;
    uint32_t adler = state.adler[j];
    for (; j < parts && j * ADLER_EVERY < last; j++) {
        state.adler[j] = adler;
        adler = adler32_of(data + j * ADLER_EVERY, ADLER_EVERY, adler);
    }
    if (j == parts && j * ADLER_EVERY < last) {
        state.adler[j] = adler;
        adler = adler32_of(data + j * ADLER_EVERY, n - j * ADLER_EVERY, adler);
        state.adler[parts + 1] = adler;
        return adler;
    }
    // The kept sums from part j on are of bytes the same from there.
    uint32_t kept_here = state.adler[j];
    for (size_t k = j; k <= parts + 1; k++) {
        size_t end = k <= parts ? k * ADLER_EVERY : n;
        state.adler[k] = adler_join(adler, adler_rest(state.adler[k], kept_here, end - j * ADLER_EVERY),
                                    end - j * ADLER_EVERY);
    }
    return state.adler[parts + 1];
}

// The rejoin (invariant 6).

// True when bucket h has a shadow: it may differ between the two scans.
[[gnu::always_inline]] static inline bool shadowed(uint32_t h)
{
    return (state.shadowed[h / 64] >> (h % 64)) & 1;
}

// The shadow of bucket h, made on first use with the count the two scans
// then share.
[[gnu::always_inline]] static inline bucket_shadow &shadow_of(uint32_t h)
{
    if (!shadowed(h)) {
        state.shadowed[h / 64] |= (uint64_t)1 << (h % 64);
        state.shadow[h] = {state.slots[h].count, -1, -1, MAX_MATCH};
    }
    return state.shadow[h];
}

// A count after one more insert, full at full positions.
[[gnu::always_inline]] static inline uint32_t count_after(uint32_t count, int64_t full, int kept)
{
    return count == full ? (uint32_t)kept + 1 : count + 1;
}

// Notes that position pos went into bucket h in one of the scans and may not
// have in the other, or with other bytes after it: in the last scan's when
// last, else in this one's (which inserts it itself).
[[gnu::always_inline]] static inline void note_differ(uint32_t h, int pos, bool last, const scan &s)
{
    bucket_shadow &b = shadow_of(h);
    if (last)
        b.count = count_after(b.count, s.full, s.kept);
    if (pos > b.differ)
        b.differ = pos;
}

namespace {

// The last stream, as the rejoin reads it: its stops and its bytes.
struct last_stream {
    const stop_record *stops;
    uint32_t count; // stops[count] is the record after the last
    const unsigned char *bytes;
};

} // namespace

// Notes that position pos, in bucket h in both scans, may match other bytes
// in each from reach bytes on: a match from it shorter than that reads only
// bytes the same in both.
[[gnu::always_inline]] static inline void note_taint(uint32_t h, int pos, int reach)
{
    bucket_shadow &b = shadow_of(h);
    if (pos > b.taint)
        b.taint = pos;
    if (reach < b.reach)
        b.reach = reach;
}

// True when every position of shadowed bucket h whose match from p may come
// out otherwise in the two scans, given that the last scan's matches here were
// at most len bytes, is out of reach of a search at p (or the lazy check
// there): the positions one scan holds and the other not, and those with
// changed bytes within len bytes (a match of at most len bytes from any other
// reads the same bytes in both). Each bucket then holds, within reach, the
// newest of the same positions, as many as its count allows; where the counts
// differ, the one with more holds some older ones the other lacks.
[[gnu::always_inline]] static inline bool settled(uint32_t h, int p, int len)
{
    const bucket_shadow &b = state.shadow[h];
    return b.differ <= p - WINDOW && (b.taint <= p - WINDOW || b.reach > len);
}

// True when position q of shadowed bucket h, and every newer one, is in both
// scans or in neither, and its match, and theirs, of at most len bytes reads
// the same bytes in both.
[[gnu::always_inline]] static inline bool same_from(uint32_t h, int q, int len)
{
    const bucket_shadow &b = state.shadow[h];
    return q > b.differ && (q > b.taint || b.reach > len);
}

// True when bucket h holds position q in this scan.
[[gnu::always_inline]] static inline bool holds(const scan &s, uint32_t h, int q)
{
    const int32_t *bucket = bucket_of(h, s.stride);
    int j = (int)state.slots[h].count - 1;
    while (j >= 0 && bucket[j] > q)
        j--;
    return j >= 0 && bucket[j] == q;
}

// True when none of the positions of settled bucket h that this scan holds
// and the last one's lacks (its oldest, past the last one's count) is above
// lo and matches the bytes at pos for more than len bytes. With `after`, in
// the bucket as it will be after one more insert, into both (the lazy
// check's, after the insert of the stop before pos): a full bucket halves
// first, dropping its oldest.
[[gnu::always_inline]] static inline bool no_longer_extra(const scan &s, uint32_t h, int pos, int lo, int len,
                                   bool after = false)
{
    uint32_t ours = state.slots[h].count, last = state.shadow[h].count;
    uint32_t dropped = 0; // of this scan's, by the halving
    if (after) {
        dropped = ours == s.full ? ours - (uint32_t)s.kept : 0;
        ours = count_after(ours, s.full, s.kept);
        last = count_after(last, s.full, s.kept);
    }
    int limit = s.n - pos < MAX_MATCH ? s.n - pos : MAX_MATCH;
    if (ours <= last || len >= limit)
        return true;
    const int32_t *bucket = bucket_of(h, s.stride) + dropped;
    for (uint32_t j = 0; j < ours - last; j++) {
        int e = bucket[j];
        if (e > lo && s.data[e + len] == s.data[pos + len] &&
            match_length(s.data + e, s.data + pos, limit) > len)
            return false;
    }
    return true;
}

// True when the last scan's choice at its stop k, at p, of length len (1 for
// a literal) from distance dist (0 for a literal), stands in this scan
// without a search, its buckets being hp and, for the lazy check, hn:
//   - both buckets are the same in both scans; or
//   - a match: its search finds the same q (it is newer than any position
//     that may differ, this scan holds it, and either the limit stops the
//     search there or no older position this scan alone holds is longer),
//     and the lazy check finds no longer match (the limit, or no position
//     this scan alone holds is longer than it, in hn as p's insert leaves
//     it when it is hp);
//   - a literal before a match at p + 1, hp and hn apart (the lazy check's, or that stop's
//     own search's: the same bucket, window and limit): no position this
//     scan alone holds in hp is as long as that match, so the search at p
//     finds none at least as long, and this scan holds that match's
//     position in hn, so the lazy check, if it runs, beats whatever the
//     search found.
[[gnu::always_inline]] static inline bool stands(const scan &s, const last_stream &old, uint32_t k, int p, uint32_t hp,
                          uint32_t hn, int len, int dist)
{
    bool same_p = !shadowed(hp), same_n = !shadowed(hn);
    if (same_p && same_n)
        return true;
    bool one = hn == hp; // the lazy check then sees hp after p's insert
    if (dist != 0) {
        int q = p - dist;
        int limit = s.n - p < MAX_MATCH ? s.n - p : MAX_MATCH;
        int next_limit = s.n - p - 1 < MAX_MATCH ? s.n - p - 1 : MAX_MATCH;
        if (!same_p && !(same_from(hp, q, len) && holds(s, hp, q) &&
                         (len == limit ||
                          (settled(hp, p, len) && no_longer_extra(s, hp, p, p - WINDOW, len)))))
            return false;
        return same_n || len >= next_limit ||
               (settled(hn, p, len) && no_longer_extra(s, hn, p + 1, p - LAZY_WINDOW, len, one));
    }
    if (one || k + 1 >= old.count || old.stops[k + 1].dist == 0)
        return false;
    int next_len = old.stops[k + 2].pos - (p + 1);
    int next_at = p + 1 - old.stops[k + 1].dist;
    return (same_p ||
            (settled(hp, p, next_len - 1) && no_longer_extra(s, hp, p, p - WINDOW, next_len - 1))) &&
           (same_n || (same_from(hn, next_at, next_len) && holds(s, hn, next_at)));
}

// The changed spans of the data, and the first of them not yet passed.
struct spans {
    const deflate_span *span;
    size_t count;
    size_t next;

    // True when no byte a step at stop p reads (invariant 5) is changed:
    // every span before p is passed, the next starts RESUME_MARGIN on.
    bool clear_at(int p)
    {
        while (next < count && span[next].end <= (size_t)p)
            next++;
        return next == count || span[next].begin >= (size_t)p + RESUME_MARGIN;
    }

    // The bytes from position p (after clear_at(p)) to the first changed
    // one, or MAX_MATCH when a match from p cannot reach one.
    int reach_from(int p) const
    {
        if (next == count || span[next].begin >= (size_t)p + MAX_MATCH)
            return MAX_MATCH;
        return span[next].begin > (size_t)p ? (int)(span[next].begin - (size_t)p) : 0;
    }
};

// Copies bits from to to of the stream at src to w.
[[gnu::always_inline]] static inline void copy_bits(bit_writer &w, const unsigned char *src, uint64_t from, uint64_t to)
{
    while (to - from >= 32) {
        uint64_t v;
        memcpy(&v, src + from / 8, 8);
        w.put({(uint32_t)(v >> (from & 7)), 32});
        from += 32;
    }
    if (from < to) {
        uint64_t v;
        memcpy(&v, src + from / 8, 8);
        uint32_t k = (uint32_t)(to - from);
        w.put({(uint32_t)(v >> (from & 7)) & ((1u << k) - 1), k});
    }
}

// The inserts put off (follow, below) from this scan's stop from on: those
// into the buckets without a shadow, in order.
[[gnu::always_inline]] static inline void put_off_inserts(scan &s, uint32_t from)
{
    for (uint32_t j = from; j < s.stop_count; j++) {
        uint32_t h = s.stops[j].hash;
        if (!shadowed(h))
            insert(state.slots[h], s.stride, s.stops[j].pos, s.full, s.kept);
    }
}

// Follows the last stream from its stop k while its choices stand in this
// scan (invariant 6): each stop shown to stand (above) is taken as it was,
// the others are stepped and kept when they choose the same; the bits are
// copied from the last stream. Once no span is ahead, a bucket without a
// shadow is never searched again unless a choice differs, so its inserts are
// put off until a step needs the tables. Returns the stop after the one
// whose choice differs, or the stop where a changed byte comes in reach,
// with this scan at the position it reached in *i and the next stop's bucket
// in *h; or old.count when the symbols have ended.
static uint32_t follow(scan &s, const last_stream &old, uint32_t k, spans &changed, int *i,
                       uint32_t *h)
{
    uint64_t from = old.stops[k].bit; // the last stream's bits not yet copied
    uint32_t put_off = UINT32_MAX;    // this scan's first stop whose insert waits
    for (; k < old.count; k++) {
        const stop_record &r = old.stops[k], &after = old.stops[k + 1];
        int p = r.pos, len = after.pos - p;
        if (!changed.clear_at(p))
            break;
        uint32_t hp = r.hash;
        uint32_t hn = len == 1 && k + 1 < old.count ? after.hash : hash3(s.data + p + 1);
        if (stands(s, old, k, p, hp, hn, len, r.dist)) {
            if (changed.next < changed.count || shadowed(hp))
                insert(state.slots[hp], s.stride, p, s.full, s.kept);
            else if (put_off == UINT32_MAX)
                put_off = s.stop_count;
            if (shadowed(hp))
                state.shadow[hp].count = count_after(state.shadow[hp].count, s.full, s.kept);
            s.known.at = -1;
            s.stops[s.stop_count++] = {p, r.hash, r.dist, (uint32_t)(r.bit - from + s.bit())};
            continue;
        }
        // A bucket that may differ: this stop is searched, as stb does.
        if (put_off != UINT32_MAX) {
            put_off_inserts(s, put_off);
            put_off = UINT32_MAX;
        }
        copy_bits(s.w, old.bytes, from, r.bit);
        if (shadowed(hp))
            state.shadow[hp].count = count_after(state.shadow[hp].count, s.full, s.kept);
        choice c = choose(s, p, hp);
        put_choice(s, p, hp, c.m);
        from = after.bit;
        if (c.m.length != len || (c.m.at < 0 ? r.dist != 0 : r.dist != p - c.m.at)) {
            *i = p + c.m.length;
            *h = c.h_after;
            return k + 1;
        }
    }
    copy_bits(s.w, old.bytes, from, old.stops[k].bit);
    *i = old.stops[k].pos;
    *h = *i < s.end ? hash3(s.data + *i) : 0;
    return k;
}

// Puts the symbols of data from the last stream's stop k on, whose buckets
// the scan holds as they were there: searched as stb does where a changed
// byte is in reach or this scan has left the last one's stops, and followed
// (above) from each stop of the last scan it meets clear of the changes.
// The last scan's stops it passes are noted in the shadows.
static void rejoin_symbols(scan &s, const last_stream &old, uint32_t k, spans &changed)
{
    int i = old.stops[k].pos;
    uint32_t h = i < s.end ? hash3(s.data + i) : 0;
    while (i < s.end) {
        for (; k < old.count && old.stops[k].pos < i; k++)
            note_differ(old.stops[k].hash, old.stops[k].pos, true, s);
        bool both = k < old.count && old.stops[k].pos == i;
        if (both && changed.clear_at(i)) {
            k = follow(s, old, k, changed, &i, &h);
            continue;
        }
        if (both && old.stops[k].hash == h) {
            // A stop of both scans, into the same bucket: the same position
            // in both, but for the changed bytes a match from it may reach.
            int reach = changed.reach_from(i);
            if (reach < MAX_MATCH)
                note_taint(h, i, reach);
            if (shadowed(h))
                state.shadow[h].count = count_after(state.shadow[h].count, s.full, s.kept);
            k++;
        } else if (both) {
            // In both, but in other buckets or with other bytes after.
            note_differ(old.stops[k].hash, i, true, s);
            note_differ(h, i, false, s);
            k++;
        } else {
            note_differ(h, i, false, s);
        }
        choice c = choose(s, i, h);
        put_choice(s, i, h, c.m);
        i += c.m.length;
        h = c.h_after;
    }
    put_last_literals(s, i);
}

// The last of the last stream's stops whose step reads no changed byte
// (invariant 5), the first of them when none does.
static uint32_t resume_stop(const last_stream &old, size_t first_change)
{
    uint32_t lo = 0, hi = old.count; // stops[lo] qualifies, or lo is 0
    while (hi - lo > 1) {
        uint32_t mid = lo + (hi - lo) / 2;
        if ((size_t)old.stops[mid].pos + RESUME_MARGIN <= first_change)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

// The scan s of data resumed from the kept stream, which is of data that
// differs only in the changed spans (count of them, at least one): its bits
// and stops up to the last stop clear of the first span are taken as they
// are, its buckets there remade, and the rest made by rejoin_symbols, whose
// stops go to s.stops from that stop on, which it returns.
static uint32_t rejoin_stream(scan &s, const deflate_span *span, size_t count)
{
    last_stream old = {state.stops, state.stop_count, state.stream[state.last]};
    uint32_t k = resume_stop(old, span[0].begin);
    uint32_t bit = old.stops[k].bit;
    memcpy(s.w.out, old.bytes, bit / 8);
    s.w.at = bit / 8;
    s.w.count = bit % 8;
    s.w.buffer = old.bytes[bit / 8] & ((1u << s.w.count) - 1);
    s.stop_count = 0; // this scan's stops, from k on
    replay(old.stops, k, old.stops[k].pos, s.stride, s.full, s.kept);
    memset(state.shadowed, 0, sizeof state.shadowed);
    spans changed = {span, count, 0};
    rejoin_symbols(s, old, k, changed);
    return k;
}

// The stream of the n bytes of data into the next blocks, its length in
// *len; with `changed` (count spans), made from the kept stream, which is of
// data that differs only there, and else anew; recorded for the next call
// when record. False when the tables cannot be made; *compressed false when
// the stream is of stored blocks.
static bool make_stream(const unsigned char *data, size_t n, int quality, bool record,
                        const deflate_span *changed, size_t count, size_t *len, bool *compressed)
{
    int next = 1 - state.last;
    scan s = start_scan(data, n, quality, state.stream[next]);
    if (s.stride == 0)
        return false;
    uint32_t adler, from = 0; // the stops before from are the kept ones
    if (changed != nullptr) {
        s.stops = state.fresh;
        from = rejoin_stream(s, changed, count);
        adler = adler_update(data, n, changed[0].begin, changed[count - 1].end);
    } else {
        s.stops = record ? state.stops : nullptr;
        start_stream(s.w);
        put_symbols(s, 0);
        adler = record ? adler_table(data, n) : adler32_of(data, n);
    }
    DEFLATE_CHECK(adler == adler32_of(data, n));
    *compressed = end_stream(s, adler, len);
    if (changed != nullptr) // with the record after them
        memcpy(state.stops + from, state.fresh, ((size_t)s.stop_count + 1) * sizeof *state.fresh);
    state.stop_count = from + s.stop_count;
#ifdef TR_CHECKS
    // The rejoin's claim, whole: its stream is the one made anew.
    if (changed != nullptr) {
        int fresh_len = 0;
        unsigned char *fresh = deflate_compress(data, (int)n, &fresh_len, quality);
        DEFLATE_CHECK(fresh != nullptr && (size_t)fresh_len == *len &&
                      memcmp(fresh, s.w.out, *len) == 0);
        free(fresh);
    }
#endif
    return true;
}

// True when the count spans are in order, apart, and inside n bytes.
[[maybe_unused]] static bool spans_valid(const deflate_span *span, size_t count, size_t n)
{
    for (size_t j = 0; j < count; j++)
        if (span[j].begin >= span[j].end || span[j].end > n ||
            (j > 0 && span[j].begin < span[j - 1].end))
            return false;
    return true;
}

const unsigned char *deflate_resume(const unsigned char *data, size_t n, int quality,
                                    const deflate_span *changed, size_t count, size_t *len)
{
    DEFLATE_CHECK(changed == nullptr || spans_valid(changed, count, n));
    bool rejoin = changed != nullptr && state.kept && state.data_len == n &&
                  state.quality == quality && state.stop_count > 0;
    if (rejoin && count == 0) { // the same data: the same stream
        *len = state.stream_len;
        return state.stream[state.last];
    }
    // The next blocks are found as large as they need be whenever the kept
    // stream is of data of this length: the reserves keep them.
    int next = 1 - state.last;
    bool record = n <= DEFLATE_RESUME_MAX;
    bool made = false, compressed = false;
    size_t got = 0;
    if (reserve(&state.stream[next], &state.stream_size[next], zlib_bound(n)) &&
        (!record || (reserve(&state.stops, &state.stops_size, n + 1) &&
                     reserve(&state.fresh, &state.fresh_size, n + 1) &&
                     reserve(&state.adler, &state.adler_size, n / ADLER_EVERY + 2))))
        made = make_stream(data, n, quality, record, rejoin ? changed : nullptr, count, &got,
                           &compressed);
    if (!made) {
        state.kept = false; // nothing to resume from
        return nullptr;
    }
    state.last = next;
    state.stream_len = got;
    state.data_len = n;
    state.quality = quality;
    state.kept = record && compressed;
    *len = got;
    return state.stream[next];
}
