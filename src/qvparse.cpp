// Output reader and parser: reads a client's console output from its
// pseudo-terminal, cuts it into lines and turns the SETI@home client's
// messages into client state and account totals.
//
// No allocation happens on this path: one read per wake-up into a stack
// buffer; a line that lies inside the chunk is parsed where it stands (its
// terminator written over the newline and put back afterwards), and an
// unfinished line is kept in the client's own record until its newline
// arrives, then assembled in a fixed stack buffer.
//
// Each line is scanned once, 16 bytes at a time, for its end and for the
// places where a text that may stand anywhere can begin (a capital or a blank
// before a small letter). The line is then matched at its start against the
// few texts that begin with its first two bytes, and an earlier row's text is
// looked for only at those places. The earliest row whose test applies
// decides, exactly as trying the rows one by one in their order would.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quorvane.h"

#ifndef QV_MAINTAINER
#define QV_MAINTAINER "quorvane-maintainers@localhost"
#endif

namespace
{

// How a message's fixed text is matched against a line (after its CR cut).
enum test_kind {
    EQUALS,   // the whole line is the text
    BEGINS,   // the text occurs in the line: at its start the row applies,
              // anywhere else the line is reported as unrecognised
    CONTAINS, // the text occurs anywhere in the line
};

// One row of the message table. Rows are tried in the order of `row`; the
// first one whose test applies decides what happens to the line. `anchor`
// (banner fragments only) is a byte, or a pair of bytes, of the text by which
// the banner scan finds it; the scan compares the text only where its anchor
// stands.
struct message {
    int row;
    const char *text;
    size_t len;
    test_kind kind;
    const char *anchor;
};

template <size_t N>
constexpr message msg(int row, const char (&text)[N], test_kind kind, const char *anchor = "")
{
    return message{row, text, N - 1, kind, anchor};
}

enum row_id {
    R_CLIENT = 1,
    R_PLATFORM,
    R_VERSION,
    R_SENDING_RESULT,
    R_DATA_SENT,
    R_SENDING_DATA,
    R_DONE_UNIT,
    R_LOGGED_IN,
    R_UNITS_PROCESSED,
    R_CPU_TIME,
    R_FOUND_DATA,
    R_SCAN_CHECKPOINT,
    R_GETTING_DATA,
    R_RECEIVING,
    R_DATA_RECEIVED,
    R_SCAN_DATA,
    R_SCAN_RESULT,
    R_DATA_INFO,
    R_SKY,
    R_RECORDED,
    R_SOURCE,
    R_BASEFREQ,
    R_SMOOTHING,
    R_DOPPLER_STEP,
    R_DOPPLER_SHIFT,
    R_GAUSSIAN,
    R_PERCENT_DONE,
    R_UNEXPECTED_END,
    R_SERVER_DOWN,
    R_ANOTHER_INSTANCE,
    R_BANNER,
    R_NONE, // no row applies
};

constexpr message messages[] = {
    msg(R_CLIENT, "SETI@home client", CONTAINS),
    msg(R_PLATFORM, "Platform: ", BEGINS),
    msg(R_VERSION, "Version: ", BEGINS),
    msg(R_SENDING_RESULT, "Sending result - connecting to server.", EQUALS),
    msg(R_DATA_SENT, "All data sent.", EQUALS),
    msg(R_SENDING_DATA, "Sending data: ", BEGINS),
    msg(R_DONE_UNIT, "Done with work unit.", EQUALS),
    msg(R_LOGGED_IN, "Logged in as ", BEGINS),
    msg(R_UNITS_PROCESSED, "Number of work units processed: ", BEGINS),
    msg(R_CPU_TIME, "Total CPU time: ", BEGINS),
    msg(R_FOUND_DATA, "Found data file", BEGINS),
    msg(R_SCAN_CHECKPOINT, "Scanning checkpoint file.", EQUALS),
    msg(R_GETTING_DATA, "Getting data - connecting to server.", EQUALS),
    msg(R_RECEIVING, "Receiving data: ", BEGINS),
    msg(R_DATA_RECEIVED, "All data received.", EQUALS),
    msg(R_SCAN_DATA, "Scanning data file", EQUALS),
    msg(R_SCAN_RESULT, "Scanning result header file.", EQUALS),
    msg(R_DATA_INFO, "Data Info:", EQUALS),
    msg(R_SKY, "Sky coordinates: ", BEGINS),
    msg(R_RECORDED, "Recorded on: ", BEGINS),
    msg(R_SOURCE, "Source: ", BEGINS),
    msg(R_BASEFREQ, "Base Frequency: ", BEGINS),
    msg(R_SMOOTHING, "Doing baseline smoothing.", EQUALS),
    msg(R_DOPPLER_STEP, "Starting work for Doppler shift rate ", BEGINS),
    msg(R_DOPPLER_SHIFT, "Doppler shifting data by ", BEGINS),
    msg(R_GAUSSIAN, "Starting Gaussian curve-fitting", BEGINS),
    msg(R_PERCENT_DONE, " done", CONTAINS),
    msg(R_UNEXPECTED_END, "Unexpected end of data from server", EQUALS),
    msg(R_SERVER_DOWN, "Server is down; will retry in an hour.", EQUALS),
    msg(R_ANOTHER_INSTANCE, "Another instance of SETI@home is running in this directory", EQUALS),
};

constexpr bool rows_in_order()
{
    int expected = 1;
    for (const message &m : messages)
        if (m.row != expected++)
            return false;
    return expected == R_BANNER;
}
static_assert(rows_in_order(), "messages[row - 1] is the message of row `row`");

// Whether an occurrence of `word` can begin inside `text` (running on
// beyond its end).
constexpr bool may_begin_inside(const char *text, const char *word)
{
    for (const char *p = text; *p != '\0'; p++) {
        const char *a = p;
        const char *b = word;
        while (*a != '\0' && *b != '\0' && *a == *b) {
            a++;
            b++;
        }
        if (*a == '\0' || *b == '\0')
            return true;
    }
    return false;
}
static_assert(!may_begin_inside(messages[R_DOPPLER_STEP - 1].text, "length "),
              "the FFT length is looked for after the fixed text");

// Lines of the client's start-up banner that carry no information; each is
// recognised by a fragment that it contains.
constexpr message banner_fragments[] = {
    msg(R_BANNER, "SETI@home is sponsored", CONTAINS, "@"),
    msg(R_BANNER, "If you'd like to contribute", CONTAINS, "'"),
    msg(R_BANNER, "please visit the SETI@home", CONTAINS, "@"),
    msg(R_BANNER, "http://setiathome.ssl.berkeley.edu", CONTAINS, ":"),
    msg(R_BANNER, "The project is also sponsored", CONTAINS, "j"),
    msg(R_BANNER, "the University of California, Sun", CONTAINS, ","),
    msg(R_BANNER, "The Santa Cruz Operation (SCO)", CONTAINS, "("),
    msg(R_BANNER, "Fujifilm Computer Products, Informix", CONTAINS, ","),
    msg(R_BANNER, "and the SETI Institute.", CONTAINS, "."),
    msg(R_BANNER, "SETI@home was developed", CONTAINS, "@"),
    msg(R_BANNER, "Dan Werthimer (Chief Scientist)", CONTAINS, "("),
    msg(R_BANNER, "Hiram Clawson, Jeff Cobb", CONTAINS, ","),
    msg(R_BANNER, "Eric Heien, Mike Hill", CONTAINS, ","),
    msg(R_BANNER, "Woody Sullivan, and Adam Wight", CONTAINS, ","),
    msg(R_BANNER, "New software version - deleting", CONTAINS, "-"),
};

// Banner fragments, found by one pass over a line that no row recognises:
// the pass looks for the fragments' anchors (16 places at a time where the
// processor allows) and compares a fragment only where its anchor stands.
template <int K> // the number of distinct anchors
struct anchor_table {
    struct entry {
        const message *m;
        size_t offset; // of the anchor in the text
    };
    // Each anchor's bytes, 16 times over, for the block compares.
    alignas(16) char first[K][16] = {};
    alignas(16) char second[K][16] = {};
    bool pair[K] = {}; // the anchor has a second byte
    int npairs = 0;
    unsigned char slot_of[256] = {}; // a pair's first byte -> 1 + its slot
    entry entries[K][12] = {};
    int nentries[K] = {};
    int nslots = 0;

