// Hostile audio through both modules: whatever arrives, every output sample is
// finite and never subnormal, the meters stay within their bounds, and the
// next clean block is processed normally.

#include "ClapHost.hpp"
#include "Vst3Host.hpp"

#include "ParameterTables.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace kestro_test;

namespace {

// A table of seven signals drives both tests. For each signal a test makes a new instance, sends
// blocks of changing length, checks each output, and then plays a quiet sine to see that sound
// still passes. The CLAP test does this twice, with default and with hot settings, and reads the
// meters directly; the VST3 test checks the reported output changes instead.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Below the smallest normal float, about 1.18e-38; half of it is still subnormal, not zero.
constexpr float kSubnormal = 1e-40f;

struct Signal {
    const char* name;
    // Both tests count frames from 0 in each block, so a pattern restarts at every block boundary.
    std::function<float(uint32_t frame, int channel)> sample;
};

const std::vector<Signal>& hostileSignals()
{
    // The channel number shifts most patterns, so left and right differ: the infinities have
    // opposite signs, and the square wave, 24 frames per half period, runs 3 frames ahead on the
    // right.
    static const std::vector<Signal> signals = {
        {"NaN", [](uint32_t, int) { return kNaN; }},
        {"infinities", [](uint32_t i, int c) { return (i + c) % 2 ? kInf : -kInf; }},
        {"subnormals", [](uint32_t i, int) { return i % 2 ? kSubnormal : -kSubnormal * 0.5f; }},
        {"1e30", [](uint32_t i, int c) { return (i / 7 + c) % 2 ? 1e30f : -1e30f; }},
        {"DC", [](uint32_t, int) { return 1.0f; }},
        {"full-scale square", [](uint32_t i, int c) { return ((i + 3 * c) / 24) % 2 ? 1.0f : -1.0f; }},
        {"mixed", [](uint32_t i, int c) {
             const float pick[] = {kNaN, 0.5f, kInf, kSubnormal, -1e30f, 0.0f, -kInf, 2.0f};
             // As 5 and 8 share no factor, any eight successive frames visit all eight values.
             // Frame 0 gives NaN left and 0.5 right, frame 1 gives 0.0 and -inf.
             return pick[(i * 5 + c) % 8];
         }},
    };
    return signals;
}

// Settings that push the engine hard.
const std::vector<std::pair<clap_id, double>> kHotSettings = {
    {DISTRHO::kParamInput, 18.0}, {DISTRHO::kParamAttack, 100.0}, {DISTRHO::kParamBody, 100.0},
    {DISTRHO::kParamLength, 40.0}, {DISTRHO::kParamTone, 100.0}, {DISTRHO::kParamDrive, 100.0},
    {DISTRHO::kParamOutput, 6.0}, {DISTRHO::kParamMix, 70.0}};

::testing::AssertionResult clean(const float* samples, uint32_t frames)
{
    // Stops at the first bad sample, which the message names. Zero counts as clean, and a block of
    // no frames succeeds.
    for (uint32_t i = 0; i < frames; ++i)
        if (!std::isfinite(samples[i]) || std::fpclassify(samples[i]) == FP_SUBNORMAL)
            return ::testing::AssertionFailure() << "sample " << i << " is " << samples[i];
    return ::testing::AssertionSuccess();
}

void expectMetersInBounds(const std::function<double(uint32_t)>& meter, const std::string& what)
{
    // A NaN reading fails these comparisons too, so no separate test for finite meters is needed.
    EXPECT_GE(meter(DISTRHO::kParamInPeak), -90.0) << what;
    EXPECT_LE(meter(DISTRHO::kParamInPeak), 12.0) << what;
    EXPECT_GE(meter(DISTRHO::kParamOutPeak), -90.0) << what;
    EXPECT_LE(meter(DISTRHO::kParamOutPeak), 12.0) << what;
    EXPECT_GE(meter(DISTRHO::kParamPeakGr), 0.0) << what;
    // 32 is 30.10 dB and 0.9772372 is -0.20 dB, so the quotient is about 30.30 dB and the limit
    // leaves 0.1 dB of room.
    EXPECT_LE(meter(DISTRHO::kParamPeakGr), 30.4) << what;  // 20 log10(32 / 0.9772372)
    EXPECT_GE(meter(DISTRHO::kParamShapeDb), 0.0) << what;
    EXPECT_LE(meter(DISTRHO::kParamShapeDb), 24.0) << what;
}

}  // namespace

