// The engine evaluated step by step, every gain and logarithm computed anew on
// every frame: the reference the optimised engine must match bit for bit, and
// the baseline of the benchmarks. Kept for tests and benchmarks only.
//
// With Maths::CRuntime the gains, the saturation and the logarithm come from
// the C library's powf, tanhf and log10f instead of the engine's correctly
// rounded functions: the same formulas, other last bits.

#include "ReferenceEngine.hpp"

#include "CorrectlyRounded.hpp"
#include "EngineArithmetic.hpp"
#include "ParameterTables.hpp"

#include <cmath>
#include <math.h>

namespace DISTRHO {

using namespace engine;

void referenceProcess(TransientEngine& e, const float* const* inputs, float* const* outputs,
                      uint32_t frames, uint32_t channels, ReferenceMaths maths) noexcept
{
    const bool runtime = maths == ReferenceMaths::CRuntime;
    auto gain = [runtime](float db) { return runtime ? powf(10.0f, db * 0.05f) : cr::exp10(db * 0.05f); };
    auto saturate = [runtime](float v) { return runtime ? tanhf(v) : cr::tanh(v); };
    auto logarithm = [runtime](float v) { return runtime ? log10f(v) : cr::log10(v); };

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
            e.smoothed[k] = smoothTowards(e.smoothed[k], e.targets[k], e.smoothingCoef);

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
        const float a0 = x0 * gIn;
        const float a1 = gIn * x1;
        const float d = maxOf(std::fabs(a1), std::fabs(a0));

        // 6. envelopes
        if (d > e.fastEnvelope)
            e.fastEnvelope = e.fastAttackCoef * (d - e.fastEnvelope) + e.fastEnvelope;
        else
            e.fastEnvelope = e.fastReleaseCoef * (d - e.fastEnvelope) + e.fastEnvelope;
        e.slowEnvelope = e.slowCoef * (d - e.slowEnvelope) + e.slowEnvelope;

        // 7. hit test
        const float s = sensitivity * 0.01f;
        const float threshold = s * (-1.15f) + 1.6f;
        const float r = (e.fastEnvelope - e.slowEnvelope) / (e.slowEnvelope + 0.002f);
        const bool hitTest = e.fastEnvelope > 0.0005f && r > threshold;

        // 8. hit timer: a rising edge more than 25 ms after the last hit start
        if (hitTest && !e.hitDetected && e.hitTimer > kHitHoldSeconds)
            e.hitTimer = 0.0f;
        e.hitDetected = hitTest;
        e.hitTimer = samplePeriod + e.hitTimer;

        // 9-10. attack and body contributions
        const float wA = clampTo((s + 0.65f) * r, 0.0f, 1.0f);
        const float wS = clampTo(e.slowEnvelope / 0.008f, 0.0f, 1.0f) * (1.0f - wA);
        const float attackDb = attack * 0.09f * wA;
        const float bodyDb = body * 0.09f * wS;

        // 11. tail cut, growing 100 L^2 dB per second after the 25 ms hold
        const float L = length * 0.01f;
        float tailDb = 0.0f;
        if (L > 0.0f)
            tailDb = -minOf(maxOf(e.hitTimer - kHitHoldSeconds, 0.0f) * L * L * 100.0f, 60.0f);

        // 12. shaping gain
        const float shapeDb = clampTo((attackDb + bodyDb) + tailDb, -72.0f, 18.0f);
        e.dynamicChangeDb = maxOf(minOf(std::fabs(shapeDb), 24.0f), e.dynamicChangeDb);

        // 13. per-frame gains
        const float gShape = gain(shapeDb);
        const float gOut = gain(output);
        const float t = tone * 0.01f;
        const float gLow = gain(t * (-3.0f));
        const float gHigh = gain(t * 3.0f);
        const float dr = drive * 0.01f;
        const float k = dr * 7.0f + 1.0f;

        // 14. tone tilt, shaping, saturation and output gain per channel
        float y[2];
        const float a[2] = {a0, a1};
        for (int j = 0; j < 2; ++j)
        {
            e.toneLow[j] = (a[j] - e.toneLow[j]) * e.toneCoef + e.toneLow[j];
            float v = (a[j] - e.toneLow[j]) * gHigh + gLow * e.toneLow[j];
            v = v * gShape;
            if (dr > 0.0f)
                v = v + (saturate(k * v) / k - v) * dr;
            y[j] = sanitise(v * gOut);
        }

        // 15-16. peak protection: instant attack, 80 ms release
        const float pk = maxOf(std::fabs(y[1]), std::fabs(y[0]));
        const float targetGain = pk > kPeakCeiling ? kPeakCeiling / pk : 1.0f;
        if (targetGain < e.protectGain)
            e.protectGain = targetGain;
        else
            e.protectGain = (targetGain - e.protectGain) * e.protectReleaseCoef + e.protectGain;
        e.peakReductionDb = maxOf(-20.0f * logarithm(maxOf(kMeterFloor, e.protectGain)), e.peakReductionDb);

        // 17. blend with the dry input
        const float w = (1.0f - bypass) * (mix * 0.01f);
        const float o0 = (y[0] * e.protectGain - x0) * w + x0;
        out0[i] = o0;
        e.outputPeak = maxOf(std::fabs(o0), e.outputPeak);
        if (stereo)
        {
            const float o1 = (y[1] * e.protectGain - x1) * w + x1;
            out1[i] = o1;
            e.outputPeak = maxOf(std::fabs(o1), e.outputPeak);
        }
    }
}

}  // namespace DISTRHO
