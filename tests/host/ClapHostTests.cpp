// Loads the CLAP module through clap_entry, creates the plug-in and runs a block.

#include "AudioThreadGuard.hpp"
#include "ModuleLoader.hpp"

#include "clap/entry.h"
#include "clap/ext/params.h"
#include "clap/plugin-factory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

const clap_host_t kHost = {
    CLAP_VERSION,
    nullptr,
    "kestro smoke host",
    "Tarvane",
    "",
    "0.1",
    [](const clap_host_t*, const char*) -> const void* { return nullptr; },
    [](const clap_host_t*) {},
    [](const clap_host_t*) {},
    [](const clap_host_t*) {},
};

uint32_t noEvents(const clap_input_events_t*) { return 0; }
const clap_event_header_t* noEvent(const clap_input_events_t*, uint32_t) { return nullptr; }
bool acceptEvent(const clap_output_events_t*, const clap_event_header_t*) { return true; }

}  // namespace

TEST(ClapModule, LoadsDescribesAndProcesses)
{
    kestro_test::Module module(KESTRO_CLAP_MODULE);
    ASSERT_TRUE(module.loaded()) << module.loadError();
    const auto* entry = module.symbol<const clap_plugin_entry_t*>("clap_entry");
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->init(KESTRO_CLAP_MODULE));

    const auto* factory = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    ASSERT_NE(factory, nullptr);
    ASSERT_EQ(factory->get_plugin_count(factory), 1u);
    const clap_plugin_descriptor_t* desc = factory->get_plugin_descriptor(factory, 0);
    ASSERT_NE(desc, nullptr);
    EXPECT_STREQ(desc->id, "audio.tarvane.kestro");
    EXPECT_STREQ(desc->name, "Tarvane Kestro");
    EXPECT_STREQ(desc->vendor, "Tarvane");

    const clap_plugin_t* plugin = factory->create_plugin(factory, &kHost, desc->id);
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(plugin->init(plugin));

    const auto* params = static_cast<const clap_plugin_params_t*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
    ASSERT_NE(params, nullptr);
    ASSERT_EQ(params->count(plugin), 14u);
    const char* names[] = {"Entrada", "Golpe", "Cuerpo", "Duracion", "Sensibilidad", "Tono", "Saturacion",
                           "Original / efecto", "Salida", "Bypass", "Entrada pico", "Salida pico",
                           "Proteccion picos", "Cambio dinamico"};
    for (uint32_t i = 0; i < 14; ++i)
    {
        clap_param_info_t info{};
        ASSERT_TRUE(params->get_info(plugin, i, &info));
        EXPECT_EQ(info.id, i);
        EXPECT_STREQ(info.name, names[i]);
    }

    ASSERT_TRUE(plugin->activate(plugin, 48000.0, 1, 256));
    ASSERT_TRUE(plugin->start_processing(plugin));

    std::vector<float> inL(256), inR(256), outL(256, 9.0f), outR(256, 9.0f);
    for (size_t i = 0; i < 256; ++i)
        inL[i] = inR[i] = 0.5f * std::sin(0.1f * static_cast<float>(i));
    float* inData[2] = {inL.data(), inR.data()};
    float* outData[2] = {outL.data(), outR.data()};
    clap_audio_buffer_t inBuf{inData, nullptr, 2, 0, 0};
    clap_audio_buffer_t outBuf{outData, nullptr, 2, 0, 0};
    const clap_input_events_t inEvents{nullptr, noEvents, noEvent};
    const clap_output_events_t outEvents{nullptr, acceptEvent};
    clap_process_t process{};
    process.steady_time = 0;
    process.frames_count = 256;
    process.audio_inputs = &inBuf;
    process.audio_outputs = &outBuf;
    process.audio_inputs_count = 1;
    process.audio_outputs_count = 1;
    process.in_events = &inEvents;
    process.out_events = &outEvents;
    EXPECT_EQ(plugin->process(plugin, &process), CLAP_PROCESS_CONTINUE);

    // Neutral settings pass quiet material through (within rounding).
    for (size_t i = 0; i < 256; ++i)
        ASSERT_NEAR(outL[i], inL[i], 1e-6f) << "frame " << i;

    // The audio path allocates nothing and never waits for a lock.
    kestro_test::armAudioThreadGuard();
    for (int block = 0; block < 100; ++block)
        plugin->process(plugin, &process);
    const kestro_test::AudioThreadCounts counts = kestro_test::disarmAudioThreadGuard();
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.blockingLocks, 0u);

    // ... and the guard does see an allocation when one happens.
    kestro_test::armAudioThreadGuard();
    void* volatile probe = malloc(16);
    free(probe);
    EXPECT_EQ(kestro_test::disarmAudioThreadGuard().allocations, 1u);

    double inPeak = 0.0;
    ASSERT_TRUE(params->get_value(plugin, 10, &inPeak));
    EXPECT_NEAR(inPeak, 20.0 * std::log10(0.5 * std::fabs(std::sin(0.1 * 16))), 0.1);

    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    plugin->destroy(plugin);
    entry->deinit();
}
