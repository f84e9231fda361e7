// The Unicode sources into Big5-HKSCS:2008: UTF-8 and UTF-16 in its three
// byte orders.  Their reads (well-formed sequences, maximal subparts,
// surrogate pairs, byte-order marks), each module against the C library for
// every scalar value, and the engine's rules for every source.
#include <gtest/gtest.h>

#include <iconv.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UCS-2.h"
#include "encodings/UTF-16.h"
#include "encodings/UTF-8.h"
#include "encodings/unicode_comp_hk.h"
#include "loaded_module.h"
#include "support.h"

using test::ascii;
using test::bytes;
using test::drive;
using test::run_result;
using test::state;

namespace {

constexpr size_t fail = static_cast<size_t>(-1);
constexpr uint32_t hex_flags = BEHAV_ILLEGAL_REPLACE_HEX | BEHAV_NON_ID_REPLACE_HEX;
constexpr uint32_t restore = BEHAV_ILLEGAL_RESTORE_HEX | BEHAV_NON_ID_RESTORE_HEX;

// A source form: its module, its descriptor, and how it writes code points.
struct form {
    const char *name; // as the C library calls it
    const char *pair;
    const encoding_desc *desc;
    enum { utf8, utf16le, utf16be, ucs2le } kind;

    module_binding binding() const
    {
        return test::binding_of(desc, kind == ucs2le ? &big5hk2008_desc : &big5hk2008_unicode_forms_desc, 0);
    }

