// Benchmarks of the engine and of the built CLAP module, with the ratios that
// matter printed at the end. The machine may be shared and noisy, so the
// figures to read are the ratios of runs measured side by side, not the
// absolute times.

#include "DrumLoop.hpp"
#include "PreviousEngine.hpp"
#include "RealDrums.hpp"
#include "FloatingPointMode.hpp"
#include "ParameterTables.hpp"
#include "ReferenceEngine.hpp"
#include "TransientEngine.hpp"

#include "clap/entry.h"
#include "clap/events.h"
#include "clap/ext/params.h"
#include "clap/plugin-factory.h"

#ifdef KESTRO_BENCH_PEERS
# include "Lv2Peer.hpp"
#endif

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace DISTRHO;

namespace {

constexpr double kRate = 48000.0;

const kestro_demo::StereoBuffer& drumLoop()
{
    static const kestro_demo::StereoBuffer loop = kestro_demo::synthesizeDrumLoop(kRate, 2);
    return loop;
}

// Real recorded drums (hydrogen-drumkits), empty when the kit is missing.
const kestro_demo::StereoBuffer& realDrums()
{
    static std::string error;
    static const kestro_demo::StereoBuffer loop = kestro_bench::realDrumLoop(kRate, error);
    if (loop.left.empty())
        std::fprintf(stderr, "real drums: %s\n", error.c_str());
    return loop;
}

// The material of a benchmark argument: 0 the synthesized loop, 1 real drums.
const kestro_demo::StereoBuffer& material(int64_t which)
{
    return which == 1 ? realDrums() : drumLoop();
}
const char* const kMaterialNames[] = {"synthesized loop", "real drums"};

const kestro_demo::StereoBuffer& steadySine()
{
    static const kestro_demo::StereoBuffer sine = [] {
        kestro_demo::StereoBuffer s;
        const size_t frames = static_cast<size_t>(kRate * 2);
        s.left.resize(frames);
        for (size_t i = 0; i < frames; ++i)
            s.left[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 110.0 * i / kRate));
        s.right = s.left;
        return s;
    }();
    return sine;
}

TransientEngine engineFor(uint32_t program)
{
    TransientEngine engine;
    for (uint32_t k = 0; k < kInputParameterCount; ++k)
        engine.targets[k] = kProgramValues[program][k];
    engine.setSampleRate(kRate);
    return engine;
}

template <bool optimised>
void processBlocks(TransientEngine& engine, const kestro_demo::StereoBuffer& in, std::vector<float>& l,
                   std::vector<float>& r, uint32_t block)
{
    for (size_t pos = 0; pos < in.left.size(); pos += block)
    {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(block, in.left.size() - pos));
        const float* ins[2] = {in.left.data() + pos, in.right.data() + pos};
        float* outs[2] = {l.data() + pos, r.data() + pos};
        engine.inputPeak = engine.outputPeak = engine.peakReductionDb = engine.dynamicChangeDb = 0.0f;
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
    TransientEngine engine = engineFor(program);
    std::vector<float> l(in.left.size()), r(in.left.size());
    for (auto _ : state)
    {
        const ScopedFlushDenormals flushDenormals;
        processBlocks<optimised>(engine, in, l, r, block);
        benchmark::DoNotOptimize(l.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.left.size()));
}

