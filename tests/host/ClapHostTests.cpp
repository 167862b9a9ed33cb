// The CLAP module as a host sees it: entry, factory and descriptor, the
// plug-in's extensions, parameters and audio ports, audio blocks with their
// parameter and meter events, and the saved state.

#include "AudioThreadGuard.hpp"
#include "ClapHost.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

using kestro_test::ClapAudioBlock;
using kestro_test::ClapEventList;
using kestro_test::ClapHost;
using kestro_test::ClapInStream;
using kestro_test::ClapInstance;
using kestro_test::ClapModule;
using kestro_test::ClapOutStream;
using kestro_test::clapStateChunk;
using kestro_test::clapStateStrings;
using kestro_test::kUnlimited;

namespace {

// The ids double as indexes into kDefaults and as positions in the saved state. Ids 2, 4 and 5
// have no constant here and are written as numbers where tests use them.
constexpr clap_id kInput = 0, kAttack = 1, kLength = 3, kDrive = 6, kMix = 7, kOutput = 8, kBypass = 9;
constexpr clap_id kInPeak = 10, kOutPeak = 11;
constexpr uint32_t kStereoPortId = 0x7FFFFFFDu;

// Defaults of the ten input parameters, in id order.
constexpr std::array<float, 10> kDefaults = {0, 0, 0, 0, 50, 0, 0, 100, 0, 0};

// The strings of a fresh instance's state, before the terminator.
std::vector<std::string> freshStateStrings()
{
    // Three strings come first, then symbol and value pairs in id order. The value of parameter id
    // is therefore at index 4 + 2 * id: 4 for input, 18 for mix. Tests rely on that position when
    // they replace a single value.
    return {"__dpf_program__", "0", "__dpf_parameters_begin__",
            "input", "0", "attack", "0", "body", "0", "length", "0", "sensitivity", "50",
            "tone", "0", "drive", "0", "mix", "100", "output", "0", "bypass", "0",
            "__dpf_parameters_end__"};
}

// A macro and not a function, because a fatal assertion returns from the function it stands in.
// Written this way it ends the test itself, with the load error as its message, before anything
// touches a null entry or factory.
#define ASSERT_MODULE_OK() ASSERT_TRUE(ClapModule::get().ok()) << ClapModule::get().error()

std::set<clap_id> idsOf(const std::vector<clap_event_param_value_t>& events)
{
    // A set drops order and repetition: tests that compare it check which parameters were
    // reported, not how many times.
    std::set<clap_id> ids;
    for (const auto& e : events)
        ids.insert(e.param_id);
    return ids;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------------
// Entry, factory, descriptor

TEST(ClapEntry, ReportsVersionAndOnlyThePluginFactory)
{
    ASSERT_MODULE_OK();
    const clap_plugin_entry_t* entry = ClapModule::get().entry();
    EXPECT_EQ(entry->clap_version.major, 1u);
    EXPECT_EQ(entry->clap_version.minor, 1u);
    EXPECT_EQ(entry->clap_version.revision, 1u);

    // The real id is checked first, so the null results below cannot come from a get_factory that
    // refuses everything.
    EXPECT_NE(entry->get_factory(CLAP_PLUGIN_FACTORY_ID), nullptr);
    for (const char* other : {"", "clap.plugin-factory2", "clap.preset-discovery-factory/draft-1",
                              "clap.plugin-invalidation-factory/draft0"})
        EXPECT_EQ(entry->get_factory(other), nullptr) << other;
}

// Beyond the descriptor's text, this pins down the list's edges: index 0 is valid and index 1,
// equal to the count, gives null. Hosts may store the id in their projects, so a change there
// would keep old projects from finding the plug-in.
TEST(ClapFactory, DescribesExactlyOnePlugin)
{
    ASSERT_MODULE_OK();
    const clap_plugin_factory_t* factory = ClapModule::get().factory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->get_plugin_count(factory), 1u);

    const clap_plugin_descriptor_t* desc = factory->get_plugin_descriptor(factory, 0);
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(desc->clap_version.major, 1u);
    EXPECT_EQ(desc->clap_version.minor, 1u);
    EXPECT_EQ(desc->clap_version.revision, 1u);
    EXPECT_STREQ(desc->id, "audio.tarvane.kestro");
    EXPECT_STREQ(desc->name, "Tarvane Kestro");
    EXPECT_STREQ(desc->vendor, "Tarvane");
    EXPECT_STREQ(desc->url, "");
    EXPECT_STREQ(desc->manual_url, "");
    EXPECT_STREQ(desc->support_url, "");
    EXPECT_STREQ(desc->version, "");
    EXPECT_STREQ(desc->description,
                 "Tarvane Kestro: transient shaping, sustain, tail shortening, tone and saturation. 0.1.0 beta.");
    ASSERT_NE(desc->features, nullptr);
    std::vector<std::string> features;
    // The array ends with a null pointer. The limit of 16 keeps the loop finite if that end is
    // lacking, and the comparison then fails on the surplus entries.
    for (const char* const* f = desc->features; *f != nullptr && features.size() < 16; ++f)
        features.emplace_back(*f);
    EXPECT_EQ(features, (std::vector<std::string>{"audio-effect", "compressor", "equalizer", "stereo"}));

    EXPECT_EQ(factory->get_plugin_descriptor(factory, 1), nullptr);
}

// Near misses show that the whole id is compared, case included: a shorter prefix, a longer string
// and an upper-case form must all be turned down.
TEST(ClapFactory, CreatesOnlyItsOwnId)
{
    ASSERT_MODULE_OK();
    ClapHost host;
    {
        // The inner scope destroys the valid instance before the refused ids are tried.
        ClapInstance own(host, "audio.tarvane.kestro");
        EXPECT_TRUE(own.created());
    }
    for (const char* other : {"", "audio.tarvane", "audio.tarvane.kestro2", "AUDIO.TARVANE.KESTRO", "com.other.plugin"})
    {
        ClapInstance instance(host, other);
        EXPECT_FALSE(instance.created()) << "id \"" << other << "\"";
    }
}

// ---------------------------------------------------------------------------------------------------------------------
// The plug-in object: extensions, lifecycle, parameters, ports

TEST(ClapPlugin, OffersParamsStateAudioPortsAndGuiOnly)
{
    ASSERT_MODULE_OK();
    ClapHost host;
    ClapInstance instance(host);
    ASSERT_TRUE(instance.created());
    // CLAP forbids get_extension before init, so the instance is initialised before its extensions
    // are queried.
    ASSERT_TRUE(instance.init());

    for (const char* id : {"clap.params", "clap.state", "clap.audio-ports", "clap.gui"})
        EXPECT_NE(instance.extension(id), nullptr) << id;

    std::vector<const char*> absent = {
        "clap.latency", "clap.note-ports", "clap.preset-load", "clap.preset-load.draft/2", "clap.tail",
        "clap.render", "clap.audio-ports-config", "clap.note-name", "clap.voice-info", "clap.thread-pool",
        "clap.state-context.draft/1", "clap.param-indication.draft/4", "clap.remote-controls.draft/2", ""};
#ifdef _WIN32
    // The Windows editor runs its own timer; only elsewhere does the module
    // rely on the host's timer support.
    absent.push_back("clap.timer-support");
#endif
    for (const char* id : absent)
        EXPECT_EQ(instance.extension(id), nullptr) << id;
}

// The callback is checked by its effect on the host's record: one reset must lead to exactly one
// restart request.
TEST(ClapPlugin, ResetAsksTheHostToRestart)
{
    ASSERT_MODULE_OK();
    ClapHost host;
    ClapInstance instance(host);
    ASSERT_TRUE(instance.ready());
    // Requests made during creation and activation would otherwise be included in the count.
    host.clearRecords();
    instance.get()->reset(instance.get());
    EXPECT_EQ(host.restartRequests, 1);
}

TEST(ClapParams, DescribesTheFourteenParameters)
{
    struct Expected {
        const char* name;
        const char* module;
        uint32_t flags;
        double min, max, def;
    };
    // A row's position is the parameter's id. The first ten rows are the inputs, which all carry
    // flag bit 0x20 (0x31 includes it); the last four are the meters, with flags 0x8. Reordering
    // rows changes which id each expectation belongs to.
    const Expected expected[] = {
        {"Entrada", "input", 0x20, -18, 18, 0},
        {"Golpe", "attack", 0x20, -100, 100, 0},
        {"Cuerpo", "body", 0x20, -100, 100, 0},
        {"Duracion", "length", 0x20, 0, 100, 0},
        {"Sensibilidad", "sensitivity", 0x20, 0, 100, 50},
        {"Tono", "tone", 0x20, -100, 100, 0},
        {"Saturacion", "drive", 0x20, 0, 100, 0},
        {"Original / efecto", "mix", 0x20, 0, 100, 100},
        {"Salida", "output", 0x20, -24, 6, 0},
        {"Bypass", "dpf_bypass", 0x31, 0, 1, 0},
        {"Entrada pico", "in_peak", 0x8, -90, 12, -90},
        {"Salida pico", "out_peak", 0x8, -90, 12, -90},
        {"Proteccion picos", "peak_gr", 0x8, 0, 30, 0},
        {"Cambio dinamico", "shape_db", 0x8, 0, 24, 0},
    };

    ASSERT_MODULE_OK();
    ClapHost host;
    ClapInstance instance(host);
    ASSERT_TRUE(instance.init());
    const clap_plugin_params_t* params = instance.params();
    ASSERT_NE(params, nullptr);
    // Fatal on purpose: the loop below takes 14 as the number of valid indexes.
    ASSERT_EQ(params->count(instance.get()), 14u);

    for (uint32_t i = 0; i < 14; ++i)
    {
        SCOPED_TRACE("parameter " + std::to_string(i));
        clap_param_info_t info;
        std::memset(&info, 0xA5, sizeof(info));  // so that a field left unset shows
        ASSERT_TRUE(params->get_info(instance.get(), i, &info));
        // Index and id must agree. The loop relies on it when it passes the index to value(),
        // which takes an id.
        EXPECT_EQ(info.id, i);
        EXPECT_STREQ(info.name, expected[i].name);
        EXPECT_STREQ(info.module, expected[i].module);
        EXPECT_EQ(info.flags, expected[i].flags);
        EXPECT_EQ(info.cookie, nullptr);
        EXPECT_EQ(info.min_value, expected[i].min);
        EXPECT_EQ(info.max_value, expected[i].max);
        EXPECT_EQ(info.default_value, expected[i].def);
        // A new instance holds the defaults, meters included.
        EXPECT_EQ(instance.value(i), expected[i].def);
    }
}

TEST(ClapAudioPorts, OneStereoPortEachWayPairedInPlace)
{
    ASSERT_MODULE_OK();
    ClapHost host;
    ClapInstance instance(host);
    ASSERT_TRUE(instance.init());
    const clap_plugin_audio_ports_t* ports = instance.audioPorts();
    ASSERT_NE(ports, nullptr);

    // Both directions go through the same checks; apart from the port's name, the expected values
    // are identical.
    for (const bool isInput : {true, false})
    {
        SCOPED_TRACE(isInput ? "input" : "output");
        ASSERT_EQ(ports->count(instance.get(), isInput), 1u);
        clap_audio_port_info_t info;
        std::memset(&info, 0, sizeof(info));
        ASSERT_TRUE(ports->get(instance.get(), 0, isInput, &info));
        // Input and output share one id. Together with in_place_pair below, each port thus names
        // its counterpart on the other side, which lets a host use one buffer for both.
        EXPECT_EQ(info.id, kStereoPortId);
        EXPECT_STREQ(info.name, isInput ? "Audio Input" : "Audio Output");
        EXPECT_EQ(info.flags, static_cast<uint32_t>(CLAP_AUDIO_PORT_IS_MAIN));
        EXPECT_EQ(info.channel_count, 2u);
        ASSERT_NE(info.port_type, nullptr);
        EXPECT_STREQ(info.port_type, "stereo");
        EXPECT_EQ(info.in_place_pair, kStereoPortId);

        // Index 1 is the first one past the single port, so the call must refuse it.
        EXPECT_FALSE(ports->get(instance.get(), 1, isInput, &info));
    }
}

TEST(ClapParams, ValueToTextPrintsThePlainValueAndSnapsBypass)
{
    struct Case {
        clap_id id;
        double value;
        const char* text;
    };
    // The bypass rows locate the switching point: 0.5 still prints as 0 and 0.51 as 1, so the
    // value has to exceed the middle. The other rows show that ordinary parameters print
    // unrounded, with six decimals.
    const Case cases[] = {
        {kInput, -18.0, "-18.000000"}, {kInput, 2.5, "2.500000"},  {kOutput, -24.0, "-24.000000"},
        {kInPeak, -90.0, "-90.000000"}, {kBypass, 0.0, "0.000000"}, {kBypass, 0.49, "0.000000"},
        {kBypass, 0.5, "0.000000"},      {kBypass, 0.51, "1.000000"}, {kBypass, 1.0, "1.000000"},
    };

    ASSERT_MODULE_OK();
    ClapHost host;
    ClapInstance instance(host);
    ASSERT_TRUE(instance.init());
    const clap_plugin_params_t* params = instance.params();
    ASSERT_NE(params, nullptr);
    for (const Case& c : cases)
    {
        char text[64];
        // The buffer starts without any NUL, so a text that was not terminated by the call cannot
        // compare equal.
        std::memset(text, 'x', sizeof(text));
        ASSERT_TRUE(params->value_to_text(instance.get(), c.id, c.value, text, sizeof(text)));
        EXPECT_STREQ(text, c.text) << "id " << c.id << " value " << c.value;
    }
}

TEST(ClapParams, TextToValueReadsADecimalNumberWithoutClamping)
{
    struct Case {
        clap_id id;
        const char* text;
        double value;
    };
    // 25 lies above the input gain's maximum of 18, and -40 below the output's minimum of -24, yet
    // both come back unchanged. Bypass text "0.5" is not snapped either, unlike in value_to_text.
    const Case cases[] = {
        {kInput, "-3.5", -3.5}, {kInput, "25", 25.0}, {kOutput, "-40", -40.0},
        {kMix, "100.000000", 100.0}, {kBypass, "1", 1.0}, {kBypass, "0.5", 0.5},
    };

    ASSERT_MODULE_OK();
    ClapHost host;
    ClapInstance instance(host);
    ASSERT_TRUE(instance.init());
    const clap_plugin_params_t* params = instance.params();
    ASSERT_NE(params, nullptr);
    for (const Case& c : cases)
    {
        // The start value lies outside every expected result, so a call that returns true without
        // writing is noticed.
        double value = -12345.0;
        ASSERT_TRUE(params->text_to_value(instance.get(), c.id, c.text, &value));
        EXPECT_EQ(value, c.value) << "id " << c.id << " text \"" << c.text << "\"";
    }
}

namespace {

// Switches the numeric locale to one with a decimal comma, when one is installed.
class CommaLocale {
public:
    // Tries the names in order and keeps the first one that is installed and really uses a comma;
    // a name alone does not prove that. If none fits, the previous locale is put back and ok()
    // stays false, which callers turn into a skip.
    CommaLocale()
    {
        const char* previous = std::setlocale(LC_NUMERIC, nullptr);
        // The text is copied because a later setlocale call may overwrite the storage behind the
        // returned pointer.
        saved = previous != nullptr ? previous : "C";
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "es_ES.UTF-8"})
        {
            if (std::setlocale(LC_NUMERIC, name) != nullptr && std::strcmp(std::localeconv()->decimal_point, ",") == 0)
            {
                active = true;
                return;
            }
        }
        // A candidate may have been selected and then rejected for its decimal point, so the old
        // locale has to be restored here too.
        std::setlocale(LC_NUMERIC, saved.c_str());
    }
    // The numeric locale belongs to the whole process; leaving it changed would affect the tests
    // that run afterwards. When no locale was found this sets the current one again, which changes
    // nothing.
    ~CommaLocale() { std::setlocale(LC_NUMERIC, saved.c_str()); }
    bool ok() const { return active; }

private:
    std::string saved;
    bool active = false;
};

}  // namespace

