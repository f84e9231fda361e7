// Composition of a letter and a combining mark into the one Big5-HKSCS
// character that stands for the pair, within a call and across calls, with
// no held character ever lost or written out of order.
#include <gtest/gtest.h>

#include <random>

#include "encodings/UCS-2.h"
#include "generic_iconv/engine_internal.h"
#include "support.h"
#include "UCS-2LE%BIG5-HKSCS2008/UCS-2LE%BIG5-HKSCS2008.h"

using test::ascii;
using test::bytes;
using test::state;
using test::ucs2;

namespace {

constexpr size_t fail = static_cast<size_t>(-1);

TEST(ComposeMatch, FirstAgreeingRowDecides)
{
    uint32_t pinc = 0;
    const uint32_t ea[] = {0xEA, 0x30C};
    EXPECT_EQ(compose_match(ea, 1, unicode_comp_hk_tab, 4, &pinc), 0);
    EXPECT_EQ(compose_match(ea, 2, unicode_comp_hk_tab, 4, &pinc), 1);
    EXPECT_EQ(pinc, 0xFFFF0001u);
    const uint32_t other[] = {0x41};
    EXPECT_EQ(compose_match(other, 1, unicode_comp_hk_tab, 4, &pinc), -1);
    // A shorter row standing first wins as soon as it is read.
    const comp_entry table[] = {{{1, 0, 0, 0}, 1, 0xFFFF0010}, {{1, 2, 0, 0}, 2, 0xFFFF0011}};
    const uint32_t one[] = {1};
    EXPECT_EQ(compose_match(one, 1, table, 2, &pinc), 1);
    EXPECT_EQ(pinc, 0xFFFF0010u);
}

struct case_ {
    const char *name;
    bytes in;
    bytes out; // including the flush
    size_t ret;
    int err;
    size_t in_left;
};

TEST(Composition, WithinOneCall)
{
    const case_ cases[] = {
        {"CA 0304", ucs2(u"\u00CA\u0304"), {0x88, 0x62}, 0, 0, 0},
        {"EA 030C", ucs2(u"\u00EA\u030C"), {0x88, 0xA5}, 0, 0, 0},
        {"EA 0304", ucs2(u"\u00EA\u0304"), {0x88, 0xA3}, 0, 0, 0},
        {"CA 030C", ucs2(u"\u00CA\u030C"), {0x88, 0x64}, 0, 0, 0},
        {"letter then A", ucs2(u"\u00CAA"), {0x88, 0x66, 0x41}, 0, 0, 0},
        {"mark alone", ucs2(u"\u0304"), {0x3F}, 1, 0, 0},
        {"mark after a mark", ucs2(u"\u00CA\uFEFF\u0304"), {0x88, 0x66, 0x3F}, 1, 0, 0},
        {"letter then lone surrogate", {0xCA, 0, 0x00, 0xD8}, {0x88, 0x66}, fail, EILSEQ, 2},
        {"letter then half a unit", {0xCA, 0, 0x04}, {0x88, 0x66}, fail, EINVAL, 1},
        {"letter alone is held, flushed", ucs2(u"\u00CA"), {0x88, 0x66}, 0, 0, 0},
        {"letter and mark, held, flushed", ucs2(u"\u00CA\uFEFF"), {0x88, 0x66}, 0, 0, 0},
        {"two letters", ucs2(u"\u00CA\u00EA\u0304"), {0x88, 0x66, 0x88, 0xA3}, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        state s;
        const auto o = s.convert(c.in);
        EXPECT_EQ(o.ret, c.ret);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.in_left, c.in_left);
        EXPECT_EQ(o.out + s.flush().out, c.out);
    }
}

TEST(Composition, LetterHeldAtTheEndOfTheInput)
{
    state s;
    auto o = s.convert(ucs2(u"\u00CA"));
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.in_left, 0u);
    EXPECT_TRUE(o.out.empty());
    EXPECT_EQ(s->comp_buf_len, 1u);
    o = s.convert(ucs2(u"\u0304"));
    EXPECT_EQ(o.out, (bytes{0x88, 0x62}));
    EXPECT_EQ(s.flush().out, bytes{});
}

