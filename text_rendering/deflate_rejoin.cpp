// The atlas image writer's compressor, made from its last stream: the
// stream of data that differs from the last one's only in some spans, its
// bits taken as they were up to shortly before the first span, and from
// there the last scan's choices followed wherever they can be shown to
// stand, searched as stb does elsewhere (deflate.cpp calls it).
//
// Kept from one call to the next: nothing of its own; the last stream and
// its stops are deflate.cpp's. Made anew by each rejoin: the shadows of the
// buckets that may differ between the two scans, in rejoin_state below.
//
// The invariants it rests on (1 to 4, of the scan, are in deflate_scan.h):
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
//      needs it). Any other stop is stepped as stb does; when it chooses as
//      the last scan did the rejoin goes on, else it searches until the two
//      scans stop at the same place again (and where most stops need a step,
//      it searches the rest of the stream alone). The checked build compares
//      every rejoined stream with the one made anew.
#include "deflate_rejoin.h"

#include "deflate_scan.h"

using namespace deflate_scan;

namespace {

// Where most of the last scan's stops need a search anyway, following it
// costs more than searching alone, which needs none of the shadows: once the
// stops searched lead the ones taken by more than FOLLOW_GIVE_UP, each
// counted FOLLOW_SEARCH_WEIGHT against one, the rest of the stream is
// searched as a whole one is (put_symbols). On a full atlas whose first band
// changes, that comes early, and the stream costs what a resume without the
// rejoin did, or less; where the change is followed by unchanged letters, it
// never comes.
constexpr int FOLLOW_SEARCH_WEIGHT = 4;
constexpr int FOLLOW_GIVE_UP = 32;

// What the rejoin knows of a bucket of the last stream's scan, beside this
// scan's own (invariant 6); valid while the bucket is marked in
// rejoin_state's `shadowed`, and the bucket the same in both scans otherwise.
struct bucket_shadow {
    uint32_t count; // the last scan's count
    int32_t differ; // the newest position one scan may hold and the other not
    int32_t taint;  // the newest position whose bytes a match may read changed
    int32_t reach;  // the fewest bytes from such a position to a changed one
};

// The shadows: a bucket's, valid while its bit is set, made anew by each
// rejoin.
struct rejoin_state {
    bucket_shadow shadow[HASH_BUCKETS];
    uint64_t shadowed[HASH_BUCKETS / 64];
};

rejoin_state rejoin;

} // namespace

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

// The rejoin (invariant 6).

// True when bucket h has a shadow: it may differ between the two scans.
[[gnu::always_inline]] static inline bool shadowed(uint32_t h)
{
    return (rejoin.shadowed[h / 64] >> (h % 64)) & 1;
}

// The shadow of bucket h, made on first use with the count the two scans
// then share.
[[gnu::always_inline]] static inline bucket_shadow &shadow_of(uint32_t h)
{
    if (!shadowed(h)) {
        rejoin.shadowed[h / 64] |= (uint64_t)1 << (h % 64);
        rejoin.shadow[h] = {state.slots[h].count, -1, -1, MAX_MATCH};
    }
    return rejoin.shadow[h];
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
    const bucket_shadow &b = rejoin.shadow[h];
    return b.differ <= p - WINDOW && (b.taint <= p - WINDOW || b.reach > len);
}

// True when position q of shadowed bucket h, and every newer one, is in both
// scans or in neither, and its match, and theirs, of at most len bytes reads
// the same bytes in both.
[[gnu::always_inline]] static inline bool same_from(uint32_t h, int q, int len)
{
    const bucket_shadow &b = rejoin.shadow[h];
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
    uint32_t ours = state.slots[h].count, last = rejoin.shadow[h].count;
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
// the others are stepped and kept when they choose the same (and counted in
// *searched, above); the bits are
// copied from the last stream. Once no span is ahead, a bucket without a
// shadow is never searched again unless a choice differs, so its inserts are
// put off until a step needs the tables. Returns the stop after the one
// whose choice differs, or the stop where a changed byte comes in reach,
// with this scan at the position it reached in *i and the next stop's bucket
// in *h; or old.count when the symbols have ended.
static uint32_t follow(scan &s, const last_stream &old, uint32_t k, spans &changed, int *i,
                       uint32_t *h, int *searched)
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
                rejoin.shadow[hp].count = count_after(rejoin.shadow[hp].count, s.full, s.kept);
            s.known.at = -1;
            s.stops[s.stop_count++] = {p, r.hash, r.dist, (uint32_t)(r.bit - from + s.bit())};
            *searched -= *searched > 0;
            continue;
        }
        // A bucket that may differ: this stop is searched, as stb does.
        if (put_off != UINT32_MAX) {
            put_off_inserts(s, put_off);
            put_off = UINT32_MAX;
        }
        copy_bits(s.w, old.bytes, from, r.bit);
        if (shadowed(hp))
            rejoin.shadow[hp].count = count_after(rejoin.shadow[hp].count, s.full, s.kept);
        choice c = choose(s, p, hp);
        put_choice(s, p, hp, c.m);
        from = after.bit;
        *searched += FOLLOW_SEARCH_WEIGHT;
        if (c.m.length != len || (c.m.at < 0 ? r.dist != 0 : r.dist != p - c.m.at) ||
            *searched > FOLLOW_GIVE_UP) {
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
    int searched = 0; // how far the stops searched lead the ones taken (follow)
    while (i < s.end) {
        if (searched > FOLLOW_GIVE_UP) { // the rest searched as stb does, alone
            put_symbols(s, i);
            return;
        }
        for (; k < old.count && old.stops[k].pos < i; k++)
            note_differ(old.stops[k].hash, old.stops[k].pos, true, s);
        bool both = k < old.count && old.stops[k].pos == i;
        if (both && changed.clear_at(i)) {
            k = follow(s, old, k, changed, &i, &h, &searched);
            continue;
        }
        if (both && old.stops[k].hash == h) {
            // A stop of both scans, into the same bucket: the same position
            // in both, but for the changed bytes a match from it may reach.
            int reach = changed.reach_from(i);
            if (reach < MAX_MATCH)
                note_taint(h, i, reach);
            if (shadowed(h))
                rejoin.shadow[h].count = count_after(rejoin.shadow[h].count, s.full, s.kept);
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
uint32_t deflate_rejoin(scan &s, const last_stream &old, const deflate_span *span, size_t count)
{
    uint32_t k = resume_stop(old, span[0].begin);
    uint32_t bit = old.stops[k].bit;
    memcpy(s.w.out, old.bytes, bit / 8);
    s.w.at = bit / 8;
    s.w.count = bit % 8;
    s.w.buffer = old.bytes[bit / 8] & ((1u << s.w.count) - 1);
    s.stop_count = 0; // this scan's stops, from k on
    replay(old.stops, k, old.stops[k].pos, s.stride, s.full, s.kept);
    memset(rejoin.shadowed, 0, sizeof rejoin.shadowed);
    spans changed = {span, count, 0};
    rejoin_symbols(s, old, k, changed);
    return k;
}