// Conversion that followed the locale would print "-9,250000", and would stop reading "-9.5" at
// the point and give -9. Both directions are therefore tried with values that have a fraction.
TEST(ClapParams, ValueTextsUseTheDecimalPointInAnyLocale)
{
    ASSERT_MODULE_OK();
    ClapHost host;
    ClapInstance instance(host);
    ASSERT_TRUE(instance.init());
    const clap_plugin_params_t* params = instance.params();

    // Declared after the instance, so the old locale is back before the plug-in is destroyed.
    CommaLocale locale;
    if (!locale.ok())
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    char text[64];
    ASSERT_TRUE(params->value_to_text(instance.get(), kInput, -9.25, text, sizeof(text)));
    EXPECT_STREQ(text, "-9.250000");
    double value = 0.0;
    ASSERT_TRUE(params->text_to_value(instance.get(), kInput, "-9.5", &value));
    EXPECT_EQ(value, -9.5);
}

// ---------------------------------------------------------------------------------------------------------------------
// Audio blocks, parameter events and meters

TEST(ClapProcess, NeutralSettingsPassAudioWithoutAllocatingOrLocking)
{
    ASSERT_MODULE_OK();
    ClapHost host;
    ClapInstance instance(host);
    ASSERT_TRUE(instance.ready(48000.0, 256));

    ClapAudioBlock block(256);
    for (uint32_t i = 0; i < 256; ++i)
        block.input(0)[i] = block.input(1)[i] = 0.5f * std::sin(0.1f * static_cast<float>(i));
    // A level the input never reaches: a plug-in that reported success without writing its output
    // would fail the comparison below.
    block.fillOutputs(9.0f);
    ClapEventList none, out;
    ASSERT_EQ(instance.process(none, block, out), CLAP_PROCESS_CONTINUE);
    for (uint32_t i = 0; i < 256; ++i)
    {
        ASSERT_NEAR(block.output(0)[i], block.input(0)[i], 1e-6f) << "frame " << i;
        ASSERT_NEAR(block.output(1)[i], block.input(1)[i], 1e-6f) << "frame " << i;
    }
    // Frame 16 sits close to a crest of the sine: sin(1.6) is about 0.9996, which gives a peak
    // near -6.02 dB. The tolerance of 0.1 dB covers the slightly higher samples found elsewhere in
    // the block.
    EXPECT_NEAR(instance.value(kInPeak), 20.0 * std::log10(0.5 * std::fabs(std::sin(0.1 * 16))), 0.1);

    // Blocks with parameter events in and meter events out, all set up
    // beforehand: the audio path allocates nothing and never waits for a lock.
    ClapEventList quieter, louder;
    // The gesture events surround the value as they would during a knob movement: begin at frame
    // 0, value at 10, end at 20. All three go through the event path on each even block.
    quieter.gesture(true, kOutput).paramValue(kOutput, -6.0, 10).gesture(false, kOutput, 20);
    louder.paramValue(kOutput, 0.0, 0).paramValue(kDrive, 20.0, 100);
    // The audio check above has already run by now, so it still counts on platforms where the rest
    // of the test is skipped.
    if (!kestro_test::audioThreadGuardAvailable())
        GTEST_SKIP() << "allocation and lock counting needs the GNU C library";
    kestro_test::armAudioThreadGuard();
    for (int n = 0; n < 100; ++n)
    {
        // Input level and gain settings alternate from block to block, so the parameters and
        // meters keep changing. Constant blocks might never reach the code that reports changes.
        block.fillInputs(n % 2 == 0 ? 0.25f : 0.75f);
        instance.process(n % 2 == 0 ? quieter : louder, block, out);
    }
    // Disarmed before any expectation is evaluated, because the test framework and paramValues()
    // may allocate and that would enter the counts.
    const kestro_test::AudioThreadCounts counts = kestro_test::disarmAudioThreadGuard();
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.blockingLocks, 0u);
    // process() clears out each time, so this looks at the last of the 100 blocks. It guards
    // against passing simply because no event was ever pushed.
    EXPECT_FALSE(out.paramValues().empty()) << "the guarded blocks reported no meters at all";

    // ... and the guard does see an allocation when one happens.
    kestro_test::armAudioThreadGuard();
    // The volatile pointer keeps the compiler from removing the unused malloc and free pair. The
    // expected count is exactly 1, since free is not counted and arming must not add allocations
    // of its own.
    void* volatile probe = std::malloc(16);
    std::free(probe);
    EXPECT_EQ(kestro_test::disarmAudioThreadGuard().allocations, 1u);
}

