// Deterministic test signals and a small engine driver.

#pragma once

#include "TransientEngine.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestro_test {

struct Stereo {
    std::vector<float> left;
    std::vector<float> right;

    explicit Stereo(size_t frames = 0) : left(frames, 0.0f), right(frames, 0.0f) {}
    size_t frames() const { return left.size(); }
};

// A kick / snare / hat pattern with decaying hits, deterministic noise.
Stereo drumLoop(double sampleRate, double seconds);

// A steady sine on both channels.
Stereo sine(double sampleRate, double seconds, double frequency, float amplitude);

// Runs the engine over the signal in blocks of the given sizes (cycled),
// zeroing the meters before each block as the processor does.
Stereo render(DISTRHO::TransientEngine& engine, const Stereo& input,
              const std::vector<uint32_t>& blockSizes, uint32_t channels = 2);

// Sets every target of parameters 0..9 from a row of ten values.
void setTargets(DISTRHO::TransientEngine& engine, const float (&values)[10]);

}  // namespace kestro_test
