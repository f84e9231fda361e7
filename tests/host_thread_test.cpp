// Opens, conversions and closes through the host's module cache from many
// threads at once, the first opens of each module among them: every output
// equals the one made by a single thread.  Run under ThreadSanitizer by CI.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "host/icvhost.h"

namespace {

struct pair {
    const char *to, *from;
    std::string in;
};
const pair pairs[] = {
    {"BIG5-HKSCS", "UTF-8", "\xe9\xa6\x99\xe6\xb8\xaf \xf0\xa8\x8b\xa2 ok"},
    {"UTF-8", "BIG5-HKSCS", "\xad\xbb\xb4\xe4 \x88\x62"},
    {"BIG5-HKSCS//TRANSLIT", "UTF-16LE", std::string("\x4c\x4e\x91\x4e\xac\x20", 6)},
    {"UTF-16", "BIG5-HKSCS2008", "\xa4\x40"},
};

std::string convert(const pair &p)
{
    icvhost_t cd = icvhost_iconv_open(p.to, p.from);
    if (cd == reinterpret_cast<icvhost_t>(-1))
        return "(open failed)";
    std::string in = p.in;
    char *ip = in.data(), out[256], *op = out;
    size_t il = in.size(), ol = sizeof out;
    const size_t r = icvhost_iconv(cd, &ip, &il, &op, &ol);
    icvhost_iconv(cd, nullptr, nullptr, &op, &ol);
    icvhost_iconv_close(cd);
    return r == static_cast<size_t>(-1) ? "(failed)" : std::string(out, op);
}

TEST(HostThreads, OpensConversionsAndClosesThroughTheCache)
{
    std::vector<std::string> results(4 * 8 * 50);
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t)
        workers.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round)
                for (int k = 0; k < 4; ++k)
                    results[(t * 50 + round) * 4 + static_cast<size_t>(k)] = convert(pairs[k]);
        });
    for (auto &w : workers)
        w.join();
    for (int k = 0; k < 4; ++k) {
        const std::string alone = convert(pairs[k]);
        EXPECT_NE(alone.rfind("(", 0), 0u) << alone;
        for (size_t i = static_cast<size_t>(k); i < results.size(); i += 4)
            ASSERT_EQ(results[i], alone) << k;
    }
}

} // namespace
