// Big5-HKSCS:2008: the mapping tables, their search and index, the
// encoding's operations, and the whole table against the C library's
// converter.
#include <gtest/gtest.h>

#include <iconv.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UCS-2.h"
#include "encodings/encoding_common.h"
#include "encodings/unicode_comp_hk.h"
#include "support.h"

using test::bytes;
using test::state;
using test::ucs2;

namespace {

// Checks the step from code points to Big5 codes by several routes that must agree: a search of
// the sorted table, the index, the bytes kept for each 16-bit unit, and the converter's own
// function. Two helpers reduce a route to one number, with 0 for no code, so that results compare
// directly. Later tests call the read and write functions on a fresh state and then convert whole
// inputs. The last ones rebuild the expected rows from the C library's converter and a reference
// charmap, and skip when these are absent. Row numbers and counts are pinned, so a table edit must
// change them too.
constexpr size_t rows = sizeof unicode_big5hk2008_tab / sizeof unicode_big5hk2008_tab[0];

// What the module converts a code point to: 0 for nothing.
uint32_t module_code(uint32_t cp)
{
    uint32_t inc = 0;
    // Success is a return of 4, the size of one inc. U+0000 converts to inc 0, so a caller of this
    // helper cannot tell it from a code point without a code.
    return ucs4_to_big5hk2008_inc(&inc, &cp, 4) == 4 ? inc : 0;
}

uint32_t searched_code(uint32_t cp)
{
    // A key with several rows yields whichever row the search meets first, not the lowest: U+FFFD
    // fills rows 16750 to 16756, and the search ends on 16756, value 0xA15A.
    const int row = pair_tab_search(unicode_big5hk2008_tab, cp);
    return row < 0 ? 0 : unicode_big5hk2008_tab[row].value;
}

TEST(MappingTable, ShapeAndTellingRows)
{
    ASSERT_EQ(rows, 18470u);
    size_t bmp = 0, plane2 = 0;
    std::set<uint32_t> values;
    for (size_t i = 0; i < rows; ++i) {
        const auto &r = unicode_big5hk2008_tab[i];
        if (i > 0) {
            // Equal neighbours are allowed because some keys repeat; a key smaller than the one
            // before it would break the search.
            ASSERT_LE(unicode_big5hk2008_tab[i - 1].key, r.key) << i;
        }
        bmp += r.key < 0x10000;
        plane2 += r.key >= 0x20000 && r.key < 0x30000;
        ASSERT_TRUE(big5hk::is_lead(r.value >> 8) && big5hk::is_trail(r.value & 0xFF)) << i;
        ASSERT_GE(r.value, 0x8740u);
        values.insert(r.value);
    }
    // 16757 + 1713 = 18470, so no row has a key outside these two ranges.
    EXPECT_EQ(bmp, 16757u);
    EXPECT_EQ(plane2, 1713u);
    // Keys repeat but values do not: each code stands in exactly one row.
    EXPECT_EQ(values.size(), rows);

    const code_pair first[] = {{0xA2, 0xA246}, {0xA3, 0xA247}, {0xA5, 0xA244}, {0xA7, 0xA1B1}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(unicode_big5hk2008_tab[i].key, first[i].key);
        EXPECT_EQ(unicode_big5hk2008_tab[i].value, first[i].value);
    }
    EXPECT_EQ(unicode_big5hk2008_tab[1246].key, 0x4E00u);
    EXPECT_EQ(unicode_big5hk2008_tab[1246].value, 0xA440u);
    EXPECT_EQ(unicode_big5hk2008_tab[18469].key, 0x2F9D4u);
    EXPECT_EQ(unicode_big5hk2008_tab[18469].value, 0x8FF0u);
}

TEST(MappingTable, RepeatedKeysInTheirRowOrder)
{
    // The map's key is the row number. Swapping two rows of equal key keeps the table sorted but
    // changes the output: U+2550 gives 0xF9F9 because the search ends on row 287, not on 288 with
    // 0xA2A4.
    const std::map<size_t, code_pair> expected = {
        {287, {0x2550, 0xF9F9}}, {288, {0x2550, 0xA2A4}}, {302, {0x255E, 0xA2A5}}, {303, {0x255E, 0xF9E9}},
        {306, {0x2561, 0xF9EB}}, {307, {0x2561, 0xA2A7}}, {316, {0x256A, 0xA2A6}}, {317, {0x256A, 0xF9EA}},
        {320, {0x256D, 0xF9FA}}, {321, {0x256D, 0xA27E}}, {322, {0x256E, 0xA2A1}}, {323, {0x256E, 0xF9FB}},
        {324, {0x256F, 0xF9FD}}, {325, {0x256F, 0xA2A3}}, {326, {0x2570, 0xF9FC}}, {327, {0x2570, 0xA2A2}},
        {16750, {0xFFFD, 0xA1C5}}, {16751, {0xFFFD, 0xA1C3}}, {16752, {0xFFFD, 0xA2CC}},
        {16753, {0xFFFD, 0xA2CE}}, {16754, {0xFFFD, 0xA1FE}}, {16755, {0xFFFD, 0xA240}},
        {16756, {0xFFFD, 0xA15A}},
    };
    for (const auto &[row, pair] : expected) {
        EXPECT_EQ(unicode_big5hk2008_tab[row].key, pair.key) << row;
        EXPECT_EQ(unicode_big5hk2008_tab[row].value, pair.value) << row;
    }
    size_t repeated = 0;
    for (size_t i = 1; i < rows; ++i)
        repeated += unicode_big5hk2008_tab[i].key == unicode_big5hk2008_tab[i - 1].key;
    // Eight keys with two rows add one repeat each, and the seven U+FFFD rows add six, 14 in all.
    // A further repeated key would fail here.
    EXPECT_EQ(repeated, 8u + 6u);
}

struct lookup_case {
    uint32_t cp;
    uint32_t code;
};

TEST(MappingTable, SearchResults)
{
    // The first and last keys, gaps between keys, and repeated keys. The row found for a repeated
    // key follows from the search's path: U+255E takes the first of its two rows (302), U+2561 the
    // second (307). A change of table size or probing can therefore change these codes.
    const lookup_case cases[] = {
        {0x00A2, 0xA246}, {0x2F9D4, 0x8FF0}, {0x00A1, 0}, {0x20000, 0}, {0xFFFF, 0}, {0x10000, 0},
        {0xFFFD, 0xA15A}, {0x02CD, 0}, {0xFFE3, 0}, {0x2574, 0}, {0xFF0F, 0xA241}, {0xFF3C, 0xA242},
        {0x5341, 0xA451}, {0x5345, 0xA4CA}, {0x2550, 0xF9F9}, {0x255E, 0xA2A5}, {0x2561, 0xA2A7},
        {0x256A, 0xA2A6}, {0x256D, 0xF9FA}, {0x256E, 0xF9FB}, {0x256F, 0xA2A3}, {0x2570, 0xA2A2},
        {0xF344, 0x88A3}, {0xF325, 0x8862}, {0xF327, 0x8864}, {0xF346, 0x88A5}, {0x43F0, 0x8740},
        {0x9FCB, 0x87DF}, {0x27267, 0x8745}, {0x4E00, 0xA440}, {0x00CA, 0x8866}, {0x00EA, 0x88A7},
        {0x20021, 0x9C71},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(searched_code(c.cp), c.code) << std::hex << c.cp;
        EXPECT_EQ(module_code(c.cp), c.code) << std::hex << c.cp;
    }
    // Separate tables hold the two directions between pincs and codes, so 0xFFFF0002 and 0x8862
    // are looked up both ways.
    EXPECT_EQ(pinc_hkscs2008_tab[pair_tab_search(pinc_hkscs2008_tab, 0xFFFF0002)].value, 0x8862u);
    EXPECT_EQ(hkscs2008_pinc_tab[pair_tab_search(hkscs2008_pinc_tab, 0x8862)].value, 0xFFFF0002u);
    EXPECT_EQ(hkscs2008_pinc_tab[pair_tab_search(hkscs2008_pinc_tab, 0x88A5)].value, 0xFFFF0001u);
    // A miss is -1, since 0 is a valid row. This table has no row for 0xA440, although the encode
    // table maps U+4E00 to that code.
    EXPECT_EQ(pair_tab_search(big5hk2008_unicode_tab, 0xA440), -1);
    EXPECT_EQ(pair_tab_search(pinc_hkscs2008_tab, 0xFFFF0004), -1);
}

TEST(MappingTable, IndexEqualsTheSearchForEveryKey)
{
    // The loop starts above ASCII, which has no rows: the first key is 0xA2. It also passes
    // through surrogates and planes without keys, where the index must give 0 just as the search
    // misses.
    for (uint32_t cp = 0x80; cp <= 0x10FFFF; ++cp)
        ASSERT_EQ(big5hk::code_of(cp), searched_code(cp)) << std::hex << cp;
    // The range runs past 0xFFFF0003 on purpose, so that pincs without a code are compared as
    // well.
    for (uint32_t pinc = 0xFFFF0000; pinc <= 0xFFFF0010; ++pinc) {
        const int row = pair_tab_search(pinc_hkscs2008_tab, pinc);
        ASSERT_EQ(big5hk::code_of_pinc(pinc), row < 0 ? 0 : pinc_hkscs2008_tab[row].value);
    }
}

// The run loop's table of bytes for every 16-bit unit: the search's code in
// memory order, ASCII as itself, and the markers where the loop must not
// write from it (every composition starter among them).
TEST(MappingTable, UnitBytesAreTheSearchForEveryUnit)
{
    // A starter may not be written on sight: U+00CA alone is 0x8866, but with U+0304 after it the
    // pair becomes 0x8862.
    std::set<uint32_t> starters;
    for (const comp_entry &row : unicode_comp_hk_tab)
        starters.insert(row.seq[0]);
    for (uint32_t u = 0; u < 0x10000; ++u) {
        const unsigned char *e = big5hk::unit_bytes.of[u];
        // The search finds no code for these three, yet they must carry the slow marker and not
        // the one for "no code".
        const bool placeholder = u == 0x02CD || u == 0x2574 || u == 0xFFE3;
        const bool slow =
            u == 0 || starters.count(u) || (u >= 0xD800 && u <= 0xDFFF) || u == 0xFEFF || u >= 0xFFFE || placeholder;
        // The shift puts an ASCII byte first in memory: 0x41 becomes 0x4100 and so the bytes 41
        // 00, while U+4E00 gives A4 40.
        const uint32_t code = u < 0x80 ? u << 8 : searched_code(u);
        // 0xFF is no lead byte, so both markers stay distinct from every real code; the second
        // byte tells "leave the loop" (FF) from "no code" (00).
        const bytes expected = slow        ? bytes{0xFF, 0xFF}
                               : code == 0 ? bytes{0xFF, 0x00}
                                           : bytes{static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
        ASSERT_EQ(bytes(e, e + 2), expected) << std::hex << u;
    }
}

TEST(MappingTable, MaxFifteenProbes)
{
    // The search depth over 18470 rows is at most ceil(log2(18471)) = 15.
    size_t depth = 0;
    // Counts halvings down to zero: 18470 lies between 2^14 and 2^15, which makes 15. The limit
    // would be passed at 32768 rows.
    for (size_t n = rows; n > 0; n /= 2)
        ++depth;
    EXPECT_LE(depth, 15u);
}

TEST(Big5Mapping, Ucs4ToInc)
{
    const lookup_case cases[] = {{0x41, 0x41}, {0x00, 0x00}, {0x7F, 0x7F}, {0x4E00, 0xA440},
                                 {0x80, 0},    {0xA1, 0},    {0x10000, 0}, {0x20021, 0x9C71}};
    for (const auto &c : cases)
        EXPECT_EQ(module_code(c.cp), c.code) << std::hex << c.cp;
    uint32_t inc = 0;
    const uint32_t pinc = 0xFFFF0000;
    // The mapping hands a pinc on unchanged; turning it into bytes is left to the write function.
    EXPECT_EQ(ucs4_to_big5hk2008_inc(&inc, &pinc, 4), 4);
    EXPECT_EQ(inc, pinc);
}

TEST(Big5Write, BytesPincsAndRoom)
{
    state s;
    unsigned char out[4] = {};
    EXPECT_EQ(output_big5hk2008_char(s.get(), 0x41, out, 1), 1);
    EXPECT_EQ(out[0], 0x41);
    // Inc 0 is the character NUL, written as one byte. Only a return of 0 means that nothing was
    // written, with the reason in _errno.
    EXPECT_EQ(output_big5hk2008_char(s.get(), 0, out, 1), 1);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(output_big5hk2008_char(s.get(), 0xA440, out, 2), 2);
    EXPECT_EQ(out[0], 0xA4);
    EXPECT_EQ(out[1], 0x40);
    // The write looks up the pinc's code, 0x88A3, so it needs two bytes of room like any other
    // code.
    EXPECT_EQ(output_big5hk2008_char(s.get(), 0xFFFF0000, out, 2), 2);
    EXPECT_EQ(out[0], 0x88);
    EXPECT_EQ(out[1], 0xA3);
    out[0] = 0xEE;
    // The 0xEE set before shows that a write without enough room leaves no lone lead byte behind.
    EXPECT_EQ(output_big5hk2008_char(s.get(), 0xA440, out, 1), 0);
    EXPECT_EQ(s->_errno, E2BIG);
    EXPECT_EQ(out[0], 0xEE);
    // A pinc that stands for no code is refused, not written.
    s->_errno = 0;
    // Four bytes of room rule out E2BIG, so the refusal can only come from the pinc itself.
    EXPECT_EQ(output_big5hk2008_char(s.get(), 0xFFFF0004, out, 4), 0);
    EXPECT_EQ(s->_errno, EILSEQ);
    EXPECT_EQ(out[0], 0xEE);
}

// Expected result of one read. ret is the number of bytes covered, also for an illegal sequence,
// and 0 when more input is needed. An inc of 0x1234 is the loop's starting value, meaning that
// nothing was stored.
struct read_case {
    bytes in;
    int ret;
    int err;
    uint32_t inc;
};

TEST(Big5Read, CharactersPincsAndBadBytes)
{
    // After the lead byte 0xA4, a bad second byte below 0x80 leaves an illegal length of 1, so
    // that byte is read again; one from 0x80 up is covered too, length 2. The codes of letter and
    // mark pairs come out as pincs, while the plain letter 0x8866 stays a code.
    const read_case cases[] = {
        {{0x41}, 1, 0, 0x41},
        {{0xA4, 0x40}, 2, 0, 0xA440},
        {{0x88, 0x62}, 2, 0, 0xFFFF0002},
        {{0x88, 0x64}, 2, 0, 0xFFFF0003},
        {{0x88, 0xA3}, 2, 0, 0xFFFF0000},
        {{0x88, 0xA5}, 2, 0, 0xFFFF0001},
        {{0x88, 0x66}, 2, 0, 0x8866},
        {{0xA4}, 0, EINVAL, 0x1234},
        {{0x80, 0x41}, 1, EILSEQ, 0x1234},
        {{0xFF}, 1, EILSEQ, 0x1234},
        {{0xA4, 0x20}, 1, EILSEQ, 0x1234}, // the ASCII byte is read next, as itself
        {{0xA4, 0x7F}, 1, EILSEQ, 0x1234},
        {{0xA4, 0x00}, 1, EILSEQ, 0x1234},
        {{0xA4, 0x3F}, 1, EILSEQ, 0x1234},
        {{0xA4, 0x80}, 2, EILSEQ, 0x1234},
        {{0xA4, 0xA0}, 2, EILSEQ, 0x1234},
        {{0xA4, 0xFF}, 2, EILSEQ, 0x1234},
    };
    for (const auto &c : cases) {
        state s;
        uint32_t inc = 0x1234;
        EXPECT_EQ(read_big5hk2008_char(s.get(), c.in.data(), c.in.size(), &inc), c.ret);
        EXPECT_EQ(s->_errno, c.err);
        EXPECT_EQ(inc, c.inc);
    }
}

TEST(Big5Mapping, IncToUcs4)
{
    uint32_t ucs4 = 0;
    size_t len = 0;
    EXPECT_EQ(big5hk2008_inc_to_ucs4(&ucs4, &len, 0x41), 4);
    EXPECT_EQ(ucs4, 0x41u);
    EXPECT_EQ(big5hk2008_inc_to_ucs4(&ucs4, &len, 0xFFFF0003), 4);
    EXPECT_EQ(ucs4, 0xFFFF0003u);
    EXPECT_EQ(big5hk2008_inc_to_ucs4(&ucs4, &len, 0xA440), 0);
}

TEST(Big5Conversion, TracedRequestWithoutComposition)
{
    // The byte-order mark FF FE yields nothing, U+0041 gives 41, U+4E2D gives A4 A4, and U+20AC
    // has no counterpart, so it becomes 3F and makes the return value 1.
    const bytes in = {0xFF, 0xFE, 0x41, 0x00, 0x2D, 0x4E, 0xAC, 0x20};
    test::outcome o;
    EXPECT_EQ(test::convert_all(in, 0, &o), (bytes{0x41, 0xA4, 0xA4, 0x3F}));
    EXPECT_EQ(o.ret, 1u);
    EXPECT_EQ(o.in_left, 0u);
}

TEST(Big5Conversion, TwoByteCharacterWithOneByteOfRoom)
{
    state s;
    // "A" takes one of the two bytes, leaving too little for A4 40. The call fails but keeps what
    // it wrote, and the two unread bytes are the ones to pass again.
    auto o = s.convert(ucs2(u"A\u4E00"), 2);
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_EQ(o.out, bytes{0x41});
    EXPECT_EQ(o.in_left, 2u);
    o = s.convert(ucs2(u"\u4E00"), 2);
    EXPECT_EQ(o.out, (bytes{0xA4, 0x40}));
}

// ---------------------------------------------------------------------------
// Against the C library's converter, used as a black box.

class Oracle : public ::testing::Test {
protected:
    void SetUp() override
    {
        dec_ = iconv_open("UCS-4BE", "BIG5-HKSCS");
        enc_ = iconv_open("BIG5-HKSCS", "UCS-4BE");
        if (dec_ == reinterpret_cast<iconv_t>(-1) || enc_ == reinterpret_cast<iconv_t>(-1))
            GTEST_SKIP() << "the C library has no BIG5-HKSCS converter to compare with";
    }
    void TearDown() override
    {
        // TearDown also runs after a skip in SetUp, when perhaps only one descriptor was opened,
        // so each is tested against its initial -1.
        if (dec_ != reinterpret_cast<iconv_t>(-1))
            iconv_close(dec_);
        if (enc_ != reinterpret_cast<iconv_t>(-1))
            iconv_close(enc_);
    }
    // Converts one whole input, or returns nothing if the converter rejects it or leaves bytes
    // unread.
    static bytes run(iconv_t cd, bytes in)
    {
        // Returns the descriptor to its initial state, so that a rejected input cannot affect the
        // next one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        unsigned char out[32];
        char *ip = reinterpret_cast<char *>(in.data());
        char *op = reinterpret_cast<char *>(out);
        size_t il = in.size(), ol = sizeof out;
        if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0)
            return {};
        // Flushes what the converter holds back: it keeps U+00CA or U+00EA waiting for a combining
        // mark, and their bytes would be missing otherwise.
        if (iconv(cd, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1))
            return {};
        return bytes(out, out + (sizeof out - ol));
    }
    iconv_t dec_ = reinterpret_cast<iconv_t>(-1);
    iconv_t enc_ = reinterpret_cast<iconv_t>(-1);
};

TEST_F(Oracle, TableRowsAreWhatTheOracleDecodesPlusTheElevenExceptions)
{
    std::multiset<std::pair<uint32_t, uint32_t>> expected;
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead)
        for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
            if (!big5hk::is_trail(trail))
                continue;
            const bytes u = run(dec_, {static_cast<unsigned char>(lead), static_cast<unsigned char>(trail)});
            // Four bytes are exactly one code point. The pair codes decode to two, eight bytes,
            // and are added by hand below.
            if (u.size() == 4)
                expected.insert({mb_to_inc(u.data(), 4), lead * 256 + trail});
        }
    for (auto [cp, code] : {std::pair<uint32_t, uint32_t>{0xF325, 0x8862}, {0xF327, 0x8864}, {0xF344, 0x88A3},
                            {0xF346, 0x88A5}})
        expected.insert({cp, code});
    // Codes the C library rejects, which the table files under U+FFFD. With the four private-use
    // keys above they make the eleven exceptions.
    for (uint32_t code : {0xA1C5, 0xA1C3, 0xA2CC, 0xA2CE, 0xA1FE, 0xA240, 0xA15A})
        expected.insert({0xFFFD, code});
    std::multiset<std::pair<uint32_t, uint32_t>> actual;
    for (const auto &r : unicode_big5hk2008_tab)
        actual.insert({r.key, r.value});
    EXPECT_EQ(actual, expected);
}

