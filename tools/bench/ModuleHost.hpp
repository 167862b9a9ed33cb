// The built CLAP module as the benchmarks host it: loaded through its
// clap_entry, with event lists for one parameter event in and the meter
// events out, and the drum material run through it block by block.

#pragma once

#include "Fixtures.hpp"
#include "ParameterTables.hpp"

#include "clap/entry.h"
#include "clap/events.h"
#include "clap/plugin.h"
#include "clap/process.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kestro_bench {

// One instance of the module, created and initialised; `plugin` is null when
// the module did not load.
struct ModuleHost {
    void* library = nullptr;
    const clap_plugin_entry_t* entry = nullptr;
    const clap_plugin_t* plugin = nullptr;
    clap_host_t host{};

    ModuleHost();
    ~ModuleHost();
    ModuleHost(const ModuleHost&) = delete;
    ModuleHost& operator=(const ModuleHost&) = delete;
};

// One parameter value event in (the mix unless changed) and a counter of the
// events the plug-in sends out.
struct Events {
    clap_event_param_value_t value{};
    uint32_t outCount = 0;
    clap_input_events_t in{};
    clap_output_events_t out{};

    Events();
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;
};

// An input event list with nothing in it.
struct NoEvents {
    clap_input_events_t in{};
    NoEvents();
};

// Sets the ten input values through the parameters extension, as a host does
// before activating.
void setValues(const clap_plugin_t* plugin, const float (&values)[DISTRHO::kInputParameterCount]);

// Sets a setting's values on a new instance and activates it for blocks of
// kPeerBlock; false when the module did not load.
bool startSetting(ModuleHost& module, const ModuleSetting& setting);
void stopSetting(ModuleHost& module);

// One process call: n stereo frames from ins into outs.
inline void processBlock(const clap_plugin_t* plugin, float* const ins[2], float* const outs[2], uint32_t n,
                         const clap_input_events_t* inEvents, const clap_output_events_t* outEvents)
{
    clap_audio_buffer_t inBuf{const_cast<float**>(ins), nullptr, 2, 0, 0};
    clap_audio_buffer_t outBuf{const_cast<float**>(outs), nullptr, 2, 0, 0};
    clap_process_t p{};
    p.frames_count = n;
    p.audio_inputs = &inBuf;
    p.audio_outputs = &outBuf;
    p.audio_inputs_count = p.audio_outputs_count = 1;
    p.in_events = inEvents;
    p.out_events = outEvents;
    plugin->process(plugin, &p);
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
        beforeBlock();
        processBlock(plugin, ins, outs, n, inEvents, outEvents);
    }
}

}  // namespace kestro_bench
