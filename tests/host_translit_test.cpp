// The host keeps one reference to the transliteration library for the life
// of the process, from the first module it loads (so that each state's own
// load of it is a count), built here with the stub library's path.
#include <gtest/gtest.h>

#include "host/icvhost.h"
#include "support.h"

namespace {

bool library_is_loaded() { return test::is_loaded(TRANSLIT_PATH); }

TEST(HostTransliterationLibrary, HeldFromTheFirstModuleOnAndNotDropped)
{
    ASSERT_FALSE(library_is_loaded());
    char err[256] = "";
    icvhost *h = icvhost_open("UTF-8", "BIG5-HKSCS2008", MODULE_DIR, nullptr, err, sizeof err);
    ASSERT_NE(h, nullptr) << err;
    EXPECT_TRUE(library_is_loaded()) << "the host holds the library once a module is loaded";
    char in[] = "A", out[8];
    size_t in_left = 1, out_left = sizeof out;
    EXPECT_EQ(icvhost_iconvstr(h, in, &in_left, out, &out_left, 0), 0u);
    icvhost_close(h);
    EXPECT_TRUE(library_is_loaded()) << "closing a state keeps the host's reference";
}

} // namespace
