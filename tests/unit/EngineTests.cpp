// The transient-shaping engine, sample by sample.

#include "ParameterTables.hpp"
#include "TestSignals.hpp"
#include "TransientEngine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace DISTRHO;
using namespace kestro_test;

namespace {

// This is -0.2 dB relative to full scale: 10^(-0.2/20) = 0.97724. The hot-signal test and the
// bound on reported peak reduction are both computed from it.
constexpr float kCeiling = 0.9772372f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Targets go in before the rate because setSampleRate copies every target into its smoothed value.
// The returned engine therefore starts with the requested controls fully in place. In the opposite
// order the first samples would glide away from the defaults, and tests that compare from frame 0
// would be measuring that glide.
TransientEngine engineWith(const float (&controls)[10], double rate = 48000.0)
{
    TransientEngine engine;
    setTargets(engine, controls);
    engine.setSampleRate(rate);
    return engine;
}

// Every combination worth sweeping: defaults, each program, and extremes.
std::vector<std::vector<float>> controlSets()
{
    std::vector<std::vector<float>> sets;
    for (uint32_t p = 0; p < kProgramCount; ++p)
        sets.emplace_back(kProgramValues[p], kProgramValues[p] + 10);
    // The positions are input, attack, body, length, sensitivity, tone, saturation, mix, output
    // and bypass. Tests overwrite single entries by index, such as 7 for mix and 9 for bypass, so
    // the order has to match the parameter table.
    sets.push_back({18, 100, 100, 100, 100, 100, 100, 100, 6, 0});
    sets.push_back({-18, -100, -100, 0, 0, -100, 0, 100, -24, 0});
    // Mix 55 and bypass 0.3 hold both controls between their ends, which the two extreme rows do
    // not do.
    sets.push_back({6, 80, -60, 40, 70, -50, 60, 55, 3, 0.3f});
    return sets;
}

// Only the targets change here. The smoothed values catch up at once through a following
// setSampleRate, or gradually while audio is processed, so callers choose between a snap and a
// glide by what they call next. The vector must hold at least ten values, as its size is not
// checked.
void setControls(TransientEngine& engine, const std::vector<float>& values)
{
    for (int k = 0; k < 10; ++k)
        engine.targets[k] = values[k];
}

// Looks at the state carried between samples as well as the meters, since a finite output does not
// prove that a stored envelope, filter or control value is finite too.
bool stateIsFinite(const TransientEngine& e)
{
    const float values[] = {e.fastEnvelope, e.slowEnvelope, e.toneLow[0], e.toneLow[1], e.hitTimer,
                            e.protectGain, e.inputPeak, e.outputPeak, e.peakReductionDb, e.dynamicChangeDb};
    for (float v : values)
        if (!std::isfinite(v))
            return false;
    for (int k = 0; k < 10; ++k)
        if (!std::isfinite(e.smoothed[k]))
            return false;
    return true;
}

// Gives the value the engine is expected to use for an input sample: 100 becomes 32, while NaN and
// both infinities become 0. The finite test has to come first. Clamping alone would turn +infinity
// into 32, and NaN into 32 as well, because fmin returns its other operand when one is NaN.
float sanitised(float v)
{
    if (!std::isfinite(v))
        return 0.0f;
    return std::fmax(-32.0f, std::fmin(32.0f, v));
}

}  // namespace

