// kestro-render: what is printed for each file, and the JSON report.

#pragma once

#include "Jobs.hpp"
#include "Render.hpp"

#include <string>
#include <vector>

namespace kestro_render {

// The lines printed for a file that was rendered: its names, the meters, the
// figures before and after, and the changes at the onsets.
std::string renderedLines(const Job& job, const RenderReport& report, const Outcome& outcome, bool matched);

// The figures of every file in input order, and a summary, as JSON in the file
// at `path`. Throws when it cannot be written.
void writeReport(const std::string& path, const std::vector<Job>& jobs, const std::vector<Outcome>& outcomes,
                 bool matched);

}  // namespace kestro_render
