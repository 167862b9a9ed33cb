// kestro-render: rendering audio through the plug-in module.

#include "Render.hpp"

#include "ParameterTables.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace kestro_render {

// Runs audio through the plug-in module block by block and collects its meter readings. render
// checks its arguments before it loads the module, applies the settings, activates the instance
// for the chosen block size and then processes and reads the meters in step. findProgram gives the
// zero-based index by which applySettings reads the program table, or -1 when the text matches
// nothing. Program values and single settings both pass through setChecked, so both get the same
// range check. Failures are exceptions: std::invalid_argument for a bad request,
// std::runtime_error for a module without the expected meters.
int findProgram(const std::string& text)
{
    for (uint32_t i = 0; i < DISTRHO::kProgramCount; ++i)
        if (text == DISTRHO::kProgramNames[i])
            return static_cast<int>(i);
    // its number: its place in the table from 1, which its name starts with ("01 - ...")
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    // One to nine digits are left at this point, so the conversion cannot throw: 999999999 fits a
    // 32-bit int. "07" gives index 6, and "0" gives -1.
    const int number = std::stoi(text);
    return number >= 1 && number <= static_cast<int>(DISTRHO::kProgramCount) ? number - 1 : -1;
}

// Goes from the symbol to its index in the table and from there to the module's parameter with
// that id. The result is null for an unknown symbol and for a parameter that the module lacks or
// marks read-only.
const ParameterInfo* findInputParameter(const ClapInstance& instance, const std::string& symbol)
{
    // The module's parameter ids are the plug-in's parameter indices.
    for (uint32_t i = 0; i < DISTRHO::kInputParameterCount; ++i)
        if (symbol == DISTRHO::kParameterSpecs[i].symbol)
            for (const ParameterInfo& p : instance.parameters())
                if (p.id == i && !p.readOnly)
                    return &p;
    return nullptr;
}

namespace {

void setChecked(ClapInstance& instance, const std::string& symbol, double value)
{
    const ParameterInfo* info = findInputParameter(instance, symbol);
    if (info == nullptr)
        throw std::invalid_argument("unknown parameter '" + symbol + "' (see --list)");
    // NaN compares false with both limits and would pass them, so it needs the separate test. Both
    // ends of the range are allowed.
    if (!std::isfinite(value) || value < info->minimum || value > info->maximum)
    {
        char message[160];
        std::snprintf(message, sizeof(message), "--%s %g is outside its range %g..%g", symbol.c_str(), value,
                      info->minimum, info->maximum);
        throw std::invalid_argument(message);
    }
    instance.setParameter(info->id, value);
}

}  // namespace

// A negative program means none. The program goes first so that single values replace its own. A
// bad value throws after earlier ones have been set, so the instance may be left partly changed.
void applySettings(ClapInstance& instance, const PluginSettings& settings)
{
    if (settings.program >= 0)
    {
        if (settings.program >= static_cast<int>(DISTRHO::kProgramCount))
            throw std::invalid_argument("unknown program " + std::to_string(settings.program));
        for (uint32_t i = 0; i < DISTRHO::kInputParameterCount; ++i)
            setChecked(instance, DISTRHO::kParameterSpecs[i].symbol, DISTRHO::kProgramValues[settings.program][i]);
    }
    for (const auto& [symbol, value] : settings.values)
        setChecked(instance, symbol, value);
}

Audio render(const std::string& modulePath, const PluginSettings& settings, const Audio& input,
             uint32_t blockSize, RenderReport& report, const std::function<void(double)>& progress)
{
    if (blockSize == 0 || blockSize > 65536)
        throw std::invalid_argument("the block size must be 1 to 65536 frames");
    if (input.sampleRate < 8000.0 || input.sampleRate > 384000.0)
        throw std::invalid_argument("sample rate " + std::to_string(static_cast<int>(input.sampleRate))
                                    + " Hz is outside 8000..384000 Hz");

    ClapInstance instance(modulePath);
    applySettings(instance, settings);

    const ParameterInfo* meters[4] = {instance.findParameter(DISTRHO::kParameterSpecs[DISTRHO::kParamInPeak].symbol),
                                      instance.findParameter(DISTRHO::kParameterSpecs[DISTRHO::kParamOutPeak].symbol),
                                      instance.findParameter(DISTRHO::kParameterSpecs[DISTRHO::kParamPeakGr].symbol),
                                      instance.findParameter(DISTRHO::kParameterSpecs[DISTRHO::kParamShapeDb].symbol)};
    // The block loop uses these pointers without a test, so a missing meter has to stop the render
    // here.
    for (const ParameterInfo* m : meters)
        if (m == nullptr)
            throw std::runtime_error(modulePath + " does not publish the four meters of Tarvane Kestro");

    // blockSize is the largest block that process() is given below; the last one may be shorter.
    instance.activate(input.sampleRate, blockSize);

    Audio output;
    output.sampleRate = input.sampleRate;
    output.channels = input.channels;
    output.format = input.format;
    // process() writes through raw pointers into these buffers, so they need their full length
    // beforehand.
    output.left.resize(input.frames());
    output.right.resize(input.frames());

    // Clears what an earlier render left, as the maxima below only ever rise.
    report = RenderReport();
    report.audioSeconds = static_cast<double>(input.frames()) / input.sampleRate;
    report.blocks.reserve(input.frames() / blockSize + 1);

    const auto start = std::chrono::steady_clock::now();
    for (size_t pos = 0; pos < input.frames(); pos += blockSize)
    {
        // With 1000 frames and blocks of 512 this gives 512, then 488, so nothing is read or
        // written past the end.
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(blockSize, input.frames() - pos));
        instance.process(input.left.data() + pos, input.right.data() + pos, output.left.data() + pos,
                         output.right.data() + pos, n);

        // Read once per block and after it is processed, so the block size is also the time
        // resolution of report.blocks. The order must match both the meters array and the fields
        // of BlockMeters.
        const BlockMeters block = {static_cast<float>(instance.value(meters[0]->id)),
                                   static_cast<float>(instance.value(meters[1]->id)),
                                   static_cast<float>(instance.value(meters[2]->id)),
                                   static_cast<float>(instance.value(meters[3]->id))};
        report.blocks.push_back(block);
        report.inputPeakDb = std::max(report.inputPeakDb, block.inputPeak);
        report.outputPeakDb = std::max(report.outputPeakDb, block.outputPeak);
        report.peakReductionDb = std::max(report.peakReductionDb, block.peakReduction);
        report.shapeChangeDb = std::max(report.shapeChangeDb, block.shapeChange);

        // Reports every 64 blocks and after the last one, so progress ends at exactly 1. Empty
        // input never enters the loop and reports nothing.
        if (progress && (report.blocks.size() % 64 == 0 || pos + n == input.frames()))
            progress(static_cast<double>(pos + n) / static_cast<double>(input.frames()));
    }
    // Covers processing, meter reading and the progress calls, but not loading or activating the
    // module.
    report.renderSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    if (input.channels == 1)
        output.right = output.left;  // mono in, mono out: both plug-in channels are identical
    return output;
}

}  // namespace kestro_render