// Hosts may activate with a maximum of one frame and vary the block size
// from call to call: nothing is printed, on activation or in process, and the
// audio path neither allocates nor locks.
TEST(ClapProcess, VaryingAndSingleFrameBlocksNeitherAllocateLockNorPrint)
{
    ASSERT_MODULE_OK();
    if (!kestro_test::audioThreadGuardAvailable())
        GTEST_SKIP() << "allocation and lock counting needs the GNU C library";
    // With a maximum of 1 each block has one frame, with 2 the sizes alternate between 1 and 2,
    // and with 64 they vary widely.
    const uint32_t maxima[] = {1, 2, 64};
    for (uint32_t maxFrames : maxima)
    {
        SCOPED_TRACE("maximum block " + std::to_string(maxFrames));
        ClapHost host;
        ClapInstance instance(host);
        ASSERT_TRUE(instance.init());
        kestro_test::armAudioThreadGuard();
        // The result is stored and asserted after disarming. A fatal assertion here would leave
        // the test with the guard still armed.
        const bool activated = instance.activate(48000.0, 1, maxFrames);
        const kestro_test::AudioThreadCounts setup = kestro_test::disarmAudioThreadGuard();
        ASSERT_TRUE(activated);
        // Activation may allocate and lock, so of the three counts only the output is checked at
        // this stage.
        EXPECT_EQ(setup.outputBytes, 0u) << setup.output;
        ASSERT_TRUE(instance.startProcessing());

        // Buffers and lists are built while the guard is off, since their constructors allocate.
        ClapAudioBlock block(maxFrames);
        block.fillInputs(0.5f);
        ClapEventList events, none, out;
        events.paramValue(kDrive, 30.0, 0).paramValue(kOutput, -3.0, 0);
        kestro_test::armAudioThreadGuard();
        // Failures are counted and compared afterwards; an assertion inside the loop could
        // allocate, or return while the guard is armed.
        int failures = 0;
        for (uint32_t n = 0; n < 100; ++n)
        {
            // Gives sizes from 1 to maxFrames. For 64, n = 1 gives 8, n = 9 gives 64 and n = 10
            // wraps to 7. As 7 and 64 share no factor, each size occurs within the 100 rounds.
            block.setFrames(1 + (n * 7) % maxFrames);
            if (instance.process(n % 3 == 0 ? events : none, block, out) != CLAP_PROCESS_CONTINUE)
                ++failures;
        }
        const kestro_test::AudioThreadCounts counts = kestro_test::disarmAudioThreadGuard();
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(counts.allocations, 0u);
        EXPECT_EQ(counts.blockingLocks, 0u);
        EXPECT_EQ(counts.outputBytes, 0u) << counts.output;
    }
}

