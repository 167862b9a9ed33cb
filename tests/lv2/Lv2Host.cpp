/*
 * Drives the plug-in through lilv for the tests: a world shared by the whole process finds it, and
 * each instance gets its features, control values and buffers from here. An instance hands the
 * plug-in pointers into its own members (URID map, options, control floats), so these have to keep
 * their addresses while the instance lives. The constructor connects the control ports, while the
 * audio ports are connected afresh by each run. The order of calls is created(), activate(), any
 * number of runs, then deactivate() or the destructor.
 */
#include "Lv2Host.hpp"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/parameters/parameters.h>

namespace kestro_test {

std::string Lv2Node::text() const
{
    if (node == nullptr)
        return "";
    return lilv_node_is_uri(node) ? lilv_node_as_uri(node) : lilv_node_as_string(node);
}

// ---------------------------------------------------------------------------------------------------------------------

Lv2UridMap::Lv2UridMap()
{
    // The lambdas capture nothing, so they convert to the plain C function pointers LV2 wants; the
    // handle carries the object. As it is this object's address, copying the map would leave the
    // copy pointing at the old one.
    mapStruct.handle = this;
    mapStruct.map = [](LV2_URID_Map_Handle handle, const char* uri) {
        return static_cast<Lv2UridMap*>(handle)->map(uri);
    };
    unmapStruct.handle = this;
    unmapStruct.unmap = [](LV2_URID_Unmap_Handle handle, LV2_URID urid) {
        return static_cast<Lv2UridMap*>(handle)->unmap(urid);
    };
    mapFeatureStruct = {LV2_URID__map, &mapStruct};
    unmapFeatureStruct = {LV2_URID__unmap, &unmapStruct};
}

LV2_URID Lv2UridMap::map(const char* uri)
{
    const auto found = ids.find(uri);
    if (found != ids.end())
        return found->second;
    // The id is the size after appending, so ids start at 1 and 0 stays free, which LV2 reserves
    // for "no URID". The first URI gets 1, a second 2, and asking for the first again gives 1
    // without growing the deque.
    uris.emplace_back(uri);
    const LV2_URID id = static_cast<LV2_URID>(uris.size());
    ids.emplace(uri, id);
    return id;
}

const char* Lv2UridMap::unmap(LV2_URID urid) const
{
    // Id 1 is uris[0]. Zero and ids not yet given out yield nullptr; without the lower bound, 0 -
    // 1 would wrap to a huge index.
    return urid >= 1 && urid <= uris.size() ? uris[urid - 1].c_str() : nullptr;
}

// ---------------------------------------------------------------------------------------------------------------------

Lv2World& Lv2World::get()
{
    static Lv2World world;
    return world;
}

Lv2World::Lv2World() : lilvWorld(lilv_world_new())
{
    // The bundles have to be loaded before the lookup, which searches what the world already
    // knows.
    lilv_world_load_all(lilvWorld);
    ours = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(lilvWorld), uri(kLv2PluginUri));
}

Lv2World::~Lv2World()
{
    // Nodes belong to the world that made them, so they go before it does.
    for (auto& entry : uris)
        lilv_node_free(entry.second);
    lilv_world_free(lilvWorld);
}

const LilvNode* Lv2World::uri(const std::string& text)
{
    // operator[] inserts a null pointer for a new text, and the reference lets the next lines fill
    // that same entry. Later calls return the stored node, so callers must not free it.
    LilvNode*& node = uris[text];
    if (node == nullptr)
        node = lilv_new_uri(lilvWorld, text.c_str());
    return node;
}

// ---------------------------------------------------------------------------------------------------------------------

