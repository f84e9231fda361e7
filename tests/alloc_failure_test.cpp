// Allocation failure at every allocation site of open: the open calls give
// the failure value with ENOMEM, and nothing stays allocated.  The module's
// calls of malloc, calloc and free are routed through the wrappers below
// (linked with --wrap), which fail the n-th allocation when armed.
#include <gtest/gtest.h>

#include "support.h"

extern "C" {
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void __real_free(void *);
}

namespace {
int fail_at = -1;  // the allocation to fail, counted from 0; -1: none
int allocations = 0;
int live = 0;

bool should_fail()
{
    return fail_at >= 0 && allocations++ == fail_at;
}
} // namespace

extern "C" {
void *__wrap_malloc(size_t n)
{
    if (should_fail())
        return nullptr;
    void *p = __real_malloc(n);
    live += p != nullptr;
    return p;
}
void *__wrap_calloc(size_t n, size_t size)
{
    if (should_fail())
        return nullptr;
    void *p = __real_calloc(n, size);
    live += p != nullptr;
    return p;
}
void __wrap_free(void *p)
{
    live -= p != nullptr;
    __real_free(p);
}
}

namespace {

constexpr size_t fail = static_cast<size_t>(-1);

// Fails each allocation of `call` in turn until one run makes none fail;
// returns how many allocation sites there were.
template <class Call> int each_allocation_fails(Call call)
{
    for (int n = 0;; ++n) {
        fail_at = n;
        allocations = 0;
        live = 0;
        errno = 0;
        const bool failed = call();
        const int made = allocations;
        fail_at = -1;
        if (!failed) {
            EXPECT_EQ(made, n) << "a run that failed nothing made " << made << " allocations";
            return n;
        }
        EXPECT_EQ(errno, ENOMEM) << "allocation " << n;
        EXPECT_EQ(live, 0) << "allocation " << n << " left memory behind";
    }
}

TEST(AllocationFailure, OpenFailsCleanlyAtEverySite)
{
    const int sites = each_allocation_fails([] {
        void *cd = _icv_open(nullptr);
        if (cd == ICV_OPEN_FAILED)
            return true;
        _icv_close(cd);
        EXPECT_EQ(live, 0);
        return false;
    });
    EXPECT_EQ(sites, 2); // the state, the source's private data
}

TEST(AllocationFailure, OpenAttrFailsCleanly)
{
    EXPECT_EQ(each_allocation_fails([] {
                  void *cd = _icv_open_attr(0x4100, nullptr);
                  if (cd == ICV_OPEN_FAILED)
                      return true;
                  _icv_close(cd);
                  return false;
              }),
              2);
}

TEST(AllocationFailure, StringConversionFailsCleanly)
{
    EXPECT_EQ(each_allocation_fails([] {
                  const test::bytes in = test::ucs2(u"A\u4E00");
                  char out[8];
                  size_t il = in.size(), ol = sizeof out;
                  const size_t r = _icv_iconvstr(reinterpret_cast<const char *>(in.data()), &il, out, &ol, 0);
                  if (r == fail) {
                      EXPECT_EQ(il, in.size());
                      EXPECT_EQ(ol, sizeof out);
                      return true;
                  }
                  EXPECT_EQ(ol, sizeof out - 3);
                  return false;
              }),
              2);
}

} // namespace
