// The engine evaluates a block in stages, several frames at a time, and
// derives gains once while the values they depend on stay the same. Nothing
// of that may change a sample: compare with the step-by-step evaluation, bit
// for bit, on a drum loop, a sine and automation of every control (subnormal
// flushing is off here, as in the engine itself).
//
// Against the same step-by-step evaluation with the C library's powf, tanhf
// and log10f instead of the engine's correctly rounded functions, only the
// last bits may differ; see RuntimeMathsChangeOnlyTheLastBits.

#include "FloatingPointMode.hpp"
#include "ParameterTables.hpp"
#include "ReferenceEngine.hpp"
#include "TestSignals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

using namespace DISTRHO;
using namespace kestro_test;

namespace {

struct Rendered {
    Stereo out;
    std::vector<float> meters;  // the four accumulators after every block
};

// Renders with either implementation; automate(block) may move the targets.
template <typename Process, typename Automate>
Rendered renderWith(Process process, const Stereo& in, const float (&controls)[10], uint32_t block, Automate automate)
{
    TransientEngine engine;
    setTargets(engine, controls);
    engine.setSampleRate(44100.0);
    Rendered run{Stereo(in.frames()), {}};
    for (size_t pos = 0, b = 0; pos < in.frames(); pos += block, ++b)
    {
        automate(engine, b);
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(block, in.frames() - pos));
        const float* ins[2] = {in.left.data() + pos, in.right.data() + pos};
        float* outs[2] = {run.out.left.data() + pos, run.out.right.data() + pos};
        engine.inputPeak = engine.outputPeak = engine.peakReductionDb = engine.dynamicChangeDb = 0.0f;
        process(engine, ins, outs, n);
        run.meters.insert(run.meters.end(),
                          {engine.inputPeak, engine.outputPeak, engine.peakReductionDb, engine.dynamicChangeDb});
    }
    return run;
}

using engine::detail::EnginePath;

// The engine's forms this processor can run: four frames at a time always,
// eight where it has AVX2.
std::vector<EnginePath> runnablePaths()
{
    std::vector<EnginePath> paths = {EnginePath::Four};
    TransientEngine probe;
    float silence[1] = {0.0f}, out[1];
    const float* ins[1] = {silence};
    float* outs[1] = {out};
    if (engine::detail::processWith(EnginePath::Eight, probe, ins, outs, 1, 1))
        paths.push_back(EnginePath::Eight);
    else
        std::printf("(this processor has no AVX2: the eight-frame form is not tested here)\n");
    return paths;
}

const char* nameOf(EnginePath path) { return path == EnginePath::Eight ? "eight frames" : "four frames"; }

void expectIdentical(const Stereo& in, const float (&controls)[10], const char* what,
                     void (*automate)(TransientEngine&, size_t), uint32_t channels = 2)
{
    for (EnginePath path : runnablePaths())
    {
    SCOPED_TRACE(nameOf(path));
    auto optimised = [channels, path](TransientEngine& e, const float* const* i, float* const* o, uint32_t n) {
        engine::detail::processWith(path, e, i, o, n, channels);
    };
    auto reference = [channels](TransientEngine& e, const float* const* i, float* const* o, uint32_t n) {
        referenceProcess(e, i, o, n, channels);
    };
    // from single frames to blocks longer than most hosts use
    for (uint32_t block : {1u, 7u, 64u, 256u, 4096u})
    {
        const Rendered a = renderWith(optimised, in, controls, block, automate);
        const Rendered b = renderWith(reference, in, controls, block, automate);
        ASSERT_EQ(0, std::memcmp(a.out.left.data(), b.out.left.data(), in.frames() * sizeof(float)))
            << what << ", blocks of " << block;
        ASSERT_EQ(0, std::memcmp(a.out.right.data(), b.out.right.data(), in.frames() * sizeof(float)))
            << what << ", blocks of " << block;
        ASSERT_EQ(0, std::memcmp(a.meters.data(), b.meters.data(), a.meters.size() * sizeof(float)))
            << what << ", blocks of " << block;
    }
    }
}