void Engine_DrumLoop(benchmark::State& state)
{
    runSignal<true>(state, drumLoop(), static_cast<uint32_t>(state.range(0)), 256);
}
// The engine before it ran in stages, as in run (subnormals flushed).
void Previous_DrumLoop(benchmark::State& state)
{
    const uint32_t program = static_cast<uint32_t>(state.range(0));
    kestro_bench::PreviousEngine engine;
    for (uint32_t k = 0; k < kInputParameterCount; ++k)
        engine.targets[k] = kProgramValues[program][k];
    engine.setSampleRate(kRate);
    const kestro_demo::StereoBuffer& in = drumLoop();
    std::vector<float> l(in.left.size()), r(in.left.size());
    for (auto _ : state)
    {
        const ScopedFlushDenormals flushDenormals;
        for (size_t pos = 0; pos < in.left.size(); pos += 256)
        {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(256, in.left.size() - pos));
            const float* ins[2] = {in.left.data() + pos, in.right.data() + pos};
            float* outs[2] = {l.data() + pos, r.data() + pos};
            engine.inputPeak = engine.outputPeak = engine.peakReductionDb = engine.dynamicChangeDb = 0.0f;
            engine.process(ins, outs, n, 2);
        }
        benchmark::DoNotOptimize(l.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.left.size()));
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
        engine.process(ins, outs, 256, 2);
        const float* quiet[2] = {silence.data(), silence.data()};
        for (int i = 0; i < 48000 * 10 / 256; ++i)
            engine.process(quiet, outs, 256, 2);
    }
    const float* quiet[2] = {silence.data(), silence.data()};
    float* outs[2] = {l.data(), r.data()};
    for (auto _ : state)
    {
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

// The engine alone doing what the module's process call below does: program
// 2 with the mix moving between 100 and 99.5 every block, so both glide.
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
            engine.targets[kParamMix] = (++blockNumber & 1) ? 100.0f : 99.5f;
            engine.inputPeak = engine.outputPeak = engine.peakReductionDb = engine.dynamicChangeDb = 0.0f;
            engine.process(ins, outs, n, 2);
        }
        benchmark::DoNotOptimize(l.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.left.size()));
}

// ---------------------------------------------------------------------------------------------------------------------
// The CLAP module's process call: one parameter event in and the meter events
// out in every block.

struct ModuleHost {
    void* library = nullptr;
    const clap_plugin_entry_t* entry = nullptr;
    const clap_plugin_t* plugin = nullptr;
    clap_host_t host{};

    ModuleHost()
    {
        library = dlopen(KESTRO_CLAP_MODULE, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return;
        entry = static_cast<const clap_plugin_entry_t*>(dlsym(library, "clap_entry"));
        if (entry == nullptr || !entry->init(KESTRO_CLAP_MODULE))
            return;
        host.clap_version = CLAP_VERSION;
        host.name = "kestro-bench";
        host.vendor = host.url = host.version = "";
        host.get_extension = [](const clap_host_t*, const char*) -> const void* { return nullptr; };
        host.request_restart = host.request_process = host.request_callback = [](const clap_host_t*) {};
        const auto* factory = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
        plugin = factory->create_plugin(factory, &host, "audio.tarvane.kestro");
        if (plugin == nullptr || !plugin->init(plugin))
            plugin = nullptr;
    }
    ~ModuleHost()
    {
        if (plugin != nullptr)
            plugin->destroy(plugin);
        if (entry != nullptr)
            entry->deinit();
        if (library != nullptr)
            dlclose(library);
    }
};

struct Events {
    clap_event_param_value_t value{};
    uint32_t outCount = 0;
    clap_input_events_t in{};
    clap_output_events_t out{};

