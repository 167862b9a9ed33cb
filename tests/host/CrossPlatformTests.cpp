// The Windows module, and the Linux module built for 64-bit ARM, must behave
// like the x86-64 Linux one, to the bit: the engine uses its own correctly
// rounded maths, not the C runtime's, and no fused multiply-add. The x86-64
// Linux run of this harness writes a reference (a processed drum-like
// passage, the meters of every block and the fresh state chunk; and a matrix
// of cases through both the CLAP and the VST3 module); the Windows run, under
// wine, and the aarch64 run, under qemu, read it and compare byte for byte.
//
//   KESTRO_REFERENCE_WRITE=FILE   write the reference (FILE and FILE.cases)
//   KESTRO_REFERENCE_READ=FILE    compare with it

#include "ClapHost.hpp"
#include "DrumLoop.hpp"
#include "ParameterTables.hpp"
#include "Vst3Host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

using namespace kestro_test;
using DISTRHO::kParameterSpecs;
using DISTRHO::kProgramValues;

namespace {

// Two tests share one scheme: environment variables make a run either the writer, which stores
// what it rendered, or a reader, which renders the same thing again and compares. The first test
// keeps a whole passage in a Reference, so a mismatch can be traced to a frame. The second turns
// each MatrixCase into input samples and a list of timed control changes, plays both through a
// CLAP and a VST3 instance, and reduces the results to Hashes printed as one text line per case.
// The writing run has to come first, because a reader fails without its files. When both variables
// are set, the run writes and compares nothing.
constexpr uint32_t kBlock = 256;
// 48 blocks of 256 frames make 12288 frames, or 0.256 s at 48 kHz. The test checks this total to
// learn whether rendering got to the end.
constexpr uint32_t kBlocks = 48;

// left and right have equal lengths. If a run breaks off, left stays empty, and the test takes
// that as the sign of failure.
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
    // Each early return below leaves the audio empty, so the caller's size check fails without a
    // separate error flag.
    Reference ref;
    ClapHost host;
    ClapInstance instance(host);
    if (!instance.created() || !instance.init())
        return ref;
    // Saved before setValues, so the chunk holds the state of an untouched instance and not the
    // settings used for the audio.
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
            // The input is computed anew in each run with that platform's sin and exp and is not
            // carried in the file. The runs can only match if these samples also agree once
            // rounded to float.
            const double t = (b * kBlock + i) / 48000.0;
            // Unsigned arithmetic wraps modulo 2^32 by definition, so the noise sequence is the
            // same on each platform.
            noise = noise * 1664525u + 1013904223u;
            // The top 24 bits give 0 to 16777215. Dividing by 8388608 and subtracting 1 maps them
            // to -1 up to just below 1, and 24 bits fit a double exactly.
            const double n = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
            const double kick = std::sin(2.0 * 3.141592653589793 * 60.0 * t) * std::exp(-t * 12.0);
            const double snare = t > 0.12 ? n * std::exp(-(t - 0.12) * 25.0) : 0.0;
            block.input(0)[i] = static_cast<float>(0.8 * kick + 0.3 * snare);
            block.input(1)[i] = static_cast<float>(0.7 * kick + 0.4 * snare);
        }
        ClapEventList changes;
        // Block 24, offset 17, is frame 24 * 256 + 17 = 6161, about 128 ms in. By then the noise
        // burst, which starts at 120 ms, is sounding, and the offset puts the change inside a
        // block instead of at its edge.
        if (b == kBlocks / 2)
            changes.paramValue(0, 6.0, 17).paramValue(7, 80.0, 17);
        out.clear();
        // Returning an empty Reference drops the blocks gathered so far, so a partial passage
        // can't be written out as a reference.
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
    // Layout: state size and bytes, frame count, all left samples, all right samples, meter count,
    // meter values. Counts are 32-bit and everything is in the machine's own byte order.
    // readReference must follow any change made here.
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
    // Binary mode matters on Windows, where text mode would translate line endings and change
    // sample bytes.
    std::ifstream in(path, std::ios::binary);
    uint32_t stateSize = 0, frames = 0;
    // Each count is checked against a limit before it sizes a buffer, so a damaged file leads to a
    // false return and not to a huge allocation.
    if (!in.read(reinterpret_cast<char*>(&stateSize), sizeof(stateSize)) || stateSize > 4096)
        return false;
    ref.state.resize(stateSize);
    // This read and the sample reads below aren't tested one by one. A short read sets the
    // stream's fail state, which persists, so the next tested read or the final return reports it.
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
    // An ASSERT, so a failed render ends the test here, before anything is written or compared.
    ASSERT_EQ(ours.left.size(), kBlock * kBlocks) << "the module did not load or process";
    // The chunk's exact length is pinned for writer and reader alike. A change to the saved state
    // that alters its size needs this number updated too.
    ASSERT_EQ(ours.state.size(), 157u);

    if (writePath != nullptr)
    {
        writeReference(writePath, ours);
        return;
    }

    Reference fromLinux;
    ASSERT_TRUE(readReference(readPath, fromLinux)) << "cannot read the Linux reference " << readPath;
    EXPECT_EQ(ours.state, fromLinux.state);  // byte for byte
    // The sizes must match before the loops below index both sides. Right needs no check of its
    // own, since readReference sizes both channels from one count.
    ASSERT_EQ(ours.left.size(), fromLinux.left.size());
    ASSERT_EQ(ours.meters.size(), fromLinux.meters.size());
    ASSERT_GT(ours.meters.size(), 0u) << "no meter events";

    // first starts one past the last index, so std::min replaces it at the first difference.
    size_t differing = 0, first = ours.left.size();
    // Bits are compared instead of values: with == a 0.0 would equal a -0.0, and a NaN would
    // differ even from an identical NaN.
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

