// The conversion engine: one character per step, read through the source
// descriptor, mapped through UCS-4, written through the target descriptor.
//
// A step either completes or leaves no trace: it computes everything it will
// write, writes it as one all-or-nothing batch, and only then moves the input
// and the characters it holds.  The exceptions are characters held from an
// earlier call: once what follows shows that they begin no sequence with it,
// they are written first, as a batch of their own, and are no longer held;
// and a call that ends inside a character (EINVAL, more input to come) keeps
// what may still begin a sequence with it held, consumed, so that the next
// call goes on as one call would have.  Output keeps input order: held
// characters always go out before anything that comes from later input.
#include "generic_iconv/generic_iconv.h"

#include <assert.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "generic_iconv/engine_internal.h"

#ifdef NDEBUG
#error "the engine states its preconditions with assert: it must not be built with NDEBUG"
#endif

#ifndef ICONV_TRANSLIT_PATH
#define ICONV_TRANSLIT_PATH "/usr/lib/iconv/64/cjkv_translit.so.1"
#endif

using engine::cursor;
using engine::max_batch_incs;
using engine::max_held_incs;
using engine::max_step_bytes;

namespace {

// What a direct converter's result means: -1 illegal, 0 non-identical, any
// other value one inc stored.
enum class direct_result { illegal, non_identical, stored };

inline direct_result direct_convert(const conv_state *st, uint32_t *incs, uint32_t inc)
{
    const int r = st->incs_to_incs_fn(incs, inc);
    return r == -1 ? direct_result::illegal : r == 0 ? direct_result::non_identical : direct_result::stored;
}

constexpr uint32_t restore_flags = BEHAV_ILLEGAL_RESTORE_HEX | BEHAV_NON_ID_RESTORE_HEX;
constexpr char hex_digits[] = "0123456789ABCDEF";
constexpr size_t translit_area_len = 8; // code points

struct batch {
    uint32_t incs[max_batch_incs];
    size_t len; // bytes, 4 per inc
};

inline void save_source(const conv_state *st)
{
    if (st->from_enc->save_state)
        st->from_enc->save_state(st->from_enc_udata);
}

inline void restore_source(const conv_state *st)
{
    if (st->from_enc->restore_state)
        st->from_enc->restore_state(st->from_enc_udata);
}

inline int read_one(conv_state *st, const unsigned char *p, size_t left, uint32_t *inc)
{
    return st->from_wchar ? st->from_enc->read_wchar(st, p, left, inc) : st->from_enc->read_char(st, p, left, inc);
}

inline bool is_scalar_value(uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Held source incs as target incs, each character converted on its own (as
// they are when source and target are the same).  Returns their length in
// bytes.
size_t held_as_target(conv_state *st, const uint32_t *held, size_t count, uint32_t *incs)
{
    assert(count <= 6);
    size_t len = 0;
    for (size_t i = 0; i < count; ++i) {
        if (st->from_enc == st->to_enc) {
            incs[len / 4] = held[i];
            len += 4;
        } else {
            len += incs_to_incs(st, &incs[len / 4], held[i]);
        }
    }
    return len;
}

// The held-character procedure: the held characters written as one
// all-or-nothing batch.  False when the batch was not written; `_errno` says
// why (E2BIG when there was too little room).
bool write_held(conv_state *st, const uint32_t *held, size_t count, cursor &c)
{
    uint32_t incs[max_held_incs];
    const size_t len = held_as_target(st, held, count, incs);
    st->_errno = 0;
    output_incs(st, incs, len, c);
    return st->_errno == 0;
}

// Composition characters held from an earlier call go out before anything
// that comes from later input.
bool write_held_composition(conv_state *st, cursor &c)
{
    if (st->comp_buf_len == 0)
        return true;
    if (!write_held(st, st->comp_buf, st->comp_buf_len, c))
        return false;
    st->comp_buf_len = 0;
    return true;
}

// ---------------------------------------------------------------------------
// Illegal and non-identical characters: each policy yields the batch written
// in the character's place.

// The target's replacement characters as they stand.
void non_id_chars_batch(const encoding_desc *to, batch &b)
{
    const size_t n = to->non_id_chars_len / 4;
    for (size_t i = 0; i < n; ++i)
        b.incs[i] = to->non_id_chars[i];
    b.len = n * 4;
}

// The library is outside the module's trust: what it reports is checked
// before anything of it is used, and anything doubtful means "none".
bool transliterate(conv_state *st, const uint32_t *ucs4, size_t ucs4_len, batch &b)
{
    uint32_t area[translit_area_len] = {};
    uint64_t len = UINT64_MAX;
    // Whatever the library does to errno is none of the caller's business.
    const int saved_errno = errno;
    const int answered = st->transliterate_fn(area, &len, ucs4, ucs4_len);
    errno = saved_errno;
    if (answered == 0)
        return false;
    if (len % 4 != 0 || len > sizeof area)
        return false;
    for (size_t i = 0; i < len / 4; ++i)
        if (!is_scalar_value(area[i]))
            return false;
    size_t done = 0;
    size_t count = 0;
    while (done < len) {
        const int used = st->to_enc->ucs4_to_inc(&b.incs[count], &area[done / 4], len - done);
        const size_t whole = used > 0 ? static_cast<size_t>(used) & ~size_t{3} : 0;
        if (whole == 0)
            return false; // a code point without counterpart: the whole character falls back
        done += whole;
        ++count;
    }
    b.len = count * 4;
    return true;
}

// A character without counterpart.  False ends the call (EILSEQ) at it.
bool handle_non_identical(conv_state *st, const unsigned char *start, size_t n, const uint32_t *ucs4,
                          size_t ucs4_len, batch &b)
{
    ++st->total;
    b.len = 0;
    const engine::non_id_policy policy = engine::non_id_policy_of(st);
    switch (policy) {
    case engine::non_id_policy::drop: return true;
    case engine::non_id_policy::replace_hex:
        b.len = replace_with_hex_string(GENERIC_NON_ID_UCS4_REPLACE_PREFIX, st->to_enc, start, n, b.incs);
        return true;
    case engine::non_id_policy::transliterate_else_fail:
    case engine::non_id_policy::transliterate_else_replace:
        if (ucs4_len != 0 && transliterate(st, ucs4, ucs4_len, b))
            return true;
        if (policy == engine::non_id_policy::transliterate_else_replace)
            break;
        [[fallthrough]];
    case engine::non_id_policy::fail: st->_errno = EILSEQ; return false;
    case engine::non_id_policy::replace_char: break;
    }
    non_id_chars_batch(st->to_enc, b);
    return true;
}

// An illegal character: a read error (the read's code stays when no policy
// applies) or an inc without UCS-4 value (EILSEQ).  False ends the call.
bool handle_illegal(conv_state *st, const unsigned char *start, size_t n, bool read_error, batch &b)
{
    const encoding_desc *to = st->to_enc;
    b.len = 0;
    switch (engine::illegal_policy_of(st->flags)) {
    case engine::illegal_policy::drop: break; // nothing in its place
    case engine::illegal_policy::replace_char: {
        const size_t count = to->non_id_chars_len / 4;
        for (size_t i = 0; i < count; ++i)
            to->ucs4_to_inc(&b.incs[i], &to->non_id_chars[i], 4);
        b.len = to->non_id_chars_len;
        break;
    }
    case engine::illegal_policy::replace_hex:
        b.len = replace_with_hex_string(GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX, to, start, n, b.incs);
        break;
    case engine::illegal_policy::fail:
        if (!read_error)
            st->_errno = EILSEQ;
        return false;
    }
    st->_errno = 0;
    return true;
}

// ---------------------------------------------------------------------------
// Composition.

enum class comp_read {
    plain,      // a single character, or the read's own result
    full_match, // a whole row was read: the held characters are used up on commit
    pending,    // the input ended inside a possible sequence: all of it is held
    incomplete, // the input ended inside a character that may continue the sequence
    held_break, // characters held from earlier cannot begin a sequence with what follows
};

const comp_entry *find_pinc_row(const conv_state *st, uint32_t pinc)
{
    for (size_t i = 0; i < st->comp_table_len; ++i)
        if (st->comp_table[i].pinc == pinc)
            return &st->comp_table[i];
    return NULL;
}

// The input ends inside a character, which more input may complete: outside
// string mode that is no error of the text yet.
inline bool incomplete_read(const conv_state *st) { return st->_errno == EINVAL && !st->via_iconvstr; }

// Reads characters while they can still begin a row of the composition
// table.  `comp_buf_len` keeps counting only the characters held at the
// start; those read now sit after them in `comp_buf` and are kept only when
// the step ends pending or incomplete.  A byte-order mark is a character of
// its own between the others: it ends a sequence wherever it stands.
comp_read composing_read(conv_state *st, const unsigned char *pos, size_t left, uint32_t *inc, size_t *n)
{
    const size_t held = st->comp_buf_len;
    size_t len = held;
    const unsigned char *p = pos;
    size_t rest = left;
    uint32_t first_inc = INC_NO_CHAR;
    size_t first_n = 0;
    for (bool first = true;; first = false) {
        uint32_t ch = INC_NO_CHAR;
        const size_t r = static_cast<size_t>(read_one(st, p, rest, &ch));
        p += r;
        rest -= r;
        if (first) {
            first_inc = ch;
            first_n = r;
        }
        if (st->_errno != 0 || ch == INC_NO_CHAR) {
            if (incomplete_read(st) && len > 0) {
                // What was read stays held, consumed; the call ends at the
                // incomplete character, which the next call brings whole.
                save_source(st);
                st->comp_buf_len = len;
                *inc = INC_NO_CHAR;
                *n = static_cast<size_t>(p - pos);
                return comp_read::incomplete;
            }
            if (first) {
                // A failed first read or a mark cannot continue what is
                // held: the held characters go out first, as they would
                // within one call.
                if (held > 0)
                    return comp_read::held_break;
                // A mark that ends the input is kept as read.  A failed read
                // is undone with its call, wherever the input ends: kept,
                // what it settled (a byte order) would depend on the cut.
                if (rest == 0 && st->_errno == 0)
                    save_source(st);
                *inc = ch;
                *n = r;
                return comp_read::plain;
            }
            // The stopping read is repeated by the next step.
            st->_errno = 0;
            if (held > 0)
                return comp_read::held_break;
            *inc = first_inc;
            *n = first_n;
            return comp_read::plain;
        }
        assert(len < 4);
        st->comp_buf[len++] = ch;
        const int m = compose_match(st->comp_buf, len, st->comp_table, st->comp_table_len, inc);
        if (m == 1) {
            *n = static_cast<size_t>(p - pos);
            return comp_read::full_match;
        }
        if (m < 0) {
            if (held > 0)
                return comp_read::held_break;
            *inc = first_inc;
            *n = first_n;
            return comp_read::plain;
        }
        if (rest == 0)
            break;
    }
    save_source(st);
    st->comp_buf_len = len;
    *inc = INC_NO_CHAR;
    *n = left;
    return comp_read::pending;
}

// ---------------------------------------------------------------------------
// Hex restoration.

enum class restore_result { restored, held, incomplete, no_match, failed };

const uint32_t *select_prefix(const conv_state *st, uint32_t first)
{
    const uint32_t *prefix = NULL;
    if ((st->flags & BEHAV_NON_ID_RESTORE_HEX) && first == st->from_enc->non_id_replace_prefix[0])
        prefix = st->from_enc->non_id_replace_prefix;
    if ((st->flags & BEHAV_ILLEGAL_RESTORE_HEX) && first == st->from_enc->illegal_replace_prefix[0])
        prefix = st->from_enc->illegal_replace_prefix;
    return prefix;
}

// Whether `ch` can stand at position i of a sequence; the first character
// selects the prefix.
bool continues_sequence(const conv_state *st, const uint32_t *&prefix, size_t i, uint32_t ch)
{
    if (i == 0)
        prefix = select_prefix(st, ch);
    if (prefix == NULL)
        return false;
    return i < 4 ? ch == prefix[i] : st->from_enc->hex_to_int(ch) != -1;
}

// What the target puts before its first character (a byte-order mark) goes
// out before a raw byte too.  False (E2BIG) when it does not fit.
bool write_prologue(conv_state *st, cursor &c)
{
    st->_errno = 0;
    const int r = st->to_enc->output_char(st, INC_NO_CHAR, c.out, c.out_left);
    if (st->_errno == E2BIG)
        return false;
    st->_errno = 0;
    if (r > 0) {
        c.out += r;
        c.out_left -= static_cast<size_t>(r);
    }
    return true;
}

// The first `count` held hex characters, which begin no sequence, go out
// as text, after the composition characters held before them; the rest stay
// held.  All or nothing: false (E2BIG in `_errno`) leaves everything held.
bool release_held_text(conv_state *st, size_t count, cursor &c)
{
    if (count == 0)
        return true;
    uint32_t incs[2 * max_held_incs];
    size_t len = held_as_target(st, st->comp_buf, st->comp_buf_len, incs);
    len += held_as_target(st, st->restore_buf, count, &incs[len / 4]);
    st->_errno = 0;
    output_incs(st, incs, len, c);
    if (st->_errno != 0)
        return false;
    st->comp_buf_len = 0;
    st->restore_buf_len -= count;
    memmove(st->restore_buf, st->restore_buf + count, st->restore_buf_len * sizeof st->restore_buf[0]);
    return true;
}

// Tries to read a hex sequence (a four-character prefix and two digits) at
// the input position, after the characters held from earlier calls.  As in
// one call, a sequence may begin at each held character in turn and then at
// the input: the first start whose characters are not broken by what follows
// decides, and the held characters before it go out as text.  Reads are
// tentative: the input moves only when a sequence was restored, or the input
// ended inside one (all of it held), or inside a character that may
// continue one (what came before it held, and the call ends with EINVAL).
restore_result restore_attempt(conv_state *st, cursor &c)
{
    const encoding_desc *from = st->from_enc;
    const size_t held = st->restore_buf_len;
    for (size_t skip = 0;; ++skip) {
        uint32_t seq[6];
        const uint32_t *prefix = NULL;
        size_t i = 0;
        while (skip + i < held && continues_sequence(st, prefix, i, st->restore_buf[skip + i])) {
            seq[i] = st->restore_buf[skip + i];
            ++i;
        }
        if (skip + i < held)
            continue; // broken by a later held character
        const unsigned char *p = c.in;
        size_t rest = c.in_left;
        // What was read stays held, consumed up to the read position; the
        // held characters before it go out.
        const auto hold = [&] {
            if (!release_held_text(st, skip, c))
                return false;
            memcpy(st->restore_buf, seq, i * sizeof seq[0]);
            st->restore_buf_len = i;
            c.in = p;
            c.in_left = rest;
            return true;
        };
        for (;;) {
            uint32_t ch = INC_NO_CHAR;
            const int r = read_one(st, p, rest, &ch);
            if (incomplete_read(st) && i > 0) {
                if (!hold())
                    return restore_result::failed;
                save_source(st);
                st->_errno = EINVAL;
                return restore_result::incomplete;
            }
            if (st->_errno != 0 || r == 0 || !continues_sequence(st, prefix, i, ch))
                break;
            seq[i++] = ch;
            p += r;
            rest -= static_cast<size_t>(r);
            if (i == 6) {
                // Older held text first; then the byte needs room of its own.
                if (!release_held_text(st, skip, c) || !write_held_composition(st, c) || !write_prologue(st, c))
                    return restore_result::failed;
                if (c.out_left == 0) {
                    st->_errno = E2BIG;
                    return restore_result::failed;
                }
                *c.out++ = static_cast<unsigned char>(toDecml(seq[4], seq[5], from));
                --c.out_left;
                c.in = p;
                c.in_left = rest;
                st->restore_buf_len = 0;
                return restore_result::restored;
            }
            if (rest == 0)
                return hold() ? restore_result::held : restore_result::failed;
        }
        // An error met by a tentative read is forgotten; the ordinary read
        // meets it again.
        st->_errno = 0;
        restore_source(st);
        if (skip == held) {
            // No sequence begins here: the held text goes out, and the
            // ordinary read starts at the unchanged input.
            if (!release_held_text(st, held, c))
                return restore_result::failed;
            return restore_result::no_match;
        }
    }
}

// ---------------------------------------------------------------------------
// The step.

enum class step_result {
    next,       // the character converted; the loop goes on
    held_hex,   // the input ended inside possible hex text, all of it held
    incomplete, // the input ended inside a character: what may begin a
                // sequence with it is held, and the call ends with EINVAL there
    end,        // the call ends at the character, with nothing of it consumed
};

// What a step knows about the characters held when it began.  A step that
// ends the call consumes no input, so the composition characters held leave
// it as they were or written out (and then empty).  `comp_at_read` is what
// `comp_buf_len` was when the composing read began: the read puts the
// characters it reads behind the held ones and counts them in
// `comp_buf_len` when it ends pending, so a step that ends later gives them
// back to the input by restoring this count.
struct step_frame {
    const unsigned char *start;
    size_t comp_at_read = SIZE_MAX; // SIZE_MAX until the composing read begins
};

// In decompose mode a pinc goes to the write as it is, which spells it out
// as its row's sequence: the target has no inc of its own for it.
inline bool spelt_out_when_written(const conv_state *st, const uint32_t *ucs4, size_t ucs4_len)
{
    return st->comp_table != NULL && st->comp_direction == 1 && ucs4_len == 4 && ucs4[0] >= INC_PINC_FIRST;
}

// The character at the input and what goes out in its place, or the end of
// the call.  Only the commit at the end moves the input.
step_result attempt_step(conv_state *st, cursor &c, step_frame &f)
{
    const encoding_desc *from = st->from_enc;
    const encoding_desc *to = st->to_enc;
    save_source(st);

    // Hex text held while the restoration flags were set goes through the
    // attempt also after they were cleared, so that it still goes out before
    // what follows it.
    if ((st->flags & restore_flags) || st->restore_buf_len != 0) {
        switch (restore_attempt(st, c)) {
        case restore_result::restored:
            return step_result::next;
        case restore_result::held:
            return step_result::held_hex;
        case restore_result::incomplete:
            return step_result::incomplete;
        case restore_result::failed:
            return step_result::end;
        case restore_result::no_match:
            break;
        }
    }

    uint32_t inc = INC_NO_CHAR;
    size_t n = 0;
    bool uses_held = false;
    if (st->comp_table != NULL && st->comp_direction == 0) {
        f.comp_at_read = st->comp_buf_len;
        comp_read r = composing_read(st, f.start, c.in_left, &inc, &n);
        if (r == comp_read::held_break) {
            st->_errno = 0;
            if (!write_held_composition(st, c))
                return step_result::end;
            f.comp_at_read = 0;
            restore_source(st);
            r = composing_read(st, f.start, c.in_left, &inc, &n);
        }
        if (r == comp_read::incomplete) {
            c.in += n;
            c.in_left -= n;
            return step_result::incomplete;
        }
        uses_held = r == comp_read::full_match;
    } else {
        n = static_cast<size_t>(read_one(st, f.start, c.in_left, &inc));
    }

    batch b;
    b.len = 0;
    bool no_char = false; // nothing to write, not even an empty batch
    if (st->_errno != 0) {
        const bool treated = st->_errno == EILSEQ || (st->_errno == EINVAL && st->via_iconvstr);
        if (!treated)
            return step_result::end;
        if (st->_errno == EINVAL)
            n = c.in_left; // an incomplete final character takes the rest of the input
        if (!handle_illegal(st, f.start, n, true, b))
            return step_result::end;
    } else if (inc == INC_NUL) {
        if (!st->via_iconvstr) {
            b.incs[0] = INC_NUL;
            b.len = 4;
        } else if (!(st->flags & BEHAV_SKIP_NUL)) {
            return step_result::end; // the NUL stays unconsumed
        }
    } else if (inc == INC_NO_CHAR) {
        no_char = true; // a byte-order mark, or characters now held
    } else if (from == to) {
        b.incs[0] = inc;
        b.len = 4;
    } else {
        uint32_t ucs4[8];
        size_t ucs4_len = 0;
        if (st->incs_to_incs_fn != NULL) {
            switch (direct_convert(st, b.incs, inc)) {
            case direct_result::illegal:
                if (!handle_illegal(st, f.start, n, false, b))
                    return step_result::end;
                break;
            case direct_result::non_identical:
                from->inc_to_ucs4(ucs4, &ucs4_len, inc);
                if (!handle_non_identical(st, f.start, n, ucs4, ucs4_len, b))
                    return step_result::end;
                break;
            case direct_result::stored:
                b.len = 4;
                break;
            }
        } else if (from->inc_to_ucs4(ucs4, &ucs4_len, inc) <= 0) {
            if (!handle_illegal(st, f.start, n, false, b))
                return step_result::end;
        } else if (spelt_out_when_written(st, ucs4, ucs4_len)) {
            b.incs[0] = ucs4[0];
            b.len = 4;
        } else {
            const int r = to->ucs4_to_inc(b.incs, ucs4, ucs4_len);
            if (r > 0)
                b.len = static_cast<size_t>(r);
            else if (!handle_non_identical(st, f.start, n, ucs4, ucs4_len, b))
                return step_result::end;
        }
    }

    if (!no_char)
        output_incs(st, b.incs, b.len, c);
    if (st->_errno != 0)
        return step_result::end;

    // Commit: the input moves past the character and the held characters
    // it used are no longer held.
    c.in += n;
    c.in_left -= n;
    if (uses_held)
        st->comp_buf_len = 0;
    return step_result::next;
}

// Every step passes through here, whichever way it ends.
step_result run_step(conv_state *st, cursor &c)
{
    step_frame f{c.in};
    const size_t total = st->total;
    const step_result r = attempt_step(st, c, f);
    if (r == step_result::end) {
        assert(c.in == f.start && "a step that ends the call consumes nothing");
        st->total = total; // a failed call's count is of the characters it converted
        if (f.comp_at_read != SIZE_MAX)
            st->comp_buf_len = f.comp_at_read; // what the read would have held is still in the input
    }
    assert(st->comp_buf_len <= 4 && st->restore_buf_len < 6);
    return r;
}

// The state's run loop, or null when steps must do all the work.
engine::run_fn loop_for(const conv_state *st, engine::chosen_loop loop)
{
    if (loop.loops == NULL || !loop.loops->fits(st) || st->from_wchar || st->to_wchar ||
        st->incs_to_incs_fn != NULL || (st->flags & restore_flags))
        return NULL;
    return loop.run;
}

// A call without input: held characters (composition first, the older
// text), then the target's reset sequence, then both encodings start afresh.
// Without an output buffer only the last part happens.
size_t generic_iconv_reset(conv_state *st, char **outbuf, size_t *outbytesleft)
{
    if (outbuf != NULL && *outbuf != NULL) {
        st->_errno = 0;
        restore_source(st);
        cursor c{NULL, 0, reinterpret_cast<unsigned char *>(*outbuf), *outbytesleft};
        bool ok = true;
        if (st->comp_buf_len != 0) {
            assert(st->from_enc != st->to_enc);
            ok = write_held_composition(st, c);
        }
        if (ok && st->restore_buf_len != 0) {
            ok = write_held(st, st->restore_buf, st->restore_buf_len, c);
            if (ok)
                st->restore_buf_len = 0;
        }
        if (ok && st->to_enc->output_reset != NULL) {
            const int r = st->to_enc->output_reset(st, c.out, c.out_left);
            ok = st->_errno == 0;
            if (ok && r > 0) {
                c.out += r;
                c.out_left -= static_cast<size_t>(r);
            }
        }
        *outbuf = reinterpret_cast<char *>(c.out);
        *outbytesleft = c.out_left;
        if (!ok) {
            errno = st->_errno;
            return static_cast<size_t>(-1);
        }
    }
    st->_errno = 0;
    if (st->from_enc->init_udata != NULL)
        st->from_enc->init_udata(&st->from_enc_udata);
    if (st->to_enc->init_udata != NULL)
        st->to_enc->init_udata(&st->to_enc_udata);
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Pieces shared with the tests.

// The batch is written to scratch storage first and copied out only when all
// of it was written, so that a batch that fails leaves the caller's output
// untouched, not merely the output pointer where it was.
void output_incs(conv_state *st, const uint32_t *incs, size_t len, cursor &c)
{
    const encoding_desc *to = st->to_enc;
    if (to->save_state)
        to->save_state(st->to_enc_udata);
    unsigned char scratch[engine::max_batch_bytes];
    const size_t room = c.out_left < sizeof scratch ? c.out_left : sizeof scratch;
    size_t used = 0;
    const auto write = st->to_wchar ? to->output_wchar : to->output_char;
    const bool decompose = st->comp_table != NULL && st->comp_direction == 1;
    auto put = [&](uint32_t inc) {
        const int r = write(st, inc, scratch + used, room - used);
        if (r <= 0)
            return false;
        used += static_cast<size_t>(r);
        return true;
    };
    for (size_t i = 0; i < len / 4; ++i) {
        bool ok = true;
        if (incs[i] >= INC_PINC_FIRST && decompose) {
            // A pinc that no row holds writes nothing.
            if (const comp_entry *row = find_pinc_row(st, incs[i]))
                for (size_t k = 0; k < row->seq_len && ok; ++k)
                    ok = put(row->seq[k]);
        } else {
            ok = put(incs[i]);
        }
        if (!ok) {
            if (to->restore_state)
                to->restore_state(st->to_enc_udata);
            if (st->_errno == 0)
                st->_errno = EILSEQ; // a write that failed must never pass for success
            return;
        }
    }
    memcpy(c.out, scratch, used);
    c.out += used;
    c.out_left -= used;
}

size_t incs_to_incs(conv_state *st, uint32_t *incs, uint32_t inc)
{
    int ret_len;
    if (st->incs_to_incs_fn != NULL) {
        ret_len = direct_convert(st, incs, inc) == direct_result::stored ? 4 : 0;
    } else {
        uint32_t ucs4[8];
        size_t ucs4_len = 0;
        ret_len = st->from_enc->inc_to_ucs4(ucs4, &ucs4_len, inc);
        if (ret_len > 0)
            ret_len = st->to_enc->ucs4_to_inc(incs, ucs4, ucs4_len);
    }
    assert(ret_len > 0);
    return static_cast<size_t>(ret_len);
}

int compose_match(const uint32_t *buf, size_t buf_len, const comp_entry *table, size_t comp_len, uint32_t *inc)
{
    assert(buf_len != 0 && comp_len != 0 && inc != NULL);
    for (size_t r = 0; r < comp_len; ++r) {
        const comp_entry &row = table[r];
        if (row.seq_len < buf_len)
            continue;
        size_t k = 0;
        while (k < buf_len && row.seq[k] == buf[k])
            ++k;
        if (k < buf_len)
            continue;
        if (row.seq_len == buf_len) {
            *inc = row.pinc;
            return 1;
        }
        return 0;
    }
    return -1;
}

size_t replace_with_hex_string(const uint32_t *prefix, const encoding_desc *to, const unsigned char *bytes,
                               size_t n, uint32_t *incs)
{
    assert(n <= max_step_bytes);
    uint32_t prefix_incs[4];
    for (size_t i = 0; i < 4; ++i) {
        const size_t len = static_cast<size_t>(to->ucs4_to_inc(&prefix_incs[i], &prefix[i], 4));
        assert(len == sizeof(unsigned));
    }
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < 4; ++j)
            incs[k++] = prefix_incs[j];
        const uint32_t digits[2] = {static_cast<uint32_t>(hex_digits[bytes[i] >> 4]),
                                    static_cast<uint32_t>(hex_digits[bytes[i] & 15])};
        for (uint32_t d : digits) {
            const size_t len = static_cast<size_t>(to->ucs4_to_inc(&incs[k++], &d, 4));
            assert(len == sizeof(unsigned));
        }
    }
    return k * 4;
}

unsigned toDecml(uint32_t c0, uint32_t c1, const encoding_desc *from)
{
    const int i0 = from->hex_to_int(c0);
    const int i1 = from->hex_to_int(c1);
    assert(i0 != -1 && i1 != -1);
    return static_cast<unsigned>(i0 * 16 + i1);
}

// ---------------------------------------------------------------------------
// Exported engine functions.

extern "C" {

int _generic_iconv_open(conv_state *st)
{
    assert(st != NULL && st->from_enc_udata == NULL && st->to_enc_udata == NULL);
    assert(!st->from_wchar || !st->to_wchar);
    assert(st->from_wchar? (NULL != st->from_enc->read_wchar): 1);
    assert(st->to_wchar? (NULL != st->to_enc->output_wchar): 1);
    int ok = 1;
    if (st->from_enc->init_udata != NULL)
        ok = st->from_enc->init_udata(&st->from_enc_udata) > 0;
    if (st->to_enc->init_udata != NULL && ok)
        ok = st->to_enc->init_udata(&st->to_enc_udata) > 0;
    // Loading the library is no error when it is absent, and must not
    // disturb the errno that a failed allocation left.  When the file is
    // not there at all, a stat says so at half the cost of a failing dlopen
    // (which also formats an error message), and the result is the same.
    // When it is there and already loaded (a host may keep it loaded), a
    // load that only takes another reference costs a tenth of one by path:
    // measured 155 ns against 1.2 us on the 2-core machine of the benchmark.
    // A state of the one-shot string conversion (string mode from the
    // start) can never transliterate: it does not look.
    const int saved_errno = errno;
    struct stat file;
    st->translit_handle = NULL;
    if (!st->via_iconvstr && stat(ICONV_TRANSLIT_PATH, &file) == 0) {
        st->translit_handle = dlopen(ICONV_TRANSLIT_PATH, RTLD_LAZY | RTLD_NOLOAD);
        if (st->translit_handle == NULL)
            st->translit_handle = dlopen(ICONV_TRANSLIT_PATH, RTLD_LAZY);
    }
    if (st->translit_handle != NULL)
        st->transliterate_fn = reinterpret_cast<transliterate_fn_t>(dlsym(st->translit_handle, "transliterate"));
    errno = saved_errno;
    return ok;
}

void _generic_iconv_close(conv_state *st)
{
    assert(st != NULL);
    free(st->from_enc_udata);
    st->from_enc_udata = NULL;
    free(st->to_enc_udata);
    st->to_enc_udata = NULL;
    if (st->translit_handle != NULL)
        dlclose(st->translit_handle);
}

size_t _generic_iconv(conv_state *st, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
    return engine::convert(st, inbuf, inbytesleft, outbuf, outbytesleft, {});
}

} // extern "C"

size_t engine::convert(conv_state *st, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft,
                       chosen_loop loop)
{
    if (st == NULL) {
        errno = EBADF;
        return static_cast<size_t>(-1);
    }
    if (inbuf == NULL || *inbuf == NULL)
        return generic_iconv_reset(st, outbuf, outbytesleft);

    st->total = 0;
    st->_errno = 0;
    errno = 0;
    if (*inbytesleft != 0 && *outbytesleft != 0) {
        cursor c{reinterpret_cast<const unsigned char *>(*inbuf), *inbytesleft,
                 reinterpret_cast<unsigned char *>(*outbuf), *outbytesleft};
        const engine::run_fn fast = loop_for(st, loop);
        for (;;) {
            if (fast != NULL && st->comp_buf_len == 0 && st->restore_buf_len == 0) {
                fast(st, c);
                if (c.in_left == 0 || c.out_left == 0)
                    break;
            }
            const step_result r = run_step(st, c);
            if (r == step_result::held_hex) {
                const size_t src_len = c.in_left;
                assert(src_len == 0);
            }
            if (r != step_result::next || c.in_left == 0 || c.out_left == 0)
                break;
        }
        *inbuf = reinterpret_cast<char *>(const_cast<unsigned char *>(c.in));
        *inbytesleft = c.in_left;
        *outbuf = reinterpret_cast<char *>(c.out);
        *outbytesleft = c.out_left;
    }

    if (st->_errno != 0) {
        restore_source(st);
        errno = st->_errno;
        return static_cast<size_t>(-1);
    }
    if (*inbytesleft != 0 && *outbytesleft == 0) {
        st->_errno = E2BIG;
        errno = E2BIG;
        return static_cast<size_t>(-1);
    }
    return st->total;
}

engine::kernel_set engine::processor_kernels()
{
#if defined(ICV_KERNELS_BASELINE)
    return kernel_set::baseline;
#elif defined(__x86_64__) || defined(__i386__)
    if (!__builtin_cpu_supports("ssse3"))
        return kernel_set::baseline;
#if defined(ICV_KERNELS_SSSE3)
    return kernel_set::ssse3;
#else
    if (!__builtin_cpu_supports("avx512bw") || !__builtin_cpu_supports("avx512vl"))
        return kernel_set::ssse3;
#if defined(ICV_KERNELS_AVX512)
    return kernel_set::avx512;
#else
    return __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2")
               ? kernel_set::avx512_vbmi2
               : kernel_set::avx512;
#endif
#endif
#else
    return kernel_set::baseline;
#endif
}
