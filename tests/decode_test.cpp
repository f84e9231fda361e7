// Reading Big5-HKSCS:2008: the decode table against the C library and the
// shared charmap, each module out of Big5-HKSCS against the C library for
// every code, illegal Big5 under each policy, the pair codes spelt out, and
// the lossless round trip through the two directions.
#include <gtest/gtest.h>

#include <iconv.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UCS-2.h"
#include "encodings/UTF-16.h"
#include "encodings/UTF-8.h"
#include "encodings/encoding_common.h"
#include "encodings/unicode_comp_hk.h"
#include "loaded_module.h"
#include "support.h"
#include "zh_HK.BIG5HK/zh_HK.BIG5HK.h"

using test::ascii;
using test::bytes;
using test::drive;
using test::run_result;
using test::state;

namespace {

constexpr size_t fail = static_cast<size_t>(-1);
constexpr uint32_t lossless = BEHAV_ILLEGAL_REPLACE_HEX | BEHAV_NON_ID_REPLACE_HEX | BEHAV_ILLEGAL_RESTORE_HEX |
                              BEHAV_NON_ID_RESTORE_HEX;

// A module out of Big5-HKSCS: its Unicode form, and what the C library calls
// that form.  The C library's "UTF-16" writes its mark in the machine's byte
// order, so the module's (big endian, mark first) is compared with its
// UTF-16BE.
struct target {
    const char *pair;
    const char *c_library_name;
    const encoding_desc *desc;
    bool mark_first = false;

    module_binding binding() const { return test::binding_of(&big5hk2008_full_desc, desc, 1); }
    bool ucs2() const { return desc == &ucs2le_desc; }
    // The module from that form back into Big5-HKSCS: UCS-2LE's keeps the
    // table as it is, the others write the placeholder characters too.
    module_binding reverse() const
    {
        return test::binding_of(desc, ucs2() ? &big5hk2008_desc : &big5hk2008_unicode_forms_desc, 0);
    }
};
const target targets[] = {
    {"BIG5-HKSCS2008%UTF-8", "UTF-8", &utf8_desc},
    {"BIG5-HKSCS2008%UTF-16LE", "UTF-16LE", &utf16le_desc},
    {"BIG5-HKSCS2008%UTF-16BE", "UTF-16BE", &utf16be_desc},
    {"BIG5-HKSCS2008%UTF-16", "UTF-16BE", &utf16_desc, true},
    {"BIG5-HKSCS2008%UCS-2LE", "UCS-2LE", &ucs2le_desc},
};
const target &to_utf8 = targets[0];
const target &to_utf16le = targets[1];
const target &to_ucs2le = targets[4];

// The seven codes of the U+FFFD rows and what they decode to.
const std::map<uint32_t, uint32_t> fffd_codes = {{0xA1C5, 0x02CD}, {0xA1C3, 0xFFE3}, {0xA2CC, 0x5341},
                                                 {0xA2CE, 0x5345}, {0xA1FE, 0xFF0F}, {0xA240, 0xFF3C},
                                                 {0xA15A, 0x2574}};
const std::set<uint32_t> pair_codes = {0x8862, 0x8864, 0x88A3, 0x88A5};

test::outcome convert_all(const target &x, const bytes &in, uint32_t flags = 0)
{
    return test::convert_all(x.binding(), in, flags);
}

bytes utf8(std::string_view s) { return ascii(s); }

// ---------------------------------------------------------------------------
// The decode table.

class CLibraryDecoder : public ::testing::Test {
protected:
    void SetUp() override
    {
        cd_ = iconv_open("UCS-4BE", "BIG5-HKSCS");
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            GTEST_SKIP() << "the C library has no BIG5-HKSCS converter to compare with";
    }
    void TearDown() override
    {
        if (cd_ != reinterpret_cast<iconv_t>(-1))
            iconv_close(cd_);
    }
    // The code points of a code, or none when the C library rejects it.
    std::vector<uint32_t> decode(uint32_t code)
    {
        unsigned char in[2] = {static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
        unsigned char out[16];
        char *ip = reinterpret_cast<char *>(in), *op = reinterpret_cast<char *>(out);
        size_t il = 2, ol = sizeof out;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd_, &ip, &il, &op, &ol) == fail)
            return {};
        std::vector<uint32_t> cps;
        for (unsigned char *p = out; p < reinterpret_cast<unsigned char *>(op); p += 4)
            cps.push_back(mb_to_inc(p, 4));
        return cps;
    }
    iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
};

