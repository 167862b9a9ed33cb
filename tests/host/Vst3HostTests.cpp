// Host-level tests of the VST3 module: loaded through its entry points only
// and driven as a VST3 host drives it. Factory and class descriptions, the
// component's buses and processing setup, the edit controller's parameters,
// parameter exchange in `process`, and the saved state.

#include "Vst3Host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "AudioThreadGuard.hpp"

using namespace kestro_test;

namespace {

// ---------------------------------------------------------------------------
// Shared module and expectations

Vst3Module& sharedModule()
{
    // A function-local static is built on the first call and kept until the program exits, so the
    // tests in one run share a single loaded module. A load that fails is kept as well: ready()
    // then stays false and each test stops at its first check with the stored error.
    static Vst3Module module(KESTRO_VST3_MODULE);
    return module;
}

// These are macros because ASSERT_TRUE returns from the function it stands in. Expanded in a test
// body it ends the test; wrapped in a helper function it would only leave the helper, and the test
// would go on with an unusable module or instance.
#define ASSERT_MODULE_READY() ASSERT_TRUE(sharedModule().ready()) << sharedModule().error()
#define ASSERT_INSTANCE_READY(instance) ASSERT_TRUE((instance).ready()) << (instance).error()

// Class ids: 'DPF ', kind, 'Tvk1', 'Trvn', each word least significant byte first.
constexpr uint8_t kComponentClassId[16] = {0x20, 0x46, 0x50, 0x44, 0x73, 0x61, 0x6C, 0x63,
                                           0x31, 0x6B, 0x76, 0x54, 0x6E, 0x76, 0x72, 0x54};
// Differs from the component's id only within the second group of four bytes. The factory must
// tell the two classes apart by that group, which is also the one changed in the unknown id that
// the creation test uses.
constexpr uint8_t kControllerClassId[16] = {0x20, 0x46, 0x50, 0x44, 0x6C, 0x72, 0x74, 0x63,
                                            0x31, 0x6B, 0x76, 0x54, 0x6E, 0x76, 0x72, 0x54};

// Result codes as the 32-bit values the plug-in returns (COM values on Windows).
constexpr v3_result kOk = static_cast<v3_result>(V3_OK);
constexpr v3_result kNoInterface = static_cast<v3_result>(V3_NO_INTERFACE);
constexpr v3_result kInvalidArgument = static_cast<v3_result>(V3_INVALID_ARG);
constexpr v3_result kNotImplemented = static_cast<v3_result>(V3_NOT_IMPLEMENTED);
constexpr v3_result kInternalError = static_cast<v3_result>(V3_INTERNAL_ERR);
// Used as the code an injected stream failure returns, so that a save or load which passes the
// stream's own error on can be told from one that ends with kInternalError.
constexpr v3_result kOutOfMemory = static_cast<v3_result>(V3_NOMEM);

// An arrangement has one bit per speaker, so 0x3 is the two channels left and right. Adding
// another speaker's bit makes a different arrangement, which the plug-in has to refuse.
constexpr v3_speaker_arrangement kStereo = 0x3;
constexpr v3_speaker_arrangement kMono = V3_SPEAKER_M;

// Added to a plug-in index it gives the VST3 id: output has index 8 and id 11, bypass index 9 and
// id 12, and the first meter index 10 and id 13. Ids written as plain numbers in the tests follow
// the same sum.
constexpr v3_param_id kFirstPluginId = 3;  // after buffer size, sample rate and program

// The plain values that stand for normalised 0 and 1. Entries 0 to 9 of the table below follow the
// order of kSymbols; entries 10 to 13 are the meters, which have a range but no symbol here
// because they are not saved.
struct Range {
    float minimum;
    float maximum;
};

// Plug-in parameters 0..13 (VST3 ids 3..16).
constexpr Range kRanges[14] = {{-18, 18}, {-100, 100}, {-100, 100}, {0, 100}, {0, 100}, {-100, 100}, {0, 100},
                               {0, 100},  {-24, 6},    {0, 1},      {-90, 12}, {-90, 12}, {0, 30},  {0, 24}};

// Names of the parameters in a saved state, in the order in which they are written. They share
// their index with kRanges and Values, so a parameter moved in one table must move in the others,
// or values would be checked against the wrong range or name.
const char* const kSymbols[10] = {"input", "attack", "body", "length", "sensitivity",
                                  "tone",  "drive",  "mix",  "output", "bypass"};

using Values = std::array<float, 10>;

// Sensitivity at 50 and mix at 100 are the two defaults that are not zero. The values equal those
// of program 0, so a fresh instance and one that has loaded program 0 hold the same ten numbers.
constexpr Values kDefaults = {0, 0, 0, 0, 50, 0, 0, 100, 0, 0};

// Labels for the trace of the program test only. The tests of value texts spell the names out
// themselves, so a renamed program has to be changed there as well.
const char* const kProgramNames[6] = {"01 - Inicio neutro",   "02 - Kick definido",    "03 - Snare con cuerpo",
                                      "04 - Percusion corta", "05 - 808 con caracter", "06 - Ataque suave"};

// Plain values in the order of kSymbols. Row 1, for example, reads attack 40, body -10, length 15,
// sensitivity 55, drive 12, mix 100 and output -1, with input, tone and bypass at 0.
constexpr Values kPrograms[6] = {
    {0, 0, 0, 0, 50, 0, 0, 100, 0, 0},      {0, 40, -10, 15, 55, 0, 12, 100, -1, 0},
    {0, 20, 35, 0, 45, 10, 8, 100, -1, 0},  {0, 25, -15, 65, 65, 15, 0, 100, 0, 0},
    {0, 0, 10, 0, 35, -10, 25, 100, -2, 0}, {0, -45, 10, 0, 50, -15, 0, 100, 0, 0},
};

// Maps a plain value linearly onto 0..1 and holds it at the ends outside the range. Output (index
// 8) at -1.5 gives (-1.5 + 24) / 30 = 0.75; input at 25 gives 1.0 because its range ends at 18.
// Meters can be converted too, with indices 10 to 13.
double normalised(size_t index, double plain)
{
    const Range& r = kRanges[index];
    if (plain <= r.minimum)
        return 0.0;
    if (plain >= r.maximum)
        return 1.0;
    return (plain - r.minimum) / (static_cast<double>(r.maximum) - r.minimum);
}

// ---------------------------------------------------------------------------
// State chunks

std::vector<uint8_t> chunk(const std::vector<std::string>& strings, bool terminated = true)
{
    // Strings are written one after another, each closed by a zero byte, with no lengths or count.
    // Names and values alternate only because callers list them so, which lets tests build
    // malformed chunks with the same helper.
    std::vector<uint8_t> out;
    for (const std::string& s : strings)
    {
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
    }
    // The end mark is the byte 0xFE as a string of its own, closed by a zero like the others.
    // Passing false leaves it out and gives a chunk that breaks off, for the test of a stream that
    // ends too early.
    if (terminated)
    {
        out.push_back(0xFE);
        out.push_back(0);
    }
    return out;
}

std::string valueText(float value)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%.12g", static_cast<double>(value));
    return text;
}

// The chunk the plug-in writes for a program number and ten values.
std::vector<uint8_t> savedChunk(unsigned program, const Values& values)
{
    // The program number comes first, then the parameters between their begin and end marks, in
    // table order. Comparisons are byte for byte, so both the order and the number format count.
    // Meters have no entry.
    std::vector<std::string> strings{"__dpf_program__", std::to_string(program), "__dpf_parameters_begin__"};
    for (size_t i = 0; i < values.size(); ++i)
    {
        strings.push_back(kSymbols[i]);
        strings.push_back(valueText(values[i]));
    }
    strings.push_back("__dpf_parameters_end__");
    return chunk(strings);
}

// For failure messages: zero bytes appear as \0, printable ASCII as itself and other bytes as two
// hex digits, so the end mark of a chunk reads \xFE\0 and the borders between strings stay
// visible.
std::string printable(const std::vector<uint8_t>& bytes)
{
    std::string out;
    for (uint8_t b : bytes)
    {
        if (b == 0)
            out += "\\0";
        else if (b >= 0x20 && b < 0x7F)
            out += static_cast<char>(b);
        else
        {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02X", b);
            out += hex;
        }
    }
    return out;
}

::testing::AssertionResult sameBytes(const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected)
{
    // Returning an AssertionResult instead of a bool lets EXPECT_TRUE print both chunks in
    // readable form when they differ; a plain comparison of the vectors would list numbers.
    if (actual == expected)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual.size() << " bytes: " << printable(actual) << "\nexpected "
                                         << expected.size() << " bytes: " << printable(expected);
}

// True when the saved chunk holds the pair symbol, text.
::testing::AssertionResult holdsPair(const std::vector<uint8_t>& bytes, const std::string& symbol,
                                     const std::string& text)
{
    // The zero bytes on both sides make the match cover whole strings: "output" with "6" is not
    // found in a chunk that holds "output" and "60". The first zero belongs to the string before
    // the symbol, so the symbol must not be the very first string, which holds for saved chunks as
    // they open with the program.
    std::string needle;
    needle += '\0';
    needle += symbol;
    needle += '\0';
    needle += text;
    needle += '\0';
    // Built from the iterator range so that the zero bytes inside the chunk are kept; building
    // from a C string would end at the first one.
    const std::string haystack(bytes.begin(), bytes.end());
    if (haystack.find(needle) != std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no pair " << symbol << " = " << text << " in " << printable(bytes);
}

// Uses EXPECT because ASSERT cannot stand in a function that returns a value. If saving fails, the
// failure is recorded and whatever bytes were collected are returned, so the caller's own
// comparison still runs.
std::vector<uint8_t> saveOf(Vst3Instance& instance)
{
    std::vector<uint8_t> bytes;
    EXPECT_EQ(instance.getState(bytes), kOk);
    return bytes;
}

std::vector<float> constant(size_t frames, float value) { return std::vector<float>(frames, value); }

}  // namespace

// ===========================================================================
// Factory

TEST(Vst3Factory, AnswersItsInterfacesAndDescribesTheVendor)
{
    ASSERT_MODULE_READY();
    v3_plugin_factory_cpp** factory = sharedModule().factory();

    for (const uint8_t* iid : {v3_funknown_iid, v3_plugin_factory_iid, v3_plugin_factory_2_iid, v3_plugin_factory_3_iid})
    {
        // By the COM rule a successful query adds a reference, so each turn gives one back. The
        // factory belongs to the shared module; references kept here would still be held when
        // later tests run. The answer must be the same pointer for all four ids.
        void* answer = nullptr;
        ASSERT_EQ((*factory)->query_interface(factory, iid, &answer), kOk);
        EXPECT_EQ(answer, static_cast<void*>(factory));
        v3_cpp_obj_unref(factory);
    }

    v3_factory_info info{};
    ASSERT_EQ((*factory)->v1.get_factory_info(factory, &info), kOk);
    EXPECT_STREQ(info.vendor, "Tarvane");
    EXPECT_STREQ(info.url, "");
    EXPECT_STREQ(info.email, "");
    EXPECT_EQ(info.flags, 0x10);
    EXPECT_EQ((*factory)->v1.num_classes(factory), 2);
}