TEST(Composition, ResetKeepsTheHeldLetterForTheFlush)
{
    state s;
    s.convert(ucs2(u"\u00CA"));
    EXPECT_EQ(s.reset(), 0u);
    EXPECT_EQ(s.flush().out, (bytes{0x88, 0x66}));
}

// A byte-order mark is a character of its own: the letter before it goes
// out alone, whether the mark ends the call, opens the next or stands
// between.
TEST(Composition, ByteOrderMarkEndsTheSequenceWhereverItStands)
{
    {
        state s;
        const auto o = s.convert({0xCA, 0x00, 0xFF, 0xFE});
        EXPECT_EQ(o.consumed, 4u);
        EXPECT_EQ(o.out, (bytes{0x88, 0x66}));
        EXPECT_EQ(s->comp_buf_len, 0u);
        EXPECT_EQ(s.convert({0x04, 0x03}).out, bytes{0x3F});
    }
    {
        state s;
        EXPECT_TRUE(s.convert({0xCA, 0x00}).out.empty());
        EXPECT_EQ(s.convert({0xFF, 0xFE}).out, (bytes{0x88, 0x66}));
        EXPECT_EQ(s.convert({0x04, 0x03}).out, bytes{0x3F});
    }
    {
        // Under the strict bit the mark fails the same in one call and cut.
        state whole(BEHAV_NON_ID_FAIL);
        const auto o = whole.convert({0xCA, 0x00, 0xFF, 0xFE, 0x04, 0x03});
        EXPECT_EQ(o.err, EILSEQ);
        EXPECT_EQ(o.in_left, 2u);
        state cut(BEHAV_NON_ID_FAIL);
        cut.convert({0xCA, 0x00, 0xFF, 0xFE});
        EXPECT_EQ(cut.convert({0x04, 0x03}).err, EILSEQ);
    }
}

TEST(Composition, TooLittleRoomForThePairThenEnough)
{
    state s;
    auto o = s.convert(ucs2(u"\u00CA\u0304"), 1);
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_TRUE(o.out.empty());
    EXPECT_EQ(o.in_left, 4u);
    o = s.convert(ucs2(u"\u00CA\u0304"), 2);
    EXPECT_EQ(o.out, (bytes{0x88, 0x62}));
}

// A call that ends inside the character after a letter keeps the letter
// held: the next call, which brings the character whole, composes as one
// call would.
TEST(Composition, HalfAUnitAfterTheLetterThenTheRest)
{
    state s;
    auto o = s.convert({0x41, 0x00, 0xCA, 0x00, 0x04});
    EXPECT_EQ(o.err, EINVAL);
    EXPECT_EQ(o.out, ascii("A"));
    EXPECT_EQ(o.in_left, 1u);
    EXPECT_EQ(s->comp_buf_len, 1u);
    o = s.convert({0x04, 0x03});
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.out, (bytes{0x88, 0x62}));
    // Held across a second incomplete call too.
    state t;
    t.convert({0xCA, 0x00});
    o = t.convert({0x0C});
    EXPECT_EQ(o.err, EINVAL);
    EXPECT_TRUE(o.out.empty());
    EXPECT_EQ(t->comp_buf_len, 1u);
    EXPECT_EQ(t.convert({0x0C, 0x03}).out, (bytes{0x88, 0x64}));
}

// A letter held by one call, then what the next call brings.
struct held_case {
    const char *name;
    uint32_t flags;
    bytes next;
    bytes out; // including the flush
    size_t ret;
    int err;
    size_t in_left;
};