void noAutomation(TransientEngine&, size_t) {}

// Every control swept through its range, each at its own pace, with jumps.
void sweepEverything(TransientEngine& e, size_t block)
{
    for (uint32_t k = 0; k < kInputParameterCount; ++k)
    {
        const ParameterSpec& row = kParameterSpecs[k];
        const double phase = std::sin(0.013 * static_cast<double>(block) * (k + 1));
        float v = static_cast<float>(row.minimum + (row.maximum - row.minimum) * (0.5 + 0.5 * phase));
        if ((block / 40) % 3 == k % 3)
            v = row.defaultValue;  // stretches where a control rests
        e.targets[k] = v;
    }
}

}  // namespace

TEST(EngineEquivalence, StagedBlocksChangeNoSample)
{
    const Stereo loop = drumLoop(44100.0, 2.0);
    const Stereo tone = sine(44100.0, 1.0, 110.0, 0.9f);
    for (uint32_t p = 0; p < kProgramCount; ++p)
    {
        float controls[10];
        std::memcpy(controls, kProgramValues[p], sizeof(controls));
        expectIdentical(loop, controls, kProgramNames[p], noAutomation);
        expectIdentical(tone, controls, kProgramNames[p], noAutomation);
    }
    const float hot[10] = {12, 80, -40, 30, 70, 60, 90, 100, 6, 0};
    expectIdentical(loop, hot, "hot settings", noAutomation);
    const float neutral[10] = {0, 0, 0, 0, 50, 0, 0, 100, 0, 0};
    expectIdentical(loop, neutral, "automation of every control", sweepEverything);

    // mono, and input no host should send: NaN, infinities, huge, subnormal
    // and negative-zero samples among the hits
    Stereo hostile = loop;
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 1e30f, -40.0f, 1e-40f, -0.0f};
    for (size_t i = 0; i < hostile.frames(); i += 997)
    {
        hostile.left[i] = odd[(i / 997) % 7];
        hostile.right[(i * 7) % hostile.frames()] = odd[(i / 997 + 3) % 7];
    }
    expectIdentical(hostile, hot, "hostile samples", noAutomation);
    expectIdentical(loop, hot, "mono", sweepEverything, 1);
}

// The C library's functions are within an ulp or two of the exact values and
// ours are correctly rounded, so each gain, saturation and logarithm may
// differ by a couple of ulps. Those differences pass through a few products
// per sample and into the recursive states (tone filters, envelopes, the
// protection gain), which are stable one-pole filters and do not grow them.
// What comes out is a relative difference of some 1e-7 of the signal's scale,
// so a sample may differ by at most 2e-6 of the block's largest absolute
// input or output value (about -114 dB), and each meter by 2e-6 of its
// value (1e-5 dB absolute for the dB meters near 0). A changed hit decision,
// which would mean more than last bits, moves samples by far more.
TEST(EngineEquivalence, RuntimeMathsChangeOnlyTheLastBits)
{
    const Stereo loop = drumLoop(44100.0, 2.0);
    auto optimised = [](TransientEngine& e, const float* const* i, float* const* o, uint32_t n) {
        e.process(i, o, n, 2);
    };
    auto runtime = [](TransientEngine& e, const float* const* i, float* const* o, uint32_t n) {
        referenceProcess(e, i, o, n, 2, ReferenceMaths::CRuntime);
    };
    struct Case {
        const char* what;
        float controls[10];
        void (*automate)(TransientEngine&, size_t);
    };
    std::vector<Case> cases;
    for (uint32_t p = 0; p < kProgramCount; ++p)
    {
        Case c{kProgramNames[p], {}, noAutomation};
        std::memcpy(c.controls, kProgramValues[p], sizeof(c.controls));
        cases.push_back(c);
    }
    cases.push_back({"hot settings", {12, 80, -40, 30, 70, 60, 90, 100, 6, 0}, noAutomation});
    cases.push_back({"automation of every control", {0, 0, 0, 0, 50, 0, 0, 100, 0, 0}, sweepEverything});

    double worstRelative = 0.0;
    for (const Case& c : cases)
    {
        const Rendered a = renderWith(optimised, loop, c.controls, 256, c.automate);
        const Rendered b = renderWith(runtime, loop, c.controls, 256, c.automate);
        for (size_t start = 0; start < loop.frames(); start += 256)
        {
            const size_t end = std::min(loop.frames(), start + 256);
            float scale = 1e-30f;
            for (size_t i = start; i < end; ++i)
                scale = std::max({scale, std::fabs(loop.left[i]), std::fabs(loop.right[i]), std::fabs(b.out.left[i]),
                                  std::fabs(b.out.right[i])});
            for (size_t i = start; i < end; ++i)
            {
                const double d = std::max(std::fabs(static_cast<double>(a.out.left[i]) - b.out.left[i]),
                                          std::fabs(static_cast<double>(a.out.right[i]) - b.out.right[i]));
                worstRelative = std::max(worstRelative, d / scale);
                ASSERT_LE(d, 2e-6 * scale) << c.what << ", frame " << i;
            }
        }
        for (size_t m = 0; m < a.meters.size(); ++m)
        {
            const bool dbMeter = m % 4 >= 2;  // peak reduction and shaping, in dB
            const double allowed = 2e-6 * std::fabs(b.meters[m]) + (dbMeter ? 1e-5 : 0.0);
            ASSERT_LE(std::fabs(static_cast<double>(a.meters[m]) - b.meters[m]), allowed)
                << c.what << ", meter " << m % 4 << " of block " << m / 4;
        }
    }
    std::printf("largest difference from the C library's maths: %.3g of the block's scale\n", worstRelative);
    EXPECT_GT(worstRelative, 0.0) << "no sample differs at all: is the C library's maths really in use?";
}