// A lead byte before an ASCII byte that makes no code with it is illegal
// alone: the ASCII byte is kept, as the C library keeps it under -c.
TEST_F(CLibraryDecoder, LeadByteBeforeAnAsciiByteThatMakesNoCode)
{
    const iconv_t ignore = iconv_open("UTF-8//IGNORE", "BIG5-HKSCS");
    ASSERT_NE(ignore, reinterpret_cast<iconv_t>(-1));
    size_t compared = 0;
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead)
        for (unsigned b = 0; b < 0x80; ++b) {
            if (big5hk::illegal_after_lead(lead, b) == 0)
                continue; // a code: the tables are compared elsewhere
            const bytes in = {static_cast<unsigned char>(lead), static_cast<unsigned char>(b), 'z'};
            const bytes kept = {static_cast<unsigned char>(b), 'z'};
            ASSERT_EQ(convert_all(to_utf8, in, BEHAV_ILLEGAL_DISCARD).out, kept) << std::hex << lead << " " << b;
            ASSERT_EQ(convert_all(to_utf8, in, BEHAV_ILLEGAL_REPLACE_CHAR).out, bytes{'?'} + kept);
            if (!decode(lead * 256 + b).empty())
                continue; // a code of the C library's own
            char out[16];
            char *ip = const_cast<char *>(reinterpret_cast<const char *>(in.data())), *op = out;
            size_t il = in.size(), ol = sizeof out;
            iconv(ignore, nullptr, nullptr, nullptr, nullptr);
            iconv(ignore, &ip, &il, &op, &ol);
            EXPECT_EQ(bytes(out, op), kept) << std::hex << lead << " " << b;
            ++compared;
        }
    iconv_close(ignore);
    EXPECT_GT(compared, 126u * 65u);
}

TEST_F(CLibraryDecoder, DecodeTableIsWhatTheCLibraryDecodesPlusTheSevenCodes)
{
    size_t characters = 0;
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead)
        for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
            if (!big5hk::is_trail(trail))
                continue;
            const uint32_t code = lead * 256 + trail;
            const uint32_t ours = big5hk::code_point_of(lead, trail);
            characters += ours != 0;
            const std::vector<uint32_t> theirs = decode(code);
            if (pair_codes.count(code)) {
                EXPECT_EQ(ours, 0u) << "the read makes the pair codes pincs";
                EXPECT_EQ(theirs.size(), 2u);
            } else if (fffd_codes.count(code)) {
                EXPECT_EQ(ours, fffd_codes.at(code));
                EXPECT_TRUE(theirs.empty());
            } else {
                ASSERT_EQ(ours, theirs.empty() ? 0u : theirs[0]) << std::hex << code;
            }
        }
    EXPECT_EQ(characters, 18466u);
}

TEST(DecodeTable, IndexIsTheTableForEveryCode)
{
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead)
        for (unsigned trail = 0; trail <= 0xFF; ++trail) {
            if (!big5hk::is_trail(trail))
                continue;
            const int row = pair_tab_search(big5hk2008_unicode_full_tab, lead * 256 + trail);
            ASSERT_EQ(big5hk::code_point_of(lead, trail), row < 0 ? 0u : big5hk2008_unicode_full_tab[row].value);
        }
    // The run loop's one-load table: the BMP characters, 0 for everything
    // else (no trail byte, no character, plane 2).
    for (unsigned lead = 0x80; lead <= 0xFF; ++lead)
        for (unsigned second = 0; second <= 0xFF; ++second) {
            const uint32_t cp = big5hk::is_lead(lead) && big5hk::is_trail(second) ? big5hk::code_point_of(lead, second) : 0;
            ASSERT_EQ(big5hk::bmp_code_points.of[(lead & 0x7F) << 8 | second], cp < 0x10000 ? cp : 0)
                << std::hex << lead << " " << second;
        }
}

TEST(DecodeTable, EveryRowOfTheEncodeTableDecodesBackButTheOneWayOnes)
{
    // Each code of the encode table decodes to the key of its row, but for
    // the pair codes (pincs) and the seven codes of the U+FFFD rows.
    for (const code_pair &row : unicode_big5hk2008_tab) {
        const uint32_t cp = big5hk::code_point_of(row.value >> 8, row.value & 0xFF);
        if (pair_codes.count(row.value))
            EXPECT_EQ(cp, 0u);
        else if (row.key == 0xFFFD)
            EXPECT_EQ(cp, fffd_codes.at(row.value));
        else
            ASSERT_EQ(cp, row.key) << std::hex << row.value;
    }
}