    template <size_t N>
    explicit anchor_table(const message (&list)[N])
    {
        for (const message &m : list)
            if (m.kind != EQUALS)
                add(m);
    }

    void add(const message &m)
    {
        size_t offset = static_cast<size_t>(strstr(m.text, m.anchor) - m.text);
        int p = 0;
        while (p < npairs && !(first[p][0] == m.anchor[0] && second[p][0] == m.anchor[1]))
            p++;
        if (p == npairs) {
            memset(first[p], m.anchor[0], 16);
            memset(second[p], m.anchor[1], 16);
            pair[p] = m.anchor[1] != '\0';
            npairs++;
        }
        unsigned char a = static_cast<unsigned char>(m.anchor[0]);
        if (slot_of[a] == 0)
            slot_of[a] = static_cast<unsigned char>(++nslots);
        int s = slot_of[a] - 1;
        entries[s][nentries[s]++] = entry{&m, offset}; // in row order
    }
};

const anchor_table<8> banner_anchors(banner_fragments);

// Compares n bytes; inline, because the texts are short and this runs for
// nearly every line.
uint32_t load4(const char *p)
{
    uint32_t x;
    memcpy(&x, p, 4);
    return x;
}

uint64_t load8(const char *p)
{
    uint64_t x;
    memcpy(&x, p, 8);
    return x;
}

inline __attribute__((always_inline)) bool same_bytes(const char *a, const char *b, size_t n)
{
    if (n >= 16) { // blocks of 16, the last one overlapping; one test at the end
#if defined(__SSE2__)
        __m128i diff = _mm_setzero_si128();
        for (size_t i = 0; i + 16 < n; i += 16)
            diff = _mm_or_si128(
                diff, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i))));
        diff = _mm_or_si128(
            diff, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + n - 16)),
                                _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + n - 16))));
        return _mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) == 0xffff;
#else
        return memcmp(a, b, n) == 0;