    bytes encode(uint32_t cp) const { return kind == utf8 ? test::utf8_of(cp) : test::utf16_of(cp, kind != utf16be); }
    bytes encode(std::u32string_view s) const
    {
        bytes b;
        for (char32_t c : s)
            b = b + encode(static_cast<uint32_t>(c));
        return b;
    }
};

// "UTF-16" without a mark reads as big endian, so its text is written so.
const form forms[] = {
    {"UTF-8", "UTF-8%BIG5-HKSCS2008", &utf8_desc, form::utf8},
    {"UTF-16LE", "UTF-16LE%BIG5-HKSCS2008", &utf16le_desc, form::utf16le},
    {"UTF-16BE", "UTF-16BE%BIG5-HKSCS2008", &utf16be_desc, form::utf16be},
    {"UTF-16", "UTF-16%BIG5-HKSCS2008", &utf16_desc, form::utf16be},
};
const form &utf8_form = forms[0];
const form &utf16le_form = forms[1];

// UCS-2LE too, for the rules that every source shares.
const form every_source[] = {forms[0], forms[1], forms[2], forms[3],
                             {"UCS-2LE", "UCS-2LE%BIG5-HKSCS2008", &ucs2le_desc, form::ucs2le}};


test::outcome convert_all(const form &x, const bytes &in, uint32_t flags = 0)
{
    return test::convert_all(x.binding(), in, flags);
}

// ---------------------------------------------------------------------------
// Each module against the C library, for every scalar value.

bytes big5_code(uint32_t code)
{
    return code < 0x100 ? bytes{static_cast<unsigned char>(code)}
                        : bytes{static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
}

TEST(AgainstTheCLibrary, EveryScalarValueThroughEachModule)
{
    // Where the two differ by design: the five box-drawing code points whose
    // search settles on the other of their two codes, U+0080, which the C
    // library writes as 0x80, the tag characters, and what the table holds that the C library
    // lacks (U+FFFD and the four private-use keys of the pair codes).  A
    // byte-order mark is no character here; U+FFFE and U+FFFF are illegal.
    const std::set<uint32_t> search_order_differs = {0x255E, 0x2561, 0x256A, 0x256F, 0x2570};
    const std::set<uint32_t> table_only = {0xFFFD, 0xF325, 0xF327, 0xF344, 0xF346};
    // The placeholder characters, which the reverse modules write for these
    // codes and the C library neither reads nor writes.
    const std::map<uint32_t, bytes> placeholders = {
        {0x02CD, bytes{0xA1, 0xC5}}, {0x2574, bytes{0xA1, 0x5A}}, {0xFFE3, bytes{0xA1, 0xC3}}};
    // The C library drops the tag characters without a trace; here they have
    // no counterpart.
    const auto is_tag = [](uint32_t cp) { return cp >= 0xE0000 && cp <= 0xE007F; };
    for (const form &f : forms) {
        SCOPED_TRACE(f.pair);
        iconv_t oracle = iconv_open("BIG5-HKSCS", f.name);
        if (oracle == reinterpret_cast<iconv_t>(-1))
            GTEST_SKIP() << "the C library has no BIG5-HKSCS converter to compare with";
        test::loaded_module m(f.pair);
        ASSERT_NE(m.handle, nullptr) << dlerror();
        void *cd = m.open(nullptr);
        ASSERT_NE(cd, ICV_OPEN_FAILED);
        size_t differences = 0;
        for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
            if (cp >= 0xD800 && cp <= 0xDFFF)
                continue;
            // "UTF-16" with a mark: the C library takes text without one
            // as little endian.
            bytes in = f.desc == &utf16_desc ? bytes{0xFE, 0xFF} + f.encode(cp) : f.encode(cp);
            unsigned char ours[16], theirs[16];
            char *ip = reinterpret_cast<char *>(in.data()), *op = reinterpret_cast<char *>(ours);
            size_t il = in.size(), ol = sizeof ours;
            const size_t r = m.iconv(cd, &ip, &il, &op, &ol);
            const int err = errno;
            m.iconv(cd, nullptr, nullptr, &op, &ol);
            const bytes got(ours, reinterpret_cast<unsigned char *>(op));

            iconv(oracle, nullptr, nullptr, nullptr, nullptr);
            ip = reinterpret_cast<char *>(in.data());
            op = reinterpret_cast<char *>(theirs);
            il = in.size();
            ol = sizeof theirs;
            const bool converted = iconv(oracle, &ip, &il, &op, &ol) != fail &&
                                   iconv(oracle, nullptr, nullptr, &op, &ol) != fail;
            const bytes want(theirs, reinterpret_cast<unsigned char *>(op));

            if (cp == 0xFEFF) {
                EXPECT_EQ(r, 0u);
                EXPECT_TRUE(got.empty());
            } else if (cp == 0xFFFE || cp == 0xFFFF) {
                EXPECT_EQ(r, fail);
                EXPECT_EQ(err, EILSEQ);
            } else if (placeholders.count(cp)) {
                EXPECT_FALSE(converted);
                EXPECT_EQ(got, placeholders.at(cp));
                EXPECT_EQ(r, 0u);
                ++differences;
            } else if (cp == 0x80 || table_only.count(cp)) {
                EXPECT_EQ(r, cp == 0x80 ? 1u : 0u) << cp;
                ++differences;
            } else if (is_tag(cp)) {
                EXPECT_TRUE(converted && want.empty());
                EXPECT_EQ(got, ascii("?"));
                ++differences;
            } else if (search_order_differs.count(cp)) {
                ASSERT_TRUE(converted);
                EXPECT_EQ(got.size(), 2u);
                EXPECT_EQ(got[0], 0xA2) << cp;
                EXPECT_EQ(want[0], 0xF9) << cp;
                ++differences;
            } else if (converted) {
                ASSERT_EQ(got, want) << std::hex << "U+" << cp;
                ASSERT_EQ(r, 0u) << std::hex << "U+" << cp;
            } else {
                ASSERT_EQ(got, ascii("?")) << std::hex << "U+" << cp << " has a code the C library does not know";
                ASSERT_EQ(r, 1u);
            }
        }
        EXPECT_EQ(differences, 14u + 128u);
        m.close(cd);
        iconv_close(oracle);
    }
}

// ---------------------------------------------------------------------------
// The HKSCS characters that older mappings stored in private use.

// The module's output for `in` under `flags` (set at open, or afterwards by
// the control request when `by_ctl`): bytes, or EILSEQ.
test::outcome through_module(test::loaded_module &m, const bytes &in, uint32_t flags, bool by_ctl)
{
    void *cd = by_ctl ? m.open(nullptr) : m.open_attr(static_cast<int>(flags), nullptr);
    EXPECT_NE(cd, ICV_OPEN_FAILED);
    if (by_ctl) {
        int arg = static_cast<int>(flags);
        EXPECT_EQ(m.iconvctl(cd, CTL_SET_BEHAVIOR, &arg), 0);
    }
    std::vector<unsigned char> out(2 * in.size() + 16);
    bytes copy = in;
    char *ip = reinterpret_cast<char *>(copy.data()), *op = reinterpret_cast<char *>(out.data());
    size_t il = copy.size(), ol = out.size();
    test::outcome o;
    o.ret = m.iconv(cd, &ip, &il, &op, &ol);
    o.err = o.ret == fail ? errno : 0;
    o.in_left = il;
    o.out = bytes(out.data(), reinterpret_cast<unsigned char *>(op));
    m.close(cd);
    return o;
}

TEST(LegacyPrivateUse, EveryPairWithTheBitAndNoneWithout)
{
    const uint32_t strict = BEHAV_NON_ID_FAIL;
    test::loaded_module back("BIG5-HKSCS2008%UTF-8");
    ASSERT_NE(back.handle, nullptr) << dlerror();
    for (const form &f : every_source) {
        SCOPED_TRACE(f.pair);
        test::loaded_module m(f.pair);
        ASSERT_NE(m.handle, nullptr) << dlerror();
        bytes in = f.desc == &utf16_desc ? bytes{0xFE, 0xFF} : bytes{};
        bytes codes;
        for (const code_pair &p : big5hk::legacy_pua_code_tab) {
            in = in + f.encode(p.key);
            codes = codes + bytes{static_cast<unsigned char>(p.value >> 8), static_cast<unsigned char>(p.value)};
        }
        for (bool by_ctl : {false, true}) {
            const auto with = through_module(m, in, strict | BEHAV_LEGACY_PUA, by_ctl);
            if (f.kind == form::ucs2le) {
                // UCS-2LE's module keeps its table.
                EXPECT_EQ(with.err, EILSEQ);
                EXPECT_TRUE(with.out.empty());
                continue;
            }
            EXPECT_EQ(with.err, 0);
            EXPECT_EQ(with.out, codes);
            // One way: the codes read back as the standard characters.
            const auto read = through_module(back, codes, strict, false);
            ASSERT_EQ(read.err, 0);
            for (size_t i = 0; i + 2 < read.out.size(); ++i)
                ASSERT_FALSE(read.out[i] == 0xEE || (read.out[i] == 0xEF && read.out[i + 1] < 0xA4))
                    << "a private-use character read back at byte " << i;
            const auto without = through_module(m, in, strict, by_ctl);
            EXPECT_EQ(without.err, EILSEQ);
            EXPECT_EQ(without.in_left, in.size() - (f.desc == &utf16_desc ? 2 : 0));
        }
    }
}

TEST(PlaneTwo, EveryKeyBeyondTheBmpConvertsToItsCode)
{
    size_t keys = 0;
    for (const code_pair &row : unicode_big5hk2008_tab) {
        if (row.key < 0x10000)
            continue;
        ++keys;
        for (const form &f : forms) {
            const auto o = convert_all(f, f.encode(row.key));
            ASSERT_EQ(o.ret, 0u);
            ASSERT_EQ(o.out, big5_code(row.value)) << f.pair << std::hex << " U+" << row.key;
        }
    }
    EXPECT_EQ(keys, 1713u);
}

// ---------------------------------------------------------------------------
// Ill-formed UTF-8.

// Input as pieces: text that converts as it stands, or one illegal group,
// which each policy treats once.
struct piece {
    bool illegal;
    bytes in;
    bytes out; // for text
};
piece text(std::string_view s) { return {false, ascii(s), ascii(s)}; }
piece bad(bytes b) { return {true, std::move(b), {}}; }

TEST(Utf8, IllFormedSequencesUnderEveryPolicy)
{
    const struct {
        const char *name;
        std::vector<piece> pieces;
    } cases[] = {
        {"maximal subparts",
         {text("a"), bad({0xF1, 0x80, 0x80}), bad({0xE1, 0x80}), bad({0xC2}), text("b"), bad({0x80}), text("c"),
          bad({0x80}), bad({0xBF}), text("d")}},
        {"overlong two bytes", {text("x"), bad({0xC0}), bad({0xAF}), text("y")}},
        {"overlong three bytes", {bad({0xE0}), bad({0x80}), bad({0xAF})}},
        {"surrogate", {bad({0xED}), bad({0xA0}), bad({0x80}), text("z")}},
        {"beyond U+10FFFF", {bad({0xF4}), bad({0x90}), bad({0x80}), bad({0x80})}},
        {"F5", {text("1"), bad({0xF5}), text("2")}},
        {"lone continuation byte", {bad({0x80}), text("2")}},
        {"FE and FF", {bad({0xFE}), bad({0xFF})}},
        {"prefix cut by ASCII", {bad({0xF0, 0x9F, 0x98}), text("a"), bad({0xE4}), text("b")}},
        {"U+FFFE and U+FFFF", {bad({0xEF, 0xBF, 0xBE}), bad({0xEF, 0xBF, 0xBF})}},
        {"a character after an illegal group",
         {bad({0xE4, 0xB8}), {false, {0xE4, 0xB8, 0xAD}, {0xA4, 0xA4}}, bad({0xF0, 0xA0}), text("!")}},
    };
    const uint32_t policies[] = {0, BEHAV_ILLEGAL_DISCARD, BEHAV_ILLEGAL_REPLACE_CHAR, BEHAV_ILLEGAL_REPLACE_HEX};
    for (const auto &c : cases) {
        for (uint32_t flags : policies) {
            SCOPED_TRACE(std::string(c.name) + ", flags " + std::to_string(flags));
            bytes in, want;
            size_t stop = fail; // where a call without policy stops
            for (const piece &p : c.pieces) {
                if (p.illegal && stop == fail)
                    stop = in.size();
                in = in + p.in;
                if (!p.illegal) {
                    if (flags != 0 || stop == fail)
                        want = want + p.out;
                } else if (flags == BEHAV_ILLEGAL_REPLACE_CHAR) {
                    want = want + ascii("?");
                } else if (flags == BEHAV_ILLEGAL_REPLACE_HEX) {
                    for (unsigned char b : p.in) {
                        char hex[8];
                        snprintf(hex, sizeof hex, "IL--%02X", b);
                        want = want + ascii(hex);
                    }
                }
            }
            state s(utf8_form.binding(), flags);
            const auto o = s.convert(in);
            EXPECT_EQ(o.out, want);
            if (flags == 0) {
                EXPECT_EQ(o.ret, fail);
                EXPECT_EQ(o.err, EILSEQ);
                EXPECT_EQ(o.consumed, stop);
            } else {
                EXPECT_EQ(o.ret, 0u);
                EXPECT_EQ(o.in_left, 0u);
            }
        }
    }
}

TEST(Utf8, WellFormedPrefixAtTheEndWaitsForTheNextCall)
{
    const bytes prefixes[] = {{0xC3}, {0xE4}, {0xE4, 0xB8}, {0xF0}, {0xF0, 0xA0}, {0xF0, 0xA0, 0x80}};
    for (uint32_t flags : {0u, BEHAV_ILLEGAL_REPLACE_HEX | BEHAV_ILLEGAL_DISCARD}) {
        for (const bytes &prefix : prefixes) {
            SCOPED_TRACE(::testing::PrintToString(prefix));
            state s(utf8_form.binding(), flags);
            auto o = s.convert(ascii("a") + prefix);
            EXPECT_EQ(o.ret, fail);
            EXPECT_EQ(o.err, EINVAL);
            EXPECT_EQ(o.out, ascii("a"));
            EXPECT_EQ(o.in_left, prefix.size()) << "nothing of the prefix is consumed";
        }
        // Completed by the next call: 中 and U+20021 (9C 71).
        for (uint32_t cp : {0x4E2Du, 0x20021u}) {
            const bytes whole = utf8_form.encode(cp);
            for (size_t cut = 1; cut < whole.size(); ++cut) {
                state s(utf8_form.binding(), flags);
                const bytes first(whole.begin(), whole.begin() + static_cast<long>(cut));
                auto o = s.convert(first);
                EXPECT_EQ(o.err, EINVAL);
                o = s.convert(whole);
                EXPECT_EQ(o.ret, 0u);
                EXPECT_EQ(o.out, big5_code(cp == 0x4E2D ? 0xA4A4 : 0x9C71));
            }
        }
    }
}

TEST(Utf8, StringConversionTreatsAnIncompleteEndAsIllegal)
{
    test::loaded_module m(utf8_form.pair);
    ASSERT_NE(m.handle, nullptr);
    const bytes in = ascii("a") + bytes{0xE4, 0xB8};
    struct {
        int flags;
        size_t ret;
        int err;
        bytes out;
        size_t in_left;
    } cases[] = {
        {0, fail, EINVAL, ascii("a"), 2},
        {BEHAV_ILLEGAL_REPLACE_CHAR, 0, 0, ascii("a?"), 0},
        {BEHAV_ILLEGAL_REPLACE_HEX, fail, EINVAL, ascii("a"), 2}, // only the two low bits reach string mode
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        unsigned char out[32];
        size_t il = in.size(), ol = sizeof out;
        errno = 0;
        const size_t r = m.iconvstr(reinterpret_cast<const char *>(in.data()), &il, reinterpret_cast<char *>(out),
                                    &ol, c.flags);
        EXPECT_EQ(r, c.ret);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(bytes(out, out + (sizeof out - ol)), c.out);
        EXPECT_EQ(il, c.in_left);
    }
}

// ---------------------------------------------------------------------------
// UTF-16.

TEST(Utf16, SurrogatesAndLoneUnits)
{
    // 𠀡 U+20021 is 9C 71; 中 is A4 A4.
    const struct {
        const char *name;
        std::vector<uint32_t> units;
        uint32_t flags;
        bytes out;
        size_t ret;
        int err;
        size_t consumed;
    } cases[] = {
        {"a pair", {0xD840, 0xDC21}, 0, {0x9C, 0x71}, 0, 0, 4},
        {"a lone high, then a BMP character", {0xD840, 0x4E2D}, 0, {}, fail, EILSEQ, 0},
        {"a lone high replaced, then a BMP character", {0xD840, 0x4E2D}, BEHAV_ILLEGAL_REPLACE_CHAR,
         {'?', 0xA4, 0xA4}, 0, 0, 4},
        {"a lone low", {0x41, 0xDC21, 0x42}, BEHAV_ILLEGAL_REPLACE_HEX, ascii("AIL--21IL--DCB"), 0, 0, 6},
        {"two highs, then a pair", {0xD840, 0xD840, 0xDC21}, BEHAV_ILLEGAL_DISCARD, {0x9C, 0x71}, 0, 0, 6},
        {"a high that ends the input", {0x41, 0xD840}, BEHAV_ILLEGAL_DISCARD, ascii("A"), fail, EINVAL, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes in;
        for (uint32_t u : c.units)
            in = in + utf16le_form.encode(u);
        state s(utf16le_form.binding(), c.flags);
        const auto o = s.convert(in);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.ret, c.ret);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.consumed, c.consumed);
    }
}