TEST(EngineSetup, ConstructionIsTheResetStateAt48k)
{
    TransientEngine engine;
    EXPECT_EQ(engine.sampleRate, 48000.0);
    for (uint32_t k = 0; k < 10; ++k)
    {
        EXPECT_EQ(engine.targets[k], kParameterSpecs[k].defaultValue);
        EXPECT_EQ(engine.smoothed[k], kParameterSpecs[k].defaultValue);
    }
    // The timer counts seconds since the last hit, so 10 lies far beyond the 25 ms hold and a hit
    // can start on the very first sample.
    EXPECT_EQ(engine.hitTimer, 10.0f);
    EXPECT_EQ(engine.protectGain, 1.0f);
    EXPECT_FALSE(engine.hitDetected);
    // This is the step of a one-pole smoother with a 15 ms time constant. At 48 kHz that is 720
    // samples, giving 1 - exp(-1/720), about 0.00139. Exact equality works only while the test
    // evaluates the same double expression and narrows it to float last.
    EXPECT_EQ(engine.smoothingCoef, static_cast<float>(-std::expm1(-1.0 / (48000.0 * 0.015))));
    EXPECT_EQ(engine.toneCoef, static_cast<float>(-std::expm1(-6911.503837898 / 48000.0)));
    // 19.2 samples at 48 kHz is 0.4 ms. The expected value uses 1 - exp rather than expm1, which
    // rounds differently, hence the tolerance.
    EXPECT_NEAR(engine.fastAttackCoef, 1.0 - std::exp(-1.0 / 19.2), 1e-7);
}

// Rates from 8000 to 384000 are accepted with both ends included, and anything else is replaced by
// 48000. The nextafter cases are the closest doubles just outside each end, so they would catch a
// limit that is even slightly too wide.
TEST(EngineSetup, SampleRateValidation)
{
    struct Case { double rate; double stored; };
    const Case cases[] = {
        {8000.0, 8000.0},
        {384000.0, 384000.0},
        {44100.0, 44100.0},
        {std::nextafter(8000.0, 0.0), 48000.0},
        {std::nextafter(384000.0, 1e9), 48000.0},
        {0.0, 48000.0},
        {-44100.0, 48000.0},
        {std::numeric_limits<double>::quiet_NaN(), 48000.0},
        {std::numeric_limits<double>::infinity(), 48000.0},
    };
    for (const Case& c : cases)
    {
        TransientEngine engine;
        // The target and the timer are moved off their reset values first, otherwise the checks
        // below would pass even if setSampleRate left the state alone.
        engine.targets[1] = 55.0f;
        engine.hitTimer = 0.5f;
        engine.setSampleRate(c.rate);
        EXPECT_EQ(engine.sampleRate, c.stored) << "rate " << c.rate;
        // The coefficient must come from the stored rate, not the requested one. For a NaN request
        // it is therefore computed from 48000 * 0.08 = 3840 samples and stays finite.
        EXPECT_EQ(engine.protectReleaseCoef, static_cast<float>(-std::expm1(-1.0 / (c.stored * 0.08))));
        EXPECT_EQ(engine.smoothed[1], 55.0f);  // snapped to the target
        EXPECT_EQ(engine.hitTimer, 10.0f);
    }
}

TEST(EngineSignal, SilenceGivesExactZeros)
{
    // With length 50 the reset timer of 10 s gives a tail cut of (10 - 0.025) * 0.5 * 0.5 * 100,
    // about 249 dB. That is limited to 60 dB and reported as at most 24 dB, which is the value
    // expected at the end of the loop.
    for (float length : {0.0f, 50.0f})
    {
        TransientEngine engine = engineWith({0, 80, 60, length, 50, 100, 100, 100, 6, 0});
        const Stereo out = render(engine, Stereo(4096), {4096});
        for (size_t i = 0; i < out.frames(); ++i)
        {
            ASSERT_EQ(out.left[i], 0.0f);
            ASSERT_EQ(out.right[i], 0.0f);
        }
        EXPECT_EQ(engine.inputPeak, 0.0f);
        EXPECT_EQ(engine.outputPeak, 0.0f);
        EXPECT_EQ(engine.peakReductionDb, 0.0f);
        // With a length the tail cut is active before any hit, and reported.
        EXPECT_EQ(engine.dynamicChangeDb, length > 0.0f ? 24.0f : 0.0f);
    }
}

