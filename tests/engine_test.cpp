// The conversion call: its three forms, its result and errno, pointer
// movement, all-or-nothing batches and split-independence.
#include <gtest/gtest.h>

#include <random>

#include "encodings/UCS-2.h"
#include "generic_iconv/engine_internal.h"
#include "support.h"

using test::bytes;
using test::state;
using test::ucs2;

namespace {

// Checks a conversion engine through small UCS-2LE inputs, comparing return value, errno, bytes
// written and input left over. Most tests open a state on a pair of descriptors and pass it bytes
// and an output room; two altered descriptors, one doubling its output and one refusing a
// character, provoke partial writes and write errors. A state carries data from call to call, so
// consecutive conversions and flushes on the same state are part of what is tested, and their
// order matters.
constexpr size_t fail = static_cast<size_t>(-1);

// A target that writes every character as two incs (four bytes), to see
// that a character's incs are written together or not at all.
int twice_ucs4_to_inc(uint32_t *inc, const uint32_t *ucs4, size_t len)
{
    // A 0 from the wrapped function is passed on before inc[0] is read, so the copy below uses a
    // value that was set.
    if (ucs4_to_ucs2_inc(inc, ucs4, len) == 0)
        return 0;
    inc[1] = inc[0];
    // Two uint32_t incs take 2 * 4 = 8 bytes.
    return 8;
}

encoding_desc twice_desc()
{
    // Changes a copy, so the shared ucs2le_desc keeps its own function for the other tests.
    encoding_desc d = ucs2le_desc;
    d.ucs4_to_inc = twice_ucs4_to_inc;
    return d;
}
const encoding_desc twice = twice_desc();

// A target that refuses to write 'X' (EILSEQ), as an encoding that cannot
// represent an inc would.
int refusing_output(conv_state *st, uint32_t inc, unsigned char *out, size_t left)
{
    if (inc == 'X') {
        // The error goes into the state before the 0 return; the tests below expect to see this
        // EILSEQ in errno.
        st->_errno = EILSEQ;
        return 0;
    }
    return output_ucs2_char(st, inc, out, left);
}

encoding_desc refusing_desc()
{
    encoding_desc d = ucs2le_desc;
    d.output_char = refusing_output;
    return d;
}
const encoding_desc refusing = refusing_desc();

TEST(ConversionCall, NullStateIsEbadfForEveryForm)
{
    char buf[4];
    char *in = buf, *out = buf;
    size_t il = 2, ol = 4;
    errno = 0;
    EXPECT_EQ(_generic_iconv(nullptr, &in, &il, &out, &ol), fail);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(_generic_iconv(nullptr, nullptr, nullptr, &out, &ol), fail);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(_generic_iconv(nullptr, nullptr, nullptr, nullptr, nullptr), fail);
    EXPECT_EQ(errno, EBADF);
    // The calls failed before touching the caller's pointer and count, so both still hold their
    // initial values.
    EXPECT_EQ(in, buf);
    EXPECT_EQ(il, 2u);
}

struct call_case {
    const char *name;
    bytes in;
    size_t room;
    size_t ret;
    int err;
    bytes out;
    size_t in_left;
};

TEST(ConversionCall, ResultErrnoAndPointers)
{
    // In "character does not fit", A takes 2 of the 3 bytes of room and B needs 2, so B's 2 bytes
    // stay unread. In "lone surrogate", 00 D8 reads as 0xD800, and the 4 bytes left are that unit
    // and B.
    const call_case cases[] = {
        {"input count 0", {}, 8, 0, 0, {}, 0},
        {"output count 0", ucs2(u"A"), 0, fail, E2BIG, {}, 2},
        {"all converted", ucs2(u"AB"), 8, 0, 0, {0x41, 0, 0x42, 0}, 0},
        {"exactly full, only a mark left", {0x41, 0, 0xFF, 0xFE}, 2, fail, E2BIG, {0x41, 0}, 2},
        {"character does not fit", ucs2(u"AB"), 3, fail, E2BIG, {0x41, 0}, 2},
        {"lone surrogate", {0x41, 0, 0x00, 0xD8, 0x42, 0}, 8, fail, EILSEQ, {0x41, 0}, 4},
        {"odd final byte", {0x41, 0, 0x42}, 8, fail, EINVAL, {0x41, 0}, 1},
        {"NUL outside string mode", {0x41, 0, 0, 0, 0x42, 0}, 8, 0, 0, {0x41, 0, 0, 0, 0x42, 0}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new state for each case keeps one case's leftovers out of the next.
        state s(&ucs2le_desc, &ucs2le_desc);
        const auto o = s.convert(c.in, c.room);
        EXPECT_EQ(o.ret, c.ret);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.in_left, c.in_left);
    }
}

TEST(ConversionCall, SuccessClearsErrno)
{
    state s(&ucs2le_desc, &ucs2le_desc);
    bytes in = ucs2(u"A");
    bytes out(4);
    char *ip = reinterpret_cast<char *>(in.data());
    char *op = reinterpret_cast<char *>(out.data());
    size_t il = in.size(), ol = out.size();
    // Starts from a stale error, so the 0 expected below must come from the call itself.
    errno = EILSEQ;
    EXPECT_EQ(_generic_iconv(s.get(), &ip, &il, &op, &ol), 0u);
    EXPECT_EQ(errno, 0);
}

TEST(ConversionCall, MarkLeftAfterExactlyFullIsConsumedByTheNextCall)
{
    state s(&ucs2le_desc, &ucs2le_desc);
    EXPECT_EQ(s.convert({0x41, 0, 0xFF, 0xFE}, 2).err, E2BIG);
    // Passes again the two bytes the first call left unread, on the same state.
    const auto o = s.convert({0xFF, 0xFE}, 2);
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.in_left, 0u);
    EXPECT_TRUE(o.out.empty());
}