TEST(Utf16, PairSplitAcrossTwoCalls)
{
    for (const form &f : forms) {
        if (f.kind == form::utf8)
            continue;
        SCOPED_TRACE(f.pair);
        const bytes pair = f.encode(0x20021);
        for (size_t cut = 1; cut < 4; ++cut) {
            state s(f.binding());
            auto o = s.convert(bytes(pair.begin(), pair.begin() + static_cast<long>(cut)));
            EXPECT_EQ(o.ret, fail);
            EXPECT_EQ(o.err, EINVAL);
            EXPECT_EQ(o.consumed, 0u);
            o = s.convert(pair);
            EXPECT_EQ(o.ret, 0u);
            EXPECT_EQ(o.out, (bytes{0x9C, 0x71}));
        }
    }
}

TEST(Utf16, ByteOrderOfUtf16FromTheMarkAtTheStart)
{
    const form &utf16 = forms[3];
    const struct {
        const char *name;
        bytes in;
        bytes out;
        size_t ret;
    } cases[] = {
        {"mark, little endian", {0xFF, 0xFE, 0x2D, 0x4E, 0x41, 0x00}, {0xA4, 0xA4, 'A'}, 0},
        {"mark, big endian", {0xFE, 0xFF, 0x4E, 0x2D, 0x00, 0x41}, {0xA4, 0xA4, 'A'}, 0},
        {"no mark: big endian", {0x4E, 0x2D, 0x00, 0x41}, {0xA4, 0xA4, 'A'}, 0},
        // FF is half a little-endian mark only before FE: FF 01 is U+FF01.
        {"no mark, first byte FF", {0xFF, 0x01, 0x4E, 0x00}, {0xA1, 0x49, 0xA4, 0x40}, 0},
        {"a mark in the middle carries nothing", {0x00, 0x41, 0xFE, 0xFF, 0x00, 0x42}, ascii("AB"), 0},
        {"the other order in the middle is U+FFFE", {0xFE, 0xFF, 0x00, 0x41, 0xFF, 0xFE, 0x00, 0x42}, ascii("A?B"),
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto o = convert_all(utf16, c.in, BEHAV_ILLEGAL_REPLACE_CHAR);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.ret, c.ret);
    }
    // The byte order is the text's: a reset starts a new text.
    state s(utf16.binding());
    EXPECT_EQ(s.convert({0xFF, 0xFE, 0x41, 0x00}).out, ascii("A"));
    EXPECT_EQ(s.convert({0x42, 0x00}).out, ascii("B"));
    s.reset();
    EXPECT_EQ(s.convert({0x00, 0x43}).out, ascii("C"));
}