// The dry signal has to bypass the peak protection too: an input of 100 must come back as 32, far
// above the ceiling. Comparisons are exact, so even a rounding error left by the processed path
// would fail.
TEST(EngineSignal, NoMixOrBypassReturnsTheSanitisedInput)
{
    Stereo in = drumLoop(48000.0, 0.5);
    in.left[100] = kNaN;
    in.right[200] = kInf;
    in.left[300] = 100.0f;
    in.right[301] = -100.0f;
    in.left[400] = -kInf;

    for (const auto& base : controlSets())
    {
        for (int variant = 0; variant < 2; ++variant)
        {
            std::vector<float> controls = base;
            if (variant == 0)
                controls[7] = 0.0f;   // mix 0
            else
                controls[9] = 1.0f;   // bypass on
            TransientEngine engine;
            setControls(engine, controls);
            // Snapping the controls here puts mix 0 or bypass in force at frame 0. Without it the
            // glide would let processed signal through at the start.
            engine.setSampleRate(48000.0);
            const Stereo out = render(engine, in, {512});
            for (size_t i = 0; i < in.frames(); ++i)
            {
                ASSERT_EQ(out.left[i], sanitised(in.left[i])) << "frame " << i;
                ASSERT_EQ(out.right[i], sanitised(in.right[i])) << "frame " << i;
            }
        }
    }
}

TEST(EngineSignal, HotMaterialIsHeldAtTheCeilingOnTheVerySample)
{
    TransientEngine engine;  // neutral settings
    // The first 500 frames are silent, so the protection has no warning of the step that follows.
    Stereo in(2000);
    for (size_t i = 500; i < in.frames(); ++i)
    {
        in.left[i] = 3.0f * std::sin(0.05f * static_cast<float>(i));
        in.right[i] = -0.5f * in.left[i];
    }
    in.left[500] = 6.0f;  // a step straight past the ceiling
    const Stereo out = render(engine, in, {64});
    // The gain must already be right on the step itself: 6.0 has to be scaled by about 0.163 to
    // land on the ceiling. A gain that only began to fall at this frame would let the peak
    // through.
    EXPECT_NEAR(std::fabs(out.left[500]), kCeiling, 2e-6f);
    for (size_t i = 0; i < in.frames(); ++i)
    {
        ASSERT_LE(std::fabs(out.left[i]), kCeiling * (1.0f + 2e-6f)) << "frame " << i;
        ASSERT_LE(std::fabs(out.right[i]), kCeiling * (1.0f + 2e-6f)) << "frame " << i;
    }
}

TEST(EngineSignal, BlockSizeDoesNotChangeASample)
{
    const Stereo in = drumLoop(44100.0, 1.5);
    // The last pattern mixes very short and long blocks with one of zero frames, which must leave
    // the state as it was.
    const std::vector<std::vector<uint32_t>> blockings = {{1}, {7}, {64}, {1, 2, 3, 511, 0, 4096}};
    for (const auto& controls : controlSets())
    {
        TransientEngine reference;
        setControls(reference, controls);
        reference.setSampleRate(44100.0);
        const Stereo expected = render(reference, in, {static_cast<uint32_t>(in.frames())});
        for (const auto& blocks : blockings)
        {
            TransientEngine engine;
            setControls(engine, controls);
            engine.setSampleRate(44100.0);
            const Stereo out = render(engine, in, blocks);
            // Comparing bytes is stricter than comparing floats, since it also tells 0.0 from
            // -0.0. All state that shapes the sound must therefore advance per sample and never
            // per block.
            ASSERT_EQ(0, std::memcmp(out.left.data(), expected.left.data(), in.frames() * sizeof(float)));
            ASSERT_EQ(0, std::memcmp(out.right.data(), expected.right.data(), in.frames() * sizeof(float)));
        }
    }
}

