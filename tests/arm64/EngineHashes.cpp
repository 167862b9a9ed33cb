// kestro-engine-hashes: renders fixed signals through the engine and prints one
// FNV-1a hash of the output samples' bits (and the meters after every block)
// per case. Built for x86-64 and for aarch64 (run under qemu), the two lists
// must be the same line for line: the engine's result does not depend on the
// processor it runs on.
//
// Every case: a factory program, a sample rate, a block size, mono or stereo,
// and a jump to the next program's values halfway through. The signals: the
// demo drum loop, and signals at the bottom of the normal range (around
// 1.2e-38, and a loud hit whose tail decays through it), where flush-to-zero
// acts. Each block runs inside ScopedFlushDenormals, as in the processor.
//
// Besides the list, the program checks (exit 1 on a failure, reported on
// stderr) that every form of the engine this processor runs (four frames at a
// time, eight with AVX2) gives the hash of the form `process` uses, and that
// ScopedFlushDenormals sets the processor's flush-to-zero mode for its scope,
// restores the previous mode afterwards and flushes a subnormal result.

#include "DrumLoop.hpp"
#include "FloatingPointMode.hpp"
#include "ParameterTables.hpp"
#include "TransientEngine.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#if defined(__SSE__) || defined(__x86_64__)
# include <xmmintrin.h>
#endif

using namespace DISTRHO;
using engine::detail::EnginePath;

namespace {

int failures = 0;

void fail(const char* what)
{
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
}

struct Hash {
    uint64_t value = 0xcbf29ce484222325ull;
    void add(float x)
    {
        uint32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        for (int i = 0; i < 4; ++i)
        {
            value ^= (bits >> (8 * i)) & 0xffu;
            value *= 0x100000001b3ull;
        }
    }
};

struct Signal {
    const char* name;
    double rate;
    std::vector<float> left, right;
};

struct Controls {
    float values[kInputParameterCount];
};

// Renders the whole signal in blocks, jumping from `first` to `second` at the
// block that holds the middle frame; returns the hash of the outputs and the
// meters and counts the output samples that are neither zero nor normal.
uint64_t render(EnginePath path, const Signal& signal, const Controls& first, const Controls& second,
                uint32_t block, uint32_t channels, uint32_t* subnormals = nullptr)
{
    TransientEngine engine;
    for (uint32_t k = 0; k < kInputParameterCount; ++k)
        engine.targets[k] = first.values[k];
    engine.setSampleRate(signal.rate);

    const size_t frames = signal.left.size();
    std::vector<float> outLeft(frames), outRight(frames);
    Hash hash;
    bool changed = false;
    for (size_t pos = 0; pos < frames; pos += block)
    {
        const uint32_t n = static_cast<uint32_t>(frames - pos < block ? frames - pos : block);
        if (!changed && pos + n > frames / 2)
        {
            for (uint32_t k = 0; k < kInputParameterCount; ++k)
                engine.targets[k] = second.values[k];
            changed = true;
        }
        const float* ins[2] = {signal.left.data() + pos, signal.right.data() + pos};
        float* outs[2] = {outLeft.data() + pos, outRight.data() + pos};
        engine.inputPeak = engine.outputPeak = engine.peakReductionDb = engine.dynamicChangeDb = 0.0f;
        {
            const ScopedFlushDenormals flush;
            if (!engine::detail::processWith(path, engine, ins, outs, n, channels))
                return 0;
        }
        hash.add(engine.inputPeak);
        hash.add(engine.outputPeak);
        hash.add(engine.peakReductionDb);
        hash.add(engine.dynamicChangeDb);
    }
    for (size_t i = 0; i < frames; ++i)
    {
        hash.add(outLeft[i]);
        if (channels > 1)
            hash.add(outRight[i]);
    }
    if (subnormals)
    {
        *subnormals = 0;
        for (size_t i = 0; i < frames; ++i)
            for (float x : {outLeft[i], outRight[i]})
                if (std::fpclassify(x) == FP_SUBNORMAL)
                    ++*subnormals;
    }
    return hash.value;
}

Signal drumLoop(double rate)
{
    kestro_demo::StereoBuffer loop = kestro_demo::synthesizeDrumLoop(rate, 1);
    return {"drums", rate, std::move(loop.left), std::move(loop.right)};
}

// +-1.2e-38 with a pattern of signs and a few sizes: every sample a normal
// float just above the smallest one, where the engine's products land in or
// next to the subnormal range.
Signal tinySignal(double rate)
{
    Signal s{"tiny", rate, {}, {}};
    const size_t frames = static_cast<size_t>(rate);
    uint32_t seed = 12345u;
    for (size_t i = 0; i < frames; ++i)
    {
        seed = seed * 1664525u + 1013904223u;
        const float size = 1.2e-38f * (1.0f + static_cast<float>(seed >> 29) * 0.125f);
        s.left.push_back((seed & 0x10000u) ? size : -size);
        s.right.push_back((seed & 0x20000u) ? -size : size);
    }
    return s;
}

// A loud hit whose tail decays geometrically (one multiplication a sample,
// exact on every processor) from full scale through the smallest normals into
// the subnormal range and then to zero, then silence, then a second hit.
Signal decaySignal(double rate)
{
    Signal s{"decay", rate, {}, {}};
    const size_t frames = static_cast<size_t>(rate);
    float value = 0.9f;
    for (size_t i = 0; i < frames; ++i)
    {
        if (i == frames * 3 / 4)
            value = -0.7f;
        s.left.push_back(value);
        s.right.push_back(-0.5f * value);
        value *= 0.995f;  // 1.2e-38 after about 17500 samples
    }
    return s;
}

void checkFlushMode()
{
    volatile float small = 1e-30f, factor = 1e-10f;  // their product, 1e-40, is subnormal
#if defined(__aarch64__)
    uint64_t before, inside, after;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(before));
    float flushed;
    {
        const ScopedFlushDenormals flush;
        __asm__ __volatile__("mrs %0, fpcr" : "=r"(inside));
        flushed = small * factor;
    }
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(after));
    const uint64_t fz = uint64_t(1) << 24;
    if ((before & fz) != 0)
        fail("FPCR.FZ is set before the scope");
    if ((inside & fz) == 0)
        fail("FPCR.FZ is not set inside ScopedFlushDenormals");
    if (after != before)
        fail("FPCR is not restored after ScopedFlushDenormals");
    std::fprintf(stderr, "FPCR before %#llx, inside %#llx, after %#llx\n", (unsigned long long)before,
                 (unsigned long long)inside, (unsigned long long)after);
