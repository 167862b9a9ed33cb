// The LV2 bundle as Linux hosts see it, through lilv: what its Turtle files
// say (plug-in, ports, presets, editor), and instances of it run against the
// CLAP module, which they must equal to the bit for the same signal, values
// and blocks.

#include "../host/AudioThreadGuard.hpp"
#include "../host/ClapHost.hpp"
#include "Lv2Host.hpp"

#include "ParameterTables.hpp"

#include <gtest/gtest.h>

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/parameters/parameters.h>
#include <lv2/port-groups/port-groups.h>
#include <lv2/presets/presets.h>
#include <lv2/ui/ui.h>
#include <lv2/units/units.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace kestro_test;
using namespace DISTRHO;

namespace {

constexpr const char* kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
constexpr const char* kRdfsLabel = "http://www.w3.org/2000/01/rdf-schema#label";
// At 48 kHz this is 256 ms: two full cycles of the 6000-frame drum pattern and 288 frames of a
// third.
constexpr uint32_t kFrames = 12288;

// A macro rather than a function, because a fatal gtest assertion returns from the function it
// stands in, and here that has to be the test itself. The code after it passes the plug-in to lilv
// without checking for null.
#define ASSERT_BUNDLE_FOUND() \
    ASSERT_NE(Lv2World::get().plugin(), nullptr) << kLv2PluginUri << " not found on LV2_PATH"

// Takes ownership of the collection and frees it; the strings are copied out first, as the nodes
// go with it. A set makes comparisons independent of the order in which lilv returns the values.
std::set<std::string> texts(LilvNodes* nodes)
{
    std::set<std::string> result;
    LILV_FOREACH (nodes, i, nodes)
    {
        const LilvNode* node = lilv_nodes_get(nodes, i);
        result.insert(lilv_node_is_uri(node) ? lilv_node_as_uri(node) : lilv_node_as_string(node));
    }
    lilv_nodes_free(nodes);
    return result;
}

// The objects of the plug-in's statements with this predicate, so a test sees surplus values as
// well as missing ones.
std::set<std::string> pluginValues(const char* predicate)
{
    Lv2World& world = Lv2World::get();
    return texts(lilv_plugin_get_value(world.plugin(), world.uri(predicate)));
}

// ---------------------------------------------------------------------------------------------------------------------
// Rendering a drum-like passage through both formats

// A decaying 60 Hz burst with a noise burst after it, both channels different.
struct Signal {
    std::vector<float> left, right;
};

// Built on the first call and shared by both renderers, so a difference in their outputs cannot
// come from the input.
const Signal& drumPassage()
{
    static const Signal signal = [] {
        Signal s;
        // A fixed seed makes the noise the same in each test run. The unsigned arithmetic below
        // wraps modulo 2^32, which is well defined.
        uint32_t noise = 1234567u;
        for (uint32_t i = 0; i < kFrames; ++i)
        {
            // Time within the current cycle: frame 6000 is 0.125 s, so it wraps to 0 and the burst
            // starts again.
            const double t = std::fmod(i / 48000.0, 0.125);
            noise = noise * 1664525u + 1013904223u;
            // The upper 24 bits scaled to -1 up to just below 1: 0 gives -1, 8388608 gives 0 and
            // 16777215 gives almost 1.
            const double n = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
            const double kick = std::sin(2.0 * 3.141592653589793 * 60.0 * t) * std::exp(-t * 12.0);
            // Silent for the first 60 ms of a cycle, then at full level and decaying. The noise
            // generator advances during the silence too, so the two noise bursts differ.
            const double snare = t > 0.06 ? n * std::exp(-(t - 0.06) * 25.0) : 0.0;
            // Different mixes per side, so that swapped or merged channels would show up in the
            // comparison.
            s.left.push_back(static_cast<float>(0.8 * kick + 0.3 * snare));
            s.right.push_back(static_cast<float>(0.7 * kick + 0.4 * snare));
        }
        return s;
    }();
    return signal;
}

// A value a host sets from a frame on: the CLAP host sends the parameter's
// value, the LV2 host writes the port (the bypass as lv2:enabled). Both
// formats apply what is set before a block at that block's start.
struct Change {
    // Lists of changes have to be sorted by frame, as the renderers walk them once with a single
    // index. A change takes effect at the first block starting at or after its frame: 3000 means
    // 3008 with blocks of 64 and 4096 with blocks of 4096.
    uint32_t frame;
    // The index in the parameter tables; the LV2 port is this plus kLv2FirstControlPort.
    uint32_t parameter;
    float value;      // the processor's value, as the CLAP host sends it
    float portValue;  // what the LV2 host writes to the port
};

Change set(uint32_t frame, uint32_t parameter, float value)
{
    // The port says "enabled" where the parameter says "bypassed": bypass 1 is written as 0 and
    // bypass 0 as 1. Other parameters go to the port unchanged.
    return {frame, parameter, value, parameter == kParamBypass ? 1.0f - value : value};
}

// The lv2:enabled port written with any value, and the bypass it stands for.
Change enabled(uint32_t frame, float portValue, float bypass)
{
    // Both values are given because a port value between or beyond 0 and 1 has no simple inverse:
    // 0.25 counts as enabled, so the bypass is 0, where set() would pair that port value with
    // 0.75.
    return {frame, kParamBypass, bypass, portValue};
}

// One change for each input parameter, at frame 0, so a program overrides the defaults completely.
// The meters are outputs and have no entry.
std::vector<Change> program(uint32_t index)
{
    std::vector<Change> changes;
    for (uint32_t i = 0; i < kInputParameterCount; ++i)
        changes.push_back(set(0, i, kProgramValues[index][i]));
    return changes;
}

// The meters are stored flat, four per block in table order. A render that failed has no samples,
// which sameBits() recognises by the size.
struct Render {
    std::vector<float> left, right;
    std::vector<float> meters;  // the four meters after every block
};

// With beforeActivation, the changes at frame 0 are set before the instance
// is activated (as kestro-render sets its values), not sent with the first
// block.
Render renderClap(const std::vector<Change>& changes, uint32_t block, double sampleRate = 48000.0,
                  bool beforeActivation = false)
{
    // The steps follow the CLAP life cycle: init, optional values, activate, start processing,
    // then the blocks. If one of them fails, the empty render is returned and sameBits() reports
    // it.
    Render render;
    ClapHost host;
    ClapInstance instance(host);
    size_t next = 0;
    if (!instance.init())
        return render;
    if (beforeActivation)
    {
        std::vector<std::pair<clap_id, double>> values;
        // The index moves past these changes, so the first block does not send them a second time.
        for (; next < changes.size() && changes[next].frame == 0; ++next)
            values.emplace_back(changes[next].parameter, changes[next].value);
        instance.setValues(values);
    }
    if (!instance.activate(sampleRate, 1, block) || !instance.startProcessing())
        return render;
    ClapAudioBlock audio(block);
    ClapEventList events, out;
    const Signal& signal = drumPassage();
    for (uint32_t start = 0; start < kFrames; start += block)
    {
        // The last block may be shorter: blocks of 7 make 1755 full ones and one of 3 frames.
        const uint32_t frames = std::min(block, kFrames - start);
        // The list is reused, so without clearing it the events of earlier blocks would be sent
        // again.
        events.clear();
        for (; next < changes.size() && changes[next].frame <= start; ++next)
            events.paramValue(changes[next].parameter, changes[next].value);
        audio.setFrames(frames);
        std::copy_n(signal.left.begin() + start, frames, audio.input(0));
        std::copy_n(signal.right.begin() + start, frames, audio.input(1));
        // Returning an empty render drops the blocks done so far, so a partial result cannot pass
        // for a complete one.
        if (instance.process(events, audio, out) != CLAP_PROCESS_CONTINUE)
            return {};
        render.left.insert(render.left.end(), audio.output(0), audio.output(0) + frames);
        render.right.insert(render.right.end(), audio.output(1), audio.output(1) + frames);
        // Read after each block, since later blocks may overwrite the values. The cast gives them
        // the type of the LV2 ports, so their bits can be compared.
        for (uint32_t meter = kInputParameterCount; meter < kParameterCount; ++meter)
            render.meters.push_back(static_cast<float>(instance.value(meter)));
    }
    return render;
}

// Runs an activated instance through the passage; in place, the outputs are
// the input buffers. Allocates nothing once its buffers are made.
Render renderLv2(Lv2Instance& instance, const std::vector<Change>& changes, uint32_t block, bool inPlace = false)
{
    // The instance has to be activated already and created for at least this many frames per
    // block. It is not deactivated here; the caller still owns it.
    Render render;
    render.left.resize(kFrames);
    render.right.resize(kFrames);
    // Room for a shortened last block as well: for blocks of 7 that is (1755 + 1) * 4 = 7024
    // values, exactly what is pushed. When the block length divides the passage, one block's room
    // stays spare.
    render.meters.reserve((kFrames / block + 1) * 4);
    std::vector<float> left(block), right(block), outLeft(block), outRight(block);
    const Signal& signal = drumPassage();
    size_t next = 0;
    for (uint32_t start = 0; start < kFrames; start += block)
    {
        const uint32_t frames = std::min(block, kFrames - start);
        // Writing the float is enough, as the port was connected to it when the instance was made.
        // Values not changed here keep what they had, whether a default or what a selected program
        // wrote.
        for (; next < changes.size() && changes[next].frame <= start; ++next)
            instance.control(kLv2FirstControlPort + changes[next].parameter) = changes[next].portValue;
        // The input is copied into buffers of our own, because a run in place overwrites it and
        // the passage is shared by later renders.
        std::copy_n(signal.left.begin() + start, frames, left.begin());
        std::copy_n(signal.right.begin() + start, frames, right.begin());
        float* const toLeft = inPlace ? left.data() : outLeft.data();
        float* const toRight = inPlace ? right.data() : outRight.data();
        instance.run(left.data(), right.data(), toLeft, toRight, frames);
        std::copy_n(toLeft, frames, render.left.begin() + start);
        std::copy_n(toRight, frames, render.right.begin() + start);
        // The plug-in writes its output ports straight into the host's control values, so the
        // meters can be read there once the run returns.
        for (uint32_t port = kLv2FirstControlPort + kInputParameterCount; port < kLv2PortCount; ++port)
            render.meters.push_back(instance.control(port));
    }
    return render;
}

// Makes a fresh instance whose longest block is the one used here. Changes at frame 0 reach the
// ports after activation but before the first run. If the instance cannot be created the render is
// empty.
Render renderLv2(const std::vector<Change>& changes, uint32_t block, bool inPlace = false)
{
    Lv2Instance instance(48000.0, block);
    if (!instance.created())
        return {};
    instance.activate();
    return renderLv2(instance, changes, block, inPlace);
}

::testing::AssertionResult sameBits(const Render& expected, const Render& actual)
{
    // The sizes are checked before the loops index both renders. The CLAP side comes first, so a
    // missing reference is not blamed on the LV2 bundle.
    if (expected.left.size() != kFrames)
        return ::testing::AssertionFailure() << "the CLAP module did not render";
    if (actual.left.size() != kFrames || actual.meters.size() != expected.meters.size())
        return ::testing::AssertionFailure() << "the LV2 bundle did not render";
    // Bytes are compared rather than values, as == would take 0.0 and -0.0 for equal and a NaN for
    // different from itself. The first differing frame ends the comparison.
    for (uint32_t i = 0; i < kFrames; ++i)
        if (std::memcmp(&expected.left[i], &actual.left[i], sizeof(float)) != 0
            || std::memcmp(&expected.right[i], &actual.right[i], sizeof(float)) != 0)
            return ::testing::AssertionFailure() << "frame " << i << " differs: (" << actual.left[i] << ", "
                                                 << actual.right[i] << "), the CLAP module gives (" << expected.left[i]
                                                 << ", " << expected.right[i] << ")";
    // With four meters per block, index 9 is meter 1 after block 2, both counted from 0.
    for (size_t i = 0; i < expected.meters.size(); ++i)
        if (std::memcmp(&expected.meters[i], &actual.meters[i], sizeof(float)) != 0)
            return ::testing::AssertionFailure() << "meter " << i % 4 << " after block " << i / 4 << " is "
                                                 << actual.meters[i] << ", the CLAP module reports "
                                                 << expected.meters[i];
    return ::testing::AssertionSuccess();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------------
// The Turtle files

TEST(Lv2Bundle, DescribesThePluginAsTheOtherFormatsDo)
{
    ASSERT_BUNDLE_FOUND();
    Lv2World& world = Lv2World::get();
    const LilvPlugin* plugin = world.plugin();

    // lilv hands out the name and author nodes for the caller to free, hence the Lv2Node around
    // them. The class and library URIs further down are borrowed and must not be freed.
    EXPECT_EQ(Lv2Node(lilv_plugin_get_name(plugin)).text(), "Tarvane Kestro");
    EXPECT_EQ(Lv2Node(lilv_plugin_get_author_name(plugin)).text(), "Tarvane");
    EXPECT_EQ(pluginValues(LV2_CORE__minorVersion), std::set<std::string>{"1"});
    EXPECT_EQ(pluginValues(LV2_CORE__microVersion), std::set<std::string>{"1"});
    // the licence the release files carry
    EXPECT_EQ(pluginValues("http://usefulinc.com/ns/doap#license"),
              std::set<std::string>{"http://spdx.org/licenses/ISC.html"});
    EXPECT_EQ(pluginValues(kRdfType), (std::set<std::string>{LV2_CORE__Plugin, LV2_CORE__EnvelopePlugin,
                                                              LV2_CORE__DynamicsPlugin,
                                                              "http://usefulinc.com/ns/doap#Project"}));
    // The Turtle gives two plug-in classes beside the general one, while lilv reports a single
    // class; this pins down which one a host's menu would use.
    EXPECT_STREQ(lilv_node_as_uri(lilv_plugin_class_get_uri(lilv_plugin_get_class(plugin))), LV2_CORE__DynamicsPlugin);
    EXPECT_EQ(std::string(lilv_node_as_uri(lilv_plugin_get_library_uri(plugin))).substr(0, 7), "file://");
    EXPECT_NE(std::string(lilv_node_as_uri(lilv_plugin_get_library_uri(plugin))).find("/Tarvane-Kestro_dsp.so"),
              std::string::npos);

    // zero latency, no feature a host must offer, real-time safe
    EXPECT_FALSE(lilv_plugin_has_latency(plugin));
    // An empty set here is what allows a host to instantiate the plug-in with no features, as
    // Lv2Instantiate.NeedsNothingFromTheHost does.
    EXPECT_EQ(texts(lilv_plugin_get_required_features(plugin)), std::set<std::string>{});
    EXPECT_EQ(texts(lilv_plugin_get_optional_features(plugin)),
              (std::set<std::string>{LV2_CORE__hardRTCapable, LV2_BUF_SIZE__boundedBlockLength, LV2_OPTIONS__options,
                                     LV2_URID__map}));
    EXPECT_EQ(texts(lilv_plugin_get_extension_data(plugin)),
              (std::set<std::string>{LV2_OPTIONS__interface, kLv2ProgramsInterface}));

    // the editor: one X11 UI in its own binary, which the user may resize
    LilvUIs* uis = lilv_plugin_get_uis(plugin);
    // Fatal, because the lines below take the first UI without checking that there is one.
    ASSERT_EQ(lilv_uis_size(uis), 1u);
    const LilvUI* ui = lilv_uis_get(uis, lilv_uis_begin(uis));
    EXPECT_STREQ(lilv_node_as_uri(lilv_ui_get_uri(ui)), "urn:tarvane:kestro#DPF_UI");
    EXPECT_TRUE(lilv_ui_is_a(ui, world.uri(LV2_UI__X11UI)));
    EXPECT_NE(std::string(lilv_node_as_uri(lilv_ui_get_binary_uri(ui))).find("/Tarvane-Kestro_ui.so"),
              std::string::npos);
    // Discovery need not read the files that describe the UI in detail, so they are loaded before
    // its features are queried; otherwise the query could come back empty.
    lilv_world_load_resource(world.world(), lilv_ui_get_uri(ui));
    const std::set<std::string> uiOptional
        = texts(lilv_world_find_nodes(world.world(), lilv_ui_get_uri(ui), world.uri(LV2_CORE__optionalFeature), nullptr));
    EXPECT_EQ(uiOptional.count(LV2_UI__parent), 1u);
    // Resizing is allowed by leaving this feature out, so its absence is what gets checked.
    EXPECT_EQ(uiOptional.count(LV2_UI__noUserResize), 0u);
    // The UI used above belongs to this collection, so it is freed last.
    lilv_uis_free(uis);
}

TEST(Lv2Bundle, PortsCarryTheParameterTables)
{
    ASSERT_BUNDLE_FOUND();
    Lv2World& world = Lv2World::get();
    const LilvPlugin* plugin = world.plugin();
    // Fatal, as the loops below look ports up by index and use the result unchecked.
    ASSERT_EQ(lilv_plugin_get_num_ports(plugin), kLv2PortCount);

    // The index in the table is the port index, which is also the order in which
    // Lv2Instance::run() connects its buffers.
    struct AudioPort { const char* symbol; bool input; const char* side; };
    const AudioPort audio[] = {
        {"lv2_audio_in_1", true, LV2_PORT_GROUPS__left},
        {"lv2_audio_in_2", true, LV2_PORT_GROUPS__right},
        {"lv2_audio_out_1", false, LV2_PORT_GROUPS__left},
        {"lv2_audio_out_2", false, LV2_PORT_GROUPS__right},
    };
    for (uint32_t i = 0; i < 4; ++i)
    {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        SCOPED_TRACE(audio[i].symbol);
        EXPECT_STREQ(lilv_node_as_string(lilv_port_get_symbol(plugin, port)), audio[i].symbol);
        EXPECT_TRUE(lilv_port_is_a(plugin, port, world.uri(LV2_CORE__AudioPort)));
        EXPECT_TRUE(lilv_port_is_a(plugin, port, world.uri(audio[i].input ? LV2_CORE__InputPort : LV2_CORE__OutputPort)));
        EXPECT_EQ(Lv2Node(lilv_port_get(plugin, port, world.uri(LV2_CORE__designation))).text(), audio[i].side);
    }

    for (uint32_t i = 0; i < kParameterCount; ++i)
    {
        const ParameterSpec& row = kParameterSpecs[i];
        // The bypass is the one parameter whose port differs from its table row: symbol, name,
        // default, designation and the toggled property depend on this flag.
        const bool input = i < kInputParameterCount, bypass = i == kParamBypass;
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, kLv2FirstControlPort + i);
        SCOPED_TRACE(row.symbol);
        EXPECT_TRUE(lilv_port_is_a(plugin, port, world.uri(LV2_CORE__ControlPort)));
        EXPECT_TRUE(lilv_port_is_a(plugin, port, world.uri(input ? LV2_CORE__InputPort : LV2_CORE__OutputPort)));
        EXPECT_STREQ(lilv_node_as_string(lilv_port_get_symbol(plugin, port)), bypass ? "lv2_enabled" : row.symbol);
        EXPECT_EQ(Lv2Node(lilv_port_get_name(plugin, port)).text(), bypass ? "Enabled" : row.name);

        LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
        lilv_port_get_range(plugin, port, &def, &min, &max);
        // The three nodes are handed over to owners at once, so the fatal assertions below can
        // return without leaking them.
        const Lv2Node defNode(def), minNode(min), maxNode(max);
        ASSERT_TRUE(minNode && maxNode);
        // Compared exactly: the decimal text in the Turtle has to read back as the very float in
        // the table.
        EXPECT_EQ(minNode.number(), row.minimum);
        EXPECT_EQ(maxNode.number(), row.maximum);
        if (input)
        {
            ASSERT_TRUE(defNode);
            // lv2:enabled is the bypass upside down: enabled by default
            EXPECT_EQ(defNode.number(), bypass ? 1.0f - row.defaultValue : row.defaultValue);
        }
        else
            EXPECT_FALSE(defNode) << "an output with a default";

        // A port without a unit gives "", which is expected for table units other than dB and %. A
        // unit that the table gains later would therefore need its own case here.
        const std::string unit = Lv2Node(lilv_port_get(plugin, port, world.uri(LV2_UNITS__unit))).text();
        const std::string tableUnit = row.unit;
        EXPECT_EQ(unit, tableUnit == "dB" ? LV2_UNITS__db : tableUnit == "%" ? LV2_UNITS__pc : "");

        EXPECT_EQ(Lv2Node(lilv_port_get(plugin, port, world.uri(LV2_CORE__designation))).text(),
                  bypass ? LV2_CORE__enabled : "");
        // Checked in both directions: the enabled port must be a toggle and no other parameter may
        // be one.
        EXPECT_EQ(lilv_port_has_property(plugin, port, world.uri(LV2_CORE__toggled)), bypass);
    }
}

TEST(Lv2Bundle, PresetsAreTheSixProgramsWithTheirValues)
{
    ASSERT_BUNDLE_FOUND();
    Lv2World& world = Lv2World::get();
    LilvNodes* presets = lilv_plugin_get_related(world.plugin(), world.uri(LV2_PRESETS__Preset));
    std::vector<std::string> uris;
    LILV_FOREACH (nodes, i, presets)
        uris.push_back(lilv_node_as_uri(lilv_nodes_get(presets, i)));
    lilv_nodes_free(presets);
    // lilv promises no program order, so the URIs are sorted, and the loop below relies on that
    // order being the order of the programs.
    std::sort(uris.begin(), uris.end());
    // Fatal, since uris[p] is read for each program below.
    ASSERT_EQ(uris.size(), kProgramCount);

    Lv2UridMap map;
    for (uint32_t p = 0; p < kProgramCount; ++p)
    {
        SCOPED_TRACE(kProgramNames[p]);
        const LilvNode* preset = world.uri(uris[p]);
        // The preset's own file has to be loaded first; its label and port values may not be in
        // the world before that.
        lilv_world_load_resource(world.world(), preset);
        EXPECT_EQ(Lv2Node(lilv_world_get(world.world(), preset, world.uri(kRdfsLabel), nullptr)).text(),
                  kProgramNames[p]);

        LilvState* state = lilv_state_new_from_world(world.world(), map.mapData(), preset);
        ASSERT_NE(state, nullptr);
        // The callback is a plain C function, so what it needs and what it collects travel through
        // its data pointer.
        struct Sink {
            Lv2UridMap* map;
            std::map<std::string, float> values;
            std::set<std::string> others;  // values of another type
        } sink{&map, {}, {}};
        lilv_state_emit_port_values(
            state,
            [](const char* symbol, void* data, const void* value, uint32_t size, uint32_t type) {
                auto* s = static_cast<Sink*>(data);
                // The type arrives as an id from the map given to lilv_state_new_from_world(), so
                // the same map must translate the atom URI here. The size is checked before the
                // value is read as a float.
                if (type == s->map->map(LV2_ATOM__Float) && size == sizeof(float))
                    s->values[symbol] = *static_cast<const float*>(value);
                else
                    s->others.insert(symbol);
            },
            &sink);
        lilv_state_free(state);

        EXPECT_EQ(sink.others, std::set<std::string>{});
        // Comparing whole maps also catches a preset that leaves out an input or stores a value
        // for a meter.
        std::map<std::string, float> expected;
        for (uint32_t i = 0; i < kInputParameterCount; ++i)
            if (i == kParamBypass)
                expected["lv2_enabled"] = 1.0f - kProgramValues[p][i];
            else
                expected[kParameterSpecs[i].symbol] = kProgramValues[p][i];
        EXPECT_EQ(sink.values, expected);
    }
}

// ---------------------------------------------------------------------------------------------------------------------
// Audio

TEST(Lv2Process, OutputEqualsTheClapModuleBitForBit)
{
    ASSERT_BUNDLE_FOUND();
    struct Scenario { const char* what; std::vector<Change> changes; };
    // Scenarios differ in what is set and when. With blocks of 4096 the last block starts at 8192,
    // so a change at frame 9000 is not applied in either format; the shorter blocks cover it.
    std::vector<Scenario> scenarios = {
        {"defaults", {}},
        {"controls moved, then input +6 dB and mix 80 % halfway (gliding)",
         {set(0, kParamAttack, 40), set(0, kParamBody, -10), set(0, kParamLength, 15), set(0, kParamSensitivity, 55),
          set(0, kParamTone, 20), set(0, kParamDrive, 12), set(0, kParamOutput, -1), set(kFrames / 2, kParamInput, 6),
          set(kFrames / 2, kParamMix, 80)}},
        {"values beyond the ranges",
         {set(0, kParamAttack, 150), set(0, kParamInput, -40), set(3000, kParamLength, 100.5f)}},
        {"bypassed, active, bypassed", {set(0, kParamBypass, 1), set(4000, kParamBypass, 0), set(9000, kParamBypass, 1)}},
        // LV2 toggles are on above zero, off at zero and below
        {"lv2:enabled written as a toggle",
         {set(0, kParamAttack, 60), enabled(0, 0.0f, 1), enabled(3000, 0.25f, 0), enabled(6000, -0.5f, 1),
          enabled(9000, 3.0f, 0)}},
    };
    for (uint32_t p = 0; p < kProgramCount; ++p)
        scenarios.push_back({kProgramNames[p], program(p)});

    struct Blocks { uint32_t frames; bool inPlace; };
    // From a single frame per block up to a third of the passage. 7 does not divide the passage,
    // so its last block is short, and 64 is run both with separate buffers and in place.
    const Blocks blocks[] = {{1, false}, {7, false}, {64, false}, {64, true}, {256, false}, {4096, false}};

    for (const Scenario& scenario : scenarios)
        for (const Blocks& b : blocks)
        {
            SCOPED_TRACE(std::string(scenario.what) + ", blocks of " + std::to_string(b.frames)
                         + (b.inPlace ? " in place" : ""));
            // In place concerns the LV2 run alone; the CLAP render it is compared with uses
            // separate buffers each time.
            EXPECT_TRUE(sameBits(renderClap(scenario.changes, b.frames), renderLv2(scenario.changes, b.frames, b.inPlace)));
        }
}

// The first run after activation starts at the values in force, so port
// values a host writes before it (a preset, as lv2file and Audacity apply
// one) are in force from its first sample: the output and meters equal, bit
// for bit, the CLAP module's with the same values set before activation.
TEST(Lv2Process, PortValuesAtTheFirstRunAreInForceFromItsFirstSample)
{
    ASSERT_BUNDLE_FOUND();
    for (uint32_t p = 0; p < kProgramCount; ++p)
        for (uint32_t block : {1u, 64u, 4096u})
        {
            SCOPED_TRACE(std::string(kProgramNames[p]) + ", blocks of " + std::to_string(block));
            // The CLAP side gets the values before activation, the LV2 side writes its ports after
            // activation but before its first run. A glide from the defaults in either would show
            // in the first samples.
            EXPECT_TRUE(sameBits(renderClap(program(p), block, 48000.0, true), renderLv2(program(p), block)));
        }
}

// Blocks of changing sizes, control changes between them and a program
// selected: the instance allocates nothing, takes no lock and prints nothing.
TEST(Lv2Process, RunAllocatesNothingLocksNothingPrintsNothing)
{
    ASSERT_BUNDLE_FOUND();
    // Skipped rather than passed, as counts of zero would prove nothing where nothing is counted.
    if (!audioThreadGuardAvailable())
        GTEST_SKIP() << "no allocation counting in this build";
    // Creating, activating and making the buffers may allocate, so they come before the guard is
    // armed.
    Lv2Instance instance(48000.0, 4096);
    ASSERT_TRUE(instance.created());
    instance.activate();
    ASSERT_TRUE(instance.hasPrograms());
    std::vector<float> in(4096, 0.25f), out(4096);
    // Includes the longest block allowed and an empty one, which hosts may use to pass on port
    // values without audio.
    const uint32_t sizes[] = {1, 7, 64, 4096, 0, 33};

    armAudioThreadGuard();
    for (uint32_t round = 0; round < 4; ++round)
        for (uint32_t frames : sizes)
        {
            // Gives 1, 7, 64, 96, 0 and 33 in turn, so the value changes before each run. The
            // enabled port changes once per round: 0, 1, 0, 1.
            instance.control(kLv2FirstControlPort + kParamAttack) = static_cast<float>(frames % 100);
            instance.control(kLv2EnabledPort) = static_cast<float>(round % 2);
            instance.run(in.data(), in.data(), out.data(), out.data(), frames);
        }
    // Selected while the guard is still armed, followed by a run in which the new values are in
    // use.
    instance.selectProgram(0, 3);
    instance.run(in.data(), in.data(), out.data(), out.data(), 256);
    // The guard is disarmed before the expectations, as gtest may itself allocate and print when
    // one fails.
    const AudioThreadCounts counts = disarmAudioThreadGuard();

    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.blockingLocks, 0u);
    EXPECT_EQ(counts.outputBytes, 0u) << counts.output;
}

