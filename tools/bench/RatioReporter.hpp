// The console report of every run, then the ratios that matter, measured side
// by side in the same run.

#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace kestro_bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Collects nanoseconds per frame and the counters of every run: with
    // repetitions, the median of each benchmark; otherwise its one run.
    void ReportRuns(const std::vector<Run>& runs) override;

    // The ratios of the engine's and the module's runs, then printPeers().
    void printSummary() const;

    // The module against other transient shapers and the engine's forms on
    // the real drums, settled silence, the worst blocks and many instances.
    void printPeers() const;

private:
    // 0 for a benchmark that did not run
    double get(const std::string& name) const;
    double counter(const std::string& key) const;
    static double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

    std::map<std::string, double> nsPerFrame;
    std::map<std::string, double> counters;
};

}  // namespace kestro_bench
