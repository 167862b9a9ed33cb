// kestro-render: the files to render, and rendering them on several threads.

#include "Jobs.hpp"

#include "Format.hpp"
#include "Report.hpp"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace kestro_render {

namespace {

// Adds one job per audio file under folder, keeping the sub-folders. With folder "in", output
// "out" and plots "plots", in/drums/kick.wav becomes out/drums/kick.wav and plots/drums/kick.png.
void collectFolder(const fs::path& folder, const fs::path& outputFolder, const std::string& plotFolder,
                   std::vector<Job>& jobs)
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && isAudioFileName(entry.path().string()))
            files.push_back(entry.path());
    // Directory iteration has no defined order; sorting makes the job order, and so the order of
    // the results, the same on each run.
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

}  // namespace

// Takes the last positional argument as the output and those before it as inputs, and checks the
// whole plan before any file is rendered.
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
    // Only one plain file with an output that is not an existing folder counts as single. Then the
    // output and --plot are file names; in the other case both are folders.
    const bool single = inputs.size() == 1 && !fs::is_directory(inputs[0]) && !fs::is_directory(output);
    if (single)
    {
        jobs.push_back({inputs[0], output, options.plotPath});
    }
    else
    {
        // An output that does not exist yet is accepted as a folder; createParentFolder makes it
        // when the first file is written.
        if (fs::exists(output) && !fs::is_directory(output))
            usageError("with several inputs or a folder, the output must be a folder");
        for (const std::string& input : inputs)
        {
            if (fs::is_directory(input))
                collectFolder(input, output, options.plotPath, jobs);
            else
            {
                // Only the file name is kept, so a/kick.wav goes to kick.wav directly inside the
                // output folder.
                const fs::path name = fs::path(input).filename();
                Job job{input, (fs::path(output) / name).string(), ""};
                if (!options.plotPath.empty())
                    job.plot = (fs::path(options.plotPath) / name).replace_extension(".png").string();
                jobs.push_back(job);
            }
        }
        // A plain file always adds a job, so this happens only when the inputs are folders without
        // audio files.
        if (jobs.empty())
            throw std::runtime_error("no WAV, AIFF or FLAC files found in the inputs");
    }

    // two inputs with the same name would race for one output file
    std::vector<std::string> outputs;
    // The later job is marked and not dropped, and nothing is thrown: the other files are still
    // rendered and its error appears at its place in the input order.
    for (Job& job : jobs)
    {
        // Compared as absolute, normalised paths, so out/kick.wav and out/./kick.wav count as the
        // same file.
        const std::string normal = fs::absolute(job.output).lexically_normal().string();
        if (std::find(outputs.begin(), outputs.end(), normal) != outputs.end())
            job.refusal = job.output + ": an earlier input is already rendered to this file";
        outputs.push_back(normal);
    }

    // One such job stops the whole run, before anything is written.
    for (const Job& job : jobs)
    {
        std::error_code error;
        // equivalent() compares the files themselves, so an output that is a link to its input is
        // caught too. With the error code it returns false on failure instead of throwing.
        if (fs::exists(job.output) && fs::equivalent(job.input, job.output, error))
            throw std::runtime_error(job.output + ": the output would replace its own input");
        if (fs::absolute(job.input).lexically_normal() == fs::absolute(job.output).lexically_normal())
            throw std::runtime_error(job.output + ": the output would replace its own input");
    }
    return jobs;
}

// Inside the parentheses, enabled is the parameter. The bar is also off when stderr is redirected,
// so that control codes don't end up in log files.
ProgressBar::ProgressBar(bool enabled) : enabled(enabled && isatty(STDERR_FILENO)) {}