TEST(Vst3Factory, DescribesBothClassesInAllThreeForms)
{
    ASSERT_MODULE_READY();
    v3_plugin_factory_cpp** factory = sharedModule().factory();

    struct Row {
        int32_t index;
        const uint8_t* classId;
        const char* category;
    };
    const Row rows[] = {{0, kComponentClassId, "Audio Module Class"},
                        {1, kControllerClassId, "Component Controller Class"}};

    for (const Row& row : rows)
    {
        SCOPED_TRACE("class " + std::to_string(row.index));
        // Both ids are copied into vectors so that EXPECT_EQ compares and prints the sixteen
        // bytes; comparing the arrays directly would compare their addresses.
        const std::vector<uint8_t> expectedId(row.classId, row.classId + 16);

        v3_class_info info{};
        ASSERT_EQ((*factory)->v1.get_class_info(factory, row.index, &info), kOk);
        EXPECT_EQ(std::vector<uint8_t>(info.class_id, info.class_id + 16), expectedId);
        EXPECT_EQ(info.cardinality, 0x7FFFFFFF);
        EXPECT_STREQ(info.category, row.category);
        EXPECT_STREQ(info.name, "Tarvane Kestro");

        v3_class_info_2 info2{};
        ASSERT_EQ((*factory)->v2.get_class_info_2(factory, row.index, &info2), kOk);
        EXPECT_EQ(std::vector<uint8_t>(info2.class_id, info2.class_id + 16), expectedId);
        EXPECT_EQ(info2.cardinality, 0x7FFFFFFF);
        EXPECT_STREQ(info2.category, row.category);
        EXPECT_STREQ(info2.name, "Tarvane Kestro");
        EXPECT_EQ(info2.class_flags, 0x1u);
        EXPECT_STREQ(info2.sub_categories, "Fx|Dynamics|EQ");
        EXPECT_STREQ(info2.vendor, "Tarvane");
        EXPECT_STREQ(info2.version, KESTRO_VERSION);
        EXPECT_STREQ(info2.sdk_version, "VST 3.7.4");

        // In this third form the name, vendor and versions are UTF-16 and pass through narrow
        // before the comparison, while the category and sub-categories are still 8-bit texts. The
        // contents must be the same as in the second form, since a host may read either.
        v3_class_info_3 info3{};
        ASSERT_EQ((*factory)->v3.get_class_info_utf16(factory, row.index, &info3), kOk);
        EXPECT_EQ(std::vector<uint8_t>(info3.class_id, info3.class_id + 16), expectedId);
        EXPECT_EQ(info3.cardinality, 0x7FFFFFFF);
        EXPECT_STREQ(info3.category, row.category);
        EXPECT_EQ(narrow(info3.name, 64), "Tarvane Kestro");
        EXPECT_EQ(info3.class_flags, 0x1u);
        EXPECT_STREQ(info3.sub_categories, "Fx|Dynamics|EQ");
        EXPECT_EQ(narrow(info3.vendor, 64), "Tarvane");
        EXPECT_EQ(narrow(info3.version, 64), KESTRO_VERSION);
        EXPECT_EQ(narrow(info3.sdk_version, 64), "VST 3.7.4");
    }
}

TEST(Vst3Factory, RefusesOtherClassIndicesAsInvalidArgument)
{
    ASSERT_MODULE_READY();
    v3_plugin_factory_cpp** factory = sharedModule().factory();

    // The factory has two classes, so 2 is the first index past the end. The negative values check
    // the lower bound, which a test for "too large" alone would miss as the index is signed.
    for (int32_t index : {2, 3, -1, std::numeric_limits<int32_t>::min()})
    {
        SCOPED_TRACE("class index " + std::to_string(index));
        v3_class_info info{};
        v3_class_info_2 info2{};
        v3_class_info_3 info3{};
        EXPECT_EQ((*factory)->v1.get_class_info(factory, index, &info), kInvalidArgument);
        EXPECT_EQ((*factory)->v2.get_class_info_2(factory, index, &info2), kInvalidArgument);
        EXPECT_EQ((*factory)->v3.get_class_info_utf16(factory, index, &info3), kInvalidArgument);
    }
}

TEST(Vst3Factory, CreatesOnlyMatchingClassAndInterfacePairs)
{
    ASSERT_MODULE_READY();
    v3_plugin_factory_cpp** factory = sharedModule().factory();

    constexpr uint8_t kOtherClassId[16] = {0x20, 0x46, 0x50, 0x44, 0x70, 0x6D, 0x6F, 0x63,
                                           0x31, 0x6B, 0x76, 0x54, 0x6E, 0x76, 0x72, 0x54};  // kind 'comp'
    struct Row {
        const char* name;
        const uint8_t* classId;
        const uint8_t* iid;
        const uint8_t* createdKind;  // interface the new object must answer; null: nothing created
    };
    // The interface asked for must be FUnknown or the one main interface of the class.
    // IAudioProcessor is refused here although a finished component answers it through
    // query_interface, as the component tests show: creation and querying have separate rules.
    const Row rows[] = {
        {"component as IComponent", kComponentClassId, v3_component_iid, v3_component_iid},
        {"component as FUnknown", kComponentClassId, v3_funknown_iid, v3_component_iid},
        {"controller as IEditController", kControllerClassId, v3_edit_controller_iid, v3_edit_controller_iid},
        {"controller as FUnknown", kControllerClassId, v3_funknown_iid, v3_edit_controller_iid},
        {"component as IEditController", kComponentClassId, v3_edit_controller_iid, nullptr},
        {"component as IAudioProcessor", kComponentClassId, v3_audio_processor_iid, nullptr},
        {"controller as IComponent", kControllerClassId, v3_component_iid, nullptr},
        {"unknown class", kOtherClassId, v3_component_iid, nullptr},
    };

    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Starts as null so that the check after a successful creation can tell an object from a
        // pointer that was never written.
        v3_funknown** created = nullptr;
        const v3_result result =
            (*factory)->v1.create_instance(factory, row.classId, row.iid, reinterpret_cast<void**>(&created));
        if (row.createdKind == nullptr)
        {
            EXPECT_EQ(result, kNoInterface);
            continue;
        }
        ASSERT_EQ(result, kOk);
        ASSERT_NE(created, nullptr);
        // A creation as FUnknown does not show which class was made, so the object is asked for
        // its main interface. That query holds a second reference, and both are released: the
        // query's only if it succeeded, the creation's in each case.
        v3_funknown** asKind = nullptr;
        EXPECT_EQ(v3_cpp_obj_query_interface(created, row.createdKind, &asKind), kOk);
        if (asKind != nullptr)
            v3_cpp_obj_unref(asKind);
        v3_cpp_obj_unref(created);
    }
}

// ===========================================================================
// Audio component

TEST(Vst3Component, AnswersItsInterfacesAndNamesTheController)
{
    ASSERT_MODULE_READY();
    Vst3Instance instance(sharedModule());
    ASSERT_INSTANCE_READY(instance);

    struct Row {
        const char* name;
        v3_funknown** object;
        const uint8_t* iid;
        v3_result expected;
    };
    // Component and controller are handed over as FUnknown so that one table can hold both. That
    // works because an interface's function table begins with the FUnknown functions, which are
    // all that the query needs.
    v3_funknown** component = reinterpret_cast<v3_funknown**>(instance.component);
    v3_funknown** controller = reinterpret_cast<v3_funknown**>(instance.controller);
    // The refused rows matter as much as the accepted ones: a host takes an answered interface as
    // a promise and starts to use it, so MIDI mapping and unit information must be turned down and
    // not answered with an object that does nothing.
    const Row rows[] = {
        {"component: IAudioProcessor", component, v3_audio_processor_iid, kOk},
        {"component: connection point", component, v3_connection_point_iid, kOk},
        {"component: MIDI mapping", component, v3_midi_mapping_iid, kNoInterface},
        {"controller: connection point", controller, v3_connection_point_iid, kOk},
        {"controller: MIDI mapping", controller, v3_midi_mapping_iid, kNoInterface},
        {"controller: unit information", controller, v3_unit_information_iid, kNoInterface},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        v3_funknown** answer = nullptr;
        EXPECT_EQ(v3_cpp_obj_query_interface(row.object, row.iid, &answer), row.expected);
        // A refusal must also leave the pointer null, since hosts often test the pointer and not
        // the result code.
        EXPECT_EQ(answer != nullptr, row.expected == kOk);
        if (answer != nullptr)
            v3_cpp_obj_unref(answer);
    }

    // Hosts ask the audio processor whether it needs a process context: it does not.
    v3_process_context_requirements_cpp** requirements = nullptr;
    ASSERT_EQ(v3_cpp_obj_query_interface(instance.processor, v3_process_context_requirements_iid, &requirements),
              kOk);
    ASSERT_NE(requirements, nullptr);
    EXPECT_EQ((*requirements)->req.get_process_context_requirements(requirements), 0u);
    v3_cpp_obj_unref(requirements);

    v3_tuid controllerId{};
    // A host gets the controller's class from the component and creates it through the factory, so
    // this id must be the one that the factory lists for its second class.
    ASSERT_EQ(instance.comp()->get_controller_class_id(instance.component, controllerId), kOk);
    EXPECT_EQ(std::vector<uint8_t>(controllerId, controllerId + 16),
              std::vector<uint8_t>(kControllerClassId, kControllerClassId + 16));

    // Optional calls the plug-in does not support. They have to say so with kNotImplemented, which
    // differs from the kInvalidArgument given for a bad bus or parameter.
    EXPECT_EQ(instance.comp()->set_io_mode(instance.component, V3_SIMPLE), kNotImplemented);
    v3_routing_info in{};
    v3_routing_info out{};
    EXPECT_EQ(instance.comp()->get_routing_info(instance.component, &in, &out), kNotImplemented);

    // The controller keeps no state of its own: hosts give it the component's.
    Vst3MemoryStream stream;
    EXPECT_EQ(instance.ctrl()->get_state(instance.controller, stream.handle()), kNotImplemented);
    EXPECT_EQ(instance.ctrl()->set_state(instance.controller, stream.handle()), kNotImplemented);
}

TEST(Vst3Component, HasOneStereoBusEachWay)
{
    ASSERT_MODULE_READY();
    Vst3Instance instance(sharedModule());
    ASSERT_INSTANCE_READY(instance);
    // This is only the table of functions. The calls are C style, so the object itself has to be
    // passed as the first argument each time.
    v3_component* comp = instance.comp();

    EXPECT_EQ(comp->get_bus_count(instance.component, V3_AUDIO, V3_INPUT), 1);
    EXPECT_EQ(comp->get_bus_count(instance.component, V3_AUDIO, V3_OUTPUT), 1);
    EXPECT_EQ(comp->get_bus_count(instance.component, V3_EVENT, V3_INPUT), 0);
    EXPECT_EQ(comp->get_bus_count(instance.component, V3_EVENT, V3_OUTPUT), 0);

    struct Row {
        int32_t direction;
        const char* name;
    };
    for (const Row& row : {Row{V3_INPUT, "Audio Input"}, Row{V3_OUTPUT, "Audio Output"}})
    {
        SCOPED_TRACE(row.name);
        v3_bus_info info{};
        ASSERT_EQ(comp->get_bus_info(instance.component, V3_AUDIO, row.direction, 0, &info), kOk);
        EXPECT_EQ(info.media_type, V3_AUDIO);
        EXPECT_EQ(info.direction, row.direction);
        EXPECT_EQ(info.channel_count, 2);
        EXPECT_EQ(narrow(info.bus_name), row.name);
        EXPECT_EQ(info.bus_type, V3_MAIN);
        EXPECT_EQ(info.flags, static_cast<uint32_t>(V3_DEFAULT_ACTIVE));

        // The same bus is described twice, by the component as a channel count and by the audio
        // processor as a set of speakers. The two must agree: 2 channels and the two bits of 0x3.
        v3_speaker_arrangement arrangement = 0;
        ASSERT_EQ(instance.proc()->get_bus_arrangement(instance.processor, row.direction, 0, &arrangement), kOk);
        EXPECT_EQ(arrangement, kStereo);
    }

    // Direction 2 and media type 2 lie just past the two values that each has, and index -1 checks
    // the lower bound. Indices above 0 are covered by the isolation test on buses further down.
    v3_bus_info info{};
    v3_speaker_arrangement arrangement = 0;
    EXPECT_EQ(comp->get_bus_info(instance.component, V3_AUDIO, 2, 0, &info), kInvalidArgument);
    EXPECT_EQ(comp->get_bus_info(instance.component, V3_AUDIO, V3_INPUT, -1, &info), kInvalidArgument);
    EXPECT_EQ(comp->get_bus_info(instance.component, 2, V3_INPUT, 0, &info), kInvalidArgument);
    EXPECT_EQ(instance.proc()->get_bus_arrangement(instance.processor, 2, 0, &arrangement), kInvalidArgument);
    EXPECT_EQ(instance.proc()->get_bus_arrangement(instance.processor, V3_INPUT, -1, &arrangement), kInvalidArgument);
}

