/*
 * Takes what the benchmark library hands over after a run, keeps one figure per benchmark in two
 * maps keyed by name, and turns pairs of those figures into ratio tables. ReportRuns fills the
 * maps, so printSummary has to come after the runs; it ends by calling printPeers. The tables find
 * their figures by rebuilding benchmark names as text, so a renamed benchmark or changed argument
 * shows up as zeros, not as an error.
 */
#include "RatioReporter.hpp"

#include "Fixtures.hpp"
#include "ParameterTables.hpp"

#include <cmath>
#include <cstdio>

using namespace DISTRHO;

namespace kestro_bench {

// The library may call this many times, so the maps accumulate across calls. Mean, deviation and
// other aggregates are dropped; a median replaces what an earlier single run stored.
void RatioReporter::ReportRuns(const std::vector<Run>& runs)
{
    // The base class still prints the normal console table; without this call only the ratios
    // would appear.
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
    {
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        if (run.run_type == Run::RT_Aggregate && !median)
            continue;
        // A run without a positive frame rate, such as a skipped one, stores nothing and later
        // reads as 0.
        const auto rate = run.counters.find("items_per_second");
        if (rate == run.counters.end() || rate->second.value <= 0.0)
            continue;
        const std::string name = run.run_name.str();
        // Without repetitions there is no median, so the first plain run of a name is kept and
        // later plain runs do not overwrite it.
        if (median || nsPerFrame.find(name) == nsPerFrame.end())
        {
            // Items are stereo frames, so 100 million per second becomes 1e9 / 1e8 = 10 ns per
            // frame.
            nsPerFrame[name] = 1e9 / rate->second.value;
            for (const auto& [key, counter] : run.counters)
                counters[name + ":" + key] = counter.value;
        }
    }
}

void RatioReporter::printSummary() const
{
    std::printf("\nNanoseconds per stereo frame at 48 kHz, and ratios measured in this run\n");
    std::printf("(staged: the engine as in run, subnormals flushed; reference: step by step with the engine's\n"
                " maths, flushed)\n");
    std::printf("%-24s %10s %10s %10s\n", "program (drum loop)", "staged", "reference", "speed-up");
    // Summing logarithms gives the geometric mean, in which a 2x and an 8x speed-up average to 4x,
    // not 5x.
    double logReference = 0.0;
    int count = 0;
    for (uint32_t p = 0; p < kProgramCount; ++p)
    {
        const double a = get("Engine_DrumLoop/" + std::to_string(p));
        const double c = get("Reference_DrumLoop/" + std::to_string(p));
        // A pair with one side missing stays out of the mean, as log(0) or a division by zero
        // would spoil the sum.
        if (a > 0 && c > 0)
        {
            logReference += std::log(c / a);
            ++count;
        }
        std::printf("%-24s %10.2f %10.2f %9.2fx\n", kProgramNames[p], a, c, ratio(c, a));
    }
    if (count > 0)
        std::printf("geometric mean speed-up over the six programs: %.2fx against the step-by-step reference\n",
                    std::exp(logReference / count));

    // Program arguments count from zero, so "/1" is the program printed as program 2.
    const double loop1 = get("Engine_DrumLoop/1");
    const double sine = get("Engine_Sine/1");
    const double silence = get("Engine_SilenceAfterHit");
    const double flushed = get("Engine_SilenceAfterHitFlushed");
    std::printf("\nsteady sine (program 2): %.2f ns/frame, %.2fx the drum loop\n", sine, ratio(sine, loop1));
    std::printf("silence after a hit, subnormal states: %.2f ns/frame, %.2fx the drum loop\n", silence,
                ratio(silence, loop1));
    std::printf("the same with subnormals flushed (as in run): %.2f ns/frame, %.2fx the drum loop (target <= 1x)\n",
                flushed, ratio(flushed, loop1));

    std::printf("\nCLAP module process call against the engine alone (program 2, the mix moving every block,\n"
                "so both glide; parameter and meter events every block for the module)\n");
    // Module 11 ns and engine 10 ns at block 256 print as +10.0% and (11 - 10) * 256 = 256 ns per
    // block; the second number shows the fixed cost of a call, which weighs more on short blocks.
    for (int block : {32, 256, 2048})
    {
        const double module = get("Module_Block/" + std::to_string(block));
        const double engine = get("Engine_Block/" + std::to_string(block));
        std::printf("block %4d: module %.2f ns/frame, engine %.2f ns/frame, overhead %+.1f%% (%.0f ns per block)%s\n",
                    block, module, engine, engine > 0 ? (module / engine - 1.0) * 100.0 : 0.0,
                    (module - engine) * block, block == 256 ? " (target <= 10%)" : "");
    }
    // At 20 ns per frame and 48000 frames per second, this gives 1e9 / 20 / 48000, about 1042
    // instances' worth of real time.
    const double module256 = get("Module_Block/256");
    if (module256 > 0)
        std::printf("\nreal-time factor of one instance at 48 kHz, block 256: %.0fx (seconds of audio per CPU second)\n",
                    1e9 / module256 / kRate);

    printPeers();
}

// Material 0 or 1 is the last argument of the benchmark names in the first table; the later tables
// use the real drums, material 1.
void RatioReporter::printPeers() const
{
    for (int m = 0; m < 2; ++m)
    {
        const std::string suffix = "/" + std::to_string(m);
        std::printf("\nThe CLAP module against other transient shapers: %s, block 256, thread CPU time\n",
                    kMaterialNames[m]);
#ifdef KESTRO_BENCH_PEERS
        // Peer/0 and Peer/1 follow the order of kPeers in PeerBench.cpp, so reordering that array
        // would swap these two rows.
        const double mda = get("Peer/0" + suffix);
        const double calf = get("Peer/1" + suffix);
        std::printf("%-32s %10s %10s\n", "plug-in, settings", "ns/frame", "vs MDA");
        std::printf("%-32s %10.2f %9.2fx\n", "MDA Transient, attack .7 rel .3", mda, ratio(mda, mda));
        std::printf("%-32s %10.2f %9.2fx\n", "Calf Transient Designer, +-.5", calf, ratio(calf, mda));
        const std::vector<ModuleSetting>& settings = moduleSettings();
        double logSum = 0.0;
        int programs = 0;
        for (size_t i = 0; i < settings.size(); ++i)
        {
            const double ours = get("Module_Setting/" + std::to_string(i) + suffix);
            std::printf("%-32s %10.2f %9.2fx%s\n", settings[i].name, ours, ratio(ours, mda),
                        m == 1 ? settings[i].target : "");
            // Every setting gets a row, but only those from index 3 on with no changes of their
            // own enter the mean, and only when both figures exist.
            if (settings[i].changes.empty() && i >= 3 && ours > 0 && mda > 0)
            {
                logSum += std::log(ours / mda);
                ++programs;
            }
        }
        if (programs > 0)
            std::printf("geometric mean over the six programs: %.2fx MDA\n", std::exp(logSum / programs));
        if (mda <= 0)
            std::printf("(MDA Transient did not run: make bench installs mda-lv2, calf-plugins and "
                        "hydrogen-drumkits)\n");
#else
        std::printf("(not built: the peers are loaded through lilv, Debian's liblilv-dev)\n");
#endif
    }

    std::printf("\nThe engine alone on the real drums (block 256, flushed): four frames at a time, as before,\n"
                "against eight (AVX2)\n");
    std::printf("%-32s %10s %10s %10s\n", "setting", "four", "eight", "speed-up");
    // This loop and the silence loop below index the first three settings, so moduleSettings()
    // must keep at least three, in the order the benchmarks use.
    for (int i = 0; i < 3; ++i)
    {
        const double four = get("Engine_Form/" + std::to_string(i) + "/0");
        const double eight = get("Engine_Form/" + std::to_string(i) + "/1");
        std::printf("%-32s %10.2f %10.2f %9.2fx\n", moduleSettings()[static_cast<size_t>(i)].name, four, eight,
                    ratio(four, eight));
    }

    std::printf("\nSettled silence after real drums against the same setting on the real drums (block 256)\n");
    std::printf("%-32s %10s %10s %12s %10s\n", "setting", "silence", "vs drums", "no skipping", "vs drums");
    for (int i = 0; i < 3; ++i)
    {
        const std::string setting = std::to_string(i);
        // The drums figure comes from the same setting on material 1, so the ratio compares
        // silence with real work, not one setting with another.
        const double drums = get("Module_Setting/" + setting + "/1");
        const double silent = get("Module_Silence/" + setting + "/0");
        const double full = get("Module_Silence/" + setting + "/1");
        std::printf("%-32s %10.2f %9.2fx %12.2f %9.2fx%s\n", moduleSettings()[static_cast<size_t>(i)].name, silent,
                    ratio(silent, drums), full, ratio(full, drums), i == 0 ? " (target <= 0.25x)" : "");
    }
    std::printf("(no skipping: one sample of 1e-30 per block, so every block runs its frames, as before)\n");

    std::printf("\nWorst blocks over the real drums, program 2, the attack automated every block\n");
    for (int block : {64, 256})
    {
        // The library appends the fixed iteration count to the name; if that count changes where
        // the benchmark is registered, this text must change too or the row prints zeros.
        const std::string name = "Module_WorstBlock/" + std::to_string(block) + "/iterations:8";
        // The time a block lasts in microseconds: 64 frames at 48 kHz give about 1333, so a
        // longest block of 13.33 us is 1% of it.
        const double budget = block / kRate * 1e6;
        const double p999 = counter(name + ":p999_us"), worst = counter(name + ":max_us");
        std::printf("block %3d: median %.2f us, 99.9th percentile %.2f us, longest %.2f us "
                    "(%.2f%% and %.2f%% of the block's %.0f us)\n",
                    block, counter(name + ":median_us"), p999, worst, 100.0 * p999 / budget,
                    100.0 * worst / budget, budget);
    }

    std::printf("\nInstances in one process, taking turns block by block (real drums, program 2, block 256)\n");
    const double one = get("Module_Instances/1");
    for (int count : {1, 16, 64})
    {
        const double each = get("Module_Instances/" + std::to_string(count));
        std::printf("%2d instance%s %8.2f ns/frame per instance, %.2fx one instance\n", count,
                    count == 1 ? " " : "s", each, ratio(each, one));
    }
}

// The 0 for a missing name works with ratio(), which returns 0 for a zero divisor, so partial runs
// still print full tables.
double RatioReporter::get(const std::string& name) const
{
    const auto it = nsPerFrame.find(name);
    return it != nsPerFrame.end() ? it->second : 0.0;
}

// Keys are the benchmark name, a colon and the counter name, as ReportRuns joins them.
double RatioReporter::counter(const std::string& key) const
{
    const auto it = counters.find(key);
    return it != counters.end() ? it->second : 0.0;
}

}  // namespace kestro_bench
