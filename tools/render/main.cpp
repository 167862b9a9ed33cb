// kestro-render: processes audio files through the Tarvane Kestro CLAP module.
//
//   kestro-render [options] INPUT OUTPUT
//   kestro-render [options] INPUT... OUTPUT_FOLDER
//   kestro-render --list

#include "Analysis.hpp"
#include "ParameterTables.hpp"
#include "Render.hpp"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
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
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace kestro_render;
using Json = nlohmann::ordered_json;  // keys in the order written

namespace {

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...)
{
    va_list args, again;
    va_start(args, pattern);
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    std::string text(static_cast<size_t>(std::max(length, 0)) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), pattern, again);
    va_end(again);
    text.pop_back();
    return text;
}

const char* kUsage =
    "usage: kestro-render [options] INPUT OUTPUT\n"
    "       kestro-render [options] INPUT... OUTPUT_FOLDER\n"
    "       kestro-render --list\n";

const char* kDescription =
    "Processes WAV, AIFF and FLAC files (mono or stereo, any sample rate from 8 to 384 kHz)\n"
    "through the Tarvane Kestro CLAP module. An INPUT may be a folder: its audio files are\n"
    "rendered into OUTPUT_FOLDER with the same names and sub-folders. Mono files are fed to\n"
    "both plug-in inputs and written back as mono.\n"
    "\n"
    "The input's metadata is copied to the output where the output's format can hold it:\n"
    "the instrument chunk with its loop points, cue points, broadcast-wave (bext) info, and\n"
    "the title, artist, comment, date, album and other text fields. WAV keeps all of them;\n"
    "FLAC keeps the text; AIFF the title, copyright, artist and comment. Positions stay\n"
    "valid: the output has the input's length.\n";

std::string figuresHelp()
{
    const auto ms = [](double seconds) { return static_cast<int>(std::lround(seconds * 1000.0)); };
    return format(
        "Figures printed for each file, before (input) and after (output):\n"
        "  peak               sample peak of both channels, dBFS\n"
        "  loudness           integrated loudness, ITU-R BS.1770-4 / EBU R128 (libebur128), LUFS\n"
        "  peak-to-loudness   peak minus loudness, dB: how punchy the file is\n"
        "  attack-to-body     mean over the onsets of the level of the attack minus the level\n"
        "                     of the body, dB\n"
        "and at the onsets, the gain the plug-in applied to the attacks and to the bodies, as\n"
        "the plot's gain panel shows it: the output's level minus the input's over %d ms\n"
        "windows (left out where the input is below %.0f dBFS), one every millisecond, their\n"
        "mean over each attack and each body, then over the onsets. Levels are mean squares\n"
        "of both channels. The attack is the first %d ms of a hit, where the plug-in's attack\n"
        "gain acts; the body runs from %d ms to %d ms or to the next onset, where its body\n"
        "gain acts; the %d ms between them, where one hands over to the other, are left out.\n"
        "\n"
        "Onsets are the starts of hits in a mono mix of the input. aubio's spectral-flux onset\n"
        "detector (%s; FFT of 1024 and hop of 256 frames at 44.1 and 48 kHz, scaled with\n"
        "the rate elsewhere; threshold %.2f; silence below %.0f dBFS; %d ms apart) proposes\n"
        "them. Each is moved to where its hit starts: the frame from %d ms before to %d ms\n"
        "after it where the level of the next %d ms rises most above the level of the %d ms\n"
        "before, in the whole band or above %.0f kHz (or an earlier step of the same hit, up\n"
        "to %d ms before, that rises within %.0f dB as much). It is a hit if that rise is\n"
        "%.1f dB or more, the level of its first %d ms still %.1f dB or more above the level\n"
        "before, and it reaches %.0f dBFS. In the first %d ms of a file, where what came\n"
        "before is not in it, a hit must also fall: its first %d ms %.0f dB or more above its\n"
        "level %.1f-%.1f s later (a tone there from the first frame is not a hit, a one-shot\n"
        "sample is). A hit within %d ms of the one before is part of it.\n"
        "\n"
        "Figures that do not exist are printed as 'none' and are null in the report: the peak\n"
        "and loudness of silence, the loudness of a file shorter than 0.4 s or quieter than\n"
        "-70 LUFS, and the attack and body figures of a file without onsets to measure (it\n"
        "says why: silence, a file shorter than %d ms, or nothing that starts like a hit).\n",
        ms(kGainWindowSeconds), kGainFloorDb, ms(kAttackSeconds), ms(kBodyStartSeconds), ms(kBodyEndSeconds),
        ms(kBodyStartSeconds - kAttackSeconds), kOnsetMethod, kOnsetThreshold, kOnsetSilenceDb,
        ms(kAubioIntervalSeconds), ms(kSearchBeforeSeconds), ms(kSearchAfterSeconds), ms(kRiseAfterSeconds),
        ms(kRiseBeforeSeconds), kHighBandHz / 1000.0, ms(kEarlierStepSeconds), kEarlierStepDb, kRiseDb,
        ms(kHeldSeconds), kHeldRiseDb, kGainFloorDb, ms(kRiseBeforeSeconds),
        ms(kAttackSeconds), kStartFallDb, kStartFallFromSeconds, kStartFallToSeconds, ms(kHitIntervalSeconds),
        ms(kShortestSeconds));
}

