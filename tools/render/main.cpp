// kestro-render: processes audio files through the Tarvane Kestro CLAP module.
//
//   kestro-render [options] INPUT OUTPUT
//   kestro-render [options] INPUT... OUTPUT_FOLDER
//   kestro-render --list

#include "ParameterTables.hpp"
#include "Render.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kestro_render;

namespace {

const char* kUsage =
    "usage: kestro-render [options] INPUT OUTPUT\n"
    "       kestro-render [options] INPUT... OUTPUT_FOLDER\n"
    "       kestro-render --list\n"
    "\n"
    "Processes WAV, AIFF and FLAC files (mono or stereo, any sample rate from 8 to 384 kHz)\n"
    "through the Tarvane Kestro CLAP module. An INPUT may be a folder: its audio files are\n"
    "rendered into OUTPUT_FOLDER with the same names and sub-folders. Mono files are fed to\n"
    "both plug-in inputs and written back as mono.\n"
    "\n"
    "options:\n"
    "  --program P        factory program, by index 0-5 or exact name (see --list)\n"
    "  --SYMBOL VALUE     set a parameter, e.g. --attack 40 --mix 80 (applied after --program;\n"
    "                     values outside the parameter's range are refused)\n"
    "  --block N          host block size in frames (default 512)\n"
    "  --float            write 32-bit float samples (default: the input's sample format)\n"
    "  --overwrite        replace existing output files\n"
    "  --plot PATH        PNG of input and output waveforms and the meters over time; with\n"
    "                     several inputs, a folder that receives one NAME.png per file\n"
    "  --plot-size WxH    plot size in pixels (default 1200x600)\n"
    "  --plugin PATH      the CLAP module to use\n"
    "  --list             print the parameters and the factory programs\n"
    "  --quiet            no progress bar\n"
    "  -h, --help         this text\n";

struct Options {
    PluginSettings settings;
    uint32_t blockSize = 512;
    bool floatOutput = false;
    bool overwrite = false;
    bool list = false;
    bool quiet = false;
    std::string plotPath;
    int plotWidth = 1200, plotHeight = 600;
    std::string pluginPath;
    std::vector<std::string> positional;
};

[[noreturn]] void usageError(const std::string& message)
{
    std::fprintf(stderr, "kestro-render: %s\n(kestro-render --help shows the usage)\n", message.c_str());
    std::exit(2);
}

double parseNumber(const std::string& option, const std::string& text)
{
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end == nullptr || *end != '\0' || !std::isfinite(value))
        usageError(option + " needs a number, not '" + text + "'");
    return value;
}

bool isInputSymbol(const std::string& symbol)
{
    for (uint32_t i = 0; i < DISTRHO::kInputParameterCount; ++i)
        if (symbol == DISTRHO::kParameterSpecs[i].symbol)
            return true;
    return false;
}