// Found by fuzzing: an illegal first unit that fails its call settles no
// byte order, whether or not it ends the call's input; a caller that skips
// it then meets the mark as the text's first.
TEST(Utf16, AFailedFirstUnitSettlesNoByteOrderWhereverTheCallEnds)
{
    const form &utf16 = forms[3];
    const bytes rest = {0xFF, 0xFE, 0x41, 0x00};
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut after the unit" : "one call");
        state s(utf16.binding());
        const auto o = s.convert(cut ? bytes{0xFF, 0xFF} : bytes{0xFF, 0xFF} + rest);
        EXPECT_EQ(o.err, EILSEQ);
        EXPECT_EQ(o.consumed, 0u);
        EXPECT_EQ(s.convert(rest).out, ascii("A")); // the caller skipped the unit
    }
}

TEST(Utf16, MarkOnlyInTheLittleAndBigEndianForms)
{
    // In UTF-16LE and UTF-16BE a mark is no character, and never a change of
    // byte order.
    EXPECT_EQ(convert_all(utf16le_form, {0xFE, 0xFF, 0x41, 0x00}, BEHAV_ILLEGAL_REPLACE_CHAR).out, ascii("?A"));
    EXPECT_EQ(convert_all(forms[2], {0xFF, 0xFE, 0x00, 0x41}, BEHAV_ILLEGAL_REPLACE_CHAR).out, ascii("?A"));
    EXPECT_EQ(convert_all(utf16le_form, {0xFF, 0xFE, 0x41, 0x00}).out, ascii("A"));
}

