// The host library: name checks before the file system is touched, module
// lookup and loading with errors that say what is wrong, pass-through of
// the module's results and errno, the list call, and allocation failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "generic_iconv/generic_iconv.h"
#include "host/icvhost.h"
#include "support.h"

using test::bytes;
using test::ucs2;

extern "C" {
void *__real_calloc(size_t, size_t);
void *__real_realloc(void *, size_t);
}

namespace {
int fail_allocations = 0; // fail every allocation of the host while set
}

extern "C" {
void *__wrap_calloc(size_t n, size_t size) { return fail_allocations ? nullptr : __real_calloc(n, size); }
void *__wrap_realloc(void *p, size_t size) { return fail_allocations ? nullptr : __real_realloc(p, size); }
}

namespace {

std::string canonical(const char *name)
{
    char out[ICVHOST_NAME_MAX + 1];
    return icvhost_canonical_name(name, out, sizeof out) == 0 ? out : "(rejected)";
}

TEST(HostNames, CanonicalFormsAndRejections)
{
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
    EXPECT_EQ(canonical(std::string(63, 'A').c_str()), std::string(63, 'A'));
    EXPECT_EQ(canonical(std::string(64, 'A').c_str()), "(rejected)");
    char small[4];
    EXPECT_EQ(icvhost_canonical_name("UCS-2LE", small, sizeof small), -1);
}

struct opened {
    icvhost *h;
    std::string err;
    int errno_value;
};

opened open(const char *from, const char *to, const char *dir, const int *flags = nullptr)
{
    char err[512] = "";
    errno = 0;
    icvhost *h = icvhost_open(from, to, dir, flags, err, sizeof err);
    return {h, err, errno};
}

TEST(HostOpen, BadNamesAreRejectedBeforeTheFileSystem)
{
    const auto o = open("../../etc", "BIG5-HKSCS2008", "/nonexistent");
    EXPECT_EQ(o.h, nullptr);
    EXPECT_EQ(o.errno_value, EINVAL);
    EXPECT_EQ(o.err, "invalid encoding name '../../etc'");
}

TEST(HostOpen, MissingAndBrokenModules)
{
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
    auto o = open("ucs-2le", "BIG5-HKSCS:2008", MODULE_DIR, &flags);
    ASSERT_NE(o.h, nullptr) << o.err;
    int arg = 0;
    EXPECT_EQ(icvhost_ctl(o.h, CTL_GET_BEHAVIOR, &arg), 0);
    EXPECT_EQ(arg, flags);
    errno = 0;
    EXPECT_EQ(icvhost_ctl(o.h, 99, &arg), -1);
    EXPECT_EQ(errno, ENOTSUP);

    bytes in = ucs2(u"A\u20AC") + bytes{0x00, 0xD8};
    bytes out(64);
    char *ip = reinterpret_cast<char *>(in.data()), *op = reinterpret_cast<char *>(out.data());
    size_t il = in.size(), ol = out.size();
    EXPECT_EQ(icvhost_iconv(o.h, &ip, &il, &op, &ol), static_cast<size_t>(-1));
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(il, 2u);
    EXPECT_EQ(bytes(out.data(), reinterpret_cast<unsigned char *>(op)), test::ascii("ANI--ACNI--20"));
    EXPECT_EQ(icvhost_iconv(o.h, nullptr, nullptr, &op, &ol), 0u);

    const bytes s = ucs2(u"\u4E00");
    char str_out[8];
    size_t sl = s.size(), so = sizeof str_out;
    EXPECT_EQ(icvhost_iconvstr(o.h, reinterpret_cast<const char *>(s.data()), &sl, str_out, &so, 0), 0u);
    EXPECT_EQ(so, sizeof str_out - 2);
    icvhost_close(o.h);
}

TEST(HostList, ModulesInADirectory)
{
    std::vector<std::string> found;
    const int n = icvhost_list(
        MODULE_DIR,
        [](const char *from, const char *to, void *ctx) {
            static_cast<std::vector<std::string> *>(ctx)->push_back(std::string(from) + " " + to);
        },
        &found);
    EXPECT_EQ(n, 10);
    EXPECT_EQ(found, (std::vector<std::string>{"BIG5-HKSCS2008 UCS-2LE", "BIG5-HKSCS2008 UTF-16",
                                                "BIG5-HKSCS2008 UTF-16BE", "BIG5-HKSCS2008 UTF-16LE",
                                                "BIG5-HKSCS2008 UTF-8", "UCS-2LE BIG5-HKSCS2008", "UTF-16 BIG5-HKSCS2008",
                                                "UTF-16BE BIG5-HKSCS2008", "UTF-16LE BIG5-HKSCS2008",
                                                "UTF-8 BIG5-HKSCS2008"}));
    errno = 0;
    EXPECT_EQ(icvhost_list("/nonexistent-dir", [](const char *, const char *, void *) {}, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(HostAllocationFailure, OpenAndListFailCleanly)
{
    fail_allocations = 1;
    auto o = open("UCS-2LE", "BIG5-HKSCS2008", MODULE_DIR);
    const int n = icvhost_list(BROKEN_MODULE_DIR, [](const char *, const char *, void *) {}, nullptr);
    const int list_errno = errno;
    fail_allocations = 0;
    EXPECT_EQ(o.h, nullptr);
    EXPECT_EQ(o.errno_value, ENOMEM);
    EXPECT_EQ(o.err, "out of memory");
    EXPECT_EQ(n, -1);
    EXPECT_EQ(list_errno, ENOMEM);
}

} // namespace
