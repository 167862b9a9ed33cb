// The engine alone, without a host: each program on the synthesized loop
// against the step-by-step reference evaluation, a steady sine, silence with
// subnormal states, the blocks the module's process call below runs, and the
// four- and eight-frame forms on the real drums.

#include "Fixtures.hpp"
#include "FloatingPointMode.hpp"
#include "ParameterTables.hpp"
#include "ReferenceEngine.hpp"
#include "TransientEngine.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

using namespace DISTRHO;
using namespace kestro_bench;

namespace {

// Programs count from 0 here, so argument 1 is what the comments below call program 2; the index
// is not checked and must have a row in kProgramValues. Targets are filled before setSampleRate,
// and Engine_Form, which changes some of them afterwards, calls it once more.
TransientEngine engineFor(uint32_t program)
{
    TransientEngine engine;
    for (uint32_t k = 0; k < kInputParameterCount; ++k)
        engine.targets[k] = kProgramValues[program][k];
    engine.setSampleRate(kRate);
    return engine;
}

// Both forms get identical blocks, so only the process function differs between them. The right
// channel, l and r must be at least as long as the left input, and block must not be zero, or pos
// would never advance.
template <bool optimised>
void processBlocks(TransientEngine& engine, const kestro_demo::StereoBuffer& in, std::vector<float>& l,
                   std::vector<float>& r, uint32_t block)
{
    for (size_t pos = 0; pos < in.left.size(); pos += block)
    {
        // The last block takes what is left: 600 frames in blocks of 256 run as 256, 256 and 88.
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(block, in.left.size() - pos));
        const float* ins[2] = {in.left.data() + pos, in.right.data() + pos};
        float* outs[2] = {l.data() + pos, r.data() + pos};
        // The meter fields start each block at zero in both forms, so the reset weighs the same on
        // both sides of a comparison.
        engine.inputPeak = engine.outputPeak = engine.peakReductionDb = engine.dynamicChangeDb = 0.0f;
        // A constant in each instantiation, yet a plain if: both calls must compile whichever is
        // chosen.
        if (optimised)
            engine.process(ins, outs, n, 2);
        else
            referenceProcess(engine, ins, outs, n, 2);
    }
}

// Subnormals flushed to zero around each pass, as the processor's run does.
template <bool optimised>
void runSignal(benchmark::State& state, const kestro_demo::StereoBuffer& in, uint32_t program, uint32_t block)
{
    // One engine serves the whole timed loop, so each pass after the first starts from the state
    // the previous one left.
    TransientEngine engine = engineFor(program);
    std::vector<float> l(in.left.size()), r(in.left.size());
    for (auto _ : state)
    {
        const ScopedFlushDenormals flushDenormals;
        processBlocks<optimised>(engine, in, l, r, block);
        benchmark::DoNotOptimize(l.data());
    }
    // Items are stereo frames, not samples: a left and right pair counts once.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.left.size()));
}

void Engine_DrumLoop(benchmark::State& state)
{
    runSignal<true>(state, drumLoop(), static_cast<uint32_t>(state.range(0)), 256);
}
void Reference_DrumLoop(benchmark::State& state)
{
    runSignal<false>(state, drumLoop(), static_cast<uint32_t>(state.range(0)), 256);
}
void Engine_Sine(benchmark::State& state)
{
    runSignal<true>(state, steadySine(), static_cast<uint32_t>(state.range(0)), 256);
}