#endif
    }
    if (n >= 8) // the first 8 and the last 8, overlapping
        return ((load8(a) ^ load8(b)) | (load8(a + n - 8) ^ load8(b + n - 8))) == 0;
    if (n >= 4)
        return ((load4(a) ^ load4(b)) | (load4(a + n - 4) ^ load4(b + n - 4))) == 0;
    for (; n > 0; a++, b++, n--)
        if (*a != *b)
            return false;
    return true;
}

// What one pass over a line found.
struct scan_result {
    size_t end;   // the line's length once cut at its first CR, LF or NUL
    int row;      // the lowest row whose text occurs before `end`, or the limit
    size_t start; // where that row's text first occurs
};

// Notes the texts anchored at line[pos] that occur there, if their row is
// below the best so far.
template <class Table>
void match_anchor(const Table &t, const char *line, size_t n, size_t pos, scan_result *r)
{
    int s = t.slot_of[static_cast<unsigned char>(line[pos])] - 1;
    for (int i = 0; i < t.nentries[s]; i++) {
        const message &m = *t.entries[s][i].m;
        size_t offset = t.entries[s][i].offset;
        if (m.row >= r->row)
            return;
        if (pos < offset)
            continue;
        size_t start = pos - offset;
        if (m.len <= n - start && line[start] == m.text[0] &&
            same_bytes(line + start, m.text, m.len)) {
            r->row = m.row;
            r->start = start;
            return;
        }
    }
}

#if defined(__SSE2__)
// Bit i set where an anchor pair starts at block[i] (block[i + 1] is read
// too); *cut gets the bits of CR, LF and NUL bytes.
template <int K>
inline __attribute__((always_inline)) unsigned block_masks(const anchor_table<K> &t,
                                                           const char *block, unsigned *cut)
{
    __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block));
    __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 1));
    __m128i ends = _mm_or_si128(_mm_cmpeq_epi8(v0, _mm_setzero_si128()),
                                _mm_cmpeq_epi8(v0, _mm_set1_epi8('\r')));
    ends = _mm_or_si128(ends, _mm_cmpeq_epi8(v0, _mm_set1_epi8('\n')));
    *cut = static_cast<unsigned>(_mm_movemask_epi8(ends));
    __m128i hits = _mm_setzero_si128();
#pragma GCC unroll 16
    for (int i = 0; i < K; i++) {
        __m128i a = _mm_load_si128(reinterpret_cast<const __m128i *>(t.first[i]));
        __m128i hit = _mm_cmpeq_epi8(v0, a);
        if (t.pair[i]) {
            __m128i b = _mm_load_si128(reinterpret_cast<const __m128i *>(t.second[i]));
            hit = _mm_and_si128(hit, _mm_cmpeq_epi8(v1, b));
        }
        hits = _mm_or_si128(hits, hit);
    }
    return static_cast<unsigned>(_mm_movemask_epi8(hits));
}
#else
template <int K>
unsigned block_masks(const anchor_table<K> &t, const char *block, unsigned *cut)
{
    unsigned hits = 0;
    *cut = 0;
    for (int i = 0; i < 16; i++) {
        char c = block[i];
        if (c == '\0' || c == '\r' || c == '\n')
            *cut |= 1u << i;
        for (int p = 0; p < K; p++)
            if (c == t.first[p][0] && (!t.pair[p] || block[i + 1] == t.second[p][0]))
                hits |= 1u << i;
    }
    return hits;
}
#endif

// One pass over the n bytes of a line: where it ends (first CR, LF or NUL),
// and the lowest row below `limit` whose text occurs before that end. The
// `readable` bytes from `line` on may be read (at least n); bytes past n are
// ignored.
// Runs a 16-byte block scanner on the block at `block`. Where fewer than 17
// bytes may be read from there, the block's first `have` bytes (at most 16)
// are copied into a zero-padded block first, so no scanner reads past the
// buffer.
template <class Scanner>
inline __attribute__((always_inline)) unsigned block_at(Scanner scan, const char *block,
                                                        size_t readable, size_t have, unsigned *cut)
{
    if (readable >= 17)
        return scan(block, cut);
    char tail[32] = {};
    memcpy(tail, block, have < 16 ? have : 16);
    return scan(tail, cut);
}

template <int K, class Masks>
scan_result scan_line(const anchor_table<K> &t, Masks masks, const char *line, size_t n,
                      size_t readable, int limit)
{
    scan_result r{n, limit, 0};
    for (size_t base = 0; base < n; base += 16) {
        size_t avail = n - base;
        unsigned cut = 0;
        unsigned hits = block_at(masks, line + base, readable - base, avail, &cut);
        unsigned keep = avail >= 16 ? 0xffffu : (1u << avail) - 1;
        hits &= keep;
        cut &= keep;
        if (cut != 0) {
            size_t at = static_cast<size_t>(__builtin_ctz(cut));
            r.end = base + at;
            hits &= (1u << at) - 1;
        }
        for (; hits != 0; hits &= hits - 1)
            match_anchor(t, line, n, base + static_cast<size_t>(__builtin_ctz(hits)), &r);
        if (cut != 0)
            break;
    }
    return r;
}

