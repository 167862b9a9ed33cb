/*
 * Synthesises repeatable stereo signals and feeds them through an engine in blocks of chosen
 * sizes. The noise restarts from one seed on each drumLoop call, so equal arguments give equal
 * samples. render neither resets the engine nor sets its rate, so callers prepare it first.
 */
#include "TestSignals.hpp"

#include <cmath>

namespace kestro_test {

namespace {

// Small deterministic generator, so the signals never depend on the library.
struct Lcg {
    uint32_t state = 0x12345678u;
    float next()
    {
        state = state * 1664525u + 1013904223u;
        // Dropping the low 8 bits leaves 24, which a float holds exactly: 0 maps to -1 and
        // 16777215 to just under 1.
        return static_cast<float>(state >> 8) / 8388608.0f - 1.0f;  // -1..1
    }
};

}  // namespace

Stereo drumLoop(double sampleRate, double seconds)
{
    const size_t frames = static_cast<size_t>(sampleRate * seconds);
    Stereo out(frames);
    Lcg noise;
    const double beat = 0.25;  // 240 BPM sixteenths of a 60 BPM bar
    for (size_t i = 0; i < frames; ++i)
    {
        const double t = static_cast<double>(i) / sampleRate;
        const int step = static_cast<int>(t / beat);
        const double local = t - step * beat;
        double kick = 0.0, snare = 0.0, hat = 0.0;
        // The phase is the integral of a falling pitch, 50 + 60 * exp(-30t) Hz, so the kick slides
        // from 110 towards 50 Hz.
        if (step % 4 == 0)
            kick = 0.9 * std::sin(2.0 * M_PI * (50.0 * local + 60.0 * (1.0 - std::exp(-local * 30.0)) / 30.0))
                 * std::exp(-local * 9.0);
        // Step 2 starts at 0.5 s, so a half-second loop holds no snare.
        if (step % 4 == 2)
            snare = (0.5 * noise.next() + 0.4 * std::sin(2.0 * M_PI * 190.0 * local)) * std::exp(-local * 22.0);
        const double hatLocal = std::fmod(t, beat / 2.0);
        hat = 0.15 * noise.next() * std::exp(-hatLocal * 80.0);
        out.left[i] = static_cast<float>(kick + snare + hat);
        out.right[i] = static_cast<float>(kick + 0.8 * snare + 1.2 * hat);
    }
    return out;
}

Stereo sine(double sampleRate, double seconds, double frequency, float amplitude)
{
    const size_t frames = static_cast<size_t>(sampleRate * seconds);
    Stereo out(frames);
    for (size_t i = 0; i < frames; ++i)
        out.left[i] = out.right[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * frequency * i / sampleRate));
    return out;
}

Stereo render(DISTRHO::TransientEngine& engine, const Stereo& input,
              const std::vector<uint32_t>& blockSizes, uint32_t channels)
{
    Stereo out(input.frames());
    size_t pos = 0, block = 0;
    while (pos < input.frames())
    {
        // The list needs a non-zero size for pos to advance. With {256} and 24000 frames, 93 full
        // blocks run and the last is cut to 192.
        uint32_t n = blockSizes[block++ % blockSizes.size()];
        if (n > input.frames() - pos)
            n = static_cast<uint32_t>(input.frames() - pos);
        const float* ins[2] = {input.left.data() + pos, input.right.data() + pos};
        float* outs[2] = {out.left.data() + pos, out.right.data() + pos};
        engine.inputPeak = engine.outputPeak = engine.peakReductionDb = engine.dynamicChangeDb = 0.0f;
        engine.process(ins, outs, n, channels);
        pos += n;
    }
    return out;
}

void setTargets(DISTRHO::TransientEngine& engine, const float (&values)[10])
{
    // The smoothed values stay as they are, so the engine glides unless setSampleRate follows.
    for (int k = 0; k < 10; ++k)
        engine.targets[k] = values[k];
}

}  // namespace kestro_test
