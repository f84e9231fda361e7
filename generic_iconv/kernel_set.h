// The kernel sets that the run loops are compiled for: what their blocks
// may use beyond the x86-64 baseline (SSE2).  A state's loop is chosen at
// open, once, for the processor it runs on.
#ifndef KERNEL_SET_H
#define KERNEL_SET_H

#include <stddef.h>

namespace engine {

enum class kernel_set { baseline, ssse3, avx512 };
inline constexpr size_t kernel_set_count = 3;

// What each set may use: AVX-512 (byte-granular masked stores, with AVX-512BW
// and VL) comes with SSSE3.
constexpr bool uses_ssse3(kernel_set k) { return k != kernel_set::baseline; }
constexpr bool uses_avx512(kernel_set k) { return k == kernel_set::avx512; }

// The best set that this processor runs, no better than the build allows
// (CMake: ICV_KERNELS=baseline or ssse3 caps it, so that the suites run
// those paths on a processor that has more).
kernel_set processor_kernels();

// The name of a set, for tests and messages.
constexpr const char *name_of(kernel_set k)
{
    return k == kernel_set::baseline ? "baseline" : k == kernel_set::ssse3 ? "ssse3" : "avx512";
}

} // namespace engine

#endif
