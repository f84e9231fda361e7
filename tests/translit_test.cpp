// The transliteration library: what it offers, that the target can encode
// all of it, and what it does for Simplified Chinese text.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <sstream>

#include "encodings/BIG5-HKSCS2008.h"
#include "support.h"
#include "translit/translit_data.h"

using test::ascii;
using test::bytes;
using test::state;
using test::ucs2;

namespace {

// The mapping returns the 4 bytes it consumed when the target has a code, and 0 when it has none.
bool encodable(uint32_t cp)
{
    uint32_t inc = 0;
    return ucs4_to_big5hk2008_inc(&inc, &cp, 4) == 4;
}

TEST(TranslitLibrary, ExportsOnlyItsEntry)
{
    void *h = dlopen(TRANSLIT_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    EXPECT_NE(dlsym(h, "transliterate"), nullptr);
    // The C++ symbol name of translit::entries: the table must stay hidden inside the library.
    EXPECT_EQ(dlsym(h, "_ZN8translit7entriesE"), nullptr);
    dlclose(h);
}

TEST(TranslitLibrary, Examples)
{
    void *h = dlopen(TRANSLIT_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr);
    // The entry is called directly here, without the converter, so these are the library's raw
    // answers in code points rather than Big5 bytes.
    const auto fn = reinterpret_cast<transliterate_fn_t>(dlsym(h, "transliterate"));
    struct {
        uint32_t cp;
        std::u32string out;
    } cases[] = {
        {0x4EEC, U"\u5011"}, {0x8FD9, U"\u9019"}, {0xFB01, U"fi"}, {0x00B2, U"2"},  {0x20AC, U"EUR"},
        {0x2122, U"TM"},     {0x00BC, U"1/4"},    {0x1E3F, U"m"},  {0x200B, U""},   {0x1D400, U"A"},
        // Of several traditional variants, the usual one; Latin letters
        // spelt in ASCII
        {0x5386, U"\u6B77"}, {0x5C3D, U"\u76E1"}, {0x00DF, U"ss"}, {0x0141, U"L"},  {0x00C6, U"AE"},
        // A negation keeps its meaning
        {0x226E, U"!<"},     {0x226F, U"!>"},     {0x2270, U"!<="}, {0x2271, U"!>="}, {0x21CD, U"!<="},
        {0x21CE, U"!<=>"},   {0x21CF, U"!=>"},    {0x21AE, U"!<->"},
    };
    for (const auto &c : cases) {
        uint32_t area[8] = {};
        // No valid answer is 99 bytes long, since eight code points make 32. The empty text for
        // U+200B therefore has to come from the call storing 0, and it still returns 1, unlike "no
        // transliteration", which returns 0.
        uint64_t len = 99;
        ASSERT_EQ(fn(area, &len, &c.cp, 4), 1) << std::hex << c.cp;
        // The length is in bytes: "fi" gives 8, hence two code points.
        EXPECT_EQ(std::u32string(reinterpret_cast<char32_t *>(area), len / 4), c.out) << std::hex << c.cp;
    }
    uint32_t area[8];
    uint64_t len = 0;
    const uint32_t nothing = 0x0E01; // Thai: no transliteration offered
    EXPECT_EQ(fn(area, &len, &nothing, 4), 0);
    const uint32_t two[] = {0x4EEC, 0x4EEC};
    // Eight bytes are two code points, and the entry takes just one per call, even when it has
    // text for both.
    EXPECT_EQ(fn(area, &len, two, 8), 0);
    dlclose(h);
}

// Checks the table itself rather than the library's answers, so a bad row is found even if no
// example names it.
TEST(TranslitData, EveryOutputIsEncodable)
{
    for (size_t i = 0; i < translit::entry_count; ++i) {
        const auto &e = translit::entries[i];
        if (i > 0) {
            // Strictly ascending order also rules out two rows for one code point.
            ASSERT_LT(translit::entries[i - 1].cp, e.cp);
        }
        // A row for a character that the target can encode would be of no use, as transliteration
        // serves characters without counterpart.
        ASSERT_FALSE(encodable(e.cp)) << std::hex << e.cp;
        // Eight code points is the size of the area that callers hand to the library.
        ASSERT_LE(e.len, 8u);
        for (size_t k = 0; k < e.len; ++k)
            ASSERT_TRUE(encodable(translit::pool[e.offset + k])) << std::hex << e.cp;
    }
}

TEST(TranslitThroughTheModule, WordsWithTheUsualVariants)
{
    state s(BEHAV_NON_ID_TRANSLITERATE);
    const auto o = s.convert(ucs2(u"\u5386\u53F2 \u5C3D Stra\u00DFe"));
    // Counted are U+5386, U+5C3D and U+00DF. U+53F2 has a code of its own, A5 76, and passes
    // unchanged.
    EXPECT_EQ(o.ret, 3u);
    // 歷史 盡 Strasse
    EXPECT_EQ(o.out, (bytes{0xBE, 0xFA, 0xA5, 0x76, ' ', 0xBA, 0xC9} + ascii(" Strasse")));
}

// Counting bytes is enough: the second byte of a Big5 code is 0x40 or higher, so 0x3F never occurs
// inside a two-byte character.
size_t count_question_marks(const bytes &b)
{
    size_t n = 0;
    for (unsigned char c : b)
        n += c == '?';
    return n;
}

TEST(TranslitThroughTheModule, SimplifiedChineseLeavesFarFewerQuestionMarks)
{
    std::ifstream f(ICV_TEST_DATA "/fortunes-zh-sample.UTF-8");
    ASSERT_TRUE(f);
    std::stringstream ss;
    ss << f.rdbuf();
    const bytes in = ucs2(test::utf16_bmp(ss.str()));
    // Question marks that the sample itself contains appear in both outputs, so they are
    // subtracted from both counts.
    const size_t question_marks_in_text = count_question_marks(ascii(ss.str()));

    state plain(0);
    // The library is loaded even though the flag is not set, so the two runs differ only in the
    // flag.
    ASSERT_NE(plain->transliterate_fn, nullptr);
    // Each two-byte unit gets 16 bytes of room, enough for eight two-byte codes, so neither run
    // can stop for lack of space.
    const auto without = plain.convert(in, in.size() * 8);
    state translit(BEHAV_NON_ID_TRANSLITERATE);
    const auto with = translit.convert(in, in.size() * 8);
    ASSERT_FALSE(without.failed());
    ASSERT_FALSE(with.failed());
    const size_t q_without = count_question_marks(without.out) - question_marks_in_text;
    const size_t q_with = count_question_marks(with.out) - question_marks_in_text;
    std::printf("characters without counterpart: %zu; \"?\" without transliteration: %zu, with: %zu\n",
                without.ret, q_without, q_with);
    EXPECT_EQ(with.ret, without.ret) << "every character without counterpart still counts";
    EXPECT_GT(q_without, 50u);
    // Fewer than a tenth may remain: with 200 before, at most 19 after.
    EXPECT_LT(q_with * 10, q_without);
}

} // namespace
