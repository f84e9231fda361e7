// The loadable module as a host sees it: loaded with dlopen from the build
// tree, its exported names, its dependencies, its entry points.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "generic_iconv/iconv_common_impl.h"
#include "loaded_module.h"
#include "support.h"

using test::ascii;
using test::bytes;
using test::ucs2;

namespace {

// What the conversion calls return on an error; errno then has the reason.
constexpr size_t fail = static_cast<size_t>(-1);

// Gives what a shell command wrote to its standard output. The exit status is dropped and a failed
// popen gives an empty string, so a caller has to make sure that there was output before it
// concludes anything from what is absent.
std::string run(const std::string &cmd)
{
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE *)> p(popen(cmd.c_str(), "r"), pclose);
    std::array<char, 4096> buf;
    size_t n;
    while (p && (n = fread(buf.data(), 1, buf.size(), p.get())) > 0)
        out.append(buf.data(), n);
    return out;
}

// Quotes for the shell; the string itself must not contain a single quote.
std::string quoted(const std::string &s) { return "'" + s + "'"; }

// Every module and the Unicode descriptor it exports.
struct module_info {
    const char *pair;
    const char *unicode_desc;
    // True for a module that converts from Unicode to Big5, which is why the first five entries of
    // the table leave it out.
    bool into_big5 = true;
};
// The HKSCS modules in both directions, for each of the five Unicode forms.
constexpr module_info modules[] = {
    {"UCS-2LE%BIG5-HKSCS2008", "ucs2le_desc"},          {"UTF-8%BIG5-HKSCS2008", "utf8_desc"},
    {"UTF-16LE%BIG5-HKSCS2008", "utf16le_desc"},        {"UTF-16BE%BIG5-HKSCS2008", "utf16be_desc"},
    {"UTF-16%BIG5-HKSCS2008", "utf16_desc"},            {"BIG5-HKSCS2008%UTF-8", "utf8_desc", false},
    {"BIG5-HKSCS2008%UTF-16LE", "utf16le_desc", false}, {"BIG5-HKSCS2008%UTF-16BE", "utf16be_desc", false},
    {"BIG5-HKSCS2008%UTF-16", "utf16_desc", false},     {"BIG5-HKSCS2008%UCS-2LE", "ucs2le_desc", false},
};

using module = test::loaded_module;
const std::string first_module = "UCS-2LE%BIG5-HKSCS2008";

TEST(SharedObject, ExportsExactlyTheModuleInterface)
{
    // The sets must match exactly: a symbol that leaks out of a module fails the test just as a
    // missing one does.
    for (const auto &mod : modules) {
        SCOPED_TRACE(mod.pair);
        const std::string out = run("nm -D --defined-only " + quoted(test::module_path(mod.pair)));
        std::set<std::string> names;
        size_t pos = 0;
        while (pos < out.size()) {
            const size_t eol = out.find('\n', pos);
            // For a last line without a newline eol is npos, and substr then takes everything to
            // the end.
            const std::string line = out.substr(pos, eol - pos);
            pos = eol == std::string::npos ? out.size() : eol + 1;
            // A line of nm ends in the symbol's name, after the address and the type letter, so
            // the last space marks where it starts.
            const size_t sp = line.rfind(' ');
            if (sp != std::string::npos)
                names.insert(line.substr(sp + 1));
        }
        std::set<std::string> expected = {
            "_icv_open", "_icv_open_attr", "_icv_iconv", "_icv_close", "_icv_iconvstr", "_icv_iconvctl",
            "_lib_version", "__mbtowc_dense_big5hk", "__wctomb_dense_big5hk", "_generic_iconv_open",
            "_generic_iconv", "_generic_iconv_close", mod.unicode_desc, "unicode_big5hk2008_tab",
            "pinc_hkscs2008_tab", "hkscs2008_pinc_tab", "unicode_comp_hk_tab"};
        // The direction decides which Big5 descriptor and table are linked in: a module that
        // writes Big5 has the plain ones, a module that reads it the "full" ones.
        if (mod.into_big5)
            expected.insert({"big5hk2008_desc", "big5hk2008_unicode_tab"});
        else
            expected.insert({"big5hk2008_full_desc", "big5hk2008_unicode_full_tab"});
        // The modules from UTF-8 and UTF-16 bind the descriptor that writes
        // the placeholder characters too.
        if (mod.into_big5 && std::string(mod.unicode_desc) != "ucs2le_desc")
            expected.insert("big5hk2008_unicode_forms_desc");
        // A build with sanitizers exports names of its own from each module; they are left out by
        // their prefixes.
        std::set<std::string> own;
        for (const auto &n : names)
            if (n.rfind("__asan", 0) != 0 && n.rfind("__ubsan", 0) != 0 && n.rfind("__sanitizer", 0) != 0)
                own.insert(n);
        EXPECT_EQ(own, expected) << out;
    }
}

