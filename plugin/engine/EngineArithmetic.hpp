// Tarvane Kestro: the engine's constants and small single-precision helpers,
// shared by the engine and its step-by-step reference in the tests.

#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "MeterFloor.hpp"

namespace DISTRHO {
namespace engine {

constexpr float kPeakCeiling = 0.9772372f;  // -0.2 dBFS
constexpr float kSampleLimit = 32.0f;
constexpr float kHitHoldSeconds = 0.025f;

// Both helpers return their second argument on ties, so an accumulator passed
// second never turns from +0 into -0.
inline float maxOf(float a, float b) noexcept { return a > b ? a : b; }
inline float minOf(float a, float b) noexcept { return a < b ? a : b; }

inline float clampTo(float v, float lo, float hi) noexcept { return maxOf(minOf(v, hi), lo); }

// NaN and infinities count as silence; anything else is held within +-32.
// Branch-free, so that loops over samples vectorise.
inline float sanitise(float v) noexcept
{
    const float clamped = clampTo(v, -kSampleLimit, kSampleLimit);
    uint32_t bits, keep;
    std::memcpy(&bits, &v, sizeof(bits));
    std::memcpy(&keep, &clamped, sizeof(keep));
    keep &= (bits & 0x7f800000u) == 0x7f800000u ? 0u : ~0u;  // exponent all ones: NaN or infinity
    float result;
    std::memcpy(&result, &keep, sizeof(result));
    return result;
}

// Four frames side by side, with the vector extensions of GCC and Clang:
// element-wise IEEE operations, so each lane gives the bits of the scalar
// formula. The helpers above have four-lane forms with the same semantics.
using Floats4 = float __attribute__((vector_size(16)));
using Bits4 = int32_t __attribute__((vector_size(16)));

inline Floats4 maxOf(Floats4 a, Floats4 b) noexcept { return a > b ? a : b; }
inline Floats4 minOf(Floats4 a, Floats4 b) noexcept { return a < b ? a : b; }
inline Floats4 clampTo(Floats4 v, float lo, float hi) noexcept
{
    const Floats4 upper = {hi, hi, hi, hi}, lower = {lo, lo, lo, lo};
    return maxOf(minOf(v, upper), lower);
}
inline float magnitude(float v) noexcept { return std::fabs(v); }
inline Floats4 magnitude(Floats4 v) noexcept { return (Floats4)((Bits4)v & 0x7fffffff); }
inline Floats4 sanitise(Floats4 v) noexcept
{
    const Floats4 clamped = clampTo(v, -kSampleLimit, kSampleLimit);
    const Bits4 finite = ((Bits4)v & 0x7f800000) != 0x7f800000;
    return (Floats4)((Bits4)clamped & finite);
}

// Eight frames side by side, the same way; the engine uses them only inside
// its one function compiled for AVX2 (chosen at load time), into which all of
// them are inlined, so their calling convention never matters.
#if defined(__GNUC__) && !defined(__clang__)
# pragma GCC diagnostic ignored "-Wpsabi"
#endif
using Floats8 = float __attribute__((vector_size(32)));
using Bits8 = int32_t __attribute__((vector_size(32)));

inline Floats8 maxOf(Floats8 a, Floats8 b) noexcept { return a > b ? a : b; }
inline Floats8 minOf(Floats8 a, Floats8 b) noexcept { return a < b ? a : b; }
inline Floats8 clampTo(Floats8 v, float lo, float hi) noexcept
{
    const Floats8 upper = {hi, hi, hi, hi, hi, hi, hi, hi}, lower = {lo, lo, lo, lo, lo, lo, lo, lo};
    return maxOf(minOf(v, upper), lower);
}
inline Floats8 magnitude(Floats8 v) noexcept { return (Floats8)((Bits8)v & 0x7fffffff); }
inline Floats8 sanitise(Floats8 v) noexcept
{
    const Floats8 clamped = clampTo(v, -kSampleLimit, kSampleLimit);
    const Bits8 finite = ((Bits8)v & 0x7f800000) != 0x7f800000;
    return (Floats8)((Bits8)clamped & finite);
}

// One step of control smoothing. Close to its target the step rounds away to
// nothing and the control would stall a few hundred ulps short of it, so a
// step that no longer moves the control lands it on its target instead.
inline float smoothTowards(float current, float target, float coef) noexcept
{
    const float next = (target - current) * coef + current;
    return (next == current && current != target) ? target : next;
}

}  // namespace engine
}  // namespace DISTRHO
