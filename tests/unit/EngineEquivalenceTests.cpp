// The engine reuses gains and logarithms while the values they depend on stay
// the same. Nothing of that may change a sample: compare with the step-by-step
// evaluation, bit for bit, on a drum loop, a sine and automation of every
// control (subnormal flushing is off here, as in the engine itself).

#include "ParameterTables.hpp"
#include "ReferenceEngine.hpp"
#include "TestSignals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace DISTRHO;
using namespace kestro_test;

namespace {

struct Run {
    Stereo out;
    std::vector<float> meters;  // the four accumulators after every block
};

// Renders with either implementation; automate(block) may move the targets.
template <typename Process, typename Automate>
Run renderWith(Process process, const Stereo& in, const float (&controls)[10], uint32_t block, Automate automate)
{
    TransientEngine engine;
    setTargets(engine, controls);
    engine.setSampleRate(44100.0);
    Run run{Stereo(in.frames()), {}};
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

void expectIdentical(const Stereo& in, const float (&controls)[10], const char* what,
                     void (*automate)(TransientEngine&, size_t))
{
    auto optimised = [](TransientEngine& e, const float* const* i, float* const* o, uint32_t n) {
        e.process(i, o, n, 2);
    };
    auto reference = [](TransientEngine& e, const float* const* i, float* const* o, uint32_t n) {
        referenceProcess(e, i, o, n, 2);
    };
    // from single frames to blocks longer than most hosts use
    for (uint32_t block : {1u, 7u, 64u, 256u, 4096u})
    {
        const Run a = renderWith(optimised, in, controls, block, automate);
        const Run b = renderWith(reference, in, controls, block, automate);
        ASSERT_EQ(0, std::memcmp(a.out.left.data(), b.out.left.data(), in.frames() * sizeof(float)))
            << what << ", blocks of " << block;
        ASSERT_EQ(0, std::memcmp(a.out.right.data(), b.out.right.data(), in.frames() * sizeof(float)))
            << what << ", blocks of " << block;
        ASSERT_EQ(0, std::memcmp(a.meters.data(), b.meters.data(), a.meters.size() * sizeof(float)))
            << what << ", blocks of " << block;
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

TEST(EngineEquivalence, ReusedTermsChangeNoSample)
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
}