// Rare: only a line that no row recognises is looked at for the banner.
__attribute__((noinline)) bool is_banner(const char *line, size_t n)
{
    // Most banner lines begin with their fragment.
    for (const message &f : banner_fragments)
        if (f.len <= n && line[0] == f.text[0] && same_bytes(line, f.text, f.len))
            return true;
    auto masks = [](const char *block, unsigned *cut) {
        return block_masks(banner_anchors, block, cut);
    };
    return scan_line(banner_anchors, masks, line, n, n, R_NONE).row != R_NONE;
}

// True for the pairs of bytes that can begin a text that may stand
// anywhere in a line: a capital from B to V, or the blank (for " done"
// only), followed by a small letter or an E.
constexpr bool may_begin_text(unsigned char b, unsigned char next)
{
    return ((b >= 'B' && b <= 'V') || b == ' ') && ((next >= 'a' && next <= 'z') || next == 'E');
}

// What one pass over a line found: where it ends, and where a text that
// may stand anywhere can begin before that end.
struct line_scan {
    static constexpr size_t kept = QV_LINE_MAX / 16; // blocks whose hits are kept
    size_t end;                                      // the first CR, LF or NUL, or the limit
    unsigned hits[kept];                             // per block of 16 bytes, bit i for byte i
    size_t blocks; // blocks scanned (only a line longer than 160 has more than kept)
};

#if defined(__SSE2__)
// For one block of 16 bytes (block[16] is read too): the bits of its CR, LF
// and NUL bytes in *cut; returns the bits where a text may begin.
inline __attribute__((always_inline)) unsigned scan_block(const char *block, unsigned *cut)
{
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block));
    __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 1));
    __m128i ends = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_setzero_si128()),
                                _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
    ends = _mm_or_si128(ends, _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
    *cut = static_cast<unsigned>(_mm_movemask_epi8(ends));
    // Unsigned x - lo <= hi - lo, as min(x - lo, hi - lo) == x - lo.
    __m128i caps = _mm_sub_epi8(v, _mm_set1_epi8('B'));
    caps = _mm_cmpeq_epi8(_mm_min_epu8(caps, _mm_set1_epi8('V' - 'B')), caps);
    caps = _mm_or_si128(caps, _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
    __m128i small = _mm_sub_epi8(next, _mm_set1_epi8('a'));
    small = _mm_cmpeq_epi8(_mm_min_epu8(small, _mm_set1_epi8('z' - 'a')), small);
    small = _mm_or_si128(small, _mm_cmpeq_epi8(next, _mm_set1_epi8('E')));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(caps, small)));
}
#else
unsigned scan_block(const char *block, unsigned *cut)
{
    unsigned hits = 0;
    *cut = 0;
    for (int i = 0; i < 16; i++) {
        unsigned char c = static_cast<unsigned char>(block[i]);
        if (c == '\0' || c == '\r' || c == '\n')
            *cut |= 1u << i;
        if (may_begin_text(c, static_cast<unsigned char>(block[i + 1])))
            hits |= 1u << i;
    }
    return hits;
}
#endif

// One pass over the first `limit` bytes of a line (at most 160, unless the
// line was given to parse_line directly); the `readable` bytes from `line` on
// may be read (at least limit).
inline __attribute__((always_inline)) void scan_line_ends(const char *line, size_t limit,
                                                          size_t readable, line_scan *s)
{
    s->end = limit;
    s->blocks = 0;
    for (size_t base = 0; base < limit; base += 16) {
        unsigned cut = 0;
        unsigned hits = block_at(scan_block, line + base, readable - base, readable - base, &cut);
        if (limit - base < 16) {
            unsigned keep = (1u << (limit - base)) - 1;
            hits &= keep;
            cut &= keep;
        }
        if (cut != 0) {
            unsigned at = static_cast<unsigned>(__builtin_ctz(cut));
            s->end = base + at;
            hits &= (1u << at) - 1;
        }
        if (s->blocks < line_scan::kept)
            s->hits[s->blocks] = hits;
        s->blocks++;
        if (cut != 0)
            return;
    }
}

// The row texts arranged for deciding a line from where texts can begin.
// Nearly every line begins with the text of the row that decides it, so a
// line is first matched at its start against the texts that begin with its
// first two bytes; after that only the places where the text of an earlier
// row can begin are looked at.
struct start_table {
    static constexpr int per_bucket = 8;
    struct entry {
        const char *text;
        unsigned len;
        int row;
        bool equals;
    };
    // The texts by their first two bytes (hashed), in row order.
    entry at_start[256][per_bucket] = {};
    int bucket_size[256] = {};
    // The texts that can stand anywhere (begins with and contains) by their
    // first byte, in row order, and the lowest row among them (or R_NONE).
    const message *inside[256][per_bucket] = {};
    unsigned char lowest_inside[256] = {};
    // For a line that begins with row r's text: the first position after 0
    // where the text of an earlier row can begin, given the bytes known.
    size_t scan_from[R_NONE + 1] = {};

    static unsigned bucket(const char *text)
    {
        return (static_cast<unsigned char>(text[0]) * 8u + static_cast<unsigned char>(text[1])) &
               255u;
    }