namespace {

// Every bit of the engine's state that carries from one block to the next.
std::vector<float> stateOf(const TransientEngine& e)
{
    std::vector<float> s = {e.fastEnvelope, e.slowEnvelope, e.toneLow[0], e.toneLow[1],
                            e.hitTimer,     e.protectGain,  e.hitDetected ? 1.0f : 0.0f};
    s.insert(s.end(), e.smoothed, e.smoothed + TransientEngine::kControlCount);
    return s;
}

// A new setting a few seconds into the silence, and a bypass switched twice.
void moveDuringSilence(TransientEngine& e, double secondsIntoSilence)
{
    if (secondsIntoSilence >= 5.0 && secondsIntoSilence < 6.0)
    {
        e.targets[kParamAttack] = 55.0f;
        e.targets[kParamLength] = 70.0f;
        e.targets[kParamOutput] = -3.0f;
    }
    e.targets[kParamBypass] = secondsIntoSilence >= 8.0 && secondsIntoSilence < 8.5 ? 1.0f : 0.0f;
}

void stayStill(TransientEngine&, double) {}

struct SilenceCase {
    EnginePath path;
    const char* what;
    float controls[10];
    double silenceSeconds;
    uint32_t block;
    void (*automate)(TransientEngine&, double);
    float timerAfterDrums;  // jump both hit timers there after the drums; < 0: no jump
    uint32_t channels;
};

// Drums, then a long silence, through the engine and the step-by-step
// evaluation side by side, block by block: samples, meters and the whole
// state after every block must hold the same bits.
void expectSameThroughSilence(const SilenceCase& c)
{
    SCOPED_TRACE(std::string(c.what) + ", " + nameOf(c.path));
    const double rate = 48000.0;
    const Stereo drums = drumLoop(rate, 1.0);
    const size_t total = drums.frames() + static_cast<size_t>(c.silenceSeconds * rate);
    TransientEngine a, b;
    for (TransientEngine* e : {&a, &b})
    {
        setTargets(*e, c.controls);
        e->setSampleRate(rate);
    }
    std::vector<float> in0(c.block), in1(c.block), outA0(c.block), outA1(c.block), outB0(c.block), outB1(c.block);
    for (size_t pos = 0; pos < total; pos += c.block)
    {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(c.block, total - pos));
        for (uint32_t i = 0; i < n; ++i)
        {
            in0[i] = pos + i < drums.frames() ? drums.left[pos + i] : 0.0f;
            in1[i] = pos + i < drums.frames() ? drums.right[pos + i] : 0.0f;
        }
        if (pos >= drums.frames())
        {
            const double intoSilence = static_cast<double>(pos - drums.frames()) / rate;
            c.automate(a, intoSilence);
            c.automate(b, intoSilence);
        }
        else if (pos + n >= drums.frames() && c.timerAfterDrums >= 0.0f)
            a.hitTimer = b.hitTimer = c.timerAfterDrums;
        const float* ins[2] = {in0.data(), in1.data()};
        float* outsA[2] = {outA0.data(), outA1.data()};
        float* outsB[2] = {outB0.data(), outB1.data()};
        for (TransientEngine* e : {&a, &b})
            e->inputPeak = e->outputPeak = e->peakReductionDb = e->dynamicChangeDb = 0.0f;
        engine::detail::processWith(c.path, a, ins, outsA, n, c.channels);
        referenceProcess(b, ins, outsB, n, c.channels);
        ASSERT_EQ(0, std::memcmp(outA0.data(), outB0.data(), n * sizeof(float))) << "frame " << pos;
        ASSERT_EQ(0, std::memcmp(outA1.data(), outB1.data(), n * sizeof(float))) << "frame " << pos;
        const float metersA[] = {a.inputPeak, a.outputPeak, a.peakReductionDb, a.dynamicChangeDb};
        const float metersB[] = {b.inputPeak, b.outputPeak, b.peakReductionDb, b.dynamicChangeDb};
        ASSERT_EQ(0, std::memcmp(metersA, metersB, sizeof(metersA))) << "meters of the block at frame " << pos;
        const std::vector<float> stateA = stateOf(a), stateB = stateOf(b);
        ASSERT_EQ(0, std::memcmp(stateA.data(), stateB.data(), stateA.size() * sizeof(float)))
            << "state after the block at frame " << pos << ", hit timer " << a.hitTimer << " and " << b.hitTimer;
    }
    // With the tone at 0 the silence must have brought the engine to rest,
    // where blocks of silence skip the per-frame work (the last block's
    // samples all +0, and nothing but the hit timer moved); otherwise this
    // compared nothing new.
    if (c.controls[kParamTone] == 0.0f)
    {
        std::vector<float> zeros(c.block, 0.0f);
        EXPECT_EQ(0, std::memcmp(outA0.data(), zeros.data(), c.block * sizeof(float))) << "the output never rested";
        std::vector<float> before = stateOf(a);
        const float* ins[2] = {zeros.data(), zeros.data()};
        float* outs[2] = {outA0.data(), outA1.data()};
        engine::detail::processWith(c.path, a, ins, outs, c.block, c.channels);
        std::vector<float> after = stateOf(a);
        before[4] = after[4] = 0.0f;  // the hit timer
        EXPECT_EQ(0, std::memcmp(before.data(), after.data(), before.size() * sizeof(float)))
            << "the engine's state still moves in silence";
    }
}

}  // namespace