TEST(DecodeTable, AgreesWithTheReferenceCharmap)
{
    const auto rows = test::reference_charmap(ICV_TEST_DATA "/BIG5-HKSCS-2008.TXT");
    ASSERT_FALSE(rows.empty()) << "reference charmap not found";
    for (const auto &[code, cp] : rows)
        EXPECT_EQ(big5hk::code_point_of(code >> 8, code & 0xFF), cp) << std::hex << code;
    EXPECT_EQ(rows.size(), 18466u - fffd_codes.size()) << "the charmap has no row for the seven codes";
}

// ---------------------------------------------------------------------------
// Each module against the C library, for every code.

TEST(AgainstTheCLibrary, EveryByteAndEveryPairThroughEachModule)
{
    for (const target &t : targets) {
        SCOPED_TRACE(t.pair);
        iconv_t oracle = iconv_open(t.c_library_name, "BIG5-HKSCS");
        if (oracle == reinterpret_cast<iconv_t>(-1))
            GTEST_SKIP() << "the C library has no BIG5-HKSCS converter to compare with";
        test::loaded_module m(t.pair);
        ASSERT_NE(m.handle, nullptr) << dlerror();
        void *cd = m.open(nullptr);
        ASSERT_NE(cd, ICV_OPEN_FAILED);
        std::vector<bytes> inputs;
        for (unsigned b = 0; b <= 0xFF; ++b)
            inputs.push_back({static_cast<unsigned char>(b)});
        for (unsigned lead = 0x81; lead <= 0xFE; ++lead)
            for (unsigned b = 0; b <= 0xFF; ++b)
                inputs.push_back({static_cast<unsigned char>(lead), static_cast<unsigned char>(b)});
        size_t differences = 0;
        for (bytes &in : inputs) {
            unsigned char ours[32], theirs[32];
            char *ip = reinterpret_cast<char *>(in.data()), *op = reinterpret_cast<char *>(ours);
            size_t il = in.size(), ol = sizeof ours;
            errno = 0;
            const size_t r = m.iconv(cd, &ip, &il, &op, &ol);
            const int err = r == fail ? errno : 0;
            const size_t consumed = in.size() - il;
            m.iconv(cd, nullptr, nullptr, &op, &ol);
            bytes got(ours, reinterpret_cast<unsigned char *>(op));

            iconv(oracle, nullptr, nullptr, nullptr, nullptr);
            ip = reinterpret_cast<char *>(in.data());
            op = reinterpret_cast<char *>(theirs);
            il = in.size();
            ol = sizeof theirs;
            errno = 0;
            const int their_err = iconv(oracle, &ip, &il, &op, &ol) == fail ? errno : 0;
            const size_t their_consumed = in.size() - il;
            bytes want(theirs, reinterpret_cast<unsigned char *>(op));
            if (t.mark_first && !want.empty())
                want = bytes{0xFE, 0xFF} + want;

            const uint32_t code = in.size() == 2 ? in[0] * 256u + in[1] : in[0];
            const bool plane2 = in.size() == 2 && big5hk::is_trail(in[1]) &&
                                big5hk::code_point_of(in[0], in[1]) >= 0x10000;
            if (code == 0x80) {
                // the C library reads 0x80 as U+0080; here it is no character
                EXPECT_EQ(err, EILSEQ);
                ++differences;
            } else if (in.size() == 2 && fffd_codes.count(code)) {
                EXPECT_EQ(their_err, EILSEQ);
                EXPECT_EQ(r, 0u);
                ++differences;
            } else if (plane2 && t.ucs2()) {
                EXPECT_EQ(their_err, EILSEQ);
                EXPECT_EQ(r, 1u) << "no counterpart in UCS-2";
                EXPECT_EQ(got, (bytes{'?', 0}));
                ++differences;
            } else {
                ASSERT_EQ(err, their_err) << test::hex_of(in);
                ASSERT_EQ(consumed, their_consumed) << test::hex_of(in);
                ASSERT_EQ(got, want) << test::hex_of(in);
                ASSERT_EQ(r == fail ? 0 : r, 0u) << test::hex_of(in);
            }
        }
        EXPECT_EQ(differences, 1 + fffd_codes.size() + (t.ucs2() ? 1713u : 0u));
        m.close(cd);
        iconv_close(oracle);
    }
}

// ---------------------------------------------------------------------------
// The pair codes.