    start_table()
    {
        int inside_counts[256] = {};
        for (unsigned char &low : lowest_inside)
            low = R_NONE;
        for (const message &m : messages) {
            unsigned h = bucket(m.text);
            at_start[h][bucket_size[h]++] =
                entry{m.text, static_cast<unsigned>(m.len), m.row, m.kind == EQUALS};
            if (m.kind != EQUALS) {
                unsigned char b = static_cast<unsigned char>(m.text[0]);
                inside[b][inside_counts[b]++] = &m;
                if (m.row < lowest_inside[b])
                    lowest_inside[b] = static_cast<unsigned char>(m.row);
            }
        }
        for (const message &m : messages)
            scan_from[m.row] = first_overlap(m);
        scan_from[R_NONE] = 1;
    }

    // The first position p > 0 of m's text at which the text of an earlier
    // row that can stand anywhere agrees with all of m's bytes from p on.
    static size_t first_overlap(const message &m)
    {
        for (size_t p = 1; p < m.len; p++)
            for (const message &e : messages) {
                if (e.row >= m.row)
                    break;
                size_t k = m.len - p < e.len ? m.len - p : e.len;
                if (e.kind != EQUALS && memcmp(m.text + p, e.text, k) == 0)
                    return p;
            }
        return m.len;
    }
};

const start_table starts;

constexpr bool inside_texts_covered()
{
    for (const message &m : messages)
        if (m.kind != EQUALS && !may_begin_text(static_cast<unsigned char>(m.text[0]),
                                                static_cast<unsigned char>(m.text[1])))
            return false;
    return true;
}
static_assert(inside_texts_covered(), "the line scan looks at every text's first bytes");

// The lowest row whose text begins at line[p] and lies within the n bytes,
// if it is below r->row; noted in r.
inline __attribute__((always_inline)) void match_inside(const char *line, size_t n, size_t p,
                                                        scan_result *r)
{
    unsigned char b = static_cast<unsigned char>(line[p]);
    if (starts.lowest_inside[b] >= r->row)
        return;
    for (const message *m : starts.inside[b]) {
        if (m == nullptr || m->row >= r->row)
            return;
        if (m->len <= n - p && same_bytes(line + p, m->text, m->len)) {
            r->row = m->row;
            r->start = p;
            return;
        }
    }
}

