// The kernel sets that the run loops are compiled for: what their blocks
// may use beyond the x86-64 baseline (SSE2).  A state's loop is chosen at
// open, once, for the processor it runs on.
#ifndef KERNEL_SET_H
#define KERNEL_SET_H

#include <stddef.h>

namespace engine {

enum class kernel_set { baseline, ssse3, avx512, avx512_vbmi2 };
inline constexpr size_t kernel_set_count = 4;

// What each set may use: AVX-512 (byte-granular masked stores, with AVX-512BW
// and VL) comes with SSSE3; the last set adds VBMI and VBMI2 (bytes
// permuted, compressed and expanded across a 64-byte register) and BMI2.
constexpr bool uses_ssse3(kernel_set k) { return k != kernel_set::baseline; }
constexpr bool uses_avx512(kernel_set k) { return k == kernel_set::avx512 || k == kernel_set::avx512_vbmi2; }
constexpr bool uses_vbmi2(kernel_set k) { return k == kernel_set::avx512_vbmi2; }

// What a function built for the last set is built with (a target
// attribute: the rest of each instance is built for the baseline, with
// the instructions beyond it written in place).
#define ENGINE_VBMI2_TARGET "avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt"

// The best set that this processor runs, no better than the build allows
// (CMake: ICV_KERNELS=baseline, ssse3 or avx512 caps it, so that the suites run
// those paths on a processor that has more).
kernel_set processor_kernels();

// The name of a set, for tests and messages.
constexpr const char *name_of(kernel_set k)
{
    return k == kernel_set::baseline ? "baseline"
           : k == kernel_set::ssse3  ? "ssse3"
           : k == kernel_set::avx512 ? "avx512"
                                     : "avx512-vbmi2";
}

} // namespace engine

#endif