// When input and output share memory, the engine has to finish reading a frame before it writes
// that frame. Going back to the input afterwards, for example to blend in the dry signal, would
// pick up processed samples.
TEST(EngineSignal, InPlaceBuffersGiveTheSameOutput)
{
    const Stereo in = drumLoop(48000.0, 0.3);
    TransientEngine a = engineWith({0, 40, -10, 15, 55, 0, 12, 100, -1, 0});
    const Stereo expected = render(a, in, {128});

    TransientEngine b = engineWith({0, 40, -10, 15, 55, 0, 12, 100, -1, 0});
    Stereo buffer = in;
    float* chans[2] = {buffer.left.data(), buffer.right.data()};
    // The whole signal goes through as one block while the expected result used blocks of 128, so
    // this comparison also relies on block size having no effect.
    b.process(chans, chans, static_cast<uint32_t>(buffer.frames()), 2);
    EXPECT_EQ(buffer.left, expected.left);
    EXPECT_EQ(buffer.right, expected.right);
}

TEST(EngineSignal, MonoReadsAndWritesChannelZeroOnly)
{
    const Stereo in = drumLoop(48000.0, 0.5);
    const float controls[10] = {3, 60, 20, 30, 60, 40, 30, 100, 0, 0};

    // Reference: stereo with channel 0 on both inputs.
    Stereo doubled = in;
    doubled.right = doubled.left;
    TransientEngine stereo = engineWith(controls);
    const Stereo expected = render(stereo, doubled, {256});

    // A channel count of 0 is handled as mono, with the same result as 1.
    for (uint32_t channels : {0u, 1u})
    {
        TransientEngine mono = engineWith(controls);
        Stereo out(in.frames());
        // The marker value reveals any write to the second output, which is a valid buffer here
        // and would otherwise be changed unnoticed. The second input is null, so it must not be
        // read at all.
        std::fill(out.right.begin(), out.right.end(), 42.0f);
        const float* ins[2] = {in.left.data(), nullptr};
        float* outs[2] = {out.left.data(), out.right.data()};
        for (size_t pos = 0; pos < in.frames(); pos += 256)
        {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(256, in.frames() - pos));
            const float* blockIns[2] = {ins[0] + pos, nullptr};
            float* blockOuts[2] = {outs[0] + pos, outs[1] + pos};
            mono.process(blockIns, blockOuts, n, channels);
        }
        EXPECT_EQ(out.left, expected.left);
        for (float v : out.right)
            ASSERT_EQ(v, 42.0f);
        EXPECT_EQ(mono.toneLow[1], stereo.toneLow[1]);  // channel 1 state follows channel 0
    }
}

TEST(EngineSignal, HostileSamplesKeepOutputsAndStateFinite)
{
    // The values 32 and -32 are the clamp limits themselves and must pass as ordinary samples,
    // next to values that are clamped or replaced by 0.
    const float hostile[] = {kNaN, kInf, -kInf, 100.0f, -100.0f, 1e30f, -1e30f, 32.0f, -32.0f};
    for (const auto& controls : controlSets())
    {
        TransientEngine engine;
        setControls(engine, controls);
        engine.setSampleRate(48000.0);
        Stereo in = drumLoop(48000.0, 0.25);
        // Since 37 leaves a remainder of 1 when divided by 9, each step moves on to the next
        // hostile value: frame 0 takes entry 0, frame 37 entry 1, frame 74 entry 2. The right
        // channel uses other positions and an offset of four entries, so the channels do not
        // simply receive the same fault together.
        for (size_t i = 0; i < in.frames(); i += 37)
        {
            in.left[i] = hostile[i % 9];
            in.right[(i * 7) % in.frames()] = hostile[(i + 4) % 9];
        }
        const Stereo out = render(engine, in, {100});
        for (size_t i = 0; i < in.frames(); ++i)
        {
            ASSERT_TRUE(std::isfinite(out.left[i])) << "frame " << i;
            ASSERT_TRUE(std::isfinite(out.right[i])) << "frame " << i;
        }
        EXPECT_TRUE(stateIsFinite(engine));
        EXPECT_LE(engine.inputPeak, 32.0f);
        // Bringing a level of 32 down to the ceiling takes 20 * log10(32 / 0.97724), about 30.3
        // dB, and the meter may not report more than that.
        EXPECT_LE(engine.peakReductionDb, 20.0f * std::log10(32.0f / kCeiling) + 1e-3f);
        EXPECT_LE(engine.dynamicChangeDb, 24.0f);

        // The next, clean block still produces sound.
        const Stereo after = render(engine, drumLoop(48000.0, 0.1), {256});
        EXPECT_TRUE(stateIsFinite(engine));
        EXPECT_GT(engine.outputPeak, 0.0f);
    }
}

