// kestro-render: transient figures of a file, before and after.

#include "Analysis.hpp"

#include <aubio/aubio.h>
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace kestro_render {

namespace {

size_t framesOf(double seconds, double sampleRate)
{
    return std::max<size_t>(1, static_cast<size_t>(std::lround(seconds * sampleRate)));
}

double levelDb(double meanSquare)
{
    return 10.0 * std::log10(std::max(meanSquare, 1e-20));  // floor at -200 dB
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

std::vector<float> monoMix(const Audio& audio)
{
    std::vector<float> mono(audio.frames());
    for (size_t i = 0; i < mono.size(); ++i)
        mono[i] = 0.5f * (audio.left[i] + audio.right[i]);
    return mono;
}

// Second-order Butterworth high-pass (RBJ's biquad), for the hits that rise
// only above kHighBandHz; kept below 0.3 of the sample rate at low rates.
std::vector<float> highBand(const std::vector<float>& x, double sampleRate)
{
    const double w = 2.0 * M_PI * std::min(kHighBandHz, 0.3 * sampleRate) / sampleRate;
    const double alpha = std::sin(w) / std::sqrt(2.0), c = std::cos(w), a0 = 1.0 + alpha;
    const double b0 = (1.0 + c) / 2.0 / a0, b1 = -(1.0 + c) / a0, b2 = b0;
    const double a1 = -2.0 * c / a0, a2 = (1.0 - alpha) / a0;
    std::vector<float> y(x.size());
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        const double v = b0 * x[i] + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1, x1 = x[i], y2 = y1, y1 = v;
        y[i] = static_cast<float>(v);
    }
    return y;
}

// aubio makes FFTW plans when an onset object is created and destroys them
// with it; FFTW's planner is not safe to call from several threads at once,
// and batches analyse files on several.
std::mutex aubioMutex;

// aubio's proposals, in frames: the time it reports, already taken back by
// its delay (t = frames fed + offset * hop - delay, as aubio_onset_get_last
// gives it), computed here in size_t rather than aubio's 32-bit counters.
std::vector<size_t> aubioOnsets(const std::vector<float>& mono, double sampleRate)
{
    const auto hop = static_cast<uint_t>(std::exp2(std::round(std::log2(sampleRate * 256.0 / 44100.0))));
    std::unique_ptr<aubio_onset_t, void (*)(aubio_onset_t*)> onset(nullptr, del_aubio_onset);
    {
        const std::lock_guard<std::mutex> lock(aubioMutex);
        onset.reset(new_aubio_onset(kOnsetMethod, 4 * hop, hop, static_cast<uint_t>(std::lround(sampleRate))));
    }
    if (!onset)
        throw std::runtime_error("aubio cannot look for onsets at this sample rate");
    aubio_onset_set_threshold(onset.get(), static_cast<smpl_t>(kOnsetThreshold));
    aubio_onset_set_silence(onset.get(), static_cast<smpl_t>(kOnsetSilenceDb));
    aubio_onset_set_minioi_ms(onset.get(), static_cast<smpl_t>(kAubioIntervalSeconds * 1000.0));
    const size_t delay = aubio_onset_get_delay(onset.get());

    std::unique_ptr<fvec_t, void (*)(fvec_t*)> in(new_fvec(hop), del_fvec), out(new_fvec(1), del_fvec);
    std::vector<size_t> found;
    for (size_t pos = 0; pos < mono.size(); pos += hop)
    {
        for (uint_t k = 0; k < hop; ++k)
            in->data[k] = pos + k < mono.size() ? mono[pos + k] : 0.0f;
        aubio_onset_do(onset.get(), in.get(), out.get());
        if (out->data[0] > 0.0f)
        {
            const size_t detected = pos + static_cast<size_t>(std::lround(out->data[0] * static_cast<double>(hop)));
            found.push_back(detected > delay ? std::min(detected - delay, mono.size() - 1) : 0);
        }
    }
    {
        const std::lock_guard<std::mutex> lock(aubioMutex);
        onset.reset();
    }
    return found;
}

// Running sums of squares of a signal over [first, last), frames outside the
// signal counted as silence, for mean squares over any span inside in O(1).
class Energy {
public:
    Energy(const std::vector<float>& x, long first, long last) : first(first), sums(static_cast<size_t>(last - first) + 1, 0.0)
    {
        for (long i = first; i < last; ++i)
        {
            const double v = i >= 0 && i < static_cast<long>(x.size()) ? x[static_cast<size_t>(i)] : 0.0;
            sums[static_cast<size_t>(i - first) + 1] = sums[static_cast<size_t>(i - first)] + v * v;
        }
    }

    double mean(long begin, long end) const
    {
        return (sums[static_cast<size_t>(end - first)] - sums[static_cast<size_t>(begin - first)])
               / static_cast<double>(end - begin);
    }

private:
    long first;
    std::vector<double> sums;
};

// Where the hit near an aubio proposal starts, or nothing if no hit starts there.
std::optional<size_t> hitStart(const std::vector<float>& mono, const std::vector<float>& high, size_t proposal,
                               double sampleRate)
{
    const long frames = static_cast<long>(mono.size());
    const long after = static_cast<long>(framesOf(kRiseAfterSeconds, sampleRate));
    const long before = static_cast<long>(framesOf(kRiseBeforeSeconds, sampleRate));
    const long from = std::max(0L, static_cast<long>(proposal) - static_cast<long>(framesOf(kSearchBeforeSeconds, sampleRate)));
    const long to = std::min(frames - after, static_cast<long>(proposal) + static_cast<long>(framesOf(kSearchAfterSeconds, sampleRate)));
    if (to < from)
        return std::nullopt;  // too close to the end for a rise to show

    const Energy mix(mono, from - before, to + after), band(high, from - before, to + after);
    double loudest = 0.0;
    for (long n = from; n <= to; ++n)
        loudest = std::max(loudest, mix.mean(n, n + after));
    // below the floor the gain panel shows nothing either
    if (levelDb(loudest) < kGainFloorDb)
        return std::nullopt;

    // Levels more than 30 dB below the loudest count as silence: a rise out of
    // the noise between hits, or in a band that holds almost nothing, is not a hit.
    const double floor = loudest * 1e-3;
    std::vector<double> rises(static_cast<size_t>(to - from + 1), -HUGE_VAL);
    for (const Energy* e : {&mix, &band})
        for (long n = from; n <= to; ++n)
        {
            double& rise = rises[static_cast<size_t>(n - from)];
            rise = std::max(rise, levelDb(e->mean(n, n + after) + floor) - levelDb(e->mean(n - before, n) + floor));
        }
    const auto largest = [&](long a, long b) {  // the first frame of [a, b] with the largest rise
        return a + (std::max_element(rises.begin() + (a - from), rises.begin() + (b - from) + 1) - (rises.begin() + (a - from)));
    };
    long best = largest(from, to);
    const double bestRise = rises[static_cast<size_t>(best - from)];
    if (bestRise < kRiseDb)
        return std::nullopt;

    // Some hits rise in two steps a few milliseconds apart (a kick's beater,
    // then its shell), the second the larger: the hit starts at the first.
    // That is the first frame up to kEarlierStep before where the rise comes
    // within kEarlierStepDb of the largest, or rather the largest rise in the
    // kRiseAfter from there, as the rise grows while its window reaches into
    // the step.
    const double wanted = std::max(kRiseDb, bestRise - kEarlierStepDb);
    for (long n = std::max(from, best - static_cast<long>(framesOf(kEarlierStepSeconds, sampleRate))); n < best; ++n)
        if (rises[static_cast<size_t>(n - from)] >= wanted)
        {
            best = largest(n, std::min(best, n + after));
            break;
        }

    // What a hit adds lasts: over its first kHeld the level still stands
    // kHeldRiseDb above what came before. The crests of a ring whose partials
    // beat are briefer.
    const long held = static_cast<long>(framesOf(kHeldSeconds, sampleRate));
    const Energy heldMix(mono, best - before, best + held), heldBand(high, best - before, best + held);
    double heldRise = -HUGE_VAL;
    for (const Energy* e : {&heldMix, &heldBand})
        heldRise = std::max(heldRise, levelDb(e->mean(best, best + held) + floor) - levelDb(e->mean(best - before, best) + floor));
    if (heldRise < kHeldRiseDb)
        return std::nullopt;

    // Within kRiseBefore of the file's start, what came before is not in the
    // file: a sound that is already there when the file starts (a tone, a
    // fade-in) only seems to rise out of nothing. There it is a hit only if it
    // also falls like one: its attack louder than what follows 0.1-0.3 s later
    // (later than the body window, as a tom rings on at nearly its attack's
    // level for a while). After the end of the file counts as silence, so a
    // one-shot shorter than that falls.
    if (best < before)
    {
        const auto window = [&](double startSeconds, double endSeconds) {
            const size_t a = framesOf(startSeconds, sampleRate), b = framesOf(endSeconds, sampleRate);
            double sum = 0.0;
            for (size_t i = static_cast<size_t>(best) + a; i < std::min(mono.size(), static_cast<size_t>(best) + b); ++i)
                sum += static_cast<double>(mono[i]) * mono[i];
            return sum / static_cast<double>(b - a);
        };
        if (levelDb(window(0.0, kAttackSeconds)) - levelDb(window(kStartFallFromSeconds, kStartFallToSeconds)) < kStartFallDb)
            return std::nullopt;
    }
    return static_cast<size_t>(best);
}

// Mean square of both channels over [begin, end) of each frame, as running
// sums (one more than the frames).
std::vector<double> energySums(const Audio& audio, size_t begin, size_t end)
{
    std::vector<double> sums(end - begin + 1, 0.0);
    for (size_t i = begin; i < end; ++i)
        sums[i - begin + 1] = sums[i - begin] + 0.5 * (static_cast<double>(audio.left[i]) * audio.left[i]
                                                       + static_cast<double>(audio.right[i]) * audio.right[i]);
    return sums;
}

// What the gain panel shows over [begin, end): the output's level minus the
// input's in 5 ms windows, one every millisecond, left out where the input is
// below the panel's floor; their mean in dB. Empty if no window counts.
std::optional<double> windowGainDb(const Audio& input, const Audio& output, size_t begin, size_t end)
{
    const size_t window = framesOf(kGainWindowSeconds, input.sampleRate), step = framesOf(0.001, input.sampleRate);
    if (end < begin + window)
        return std::nullopt;
    const std::vector<double> in = energySums(input, begin, end), out = energySums(output, begin, end);
    double sum = 0.0;
    int count = 0;
    for (size_t at = 0; at + window <= end - begin; at += step)
    {
        const double i = (in[at + window] - in[at]) / static_cast<double>(window);
        if (levelDb(i) < kGainFloorDb)
            continue;
        sum += levelDb((out[at + window] - out[at]) / static_cast<double>(window)) - levelDb(i);
        ++count;
    }
    if (count == 0)
        return std::nullopt;
    return sum / count;
}

std::optional<double> mean(const std::vector<double>& values)
{
    if (values.empty())
        return std::nullopt;
    double sum = 0.0;
    for (double v : values)
        sum += v;
    return sum / static_cast<double>(values.size());
}

}  // namespace

std::vector<size_t> findOnsets(const Audio& audio)
{
    if (audio.frames() == 0)
        return {};
    const std::vector<float> mono = monoMix(audio);
    const std::vector<float> high = highBand(mono, audio.sampleRate);
    std::vector<size_t> starts;
    for (size_t proposal : aubioOnsets(mono, audio.sampleRate))
        if (const std::optional<size_t> start = hitStart(mono, high, proposal, audio.sampleRate))
            starts.push_back(*start);
    std::sort(starts.begin(), starts.end());

    const size_t interval = framesOf(kHitIntervalSeconds, audio.sampleRate);
    std::vector<size_t> onsets;
    for (size_t start : starts)
        if (onsets.empty() || start >= onsets.back() + interval)
            onsets.push_back(start);
    return onsets;
}

std::vector<HitWindows> hitWindows(const std::vector<size_t>& onsets, size_t frames, double sampleRate)
{
    const size_t attack = framesOf(kAttackSeconds, sampleRate);
    const size_t bodyStart = framesOf(kBodyStartSeconds, sampleRate), bodyEnd = framesOf(kBodyEndSeconds, sampleRate);
    const size_t tile = framesOf(kGainWindowSeconds, sampleRate);
    std::vector<HitWindows> windows;
    for (size_t i = 0; i < onsets.size(); ++i)
    {
        const size_t onset = onsets[i];
        const size_t next = std::min(frames, i + 1 < onsets.size() ? onsets[i + 1] : frames);
        HitWindows w{};
        w.attackBegin = w.attackEnd = onset;
        if (onset + attack <= next)
            w.attackEnd = onset + attack;
        w.bodyBegin = w.bodyEnd = std::min(onset + bodyStart, next);
        w.bodyEnd = std::max(w.bodyBegin, std::min(onset + bodyEnd, next));
        if (w.bodyEnd - w.bodyBegin < tile)
            w.bodyEnd = w.bodyBegin;  // less than one gain window of body
        windows.push_back(w);
    }
    return windows;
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
    if (peak > 0.0f)
        figures.peakDb = 20.0 * std::log10(static_cast<double>(peak));
    const double loudness = integratedLoudness(audio);
    if (std::isfinite(loudness))
        figures.loudnessLufs = loudness;
    if (figures.peakDb && figures.loudnessLufs)
        figures.peakToLoudnessDb = *figures.peakDb - *figures.loudnessLufs;

    std::vector<double> differences;
    for (const HitWindows& w : hitWindows(onsets, audio.frames(), audio.sampleRate))
        if (w.attackEnd > w.attackBegin && w.bodyEnd > w.bodyBegin)
            differences.push_back(levelDb(meanSquare(audio, w.attackBegin, w.attackEnd))
                                  - levelDb(meanSquare(audio, w.bodyBegin, w.bodyEnd)));
    figures.attackToBodyDb = mean(differences);
    return figures;
}

Comparison compare(const Audio& input, const Audio& output)
{
    Comparison c;
    c.onsets = findOnsets(input);
    c.before = measure(input, c.onsets);
    c.after = measure(output, c.onsets);

    std::vector<double> attacks, bodies;
    for (const HitWindows& w : hitWindows(c.onsets, std::min(input.frames(), output.frames()), input.sampleRate))
    {
        if (const std::optional<double> gain = windowGainDb(input, output, w.attackBegin, w.attackEnd))
            attacks.push_back(*gain);
        if (const std::optional<double> gain = windowGainDb(input, output, w.bodyBegin, w.bodyEnd))
            bodies.push_back(*gain);
    }
    c.attackChangeDb = mean(attacks);
    c.bodyChangeDb = mean(bodies);

    const double seconds = static_cast<double>(input.frames()) / input.sampleRate;
    if (seconds < kShortestSeconds)
        c.attackChangeDb = c.bodyChangeDb = c.before.attackToBodyDb = c.after.attackToBodyDb = std::nullopt;
    if (!c.before.peakDb)
        c.withoutFigures = "the input is silent";
    else if (seconds < kShortestSeconds)
        c.withoutFigures = "the input lasts " + std::to_string(static_cast<int>(std::lround(seconds * 1000.0)))
                           + " ms, too short for an attack and a body ("
                           + std::to_string(static_cast<int>(std::lround(kShortestSeconds * 1000.0))) + " ms)";
    else if (c.onsets.empty())
        c.withoutFigures = "nothing in the input starts like a hit (a steady or slowly changing sound has no onsets)";
    else if (!c.attackChangeDb && !c.bodyChangeDb)
        c.withoutFigures = "the onsets are too close to the end to measure";
    return c;
}

}  // namespace kestro_render
