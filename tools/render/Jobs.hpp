// kestro-render: the files to render, and rendering them on several threads.

#pragma once

#include "Analysis.hpp"
#include "Options.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kestro_render {

struct Job {
    std::string input, output, plot;
    std::string refusal;  // set when planning already knows the file cannot be rendered
};

// The inputs and output of the command line as one job per file, in input
// order. Throws when an input is missing, nothing is left to render, or an
// output would replace its input.
std::vector<Job> planJobs(const Options& options);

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

// A progress line on stderr, rewritten in place; shown only on a terminal.
class ProgressBar {
public:
    explicit ProgressBar(bool enabled);
    void show(const std::string& text, double share);
    void done();

private:
    bool enabled;
};

// Creates the folder a file is to be written in; safe from several threads.
void createParentFolder(const std::string& file);

// Renders the jobs on up to `workers` threads; each outcome is handed to
// report() in input order as soon as it and all before it are done.
void runJobs(const std::vector<Job>& jobs, const Options& options, const std::string& pluginPath, unsigned workers,
             ProgressBar& bar, const std::function<void(const Outcome&)>& report);

}  // namespace kestro_render
