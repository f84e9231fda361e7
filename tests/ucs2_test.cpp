// UCS-2 little endian: reading, writing, the byte-order mark and the
// private data word.
#include <gtest/gtest.h>

#include "encodings/UCS-2.h"
#include "encodings/encoding_common.h"
#include "support.h"

using test::bytes;
using test::state;

namespace {

// What one read must return, leave in _errno and store in inc. An inc of 0x1234 is the value set
// before the call, so it means that nothing was stored.
struct read_case {
    bytes in;
    int ret;
    int err;
    uint32_t inc;
};

TEST(Ucs2Read, UnitsMarksAndIllegalUnits)
{
    // An illegal unit returns its length, 2, together with EILSEQ, so the caller can step over it.
    // An incomplete one returns 0 with EINVAL, as there is nothing to step over yet.
    const read_case cases[] = {
        {{0x41, 0x00}, 2, 0, 0x41},
        {{0x2D, 0x4E}, 2, 0, 0x4E2D},
        {{0xFD, 0xFF}, 2, 0, 0xFFFD},
        {{0xFF, 0xFE}, 2, 0, INC_NO_CHAR},   // byte-order mark: no character
        {{0xFE, 0xFF}, 2, EILSEQ, 0x1234},   // swapped mark reads as U+FFFE
        {{0xFF, 0xFF}, 2, EILSEQ, 0x1234},
        {{0x00, 0xD8}, 2, EILSEQ, 0x1234},
        {{0x3D, 0xD8, 0x00, 0xDE}, 2, EILSEQ, 0x1234}, // a surrogate pair is illegal at its first unit
        {{0xFF, 0xDF}, 2, EILSEQ, 0x1234},
        {{0x41}, 0, EINVAL, 0x1234},
    };
    for (const auto &c : cases) {
        // A fresh state for each case, so an error left in _errno by one cannot show up in the
        // next.
        state s(&ucs2le_desc, &ucs2le_desc);
        uint32_t inc = 0x1234;
        EXPECT_EQ(read_ucs2_char(s.get(), c.in.data(), c.in.size(), &inc), c.ret);
        EXPECT_EQ(s->_errno, c.err);
        EXPECT_EQ(inc, c.inc);
    }
}

TEST(Ucs2Read, ByteOrderStaysLittleEndianAfterSwappedMark)
{
    state s(&ucs2le_desc, &ucs2le_desc);
    const bytes in = {0xFE, 0xFF, 0x00, 0x41};
    uint32_t inc = 0;
    EXPECT_EQ(read_ucs2_char(s.get(), in.data(), 4, &inc), 2);
    EXPECT_EQ(s->_errno, EILSEQ);
    s->_errno = 0;
    EXPECT_EQ(read_ucs2_char(s.get(), in.data() + 2, 2, &inc), 2);
    // 00 41 read low byte first is 0x4100; had the swapped mark changed the order, it would be
    // 0x41.
    EXPECT_EQ(inc, 0x4100u);
}

// The low 12 bits of the word hold the fields and the upper 20 are to be left alone. A second init
// on a filled slot acts as a reset: it keeps the allocation and clears 0xABCDE111 to 0xABCDE000.
TEST(Ucs2Udata, InitAllocatesOnceAndResetClearsOnlyTheFields)
{
    void *slot = nullptr;
    ASSERT_EQ(init_unicode_udata(&slot), 1);
    ASSERT_NE(slot, nullptr);
    auto *u = static_cast<unicode_udata *>(slot);
    EXPECT_EQ(*u & 0xFFFu, 0u);
    *u = 0xABCDE111u;
    void *same = slot;
    ASSERT_EQ(init_unicode_udata(&slot), 1);
    EXPECT_EQ(slot, same);
    EXPECT_EQ(*u, 0xABCDE000u);
    assign_endianness(u);
    // Assigning the byte order sets each of the three low hex digits to 1 and again leaves the
    // upper bits as they were.
    EXPECT_EQ(*u, 0xABCDE111u);
    // The allocation belongs to whoever holds the slot.
    free(slot);
}

TEST(Ucs2Write, WritesLowByteFirstAndNeedsTwoBytes)
{
    state s(&ucs2le_desc, &ucs2le_desc);
    // 0xEE is filler that differs from the bytes written, so an untouched byte can be told apart.
    unsigned char out[2] = {0xEE, 0xEE};
    EXPECT_EQ(output_ucs2_char(s.get(), 0x4E2D, out, 2), 2);
    EXPECT_EQ(out[0], 0x2D);
    EXPECT_EQ(out[1], 0x4E);
    out[0] = 0xEE;
    // With room for one byte, nothing is written, not even the low byte that would fit.
    EXPECT_EQ(output_ucs2_char(s.get(), 0x41, out, 1), 0);
    EXPECT_EQ(s->_errno, E2BIG);
    EXPECT_EQ(out[0], 0xEE);
}

TEST(Ucs2Mapping, ToAndFromUcs4)
{
    uint32_t inc = 0;
    // U+D7FF and U+E000 are the neighbours of the surrogate range on either side. U+FEFF maps like
    // any character here; it is the reader that drops it as a mark.
    const uint32_t ok[] = {0x41, 0xFEFF, 0xFFFD, 0xD7FF, 0xE000};
    for (uint32_t c : ok) {
        EXPECT_EQ(ucs4_to_ucs2_inc(&inc, &c, 4), 4);
        EXPECT_EQ(inc, c);
    }
    // Refused are the two noncharacters, both ends of the surrogate range and anything that does
    // not fit in 16 bits.
    const uint32_t none[] = {0xFFFE, 0xFFFF, 0xD800, 0xDFFF, 0x10000, 0xFFFF0000};
    for (uint32_t c : none)
        EXPECT_EQ(ucs4_to_ucs2_inc(&inc, &c, 4), 0) << std::hex << c;

    uint32_t ucs4 = 0;
    size_t len = 0;
    EXPECT_EQ(ucs2_inc_to_ucs4(&ucs4, &len, 0x4E2D), 4);
    EXPECT_EQ(ucs4, 0x4E2Du);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(ucs2_inc_to_ucs4(&ucs4, &len, 0xFFFF0001), 4); // a pinc passes unchanged
    EXPECT_EQ(ucs4, 0xFFFF0001u);
    // The no-character marker has no UCS-4 value, so it is an error here instead of passing
    // through like the value above.
    EXPECT_EQ(ucs2_inc_to_ucs4(&ucs4, &len, INC_NO_CHAR), -1);
}

TEST(HexDigits, BothCasesAndNothingElse)
{
    // Going past 0xFF shows that the whole value is compared: 0x130 has the low byte of '0' but is
    // no digit.
    for (uint32_t c = 0; c < 0x200; ++c) {
        int expected = -1;
        if (c >= '0' && c <= '9')
            expected = static_cast<int>(c - '0');
        else if (c >= 'A' && c <= 'F')
            expected = static_cast<int>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            expected = static_cast<int>(c - 'a' + 10);
        EXPECT_EQ(ascii_hex_to_int(c), expected) << c;
    }
    EXPECT_EQ(ascii_hex_to_int(0xFFFFFFFFu), -1);
    // The low byte is again that of '0', this time with the top bit set, so neither truncation nor
    // a signed comparison may let it through.
    EXPECT_EQ(ascii_hex_to_int(0x80000030u), -1);
}

TEST(Ucs2Conversion, MarksAreDroppedWherever)
{
    state s(&ucs2le_desc, &ucs2le_desc);
    // Marks at the start, in the middle and at the end are all consumed, yet write nothing and add
    // nothing to the count.
    auto o = s.convert({0xFF, 0xFE, 0x41, 0x00, 0xFF, 0xFE, 0x42, 0x00, 0xFF, 0xFE});
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.out, (bytes{0x41, 0x00, 0x42, 0x00}));
    EXPECT_EQ(o.in_left, 0u);
    // After a reset the order is settled afresh and a mark is still dropped.
    EXPECT_EQ(s.reset(), 0u);
    EXPECT_EQ(*static_cast<unicode_udata *>(s->from_enc_udata) & 0xFFFu, 0u);
    o = s.convert({0xFF, 0xFE, 0x43, 0x00});
    EXPECT_EQ(o.out, (bytes{0x43, 0x00}));
}

} // namespace
