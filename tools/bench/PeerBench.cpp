// Other transient shapers on the same material in the same run, loaded as LV2
// plug-ins through lilv (built only when lilv is there): MDA Transient
// (Debian's mda-lv2) and Calf Transient Designer (calf-plugins), at settings
// that shape the drums audibly, in blocks of kPeerBlock as Module_Setting.

#include "Fixtures.hpp"
#include "Lv2Peer.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

using namespace kestro_bench;

namespace {

struct PeerSetting {
    const char* name;
    const char* uri;
    std::map<std::string, float> controls;
};

const PeerSetting kPeers[] = {
    {"MDA Transient", "http://drobilla.net/plugins/mda/Transient", {{"attack", 0.7f}, {"release", 0.3f}}},
    {"Calf Transient Designer", "http://calf.sourceforge.net/plugins/TransientDesigner",
     {{"attack_boost", 0.5f}, {"release_boost", -0.5f}}},
};

void Peer(benchmark::State& state)
{
    const PeerSetting& peer = kPeers[state.range(0)];
    const kestro_demo::StereoBuffer& in = material(state.range(1));
    kestro_bench::Lv2Peer plugin(peer.uri, kRate, kPeerBlock, peer.controls);
    if (!plugin.ready() || in.left.empty())
    {
        state.SkipWithError(in.left.empty() ? "no real drums (hydrogen-drumkits)" : plugin.error().c_str());
        return;
    }
    std::vector<float> l(in.left.size()), r(in.left.size());
    for (auto _ : state)
    {
        for (size_t pos = 0; pos < in.left.size(); pos += kPeerBlock)
        {
            const unsigned n = static_cast<unsigned>(std::min<size_t>(kPeerBlock, in.left.size() - pos));
            plugin.process(in.left.data() + pos, in.right.data() + pos, l.data() + pos, r.data() + pos, n);
        }
        benchmark::DoNotOptimize(l.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.left.size()));
}

}  // namespace

BENCHMARK(Peer)->ArgsProduct({{0, 1}, {0, 1}});
