// A small LV2 host for tests, on lilv as Linux hosts are: it finds the built
// bundle through LV2_PATH (the test suite points it at the bundle and LV2's
// schema bundles only), reads what the Turtle files say, loads presets, and
// runs plug-in instances with the features a host offers.
//
// Setting up an instance allocates (the URID map, lilv); running one does
// not: blocks can be run under the audio-thread guard.

#pragma once

#include <lilv/lilv.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

// The framework builds its LV2 code with its own copies of the LV2 headers,
// which name some structs differently from Debian's (with the same layout): calls
// into the plug-in through its interfaces are no function-type mismatch,
// whatever UBSan's function check says.
#if defined(__clang__)
# define KESTRO_LV2_INTERFACE_CALL __attribute__((no_sanitize("function")))
#else
# define KESTRO_LV2_INTERFACE_CALL
#endif

namespace kestro_test {

constexpr const char* kLv2PluginUri = "urn:tarvane:kestro";

// Ports: stereo audio in (0, 1) and out (2, 3), then the fourteen parameters
// in the tables' order, the bypass as lv2:enabled (13), the meters last.
constexpr uint32_t kLv2FirstControlPort = 4;
constexpr uint32_t kLv2PortCount = 18;
constexpr uint32_t kLv2EnabledPort = 13;

// The KXStudio programs extension, which the framework implements; Debian
// ships no header for it.
constexpr const char* kLv2ProgramsInterface = "http://kxstudio.sf.net/ns/lv2ext/programs#Interface";
struct Lv2ProgramDescriptor {
    uint32_t bank;
    uint32_t program;
    const char* name;
};
struct Lv2ProgramsInterface {
    const Lv2ProgramDescriptor* (*get_program)(LV2_Handle handle, uint32_t index);
    void (*select_program)(LV2_Handle handle, uint32_t bank, uint32_t program);
};

// A lilv node, freed with its owner.
class Lv2Node {
public:
    explicit Lv2Node(LilvNode* node = nullptr) : node(node) {}
    ~Lv2Node() { lilv_node_free(node); }
    Lv2Node(const Lv2Node&) = delete;
    Lv2Node& operator=(const Lv2Node&) = delete;

    const LilvNode* get() const { return node; }
    explicit operator bool() const { return node != nullptr; }
    std::string text() const;  // the URI or literal, "" for none
    float number() const { return lilv_node_as_float(node); }

private:
    LilvNode* node;
};

// The host's URI map and unmap (main thread only).
class Lv2UridMap {
public:
    Lv2UridMap();
    Lv2UridMap(const Lv2UridMap&) = delete;
    Lv2UridMap& operator=(const Lv2UridMap&) = delete;

    LV2_URID map(const char* uri);
    const char* unmap(LV2_URID urid) const;

    LV2_URID_Map* mapData() { return &mapStruct; }
    const LV2_Feature* mapFeature() const { return &mapFeatureStruct; }
    const LV2_Feature* unmapFeature() const { return &unmapFeatureStruct; }

private:
    std::deque<std::string> uris;  // id - 1, addresses kept
    std::map<std::string, LV2_URID> ids;
    LV2_URID_Map mapStruct;
    LV2_URID_Unmap unmapStruct;
    LV2_Feature mapFeatureStruct;
    LV2_Feature unmapFeatureStruct;
};

// lilv's world with every bundle on LV2_PATH, loaded once per test process.
class Lv2World {
public:
    static Lv2World& get();

    LilvWorld* world() const { return lilvWorld; }
    // Ours, or nullptr when LV2_PATH does not lead to it.
    const LilvPlugin* plugin() const { return ours; }
    // A URI node owned by the world object (freed with it).
    const LilvNode* uri(const std::string& text);

    Lv2World(const Lv2World&) = delete;
    Lv2World& operator=(const Lv2World&) = delete;
    ~Lv2World();

private:
    Lv2World();
    LilvWorld* lilvWorld;
    const LilvPlugin* ours = nullptr;
    std::map<std::string, LilvNode*> uris;
};

// One instance of our plug-in. With Features::Host it gets what Linux hosts
// offer (URID map and unmap, options with the block lengths and the sample
// rate); with Features::None it gets nothing at all, like lilv's lv2apply.
class Lv2Instance {
public:
    enum class Features { Host, None };

    explicit Lv2Instance(double sampleRate = 48000.0, uint32_t maxFrames = 4096, Features features = Features::Host);
    ~Lv2Instance();
    Lv2Instance(const Lv2Instance&) = delete;
    Lv2Instance& operator=(const Lv2Instance&) = delete;

    bool created() const { return instance != nullptr; }
    LV2_Handle handle() const { return lilv_instance_get_handle(instance); }

    void activate();
    void deactivate();

    // The host's control values, ports 4 to 17; the ports point at them.
    float& control(uint32_t port) { return controls[port]; }
    // Control port by symbol ("attack", "lv2_enabled", "in_peak", ...); -1 if none.
    static int portOf(const char* symbol);

    // One block: audio ports connected to the given buffers (outputs may be
    // the inputs, in place), then run. Allocates nothing.
    void run(const float* inLeft, const float* inRight, float* outLeft, float* outRight, uint32_t frames);

    // The options interface's set, with one option; its status.
    KESTRO_LV2_INTERFACE_CALL uint32_t setOption(const char* key, const char* type, const void* value, uint32_t size);

    // The programs interface: whether there is one, a program's description
    // (nullptr past the last), and selecting one (allocates nothing).
    bool hasPrograms() const { return programs() != nullptr; }
    KESTRO_LV2_INTERFACE_CALL const Lv2ProgramDescriptor* program(uint32_t index) const;
    KESTRO_LV2_INTERFACE_CALL void selectProgram(uint32_t bank, uint32_t program);

    Lv2UridMap& urids() { return map; }

private:
    const Lv2ProgramsInterface* programs() const;

    Lv2UridMap map;
    std::vector<LV2_Options_Option> options;
    int32_t blockLength = 0;
    float optionRate = 0.0f;
    std::vector<LV2_Feature> featureStructs;
    std::vector<const LV2_Feature*> featureList;
    LilvInstance* instance = nullptr;
    bool active = false;
    float controls[kLv2PortCount] = {};
};

}  // namespace kestro_test
