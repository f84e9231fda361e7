// Illegal and non-identical characters under every policy: what is written
// in their place, what the call returns, and how far the input moves.
#include <gtest/gtest.h>

#include "support.h"

using test::ascii;
using test::bytes;
using test::state;
using test::ucs2;

namespace {

// The error result of iconv calls, (size_t)-1. It says only that the call stopped; errno tells
// why: EILSEQ, EINVAL or E2BIG.
constexpr size_t fail = static_cast<size_t>(-1);

// One call on a fresh state. ret counts characters without counterpart, whether replaced or
// discarded; illegal input that a policy absorbs adds nothing. in_left is in bytes and includes
// the character that stopped the call.
struct policy_case {
    const char *name;
    uint32_t flags;
    bytes in;
    bytes out;
    size_t ret;
    int err;
    size_t in_left;
};

TEST(Policies, NonIdenticalAndIllegal)
{
    const bytes euro = {0xAC, 0x20};
    const bytes surrogate = {0x00, 0xD8};
    // Where several policy bits are set, the rows pin the order: discard, then hex, then fail for
    // characters without counterpart; discard, then ?, then hex for illegal input. Example for
    // in_left: A, euro, B is 6 bytes; under fail only A is consumed, so 4 remain.
    const policy_case cases[] = {
        {"no counterpart: ?", 0, euro, ascii("?"), 1, 0, 0},
        {"no counterpart: hex", BEHAV_NON_ID_REPLACE_HEX, euro, ascii("NI--ACNI--20"), 1, 0, 0},
        {"no counterpart: discard", BEHAV_NON_ID_DISCARD, euro, {}, 1, 0, 0},
        {"discard wins over hex", BEHAV_NON_ID_DISCARD | BEHAV_NON_ID_REPLACE_HEX, euro, {}, 1, 0, 0},
        {"hex wins over transliteration", BEHAV_NON_ID_REPLACE_HEX | BEHAV_NON_ID_TRANSLITERATE, euro,
         ascii("NI--ACNI--20"), 1, 0, 0},
        {"two without counterpart count 2", 0, ucs2(u"\u20ACA\u0080"), ascii("?A?"), 2, 0, 0},
        {"illegal: fail", 0, ucs2(u"A") + surrogate, ascii("A"), fail, EILSEQ, 2},
        {"illegal: hex", BEHAV_ILLEGAL_REPLACE_HEX, surrogate, ascii("IL--00IL--D8"), 0, 0, 0},
        {"illegal: ?", BEHAV_ILLEGAL_REPLACE_CHAR, surrogate, ascii("?"), 0, 0, 0},
        {"illegal: discard", BEHAV_ILLEGAL_DISCARD, surrogate + ucs2(u"B"), ascii("B"), 0, 0, 0},
        {"? wins over hex", BEHAV_ILLEGAL_REPLACE_CHAR | BEHAV_ILLEGAL_REPLACE_HEX, surrogate, ascii("?"), 0, 0, 0},
        {"discard wins over ?", BEHAV_ILLEGAL_DISCARD | BEHAV_ILLEGAL_REPLACE_CHAR, surrogate, {}, 0, 0, 0},
        {"illegal policies leave non-identical alone", BEHAV_ILLEGAL_DISCARD, euro, ascii("?"), 1, 0, 0},
        {"odd final byte outside string mode, any policy", BEHAV_ILLEGAL_DISCARD | BEHAV_ILLEGAL_REPLACE_CHAR,
         ucs2(u"A") + bytes{0x41}, ascii("A"), fail, EINVAL, 1},
        {"swapped mark is illegal", BEHAV_ILLEGAL_REPLACE_HEX, {0xFE, 0xFF}, ascii("IL--FEIL--FF"), 0, 0, 0},
        {"unknown flag bits change nothing", 0x80000070u, euro + ucs2(u"\u4E00"), {0x3F, 0xA4, 0x40}, 1, 0, 0},
        {"no counterpart: fail", BEHAV_NON_ID_FAIL, ucs2(u"A") + euro + ucs2(u"B"), ascii("A"), fail, EILSEQ, 4},
        {"discard wins over fail", BEHAV_NON_ID_DISCARD | BEHAV_NON_ID_FAIL, euro, {}, 1, 0, 0},
        {"hex wins over fail", BEHAV_NON_ID_REPLACE_HEX | BEHAV_NON_ID_FAIL, euro, ascii("NI--ACNI--20"), 1, 0, 0},
        {"fail leaves illegal input to its own policies", BEHAV_NON_ID_FAIL | BEHAV_ILLEGAL_REPLACE_CHAR,
         surrogate + ucs2(u"A"), ascii("?A"), 0, 0, 0},
        {"all ones still discards", 0xFFFFFFFFu, euro + surrogate + ucs2(u"A"), ascii("A"), 1, 0, 0},
        {"a held letter goes out before the failing character", BEHAV_NON_ID_FAIL, ucs2(u"\u00CA") + euro,
         {0x88, 0x66}, fail, EILSEQ, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new state for each row, because a letter held for composition would otherwise leak
        // into the next row's output. There is no flush, so the expected bytes are those the call
        // itself wrote.
        state s(c.flags);
        const auto o = s.convert(c.in);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.ret, c.ret);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.in_left, c.in_left);
    }
}

