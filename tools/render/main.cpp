// kestro-render: processes audio files through the Tarvane Kestro CLAP module.
//
//   kestro-render [options] INPUT OUTPUT
//   kestro-render [options] INPUT... OUTPUT_FOLDER
//   kestro-render --list

#include "Analysis.hpp"
#include "ParameterTables.hpp"
#include "Render.hpp"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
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
    "The input's metadata is copied to the output where the output's format can hold it:\n"
    "the instrument chunk with its loop points, cue points, broadcast-wave (bext) info, and\n"
    "the title, artist, comment, date, album and other text fields. WAV keeps all of them;\n"
    "FLAC keeps the text; AIFF the title, copyright, artist and comment. Positions stay\n"
    "valid: the output has the input's length.\n"
    "\n"
    "options:\n"
    "  --program P        factory program, by index 0-5 or exact name (see --list)\n"
    "  --SYMBOL VALUE     set a parameter, e.g. --attack 40 --mix 80 (applied after --program;\n"
    "                     values outside the parameter's range are refused)\n"
    "  --block N          host block size in frames (default 512)\n"
    "  --float            write 32-bit float samples (default: the input's sample format)\n"
    "  --overwrite        replace existing output files\n"
    "  --plot PATH        PNG of the peak levels of input (outline) and output (filled) and\n"
    "                     of the gain applied (output minus input level, 5 ms windows) over\n"
    "                     time, in dB and seconds; with several inputs, a folder that\n"
    "                     receives one NAME.png per file\n"
    "  --plot-size WxH    plot size in pixels (default 1200x600)\n"
    "  --jobs N           files rendered at once in a batch (default: the number of cores);\n"
    "                     each file is rendered by its own plug-in instance from the same\n"
    "                     start, so the output does not depend on N; results and errors\n"
    "                     are printed in input order, and the exit status is 1 if any\n"
    "                     file failed\n"
    "  --match-loudness   set the output gain so that each rendered file has the integrated\n"
    "                     loudness of its input (within 0.05 LU), for A/B listening at the same\n"
    "                     level; replaces --output; a file that would need a gain outside the\n"
    "                     output parameter's range is not written\n"
    "  --report FILE.json the figures below as JSON: one object per file and a summary\n"
    "  --plugin PATH      the CLAP module to use (default: the one installed with\n"
    "                     this program, else ~/.clap, /usr/local/lib/clap, /usr/lib/clap)\n"
    "  --list             print the parameters and the factory programs\n"
    "  --quiet            no progress bar\n"
    "  -h, --help         this text\n"
    "\n"
    "Figures printed for each file, before (input) and after (output):\n"
    "  peak               sample peak of both channels, dBFS\n"
    "  loudness           integrated loudness, ITU-R BS.1770-4 / EBU R128 (libebur128), LUFS\n"
    "  peak-to-loudness   peak minus loudness, dB: how punchy the file is\n"
    "  attack-to-body     mean over the onsets of the level of the first 10 ms minus the\n"
    "                     level of the 100 ms after it, dB\n"
    "and at the onsets, the mean level change from input to output over the attacks (first\n"
    "10 ms) and over the bodies (the 100 ms after). Levels are mean squares of both channels.\n"
    "Onsets are found in the input: a 1 ms window whose level reaches -60 dBFS and is 10 dB\n"
    "or more above the quietest 1 ms window of the 20 ms before it; the next onset is looked\n"
    "for 50 ms later at the earliest, and onsets closer than 110 ms to the end are ignored.\n";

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
        else if (arg == "--jobs")
        {
            const double n = parseNumber(arg, next(arg));
            if (n < 1 || n > 1024 || n != std::floor(n))
                usageError("--jobs needs a whole number from 1 to 1024");
            options.jobs = static_cast<unsigned>(n);
        }
        else if (arg == "--match-loudness")
            options.matchLoudness = true;
        else if (arg == "--report")
            options.reportPath = next(arg);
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

