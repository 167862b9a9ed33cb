// kestro-render: the command line, and what it means when something is left out.

#pragma once

#include "Render.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace kestro_render {

struct Options {
    PluginSettings settings;
    uint32_t blockSize = 512;
    bool floatOutput = false;
    bool overwrite = false;
    bool list = false;
    bool quiet = false;
    std::string plotPath;
    int plotWidth = 1200, plotHeight = 600;
    unsigned jobs = 0;  // 0: the number of cores
    std::string reportPath;
    bool matchLoudness = false;
    std::string pluginPath;
    std::vector<std::string> positional;  // the inputs, then the output
};

// Reads the command line. --help and --version print and exit with 0; a wrong
// command line exits through usageError().
Options parseArguments(int argc, char** argv);

// Prints "kestro-render: MESSAGE" and a pointer to --help, and exits with 2.
[[noreturn]] void usageError(const std::string& message);

// The CLAP module to use when --plugin is not given: the first that exists of
// the one installed with this program, the user's and the system's.
std::string defaultPluginPath();

// --list: the module's parameters and the factory programs with their numbers.
void listPlugin(const std::string& pluginPath);

}  // namespace kestro_render
