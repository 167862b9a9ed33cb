// kestro-render: what is printed for each file, and the JSON report.

#include "Report.hpp"

#include "Format.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kestro_render {

using Json = nlohmann::ordered_json;  // keys in the order written

namespace {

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

}  // namespace

std::string renderedLines(const Job& job, const RenderReport& report, const Outcome& outcome, bool matched)
{
    std::string text;
    text += format("%s -> %s\n", job.input.c_str(), job.output.c_str());
    text += format("  input peak %.1f dBFS, output peak %.1f dBFS, peak protection up to %.1f dB, "
                   "shaping up to %.1f dB\n",
                   report.inputPeakDb, report.outputPeakDb, report.peakReductionDb, report.shapeChangeDb);
    text += format("  %.2f s of audio rendered in %.3f s (%.0fx real time)%s%s\n", report.audioSeconds,
                   report.renderSeconds, report.renderSeconds > 0 ? report.audioSeconds / report.renderSeconds : 0.0,
                   job.plot.empty() ? "" : ", plot ", job.plot.c_str());
    text += "  before " + describe(outcome.figures.before) + "\n";
    text += "  after  " + describe(outcome.figures.after) + "\n";
    if (matched)
        text += format("  loudness matched with an output gain of %+.2f dB\n", outcome.outputGainDb);
    const Comparison& c = outcome.figures;
    const std::string onsets = format("%zu onset%s", c.onsets.size(), c.onsets.size() == 1 ? "" : "s");
    if (!c.withoutFigures.empty())
        text += "  " + onsets + ", no attack and body figures: " + c.withoutFigures + "\n";
    else
        text += "  " + onsets + ": attacks " + decibels("%+.2f dB", c.attackChangeDb) + ", bodies "
                + decibels("%+.2f dB", c.bodyChangeDb) + "\n";
    return text;
}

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

}  // namespace kestro_render