TEST(HeldLetter, IsWrittenBeforeWhateverFollows)
{
    const held_case cases[] = {
        {"ASCII", 0, ucs2(u"A"), {0x88, 0x66, 0x41}, 0, 0, 0},
        {"another pair", 0, ucs2(u"\u00EA\u0304"), {0x88, 0x66, 0x88, 0xA3}, 0, 0, 0},
        {"another letter, held in turn, then flushed", 0, ucs2(u"\u00EA"), {0x88, 0x66, 0x88, 0xA7}, 0, 0, 0},
        {"no counterpart", 0, ucs2(u"\u20AC"), {0x88, 0x66, 0x3F}, 1, 0, 0},
        {"no counterpart, hex", BEHAV_NON_ID_REPLACE_HEX, ucs2(u"\u20AC"),
         {0x88, 0x66, 'N', 'I', '-', '-', 'A', 'C', 'N', 'I', '-', '-', '2', '0'}, 1, 0, 0},
        {"lone surrogate", 0, {0x00, 0xD8}, {0x88, 0x66}, fail, EILSEQ, 2},
        {"lone surrogate, discard", BEHAV_ILLEGAL_DISCARD, {0x00, 0xD8}, {0x88, 0x66}, 0, 0, 0},
        {"lone surrogate, replace", BEHAV_ILLEGAL_REPLACE_CHAR, {0x00, 0xD8}, {0x88, 0x66, 0x3F}, 0, 0, 0},
        {"half a unit", 0, {0x04}, {0x88, 0x66}, fail, EINVAL, 1},
        {"the mark", 0, ucs2(u"\u0304"), {0x88, 0x62}, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        state s(c.flags);
        ASSERT_EQ(s.convert(ucs2(u"\u00CA")).ret, 0u);
        const auto o = s.convert(c.next);
        EXPECT_EQ(o.ret, c.ret);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.in_left, c.in_left);
        const bytes all = o.out + s.flush().out;
        EXPECT_EQ(all, c.out);
    }
}

TEST(HeldLetter, TooLittleRoomLosesNothing)
{
    state s;
    s.convert(ucs2(u"\u00CA"));
    // No room for the held letter: nothing consumed, still held.
    auto o = s.convert(ucs2(u"A"), 1);
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_TRUE(o.out.empty());
    EXPECT_EQ(o.in_left, 2u);
    EXPECT_EQ(s->comp_buf_len, 1u);
    // Room for the letter only: it is written and no longer held; "A" waits.
    o = s.convert(ucs2(u"A"), 2);
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_EQ(o.out, (bytes{0x88, 0x66}));
    EXPECT_EQ(o.in_left, 2u);
    EXPECT_EQ(s->comp_buf_len, 0u);
    o = s.convert(ucs2(u"A"), 2);
    EXPECT_EQ(o.out, bytes{0x41});
}

TEST(HeldLetter, CompletedPairWithTooLittleRoomStaysHeld)
{
    state s;
    s.convert(ucs2(u"\u00CA"));
    auto o = s.convert(ucs2(u"\u0304"), 1);
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_EQ(o.in_left, 2u);
    EXPECT_EQ(s->comp_buf_len, 1u);
    o = s.convert(ucs2(u"\u0304"), 2);
    EXPECT_EQ(o.out, (bytes{0x88, 0x62}));
    EXPECT_EQ(s.flush().out, bytes{});
}

TEST(HeldLetter, FlushWithTooLittleRoomKeepsIt)
{
    state s;
    s.convert(ucs2(u"\u00CA"));
    auto o = s.flush(1);
    EXPECT_EQ(o.ret, fail);
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_TRUE(o.out.empty());
    EXPECT_EQ(s.flush(2).out, (bytes{0x88, 0x66}));
    EXPECT_EQ(s.flush().out, bytes{});
}

TEST(Composition, PincWithoutCodeEndsTheCallInsteadOfVanishing)
{
    static const comp_entry table[] = {{{'A', 'B', 0, 0}, 2, 0xFFFF0009}};
    state s;
    s->comp_table = table;
    s->comp_table_len = 1;
    const auto o = s.convert(ucs2(u"xAB"));
    EXPECT_EQ(o.ret, fail);
    EXPECT_EQ(o.err, EILSEQ);
    EXPECT_EQ(o.out, bytes{'x'});
    EXPECT_EQ(o.in_left, 4u);
}

// A direct converter's result other than -1 and 0 means one inc stored,
// for the character of a step and for a held one alike.
TEST(Composition, HeldLetterThroughADirectConverter)
{
    state s;
    s->incs_to_incs_fn = [](uint32_t *incs, uint32_t inc) {
        incs[0] = inc == 0x00CA ? 0x8866 : inc;
        return -5;
    };
    auto o = s.convert(ucs2(u"A\u00CA"));
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.out, ascii("A"));
    EXPECT_EQ(s->comp_buf_len, 1u);
    o = s.flush();
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.out, (bytes{0x88, 0x66}));
    s.convert(ucs2(u"\u00CA"));
    EXPECT_EQ(s.convert(ucs2(u"B")).out, (bytes{0x88, 0x66, 'B'}));
}