// ---------------------------------------------------------------------------
// The engine's rules hold for every source.

TEST(EveryUnicodeSource, CompositionWithinAndAcrossCalls)
{
    for (const form &f : forms) {
        SCOPED_TRACE(f.pair);
        EXPECT_EQ(convert_all(f, f.encode(U"\u00CA\u0304\u00EA\u030C\u00CA\u00EA")).out,
                  (bytes{0x88, 0x62, 0x88, 0xA5, 0x88, 0x66, 0x88, 0xA7}));
        state s(f.binding());
        EXPECT_TRUE(s.convert(f.encode(U"\u00EA")).out.empty());
        EXPECT_EQ(s.convert(f.encode(U"\u0304")).out, (bytes{0x88, 0xA3}));
    }
}

// A byte-order mark between a letter and a mark, and a character cut after
// a letter: the same result at every split, with the letter kept held across
// an incomplete character.
TEST(EveryUnicodeSource, LetterMarkAndCutsGiveOneResult)
{
    for (const form &f : every_source) {
        SCOPED_TRACE(f.pair);
        for (uint32_t flags : {0u, BEHAV_NON_ID_FAIL}) {
            const bytes in = f.encode(U"\u00CA\uFEFF\u0304");
            const run_result whole = drive(f.binding(), flags, in, 0, 4096);
            EXPECT_EQ(whole.out, (bytes{0x88, 0x66}) + (flags ? bytes{} : bytes{0x3F}));
            EXPECT_EQ(whole.err, flags ? EILSEQ : 0);
            for (size_t cut = 1; cut < in.size(); ++cut)
                EXPECT_EQ(drive(f.binding(), flags, in, cut, 4096), whole) << "cut " << cut;
        }
        const bytes pair = f.encode(U"A\u00EA\u030C");
        for (size_t cut = 1; cut < pair.size(); ++cut)
            EXPECT_EQ(drive(f.binding(), 0, pair, cut, 4096).out, (bytes{0x41, 0x88, 0xA5})) << "cut " << cut;
    }
}

