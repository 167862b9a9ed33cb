// kestro-clap-facts: what a native CLAP module tells a host, as JSON, for the
// WebAssembly module's tests to compare with (tests/web/facts.mjs gathers the
// same facts from module.wasm, in the same order and with the same values).
//
//   kestro-clap-facts MODULE.clap
//
// The entry's CLAP version; the factory's descriptors; which plug-in
// extensions exist; the audio ports; every parameter's info, fresh value,
// value texts at ten values across its range and the values it reads from a
// few texts; the fresh state; for each factory program, the values, their
// texts and the state after loading a chunk that names it, and the state
// after setting its values as kestro-render does (parameter events in a
// flush); and the program table.

#include "ParameterTables.hpp"

#include "clap/entry.h"
#include "clap/events.h"
#include "clap/ext/audio-ports.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#include "clap/plugin-factory.h"

#include <nlohmann/json.hpp>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

// Asked of the plug-in one by one; only whether the answer is null is recorded.
const char* const kExtensions[] = {"clap.params", "clap.state", "clap.audio-ports", "clap.latency",
                                   "clap.note-ports", "clap.gui", "clap.timer-support"};
// Covers signs, an exponent, a decimal comma, a leading blank and letters. Results are recorded
// rather than judged, and a refused text becomes null.
const char* const kTexts[] = {"12.5", "-3", "0", "1e2", "abc", "7,5", " 4", "-1000", "0.1", ""};

// Global because kHost carries no host data through which the callback could reach a local list.
// Order and repeats are kept.
std::vector<std::string> hostExtensionQueries;

// Answers null to every query, so the plug-in meets a host without extensions, and notes the id as
// its own string copy.
const void* hostGetExtension(const clap_host_t*, const char* id)
{
    hostExtensionQueries.push_back(id);
    return nullptr;
}
// Serves for the restart, process and callback requests alike. No audio is processed here and no
// event loop runs, so there is nothing to schedule.
void hostRequest(const clap_host_t*) {}

// Shared by every instance. It has static storage because a plug-in may keep the pointer for as
// long as it lives.
const clap_host_t kHost = {CLAP_VERSION, nullptr, "kestro-clap-facts", "Tarvane", "", "1",
                           hostGetExtension, hostRequest, hostRequest, hostRequest};

// State bytes need not be valid UTF-8, which the JSON writer insists on, so they travel as
// lowercase hex, two digits a byte.
std::string hex(const std::string& bytes)
{
    std::string out;
    char two[3];
    // The unsigned type matters: the byte 0xFE gives "fe", whereas as a negative char it would
    // widen to fffffffe and be cut to "ff".
    for (const unsigned char c : bytes)
    {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// An input event list backed by a vector. The ctx member points at the object itself, so it must
// stay where it was built while the list is in use: a copy would still read the original's events.
struct Events {
    std::vector<clap_event_param_value_t> values;
    clap_input_events_t in{this, size, get};
    static uint32_t size(const clap_input_events_t* l) { return static_cast<const Events*>(l->ctx)->values.size(); }
    static const clap_event_header_t* get(const clap_input_events_t* l, uint32_t i)
    {
        // The header is the first member of the event, so its address is also that of the whole
        // event. It holds until the vector next grows.
        return &static_cast<const Events*>(l->ctx)->values[i].header;
    }
};
// Returning true tells the plug-in that the event was taken, though whatever it sends back during
// a flush is discarded.
bool dropEvent(const clap_output_events_t*, const clap_event_header_t*) { return true; }
const clap_output_events_t kDrop = {nullptr, dropEvent};

// Owns one plug-in instance from creation to destruction. It is never activated, so parameters and
// state are read and set without any processing. The module must stay loaded and initialised for
// as long as the object lives.
struct Plugin {
    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_params_t* params = nullptr;
    const clap_plugin_state_t* state = nullptr;

    explicit Plugin(const clap_plugin_factory_t* factory, const char* id)
    {
        plugin = factory->create_plugin(factory, &kHost, id);
        // CLAP allows extension queries only after init, so this comes before the two lookups
        // below.
        if (plugin == nullptr || !plugin->init(plugin))
            throw std::runtime_error("the plug-in could not be created");
        params = static_cast<const clap_plugin_params_t*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
        state = static_cast<const clap_plugin_state_t*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
        if (params == nullptr || state == nullptr)
            throw std::runtime_error("the plug-in lacks the parameters or state extension");
    }
    ~Plugin() { plugin->destroy(plugin); }

    std::string save() const
    {
        std::string bytes;
        // The plug-in may write in several pieces; appending keeps them in order, and returning
        // the full size says that nothing was left over. The lambda captures nothing because it
        // must convert to a C function pointer, so the string travels in ctx.
        clap_ostream_t out{&bytes, [](const clap_ostream_t* s, const void* buffer, uint64_t size) -> int64_t {
            static_cast<std::string*>(s->ctx)->append(static_cast<const char*>(buffer), size);
            return static_cast<int64_t>(size);
        }};
        if (!state->save(plugin, &out))
            throw std::runtime_error("saving the state failed");
        return bytes;
    }

    // Returns the plug-in's own verdict instead of throwing, because a refused chunk is a fact to
    // report.
    bool load(const std::string& bytes) const
    {
        struct Reader { const std::string& bytes; size_t at; } reader{bytes, 0};
        clap_istream_t in{&reader, [](const clap_istream_t* s, void* buffer, uint64_t size) -> int64_t {
            Reader& r = *static_cast<Reader*>(s->ctx);
            // Hands out at most what is left. For a 20-byte chunk, a request for 64 bytes gets 20
            // and the next gets 0, which marks the end of the stream.
            const size_t n = std::min<size_t>(size, r.bytes.size() - r.at);
            std::memcpy(buffer, r.bytes.data() + r.at, n);
            r.at += n;
            return static_cast<int64_t>(n);
        }};
        return state->load(plugin, &in);
    }

    json values() const
    {
        json out = json::array();
        for (uint32_t id = 0; id < DISTRHO::kInputParameterCount; ++id)
        {
            double v = 0.0;
            // A failed read leaves null in its place, so position i still means parameter i.
            out.push_back(params->get_value(plugin, id, &v) ? json(v) : json(nullptr));
        }
        return out;
    }

    // The texts of the input parameters' values.
    json texts() const
    {
        json out = json::array();
        for (uint32_t id = 0; id < DISTRHO::kInputParameterCount; ++id)
        {
            double v = 0.0;
            char text[CLAP_NAME_SIZE] = {};
            // The order of the two calls matters: the text is made from the v that get_value has
            // just stored.
            out.push_back(params->get_value(plugin, id, &v) && params->value_to_text(plugin, id, v, text, sizeof text)
                              ? json(text) : json(nullptr));
        }
        return out;
    }

    void flush(const float (&values)[DISTRHO::kInputParameterCount]) const
    {
        Events events;
        for (uint32_t id = 0; id < DISTRHO::kInputParameterCount; ++id)
        {
            clap_event_param_value_t e{};
            // The header states the event's full size and the core event space, by which a
            // receiver recognises it. Time 0 is the only sensible offset, as a flush has no
            // frames.
            e.header = {sizeof e, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
            e.param_id = id;
            // In CLAP, -1 is the wildcard for note, port, channel and key, so the value applies to
            // the parameter as a whole and not to one voice.
            e.note_id = -1;
            e.port_index = e.channel = e.key = -1;
            e.value = values[id];
            events.values.push_back(e);
        }
        params->flush(plugin, &events.in, &kDrop);
    }
};

// A state chunk naming program `index`: the strings, each ended by a NUL,
// then the end mark.
std::string programChunk(uint32_t index)
{
    // Each NUL is added as a char, since one inside a literal would end the string there. Index 1
    // gives 15 + 1, 1 + 1 and 1 + 1 bytes, 20 in all.
    return std::string("__dpf_program__") + '\0' + std::to_string(index) + '\0' + "\xFE" + '\0';
}

// A null result means the extension is absent, which differs from an empty array, where it exists
// but counts no ports.
json ports(const clap_plugin_t* plugin, bool input)
{
    const auto* ext = static_cast<const clap_plugin_audio_ports_t*>(plugin->get_extension(plugin, CLAP_EXT_AUDIO_PORTS));
    if (ext == nullptr)
        return nullptr;
    json out = json::array();
    for (uint32_t i = 0, n = ext->count(plugin, input); i < n; ++i)
    {
        clap_audio_port_info_t info{};
        if (!ext->get(plugin, i, input, &info))
        {
            out.push_back(nullptr);
            continue;
        }
        out.push_back({{"id", info.id}, {"name", info.name}, {"flags", info.flags},
                       {"channelCount", info.channel_count},
                       {"portType", info.port_type != nullptr ? json(info.port_type) : json(nullptr)},
                       {"inPlacePair", info.in_place_pair}});
    }
    return out;
}

// Loads the module, gathers everything and unloads it. The order is fixed: entry init, factory,
// instances, then deinit and dlclose once every instance is gone. The result holds copies only, so
// it outlives the module.
json facts(const char* path)
{
    // RTLD_NOW resolves the module's functions here, so an unresolved one shows up as a load error
    // and not halfway through the facts.
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        throw std::runtime_error(std::string("cannot load ") + path + ": " + dlerror());
    const auto* entry = static_cast<const clap_plugin_entry_t*>(dlsym(handle, "clap_entry"));
    if (entry == nullptr || !entry->init(path))
        throw std::runtime_error(std::string(path) + " is no CLAP module that initialises");
    const auto* factory = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    if (factory == nullptr)
        throw std::runtime_error("no plug-in factory");

    // This JSON type sorts object keys when it writes them, so the order of assignments does not
    // show in the output; the order of array elements does.
    json out;
    out["clapVersion"] = {entry->clap_version.major, entry->clap_version.minor, entry->clap_version.revision};
    out["descriptors"] = json::array();
    for (uint32_t i = 0, n = factory->get_plugin_count(factory); i < n; ++i)
    {
        const clap_plugin_descriptor_t* d = factory->get_plugin_descriptor(factory, i);
        json features = json::array();
        // The feature list ends with a null pointer and carries no count.
        for (const char* const* f = d->features; f != nullptr && *f != nullptr; ++f)
            features.push_back(*f);
        // A JSON string cannot be built from a null pointer, so absent descriptor fields become
        // null.
        auto text = [](const char* s) { return s != nullptr ? json(s) : json(nullptr); };
        out["descriptors"].push_back({{"clapVersion", {d->clap_version.major, d->clap_version.minor, d->clap_version.revision}},
                                      {"id", text(d->id)}, {"name", text(d->name)}, {"vendor", text(d->vendor)},
                                      {"url", text(d->url)}, {"manualUrl", text(d->manual_url)},
                                      {"supportUrl", text(d->support_url)}, {"version", text(d->version)},
                                      {"description", text(d->description)}, {"features", features}});
    }
    // Only the first descriptor is instantiated. The string belongs to the module and is used
    // until the last instance is made.
    const char* id = factory->get_plugin_descriptor(factory, 0)->id;

    {
        // Cleared before the instance is made and copied straight after, so the list holds the
        // queries made during creation, init and the two extension lookups. The enclosing block
        // destroys p before the programs are tried.
        hostExtensionQueries.clear();
        const Plugin p(factory, id);
        out["hostExtensionQueries"] = hostExtensionQueries;
        json extensions;
        for (const char* name : kExtensions)
            extensions[name] = p.plugin->get_extension(p.plugin, name) != nullptr;
        out["extensions"] = extensions;
        out["audioPorts"] = {{"in", ports(p.plugin, true)}, {"out", ports(p.plugin, false)}};

        json params = json::array();
        for (uint32_t i = 0, n = p.params->count(p.plugin); i < n; ++i)
        {
            clap_param_info_t info{};
            if (!p.params->get_info(p.plugin, i, &info))
            {
                params.push_back(nullptr);
                continue;
            }
            double value = 0.0;
            const bool hasValue = p.params->get_value(p.plugin, info.id, &value);
            json texts = json::array();
            // Twelve points in all: both ends, the default, one step beyond the top, seven eighths
            // and a third. For a range of 0 to 100 these include 101, 12.5 to 87.5 and 33.33...,
            // which shows how texts treat excess and rounding.
            std::vector<double> at = {info.min_value, info.max_value, info.default_value, info.max_value + 1.0};
            for (int k = 1; k < 8; ++k)
                at.push_back(info.min_value + (info.max_value - info.min_value) * k / 8);
            at.push_back(info.min_value + (info.max_value - info.min_value) / 3);
            for (const double v : at)
            {
                char text[CLAP_NAME_SIZE] = {};
                texts.push_back({v, p.params->value_to_text(p.plugin, info.id, v, text, sizeof text) ? json(text)
                                                                                                      : json(nullptr)});
            }
            json parsed = json::array();
            for (const char* t : kTexts)
            {
                double v = 0.0;
                parsed.push_back({t, p.params->text_to_value(p.plugin, info.id, t, &v) ? json(v) : json(nullptr)});
            }
            params.push_back({{"index", i}, {"id", info.id}, {"flags", info.flags}, {"name", info.name},
                              {"module", info.module}, {"min", info.min_value}, {"max", info.max_value},
                              {"default", info.default_value}, {"value", hasValue ? json(value) : json(nullptr)},
                              {"texts", texts}, {"parsed", parsed}});
        }
        out["params"] = params;
        // Nothing has been loaded into or flushed to p, so this is the state of an instance as
        // created.
        out["freshState"] = hex(p.save());
    }

    json programs = json::array(), table = json::array();
    for (uint32_t program = 0; program < DISTRHO::kProgramCount; ++program)
    {
        // Both instances are new for each program, so no value carries over from the one before,
        // and the chunk and the events are each seen acting on defaults.
        const Plugin loaded(factory, id);
        const bool ok = loaded.load(programChunk(program));
        const Plugin flushed(factory, id);
        flushed.flush(DISTRHO::kProgramValues[program]);
        programs.push_back({{"loads", ok}, {"values", loaded.values()}, {"texts", loaded.texts()}, {"state", hex(loaded.save())},
                            {"flushedValues", flushed.values()}, {"flushedState", hex(flushed.save())}});
        // Taken from the tables built into this tool, not from the module, so the two can be
        // compared. Widening float to double is exact, so 0.1f is written as 0.10000000149011612.
        table.push_back({{"name", DISTRHO::kProgramNames[program]},
                         {"values", std::vector<double>(std::begin(DISTRHO::kProgramValues[program]),
                                                       std::end(DISTRHO::kProgramValues[program]))}});
    }
    out["programs"] = programs;
    out["programTable"] = table;

    entry->deinit();
    dlclose(handle);
    return out;
}

}  // namespace

// Exits with 2 for wrong usage and 1 for a failure. The JSON is printed only once it is complete,
// so a failure while gathering leaves standard output empty.
int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: kestro-clap-facts MODULE.clap\n");
        return 2;
    }
    try
    {
        std::printf("%s\n", facts(argv[1]).dump(1).c_str());
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "kestro-clap-facts: %s\n", e.what());
        return 1;
    }
    return 0;
}