TEST(Vst3Component, AcceptsOnlyStereoArrangements)
{
    ASSERT_MODULE_READY();
    struct Row {
        const char* name;
        v3_speaker_arrangement input;
        v3_speaker_arrangement output;
        bool accepted;
    };
    // "Mono both" shows that equal sides are not enough, and stereo with a centre shows that an
    // arrangement which merely contains left and right is refused too.
    const Row rows[] = {
        {"stereo in, stereo out", kStereo, kStereo, true},
        {"mono in", kMono, kStereo, false},
        {"mono out", kStereo, kMono, false},
        {"mono both", kMono, kMono, false},
        {"stereo with centre in", kStereo | V3_SPEAKER_C, kStereo, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Vst3Instance instance(sharedModule());
        ASSERT_INSTANCE_READY(instance);
        // The call takes pointers to arrangements that are not const, so each row is copied first.
        // An instance per row keeps a refused arrangement from influencing the next one. For
        // refusals any code other than kOk will do.
        v3_speaker_arrangement in = row.input;
        v3_speaker_arrangement out = row.output;
        const v3_result result = instance.proc()->set_bus_arrangements(instance.processor, &in, 1, &out, 1);
        if (row.accepted)
            EXPECT_EQ(result, kOk);
        else
            EXPECT_NE(result, kOk);
    }
}

TEST(Vst3Component, ProcessesOnly32BitSamplesWithoutLatencyOrTail)
{
    ASSERT_MODULE_READY();
    Vst3Instance instance(sharedModule());
    ASSERT_INSTANCE_READY(instance);

    EXPECT_EQ(instance.proc()->can_process_sample_size(instance.processor, V3_SAMPLE_32), kOk);
    EXPECT_EQ(instance.proc()->can_process_sample_size(instance.processor, V3_SAMPLE_64), kInvalidArgument);
    // The refused 64-bit setup comes before the valid one on purpose: the instance must still
    // accept 32-bit processing afterwards.
    EXPECT_EQ(instance.setupProcessing(48000.0, 512, V3_SAMPLE_64), kInvalidArgument);
    EXPECT_EQ(instance.proc()->get_latency_samples(instance.processor), 0u);
    EXPECT_EQ(instance.proc()->get_tail_samples(instance.processor), 0u);

    // 512 single-precision samples take 2048 bytes, as many as the 256 doubles of the call that
    // follows.
    ASSERT_EQ(instance.prepare(48000.0, 512), kOk);
    // Half the block, so that even a wrapper reading doubles stays inside the buffers.
    EXPECT_EQ(instance.processPrepared(256, V3_SAMPLE_64), kInvalidArgument);
}

TEST(Vst3Component, InactiveBusesReadSilenceOrAreNotDelivered)
{
    ASSERT_MODULE_READY();
    constexpr int32_t kFrames = 256;
    constexpr float kInput = 0.25f;
    // A value that neither the input (0.25) nor silence (0) can produce. Frames that still hold it
    // after the call were not written, which tells "output left alone" from "silence written".
    constexpr float kUntouched = 7.0f;

    // The setup is a plain function pointer, so the rows may use lambdas only as long as these
    // capture nothing.
    struct Row {
        const char* name;
        v3_result (*setup)(Vst3Instance&);
        float expectedOutput;
    };
    // With the input bus off the plug-in works on silence and writes 0. With the output bus off,
    // or missing from the arrangement, the host's buffer must stay as it was. The last row is the
    // control: at the default settings the input comes through unchanged.
    const Row rows[] = {
        {"input bus switched off", [](Vst3Instance& i) { return i.activateBus(V3_INPUT, false); }, 0.0f},
        {"output bus switched off", [](Vst3Instance& i) { return i.activateBus(V3_OUTPUT, false); }, kUntouched},
        {"output bus left out of the arrangement",
         [](Vst3Instance& i) {
             v3_speaker_arrangement in = kStereo;
             return i.proc()->set_bus_arrangements(i.processor, &in, 1, nullptr, 0);
         },
         kUntouched},
        {"both buses on", [](Vst3Instance&) { return kOk; }, kInput},
    };

    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Vst3Instance instance(sharedModule());
        ASSERT_INSTANCE_READY(instance);
        // The bus changes are made after preparation, so they meet an instance that is already set
        // up. Both sides are filled after that, and the output with the marker, so what is read
        // later was either put there by this one call or left alone by it.
        ASSERT_EQ(instance.prepare(48000.0, kFrames), kOk);
        ASSERT_EQ(row.setup(instance), kOk);
        for (int c = 0; c < 2; ++c)
        {
            std::fill(instance.inputChannel(c), instance.inputChannel(c) + kFrames, kInput);
            std::fill(instance.outputChannel(c), instance.outputChannel(c) + kFrames, kUntouched);
        }
        instance.inputChanges().clear();
        ASSERT_EQ(instance.processPrepared(kFrames), kOk);
        for (int c = 0; c < 2; ++c)
        {
            const float* out = instance.outputChannel(c);
            // Counts the frames that match and stops at the first that does not, so a failure
            // gives one message per channel instead of up to 256. The message reads the sample
            // only when the index is inside the block.
            int32_t frame = 0;
            while (frame < kFrames && std::fabs(out[frame] - row.expectedOutput) <= 1e-5f)
                ++frame;
            EXPECT_EQ(frame, kFrames) << "channel " << c << " frame " << frame << " is "
                                      << (frame < kFrames ? out[frame] : row.expectedOutput);
        }
    }
}

// ===========================================================================
// Edit controller parameters

TEST(Vst3Parameters, DescribeSeventeenParameters)
{
    ASSERT_MODULE_READY();
    Vst3Instance instance(sharedModule());
    ASSERT_INSTANCE_READY(instance);

    struct Row {
        const char* title;
        const char* shortTitle;
        const char* units;
        int32_t flags;
        int32_t stepCount;
        double defaultNormalised;
    };
    // The row's place is the parameter id: three of the wrapper's own, ten of the plug-in, four
    // meters. Defaults follow from the ranges, such as 0 dB in -24..6 giving 24/30. That one is
    // divided in float because EXPECT_DOUBLE_EQ can tell the float 0.8 from the double. The later
    // check of a fresh controller starts at id 2, since ids 0 and 1 then hold a provisional block
    // size and rate and not these defaults.
    const Row rows[17] = {
        {"Buffer Size", "Buffer Size", "frames", 0x12, 32767, 0.0},
        {"Sample Rate", "Sample Rate", "frames", 0x12, 0, 0.0},
        {"Current Program", "Program", "", 0x8019, 5, 0.0},
        {"Entrada", "", "dB", 0x1, 0, 0.5},
        {"Golpe", "", "%", 0x1, 0, 0.5},
        {"Cuerpo", "", "%", 0x1, 0, 0.5},
        {"Duracion", "", "%", 0x1, 0, 0.0},
        {"Sensibilidad", "", "%", 0x1, 0, 0.5},
        {"Tono", "", "%", 0x1, 0, 0.5},
        {"Saturacion", "", "%", 0x1, 0, 0.0},
        {"Original / efecto", "", "%", 0x1, 0, 1.0},
        {"Salida", "", "dB", 0x1, 0, static_cast<double>(24.0f / 30.0f)},
        {"Bypass", "", "", 0x10001, 1, 0.0},
        {"Entrada pico", "", "dB", 0x2, 0, 0.0},
        {"Salida pico", "", "dB", 0x2, 0, 0.0},
        {"Proteccion picos", "", "dB", 0x2, 0, 0.0},
        {"Cambio dinamico", "", "dB", 0x2, 0, 0.0},
    };

    ASSERT_EQ(instance.ctrl()->get_parameter_count(instance.controller), 17);
    // The info call takes an index and reports an id. Here both run from 0 to 16 in step, and the
    // other tests rely on that when they use an id without looking it up.
    for (int32_t id = 0; id < 17; ++id)
    {
        SCOPED_TRACE("parameter id " + std::to_string(id));
        const Row& row = rows[id];
        v3_param_info info{};
        ASSERT_EQ(instance.ctrl()->get_parameter_info(instance.controller, id, &info), kOk);
        EXPECT_EQ(info.param_id, static_cast<v3_param_id>(id));
        EXPECT_EQ(narrow(info.title), row.title);
        EXPECT_EQ(narrow(info.short_title), row.shortTitle);
        EXPECT_EQ(narrow(info.units), row.units);
        EXPECT_EQ(info.flags, row.flags);
        EXPECT_EQ(info.step_count, row.stepCount);
        EXPECT_DOUBLE_EQ(info.default_normalised_value, row.defaultNormalised);
        EXPECT_EQ(info.unit_id, 0);
    }

    // A fresh controller holds program 0 and every parameter's default.
    for (int32_t id = 2; id < 17; ++id)
        EXPECT_NEAR(instance.ctrl()->get_parameter_normalised(instance.controller, static_cast<v3_param_id>(id)),
                    rows[id].defaultNormalised, 1e-7)
            << "parameter id " << id;

    // Index 17 is one past the last parameter and -1 is just below the first, so both bounds are
    // tried.
    v3_param_info info{};
    EXPECT_EQ(instance.ctrl()->get_parameter_info(instance.controller, 17, &info), kInvalidArgument);
    EXPECT_EQ(instance.ctrl()->get_parameter_info(instance.controller, -1, &info), kInvalidArgument);
}

