// Tarvane Kestro web page: what the page needs from the plug-in's own sources
// besides the plug-in module, as a small WebAssembly module of its own
// (page-support.wasm): the project's version, the factory programs' names and
// the parameters' units (CLAP has no place for either: a host reaches a
// program through the state, and the framework's value texts are plain
// numbers), the editor's help lines, and the demo drum loop, synthesized by the same code as
// kestro-drum-loop's, at any sample rate.
//
// Every export returns a number or the address of something in the module's
// memory; strings end with a NUL.

#include "DrumLoop.hpp"
#include "EditorLayout.hpp"
#include "ParameterTables.hpp"

#include <cstdint>

#define KESTRO_EXPORT(name) extern "C" __attribute__((export_name(name)))

namespace {

kestro_demo::StereoBuffer demoLoop;

struct DemoLoopView {
    uint32_t frames;
    const float* left;
    const float* right;
} demoLoopView;

}  // namespace

// The project's version ("0.1.1"), as the editor shows it.
KESTRO_EXPORT("kestro_version") const char* version()
{
    return KESTRO_VERSION;
}

KESTRO_EXPORT("kestro_parameter_count") uint32_t parameterCount()
{
    return DISTRHO::kParameterCount;
}

// The symbol and unit of parameter `index` (its CLAP id), empty past the end.
KESTRO_EXPORT("kestro_parameter_symbol") const char* parameterSymbol(uint32_t index)
{
    return index < DISTRHO::kParameterCount ? DISTRHO::kParameterSpecs[index].symbol : "";
}

KESTRO_EXPORT("kestro_parameter_unit") const char* parameterUnit(uint32_t index)
{
    return index < DISTRHO::kParameterCount ? DISTRHO::kParameterSpecs[index].unit : "";
}

// The editor's help line for parameter `index` (the general line for the
// input, the bypass and the meters).
KESTRO_EXPORT("kestro_help_text") const char* helpText(uint32_t index)
{
    return DISTRHO::helpText(index < DISTRHO::kKnobCount ? static_cast<int32_t>(index) : -1);
}

KESTRO_EXPORT("kestro_program_count") uint32_t programCount()
{
    return DISTRHO::kProgramCount;
}

KESTRO_EXPORT("kestro_program_name") const char* programName(uint32_t index)
{
    return index < DISTRHO::kProgramCount ? DISTRHO::kProgramNames[index] : "";
}

// The demo loop at `sampleRate` (8 to 384 kHz): the address of its frame
// count and its two channels' addresses, valid until the next call; 0 for a
// rate outside that range.
KESTRO_EXPORT("kestro_demo_loop") const DemoLoopView* makeDemoLoop(double sampleRate)
{
    if (!(sampleRate >= 8000.0 && sampleRate <= 384000.0))
        return nullptr;
    demoLoop = kestro_demo::synthesizeDrumLoop(sampleRate);
    demoLoopView = {static_cast<uint32_t>(demoLoop.left.size()), demoLoop.left.data(), demoLoop.right.data()};
    return &demoLoopView;
}