TEST(PairCodes, SpeltOutAsALetterAndAMark)
{
    const std::pair<bytes, const char *> cases[] = {
        {{0x88, 0x62}, "\u00CA\u0304"}, {{0x88, 0x64}, "\u00CA\u030C"}, {{0x88, 0xA3}, "\u00EA\u0304"},
        {{0x88, 0xA5}, "\u00EA\u030C"}, {{0x88, 0x66}, "\u00CA"},        {{0x88, 0xA7}, "\u00EA"},
    };
    for (const auto &[in, want] : cases) {
        const auto o = convert_all(to_utf8, in);
        EXPECT_EQ(o.ret, 0u);
        EXPECT_EQ(o.out, utf8(want));
        EXPECT_EQ(convert_all(to_ucs2le, in).out, test::ucs2(test::utf16_bmp(want)));
    }
}

TEST(PairCodes, BothCodePointsOrNeither)
{
    // 88 62 is U+00CA U+0304: 4 bytes of UTF-16, 4 of UTF-8.
    for (const target *t : {&to_utf8, &to_utf16le}) {
        state s(t->binding());
        auto o = s.convert({'a', 0x88, 0x62}, t == &to_utf8 ? 4 : 5);
        EXPECT_EQ(o.err, E2BIG);
        EXPECT_EQ(o.out, (t == &to_utf8 ? utf8("a") : bytes{'a', 0}));
        EXPECT_EQ(o.in_left, 2u);
        o = s.convert({0x88, 0x62}, 4);
        EXPECT_EQ(o.ret, 0u);
        EXPECT_EQ(o.out.size(), 4u);
    }
}

TEST(PairCodes, AcrossCalls)
{
    state s(to_utf8.binding());
    auto o = s.convert({'x', 0x88});
    EXPECT_EQ(o.err, EINVAL);
    EXPECT_EQ(o.out, utf8("x"));
    EXPECT_EQ(o.in_left, 1u);
    o = s.convert({0x88, 0xA5, 'y'});
    EXPECT_EQ(o.ret, 0u);
    EXPECT_EQ(o.out, utf8("\u00EA\u030Cy"));
}

TEST(Utf16Target, MarkBeforeTheFirstCharacterAndAgainAfterAReset)
{
    const target &to_utf16 = targets[3];
    state s(to_utf16.binding());
    EXPECT_EQ(s.convert({0xA4, 0x40}, 3).err, E2BIG) << "the mark and the character need room together";
    EXPECT_EQ(s.convert({0xA4, 0x40, 'a'}).out, (bytes{0xFE, 0xFF, 0x4E, 0x00, 0x00, 'a'}));
    EXPECT_EQ(s.convert({'b'}).out, (bytes{0x00, 'b'}));
    s.flush();
    EXPECT_EQ(s.convert({'c'}).out, (bytes{0xFE, 0xFF, 0x00, 'c'}));
}

// ---------------------------------------------------------------------------
// Illegal Big5.

