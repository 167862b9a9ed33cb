// The processor's block cycle: controls into the engine, meters out.

#include "FloatingPointMode.hpp"
#include "PluginFactory.hpp"
#include "TestSignals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
    runBlock(*plugin, {0.1f}, {0.1f});  // the first block, which starts at the values in force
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

namespace {

constexpr uint32_t kBlock = 256;

// Frames [from, to) of the input through the processor, in blocks of kBlock.
void runFrames(TarvanePlugin& plugin, const kestro_test::Stereo& in, kestro_test::Stereo& out, size_t from, size_t to)
{
    for (size_t pos = from; pos < to; pos += kBlock)
    {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kBlock, to - pos));
        const float* ins[2] = {in.left.data() + pos, in.right.data() + pos};
        float* outs[2] = {out.left.data() + pos, out.right.data() + pos};
        plugin.run(ins, outs, n);
    }
}

// The same through the engine driven directly, as the processor runs it.
void runFrames(TransientEngine& engine, const kestro_test::Stereo& in, kestro_test::Stereo& out, size_t from,
               size_t to)
{
    const ScopedFlushDenormals flushDenormals;
    for (size_t pos = from; pos < to; pos += kBlock)
    {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kBlock, to - pos));
        const float* ins[2] = {in.left.data() + pos, in.right.data() + pos};
        float* outs[2] = {out.left.data() + pos, out.right.data() + pos};
        engine.inputPeak = engine.outputPeak = engine.peakReductionDb = engine.dynamicChangeDb = 0.0f;
        engine.process(ins, outs, n, 2);
    }
}

void runNoFrames(TarvanePlugin& plugin)
{
    float left = 0.0f, right = 0.0f;
    const float* ins[2] = {&left, &right};
    float* outs[2] = {&left, &right};
    plugin.run(ins, outs, 0);
}

}  // namespace

// The first block with frames after activation, or after a new sample rate,
// starts with the controls at the values in force, however the values got
// there; a change after that block glides. Each case runs the drum loop with
// "02 - Kick definido" set on the way and must give, bit for bit, the engine
// driven directly: from the start at the program's values (setSampleRate
// puts the smoothed controls on the targets), or, for the later change, at
// the defaults for the first block with the program's values then written to
// the targets only.
TEST(Processor, FirstBlockStartsAtTheValuesInForceAndLaterChangesGlide)
{
    constexpr double kRate = 48000.0;
    constexpr uint32_t kKick = 1;  // "02 - Kick definido"
    constexpr uint32_t kOther = 3;
    const kestro_test::Stereo in = kestro_test::drumLoop(kRate, 0.5);
    const size_t frames = in.frames();

    enum class Expect { AtTheValues, GlidingAfterTheFirstBlock };
    struct Case {
        const char* name;
        double createdAt;  // the rate the host gives before activation
        // what the host does before the loop is run; the loop is run from
        // frame `from` on (the frames before it, when any, already ran)
        void (*host)(TarvanePlugin&, const kestro_test::Stereo&, kestro_test::Stereo&);
        size_t from;
        Expect expect;
    };
    const Case cases[] = {
        {"values set, then activated", kRate,
         [](TarvanePlugin& p, const kestro_test::Stereo&, kestro_test::Stereo&) {
             p.loadProgram(kKick);
             p.activate();
         },
         0, Expect::AtTheValues},
        {"activated, then values set before the first block", kRate,
         [](TarvanePlugin& p, const kestro_test::Stereo&, kestro_test::Stereo&) {
             p.activate();
             p.loadProgram(kKick);
         },
         0, Expect::AtTheValues},
        {"blocks of no frames before and after the values are set", kRate,
         [](TarvanePlugin& p, const kestro_test::Stereo&, kestro_test::Stereo&) {
             p.activate();
             runNoFrames(p);
             p.loadProgram(kKick);
             runNoFrames(p);
         },
         0, Expect::AtTheValues},
        {"a new sample rate after other values played", 44100.0,
         [](TarvanePlugin& p, const kestro_test::Stereo& loop, kestro_test::Stereo& scratch) {
             p.loadProgram(kOther);
             p.activate();
             runFrames(p, loop, scratch, 0, loop.frames());
             p.loadProgram(kKick);
             p.sampleRateChanged(kRate);
         },
         0, Expect::AtTheValues},
        {"activated again after other values played", kRate,
         [](TarvanePlugin& p, const kestro_test::Stereo& loop, kestro_test::Stereo& scratch) {
             p.loadProgram(kOther);
             p.activate();
             runFrames(p, loop, scratch, 0, loop.frames());
             p.loadProgram(kKick);
             p.activate();  // (the processor has nothing to do on deactivation)
         },
         0, Expect::AtTheValues},
        {"values set after the first block", kRate,
         [](TarvanePlugin& p, const kestro_test::Stereo& loop, kestro_test::Stereo& out) {
             p.activate();
             runFrames(p, loop, out, 0, kBlock);
             p.loadProgram(kKick);
         },
         kBlock, Expect::GlidingAfterTheFirstBlock},
    };

    // The two ways the engine can take the program.
    kestro_test::Stereo atTheValues(frames), gliding(frames);
    {
        TransientEngine engine;
        kestro_test::setTargets(engine, kProgramValues[kKick]);
        engine.setSampleRate(kRate);
        runFrames(engine, in, atTheValues, 0, frames);
    }
    {
        TransientEngine engine;
        engine.setSampleRate(kRate);
        runFrames(engine, in, gliding, 0, kBlock);
        kestro_test::setTargets(engine, kProgramValues[kKick]);
        runFrames(engine, in, gliding, kBlock, frames);
    }
    // they part in the first block already
    ASSERT_NE(atTheValues.left, gliding.left);
    ASSERT_NE(std::vector<float>(atTheValues.left.begin(), atTheValues.left.begin() + kBlock),
              std::vector<float>(gliding.left.begin(), gliding.left.begin() + kBlock));

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto plugin = makePlugin(c.createdAt);
        kestro_test::Stereo out(frames), scratch(frames);
        c.host(*plugin, in, c.expect == Expect::AtTheValues ? scratch : out);
        runFrames(*plugin, in, out, c.from, frames);
        const kestro_test::Stereo& expected = c.expect == Expect::AtTheValues ? atTheValues : gliding;
        EXPECT_EQ(out.left, expected.left);
        EXPECT_EQ(out.right, expected.right);
    }
}
