// kestro-render: transient figures of a file, before and after.

#include "Analysis.hpp"

#include <ebur128.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace kestro_render {

namespace {

constexpr double kWindowSeconds = 0.001;
constexpr double kLookBackSeconds = 0.020;
constexpr double kHoldSeconds = 0.050;
constexpr double kAttackSeconds = 0.010;
constexpr double kBodySeconds = 0.100;

size_t framesOf(const Audio& audio, double seconds)
{
    return std::max<size_t>(1, static_cast<size_t>(std::lround(seconds * audio.sampleRate)));
}

// Mean square of both channels over [begin, end).
double meanSquare(const Audio& audio, size_t begin, size_t end)
{
    end = std::min(end, audio.frames());
    if (end <= begin)
        return 0.0;
    double sum = 0.0;
    for (size_t i = begin; i < end; ++i)
        sum += 0.5 * (static_cast<double>(audio.left[i]) * audio.left[i]
                      + static_cast<double>(audio.right[i]) * audio.right[i]);
    return sum / static_cast<double>(end - begin);
}

double levelDb(double meanSquareValue)
{
    return 10.0 * std::log10(std::max(meanSquareValue, 1e-20));  // floor at -200 dB
}

}  // namespace

std::vector<size_t> findOnsets(const Audio& audio)
{
    const size_t window = framesOf(audio, kWindowSeconds);
    const size_t count = audio.frames() / window;
    const size_t lookBack = static_cast<size_t>(std::lround(kLookBackSeconds / kWindowSeconds));
    const size_t hold = static_cast<size_t>(std::lround(kHoldSeconds / kWindowSeconds));
    const size_t needed = framesOf(audio, kAttackSeconds) + framesOf(audio, kBodySeconds);

    std::vector<double> levels(count);
    for (size_t w = 0; w < count; ++w)
        levels[w] = levelDb(meanSquare(audio, w * window, (w + 1) * window));

    std::vector<size_t> onsets;
    size_t next = 0;  // first window that may hold an onset
    for (size_t w = 0; w < count; ++w)
    {
        if (w < next || levels[w] < kOnsetFloorDb)
            continue;
        const double lowest = w == 0 ? levelDb(0.0)
                                     : *std::min_element(levels.begin() + static_cast<long>(w - std::min(w, lookBack)),
                                                         levels.begin() + static_cast<long>(w));
        if (levels[w] - lowest < kOnsetRiseDb)
            continue;
        if (w * window + needed <= audio.frames())
            onsets.push_back(w * window);
        next = w + hold;
    }
    return onsets;
}

double integratedLoudness(const Audio& audio)
{
    std::unique_ptr<ebur128_state, void (*)(ebur128_state*)> state(
        ebur128_init(static_cast<unsigned>(audio.channels), static_cast<unsigned long>(audio.sampleRate), EBUR128_MODE_I),
        [](ebur128_state* s) { ebur128_destroy(&s); });
    if (!state)
        throw std::runtime_error("libebur128 cannot measure this file");
    const size_t chunk = 65536;
    std::vector<float> interleaved(chunk * static_cast<size_t>(audio.channels));
    for (size_t pos = 0; pos < audio.frames(); pos += chunk)
    {
        const size_t n = std::min(chunk, audio.frames() - pos);
        for (size_t i = 0; i < n; ++i)
        {
            interleaved[i * static_cast<size_t>(audio.channels)] = audio.left[pos + i];
            if (audio.channels == 2)
                interleaved[i * 2 + 1] = audio.right[pos + i];
        }
        if (ebur128_add_frames_float(state.get(), interleaved.data(), n) != EBUR128_SUCCESS)
            throw std::runtime_error("libebur128 failed to measure the loudness");
    }
    double loudness = -HUGE_VAL;
    if (ebur128_loudness_global(state.get(), &loudness) != EBUR128_SUCCESS)
        throw std::runtime_error("libebur128 failed to measure the loudness");
    return loudness;
}

Figures measure(const Audio& audio, const std::vector<size_t>& onsets)
{
    Figures figures;
    float peak = 0.0f;
    for (size_t i = 0; i < audio.frames(); ++i)
        peak = std::max({peak, std::fabs(audio.left[i]), std::fabs(audio.right[i])});
    figures.peakDb = peak > 0.0f ? 20.0 * std::log10(static_cast<double>(peak)) : -HUGE_VAL;
    figures.loudnessLufs = integratedLoudness(audio);
    if (std::isfinite(figures.peakDb) && std::isfinite(figures.loudnessLufs))
        figures.peakToLoudnessDb = figures.peakDb - figures.loudnessLufs;

    const size_t attack = framesOf(audio, kAttackSeconds), body = framesOf(audio, kBodySeconds);
    double sum = 0.0;
    for (size_t onset : onsets)
        sum += levelDb(meanSquare(audio, onset, onset + attack))
               - levelDb(meanSquare(audio, onset + attack, onset + attack + body));
    figures.attackToBodyDb = onsets.empty() ? 0.0 : sum / static_cast<double>(onsets.size());
    return figures;
}

Comparison compare(const Audio& input, const Audio& output)
{
    Comparison c;
    c.onsets = findOnsets(input);
    c.before = measure(input, c.onsets);
    c.after = measure(output, c.onsets);
    const size_t attack = framesOf(input, kAttackSeconds), body = framesOf(input, kBodySeconds);
    for (size_t onset : c.onsets)
    {
        c.attackChangeDb += levelDb(meanSquare(output, onset, onset + attack))
                            - levelDb(meanSquare(input, onset, onset + attack));
        c.bodyChangeDb += levelDb(meanSquare(output, onset + attack, onset + attack + body))
                          - levelDb(meanSquare(input, onset + attack, onset + attack + body));
    }
    if (!c.onsets.empty())
    {
        c.attackChangeDb /= static_cast<double>(c.onsets.size());
        c.bodyChangeDb /= static_cast<double>(c.onsets.size());
    }
    return c;
}

}  // namespace kestro_render