// ---------------------------------------------------------------------------------------------------------------------
// Instantiation and options

// The plug-in has no event port: it needs no URID map and no options, and a
// host that offers nothing (lilv's lv2apply) gets the same sound.
TEST(Lv2Instantiate, NeedsNothingFromTheHost)
{
    ASSERT_BUNDLE_FOUND();
    // No features at all, so the sample rate can reach the plug-in through the instantiate call
    // alone. The renderLv2() that takes an instance is used, since the other one would make its
    // own with the host's features.
    Lv2Instance instance(48000.0, 256, Lv2Instance::Features::None);
    ASSERT_TRUE(instance.created());
    instance.activate();
    const std::vector<Change> changes = program(1);
    EXPECT_TRUE(sameBits(renderClap(changes, 256), renderLv2(instance, changes, 256)));
}

TEST(Lv2Instantiate, RefusesSampleRatesThatAreNoRate)
{
    ASSERT_BUNDLE_FOUND();
    // Zero, negative, NaN and infinite. Since created() is also false when the plug-in is not
    // found, the bundle check above is what makes the refusal meaningful.
    for (double rate : {0.0, -48000.0, std::nan(""), std::numeric_limits<double>::infinity()})
    {
        Lv2Instance instance(rate, 256);
        EXPECT_FALSE(instance.created()) << rate;
    }
}