TEST(Vst3Parameters, PrintValuesAsHostsShowThem)
{
    ASSERT_MODULE_READY();
    Vst3Instance instance(sharedModule());
    ASSERT_INSTANCE_READY(instance);

    struct Row {
        v3_param_id id;
        double normalisedValue;
        const char* text;
    };
    // The texts come from the plain values: 0.125 of 384000 is 48000, input at 0.25 is -18 + 9 =
    // -9, the input peak at 0.5 is -90 + 51 = -39. The program is rounded to the nearest of five
    // steps, so 0.29 * 5 = 1.45 still shows the second name. Buffer size and rate print as whole
    // numbers, the plug-in's own parameters with six decimals.
    const Row rows[] = {
        {0, 0.5, "16384"},
        {0, 1.0, "32768"},
        {1, 0.125, "48000"},
        {1, 0.25, "96000"},
        {2, 0.0, "01 - Inicio neutro"},
        {2, 0.2, "02 - Kick definido"},
        {2, 0.29, "02 - Kick definido"},
        {2, 0.4, "03 - Snare con cuerpo"},
        {2, 0.6, "04 - Percusion corta"},
        {2, 0.8, "05 - 808 con caracter"},
        {2, 1.0, "06 - Ataque suave"},
        {3, 0.0, "-18.000000"},
        {3, 0.25, "-9.000000"},
        {10, 0.5, "50.000000"},
        {11, 0.0, "-24.000000"},
        {11, 1.0, "6.000000"},
        {12, 0.5, "0.000000"},
        {12, 0.51, "1.000000"},
        {13, 0.5, "-39.000000"},
        {16, 1.0, "24.000000"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE("id " + std::to_string(row.id) + " at " + std::to_string(row.normalisedValue));
        v3_str_128 text{};
        ASSERT_EQ(instance.ctrl()->get_parameter_string_for_value(instance.controller, row.id, row.normalisedValue, text),
                  kOk);
        EXPECT_EQ(narrow(text), row.text);
    }

    // Values outside 0..1 are refused here and not clamped, at both ends and for the wrapper's
    // parameters as well as the plug-in's. The text column is not used in these rows.
    for (const Row& row : {Row{3, -0.01, ""}, Row{3, 1.01, ""}, Row{2, 1.5, ""}, Row{0, -1.0, ""}})
    {
        SCOPED_TRACE("id " + std::to_string(row.id) + " at " + std::to_string(row.normalisedValue));
        v3_str_128 text{};
        EXPECT_EQ(instance.ctrl()->get_parameter_string_for_value(instance.controller, row.id, row.normalisedValue, text),
                  kInvalidArgument);
    }
}

TEST(Vst3Parameters, ReadTypedTextBack)
{
    ASSERT_MODULE_READY();
    Vst3Instance instance(sharedModule());
    ASSERT_INSTANCE_READY(instance);

    struct Row {
        v3_param_id id;
        const char* text;
        double normalisedValue;
    };
    // Numbers beyond the range are clamped, so 40 typed for input gives 1.0, the same as 18. The
    // short "-9" and the form that the plug-in prints itself must both read back as 0.25.
    const Row rows[] = {
        {0, "16384", 0.5},
        {1, "48000", 0.125},
        {2, "01 - Inicio neutro", 0.0},
        {2, "02 - Kick definido", 0.2},
        {2, "03 - Snare con cuerpo", 0.4},
        {2, "04 - Percusion corta", 0.6},
        {2, "05 - 808 con caracter", 0.8},
        {2, "06 - Ataque suave", 1.0},
        {3, "-9", 0.25},
        {3, "-9.000000", 0.25},
        {3, "40", 1.0},
        {11, "-24", 0.0},
        {12, "1", 1.0},
        {13, "-39", 0.5},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE("id " + std::to_string(row.id) + " text " + row.text);
        // The call takes a UTF-16 text through a pointer that is not const, hence a buffer of its
        // own and not a literal.
        std::vector<int16_t> text = widen(row.text);
        // Starts outside 0..1, so a call that reported success without writing the value would
        // fail the comparison.
        double value = -1.0;
        ASSERT_EQ(instance.ctrl()->get_parameter_value_for_string(instance.controller, row.id, text.data(), &value),
                  kOk);
        EXPECT_NEAR(value, row.normalisedValue, 1e-9);
    }

    // Program names have to match exactly: the second text differs from a real name only by a
    // small k. An unknown name is an error and must not fall back to some program.
    for (const char* unknown : {"07 - Nada", "02 - kick definido", ""})
    {
        SCOPED_TRACE(std::string("program text '") + unknown + "'");
        std::vector<int16_t> text = widen(unknown);
        double value = -1.0;
        EXPECT_EQ(instance.ctrl()->get_parameter_value_for_string(instance.controller, 2, text.data(), &value),
                  kInvalidArgument);
    }
}

TEST(Vst3Parameters, MapNormalisedAndPlainValues)
{
    ASSERT_MODULE_READY();
    Vst3Instance instance(sharedModule());
    ASSERT_INSTANCE_READY(instance);
    v3_edit_controller* ctrl = instance.ctrl();

    struct Row {
        v3_param_id id;
        double normalisedValue;
        double plain;
    };
    // Whole-number parameters round: 0.00002 * 32768 = 0.65536 gives 1, and 0.5 * 5 = 2.5 gives
    // program 3. Bypass becomes 1 only above the midpoint, so 0.5 still gives 0. The last four
    // rows are outside 0..1 and yield 0; this call returns the number itself and so has no result
    // code to report them with.
    const Row toPlain[] = {
        {0, 0.5, 16384},   {0, 0.00002, 1},  {1, 0.125, 48000}, {1, 0.3, 115200}, {2, 0.5, 3},
        {2, 0.29, 1},      {3, 0.25, -9},    {3, 0.0, -18},     {10, 0.3, 30},    {11, 1.0, 6},
        {12, 0.5, 0},      {12, 0.51, 1},    {12, 1.0, 1},      {13, 0.5, -39},   {15, 0.2, 6},
        {3, 1.5, 0},       {3, -0.5, 0},     {0, 2.0, 0},       {12, 1.01, 0},
    };
    for (const Row& row : toPlain)
    {
        SCOPED_TRACE("id " + std::to_string(row.id) + " normalised " + std::to_string(row.normalisedValue));
        EXPECT_NEAR(ctrl->normalised_parameter_to_plain(instance.controller, row.id, row.normalisedValue), row.plain,
                    1e-4);
    }

    // In this direction values out of range are clamped, unlike in the table above: 65536 frames
    // and program 9 give 1.0, a rate of -5 and an input of -30 give 0.0.
    const Row toNormalised[] = {
        {0, 0.5, 16384}, {0, 1.0, 65536}, {1, 0.125, 48000}, {1, 0.0, -5},  {2, 0.6, 3},   {2, 1.0, 9},
        {3, 0.5, 0},     {3, 0.0, -30},   {3, 1.0, 30},      {11, 0.5, -9}, {13, 0.5, -39}, {12, 1.0, 1},
    };
    for (const Row& row : toNormalised)
    {
        SCOPED_TRACE("id " + std::to_string(row.id) + " plain " + std::to_string(row.plain));
        EXPECT_NEAR(ctrl->plain_parameter_to_normalised(instance.controller, row.id, row.plain), row.normalisedValue,
                    1e-9);
    }
}

TEST(Vst3Parameters, ControllerStoresValuesAndSnapsBypassAtTheMidpoint)
{
    ASSERT_MODULE_READY();
    struct Row {
        v3_param_id id;
        double set;
        v3_result result;
        double readBack;
    };
    // Refused values must leave the old one in place, so rows with 1.5 and -0.1 read back 0.5, the
    // default of input. Id 14 is a meter, which the controller stores like other values. Id 17
    // does not exist; its read-back of -1 means that nothing is read.
    const Row rows[] = {
        {3, 0.25, kOk, 0.25},
        {10, 0.3, kOk, 0.3},
        {12, 0.5, kOk, 0.0},
        {12, 0.51, kOk, 1.0},
        {14, 0.5, kOk, 0.5},
        {3, 1.5, kInvalidArgument, 0.5},
        {3, -0.1, kInvalidArgument, 0.5},
        {17, 0.5, kInvalidArgument, -1.0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE("id " + std::to_string(row.id) + " set to " + std::to_string(row.set));
        Vst3Instance instance(sharedModule());
        ASSERT_INSTANCE_READY(instance);
        EXPECT_EQ(instance.ctrl()->set_parameter_normalised(instance.controller, row.id, row.set), row.result);
        if (row.readBack >= 0.0)
        {
            EXPECT_NEAR(instance.ctrl()->get_parameter_normalised(instance.controller, row.id), row.readBack, 1e-6);
        }
    }
}

TEST(Vst3Parameters, ProgramParameterLoadsProgramIntoTheController)
{
    ASSERT_MODULE_READY();
    for (int program = 0; program < 6; ++program)
    {
        SCOPED_TRACE(kProgramNames[program]);
        Vst3Instance instance(sharedModule());
        ASSERT_INSTANCE_READY(instance);
        ASSERT_EQ(instance.prepare(), kOk);

        // Six programs lie on five equal steps, so program 3 is sent as 0.6. The controller must
        // load all ten values of that program on this one change.
        ASSERT_EQ(instance.ctrl()->set_parameter_normalised(instance.controller, 2, program / 5.0), kOk);
        EXPECT_TRUE(instance.handler.restartFlags().empty()) << "restart requested inside the host's call";
        instance.runMainLoop();
        EXPECT_EQ(instance.handler.restartFlags(), std::vector<int32_t>{0x4});
        EXPECT_NEAR(instance.ctrl()->get_parameter_normalised(instance.controller, 2), program / 5.0, 1e-9);
        for (size_t i = 0; i < 10; ++i)
            EXPECT_NEAR(instance.ctrl()->get_parameter_normalised(instance.controller, kFirstPluginId + i),
                        normalised(i, kPrograms[program][i]), 1e-7)
                << kSymbols[i];
        // Loading a program must not touch the meters: they keep normalised 0, the bottom of their
        // ranges.
        for (v3_param_id meter = 13; meter <= 16; ++meter)
            EXPECT_EQ(instance.ctrl()->get_parameter_normalised(instance.controller, meter), 0.0) << "meter " << meter;

        // A host passing id 2 on to the component (as Ardour does) gets the
        // program there too, and its values back as output changes: hosts
        // without a run loop learn them from the component.
        const Vst3ProcessResult block = instance.processSilence(64, {{2, 0, program / 5.0}});
        ASSERT_EQ(block.result, kOk);
        // The values are those of the program but the saved program number is still 0: a program
        // that arrives as a parameter change loads its values without changing the number kept in
        // the state.
        EXPECT_TRUE(sameBytes(saveOf(instance), savedChunk(0, kPrograms[program])));
        // Each of the ten parameters is reported exactly once, including those whose value the
        // program does not change. Program 0 is no exception, although a fresh instance already
        // holds its values. Program 1, for example, reports attack as (40 + 100) / 200 = 0.7.
        for (size_t i = 0; i < 10; ++i)
        {
            const std::vector<Vst3ParamPoint> points = block.changesFor(kFirstPluginId + static_cast<v3_param_id>(i));
            ASSERT_EQ(points.size(), 1u) << kSymbols[i];
            EXPECT_NEAR(points[0].value, normalised(i, kPrograms[program][i]), 1e-7) << kSymbols[i];
        }
    }
}

// Hosts may hold locks of their own while they change the program or load a
// state, and take them again in restart_component: the controller asks for
// the restart afterwards, from the host's main loop, once for everything the
// calls changed.
TEST(Vst3Parameters, RestartReachesTheHostOnceAfterItsCalls)
{
    ASSERT_MODULE_READY();
    // This instance only provides a state in which drive is 50, a value that program 3 does not
    // have; the instances under test are made in the loop.
    Vst3Instance source(sharedModule());
    ASSERT_INSTANCE_READY(source);
    ASSERT_EQ(source.prepare(), kOk);
    ASSERT_EQ(source.processSilence(16, {{kFirstPluginId + 6, 0, 0.5}}).result, kOk);  // drive 50
    std::vector<uint8_t> state;
    ASSERT_EQ(source.getState(state), kOk);

    for (const bool hostHasRunLoop : {true, false})
    {
        SCOPED_TRACE(hostHasRunLoop ? "host with a run loop" : "host without a run loop");
#ifdef _WIN32
        if (!hostHasRunLoop)
            continue;  // the Windows module keeps a timer of its own
#endif
        Vst3Instance instance(sharedModule());
        ASSERT_INSTANCE_READY(instance);
        if (!hostHasRunLoop)
            instance.handler.runLoop = nullptr;

        // Two calls that both replace values, with no turn of the main loop between them. The
        // state comes second, so drive must end at its 50 and not at the 0 of program 3.
        ASSERT_EQ(instance.ctrl()->set_parameter_normalised(instance.controller, 2, 3 / 5.0), kOk);
        ASSERT_EQ(instance.setControllerState(state), kOk);
        EXPECT_TRUE(instance.handler.restartFlags().empty()) << "restart requested inside the host's calls";
        // the values are the new ones as soon as the calls return
        EXPECT_NEAR(instance.ctrl()->get_parameter_normalised(instance.controller, kFirstPluginId + 6),
                    normalised(6, 50.0f), 1e-7);

        // The second turn checks that a delivered request is not sent again. A host without a run
        // loop gets no request at all, and the program test above shows how such a host learns the
        // values.
        instance.runMainLoop();
        instance.runMainLoop();
        const std::vector<int32_t> expected =
            hostHasRunLoop ? std::vector<int32_t>{0x4} : std::vector<int32_t>{};
        EXPECT_EQ(instance.handler.restartFlags(), expected);
#ifndef _WIN32
        EXPECT_EQ(instance.runLoop.timerCount(), hostHasRunLoop ? 1u : 0u);  // the module's one timer

        // A request between two turns is delivered at the next one; releasing
        // the instance takes the timer off the run loop and lets go of it.
        ASSERT_EQ(instance.ctrl()->set_parameter_normalised(instance.controller, 2, 1 / 5.0), kOk);
        instance.runMainLoop();
        EXPECT_EQ(instance.handler.restartFlags().size(), hostHasRunLoop ? 2u : 0u);
        instance.release();
        EXPECT_EQ(instance.runLoop.timerCount(), 0u);
        EXPECT_EQ(instance.runLoop.references(), 0);
#endif
    }
}

// A host may send every parameter to the component again, the program among
// them: the same program as the one restored or last loaded leaves the values
// alone; another program loads.
TEST(Vst3Parameters, ComponentLoadsOnlyADifferentProgram)
{
    ASSERT_MODULE_READY();
    Vst3Instance instance(sharedModule());
    ASSERT_INSTANCE_READY(instance);
    ASSERT_EQ(instance.prepare(), kOk);

    // Attack is 25 in program 3, so 12 marks a value that would be lost if the program were loaded
    // again.
    Values tweaked = kPrograms[3];
    tweaked[1] = 12.0f;  // attack moved after the program was chosen
    // Component and controller keep separate copies of the values, so the state is given to both,
    // as a host does when it opens a project.
    ASSERT_EQ(instance.setState(savedChunk(3, tweaked)), kOk);
    ASSERT_EQ(instance.setControllerState(savedChunk(3, tweaked)), kOk);
    EXPECT_NEAR(instance.ctrl()->get_parameter_normalised(instance.controller, 2), 3 / 5.0, 1e-9);

    // Program 3 is the one just restored, so the change must have no effect and attack stays at
    // 12.
    ASSERT_EQ(instance.processSilence(64, {{2, 0, 3 / 5.0}}).result, kOk);
    EXPECT_TRUE(sameBytes(saveOf(instance), savedChunk(3, tweaked)));

    // A different program does load, and the edited attack is replaced by program 1's 40. The
    // saved number stays 3, because only a loaded state sets it here.
    ASSERT_EQ(instance.processSilence(64, {{2, 0, 1 / 5.0}}).result, kOk);
    EXPECT_TRUE(sameBytes(saveOf(instance), savedChunk(3, kPrograms[1])));
}

// ===========================================================================
// Parameter exchange in process

TEST(Vst3Process, AppliesTheFirstPointBeforeAndTheLastPointAfterTheBlock)
{
    ASSERT_MODULE_READY();
    constexpr size_t kFrames = 512;
    constexpr float kInput = 0.25f;
    constexpr v3_param_id kOutputGain = 11;

    struct Row {
        const char* name;
        std::vector<Vst3ParamPoint> points;
        bool blockAttenuated;       // -24 dB in effect during the block
        const char* outputAfter;    // output gain in the saved state after the block
    };
    // For output, 0 is -24 dB, 0.5 is -9 dB and 1 is 6 dB. Only a point at offset 0 acts on the
    // block it is sent with, and the last point decides the value left afterwards. In the third
    // row the block therefore plays at -24 dB, the state ends at 6 and the -9 dB in between shows
    // up nowhere.
    const Row rows[] = {
        {"one point at offset 0", {{kOutputGain, 0, 0.0}}, true, "-24"},
        {"one point at offset 200", {{kOutputGain, 200, 0.0}}, false, "-24"},
        {"points at 0, 100 and 300", {{kOutputGain, 0, 0.0}, {kOutputGain, 100, 0.5}, {kOutputGain, 300, 1.0}}, true,
         "6"},
        {"points at 100 and 300", {{kOutputGain, 100, 0.0}, {kOutputGain, 300, 1.0}}, false, "6"},
    };

    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Vst3Instance instance(sharedModule());
        ASSERT_INSTANCE_READY(instance);
        ASSERT_EQ(instance.prepare(48000.0, kFrames), kOk);

        const Vst3ProcessResult block = instance.process(constant(kFrames, kInput), constant(kFrames, kInput), row.points);
        ASSERT_EQ(block.result, kOk);
        ASSERT_EQ(block.left.size(), kFrames);
        if (row.blockAttenuated)
        {
            // -24 dB from the block's first frame (the first block starts at
            // the values in force; a later one would glide from there).
            EXPECT_LT(block.left.back(), 0.5f * kInput);
            EXPECT_LT(block.right.back(), 0.5f * kInput);
        }
        else
        {
            // Checks each frame, not just the last: a change that took effect at its own offset,
            // say at frame 200, would leave the start of the block intact. ASSERT stops at the
            // first wrong frame.
            for (size_t i = 0; i < kFrames; ++i)
            {
                ASSERT_NEAR(block.left[i], kInput, 1e-5f) << "frame " << i;
                ASSERT_NEAR(block.right[i], kInput, 1e-5f) << "frame " << i;
            }
        }
        // The sound of this block cannot show the last point, so the value left behind is read
        // from the saved state.
        EXPECT_TRUE(holdsPair(saveOf(instance), "output", row.outputAfter));
    }
}

namespace {

// Values exact in single precision as plain and as normalised values, by
// plug-in index (the VST3 id is kFirstPluginId + index).
const std::vector<std::pair<size_t, float>> kFirstBlockValues = {
    {1, 50.0f}, {2, -25.0f}, {3, 37.5f}, {4, 75.0f}, {5, -50.0f}, {6, 25.0f}, {7, 87.5f}, {8, -1.5f}};

// Kick-like hits (a decaying 55 Hz sine, one every 4000 frames) over a quiet
// tone, different on each channel, so that every frame has sound.
std::vector<float> drumBlock(size_t start, size_t frames, int channel)
{
    std::vector<float> block(frames);
    for (size_t i = 0; i < frames; ++i)
    {
        // The position counts from the start of the whole signal and not of the block, so blocks
        // made with start 0, 256, 512 and so on join without a break.
        const size_t frame = start + i;
        // Time starts again every 4000 frames, 1/12 s at 48 kHz, which starts a new hit. Within
        // that time the decay falls to exp(-25/12), about an eighth.
        const double t = static_cast<double>(frame % 4000) / 48000.0;
        const double hit = 0.8 * std::exp(-t * 25.0) * std::sin(2.0 * M_PI * 55.0 * t);
        // The tone uses the full position and so runs on across the hits. Only its pitch differs
        // between the channels; the hit is the same in both, so swapped or merged channels would
        // still show in the comparison.
        const double tone = 0.02 * std::sin(2.0 * M_PI * (channel == 0 ? 440.0 : 660.0) * frame / 48000.0);
        block[i] = static_cast<float>(hit + tone);
    }
    return block;
}

}  // namespace

// The first block after activation starts at the values in force, so changes
// at offset 0 of the first process call (or in a call of no frames before
// it) are in force from its first sample: the output equals, bit for bit,
// that of an instance whose values were restored before it was activated.
TEST(Vst3Process, ChangesAtTheFirstBlocksStartAreInForceFromItsFirstSample)
{
    ASSERT_MODULE_READY();
    // 24 blocks of 256 are 6144 frames, so the signal has two hits, at frames 0 and 4000, and the
    // comparison goes well beyond the first block.
    constexpr size_t kFrames = 256, kBlocks = 24;

    enum class Delivery { RestoredBeforeActivation, AtOffsetZero, InACallOfNoFrames, AfterReactivation };
    struct Row {
        const char* name;
        Delivery delivery;
    };
    // The order matters: the first row fills the reference that the other three are compared with.
    const Row rows[] = {
        {"values restored before activation (the reference)", Delivery::RestoredBeforeActivation},
        {"changes at offset 0 of the first process call", Delivery::AtOffsetZero},
        {"changes in a process call of no frames before the first", Delivery::InACallOfNoFrames},
        {"changes at offset 0 of the first call after activating again", Delivery::AfterReactivation},
    };

    // One list of values is turned into both a state and parameter changes. Because they are exact
    // in both forms (drive 25 is 0.25, output -1.5 is 0.75), the two ways cannot differ by
    // rounding, and the outputs can be compared exactly.
    Values restored = kDefaults;
    std::vector<Vst3ParamPoint> changes;
    for (const auto& v : kFirstBlockValues)
    {
        restored[v.first] = v.second;
        changes.push_back({static_cast<v3_param_id>(kFirstPluginId + v.first), 0, normalised(v.first, v.second)});
    }

    std::vector<float> reference[2];
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Vst3Instance instance(sharedModule());
        ASSERT_INSTANCE_READY(instance);
        if (row.delivery == Delivery::RestoredBeforeActivation)
            ASSERT_EQ(instance.setState(savedChunk(0, restored)), kOk);
        ASSERT_EQ(instance.prepare(48000.0, kFrames), kOk);
        if (row.delivery == Delivery::AfterReactivation)
        {
            // other values played first
            const std::vector<Vst3ParamPoint> other = {{kFirstPluginId + 1, 0, 0.1}, {kFirstPluginId + 8, 0, 0.4}};
            for (size_t b = 0; b < 4; ++b)
                ASSERT_EQ(instance.process(drumBlock(b * kFrames, kFrames, 0), drumBlock(b * kFrames, kFrames, 1),
                                           b == 0 ? other : std::vector<Vst3ParamPoint>{}).result, kOk);
            // Processing stops before the instance is deactivated and starts after it is active
            // again, the order that VST3 asks for. The two values played before, attack and
            // output, are both in kFirstBlockValues and so are replaced later; any other parameter
            // changed here would make the saved state differ at the end.
            ASSERT_EQ(instance.setProcessing(false), kOk);
            ASSERT_EQ(instance.setActive(false), kOk);
            ASSERT_EQ(instance.setActive(true), kOk);
            ASSERT_EQ(instance.setProcessing(true), kOk);
        }
        // The changes come with no audio, so they must wait for the first block with frames and
        // still be in force from its first sample.
        if (row.delivery == Delivery::InACallOfNoFrames)
            ASSERT_EQ(instance.processSilence(0, changes).result, kOk);

        std::vector<float> output[2];
        for (size_t b = 0; b < kBlocks; ++b)
        {
            // In the other two rows the values are already in place by now, so sending them here
            // as well would hide a failure.
            const bool withChanges = b == 0 && (row.delivery == Delivery::AtOffsetZero ||
                                                row.delivery == Delivery::AfterReactivation);
            const Vst3ProcessResult block =
                instance.process(drumBlock(b * kFrames, kFrames, 0), drumBlock(b * kFrames, kFrames, 1),
                                 withChanges ? changes : std::vector<Vst3ParamPoint>{});
            ASSERT_EQ(block.result, kOk);
            output[0].insert(output[0].end(), block.left.begin(), block.left.end());
            output[1].insert(output[1].end(), block.right.begin(), block.right.end());
        }
        // First makes sure that all four ways end with the same values, so a difference in the
        // sound can only come from when they took effect.
        EXPECT_TRUE(sameBytes(saveOf(instance), savedChunk(0, restored)));

        if (row.delivery == Delivery::RestoredBeforeActivation)
        {
            reference[0] = output[0];
            reference[1] = output[1];
            continue;
        }
        for (int c = 0; c < 2; ++c)
        {
            // Gives the first frame that differs, which shows whether the start of the first block
            // or something later is wrong. This form of std::mismatch needs a reference at least
            // as long as the output; both have kBlocks * kFrames frames, and a failure in the
            // reference row ends the test before this point.
            const auto parted = std::mismatch(output[c].begin(), output[c].end(), reference[c].begin());
            EXPECT_TRUE(parted.first == output[c].end())
                << "channel " << c << " parts from the reference at frame " << (parted.first - output[c].begin());
        }
    }
}