TEST(EveryUnicodeSource, HexFormsWriteOneGroupPerInputByte)
{
    // € has no counterpart: one group per byte of its form.
    const std::pair<const form *, const char *> cases[] = {
        {&forms[0], "NI--E2NI--82NI--AC"},
        {&forms[1], "NI--ACNI--20"},
        {&forms[2], "NI--20NI--AC"},
        {&forms[3], "NI--20NI--AC"},
    };
    for (const auto &[f, want] : cases) {
        SCOPED_TRACE(f->pair);
        auto o = convert_all(*f, f->encode(U"\u20AC"), BEHAV_NON_ID_REPLACE_HEX);
        EXPECT_EQ(o.ret, 1u);
        EXPECT_EQ(o.out, ascii(want));
        // A plane-2 character without counterpart takes 4 bytes in each form.
        o = convert_all(*f, f->encode(U"\U0001F600"), BEHAV_NON_ID_REPLACE_HEX);
        EXPECT_EQ(o.ret, 1u);
        EXPECT_EQ(o.out.size(), 24u);
    }
}

TEST(EveryUnicodeSource, RestorationOfHexText)
{
    for (const form &f : forms) {
        SCOPED_TRACE(f.pair);
        EXPECT_EQ(convert_all(f, f.encode(U"aIL--41NI--FFb"), restore).out, (bytes{'a', 0x41, 0xFF, 'b'}));
    }
}