// The CLAP module: the one that came with this program (in the same folder in
// an unpacked release; in the build folder, bin/ beside tools/; installed,
// lib/clap/ beside bin/), else the user's, else the system's: the first that
// exists.
std::string defaultPluginPath()
{
    std::vector<fs::path> candidates;
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error)
    {
        const fs::path prefix = self.parent_path().parent_path();
        candidates.push_back(self.parent_path() / "Tarvane-Kestro.clap");
        candidates.push_back(prefix / "bin" / "Tarvane-Kestro.clap");
        candidates.push_back(prefix / "lib" / "clap" / "Tarvane-Kestro.clap");
    }
    if (const char* home = std::getenv("HOME"))
        candidates.push_back(fs::path(home) / ".clap" / "Tarvane-Kestro.clap");
    candidates.push_back("/usr/local/lib/clap/Tarvane-Kestro.clap");
    candidates.push_back("/usr/lib/clap/Tarvane-Kestro.clap");
    for (const fs::path& candidate : candidates)
        if (fs::is_regular_file(candidate, error))
            return candidate.string();
    // none there: name the system folder in the error
    return candidates.back().string();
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
    std::string refusal;  // set when planning already knows the file cannot be rendered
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

    // two inputs with the same name would race for one output file
    std::vector<std::string> outputs;
    for (Job& job : jobs)
    {
        const std::string normal = fs::absolute(job.output).lexically_normal().string();
        if (std::find(outputs.begin(), outputs.end(), normal) != outputs.end())
            job.refusal = job.output + ": an earlier input is already rendered to this file";
        outputs.push_back(normal);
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
    void show(const std::string& text, double share)
    {
        if (!enabled)
            return;
        const int width = 30;
        const int filled = static_cast<int>(share * width + 0.5);
        std::fprintf(stderr, "\r\033[K  [%-*s] %3d%%  %s", width, std::string(static_cast<size_t>(filled), '#').c_str(),
                     static_cast<int>(share * 100.0 + 0.5), text.c_str());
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

// What one file produced: the lines for stdout and stderr, printed in input order.
struct Outcome {
    bool ok = false;
    std::string out, err;
    std::string error;  // the reason, without the program's name
    double audioSeconds = 0.0, renderSeconds = 0.0;
    Comparison figures;
    double outputGainDb = 0.0;
};

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(buffer, sizeof(buffer), pattern, args);
    va_end(args);
    return buffer;
}

std::mutex folderMutex;

void createParentFolder(const std::string& file)
{
    const fs::path folder = fs::path(file).parent_path();
    if (folder.empty())
        return;
    const std::lock_guard<std::mutex> lock(folderMutex);
    fs::create_directories(folder);
}

// The output gain the settings start from, as the plug-in holds it.
double startingOutputGain(const std::string& pluginPath, const PluginSettings& settings, const ParameterInfo*& info,
                          double& minimum, double& maximum)
{
    ClapInstance instance(pluginPath);
    applySettings(instance, settings);
    info = findInputParameter(instance, "output");
    if (info == nullptr)
        throw std::runtime_error(pluginPath + " has no output gain parameter to match the loudness with");
    minimum = info->minimum;
    maximum = info->maximum;
    return instance.value(info->id);
}

// Renders with the output gain that gives the input's integrated loudness: the
// gain is corrected by the remaining difference until it is within 0.05 LU (the
// peak protection after the gain can make the relation slightly non-linear).
Audio renderMatched(const std::string& pluginPath, const Options& options, const Audio& input, RenderReport& report,
                    const std::function<void(double)>& progress, double& gainDb)
{
    const double target = integratedLoudness(input);
    if (!std::isfinite(target))
        throw std::runtime_error("the input is too quiet to have an integrated loudness to match (below -70 LUFS)");
    const ParameterInfo* info = nullptr;
    double minimum = 0.0, maximum = 0.0;
    gainDb = startingOutputGain(pluginPath, options.settings, info, minimum, maximum);

    PluginSettings settings = options.settings;
    settings.values.emplace_back("output", gainDb);
    for (int attempt = 0;; ++attempt)
    {
        settings.values.back().second = gainDb;
        Audio output = render(pluginPath, settings, input, options.blockSize, report, progress);
        const double difference = target - integratedLoudness(output);
        if (std::fabs(difference) <= 0.05 || attempt == 5)
            return output;
        const double wanted = gainDb + difference;
        if (wanted < minimum || wanted > maximum)
            throw std::runtime_error(format("matching the input's loudness (%.1f LUFS) needs an output gain of %.1f dB, "
                                            "outside its range %g..%g dB; nothing written",
                                            target, wanted, minimum, maximum));
        gainDb = wanted;
    }
}

// Reads, renders and writes one file; progress gets the frames done so far.
Outcome processJob(const Job& job, const Options& options, const std::string& pluginPath,
                   const std::function<void(size_t)>& progress)
{
    Outcome outcome;
    try
    {
        if (!job.refusal.empty())
            throw std::runtime_error(job.refusal);
        const Audio input = readAudio(job.input);
        const int fileFormat = outputFormat(job.output, input.format, options.floatOutput);
        if (!options.overwrite && fs::exists(job.output))
            throw std::runtime_error(job.output + ": already exists (use --overwrite to replace it)");

        RenderReport report;
        const size_t frames = input.frames();
        const auto share = [&](double done) {
            if (progress)
                progress(static_cast<size_t>(done * static_cast<double>(frames)));
        };
        Audio output = options.matchLoudness
            ? renderMatched(pluginPath, options, input, report, share, outcome.outputGainDb)
            : render(pluginPath, options.settings, input, options.blockSize, report, share);

        output.metadata = input.metadata;
        createParentFolder(job.output);
        writeAudio(job.output, output, fileFormat, options.overwrite);

        if (!job.plot.empty())
        {
            createParentFolder(job.plot);
            writePlot(job.plot, input, output, report, options.plotWidth, options.plotHeight,
                      fs::path(job.input).filename().string() + "  ->  " + fs::path(job.output).filename().string());
        }

        outcome.figures = compare(input, output);
        outcome.audioSeconds = report.audioSeconds;
        outcome.renderSeconds = report.renderSeconds;
        outcome.out += format("%s -> %s\n", job.input.c_str(), job.output.c_str());
        outcome.out += format("  input peak %.1f dBFS, output peak %.1f dBFS, peak protection up to %.1f dB, "
                              "shaping up to %.1f dB\n",
                              report.inputPeakDb, report.outputPeakDb, report.peakReductionDb, report.shapeChangeDb);
        outcome.out += format("  %.2f s of audio rendered in %.3f s (%.0fx real time)%s%s\n", report.audioSeconds,
                              report.renderSeconds,
                              report.renderSeconds > 0 ? report.audioSeconds / report.renderSeconds : 0.0,
                              job.plot.empty() ? "" : ", plot ", job.plot.c_str());
        for (const auto& [name, f] : {std::pair<const char*, const Figures&>{"before", outcome.figures.before},
                                      std::pair<const char*, const Figures&>{"after ", outcome.figures.after}})
            outcome.out += format("  %s peak %.2f dBFS, loudness %.2f LUFS, peak-to-loudness %.2f dB, "
                                  "attack-to-body %.2f dB\n",
                                  name, f.peakDb, f.loudnessLufs, f.peakToLoudnessDb, f.attackToBodyDb);
        if (options.matchLoudness)
            outcome.out += format("  loudness matched with an output gain of %+.2f dB\n", outcome.outputGainDb);
        outcome.out += format("  %zu onsets: attacks %+.2f dB, bodies %+.2f dB\n", outcome.figures.onsets.size(),
                              outcome.figures.attackChangeDb, outcome.figures.bodyChangeDb);
        outcome.ok = true;
    }
    catch (const std::exception& error)
    {
        outcome.error = error.what();
        outcome.err = std::string("kestro-render: ") + error.what() + "\n";
    }
    return outcome;
}

std::string jsonString(const std::string& text)
{
    std::string quoted = "\"";
    for (const unsigned char c : text)
    {
        if (c == '"' || c == '\\')
            quoted += '\\', quoted += static_cast<char>(c);
        else if (c < 0x20)
            quoted += format("\\u%04x", c);
        else
            quoted += static_cast<char>(c);
    }
    return quoted + "\"";
}

std::string jsonNumber(double value)
{
    return std::isfinite(value) ? format("%.3f", value) : "null";  // silence has no loudness
}

std::string jsonFigures(const Figures& f)
{
    return "{\"peak_dbfs\": " + jsonNumber(f.peakDb) + ", \"loudness_lufs\": " + jsonNumber(f.loudnessLufs)
           + ", \"peak_to_loudness_db\": " + jsonNumber(f.peakToLoudnessDb)
           + ", \"attack_to_body_db\": " + jsonNumber(f.attackToBodyDb) + "}";
}

// The figures of every file in input order, and a summary; written beside the
// target and moved into place.
void writeReport(const std::string& path, const std::vector<Job>& jobs, const std::vector<Outcome>& outcomes,
                 bool matched)
{
    std::string text = "{\n  \"files\": [\n";
    size_t rendered = 0;
    double attack = 0.0, body = 0.0, plrBefore = 0.0, plrAfter = 0.0;
    for (size_t j = 0; j < jobs.size(); ++j)
    {
        const Outcome& o = outcomes[j];
        text += "    {\"input\": " + jsonString(jobs[j].input) + ", \"output\": " + jsonString(jobs[j].output);
        if (o.ok)
        {
            ++rendered;
            attack += o.figures.attackChangeDb;
            body += o.figures.bodyChangeDb;
            plrBefore += o.figures.before.peakToLoudnessDb;
            plrAfter += o.figures.after.peakToLoudnessDb;
            text += ", \"ok\": true, \"seconds\": " + jsonNumber(o.audioSeconds)
                    + ",\n     \"before\": " + jsonFigures(o.figures.before)
                    + ",\n     \"after\": " + jsonFigures(o.figures.after)
                    + ",\n     \"onsets\": " + std::to_string(o.figures.onsets.size())
                    + ", \"attack_change_db\": " + jsonNumber(o.figures.attackChangeDb)
                    + ", \"body_change_db\": " + jsonNumber(o.figures.bodyChangeDb)
                    + (matched ? ", \"output_gain_db\": " + jsonNumber(o.outputGainDb) : std::string()) + "}";
        }
        else
            text += ", \"ok\": false, \"error\": " + jsonString(o.error) + "}";
        text += j + 1 < jobs.size() ? ",\n" : "\n";
    }
    const double n = std::max<double>(1.0, static_cast<double>(rendered));
    text += "  ],\n  \"summary\": {\"files\": " + std::to_string(jobs.size()) + ", \"rendered\": "
            + std::to_string(rendered) + ", \"failed\": " + std::to_string(jobs.size() - rendered)
            + ", \"mean_peak_to_loudness_before_db\": " + jsonNumber(plrBefore / n)
            + ", \"mean_peak_to_loudness_after_db\": " + jsonNumber(plrAfter / n)
            + ", \"mean_attack_change_db\": " + jsonNumber(attack / n)
            + ", \"mean_body_change_db\": " + jsonNumber(body / n) + "}\n}\n";

    const fs::path target(path);
    const fs::path temporary = target.parent_path() / ("." + target.filename().string() + ".partial");
    {
        std::ofstream file(temporary, std::ios::binary);
        file << text;
        if (!file.flush())
        {
            fs::remove(temporary);
            throw std::runtime_error(path + ": cannot write the report");
        }
    }
    std::error_code error;
    fs::rename(temporary, target, error);
    if (error)
    {
        fs::remove(temporary);
        throw std::runtime_error(path + ": cannot write the report (" + error.message() + ")");
    }
}

// Frames in a file, from its header; 0 when it cannot be read (its error comes later).
size_t framesIn(const std::string& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        return 0;
    sf_close(file);
    return info.frames > 0 ? static_cast<size_t>(info.frames) : 0;
}

// Renders the jobs on up to `workers` threads; each outcome is handed to
// report() in input order as soon as it and all before it are done.
void runJobs(const std::vector<Job>& jobs, const Options& options, const std::string& pluginPath, unsigned workers,
             ProgressBar& bar, const std::function<void(const Outcome&)>& report)
{
    if (workers <= 1 || jobs.size() <= 1)
    {
        for (size_t j = 0; j < jobs.size(); ++j)
        {
            const std::string label = jobs.size() > 1
                ? "(" + std::to_string(j + 1) + "/" + std::to_string(jobs.size()) + ") " + jobs[j].input
                : jobs[j].input;
            const size_t frames = std::max<size_t>(1, framesIn(jobs[j].input));
            const Outcome outcome = processJob(jobs[j], options, pluginPath, [&](size_t done) {
                bar.show(label, static_cast<double>(done) / static_cast<double>(frames));
            });
            bar.done();
            report(outcome);
        }
        return;
    }

    size_t totalFrames = 0;
    for (const Job& job : jobs)
        totalFrames += framesIn(job.input);

    std::vector<Outcome> outcomes(jobs.size());
    std::vector<char> finished(jobs.size(), 0);
    std::vector<std::atomic<size_t>> framesDone(jobs.size());
    std::atomic<size_t> nextJob{0};
    std::mutex mutex;
    std::condition_variable changed;
    size_t filesDone = 0;

    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            for (size_t j = nextJob++; j < jobs.size(); j = nextJob++)
            {
                Outcome outcome = processJob(jobs[j], options, pluginPath,
                                             [&](size_t done) { framesDone[j].store(done, std::memory_order_relaxed); });
                const std::lock_guard<std::mutex> lock(mutex);
                outcomes[j] = std::move(outcome);
                finished[j] = 1;
                ++filesDone;
                changed.notify_all();
            }
        });

    for (size_t j = 0; j < jobs.size(); ++j)
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!finished[j])
        {
            changed.wait_for(lock, std::chrono::milliseconds(100));
            size_t frames = 0;
            for (const std::atomic<size_t>& f : framesDone)
                frames += f.load(std::memory_order_relaxed);
            bar.show(format("%zu/%zu files, %zu/%zu frames", filesDone, jobs.size(), frames, totalFrames),
                     totalFrames > 0 ? std::min(1.0, static_cast<double>(frames) / static_cast<double>(totalFrames))
                                     : static_cast<double>(filesDone) / static_cast<double>(jobs.size()));
        }
        const Outcome outcome = std::move(outcomes[j]);
        lock.unlock();
        bar.done();
        report(outcome);
    }
    for (std::thread& thread : threads)
        thread.join();
}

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

        const auto started = std::chrono::steady_clock::now();
        const unsigned workers = options.jobs > 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
        std::vector<Outcome> outcomes;
        bool reportFailed = false;
        runJobs(jobs, options, pluginPath, std::min<size_t>(workers, jobs.size()), bar, [&](const Outcome& outcome) {
            outcomes.push_back(outcome);
            std::fputs(outcome.out.c_str(), stdout);
            std::fflush(stdout);
            std::fputs(outcome.err.c_str(), stderr);
            if (!outcome.ok)
                ++failures;
            totalAudio += outcome.audioSeconds;
            totalRender += outcome.renderSeconds;
        });

        if (!options.reportPath.empty())
        {
            try
            {
                createParentFolder(options.reportPath);
                writeReport(options.reportPath, jobs, outcomes, options.matchLoudness);
            }
            catch (const std::exception& error)
            {
                std::fprintf(stderr, "kestro-render: %s\n", error.what());
                reportFailed = true;
            }
        }
        if (jobs.size() > 1)
            std::printf("%zu of %zu files rendered; %.2f s of audio in %.3f s of rendering, %.3f s on the clock\n",
                        jobs.size() - failures, jobs.size(), totalAudio, totalRender,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        return failures == 0 && !reportFailed ? 0 : 1;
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