// Decides which texts a scanned line (cut at its first CR or NUL, n > 0)
// holds: the lowest row whose test applies, and where its text first
// stands. For the begins-with and contains rows the text may stand
// anywhere; an equals row applies only to the whole line, which then begins
// with its text.
scan_result find_rows(const char *line, const line_scan &s)
{
    size_t n = s.end;
    scan_result r{n, R_NONE, 0};
    if (n >= 2) { // every text has more than two bytes
        unsigned h = start_table::bucket(line);
        for (int i = 0; i < starts.bucket_size[h]; i++) {
            const start_table::entry &e = starts.at_start[h][i];
            bool fits = e.equals ? n == e.len : n >= e.len;
            if (fits && same_bytes(line, e.text, e.len)) {
                r.row = e.row;
                break;
            }
        }
    }
    // Texts of earlier rows further on in the line.
    size_t from = starts.scan_from[r.row];
    size_t kept = s.blocks < line_scan::kept ? s.blocks : line_scan::kept;
    for (size_t b = from / 16; b < kept; b++) {
        unsigned hits = s.hits[b];
        if (b == from / 16)
            hits &= ~((1u << (from % 16)) - 1);
        for (; hits != 0; hits &= hits - 1)
            match_inside(line, n, b * 16 + static_cast<size_t>(__builtin_ctz(hits)), &r);
    }
    // Beyond the 160th byte, in a line given to parse_line directly.
    for (size_t p = from > kept * 16 ? from : kept * 16; p + 1 < n; p++)
        if (may_begin_text(static_cast<unsigned char>(line[p]),
                           static_cast<unsigned char>(line[p + 1])))
            match_inside(line, n, p, &r);
    return r;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_c_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Reads a number the way strtod reads it in the C locale: numbers in client
// output always use a full stop, whatever the user's locale. A plain decimal
// of at most 15 digits is computed here, exactly as strtod computes it (the
// digits and the power of ten are exact doubles, and one division rounds
// correctly); anything else (exponents, hexadecimal, inf, nan, more digits)
// is left to the library.
double read_double(const char *text)
{
    static constexpr double powers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char *p = text;
    while (is_c_space(*p))
        p++;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    const char *whole = p;
    uint64_t digits = 0;
    for (; is_digit(*p); p++)
        digits = digits * 10 + static_cast<uint64_t>(*p - '0');
    size_t count = static_cast<size_t>(p - whole);
    size_t decimals = 0;
    if (*p == '.') {
        const char *fraction = ++p;
        for (; is_digit(*p); p++)
            digits = digits * 10 + static_cast<uint64_t>(*p - '0');
        decimals = static_cast<size_t>(p - fraction);
        count += decimals;
    }
    // "0x" begins a hexadecimal number; a number with more digits than a
    // double holds exactly wrapped `digits` round, and is read again.
    if (count == 0 || count > 15 || *p == 'e' || *p == 'E' || *p == 'x' || *p == 'X')
        return g_ascii_strtod(text, nullptr);
    double value = static_cast<double>(digits);
    if (decimals != 0)
        value /= powers[decimals];
    return negative ? -value : value;
}

// Reads a whole number the way strtol (base 10) reads it.
long read_long(const char *text)
{
    const char *p = text;
    while (is_c_space(*p))
        p++;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    long value = 0;
    for (int count = 0; *p >= '0' && *p <= '9'; p++) {
        if (++count > 18)
            return strtol(text, nullptr, 10);
        value = value * 10 + (*p - '0');
    }
    return negative ? -value : value;
}

void client_reports(const char *line)
{
    dbg(QV_LVL_WARN, "SETI@home client reports: %s\n", line);
}

// The account is the text after the line's first opening parenthesis, less
// its last character (the closing parenthesis when the line ends with one).
qv_rc read_account(const char *line, size_t n, int idx)
{
    const char *paren = static_cast<const char *>(memchr(line, '(', n));
    size_t len = paren ? n - static_cast<size_t>(paren + 1 - line) : 0;
    if (len > 256) {
        dbg(QV_LVL_ERROR, "Erk.  Account line too long.\n");
        return 1;
    }
    if (len == 0) { // no parenthesis, or nothing after it: no account here
        parse_bail(line);
        return QV_RC_OK;
    }
    char account[256];
    memcpy(account, paren + 1, len - 1);
    account[len - 1] = '\0';
    qv_client_set_account(idx, account);
    return QV_RC_OK;
}

// The first occurrence of a short text in the n bytes of a line, or null.
const char *find_text(const char *line, size_t n, const char *text, size_t len)
{
    const char *end = line + n;
    for (const char *p = line; static_cast<size_t>(end - p) >= len; p++) {
        p = static_cast<const char *>(memchr(p, text[0], static_cast<size_t>(end - p) - len + 1));
        if (p == nullptr)
            return nullptr;
        if (same_bytes(p, text, len))
            return p;
    }
    return nullptr;
}

// "Starting work for Doppler shift rate R, FFT length N": the rate, then the
// FFT length when the line gives one (otherwise the old length stays).
void read_doppler_step(const char *rest, const char *line, size_t n, int idx)
{
    qv_client_set_dop_shift_rt(idx, static_cast<float>(read_double(rest)));
    // The first "length " of the line lies in the rest: no occurrence can
    // begin inside the fixed text.
    size_t skip = static_cast<size_t>(rest - line);
    const char *length = find_text(rest, n - skip, "length ", 7);
    if (length != nullptr)
        qv_client_set_fft_len(idx, static_cast<float>(read_long(length + 7)));
    qv_client_set_task(idx, "Working");
}

void report_totals(int idx)
{
    const char *account = qv_client_list[idx].account;
    dbg(QV_LVL_INFO, "%s total units: %d, total cpu: %.2f hours\n", account ? account : "(null)",
        total_complete, static_cast<double>(total_cpu));
    dbg(QV_LVL_INFO, "Total units processed in this quorvane session: %d\n", session_complete);
}

// Messages whose action reads nothing from the line.
void act_fixed(int row, const char *line, int idx)
{
    switch (row) {
    case R_SENDING_RESULT:
        qv_client_set_state(idx, QV_STATE_TRANSFERRING);
        qv_client_set_task(idx, line);
        break;
    case R_DATA_SENT: qv_client_set_state(idx, QV_STATE_WORKING); break;
    case R_DONE_UNIT:
        qv_client_set_completed(idx, 100);
        qv_client_increment_work(idx);
        break;
    case R_GETTING_DATA: qv_client_set_state(idx, QV_STATE_TRANSFERRING); break;
    case R_DATA_RECEIVED:
        qv_client_set_completed(idx, 0);
        qv_client_set_state(idx, QV_STATE_WORKING);
        break;
    case R_SMOOTHING:
    case R_GAUSSIAN: qv_client_set_task(idx, line); break;
    case R_UNEXPECTED_END: client_reports(line); break;
    case R_SERVER_DOWN:
        client_reports(line);
        qv_client_set_state(idx, QV_STATE_WAITING);
        break;
    case R_ANOTHER_INSTANCE:
        client_reports(line);
        dbg(QV_LVL_WARN, "The client may not have exited properly last time..\n");
        break;
    default: break; // known, and of no use
    }
}

// Messages that carry a value after their fixed text (`rest`).
qv_rc act_value(int row, char *line, size_t n, int idx)
{
    const char *rest = line + messages[row - 1].len;
    switch (row) {
    case R_PLATFORM: qv_client_set_platform(idx, rest); break;
    case R_VERSION: qv_client_set_version(idx, rest); break;
    case R_LOGGED_IN: return read_account(line, n, idx);
    case R_UNITS_PROCESSED: total_complete = static_cast<int>(read_long(rest)); break;
    case R_CPU_TIME:
        total_cpu = static_cast<float>(read_double(rest));
        report_totals(idx);
        break;
    case R_RECEIVING:
        qv_client_set_completed(idx, static_cast<float>(read_long(rest) / 360.0 * 100.0));
        qv_client_set_task(idx, "Receiving data");
        break;
    case R_SKY: qv_client_set_coords(idx, rest); break;
    case R_RECORDED: qv_client_set_recdate(idx, rest); break;
    case R_SOURCE: qv_client_set_source(idx, rest); break;
    case R_BASEFREQ: qv_client_set_basefreq(idx, rest); break;
    case R_DOPPLER_STEP: read_doppler_step(rest, line, n, idx); break;
    case R_DOPPLER_SHIFT:
        qv_client_set_last_shift(idx, static_cast<float>(read_double(rest)));
        break;
    case R_PERCENT_DONE: qv_client_set_completed(idx, static_cast<float>(read_double(line))); break;
    default: act_fixed(row, line, idx); break;
    }
    return QV_RC_OK;
}

// The client's unfinished line while a chunk is being split: its first 160
// bytes as they came (a NUL among them ends the line when it is parsed).
struct line_state {
    char text[QV_LINE_MAX + 1 + 15]; // room for the line scan's 16-byte reads
    size_t len;                      // bytes kept
    bool full;                       // bytes beyond the 160th were dropped
    bool open;                       // a line has begun (bytes arrived since the last newline)
};

// Adds the bytes of one chunk up to (not including) its next newline.
void line_append(line_state &st, const char *p, size_t k)
{
    if (k == 0)
        return;
    st.open = true;
    size_t room = QV_LINE_MAX - st.len;
    size_t take = k < room ? k : room;
    memcpy(st.text + st.len, p, take);
    st.len += take;
    st.full = st.full || take < k;
}

void line_load(line_state &st, const qv_client_t *c)
{
    st.len = c->partial_len > 0 && c->partial_len <= QV_LINE_MAX ? c->partial_len : 0;
    memcpy(st.text, c->partial, st.len);
    st.full = c->partial_full != 0;
    st.open = c->partial_open != 0;
}

void line_store(const line_state &st, qv_client_t *c)
{
    memcpy(c->partial, st.text, st.len);
    c->partial[st.len] = '\0';
    c->partial_len = static_cast<int>(st.len);
    c->partial_full = st.full;
    c->partial_open = st.open;
}

bool index_ok(const char *name, int idx)
{
    if (idx >= 0 && idx <= qv_client_idx)
        return true;
    dbg(QV_LVL_ERROR, "%s() BAD INDEX! (%d)\n", name, idx);
    return false;
}

// Writes a terminator at `at`; with `restore`, puts the old byte back when
// it goes out of scope.
class byte_guard
{
    char *at_;
    char old_;
    bool restore_;

  public:
    byte_guard(char *at, bool restore) : at_(at), old_(*at), restore_(restore)
    {
        *at = '\0';
    }
    ~byte_guard()
    {
        if (restore_)
            *at_ = old_;
    }
    byte_guard(const byte_guard &) = delete;
    byte_guard &operator=(const byte_guard &) = delete;
};

// The row that decides a line of n bytes (already cut at its first CR or
// NUL), given its scan: the earliest row whose test applies, or 0 when the
// line is to be reported as unrecognised (no row applies, a begins-with text
// stands further on, or the client's name stands inside a sentence).
int decide_row(const char *line, const line_scan &s)
{
    size_t n = s.end;
    scan_result found = find_rows(line, s);
    int row = found.row;
    if (row == R_NONE)
        return is_banner(line, n) ? R_BANNER : 0;
    bool at_start = found.start == 0;
    if (messages[row - 1].kind == BEGINS && !at_start)
        return 0;
    if (row == R_CLIENT && !at_start && line[n - 1] == '.')
        return 0;
    return row;
}

// The row of a scanned line, as decide_row gives it, or -1 for one that is
// empty once cut. The line is only read: it is decided before any
// terminator is written into it, so the block loads of the scan never wait
// for a store to the same bytes.
int row_of(const char *line, const line_scan &s)
{
    return s.end == 0 ? -1 : decide_row(line, s);
}

// Acts on a line of the given row that ends for the parser at n; `line` is
// terminated after its (at most 160) bytes. With `restore`, the line is left
// as it was.
qv_rc act_on(char *line, size_t n, int row, int idx, bool restore)
{
    byte_guard cut(line + n, restore);
    if (n > 0)
        memcpy(qv_client_list[idx].last_line, line, n + 1); // with its terminator
    if (row == 0)
        parse_bail(line);
    if (row <= 0 || row == R_CLIENT || row == R_BANNER)
        return QV_RC_OK;
    return act_value(row, line, n, idx);
}

// Parses the n bytes of a line (terminated at n); `readable` bytes from
// `line` on may be read.
qv_rc parse_text(char *line, size_t n, size_t readable, int idx, bool restore)
{
    dbg(QV_LVL_DIAG, "got(%d): %s\n", idx, line);
    if (!index_ok("parse_line", idx))
        return QV_RC_BAD_INDEX;
    line_scan scan;
    scan_line_ends(line, n, readable, &scan);
    return act_on(line, scan.end, row_of(line, scan), idx, restore);
}

// Parses the line that starts at p, inside a chunk that ends at `end`,
// where it stands: one scan finds both its end and its texts, and the chunk
// is left as it was. Returns the start of the next line, or null when the
// chunk ends before this line does.
__attribute__((flatten)) char *parse_in_chunk(char *p, char *end, int idx)
{
    size_t avail = static_cast<size_t>(end - p);
    size_t limit = avail < QV_LINE_MAX ? avail : QV_LINE_MAX;
    line_scan scan;
    scan_line_ends(p, limit, avail, &scan);
    size_t cut = scan.end;
    char *nl;
    if (cut < limit && p[cut] == '\n')
        nl = p + cut;
    else if (cut + 1 < avail && p[cut] == '\r' && p[cut + 1] == '\n')
        nl = p + cut + 1; // the usual CR LF
    else
        nl = static_cast<char *>(memchr(p + cut, '\n', avail - cut));
    if (nl == nullptr)
        return nullptr;
    size_t n = static_cast<size_t>(nl - p);
    if (n == 0)
        return nl + 1; // empty lines are skipped
    n = n < QV_LINE_MAX ? n : QV_LINE_MAX;
    int row = row_of(p, scan);
    byte_guard terminator(p + n, true);
    dbg(QV_LVL_DIAG, "got(%d): %s\n", idx, p);
    act_on(p, cut, row, idx, true);
    return nl + 1;
}

} // namespace

