/*
 * Synthesises a drum pattern from sines and noise, the same on each call with the same arguments.
 * drumLoopHits lists what sounds when, and synthesizeDrumLoop adds each hit into one buffer, then
 * scales the whole to a fixed peak. Snares and hats draw from one shared noise source, so the
 * order of the hits affects the samples.
 */
#include "DrumLoop.hpp"

#include <cmath>
#include <cstdint>

namespace kestro_demo {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Small deterministic noise source, identical on every platform.
struct Noise {
    // Must not be zero: the xor and shift steps would then return zero for ever.
    uint32_t state = 0x2545F491u;
    double next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Maps the 32-bit state onto -1 up to just below 1.
        return static_cast<double>(state) / 2147483648.0 - 1.0;
    }
};

void addKick(StereoBuffer& out, size_t start, double rate)
{
    double phase = 0.0;
    const size_t length = static_cast<size_t>(0.45 * rate);
    for (size_t i = 0; i < length && start + i < out.left.size(); ++i)
    {
        const double t = static_cast<double>(i) / rate;
        const double frequency = 48.0 + 110.0 * std::exp(-t * 28.0);
        // The pitch falls from 158 Hz towards 48 Hz, so phase is summed step by step; sin(2 pi f
        // t) with a moving f would give the wrong pitch.
        phase += kTwoPi * frequency / rate;
        const double click = std::exp(-t * 900.0) * 0.35;
        const double s = (std::sin(phase) * std::exp(-t * 7.5) + click) * 0.45;
        out.left[start + i] += static_cast<float>(s);
        out.right[start + i] += static_cast<float>(s);
    }
}

void addSnare(StereoBuffer& out, size_t start, double rate, Noise& noise)
{
    const size_t length = static_cast<size_t>(0.3 * rate);
    for (size_t i = 0; i < length && start + i < out.left.size(); ++i)
    {
        const double t = static_cast<double>(i) / rate;
        const double body = std::sin(kTwoPi * 185.0 * t) * std::exp(-t * 30.0) * 0.35;
        // The right channel gets 0.9 of this noise but all of the body, which makes the snare
        // slightly wider than mono.
        const double rattle = noise.next() * std::exp(-t * 16.0) * 0.25;
        out.left[start + i] += static_cast<float>(body + rattle);
        out.right[start + i] += static_cast<float>(body + 0.9 * rattle);
    }
}

void addHat(StereoBuffer& out, size_t start, double rate, Noise& noise, double level)
{
    const size_t length = static_cast<size_t>(0.06 * rate);
    double previous = 0.0;
    for (size_t i = 0; i < length && start + i < out.left.size(); ++i)
    {
        const double t = static_cast<double>(i) / rate;
        const double n = noise.next();
        const double bright = (n - previous) * 0.5;  // first difference: a crude high-pass
        previous = n;
        const double s = bright * std::exp(-t * 70.0) * level;
        out.left[start + i] += static_cast<float>(0.8 * s);
        out.right[start + i] += static_cast<float>(1.2 * s);
    }
}

constexpr double kBeatSeconds = 0.5;  // 120 BPM

}  // namespace

// Hits come grouped by drum within a bar, not sorted by time. The kicks of bar 1 fall on beats 4,
// 6 and 7.5, which is 2.0, 3.0 and 3.75 s.
std::vector<DrumHit> drumLoopHits(int bars)
{
    std::vector<DrumHit> hits;
    const auto at = [](double beats) { return beats * kBeatSeconds; };
    for (int bar = 0; bar < bars; ++bar)
    {
        const double b = bar * 4.0;
        for (double beat : {0.0, 2.0, 3.5})
            hits.push_back({at(b + beat), Drum::Kick});
        for (double beat : {1.0, 3.0})
            hits.push_back({at(b + beat), Drum::Snare});
        for (int eighth = 0; eighth < 8; ++eighth)
            hits.push_back({at(b + eighth * 0.5), eighth % 2 == 0 ? Drum::Hat : Drum::SoftHat});
    }
    return hits;
}

StereoBuffer synthesizeDrumLoop(double sampleRate, int bars)
{
    // The extra half second holds the tails: the last kick starts 0.25 s before the final bar ends
    // and rings for 0.45 s. Two bars at 48 kHz take 192000 + 24000 frames.
    const size_t frames = static_cast<size_t>(sampleRate * kBeatSeconds * 4 * bars + sampleRate * 0.5);
    StereoBuffer out;
    out.left.assign(frames, 0.0f);
    out.right.assign(frames, 0.0f);
    Noise noise;

    for (const DrumHit& hit : drumLoopHits(bars))
    {
        const auto start = static_cast<size_t>(hit.seconds * sampleRate);
        switch (hit.drum)
        {
        case Drum::Kick: addKick(out, start, sampleRate); break;
        case Drum::Snare: addSnare(out, start, sampleRate, noise); break;
        case Drum::Hat: addHat(out, start, sampleRate, noise, 0.5); break;
        case Drum::SoftHat: addHat(out, start, sampleRate, noise, 0.3); break;
        }
    }

    // peaks at -3 dBFS
    float peak = 0.0f;
    for (size_t i = 0; i < frames; ++i)
        peak = std::fmax(peak, std::fmax(std::fabs(out.left[i]), std::fabs(out.right[i])));
    // One gain for both channels keeps the stereo balance; an all-silent buffer, as with zero
    // bars, keeps gain 1 and avoids dividing by zero.
    const float gain = peak > 0.0f ? 0.70794578f / peak : 1.0f;
    for (size_t i = 0; i < frames; ++i)
    {
        out.left[i] *= gain;
        out.right[i] *= gain;
    }
    return out;
}

}  // namespace kestro_demo
