// Tarvane Kestro: what the processor the plug-in runs on can do.
//
// The engine and its maths have AVX2 forms, compiled for AVX2 alone with the
// compiler's target attribute and chosen once, when the module loads, where
// the processor has it. KESTRO_AVX2_FORMS is defined where the compiler can
// build such forms and tell whether the processor runs them (GCC and Clang on
// x86); hasAvx2 answers the second question.

#pragma once

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
# define KESTRO_AVX2_FORMS 1

namespace DISTRHO {
namespace engine {

inline bool hasAvx2() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

}  // namespace engine
}  // namespace DISTRHO

#endif