void ProgressBar::show(const std::string& text, double share)
{
    if (!enabled)
        return;
    const int width = 30;
    // Rounds to the nearest mark: a share of 0.5 gives 15 of 30. The share should lie between 0
    // and 1, or the marks outgrow the brackets.
    const int filled = static_cast<int>(share * width + 0.5);
    // Goes back to the start of the line and erases it first, so a shorter text leaves nothing of
    // a longer one.
    std::fprintf(stderr, "\r\033[K  [%-*s] %3d%%  %s", width, std::string(static_cast<size_t>(filled), '#').c_str(),
                 static_cast<int>(share * 100.0 + 0.5), text.c_str());
    std::fflush(stderr);
}

// Erases the bar, so that whatever is printed next starts on an empty line.
void ProgressBar::done()
{
    if (enabled)
        std::fprintf(stderr, "\r\033[K");
}

namespace {

std::mutex folderMutex;

// The output gain the settings start from, as the plug-in holds it.
double startingOutputGain(const std::string& pluginPath, const PluginSettings& settings, const ParameterInfo*& info,
                          double& minimum, double& maximum)
{
    // An instance used only to read the gain and its range; the rendering is done through
    // render().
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
    // Silence has no finite loudness, and no gain could be worked out from it.
    if (!std::isfinite(target))
        throw std::runtime_error("the input is too quiet to have an integrated loudness to match (below -70 LUFS)");
    const ParameterInfo* info = nullptr;
    double minimum = 0.0, maximum = 0.0;
    gainDb = startingOutputGain(pluginPath, options.settings, info, minimum, maximum);

    PluginSettings settings = options.settings;
    // Appended last, so that each attempt can replace just this entry through back().
    settings.values.emplace_back("output", gainDb);
    // At most six renders: the sixth is returned whatever difference is left. On return gainDb is
    // the gain that the returned audio was rendered with.
    for (int attempt = 0;; ++attempt)
    {
        settings.values.back().second = gainDb;
        Audio output = render(pluginPath, settings, input, options.blockSize, report, progress);
        // Positive when the output is too quiet. An input at -18 LUFS and an output at -20.5 with
        // a gain of 0 dB give 2.5, so the next attempt uses 2.5 dB.
        const double difference = target - integratedLoudness(output);
        if (std::fabs(difference) <= 0.05 || attempt == 5)
            return output;
        const double wanted = gainDb + difference;
        // Also ends the search when the output is silent: its loudness of minus infinity makes the
        // wanted gain infinite.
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
        // Thrown inside the try, so a file refused during planning is reported in the same way as
        // one that fails while rendering.
        if (!job.refusal.empty())
            throw std::runtime_error(job.refusal);
        const Audio input = readAudio(job.input);
        // Settled before rendering, so an output format that doesn't fit costs no render time. The
        // check for an existing file comes early for the same reason.
        const int fileFormat = outputFormat(job.output, input.format, options.floatOutput);
        if (!options.overwrite && fs::exists(job.output))
            throw std::runtime_error(job.output + ": already exists (use --overwrite to replace it)");

        RenderReport report;
        const size_t frames = input.frames();
        // Turns the renderer's share into frames, the unit runJobs adds up over files: 0.25 of
        // 96000 frames is 24000.
        const auto share = [&](double done) {
            if (progress)
                progress(static_cast<size_t>(done * static_cast<double>(frames)));
        };
        Audio output = options.matchLoudness
            ? renderMatched(pluginPath, options, input, report, share, outcome.outputGainDb)
            : render(pluginPath, options.settings, input, options.blockSize, report, share);

        // writeAudio takes the metadata from the audio it is given, so it must be in place before
        // the call.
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
        outcome.out = renderedLines(job, report, outcome, options.matchLoudness);
        // Set last, so an exception from any step above, the plot and the figures included, leaves
        // it false.
        outcome.ok = true;
    }
    catch (const std::exception& error)
    {
        // Failures become part of the outcome. On a worker thread an exception that got out of
        // here would end the whole program.
        outcome.error = error.what();
        outcome.err = std::string("kestro-render: ") + error.what() + "\n";
    }
    return outcome;
}

// Frames in a file, from its header; 0 when it cannot be read (its error comes later).
size_t framesIn(const std::string& path)
{
    // libsndfile wants the format field to be zero when it opens a file for reading.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        return 0;
    sf_close(file);
    return info.frames > 0 ? static_cast<size_t>(info.frames) : 0;
}

}  // namespace

