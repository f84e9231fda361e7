// Drives each module's binding (into Big5-HKSCS and out of it) with random input, flag words, chunk sizes,
// output room and control requests, and checks what every caller relies on:
//  - nothing is written beyond what a call reports written (the 256 bytes of
//    the room after it, and the bytes past the room, are as they were);
//  - the pointers and counts move together, and input is consumed in whole
//    units (2 bytes for UCS-2 and UTF-16);
//  - retrying after E2BIG with more room gives exactly the output that the
//    same calls give with ample room;
//  - where no control request changes the flags, the calls cut at the
//    plan's chunks give exactly the output of one call;
//  - nothing leaks (LeakSanitizer).
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UCS-2.h"
#include "encodings/UTF-16.h"
#include "encodings/UTF-8.h"
#include "encodings/run_pairs.h"
#include "encodings/unicode_comp_hk.h"
#include "generic_iconv/iconv_common_impl.h"

namespace {

constexpr size_t fail = static_cast<size_t>(-1);

struct reader {
    const uint8_t *p;
    size_t n;
    uint32_t take(uint32_t bound)
    {
        uint32_t v = 0;
        for (int i = 0; i < 4 && n > 0; ++i, --n)
            v = v << 8 | *p++;
        return bound ? v % bound : v;
    }
};

struct plan_step {
    size_t chunk;     // input bytes offered by this call
    size_t room;      // output room of the first try
    int ctl_request;  // a control request made before the call, 0 for none
    int ctl_arg;
};

// A module: its binding, the unit of its source, and the most bytes an
// incomplete character at the end of the input can have.
struct source {
    module_binding binding;
    size_t unit;
    size_t max_incomplete;
};
// As the modules bind them: UCS-2LE into the table as it is, the Unicode
// forms into the table with the placeholder codes, and the legacy
// private-use code points under BEHAV_LEGACY_PUA.
module_binding into_big5(const encoding_desc *from)
{
    if (from == &ucs2le_desc)
        return {from, &big5hk2008_desc, unicode_comp_hk_tab, 4, 0, run_pairs::of(from, &big5hk2008_desc), nullptr, nullptr};
    return {from,
            &big5hk2008_unicode_forms_desc,
            unicode_comp_hk_tab,
            4,
            0,
            run_pairs::of(from, &big5hk2008_unicode_forms_desc),
            &big5hk2008_legacy_pua_desc,
            run_pairs::of(from, &big5hk2008_legacy_pua_desc)};
}
module_binding out_of_big5(const encoding_desc *to)
{
    return {&big5hk2008_full_desc, to, unicode_comp_hk_tab, 4, 1, run_pairs::of(&big5hk2008_full_desc, to), nullptr, nullptr};
}
const source sources[] = {
    {into_big5(&ucs2le_desc), 2, 1},   {into_big5(&utf8_desc), 1, 3},     {into_big5(&utf16le_desc), 2, 3},
    {into_big5(&utf16be_desc), 2, 3},  {into_big5(&utf16_desc), 2, 3},    {out_of_big5(&utf8_desc), 1, 1},
    {out_of_big5(&utf16le_desc), 1, 1}, {out_of_big5(&utf16be_desc), 1, 1}, {out_of_big5(&utf16_desc), 1, 1},
    {out_of_big5(&ucs2le_desc), 1, 1},
};

[[noreturn]] void finding(const char *what)
{
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
}

// The bytes of `out` past the `written` ones are as they were (0xA5): the
// 16 past the room, and the 256 after what was written, more than any store
// of the run loop's blocks (32 bytes at most) or a step's output of one
// character reaches.  Not the whole room each call: ample room is a dozen
// bytes per input byte, and a call per illegal character made the checks
// quadratic in the input (4 ms an input of a few hundred bytes, nearly all
// of it here).
bool untouched_past(const std::vector<uint8_t> &out, size_t written, size_t room)
{
    const size_t reach = std::min(room, written + 256);
    for (size_t i = written; i < reach; ++i)
        if (out[i] != 0xA5)
            return false;
    for (size_t i = room; i < out.size(); ++i)
        if (out[i] != 0xA5)
            return false;
    return true;
}

// Runs the plan; with `tight` false every call gets ample room.
std::vector<uint8_t> run(const source &src, const std::vector<uint8_t> &input, uint32_t flags,
                         const std::vector<plan_step> &plan, bool tight, bool flush_at_end)
{
    void *cd = icv_open_binding(&src.binding);
    if (cd == ICV_OPEN_FAILED)
        finding("open failed");
    static_cast<conv_state *>(cd)->flags = flags;
    std::vector<uint8_t> out_all;
    size_t at = 0;
    for (const auto &step : plan) {
        if (step.ctl_request != 0) {
            int arg = step.ctl_arg;
            const int r = _icv_iconvctl(cd, step.ctl_request, &arg);
            if ((r == 0) != (static_cast<unsigned>(step.ctl_request) - 1 < 7))
                finding("control request result");
        }
        size_t end = std::min(input.size(), at + step.chunk);
        size_t room = tight ? step.room : 12 * (end - at) + 64; // hex text in UTF-16: 12 bytes a byte
        // One buffer for the step's calls, all 0xA5 before each call: a call
        // dirties only what it reports written, which is filled again after.
        std::vector<uint8_t> out(room + 16, 0xA5);
        while (at < end) {
            if (out.size() < room + 16)
                out.resize(room + 16, 0xA5);
            char *ip = reinterpret_cast<char *>(const_cast<uint8_t *>(input.data() + at));
            char *op = reinterpret_cast<char *>(out.data());
            size_t il = end - at, ol = room;
            const char *ip0 = ip, *op0 = op;
            const size_t il0 = il;
            errno = 0;
            const size_t r = _icv_iconv(cd, &ip, &il, &op, &ol);
            const int err = errno;
            if (static_cast<size_t>(ip - ip0) != il0 - il || static_cast<size_t>(op - op0) != room - ol || il > il0 ||
                ol > room)
                finding("pointers and counts disagree");
            if (!untouched_past(out, room - ol, room))
                finding("written beyond what the call reports");
            if ((at + (il0 - il)) % src.unit != 0 && at + (il0 - il) != input.size())
                finding("input left in the middle of a unit");
            out_all.insert(out_all.end(), out.begin(), out.begin() + static_cast<long>(room - ol));
            std::fill(out.begin(), out.begin() + static_cast<long>(room - ol), 0xA5);
            at += il0 - il;
            if (r != fail) {
                if (err != 0)
                    finding("success with errno set");
                if (il != 0)
                    finding("success with input left");
                continue;
            }
            if (err == E2BIG) {
                room += 7;
                continue;
            }
            if (err != EILSEQ && err != EINVAL)
                finding("unexpected errno");
            if (err == EINVAL && il > src.max_incomplete)
                finding("EINVAL with a whole character left");
            if (err == EINVAL && end < input.size())
                break; // an incomplete character at the end of the chunk: offered again with the next
            at += std::min<size_t>(src.unit, end - at); // skip what stopped the call
        }
    }
    if (flush_at_end) {
        for (size_t room = tight ? 1 : 64;; room += 7) {
            std::vector<uint8_t> out(room + 16, 0xA5);
            char *op = reinterpret_cast<char *>(out.data());
            size_t ol = room;
            const size_t r = _icv_iconv(cd, nullptr, nullptr, &op, &ol);
            for (size_t i = room - ol; i < out.size(); ++i)
                if (out[i] != 0xA5)
                    finding("flush wrote beyond what it reports");
            out_all.insert(out_all.end(), out.begin(), out.begin() + static_cast<long>(room - ol));
            if (r != fail)
                break;
            if (errno != E2BIG)
                finding("flush failed other than for room");
        }
    }
    _icv_close(cd);
    return out_all;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reader rd{data, size};
    const source &src = sources[rd.take(sizeof sources / sizeof sources[0])];
    const uint32_t flags = rd.take(0);
    std::vector<plan_step> plan;
    const size_t steps = 1 + rd.take(6);
    for (size_t i = 0; i < steps; ++i) {
        plan_step s{};
        s.chunk = rd.take(64);
        s.room = rd.take(24);
        if (rd.take(4) == 0) {
            s.ctl_request = static_cast<int>(rd.take(10)) - 1;
            s.ctl_arg = static_cast<int>(rd.take(0));
        }
        plan.push_back(s);
    }
    const std::vector<uint8_t> input(rd.p, rd.p + rd.n);
    plan.push_back(plan_step{input.size(), 4, 0, 0});
    const bool flush = (flags & 0x10) == 0;
    const auto ample = run(src, input, flags, plan, false, flush);
    const auto tight = run(src, input, flags, plan, true, flush);
    if (ample != tight)
        finding("output with retries after E2BIG differs from output with ample room");
    if (std::none_of(plan.begin(), plan.end(), [](const plan_step &s) { return s.ctl_request != 0; }) &&
        run(src, input, flags, {plan_step{input.size(), 4, 0, 0}}, false, flush) != ample)
        finding("output of calls cut at the chunks differs from the output of one call");
    if (src.binding.from_enc != &ucs2le_desc)
        return 0;

    // The one-shot string conversion on the same input.
    std::vector<uint8_t> out(input.size() * 8 + 16);
    size_t il = input.size(), ol = out.size();
    _icv_iconvstr(reinterpret_cast<const char *>(input.data()), &il, reinterpret_cast<char *>(out.data()), &ol,
                  static_cast<int>(flags));
    if (il > input.size() || ol > out.size())
        finding("string conversion counts");
    return 0;
}