TEST(Batches, CharacterOfTwoIncsIsWrittenWholeOrNotAtAll)
{
    state s(&ucs2le_desc, &twice);
    // A takes 4 of the 7 bytes. The 3 left could hold one of B's two incs, yet none is written and
    // B stays unread.
    auto o = s.convert(ucs2(u"AB"), 7);
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_EQ(o.out, (bytes{0x41, 0, 0x41, 0}));
    EXPECT_EQ(o.in_left, 2u);
    o = s.convert(ucs2(u"B"), 3);
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_TRUE(o.out.empty());
    o = s.convert(ucs2(u"B"), 4);
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.out, (bytes{0x42, 0, 0x42, 0}));
}

TEST(Batches, HexReplacementIsWrittenWholeOrNotAtAll)
{
    // "IL--00IL--D8" as UCS-2: 24 bytes.
    state s(&ucs2le_desc, &ucs2le_desc, BEHAV_ILLEGAL_REPLACE_HEX);
    // Each of the two input bytes becomes six characters, or 12 bytes, so 23 is one byte short and
    // even the first half must not appear.
    auto o = s.convert({0x00, 0xD8}, 23);
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_TRUE(o.out.empty());
    EXPECT_EQ(o.in_left, 2u);
    o = s.convert({0x00, 0xD8}, 24);
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.out, ucs2(u"IL--00IL--D8"));
}

TEST(Batches, WriteThatFailsWithoutE2bigEndsTheCallAtTheCharacter)
{
    state s(&ucs2le_desc, &refusing);
    // A is already written when X is refused, so the 4 bytes left are X and B.
    const auto o = s.convert(ucs2(u"AXB"));
    EXPECT_EQ(o.ret, fail);
    EXPECT_EQ(o.err, EILSEQ);
    EXPECT_EQ(o.out, ucs2(u"A"));
    EXPECT_EQ(o.in_left, 4u);
}