Lv2Instance::Lv2Instance(double sampleRate, uint32_t maxFrames, Features features)
{
    const LilvPlugin* plugin = Lv2World::get().plugin();
    if (plugin == nullptr)
        return;

    if (features == Features::Host)
    {
        // The options below hold pointers to these two members, not values, so both are set first
        // and live as long as the instance.
        blockLength = static_cast<int32_t>(maxFrames);
        optionRate = static_cast<float>(sampleRate);
        const LV2_URID atomInt = map.map(LV2_ATOM__Int), atomFloat = map.map(LV2_ATOM__Float);
        options = {
            {LV2_OPTIONS_INSTANCE, 0, map.map(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), atomInt, &blockLength},
            {LV2_OPTIONS_INSTANCE, 0, map.map(LV2_BUF_SIZE__nominalBlockLength), sizeof(int32_t), atomInt, &blockLength},
            {LV2_OPTIONS_INSTANCE, 0, map.map(LV2_PARAMETERS__sampleRate), sizeof(float), atomFloat, &optionRate},
            {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
        };
        // The vector is complete before pointers to its elements are taken; adding a feature
        // afterwards could move them and leave featureList dangling.
        featureStructs = {*map.mapFeature(), *map.unmapFeature(), {LV2_OPTIONS__options, options.data()},
                          {LV2_BUF_SIZE__boundedBlockLength, nullptr}};
        for (const LV2_Feature& feature : featureStructs)
            featureList.push_back(&feature);
    }
    // The null pointer ends the list. With Features::None it is the whole list.
    featureList.push_back(nullptr);

    instance = lilv_plugin_instantiate(plugin, sampleRate, featureList.data());
    if (instance == nullptr)
        return;

    // the host's values start at the defaults the Turtle files give
    for (uint32_t port = kLv2FirstControlPort; port < kLv2PortCount; ++port)
    {
        const LilvPort* p = lilv_plugin_get_port_by_index(plugin, port);
        LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
        lilv_port_get_range(plugin, p, &def, &min, &max);
        // Ports without a default, such as the meters, start at 0.
        controls[port] = def != nullptr ? lilv_node_as_float(def) : 0.0f;
        lilv_node_free(def);
        lilv_node_free(min);
        lilv_node_free(max);
        lilv_instance_connect_port(instance, port, &controls[port]);
    }
}

Lv2Instance::~Lv2Instance()
{
    if (instance == nullptr)
        return;
    // LV2 pairs each activation with one deactivation, so the flag spares an instance that was
    // never activated or was already deactivated.
    if (active)
        lilv_instance_deactivate(instance);
    lilv_instance_free(instance);
}

void Lv2Instance::activate()
{
    lilv_instance_activate(instance);
    active = true;
}

void Lv2Instance::deactivate()
{
    lilv_instance_deactivate(instance);
    active = false;
}

int Lv2Instance::portOf(const char* symbol)
{
    Lv2World& world = Lv2World::get();
    // The name node is ours and freed on return, while the port found belongs to the plug-in.
    Lv2Node name(lilv_new_string(world.world(), symbol));
    const LilvPort* port = lilv_plugin_get_port_by_symbol(world.plugin(), name.get());
    return port != nullptr ? static_cast<int>(lilv_port_get_index(world.plugin(), port)) : -1;
}

void Lv2Instance::run(const float* inLeft, const float* inRight, float* outLeft, float* outRight, uint32_t frames)
{
    // The C interface takes one non-const pointer type for inputs and outputs alike, hence the
    // casts. Connecting before each run lets the caller change buffers from block to block.
    lilv_instance_connect_port(instance, 0, const_cast<float*>(inLeft));
    lilv_instance_connect_port(instance, 1, const_cast<float*>(inRight));
    lilv_instance_connect_port(instance, 2, outLeft);
    lilv_instance_connect_port(instance, 3, outRight);
    lilv_instance_run(instance, frames);
}

uint32_t Lv2Instance::setOption(const char* key, const char* type, const void* value, uint32_t size)
{
    const auto* interface
        = static_cast<const LV2_Options_Interface*>(lilv_instance_get_extension_data(instance, LV2_OPTIONS__interface));
    if (interface == nullptr)
        return LV2_OPTIONS_ERR_UNKNOWN;
    // The set call takes an array without a length, so an entry with key 0 ends it.
    const LV2_Options_Option set[] = {
        {LV2_OPTIONS_INSTANCE, 0, map.map(key), size, map.map(type), value},
        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
    };
    return interface->set(handle(), set);
}

// Gives nullptr when the plug-in has no such interface. program() and selectProgram() use the
// result unchecked, so ask hasPrograms() first.
const Lv2ProgramsInterface* Lv2Instance::programs() const
{
    return static_cast<const Lv2ProgramsInterface*>(lilv_instance_get_extension_data(instance, kLv2ProgramsInterface));
}

const Lv2ProgramDescriptor* Lv2Instance::program(uint32_t index) const
{
    return programs()->get_program(handle(), index);
}

void Lv2Instance::selectProgram(uint32_t bank, uint32_t program)
{
    programs()->select_program(handle(), bank, program);
}

}  // namespace kestro_test