void createParentFolder(const std::string& file)
{
    const fs::path folder = fs::path(file).parent_path();
    // A bare file name has no folder part and belongs in the current folder.
    if (folder.empty())
        return;
    // Workers may need the same new folders at the same moment; the lock lets one create them
    // while the others wait.
    const std::lock_guard<std::mutex> lock(folderMutex);
    fs::create_directories(folder);
}

// Renders the jobs on up to `workers` threads; each outcome is handed to
// report() in input order as soon as it and all before it are done.
void runJobs(const std::vector<Job>& jobs, const Options& options, const std::string& pluginPath, unsigned workers,
             ProgressBar& bar, const std::function<void(const Outcome&)>& report)
{
    // One worker or one file needs no threads: the jobs run on the caller's thread, each with its
    // own bar.
    if (workers <= 1 || jobs.size() <= 1)
    {
        for (size_t j = 0; j < jobs.size(); ++j)
        {
            const std::string label = jobs.size() > 1
                ? "(" + std::to_string(j + 1) + "/" + std::to_string(jobs.size()) + ") " + jobs[j].input
                : jobs[j].input;
            // At least 1, because the callback divides by it and framesIn gives 0 for an
            // unreadable or empty file.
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

    // One slot per job, allocated before the threads start, so no vector is resized while they use
    // it. The mutex guards outcomes, finished and filesDone; the frame counts are atomic.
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
            // The atomic increment hands each index to exactly one worker; a worker ends when it
            // draws an index past the last job.
            for (size_t j = nextJob++; j < jobs.size(); j = nextJob++)
            {
                // Relaxed order is enough because these counts feed only the progress bar; the
                // results themselves are passed on under the mutex.
                Outcome outcome = processJob(jobs[j], options, pluginPath,
                                             [&](size_t done) { framesDone[j].store(done, std::memory_order_relaxed); });
                const std::lock_guard<std::mutex> lock(mutex);
                outcomes[j] = std::move(outcome);
                finished[j] = 1;
                ++filesDone;
                changed.notify_all();
            }
        });

    // The calling thread waits for the jobs in input order, so if job 3 finishes before job 2, its
    // outcome stays in its slot until job 2 has been reported.
    for (size_t j = 0; j < jobs.size(); ++j)
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!finished[j])
        {
            // The timeout redraws the bar ten times a second even when no file finishes; the loop
            // checks finished[j] again after every wake-up, whatever caused it.
            changed.wait_for(lock, std::chrono::milliseconds(100));
            size_t frames = 0;
            for (const std::atomic<size_t>& f : framesDone)
                frames += f.load(std::memory_order_relaxed);
            // With 192000 frames in all and 96000 done, the share is 0.5. If no header gave a
            // length, finished files are counted instead, which avoids dividing by zero.
            bar.show(format("%zu/%zu files, %zu/%zu frames", filesDone, jobs.size(), frames, totalFrames),
                     totalFrames > 0 ? std::min(1.0, static_cast<double>(frames) / static_cast<double>(totalFrames))
                                     : static_cast<double>(filesDone) / static_cast<double>(jobs.size()));
        }
        const Outcome outcome = std::move(outcomes[j]);
        // Released before reporting, so workers can hand in results while this thread prints.
        lock.unlock();
        bar.done();
        report(outcome);
    }
    // Every job has finished by now, so this waits only for the workers to leave their loops;
    // destroying a thread that was not joined would end the program.
    for (std::thread& thread : threads)
        thread.join();
}


}  // namespace kestro_render