// A burst that starts a hit, so the 25 ms rule can be observed on hitTimer.
namespace {

// Alternating the sign on every sample keeps the absolute level constant for the whole burst.
// Samples are overwritten rather than added, so a burst laid over a bed replaces it, and a burst
// running past the end is cut short.
void addBurst(Stereo& s, size_t start, size_t length, float amplitude)
{
    for (size_t i = start; i < start + length && i < s.frames(); ++i)
        s.left[i] = s.right[i] = amplitude * ((i & 1) ? 1.0f : -1.0f);
}

// Keeping both lists separates a hit test that merely rises from a hit that is really started. A
// rise during the hold appears only in risingEdges.
struct HitTrace {
    std::vector<size_t> starts;       // frames where hitTimer restarted
    std::vector<size_t> risingEdges;  // frames where the hit test rose
};

// Feeding one frame per call makes the state readable after every sample. The timer grows on each
// frame unless a hit restarts it, so a drop marks a start. This also works at frame 0, where the
// timer falls from its reset value.
HitTrace traceHits(TransientEngine& engine, const Stereo& in)
{
    HitTrace trace;
    Stereo out(1);
    bool wasDetected = engine.hitDetected;
    for (size_t i = 0; i < in.frames(); ++i)
    {
        const float before = engine.hitTimer;
        const float* ins[2] = {&in.left[i], &in.right[i]};
        float* outs[2] = {&out.left[0], &out.right[0]};
        engine.process(ins, outs, 1, 2);
        if (engine.hitTimer < before)
            trace.starts.push_back(i);
        if (engine.hitDetected && !wasDetected)
            trace.risingEdges.push_back(i);
        wasDetected = engine.hitDetected;
    }
    return trace;
}

}  // namespace

TEST(EngineHits, A25msHoldAfterEachHitStart)
{
    // A steady bed with three 1 ms bursts on it: at 500 ms, 20 ms later (the hit
    // test falls and rises again inside the hold) and 100 ms after the first.
    const double rate = 48000.0;
    Stereo in(static_cast<size_t>(rate * 0.7));
    addBurst(in, 0, in.frames(), 0.1f);
    // The hold lasts 1200 frames at this rate. The second burst comes 960 frames after the first
    // and falls inside it, while the third comes 4800 frames after and falls well outside.
    const size_t first = 24000, second = first + 960, third = first + 4800;
    for (size_t at : {first, second, third})
        addBurst(in, at, 48, 0.8f);

    TransientEngine engine = engineWith({0, 0, 0, 0, 0, 0, 0, 100, 0, 0}, rate);
    const HitTrace trace = traceHits(engine, in);

    // The bed's own onset at frame 0, then the first and third bursts only.
    ASSERT_EQ(trace.starts.size(), 3u);
    EXPECT_EQ(trace.starts[0], 0u);
    EXPECT_GE(trace.starts[1], first);
    EXPECT_LT(trace.starts[1], first + 48);  // within the first millisecond of the onset
    EXPECT_GE(trace.starts[2], third);
    EXPECT_LT(trace.starts[2], third + 48);

    // The second burst did raise the hit test again, inside the hold.
    bool edgeInHold = false;
    // This check gives the count of three starts its meaning: without a fresh rise here, the
    // missing start could be explained by a burst the detector never noticed.
    for (size_t edge : trace.risingEdges)
        if (edge >= second && edge < second + 48)
            edgeInHold = true;
    EXPECT_TRUE(edgeInHold);

    // hitTimer counts seconds since the last start.
    EXPECT_NEAR(engine.hitTimer, (in.frames() - trace.starts[2]) / rate, 1e-5);
}