TEST(ClapProcess, AppliesParameterEventsBeforeTheBlockWhateverTheirTime)
{
    ASSERT_MODULE_OK();
    ClapHost host;
    // Two fresh instances get the same input, so any difference in their output comes from the
    // event.
    ClapInstance withEvent(host), without(host);
    ASSERT_TRUE(withEvent.ready());
    ASSERT_TRUE(without.ready());

    constexpr uint32_t frames = 256;
    ClapAudioBlock a(frames), b(frames);
    a.fillInputs(0.25f);
    b.fillInputs(0.25f);
    ClapEventList late, none, out;
    // The event is stamped with frame 255, the last of the block. The checks below look at frames
    // 254 and 128, which would be equal in both outputs if the change waited for its time.
    late.paramValue(kOutput, -24.0, frames - 1);
    ASSERT_EQ(withEvent.process(late, a, out), CLAP_PROCESS_CONTINUE);
    ASSERT_EQ(without.process(none, b, out), CLAP_PROCESS_CONTINUE);

    EXPECT_EQ(withEvent.value(kOutput), -24.0);
    // The gain is in force from the first frame, not from the event's time
    // (in the first block it starts there; in later ones it glides from there).
    EXPECT_LT(std::fabs(a.output(0)[frames - 2]), 0.9f * std::fabs(b.output(0)[frames - 2]));
    EXPECT_LT(std::fabs(a.output(1)[frames / 2]), std::fabs(b.output(1)[frames / 2]));
}

namespace {

// Values exact in single precision as plain and as normalised values.
const std::vector<std::pair<clap_id, double>> kFirstBlockValues = {
    {kAttack, 50.0}, {2, -25.0}, {kLength, 37.5}, {4, 75.0}, {5, -50.0}, {kDrive, 25.0}, {kMix, 87.5}, {kOutput, -1.5}};

// Kick-like hits (a decaying 55 Hz sine, one every 4000 frames) over a quiet
// tone, different on each channel, so that every frame has sound.
float drumFrame(uint32_t frame, uint32_t channel)
{
    // The hit's clock restarts every 4000 frames, about 83 ms. By then the envelope has fallen to
    // exp(-2.08), about 0.125 of its start, so the hits remain distinct.
    const double t = static_cast<double>(frame % 4000) / 48000.0;
    const double hit = 0.8 * std::exp(-t * 25.0) * std::sin(2.0 * M_PI * 55.0 * t);
    // The tone uses the running frame number, not t, and so continues across the hits without a
    // jump. Callers must pass the position in the whole signal, not the one within a block.
    const double tone = 0.02 * std::sin(2.0 * M_PI * (channel == 0 ? 440.0 : 660.0) * frame / 48000.0);
    return static_cast<float>(hit + tone);
}

}  // namespace

// The first block after activation starts at the values in force, so values
// that reach the plug-in before it or with it are in force from its first
// sample: the output equals, bit for bit, that of an instance given the same
// values before it was activated. (The framework applies a block's parameter
// events before the block, whatever their time.)
TEST(ClapProcess, ValuesArrivingWithTheFirstBlockAreInForceFromItsFirstSample)
{
    ASSERT_MODULE_OK();
    // 24 blocks of 256 frames make 6144 frames, or 128 ms. That takes in the second hit at frame
    // 4000, so a later transient is compared as well as the start.
    constexpr uint32_t kFrames = 256, kBlocks = 24;

    enum class Delivery { BeforeActivation, AtTimeZero, InABlockOfNoFrames, LateInTheBlock, AfterReactivation };
    struct Row {
        const char* name;
        Delivery delivery;
    };
    // The reference row has to stay first: the later rows compare their output with what it
    // stored.
    const Row rows[] = {
        {"values set before activation (the reference)", Delivery::BeforeActivation},
        {"events at time 0 of the first block", Delivery::AtTimeZero},
        {"events in a block of no frames before the first", Delivery::InABlockOfNoFrames},
        {"events at the last frame of the first block", Delivery::LateInTheBlock},
        {"events at time 0 of the first block after activating again", Delivery::AfterReactivation},
    };

    std::vector<float> reference[2];
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ClapHost host;
        ClapInstance instance(host);
        ASSERT_TRUE(instance.init());
        ClapEventList values, none, out;
        for (const auto& v : kFirstBlockValues)
            values.paramValue(v.first, v.second, row.delivery == Delivery::LateInTheBlock ? kFrames - 1 : 0);
        // This goes through the params flush, which works on an instance that is initialised but
        // not yet active.
        if (row.delivery == Delivery::BeforeActivation)
            instance.setValues(kFirstBlockValues);
        ASSERT_TRUE(instance.activate(48000.0, 1, kFrames));
        ASSERT_TRUE(instance.startProcessing());

        ClapAudioBlock block(kFrames);
        if (row.delivery == Delivery::AfterReactivation)
        {
            // other values played first
            ClapEventList other;
            // These values differ from the ones under test. Anything the smoothing kept across the
            // reactivation would pull the start of the output away from the reference.
            other.paramValue(kAttack, -80.0).paramValue(kOutput, -12.0);
            for (uint32_t b = 0; b < 4; ++b)
            {
                for (uint32_t i = 0; i < kFrames; ++i)
                    block.input(0)[i] = block.input(1)[i] = drumFrame(b * kFrames + i, 0);
                ASSERT_EQ(instance.process(b == 0 ? other : none, block, out), CLAP_PROCESS_CONTINUE);
            }
            // Processing is stopped and the instance deactivated but not destroyed, so its
            // parameter values and any retained audio state meet the second activation.
            instance.deactivate();
            ASSERT_TRUE(instance.activate(48000.0, 1, kFrames));
            ASSERT_TRUE(instance.startProcessing());
        }
        if (row.delivery == Delivery::InABlockOfNoFrames)
        {
            // The values are delivered here, before any audio has run. withValues stays false for
            // this row, so they are not sent a second time.
            ClapAudioBlock empty(0);
            ASSERT_EQ(instance.process(values, empty, out), CLAP_PROCESS_CONTINUE);
        }

        std::vector<float> output[2];
        for (uint32_t b = 0; b < kBlocks; ++b)
        {
            for (uint32_t i = 0; i < kFrames; ++i)
                for (uint32_t c = 0; c < 2; ++c)
                    block.input(c)[i] = drumFrame(b * kFrames + i, c);
            // The events go out once, with block 0, and just in the rows that deliver them with
            // audio. The other two rows have already applied them by this point.
            const bool withValues = b == 0 && (row.delivery == Delivery::AtTimeZero ||
                                               row.delivery == Delivery::LateInTheBlock ||
                                               row.delivery == Delivery::AfterReactivation);
            ASSERT_EQ(instance.process(withValues ? values : none, block, out), CLAP_PROCESS_CONTINUE);
            for (uint32_t c = 0; c < 2; ++c)
                output[c].insert(output[c].end(), block.output(c), block.output(c) + kFrames);
        }
        // Checked after the audio in each row, the reference included: if the values never arrived
        // anywhere, all outputs would match and prove nothing.
        for (const auto& v : kFirstBlockValues)
            EXPECT_EQ(instance.value(v.first), v.second) << "id " << v.first;

        if (row.delivery == Delivery::BeforeActivation)
        {
            reference[0] = output[0];
            reference[1] = output[1];
            continue;
        }
        for (uint32_t c = 0; c < 2; ++c)
        {
            // Finds the first sample that differs, and the message gives its frame. Each row
            // produces the same 6144 samples per channel, so the reference is long enough for the
            // whole range.
            const auto parted = std::mismatch(output[c].begin(), output[c].end(), reference[c].begin());
            EXPECT_TRUE(parted.first == output[c].end())
                << "channel " << c << " parts from the reference at frame " << (parted.first - output[c].begin());
        }
    }
}

