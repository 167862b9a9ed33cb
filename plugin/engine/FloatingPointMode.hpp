// Tarvane Kestro: subnormal numbers flushed to zero for the length of a scope.
//
// During silence the engine's states decay into the subnormal range, where
// arithmetic is many times slower on common processors. The processor sets
// flush-to-zero and denormals-are-zero for the duration of each block and
// restores the host's mode afterwards. No audible sample changes: only values
// below about 1.2e-38 (-758 dBFS) are affected.

#pragma once

#include <cstdint>

#if defined(__SSE__) || defined(__x86_64__) || defined(_M_X64)
# include <xmmintrin.h>
# define KESTRO_FP_MODE_SSE 1
#elif defined(__aarch64__)
# define KESTRO_FP_MODE_ARM64 1
#elif defined(__wasm__)
// WebAssembly has no flush-to-zero or denormals-are-zero mode: its float
// arithmetic always keeps subnormals (gradual underflow). The scope does
// nothing there, and the values under 2^-126 that the other builds flush stay
// as they are (tests/web/render.test.mjs compares the two).
#endif

namespace DISTRHO {

class ScopedFlushDenormals {
public:
    ScopedFlushDenormals() noexcept
    {
#if defined(KESTRO_FP_MODE_SSE)
        saved = _mm_getcsr();
        _mm_setcsr(saved | kFlushToZero | kDenormalsAreZero);
#elif defined(KESTRO_FP_MODE_ARM64)
        uint64_t fpcr;
        __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
        saved = fpcr;
        fpcr |= (uint64_t(1) << 24);  // FZ
        __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr));
#endif
    }

    ~ScopedFlushDenormals() noexcept
    {
#if defined(KESTRO_FP_MODE_SSE)
        _mm_setcsr(saved);
#elif defined(KESTRO_FP_MODE_ARM64)
        __asm__ __volatile__("msr fpcr, %0" : : "r"(saved));
#endif
    }

    ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
    ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

private:
#if defined(KESTRO_FP_MODE_SSE)
    static constexpr unsigned kFlushToZero = 0x8000;
    static constexpr unsigned kDenormalsAreZero = 0x0040;
    unsigned saved;
#elif defined(KESTRO_FP_MODE_ARM64)
    uint64_t saved;
#endif
};

}  // namespace DISTRHO