// A change after the first block glides, from the block it reaches: a gain
// of -24 dB on a steady input starts near the input's level and falls. A
// change at a later offset reaches the plug-in after its block, so even in
// the first call it glides from the next one.
TEST(Vst3Process, ChangesAfterTheFirstBlockStillGlide)
{
    ASSERT_MODULE_READY();
    constexpr size_t kFrames = 256;
    constexpr float kInput = 0.25f;
    constexpr v3_param_id kOutputGain = kFirstPluginId + 8;
    // About 0.0158, which is 0.25 times 0.063: the level that the output settles at once the glide
    // is over.
    const float attenuated = kInput * std::pow(10.0f, -24.0f / 20.0f);

    struct Row {
        const char* name;
        size_t sentWithCall;
        int32_t offset;
        size_t glidesInCall;  // the call whose output glides (or, when it does not, is at -24 dB)
        bool glides;
    };
    // The call that sends the change and the call that is examined are the same except in the last
    // row: a change at offset 200 is applied after call 0, so call 1 is the first that can glide.
    const Row rows[] = {
        {"offset 0 of the first call", 0, 0, 0, false},
        {"offset 0 of the second call", 1, 0, 1, true},
        {"offset 0 of the fifth call", 4, 0, 4, true},
        {"offset 200 of the first call", 0, 200, 1, true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Vst3Instance instance(sharedModule());
        ASSERT_INSTANCE_READY(instance);
        ASSERT_EQ(instance.prepare(48000.0, kFrames), kOk);
        Vst3ProcessResult block;
        // Plays up to the call to be examined and keeps only its result; earlier blocks merely
        // move the instance past its first one.
        for (size_t call = 0; call <= row.glidesInCall; ++call)
        {
            std::vector<Vst3ParamPoint> changes;
            if (call == row.sentWithCall)
                changes.push_back({kOutputGain, row.offset, 0.0});
            block = instance.process(constant(kFrames, kInput), constant(kFrames, kInput), changes);
            ASSERT_EQ(block.result, kOk);
        }
        if (row.glides)
        {
            // A block of 256 frames lasts 5.3 ms at 48 kHz, about a third of the smoothing time.
            // The output therefore starts above 0.2375, has fallen below 0.1875 by the end and is
            // still above twice the final level, which rules out both a jump and a change that
            // never starts.
            EXPECT_GT(block.left.front(), 0.95f * kInput);  // one step of the 15 ms smoothing
            EXPECT_LT(block.left.back(), 0.75f * kInput);   // and falling
            EXPECT_GT(block.left.back(), 2.0f * attenuated);  // not there yet
        }
        else
        {
            EXPECT_NEAR(block.left.front(), attenuated, 1e-6f);  // -24 dB from the first frame
            EXPECT_NEAR(block.left.back(), attenuated, 1e-6f);
        }
    }
}

TEST(Vst3Process, ReportsMetersAsNormalisedOutputChanges)
{
    ASSERT_MODULE_READY();
    constexpr size_t kFrames = 512;
    constexpr v3_param_id kInPeak = 13;

    // Rules for each block's reports: only the processing setup (ids 0 and 1) and the meters (13
    // to 16) may appear, as nothing here changes a plug-in parameter; offsets are 0, values lie in
    // 0..1 and an id comes at most once per block.
    auto checkPoints = [](const Vst3ProcessResult& block) {
        std::vector<v3_param_id> seen;
        for (const Vst3ParamPoint& point : block.outputChanges)
        {
            SCOPED_TRACE("id " + std::to_string(point.id));
            EXPECT_TRUE(point.id <= 1 || (point.id >= 13 && point.id <= 16));
            EXPECT_EQ(point.sampleOffset, 0);
            EXPECT_GE(point.value, 0.0);
            EXPECT_LE(point.value, 1.0);
            EXPECT_EQ(std::count(seen.begin(), seen.end(), point.id), 0) << "reported twice";
            seen.push_back(point.id);
        }
    };

    {
        SCOPED_TRACE("a sequence of blocks");
        Vst3Instance instance(sharedModule());
        ASSERT_INSTANCE_READY(instance);
        ASSERT_EQ(instance.prepare(48000.0, static_cast<int32_t>(kFrames)), kOk);

        // First block: the processing setup and the meters that moved.
        Vst3ProcessResult block = instance.process(constant(kFrames, 0.5f), constant(kFrames, 0.5f));
        ASSERT_EQ(block.result, kOk);
        checkPoints(block);
        ASSERT_EQ(block.changesFor(0).size(), 1u);
        // The block size is reported as a share of 32768, here 0.015625, and the rate below as a
        // share of 384000, here 0.125.
        EXPECT_DOUBLE_EQ(block.changesFor(0)[0].value, 512.0 / 32768.0);
        ASSERT_EQ(block.changesFor(1).size(), 1u);
        EXPECT_DOUBLE_EQ(block.changesFor(1)[0].value, 48000.0 / 384000.0);
        ASSERT_EQ(block.changesFor(kInPeak).size(), 1u);
        // Half of full scale is -6.02 dB, and on the meter's range of -90..12 that is 83.98 / 102,
        // about 0.823.
        EXPECT_NEAR(block.changesFor(kInPeak)[0].value, (20.0 * std::log10(0.5) + 90.0) / 102.0, 1e-6);
        ASSERT_EQ(block.changesFor(14).size(), 1u);  // output peak: neutral settings pass the input through
        EXPECT_NEAR(block.changesFor(14)[0].value, (20.0 * std::log10(0.5) + 90.0) / 102.0, 1e-5);

        // Same input again: the input peak did not move, and the setup is not repeated.
        block = instance.process(constant(kFrames, 0.5f), constant(kFrames, 0.5f));
        ASSERT_EQ(block.result, kOk);
        checkPoints(block);
        EXPECT_TRUE(block.changesFor(kInPeak).empty());
        EXPECT_TRUE(block.changesFor(0).empty());
        EXPECT_TRUE(block.changesFor(1).empty());

        // Silence: the input peak falls back to the -90 dB floor.
        block = instance.processSilence(kFrames);
        ASSERT_EQ(block.result, kOk);
        checkPoints(block);
        ASSERT_EQ(block.changesFor(kInPeak).size(), 1u);
        EXPECT_NEAR(block.changesFor(kInPeak)[0].value, 0.0, 1e-6);

        // More silence: nothing moved, nothing reported.
        block = instance.processSilence(kFrames);
        ASSERT_EQ(block.result, kOk);
        EXPECT_TRUE(block.outputChanges.empty()) << block.outputChanges.size() << " changes";
    }

    struct Row {
        float amplitude;
        double inPeak;
    };
    // The amplitudes are chosen for their level: 10^(-39/20) is -39 dB, the middle of the range;
    // 4.0 is 12.04 dB, just over the top, and must be held at 1; 1.0 is 0 dB, which lies at 90/102
    // and not at the end.
    for (const Row& row : {Row{std::pow(10.0f, -39.0f / 20.0f), 0.5}, Row{4.0f, 1.0}, Row{1.0f, 90.0 / 102.0}})
    {
        SCOPED_TRACE("amplitude " + std::to_string(row.amplitude));
        Vst3Instance instance(sharedModule());
        ASSERT_INSTANCE_READY(instance);
        ASSERT_EQ(instance.prepare(48000.0, static_cast<int32_t>(kFrames)), kOk);
        // The right channel is the left one inverted. A peak that ignored the sign, or one taken
        // from the sum of both channels, would come out wrong.
        const Vst3ProcessResult block =
            instance.process(constant(kFrames, row.amplitude), constant(kFrames, -row.amplitude));
        ASSERT_EQ(block.result, kOk);
        checkPoints(block);
        ASSERT_EQ(block.changesFor(kInPeak).size(), 1u);
        EXPECT_NEAR(block.changesFor(kInPeak)[0].value, row.inPeak, 1e-6);
    }
}

TEST(Vst3Process, ZeroFrameBlockStillAppliesParameterChanges)
{
    ASSERT_MODULE_READY();
    Vst3Instance instance(sharedModule());
    ASSERT_INSTANCE_READY(instance);
    ASSERT_EQ(instance.prepare(), kOk);

    // A parameter flush: no audio, one change for attack (0.75 is 50 %).
    const Vst3ProcessResult flush = instance.processSilence(0, {{4, 0, 0.75}});
    ASSERT_EQ(flush.result, kOk);
    // A call without frames has measured nothing, so it must not report an input peak.
    EXPECT_TRUE(flush.changesFor(13).empty());
    EXPECT_TRUE(holdsPair(saveOf(instance), "attack", "50"));
}

TEST(Vst3Process, BypassSnapsAtTheMidpoint)
{
    ASSERT_MODULE_READY();
    struct Row {
        double normalisedValue;
        const char* saved;
    };
    // Only values above 0.5 switch bypass on, and what is stored is a clean 0 or 1. This holds for
    // parameter changes; a loaded state keeps a bypass of 0.5 as it is, as the state tests show.
    for (const Row& row : {Row{0.5, "0"}, Row{0.51, "1"}, Row{1.0, "1"}, Row{0.49, "0"}})
    {
        SCOPED_TRACE("bypass at " + std::to_string(row.normalisedValue));
        Vst3Instance instance(sharedModule());
        ASSERT_INSTANCE_READY(instance);
        ASSERT_EQ(instance.prepare(), kOk);
        ASSERT_EQ(instance.processSilence(64, {{12, 0, row.normalisedValue}}).result, kOk);
        EXPECT_TRUE(holdsPair(saveOf(instance), "bypass", row.saved));
    }
}

TEST(Vst3Process, RestoredValuesReachTheHostAtTheNextBlock)
{
    ASSERT_MODULE_READY();
    Vst3Instance instance(sharedModule());
    ASSERT_INSTANCE_READY(instance);
    ASSERT_EQ(instance.prepare(), kOk);
    ASSERT_EQ(instance.processSilence(64).result, kOk);  // takes the setup reports out of the way

    // Each of the ten values differs from its default, so a parameter missing from the reports
    // cannot be excused as unchanged. Input at -6, for example, has to arrive as 12/36.
    const Values restored = {-6, 40, -20, 30, 70, 25, 10, 50, -3, 1};
    ASSERT_EQ(instance.setState(savedChunk(0, restored)), kOk);

    Vst3ProcessResult block = instance.processSilence(64);
    ASSERT_EQ(block.result, kOk);
    for (size_t i = 0; i < 10; ++i)
    {
        SCOPED_TRACE(kSymbols[i]);
        const std::vector<Vst3ParamPoint> points = block.changesFor(kFirstPluginId + static_cast<v3_param_id>(i));
        ASSERT_EQ(points.size(), 1u);
        EXPECT_EQ(points[0].sampleOffset, 0);
        EXPECT_NEAR(points[0].value, normalised(i, restored[i]), 1e-7);
    }

    // Reported once only.
    block = instance.processSilence(64);
    ASSERT_EQ(block.result, kOk);
    for (v3_param_id id = kFirstPluginId; id < kFirstPluginId + 10; ++id)
        EXPECT_TRUE(block.changesFor(id).empty()) << "id " << id;
}

// Fifty prepared blocks of `framesOf(block)` frames under the audio-thread
// guard: every one succeeds, and none allocates, locks or writes output.
static void expectQuietAudioThread(Vst3Instance& instance, const std::function<int32_t(int)>& framesOf)
{
    // Nothing between arming and disarming may allocate or print, so the loop has no assertions in
    // it: a failing one would build a message and be counted against the plug-in.
    armAudioThreadGuard();
    // Keeps a failed result for the check after the loop; a later good block does not overwrite
    // it.
    v3_result worst = kOk;
    for (int block = 0; block < 50; ++block)
    {
        const v3_result result = instance.processPrepared(framesOf(block));
        if (result != kOk)
            worst = result;
    }
    // Must come before the first EXPECT, for the reason that keeps assertions out of the loop. The
    // counts cover all fifty blocks together, so even a single allocation in one of them is seen.
    const AudioThreadCounts counts = disarmAudioThreadGuard();
    EXPECT_EQ(worst, kOk);
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.blockingLocks, 0u);
    EXPECT_EQ(counts.outputBytes, 0u) << counts.output;
}