// A change after the first block glides, from the block it arrives with: a
// gain of -24 dB on a steady input starts near the input's level and falls.
TEST(ClapProcess, ChangesAfterTheFirstBlockStillGlide)
{
    // The same -24 dB change is sent with the first, second or fifth block. With the first it has
    // to be in full force at once; later it must neither jump there nor stay without effect.
    ASSERT_MODULE_OK();
    constexpr uint32_t kFrames = 256;
    // This local is the input level and hides the parameter id of the same name within the test.
    constexpr float kInput = 0.25f;
    // The factor is 10^-1.2, about 0.063, which takes 0.25 down to about 0.0158.
    const float attenuated = kInput * std::pow(10.0f, -24.0f / 20.0f);

    struct Row {
        const char* name;
        uint32_t arrivesWithBlock;
        bool glides;
    };
    for (const Row& row : {Row{"with the first block", 0, false}, Row{"with the second block", 1, true},
                           Row{"with the fifth block", 4, true}})
    {
        SCOPED_TRACE(row.name);
        ClapHost host;
        ClapInstance instance(host);
        ASSERT_TRUE(instance.ready(48000.0, kFrames));
        ClapAudioBlock block(kFrames);
        block.fillInputs(kInput);
        ClapEventList change, none, out;
        change.paramValue(kOutput, -24.0);
        // Runs up to the block that carries the change and stops there, so the samples read below
        // belong to that block. The blocks before it are plain lead-in at unchanged gain.
        for (uint32_t b = 0; b <= row.arrivesWithBlock; ++b)
            ASSERT_EQ(instance.process(b == row.arrivesWithBlock ? change : none, block, out), CLAP_PROCESS_CONTINUE);
        const float first = block.output(0)[0], last = block.output(0)[kFrames - 1];
        if (row.glides)
        {
            // In numbers, the first sample must exceed 0.2375, and the last must lie between about
            // 0.032 and 0.1875. The block lasts 5.3 ms, roughly a third of the smoothing time, so
            // the gain is clearly on its way but far from its target.
            EXPECT_GT(first, 0.95f * kInput);      // one step of the 15 ms smoothing
            EXPECT_LT(last, 0.75f * kInput);       // and falling
            EXPECT_GT(last, 2.0f * attenuated);    // not there yet
        }
        else
        {
            EXPECT_NEAR(first, attenuated, 1e-6f);  // -24 dB from the first frame
            EXPECT_NEAR(last, attenuated, 1e-6f);
        }
    }
}

// A host can send a block without frames just to deliver parameter changes. Both values must be
// readable afterwards although no sample was processed.
TEST(ClapProcess, ZeroFrameBlockAppliesEventsAndReportsNothing)
{
    ASSERT_MODULE_OK();
    ClapHost host;
    ClapInstance instance(host);
    ASSERT_TRUE(instance.ready());

    ClapAudioBlock empty(0);
    ClapEventList in, out;
    in.paramValue(kOutput, -1.0).paramValue(kMix, 40.0, 0);
    EXPECT_EQ(instance.process(in, empty, out), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(instance.value(kOutput), -1.0);
    EXPECT_EQ(instance.value(kMix), 40.0);
    // A fresh instance would report both peak meters after a block with frames.
    EXPECT_EQ(out.size(), 0u);
}

TEST(ClapProcess, IgnoresEventsThatAreNotCoreParameterValues)
{
    // Each event would set the input gain to 12 if it were taken as a value;
    // a valid event after it must still be applied.
    auto paramLike = [](uint16_t space, uint16_t type) {
        // Builds an event with the full size and layout of a parameter value but with a chosen
        // space and type. The header fields are, in order, size, time, space, type and flags.
        clap_event_param_value_t e{};
        e.header = {sizeof(e), 0, space, type, 0};
        e.param_id = kInput;
        e.note_id = -1;
        e.port_index = e.channel = e.key = -1;
        e.value = 12.0;
        return e;
    };
    struct Case {
        const char* what;
        clap_event_param_value_t event;
    };
    auto gestureLike = [&](uint16_t type) {
        clap_event_param_value_t e = paramLike(CLAP_CORE_EVENT_SPACE_ID, type);
        // raw() copies as many bytes as the header declares, so the plug-in receives an event of
        // the size a real gesture has, although it was built in the larger struct.
        e.header.size = sizeof(clap_event_param_gesture_t);
        return e;
    };
    clap_event_param_value_t headerOnly = paramLike(CLAP_CORE_EVENT_SPACE_ID, 0x7FFF);
    // With this size nothing beyond the header is copied; the list pads the rest of its slot with
    // zeros.
    headerOnly.header.size = sizeof(clap_event_header_t);
    clap_event_param_mod_t mod{};
    mod.header = {sizeof(mod), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_MOD, 0};
    mod.param_id = kInput;
    mod.note_id = -1;
    mod.port_index = mod.channel = mod.key = -1;
    mod.amount = 12.0;
    clap_event_param_value_t modAsValue;
    // The copy puts the modulation into the table's common event type. Equal sizes make sure that
    // no byte is cut off; the header inside still says it is a modulation.
    static_assert(sizeof(mod) == sizeof(modAsValue), "same layout");
    std::memcpy(&modAsValue, &mod, sizeof(mod));

    const Case cases[] = {
        {"parameter value in event space 1", paramLike(1, CLAP_EVENT_PARAM_VALUE)},
        {"parameter value in event space 0x7FFF", paramLike(0x7FFF, CLAP_EVENT_PARAM_VALUE)},
        {"unknown type 0x7FFF in event space 3", paramLike(3, 0x7FFF)},
        {"unknown core type, header only", headerOnly},
        {"parameter modulation", modAsValue},
        {"gesture begin", gestureLike(CLAP_EVENT_PARAM_GESTURE_BEGIN)},
        {"gesture end", gestureLike(CLAP_EVENT_PARAM_GESTURE_END)},
    };

    ASSERT_MODULE_OK();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ClapHost host;
        ClapInstance instance(host);
        ASSERT_TRUE(instance.ready());
        ClapAudioBlock block(64);
        ClapEventList in, out;
        // The valid mix event comes second on purpose: a plug-in that stopped at the first event
        // it did not know would leave mix at 100.
        in.raw(c.event.header).paramValue(kMix, 40.0);
        EXPECT_EQ(instance.process(in, block, out), CLAP_PROCESS_CONTINUE);
        // 0 is the default input gain, so it shows that the odd event changed nothing.
        EXPECT_EQ(instance.value(kInput), 0.0);
        EXPECT_EQ(instance.value(kMix), 40.0);

        // flush takes the same path.
        ClapEventList flushIn, flushOut;
        // A different mix value, 60, tells the flush's effect apart from the 40 that process has
        // already set.
        flushIn.raw(c.event.header).paramValue(kMix, 60.0);
        instance.flush(flushIn, flushOut);
        EXPECT_EQ(instance.value(kInput), 0.0);
        EXPECT_EQ(instance.value(kMix), 60.0);
    }
}

