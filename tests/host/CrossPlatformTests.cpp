// The Windows module must behave like the Linux one, to the bit: the engine
// uses its own correctly rounded maths, not the C runtime's. The Linux run of
// this harness writes a reference (a processed drum-like passage, the meters
// of every block and the fresh state chunk); the Windows run, under wine,
// reads it and compares byte for byte.
//
//   KESTRO_REFERENCE_WRITE=FILE   write the reference
//   KESTRO_REFERENCE_READ=FILE    compare with it

#include "ClapHost.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace kestro_test;

namespace {

constexpr uint32_t kBlock = 256;
constexpr uint32_t kBlocks = 48;

struct Reference {
    std::string state;
    std::vector<float> left, right;
    std::vector<float> meters;  // every meter event's value, in order
};

// Attack, body, length, tone, drive and output moved away from their
// defaults, on a decaying 60 Hz burst with noise, then a snare-like burst;
// both channels differ. Halfway through, the input gain rises by 6 dB (the
// peak protection acts) and the mix moves to 80 %, so the controls glide.
Reference renderReference()
{
    Reference ref;
    ClapHost host;
    ClapInstance instance(host);
    if (!instance.created() || !instance.init())
        return ref;
    ref.state = instance.saveBytes();
    instance.setValues({{1, 40.0}, {2, -10.0}, {3, 15.0}, {4, 55.0}, {6, 12.0}, {8, -1.0}, {5, 20.0}});
    if (!instance.activate(48000.0, 1, kBlock) || !instance.startProcessing())
        return ref;

    ClapAudioBlock block(kBlock);
    ClapEventList out;
    uint32_t noise = 1234567u;
    for (uint32_t b = 0; b < kBlocks; ++b)
    {
        for (uint32_t i = 0; i < kBlock; ++i)
        {
            const double t = (b * kBlock + i) / 48000.0;
            noise = noise * 1664525u + 1013904223u;
            const double n = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
            const double kick = std::sin(2.0 * 3.141592653589793 * 60.0 * t) * std::exp(-t * 12.0);
            const double snare = t > 0.12 ? n * std::exp(-(t - 0.12) * 25.0) : 0.0;
            block.input(0)[i] = static_cast<float>(0.8 * kick + 0.3 * snare);
            block.input(1)[i] = static_cast<float>(0.7 * kick + 0.4 * snare);
        }
        ClapEventList changes;
        if (b == kBlocks / 2)
            changes.paramValue(0, 6.0, 17).paramValue(7, 80.0, 17);
        out.clear();
        if (instance.process(changes, block, out) != CLAP_PROCESS_CONTINUE)
            return {};
        for (const clap_event_param_value_t& meter : out.paramValues())
            ref.meters.push_back(static_cast<float>(meter.value));
        ref.left.insert(ref.left.end(), block.output(0), block.output(0) + kBlock);
        ref.right.insert(ref.right.end(), block.output(1), block.output(1) + kBlock);
    }
    return ref;
}

void writeReference(const std::string& path, const Reference& ref)
{
    std::ofstream out(path, std::ios::binary);
    const uint32_t stateSize = static_cast<uint32_t>(ref.state.size());
    const uint32_t frames = static_cast<uint32_t>(ref.left.size());
    out.write(reinterpret_cast<const char*>(&stateSize), sizeof(stateSize));
    out.write(ref.state.data(), stateSize);
    out.write(reinterpret_cast<const char*>(&frames), sizeof(frames));
    out.write(reinterpret_cast<const char*>(ref.left.data()), frames * sizeof(float));
    out.write(reinterpret_cast<const char*>(ref.right.data()), frames * sizeof(float));
    const uint32_t meters = static_cast<uint32_t>(ref.meters.size());
    out.write(reinterpret_cast<const char*>(&meters), sizeof(meters));
    out.write(reinterpret_cast<const char*>(ref.meters.data()), meters * sizeof(float));
}

bool readReference(const std::string& path, Reference& ref)
{
    std::ifstream in(path, std::ios::binary);
    uint32_t stateSize = 0, frames = 0;
    if (!in.read(reinterpret_cast<char*>(&stateSize), sizeof(stateSize)) || stateSize > 4096)
        return false;
    ref.state.resize(stateSize);
    in.read(&ref.state[0], stateSize);
    if (!in.read(reinterpret_cast<char*>(&frames), sizeof(frames)) || frames > (1u << 24))
        return false;
    ref.left.resize(frames);
    ref.right.resize(frames);
    in.read(reinterpret_cast<char*>(ref.left.data()), frames * sizeof(float));
    in.read(reinterpret_cast<char*>(ref.right.data()), frames * sizeof(float));
    uint32_t meters = 0;
    if (!in.read(reinterpret_cast<char*>(&meters), sizeof(meters)) || meters > (1u << 20))
        return false;
    ref.meters.resize(meters);
    in.read(reinterpret_cast<char*>(ref.meters.data()), meters * sizeof(float));
    return static_cast<bool>(in);
}

}  // namespace

TEST(CrossPlatform, OutputAndFreshStateMatchTheLinuxModule)
{
    const char* writePath = std::getenv("KESTRO_REFERENCE_WRITE");
    const char* readPath = std::getenv("KESTRO_REFERENCE_READ");
    if (writePath == nullptr && readPath == nullptr)
        GTEST_SKIP() << "run by the test suite with KESTRO_REFERENCE_WRITE (Linux) or KESTRO_REFERENCE_READ (Windows)";

    const Reference ours = renderReference();
    ASSERT_EQ(ours.left.size(), kBlock * kBlocks) << "the module did not load or process";
    ASSERT_EQ(ours.state.size(), 157u);

    if (writePath != nullptr)
    {
        writeReference(writePath, ours);
        return;
    }

    Reference fromLinux;
    ASSERT_TRUE(readReference(readPath, fromLinux)) << "cannot read the Linux reference " << readPath;
    EXPECT_EQ(ours.state, fromLinux.state);  // byte for byte
    ASSERT_EQ(ours.left.size(), fromLinux.left.size());
    ASSERT_EQ(ours.meters.size(), fromLinux.meters.size());
    ASSERT_GT(ours.meters.size(), 0u) << "no meter events";

    size_t differing = 0, first = ours.left.size();
    for (size_t i = 0; i < ours.left.size(); ++i)
        if (std::memcmp(&ours.left[i], &fromLinux.left[i], sizeof(float)) != 0
            || std::memcmp(&ours.right[i], &fromLinux.right[i], sizeof(float)) != 0)
        {
            first = std::min(first, i);
            ++differing;
        }
    EXPECT_EQ(differing, 0u) << "frames differing from the Linux module, the first at " << first;
    EXPECT_EQ(0, std::memcmp(ours.meters.data(), fromLinux.meters.data(), ours.meters.size() * sizeof(float)))
        << "meter values differ";
}