Options parseArguments(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        auto next = [&](const std::string& name) -> std::string {
            if (i + 1 >= argc)
                usageError(name + " needs a value");
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help")
        {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        else if (arg == "--list")
            options.list = true;
        else if (arg == "--quiet")
            options.quiet = true;
        else if (arg == "--float")
            options.floatOutput = true;
        else if (arg == "--overwrite")
            options.overwrite = true;
        else if (arg == "--program")
        {
            const std::string text = next(arg);
            options.settings.program = findProgram(text);
            if (options.settings.program < 0)
                usageError("unknown program '" + text + "' (see --list)");
        }
        else if (arg == "--block")
        {
            const double n = parseNumber(arg, next(arg));
            if (n < 1 || n > 65536 || n != std::floor(n))
                usageError("--block needs a whole number of frames from 1 to 65536");
            options.blockSize = static_cast<uint32_t>(n);
        }
        else if (arg == "--plot")
            options.plotPath = next(arg);
        else if (arg == "--plot-size")
        {
            const std::string text = next(arg);
            if (std::sscanf(text.c_str(), "%dx%d", &options.plotWidth, &options.plotHeight) != 2)
                usageError("--plot-size needs WIDTHxHEIGHT, such as 1200x600");
        }
        else if (arg == "--plugin")
            options.pluginPath = next(arg);
        else if (arg.rfind("--", 0) == 0 && arg.size() > 2)
        {
            const std::string symbol = arg.substr(2);
            if (!isInputSymbol(symbol))
                usageError("unknown option or parameter '" + arg + "' (see --help and --list)");
            options.settings.values.emplace_back(symbol, parseNumber(arg, next(arg)));
        }
        else if (arg.size() > 1 && arg[0] == '-')
            usageError("unknown option '" + arg + "'");
        else
            options.positional.push_back(arg);
    }
    return options;
}

std::string defaultPluginPath()
{
    if (fs::exists(KESTRO_DEFAULT_CLAP))
        return KESTRO_DEFAULT_CLAP;
    if (const char* home = std::getenv("HOME"))
    {
        const std::string installed = std::string(home) + "/.clap/Tarvane-Kestro.clap";
        if (fs::exists(installed))
            return installed;
    }
    return KESTRO_DEFAULT_CLAP;
}

void listPlugin(const std::string& pluginPath)
{
    ClapInstance instance(pluginPath);
    std::printf("Parameters (set with --SYMBOL VALUE):\n");
    for (const ParameterInfo& p : instance.parameters())
    {
        // ids are parameter indices; show the plug-in's own symbols
        const char* symbol = p.id < DISTRHO::kParameterCount ? DISTRHO::kParameterSpecs[p.id].symbol : p.symbol.c_str();
        std::printf("  %-12s %-18s %8g .. %-8g default %g%s\n", symbol, p.name.c_str(), p.minimum, p.maximum,
                    p.defaultValue, p.readOnly ? "  (meter, read-only)" : "");
    }
    std::printf("\nFactory programs (--program INDEX or NAME):\n");
    for (uint32_t i = 0; i < DISTRHO::kProgramCount; ++i)
        std::printf("  %u  %s\n", i, DISTRHO::kProgramNames[i]);
}

struct Job {
    std::string input, output, plot;
};

void collectFolder(const fs::path& folder, const fs::path& outputFolder, const std::string& plotFolder,
                   std::vector<Job>& jobs)
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && isAudioFileName(entry.path().string()))
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files)
    {
        const fs::path relative = fs::relative(file, folder);
        Job job{file.string(), (outputFolder / relative).string(), ""};
        if (!plotFolder.empty())
            job.plot = (fs::path(plotFolder) / relative).replace_extension(".png").string();
        jobs.push_back(job);
    }
}

std::vector<Job> planJobs(const Options& options)
{
    if (options.positional.size() < 2)
        usageError("name an input and an output");

    const std::string output = options.positional.back();
    const std::vector<std::string> inputs(options.positional.begin(), options.positional.end() - 1);
    for (const std::string& input : inputs)
        if (!fs::exists(input))
            throw std::runtime_error(input + ": no such file or folder");

    std::vector<Job> jobs;
    const bool single = inputs.size() == 1 && !fs::is_directory(inputs[0]) && !fs::is_directory(output);
    if (single)
    {
        jobs.push_back({inputs[0], output, options.plotPath});
    }
    else
    {
        if (fs::exists(output) && !fs::is_directory(output))
            usageError("with several inputs or a folder, the output must be a folder");
        for (const std::string& input : inputs)
        {
            if (fs::is_directory(input))
                collectFolder(input, output, options.plotPath, jobs);
            else
            {
                const fs::path name = fs::path(input).filename();
                Job job{input, (fs::path(output) / name).string(), ""};
                if (!options.plotPath.empty())
                    job.plot = (fs::path(options.plotPath) / name).replace_extension(".png").string();
                jobs.push_back(job);
            }
        }
        if (jobs.empty())
            throw std::runtime_error("no WAV, AIFF or FLAC files found in the inputs");
    }

    for (const Job& job : jobs)
    {
        std::error_code error;
        if (fs::exists(job.output) && fs::equivalent(job.input, job.output, error))
            throw std::runtime_error(job.output + ": the output would replace its own input");
        if (fs::absolute(job.input).lexically_normal() == fs::absolute(job.output).lexically_normal())
            throw std::runtime_error(job.output + ": the output would replace its own input");
    }
    return jobs;
}