namespace {

// Runs in a child process: an instance that gets a value for a parameter id
// it does not have must ignore it and go on as before. Exits 0 when it did.
[[noreturn]] void feedUnknownParameterIdAndExit(clap_id id)
{
    ClapHost host;
    // Collects the outcome of all steps, because the parent process learns just the exit code and
    // a failed expectation here would not reach it.
    bool ok = true;
    {
        // The inner scope destroys the instance before std::exit, which does not run the
        // destructors of local objects.
        ClapInstance instance(host);
        ok = instance.ready();
        ClapAudioBlock block(64);
        ClapEventList in, out;
        // The unknown id goes first, so the valid value after it shows that the rest of the list
        // is still handled.
        in.paramValue(id, 5.0).paramValue(kMix, 40.0);
        ok = ok && instance.process(in, block, out) == CLAP_PROCESS_CONTINUE;
        ClapEventList flushIn, flushOut;
        flushIn.paramValue(id, 5.0).paramValue(kDrive, 10.0);
        instance.flush(flushIn, flushOut);
        for (clap_id p = 0; p < 10; ++p)
        {
            // Mix was set through process and drive through flush, so both paths have to work. The
            // other eight must hold their defaults, which catches a stray write into a
            // neighbouring parameter.
            const double want = p == kMix ? 40.0 : p == kDrive ? 10.0 : kDefaults[p];
            ok = ok && instance.value(p) == want;
        }
        // Nothing but the meters comes out of the flush.
        for (const auto& e : flushOut.paramValues())
            ok = ok && e.param_id >= 10 && e.param_id < 14;
    }
    // The comparison results are turned into the exit code that EXPECT_EXIT tests for.
    std::exit(ok ? 0 : 1);
}

}  // namespace

// The ids cover the edges: 14 is the first one past the last parameter, 1000 lies well beyond it,
// and CLAP_INVALID_ID is the largest 32-bit value, which would expose faulty arithmetic on the id.
TEST(ClapProcess, IgnoresParameterIdsOutOfRange)
{
    ASSERT_MODULE_OK();
    // In a child process each, so that a plug-in writing out of bounds cannot
    // take the rest of the run down with it.
    for (const clap_id id : {clap_id{14}, clap_id{1000}, CLAP_INVALID_ID})
        EXPECT_EXIT(feedUnknownParameterIdAndExit(id), ::testing::ExitedWithCode(0), "") << "id " << id;
}

