// The built CLAP module's process call, loaded as a host loads it: against
// the engine alone (Engine_Block), at the settings compared with other
// transient shapers, in settled silence, block by block for the worst blocks,
// and as many instances in one process.

#include "Fixtures.hpp"
#include "ModuleHost.hpp"
#include "ParameterTables.hpp"

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using namespace DISTRHO;
using namespace kestro_bench;

namespace {

// One parameter event in and the meter events out in every block: program 2
// with the mix moving between 100 and 99.5, as Engine_Block does.
void Module_Block(benchmark::State& state)
{
    const uint32_t block = static_cast<uint32_t>(state.range(0));
    ModuleHost module;
    if (module.plugin == nullptr)
    {
        state.SkipWithError("the CLAP module did not load");
        return;
    }
    setValues(module.plugin, kProgramValues[1]);
    module.plugin->activate(module.plugin, kRate, 1, block);
    module.plugin->start_processing(module.plugin);

    const kestro_demo::StereoBuffer& in = drumLoop();
    std::vector<float> l(in.left.size()), r(in.left.size());
    Events events;
    uint64_t blockNumber = 0;
    for (auto _ : state)
    {
        processDrumLoop(module.plugin, block, &events.in, &events.out, l, r, [&] {
            events.value.value = (++blockNumber & 1) ? 100.0 : 99.5;  // mix, moving every block
        });
        benchmark::DoNotOptimize(l.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.left.size()));
    state.counters["meter_events_per_block"] =
        static_cast<double>(events.outCount) / static_cast<double>(std::max<uint64_t>(1, blockNumber));
    module.plugin->stop_processing(module.plugin);
    module.plugin->deactivate(module.plugin);
}

// A setting on the drum material (range 1: 0 synthesized, 1 real).
void Module_Setting(benchmark::State& state)
{
    const ModuleSetting& setting = moduleSettings()[static_cast<size_t>(state.range(0))];
    const kestro_demo::StereoBuffer& in = material(state.range(1));
    ModuleHost module;
    if (in.left.empty() || !startSetting(module, setting))
    {
        state.SkipWithError(in.left.empty() ? "no real drums (hydrogen-drumkits)" : "the CLAP module did not load");
        return;
    }
    std::vector<float> l(in.left.size()), r(in.left.size());
    NoEvents none;
    Events sink;
    for (auto _ : state)
    {
        processDrumLoop(module.plugin, kPeerBlock, &none.in, &sink.out, l, r, [] {}, in);
        benchmark::DoNotOptimize(l.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.left.size()));
    stopSetting(module);
}

// Silence after the real drums, once the engine has settled (ten seconds of
// it first), in blocks of 256. Range 1: 0 exact silence; 1 the same with one
// sample of 1e-30 in every block, which no block-skipping can pass over: the
// cost of a silent block doing the per-frame work.
void Module_Silence(benchmark::State& state)
{
    const ModuleSetting& setting = moduleSettings()[static_cast<size_t>(state.range(0))];
    const bool defeated = state.range(1) == 1;
    const kestro_demo::StereoBuffer& drums = realDrums();
    ModuleHost module;
    if (drums.left.empty() || !startSetting(module, setting))
    {
        state.SkipWithError(drums.left.empty() ? "no real drums (hydrogen-drumkits)" : "the CLAP module did not load");
        return;
    }
    kestro_demo::StereoBuffer silence;
    silence.left.assign(static_cast<size_t>(kRate), 0.0f);
    silence.right = silence.left;
    if (defeated)
        for (size_t i = 0; i < silence.left.size(); i += kPeerBlock)
            silence.left[i] = 1e-30f;
    std::vector<float> l(std::max(drums.left.size(), silence.left.size())), r(l.size());
    NoEvents none;
    Events sink;
    processDrumLoop(module.plugin, kPeerBlock, &none.in, &sink.out, l, r, [] {}, drums);
    for (int second = 0; second < 10; ++second)
        processDrumLoop(module.plugin, kPeerBlock, &none.in, &sink.out, l, r, [] {}, silence);
    for (auto _ : state)
    {
        processDrumLoop(module.plugin, kPeerBlock, &none.in, &sink.out, l, r, [] {}, silence);
        benchmark::DoNotOptimize(l.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(silence.left.size()));
    stopSetting(module);
}

// The time of every process call over the real drums, with the attack
// automated every block (a parameter event in each): the 99.9th percentile
// and the longest, in microseconds of the thread's CPU time. (The last block
// of each pass is not timed.) Range 0: the block size.
void Module_WorstBlock(benchmark::State& state)
{
    const uint32_t block = static_cast<uint32_t>(state.range(0));
    const kestro_demo::StereoBuffer& in = realDrums();
    ModuleHost module;
    if (in.left.empty() || module.plugin == nullptr)
    {
        state.SkipWithError(in.left.empty() ? "no real drums (hydrogen-drumkits)" : "the CLAP module did not load");
        return;
    }
    setValues(module.plugin, kProgramValues[1]);
    module.plugin->activate(module.plugin, kRate, 1, block);
    module.plugin->start_processing(module.plugin);
    std::vector<float> l(in.left.size()), r(in.left.size());
    Events events;
    events.value.param_id = kParamAttack;
    std::vector<double> micros;
    micros.reserve(in.left.size() / block * 8 + 8);
    uint64_t blockNumber = 0;
    // the thread's own CPU time: what the plug-in costs, not the moments
    // the scheduler gave the core to another process
    auto now = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) * 1e-3;
    };
    for (auto _ : state)
    {
        double started = now();
        processDrumLoop(
            module.plugin, block, &events.in, &events.out, l, r,
            [&] {
                const double stopped = now();
                if (blockNumber > 0)
                    micros.push_back(stopped - started);
                // attack swept back and forth, a new value every block
                events.value.value = 40.0 * std::sin(0.05 * static_cast<double>(++blockNumber));
                started = now();
            },
            in);
        benchmark::DoNotOptimize(l.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.left.size()));
    if (!micros.empty())
    {
        std::sort(micros.begin(), micros.end());
        state.counters["p999_us"] = micros[std::min(micros.size() - 1, micros.size() * 999 / 1000)];
        state.counters["max_us"] = micros.back();
        state.counters["median_us"] = micros[micros.size() / 2];
    }
    module.plugin->stop_processing(module.plugin);
    module.plugin->deactivate(module.plugin);
}