TEST(EveryUnicodeSource, AllOrNothingWithTightRoom)
{
    for (const form &f : forms) {
        SCOPED_TRACE(f.pair);
        state s(f.binding());
        const bytes in = f.encode(U"\U00020021x");
        auto o = s.convert(in, 1);
        EXPECT_EQ(o.err, E2BIG);
        EXPECT_TRUE(o.out.empty());
        EXPECT_EQ(o.consumed, 0u);
        o = s.convert(in, 2);
        EXPECT_EQ(o.err, E2BIG);
        EXPECT_EQ(o.out, (bytes{0x9C, 0x71}));
        EXPECT_EQ(o.in_left, f.encode(U"x").size());
    }
}

TEST(EveryUnicodeSource, StringModeStopsAtNul)
{
    for (const form &f : forms) {
        SCOPED_TRACE(f.pair);
        state s(f.binding());
        s->via_iconvstr = 1;
        const auto o = s.convert(f.encode(std::u32string_view(U"AB\0C", 4)));
        EXPECT_EQ(o.ret, 0u);
        EXPECT_EQ(o.out, ascii("AB"));
        EXPECT_EQ(o.in_left, f.encode(std::u32string_view(U"\0C", 2)).size());
        // NUL anywhere in a long run of ASCII, which goes in wide blocks
        const std::u32string rest = std::u32string(1, U'\0') + std::u32string(70, U'b');
        for (size_t k = 0; k < 150; ++k) {
            state t(f.binding());
            t->via_iconvstr = 1;
            const auto r = t.convert(f.encode(std::u32string(k, U'a') + rest));
            ASSERT_EQ(r.out, ascii(std::string(k, 'a'))) << k;
            ASSERT_EQ(r.in_left, f.encode(rest).size()) << k;
        }
    }
}