// --help: the usage lines first, then what the program does, the options and the figures.
class Help : public CLI::Formatter {
public:
    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode mode) const override
    {
        std::string text = std::string(kUsage) + "\n" + app->get_description() + make_groups(app, mode) + "\n\n"
                           + app->get_footer();
        for (size_t at; (at = text.find("\n\n\n")) != std::string::npos;)
            text.erase(at, 1);  // one blank line between the groups
        return text;
    }
};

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

// A whole number from `low` to `high`, else the usage error `message`.
unsigned parseWhole(const std::string& option, const std::string& text, double low, double high, const char* message)
{
    const double n = parseNumber(option, text);
    if (n < low || n > high || n != std::floor(n))
        usageError(message);
    return static_cast<unsigned>(n);
}

// CLI11 splits the command line (options anywhere, --name=value, the last of
// a repeated option counts, -- before inputs that start with a dash); the
// values are checked here, with messages that say what is wanted.
Options parseArguments(int argc, char** argv)
{
    Options options;
    CLI::App app(kDescription, "kestro-render");
    app.formatter(std::make_shared<Help>());
    app.get_formatter()->column_width(23);
    app.footer(figuresHelp());
    app.allow_extras();  // unknown options are named below
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)->group("options");
    app.set_help_flag("-h,--help", "this text");
    using Text = const std::string&;

    app.add_option_function<std::string>("--program", [&](Text text) {
        if ((options.settings.program = findProgram(text)) < 0)
            usageError("unknown program '" + text + "' (see --list)");
    }, "factory program, by index 0-5 or exact name (see --list)")->type_name("P");
    app.add_option_function<std::string>("--block", [&](Text text) {
        options.blockSize = parseWhole("--block", text, 1, 65536, "--block needs a whole number of frames from 1 to 65536");
    }, "host block size in frames (default 512)")->type_name("N");
    app.add_flag("--float", options.floatOutput, "write 32-bit float samples (default: the input's sample format)");
    app.add_flag("--overwrite", options.overwrite, "replace existing output files");
    app.add_option("--plot", options.plotPath,
                   "PNG of the peak levels of input (outline) and output (filled) and\n"
                   "of the gain applied (output minus input level, 5 ms windows) over\n"
                   "time, in dB and seconds; with several inputs, a folder that\n"
                   "receives one NAME.png per file")->type_name("PATH");
    app.add_option_function<std::string>("--plot-size", [&](Text text) {
        if (std::sscanf(text.c_str(), "%dx%d", &options.plotWidth, &options.plotHeight) != 2)
            usageError("--plot-size needs WIDTHxHEIGHT, such as 1200x600");
    }, "plot size in pixels (default 1200x600)")->type_name("WxH");
    app.add_option_function<std::string>("--jobs", [&](Text text) {
        options.jobs = parseWhole("--jobs", text, 1, 1024, "--jobs needs a whole number from 1 to 1024");
    }, "files rendered at once in a batch (default: the number of cores);\n"
       "each file is rendered by its own plug-in instance from the same\n"
       "start, so the output does not depend on N; results and errors\n"
       "are printed in input order, and the exit status is 1 if any\n"
       "file failed")->type_name("N");
    app.add_flag("--match-loudness", options.matchLoudness,
                 "set the output gain so that each rendered file has the integrated\n"
                 "loudness of its input (within 0.05 LU), for A/B listening at the same\n"
                 "level; replaces --output; a file that would need a gain outside the\n"
                 "output parameter's range is not written");
    app.add_option("--report", options.reportPath,
                   "the figures below as JSON: one object per file, with its onset\n"
                   "times in seconds, and a summary (file names in UTF-8; bytes that\n"
                   "are not UTF-8 are written as U+FFFD)")->type_name("FILE.json");
    app.add_option("--plugin", options.pluginPath,
                   "the CLAP module to use (default: the one installed with\n"
                   "this program, else ~/.clap, /usr/local/lib/clap, /usr/lib/clap)")->type_name("PATH");
    app.add_flag("--list", options.list, "print the parameters and the factory programs");
    app.add_flag("--quiet", options.quiet, "no progress bar");
    // the plug-in's parameters, by symbol: --attack 40 --mix 80
    for (uint32_t i = 0; i < DISTRHO::kInputParameterCount; ++i)
    {
        const DISTRHO::ParameterSpec& p = DISTRHO::kParameterSpecs[i];
        app.add_option_function<std::string>(std::string("--") + p.symbol, [&options, &p](Text text) {
            options.settings.values.emplace_back(p.symbol, parseNumber(std::string("--") + p.symbol, text));
        }, format("%s, %g..%g%s%s (default %g)", p.name, p.minimum, p.maximum, *p.unit ? " " : "", p.unit, p.defaultValue))
            ->type_name("VALUE")
            ->group("plug-in parameters (applied after --program; values outside a parameter's range are refused)");
    }
    app.add_option("inputs-and-output", options.positional)->group("");

    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::CallForHelp&)
    {
        std::fputs(app.help().c_str(), stdout);
        std::exit(0);
    }
    catch (const CLI::ArgumentMismatch& error)
    {
        // an option given without its value ("--program: 1 required P missing")
        const std::string what = error.what();
        usageError(what.substr(0, what.find(':')) + " needs a value");
    }
    catch (const CLI::ParseError& error)
    {
        usageError(error.what());
    }
    for (const std::string& extra : app.remaining())
    {
        const std::string name = extra.substr(0, extra.find('='));
        usageError(name.rfind("--", 0) == 0 ? "unknown option or parameter '" + name + "' (see --help and --list)"
                                            : "unknown option '" + name + "'");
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
    double sampleRate = 48000.0;
    double outputGainDb = 0.0;
};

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

