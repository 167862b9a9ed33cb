// The processor's block cycle: controls into the engine, meters out.

#include "PluginFactory.hpp"
#include "TestSignals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace DISTRHO;
using kestro_test::makePlugin;

namespace {

struct Meters { float inPeak, outPeak, peakGr, shapeDb; };

Meters runBlock(TarvanePlugin& plugin, std::vector<float> left, std::vector<float> right)
{
    std::vector<float> outL(left.size() + 1, 0.0f), outR(right.size() + 1, 0.0f);
    const float* ins[2] = {left.data(), right.data()};
    float* outs[2] = {outL.data(), outR.data()};
    plugin.run(ins, outs, static_cast<uint32_t>(left.size()));
    return {plugin.getParameterValue(10), plugin.getParameterValue(11),
            plugin.getParameterValue(12), plugin.getParameterValue(13)};
}

}  // namespace

TEST(Meters, ZeroFrameBlockStillResetsAndPublishes)
{
    auto plugin = makePlugin();
    runBlock(*plugin, {0.5f, 3.0f}, {0.1f, 0.2f});
    const Meters m = runBlock(*plugin, {}, {});
    const float floorDb = 20.0f * log10f(3.16228e-5f);
    EXPECT_EQ(m.inPeak, floorDb);
    EXPECT_EQ(m.outPeak, floorDb);
    EXPECT_GT(m.inPeak, -90.0f);
    EXPECT_EQ(m.peakGr, 0.0f);
    EXPECT_EQ(m.shapeDb, 0.0f);
}

TEST(Meters, PeaksInDecibelsClampedAndResetEveryBlock)
{
    auto plugin = makePlugin();
    plugin->activate();

    Meters m = runBlock(*plugin, {0.25f, -1.0f, 0.5f}, {0.0f, 0.5f, -0.75f});
    EXPECT_EQ(m.inPeak, 0.0f);  // a peak of exactly 1.0 is 0 dB

    m = runBlock(*plugin, {10.0f, 0.0f}, {0.0f, -2.0f});
    const float loudReduction = m.peakGr;
    EXPECT_EQ(m.inPeak, 12.0f);              // 20 dB, clamped to the top of the range
    EXPECT_GT(m.peakGr, 20.0f);              // protection pulled 10.0 down to the ceiling
    EXPECT_LE(m.outPeak, 20.0f * log10f(0.9772372f) + 1e-4f);

    m = runBlock(*plugin, std::vector<float>(64, 0.0f), std::vector<float>(64, 0.0f));
    EXPECT_NEAR(m.inPeak, -90.0f, 1e-3f);     // nothing carries over from the loud block
    EXPECT_NEAR(m.outPeak, -90.0f, 1e-3f);
    EXPECT_GT(m.peakGr, 0.0f);               // still recovering from the previous block
    EXPECT_LT(m.peakGr, loudReduction);
}

TEST(Meters, ShapeMeterReportsTheTailCut)
{
    auto plugin = makePlugin();
    plugin->setParameterValue(3, 100.0f);
    plugin->activate();
    // hitTimer starts at 10 s, so the tail is already at its 60 dB floor: the meter caps at 24.
    const Meters m = runBlock(*plugin, std::vector<float>(16, 0.0f), std::vector<float>(16, 0.0f));
    EXPECT_EQ(m.shapeDb, 24.0f);
}

TEST(Processor, EngineStartsAt48kUntilActivated)
{
    auto plugin = makePlugin(96000.0);
    EXPECT_EQ(plugin->getEngine().sampleRate, 48000.0);
    EXPECT_EQ(plugin->getChannelCount(), 2u);
    plugin->activate();
    EXPECT_EQ(plugin->getEngine().sampleRate, 96000.0);
    plugin->sampleRateChanged(22050.0);
    EXPECT_EQ(plugin->getEngine().sampleRate, 22050.0);
    plugin->sampleRateChanged(1.0e6);  // the engine refuses it
    EXPECT_EQ(plugin->getEngine().sampleRate, 48000.0);
}

TEST(Processor, ActivateSnapsTheEngineToCurrentValues)
{
    auto plugin = makePlugin();
    plugin->setParameterValue(6, 40.0f);
    EXPECT_EQ(plugin->getEngine().targets[6], 0.0f);  // nothing reaches the engine before a block
    plugin->activate();
    EXPECT_EQ(plugin->getEngine().targets[6], 40.0f);
    EXPECT_EQ(plugin->getEngine().smoothed[6], 40.0f);
}

TEST(Processor, ChangesReachTheEngineAtTheNextBlockAndGlide)
{
    auto plugin = makePlugin();
    plugin->activate();
    plugin->setParameterValue(7, 0.0f);
    runBlock(*plugin, {0.1f}, {0.1f});
    EXPECT_EQ(plugin->getEngine().targets[7], 0.0f);
    EXPECT_GT(plugin->getEngine().smoothed[7], 99.0f);  // one frame of 15 ms smoothing
    EXPECT_LT(plugin->getEngine().smoothed[7], 100.0f);

    // sampleRateChanged alone does not copy the controls
    plugin->setParameterValue(7, 50.0f);
    plugin->sampleRateChanged(48000.0);
    EXPECT_EQ(plugin->getEngine().smoothed[7], 0.0f);
}

TEST(Processor, IoChangedToOneInputMakesTheEngineMono)
{
    auto plugin = makePlugin();
    plugin->activate();
    plugin->ioChanged(1, 1);
    EXPECT_EQ(plugin->getChannelCount(), 1u);

    std::vector<float> left{0.5f, -0.25f}, right{0.9f, 0.9f};
    std::vector<float> outL(2, 7.0f), outR(2, 7.0f);
    const float* ins[2] = {left.data(), right.data()};
    float* outs[2] = {outL.data(), outR.data()};
    plugin->run(ins, outs, 2);
    EXPECT_EQ(outR[0], 7.0f);
    EXPECT_EQ(outR[1], 7.0f);
    EXPECT_NE(outL[0], 7.0f);
    EXPECT_EQ(plugin->getParameterValue(10), 20.0f * log10f(0.5f));  // channel 1 was never read
}

TEST(Processor, RunMatchesTheEngineDrivenDirectly)
{
    auto plugin = makePlugin(48000.0);
    plugin->loadProgram(1);
    plugin->activate();

    TransientEngine engine;
    for (uint32_t i = 0; i < 10; ++i)
        engine.targets[i] = kProgramValues[1][i];
    engine.setSampleRate(48000.0);

    const kestro_test::Stereo in = kestro_test::drumLoop(48000.0, 0.5);
    const kestro_test::Stereo expected = kestro_test::render(engine, in, {256});

    kestro_test::Stereo out(in.frames());
    for (size_t pos = 0; pos < in.frames(); pos += 256)
    {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(256, in.frames() - pos));
        const float* ins[2] = {in.left.data() + pos, in.right.data() + pos};
        float* outs[2] = {out.left.data() + pos, out.right.data() + pos};
        plugin->run(ins, outs, n);
    }
    EXPECT_EQ(out.left, expected.left);
    EXPECT_EQ(out.right, expected.right);
}