class ProgressBar {
public:
    explicit ProgressBar(bool enabled) : enabled(enabled && isatty(STDERR_FILENO)) {}
    void show(const std::string& name, double share)
    {
        if (!enabled)
            return;
        const int width = 30;
        const int filled = static_cast<int>(share * width + 0.5);
        std::fprintf(stderr, "\r  [%-*s] %3d%%  %s", width, std::string(static_cast<size_t>(filled), '#').c_str(),
                     static_cast<int>(share * 100.0 + 0.5), name.c_str());
        std::fflush(stderr);
    }
    void done()
    {
        if (enabled)
            std::fprintf(stderr, "\r\033[K");
    }

private:
    bool enabled;
};

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parseArguments(argc, argv);
    const std::string pluginPath = options.pluginPath.empty() ? defaultPluginPath() : options.pluginPath;

    try
    {
        if (options.list)
        {
            listPlugin(pluginPath);
            return 0;
        }

        {
            // refuse unknown names and out-of-range values before touching any file
            ClapInstance probe(pluginPath);
            applySettings(probe, options.settings);
        }
        const std::vector<Job> jobs = planJobs(options);
        ProgressBar bar(!options.quiet);
        int failures = 0;
        double totalAudio = 0.0, totalRender = 0.0;

        for (size_t j = 0; j < jobs.size(); ++j)
        {
            const Job& job = jobs[j];
            try
            {
                const Audio input = readAudio(job.input);
                const int format = outputFormat(job.output, input.format, options.floatOutput);
                if (!options.overwrite && fs::exists(job.output))
                    throw std::runtime_error(job.output + ": already exists (use --overwrite to replace it)");

                RenderReport report;
                const std::string label = jobs.size() > 1
                    ? "(" + std::to_string(j + 1) + "/" + std::to_string(jobs.size()) + ") " + job.input
                    : job.input;
                Audio output = render(pluginPath, options.settings, input, options.blockSize, report,
                                      [&](double share) { bar.show(label, share); });
                bar.done();

                const fs::path outputFolder = fs::path(job.output).parent_path();
                if (!outputFolder.empty())
                    fs::create_directories(outputFolder);
                writeAudio(job.output, output, format, options.overwrite);

                if (!job.plot.empty())
                {
                    const fs::path plotFolder = fs::path(job.plot).parent_path();
                    if (!plotFolder.empty())
                        fs::create_directories(plotFolder);
                    writePlot(job.plot, input, output, report, options.plotWidth, options.plotHeight,
                              fs::path(job.input).filename().string() + "  ->  " + fs::path(job.output).filename().string());
                }

                totalAudio += report.audioSeconds;
                totalRender += report.renderSeconds;
                std::printf("%s -> %s\n", job.input.c_str(), job.output.c_str());
                std::printf("  input peak %.1f dBFS, output peak %.1f dBFS, peak protection up to %.1f dB, "
                            "shaping up to %.1f dB\n",
                            report.inputPeakDb, report.outputPeakDb, report.peakReductionDb, report.shapeChangeDb);
                std::printf("  %.2f s of audio rendered in %.3f s (%.0fx real time)%s%s\n", report.audioSeconds,
                            report.renderSeconds,
                            report.renderSeconds > 0 ? report.audioSeconds / report.renderSeconds : 0.0,
                            job.plot.empty() ? "" : ", plot ", job.plot.c_str());
            }
            catch (const std::exception& error)
            {
                bar.done();
                std::fprintf(stderr, "kestro-render: %s\n", error.what());
                ++failures;
            }
        }

        if (jobs.size() > 1)
            std::printf("%zu of %zu files rendered; %.2f s of audio in %.3f s\n", jobs.size() - failures, jobs.size(),
                        totalAudio, totalRender);
        return failures == 0 ? 0 : 1;
    }
    catch (const std::invalid_argument& error)
    {
        std::fprintf(stderr, "kestro-render: %s\n", error.what());
        return 2;
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "kestro-render: %s\n", error.what());
        return 1;
    }
}
