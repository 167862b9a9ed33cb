/*
 * Loads the CLAP module and creates one plug-in as a host would, and supplies the event lists and
 * setup helpers the benchmarks share. A null plugin is how callers learn that loading failed.
 * Otherwise the order is setValues, activate, start_processing, the process calls, then
 * stopSetting or its two calls.
 */
#include "ModuleHost.hpp"

#include "clap/ext/params.h"
#include "clap/plugin-factory.h"

#include <dlfcn.h>

using namespace DISTRHO;

namespace kestro_bench {

ModuleHost::ModuleHost()
{
    // RTLD_NOW resolves the symbols at load, so an unresolved one fails here and not during a
    // timed call.
    library = dlopen(KESTRO_CLAP_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return;
    entry = static_cast<const clap_plugin_entry_t*>(dlsym(library, "clap_entry"));
    if (entry == nullptr || !entry->init(KESTRO_CLAP_MODULE))
        return;
    // The plug-in is handed the address of this member and may use it until it is destroyed, so a
    // ModuleHost must stay where it was built.
    host.clap_version = CLAP_VERSION;
    host.name = "kestro-bench";
    host.vendor = host.url = host.version = "";
    host.get_extension = [](const clap_host_t*, const char*) -> const void* { return nullptr; };
    host.request_restart = host.request_process = host.request_callback = [](const clap_host_t*) {};
    const auto* factory = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    plugin = factory->create_plugin(factory, &host, "audio.tarvane.kestro");
    if (plugin == nullptr || !plugin->init(plugin))
        plugin = nullptr;
}

ModuleHost::~ModuleHost()
{
    // The plug-in's code lives in the library, so dlclose comes last.
    if (plugin != nullptr)
        plugin->destroy(plugin);
    if (entry != nullptr)
        entry->deinit();
    if (library != nullptr)
        dlclose(library);
}

Events::Events()
{
    // Time 0 places the event on the first frame of the block.
    value.header = {sizeof(value), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
    value.param_id = kParamMix;
    // In CLAP, -1 is a wildcard: the value is not tied to one note, port, channel or key.
    value.note_id = value.port_index = value.channel = value.key = -1;
    // Both lists point back to this object, so a copy would still read and count through the
    // original.
    in.ctx = this;
    // The list always holds one event, the same value field, which callers edit between blocks.
    in.size = [](const clap_input_events_t*) -> uint32_t { return 1; };
    in.get = [](const clap_input_events_t* l, uint32_t) -> const clap_event_header_t* {
        return &static_cast<Events*>(l->ctx)->value.header;
    };
    out.ctx = this;
    out.try_push = [](const clap_output_events_t* l, const clap_event_header_t*) {
        ++static_cast<Events*>(l->ctx)->outCount;
        return true;
    };
}

NoEvents::NoEvents()
{
    in.size = [](const clap_input_events_t*) -> uint32_t { return 0; };
    in.get = [](const clap_input_events_t*, uint32_t) -> const clap_event_header_t* { return nullptr; };
}

void setValues(const clap_plugin_t* plugin, const float (&values)[kInputParameterCount])
{
    const auto* params = static_cast<const clap_plugin_params_t*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
    Events setup;
    for (uint32_t k = 0; k < kInputParameterCount; ++k)
    {
        // The table index doubles as the CLAP parameter id. One event slot is reused, so each
        // parameter gets its own flush.
        setup.value.param_id = k;
        setup.value.value = values[k];
        params->flush(plugin, &setup.in, &setup.out);
    }
}

bool startSetting(ModuleHost& module, const ModuleSetting& setting)
{
    if (module.plugin == nullptr)
        return false;
    float values[kInputParameterCount];
    // Changes go into a copy, leaving the program table as it was.
    std::copy(kProgramValues[setting.program], kProgramValues[setting.program] + kInputParameterCount, values);
    for (const auto& [index, changed] : setting.changes)
        values[index] = changed;
    setValues(module.plugin, values);
    // kPeerBlock is the largest block announced, so later process calls must not exceed 256
    // frames.
    module.plugin->activate(module.plugin, kRate, 1, kPeerBlock);
    module.plugin->start_processing(module.plugin);
    return true;
}

void stopSetting(ModuleHost& module)
{
    module.plugin->stop_processing(module.plugin);
    module.plugin->deactivate(module.plugin);
}

}  // namespace kestro_bench
