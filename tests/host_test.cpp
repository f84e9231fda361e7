// The host library: name checks before the file system is touched, module
// lookup and loading with errors that say what is wrong, pass-through of
// the module's results and errno, the list call, and allocation failure.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "generic_iconv/generic_iconv.h"
#include "host/icvhost.h"
#include "support.h"

using test::bytes;
using test::ucs2;

extern "C" {
// GNU ld's --wrap option sends calls to calloc from the linked objects to __wrap_calloc and binds
// __real_calloc to the function it replaced; realloc works likewise. The declarations need C
// linkage because the linker matches plain names.
void *__real_calloc(size_t, size_t);
void *__real_realloc(void *, size_t);
}

namespace {
// The flag is read at each allocation, so a test that sets it must clear it again before later
// code needs calloc or realloc.
int fail_allocations = 0; // fail every allocation of the host while set
}

extern "C" {
// A refused allocation returns null without touching errno, so an ENOMEM that a test sees was not
// set here. Memory taken with malloc or new does not pass through these two wrappers.
void *__wrap_calloc(size_t n, size_t size) { return fail_allocations ? nullptr : __real_calloc(n, size); }
void *__wrap_realloc(void *p, size_t size) { return fail_allocations ? nullptr : __real_realloc(p, size); }
}

namespace {

// Folds both outcomes into one string, so that a table can hold accepted and refused names side by
// side.
std::string canonical(const char *name)
{
    // One byte more than the longest name, for the closing NUL.
    char out[ICVHOST_NAME_MAX + 1];
    return icvhost_canonical_name(name, out, sizeof out) == 0 ? out : "(rejected)";
}

TEST(HostNames, CanonicalFormsAndRejections)
{
    // Each pair is a spelling and the name wanted for it. Known encodings lose differences of
    // case, hyphen, underscore and colon: "big5hkscs2008" and "Big5-HKSCS-2008" both give
    // "BIG5-HKSCS2008". "ISO_8859-1:1987" keeps its punctuation. Refused are the empty name,
    // slashes, two dots in a row, spaces, bytes outside ASCII, and '%', which separates the two
    // names in a module's file name.
    const std::pair<const char *, const char *> cases[] = {
        {"BIG5-HKSCS:2008", "BIG5-HKSCS2008"}, {"big5hkscs2008", "BIG5-HKSCS2008"},
        {"Big5-HKSCS-2008", "BIG5-HKSCS2008"}, {"BIG5-HKSCS2008", "BIG5-HKSCS2008"},
        {"ucs-2le", "UCS-2LE"},                {"UCS2LE", "UCS-2LE"},
        {"utf-8", "UTF-8"},                    {"ISO_8859-1:1987", "ISO_8859-1:1987"},
        {"utf8", "UTF-8"},                     {"UTF_8", "UTF-8"},
        {"utf-16le", "UTF-16LE"},              {"UTF16LE", "UTF-16LE"},
        {"UTF16BE", "UTF-16BE"},               {"utf16", "UTF-16"},
        {"", "(rejected)"},                    {"a/b", "(rejected)"},
        {"UCS%2", "(rejected)"},               {"..", "(rejected)"},
        {"UCS..2", "(rejected)"},              {"A B", "(rejected)"},
        {"x\xC3\xA9", "(rejected)"},           {"/etc/passwd", "(rejected)"},
    };
    for (const auto &[in, want] : cases)
        EXPECT_EQ(canonical(in), want) << in;
    // The length limit seen from both sides: 63 characters pass and 64 do not.
    EXPECT_EQ(canonical(std::string(63, 'A').c_str()), std::string(63, 'A'));
    EXPECT_EQ(canonical(std::string(64, 'A').c_str()), "(rejected)");
    char small[4];
    // The name needs 8 bytes with its NUL and has 4: that is an error, not a name cut short.
    EXPECT_EQ(icvhost_canonical_name("UCS-2LE", small, sizeof small), -1);
}

// What one open gave. The message and errno are copies, so later calls of the test cannot change
// them.
struct opened {
    icvhost *h;
    std::string err;
    int errno_value;
};

// Both errno and the message start out clear, so what the result holds comes from this one call. A
// null dir asks for the host's default module directory.
opened open(const char *from, const char *to, const char *dir, const int *flags = nullptr)
{
    char err[512] = "";
    errno = 0;
    icvhost *h = icvhost_open(from, to, dir, flags, err, sizeof err);
    return {h, err, errno};
}

TEST(HostOpen, BadNamesAreRejectedBeforeTheFileSystem)
{
    // The directory does not exist either: EINVAL with a message about the name shows that the
    // name was judged first.
    const auto o = open("../../etc", "BIG5-HKSCS2008", "/nonexistent");
    EXPECT_EQ(o.h, nullptr);
    EXPECT_EQ(o.errno_value, EINVAL);
    EXPECT_EQ(o.err, "invalid encoding name '../../etc'");
}

TEST(HostOpen, MissingAndBrokenModules)
{
    // A well-formed name without a module is ENOENT, while a module file that is there but
    // unusable is ENOEXEC. The messages are searched for a part, so the host may add a path or a
    // reason around it.
    auto o = open("UTF-32", "BIG5-HKSCS2008", MODULE_DIR);
    EXPECT_EQ(o.h, nullptr);
    EXPECT_EQ(o.errno_value, ENOENT);
    EXPECT_NE(o.err.find("conversion from UTF-32 to BIG5-HKSCS2008 is not supported"), std::string::npos) << o.err;
    o = open("TEST-NO-CLOSE", "X", BROKEN_MODULE_DIR);
    EXPECT_EQ(o.h, nullptr);
    EXPECT_EQ(o.errno_value, ENOEXEC);
    EXPECT_NE(o.err.find("lacks the entry point _icv_close"), std::string::npos) << o.err;
    o = open("TEST-VERSION-2", "X", BROKEN_MODULE_DIR);
    EXPECT_EQ(o.h, nullptr);
    EXPECT_NE(o.err.find("interface version 2, not 1"), std::string::npos) << o.err;
}

TEST(HostOpen, PassesResultsAndErrnoThrough)
{
    const int flags = BEHAV_NON_ID_REPLACE_HEX;
    // The lower-case name and the colon also show that opening goes through the canonical names:
    // the file it has to find is UCS-2LE%BIG5-HKSCS2008.so.
    auto o = open("ucs-2le", "BIG5-HKSCS:2008", MODULE_DIR, &flags);
    ASSERT_NE(o.h, nullptr) << o.err;
    int arg = 0;
    EXPECT_EQ(icvhost_ctl(o.h, CTL_GET_BEHAVIOR, &arg), 0);
    EXPECT_EQ(arg, flags);
    errno = 0;
    // No request has the number 99, and the refusal must reach the caller with its errno intact.
    EXPECT_EQ(icvhost_ctl(o.h, 99, &arg), -1);
    EXPECT_EQ(errno, ENOTSUP);

    // The last two bytes are U+D800 in little-endian order, a lone surrogate and so illegal input.
    // The euro sign before it is valid but has no counterpart in the target.
    bytes in = ucs2(u"A\u20AC") + bytes{0x00, 0xD8};
    bytes out(64);
    char *ip = reinterpret_cast<char *>(in.data()), *op = reinterpret_cast<char *>(out.data());
    size_t il = in.size(), ol = out.size();
    EXPECT_EQ(icvhost_iconv(o.h, &ip, &il, &op, &ol), static_cast<size_t>(-1));
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(il, 2u);
    // The euro sign's two bytes, AC and 20, come out as NI--AC and NI--20, in the order they have
    // in the input. The conversion then stops at the surrogate, whose 2 bytes stay unread in il.
    EXPECT_EQ(bytes(out.data(), reinterpret_cast<unsigned char *>(op)), test::ascii("ANI--ACNI--20"));
    // A null input is the closing call of iconv(3), which writes out what is held and resets the
    // state. The host must pass the nulls on rather than refuse them.
    EXPECT_EQ(icvhost_iconv(o.h, nullptr, nullptr, &op, &ol), 0u);

    const bytes s = ucs2(u"\u4E00");
    char str_out[8];
    size_t sl = s.size(), so = sizeof str_out;
    EXPECT_EQ(icvhost_iconvstr(o.h, reinterpret_cast<const char *>(s.data()), &sl, str_out, &so, 0), 0u);
    // On return the count is the room left, not the bytes written: U+4E00 becomes two bytes, so 8
    // goes down to 6.
    EXPECT_EQ(so, sizeof str_out - 2);
    icvhost_close(o.h);
}

TEST(HostList, ModulesInADirectory)
{
    std::vector<std::string> found;
    // The callback is a plain function pointer, so the lambda may capture nothing, and the vector
    // travels through the context pointer instead.
    const int n = icvhost_list(
        MODULE_DIR,
        [](const char *from, const char *to, void *ctx) {
            static_cast<std::vector<std::string> *>(ctx)->push_back(std::string(from) + " " + to);
        },
        &found);
    EXPECT_EQ(n, 16);
    // The comparison includes the order, which is sorted by name whatever order the directory
    // yields. A module added to the build changes both this list and the count above.
    EXPECT_EQ(found, (std::vector<std::string>{
                         "BIG5-HKSCS2008 UCS-2LE", "BIG5-HKSCS2008 UTF-16", "BIG5-HKSCS2008 UTF-16BE",
                         "BIG5-HKSCS2008 UTF-16LE", "BIG5-HKSCS2008 UTF-8", "BIG5-WHATWG UTF-16BE", "BIG5-WHATWG UTF-16LE",
                         "BIG5-WHATWG UTF-8", "UCS-2LE BIG5-HKSCS2008", "UTF-16 BIG5-HKSCS2008", "UTF-16BE BIG5-HKSCS2008",
                         "UTF-16BE BIG5-WHATWG", "UTF-16LE BIG5-HKSCS2008", "UTF-16LE BIG5-WHATWG", "UTF-8 BIG5-HKSCS2008",
                         "UTF-8 BIG5-WHATWG"}));
    errno = 0;
    // A directory that cannot be read gives -1, which a caller can tell from 0, a directory
    // without modules.
    EXPECT_EQ(icvhost_list("/nonexistent-dir", [](const char *, const char *, void *) {}, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
}

// ---------------------------------------------------------------------------
// The iconv(3)-shaped calls.

TEST(HostIconv, OpenConvertWithResumptionAndClose)
{
    icvhost_t cd = icvhost_iconv_open("BIG5-HKSCS", "UTF-8"); // to, from: as iconv_open
    // Failure is the all-ones handle, as with iconv_open. Null is ruled out separately because it
    // is not a valid handle either.
    ASSERT_NE(cd, reinterpret_cast<icvhost_t>(-1));
    ASSERT_NE(cd, nullptr);
    std::string in = "\xe9\xa6\x99\xe6\xb8\xaf\xf0\xa8\x8b\xa2 ok"; // 香港𨋢 ok
    bytes out;
    char *ip = in.data();
    size_t il = in.size();
    // Each round offers a fresh buffer while ip and il carry on where the last call stopped. A
    // two-byte character goes out whole or not at all, so the first round writes AD BB and leaves
    // one byte unused. The buffer must hold at least 2 bytes, or the loop would get E2BIG for
    // ever.
    for (;;) { // 3 bytes of room at a time: E2BIG, and the caller goes on
        char buf[3];
        char *op = buf;
        size_t ol = sizeof buf;
        const size_t r = icvhost_iconv(cd, &ip, &il, &op, &ol);
        out.insert(out.end(), buf, op);
        if (r != static_cast<size_t>(-1))
            break;
        ASSERT_EQ(errno, E2BIG);
    }
    EXPECT_EQ(out, (bytes{0xAD, 0xBB, 0xB4, 0xE4, 0x9D, 0xF2, ' ', 'o', 'k'}));
    // Strict as iconv(3): a character without counterpart is EILSEQ, at it.
    std::string bad = "ab\xe2\x82\xac";
    ip = bad.data();
    il = bad.size();
    char buf[16];
    char *op = buf;
    size_t ol = sizeof buf;
    errno = 0;
    EXPECT_EQ(icvhost_iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
    EXPECT_EQ(errno, EILSEQ);
    // The pointer stays at the euro sign, after "ab", so a caller can skip or replace the
    // character and go on.
    EXPECT_EQ(ip, bad.data() + 2);
    EXPECT_EQ(icvhost_iconv_close(cd), 0);
}

// A caller that follows iconv(3)'s protocol (EINVAL: bring the rest) gets the
// text of one call: the letter held at the cut composes with its mark.
TEST(HostIconv, ResumptionAfterEinvalComposesAcrossTheCut)
{
    icvhost_t cd = icvhost_iconv_open("BIG5-HKSCS", "UTF-8");
    ASSERT_NE(cd, reinterpret_cast<icvhost_t>(-1));
    // The bytes are "A", U+00CA, and the first of the two bytes of the combining caron U+030C. The
    // cut falls inside the mark.
    std::string in = "A\xc3\x8a\xcc";
    char buf[16], *op = buf, *ip = in.data();
    size_t il = in.size(), ol = sizeof buf;
    EXPECT_EQ(icvhost_iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
    EXPECT_EQ(errno, EINVAL);
    // The lone CC stays with the caller, who has to offer it again with what follows. U+00CA
    // counts as read, although it is held in the descriptor until the next character shows whether
    // it composes.
    EXPECT_EQ(il, 1u);
    std::string rest = "\xcc\x8c B";
    ip = rest.data();
    il = rest.size();
    // The output pointer and room continue from the first call, so buf ends up with the text of
    // both.
    EXPECT_EQ(icvhost_iconv(cd, &ip, &il, &op, &ol), 0u);
    // 88 64 is the letter and its caron as one character. Had the held letter been written at the
    // cut, it would have come out alone as 88 66.
    EXPECT_EQ(bytes(buf, op), (bytes{'A', 0x88, 0x64, ' ', 'B'}));
    icvhost_iconv_close(cd);
}

// The count of a call that failed: what it converted before it stopped.
TEST(HostIconv, LastCountOfAFailedCall)
{
    const int flags = 0; // no counterpart: "?"; illegal input: an error
    icvhost *h = icvhost_open("UTF-8", "BIG5-HKSCS", nullptr, &flags, nullptr, 0);
    ASSERT_NE(h, nullptr);
    // The literal is split after \xac because a hex escape takes in every hex digit that follows,
    // and the letter a is one.
    std::string in = "\xe2\x82\xac" "a\xe2\x82\xac\xff";
    char buf[16], *op = buf, *ip = in.data();
    size_t il = in.size(), ol = sizeof buf;
    EXPECT_EQ(icvhost_iconv(h, &ip, &il, &op, &ol), static_cast<size_t>(-1));
    EXPECT_EQ(errno, EILSEQ);
    // Both euro signs were replaced and counted before FF stopped the call, whose own return value
    // had no room for the count.
    EXPECT_EQ(icvhost_last_count(h), 2u);
    // Not the character it stopped at.
    const int strict = ICVHOST_BEHAV_NON_ID_FAIL;
    icvhost_ctl(h, ICVHOST_CTL_SET_BEHAVIOR, const_cast<int *>(&strict));
    ip = in.data();
    il = in.size();
    // Now the first euro sign is itself the error, so nothing was converted. The 0 also shows that
    // the count belongs to the latest call and does not add up.
    EXPECT_EQ(icvhost_iconv(h, &ip, &il, &op, &ol), static_cast<size_t>(-1));
    EXPECT_EQ(icvhost_last_count(h), 0u);
    icvhost_close(h);
    errno = 0;
    // The all-ones value cannot be taken for a count, and errno tells why there is none.
    EXPECT_EQ(icvhost_last_count(nullptr), static_cast<size_t>(-1));
    EXPECT_EQ(errno, EBADF);
}

TEST(HostIconv, SuffixesAndFailures)
{
    // The suffixes are read without regard to case. With both given, the euro sign becomes "?" and
    // is not dropped, so //TRANSLIT decides about characters without a counterpart.
    const std::pair<const char *, const char *> cases[] = {
        {"BIG5-HKSCS//TRANSLIT", "a?b"}, {"BIG5-HKSCS//IGNORE", "ab"}, {"big5hkscs//translit//ignore", "a?b"}};
    for (const auto &[to, want] : cases) {
        SCOPED_TRACE(to);
        icvhost_t cd = icvhost_iconv_open(to, "UTF-8");
        ASSERT_NE(cd, reinterpret_cast<icvhost_t>(-1));
        // The //IGNORE case gets an illegal FF as well: "ab" then shows that both the euro sign
        // and the bad byte were dropped.
        std::string in = "a\xe2\x82\xac" + std::string(std::strcmp(want, "ab") == 0 ? "\xff" : "") + "b";
        char *ip = in.data(), buf[16], *op = buf;
        size_t il = in.size(), ol = sizeof buf;
        // The return value is left unchecked; the text written is what these cases compare.
        icvhost_iconv(cd, &ip, &il, &op, &ol);
        EXPECT_EQ(std::string(buf, op), want);
        icvhost_iconv_close(cd);
    }
    errno = 0;
    // For the same lack of a module icvhost_open reports ENOENT. This call has to translate it,
    // since iconv_open documents EINVAL for an unsupported pair.
    EXPECT_EQ(icvhost_iconv_open("BIG5-HKSCS", "UTF-32"), reinterpret_cast<icvhost_t>(-1));
    EXPECT_EQ(errno, EINVAL) << "not supported, as iconv_open says";
    // An unknown suffix fails the open rather than being passed over, and a null name is an error
    // instead of a crash.
    EXPECT_EQ(icvhost_iconv_open("BIG5-HKSCS//FROB", "UTF-8"), reinterpret_cast<icvhost_t>(-1));
    EXPECT_EQ(icvhost_iconv_open(nullptr, "UTF-8"), reinterpret_cast<icvhost_t>(-1));
}

TEST(HostIconv, HandlesThatAreNotOne)
{
    // The two values a careless caller is likely to hold: a null handle, and the all-ones one that
    // a failed icvhost_iconv_open returned. Each call must recognise them before it looks inside
    // the handle.
    for (icvhost_t bad : {static_cast<icvhost_t>(nullptr), reinterpret_cast<icvhost_t>(-1)}) {
        char in[] = "a", out[4], *ip = in, *op = out;
        size_t il = 1, ol = sizeof out;
        int arg = 0;
        errno = 0;
        EXPECT_EQ(icvhost_iconv(bad, &ip, &il, &op, &ol), static_cast<size_t>(-1));
        EXPECT_EQ(errno, EBADF);
        errno = 0;
        EXPECT_EQ(icvhost_iconv_close(bad), -1);
        EXPECT_EQ(errno, EBADF);
        errno = 0;
        EXPECT_EQ(icvhost_ctl(bad, ICVHOST_CTL_GET_BEHAVIOR, &arg), -1);
        EXPECT_EQ(errno, EBADF);
        icvhost_close(bad); // nothing
    }
    // From here on the handle is a good one, and it is the argument of the request that is null.
    auto o = open("UTF-8", "BIG5-HKSCS2008", MODULE_DIR);
    ASSERT_NE(o.h, nullptr);
    errno = 0;
    EXPECT_EQ(icvhost_ctl(o.h, ICVHOST_CTL_SET_TRANSLITERATE, nullptr), -1);
    EXPECT_EQ(errno, EINVAL) << "not an abort in the module";
    EXPECT_EQ(icvhost_iconv_close(o.h), 0) << "the extended open's handle closes with the trio";
}

// The host's header repeats the module's constants so that its users need not include the module's
// header. The two sets are compared at compile time: if a value drifts apart, this file no longer
// builds.
TEST(HostNames, HeaderNamesAreTheModuleValues)
{
    static_assert(ICVHOST_BEHAV_SKIP_NUL == BEHAV_SKIP_NUL && ICVHOST_BEHAV_ILLEGAL_REPLACE_CHAR == BEHAV_ILLEGAL_REPLACE_CHAR &&
                  ICVHOST_BEHAV_ILLEGAL_DISCARD == BEHAV_ILLEGAL_DISCARD &&
                  ICVHOST_BEHAV_ILLEGAL_REPLACE_HEX == BEHAV_ILLEGAL_REPLACE_HEX &&
                  ICVHOST_BEHAV_ILLEGAL_RESTORE_HEX == BEHAV_ILLEGAL_RESTORE_HEX &&
                  ICVHOST_BEHAV_NON_ID_DISCARD == BEHAV_NON_ID_DISCARD &&
                  ICVHOST_BEHAV_NON_ID_REPLACE_HEX == BEHAV_NON_ID_REPLACE_HEX &&
                  ICVHOST_BEHAV_NON_ID_RESTORE_HEX == BEHAV_NON_ID_RESTORE_HEX &&
                  ICVHOST_BEHAV_NON_ID_TRANSLITERATE == BEHAV_NON_ID_TRANSLITERATE &&
                  ICVHOST_BEHAV_NON_ID_FAIL == BEHAV_NON_ID_FAIL && ICVHOST_BEHAV_LEGACY_PUA == BEHAV_LEGACY_PUA);
    static_assert(ICVHOST_CTL_GET_BEHAVIOR == CTL_GET_BEHAVIOR && ICVHOST_CTL_GET_DISCARD == CTL_GET_DISCARD &&
                  ICVHOST_CTL_GET_TRANSLITERATE == CTL_GET_TRANSLITERATE && ICVHOST_CTL_SET_BEHAVIOR == CTL_SET_BEHAVIOR &&
                  ICVHOST_CTL_SET_DISCARD == CTL_SET_DISCARD && ICVHOST_CTL_SET_TRANSLITERATE == CTL_SET_TRANSLITERATE &&
                  ICVHOST_CTL_GET_TRIVIAL == CTL_GET_TRIVIAL);
    SUCCEED();
}

// ---------------------------------------------------------------------------
// Modules it cannot trust.

TEST(HostTrust, OpenThatGivesNoDescriptorAndModuleWithoutProgress)
{
    // The module loads and has its entry points, and the failure shows up when its open is called.
    // The host counts that as an unusable module, ENOEXEC.
    auto o = open("TEST-NULL-OPEN", "X", BROKEN_MODULE_DIR);
    EXPECT_EQ(o.h, nullptr);
    EXPECT_EQ(o.errno_value, ENOEXEC);
    EXPECT_NE(o.err.find("gave no descriptor"), std::string::npos) << o.err;

    o = open("TEST-NO-PROGRESS", "X", BROKEN_MODULE_DIR);
    ASSERT_NE(o.h, nullptr) << o.err;
    // EPROTO is the host's own judgement of the module's answer. Without it, a caller that loops
    // until its input is used up could spin for ever.
    char in[] = "abc", out[8], *ip = in, *op = out;
    size_t il = 3, ol = sizeof out;
    errno = 0;
    EXPECT_EQ(icvhost_iconv(o.h, &ip, &il, &op, &ol), static_cast<size_t>(-1));
    EXPECT_EQ(errno, EPROTO);
    // Its descriptor is none of the engine's: no count to read there.
    errno = 0;
    // ENOTSUP sets this apart from the EBADF of a bad handle: the handle is good, but this module
    // cannot supply a count.
    EXPECT_EQ(icvhost_last_count(o.h), static_cast<size_t>(-1));
    EXPECT_EQ(errno, ENOTSUP);
    icvhost_close(o.h);
}

TEST(HostTrust, OnlyUsableModulesAreListedUnderNamesThatOpen)
{
    // The process number keeps test runs side by side apart, and mkdir fails if the directory is
    // already there.
    const std::string dir = testing::TempDir() + "host-list-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    auto put = [&](const std::string &name, const std::string &contents) {
        FILE *f = fopen((dir + "/" + name).c_str(), "wb");
        fwrite(contents.data(), 1, contents.size(), f);
        fclose(f);
    };
    auto copy = [&](const std::string &from, const std::string &name) {
        FILE *f = fopen(from.c_str(), "rb");
        std::string data;
        char buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
            data.append(buf, n);
        fclose(f);
        put(name, data);
    };
    put("EMPTY%X.so", "");
    // The contents start with 7F as an ELF file does, but the rest of the magic number is missing,
    // so it cannot be loaded.
    put("GARBAGE%X.so", std::string(4096, '\x7f'));
    copy(std::string(MODULE_DIR) + "/UTF-8%BIG5-HKSCS2008.so", "utf-8%big5-hkscs2008.so");   // opening cannot find it
    // The contents are those of the UTF-8 module. Listing goes by the file name and by whether the
    // module is usable, not by what it converts.
    copy(std::string(MODULE_DIR) + "/UTF-8%BIG5-HKSCS2008.so", "UTF-16LE%BIG5-HKSCS2008.so"); // a good one
    copy(std::string(BROKEN_MODULE_DIR) + "/TEST-VERSION-2%X.so", "TEST-VERSION-2%X.so");
    copy(std::string(BROKEN_MODULE_DIR) + "/TEST-NO-CLOSE%X.so", "TEST-NO-CLOSE%X.so");
    std::vector<std::string> found;
    const int n = icvhost_list(
        dir.c_str(),
        [](const char *from, const char *to, void *ctx) {
            static_cast<std::vector<std::string> *>(ctx)->push_back(std::string(from) + " " + to);
        },
        &found);
    // Six files were put there and one qualifies: the others do not load, have the wrong version,
    // lack an entry point, or bear a name that no open would look for.
    EXPECT_EQ(n, 1);
    EXPECT_EQ(found, std::vector<std::string>{"UTF-16LE BIG5-HKSCS2008"});
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// Only regular files are modules: a FIFO named like one neither hangs an
// open nor a list.
TEST(HostTrust, OnlyRegularFilesAreModules)
{
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char dir[] = "/tmp/icvhost-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The name is exactly the one an open of this pair looks for. Opening a FIFO to read blocks
    // until a writer comes, so its type has to be found out without such an open.
    const std::string fifo = std::string(dir) + "/UTF-8%BIG5-HKSCS2008.so";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    auto o = open("UTF-8", "BIG5-HKSCS2008", dir);
    EXPECT_EQ(o.h, nullptr);
    EXPECT_EQ(o.errno_value, ENOEXEC);
    EXPECT_NE(o.err.find("not a regular file"), std::string::npos) << o.err;
    // The FIFO is passed over without an error: the list succeeds with 0 modules.
    EXPECT_EQ(icvhost_list(dir, [](const char *, const char *, void *) {}, nullptr), 0);
    unlink(fifo.c_str());
    rmdir(dir);
}

TEST(HostTrust, EmptyModuleDirectoryName)
{
    // An empty name is an error and does not fall back to the default directory, which a null
    // pointer asks for.
    auto o = open("UTF-8", "BIG5-HKSCS2008", "");
    EXPECT_EQ(o.h, nullptr);
    EXPECT_EQ(o.errno_value, EINVAL);
    EXPECT_EQ(o.err, "empty module directory name");
    errno = 0;
    EXPECT_EQ(icvhost_list("", [](const char *, const char *, void *) {}, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

// A set-user-ID copy of this test program, run by another user, is refused
// a module directory of its caller's choosing; its own default it may use.
TEST(HostTrust, PrivilegedProcessRefusesTheCallersModuleDirectory)
{
    // The test plays both parts. The parent, run as root, starts a copy of the program with this
    // variable set, and the copy runs only the checks in this branch.
    if (getenv("ICVHOST_TEST_PRIVILEGED_CHILD") != nullptr) {
        // If the set-user-ID bit had no effect, as on a file system mounted nosuid, the two IDs
        // would be equal and the checks below would prove nothing.
        ASSERT_NE(getuid(), geteuid()) << "run as a set-user-ID copy";
        auto o = open("UTF-8", "BIG5-HKSCS2008", BROKEN_MODULE_DIR);
        EXPECT_EQ(o.h, nullptr);
        EXPECT_EQ(o.errno_value, EPERM);
        errno = 0;
        EXPECT_EQ(icvhost_list(BROKEN_MODULE_DIR, [](const char *, const char *, void *) {}, nullptr), -1);
        EXPECT_EQ(errno, EPERM);
        o = open("UTF-8", "BIG5-HKSCS2008", nullptr);
        EXPECT_NE(o.h, nullptr) << o.err;
        icvhost_close(o.h);
        // Modules that others than root or the effective user could have
        // changed (the parent made them so).
        for (const char *from : {"UTF-16LE", "UTF-16BE"}) {
            // UTF-16LE is the module the parent made writable by others, and UTF-16BE the one it
            // gave to another user. This relies on the host's default directory being MODULE_DIR,
            // where the parent changed them.
            o = open(from, "BIG5-HKSCS2008", nullptr);
            EXPECT_EQ(o.h, nullptr) << from;
            EXPECT_EQ(o.errno_value, EPERM) << from;
        }
        return;
    }
    if (geteuid() != 0)
        GTEST_SKIP() << "making a set-user-ID copy needs root";
    char self[4096];
    // readlink does not end the string with a NUL, so one byte is kept back for it.
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(len, 0);
    self[len] = '\0';
    const std::string dir = "/tmp/icvhost-setuid-" + std::to_string(getpid());
    const std::string copy = dir + "/host_tests";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // Mode 4755 lets user 65534 run the copy, and makes the effective user the owner, root.
    ASSERT_EQ(system(("cp '" + std::string(self) + "' '" + copy + "' && chmod 4755 '" + copy + "'").c_str()), 0);
    // setpriv sets the real and the effective user to 65534; executing the copy then brings back
    // only root's effective ID. That is the mismatch the child asserts.
    const std::string cmd = "cd / && ICVHOST_TEST_PRIVILEGED_CHILD=1 setpriv --reuid=65534 --regid=65534 --clear-groups '" +
                            copy + "' --gtest_filter=HostTrust.PrivilegedProcessRefusesTheCallersModuleDirectory";
    // One module writable by others, one owned by another user, for the
    // time of the child.
    const std::string writable = MODULE_DIR "/UTF-16LE%BIG5-HKSCS2008.so", foreign = MODULE_DIR "/UTF-16BE%BIG5-HKSCS2008.so";
    // The old mode and owners are kept, because other tests use these same modules from the build
    // tree.
    struct stat w, f;
    ASSERT_EQ(stat(writable.c_str(), &w), 0);
    ASSERT_EQ(stat(foreign.c_str(), &f), 0);
    ASSERT_EQ(chmod(writable.c_str(), w.st_mode | S_IWOTH), 0);
    ASSERT_EQ(chown(foreign.c_str(), 65534, f.st_gid), 0);
    // The result is only stored here and judged at the end, so that the modules are put back first
    // even when the child failed.
    const int status = system(cmd.c_str());
    // The mask drops the file type bits, which st_mode holds as well and chmod does not take.
    chmod(writable.c_str(), w.st_mode & 07777);
    chown(foreign.c_str(), f.st_uid, f.st_gid);
    system(("rm -rf '" + dir + "'").c_str());
    EXPECT_EQ(status, 0) << "the set-user-ID copy failed: " << cmd;
}

TEST(HostAllocationFailure, OpenAndListFailCleanly)
{
    // Modules loaded before, so that only the allocations of the call fail.
    ASSERT_GT(icvhost_list(MODULE_DIR, [](const char *, const char *, void *) {}, nullptr), 0);
    // Between setting and clearing the flag there are just the two calls and the copy of errno;
    // the expectations wait until allocation works again.
    fail_allocations = 1;
    auto o = open("UCS-2LE", "BIG5-HKSCS2008", MODULE_DIR);
    const int n = icvhost_list(MODULE_DIR, [](const char *, const char *, void *) {}, nullptr);
    const int list_errno = errno;
    fail_allocations = 0;
    EXPECT_EQ(o.h, nullptr);
    EXPECT_EQ(o.errno_value, ENOMEM);
    // The message goes into the caller's own buffer, so it can be reported without any memory.
    EXPECT_EQ(o.err, "out of memory");
    EXPECT_EQ(n, -1);
    EXPECT_EQ(list_errno, ENOMEM);
}

} // namespace