TEST_F(Oracle, EveryBmpCodePointEncodesAsTheOracleDoes)
{
    // Repeated keys where the search ends on the 0xA2 row and the C library picks the 0xF9 one.
    // U+2550, U+256D and U+256E also repeat, but there both choose 0xF9, so they go through the
    // exact comparison.
    const std::set<uint32_t> search_order_differs = {0x255E, 0x2561, 0x256A, 0x256F, 0x2570};
    const std::set<uint32_t> private_keys = {0xF325, 0xF327, 0xF344, 0xF346};
    for (uint32_t cp = 0x80; cp < 0x10000; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        const bytes want = run(enc_, {0, 0, static_cast<unsigned char>(cp >> 8), static_cast<unsigned char>(cp)});
        const uint32_t got = module_code(cp);
        if (cp == 0xFFFD) {
            EXPECT_EQ(got, 0xA15Au);
            continue;
        }
        if (private_keys.count(cp)) {
            EXPECT_NE(got, 0u);
            continue;
        }
        if (cp == 0x80) {
            EXPECT_EQ(got, 0u) << "U+0080 has no counterpart";
            continue;
        }
        if (want.size() != 2) {
            EXPECT_EQ(got, 0u) << std::hex << "U+" << cp << " is encoded although the oracle cannot";
            continue;
        }
        const uint32_t oracle = want[0] * 256u + want[1];
        if (search_order_differs.count(cp)) {
            EXPECT_EQ(got >> 8, 0xA2u) << std::hex << cp;
            EXPECT_EQ(oracle >> 8, 0xF9u) << std::hex << cp;
            continue;
        }
        EXPECT_EQ(got, oracle) << std::hex << "U+" << cp;
    }
}

// The charmap of another converter's test suite agrees with the table too.
TEST(ReferenceCharmap, AgreesWithTheTable)
{
    const auto charmap = test::reference_charmap(ICV_TEST_DATA "/BIG5-HKSCS-2008.TXT");
    if (charmap.empty())
        GTEST_SKIP() << "reference charmap not found";
    for (const auto &[code, cp] : charmap) {
        bool found = false;
        if (const int row = pair_tab_search(unicode_big5hk2008_tab, cp); row >= 0) {
            // the row of this code among the rows of its key
            size_t lo = static_cast<size_t>(row);
            // The search may land on any row of a repeated key, so step back to the first and then
            // scan forward: U+2561 is found at row 307, and its other code is in 306.
            while (lo > 0 && unicode_big5hk2008_tab[lo - 1].key == cp)
                --lo;
            for (size_t i = lo; i < rows && unicode_big5hk2008_tab[i].key == cp; ++i)
                found |= unicode_big5hk2008_tab[i].value == code;
        }
        EXPECT_TRUE(found) << std::hex << code;
    }
    // 18470 rows less the eleven exceptions.
    EXPECT_EQ(charmap.size(), 18459u);
}

} // namespace
