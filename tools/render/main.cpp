// kestro-render: processes audio files through the Tarvane Kestro CLAP module.
//
//   kestro-render [options] INPUT OUTPUT
//   kestro-render [options] INPUT... OUTPUT_FOLDER
//   kestro-render --list
//
// Options.cpp reads the command line, Jobs.cpp plans and renders the files,
// Report.cpp writes what is printed for each file and the JSON report.

#include "Jobs.hpp"
#include "Options.hpp"
#include "Report.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace kestro_render;

// Checks the settings on a throwaway plug-in instance, plans the jobs, renders them through
// runJobs and gathers the outcomes for the optional report and the closing totals. With the list
// option it only lists the plug-in. The exit status is 0 when every file and the report succeeded,
// 2 for an invalid argument caught here, and 1 for other failures caught or counted here.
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
        // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1. The
        // call below also caps workers at the job count: 8 threads and 3 files give 3.
        const unsigned workers = options.jobs > 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
        std::vector<Outcome> outcomes;
        bool reportFailed = false;
        runJobs(jobs, options, pluginPath, std::min<size_t>(workers, jobs.size()), bar, [&](const Outcome& outcome) {
            // writeReport pairs outcomes[j] with jobs[j], so this must run once per job, in input
            // order. Nothing here locks, so calls must not overlap.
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
                // Caught here so that the totals below still print; the failure only turns the
                // exit status to 1.
                std::fprintf(stderr, "kestro-render: %s\n", error.what());
                reportFailed = true;
            }
        }
        // Render times are summed over files, so with parallel workers they can exceed the clock
        // time.
        if (jobs.size() > 1)
            std::printf("%zu of %zu files rendered; %.2f s of audio in %.3f s of rendering, %.3f s on the clock\n",
                        jobs.size() - failures, jobs.size(), totalAudio, totalRender,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        return failures == 0 && !reportFailed ? 0 : 1;
    }
    catch (const std::invalid_argument& error)
    {
        // std::invalid_argument derives from std::exception, so its handler has to come first to
        // give status 2.
        std::fprintf(stderr, "kestro-render: %s\n", error.what());
        return 2;
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "kestro-render: %s\n", error.what());
        return 1;
    }
}