TEST(EngineHits, NoRestartWhileTheTestKeepsPassing)
{
    // Two bursts 40 ms apart on silence: the hit test is still passing when the
    // second arrives, so only the first starts a hit.
    Stereo in(48000 / 5);
    addBurst(in, 480, 96, 0.8f);
    // The gap of 1920 frames is longer than the 1200-frame hold, so the hold cannot be what
    // prevents a second start. The test must fall before it can rise and start another hit.
    addBurst(in, 480 + 1920, 96, 0.8f);
    TransientEngine engine;
    const HitTrace trace = traceHits(engine, in);
    ASSERT_EQ(trace.risingEdges.size(), 1u);
    ASSERT_EQ(trace.starts.size(), 1u);
    EXPECT_EQ(trace.starts[0], trace.risingEdges[0]);
}

// Tone and saturation are switched on so that real processing takes place, yet the two ends of the
// sensitivity range must match exactly. Sensitivity may act only through attack, body and length.
TEST(EngineHits, SensitivityIsSilentWithoutAttackBodyOrLength)
{
    const Stereo in = drumLoop(48000.0, 0.5);
    TransientEngine low = engineWith({0, 0, 0, 0, 0, 30, 20, 100, 0, 0});
    TransientEngine high = engineWith({0, 0, 0, 0, 100, 30, 20, 100, 0, 0});
    const Stereo a = render(low, in, {512});
    const Stereo b = render(high, in, {512});
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);
}

TEST(EngineShaping, TailCutGrowsBy100L2DbPerSecondUpTo60)
{
    const double rate = 48000.0;
    // The slope is 4, 25 and 100 dB per second for these lengths. Only the last reaches the 60 dB
    // limit within the signal, 0.625 s after the hit.
    for (float lengthPercent : {20.0f, 50.0f, 100.0f})
    {
        TransientEngine engine = engineWith({0, 0, 0, lengthPercent, 50, 0, 0, 100, 0, 0}, rate);
        const float L = lengthPercent * 0.01f;
        // A constant level after silence: one hit at its onset, then no more.
        Stereo in(static_cast<size_t>(rate * 1.5));
        for (size_t i = 240; i < in.frames(); ++i)
            in.left[i] = in.right[i] = 0.05f;

        size_t hitStart = 0;
        float previousTimer = engine.hitTimer;
        Stereo out(1);
        for (size_t i = 0; i < in.frames(); ++i)
        {
            // Cleared before each one-frame block so that the reading below belongs to this frame
            // alone and not to an earlier, larger value.
            engine.dynamicChangeDb = 0.0f;
            const float* ins[2] = {&in.left[i], &in.right[i]};
            float* outs[2] = {&out.left[0], &out.right[0]};
            engine.process(ins, outs, 1, 2);
            if (engine.hitTimer < previousTimer)
                hitStart = i;
            previousTimer = engine.hitTimer;

            // The silent lead-in and the hit frame are skipped, because before the hit the timer
            // is still running on from its reset value.
            if (i <= hitStart || i < 240)
                continue;
            // hitTimer counts the time since the hit start (in single precision)
            const double elapsed = (i - hitStart + 1) / rate;
            ASSERT_NEAR(engine.hitTimer, elapsed, elapsed * 1e-3) << "frame " << i;
            // At length 50 and 0.225 s after the hit this gives 0.2 * 0.25 * 100 = 5 dB. The meter
            // stops at 24 dB while the audio goes on down to 60 dB, so the meter check limits this
            // value again and the gain check uses it as it is.
            const double expectedCut = std::min(std::max(engine.hitTimer - 0.025, 0.0) * L * L * 100.0, 60.0);
            ASSERT_NEAR(engine.dynamicChangeDb, std::min(expectedCut, 24.0), 1e-3) << "frame " << i;
            if (engine.hitTimer <= 0.025f)  // nothing is cut during the hold
                ASSERT_EQ(engine.dynamicChangeDb, 0.0f) << "frame " << i;
            if (elapsed > 0.2)
            {
                // Well after the onset the output is the input cut by the tail.
                const double gain = out.left[0] / 0.05;
                ASSERT_NEAR(20.0 * std::log10(gain), -expectedCut, 0.02) << "frame " << i;
            }
        }
        EXPECT_GE(hitStart, 240u);
        EXPECT_LT(hitStart, 260u);
    }
}