TEST(Vst3Process, AllocatesNothingAndNeverWaitsForALock)
{
    if (!audioThreadGuardAvailable())
        GTEST_SKIP() << "allocation and lock counting needs the GNU C library without sanitizers";
    ASSERT_MODULE_READY();
    Vst3Instance instance(sharedModule());
    ASSERT_INSTANCE_READY(instance);
    ASSERT_EQ(instance.prepare(48000.0, 512), kOk);

    // A moving signal, shifted by seven frames on the right, so that the processing has real and
    // differing work on each channel and not one constant level.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 512; ++i)
            instance.inputChannel(c)[i] = 0.5f * std::sin(0.05f * static_cast<float>(i + 7 * c));
    // The change list is filled before the guard is armed, so any memory it needs is not counted
    // as the plug-in's.
    instance.inputChanges().clear();
    ASSERT_TRUE(instance.inputChanges().add({{4, 0, 0.8}, {11, 100, 0.3}, {12, 0, 0.0}}));

    // Blocks of 512 frames and of none take turns, 25 of each, so that audio and plain parameter
    // calls are both covered, as is the switch from one to the other.
    expectQuietAudioThread(instance, [](int block) { return block % 2 == 0 ? 512 : 0; });
}

// Whatever a conforming host does, the audio path neither allocates, locks
// nor writes anything: no output list, blocks of one frame, blocks of none,
// buses switched off.
TEST(Vst3Process, HostVariationsNeitherAllocateLockNorPrint)
{
    if (!audioThreadGuardAvailable())
        GTEST_SKIP() << "allocation and lock counting needs the GNU C library without sanitizers";
    ASSERT_MODULE_READY();

    struct Row {
        const char* name;
        int32_t maxBlock;
        int32_t frames;
        v3_result (*setup)(Vst3Instance&);
    };
    // Each row changes one thing that a host may do differently, except the last, which combines
    // three. The setup runs after preparation but before the guard, so what switching a bus costs
    // is not counted.
    const Row rows[] = {
        {"no output-changes list", 256, 256, [](Vst3Instance& i) { i.offerOutputChanges = false; return kOk; }},
        {"blocks of one frame", 1, 1, [](Vst3Instance&) { return kOk; }},
        {"blocks of no frames", 256, 0, [](Vst3Instance&) { return kOk; }},
        {"input bus off", 256, 256, [](Vst3Instance& i) { return i.activateBus(V3_INPUT, false); }},
        {"output bus off", 256, 256, [](Vst3Instance& i) { return i.activateBus(V3_OUTPUT, false); }},
        {"no output list, one frame, input bus off", 1, 1,
         [](Vst3Instance& i) { i.offerOutputChanges = false; return i.activateBus(V3_INPUT, false); }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Vst3Instance instance(sharedModule());
        ASSERT_INSTANCE_READY(instance);
        ASSERT_EQ(instance.prepare(48000.0, row.maxBlock), kOk);
        ASSERT_EQ(row.setup(instance), kOk);
        for (int c = 0; c < 2; ++c)
            std::fill(instance.inputChannel(c), instance.inputChannel(c) + row.maxBlock, 0.5f);
        instance.inputChanges().clear();
        ASSERT_TRUE(instance.inputChanges().add({{4, 0, 0.8}, {11, 0, 0.3}}));

        // The lambda holds the row by reference, which is fine because it is used only during this
        // call.
        expectQuietAudioThread(instance, [&row](int) { return row.frames; });
    }

    // ... and the guard does catch output written the way the framework writes it.
    armAudioThreadGuard();
    // Without this probe, zero bytes in the rows above could also mean that the guard sees
    // nothing. stderr is not fully buffered, so the six characters go out before the guard is
    // disarmed.
    std::fprintf(stderr, "probe\n");
    const AudioThreadCounts probe = disarmAudioThreadGuard();
    EXPECT_EQ(probe.outputBytes, 6u);
    EXPECT_EQ(probe.output, "probe\n");
}

// Meters measured in blocks the host gave no output list are reported at the
// next block that has one.
TEST(Vst3Process, MetersWaitForTheNextOutputList)
{
    ASSERT_MODULE_READY();
    Vst3Instance instance(sharedModule());
    ASSERT_INSTANCE_READY(instance);
    ASSERT_EQ(instance.prepare(48000.0, 256), kOk);
    for (int c = 0; c < 2; ++c)
        std::fill(instance.inputChannel(c), instance.inputChannel(c) + 256, 0.5f);
    instance.inputChanges().clear();

    // The first call measures the input peak but has nowhere to report it.
    instance.offerOutputChanges = false;
    ASSERT_EQ(instance.processPrepared(256), kOk);
    instance.offerOutputChanges = true;
    // No frames, so nothing new is measured: a peak reported by this call can only come from the
    // block before.
    ASSERT_EQ(instance.processPrepared(0), kOk);

    const std::vector<Vst3ParamPoint> reported = instance.outputChanges().points();
    const auto inPeak = std::find_if(reported.begin(), reported.end(),
                                     [](const Vst3ParamPoint& p) { return p.id == kFirstPluginId + 10; });
    // Has to be an ASSERT, since the next line reads through the iterator.
    ASSERT_NE(inPeak, reported.end()) << "input peak of the earlier block never reported";
    EXPECT_NEAR(inPeak->value, normalised(10, 20.0 * std::log10(0.5)), 1e-6);
}

// ===========================================================================
// Saved state

TEST(Vst3State, FreshInstanceSaves157Bytes)
{
    ASSERT_MODULE_READY();
    Vst3Instance instance(sharedModule());
    ASSERT_INSTANCE_READY(instance);

    // Written out in full instead of using savedChunk, so the format itself is fixed here and a
    // mistake shared by helper and plug-in would be noticed. The strings with their zeros make 155
    // bytes and the end mark two more.
    const std::vector<uint8_t> expected = chunk({"__dpf_program__", "0", "__dpf_parameters_begin__",
                                                 "input", "0", "attack", "0", "body", "0", "length", "0",
                                                 "sensitivity", "50", "tone", "0", "drive", "0", "mix", "100",
                                                 "output", "0", "bypass", "0", "__dpf_parameters_end__"});
    ASSERT_EQ(expected.size(), 157u);
    EXPECT_TRUE(sameBytes(saveOf(instance), expected));
}

TEST(Vst3State, WritesValuesWithTwelveSignificantDigits)
{
    ASSERT_MODULE_READY();
    struct Row {
        const char* symbol;
        const char* loaded;
        const char* saved;
    };
    // Texts are read into single precision and written back with twelve digits, which shows the
    // nearest float: 33.3 becomes 33.2999992371. Bypass at 0.5 is kept as it is, while a parameter
    // change of 0.5 would be stored as 0.
    const Row rows[] = {
        {"output", "-1", "-1"},
        {"drive", "33.3", "33.2999992371"},
        {"tone", "0.1", "0.10000000149"},
        {"output", "0.8", "0.800000011921"},
        {"bypass", "0.5", "0.5"},
        {"input", "25", "18"},          // clamped to the range
        {"output", "-40", "-24"},
        {"attack", "nan", "0"},         // not finite: ignored
        {"body", "inf", "0"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::string(row.symbol) + " = " + row.loaded);
        Vst3Instance instance(sharedModule());
        ASSERT_INSTANCE_READY(instance);
        // The chunk names a single parameter and no program, so the value under test is the only
        // one that can move from its default.
        ASSERT_EQ(instance.setState(chunk({"__dpf_parameters_begin__", row.symbol, row.loaded, "__dpf_parameters_end__"})),
                  kOk);
        EXPECT_TRUE(holdsPair(saveOf(instance), row.symbol, row.saved));
    }
}

TEST(Vst3State, LoadsEdgeCaseChunksIntoComponentAndController)
{
    ASSERT_MODULE_READY();
    // Takes the values by copy, so the shared tables of defaults and programs stay as they are.
    auto with = [](Values values, size_t index, float value) {
        values[index] = value;
        return values;
    };

    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
        v3_result result;
        unsigned program;
        Values values;
        bool controllerHoldsValues;  // false where a program was loaded: only named values reach its cache
    };
    // The helper has already written the end mark, and the loop below adds strings behind it.
    // Reading has to stop at the mark, so sensitivity becomes 70 while mix keeps its 100.
    std::vector<uint8_t> afterTerminator = chunk({"__dpf_parameters_begin__", "sensitivity", "70"});
    for (const char* s : {"mix", "10", "__dpf_parameters_end__"})
        afterTerminator.insert(afterTerminator.end(), s, s + std::strlen(s) + 1);

    // A load that ends in an error keeps what it read before: with the program after the
    // parameters, attack stays at 25 and the program at 0. A program number above the table is
    // saved again as 9 but loads no values; a negative one counts as 0 and reading goes on. A
    // number is read as far as it makes sense with a decimal point, so "12,5" gives 12. Unknown
    // symbols and meters are skipped together with their values.
    const Row rows[] = {
        {"only mix", chunk({"__dpf_parameters_begin__", "mix", "50", "__dpf_parameters_end__"}), kOk, 0,
         with(kDefaults, 7, 50), true},
        {"only a program", chunk({"__dpf_program__", "1"}), kOk, 1, kPrograms[1], false},
        {"program, then saved values over it",
         chunk({"__dpf_program__", "2", "__dpf_parameters_begin__", "attack", "-30", "__dpf_parameters_end__"}), kOk,
         2, with(kPrograms[2], 1, -30), false},
        {"program after the parameters",
         chunk({"__dpf_parameters_begin__", "attack", "25", "__dpf_parameters_end__", "__dpf_program__", "3"}),
         kInternalError, 0, with(kDefaults, 1, 25), true},
        {"meter and unknown symbols",
         chunk({"__dpf_parameters_begin__", "in_peak", "5", "volume", "3", "body", "-20", "__dpf_parameters_end__"}),
         kOk, 0, with(kDefaults, 2, -20), true},
        {"decimal comma", chunk({"__dpf_parameters_begin__", "input", "12,5", "__dpf_parameters_end__"}), kOk, 0,
         with(kDefaults, 0, 12), true},
        {"program number above the table", chunk({"__dpf_program__", "9"}), kOk, 9, kDefaults, true},
        {"negative program number",
         chunk({"__dpf_program__", "-1", "__dpf_parameters_begin__", "tone", "-40", "__dpf_parameters_end__"}), kOk,
         0, with(kDefaults, 5, -40), true},
        {"state section",
         chunk({"__dpf_state_begin__", "colour", "blue", "__dpf_state_end__", "__dpf_parameters_begin__", "length",
                "30", "__dpf_parameters_end__"}),
         kOk, 0, with(kDefaults, 3, 30), true},
        {"terminator ends the reading", afterTerminator, kOk, 0, with(kDefaults, 4, 70), true},
        {"stream ends before the terminator", chunk({"__dpf_parameters_begin__", "drive", "40"}, false),
         kInternalError, 0, with(kDefaults, 6, 40), true},
        {"parameters end without a beginning", chunk({"__dpf_parameters_end__", "mix", "10"}), kInternalError, 0,
         kDefaults, true},
    };

    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Vst3Instance instance(sharedModule());
        ASSERT_INSTANCE_READY(instance);

        // The result and the values left behind are checked separately, because a refused chunk
        // may still have changed something.
        EXPECT_EQ(instance.setState(row.bytes), row.result);
        EXPECT_TRUE(sameBytes(saveOf(instance), savedChunk(row.program, row.values)));

        // The controller reads the same bytes on its own and has to come to the same result, or
        // the host's view and the sound would drift apart.
        EXPECT_EQ(instance.setControllerState(row.bytes), row.result);
        for (size_t i = 0; i < 10 && row.controllerHoldsValues; ++i)
            EXPECT_NEAR(instance.ctrl()->get_parameter_normalised(instance.controller, kFirstPluginId + i),
                        normalised(i, row.values[i]), 1e-7)
                << kSymbols[i];
        for (v3_param_id meter = 13; meter <= 16; ++meter)
            EXPECT_EQ(instance.ctrl()->get_parameter_normalised(instance.controller, meter), 0.0) << "meter " << meter;
    }
}