TEST(IllegalBig5, UnderEveryPolicy)
{
    const struct {
        const char *name;
        bytes in;
        size_t stop;      // where a call without policy stops
        const char *discard, *replace, *hex;
    } cases[] = {
        {"0x80", {'a', 0x80, 'b'}, 1, "ab", "a?b", "aIL--80b"},
        {"0xFF", {0xFF, 'b'}, 0, "b", "?b", "IL--FFb"},
        {"a lead byte before a newline", {0xA4, '\n', 'b'}, 0, "\nb", "?\nb", "IL--A4\nb"},
        {"a lead byte before a quotation mark", {'"', 0xA4, '"'}, 1, "\"\"", "\"?\"", "\"IL--A4\""},
        {"a lead byte before DEL", {0xA4, 0x7F}, 0, "\x7F", "?\x7F", "IL--A4\x7F"},
        {"a lead byte before 0x80", {0xA4, 0x80, 'c'}, 0, "c", "?c", "IL--A4IL--80c"},
        {"a lead byte before 0xA0", {0xA4, 0xA0}, 0, "", "?", "IL--A4IL--A0"},
        {"a lead byte before 0xFF", {0xA4, 0xFF, 'd'}, 0, "d", "?d", "IL--A4IL--FFd"},
        {"a lead byte before an ASCII trail byte, no code", {'e', 0x81, 0x40, 'f'}, 1, "e@f", "e?@f", "eIL--81@f"},
        {"a backslash that escapes a quote", {0x81, 0x5C, 0x27}, 0, "\\'", "?\\'", "IL--81\\'"},
        {"a code without a character", {'e', 0x81, 0xA1, 'f'}, 1, "ef", "e?f", "eIL--81IL--A1f"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto o = convert_all(to_utf8, c.in);
        EXPECT_EQ(o.ret, fail);
        EXPECT_EQ(o.err, EILSEQ);
        EXPECT_EQ(o.consumed, c.stop);
        EXPECT_EQ(o.out, bytes(c.in.begin(), c.in.begin() + static_cast<long>(c.stop)));
        EXPECT_EQ(convert_all(to_utf8, c.in, BEHAV_ILLEGAL_DISCARD).out, utf8(c.discard));
        EXPECT_EQ(convert_all(to_utf8, c.in, BEHAV_ILLEGAL_REPLACE_CHAR).out, utf8(c.replace));
        o = convert_all(to_utf8, c.in, BEHAV_ILLEGAL_REPLACE_HEX);
        EXPECT_EQ(o.ret, 0u);
        EXPECT_EQ(o.out, utf8(c.hex));
    }
}

// A restored byte comes after what the target writes before its first
// character: the byte-order mark of "UTF-16".
TEST(Restoration, RestoredByteAfterTheMarkOfTheTarget)
{
    const target &to_utf16 = targets[3];
    EXPECT_EQ(convert_all(to_utf16, ascii("IL--FFA"), BEHAV_ILLEGAL_RESTORE_HEX).out, (bytes{0xFE, 0xFF, 0xFF, 0x00, 'A'}));
    EXPECT_EQ(convert_all(to_utf16, ascii("AIL--FF"), BEHAV_ILLEGAL_RESTORE_HEX).out, (bytes{0xFE, 0xFF, 0x00, 'A', 0xFF}));
    EXPECT_EQ(convert_all(to_utf8, ascii("IL--FFA"), BEHAV_ILLEGAL_RESTORE_HEX).out, (bytes{0xFF, 'A'}));
    // The mark needs room as a character does.
    state s(to_utf16.binding(), BEHAV_ILLEGAL_RESTORE_HEX);
    auto o = s.convert(ascii("IL--FF"), 1);
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_TRUE(o.out.empty());
    o = s.convert(ascii("IL--FF"), 3);
    EXPECT_EQ(o.out, (bytes{0xFE, 0xFF, 0xFF}));
}

TEST(IllegalBig5, LeadByteAtTheEndWaitsForTheNextCall)
{
    for (uint32_t flags : {0u, BEHAV_ILLEGAL_REPLACE_HEX}) {
        state s(to_utf8.binding(), flags);
        auto o = s.convert({'a', 0xA4});
        EXPECT_EQ(o.ret, fail);
        EXPECT_EQ(o.err, EINVAL);
        EXPECT_EQ(o.out, utf8("a"));
        EXPECT_EQ(o.in_left, 1u);
        o = s.convert({0xA4, 0x40});
        EXPECT_EQ(o.ret, 0u);
        EXPECT_EQ(o.out, utf8("\u4E00"));
    }
}

TEST(IllegalBig5, StringConversion)
{
    test::loaded_module m(to_utf8.pair);
    ASSERT_NE(m.handle, nullptr);
    const struct {
        bytes in;
        int flags;
        size_t ret;
        int err;
        const char *out;
        size_t in_left;
    } cases[] = {
        {{'a', 0xA4}, 0, fail, EINVAL, "a", 1},
        {{'a', 0xA4}, BEHAV_ILLEGAL_REPLACE_CHAR, 0, 0, "a?", 0},
        {{0xA4, '\n'}, BEHAV_ILLEGAL_REPLACE_CHAR, 0, 0, "?\n", 0},
        {{0x81, 0x40, 'x'}, 0, fail, EILSEQ, "", 3},
        {{0x81, 0x40, 'x'}, BEHAV_ILLEGAL_REPLACE_CHAR, 0, 0, "?@x", 0},
        {{'y', 0, 'z'}, 0, 0, 0, "y", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(test::hex_of(c.in));
        unsigned char out[32];
        size_t il = c.in.size(), ol = sizeof out;
        errno = 0;
        const size_t r = m.iconvstr(reinterpret_cast<const char *>(c.in.data()), &il, reinterpret_cast<char *>(out),
                                    &ol, c.flags);
        EXPECT_EQ(r, c.ret);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(bytes(out, out + (sizeof out - ol)), utf8(c.out));
        EXPECT_EQ(il, c.in_left);
    }
}

// ---------------------------------------------------------------------------
// The lossless round trip.  With the hex forms and their restoration on in
// both directions, text comes back byte for byte, whatever it held, but for
// the exceptions: hex text in the input, U+FEFF, and what the tables map one
// way only (big5hk::one_way_code_points, big5hk::one_way_codes).

bool is_one_way_code_point(uint32_t cp)
{
    return cp == 0xFEFF ||
           std::find(std::begin(big5hk::one_way_code_points), std::end(big5hk::one_way_code_points), cp) !=
               std::end(big5hk::one_way_code_points);
}

// A code that does not come back through the form's modules: the codes of
// duplicate characters, and for UCS-2LE the placeholder codes as well.
bool is_one_way_code(uint32_t code, const target &t)
{
    const bool placeholder = std::any_of(std::begin(big5hk::placeholder_code_tab), std::end(big5hk::placeholder_code_tab),
                                         [&](const code_pair &p) { return p.value == code; });
    if (placeholder && !t.ucs2())
        return false;
    return std::find(std::begin(big5hk::one_way_codes), std::end(big5hk::one_way_codes), code) !=
           std::end(big5hk::one_way_codes);
}

// Whether text, read as ASCII with `stride` bytes per character (1 for
// UTF-8 and Big5, 2 for UTF-16LE), holds "IL--" or "NI--": the start of hex
// text, which the round trip does not promise to keep.
bool holds_a_prefix(const bytes &b, size_t stride)
{
    for (size_t i = 0; i + 4 * stride <= b.size(); ++i) {
        char p[4];
        bool plain = true;
        for (size_t k = 0; k < 4; ++k) {
            p[k] = static_cast<char>(b[i + k * stride]);
            if (stride == 2)
                plain &= b[i + k * stride + 1] == 0;
        }
        if (plain && (std::string_view(p, 4) == "IL--" || std::string_view(p, 4) == "NI--"))
            return true;
    }
    return false;
}

// A text through one module and back through the other, each conversion
// cut once, at `cut1` and `cut2`, and given `room` bytes per call.
bytes there_and_back(const module_binding &there, const module_binding &back, const bytes &text, size_t cut1,
                     size_t cut2, size_t room)
{
    const run_result mid = drive(there, lossless, text, cut1, room, true);
    EXPECT_EQ(mid.err, 0) << test::hex_of(text);
    cut2 = std::min(cut2, mid.out.size());
    const run_result again = drive(back, lossless, mid.out, cut2, room, true);
    EXPECT_EQ(again.err, 0) << test::hex_of(mid.out);
    return again.out;
}

// The Unicode forms of the round trip: UTF-8, UTF-16LE and UCS-2LE.
struct unicode_form {
    const target *t;
    size_t stride;
    bool utf8() const { return t == &to_utf8; }
};
const unicode_form round_trip_forms[] = {{&to_utf8, 1}, {&to_utf16le, 2}, {&to_ucs2le, 2}};

bytes encode(const unicode_form &f, uint32_t cp) { return f.utf8() ? test::utf8_of(cp) : test::utf16_of(cp, true); }

// Unicode text of every kind: table characters (plane 2 too), letters and
// marks, characters without counterpart, ill-formed pieces, random bytes.
bytes random_unicode(const unicode_form &f, std::mt19937 &rng)
{
    static const uint32_t specials[] = {0x00CA, 0x00EA, 0x0304, 0x030C, 0x20AC, 0x1F600, 0x0080, 0x0000,
                                        0x000A, 'I',    'L',    '-',    'N',    0x20021, 0x2A6A5, 0x9F98};
    bytes b;
    for (size_t i = 0, n = rng() % 20; i < n; ++i) {
        switch (rng() % 5) {
        case 0: b = b + encode(f, unicode_big5hk2008_tab[rng() % 18470].key); break;
        case 1: b = b + encode(f, specials[rng() % 16]); break;
        case 2: b = b + encode(f, rng() % 0x110000); break;
        case 3: {
            static const bytes ill_formed_utf8[] = {{0x80}, {0xE4, 0xB8}, {0xF0, 0xA0}, {0xC0, 0xAF}, {0xFF}};
            if (f.utf8())
                b = b + ill_formed_utf8[rng() % 5];
            else
                b = b + encode(f, rng() % 2 ? 0xD840 : 0xDC21); // a lone surrogate
            break;
        }
        default:
            for (size_t k = 0, m = 1 + rng() % 4; k < m; ++k)
                b.push_back(static_cast<unsigned char>(rng()));
            break;
        }
    }
    return b;
}

// The code points that a Unicode text holds, as the module reads it.
bool holds_a_one_way_code_point(const unicode_form &f, const bytes &b)
{
    state s(f.t->reverse());
    for (size_t at = 0; at < b.size();) {
        uint32_t inc = 0;
        s->_errno = 0;
        const int n = s->from_enc->read_char(s.get(), b.data() + at, b.size() - at, &inc);
        if (n <= 0)
            break;
        if (s->_errno == 0 && is_one_way_code_point(inc))
            return true;
        if (s->_errno == 0 && inc == INC_NO_CHAR)
            return true; // a byte-order mark
        at += static_cast<size_t>(n);
    }
    return false;
}

TEST(RoundTrip, UnicodeTextThroughBig5AndBack)
{
    std::mt19937 rng(2781);
    for (const unicode_form &f : round_trip_forms) {
        SCOPED_TRACE(f.t->pair);
        for (int round = 0; round < 300; ++round) {
            bytes text = random_unicode(f, rng);
            if (holds_a_prefix(text, f.stride) || holds_a_one_way_code_point(f, text))
                continue;
            const auto through = [&](size_t cut1, size_t cut2, size_t room) {
                return there_and_back(f.t->reverse(), f.t->binding(), text, cut1, cut2, room);
            };
            ASSERT_EQ(through(0, 0, 4096), text) << test::hex_of(text);
            for (size_t cut = 1; cut < text.size(); ++cut) {
                const size_t cut2 = rng() % (3 * text.size() + 1);
                ASSERT_EQ(through(cut, cut2, 4096), text) << "cut " << cut << " then " << cut2 << ": " << test::hex_of(text);
            }
            ASSERT_EQ(through(0, 0, 1 + rng() % 4), text) << "tight room: " << test::hex_of(text);
        }
    }
}

// Big5 text of every kind: codes with and without characters, pair codes,
// plane 2, stray bytes, lead bytes before ASCII, random bytes.
bytes random_big5(std::mt19937 &rng)
{
    bytes b;
    for (size_t i = 0, n = rng() % 20; i < n; ++i) {
        switch (rng() % 5) {
        case 0: {
            const uint32_t code = big5hk2008_unicode_full_tab[rng() % 18466].key;
            b = b + bytes{static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
            break;
        }
        case 1: b = b + bytes{0x88, static_cast<unsigned char>(rng() % 2 ? 0x62 : 0xA5)}; break;
        case 2: b = b + bytes{static_cast<unsigned char>(rng() % 2 ? 0x80 : 0xFF)}; break;
        case 3: b = b + bytes{0xA4, static_cast<unsigned char>(rng() % 0x100)}; break;
        default:
            for (size_t k = 0, m = 1 + rng() % 4; k < m; ++k)
                b.push_back(static_cast<unsigned char>(rng()));
            break;
        }
    }
    return b;
}

bool holds_a_one_way_code(const bytes &b, const target &t)
{
    for (size_t at = 0; at < b.size();) {
        if (b[at] >= 0x81 && b[at] <= 0xFE && at + 1 < b.size() && big5hk::is_trail(b[at + 1])) {
            if (is_one_way_code(b[at] * 256u + b[at + 1], t))
                return true;
            at += 2;
        } else {
            ++at;
        }
    }
    return false;
}

TEST(RoundTrip, Big5ThroughUnicodeAndBack)
{
    std::mt19937 rng(1986);
    for (const unicode_form &f : round_trip_forms) {
        SCOPED_TRACE(f.t->pair);
        for (int round = 0; round < 300; ++round) {
            const bytes text = random_big5(rng);
            if (holds_a_prefix(text, 1) || holds_a_one_way_code(text, *f.t))
                continue;
            const auto through = [&](size_t cut1, size_t cut2, size_t room) {
                return there_and_back(f.t->binding(), f.t->reverse(), text, cut1, cut2, room);
            };
            ASSERT_EQ(through(0, 0, 4096), text) << test::hex_of(text);
            for (size_t cut = 1; cut < text.size(); ++cut) {
                const size_t cut2 = rng() % (6 * text.size() + 1);
                ASSERT_EQ(through(cut, cut2, 4096), text) << "cut " << cut << " then " << cut2 << ": " << test::hex_of(text);
            }
            ASSERT_EQ(through(0, 0, 1 + rng() % 4), text) << "tight room: " << test::hex_of(text);
        }
    }
}

TEST(RoundTrip, TheWholeBig5CodeSpace)
{
    for (const unicode_form &f : round_trip_forms) {
        SCOPED_TRACE(f.t->pair);
        size_t one_way = 0;
        for (unsigned lead = 0x81; lead <= 0xFE; ++lead)
            for (unsigned b = 0; b <= 0xFF; ++b) {
                const bytes code = {static_cast<unsigned char>(lead), static_cast<unsigned char>(b)};
                const bytes back = there_and_back(f.t->binding(), f.t->reverse(), code, 0, 0, 4096);
                if (big5hk::is_trail(b) && is_one_way_code(lead * 256 + b, *f.t)) {
                    EXPECT_NE(back, code);
                    ++one_way;
                    continue;
                }
                ASSERT_EQ(back, code) << test::hex_of(code);
            }
        // 12 duplicates; for UCS-2LE the 3 placeholder codes too.
        EXPECT_EQ(one_way, f.t->ucs2() ? 15u : 12u);
    }
}

// The locale's dense wide characters read as the bytes of the same codes
// are, in every module out of Big5, and written back by the module into
// Big5: every code of the dense range, the four pair codes among them.
TEST(RoundTrip, EveryDenseWideCharacter)
{
    for (const target &t : targets) {
        SCOPED_TRACE(t.pair);
        size_t both_ways = 0;
        for (unsigned lead = 0x81; lead <= 0xFE; ++lead)
            for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
                if (!big5hk::is_trail(trail))
                    continue;
                const char code[2] = {static_cast<char>(lead), static_cast<char>(trail)};
                wchar_t wc = 0;
                ASSERT_EQ(big5hk2008_to_wc(&wc, code, 2), 2);
                const bytes wide(reinterpret_cast<const unsigned char *>(&wc),
                                 reinterpret_cast<const unsigned char *>(&wc) + sizeof wc);
                state by_bytes(t.binding());
                const auto expected = by_bytes.convert(bytes{static_cast<unsigned char>(lead),
                                                             static_cast<unsigned char>(trail)});
                state by_wide(t.binding());
                by_wide->from_wchar = 1;
                const auto o = by_wide.convert(wide);
                ASSERT_EQ(o.out, expected.out) << std::hex << lead << trail;
                ASSERT_EQ(o.err, expected.err) << std::hex << lead << trail;
                if (o.failed() || o.ret != 0)
                    continue; // illegal, or no counterpart in UCS-2 (plane 2)
                state back(t.reverse());
                back->to_wchar = 1;
                bytes written = back.convert(o.out).out;
                written = written + back.flush().out;
                if (written == wide)
                    ++both_ways;
                else
                    EXPECT_TRUE(is_one_way_code(lead * 256 + trail, t)) << std::hex << lead << trail;
            }
        // The table's codes and the four pair codes, less those that map one
        // way (15 for UCS-2, 12 for the Unicode forms, which write the
        // placeholder characters); UCS-2 lacks the 1,713 of plane 2.
        EXPECT_EQ(both_ways, t.ucs2() ? 16742u : 18458u);
    }
}

// In string mode, NUL anywhere in a long run of ASCII ends the conversion
// there, as it does anywhere else: what comes before it is written as the
// run alone is.
TEST(StringMode, NulInALongRunOfAscii)
{
    for (const target &t : targets) {
        SCOPED_TRACE(t.pair);
        const bytes rest = bytes{0} + ascii(std::string(70, 'b'));
        for (size_t k = 0; k < 150; ++k) {
            const bytes run = ascii(std::string(k, 'a'));
            state plain(t.binding()), in_string(t.binding());
            in_string->via_iconvstr = 1;
            const auto o = in_string.convert(run + rest);
            ASSERT_EQ(o.ret, 0u) << k;
            ASSERT_EQ(o.out, plain.convert(run).out) << k;
            ASSERT_EQ(o.in_left, rest.size()) << k;
        }
    }
}

// ---------------------------------------------------------------------------
// Split invariance: one call gives what two calls give, cut anywhere, and
// what calls with tight room give.  (Decomposition holds nothing across
// calls.)

TEST(SplitInvariance, EveryModuleOutOfBig5)
{
    const uint32_t flag_words[] = {0, BEHAV_ILLEGAL_REPLACE_CHAR, BEHAV_ILLEGAL_DISCARD | BEHAV_NON_ID_DISCARD,
                                   BEHAV_ILLEGAL_REPLACE_HEX | BEHAV_NON_ID_REPLACE_HEX, lossless};
    std::mt19937 rng(7);
    for (const target &t : targets) {
        SCOPED_TRACE(t.pair);
        for (int round = 0; round < 150; ++round) {
            bytes text = random_big5(rng);
            if (rng() % 3 == 0)
                text = text + ascii("IL--4");
            for (uint32_t flags : flag_words) {
                const run_result whole = drive(t.binding(), flags, text, 0, 4096);
                for (size_t room : {1, 2, 3, 5}) {
                    run_result tight = drive(t.binding(), flags, text, 0, room);
                    tight.total = whole.total; // a call that ends in E2BIG reports no count
                    ASSERT_EQ(tight, whole) << "room " << room << " flags " << flags << " " << test::hex_of(text);
                }
                for (size_t cut = 1; cut < text.size(); ++cut) {
                    const run_result split = drive(t.binding(), flags, text, cut, 4096);
                    ASSERT_EQ(split, whole) << "cut " << cut << " flags " << flags << " " << test::hex_of(text);
                }
            }
        }
    }
}

} // namespace