#elif defined(__SSE__) || defined(__x86_64__)
    const unsigned before = _mm_getcsr();
    unsigned inside;
    float flushed;
    {
        const ScopedFlushDenormals flush;
        inside = _mm_getcsr();
        flushed = small * factor;
    }
    const unsigned after = _mm_getcsr();
    if ((inside & 0x8040u) != 0x8040u)
        fail("MXCSR.FTZ and DAZ are not set inside ScopedFlushDenormals");
    if (after != before)
        fail("MXCSR is not restored after ScopedFlushDenormals");
#else
    float flushed = 0.0f;
#endif
    if (flushed != 0.0f)
        fail("a subnormal product is not flushed to zero inside ScopedFlushDenormals");
    if (small * factor == 0.0f)
        fail("a subnormal product is flushed outside ScopedFlushDenormals");

    // A product whose exact value, 2^-126 * (1 - 2^-46), lies just below the
    // smallest normal but rounds up to it: x86 flushes a result that is
    // subnormal after rounding (2^-126 stays), ARM processors one that is tiny
    // before rounding (0). Printed, not checked: qemu before version 10 flushes
    // after rounding on ARM too, so under it both print 2^-126.
    volatile float a = 0x1.fffffcp-1f;    // 1 - 2^-23
    volatile float b = 0x1.000002p-126f;  // 2^-126 * (1 + 2^-23)
    float product;
    {
        const ScopedFlushDenormals flush;
        product = a * b;
    }
    std::fprintf(stderr, "with flush-to-zero, (1 - 2^-23) * 2^-126 * (1 + 2^-23) = %a\n", static_cast<double>(product));
}

}  // namespace

int main()
{
    checkFlushMode();

    const EnginePath forms[] = {EnginePath::Four, EnginePath::Eight};
    const char* const formNames[] = {"four", "eight"};

    Controls programs[kProgramCount + 1];
    for (uint32_t p = 0; p < kProgramCount; ++p)
        std::memcpy(programs[p].values, kProgramValues[p], sizeof programs[p].values);
    // everything at its far end: the most gain, shaping and drive, and the
    // output at its lowest, so that gains scale the tiny signals further down
    programs[kProgramCount] = {{18.0f, 100.0f, -100.0f, 100.0f, 100.0f, 100.0f, 100.0f, 100.0f, -24.0f, 0.0f}};

    const uint32_t blocks[] = {1, 64, 4096};
    uint32_t subnormalOutputs = 0;
    for (double rate : {44100.0, 48000.0})
    {
        const Signal signals[] = {drumLoop(rate), tinySignal(rate), decaySignal(rate)};
        for (const Signal& signal : signals)
        {
            // the input itself, so that a difference in the signals shows as such
            Hash input;
            for (size_t i = 0; i < signal.left.size(); ++i)
            {
                input.add(signal.left[i]);
                input.add(signal.right[i]);
            }
            std::printf("input %s %.0f %016llx\n", signal.name, rate, (unsigned long long)input.value);

            const bool drums = std::strcmp(signal.name, "drums") == 0;
            const uint32_t programCount = drums ? kProgramCount : kProgramCount + 1;
            for (uint32_t p = 0; p < programCount; ++p)
                for (uint32_t block : blocks)
                    for (uint32_t channels : {1u, 2u})
                    {
                        const Controls& next = programs[(p + 1) % programCount];
                        uint32_t subnormals = 0;
                        const uint64_t best = render(EnginePath::Best, signal, programs[p], next, block, channels,
                                                     &subnormals);
                        subnormalOutputs += subnormals;
                        std::printf("%s %.0f program %u block %u %s %016llx\n", signal.name, rate, p + 1, block,
                                    channels == 1 ? "mono" : "stereo", (unsigned long long)best);
                        for (int f = 0; f < 2; ++f)
                        {
                            const uint64_t other = render(forms[f], signal, programs[p], next, block, channels);
                            if (other != 0 && other != best)
                            {
                                std::fprintf(stderr, "FAILED: the %s-frame form differs from process: %s %.0f "
                                             "program %u block %u channels %u\n",
                                             formNames[f], signal.name, rate, p + 1, block, channels);
                                ++failures;
                            }
                        }
                    }
        }
    }
    if (subnormalOutputs != 0)
        fail("subnormal output samples with flush-to-zero on");

    {
        TransientEngine probe;
        float in[1] = {0.0f}, out[1];
        const float* ins[1] = {in};
        float* outs[1] = {out};
        const bool eight = engine::detail::processWith(EnginePath::Eight, probe, ins, outs, 1, 1);
        std::fprintf(stderr, "forms compared with process: four%s\n", eight ? ", eight" : " (no eight-frame form here)");
    }
    return failures == 0 ? 0 : 1;
}