// Reads one chunk of a client's output (at most 1024 bytes, one read, so the
// main loop never waits here) and hands it to the line splitter. The watch's
// data is the client's serial number: the client is looked up at every call,
// so its output lands in its own record even after earlier clients were
// removed. A client that is gone ends the watch.
gboolean input_callback(gint fd, GIOCondition, gpointer data)
{
    int idx = qv_client_find_serial(GPOINTER_TO_UINT(data));
    if (idx < 0)
        return FALSE;
    dbg(QV_LVL_DUMP, "Reading data from client %d\n", idx);
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
        int err = errno;
        dbg(QV_LVL_ERROR, "read() failed with rc=%d\n", err);
        if (err == EIO) // the client side of the terminal is closed
            parse_flush(idx);
        return TRUE;
    }
    if (n == 0) {
        parse_flush(idx);
        return TRUE;
    }
    qvfacts_output(idx);
    parse_buffer(buf, static_cast<int>(n), idx);
    return TRUE;
}

// Cuts a chunk of client idx's output into lines and parses each complete
// one. A line is at most 160 characters (the rest up to its newline is
// dropped) and ends at a NUL byte; empty lines are skipped. Text after the
// chunk's last newline is kept in the client's record and joined to the next
// chunk, so a line split over two reads arrives whole. The buffer is not
// changed. Returns 1 when such an unfinished line is kept, otherwise 0.
qv_rc parse_buffer(char *buf, int len, int idx)
{
    if (!index_ok("parse_buffer", idx))
        return QV_RC_BAD_INDEX;
    line_state st{};
    line_load(st, &qv_client_list[idx]);
    char *p = buf;
    char *end = buf + (len > 0 ? len : 0);
    while (p < end) {
        if (!st.open) { // a line that starts in this chunk
            char *next = parse_in_chunk(p, end, idx);
            if (next == nullptr) {
                line_append(st, p, static_cast<size_t>(end - p));
                break;
            }
            p = next;
            continue;
        }
        // The end of a line begun in an earlier chunk.
        char *nl = static_cast<char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        line_append(st, p, static_cast<size_t>((nl ? nl : end) - p));
        if (nl == nullptr)
            break;
        size_t n = st.len;
        st.text[n] = '\0';
        st.len = 0;
        st.full = st.open = false;
        parse_text(st.text, n, sizeof st.text, idx, false);
        p = nl + 1;
    }
    line_store(st, &qv_client_list[idx]);
    return st.open ? 1 : 0;
}