TEST(SharedObject, NeedsNothingButTheCLibrary)
{
    for (const auto &mod : modules) {
        SCOPED_TRACE(mod.pair);
        const std::string out = run("readelf -d " + quoted(test::module_path(mod.pair)));
        // Without this check a missing readelf would give empty output, and the two searches below
        // would succeed on it.
        ASSERT_NE(out.find("NEEDED"), std::string::npos) << out;
        EXPECT_EQ(out.find("libstdc++"), std::string::npos) << out;
        EXPECT_EQ(out.find("libgcc_s"), std::string::npos) << out;
    }
}

TEST(SharedObject, LoadsWithEverySymbolResolved)
{
    for (const auto &mod : modules) {
        SCOPED_TRACE(mod.pair);
        module m(mod.pair);
        // This has to come before the entry points are judged: with glibc, dlsym on a null handle
        // searches the whole program, which has _icv_ functions of its own.
        ASSERT_NE(m.handle, nullptr) << dlerror();
        // This symbol is data and not a function, so its address is read through a pointer. The
        // value 1 is the interface version that the host asks for.
        const auto *version = m.sym<const int32_t *>("_lib_version");
        ASSERT_NE(version, nullptr);
        EXPECT_EQ(*version, 1);
        EXPECT_NE(m.open, nullptr);
        EXPECT_NE(m.open_attr, nullptr);
        EXPECT_NE(m.iconv, nullptr);
        EXPECT_NE(m.close, nullptr);
        EXPECT_NE(m.iconvstr, nullptr);
        EXPECT_NE(m.iconvctl, nullptr);
    }
}

TEST(SharedObject, TracedRequest)
{
    module m(first_module);
    ASSERT_NE(m.handle, nullptr);
    void *cd = m.open(nullptr);
    ASSERT_NE(cd, ICV_OPEN_FAILED);
    // In little-endian order: U+FEFF, "A", U+4E2D, U+00CA, the combining macron U+0304 and the
    // euro sign. The byte order mark gives no output, the letter and its macron become the single
    // character 88 62, and the euro sign becomes "?", which is the 1 that the call returns.
    unsigned char in[] = {0xFF, 0xFE, 0x41, 0x00, 0x2D, 0x4E, 0xCA, 0x00, 0x04, 0x03, 0xAC, 0x20};
    unsigned char out[32];
    char *ip = reinterpret_cast<char *>(in), *op = reinterpret_cast<char *>(out);
    size_t il = sizeof in, ol = sizeof out;
    EXPECT_EQ(m.iconv(cd, &ip, &il, &op, &ol), 1u);
    EXPECT_EQ(il, 0u);
    EXPECT_EQ(bytes(out, reinterpret_cast<unsigned char *>(op)), (bytes{0x41, 0xA4, 0xA4, 0x88, 0x62, 0x3F}));
    char *before = op;
    EXPECT_EQ(m.iconv(cd, nullptr, nullptr, &op, &ol), 0u);
    // Nothing was held at the end of the input, so the closing call leaves the output pointer
    // where it was.
    EXPECT_EQ(op, before);
    m.close(cd);
}

TEST(EntryPoints, FreshStateAndItsBinding)
{
    // This calls the function linked into the test, not one loaded with dlopen, and looks at the
    // state behind the descriptor. The flag word is an arbitrary pattern, to show that it is
    // stored unchanged.
    auto *st = static_cast<conv_state *>(_icv_open_attr(0x1234, nullptr));
    ASSERT_NE(static_cast<void *>(st), ICV_OPEN_FAILED);
    EXPECT_EQ(st->flags, 0x1234u);
    EXPECT_EQ(st->_errno, 0);
    EXPECT_EQ(st->total, 0u);
    EXPECT_EQ(st->trivial, 0);
    EXPECT_EQ(st->comp_buf_len, 0u);
    EXPECT_EQ(st->restore_buf_len, 0u);
    EXPECT_EQ(st->comp_direction, 0);
    EXPECT_EQ(st->comp_table_len, 4u);
    EXPECT_NE(st->from_enc_udata, nullptr);
    EXPECT_EQ(st->to_enc_udata, nullptr);
    _icv_close(st);
    auto *plain = static_cast<conv_state *>(_icv_open(nullptr));
    EXPECT_EQ(plain->flags, 0u);
    _icv_close(plain);
}