TEST(HostileAudio, ClapModuleStaysFiniteAndRecovers)
{
    ASSERT_TRUE(ClapModule::get().ok()) << ClapModule::get().error();
    for (bool hot : {false, true})
        for (const Signal& signal : hostileSignals())
        {
            const std::string what = std::string(signal.name) + (hot ? ", hot settings" : ", defaults");
            // A new instance for each of the 14 combinations keeps one signal's after-effects out
            // of the next run.
            ClapHost host;
            ClapInstance instance(host);
            ASSERT_TRUE(instance.init());
            if (hot)
                instance.setValues(kHotSettings);
            ASSERT_TRUE(instance.activate(48000.0, 1, 256) && instance.startProcessing());

            ClapAudioBlock block(256);
            ClapEventList none, out;
            // Covers the full length, a single frame, an empty block and a partial one, then full
            // length again. For the empty block only the return code and the meters say anything.
            for (uint32_t frames : {256u, 1u, 0u, 100u, 256u})
            {
                for (uint32_t i = 0; i < frames; ++i)
                    for (int c = 0; c < 2; ++c)
                        block.input(c)[i] = signal.sample(i, c);
                block.setFrames(frames);
                ASSERT_EQ(instance.process(none, block, out), CLAP_PROCESS_CONTINUE) << what;
                EXPECT_TRUE(clean(block.output(0), frames)) << what;
                EXPECT_TRUE(clean(block.output(1), frames)) << what;
                expectMetersInBounds([&](uint32_t id) { return instance.value(id); }, what);
            }

            // nothing poisoned: a quiet sine afterwards comes out as a quiet sine
            block.setFrames(256);
            float peak = 0.0f;
            for (int b = 0; b < 40; ++b)
            {
                for (uint32_t i = 0; i < 256; ++i)
                    block.input(0)[i] = block.input(1)[i] = 0.25f * std::sin(0.05f * static_cast<float>(b * 256 + i));
                ASSERT_EQ(instance.process(none, block, out), CLAP_PROCESS_CONTINUE);
                EXPECT_TRUE(clean(block.output(0), 256)) << what;
                // The first 30 blocks, 7680 frames or 160 ms, are left for the hostile signal to
                // die away. A sine period is about 126 frames, so each measured block holds two. A
                // NaN would not raise the peak, as std::max keeps its first argument; clean()
                // catches that case.
                if (b >= 30)
                    for (uint32_t i = 0; i < 256; ++i)
                        peak = std::max(peak, std::fabs(block.output(0)[i]));
            }
            EXPECT_GT(peak, 0.01f) << what << ": silent after the hostile block";
            // The hot settings are still in force here, so the peak is held under a fixed limit,
            // not compared with the input's 0.25.
            EXPECT_LT(peak, 0.98f) << what;
        }
}

TEST(HostileAudio, Vst3ModuleStaysFiniteAndRecovers)
{
    Vst3Module module(KESTRO_VST3_MODULE);
    ASSERT_TRUE(module.ready()) << module.error();
    for (const Signal& signal : hostileSignals())
    {
        Vst3Instance instance(module);
        ASSERT_TRUE(instance.ready()) << instance.error();
        ASSERT_EQ(instance.prepare(44100.0, 256), static_cast<v3_result>(V3_OK));

        for (int32_t frames : {256, 1, 0, 77})
        {
            std::vector<float> left(static_cast<size_t>(frames)), right(static_cast<size_t>(frames));
            for (int32_t i = 0; i < frames; ++i)
            {
                left[static_cast<size_t>(i)] = signal.sample(static_cast<uint32_t>(i), 0);
                right[static_cast<size_t>(i)] = signal.sample(static_cast<uint32_t>(i), 1);
            }
            // the drive fully up, on the first block
            std::vector<Vst3ParamPoint> changes;
            // Only the first length is 256, so the later blocks arrive without changes. 1.0 is the
            // top of the normalised range, and ids are the parameter index plus 3.
            if (frames == 256)
                changes = {{3 + DISTRHO::kParamDrive, 0, 1.0}, {3 + DISTRHO::kParamInput, 0, 1.0}};
            const Vst3ProcessResult result = instance.process(left, right, changes);
            ASSERT_EQ(result.result, static_cast<v3_result>(V3_OK)) << signal.name;
            EXPECT_TRUE(clean(result.left.data(), static_cast<uint32_t>(result.left.size()))) << signal.name;
            EXPECT_TRUE(clean(result.right.data(), static_cast<uint32_t>(result.right.size()))) << signal.name;
            for (const Vst3ParamPoint& point : result.outputChanges)
                EXPECT_TRUE(point.value >= 0.0 && point.value <= 1.0) << signal.name << " id " << point.id;
        }

        std::vector<float> sine(256);
        for (size_t i = 0; i < sine.size(); ++i)
            sine[i] = 0.25f * std::sin(0.05f * static_cast<float>(i));
        Vst3ProcessResult after;
        // The same 256 frames are sent 20 times, about 116 ms at 44.1 kHz, and each result
        // replaces the last, so the peak is taken from the final block alone.
        for (int b = 0; b < 20; ++b)
            after = instance.process(sine, sine);
        float peak = 0.0f;
        for (float v : after.left)
            peak = std::max(peak, std::fabs(v));
        EXPECT_GT(peak, 0.01f) << signal.name << ": silent after the hostile block";
    }
}
