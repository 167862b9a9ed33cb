// kestro-render: the command line (CLI11), --help, --version and --list.

#include "Options.hpp"

#include "Analysis.hpp"
#include "Format.hpp"
#include "ParameterTables.hpp"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace kestro_render {

namespace {

// Kept apart from the description because Help prints it ahead of everything else.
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

// Fills the numbers in from the constants, so the text follows when one is changed. The arguments
// must stay in the order of the placeholders; the printf attribute on format() lets the compiler
// check their types but not their meaning.
std::string figuresHelp()
{
    // Seconds to whole milliseconds, rounded and not cut off, so that 0.005 s prints as 5 even if
    // the product falls just below it.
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
    // Replaces CLI11's own layout and its generated usage line; only the option groups still come
    // from make_groups.
    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode mode) const override
    {
        std::string text = std::string(kUsage) + "\n" + app->get_description() + make_groups(app, mode) + "\n\n"
                           + app->get_footer();
        // Each round removes one newline from a run of three or more, and the search starts again
        // until none is left: four newlines become two.
        for (size_t at; (at = text.find("\n\n\n")) != std::string::npos;)
            text.erase(at, 1);  // one blank line between the groups
        return text;
    }
};

// Accepts a text only when all of it is one finite number; otherwise it ends the program through
// usageError.
double parseNumber(const std::string& option, const std::string& text)
{
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so "12x" leaves end at the x and is
    // refused. Empty text would leave end at the terminator and look complete, hence its own test.
    // isfinite refuses "inf", "nan" and overflows such as 1e999.
    if (text.empty() || end == nullptr || *end != '\0' || !std::isfinite(value))
        usageError(option + " needs a number, not '" + text + "'");
    return value;
}

// A whole number from `low` to `high`, else the usage error `message`.
unsigned parseWhole(const std::string& option, const std::string& text, double low, double high, const char* message)
{
    // Read as a floating-point number, so 1e3 passes as 1000 while 2.5 differs from its floor and
    // is refused. The range is checked before the cast, which is undefined for values that don't
    // fit.
    const double n = parseNumber(option, text);
    if (n < low || n > high || n != std::floor(n))
        usageError(message);
    return static_cast<unsigned>(n);
}

// The factory programs, one a line, as --program takes them: "  1  01 - Inicio neutro".
std::string programList()
{
    std::string text;
    // The table counts from 0 and the list from 1, so the first program is shown as 1.
    for (uint32_t i = 0; i < DISTRHO::kProgramCount; ++i)
        text += format("  %u  %s\n", i + 1, DISTRHO::kProgramNames[i]);
    return text;
}

}  // namespace

// Ends the program with status 2, which sets a wrong command line apart from a failed file,
// reported as 1. It does not return, so callers need no code after it; std::exit does not run the
// destructors of their local objects.
[[noreturn]] void usageError(const std::string& message)
{
    std::fprintf(stderr, "kestro-render: %s\n(kestro-render --help shows the usage)\n", message.c_str());
    std::exit(2);
}