TEST(Decomposition, PincIsWrittenAsItsSequence)
{
    // UCS-2 both sides, decomposing while writing.
    state s(&ucs2le_desc, &ucs2le_desc);
    s->comp_table = unicode_comp_hk_tab;
    s->comp_table_len = 4;
    s->comp_direction = 1;
    engine::cursor c{};
    unsigned char out[8] = {};
    c.out = out;
    c.out_left = sizeof out;
    const uint32_t incs[] = {0x41, 0xFFFF0002, 0xFFFF0009};
    output_incs(s.get(), incs, sizeof incs, c);
    EXPECT_EQ(s->_errno, 0);
    EXPECT_EQ(bytes(out, c.out), (bytes{0x41, 0, 0xCA, 0, 0x04, 0x03}));
    // Room for part of the sequence only: nothing of the batch stays.
    c.out = out;
    c.out_left = 5;
    output_incs(s.get(), incs, sizeof incs, c);
    EXPECT_EQ(s->_errno, E2BIG);
    EXPECT_EQ(c.out, out);
    EXPECT_EQ(c.out_left, 5u);
}

// ---------------------------------------------------------------------------
// Any split of the input gives the output of one call.

constexpr uint32_t policies[] = {0, BEHAV_ILLEGAL_DISCARD, BEHAV_ILLEGAL_REPLACE_CHAR, BEHAV_ILLEGAL_REPLACE_HEX};

bytes random_input(std::mt19937 &rng)
{
    static const char16_t pool[] = {0x00CA, 0x00EA, 0x0304, 0x030C, 0x00CA, 0x00EA, 0x0304, 0x030C,
                                    0xFEFF, 0xD800, u'A',   u'-',   0x4E2D, 0x9F98, 0x20AC};
    std::u16string s;
    const size_t n = 1 + rng() % 10;
    for (size_t i = 0; i < n; ++i)
        s += pool[rng() % (sizeof pool / sizeof pool[0])];
    return ucs2(s);
}

// Converts the pieces in order, each with output room `room`, retrying a
// call that ran out of room with more; an illegal unit without a policy is
// skipped by the caller.  Returns all output, flush included.
bytes convert_pieces(uint32_t flags, const std::vector<bytes> &pieces, size_t room)
{
    state s(flags);
    bytes out;
    for (bytes piece : pieces) {
        size_t r = room;
        while (!piece.empty()) {
            const auto o = s.convert(piece, r);
            out = out + o.out;
            piece.erase(piece.begin(), piece.begin() + static_cast<long>(o.consumed));
            if (!o.failed())
                break;
            if (o.err == E2BIG)
                r += 3;
            else
                piece.erase(piece.begin(), piece.begin() + std::min<long>(2, static_cast<long>(piece.size())));
        }
    }
    for (size_t r = room;; r += 3) {
        const auto o = s.flush(r);
        if (!o.failed())
            return out + o.out;
    }
}

TEST(SplitProperty, AnySplitAtEvenBoundariesEqualsOneCall)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
        const bytes in = random_input(rng);
        for (uint32_t flags : policies) {
            const bytes expected = convert_pieces(flags, {in}, 4096);
            ASSERT_EQ(convert_pieces(flags, {in}, 1), expected);
            for (size_t cut = 2; cut < in.size(); cut += 2) {
                const bytes a(in.begin(), in.begin() + static_cast<long>(cut));
                const bytes b(in.begin() + static_cast<long>(cut), in.end());
                ASSERT_EQ(convert_pieces(flags, {a, b}, 4096), expected) << "cut " << cut << " flags " << flags;
                ASSERT_EQ(convert_pieces(flags, {a, b}, 1), expected) << "tight, cut " << cut;
            }
            // Every unit in a call of its own.
            std::vector<bytes> units;
            for (size_t i = 0; i < in.size(); i += 2)
                units.push_back(bytes(in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(i) + 2));
            ASSERT_EQ(convert_pieces(flags, units, 2), expected);
        }
    }
}

} // namespace