// A figure as text, or "none" where it does not exist. One that rounds to
// 0.00 prints as zero, never as "-0.00" for a change too small to show.
std::string decibels(const char* pattern, const std::optional<double>& value)
{
    if (!value)
        return "none";
    return format(pattern, std::fabs(*value) < 0.005 ? 0.0 : *value);
}

std::string describe(const Figures& f)
{
    if (!f.peakDb)
        return "silent";
    return "peak " + decibels("%.2f dBFS", f.peakDb) + ", loudness " + decibels("%.2f LUFS", f.loudnessLufs)
           + ", peak-to-loudness " + decibels("%.2f dB", f.peakToLoudnessDb) + ", attack-to-body "
           + decibels("%.2f dB", f.attackToBodyDb);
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
        outcome.sampleRate = input.sampleRate;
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
        outcome.out += "  before " + describe(outcome.figures.before) + "\n";
        outcome.out += "  after  " + describe(outcome.figures.after) + "\n";
        if (options.matchLoudness)
            outcome.out += format("  loudness matched with an output gain of %+.2f dB\n", outcome.outputGainDb);
        const Comparison& c = outcome.figures;
        const std::string onsets = format("%zu onset%s", c.onsets.size(), c.onsets.size() == 1 ? "" : "s");
        if (!c.withoutFigures.empty())
            outcome.out += "  " + onsets + ", no attack and body figures: " + c.withoutFigures + "\n";
        else
            outcome.out += "  " + onsets + ": attacks " + decibels("%+.2f dB", c.attackChangeDb) + ", bodies "
                           + decibels("%+.2f dB", c.bodyChangeDb) + "\n";
        outcome.ok = true;
    }
    catch (const std::exception& error)
    {
        outcome.error = error.what();
        outcome.err = std::string("kestro-render: ") + error.what() + "\n";
    }
    return outcome;
}