// CLI11 splits the command line (options anywhere, --name=value, the last of
// a repeated option counts, -- before inputs that start with a dash); the
// values are checked here, with messages that say what is wanted.
Options parseArguments(int argc, char** argv)
{
    // The callbacks below write into this object by reference; they run during app.parse(), while
    // it is still in scope.
    Options options;
    CLI::App app(kDescription, "kestro-render");
    // Installed before the column width is set, because get_formatter() returns the formatter in
    // place at that moment.
    app.formatter(std::make_shared<Help>());
    app.get_formatter()->column_width(23);
    app.footer(figuresHelp());
    // Without this CLI11 would throw its own error for arguments it doesn't know; instead they are
    // collected in remaining().
    app.allow_extras();  // unknown options are named below
    // Defaults are copied into an option when it is added, so this must come before the options.
    // With TakeLast, --mix 20 --mix 80 is read as 80.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)->group("options");
    app.set_help_flag("-h,--help", "this text");
    // the version is the one in the project() line of CMakeLists.txt
    app.set_version_flag("--version", "kestro-render " KESTRO_VERSION, "print the program's name and version");
    using Text = const std::string&;

    app.add_option_function<std::string>("--program", [&](Text text) {
        // A negative result means that no program has this number or name.
        if ((options.settings.program = findProgram(text)) >= 0)
            return;
        std::string programs = programList();
        // The list ends with a newline of its own, which would leave an empty line in the message.
        programs.pop_back();  // usageError ends the line
        usageError(format("unknown program '%s'; give its number (1 to %u) or its exact name:\n%s", text.c_str(),
                          DISTRHO::kProgramCount, programs.c_str()));
    }, format("factory program, by its number 1-%u or its exact name (see --list)", DISTRHO::kProgramCount))
        ->type_name("P");
    // parseWhole gives the message itself, so the callback stores only a value from 1 to 65536.
    app.add_option_function<std::string>("--block", [&](Text text) {
        options.blockSize = parseWhole("--block", text, 1, 65536, "--block needs a whole number of frames from 1 to 65536");
    }, "host block size in frames (default 512)")->type_name("N");
    app.add_flag("--float", options.floatOutput, "write 32-bit float samples (default: the input's sample format)");
    app.add_flag("--overwrite", options.overwrite, "replace existing output files");
    // Stored as given; planJobs decides whether it names a file or a folder.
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
        // A reference into the parameter table, not to a loop variable, so the callback can still
        // use it when parsing starts after the loop.
        const DISTRHO::ParameterSpec& p = DISTRHO::kParameterSpecs[i];
        // Each parameter in the table's input range becomes an option named after its symbol.
        // Values are added as symbol and number in the order they are parsed; here only the form
        // of the number is checked, not its range.
        app.add_option_function<std::string>(std::string("--") + p.symbol, [&options, &p](Text text) {
            options.settings.values.emplace_back(p.symbol, parseNumber(std::string("--") + p.symbol, text));
        }, format("%s, %g..%g%s%s (default %g)", p.name, p.minimum, p.maximum, *p.unit ? " " : "", p.unit, p.defaultValue))
            ->type_name("VALUE")
            ->group("plug-in parameters (applied after --program; values outside a parameter's range are refused)");
    }
    // Collects the arguments that are not options; planJobs splits them into inputs and output.
    // The empty group name keeps this entry out of the help.
    app.add_option("inputs-and-output", options.positional)->group("");

    // The handlers for help, version and missing values must come before the one for ParseError,
    // their common base, which would otherwise catch them all.
    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::CallForHelp&)
    {
        // Help that was asked for goes to stdout with status 0, unlike usage errors, which go to
        // stderr.
        std::fputs(app.help().c_str(), stdout);
        std::exit(0);
    }
    catch (const CLI::CallForVersion& version)
    {
        // CLI11 carries the version text as the exception's message.
        std::printf("%s\n", version.what());
        std::exit(0);
    }
    catch (const CLI::ArgumentMismatch& error)
    {
        // an option given without its value ("--program: 1 required P missing")
        const std::string what = error.what();
        // Keeps what stands before the colon, so "--program: 1 required P missing" becomes
        // "--program needs a value".
        usageError(what.substr(0, what.find(':')) + " needs a value");
    }
    catch (const CLI::ParseError& error)
    {
        usageError(error.what());
    }
    // The first unknown option ends the program, so the loop goes no further than one message.
    for (const std::string& extra : app.remaining())
    {
        // Drops an attached value, so --foo=3 is reported as --foo.
        const std::string name = extra.substr(0, extra.find('='));
        // The search from position 0 tests for a leading double dash. Parameters are set with two
        // dashes, so only then does the message mention them and point to --list.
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
    // With an error code, the file-system calls below report a failure instead of throwing.
    std::error_code error;
    // The link leads to the running executable, wherever it was started from. If it cannot be
    // read, the places next to the program are skipped.
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error)
    {
        // Two levels up: for /opt/kestro/bin/kestro-render the prefix is /opt/kestro, and the
        // installed module is looked for in /opt/kestro/lib/clap.
        const fs::path prefix = self.parent_path().parent_path();
        candidates.push_back(self.parent_path() / "Tarvane-Kestro.clap");
        candidates.push_back(prefix / "bin" / "Tarvane-Kestro.clap");
        candidates.push_back(prefix / "lib" / "clap" / "Tarvane-Kestro.clap");
    }
    // Without HOME there is no user folder to look in, and a path must not be built from a null
    // pointer.
    if (const char* home = std::getenv("HOME"))
        candidates.push_back(fs::path(home) / ".clap" / "Tarvane-Kestro.clap");
    candidates.push_back("/usr/local/lib/clap/Tarvane-Kestro.clap");
    candidates.push_back("/usr/lib/clap/Tarvane-Kestro.clap");
    // The order of the list is the order of preference. A missing path simply counts as not a
    // regular file, and so does a folder with the module's name.
    for (const fs::path& candidate : candidates)
        if (fs::is_regular_file(candidate, error))
            return candidate.string();
    // none there: name the system folder in the error
    return candidates.back().string();
}

void listPlugin(const std::string& pluginPath)
{
    // Loads the module, so the names, ranges and defaults are those it reports itself, while the
    // program names come from the table built into this program.
    ClapInstance instance(pluginPath);
    std::printf("Parameters (set with --SYMBOL VALUE):\n");
    for (const ParameterInfo& p : instance.parameters())
    {
        // ids are parameter indices; show the plug-in's own symbols
        const char* symbol = p.id < DISTRHO::kParameterCount ? DISTRHO::kParameterSpecs[p.id].symbol : p.symbol.c_str();
        std::printf("  %-12s %-18s %8g .. %-8g default %g%s\n", symbol, p.name.c_str(), p.minimum, p.maximum,
                    p.defaultValue, p.readOnly ? "  (meter, read-only)" : "");
    }
    std::printf("\nFactory programs (--program NUMBER or NAME):\n%s", programList().c_str());
}

}  // namespace kestro_render