struct ctl_step {
    int request;
    // Passed by address, so it is both input and result. The value 9 in the steps that read is a
    // marker: a request that works must overwrite it, and an unknown one must leave it alone.
    int arg;
    int ret;
    int stored; // what the argument holds afterwards
};

TEST(ControlRequests, Sequences)
{
    // The steps of a sequence share one descriptor, so each sees what those before it did. In the
    // first, 0x4100 has both the discard and the transliterate bit; clearing discard leaves
    // 0x4000. Setting discard on a clear word sets two bits, 0x0900, while the argument keeps its
    // 5.
    struct sequence {
        const char *name;
        int open_flags;
        std::vector<ctl_step> steps;
    } sequences[] = {
        {"discard and transliterate bits", 0x4100,
         {{CTL_GET_DISCARD, 9, 0, 1}, {CTL_GET_TRANSLITERATE, 9, 0, 1}, {CTL_SET_DISCARD, 0, 0, 0},
          {CTL_GET_BEHAVIOR, 9, 0, 0x4000}, {CTL_GET_DISCARD, 9, 0, 0}}},
        {"set discard on a clear word", 0, {{CTL_SET_DISCARD, 5, 0, 5}, {CTL_GET_BEHAVIOR, 9, 0, 0x0900}}},
        {"whole word round trip", 0, {{CTL_SET_BEHAVIOR, 0x7FFFFFFF, 0, 0x7FFFFFFF}, {CTL_GET_BEHAVIOR, 9, 0, 0x7FFFFFFF}}},
        {"transliterate on and off", 0x0100,
         {{CTL_SET_TRANSLITERATE, 1, 0, 1}, {CTL_GET_BEHAVIOR, 9, 0, 0x4100}, {CTL_SET_TRANSLITERATE, 0, 0, 0},
          {CTL_GET_BEHAVIOR, 9, 0, 0x0100}, {CTL_GET_TRANSLITERATE, 9, 0, 0}}},
        {"trivial", 0x7, {{CTL_GET_TRIVIAL, 9, 0, 0}}},
        {"unknown requests", 0x0203,
         {{0, 9, -1, 9}, {8, 9, -1, 9}, {-1, 9, -1, 9}, {0x7FFFFFFF, 9, -1, 9}, {CTL_GET_BEHAVIOR, 9, 0, 0x0203}}},
    };
    for (const auto &seq : sequences) {
        SCOPED_TRACE(seq.name);
        void *cd = _icv_open_attr(seq.open_flags, nullptr);
        for (const auto &step : seq.steps) {
            int arg = step.arg;
            // Cleared before each step, so that an ENOTSUP from one step cannot be taken for the
            // result of the next.
            errno = 0;
            EXPECT_EQ(_icv_iconvctl(cd, step.request, &arg), step.ret) << step.request;
            EXPECT_EQ(arg, step.stored) << step.request;
            EXPECT_EQ(errno, step.ret ? ENOTSUP : 0) << step.request;
        }
        _icv_close(cd);
    }
}

TEST(Close, NullHandleIsEbadf)
{
    errno = 0;
    // The function returns nothing, so errno is the only sign of the error.
    _icv_close(nullptr);
    EXPECT_EQ(errno, EBADF);
}

struct str_result {
    size_t ret;
    int err;
    bytes out;
    size_t in_left;
};

// Runs one string conversion into a buffer of the given room. The count comes back as room left,
// so the output is the first room - ol bytes.
str_result iconvstr(const bytes &in, int flags, size_t room = 64)
{
    bytes out(room);
    size_t il = in.size(), ol = room;
    errno = 0;
    const char *ip = reinterpret_cast<const char *>(in.data());
    char *op = reinterpret_cast<char *>(out.data());
    str_result r;
    r.ret = _icv_iconvstr(ip, &il, op, &ol, flags);
    // Copied before the assignment below, which may allocate and so could change errno.
    r.err = errno;
    r.out.assign(out.begin(), out.begin() + static_cast<long>(room - ol));
    r.in_left = il;
    return r;
}