TEST(Vst3State, NumbersIgnoreTheUserLocale)
{
    ASSERT_MODULE_READY();
    // Input is 12 because "12,5" ends at the comma, even while the locale would read it as 12.5.
    // Drive is the reverse case: a reader that followed the locale would stop at the point and
    // give 33.
    const Values expectedValues = {12, 0, 0, 0, 50, 0, 33.3f, 100, 0, 0};
    const std::vector<uint8_t> expected = savedChunk(0, expectedValues);  // formatted before switching locale
    const std::vector<uint8_t> loaded =
        chunk({"__dpf_parameters_begin__", "input", "12,5", "drive", "33.3", "__dpf_parameters_end__"});

    // Restores the locale on each way out of the test, including a skip or a failed ASSERT, so
    // later tests keep the decimal point. The old name is copied into a string because setlocale
    // may overwrite the text it returned at the next call.
    struct LocaleGuard {
        std::string previous;
        LocaleGuard() : previous(std::setlocale(LC_NUMERIC, nullptr)) {}
        ~LocaleGuard() { std::setlocale(LC_NUMERIC, previous.c_str()); }
    } guard;

    // The locale has different names on different systems. The attempts are joined by &&, so the
    // first that succeeds ends the search and the test is skipped only if all of them fail.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr && std::setlocale(LC_NUMERIC, "de_DE.utf8") == nullptr &&
        std::setlocale(LC_NUMERIC, "de_DE") == nullptr)
        GTEST_SKIP() << "no German (decimal comma) locale installed, so the user-locale case cannot be set up";
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");

    Vst3Instance instance(sharedModule());
    ASSERT_INSTANCE_READY(instance);
    EXPECT_EQ(instance.setState(loaded), kOk);
    std::vector<uint8_t> saved;
    EXPECT_EQ(instance.getState(saved), kOk);
    EXPECT_TRUE(sameBytes(saved, expected));
}

