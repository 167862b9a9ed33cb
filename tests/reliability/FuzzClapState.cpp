// libFuzzer target: arbitrary bytes into the CLAP module's state.load, through
// a stream that hands them over in pieces of varying size. Afterwards every
// parameter must be finite and in range, and save / load / save must give
// the same bytes twice.

#include "FuzzSupport.hpp"

#include "ClapHost.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace kestro_test;

namespace {

// An input stream whose piece sizes come from a small generator.
struct PieceStream {
    const uint8_t* data;
    size_t size;
    size_t position = 0;
    uint32_t seed;
    clap_istream_t stream{};

    PieceStream(const uint8_t* d, size_t n, uint32_t s) : data(d), size(n), seed(s | 1u)
    {
        stream.ctx = this;
        stream.read = [](const clap_istream_t* self, void* buffer, uint64_t wanted) -> int64_t {
            auto* me = static_cast<PieceStream*>(self->ctx);
            me->seed ^= me->seed << 13;
            me->seed ^= me->seed >> 17;
            me->seed ^= me->seed << 5;
            const uint64_t piece = 1 + me->seed % 600;
            const uint64_t n = std::min<uint64_t>({wanted, piece, me->size - me->position});
            std::memcpy(buffer, me->data + me->position, n);
            me->position += n;
            return static_cast<int64_t>(n);
        };
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static ClapModule& module = ClapModule::get();
    if (!module.ok())
        fuzzFailure("the CLAP module did not load: " + module.error());

    const uint32_t seed = size >= 2 ? (data[0] | (data[1] << 8)) : 7u;

    ClapHost host;
    ClapInstance instance(host);
    if (!instance.created() || !instance.init())
        fuzzFailure("the plug-in could not be created");

    PieceStream in(data, size, seed);
    instance.state()->load(instance.get(), &in.stream);

    checkClapParameters(instance);

    const std::string first = instance.saveBytes();
    if (first.empty())
        fuzzFailure("saving after a load failed");
    ClapInStream again(first, 1 + seed % 511);
    if (!instance.load(again))
        fuzzFailure("a state the plug-in saved does not load");
    if (instance.saveBytes() != first)
        fuzzFailure("save, load, save gave different bytes");
    return 0;
}