// ---------------------------------------------------------------------------
// The case matrix: every factory program on the demo drum loop and on real
// recorded drums; then 44.1, 48 and 96 kHz, blocks of 1, 64 and 4096 frames,
// mono (one signal on both inputs, as hosts feed a mono track) and stereo,
// with controls moving inside blocks. Each case goes through the CLAP and the
// VST3 module; the reference keeps, per case and format, a hash of the output
// samples' bits and of the meter values the module reported.

namespace {

// Real drums: four hits of an acoustic kit recorded at 48 kHz (Debian's
// hydrogen-drumkits), one after the other. Only the writing run reads them;
// the reference carries the samples to the others.
const char* const kRealDrumsFolder = "/usr/share/hydrogen/data/drumkits/ForzeeStereo/";
// The order fixes where each hit starts: frames 0, 18000, 36000 and 54000.
const char* const kRealDrumFiles[] = {"Kick-3.wav", "Snare-3.wav", "HiHatClosed-3.wav", "TomMid-3.wav"};
constexpr uint32_t kHitSpacing = 18000;  // frames between hits

enum class Source { DemoLoop, RealDrums };

// One row of the matrix. The text in what also begins the line stored in the reference, so
// renaming a case makes older references mismatch.
struct MatrixCase {
    const char* what;
    Source source;
    // Counts from zero, while the labels in kMatrix count from one: "program 1" is 0 here.
    uint32_t program;  // its values are set at the first frame
    double rate;
    uint32_t block;
    bool stereo;
    bool moving;       // controls change inside blocks (kMoves)
};

// Twelve rows pair six programs with both sources at fixed settings. The other nine cover each
// pairing of three rates with three block sizes. Reader and writer match rows by position, so
// adding, removing or reordering rows calls for a new reference.
const MatrixCase kMatrix[] = {
    {"program 1, demo loop", Source::DemoLoop, 0, 48000, 64, true, false},
    {"program 2, demo loop", Source::DemoLoop, 1, 48000, 64, true, false},
    {"program 3, demo loop", Source::DemoLoop, 2, 48000, 64, true, false},
    {"program 4, demo loop", Source::DemoLoop, 3, 48000, 64, true, false},
    {"program 5, demo loop", Source::DemoLoop, 4, 48000, 64, true, false},
    {"program 6, demo loop", Source::DemoLoop, 5, 48000, 64, true, false},
    {"program 1, real drums", Source::RealDrums, 0, 48000, 64, true, false},
    {"program 2, real drums", Source::RealDrums, 1, 48000, 64, true, false},
    {"program 3, real drums", Source::RealDrums, 2, 48000, 64, true, false},
    {"program 4, real drums", Source::RealDrums, 3, 48000, 64, true, false},
    {"program 5, real drums", Source::RealDrums, 4, 48000, 64, true, false},
    {"program 6, real drums", Source::RealDrums, 5, 48000, 64, true, false},
    {"44.1 kHz, blocks of 1, mono, moving", Source::RealDrums, 1, 44100, 1, false, true},
    {"44.1 kHz, blocks of 64, stereo, moving", Source::DemoLoop, 2, 44100, 64, true, true},
    {"44.1 kHz, blocks of 4096, mono, moving", Source::DemoLoop, 3, 44100, 4096, false, true},
    {"48 kHz, blocks of 1, stereo, moving", Source::DemoLoop, 4, 48000, 1, true, true},
    {"48 kHz, blocks of 64, mono, moving", Source::RealDrums, 5, 48000, 64, false, true},
    {"48 kHz, blocks of 4096, stereo, moving", Source::RealDrums, 0, 48000, 4096, true, true},
    {"96 kHz, blocks of 1, stereo, moving", Source::RealDrums, 2, 96000, 1, true, true},
    {"96 kHz, blocks of 64, mono, moving", Source::DemoLoop, 3, 96000, 64, false, true},
    {"96 kHz, blocks of 4096, stereo, moving", Source::DemoLoop, 1, 96000, 4096, true, true},
};

// Control moves at odd frames, so most fall inside blocks: harder attack, a
// darker tone with drive, 9 dB more input (the peak protection acts), a
// parallel mix with a long tail, bypass on and off again, less body.
struct Move { uint32_t frame; uint32_t parameter; float value; };
// Must stay in ascending frame order, because the renderers walk the list once with an index that
// only moves forward. Values are in plain parameter units; renderVst3 converts them.
const Move kMoves[] = {
    {9001, DISTRHO::kParamAttack, 80.0f},  {16999, DISTRHO::kParamTone, -60.0f},
    {17003, DISTRHO::kParamDrive, 40.0f},  {24007, DISTRHO::kParamInput, 9.0f},
    {33333, DISTRHO::kParamMix, 50.0f},    {33334, DISTRHO::kParamLength, 70.0f},
    {41011, DISTRHO::kParamBypass, 1.0f},  {45013, DISTRHO::kParamBypass, 0.0f},
    {52999, DISTRHO::kParamBody, -80.0f},
};
// Long enough for the last move at frame 52999 and for 10000 frames of the fourth hit. It isn't a
// multiple of 4096: blocks of that size give 15 full ones and a last one of 2560 frames.
constexpr uint32_t kMatrixFrames = 64000;

// An empty left channel is how readWav reports failure.
struct Stereo { std::vector<float> left, right; };

// A RIFF WAVE file's samples (16- or 24-bit integer, or 32-bit float), as
// floats per channel; empty on anything else.
Stereo readWav(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Assembles little-endian values byte by byte, whatever the machine's own order. The cast to
    // uint8_t stops a negative char from spreading its sign into the upper bits. Neither helper
    // checks bounds, so callers must know that the bytes exist.
    auto u16 = [&](size_t at) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8); };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        return {};
    uint32_t format = 0, channels = 0, bits = 0;
    // Walks the chunks, each an 8-byte header (id and size) followed by its body. Unknown chunks
    // are stepped over.
    for (size_t at = 12; at + 8 <= bytes.size();)
    {
        const std::string id = bytes.substr(at, 4);
        const size_t size = u32(at + 4), body = at + 8;
        // A chunk that claims more bytes than the file has rejects the whole file, which also
        // keeps the reads below within the data.
        if (body + size > bytes.size())
            return {};
        if (id == "fmt " && size >= 16)
        {
            format = u16(body);
            channels = u16(body + 2);
            bits = u16(body + 14);
            if (format == 0xFFFE && size >= 26)
                format = u16(body + 24);  // the extensible format's sub-format
        }
        else if (id == "data" && channels >= 1 && channels <= 2)
        {
            // channels is zero until a format chunk has been read, so this branch needs that chunk
            // to come first. A file with more than two channels never gets here and ends as empty.
            const uint32_t width = bits / 8;
            if (!((format == 1 && (bits == 16 || bits == 24)) || (format == 3 && bits == 32)))
                return {};
            Stereo out;
            // The format check above ensures that width is 2, 3 or 4, so the divisor isn't zero.
            // An incomplete frame at the end is dropped by the integer division.
            const size_t frames = size / (width * channels);
            for (size_t f = 0; f < frames; ++f)
                for (uint32_t c = 0; c < 2; ++c)
                {
                    // A mono file feeds channel 0 to both outputs. In 24-bit stereo, frame 10 of
                    // channel 1 lies (10 * 2 + 1) * 3 = 63 bytes into the body.
                    const size_t p = body + (f * channels + (c < channels ? c : 0)) * width;
                    float value;
                    // In the 24-bit case, two overlapping u16 reads cover exactly three bytes; the
                    // middle one appears in both at the same bit position. Shifting left and then
                    // right by 8 extends the sign: bytes FF FF FF become 0x00FFFFFF, then
                    // 0xFFFFFF00, then -1.
                    if (format == 3)
                    {
                        const uint32_t b = u32(p);
                        std::memcpy(&value, &b, sizeof value);
                    }
                    else if (bits == 16)
                        value = static_cast<float>(static_cast<int16_t>(u16(p))) / 32768.0f;
                    else
                        value = static_cast<float>(static_cast<int32_t>((u16(p) | u16(p + 1) << 8) << 8) >> 8)
                                / 8388608.0f;
                    (c == 0 ? out.left : out.right).push_back(value);
                }
            return out;
        }
        // Chunks are padded to an even length and the size field leaves the pad byte out. A body
        // of 5 bytes therefore advances by 8 + 5 + 1 = 14.
        at = body + size + (size & 1);
    }
    return {};
}

