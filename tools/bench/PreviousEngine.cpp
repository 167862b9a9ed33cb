// The engine as it was before it ran in stages (see the header).

#include "PreviousEngine.hpp"

#include "EngineArithmetic.hpp"
#include "ParameterTables.hpp"

#include <cmath>
#include <cstring>
#include <math.h>

namespace kestro_bench {

using namespace DISTRHO;
using namespace DISTRHO::engine;

namespace {

// 1 - e^(-1 / (rate * seconds)), evaluated in double precision.
inline float dbToGain(float db) noexcept { return powf(10.0f, db * 0.05f); }

// as it was then: with a branch
inline float sanitise(float v) noexcept
{
    if (!std::isfinite(v))
        return 0.0f;
    return clampTo(v, -kSampleLimit, kSampleLimit);
}

inline float onePoleCoef(double rate, double seconds) noexcept
{
    return static_cast<float>(-std::expm1(-1.0 / (rate * seconds)));
}

}  // namespace

PreviousEngine::PreviousEngine() noexcept
{
    for (uint32_t k = 0; k < kControlCount; ++k)
        targets[k] = smoothed[k] = kParameterSpecs[k].defaultValue;
    setSampleRate(48000.0);
}

void PreviousEngine::setSampleRate(double rate) noexcept
{
    sampleRate = (std::isfinite(rate) && rate >= 8000.0 && rate <= 384000.0) ? rate : 48000.0;

    protectReleaseCoef = onePoleCoef(sampleRate, 0.08);
    smoothingCoef = onePoleCoef(sampleRate, 0.015);
    fastAttackCoef = onePoleCoef(sampleRate, 0.0004);
    fastReleaseCoef = onePoleCoef(sampleRate, 0.012);
    slowCoef = onePoleCoef(sampleRate, 0.035);
    toneCoef = static_cast<float>(-std::expm1(-6911.503837898 / sampleRate));  // 2 pi 1100 Hz

    for (uint32_t k = 0; k < kControlCount; ++k)
        smoothed[k] = targets[k];

    fastEnvelope = 0.0f;
    slowEnvelope = 0.0f;
    toneLow[0] = 0.0f;
    toneLow[1] = 0.0f;
    hitTimer = 10.0f;
    protectGain = 1.0f;
    hitDetected = false;
    inputPeak = 0.0f;
    outputPeak = 0.0f;
    peakReductionDb = 0.0f;
    dynamicChangeDb = 0.0f;
}

void PreviousEngine::process(const float* const* inputs, float* const* outputs,
                              uint32_t frames, uint32_t channels) noexcept
{
    if (frames == 0)
        return;

    const bool stereo = channels >= 2;
    const float* const in0 = inputs[0];
    const float* const in1 = stereo ? inputs[1] : inputs[0];
    float* const out0 = outputs[0];
    float* const out1 = stereo ? outputs[1] : nullptr;

    const float samplePeriod = static_cast<float>(1.0 / sampleRate);

    // Once every smoothed control sits on its target and is a fixed point of
    // its update, the update changes nothing for the rest of the block: the
    // targets hold still within a block.
    bool settled = true;
    for (uint32_t k = 0; k < kControlCount; ++k)
    {
        const float next = (targets[k] - smoothed[k]) * smoothingCoef + smoothed[k];
        uint32_t a, b;
        std::memcpy(&a, &next, sizeof(a));
        std::memcpy(&b, &smoothed[k], sizeof(b));
        settled = settled && a == b && smoothed[k] == targets[k];
    }

    for (uint32_t i = 0; i < frames; ++i)
    {
        // 1. control smoothing, all ten before anything reads them
        if (!settled)
            for (uint32_t k = 0; k < kControlCount; ++k)
                smoothed[k] = smoothTowards(smoothed[k], targets[k], smoothingCoef);

        const float input = smoothed[kParamInput];
        const float attack = smoothed[kParamAttack];
        const float body = smoothed[kParamBody];
        const float length = smoothed[kParamLength];
        const float sensitivity = smoothed[kParamSensitivity];
        const float tone = smoothed[kParamTone];
        const float drive = smoothed[kParamDrive];
        const float mix = smoothed[kParamMix];
        const float output = smoothed[kParamOutput];
        const float bypass = smoothed[kParamBypass];

        // 2-3. dry input and its peak (both channels read before any write)
        const float x0 = sanitise(in0[i]);
        const float x1 = sanitise(in1[i]);
        inputPeak = maxOf(maxOf(std::fabs(x1), std::fabs(x0)), inputPeak);

        // 4-5. input gain and one detector level for both channels
        if (input != reused.input)
        {
            reused.input = input;
            reused.inputGain = dbToGain(input);
        }
        const float gIn = reused.inputGain;
        const float a0 = x0 * gIn;
        const float a1 = gIn * x1;
        const float d = maxOf(std::fabs(a1), std::fabs(a0));

        // 6. envelopes
        const float fastCoef = d > fastEnvelope ? fastAttackCoef : fastReleaseCoef;
        fastEnvelope = fastCoef * (d - fastEnvelope) + fastEnvelope;
        slowEnvelope = slowCoef * (d - slowEnvelope) + slowEnvelope;

        // 7. hit test
        const float s = sensitivity * 0.01f;
        const float threshold = s * (-1.15f) + 1.6f;
        const float r = (fastEnvelope - slowEnvelope) / (slowEnvelope + 0.002f);
        const bool hitTest = fastEnvelope > 0.0005f && r > threshold;

        // 8. hit timer: a rising edge more than 25 ms after the last hit start
        if (hitTest && !hitDetected && hitTimer > kHitHoldSeconds)
            hitTimer = 0.0f;
        hitDetected = hitTest;
        hitTimer = samplePeriod + hitTimer;

        // 9-10. attack and body contributions
        const float wA = clampTo((s + 0.65f) * r, 0.0f, 1.0f);
        const float wS = clampTo(slowEnvelope / 0.008f, 0.0f, 1.0f) * (1.0f - wA);
        const float attackDb = attack * 0.09f * wA;
        const float bodyDb = body * 0.09f * wS;

        // 11. tail cut, growing 100 L^2 dB per second after the 25 ms hold
        const float L = length * 0.01f;
        float tailDb = 0.0f;
        if (L > 0.0f)
            tailDb = -minOf(maxOf(hitTimer - kHitHoldSeconds, 0.0f) * L * L * 100.0f, 60.0f);

        // 12. shaping gain
        const float shapeDb = clampTo((attackDb + bodyDb) + tailDb, -72.0f, 18.0f);
        dynamicChangeDb = maxOf(minOf(std::fabs(shapeDb), 24.0f), dynamicChangeDb);

        // 13. per-frame gains, each recomputed only when its value moved
        if (shapeDb != reused.shapeDb)
        {
            reused.shapeDb = shapeDb;
            reused.shapeGain = dbToGain(shapeDb);
        }
        if (output != reused.output)
        {
            reused.output = output;
            reused.outputGain = dbToGain(output);
        }
        if (tone != reused.tone)
        {
            const float t = tone * 0.01f;
            reused.tone = tone;
            reused.lowGain = dbToGain(t * (-3.0f));
            reused.highGain = dbToGain(t * 3.0f);
        }
        const float gShape = reused.shapeGain;
        const float gOut = reused.outputGain;
        const float gLow = reused.lowGain;
        const float gHigh = reused.highGain;
        const float dr = drive * 0.01f;
        const float k = dr * 7.0f + 1.0f;

        // 14. tone tilt, shaping, saturation and output gain per channel
        float v[2];
        const float a[2] = {a0, a1};
        for (int j = 0; j < 2; ++j)
        {
            toneLow[j] = (a[j] - toneLow[j]) * toneCoef + toneLow[j];
            v[j] = (a[j] - toneLow[j]) * gHigh + gLow * toneLow[j];
            v[j] = v[j] * gShape;
        }
        if (dr > 0.0f)
        {
            // Drums are often mono on a stereo channel: when both channels
            // hold the same bits, one tanhf serves both.
            const float arg0 = k * v[0];
            const float arg1 = k * v[1];
            const float t0 = tanhf(arg0);
            const float t1 = std::memcmp(&arg0, &arg1, sizeof(float)) == 0 ? t0 : tanhf(arg1);
            v[0] = v[0] + (t0 / k - v[0]) * dr;
            v[1] = v[1] + (t1 / k - v[1]) * dr;
        }
        const float y[2] = {sanitise(v[0] * gOut), sanitise(v[1] * gOut)};

        // 15-16. peak protection: instant attack, 80 ms release
        const float pk = maxOf(std::fabs(y[1]), std::fabs(y[0]));
        const float targetGain = pk > kPeakCeiling ? kPeakCeiling / pk : 1.0f;
        if (targetGain < protectGain)
            protectGain = targetGain;
        else
            protectGain = (targetGain - protectGain) * protectReleaseCoef + protectGain;
        if (protectGain != reused.protectGain)
        {
            reused.protectGain = protectGain;
            reused.protectDb = -20.0f * log10f(maxOf(kMeterFloor, protectGain));
        }
        peakReductionDb = maxOf(reused.protectDb, peakReductionDb);

        // 17. blend with the dry input
        const float w = (1.0f - bypass) * (mix * 0.01f);
        const float o0 = (y[0] * protectGain - x0) * w + x0;
        out0[i] = o0;
        outputPeak = maxOf(std::fabs(o0), outputPeak);
        if (stereo)
        {
            const float o1 = (y[1] * protectGain - x1) * w + x1;
            out1[i] = o1;
            outputPeak = maxOf(std::fabs(o1), outputPeak);
        }
    }
}

}  // namespace kestro_bench
