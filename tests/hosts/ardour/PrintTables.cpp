// kestro-print-tables: prints the plug-in's identity (name, maker, VST3
// categories, LV2 URI and classes), its ten input parameters and its factory
// programs as a Lua table, so the host scripts check against the plug-in's own
// tables instead of a copy.
//
//   kestro-print-tables > tables.lua

#include "DistrhoPluginInfo.h"
#include "ParameterTables.hpp"

#include <cstdio>
#include <string>

namespace {

// A Lua string literal.
std::string quoted(const char* text)
{
    std::string out = "\"";
    for (const char* c = text; *c != '\0'; ++c)
    {
        if (*c == '"' || *c == '\\')
            out += '\\';
        out += *c;
    }
    return out + "\"";
}

}  // namespace

int main()
{
    using namespace DISTRHO;

    std::printf("KESTRO = {\n");
    std::printf("  name = %s,\n", quoted(DISTRHO_PLUGIN_NAME).c_str());
    std::printf("  maker = %s,\n", quoted(DISTRHO_PLUGIN_BRAND).c_str());
    std::printf("  category = %s,\n", quoted(DISTRHO_PLUGIN_VST3_CATEGORIES).c_str());
    std::printf("  lv2_uri = %s,\n", quoted(DISTRHO_PLUGIN_URI).c_str());
    std::printf("  lv2_classes = %s,\n", quoted(DISTRHO_PLUGIN_LV2_CATEGORY).c_str());

    std::printf("  inputs = {\n");
    for (uint32_t i = 0; i < kInputParameterCount; ++i)
    {
        const ParameterSpec& row = kParameterSpecs[i];
        std::printf("    {symbol = %s, name = %s, minimum = %.9g, maximum = %.9g, default = %.9g},\n",
                    quoted(row.symbol).c_str(), quoted(row.name).c_str(), row.minimum, row.maximum, row.defaultValue);
    }
    std::printf("  },\n");

    std::printf("  programs = {\n");
    for (uint32_t program = 0; program < kProgramCount; ++program)
    {
        std::printf("    {name = %s, values = {", quoted(kProgramNames[program]).c_str());
        for (uint32_t i = 0; i < kInputParameterCount; ++i)
            std::printf("%s%s = %.9g", i == 0 ? "" : ", ", kParameterSpecs[i].symbol, kProgramValues[program][i]);
        std::printf("}},\n");
    }
    std::printf("  },\n");
    std::printf("}\n");
    return 0;
}