TEST(StringConversion, Cases)
{
    // Eight bytes: A, B, NUL and C. Stopping at the NUL leaves 4 of them, the NUL itself and the
    // C.
    const bytes nul_inside = ucs2(u"AB") + bytes{0, 0} + ucs2(u"C");
    struct {
        const char *name;
        bytes in;
        int flags;
        // With 2 bytes of room, "A" takes one and the held U+00CA needs two, so flushing it fails
        // with E2BIG. With 3, one U+4E00 fits and the second does not.
        size_t room;
        size_t ret;
        int err;
        bytes out;
        // This can be 0 although the call failed: a held letter has been read from the input even
        // when it could not be written.
        size_t in_left;
    } cases[] = {
        {"stops at NUL", nul_inside, 0, 64, 0, 0, ascii("AB"), 4},
        {"skips NUL", nul_inside, BEHAV_SKIP_NUL, 64, 0, 0, ascii("ABC"), 0},
        {"odd final byte", ucs2(u"AB") + bytes{0x43}, 0, 64, fail, EINVAL, ascii("AB"), 1},
        {"odd final byte replaced", ucs2(u"AB") + bytes{0x43}, BEHAV_ILLEGAL_REPLACE_CHAR, 64, 0, 0, ascii("AB?"), 0},
        {"illegal input fails after converting what came before", ucs2(u"A") + bytes{0, 0xD8}, 0, 64, fail, EILSEQ,
         ascii("A"), 2},
        {"held letter is flushed", ucs2(u"A\u00CA"), 0, 64, 0, 0, {0x41, 0x88, 0x66}, 0},
        {"held letter does not fit the flush", ucs2(u"A\u00CA"), 0, 2, fail, E2BIG, ascii("A"), 0},
        {"no room", ucs2(u"\u4E00\u4E00"), 0, 3, fail, E2BIG, {0xA4, 0x40}, 2},
        {"counts non-identical", ucs2(u"\u20AC\u20AC"), 0, 64, 2, 0, ascii("??"), 0},
        {"hex flags do not reach string mode", ucs2(u"\u20AC") + bytes{0, 0xD8}, 0x3F00, 64, fail, EILSEQ, ascii("?"),
         2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = iconvstr(c.in, c.flags, c.room);
        EXPECT_EQ(r.ret, c.ret);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.in_left, c.in_left);
    }
}

TEST(StringConversion, AllOnesFlagWordActsAsThree)
{
    // Each input could behave differently under some flag: a NUL inside, a lone surrogate, a
    // character without counterpart, text in the shape of a hex escape, and an odd final byte.
    const bytes inputs[] = {ucs2(u"A") + bytes{0, 0} + ucs2(u"B"), ucs2(u"A") + bytes{0, 0xD8}, ucs2(u"\u20AC"),
                            ucs2(u"IL--41"), ucs2(u"x") + bytes{0x43}};
    for (const auto &in : inputs) {
        const auto all = iconvstr(in, -1);
        const auto three = iconvstr(in, 3);
        EXPECT_EQ(all.ret, three.ret);
        EXPECT_EQ(all.err, three.err);
        EXPECT_EQ(all.out, three.out);
        EXPECT_EQ(all.in_left, three.in_left);
    }
}

} // namespace

namespace {

// Any count of output room is valid, up to SIZE_MAX; the buffer behind it
// only needs to hold what the input becomes.
TEST(HugeCounts, ConversionWithHugeOutputRoom)
{
    const bytes hello = ucs2(u"Hello\u4E00");
    // With counts this large, output pointer plus room can run past the end of the address space,
    // and a signed difference can turn negative. Code that forms either would see no room at all.
    for (size_t claimed : {SIZE_MAX, size_t{1} << 63, size_t{PTRDIFF_MAX}, size_t{PTRDIFF_MAX} + 1}) {
        SCOPED_TRACE(claimed);
        // The real buffer has 64 bytes, and the text needs 7 of them: five letters and the two
        // bytes of U+4E00.
        bytes out(64, 0xEE);
        {
            test::state s;
            char *ip = reinterpret_cast<char *>(const_cast<unsigned char *>(hello.data()));
            char *op = reinterpret_cast<char *>(out.data());
            size_t il = hello.size(), ol = claimed;
            EXPECT_EQ(_icv_iconv(s.get(), &ip, &il, &op, &ol), 0u);
            EXPECT_EQ(il, 0u);
            EXPECT_EQ(claimed - ol, 7u);
            EXPECT_EQ(bytes(out.begin(), out.begin() + 7), (ascii("Hello") + bytes{0xA4, 0x40}));
        }
        size_t il = hello.size(), ol = claimed;
        // The same counts go through the string call, which also flushes at the end and so uses
        // the room once more.
        EXPECT_EQ(_icv_iconvstr(reinterpret_cast<const char *>(hello.data()), &il, reinterpret_cast<char *>(out.data()),
                                &ol, 0),
                  0u);
        EXPECT_EQ(il, 0u);
        EXPECT_EQ(claimed - ol, 7u);
    }
}

} // namespace
