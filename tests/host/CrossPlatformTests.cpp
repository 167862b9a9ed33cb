// The Windows module must behave like the Linux one. The Linux run of this
// harness writes a reference (a processed drum-like passage and the fresh
// state chunk); the Windows run, under wine, reads it and compares.
//
//   KESTRO_REFERENCE_WRITE=FILE   write the reference
//   KESTRO_REFERENCE_READ=FILE    compare with it

#include "ClapHost.hpp"

#include <gtest/gtest.h>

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
};

// Program "02 - Kick definido" on a decaying 60 Hz burst with noise, then a
// snare-like burst; both channels differ.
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
    ClapEventList none, out;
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
        if (instance.process(none, block, out) != CLAP_PROCESS_CONTINUE)
            return {};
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

    // The C libraries' powf, tanhf and log10f may differ in the last bits.
    double worst = 0.0;
    for (size_t i = 0; i < ours.left.size(); ++i)
    {
        worst = std::max(worst, std::fabs(static_cast<double>(ours.left[i]) - fromLinux.left[i]));
        worst = std::max(worst, std::fabs(static_cast<double>(ours.right[i]) - fromLinux.right[i]));
    }
    RecordProperty("largest_difference", std::to_string(worst));
    std::printf("largest difference from the Linux module: %.3g\n", worst);
    EXPECT_LT(worst, 1e-5);
}