// A rate set through the options interface while active reaches the
// processor at once, as a CLAP host's activation at that rate does.
TEST(Lv2Options, SampleRateReachesTheProcessor)
{
    ASSERT_BUNDLE_FOUND();
    Lv2Instance instance(48000.0, 256);
    ASSERT_TRUE(instance.created());
    instance.activate();
    const float rate = 44100.0f;
    // Status 0 is LV2's success. The instance has been activated at 48000 by now but has not run
    // yet.
    EXPECT_EQ(instance.setOption(LV2_PARAMETERS__sampleRate, LV2_ATOM__Float, &rate, sizeof(rate)), 0u);
    const std::vector<Change> changes = program(3);
    // The passage is not resampled: both sides get the same samples and differ from the other
    // tests only in the rate the processor works with, here 44100 in both.
    EXPECT_TRUE(sameBits(renderClap(changes, 256, 44100.0), renderLv2(instance, changes, 256)));
}

// Values of the wrong type, sizes below one frame and rates that are no
// rate are refused with LV2_OPTIONS_ERR_BAD_VALUE and change nothing.
TEST(Lv2Options, BadValuesAreRefusedAndChangeNothing)
{
    ASSERT_BUNDLE_FOUND();
    // The cases below point to these variables, so they have to outlive the loop.
    const float zero = 0.0f, negative = -44100.0f, notANumber = std::nanf(""),
                infinite = std::numeric_limits<float>::infinity();
    const int32_t rateAsInt = 44100, noFrames = 0, negativeFrames = -64;
    struct Case { const char* what; const char* key; const char* type; const void* value; uint32_t size; };
    const Case cases[] = {
        {"rate 0", LV2_PARAMETERS__sampleRate, LV2_ATOM__Float, &zero, sizeof(float)},
        {"negative rate", LV2_PARAMETERS__sampleRate, LV2_ATOM__Float, &negative, sizeof(float)},
        {"rate NaN", LV2_PARAMETERS__sampleRate, LV2_ATOM__Float, &notANumber, sizeof(float)},
        {"infinite rate", LV2_PARAMETERS__sampleRate, LV2_ATOM__Float, &infinite, sizeof(float)},
        {"rate as an integer", LV2_PARAMETERS__sampleRate, LV2_ATOM__Int, &rateAsInt, sizeof(int32_t)},
        {"block of 0 frames", LV2_BUF_SIZE__nominalBlockLength, LV2_ATOM__Int, &noFrames, sizeof(int32_t)},
        {"negative block", LV2_BUF_SIZE__nominalBlockLength, LV2_ATOM__Int, &negativeFrames, sizeof(int32_t)},
        {"block as a float", LV2_BUF_SIZE__nominalBlockLength, LV2_ATOM__Float, &negative, sizeof(float)},
    };
    // The reference does not depend on the case, so one render at 48 kHz serves them all.
    const std::vector<Change> changes = program(2);
    const Render expected = renderClap(changes, 256);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A new instance per case, so that a value wrongly accepted in one cannot affect the next.
        Lv2Instance instance(48000.0, 256);
        ASSERT_TRUE(instance.created());
        instance.activate();
        EXPECT_EQ(instance.setOption(c.key, c.type, c.value, c.size), static_cast<uint32_t>(LV2_OPTIONS_ERR_BAD_VALUE));
        // The status alone would not show whether the value was stored in spite of the refusal;
        // the unchanged sound at the original rate does.
        EXPECT_TRUE(sameBits(expected, renderLv2(instance, changes, 256)));
    }
}

