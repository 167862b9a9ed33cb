/*
 * Hosts one LV2 plug-in through lilv. The constructor finds it, instantiates it and connects its
 * ports, and process then connects the four main audio buffers and runs a block. The first failure
 * is kept as text in problem, which makes ready() false. process does not check this itself, so
 * callers must test ready() first.
 */
#include "Lv2Peer.hpp"

#include <lilv/lilv.h>
#include <lv2/core/lv2.h>

#include <cstring>

namespace kestro_bench {

// The plug-in holds pointers into controls and scratch once its ports are connected, so neither
// vector may be resized after that.
struct Lv2Peer::Impl {
    LilvWorld* world = nullptr;
    LilvInstance* instance = nullptr;
    std::vector<float> controls;         // one slot per port; control ports use theirs
    std::vector<float> scratch;          // optional audio ports nobody reads
    // Port indices in port order: entry 0 is used as left, entry 1 as right.
    std::vector<unsigned> audioIn, audioOut;
    bool active = false;
};

Lv2Peer::Lv2Peer(const std::string& uri, double rate, unsigned maxBlock, const std::map<std::string, float>& values)
    : impl(new Impl)
{
    impl->world = lilv_world_new();
    lilv_world_load_all(impl->world);
    LilvNode* uriNode = lilv_new_uri(impl->world, uri.c_str());
    // The plug-in description belongs to the world and is not freed here, unlike the URI node made
    // for the lookup.
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(impl->world), uriNode);
    lilv_node_free(uriNode);
    if (plugin == nullptr)
    {
        problem = uri + " is not installed";
        return;
    }
    // The instance is created with no feature list, so a plug-in that requires any feature is
    // turned away before that.
    if (LilvNodes* required = lilv_plugin_get_required_features(plugin))
    {
        const bool any = lilv_nodes_size(required) > 0;
        lilv_nodes_free(required);
        if (any)
        {
            problem = uri + " requires host features";
            return;
        }
    }

    LilvNode* audio = lilv_new_uri(impl->world, LILV_URI_AUDIO_PORT);
    LilvNode* control = lilv_new_uri(impl->world, LILV_URI_CONTROL_PORT);
    LilvNode* input = lilv_new_uri(impl->world, LILV_URI_INPUT_PORT);
    LilvNode* optional = lilv_new_uri(impl->world, LV2_CORE__connectionOptional);

    const unsigned ports = lilv_plugin_get_num_ports(plugin);
    std::vector<float> mins(ports), maxs(ports), defaults(ports);
    lilv_plugin_get_port_ranges_float(plugin, mins.data(), maxs.data(), defaults.data());
    impl->controls.assign(ports, 0.0f);
    impl->scratch.assign(maxBlock, 0.0f);

    // A failure here does not return: the later steps test problem, and control still reaches the
    // code that frees the four nodes.
    impl->instance = lilv_plugin_instantiate(plugin, rate, nullptr);
    if (impl->instance == nullptr)
        problem = uri + " did not instantiate";

    for (unsigned i = 0; i < ports && problem.empty(); ++i)
    {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
        const bool isInput = lilv_port_is_a(plugin, port, input);
        // Direction is not looked at for control ports, because control outputs also need a slot
        // to write to.
        if (lilv_port_is_a(plugin, port, control))
        {
            const auto given = values.find(symbol);
            // A given value wins, then the port's default. lilv reports a missing default as NaN,
            // which is the one value unequal to itself, and that case becomes 0.
            impl->controls[i] = given != values.end() ? given->second : (defaults[i] == defaults[i] ? defaults[i] : 0.0f);
            lilv_instance_connect_port(impl->instance, i, &impl->controls[i]);
        }
        else if (lilv_port_is_a(plugin, port, audio))
        {
            std::vector<unsigned>& list = isInput ? impl->audioIn : impl->audioOut;
            // The first two audio ports of each direction are the main pair. With four audio
            // inputs, the third and fourth share scratch, which holds maxBlock frames.
            if (list.size() < 2)
                list.push_back(i);
            else
                lilv_instance_connect_port(impl->instance, i, impl->scratch.data());
        }
        else if (lilv_port_has_property(plugin, port, optional))
            lilv_instance_connect_port(impl->instance, i, nullptr);
        else
            problem = uri + ": port '" + symbol + "' is of a kind this host does not connect";
    }
    // Catches a misspelled symbol, which the loop above would pass over silently. An earlier
    // reason is not overwritten.
    for (const auto& [symbol, value] : values)
    {
        LilvNode* name = lilv_new_string(impl->world, symbol.c_str());
        if (lilv_plugin_get_port_by_symbol(plugin, name) == nullptr && problem.empty())
            problem = uri + " has no port '" + symbol + "'";
        lilv_node_free(name);
    }
    // The lists stop growing at two, so a mismatch means too few ports.
    if (problem.empty() && (impl->audioIn.size() != 2 || impl->audioOut.size() != 2))
        problem = uri + " is not stereo in and out";

    lilv_node_free(audio);
    lilv_node_free(control);
    lilv_node_free(input);
    lilv_node_free(optional);

    if (problem.empty())
    {
        lilv_instance_activate(impl->instance);
        impl->active = true;
    }
}

Lv2Peer::~Lv2Peer()
{
    // The instance goes before the world it came from, and is deactivated only if it was
    // activated.
    if (impl->instance != nullptr)
    {
        if (impl->active)
            lilv_instance_deactivate(impl->instance);
        lilv_instance_free(impl->instance);
    }
    if (impl->world != nullptr)
        lilv_world_free(impl->world);
}

void Lv2Peer::process(const float* left, const float* right, float* outLeft, float* outRight, unsigned frames)
{
    // Reconnected on every call, since the caller's buffers may move from block to block. The cast
    // is needed because LV2 connects inputs and outputs through the same non-const pointer.
    lilv_instance_connect_port(impl->instance, impl->audioIn[0], const_cast<float*>(left));
    lilv_instance_connect_port(impl->instance, impl->audioIn[1], const_cast<float*>(right));
    lilv_instance_connect_port(impl->instance, impl->audioOut[0], outLeft);
    lilv_instance_connect_port(impl->instance, impl->audioOut[1], outRight);
    lilv_instance_run(impl->instance, frames);
}

}  // namespace kestro_bench
