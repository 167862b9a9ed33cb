// kestro-render: rendering audio through the plug-in module.

#pragma once

#include "AudioFile.hpp"
#include "ClapInstance.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kestro_render {

// What to set before rendering: a factory program, then single parameters.
struct PluginSettings {
    int program = -1;                                      // 0..5, or -1 for none
    std::vector<std::pair<std::string, double>> values;    // by symbol, plain values
};

// The four meters the plug-in publishes after one block, in dB.
struct BlockMeters {
    float inputPeak, outputPeak, peakReduction, shapeChange;
};

struct RenderReport {
    float inputPeakDb = -90.0f;      // largest per-block input peak
    float outputPeakDb = -90.0f;
    float peakReductionDb = 0.0f;    // largest peak-protection reduction
    float shapeChangeDb = 0.0f;      // largest shaping change
    double audioSeconds = 0.0;
    double renderSeconds = 0.0;
    std::vector<BlockMeters> blocks;
};

// Checks names, symbols and ranges; throws std::invalid_argument with a clear
// message for an unknown program or parameter or a value out of range.
void applySettings(ClapInstance& instance, const PluginSettings& settings);

// The input parameter with this symbol (input, attack, ... bypass), or null.
const ParameterInfo* findInputParameter(const ClapInstance& instance, const std::string& symbol);

// Index (0-5) of a factory program given by its number, the one its name
// starts with (1 for "01 - Inicio neutro"), or by its exact name; -1 if none matches.
int findProgram(const std::string& text);

// Renders the whole file in blocks of blockSize frames through a fresh instance.
// progress (may be empty) gets the share done, 0..1.
Audio render(const std::string& modulePath, const PluginSettings& settings, const Audio& input,
             uint32_t blockSize, RenderReport& report, const std::function<void(double)>& progress = {});

struct PlotRect { double x, y, w, h; };

// Where the panels of a plot of this size lie, in pixels, and the factor that
// text and lines are scaled by (1 at 1200x600).
struct PlotLayout {
    PlotRect level;   // peak level of input (outline) and output (filled), dBFS
    PlotRect gain;    // output minus input level over time, dB
    double scale = 1.0;
};
PlotLayout plotLayout(int width, int height);

// Input and output levels overlaid, and the gain applied, over a time axis in
// seconds, as a PNG of the given size. Throws on failure.
void writePlot(const std::string& path, const Audio& input, const Audio& output, const RenderReport& report,
               int width, int height, const std::string& title);

}  // namespace kestro_render
