// Tarvane Kestro: the engine's constants and small single-precision helpers,
// shared by the engine and its step-by-step reference in the tests.

#pragma once

#include <cmath>
#include <math.h>

namespace DISTRHO {
namespace engine {

constexpr float kPeakCeiling = 0.9772372f;  // -0.2 dBFS
constexpr float kMeterFloor = 3.16228e-5f;  // -90 dB
constexpr float kSampleLimit = 32.0f;
constexpr float kHitHoldSeconds = 0.025f;

// Both helpers return their second argument on ties, so an accumulator passed
// second never turns from +0 into -0.
inline float maxOf(float a, float b) noexcept { return a > b ? a : b; }
inline float minOf(float a, float b) noexcept { return a < b ? a : b; }

inline float clampTo(float v, float lo, float hi) noexcept { return maxOf(minOf(v, hi), lo); }

// NaN and infinities count as silence; anything else is held within +-32.
inline float sanitise(float v) noexcept
{
    if (!std::isfinite(v))
        return 0.0f;
    return clampTo(v, -kSampleLimit, kSampleLimit);
}

inline float dbToGain(float db) noexcept { return powf(10.0f, db * 0.05f); }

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