// A settled engine passes blocks of silence without running its stages; the
// hit timer keeps counting (it stalls for good at 512 s, where 1/48000 no
// longer moves it), `length` reads it, and the meters must still come out
// as frame-by-frame processing gives them. Subnormals are flushed, as the
// processor does for every block: without flushing the tone filters stop on
// the smallest subnormal and never settle.
TEST(EngineEquivalence, SettledSilenceChangesNoSampleMeterOrState)
{
    ScopedFlushDenormals flush;
    std::vector<SilenceCase> cases;
    const float tail[10] = {0, 40, 0, 30, 55, 0, 30, 100, 0, 0};
    for (EnginePath path : runnablePaths())
    {
        for (uint32_t p = 0; p < kProgramCount; ++p)
            for (uint32_t block : {1u, 64u, 4096u})
            {
                SilenceCase c{path, kProgramNames[p], {}, 12.0, block, moveDuringSilence, -1.0f, 2};
                std::memcpy(c.controls, kProgramValues[p], sizeof(c.controls));
                cases.push_back(c);
            }
        const SilenceCase withTail[] = {
            // more than six minutes of silence, the timer counting all the way
            {path, "attack 40 length 30 drive 30, 6.5 min", {}, 390.0, 4096, stayStill, -1.0f, 2},
            {path, "attack 40 length 30 drive 30, 6.5 min, blocks of 64", {}, 390.0, 64, stayStill, -1.0f, 2},
            // the timer crossing 512 s, where it stops
            {path, "timer stalling at 512 s", {}, 3.0, 64, stayStill, 511.99f, 2},
            {path, "timer stalling, single frames", {}, 4.0, 1, stayStill, 511.99f, 2},
            {path, "mono, controls moving", {}, 12.0, 64, moveDuringSilence, -1.0f, 1},
        };
        for (SilenceCase c : withTail)
        {
            std::memcpy(c.controls, tail, sizeof(tail));
            cases.push_back(c);
        }
    }
    for (const SilenceCase& c : cases)
    {
        expectSameThroughSilence(c);
        if (HasFatalFailure())
            return;
    }
}