// On failure it sets problem and returns empty channels; on success problem is left untouched,
// which is what the caller tests.
Stereo realDrums(std::string& problem)
{
    Stereo out{std::vector<float>(kMatrixFrames), std::vector<float>(kMatrixFrames)};
    uint32_t start = 0;
    for (const char* file : kRealDrumFiles)
    {
        const Stereo hit = readWav(std::string(kRealDrumsFolder) + file);
        if (hit.left.empty())
        {
            problem = std::string("cannot read ") + kRealDrumsFolder + file
                      + " as 16-bit, 24-bit or float WAV (Debian package hydrogen-drumkits)";
            return {};
        }
        // Hits are added onto silence, so a tail longer than the spacing overlaps the next hit
        // instead of being cut. Samples beyond the matrix length are dropped.
        for (size_t i = 0; i < hit.left.size() && start + i < kMatrixFrames; ++i)
        {
            out.left[start + i] += hit.left[i];
            out.right[start + i] += hit.right[i];
        }
        start += kHitSpacing;
    }
    return out;
}

// The demo loop is synthesised at the case's own rate, in each run. The recorded drums are used
// sample for sample at any rate, without resampling, so at 96 kHz they play twice as fast.
Stereo matrixInput(const MatrixCase& c, const Stereo& drums)
{
    Stereo in = drums;
    if (c.source == Source::DemoLoop)
    {
        const kestro_demo::StereoBuffer loop = kestro_demo::synthesizeDrumLoop(c.rate, 1);
        in.left.assign(loop.left.begin(), loop.left.begin() + std::min<size_t>(kMatrixFrames, loop.left.size()));
        in.right.assign(loop.right.begin(), loop.right.begin() + std::min<size_t>(kMatrixFrames, loop.right.size()));
    }
    // Done last, so it applies to both sources.
    if (!c.stereo)
        in.right = in.left;
    return in;
}

