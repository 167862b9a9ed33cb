// Parameter storage, program loading and how parameters are described.

#include "PluginFactory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace DISTRHO;
using kestro_test::makePlugin;

namespace {
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
}

TEST(Parameters, NewInstanceHoldsEveryDefault)
{
    auto plugin = makePlugin();
    // The defaults are written out here instead of being read from the table, so an accidental
    // change to the table is noticed too. The last four entries are the meters at rest, with the
    // two peak meters at -90.
    const float expected[kParameterCount] = {0, 0, 0, 0, 50, 0, 0, 100, 0, 0, -90, -90, 0, 0};
    for (uint32_t i = 0; i < kParameterCount; ++i)
        EXPECT_EQ(plugin->getParameterValue(i), expected[i]) << "index " << i;
}

TEST(Parameters, StoresClampsAndIgnores)
{
    struct Case { uint32_t index; float value; uint32_t readIndex; float expected; };
    const Case cases[] = {
        {0, 25.0f, 0, 18.0f},           // clamped to maximum
        {8, -40.0f, 8, -24.0f},         // clamped to minimum
        {4, 101.0f, 4, 100.0f},
        {9, 0.5f, 9, 0.5f},             // the switch stores what it gets
        {2, -37.25f, 2, -37.25f},       // in range: stored exactly
        {1, kNaN, 1, 0.0f},             // not finite: ignored
        {1, kInf, 1, 0.0f},
        {1, -kInf, 1, 0.0f},
        {10, 5.0f, 10, -90.0f},         // meters cannot be set from outside
        {13, 5.0f, 13, 0.0f},
        {14, 1.0f, 14, 0.0f},           // out of range index: nothing, reads 0
        {0xFFFFFFFFu, 1.0f, 0xFFFFFFFFu, 0.0f},
    };
    for (const Case& c : cases)
    {
        // Every case gets a new instance, so all other parameters can be checked against their
        // defaults. For index 14 and above the skipped index never occurs in the loop, which means
        // that all real parameters are checked for changes.
        auto plugin = makePlugin();
        plugin->setParameterValue(c.index, c.value);
        EXPECT_EQ(plugin->getParameterValue(c.readIndex), c.expected) << "set " << c.index << " to " << c.value;
        for (uint32_t i = 0; i < kParameterCount; ++i)
            if (i != c.readIndex)
                EXPECT_EQ(plugin->getParameterValue(i), kParameterSpecs[i].defaultValue) << "index " << i << " changed";
    }
}

// Starting from 40 separates ignoring a bad value from resetting to the default. At the default of
// 0, as in the table of cases above, both would look the same.
TEST(Parameters, NonFiniteKeepsThePreviousValue)
{
    auto plugin = makePlugin();
    plugin->setParameterValue(1, 40.0f);
    plugin->setParameterValue(1, kNaN);
    plugin->setParameterValue(1, -kInf);
    EXPECT_EQ(plugin->getParameterValue(1), 40.0f);
}

TEST(Programs, LoadingSetsTheTenInputsAndNoMeter)
{
    auto plugin = makePlugin();
    float block[8] = {0.5f, -0.5f, 0.25f, 0, 0, 0, 0, 0};
    const float* ins[2] = {block, block};
    float outL[8], outR[8];
    float* outs[2] = {outL, outR};
    // Audio runs first so that the meters have had a signal to measure. If they still held their
    // resting values, a program load that reset them could go unnoticed.
    plugin->run(ins, outs, 8);
    const float meters[4] = {plugin->getParameterValue(10), plugin->getParameterValue(11),
                             plugin->getParameterValue(12), plugin->getParameterValue(13)};

    plugin->loadProgram(1);
    const float expected[10] = {0, 40, -10, 15, 55, 0, 12, 100, -1, 0};
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(plugin->getParameterValue(i), expected[i]) << "index " << i;
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(plugin->getParameterValue(10 + i), meters[i]);
}

TEST(Programs, EveryProgramLoadsItsRowAndOutOfRangeChangesNothing)
{
    for (uint32_t p = 0; p < kProgramCount; ++p)
    {
        auto plugin = makePlugin();
        // Moves input away from its default so that a program row holding 0 there must really
        // write it.
        plugin->setParameterValue(0, 7.0f);
        plugin->loadProgram(p);
        for (uint32_t i = 0; i < kInputParameterCount; ++i)
            EXPECT_EQ(plugin->getParameterValue(i), kProgramValues[p][i]) << "program " << p << " index " << i;
    }
    // Index 6 is the first one past the last program, and the largest unsigned value checks that a
    // range test does not wrap around. A rejected load must keep 33 rather than fall back to the
    // defaults.
    for (uint32_t p : {6u, 7u, 0xFFFFFFFFu})
    {
        auto plugin = makePlugin();
        plugin->setParameterValue(3, 33.0f);
        plugin->loadProgram(p);
        EXPECT_EQ(plugin->getParameterValue(3), 33.0f);
        EXPECT_EQ(plugin->getParameterValue(4), 50.0f);
    }
    // Program 0 is the default set of values.
    for (uint32_t i = 0; i < kInputParameterCount; ++i)
        EXPECT_EQ(kProgramValues[0][i], kParameterSpecs[i].defaultValue);
}