TEST(Flush, HeldCharactersThatCannotBeWrittenStayHeld)
{
    // X begins this entry, so a lone X is held in case Y follows: the first call succeeds with
    // comp_buf_len at 1, and the refusal shows up only in the flush.
    static const comp_entry table[] = {{{'X', 'Y', 0, 0}, 2, 0xFFFF0000}};
    state s(&ucs2le_desc, &refusing);
    s->comp_table = table;
    s->comp_table_len = 1;
    auto o = s.convert(ucs2(u"X"));
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(s->comp_buf_len, 1u);
    o = s.flush();
    EXPECT_EQ(o.ret, fail);
    EXPECT_EQ(o.err, EILSEQ);
    EXPECT_EQ(s->comp_buf_len, 1u);
}

TEST(Flush, FreshStateWritesNothingAndResetsPrivateData)
{
    state s(&ucs2le_desc, &ucs2le_desc);
    s.convert(ucs2(u"A"));
    // Proves that reading A changed the private data; without this, the zero after the flush would
    // show nothing.
    EXPECT_NE(*static_cast<uint32_t *>(s->from_enc_udata) & 0xFFF, 0u);
    const auto o = s.flush();
    EXPECT_EQ(o.ret, 0u);
    EXPECT_TRUE(o.out.empty());
    EXPECT_EQ(*static_cast<uint32_t *>(s->from_enc_udata) & 0xFFF, 0u);
}

TEST(SameDescriptor, IncsAreWrittenAsRead)
{
    state s(&ucs2le_desc, &ucs2le_desc);
    const bytes in = ucs2(u"\u4E2D\uFFFD\u00CA\u0304");
    EXPECT_EQ(s.convert(in).out, in);
}

// Random UCS-2 text of ASCII, CJK, marks, NUL and the odd illegal unit.
bytes random_text(std::mt19937 &rng, size_t units)
{
    // The pool has no low surrogate, so 0xD800 can never become half of a valid pair.
    static const char16_t pool[] = {u'A', u'z', u'0', u'-', 0x4E2D, 0x9F98, 0xFEFF, 0x0000,
                                    0x00CA, 0x0304, 0x20AC, 0xFFFD, 0xD800};
    std::u16string s;
    for (size_t i = 0; i < units; ++i)
        s += pool[rng() % (sizeof pool / sizeof pool[0])];
    return ucs2(s);
}

// Converts `in` in pieces cut at `cuts`, continuing after each piece the way a
// caller does: a failed call is retried from where it stopped after the
// illegal unit is skipped.  Returns everything written.
bytes convert_in_pieces(const state &s, const bytes &in, const std::vector<size_t> &cuts)
{
    // Cuts must be ascending even offsets within the input; its end is added as the last one, so
    // an empty list means one piece.
    bytes out;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(in.size());
    for (size_t end : ends) {
        bytes piece(in.begin() + static_cast<long>(from), in.begin() + static_cast<long>(end));
        while (!piece.empty()) {
            const auto o = s.convert(piece);
            out = out + o.out;
            piece.erase(piece.begin(), piece.begin() + static_cast<long>(o.consumed));
            if (!o.failed())
                break;
            // Relies on a failure stopping at a whole two-byte unit, which even cuts ensure.
            piece.erase(piece.begin(), piece.begin() + 2); // skip the illegal unit
        }
        from = end;
    }
    // The flush brings out characters still held, so a split cannot differ merely by what remains
    // in the state.
    return out + s.flush().out;
}

TEST(SplitProperty, OneCallEqualsTwoCallsAtEveryEvenBoundary)
{
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 rng(2024);
    for (int round = 0; round < 300; ++round) {
        const bytes in = random_text(rng, 1 + rng() % 12);
        state whole(&ucs2le_desc, &ucs2le_desc, BEHAV_ILLEGAL_DISCARD);
        const bytes expected = convert_in_pieces(whole, in, {});
        // Three units are 6 bytes, cut at 2 and then at 4; a single unit has no inner boundary and
        // is not split.
        for (size_t cut = 2; cut < in.size(); cut += 2) {
            state split(&ucs2le_desc, &ucs2le_desc, BEHAV_ILLEGAL_DISCARD);
            ASSERT_EQ(convert_in_pieces(split, in, {cut}), expected) << "cut at " << cut;
        }
    }
}

} // namespace
