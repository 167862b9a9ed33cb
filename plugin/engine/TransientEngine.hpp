// Tarvane Kestro: the per-sample transient-shaping engine.
//
// A plain structure with public fields, owned by value by the processor. It
// knows nothing about the plug-in framework: the owner writes `targets` and
// zeroes the four meter accumulators before every block, calls `process`, and
// reads the accumulators afterwards.
//
// All signal arithmetic is single precision and follows a fixed evaluation
// order; this file must not be built with -ffast-math or FMA contraction.

#pragma once

#include <cstdint>

namespace DISTRHO {

struct TransientEngine {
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

    TransientEngine() noexcept;

    // Accepts 8000..384000 Hz (anything else, or a non-finite rate, becomes
    // 48000), recomputes the coefficients, snaps `smoothed` to `targets` and
    // clears the signal state and the meters.
    void setSampleRate(double rate) noexcept;

    // channels < 2 is mono: only inputs[0] is read and only outputs[0] is
    // written. Inputs may alias outputs channel by channel.
    void process(const float* const* inputs, float* const* outputs,
                 uint32_t frames, uint32_t channels) noexcept;
};

namespace engine {
namespace detail {

// The engine's forms, for the tests: the frame-independent stages four frames
// at a time, or eight (processors with AVX2); Best is the one `process` uses.
enum class EnginePath { Four, Eight, Best };

// Processes with the given form; false (and nothing processed) when this
// processor cannot run it.
bool processWith(EnginePath path, TransientEngine& engine, const float* const* inputs, float* const* outputs,
                 uint32_t frames, uint32_t channels) noexcept;

}  // namespace detail
}  // namespace engine

}  // namespace DISTRHO