    Events()
    {
        value.header = {sizeof(value), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
        value.param_id = kParamMix;
        value.note_id = value.port_index = value.channel = value.key = -1;
        in.ctx = this;
        in.size = [](const clap_input_events_t*) -> uint32_t { return 1; };
        in.get = [](const clap_input_events_t* l, uint32_t) -> const clap_event_header_t* {
            return &static_cast<Events*>(l->ctx)->value.header;
        };
        out.ctx = this;
        out.try_push = [](const clap_output_events_t* l, const clap_event_header_t*) {
            ++static_cast<Events*>(l->ctx)->outCount;
            return true;
        };
    }
};

// Sets the ten input values through the parameters extension, as a host does
// before activating.
void setValues(const clap_plugin_t* plugin, const float (&values)[kInputParameterCount])
{
    const auto* params = static_cast<const clap_plugin_params_t*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
    Events setup;
    for (uint32_t k = 0; k < kInputParameterCount; ++k)
    {
        setup.value.param_id = k;
        setup.value.value = values[k];
        params->flush(plugin, &setup.in, &setup.out);
    }
}

// The drum loop through the module once, in blocks of `block` frames, into
// `l` and `r`; `beforeBlock()` runs before each process call.
template <class BeforeBlock>
void processDrumLoop(const clap_plugin_t* plugin, uint32_t block, const clap_input_events_t* inEvents,
                     const clap_output_events_t* outEvents, std::vector<float>& l, std::vector<float>& r,
                     BeforeBlock beforeBlock, const kestro_demo::StereoBuffer& in = drumLoop())
{
    for (size_t pos = 0; pos < in.left.size(); pos += block)
    {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(block, in.left.size() - pos));
        float* ins[2] = {const_cast<float*>(in.left.data() + pos), const_cast<float*>(in.right.data() + pos)};
        float* outs[2] = {l.data() + pos, r.data() + pos};
        clap_audio_buffer_t inBuf{ins, nullptr, 2, 0, 0};
        clap_audio_buffer_t outBuf{outs, nullptr, 2, 0, 0};
        clap_process_t p{};
        p.frames_count = n;
        p.audio_inputs = &inBuf;
        p.audio_outputs = &outBuf;
        p.audio_inputs_count = p.audio_outputs_count = 1;
        p.in_events = inEvents;
        p.out_events = outEvents;
        beforeBlock();
        plugin->process(plugin, &p);
    }
}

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

// ---------------------------------------------------------------------------------------------------------------------
// The module against other transient shapers, on the drum loop in blocks of 256.

constexpr uint32_t kPeerBlock = 256;

struct ModuleSetting {
    const char* name;
    uint32_t program;                                // then these changes
    std::vector<std::pair<uint32_t, float>> changes;
    const char* target = "";                         // printed after the ratio
};

const std::vector<ModuleSetting>& moduleSettings()
{
    static const std::vector<ModuleSetting> settings = [] {
        std::vector<ModuleSetting> list = {
            {"neutral program", 0, {}, " (target <= 1.35x)"},
            {"attack 40 length 30 sens 55", 0, {{kParamAttack, 40.0f}, {kParamLength, 30.0f}, {kParamSensitivity, 55.0f}},
             " (target <= 2.0x)"},
            {"the same with drive 30", 0,
             {{kParamAttack, 40.0f}, {kParamLength, 30.0f}, {kParamSensitivity, 55.0f}, {kParamDrive, 30.0f}},
             " (target <= 2.6x)"},
        };
        for (uint32_t p = 0; p < kProgramCount; ++p)
            list.push_back({kProgramNames[p], p, {}, ""});
        return list;
    }();
    return settings;
}

// Sets a setting's values on a new instance and activates it for blocks of kPeerBlock.
bool startSetting(ModuleHost& module, const ModuleSetting& setting)
{
    if (module.plugin == nullptr)
        return false;
    float values[kInputParameterCount];
    std::copy(kProgramValues[setting.program], kProgramValues[setting.program] + kInputParameterCount, values);
    for (const auto& [index, changed] : setting.changes)
        values[index] = changed;
    setValues(module.plugin, values);
    module.plugin->activate(module.plugin, kRate, 1, kPeerBlock);
    module.plugin->start_processing(module.plugin);
    return true;
}

void stopSetting(ModuleHost& module)
{
    module.plugin->stop_processing(module.plugin);
    module.plugin->deactivate(module.plugin);
}

struct NoEvents {
    clap_input_events_t in{};
    NoEvents()
    {
        in.size = [](const clap_input_events_t*) -> uint32_t { return 0; };
        in.get = [](const clap_input_events_t*, uint32_t) -> const clap_event_header_t* { return nullptr; };
    }
};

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
                clap_audio_buffer_t inBuf{ins, nullptr, 2, 0, 0};
                clap_audio_buffer_t outBuf{o, nullptr, 2, 0, 0};
                clap_process_t p{};
                p.frames_count = n;
                p.audio_inputs = &inBuf;
                p.audio_outputs = &outBuf;
                p.audio_inputs_count = p.audio_outputs_count = 1;
                p.in_events = &none.in;
                p.out_events = &sink.out;
                modules[m]->plugin->process(modules[m]->plugin, &p);
            }
        }
        benchmark::DoNotOptimize(outs.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.left.size() * count));
    for (auto& module : modules)
        stopSetting(*module);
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
    engine.setSampleRate(kRate);
    float silence[1] = {0.0f}, out[1];
    const float* probeIn[1] = {silence};
    float* probeOut[1] = {out};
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
            engine::detail::processWith(path, engine, ins, outs, n, 2);
        }
        benchmark::DoNotOptimize(l.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.left.size()));
}

