// The engine evaluated step by step, every gain and logarithm computed anew on
// every frame: the reference the optimised engine must match bit for bit, and
// the baseline of the benchmarks. Kept for tests and benchmarks only.
//
// With Maths::CRuntime the gains, the saturation and the logarithm come from
// the C library's powf, tanhf and log10f instead of the engine's correctly
// rounded functions: the same formulas, other last bits.
//
// With ReferenceUnderflow::BeforeRounding every product and quotient is
// flushed as 64-bit ARM flushes it (a result tiny before rounding), instead of
// as x86 does (a result subnormal after rounding), to see where the two rules
// would part.

#include "ReferenceEngine.hpp"

#include "CorrectlyRounded.hpp"
#include "EngineArithmetic.hpp"
#include "ParameterTables.hpp"

#include <cmath>
#include <math.h>

namespace DISTRHO {

using namespace engine;

namespace {

// A product or quotient as a processor that flushes results tiny before
// rounding gives it (64-bit ARM with FPCR.FZ): the exact value (a product of
// two floats is exact in double; a quotient is rounded once more, which moves
// no result across 2^-126 that matters here), zero with its sign below the
// smallest normal float, else rounded to float.
float flushedBeforeRounding(double exact) noexcept
{
    // (a zero the compiler cannot see: knowing it, it would fold x + -0 into
    // x, which skips the processor's treatment of a subnormal x as zero)
    static volatile float zero = 0.0f;
    if (std::fabs(exact) < 0x1p-126)
        return std::signbit(exact) ? -zero : zero;
    return static_cast<float>(exact);
}

}  // namespace

void referenceProcess(TransientEngine& e, const float* const* inputs, float* const* outputs,
                      uint32_t frames, uint32_t channels, ReferenceMaths maths, ReferenceUnderflow underflow,
                      uint64_t* windowResults) noexcept
{
    const bool runtime = maths == ReferenceMaths::CRuntime;
    const bool before = underflow == ReferenceUnderflow::BeforeRounding;
    // Every multiplication and division goes through these two; sums and
    // differences of floats below 2^-125 are exact, so they flush alike under
    // either rule.
    uint64_t windowCount = 0;
    auto flushed = [&windowCount](double exact) {
        // the window where the two rules part: 2^-126 after rounding, tiny before
        windowCount += std::fabs(exact) < 0x1p-126 && std::fabs(exact) >= 0x1p-126 - 0x1p-151;
        return flushedBeforeRounding(exact);
    };
    auto mul = [before, &flushed](float a, float b) {
        return before ? flushed(static_cast<double>(a) * static_cast<double>(b)) : a * b;
    };
    auto div = [before, &flushed](float a, float b) {
        return before ? flushed(static_cast<double>(a) / static_cast<double>(b)) : a / b;
    };
    auto gain = [runtime, &mul](float db) { return runtime ? powf(10.0f, mul(db, 0.05f)) : cr::exp10(mul(db, 0.05f)); };
    auto saturate = [runtime](float v) { return runtime ? tanhf(v) : cr::tanh(v); };
    auto logarithm = [runtime](float v) { return runtime ? log10f(v) : cr::log10(v); };
    // the engine's smoothTowards, its product through mul
    auto smooth = [&mul](float current, float target, float coef) {
        const float next = mul(target - current, coef) + current;
        return (next == current && current != target) ? target : next;
    };

    if (frames == 0)
        return;

    const bool stereo = channels >= 2;
    const float* const in0 = inputs[0];
    const float* const in1 = stereo ? inputs[1] : inputs[0];
    float* const out0 = outputs[0];
    float* const out1 = stereo ? outputs[1] : nullptr;

    const float samplePeriod = static_cast<float>(1.0 / e.sampleRate);

    for (uint32_t i = 0; i < frames; ++i)
    {
        // 1. control smoothing, all ten before anything reads them
        for (uint32_t k = 0; k < TransientEngine::kControlCount; ++k)
            e.smoothed[k] = smooth(e.smoothed[k], e.targets[k], e.smoothingCoef);

        const float input = e.smoothed[kParamInput];
        const float attack = e.smoothed[kParamAttack];
        const float body = e.smoothed[kParamBody];
        const float length = e.smoothed[kParamLength];
        const float sensitivity = e.smoothed[kParamSensitivity];
        const float tone = e.smoothed[kParamTone];
        const float drive = e.smoothed[kParamDrive];
        const float mix = e.smoothed[kParamMix];
        const float output = e.smoothed[kParamOutput];
        const float bypass = e.smoothed[kParamBypass];

        // 2-3. dry input and its peak (both channels read before any write)
        const float x0 = sanitise(in0[i]);
        const float x1 = sanitise(in1[i]);
        e.inputPeak = maxOf(maxOf(std::fabs(x1), std::fabs(x0)), e.inputPeak);

        // 4-5. input gain and one detector level for both channels
        const float gIn = gain(input);
        const float a0 = mul(x0, gIn);
        const float a1 = mul(gIn, x1);
        const float d = maxOf(std::fabs(a1), std::fabs(a0));

        // 6. envelopes
        if (d > e.fastEnvelope)
            e.fastEnvelope = mul(e.fastAttackCoef, d - e.fastEnvelope) + e.fastEnvelope;
        else
            e.fastEnvelope = mul(e.fastReleaseCoef, d - e.fastEnvelope) + e.fastEnvelope;
        e.slowEnvelope = mul(e.slowCoef, d - e.slowEnvelope) + e.slowEnvelope;

        // 7. hit test
        const float s = mul(sensitivity, 0.01f);
        const float threshold = mul(s, -1.15f) + 1.6f;
        const float r = div(e.fastEnvelope - e.slowEnvelope, e.slowEnvelope + 0.002f);
        const bool hitTest = e.fastEnvelope > 0.0005f && r > threshold;

        // 8. hit timer: a rising edge more than 25 ms after the last hit start
        if (hitTest && !e.hitDetected && e.hitTimer > kHitHoldSeconds)
            e.hitTimer = 0.0f;
        e.hitDetected = hitTest;
        e.hitTimer = samplePeriod + e.hitTimer;

        // 9-10. attack and body contributions
        const float wA = clampTo(mul(s + 0.65f, r), 0.0f, 1.0f);
        const float wS = mul(clampTo(div(e.slowEnvelope, 0.008f), 0.0f, 1.0f), 1.0f - wA);
        const float attackDb = mul(mul(attack, 0.09f), wA);
        const float bodyDb = mul(mul(body, 0.09f), wS);

        // 11. tail cut, growing 100 L^2 dB per second after the 25 ms hold
        const float L = mul(length, 0.01f);
        float tailDb = 0.0f;
        if (L > 0.0f)
            tailDb = -minOf(mul(mul(mul(maxOf(e.hitTimer - kHitHoldSeconds, 0.0f), L), L), 100.0f), 60.0f);

        // 12. shaping gain
        const float shapeDb = clampTo((attackDb + bodyDb) + tailDb, -72.0f, 18.0f);
        e.dynamicChangeDb = maxOf(minOf(std::fabs(shapeDb), 24.0f), e.dynamicChangeDb);

        // 13. per-frame gains
        const float gShape = gain(shapeDb);
        const float gOut = gain(output);
        const float t = mul(tone, 0.01f);
        const float gLow = gain(mul(t, -3.0f));
        const float gHigh = gain(mul(t, 3.0f));
        const float dr = mul(drive, 0.01f);
        const float k = mul(dr, 7.0f) + 1.0f;

        // 14. tone tilt, shaping, saturation and output gain per channel
        float y[2];
        const float a[2] = {a0, a1};
        for (int j = 0; j < 2; ++j)
        {
            e.toneLow[j] = mul(a[j] - e.toneLow[j], e.toneCoef) + e.toneLow[j];
            float v = mul(a[j] - e.toneLow[j], gHigh) + mul(gLow, e.toneLow[j]);
            v = mul(v, gShape);
            if (dr > 0.0f)
                v = v + mul(div(saturate(mul(k, v)), k) - v, dr);
            y[j] = sanitise(mul(v, gOut));
        }

        // 15-16. peak protection: instant attack, 80 ms release
        const float pk = maxOf(std::fabs(y[1]), std::fabs(y[0]));
        const float targetGain = pk > kPeakCeiling ? div(kPeakCeiling, pk) : 1.0f;
        if (targetGain < e.protectGain)
            e.protectGain = targetGain;
        else
            e.protectGain = mul(targetGain - e.protectGain, e.protectReleaseCoef) + e.protectGain;
        e.peakReductionDb = maxOf(mul(-20.0f, logarithm(maxOf(kMeterFloor, e.protectGain))), e.peakReductionDb);

        // 17. blend with the dry input
        const float w = mul(1.0f - bypass, mul(mix, 0.01f));
        const float o0 = mul(mul(y[0], e.protectGain) - x0, w) + x0;
        out0[i] = o0;
        e.outputPeak = maxOf(std::fabs(o0), e.outputPeak);
        if (stereo)
        {
            const float o1 = mul(mul(y[1], e.protectGain) - x1, w) + x1;
            out1[i] = o1;
            e.outputPeak = maxOf(std::fabs(o1), e.outputPeak);
        }
    }
    if (windowResults != nullptr)
        *windowResults += windowCount;
}

}  // namespace DISTRHO
