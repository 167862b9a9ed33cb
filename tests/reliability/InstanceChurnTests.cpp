// Hosts create and destroy instances by the hundred while scanning. 200 full
// cycles per module; in the sanitizer build LeakSanitizer checks that nothing
// of them is left behind when the process ends.

#include "ClapHost.hpp"
#include "Vst3Host.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace kestro_test;

namespace {
// Both tests run a plug-in module through whole instance lifetimes in a loop: create, activate,
// process one 128-frame block, save the state, load the state of the cycle before, destroy. The
// module is obtained once ahead of the loop, so a cycle rebuilds the instance and not the module.
// `previous` carries the saved bytes forward, which means a load goes into a different instance
// from the one that saved them. The first cycle has nothing to load and skips that step.
constexpr int kCycles = 200;
}

TEST(InstanceChurn, ClapCreateProcessSaveLoadDestroy)
{
    ASSERT_TRUE(ClapModule::get().ok()) << ClapModule::get().error();
    std::string previous;
    for (int cycle = 0; cycle < kCycles; ++cycle)
    {
        // Declared before the instance, so it is destroyed after it at the end of the cycle.
        ClapHost host;
        ClapInstance instance(host);
        ASSERT_TRUE(instance.init()) << "cycle " << cycle;
        // Parameter 1 stays within 0 to 99 and differs between neighbouring cycles: cycle 137 sets
        // 37.
        instance.setValues({{1, static_cast<double>(cycle % 100)}, {6, 30.0}});
        ASSERT_TRUE(instance.activate(48000.0, 1, 128) && instance.startProcessing()) << "cycle " << cycle;

        ClapAudioBlock block(128);
        ClapEventList none, out;
        for (uint32_t i = 0; i < 128; ++i)
            block.input(0)[i] = block.input(1)[i] = 0.5f * std::sin(0.1f * static_cast<float>(i + cycle));
        ASSERT_EQ(instance.process(none, block, out), CLAP_PROCESS_CONTINUE);

        const std::string saved = instance.saveBytes();
        ASSERT_FALSE(saved.empty());
        if (!previous.empty())
        {
            ClapInStream in(previous, 7);
            EXPECT_TRUE(instance.load(in)) << "cycle " << cycle;
        }
        previous = saved;
    }
}

TEST(InstanceChurn, Vst3CreateProcessSaveLoadDestroy)
{
    Vst3Module module(KESTRO_VST3_MODULE);
    ASSERT_TRUE(module.ready()) << module.error();
    std::vector<uint8_t> previous;
    std::vector<float> audio(128);
    for (int cycle = 0; cycle < kCycles; ++cycle)
    {
        Vst3Instance instance(module);
        ASSERT_TRUE(instance.ready()) << "cycle " << cycle << ": " << instance.error();
        ASSERT_EQ(instance.prepare(48000.0, 128), static_cast<v3_result>(V3_OK));
        for (size_t i = 0; i < audio.size(); ++i)
            audio[i] = 0.5f * std::sin(0.1f * static_cast<float>(i + cycle));
        // The same vector feeds both channels; the parameter value steps from 0.0 to 0.9, so cycle
        // 137 sends 0.7.
        ASSERT_EQ(instance.process(audio, audio, {{4, 0, (cycle % 10) / 10.0}}).result, static_cast<v3_result>(V3_OK));

        std::vector<uint8_t> saved;
        ASSERT_EQ(instance.getState(saved), static_cast<v3_result>(V3_OK));
        if (!previous.empty())
        {
            EXPECT_EQ(instance.setState(previous, 7), static_cast<v3_result>(V3_OK));
            EXPECT_EQ(instance.setControllerState(previous, 7), static_cast<v3_result>(V3_OK));
        }
        previous = saved;
        // Processing stops before the instance is deactivated, the order VST3 expects.
        EXPECT_EQ(instance.setProcessing(false), static_cast<v3_result>(V3_OK));
        EXPECT_EQ(instance.setActive(false), static_cast<v3_result>(V3_OK));
    }
}
