// The run loop of every module's binding against the general step: over
// random inputs of every character class the loop takes or hands over, flag
// words, string mode, output room (huge counts too) and chunks, both give
// the same output, results, errno, pointer movement and held characters.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/BIG5-WHATWG.h"
#include "encodings/UCS-2.h"
#include "encodings/UTF-16.h"
#include "encodings/UTF-8.h"
#include "encodings/lane_pack.h"
#include "encodings/run_pairs.h"
#include "encodings/unicode_comp_hk.h"
#include "support.h"

using test::bytes;

namespace {

enum class form { ucs2le, utf8, utf16le, utf16be, big5 };

// A module's binding (composing while reading, 0, decomposing while
// writing, 1, or neither: no table).
struct binding_case {
    const char *name;
    const encoding_desc *from, *to;
    int comp_direction;
    form source;
    size_t unit; // what a caller skips after an error
    const comp_entry *comp_table = unicode_comp_hk_tab;
};
const binding_case bindings[] = {
    {"UCS-2LE to Big5", &ucs2le_desc, &big5hk2008_desc, 0, form::ucs2le, 2},
    {"UTF-8 to Big5", &utf8_desc, &big5hk2008_unicode_forms_desc, 0, form::utf8, 1},
    {"UTF-16LE to Big5", &utf16le_desc, &big5hk2008_unicode_forms_desc, 0, form::utf16le, 2},
    {"UTF-16BE to Big5", &utf16be_desc, &big5hk2008_unicode_forms_desc, 0, form::utf16be, 2},
    {"UTF-16 to Big5", &utf16_desc, &big5hk2008_unicode_forms_desc, 0, form::utf16le, 2},
    {"UTF-8 to Big5, legacy private use", &utf8_desc, &big5hk2008_legacy_pua_desc, 0, form::utf8, 1},
    {"UTF-16LE to Big5, legacy private use", &utf16le_desc, &big5hk2008_legacy_pua_desc, 0, form::utf16le, 2},
    {"Big5 to UTF-8", &big5hk2008_full_desc, &utf8_desc, 1, form::big5, 1},
    {"Big5 to UTF-16LE", &big5hk2008_full_desc, &utf16le_desc, 1, form::big5, 1},
    {"Big5 to UTF-16BE", &big5hk2008_full_desc, &utf16be_desc, 1, form::big5, 1},
    {"Big5 to UTF-16", &big5hk2008_full_desc, &utf16_desc, 1, form::big5, 1},
    {"Big5 to UCS-2LE", &big5hk2008_full_desc, &ucs2le_desc, 1, form::big5, 1},
    // BIG5-WHATWG, read from text of Big5-HKSCS codes (most of which it has).
    {"UTF-8 to BIG5-WHATWG", &utf8_desc, &big5web_desc, 0, form::utf8, 1, nullptr},
    {"UTF-16LE to BIG5-WHATWG", &utf16le_desc, &big5web_desc, 0, form::utf16le, 2, nullptr},
    {"UTF-16BE to BIG5-WHATWG", &utf16be_desc, &big5web_desc, 0, form::utf16be, 2, nullptr},
    {"BIG5-WHATWG to UTF-8", &big5web_desc, &utf8_fffd_desc, 1, form::big5, 1},
    {"BIG5-WHATWG to UTF-16LE", &big5web_desc, &utf16le_fffd_desc, 1, form::big5, 1},
    {"BIG5-WHATWG to UTF-16BE", &big5web_desc, &utf16be_fffd_desc, 1, form::big5, 1},
};
constexpr size_t binding_count = sizeof bindings / sizeof bindings[0];

// Every kernel set this processor runs, each of which the loop is tested in.
std::vector<engine::kernel_set> kernel_sets()
{
    std::vector<engine::kernel_set> sets;
    for (size_t k = 0; k <= static_cast<size_t>(engine::processor_kernels()); ++k)
        sets.push_back(static_cast<engine::kernel_set>(k));
    return sets;
}

// A state of the case's binding, as the entry points open it: with its
// pair's loop in the kernel set `kernels` (the same instance whatever the
// processor), or, `plain`, without a loop, so that steps do all the work.
class opened {
public:
    opened(bool plain, engine::kernel_set kernels, uint32_t flags, bool string_mode, const binding_case &bc)
    {
        const run_loops *loops = run_pairs::of(bc.from, bc.to);
        if (loops == nullptr)
            abort(); // every case is a pair that has a loop
        forced_ = *loops;
        for (engine::run_fn &run : forced_.run)
            run = loops->run[static_cast<size_t>(kernels)];
        binding_ = {bc.from,   bc.to, bc.comp_table, bc.comp_table != nullptr ? size_t{4} : 0, bc.comp_direction,
                    plain ? nullptr : &forced_, nullptr, nullptr};
        cd_ = icv_open_binding(&binding_);
        st()->flags = flags;
        st()->via_iconvstr = string_mode;
    }
    opened(const opened &) = delete;
    ~opened() { _icv_close(cd_); }
    void *cd() const { return cd_; }
    conv_state *st() const { return static_cast<conv_state *>(cd_); }

private:
    run_loops forced_;
    module_binding binding_;
    void *cd_;
};

struct trace {
    std::vector<size_t> results;
    std::vector<int> errnos;
    std::vector<size_t> consumed;
    bytes out;
    size_t total_last = 0;
    size_t held = 0;
    bool operator==(const trace &) const = default;
};

// Memory that ends at a page no access is allowed to: what a call is given
// is placed at its very end, so that a read or write one byte past it
// faults (a std::vector has spare capacity that hides it).
class guarded_area {
public:
    guarded_area()
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        base_ = static_cast<unsigned char *>(
            mmap(nullptr, capacity + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED || mprotect(base_ + capacity, page, PROT_NONE) != 0)
            abort();
    }
    guarded_area(const guarded_area &) = delete;
    // The last n bytes before the guard page.
    unsigned char *tail(size_t n) const
    {
        if (n > capacity)
            abort();
        return base_ + capacity - n;
    }

private:
    static constexpr size_t capacity = size_t{4} << 20; // a multiple of any page size
    unsigned char *base_;
};

// Feeds the input in calls of random room (the same sequence for both
// paths), continuing after failures the way a caller does.  Each call's
// input and output room end at a guard page.
trace drive(bool plain, engine::kernel_set kernels, uint32_t flags, bool string_mode, const bytes &in, uint32_t seed,
            const binding_case &bc)
{
    std::mt19937 rng(seed);
    const opened state(plain, kernels, flags, string_mode, bc);
    trace t;
    size_t at = 0;
    for (int calls = 0; at < in.size() && calls < 200; ++calls) {
        // Any count is valid room, up to SIZE_MAX: a huge count comes with a
        // buffer that holds whatever the input can become (24 bytes of hex
        // text per input byte, after up to 6 held characters).
        static const size_t huge_counts[] = {SIZE_MAX, SIZE_MAX - 1, size_t{1} << 63, PTRDIFF_MAX,
                                             size_t{PTRDIFF_MAX} + 1};
        const bool huge = rng() % 8 == 0;
        const size_t room = huge ? 24 * (in.size() - at) + 6 * 16 : rng() % 4 == 0 ? rng() % 4 : 1 + rng() % 64;
        const size_t claimed = huge ? huge_counts[rng() % 5] : room;
        static const guarded_area in_area, out_area;
        unsigned char *input = in_area.tail(in.size() - at);
        memcpy(input, in.data() + at, in.size() - at);
        unsigned char *output = out_area.tail(room);
        memset(output, 0xEE, room);
        char *ip = reinterpret_cast<char *>(input);
        char *op = reinterpret_cast<char *>(output);
        size_t il = in.size() - at, ol = claimed;
        errno = 0;
        const size_t r = _icv_iconv(state.cd(), &ip, &il, &op, &ol);
        const size_t written = claimed - ol;
        t.results.push_back(r);
        t.errnos.push_back(errno);
        t.consumed.push_back(in.size() - at - il);
        EXPECT_EQ(op, reinterpret_cast<char *>(output + written));
        EXPECT_LE(written, room);
        if (written > room)
            break;
        // Bytes beyond what was written are as they were.
        for (size_t i = written; i < room; ++i)
            EXPECT_EQ(output[i], 0xEE) << "output touched beyond what was written";
        t.out.insert(t.out.end(), output, output + written);
        at = in.size() - il;
        if (r == static_cast<size_t>(-1) && errno != E2BIG)
            at += std::min<size_t>(bc.unit, in.size() - at); // skip what stopped it
        if (r == static_cast<size_t>(-1) && errno == 0)
            break;
        if (r != static_cast<size_t>(-1) && string_mode && il != 0)
            at += std::min<size_t>(bc.source == form::utf8 || bc.source == form::big5 ? 1 : 2, il); // a NUL
    }
    t.total_last = state.st()->total;
    t.held = state.st()->comp_buf_len;
    return t;
}

// A code point in a source form (surrogates as lone units).
bytes encode(form f, uint32_t cp)
{
    bytes b;
    switch (f) {
    case form::utf8: b = test::utf8_of(cp); break;
    case form::ucs2le: b = {static_cast<unsigned char>(cp), static_cast<unsigned char>(cp >> 8)}; break;
    case form::utf16le:
    case form::utf16be: b = test::utf16_of(cp, f == form::utf16le); break;
    case form::big5: {
        const uint32_t code = big5hk::code_of(cp);
        b = cp < 0x80 ? bytes{static_cast<unsigned char>(cp)}
                      : bytes{static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
        break;
    }
    }
    return b;
}

// Text of every class the loop takes or hands over: ASCII runs, CJK and
// runs of it, plane 2, composition starters and marks, NUL, marks, characters without
// counterpart, and ill-formed pieces of the form.
bytes random_input(form f, std::mt19937 &rng)
{
    static const uint32_t specials[] = {0x0000, 0x00CA, 0x00EA, 0x0304, 0x030C, 0xFEFF, 0xD800, 0xDFFF, 0xFFFE,
                                        0xFFFF, 0x20AC, 0x0080, 0x4E00, 0x2550, 0xFFFD, 0xF325, 0x20021, 0x2A6A5,
                                        0x02CD, 0x2574, 0xFFE3, 0xE000, 0xF303, 0xF8FF};
    bytes b;
    const size_t n = rng() % 80;
    for (size_t i = 0; i < n; ++i) {
        uint32_t cp;
        switch (rng() % 8) {
        case 0: cp = 0x20 + rng() % 0x5F; break;
        case 1: cp = unicode_big5hk2008_tab[rng() % 18470].key; break;
        case 2: cp = specials[rng() % (sizeof specials / sizeof specials[0])]; break;
        case 3: { // ASCII, in runs long enough for the wider blocks
            const bytes run(1 + rng() % 100, static_cast<unsigned char>('a' + rng() % 26));
            for (unsigned char ch : run)
                b = b + encode(f, ch);
            continue;
        }
        case 7: // a run of characters with counterparts, which the loop takes in blocks
            for (size_t k = 0, m = 1 + rng() % 24; k < m; ++k) {
                const uint32_t key = unicode_big5hk2008_tab[rng() % 18470].key;
                if (f == form::big5 && rng() % 8 == 0) // a byte that leads no code, among them
                    b.push_back(rng() % 2 ? 0x80 : 0xFF);
                else if (f == form::utf8 && rng() % 16 == 0) // an overlong three-byte form
                    b = b + bytes{0xE0, static_cast<unsigned char>(0x80 + rng() % 0x20),
                                  static_cast<unsigned char>(0x80 + rng() % 0x40)};
                else
                    b = b + encode(f, rng() % 16 == 0 ? 0x20 + rng() % 0x5F : key);
            }
            continue;
        case 4: // raw bytes: ill-formed pieces, stray lead bytes
            for (size_t k = 0, m = 1 + rng() % 3; k < m; ++k)
                b.push_back(static_cast<unsigned char>(rng()));
            continue;
        case 5:
            if (f == form::big5) { // the pair codes
                b = b + bytes{0x88, static_cast<unsigned char>(rng() % 2 ? 0x62 : 0xA7)};
                continue;
            }
            cp = rng() % 0x110000;
            break;
        default: cp = rng() % 0x10000; break;
        }
        if (f == form::big5 && cp >= 0x80 && big5hk::code_of(cp) == 0)
            cp = '?';
        b = b + encode(f, cp);
    }
    return b;
}

// The whole input in one call with room for all it can become, by the loop
// and by the steps alone: the same result, input left and output.
void expect_one_call_same(engine::kernel_set kernels, uint32_t flags, const binding_case &bc, bytes in)
{
    test::outcome results[2];
    for (int plain = 0; plain < 2; ++plain) {
        const opened state(plain, kernels, flags, false, bc);
        bytes out(in.size() * 24 + 64);
        char *ip = reinterpret_cast<char *>(in.data());
        char *op = reinterpret_cast<char *>(out.data());
        size_t il = in.size(), ol = out.size();
        results[plain].ret = _icv_iconv(state.cd(), &ip, &il, &op, &ol);
        results[plain].in_left = il;
        results[plain].out.assign(out.data(), reinterpret_cast<unsigned char *>(op));
    }
    const auto what = [&] {
        return std::string(bc.name) + ", " + engine::name_of(kernels) + " kernels, flags " + std::to_string(flags);
    };
    EXPECT_EQ(results[0].ret, results[1].ret) << what();
    EXPECT_EQ(results[0].in_left, results[1].in_left) << what();
    EXPECT_EQ(results[0].out, results[1].out) << what();
}

TEST(FastPath, SameAsTheGeneralStep)
{
    const uint32_t flag_bits[] = {BEHAV_SKIP_NUL,       BEHAV_ILLEGAL_REPLACE_CHAR, BEHAV_ILLEGAL_DISCARD,
                                  BEHAV_ILLEGAL_REPLACE_HEX, BEHAV_NON_ID_DISCARD,  BEHAV_NON_ID_REPLACE_HEX,
                                  BEHAV_NON_ID_TRANSLITERATE, BEHAV_NON_ID_FAIL};
    const std::vector<engine::kernel_set> sets = kernel_sets();
    std::mt19937 rng(1375);
    for (size_t round = 0; round < 6000; ++round) {
        uint32_t flags = 0;
        for (uint32_t bit : flag_bits)
            if (rng() % 3 == 0)
                flags |= bit;
        const bool string_mode = rng() % 4 == 0;
        const uint32_t seed = static_cast<uint32_t>(rng());
        const binding_case &bc = bindings[round % binding_count];
        const engine::kernel_set kernels = sets[round / binding_count % sets.size()];
        const bytes in = random_input(bc.source, rng);
        const trace fast = drive(false, kernels, flags, string_mode, in, seed, bc);
        const trace plain = drive(true, kernels, flags, string_mode, in, seed, bc);
        ASSERT_EQ(fast, plain) << bc.name << ", " << engine::name_of(kernels) << " kernels, flags " << std::hex << flags
                               << " string mode " << string_mode << " input " << test::hex_of(in);
    }
}

TEST(FastPath, LargeBuffersInOneCall)
{
    const std::vector<engine::kernel_set> sets = kernel_sets();
    std::mt19937 rng(99);
    for (size_t round = 0; round < 300; ++round) {
        const binding_case &bc = bindings[round % binding_count];
        const engine::kernel_set kernels = sets[round / binding_count % sets.size()];
        bytes in;
        for (int k = 0; k < 20; ++k)
            in = in + random_input(bc.source, rng);
        const uint32_t flags = rng() % 2 ? BEHAV_ILLEGAL_DISCARD : BEHAV_ILLEGAL_REPLACE_HEX | BEHAV_NON_ID_DISCARD;
        expect_one_call_same(kernels, flags, bc, in);
    }
}

// Long text whose characters without counterpart come and go: stretches of
// CJK with none, then of CJK, ASCII or neither, with one in 4 to 64 of them,
// so that the loop's blocks take them as rare, then as frequent, and as
// rare again, each in many blocks.
TEST(FastPath, ReplacementsThatComeAndGo)
{
    const std::vector<engine::kernel_set> sets = kernel_sets();
    std::mt19937 rng(2008);
    for (size_t round = 0; round < 4 * binding_count; ++round) {
        const binding_case &bc = bindings[round % binding_count];
        const engine::kernel_set kernels = sets[round / binding_count % sets.size()];
        bytes in;
        for (int stretch = 0; stretch < 12; ++stretch) {
            const bool clean = stretch % 2 == 0;
            const unsigned every = 4u << rng() % 5, ascii = rng() % 3; // none, some, half
            for (size_t k = 0, m = 200 + rng() % 3000; k < m; ++k) {
                uint32_t cp = unicode_big5hk2008_tab[rng() % 18470].key;
                if (!clean && rng() % every == 0)
                    cp = bc.source == form::big5 ? 0x80 : 0x0E01 + rng() % 0x30; // Thai: no counterpart
                else if (ascii != 0 && rng() % (ascii == 1 ? 8 : 2) == 0)
                    cp = 0x20 + rng() % 0x5F;
                in = in + encode(bc.source, cp);
            }
        }
        for (const uint32_t flags : {uint32_t{BEHAV_ILLEGAL_REPLACE_CHAR}, uint32_t{BEHAV_NON_ID_DISCARD}})
            expect_one_call_same(kernels, flags, bc, in);
    }
}

#if defined(__SSE2__)
// The run loop packs blocks of one- and two-byte characters by shuffles
// where the processor has them (and a masked store where it has AVX-512),
// and without elsewhere: all give the same bytes for every pattern, and
// store nothing past them.
TEST(FastPath, LanePackingWithAndWithoutShuffles)
{
    std::mt19937 rng(8);
    for (unsigned pattern = 0; pattern < 256; ++pattern) {
        alignas(16) unsigned char lanes_in[16];
        for (unsigned char &b : lanes_in)
            b = static_cast<unsigned char>(0x81 + rng() % 0x7E);
        const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i *>(lanes_in));
        bytes expected;
        for (unsigned k = 0; k < 8; ++k) {
            expected.push_back(lanes_in[2 * k]);
            if ((pattern >> k & 1) == 0)
                expected.push_back(lanes_in[2 * k + 1]);
        }
        bytes plain(24, 0xEE), shuffled(24, 0xEE);
        ASSERT_EQ(lanes::pack(v, pattern, plain.data()), expected.size());
        EXPECT_EQ(bytes(plain.begin(), plain.begin() + static_cast<long>(expected.size())), expected);
        EXPECT_EQ(plain[expected.size()], 0xEE) << "stored past the packed bytes";
        if (!engine::uses_ssse3(engine::processor_kernels()))
            continue;
        ASSERT_EQ(lanes::pack_ssse3(v, pattern, shuffled.data()), expected.size());
        EXPECT_EQ(shuffled, plain);
        if (!engine::uses_avx512(engine::processor_kernels()))
            continue;
        bytes masked(24, 0xEE);
        ASSERT_EQ(lanes::pack_avx512(v, pattern, masked.data()), expected.size());
        EXPECT_EQ(masked, plain);
    }
}

// A block of characters of several kinds finds where they begin from the
// offsets of the first 8 set bits of a mask: right for every mask that has 8.
TEST(FastPath, OffsetsOfTheFirstEightSetBits)
{
    if (!engine::uses_ssse3(engine::processor_kernels()))
        GTEST_SKIP() << "the offsets are gathered by shuffles";
    for (uint32_t mask = 0; mask < 0x10000; ++mask) {
        if (__builtin_popcount(mask) < 8)
            continue;
        unsigned expected[8], n = 0;
        for (unsigned k = 0; n < 8; ++k)
            if (mask >> k & 1)
                expected[n++] = k;
        alignas(16) unsigned char got[16];
        _mm_store_si128(reinterpret_cast<__m128i *>(got), lanes::first_eight_offsets(mask));
        for (unsigned k = 0; k < 8; ++k)
            ASSERT_EQ(got[k], expected[k]) << std::hex << mask << " offset " << k;
    }
}

// The end of a run of ASCII is stored by one masked store where the
// processor has AVX-512, by overlapping copies elsewhere: the same first
// bytes at every length, and nothing past them.
TEST(FastPath, PrefixStoresWithAndWithoutMasks)
{
    alignas(16) unsigned char from[32];
    for (unsigned i = 0; i < 32; ++i)
        from[i] = static_cast<unsigned char>(0x21 + i);
    const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i *>(from));
    const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i *>(from + 16));
    for (size_t n = 0; n < 32; ++n) {
        bytes expected(40, 0xEE), copied(40, 0xEE), stored(40, 0xEE);
        std::copy(from, from + n, expected.begin());
        ascii_run::copy_prefix(copied.data(), from, n);
        EXPECT_EQ(copied, expected) << n << " bytes copied";
        if (!engine::uses_avx512(engine::processor_kernels()))
            continue;
        if (n < 16) {
            lanes::masked_store(stored.data(), lo, n);
            EXPECT_EQ(stored, expected) << n << " bytes of one register stored";
            stored.assign(40, 0xEE);
        }
        lanes::masked_store(stored.data(), lo, hi, n);
        EXPECT_EQ(stored, expected) << n << " bytes of two registers stored";
    }
}
#endif

// The kernels that states choose: the best the processor has, or SSE2
// alone or no better than SSSE3 in the builds that force those sets (where
// the suites that compare results run the paths of a lesser processor).
TEST(Kernels, TheBuildsChoice)
{
#if defined(ICV_KERNELS_BASELINE)
    EXPECT_EQ(engine::processor_kernels(), engine::kernel_set::baseline);
#else
    [[maybe_unused]] const bool avx512 = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    [[maybe_unused]] const bool vbmi2 = avx512 && __builtin_cpu_supports("avx512vbmi") &&
                                        __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2");
#if defined(ICV_KERNELS_SSSE3)
    const engine::kernel_set best = engine::kernel_set::ssse3;
#elif defined(ICV_KERNELS_AVX512)
    const engine::kernel_set best = avx512 ? engine::kernel_set::avx512 : engine::kernel_set::ssse3;
#else
    const engine::kernel_set best = vbmi2    ? engine::kernel_set::avx512_vbmi2
                                    : avx512 ? engine::kernel_set::avx512
                                             : engine::kernel_set::ssse3;
#endif
    EXPECT_EQ(engine::processor_kernels(), __builtin_cpu_supports("ssse3") ? best : engine::kernel_set::baseline);
#endif
}

} // namespace