TEST(Policies, HexTextNeedsRoomForAllOfIt)
{
    state s(BEHAV_NON_ID_REPLACE_HEX);
    // Each input byte becomes six characters, NI-- and two digits, so the euro's two bytes need
    // 12. With 11 the first half would fit, yet nothing may be written or consumed, which lets the
    // caller retry the same input.
    auto o = s.convert({0xAC, 0x20}, 11);
    EXPECT_EQ(o.ret, fail);
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_TRUE(o.out.empty());
    EXPECT_EQ(o.in_left, 2u);
    o = s.convert({0xAC, 0x20}, 12);
    EXPECT_EQ(o.ret, 1u);
    EXPECT_EQ(o.out, ascii("NI--ACNI--20"));
}

TEST(Policies, FailWithTightRoomAndAcrossCalls)
{
    state s(BEHAV_NON_ID_FAIL);
    const bytes in = ucs2(u"\u4E00\u20AC");
    // U+4E00 takes two output bytes, so with room for one neither character is consumed.
    auto o = s.convert(in, 1);
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_EQ(o.in_left, 4u);
    o = s.convert(in, 2);
    EXPECT_EQ(o.err, E2BIG) << "the output is full before the character";
    EXPECT_EQ(o.in_left, 2u);
    // One spare byte is enough to reach the euro, which then decides the error. The first
    // character stays converted and only the euro's two bytes are left.
    o = s.convert(in, 3);
    EXPECT_EQ(o.ret, fail);
    EXPECT_EQ(o.err, EILSEQ) << "the call ends at the character, not for want of room";
    EXPECT_EQ(o.out, (bytes{0xA4, 0x40}));
    EXPECT_EQ(o.in_left, 2u);

    // A letter held from the call before, then a character without
    // counterpart: the letter goes out, the call stops at the character.
    EXPECT_TRUE(s.convert(ucs2(u"\u00EA")).out.empty());
    o = s.convert(ucs2(u"\u20AC"));
    EXPECT_EQ(o.err, EILSEQ);
    EXPECT_EQ(o.out, (bytes{0x88, 0xA7}));
    EXPECT_EQ(o.in_left, 2u);
    // The letter has left the buffer although the call failed, so a later flush cannot write it a
    // second time.
    EXPECT_EQ(s->comp_buf_len, 0u);
}

TEST(Policies, ControlRequestsTreatTheFailBitLikeTheOthers)
{
    state s;
    int arg = BEHAV_NON_ID_FAIL;
    EXPECT_EQ(_icv_iconvctl(s.get(), CTL_SET_BEHAVIOR, &arg), 0);
    EXPECT_EQ(s.convert({0xAC, 0x20}).err, EILSEQ);
    arg = 1;
    // Setting discard to 1 adds both discard bits and keeps the fail bit set before it, as the
    // value read back next shows.
    EXPECT_EQ(_icv_iconvctl(s.get(), CTL_SET_DISCARD, &arg), 0);
    EXPECT_EQ(_icv_iconvctl(s.get(), CTL_GET_BEHAVIOR, &arg), 0);
    EXPECT_EQ(static_cast<uint32_t>(arg), BEHAV_NON_ID_FAIL | BEHAV_ILLEGAL_DISCARD | BEHAV_NON_ID_DISCARD);
    const auto o = s.convert({0xAC, 0x20});
    EXPECT_EQ(o.ret, 1u) << "discard wins";
    EXPECT_TRUE(o.out.empty());
}

TEST(Policies, TransliterationWithoutLibraryIsQuestionMark)
{
    state s(BEHAV_NON_ID_TRANSLITERATE);
    // Whether a library is found depends on the machine, and with one the euro's output could
    // differ.
    if (s->transliterate_fn != nullptr)
        GTEST_SKIP() << "a transliteration library is installed";
    const auto o = s.convert({0xAC, 0x20});
    EXPECT_EQ(o.out, ascii("?"));
    EXPECT_EQ(o.ret, 1u);
}

TEST(StringMode, OddFinalByte)
{
    const bytes in = ucs2(u"AB") + bytes{0x43};
    bytes out(16);
    size_t il = in.size(), ol = out.size();
    // These calls bypass the helper that clears errno, so it is cleared here.
    errno = 0;
    EXPECT_EQ(_icv_iconvstr(reinterpret_cast<const char *>(in.data()), &il, reinterpret_cast<char *>(out.data()),
                            &ol, 0),
              fail);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(il, 1u);
    EXPECT_EQ(bytes(out.begin(), out.begin() + static_cast<long>(16 - ol)), ascii("AB"));

    // Both counts are updated by the call and must be restored before the second one.
    il = in.size();
    ol = out.size();
    // In string mode no later call can complete the odd byte, so the illegal policy applies and
    // writes ?. The result is 0, since illegal input is not counted. The table above shows EINVAL
    // for such a byte outside string mode.
    EXPECT_EQ(_icv_iconvstr(reinterpret_cast<const char *>(in.data()), &il, reinterpret_cast<char *>(out.data()),
                            &ol, BEHAV_ILLEGAL_REPLACE_CHAR),
              0u);
    EXPECT_EQ(il, 0u);
    EXPECT_EQ(bytes(out.begin(), out.begin() + static_cast<long>(16 - ol)), ascii("AB?"));
}

} // namespace