// The parameter is the most bytes that the stream moves in one call, with 0 for no limit. A VST3
// stream may move fewer bytes than asked, so saving and loading have to go on until all of them
// are through.
class Vst3StateRoundTrip : public ::testing::TestWithParam<int32_t> {};

TEST_P(Vst3StateRoundTrip, SavesAndLoadsByteIdenticalThroughShortTransfers)
{
    ASSERT_MODULE_READY();
    const int32_t perCall = GetParam();
    // 33.3 and 0.1 have no exact float, so they show that twelve digits are enough to get the same
    // float, and therefore the same text, back.
    const Values values = {-3.5f, 33.3f, -12, 65, 70, 0.1f, 12, 80, -1, 1};
    const std::vector<uint8_t> expected = savedChunk(3, values);

    Vst3Instance source(sharedModule());
    ASSERT_INSTANCE_READY(source);
    ASSERT_EQ(source.setState(expected), kOk);

    std::vector<uint8_t> saved;
    // The state is saved in small pieces and later loaded in small pieces. Comparing in between
    // tells a fault in saving from one in loading.
    ASSERT_EQ(source.getState(saved, perCall), kOk);
    EXPECT_TRUE(sameBytes(saved, expected));

    Vst3Instance target(sharedModule());
    ASSERT_INSTANCE_READY(target);
    EXPECT_EQ(target.setState(saved, perCall), kOk);
    EXPECT_EQ(target.setControllerState(saved, perCall), kOk);
    EXPECT_TRUE(sameBytes(saveOf(target), expected));
    for (size_t i = 0; i < 10; ++i)
        EXPECT_NEAR(target.ctrl()->get_parameter_normalised(target.controller, kFirstPluginId + i),
                    normalised(i, values[i]), 1e-7)
            << kSymbols[i];
}

// One byte per call is the extreme case and 7 cuts strings in the middle. 511 is more than the 188
// bytes of this chunk, and 0 sets no limit.
INSTANTIATE_TEST_SUITE_P(Vst3, Vst3StateRoundTrip, ::testing::Values(1, 7, 511, 0),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // number is joined to a word without a separator.
                             return info.param == 0 ? std::string("Unlimited")
                                                    : "BytesPerCall" + std::to_string(info.param);
                         });

TEST(Vst3State, StreamFailuresEndSaveOrLoadWithAnError)
{
    ASSERT_MODULE_READY();
    using Failure = Vst3MemoryStream::Failure;
    struct Row {
        const char* name;
        bool save;
        int32_t perCall;
        size_t failAfter;
        Failure kind;
        v3_result expected;
    };
    // An error from the stream has to reach the host unchanged. A write that moves nothing gives
    // no such code, so the plug-in has to notice it and end with kInternalError; trying again
    // without end would hang the host.
    const Row rows[] = {
        {"save: first write fails", true, 0, 0, Failure::ErrorResult, kOutOfMemory},
        {"save: write fails after 70 bytes", true, 7, 70, Failure::ErrorResult, kOutOfMemory},
        {"save: first write moves nothing", true, 0, 0, Failure::ZeroBytes, kInternalError},
        {"save: write moves nothing after 14 bytes", true, 7, 14, Failure::ZeroBytes, kInternalError},
        {"load: first read fails", false, 0, 0, Failure::ErrorResult, kOutOfMemory},
        {"load: read fails after 50 bytes", false, 7, 50, Failure::ErrorResult, kOutOfMemory},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Vst3Instance instance(sharedModule());
        ASSERT_INSTANCE_READY(instance);
        // A save starts with an empty stream. A load gets a valid chunk of 157 bytes, so the
        // injected failure, at byte 50 at the latest, is the only thing that can make it fail.
        Vst3MemoryStream stream(row.save ? std::vector<uint8_t>{} : savedChunk(0, kDefaults), row.perCall);
        stream.failAfter(row.failAfter, row.kind, kOutOfMemory);
        const v3_result result = row.save ? instance.comp()->get_state(instance.component, stream.handle())
                                          : instance.comp()->set_state(instance.component, stream.handle());
        EXPECT_EQ(result, row.expected);
    }
}

// ===========================================================================
// Things a host relies on that earlier instances, unknown ids or the user's
// locale must not disturb

TEST(Vst3Isolation, NewInstancesStartFromTheProvisionalValues)
{
    ASSERT_MODULE_READY();
    {
        Vst3Instance first(sharedModule());
        ASSERT_INSTANCE_READY(first);
        // The setup of 96000 Hz and 256 frames is the trace that must not remain. The block around
        // it ends the first instance before the second is made.
        ASSERT_EQ(first.setupProcessing(96000.0, 256), kOk);
    }
    Vst3Instance second(sharedModule());
    ASSERT_INSTANCE_READY(second);
    // The second instance shows 1024 frames and 44100 Hz as shares of 32768 and 384000. Values
    // left over from the first would give 256 / 32768 and 0.25.
    EXPECT_NEAR(second.ctrl()->get_parameter_normalised(second.controller, 0), 1024.0 / 32768.0, 1e-9);
    EXPECT_NEAR(second.ctrl()->get_parameter_normalised(second.controller, 1), 44100.0 / 384000.0, 1e-9);
}

TEST(Vst3Isolation, OnlyTheOneBusEachWayExists)
{
    ASSERT_MODULE_READY();
    Vst3Instance instance(sharedModule());
    ASSERT_INSTANCE_READY(instance);
    for (int32_t direction : {V3_INPUT, V3_OUTPUT})
        for (int32_t index : {1, 2, 5})
        {
            v3_bus_info info{};
            EXPECT_EQ(instance.comp()->get_bus_info(instance.component, V3_AUDIO, direction, index, &info),
                      kInvalidArgument) << "direction " << direction << " bus " << index;
        }
}

TEST(Vst3Isolation, AnUnknownParameterIdDoesNotStopTheOtherChanges)
{
    ASSERT_MODULE_READY();
    Vst3Instance instance(sharedModule());
    ASSERT_INSTANCE_READY(instance);
    ASSERT_EQ(instance.prepare(48000.0, 64), kOk);
    // The unknown id comes first, so a loop that gave up on it would never reach attack, for which
    // 0.75 means 50.
    ASSERT_EQ(instance.processSilence(64, {{40, 0, 0.5}, {4, 0, 0.75}}).result, kOk);  // id 40 does not exist
    std::vector<uint8_t> saved;
    ASSERT_EQ(instance.getState(saved), kOk);
    const std::string text(saved.begin(), saved.end());
    // The literal is in two parts because "\050" would be read as one octal escape. The length of
    // 10 is needed to keep the zero bytes: six letters, a zero, two digits and a zero.
    EXPECT_NE(text.find(std::string("attack\0" "50\0", 10)), std::string::npos);
}

TEST(Vst3Isolation, ValueTextsUseTheDecimalPointInAnyLocale)
{
    ASSERT_MODULE_READY();
    Vst3Instance instance(sharedModule());
    ASSERT_INSTANCE_READY(instance);

    struct LocaleGuard {
        std::string previous;
        LocaleGuard() : previous(std::setlocale(LC_NUMERIC, nullptr)) {}
        ~LocaleGuard() { std::setlocale(LC_NUMERIC, previous.c_str()); }
    } guard;
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr && std::setlocale(LC_NUMERIC, "de_DE.utf8") == nullptr)
        GTEST_SKIP() << "no German (decimal comma) locale installed";

    v3_str_128 text{};
    ASSERT_EQ(instance.ctrl()->get_parameter_string_for_value(instance.controller, 3, 0.25, text), kOk);
    // Copies the UTF-16 text up to its closing zero; a plain cast is enough because a number holds
    // only ASCII characters.
    std::string shown;
    for (int i = 0; text[i] != 0; ++i)
        shown += static_cast<char>(text[i]);
    EXPECT_EQ(shown, "-9.000000");

    // The fraction is what matters here: -9.5 lies at 8.5 / 36, about 0.236, while a reader that
    // expected a comma would stop after the 9.
    std::vector<int16_t> typed = widen("-9.5");
    double value = -1.0;
    ASSERT_EQ(instance.ctrl()->get_parameter_value_for_string(instance.controller, 3, typed.data(), &value), kOk);
    EXPECT_NEAR(value, (-9.5 + 18.0) / 36.0, 1e-7);  // -9 would be 0.25
}