// The program's values at frame 0, then the moves, in frame order.
std::vector<Move> matrixChanges(const MatrixCase& c)
{
    // Setting each input parameter at frame 0 means a case doesn't depend on the module's
    // defaults.
    std::vector<Move> changes;
    for (uint32_t i = 0; i < DISTRHO::kInputParameterCount; ++i)
        changes.push_back({0, i, kProgramValues[c.program][i]});
    // The first move is at frame 9001, so appending the moves keeps the list sorted.
    if (c.moving)
        changes.insert(changes.end(), std::begin(kMoves), std::end(kMoves));
    return changes;
}

// FNV-1a over raw bytes, with separate running values for audio and meters. Each add continues
// from the last, so the result depends on the order of the data: a block's left samples go in
// before its right ones. Hashes are therefore comparable only between runs with the same block
// size.
struct Hashes {
    uint64_t audio = 0xcbf29ce484222325ull;
    uint64_t meters = 0xcbf29ce484222325ull;
    size_t meterCount = 0;
    static void add(uint64_t& hash, const void* data, size_t size)
    {
        for (size_t i = 0; i < size; ++i)
        {
            hash ^= static_cast<const uint8_t*>(data)[i];
            hash *= 0x100000001b3ull;
        }
    }
    void addAudio(const float* samples, size_t count) { add(audio, samples, count * sizeof(float)); }
    void addMeter(double value)
    {
        // Hashes all eight bytes of the double, whereas the first test narrows its meters to
        // float.
        add(meters, &value, sizeof value);
        ++meterCount;
    }
};