#ifdef KESTRO_BENCH_PEERS
// MDA Transient (Debian's mda-lv2) and Calf Transient Designer (calf-plugins),
// at settings that shape the same drum loop audibly.
struct PeerSetting {
    const char* name;
    const char* uri;
    std::map<std::string, float> controls;
};

const PeerSetting kPeers[] = {
    {"MDA Transient", "http://drobilla.net/plugins/mda/Transient", {{"attack", 0.7f}, {"release", 0.3f}}},
    {"Calf Transient Designer", "http://calf.sourceforge.net/plugins/TransientDesigner",
     {{"attack_boost", 0.5f}, {"release_boost", -0.5f}}},
};

void Peer(benchmark::State& state)
{
    const PeerSetting& peer = kPeers[state.range(0)];
    const kestro_demo::StereoBuffer& in = material(state.range(1));
    kestro_bench::Lv2Peer plugin(peer.uri, kRate, kPeerBlock, peer.controls);
    if (!plugin.ready() || in.left.empty())
    {
        state.SkipWithError(in.left.empty() ? "no real drums (hydrogen-drumkits)" : plugin.error().c_str());
        return;
    }
    std::vector<float> l(in.left.size()), r(in.left.size());
    for (auto _ : state)
    {
        for (size_t pos = 0; pos < in.left.size(); pos += kPeerBlock)
        {
            const unsigned n = static_cast<unsigned>(std::min<size_t>(kPeerBlock, in.left.size() - pos));
            plugin.process(in.left.data() + pos, in.right.data() + pos, l.data() + pos, r.data() + pos, n);
        }
        benchmark::DoNotOptimize(l.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.left.size()));
}
#endif

