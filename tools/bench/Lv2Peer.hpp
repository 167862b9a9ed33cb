// Other transient shapers, loaded as LV2 plug-ins through lilv, so the
// benchmarks can measure them on the same material in the same run.

#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestro_bench {

class Lv2Peer {
public:
    // Loads `uri` at `rate` for blocks of up to `maxBlock` frames. Control
    // inputs take their defaults, except those named in `controls` (by symbol).
    // A plug-in that is not installed, needs a feature this host lacks or has
    // a port it cannot connect leaves the peer not ready, with the reason.
    Lv2Peer(const std::string& uri, double rate, unsigned maxBlock, const std::map<std::string, float>& controls);
    ~Lv2Peer();
    Lv2Peer(const Lv2Peer&) = delete;
    Lv2Peer& operator=(const Lv2Peer&) = delete;

    bool ready() const { return problem.empty(); }
    const std::string& error() const { return problem; }

    // One stereo block of `frames` frames (at most maxBlock).
    void process(const float* left, const float* right, float* outLeft, float* outRight, unsigned frames);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
    std::string problem;
};

}  // namespace kestro_bench