// On failure it returns false with the reason in problem, and out then covers only the blocks
// processed so far. The next index lives outside the block loop, so each change is sent once.
bool renderClap(const MatrixCase& c, const Stereo& in, Hashes& out, std::string& problem)
{
    ClapHost host;
    ClapInstance instance(host);
    if (!instance.created() || !instance.init() || !instance.activate(c.rate, 1, c.block) || !instance.startProcessing())
    {
        problem = "the CLAP module did not start";
        return false;
    }
    const std::vector<Move> changes = matrixChanges(c);
    size_t next = 0;
    ClapAudioBlock block(c.block);
    ClapEventList events(64), reported(64);
    const uint32_t frames = static_cast<uint32_t>(in.left.size());
    for (uint32_t start = 0; start < frames; start += c.block)
    {
        // The last block may be shorter, and setFrames passes that length on.
        const uint32_t n = std::min(c.block, frames - start);
        block.setFrames(n);
        std::memcpy(block.input(0), &in.left[start], n * sizeof(float));
        std::memcpy(block.input(1), &in.right[start], n * sizeof(float));
        events.clear();
        // Sends the changes that fall in this block, with their offset from its start. With blocks
        // of 64, frame 9001 falls in the block starting at 8960, at offset 41; with blocks of 4096
        // it is offset 809 from 8192.
        for (; next < changes.size() && changes[next].frame < start + n; ++next)
            events.paramValue(changes[next].parameter, changes[next].value, changes[next].frame - start);
        if (instance.process(events, block, reported) != CLAP_PROCESS_CONTINUE)
        {
            problem = "CLAP process failed at frame " + std::to_string(start);
            return false;
        }
        out.addAudio(block.output(0), n);
        out.addAudio(block.output(1), n);
        for (const clap_event_param_value_t& meter : reported.paramValues())
            out.addMeter(meter.value);
    }
    return true;
}

// Loaded on the first call and then shared by all cases, so a skipped test never loads it. Each
// case still makes its own instance.
Vst3Module& matrixVst3Module()
{
    static Vst3Module module(KESTRO_VST3_MODULE);
    return module;
}

// The module's VST3 parameter ids: buffer size, sample rate and program, then
// the plug-in's parameters in index order.
constexpr v3_param_id kFirstPluginId = 3;

// Maps a plain value linearly onto the row's range. In a row from -100 to 100, -60 becomes 40 /
// 200 = 0.2. The casts keep the arithmetic in double, and the row's minimum and maximum must
// differ.
double normalised(uint32_t parameter, float plain)
{
    const DISTRHO::ParameterSpec& row = kParameterSpecs[parameter];
    return (static_cast<double>(plain) - row.minimum) / (static_cast<double>(row.maximum) - row.minimum);
}

// Follows the same steps as renderClap, with the same input, changes and hashing order. Only the
// calls, the parameter ids and the value scale differ.
bool renderVst3(const MatrixCase& c, const Stereo& in, Hashes& out, std::string& problem)
{
    if (!matrixVst3Module().ready())
    {
        problem = matrixVst3Module().error();
        return false;
    }
    Vst3Instance instance(matrixVst3Module());
    if (!instance.ready() || instance.prepare(c.rate, static_cast<int32_t>(c.block)) != V3_OK)
    {
        problem = "the VST3 module did not start: " + instance.error();
        return false;
    }
    const std::vector<Move> changes = matrixChanges(c);
    size_t next = 0;
    const uint32_t frames = static_cast<uint32_t>(in.left.size());
    for (uint32_t start = 0; start < frames; start += c.block)
    {
        const uint32_t n = std::min(c.block, frames - start);
        std::memcpy(instance.inputChannel(0), &in.left[start], n * sizeof(float));
        std::memcpy(instance.inputChannel(1), &in.right[start], n * sizeof(float));
        instance.inputChanges().clear();
        // Parameter index 5, for example, is sent as id 3 + 5 = 8. The offset within the block is
        // worked out as for CLAP.
        for (; next < changes.size() && changes[next].frame < start + n; ++next)
            instance.inputChanges().add(kFirstPluginId + changes[next].parameter,
                                        static_cast<int32_t>(changes[next].frame - start),
                                        normalised(changes[next].parameter, changes[next].value));
        instance.outputChanges().clear();
        if (instance.processPrepared(static_cast<int32_t>(n)) != V3_OK)
        {
            problem = "VST3 process failed at frame " + std::to_string(start);
            return false;
        }
        out.addAudio(instance.outputChannel(0), n);
        out.addAudio(instance.outputChannel(1), n);
        // Meter values are hashed as the module reports them. The CLAP and VST3 hashes are never
        // compared with each other, only with the same format's hash in the reference.
        for (const Vst3ParamPoint& meter : instance.outputChanges().points())
            out.addMeter(meter.value);
    }
    return true;
}

