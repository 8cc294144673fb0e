// The atlas image writer's compressor: the zlib stream (RFC 1950) of one
// deflate block with fixed Huffman codes, or stored blocks (RFC 1951), that
// stbi_zlib_compress makes, bit for bit, by its own steps.
//
// Its scan is deflate_scan.h's; a stream made from the last one,
// deflate_rejoin.cpp's. Kept from one call to the next, all in
// deflate_state (deflate_scan.h), defined here:
//   - the buckets' tables, as memory only: every stream clears the slots
//     and fills the rows it reads, so no call sees another's positions;
//   - deflate_resume's last stream, with its data's length and quality, a
//     record of each stop of its scan and the Adler-32 of its data's parts,
//     to make the next one from.
#include "deflate.h"

#include "deflate_rejoin.h"
#include "deflate_scan.h"
#include "util.h"

using namespace deflate_scan;

namespace {

// What deflate.cpp keeps from one call to the next; zero is the state before
// the first call: for deflate_resume to start from its last stream
// (invariants 5 and 6): two stream blocks, the last stream's and the next
// one's, in turn; a record of each of its stops, and a block for a rejoin's
// own stops from where it resumes, copied over the last ones' from there
// once it is done; with its data's length and quality, and the Adler-32 of
// its data's first j x ADLER_EVERY bytes for each j; valid while kept is
// true. deflate_compress leaves them as they are.
struct kept_stream {
    unsigned char *stream[2];
    size_t stream_size[2];
    int last;            // which of the two streams is the kept one
    stop_record *stops;  // its stops, and then the record after them
    size_t stops_size;
    stop_record *fresh;  // a rejoin's own stops, from where it resumes
    size_t fresh_size;
    size_t stream_len;   // its length, Adler-32 included
    uint32_t stop_count; // its stops, not counting the record after them
    uint32_t *adler;     // the Adler-32 of its data's first j x ADLER_EVERY bytes
    size_t adler_size;
    size_t data_len; // the length and quality of the data it was made of
    int quality;
    bool kept;
};

kept_stream kept;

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
        kept.adler[j] = adler;
        adler = adler32_of(data + j * ADLER_EVERY, ADLER_EVERY, adler);
    }
    kept.adler[j] = adler;
    adler = adler32_of(data + j * ADLER_EVERY, n - j * ADLER_EVERY, adler);
    kept.adler[j + 1] = adler;
    return adler;
}

// The same, for data that differs from the kept one's only in bytes from
// `first` to before `last`: the kept sums before `first` stand; those after
// `last` join the new sum there with the part of the kept one after it.
static uint32_t adler_update(const unsigned char *data, size_t n, size_t first, size_t last)
{
    size_t parts = n / ADLER_EVERY; // kept.adler[parts + 1] is the whole's
    size_t j = first / ADLER_EVERY;
    uint32_t adler = kept.adler[j];
    for (; j < parts && j * ADLER_EVERY < last; j++) {
        kept.adler[j] = adler;
        adler = adler32_of(data + j * ADLER_EVERY, ADLER_EVERY, adler);
    }
    if (j == parts && j * ADLER_EVERY < last) {
        kept.adler[j] = adler;
        adler = adler32_of(data + j * ADLER_EVERY, n - j * ADLER_EVERY, adler);
        kept.adler[parts + 1] = adler;
        return adler;
    }
    // The kept sums from part j on are of bytes the same from there.
    uint32_t kept_here = kept.adler[j];
    for (size_t k = j; k <= parts + 1; k++) {
        size_t end = k <= parts ? k * ADLER_EVERY : n;
        kept.adler[k] = adler_join(adler, adler_rest(kept.adler[k], kept_here, end - j * ADLER_EVERY),
                                    end - j * ADLER_EVERY);
    }
    return kept.adler[parts + 1];
}

// The stream of the n bytes of data into the next blocks, its length in
// *len; with `changed` (count spans), made from the kept stream, which is of
// data that differs only there, and else anew; recorded for the next call
// when record. False when the tables cannot be made; *compressed false when
// the stream is of stored blocks.
static bool make_stream(const unsigned char *data, size_t n, int quality, bool record,
                        const deflate_span *changed, size_t count, size_t *len, bool *compressed)
{
    int next = 1 - kept.last;
    scan s = start_scan(data, n, quality, kept.stream[next]);
    if (s.stride == 0)
        return false;
    uint32_t adler, from = 0; // the stops before from are the kept ones
    if (changed != nullptr) {
        s.stops = kept.fresh;
        from = deflate_rejoin(s, {kept.stops, kept.stop_count, kept.stream[kept.last]}, changed, count);
        adler = adler_update(data, n, changed[0].begin, changed[count - 1].end);
    } else {
        s.stops = record ? kept.stops : nullptr;
        start_stream(s.w);
        put_symbols(s, 0);
        adler = record ? adler_table(data, n) : adler32_of(data, n);
    }
    DEFLATE_CHECK(adler == adler32_of(data, n));
    *compressed = end_stream(s, adler, len);
    if (changed != nullptr) // with the record after them
        memcpy(kept.stops + from, kept.fresh, ((size_t)s.stop_count + 1) * sizeof *kept.fresh);
    kept.stop_count = from + s.stop_count;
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
static bool spans_valid(const deflate_span *span, size_t count, size_t n)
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
    // The scan counts positions in int: longer data cannot be made.
    if (n > (size_t)INT32_MAX) {
        kept.kept = false;
        return nullptr;
    }
    // Spans out of order, empty or past the data say nothing the rejoin can
    // use: the stream is made anew (and the checked build stops there).
    DEFLATE_CHECK(changed == nullptr || spans_valid(changed, count, n));
    if (changed != nullptr && !spans_valid(changed, count, n))
        changed = nullptr;
    bool rejoin = changed != nullptr && kept.kept && kept.data_len == n &&
                  kept.quality == quality && kept.stop_count > 0;
    if (rejoin && count == 0) { // the same data: the same stream
        *len = kept.stream_len;
        return kept.stream[kept.last];
    }
    // The next blocks are found as large as they need be whenever the kept
    // stream is of data of this length: the reserves keep them.
    int next = 1 - kept.last;
    bool record = n <= DEFLATE_RESUME_MAX;
    bool made = false, compressed = false;
    size_t got = 0;
    if (reserve(&kept.stream[next], &kept.stream_size[next], zlib_bound(n)) &&
        (!record || (reserve(&kept.stops, &kept.stops_size, n + 1) &&
                     reserve(&kept.fresh, &kept.fresh_size, n + 1) &&
                     reserve(&kept.adler, &kept.adler_size, n / ADLER_EVERY + 2))))
        made = make_stream(data, n, quality, record, rejoin ? changed : nullptr, count, &got,
                           &compressed);
    if (!made) {
        kept.kept = false; // nothing to resume from
        return nullptr;
    }
    kept.last = next;
    kept.stream_len = got;
    kept.data_len = n;
    kept.quality = quality;
    kept.kept = record && compressed;
    *len = got;
    return kept.stream[next];
}