TEST(EngineShaping, AttackBoostsAndCutsTheOnset)
{
    const Stereo in = drumLoop(48000.0, 1.0);
    TransientEngine neutral;
    // Output at -24 dB keeps the boosted peaks clear of the protection, which would otherwise
    // flatten the difference being measured. All three compared engines share this setting, so it
    // cancels out of the ratios.
    TransientEngine boost = engineWith({0, 100, 0, 0, 50, 0, 0, 100, -24, 0});
    TransientEngine cut = engineWith({0, -100, 0, 0, 50, 0, 0, 100, -24, 0});
    TransientEngine quiet = engineWith({0, 0, 0, 0, 50, 0, 0, 100, -24, 0});
    render(neutral, in, {512});
    const Stereo q = render(quiet, in, {in.frames() > 0 ? 512u : 1u});
    const Stereo b = render(boost, in, {512});
    const Stereo c = render(cut, in, {512});
    // The first kick's onset: the boosted path is louder, the cut path softer.
    float peakQ = 0, peakB = 0, peakC = 0;
    // These 480 frames are the first 10 ms. Full attack is worth up to 9 dB, a factor of about
    // 2.8, so the required factor of 1.5 leaves room for the hit weight to rise and fall within
    // the onset.
    for (size_t i = 0; i < 480; ++i)
    {
        peakQ = std::max(peakQ, std::fabs(q.left[i]));
        peakB = std::max(peakB, std::fabs(b.left[i]));
        peakC = std::max(peakC, std::fabs(c.left[i]));
    }
    EXPECT_GT(peakB, peakQ * 1.5f);
    EXPECT_LT(peakC, peakQ / 1.5f);
    EXPECT_LE(boost.dynamicChangeDb, 9.0f + 1e-4f);  // 0.09 dB per percent at full weight
}

TEST(EngineShaping, FullDriveBoundsTheProcessedSignal)
{
    Stereo in = drumLoop(48000.0, 0.5);
    for (size_t i = 0; i < in.frames(); ++i)
    {
        in.left[i] *= 30.0f;
        in.right[i] *= -30.0f;
    }
    TransientEngine engine = engineWith({18, 100, 100, 0, 50, 100, 100, 100, 0, 0});
    const Stereo out = render(engine, in, {256});
    float peak = 0.0f;
    for (size_t i = 0; i < in.frames(); ++i)
        peak = std::max({peak, std::fabs(out.left[i]), std::fabs(out.right[i])});
    // tanh(8y)/8 is at most 0.125; the blend (y - x) + x may round by an ulp of x.
    EXPECT_LE(peak, 0.125f + 4e-6f);
    EXPECT_GT(peak, 0.12f);  // loud material saturates right up to the bound
    // The saturated signal stays far below the ceiling, so the protection must not act, however
    // loud the input was.
    EXPECT_EQ(engine.peakReductionDb, 0.0f);
}