// Parses the unfinished line of client idx as a whole line: its output has
// ended, and its last line must not be lost.
void parse_flush(int idx)
{
    qv_client_t *c = qv_client_get(idx);
    if (c != nullptr && c->partial_open) {
        char newline[] = "\n";
        parse_buffer(newline, 1, idx);
    }
}

// Forgets a client's unfinished line; a new process starts with none.
void parse_reset(qv_client_t *client)
{
    client->partial[0] = '\0';
    client->partial_len = 0;
    client->partial_full = 0;
    client->partial_open = 0;
    client->last_line[0] = '\0';
}

// Turns one line of client output into changes of client idx and the
// account totals. `line` is terminated and at most 160 characters; it is
// cut at its first CR in place. Returns 1 after an over-long account line
// (or a bad index), otherwise 0.
qv_rc parse_line(char *line, int idx)
{
    size_t n = strlen(line);
    return parse_text(line, n, n + 1, idx, false);
}

// The row that decides a line, without acting on it: 1 to 31, 0 for a line
// that would be reported as unrecognised, -1 for one that is empty once cut
// at its first CR.
int parse_row(const char *line)
{
    size_t n = strlen(line);
    line_scan scan;
    scan_line_ends(line, n, n + 1, &scan);
    size_t cut = scan.end;
    if (cut == 0)
        return -1;
    return decide_row(line, scan);
}

// Prints the report for a line no message matches, on standard output
// whatever the diagnostic mask, asking the user to send it in.
void parse_bail(const char *line)
{
    printf("input: got weird string: `%s'\n", line);
    fputs("If this came from the actual seti@home client, please ", stdout);
    fputs("send it to\n", stdout);
    fputs(QV_MAINTAINER " with a description of the ", stdout);
    fputs("circumstances\n", stdout);
    fputs("that led to it.  Thanks.\n\n", stdout);
    fflush(stdout);
}