// ---------------------------------------------------------------------------------------------------------------------
// Programs, for hosts that use the programs extension rather than presets

TEST(Lv2Programs, SelectingOneRewritesTheControlsAndTheSound)
{
    ASSERT_BUNDLE_FOUND();
    for (uint32_t p = 0; p < kProgramCount; ++p)
    {
        SCOPED_TRACE(kProgramNames[p]);
        Lv2Instance instance(48000.0, 256);
        ASSERT_TRUE(instance.created());
        instance.activate();
        ASSERT_TRUE(instance.hasPrograms());
        // The plug-in writes the program's values into the control ports, which are the host's own
        // floats, so the loop below can read them back without a run.
        instance.selectProgram(0, p);
        // set() turns the table's bypass into the value of the enabled port, so that port needs no
        // special case.
        for (uint32_t i = 0; i < kInputParameterCount; ++i)
            EXPECT_EQ(instance.control(kLv2FirstControlPort + i), set(0, i, kProgramValues[p][i]).portValue)
                << kParameterSpecs[i].symbol;
        // No changes are passed, so the LV2 sound rests on what the selection left in the ports
        // and the processor.
        EXPECT_TRUE(sameBits(renderClap(program(p), 256), renderLv2(instance, {}, 256)));
    }
}

// A program's description stays as it was given until the same instance is
// asked again, whatever other instances are asked meanwhile.
TEST(Lv2Programs, DescriptionsBelongToTheirInstance)
{
    ASSERT_BUNDLE_FOUND();
    // Neither instance is activated: descriptions are asked for without any audio running.
    Lv2Instance first, second;
    ASSERT_TRUE(first.created() && second.created());
    ASSERT_TRUE(first.hasPrograms());

    for (uint32_t p = 0; p < kProgramCount; ++p)
    {
        const Lv2ProgramDescriptor* mine = first.program(p);
        ASSERT_NE(mine, nullptr);
        // The second instance is asked for a different program, wrapping from the last to the
        // first. If both wrote to shared storage, mine would now describe program p + 1 and the
        // checks below would fail.
        ASSERT_NE(second.program((p + 1) % kProgramCount), nullptr);
        EXPECT_EQ(mine->bank, 0u);
        EXPECT_EQ(mine->program, p);
        EXPECT_STREQ(mine->name, kProgramNames[p]);
    }
    // Indices run from 0 to kProgramCount - 1, so the count itself is the first one past the end;
    // hosts list the programs by asking until they get nullptr.
    EXPECT_EQ(first.program(kProgramCount), nullptr);
}