TEST(EngineShaping, NeutralSettingsPassQuietMaterialWithinRounding)
{
    Stereo in = drumLoop(48000.0, 0.5);
    for (size_t i = 0; i < in.frames(); ++i)
    {
        in.left[i] *= 0.5f;  // keep every peak under the ceiling
        in.right[i] *= 0.5f;
    }
    TransientEngine engine;
    const Stereo out = render(engine, in, {512});
    for (size_t i = 0; i < in.frames(); ++i)
    {
        // Mix is 100 by default, so this is the processed path at neutral settings and not the dry
        // copy. Rounding in its gains and blend rules out exact equality.
        ASSERT_NEAR(out.left[i], in.left[i], 1e-6f);
        ASSERT_NEAR(out.right[i], in.right[i], 1e-6f);
    }
}

TEST(EngineShaping, ControlsSetWhilePlayingGlideThenLandOnTheirTarget)
{
    // Each control follows s = (t - s) c + s until a step no longer moves it;
    // from then on it equals its target exactly. A glide to 0 shrinks
    // geometrically and only stalls among the subnormals, after about 1.5 s.
    struct Case {
        uint32_t index;
        float target;
    };
    const Case cases[] = {{kParamBypass, 1.0f}, {kParamMix, 0.0f}, {kParamAttack, 40.0f}, {kParamOutput, -7.3f},
                          {kParamTone, -0.01f}};
    const Stereo in = drumLoop(48000.0, 1.0);
    for (const Case& c : cases)
    {
        TransientEngine engine;
        render(engine, in, {512});  // playing with the defaults
        engine.targets[c.index] = c.target;

        // The glide, sample by sample, as the formula gives it.
        float expected = engine.smoothed[c.index];
        bool landed = false;
        for (size_t i = 0; i < 3 * in.frames() && !landed; ++i)
        {
            // The expression has to keep the same form and order as the engine's, since the
            // comparison below is exact at every frame.
            const float step = (c.target - expected) * engine.smoothingCoef + expected;
            // Near the target the step becomes smaller than half the spacing of floats and the
            // value stops moving. For a target of 40 that happens about 0.0014 short of it, so
            // without the final jump the control would never arrive.
            landed = step == expected;
            expected = landed ? c.target : step;
            const float frame[2] = {in.left[i % in.frames()], in.right[i % in.frames()]};
            float outL, outR;
            const float* ins[2] = {&frame[0], &frame[1]};
            float* outs[2] = {&outL, &outR};
            engine.process(ins, outs, 1, 2);
            ASSERT_EQ(engine.smoothed[c.index], expected) << "control " << c.index << ", frame " << i;
        }
        EXPECT_TRUE(landed) << "control " << c.index << " still moving after three seconds";
        EXPECT_EQ(engine.smoothed[c.index], c.target);
    }

    // Bypass and mix 0 engaged while playing return the sanitised input exactly
    // once the glide is over.
    for (uint32_t index : {kParamBypass, kParamMix})
    {
        TransientEngine engine;
        // Strong settings are used so that any processed signal still leaking through after the
        // glide would show up in the exact comparison.
        setControls(engine, {6, 80, -60, 40, 70, -50, 60, 55, 3, 0});
        render(engine, in, {256});
        engine.targets[index] = index == kParamBypass ? 1.0f : 0.0f;
        // These passes are thrown away. Only the next one is compared, from its first frame, with
        // the state carried over and no reset in between.
        for (int second = 0; second < 3; ++second)  // past the glide, even to 0
            render(engine, in, {256});
        const Stereo out = render(engine, in, {256});
        for (size_t i = 0; i < in.frames(); ++i)
        {
            ASSERT_EQ(out.left[i], sanitised(in.left[i])) << "control " << index << ", frame " << i;
            ASSERT_EQ(out.right[i], sanitised(in.right[i])) << "control " << index << ", frame " << i;
        }
    }
}
