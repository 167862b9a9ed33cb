/*
 * Builds a stereo drum loop by mixing recorded hits into a silent buffer on a grid of eighth
 * notes. Each voice's file is read, averaged to mono and resampled once by loadHit, then added
 * wherever its pattern has an x. The first file that cannot be opened ends the work with an empty
 * result.
 */
#include "RealDrums.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kestro_bench {

namespace {

const char* const kKit = "/usr/share/hydrogen/data/drumkits/The Black Pearl 1.0/";

// A hit as mono samples at `rate`.
bool loadHit(const std::string& name, double rate, std::vector<float>& hit, std::string& error)
{
    const std::string path = std::string(kKit) + name;
    // libsndfile expects a zeroed info structure when it opens a file for reading.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
    {
        error = "cannot read " + path + " (Debian package hydrogen-drumkits)";
        return false;
    }
    // Samples arrive interleaved, so frame i of channel c sits at i * channels + c.
    std::vector<float> frames(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    std::vector<float> mono(static_cast<size_t>(info.frames));
    for (size_t i = 0; i < mono.size(); ++i)
    {
        float sum = 0.0f;
        for (int c = 0; c < info.channels; ++c)
            sum += frames[i * static_cast<size_t>(info.channels) + static_cast<size_t>(c)];
        mono[i] = sum / static_cast<float>(info.channels);
    }
    // Source frames per output frame: 44100 / 48000 = 0.91875, so output frame 2 reads at 1.8375,
    // blending 16.25% of sample 1 with 83.75% of sample 2.
    const double step = info.samplerate / rate;
    hit.assign(static_cast<size_t>(static_cast<double>(mono.size()) / step), 0.0f);
    for (size_t i = 0; i < hit.size(); ++i)
    {
        const double at = static_cast<double>(i) * step;
        const size_t j = static_cast<size_t>(at);
        const double frac = at - static_cast<double>(j);
        // Past the last sample the blend runs towards silence instead of reading beyond the end.
        const float next = j + 1 < mono.size() ? mono[j + 1] : 0.0f;
        hit[i] = static_cast<float>(mono[j] * (1.0 - frac) + next * frac);
    }
    return true;
}

}  // namespace

kestro_demo::StereoBuffer realDrumLoop(double rate, std::string& error)
{
    struct Voice {
        const char* file;
        float gain, left, right;  // level and pan
        const char* pattern;      // one step per eighth note over two bars
    };
    const Voice voices[] = {
        {"PearlKick-Hard.wav", 0.9f, 1.0f, 1.0f, "x..x..x.x.x..x.."},
        {"PearlSnare-Hard.wav", 0.8f, 1.0f, 0.75f, "..x...x...x...xx"},
        {"SabianHatClosed-Med.wav", 0.5f, 0.7f, 1.0f, "xxxxxxx.xxxxxxx."},
        {"PearlTom1-Med.wav", 0.7f, 0.9f, 1.0f, ".......x........"},
        {"PearlTomFloor-Hard.wav", 0.8f, 1.0f, 0.9f, "...............x"},
    };
    const double eighth = 0.25;  // seconds at 120 bpm
    const size_t stepFrames = static_cast<size_t>(eighth * rate);
    const size_t bars = 4;
    kestro_demo::StereoBuffer loop;
    // Here a "bar" is one whole 16-step pattern: 4 * 16 steps of 12000 frames at 48 kHz make
    // 768000 frames.
    loop.left.assign(bars * 16 * stepFrames, 0.0f);
    loop.right.assign(loop.left.size(), 0.0f);
    for (const Voice& voice : voices)
    {
        std::vector<float> hit;
        // Returns a fresh empty buffer, so a loop with only some voices never gets out.
        if (!loadHit(voice.file, rate, hit, error))
            return {};
        for (size_t step = 0; step < bars * 16; ++step)
        {
            if (voice.pattern[step % 16] != 'x')
                continue;
            const size_t start = step * stepFrames;
            // Hits near the end are cut, not wrapped: step 63 at 48 kHz has room for 12000 frames.
            const size_t n = std::min(hit.size(), loop.left.size() - start);
            for (size_t i = 0; i < n; ++i)
            {
                loop.left[start + i] += voice.gain * voice.left * hit[i];
                loop.right[start + i] += voice.gain * voice.right * hit[i];
            }
        }
    }
    return loop;
}

}  // namespace kestro_bench
