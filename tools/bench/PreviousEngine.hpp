// The engine as it was before it ran in stages: frame by frame, with the C
// library's powf, tanhf and log10f and gains reused while their values held.
// Kept only so that the benchmark can measure the speed-up in one run.

#pragma once

#include <cstdint>
#include <limits>

namespace kestro_bench {

struct PreviousEngine {
    static constexpr uint32_t kControlCount = 10;

    double sampleRate = 48000.0;
    float targets[kControlCount];   // written by the owner before each block
    float smoothed[kControlCount];  // what the signal path reads

    float protectReleaseCoef = 0.0f;  // 80 ms
    float smoothingCoef = 0.0f;       // 15 ms
    float fastAttackCoef = 0.0f;      // 0.4 ms
    float fastReleaseCoef = 0.0f;     // 12 ms
    float slowCoef = 0.0f;            // 35 ms
    float toneCoef = 0.0f;            // one-pole low-pass at 1100 Hz

    float fastEnvelope = 0.0f;
    float slowEnvelope = 0.0f;
    float toneLow[2] = {0.0f, 0.0f};
    float hitTimer = 10.0f;  // seconds since the last hit start
    float protectGain = 1.0f;

    // Meter accumulators, zeroed by the owner before each block.
    float inputPeak = 0.0f;
    float outputPeak = 0.0f;
    float peakReductionDb = 0.0f;
    float dynamicChangeDb = 0.0f;

    bool hitDetected = false;

    // Gains and logarithms kept from earlier frames, reused while the value
    // each depends on is unchanged, so the results are the same bit for bit.
    // A NaN key matches nothing and forces the first computation.
    struct ReusedTerms {
        static constexpr float kNone = std::numeric_limits<float>::quiet_NaN();
        float input = kNone, inputGain = 1.0f;
        float output = kNone, outputGain = 1.0f;
        float tone = kNone, lowGain = 1.0f, highGain = 1.0f;
        float shapeDb = kNone, shapeGain = 1.0f;
        float protectGain = kNone, protectDb = 0.0f;
    } reused;

    PreviousEngine() noexcept;

    // Accepts 8000..384000 Hz (anything else, or a non-finite rate, becomes
    // 48000), recomputes the coefficients, snaps `smoothed` to `targets` and
    // clears the signal state and the meters.
    void setSampleRate(double rate) noexcept;

    // channels < 2 is mono: only inputs[0] is read and only outputs[0] is
    // written. Inputs may alias outputs channel by channel.
    void process(const float* const* inputs, float* const* outputs,
                 uint32_t frames, uint32_t channels) noexcept;
};

}  // namespace kestro_bench