// A hit, then long silence: the engine's states have decayed into subnormal
// numbers before the measured blocks begin.
template <bool flush>
void silenceAfterHit(benchmark::State& state)
{
    TransientEngine engine = engineFor(1);
    std::vector<float> l(256), r(256);
    const kestro_demo::StereoBuffer& loop = drumLoop();
    std::vector<float> silence(256, 0.0f);
    {
        const float* ins[2] = {loop.left.data(), loop.right.data()};
        float* outs[2] = {l.data(), r.data()};
        // Only the first 256 frames of the loop are played as the hit, so the loop must be at
        // least that long.
        engine.process(ins, outs, 256, 2);
        const float* quiet[2] = {silence.data(), silence.data()};
        // 480000 / 256 gives exactly 1875 blocks, ten seconds at kRate. This runs outside the
        // flushing scope even for the flushed variant, so both variants enter the measured loop
        // after the same preparation.
        for (int i = 0; i < 48000 * 10 / 256; ++i)
            engine.process(quiet, outs, 256, 2);
    }
    const float* quiet[2] = {silence.data(), silence.data()};
    float* outs[2] = {l.data(), r.data()};
    for (auto _ : state)
    {
        // The scope opens once per 16 blocks, 4096 frames, which spreads its own cost over the
        // measured work.
        if (flush)
        {
            const ScopedFlushDenormals flushDenormals;
            for (int b = 0; b < 16; ++b)
                engine.process(quiet, outs, 256, 2);
        }
        else
        {
            for (int b = 0; b < 16; ++b)
                engine.process(quiet, outs, 256, 2);
        }
        benchmark::DoNotOptimize(l.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 16 * 256);
}
void Engine_SilenceAfterHit(benchmark::State& state) { silenceAfterHit<false>(state); }
void Engine_SilenceAfterHitFlushed(benchmark::State& state) { silenceAfterHit<true>(state); }

// The engine alone doing what the module's process call (Module_Block) does:
// program 2 with the mix moving between 100 and 99.5 every block, so both glide.
void Engine_Block(benchmark::State& state)
{
    const uint32_t block = static_cast<uint32_t>(state.range(0));
    TransientEngine engine = engineFor(1);
    const kestro_demo::StereoBuffer& in = drumLoop();
    std::vector<float> l(in.left.size()), r(in.left.size());
    uint64_t blockNumber = 0;
    for (auto _ : state)
    {
        const ScopedFlushDenormals flushDenormals;
        for (size_t pos = 0; pos < in.left.size(); pos += block)
        {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(block, in.left.size() - pos));
            const float* ins[2] = {in.left.data() + pos, in.right.data() + pos};
            float* outs[2] = {l.data() + pos, r.data() + pos};
            // The counter is raised first, so the first block gets 100 and the second 99.5. It
            // runs on across passes, so the alternation holds even when a pass has an odd number
            // of blocks. The target has to change before each process call, which processBlocks
            // has no place for.
            engine.targets[kParamMix] = (++blockNumber & 1) ? 100.0f : 99.5f;
            engine.inputPeak = engine.outputPeak = engine.peakReductionDb = engine.dynamicChangeDb = 0.0f;
            engine.process(ins, outs, n, 2);
        }
        benchmark::DoNotOptimize(l.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.left.size()));
}

// The engine alone on the real drums, block 256, subnormals flushed, in the
// form that takes four frames at a time (the engine before the eight-frame
// form) or eight (AVX2). Range 0: a setting of moduleSettings(); 1: 0 four, 1 eight.
void Engine_Form(benchmark::State& state)
{
    const ModuleSetting& setting = moduleSettings()[static_cast<size_t>(state.range(0))];
    const auto path = state.range(1) == 1 ? engine::detail::EnginePath::Eight : engine::detail::EnginePath::Four;
    const kestro_demo::StereoBuffer& in = realDrums();
    TransientEngine engine = engineFor(setting.program);
    for (const auto& [index, changed] : setting.changes)
        engine.targets[index] = changed;
    // engineFor set the rate with the program's own values; it is set again now that the changes
    // are in.
    engine.setSampleRate(kRate);
    float silence[1] = {0.0f}, out[1];
    const float* probeIn[1] = {silence};
    float* probeOut[1] = {out};
    // A call with zero frames asks whether this path can run before anything is timed; the
    // one-sample buffers only give it valid pointers. Missing drums are tested first, so the probe
    // is not made when there is nothing to play.
    if (in.left.empty() || !engine::detail::processWith(path, engine, probeIn, probeOut, 0, 1))
    {
        state.SkipWithError(in.left.empty() ? "no real drums (hydrogen-drumkits)" : "no AVX2 on this processor");
        return;
    }
    std::vector<float> l(in.left.size()), r(in.left.size());
    for (auto _ : state)
    {
        const ScopedFlushDenormals flushDenormals;
        for (size_t pos = 0; pos < in.left.size(); pos += kPeerBlock)
        {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kPeerBlock, in.left.size() - pos));
            const float* ins[2] = {in.left.data() + pos, in.right.data() + pos};
            float* outs[2] = {l.data() + pos, r.data() + pos};
            engine.inputPeak = engine.outputPeak = engine.peakReductionDb = engine.dynamicChangeDb = 0.0f;
            // The result is ignored because the probe above already returned true for this path.
            engine::detail::processWith(path, engine, ins, outs, n, 2);
        }
        benchmark::DoNotOptimize(l.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.left.size()));
}

}  // namespace

BENCHMARK(Engine_DrumLoop)->DenseRange(0, 5);
BENCHMARK(Reference_DrumLoop)->DenseRange(0, 5);
BENCHMARK(Engine_Sine)->Arg(1);
BENCHMARK(Engine_SilenceAfterHit);
BENCHMARK(Engine_SilenceAfterHitFlushed);
BENCHMARK(Engine_Block)->Arg(32)->Arg(256)->Arg(2048);
// Three settings by two forms, six runs. The first list indexes moduleSettings(), so reordering
// that list changes what is measured here.
BENCHMARK(Engine_Form)->ArgsProduct({{0, 1, 2}, {0, 1}});