TEST(ClapProcess, ReportsChangedMetersAtTheLastFrameOnly)
{
    ASSERT_MODULE_OK();
    ClapHost host;
    ClapInstance instance(host);
    ASSERT_TRUE(instance.ready());

    constexpr uint32_t frames = 128;
    ClapAudioBlock block(frames);
    ClapEventList none, out;

    // The reported values are compared with the instance's current ones, so this has to be called
    // before the next block changes the meters.
    auto checkEvents = [&](const std::vector<clap_event_param_value_t>& events) {
        for (const auto& e : events)
        {
            SCOPED_TRACE("meter event for id " + std::to_string(e.param_id));
            EXPECT_EQ(e.header.size, sizeof(clap_event_param_value_t));
            // The meters describe the whole block, so they are stamped with its last frame, 127
            // here.
            EXPECT_EQ(e.header.time, frames - 1);
            EXPECT_EQ(e.header.space_id, CLAP_CORE_EVENT_SPACE_ID);
            EXPECT_TRUE(e.header.flags & CLAP_EVENT_IS_LIVE);
            EXPECT_GE(e.param_id, 10u);
            EXPECT_LT(e.param_id, 14u);
            EXPECT_EQ(e.value, instance.value(e.param_id)) << "not the plain value";
        }
    };

    // Silence on a new instance: both peak meters read -90, which the host
    // has not been told yet; the other two stay at 0.
    ASSERT_EQ(instance.process(none, block, out), CLAP_PROCESS_CONTINUE);
    // Equal sizes mean that paramValues() filtered nothing out, so the checks that follow cover
    // the complete output.
    EXPECT_EQ(out.size(), out.paramValues().size()) << "only parameter-value events";
    EXPECT_EQ(idsOf(out.paramValues()), (std::set<clap_id>{kInPeak, kOutPeak}));
    checkEvents(out.paramValues());
    EXPECT_NEAR(instance.value(kInPeak), -90.0, 1e-4);  // the -90 dB floor

    // Nothing changed: nothing to report.
    ASSERT_EQ(instance.process(none, block, out), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(out.size(), 0u);

    // A louder block reports the input peak with its plain dB value.
    block.fillInputs(0.5f);
    ASSERT_EQ(instance.process(none, block, out), CLAP_PROCESS_CONTINUE);
    // Only the input meter is required: the output meter normally moves as well, and the exact set
    // of reported meters is left open.
    EXPECT_EQ(idsOf(out.paramValues()).count(kInPeak), 1u);
    checkEvents(out.paramValues());
    // A constant 0.5 has a peak of 0.5, or about -6.02 dB. The tight tolerance is possible because
    // no sine crest has to be hit here.
    EXPECT_NEAR(instance.value(kInPeak), 20.0 * std::log10(0.5), 1e-4);

    // The same peak again: the input meter is not reported twice.
    ASSERT_EQ(instance.process(none, block, out), CLAP_PROCESS_CONTINUE);
    // Other meters may still be settling and be reported, so just the absence of the input peak is
    // required; whatever does come is checked for form.
    EXPECT_EQ(idsOf(out.paramValues()).count(kInPeak), 0u);
    checkEvents(out.paramValues());

    // A block of 0 frames runs nothing and reports nothing, even on an
    // instance whose meters the host has never seen.
    ClapInstance fresh(host);
    // A new instance is used because the first one's meters have already been reported, and an
    // empty output there would prove little.
    ASSERT_TRUE(fresh.ready());
    ClapAudioBlock empty(0);
    ASSERT_EQ(fresh.process(none, empty, out), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(out.size(), 0u);
}

TEST(ClapProcess, RefusesLayoutsOtherThanTwoChannelsEachWay)
{
    struct Case {
        std::vector<uint32_t> inputs, outputs;
        clap_process_status status;
    };
    // What counts is the channel total, not the number of ports: {1, 1} adds up to two and is
    // accepted, while {2, 2} adds up to four and is refused. No row exceeds the four channels that
    // ClapInstance::process accepts, so the verdict is the plug-in's.
    const Case cases[] = {
        {{2}, {2}, CLAP_PROCESS_CONTINUE},   {{1, 1}, {2}, CLAP_PROCESS_CONTINUE},
        {{2}, {1, 1}, CLAP_PROCESS_CONTINUE}, {{1}, {2}, CLAP_PROCESS_ERROR},
        {{3}, {2}, CLAP_PROCESS_ERROR},       {{}, {2}, CLAP_PROCESS_ERROR},
        {{2, 2}, {2}, CLAP_PROCESS_ERROR},    {{2}, {1}, CLAP_PROCESS_ERROR},
        {{2}, {3}, CLAP_PROCESS_ERROR},       {{2}, {}, CLAP_PROCESS_ERROR},
        {{2}, {2, 2}, CLAP_PROCESS_ERROR},
    };

    ASSERT_MODULE_OK();
    for (const Case& c : cases)
    {
        // Spells out the layout for the failure message, for example "inputs 1 1, outputs 2".
        std::string layout = "inputs";
        for (uint32_t n : c.inputs)
            layout += " " + std::to_string(n);
        layout += ", outputs";
        for (uint32_t n : c.outputs)
            layout += " " + std::to_string(n);
        SCOPED_TRACE(layout);

        ClapHost host;
        ClapInstance instance(host);
        ASSERT_TRUE(instance.ready());
        ClapAudioBlock block(64);
        block.inputPorts = c.inputs;
        block.outputPorts = c.outputs;
        // An audible level makes the meter check below meaningful: if the block had run, the input
        // peak would have left its initial -90.
        block.fillInputs(0.5f);
        ClapEventList none, out;
        EXPECT_EQ(instance.process(none, block, out), c.status);
        if (c.status == CLAP_PROCESS_ERROR)
        {
            // The block did not run: no meters measured, none reported.
            EXPECT_EQ(instance.value(kInPeak), -90.0);
            EXPECT_EQ(out.size(), 0u);
        }
    }
}

// The instance is initialised but never activated, so this covers flushing outside audio
// processing. With no block there is no last frame, and the meter events carry time 0.
TEST(ClapParams, FlushAppliesEventsAndReportsChangedMetersAtTimeZero)
{
    ASSERT_MODULE_OK();
    ClapHost host;
    ClapInstance instance(host);
    ASSERT_TRUE(instance.init());

    ClapEventList in, out;
    // Time 17 has no block to refer to here, and the value must take effect all the same.
    in.paramValue(kOutput, -1.0, 17).paramValue(kLength, 30.0);
    instance.flush(in, out);
    EXPECT_EQ(instance.value(kOutput), -1.0);
    EXPECT_EQ(instance.value(kLength), 30.0);

    // The host has not seen the peak meters' -90 yet.
    const auto events = out.paramValues();
    EXPECT_EQ(idsOf(events), (std::set<clap_id>{kInPeak, kOutPeak}));
    for (const auto& e : events)
    {
        EXPECT_EQ(e.header.time, 0u);
        EXPECT_TRUE(e.header.flags & CLAP_EVENT_IS_LIVE);
        EXPECT_EQ(e.value, -90.0);
    }

    ClapEventList none;
    // The first flush counts as having told the host, so an unchanged meter is not reported again.
    instance.flush(none, out);
    EXPECT_EQ(out.size(), 0u);
}

// ---------------------------------------------------------------------------------------------------------------------
// Saved state

TEST(ClapState, FreshInstanceSavesTheDefaultChunk)
{
    ASSERT_MODULE_OK();
    ClapHost host;
    ClapInstance instance(host);
    ASSERT_TRUE(instance.init());
    ASSERT_NE(instance.state(), nullptr);

    ClapOutStream stream;
    ASSERT_TRUE(instance.save(stream));
    // The sum is 18 bytes for the program pair, 25 for the begin marker, 66 for the ten symbols,
    // 23 for their values, 23 for the end marker and 2 for the terminator, each string counted
    // with its NUL.
    EXPECT_EQ(stream.bytes.size(), 157u);
    EXPECT_EQ(stream.bytes, clapStateChunk(freshStateStrings()));
}

TEST(ClapState, WritesEachValueWithTwelveSignificantDigits)
{
    struct Case {
        clap_id id;
        double value;
        const char* text;
    };
    // Values are kept in single precision, so 33.3 is saved as 33.2999992371, the twelve leading
    // digits of the nearest float. The input gain of 25 is limited to 18 when it is set, whereas
    // bypass keeps 0.5 and is not snapped. Whole numbers are written without a decimal part.
    const Case cases[] = {
        {kOutput, -1.0, "-1"},          {kDrive, 33.3, "33.2999992371"}, {kOutput, 0.8, "0.800000011921"},
        {kLength, 0.1, "0.10000000149"}, {kBypass, 0.5, "0.5"},           {kInput, 25.0, "18"},
        {kAttack, -100.0, "-100"},
    };

    ASSERT_MODULE_OK();
    for (const Case& c : cases)
    {
        SCOPED_TRACE("id " + std::to_string(c.id) + " set to " + std::to_string(c.value));
        ClapHost host;
        ClapInstance instance(host);
        ASSERT_TRUE(instance.init());
        instance.setValues({{c.id, c.value}});

        // Everything but the one changed string must equal a fresh state, so a value saved under
        // the wrong symbol fails too.
        std::vector<std::string> expected = freshStateStrings();
        expected[4 + 2 * c.id] = c.text;  // the value after the parameter's symbol
        EXPECT_EQ(instance.saveBytes(), clapStateChunk(expected));
    }
}

TEST(ClapState, RoundTripsThroughStreamsThatMoveFewBytesPerCall)
{
    ASSERT_MODULE_OK();
    ClapHost host;
    ClapInstance source(host);
    ASSERT_TRUE(source.init());
    // Loading a program other than 0 shows that the program number survives the trip. The load
    // also changes parameters, so the values are set after it and all ten are given.
    ClapInStream program(clapStateChunk({"__dpf_program__", "4"}));
    ASSERT_TRUE(source.load(program));
    source.setValues({{0, 2.5}, {1, -33.3}, {2, 12.0}, {3, 0.1}, {4, 77.0},
                      {5, -5.0}, {6, 33.3}, {7, 40.0}, {8, -1.0}, {9, 1.0}});
    const std::string reference = source.saveBytes();
    // saveBytes() returns an empty string on failure; without this check two failed saves would
    // compare equal further down.
    ASSERT_FALSE(reference.empty());
    ASSERT_GT(clapStateStrings(reference).size(), 1u);
    EXPECT_EQ(clapStateStrings(reference)[1], "4");

    // With one byte per call, every string of two or more bytes is split, and with 7 the calls end
    // at shifting places within strings. The plug-in must join the parts on reading and resend the
    // remainder on writing.
    for (const size_t perCall : {size_t{1}, size_t{7}, size_t{511}})
    {
        SCOPED_TRACE(std::to_string(perCall) + " bytes per call");
        ClapOutStream out(perCall);
        ASSERT_TRUE(source.save(out));
        EXPECT_EQ(out.bytes, reference);

        ClapInstance copy(host);
        ASSERT_TRUE(copy.init());
        ClapInStream in(reference, perCall);
        ASSERT_TRUE(copy.load(in));
        // Compared with the source instance and not with the literals above, because a value such
        // as 33.3 has been rounded to a float.
        for (clap_id id = 0; id < 10; ++id)
            EXPECT_EQ(copy.value(id), source.value(id)) << "id " << id;
        // Saving the copy again also covers the program number, which value() cannot show.
        EXPECT_EQ(copy.saveBytes(), reference);
    }
}

TEST(ClapState, WriteFailureEndsTheSaveWithoutCorruptedBytes)
{
    struct Case {
        size_t perCall;
        size_t failAt;
        int64_t result;
    };
    // Both -1 and 0 must count as failures; taking 0 as progress would repeat the same write
    // forever. The rows fail on the very first write, after up to 21 bytes in steps of 7, and
    // after 100 single bytes of the 157.
    const Case cases[] = {
        {kUnlimited, 0, -1}, {kUnlimited, 0, 0}, {7, 3, -1}, {7, 3, 0}, {1, 100, 0},
    };

    ASSERT_MODULE_OK();
    const std::string expected = clapStateChunk(freshStateStrings());
    for (const Case& c : cases)
    {
        SCOPED_TRACE("write " + std::to_string(c.failAt) + " returns " + std::to_string(c.result) + " after " +
                     (c.perCall == kUnlimited ? std::string("unlimited") : std::to_string(c.perCall)) +
                     " bytes per call");
        ClapHost host;
        ClapInstance instance(host);
        ASSERT_TRUE(instance.init());
        ClapOutStream stream(c.perCall);
        stream.failAt(c.failAt, c.result);
        EXPECT_FALSE(instance.save(stream));
        // The stream counts the failing call as well: with failAt 3, the calls 0 to 3 make four.
        EXPECT_EQ(stream.calls, c.failAt + 1) << "kept writing after the failure";
        ASSERT_LE(stream.bytes.size(), expected.size());
        // What was accepted before the failure must be an exact prefix of the full state, with
        // nothing repeated or left out.
        EXPECT_EQ(stream.bytes, expected.substr(0, stream.bytes.size())) << "bytes written out of order";
    }
}

namespace {

struct LoadCase {
    const char* name;
    std::string bytes;
    bool loads;
    std::array<float, 10> values;  // after the load, from attack = 30 and defaults otherwise
    const char* programSavedAfter;
    size_t rescans;                // host rescan requests the load makes
    size_t readErrorAt = kUnlimited;
    bool commaLocale = false;
};

// Expected values after a load: the defaults with attack at 30, as the test sets it beforehand,
// then the changes on top. A row built with it thus claims that all parameters it does not name
// were left alone.
std::array<float, 10> with(std::initializer_list<std::pair<clap_id, float>> changes)
{
    std::array<float, 10> values = kDefaults;
    values[kAttack] = 30.0f;
    for (const auto& c : changes)
        values[c.first] = c.second;
    return values;
}

// Has to stay above kLoadCases, which copies it: objects in one source file are initialised in the
// order of their definitions.
const std::string kOnlyMix =
    clapStateChunk({"__dpf_parameters_begin__", "mix", "50", "__dpf_parameters_end__"});

// Each row gives the bytes, the load's result, the ten values afterwards, the program number in
// the next save and the number of rescans. A failed load is not rolled back, so values read before
// the failure stay. The row without a terminator loads successfully and yet asks for no rescan.
// "12,5" is read as 12 under either locale, while "-2.5" keeps its fraction.
const LoadCase kLoadCases[] = {
    {"OnlyMixInParameterSection", kOnlyMix, true, with({{kMix, 50}}), "0", 1},
    {"ProgramOnlyLoadsThatProgram", clapStateChunk({"__dpf_program__", "1"}), true,
     {0, 40, -10, 15, 55, 0, 12, 100, -1, 0}, "1", 1},
    {"ProgramAfterParametersFailsKeepingWhatWasRead",
     clapStateChunk({"__dpf_parameters_begin__", "mix", "50", "__dpf_parameters_end__", "__dpf_program__", "2"}),
     false, with({{kMix, 50}}), "0", 0},
    {"MetersAndUnknownSymbolsAreSkipped",
     clapStateChunk({"__dpf_parameters_begin__", "in_peak", "5", "wobble", "3", "drive", "20",
                     "__dpf_parameters_end__"}),
     true, with({{kDrive, 20}}), "0", 1},
    {"DecimalCommaReadsTheDigitsBeforeIt",
     clapStateChunk({"__dpf_parameters_begin__", "drive", "12,5", "output", "-2.5", "__dpf_parameters_end__"}),
     true, with({{kDrive, 12}, {kOutput, -2.5f}}), "0", 1},
    {"DecimalPointUnderACommaLocale",
     clapStateChunk({"__dpf_parameters_begin__", "drive", "12,5", "output", "-2.5", "__dpf_parameters_end__"}),
     true, with({{kDrive, 12}, {kOutput, -2.5f}}), "0", 1, kUnlimited, true},
    {"ProgramSixIsKeptButLoadsNothing", clapStateChunk({"__dpf_program__", "6"}), true, with({}), "6", 1},
    {"NegativeProgramIsSkipped",
     clapStateChunk({"__dpf_program__", "-1", "__dpf_parameters_begin__", "mix", "50", "output", "-3",
                     "__dpf_parameters_end__"}),
     true, with({{kMix, 50}, {kOutput, -3}}), "0", 1},
    {"StateSectionIsSkipped",
     clapStateChunk({"__dpf_state_begin__", "mix", "10", "__dpf_state_end__", "__dpf_parameters_begin__", "mix",
                     "50", "__dpf_parameters_end__"}),
     true, with({{kMix, 50}}), "0", 1},
    {"MissingTerminatorKeepsWhatWasRead", clapStateChunk({"__dpf_parameters_begin__", "mix", "50"}, false), true,
     with({{kMix, 50}}), "0", 0},
    {"EmptyStreamFails", "", false, with({}), "0", 0},
    {"ReadErrorFails", kOnlyMix, false, with({}), "0", 0, 0},
};

// The test framework finds this overload through the parameter's type, so it must stay in the same
// namespace as LoadCase. It prints the row's name instead of the object's raw bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class ClapStateLoad : public ::testing::TestWithParam<LoadCase> {
};

// Switches LC_NUMERIC to a locale with a decimal comma for its lifetime.

}  // namespace

// Runs one row: set attack to 30, load the bytes, then check the values, the rescan requests and
// the program number in a new save.
TEST_P(ClapStateLoad, Case)
{
    const LoadCase& c = GetParam();
    ASSERT_MODULE_OK();

    // Held by pointer so that the locale exists just for the rows that ask for it and can be ended
    // before the test does.
    std::unique_ptr<CommaLocale> locale;
    if (c.commaLocale)
    {
        locale.reset(new CommaLocale());
        if (!locale->ok())
            GTEST_SKIP() << "no locale with a decimal comma (de_DE.UTF-8 or similar) is installed here, so reading "
                            "state under such a locale cannot be tried";
    }

    ClapHost host;
    ClapInstance instance(host);
    ASSERT_TRUE(instance.init());
    // Attack gets a value other than its default, so a load that resets the parameters it does not
    // mention is told apart from one that leaves them.
    instance.setValues({{kAttack, 30.0}});
    ASSERT_EQ(instance.value(kAttack), 30.0);
    // Requests made during the setup must not be added to the load's own rescans.
    host.clearRecords();

    ClapInStream stream(c.bytes);
    // For most rows this is kUnlimited, a call number that is never reached, so no read fails.
    stream.errorAt(c.readErrorAt);
    EXPECT_EQ(instance.load(stream), c.loads);

    for (clap_id id = 0; id < 10; ++id)
        EXPECT_EQ(instance.value(id), static_cast<double>(c.values[id])) << "id " << id;
    // The meter stays at its initial value even in the row whose data contains in_peak with 5.
    EXPECT_EQ(instance.value(kInPeak), -90.0);

    EXPECT_EQ(host.paramsRescans.size(), c.rescans);
    for (const clap_param_rescan_flags flags : host.paramsRescans)
        EXPECT_EQ(flags, static_cast<clap_param_rescan_flags>(CLAP_PARAM_RESCAN_VALUES | CLAP_PARAM_RESCAN_TEXT));

    // The old locale returns before the save, so the program check depends on what was loaded and
    // not on how a comma locale affects writing.
    locale.reset();
    const std::vector<std::string> saved = clapStateStrings(instance.saveBytes());
    // Fatal, since the next line reads index 1, the string after "__dpf_program__".
    ASSERT_GT(saved.size(), 1u);
    EXPECT_EQ(saved[1], c.programSavedAfter) << "program number written by the next save";
}

// The row's name becomes part of the test's name, so names in the table must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(ClapStateChunks, ClapStateLoad, ::testing::ValuesIn(kLoadCases),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });
