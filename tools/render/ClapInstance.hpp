// kestro-render: one instance of a CLAP plug-in, hosted offline.
//
// Loads the module through clap_entry, sets parameters before activation (so
// the plug-in starts from them without a glide), processes stereo blocks and
// reads the output parameters (the meters) after each block.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct clap_plugin;
struct clap_plugin_entry;
struct clap_plugin_params;

namespace kestro_render {

struct ParameterInfo {
    uint32_t id;
    std::string name;
    std::string symbol;  // the CLAP module path
    double minimum, maximum, defaultValue;
    bool readOnly;
};

class ClapInstance {
public:
    // Throws std::runtime_error with a clear message when the module cannot be
    // loaded or the plug-in cannot be created.
    explicit ClapInstance(const std::string& modulePath, const char* pluginId = nullptr);
    ~ClapInstance();

    ClapInstance(const ClapInstance&) = delete;
    ClapInstance& operator=(const ClapInstance&) = delete;

    const std::vector<ParameterInfo>& parameters() const { return params; }
    const ParameterInfo* findParameter(const std::string& symbol) const;

    // Before activate: values to start from (plain values in the parameter's range).
    void setParameter(uint32_t id, double value);

    void activate(double sampleRate, uint32_t maxBlock);
    void process(const float* left, const float* right, float* outLeft, float* outRight, uint32_t frames);
    double value(uint32_t id) const;

private:
    struct Library;
    std::unique_ptr<Library> library;
    const clap_plugin_entry* entry = nullptr;
    const clap_plugin* plugin = nullptr;
    const clap_plugin_params* paramsExt = nullptr;
    std::vector<ParameterInfo> params;
    bool active = false;
};

}  // namespace kestro_render