// ---------------------------------------------------------------------------
// Split invariance: one call with room enough gives what the same input
// gives cut at any byte into two calls (the caller feeding again what a call
// left), and what calls with tight room give.

// Random text: CJK, ASCII, plane 2, letters and marks, hex text, marks,
// characters without counterpart, and ill-formed pieces.
bytes random_text(const form &f, std::mt19937 &rng)
{
    static const std::u32string pool[] = {
        U"\u00CA", U"\u00EA", U"\u0304", U"\u030C", U"\u4E2D", U"\U00020021", U"\U0002A6A5", U"\u20AC",
        U"\U0001F600", U"\uFEFF", U"IL--4", U"1", U"NI--", U"a b", U"\u9F98", U"\uFFFD",
    };
    bytes b;
    for (size_t i = 0, n = rng() % 24; i < n; ++i) {
        if (rng() % 8 == 0) {
            // something ill-formed
            if (f.kind == form::utf8) {
                static const bytes bad[] = {{0x80}, {0xE4, 0xB8}, {0xF0, 0xA0}, {0xC0, 0xAF}, {0xED, 0xA0, 0x80}, {0xFF}};
                b = b + bad[rng() % 6];
            } else {
                b = b + f.encode(rng() % 2 ? 0xD840u : 0xDC21u);
            }
        } else {
            b = b + f.encode(pool[rng() % (sizeof pool / sizeof pool[0])]);
        }
    }
    return b;
}

TEST(SplitInvariance, EveryUnicodeSource)
{
    const uint32_t flag_words[] = {
        0,
        BEHAV_ILLEGAL_REPLACE_CHAR,
        BEHAV_ILLEGAL_DISCARD | BEHAV_NON_ID_DISCARD,
        hex_flags,
        hex_flags | restore,
    };
    std::mt19937 rng(2008);
    for (const form &f : every_source) {
        SCOPED_TRACE(f.pair);
        for (int round = 0; round < 150; ++round) {
            const bytes in = random_text(f, rng);
            for (uint32_t flags : flag_words) {
                const run_result whole = drive(f.binding(), flags, in, 0, 4096);
                // Tight room: the retry after E2BIG changes nothing.
                for (size_t room : {1, 2, 3, 5}) {
                    run_result tight = drive(f.binding(), flags, in, 0, room);
                    tight.total = whole.total;
                    ASSERT_EQ(tight, whole) << "room " << room << " flags " << flags << " input " << test::hex_of(in);
                }
                for (size_t cut = 1; cut < in.size(); ++cut) {
                    const run_result split = drive(f.binding(), flags, in, cut, 4096);
                    ASSERT_EQ(split, whole) << "cut " << cut << " flags " << flags << " input " << test::hex_of(in);
                }
            }
        }
    }
}

} // namespace