// ---------------------------------------------------------------------------------------------------------------------
// Collects nanoseconds per frame of every run, then prints the ratios.

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // with repetitions, the median of each benchmark; otherwise its one run
        for (const Run& run : runs)
        {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median)
                continue;
            const auto rate = run.counters.find("items_per_second");
            if (rate == run.counters.end() || rate->second.value <= 0.0)
                continue;
            const std::string name = run.run_name.str();
            if (median || nsPerFrame.find(name) == nsPerFrame.end())
            {
                nsPerFrame[name] = 1e9 / rate->second.value;
                for (const auto& [key, counter] : run.counters)
                    counters[name + ":" + key] = counter.value;
            }
        }
    }

    void printSummary() const
    {
        std::printf("\nNanoseconds per stereo frame at 48 kHz, and ratios measured in this run\n");
        std::printf("(staged: the engine as in run, subnormals flushed; previous: the engine before it ran in stages,\n"
                    " frame by frame with the C library's maths; reference: step by step with the engine's maths,\n"
                    " flushed)\n");
        std::printf("%-24s %10s %10s %10s %10s %10s\n", "program (drum loop)", "staged", "previous", "speed-up",
                    "reference", "speed-up");
        double logPrevious = 0.0, logReference = 0.0;
        int count = 0;
        for (uint32_t p = 0; p < kProgramCount; ++p)
        {
            const double a = get("Engine_DrumLoop/" + std::to_string(p));
            const double b = get("Previous_DrumLoop/" + std::to_string(p));
            const double c = get("Reference_DrumLoop/" + std::to_string(p));
            if (a > 0 && b > 0 && c > 0)
            {
                logPrevious += std::log(b / a);
                logReference += std::log(c / a);
                ++count;
            }
            std::printf("%-24s %10.2f %10.2f %9.2fx %10.2f %9.2fx\n", kProgramNames[p], a, b, ratio(b, a), c,
                        ratio(c, a));
        }
        if (count > 0)
            std::printf("geometric mean speed-up over the six programs: %.2fx against the previous engine (target >= 2.5x),\n"
                        "%.2fx against the step-by-step reference\n",
                        std::exp(logPrevious / count), std::exp(logReference / count));

        const double loop1 = get("Engine_DrumLoop/1");
        const double sine = get("Engine_Sine/1");
        const double silence = get("Engine_SilenceAfterHit");
        const double flushed = get("Engine_SilenceAfterHitFlushed");
        std::printf("\nsteady sine (program 2): %.2f ns/frame, %.2fx the drum loop\n", sine, ratio(sine, loop1));
        std::printf("silence after a hit, subnormal states: %.2f ns/frame, %.2fx the drum loop\n", silence,
                    ratio(silence, loop1));
        std::printf("the same with subnormals flushed (as in run): %.2f ns/frame, %.2fx the drum loop (target <= 1x)\n",
                    flushed, ratio(flushed, loop1));

        std::printf("\nCLAP module process call against the engine alone (program 2, the mix moving every block,\n"
                    "so both glide; parameter and meter events every block for the module)\n");
        for (int block : {32, 256, 2048})
        {
            const double module = get("Module_Block/" + std::to_string(block));
            const double engine = get("Engine_Block/" + std::to_string(block));
            std::printf("block %4d: module %.2f ns/frame, engine %.2f ns/frame, overhead %+.1f%% (%.0f ns per block)%s\n",
                        block, module, engine, engine > 0 ? (module / engine - 1.0) * 100.0 : 0.0,
                        (module - engine) * block, block == 256 ? " (target <= 10%)" : "");
        }
        const double module256 = get("Module_Block/256");
        if (module256 > 0)
            std::printf("\nreal-time factor of one instance at 48 kHz, block 256: %.0fx (seconds of audio per CPU second)\n",
                        1e9 / module256 / kRate);

        printPeers();
    }

    void printPeers() const
    {
        for (int m = 0; m < 2; ++m)
        {
            const std::string suffix = "/" + std::to_string(m);
            std::printf("\nThe CLAP module against other transient shapers: %s, block 256, thread CPU time\n",
                        kMaterialNames[m]);
#ifdef KESTRO_BENCH_PEERS
            const double mda = get("Peer/0" + suffix);
            const double calf = get("Peer/1" + suffix);
            std::printf("%-32s %10s %10s\n", "plug-in, settings", "ns/frame", "vs MDA");
            std::printf("%-32s %10.2f %9.2fx\n", "MDA Transient, attack .7 rel .3", mda, ratio(mda, mda));
            std::printf("%-32s %10.2f %9.2fx\n", "Calf Transient Designer, +-.5", calf, ratio(calf, mda));
            const std::vector<ModuleSetting>& settings = moduleSettings();
            double logSum = 0.0;
            int programs = 0;
            for (size_t i = 0; i < settings.size(); ++i)
            {
                const double ours = get("Module_Setting/" + std::to_string(i) + suffix);
                std::printf("%-32s %10.2f %9.2fx%s\n", settings[i].name, ours, ratio(ours, mda),
                            m == 1 ? settings[i].target : "");
                if (settings[i].changes.empty() && i >= 3 && ours > 0 && mda > 0)
                {
                    logSum += std::log(ours / mda);
                    ++programs;
                }
            }
            if (programs > 0)
                std::printf("geometric mean over the six programs: %.2fx MDA\n", std::exp(logSum / programs));
            if (mda <= 0)
                std::printf("(MDA Transient did not run: make bench installs mda-lv2, calf-plugins and "
                            "hydrogen-drumkits)\n");
#else
            std::printf("(not built: the peers are loaded through lilv, Debian's liblilv-dev)\n");
#endif
        }

        std::printf("\nThe engine alone on the real drums (block 256, flushed): four frames at a time, as before,\n"
                    "against eight (AVX2)\n");
        std::printf("%-32s %10s %10s %10s\n", "setting", "four", "eight", "speed-up");
        for (int i = 0; i < 3; ++i)
        {
            const double four = get("Engine_Form/" + std::to_string(i) + "/0");
            const double eight = get("Engine_Form/" + std::to_string(i) + "/1");
            std::printf("%-32s %10.2f %10.2f %9.2fx\n", moduleSettings()[static_cast<size_t>(i)].name, four, eight,
                        ratio(four, eight));
        }

        std::printf("\nSettled silence after real drums against the same setting on the real drums (block 256)\n");
        std::printf("%-32s %10s %10s %12s %10s\n", "setting", "silence", "vs drums", "no skipping", "vs drums");
        for (int i = 0; i < 3; ++i)
        {
            const std::string setting = std::to_string(i);
            const double drums = get("Module_Setting/" + setting + "/1");
            const double silent = get("Module_Silence/" + setting + "/0");
            const double full = get("Module_Silence/" + setting + "/1");
            std::printf("%-32s %10.2f %9.2fx %12.2f %9.2fx%s\n", moduleSettings()[static_cast<size_t>(i)].name, silent,
                        ratio(silent, drums), full, ratio(full, drums), i == 0 ? " (target <= 0.25x)" : "");
        }
        std::printf("(no skipping: one sample of 1e-30 per block, so every block runs its frames, as before)\n");

        std::printf("\nWorst blocks over the real drums, program 2, the attack automated every block\n");
        for (int block : {64, 256})
        {
            const std::string name = "Module_WorstBlock/" + std::to_string(block) + "/iterations:8";
            const double budget = block / kRate * 1e6;
            const double p999 = counter(name + ":p999_us"), worst = counter(name + ":max_us");
            std::printf("block %3d: median %.2f us, 99.9th percentile %.2f us, longest %.2f us "
                        "(%.2f%% and %.2f%% of the block's %.0f us)\n",
                        block, counter(name + ":median_us"), p999, worst, 100.0 * p999 / budget,
                        100.0 * worst / budget, budget);
        }

        std::printf("\nInstances in one process, taking turns block by block (real drums, program 2, block 256)\n");
        const double one = get("Module_Instances/1");
        for (int count : {1, 16, 64})
        {
            const double each = get("Module_Instances/" + std::to_string(count));
            std::printf("%2d instance%s %8.2f ns/frame per instance, %.2fx one instance\n", count,
                        count == 1 ? " " : "s", each, ratio(each, one));
        }
    }

