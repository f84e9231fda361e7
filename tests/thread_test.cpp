// Many threads converting at once, each with a descriptor of its own, and
// concurrent one-shot string conversions: every output equals the one made
// by a single thread.  Built once with the transliteration library present
// and once without; run under ThreadSanitizer by CI.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support.h"

using test::bytes;
using test::ucs2;

namespace {

// With four flag words, 200 rounds make each thread use every word 50 times.
constexpr int threads = 8;
constexpr int rounds = 200;
constexpr uint32_t flag_words[] = {0, BEHAV_NON_ID_TRANSLITERATE, BEHAV_NON_ID_REPLACE_HEX | BEHAV_ILLEGAL_DISCARD,
                                   BEHAV_ILLEGAL_RESTORE_HEX};

// The static is built once, and C++ makes that safe even if threads race to it; here the reference
// runs reach it first. The text mixes what the flag words treat differently: characters without
// counterpart such as the euro sign, hex text (IL--41), a letter with a combining mark, and the
// bytes 00 D8, the lone surrogate U+D800, which is illegal.
const bytes &input()
{
    static const bytes in = ucs2(u"香港增補字符集 \u00CA\u0304 \u4EEC\u8FD9 \u20AC\u2122 IL--41 ") + bytes{0x00, 0xD8} +
                            ucs2(u"\u00EA");
    return in;
}

// Each call makes a state of its own, so the threads also open and close descriptors at the same
// time, not just convert.
bytes convert(uint32_t flags)
{
    bytes out;
    const auto o = test::state(flags).convert(input());
    return o.out;
}

bytes convert_string(int flags)
{
    bytes out(512);
    size_t il = input().size(), ol = out.size();
    // The return value is not looked at: a call that stops early is compared by the bytes it did
    // write. On return ol holds the room left, so 512 - ol bytes are output.
    _icv_iconvstr(reinterpret_cast<const char *>(input().data()), &il, reinterpret_cast<char *>(out.data()), &ol,
                  flags);
    out.resize(out.size() - ol);
    return out;
}

TEST(Threads, DescriptorsOfTheirOwnGiveTheSingleThreadedOutput)
{
    // Filled before the first thread starts and only read after that, so the threads share it
    // without a lock.
    std::vector<bytes> reference;
    for (uint32_t f : flag_words)
        reference.push_back(convert(f));
    // One int per thread, sized before the threads start: each thread writes only its own slot,
    // and the slots are read after the joins, so no atomics are needed.
    std::vector<int> mismatches(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                // Neighbouring threads are offset by one word, so different flags tend to run side
                // by side: thread 3 in round 6 takes word 9 % 4 = 1.
                const size_t k = static_cast<size_t>(t + r) % std::size(flag_words);
                mismatches[static_cast<size_t>(t)] += convert(flag_words[k]) != reference[k];
            }
        });
    for (auto &th : pool)
        th.join();
    for (int m : mismatches)
        EXPECT_EQ(m, 0);
}

TEST(Threads, ConcurrentStringConversions)
{
    const bytes reference[] = {convert_string(0), convert_string(BEHAV_ILLEGAL_REPLACE_CHAR)};
    std::vector<int> mismatches(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                // Even sums convert without flags and odd ones with replacement, matching the
                // order of the two references.
                const int k = (t + r) % 2;
                mismatches[static_cast<size_t>(t)] +=
                    convert_string(k ? BEHAV_ILLEGAL_REPLACE_CHAR : 0) != reference[k];
            }
        });
    for (auto &th : pool)
        th.join();
    for (int m : mismatches)
        EXPECT_EQ(m, 0);
}

TEST(Threads, TransliterationLibraryAsBuilt)
{
    test::state s(BEHAV_NON_ID_TRANSLITERATE);
    // The function pointer must be set exactly when the build has the library, otherwise the other
    // tests here would run in a setup other than the one intended.
    EXPECT_EQ(s->transliterate_fn != nullptr, WITH_TRANSLIT != 0);
}

} // namespace