std::string hex(uint64_t value)
{
    // Sixteen digits and the terminator. Zero padding keeps the width fixed, so 0x1f gives
    // fourteen zeros and then 1f.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

TEST(CrossPlatform, CaseMatrixMatchesTheLinuxModuleThroughClapAndVst3)
{
    const char* writePath = std::getenv("KESTRO_REFERENCE_WRITE");
    const char* readPath = std::getenv("KESTRO_REFERENCE_READ");
    if (writePath == nullptr && readPath == nullptr)
        GTEST_SKIP() << "run by the test suite with KESTRO_REFERENCE_WRITE (x86-64 Linux) or KESTRO_REFERENCE_READ";

    // The writer reads the real drums; the reference carries them to the reader.
    Stereo drums;
    std::vector<std::string> expected;
    if (writePath != nullptr)
    {
        std::string problem;
        drums = realDrums(problem);
        ASSERT_TRUE(problem.empty()) << problem;
    }
    else
    {
        std::ifstream in(std::string(readPath) + ".cases", std::ios::binary);
        uint32_t frames = 0;
        // The length must equal this build's kMatrixFrames, so a reference made with another
        // length is refused.
        ASSERT_TRUE(in.read(reinterpret_cast<char*>(&frames), sizeof frames) && frames == kMatrixFrames)
            << "cannot read the reference " << readPath << ".cases";
        drums.left.resize(frames);
        drums.right.resize(frames);
        in.read(reinterpret_cast<char*>(drums.left.data()), frames * sizeof(float));
        in.read(reinterpret_cast<char*>(drums.right.data()), frames * sizeof(float));
        // The text lines start right after the samples. If the samples were cut short the stream
        // has already failed, no lines are read, and the count check below reports it.
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                expected.push_back(line);
        ASSERT_EQ(expected.size(), std::size(kMatrix)) << "the reference has another number of cases";
    }

    std::vector<std::string> lines;
    for (const MatrixCase& c : kMatrix)
    {
        SCOPED_TRACE(c.what);
        const Stereo in = matrixInput(c, drums);
        Hashes clap, vst3;
        std::string problem;
        // A case that can't be rendered ends the test, so the writer never stores an incomplete
        // matrix, and lines has one entry per row by the time it is compared.
        ASSERT_TRUE(renderClap(c, in, clap, problem)) << problem;
        ASSERT_TRUE(renderVst3(c, in, vst3, problem)) << problem;
        EXPECT_GT(clap.meterCount, 0u) << "no meters reported through CLAP";
        EXPECT_GT(vst3.meterCount, 0u) << "no meters reported through VST3";
        std::ostringstream line;
        // Separate fields for each format's audio, meters and meter count let a mismatch show
        // which of them changed.
        line << c.what << ": clap " << hex(clap.audio) << " meters " << hex(clap.meters) << " (" << clap.meterCount
             << "), vst3 " << hex(vst3.audio) << " meters " << hex(vst3.meters) << " (" << vst3.meterCount << ")";
        lines.push_back(line.str());
    }

    if (writePath != nullptr)
    {
        std::ofstream out(std::string(writePath) + ".cases", std::ios::binary);
        const uint32_t frames = kMatrixFrames;
        // The frame count and both channels come before the text, in the order the reading branch
        // expects.
        out.write(reinterpret_cast<const char*>(&frames), sizeof frames);
        out.write(reinterpret_cast<const char*>(drums.left.data()), frames * sizeof(float));
        out.write(reinterpret_cast<const char*>(drums.right.data()), frames * sizeof(float));
        for (const std::string& line : lines)
            out << line << '\n';
        ASSERT_TRUE(static_cast<bool>(out)) << "cannot write " << writePath << ".cases";
        return;
    }
    size_t same = 0;
    for (size_t i = 0; i < lines.size(); ++i)
    {
        // An EXPECT, so each differing case is reported and not just the first.
        EXPECT_EQ(lines[i], expected[i]) << "differs from the x86-64 Linux modules";
        same += lines[i] == expected[i];
    }
    std::printf("%zu of %zu cases (each through CLAP and VST3) identical to the x86-64 Linux modules, bit for bit\n",
                same, lines.size());
}