// Loading a program goes through the virtual store, so a subclass's check
// sees every program value.
TEST(Programs, LoadingGoesThroughSetParameterValue)
{
    // Records each call and then forwards it to the base class, so values are still stored as
    // usual. The initial lastIndex of 99 is not a parameter index, so it cannot be mistaken for a
    // recorded call.
    struct Recorder : TarvanePlugin {
        uint32_t calls = 0;
        uint32_t lastIndex = 99;
        void setParameterValue(uint32_t index, float value) override
        {
            ++calls;
            lastIndex = index;
            TarvanePlugin::setParameterValue(index, value);
        }
    };
    // The DPF base class reads these globals in its constructor, so they have to be set before the
    // Recorder is created directly.
    d_nextBufferSize = 512;
    d_nextSampleRate = 48000.0;
    Recorder plugin;
    plugin.loadProgram(3);
    // One call is expected for each of the ten inputs, ending with bypass at index 9. A call for a
    // meter would raise the count.
    EXPECT_EQ(plugin.calls, 10u);
    EXPECT_EQ(plugin.lastIndex, 9u);
}

TEST(Parameters, DescriptionsFollowTheTable)
{
    auto plugin = makePlugin();
    uint32_t bypassCount = 0, booleanCount = 0;
    for (uint32_t i = 0; i < kParameterCount; ++i)
    {
        Parameter p;
        plugin->initParameter(i, p);
        const ParameterSpec& row = kParameterSpecs[i];
        EXPECT_STREQ(p.name.buffer(), row.name);
        EXPECT_STREQ(p.symbol.buffer(), row.symbol);
        EXPECT_STREQ(p.unit.buffer(), row.unit);
        EXPECT_TRUE(p.shortName.isEmpty());
        EXPECT_EQ(p.ranges.min, row.minimum);
        EXPECT_EQ(p.ranges.max, row.maximum);
        EXPECT_EQ(p.ranges.def, row.defaultValue);
        EXPECT_EQ(p.midiCC, 0);
        EXPECT_EQ(p.groupId, kPortGroupNone);
        // In DPF's flags 0x01 is automatable, 0x02 boolean and 0x10 output. The nine continuous
        // controls are thus automatable, bypass is automatable and boolean, and the meters are
        // outputs only.
        const uint32_t expectedHints = i < 9 ? 0x01u : i == 9 ? 0x03u : 0x10u;
        EXPECT_EQ(p.hints, expectedHints) << "index " << i;
        // The index check and the count after the loop work together: the check puts the
        // designation at 9, and the count fails if no parameter carries it at all.
        if (p.designation == kParameterDesignationBypass)
        {
            ++bypassCount;
            EXPECT_EQ(i, 9u);
        }
        if (p.hints & kParameterIsBoolean)
        {
            ++booleanCount;
            EXPECT_EQ(i, 9u);
        }
    }
    EXPECT_EQ(bypassCount, 1u);
    EXPECT_EQ(booleanCount, 1u);

    // The loop above only shows that the plugin repeats its table. These literals fix the names in
    // the table itself, and their order along with them.
    const char* names[] = {"Entrada", "Golpe", "Cuerpo", "Duracion", "Sensibilidad", "Tono", "Saturacion",
                           "Original / efecto", "Salida", "Bypass", "Entrada pico", "Salida pico",
                           "Proteccion picos", "Cambio dinamico"};
    for (uint32_t i = 0; i < kParameterCount; ++i)
        EXPECT_STREQ(kParameterSpecs[i].name, names[i]);
}

TEST(Programs, NamesAreTheFactoryNames)
{
    auto plugin = makePlugin();
    const char* names[] = {"01 - Inicio neutro", "02 - Kick definido", "03 - Snare con cuerpo",
                           "04 - Percusion corta", "05 - 808 con caracter", "06 - Ataque suave"};
    // The bound comes from the program count and not from the array, so adding a program requires
    // adding its name here as well.
    for (uint32_t i = 0; i < kProgramCount; ++i)
    {
        String name;
        plugin->initProgramName(i, name);
        EXPECT_STREQ(name.buffer(), names[i]);
    }
}

TEST(Plugin, IdentityAndPorts)
{
    auto plugin = makePlugin();
    EXPECT_STREQ(plugin->getName(), "Tarvane Kestro");
    EXPECT_STREQ(plugin->getLabel(), "TarvaneKestro");
    EXPECT_STREQ(plugin->getMaker(), "Tarvane");
    EXPECT_STREQ(plugin->getHomePage(), "");
    EXPECT_STREQ(plugin->getDescription(),
                 "Tarvane Kestro: transient shaping, sustain, tail shortening, tone and saturation. 0.1.0 beta.");
    EXPECT_EQ(plugin->getVersion(), 257u);
    // The four characters are packed with the first in the highest byte, giving 0x54766B31. Hosts
    // use this number to recognise the plugin, so changing it would make saved projects lose track
    // of it.
    EXPECT_EQ(plugin->getUniqueId(), ('T' << 24) | ('v' << 16) | ('k' << 8) | '1');

    for (bool input : {true, false})
        for (uint32_t i = 0; i < 2; ++i)
        {
            AudioPort port;
            plugin->initAudioPort(input, i, port);
            // Port indexes start at 0 but names and symbols count from 1, so input 0 is "Audio
            // Input 1" with the symbol "audio_in_1".
            const std::string number = std::to_string(i + 1);
            EXPECT_EQ(std::string(port.name.buffer()), (input ? "Audio Input " : "Audio Output ") + number);
            EXPECT_EQ(std::string(port.symbol.buffer()), (input ? "audio_in_" : "audio_out_") + number);
            EXPECT_EQ(port.groupId, kPortGroupStereo);
        }
}