// N instances in one process, each with its own buffers, taking turns block
// by block as a host's tracks do; time per frame per instance. Range 0: N.
void Module_Instances(benchmark::State& state)
{
    const size_t count = static_cast<size_t>(state.range(0));
    const kestro_demo::StereoBuffer& in = realDrums();
    std::vector<std::unique_ptr<ModuleHost>> modules;
    for (size_t i = 0; i < count; ++i)
    {
        modules.push_back(std::make_unique<ModuleHost>());
        if (in.left.empty() || !startSetting(*modules.back(), moduleSettings()[1]))
        {
            state.SkipWithError(in.left.empty() ? "no real drums (hydrogen-drumkits)" : "the CLAP module did not load");
            return;
        }
    }
    std::vector<std::vector<float>> outs(count * 2, std::vector<float>(kPeerBlock));
    NoEvents none;
    Events sink;
    for (auto _ : state)
    {
        for (size_t pos = 0; pos < in.left.size(); pos += kPeerBlock)
        {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kPeerBlock, in.left.size() - pos));
            for (size_t m = 0; m < count; ++m)
            {
                float* ins[2] = {const_cast<float*>(in.left.data() + pos), const_cast<float*>(in.right.data() + pos)};
                float* o[2] = {outs[2 * m].data(), outs[2 * m + 1].data()};
                processBlock(modules[m]->plugin, ins, o, n, &none.in, &sink.out);
            }
        }
        benchmark::DoNotOptimize(outs.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.left.size() * count));
    for (auto& module : modules)
        stopSetting(*module);
}

}  // namespace

BENCHMARK(Module_Block)->Arg(32)->Arg(256)->Arg(2048);
BENCHMARK(Module_Setting)->ArgsProduct({benchmark::CreateDenseRange(0, 8, 1), {0, 1}});
BENCHMARK(Module_Silence)->ArgsProduct({{0, 1, 2}, {0, 1}});
BENCHMARK(Module_WorstBlock)->Arg(64)->Arg(256)->Iterations(8);
BENCHMARK(Module_Instances)->Arg(1)->Arg(16)->Arg(64);