// x86 flushes a result that is tiny after rounding (to 24 bits, as if the
// exponent had no bottom); 64-bit ARM (FPCR.FZ) one that is tiny before
// rounding. The two differ only for a product or quotient whose exact value
// lies in [2^-126 (1 - 2^-25), 2^-126): x86 gives 2^-126, ARM zero; among
// products of floats, (1 - k 2^-23) 2^-126 (1 + k 2^-23) for k up to 1448. (A sum of floats that small is exact, so it flushes
// alike.) Nothing keeps the engine's values out of it: envelopes, the tone
// filter and the smoothed controls decay geometrically past 2^-126 after the
// sound stops, and tiny inputs are multiplied by gains near one. Evaluated
// both ways (counting the results in the window), a drum loop with its
// fade-out, a hit decaying through 2^-126 and a signal of the smallest
// normals come out the same to the bit with every program; a gain just below
// one on the smallest normals but one reaches the window on every frame, and
// even there the outputs part only at the bottom of the float range.
TEST(EngineEquivalence, ArmFlushRuleChangesNothingAboveTheSmallestNormals)
{
    const double rate = 44100.0;
    // a hit decaying geometrically from full scale through 2^-126 to zero
    Stereo decay(static_cast<size_t>(rate));
    float level = 0.9f;
    for (size_t i = 0; i < decay.frames(); ++i, level *= 0.995f)
    {
        decay.left[i] = level;
        decay.right[i] = -0.5f * level;
    }
    // every sample just above the smallest normal, signs and sizes varying
    Stereo tiny(static_cast<size_t>(rate));
    uint32_t seed = 12345u;
    for (size_t i = 0; i < tiny.frames(); ++i)
    {
        seed = seed * 1664525u + 1013904223u;
        const float size = 1.2e-38f * (1.0f + static_cast<float>(seed >> 29) * 0.125f);
        tiny.left[i] = (seed & 0x10000u) ? size : -size;
        tiny.right[i] = (seed & 0x20000u) ? -size : size;
    }
    // the smallest normal but one, for a gain just below one (below)
    Stereo smallest(static_cast<size_t>(rate / 10));
    std::fill(smallest.left.begin(), smallest.left.end(), 0x1.000002p-126f);
    std::fill(smallest.right.begin(), smallest.right.end(), -0x1.000002p-126f);
    // the drum loop, then four seconds of silence for everything to decay
    Stereo drums = drumLoop(rate, 4.5);
    drums.left.resize(drums.frames() + 4 * 44100, 0.0f);
    drums.right.resize(drums.left.size(), 0.0f);

    // the factory programs, and everything at its far end (the most gain and
    // shaping, the output at its lowest, so that gains push tiny values down)
    std::vector<std::array<float, 10>> settings;
    for (uint32_t p = 0; p < kProgramCount; ++p)
    {
        std::array<float, 10> values;
        std::copy(std::begin(kProgramValues[p]), std::end(kProgramValues[p]), values.begin());
        settings.push_back(values);
    }
    settings.push_back({18.0f, 100.0f, -100.0f, 100.0f, 100.0f, 100.0f, 100.0f, 100.0f, -24.0f, 0.0f});

    // Input at -1e-6 dB, a gain of 1 - 2^-23: 2^-126 (1 + 2^-23) times it is
    // 2^-126 (1 - 2^-46), in the window, so there the rules must part (the
    // check is live).
    const std::vector<std::array<float, 10>> gainBelowOne = {{-1e-6f, 0, 0, 0, 50, 0, 0, 100, 0, 0}};

    struct Case { const char* name; const Stereo& in; const std::vector<std::array<float, 10>>& settings; bool parts; };
    const Case cases[] = {{"drum loop and its fade-out", drums, settings, false},
                          {"decay through 2^-126", decay, settings, false},
                          {"tiny signal", tiny, settings, false},
                          {"smallest normal but one at -1e-6 dB", smallest, gainBelowOne, true}};
    // On a processor that itself flushes before rounding (ARM hardware; qemu
    // flushes after rounding), both evaluations follow that rule.
    bool hardwareFlushesBeforeRounding;
    {
        volatile float a = 0x1.fffffcp-1f, b = 0x1.000002p-126f;
        const ScopedFlushDenormals flush;
        hardwareFlushesBeforeRounding = a * b == 0.0f;
    }
    if (hardwareFlushesBeforeRounding)
        std::printf("this processor flushes results tiny before rounding: both evaluations follow its rule\n");

    constexpr uint32_t kBlock = 64;
    for (const Case& c : cases)
    {
        size_t differing = 0, meterDiffering = 0;
        uint64_t inWindow = 0;
        float largest = 0.0f;  // the largest value at a differing sample or meter, either rule
        for (const auto& values : c.settings)
        {
            float controls[10];
            std::copy(values.begin(), values.end(), controls);
            auto withRule = [&](ReferenceUnderflow rule) {
                return renderWith(
                    [rule, &inWindow](TransientEngine& e, const float* const* ins, float* const* outs, uint32_t n) {
                        const ScopedFlushDenormals flush;
                        referenceProcess(e, ins, outs, n, 2, ReferenceMaths::Engine, rule, &inWindow);
                    },
                    c.in, controls, kBlock, [](TransientEngine&, size_t) {});
            };
            const Rendered x86 = withRule(ReferenceUnderflow::AfterRounding);
            const Rendered arm = withRule(ReferenceUnderflow::BeforeRounding);
            for (size_t i = 0; i < c.in.frames(); ++i)
                for (const auto& pair : {std::make_pair(x86.out.left[i], arm.out.left[i]),
                                         std::make_pair(x86.out.right[i], arm.out.right[i])})
                    if (std::memcmp(&pair.first, &pair.second, sizeof(float)) != 0)
                    {
                        ++differing;
                        largest = std::max({largest, std::fabs(pair.first), std::fabs(pair.second)});
                    }
            for (size_t i = 0; i < x86.meters.size(); ++i)
                if (std::memcmp(&x86.meters[i], &arm.meters[i], sizeof(float)) != 0)
                {
                    ++meterDiffering;
                    largest = std::max({largest, std::fabs(x86.meters[i]), std::fabs(arm.meters[i])});
                }
        }
        std::printf("%s, %zu settings: %llu products or quotients in the window; %zu output samples differ between "
                    "the two rules (largest value among them %a), %zu meter values\n", c.name, c.settings.size(),
                    static_cast<unsigned long long>(inWindow), differing, static_cast<double>(largest), meterDiffering);
        if (c.parts && !hardwareFlushesBeforeRounding)
            EXPECT_GT(differing, 0u) << c.name << ": the products in the window were not flushed";
        else if (!c.parts)
            EXPECT_EQ(differing + meterDiffering, 0u) << c.name;
        // 2^-124: four times the smallest normal, -745 dBFS
        EXPECT_LE(largest, 0x1p-124f) << c.name << ": the rules part above the bottom of the float range";
    }
}