private:
    double get(const std::string& name) const
    {
        const auto it = nsPerFrame.find(name);
        return it != nsPerFrame.end() ? it->second : 0.0;
    }
    double counter(const std::string& key) const
    {
        const auto it = counters.find(key);
        return it != counters.end() ? it->second : 0.0;
    }
    static double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

    std::map<std::string, double> nsPerFrame;
    std::map<std::string, double> counters;
};

}  // namespace

BENCHMARK(Engine_DrumLoop)->DenseRange(0, 5);
BENCHMARK(Previous_DrumLoop)->DenseRange(0, 5);
BENCHMARK(Reference_DrumLoop)->DenseRange(0, 5);
BENCHMARK(Engine_Sine)->Arg(1);
BENCHMARK(Engine_SilenceAfterHit);
BENCHMARK(Engine_SilenceAfterHitFlushed);
BENCHMARK(Engine_Block)->Arg(32)->Arg(256)->Arg(2048);
BENCHMARK(Module_Block)->Arg(32)->Arg(256)->Arg(2048);
BENCHMARK(Module_Setting)->ArgsProduct({benchmark::CreateDenseRange(0, 8, 1), {0, 1}});
BENCHMARK(Module_Silence)->ArgsProduct({{0, 1, 2}, {0, 1}});
BENCHMARK(Module_WorstBlock)->Arg(64)->Arg(256)->Iterations(8);
BENCHMARK(Module_Instances)->Arg(1)->Arg(16)->Arg(64);
BENCHMARK(Engine_Form)->ArgsProduct({{0, 1, 2}, {0, 1}});
#ifdef KESTRO_BENCH_PEERS
BENCHMARK(Peer)->ArgsProduct({{0, 1}, {0, 1}});
#endif

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printSummary();
    benchmark::Shutdown();
    return 0;
}