// Figures in the report: rounded to 0.001 dB, null where they do not exist.
Json number(const std::optional<double>& value)
{
    return value ? Json(std::round(*value * 1000.0) / 1000.0) : Json(nullptr);
}

Json figuresJson(const Figures& f)
{
    return {{"peak_dbfs", number(f.peakDb)},
            {"loudness_lufs", number(f.loudnessLufs)},
            {"peak_to_loudness_db", number(f.peakToLoudnessDb)},
            {"attack_to_body_db", number(f.attackToBodyDb)}};
}

// Mean of the figures that exist, null if none does.
struct Mean {
    double sum = 0.0;
    int count = 0;
    void add(const std::optional<double>& value)
    {
        if (value)
            sum += *value, ++count;
    }
    Json json() const { return count > 0 ? number(sum / count) : Json(nullptr); }
};

// The figures of every file in input order, and a summary; written beside the
// target and moved into place. Strings are written as UTF-8; bytes of a file
// name that are not valid UTF-8 become U+FFFD (nlohmann's `replace` handler)
// rather than making the report fail.
void writeReport(const std::string& path, const std::vector<Job>& jobs, const std::vector<Outcome>& outcomes,
                 bool matched)
{
    Json files = Json::array();
    size_t rendered = 0;
    Mean attack, body, plrBefore, plrAfter;
    for (size_t j = 0; j < jobs.size(); ++j)
    {
        const Outcome& o = outcomes[j];
        Json file = {{"input", jobs[j].input}, {"output", jobs[j].output}, {"ok", o.ok}};
        if (!o.ok)
        {
            file["error"] = o.error;
            files.push_back(file);
            continue;
        }
        ++rendered;
        const Comparison& c = o.figures;
        attack.add(c.attackChangeDb);
        body.add(c.bodyChangeDb);
        plrBefore.add(c.before.peakToLoudnessDb);
        plrAfter.add(c.after.peakToLoudnessDb);
        Json onsets = Json::array();
        for (size_t frame : c.onsets)
            onsets.push_back(std::round(static_cast<double>(frame) / o.sampleRate * 1e6) / 1e6);
        file["seconds"] = number(o.audioSeconds);
        file["before"] = figuresJson(c.before);
        file["after"] = figuresJson(c.after);
        file["onset_count"] = c.onsets.size();
        file["onsets"] = onsets;
        file["attack_change_db"] = number(c.attackChangeDb);
        file["body_change_db"] = number(c.bodyChangeDb);
        if (!c.withoutFigures.empty())
            file["without_figures"] = c.withoutFigures;
        if (matched)
            file["output_gain_db"] = number(o.outputGainDb);
        files.push_back(file);
    }
    const Json report = {
        {"files", files},
        {"summary",
         {{"files", jobs.size()},
          {"rendered", rendered},
          {"failed", jobs.size() - rendered},
          {"mean_peak_to_loudness_before_db", plrBefore.json()},
          {"mean_peak_to_loudness_after_db", plrAfter.json()},
          {"mean_attack_change_db", attack.json()},
          {"mean_body_change_db", body.json()}}}};
    const std::string text = report.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";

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
