// kestro-render: rendering through the built CLAP module, batches and errors.

#include "Analysis.hpp"
#include "DrumLoop.hpp"
#include "ParameterTables.hpp"
#include "Render.hpp"

#include "../unit/PluginFactory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cairo.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kestro_render;

namespace {

// Gives each test a folder of its own, so the files one test leaves cannot change what another
// finds. There is no TearDown: the folder stays on disk until the same test runs again, which lets
// a failure be looked into. Tests write their inputs here, run the built program on them through
// run(), and read back what it wrote.
class RenderFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only the test's name goes into the path, not its suite's, so a test in another suite
        // that used the same scratch root and the same name would share the folder.
        folder = fs::path(KESTRO_TEST_SCRATCH) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Outputs left by an earlier run would make the program refuse to replace them, and would
        // make the checks that nothing was written fail. On the first run there is no folder,
        // which remove_all takes as nothing to do.
        fs::remove_all(folder);
        fs::create_directories(folder);
    }

    // Nothing is created or checked here. The result usually goes into a shell command line
    // unquoted, so a name with spaces or shell characters has to be quoted by the caller, and the
    // scratch folder's own path must have none.
    std::string path(const std::string& name) const { return (folder / name).string(); }

    // A drum loop file in the given format.
    std::string writeLoop(const std::string& name, int format, double rate = 48000.0, bool mono = false)
    {
        // One bar, which holds eight onsets; the report test counts on that number.
        const kestro_demo::StereoBuffer loop = kestro_demo::synthesizeDrumLoop(rate, 1);
        Audio audio;
        audio.sampleRate = rate;
        audio.channels = mono ? 1 : 2;
        audio.left = loop.left;
        // A mono Audio still has both channel vectors filled, the right one a copy of the left, as
        // readers of audio.right expect the same length.
        audio.right = mono ? loop.left : loop.right;
        writeAudio(path(name), audio, format, true);
        return path(name);
    }

    // Reads in binary so that audio files compare byte by byte. A file that cannot be opened gives
    // an empty string and no error, so two missing files would compare equal: callers that compare
    // files should also check the size or that the file exists.
    static std::string contents(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Runs the program with a shell command line; returns its exit code.
    int run(const std::string& arguments, std::string* errors = nullptr, std::string* printed = nullptr) const
    {
        // Both streams go to files because std::system offers no way to capture them. They are in
        // the test's folder, so tests running in parallel processes do not overwrite each other's.
        const std::string errorFile = (folder / "stderr.txt").string();
        const std::string outputFile = (folder / "stdout.txt").string();
        // The arguments are pasted in as they are and the shell splits them, so quotes inside them
        // work as on a terminal. The result lines that tests look for on stdout are printed in
        // spite of --quiet.
        const std::string command = std::string(KESTRO_RENDER) + " --quiet " + arguments + " >" + outputFile + " 2>" + errorFile;
        const int status = std::system(command.c_str());
        if (errors != nullptr)
            *errors = contents(errorFile);
        if (printed != nullptr)
            *printed = contents(outputFile);
        // Removed before returning, so a test that lists the folder or runs again meets only the
        // files of the program and its own.
        fs::remove(errorFile);
        fs::remove(outputFile);
        // std::system returns a wait status, not the exit code; WEXITSTATUS takes the code out of
        // it. Tests tell 1 (a file failed) from 2 (the command line was refused), so the raw
        // status would not do.
        return WEXITSTATUS(status);
    }

    fs::path folder;
};

// 1 kHz at 48 kHz: one period per 1 ms window, so levels over whole windows are exact.
Audio sine(double seconds, int channels, const std::function<double(size_t)>& amplitude)
{
    // The sample rate is left at its default, while the sine below is computed for 48000: the two
    // have to agree, or the tone would not be 1 kHz.
    Audio audio;
    audio.channels = channels;
    audio.left.resize(static_cast<size_t>(seconds * audio.sampleRate));
    // A period is 48 frames and its crest falls exactly on a sample (frame 12 is a quarter
    // period), so the sample peak equals the amplitude. That is what allows the tests tolerances
    // of 1e-3 dB and less on peaks.
    for (size_t i = 0; i < audio.left.size(); ++i)
        audio.left[i] = static_cast<float>(amplitude(i) * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0));
    audio.right = audio.left;
    return audio;
}

}  // namespace

// The figures can be worked out by hand here because each measuring window lies inside a stretch
// of constant amplitude: the first 20 ms of a hit are within the 30 ms attack, and 70 to 150 ms
// are within the body, which runs from 30 to 230 ms.
TEST(Figures, ToneBurstsWithAKnownEnvelope)
{
    // four bursts: 30 ms at attack amplitude, 200 ms at body amplitude, silence up to the next
    const size_t first = 9600, spacing = 24000, attack = 1440, body = 9600;
    // The two gains scale the attack and body amplitudes apart from each other, standing in for a
    // processor whose effect is known exactly. With both at 1 this is the input: 0.8 in the
    // attack, 0.2 in the body.
    auto burst = [&](double attackGain, double bodyGain) {
        return sine(2.2, 2, [=](size_t i) {
            // The test against `first` has to come first: the frames are unsigned, so i - first
            // would wrap around to a huge number before the first burst. The second test ends the
            // signal after burst 3; at 2.2 s (105600 frames) the last burst's period ends exactly
            // with the signal.
            if (i < first || (i - first) / spacing >= 4)
                return 0.0;
            // Position within the burst's own period of 24000 frames (500 ms). Frame 34000, for
            // example, is burst 1 at 400, so in its attack; frame 36000 is at 2400, in its body.
            const size_t at = (i - first) % spacing;
            return at < attack ? 0.8 * attackGain : at < attack + body ? 0.2 * bodyGain : 0.0;
        });
    };
    const Audio input = burst(1.0, 1.0);
    // The doubled attacks peak at 1.6, above full scale. The samples are floats, so nothing clips
    // and the peak can be read as it is.
    const Audio output = burst(2.0, 0.5);  // attacks +6.02 dB, bodies -6.02 dB

    const Comparison c = compare(input, output);
    // ASSERT, since the loop below reads four entries.
    ASSERT_EQ(c.onsets.size(), 4u);
    // 48 frames are 1 ms: the onsets may be off by that much, yet the levels still have to come
    // out right.
    for (size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(static_cast<double>(c.onsets[i]), static_cast<double>(first + i * spacing), 48.0) << "burst " << i;
    EXPECT_NEAR(*c.before.peakDb, 20.0 * std::log10(0.8), 1e-4);
    EXPECT_NEAR(*c.after.peakDb, 20.0 * std::log10(1.6), 1e-4);
    // Attack over body is 0.8 / 0.2 = 4 before (12.04 dB) and 1.6 / 0.1 = 16 after (24.08 dB). The
    // difference of 12.04 dB is the attacks' +6.02 less the bodies' -6.02, so these figures and
    // the two changes below have to be consistent with one another.
    EXPECT_NEAR(*c.before.attackToBodyDb, 20.0 * std::log10(4.0), 1e-3);
    EXPECT_NEAR(*c.after.attackToBodyDb, 20.0 * std::log10(16.0), 1e-3);
    EXPECT_NEAR(*c.attackChangeDb, 20.0 * std::log10(2.0), 1e-3);
    EXPECT_NEAR(*c.bodyChangeDb, 20.0 * std::log10(0.5), 1e-3);
    EXPECT_NEAR(*c.before.peakToLoudnessDb, *c.before.peakDb - *c.before.loudnessLufs, 1e-9);
    // The text says why figures are absent, so it has to be empty when they are all there.
    EXPECT_TRUE(c.withoutFigures.empty()) << c.withoutFigures;

    // a burst too close to the end is found but has no body to measure
    Audio cut = input;
    // The signal now ends with the attack of the fourth burst: 9600 + 3 * 24000 + 1440 = 83040
    // frames. From its onset at 81600 only 30 ms are left, enough for the 20 ms attack window, but
    // the body would begin at 70 ms.
    cut.left.resize(first + 3 * spacing + attack);
    cut.right.resize(cut.left.size());
    const std::vector<size_t> onsets = findOnsets(cut);
    ASSERT_EQ(onsets.size(), 4u);
    const std::vector<HitWindows> windows = hitWindows(onsets, cut.frames(), cut.sampleRate);
    // An empty body is expressed as an end equal to its beginning. The third burst, further from
    // the cut, must keep its body: only the last hit loses anything.
    EXPECT_EQ(windows[3].bodyEnd, windows[3].bodyBegin);
    EXPECT_GT(windows[2].bodyEnd, windows[2].bodyBegin);
}

// Checks measure() by itself, on tones whose loudness is known from theory, without any rendering.
TEST(Figures, LoudnessOfSteadyTonesFollowsBs1770)
{
    // 1 kHz at A peak: K-weighting adds 0.69 dB, which the -0.691 offset of BS.1770
    // takes away, so stereo reads 20 log10 A LUFS and mono 3.01 dB less
    struct Case { int channels; double amplitudeDb, loudness; };
    for (const Case& c : {Case{2, -23.0, -23.0}, Case{2, -6.0, -6.0}, Case{1, -23.0, -26.01}})
    {
        const double a = std::pow(10.0, c.amplitudeDb / 20.0);
        // The empty list of onsets means that only peak and loudness can be measured, which the
        // last check of the loop relies on.
        const Figures f = measure(sine(20.0, c.channels, [=](size_t) { return a; }), {});
        EXPECT_NEAR(*f.loudnessLufs, c.loudness, 0.1) << c.channels << " " << c.amplitudeDb;
        EXPECT_NEAR(*f.peakDb, c.amplitudeDb, 1e-3);
        // The amplitude is a peak level, so this is 0 dB in stereo and 3.01 dB in mono: -23 -
        // (-26.01).
        EXPECT_NEAR(*f.peakToLoudnessDb, c.amplitudeDb - c.loudness, 0.1);
        EXPECT_FALSE(f.attackToBodyDb.has_value()) << "no onsets to measure";
    }
    // silence has neither peak nor loudness, a file shorter than 0.4 s no loudness
    const Figures silent = measure(sine(1.0, 2, [](size_t) { return 0.0; }), {});
    // The optionals are joined with ||, so one value too many among the three is enough to fail.
    EXPECT_FALSE(silent.peakDb || silent.loudnessLufs || silent.peakToLoudnessDb);
    // 0.3 s of an audible tone: the peak is there, so it is the length and not the level that
    // leaves out the loudness. The figure that is derived from it has to go as well.
    const Figures shortTone = measure(sine(0.3, 2, [](size_t) { return 0.5; }), {});
    EXPECT_TRUE(shortTone.peakDb.has_value());
    EXPECT_FALSE(shortTone.loudnessLufs || shortTone.peakToLoudnessDb);
}

// Runs the same settings along two ways, through the built CLAP module with render() and through
// the plugin class directly, and compares the samples without a tolerance. Anything the host side
// did differently, such as the order of settings or the cutting into blocks, would show as a
// difference.
TEST_F(RenderFolder, ModuleOutputEqualsTheProcessorBitForBit)
{
    const std::string input = writeLoop("loop.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const Audio source = readAudio(input);

    PluginSettings settings;
    // Here a program is an index counted from 0, so this is the one the command line calls 2.
    // loadProgram(1) below takes the same index.
    settings.program = 1;
    settings.values = {{"attack", 55.0}, {"drive", 30.0}};
    // A small and a large block, each with a plugin of its own, so no envelope or smoothing state
    // is carried from one size to the next.
    for (uint32_t block : {64u, 512u})
    {
        RenderReport report;
        const Audio rendered = render(KESTRO_CLAP_MODULE, settings, source, block, report);

        auto plugin = kestro_test::makePlugin(source.sampleRate);
        // The program goes in first and the two values on top of it. Render() has to end up with
        // the same settings, the values given taking precedence over the program's.
        plugin->loadProgram(1);
        plugin->setParameterValue(DISTRHO::kParamAttack, 55.0f);
        plugin->setParameterValue(DISTRHO::kParamDrive, 30.0f);
        plugin->activate();
        std::vector<float> left(source.frames()), right(source.frames());
        for (size_t pos = 0; pos < source.frames(); pos += block)
        {
            // The last block holds only what is left of the file, which is fewer frames than
            // `block` unless the length is a multiple of it.
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(block, source.frames() - pos));
            const float* ins[2] = {source.left.data() + pos, source.right.data() + pos};
            float* outs[2] = {left.data() + pos, right.data() + pos};
            plugin->run(ins, outs, n);
        }
        EXPECT_EQ(rendered.left, left) << "block " << block;
        EXPECT_EQ(rendered.right, right) << "block " << block;
        // The number of blocks rounded up: 1000 frames in blocks of 512 would give (1000 + 511) /
        // 512 = 2, the partial block counted as one.
        EXPECT_EQ(report.blocks.size(), (source.frames() + block - 1) / block);
        // Guards against an empty success: had the plugin shaped nothing, both ways could be equal
        // just by passing the input through.
        EXPECT_GT(report.shapeChangeDb, 0.0f);
    }
}

TEST_F(RenderFolder, KeepsFormatAndDepthOrWritesFloat)
{
    // `expected` is libsndfile's format word, container and sample type together, so one
    // comparison catches a change of either.
    struct Case { const char* name; int format; bool asFloat; const char* output; int expected; };
    const Case cases[] = {
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, false, "a-out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"b.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, false, "b-out.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
        {"c.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, false, "c-out.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"d.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, true, "d-out.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
    };
    for (const Case& c : cases)
    {
        writeLoop(c.name, c.format);
        // The output names have the same extension as the inputs, so only --float can change the
        // sample type.
        ASSERT_EQ(run(std::string(c.asFloat ? "--float " : "") + path(c.name) + " " + path(c.output)), 0) << c.name;
        EXPECT_EQ(readAudio(path(c.output)).format, c.expected) << c.name;
    }

    // FLAC cannot hold float samples: refused, nothing written
    writeLoop("e.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    std::string errors;
    // Without --float this 24-bit file would be a valid input, as FLAC is among the cases above;
    // the refusal therefore comes from the option. The message has to name the reason, and a
    // failed run must not leave an empty or partial output.
    EXPECT_NE(run("--float " + path("e.flac") + " " + path("e-out.flac"), &errors), 0);
    EXPECT_NE(errors.find("float"), std::string::npos) << errors;
    EXPECT_FALSE(fs::exists(path("e-out.flac")));
}

TEST_F(RenderFolder, MonoInMonoOutAtAnyRate)
{
    // Neither the rate nor the channel count is the usual one of these tests, so a program that
    // assumed 48 kHz or stereo would be caught.
    writeLoop("mono.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100.0, true);
    // The program's name contains spaces, so it needs quotes to reach the program as one argument.
    ASSERT_EQ(run("--program \"04 - Percusion corta\" " + path("mono.wav") + " " + path("mono-out.wav")), 0);
    const Audio out = readAudio(path("mono-out.wav"));
    EXPECT_EQ(out.channels, 1);
    EXPECT_EQ(out.sampleRate, 44100.0);
    EXPECT_EQ(out.frames(), readAudio(path("mono.wav")).frames());
}

TEST_F(RenderFolder, BatchMirrorsTheFolderAndPlotsEachFile)
{
    // A subfolder, to see that the tree below the input folder is rebuilt under both the output
    // and the plot folder. Neither of those exists yet: the run has to create them.
    fs::create_directories(folder / "in" / "snares");
    writeLoop("in/kick.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    writeLoop("in/snares/snare.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    std::ofstream(path("in/notes.txt")) << "not audio";

    // The text file is skipped and does not count as a failure, so the status is still 0.
    ASSERT_EQ(run("--mix 80 --plot " + path("plots") + " " + path("in") + " " + path("out")), 0);
    EXPECT_TRUE(fs::exists(path("out/kick.wav")));
    EXPECT_TRUE(fs::exists(path("out/snares/snare.aiff")));
    EXPECT_FALSE(fs::exists(path("out/notes.txt")));
    EXPECT_TRUE(fs::exists(path("plots/kick.png")));
    EXPECT_TRUE(fs::exists(path("plots/snares/snare.png")));

    // a second run refuses to replace, file by file, and says so
    std::string errors;
    // Status 1, as for files that fail, and not 2: the command line itself is in order, and the
    // obstacle is found at each output file.
    EXPECT_EQ(run(path("in") + " " + path("out"), &errors), 1);
    EXPECT_NE(errors.find("--overwrite"), std::string::npos) << errors;
    EXPECT_EQ(run("--overwrite " + path("in") + " " + path("out")), 0);
}

// Two jobs may finish files in a different order than they were started. The test runs the same
// folder with one job and with two, and demands the same bytes, the same errors and the same order
// of results.
TEST_F(RenderFolder, ParallelBatchGivesTheSameBytesAndReportsInInputOrder)
{
    fs::create_directories(folder / "in" / "sub");
    // Listed in the order in which the program takes its inputs, which the check of the printed
    // order further down depends on.
    const char* good[] = {"a.wav", "b.aiff", "c.wav", "sub/d.flac", "sub/e.wav"};
    writeLoop("in/a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeLoop("in/b.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24);
    writeLoop("in/c.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100.0, true);
    writeLoop("in/sub/d.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 96000.0);
    writeLoop("in/sub/e.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    // One broken file in the folder and one in the subfolder, so that two errors have an order to
    // be compared, and so that good files after a broken one are seen to be rendered.
    std::ofstream(path("in/bad.wav")) << "not a wave file";
    std::ofstream(path("in/sub/bad2.wav")) << "not one either";

    std::string errors[2], printed[2];
    for (int jobs : {1, 2})
    {
        const std::string out = path("out" + std::to_string(jobs));
        // Jobs 1 and 2 are stored at index 0 and 1.
        EXPECT_EQ(run("--program 3 --jobs " + std::to_string(jobs) + " " + path("in") + " " + out,
                      &errors[jobs - 1], &printed[jobs - 1]), 1) << "some files failed: the status says so";
    }
    for (const char* name : good)
    {
        const std::string one = contents(path("out1/") + name), two = contents(path("out2/") + name);
        // contents() returns an empty string for a missing file, so without this check two absent
        // outputs would pass as equal.
        EXPECT_GT(one.size(), 1000u) << name;
        // EXPECT_TRUE on the comparison instead of EXPECT_EQ, which would print both audio files
        // in full on a failure.
        EXPECT_TRUE(one == two) << name;
    }
    EXPECT_FALSE(fs::exists(path("out2/bad.wav")));
    EXPECT_FALSE(fs::exists(path("out2/sub/bad2.wav")));

    // the same errors in the same (input) order, and the results in input order
    EXPECT_EQ(errors[0], errors[1]);
    // The search for \"bad.wav\" cannot hit \"bad2.wav\", so the two positions belong to two
    // different messages.
    EXPECT_LT(errors[1].find("bad.wav"), errors[1].find("bad2.wav")) << errors[1];
    // Holds the last position plus one, so that a first result at position 0 still passes: 0 + 1
    // is greater than 0.
    size_t last = 0;
    for (const char* name : good)
    {
        // The arrow is part of the search, so the line found is the one that reports the file as
        // rendered and not some other mention of its path.
        const size_t at = printed[1].find(path("in/") + name + " -> ");
        ASSERT_NE(at, std::string::npos) << name << "\n" << printed[1];
        EXPECT_GT(at + 1, last) << name;
        last = at + 1;
    }
    EXPECT_NE(printed[1].find("5 of 7 files rendered"), std::string::npos) << printed[1];

    // two inputs with the same name: the second is refused, the first is rendered
    std::string duplicate;
    // The fourth input is the first one spelled through in/../in. What clashes is the output:
    // files named singly go straight into the target folder, so both would become dup/a.wav. With
    // two jobs running, the first in input order must still be the one that wins.
    EXPECT_EQ(run("--program 3 --jobs 2 " + path("in/a.wav") + " " + path("in/sub/e.wav") + " " + path("in/c.wav") + " "
                  + path("in/../in/a.wav") + " " + path("dup"), &duplicate), 1);
    EXPECT_NE(duplicate.find("an earlier input"), std::string::npos) << duplicate;
    // The same input and program as in the first batch, so the bytes must be the same; a second
    // writer on this file would show here.
    EXPECT_TRUE(contents(path("dup/a.wav")) == contents(path("out1/a.wav")));
}

TEST_F(RenderFolder, ReportHoldsEveryFileInOrderAndASummary)
{
    const std::string loop = writeLoop("loop.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    std::ofstream(path("bad.wav")) << "not a wave file";
    std::string printed;
    // One good and one broken file, so the report has to be written although the run ends with
    // status 1. The folders for the report and the output do not exist beforehand.
    EXPECT_EQ(run("--program 3 --report " + path("r/report.json") + " " + loop + " " + path("bad.wav") + " "
                  + path("out"), nullptr, &printed), 1);
    const nlohmann::json report = nlohmann::json::parse(contents(path("r/report.json")));

    // the figures are those of the files as written, to 0.001 dB
    const Comparison c = compare(readAudio(loop), readAudio(path("out/loop.wav")));
    ASSERT_EQ(report["files"].size(), 2u);
    const nlohmann::json& good = report["files"][0];
    const nlohmann::json& bad = report["files"][1];
    EXPECT_EQ(good["input"], loop);
    EXPECT_EQ(good["ok"], true);
    // 0.0005 is half of the last digit kept: the largest error that rounding to 0.001 dB can make.
    EXPECT_NEAR(good["after"]["loudness_lufs"].get<double>(), *c.after.loudnessLufs, 0.0005);
    EXPECT_NEAR(good["before"]["attack_to_body_db"].get<double>(), *c.before.attackToBodyDb, 0.0005);
    EXPECT_NEAR(good["attack_change_db"].get<double>(), *c.attackChangeDb, 0.0005);
    EXPECT_NEAR(good["body_change_db"].get<double>(), *c.bodyChangeDb, 0.0005);
    // Asserted before the loop, which indexes the JSON array by the positions in c.onsets.
    ASSERT_EQ(good["onset_count"].get<size_t>(), c.onsets.size());
    ASSERT_EQ(good["onsets"].size(), c.onsets.size());
    // The report gives onsets in seconds, the analysis in frames, hence the division by the loop's
    // rate.
    for (size_t i = 0; i < c.onsets.size(); ++i)
        EXPECT_NEAR(good["onsets"][i].get<double>(), c.onsets[i] / 48000.0, 1e-6) << "onset " << i;
    EXPECT_EQ(c.onsets.size(), 8u) << "one bar of the loop: eight eighths";
    // The key is there only when figures are absent; the test of files with nothing to find
    // expects it to be filled.
    EXPECT_FALSE(good.contains("without_figures"));
    EXPECT_NE(printed.find("attack-to-body"), std::string::npos) << printed;
    EXPECT_NE(printed.find("8 onsets: attacks +"), std::string::npos) << printed;

    EXPECT_EQ(bad["ok"], false);
    EXPECT_NE(bad["error"].get<std::string>().find("bad.wav"), std::string::npos) << bad;
    EXPECT_EQ(report["summary"]["files"], 2);
    EXPECT_EQ(report["summary"]["rendered"], 1);
    EXPECT_EQ(report["summary"]["failed"], 1);
    // The failed file has no figures and must not enter the mean. With one file left, the mean is
    // exactly that file's value.
    EXPECT_EQ(report["summary"]["mean_attack_change_db"], good["attack_change_db"]);
    // Nothing may remain under the temporary name once the report is in place.
    EXPECT_FALSE(fs::exists(path("r/.report.json.partial")));
}

// Covers the inputs for which a level or a mean does not exist. The program has to succeed all the
// same, explain the absence in words, and write null in the report.
TEST_F(RenderFolder, FilesWithNothingToFindSaySoAndReportNull)
{
    // silence; a hit in a file shorter than its windows; tones that hold steady
    struct Case {
        const char* name;
        double seconds;
        double (*sample)(double t);
        const char* message;
        // `silent` decides whether the peak is null, `loudness` whether there is a loudness
        // figure. They are separate because the 30 ms file is neither silent nor long enough for a
        // loudness.
        bool silent, loudness;
    };
    // The two tones differ in what they test: 50 Hz has a crest only every 10 ms, so its level
    // over very short windows goes up and down, which a detector could mistake for hits.
    const Case cases[] = {
        {"silence.wav", 2.0, [](double) { return 0.0; }, "0 onsets, no attack and body figures: the input is silent",
         true, false},
        {"short.wav", 0.03, [](double t) { return 0.8 * std::exp(-t * 100.0) * std::sin(2 * M_PI * 200 * t); },
         "no attack and body figures: the input lasts 30 ms, too short for an attack and a body", false, false},
        {"tone.wav", 3.0, [](double t) { return 0.5 * std::sin(2 * M_PI * 220 * t); },
         "0 onsets, no attack and body figures: nothing in the input starts like a hit", false, true},
        {"low-tone.wav", 3.0, [](double t) { return 0.5 * std::sin(2 * M_PI * 50 * t); },
         "0 onsets, no attack and body figures: nothing in the input starts like a hit", false, true},
    };
    for (const Case& c : cases)
    {
        Audio audio;
        audio.left.resize(static_cast<size_t>(c.seconds * audio.sampleRate));
        for (size_t i = 0; i < audio.left.size(); ++i)
            audio.left[i] = static_cast<float>(c.sample(static_cast<double>(i) / audio.sampleRate));
        audio.right = audio.left;
        writeAudio(path(c.name), audio, SF_FORMAT_WAV | SF_FORMAT_FLOAT, true);

        std::string printed;
        const std::string report = path(std::string(c.name) + ".json");
        // Status 0: a file without figures was still rendered and is not an error.
        ASSERT_EQ(run("--program 2 --report " + report + " " + path(c.name) + " " + path(std::string("out-") + c.name),
                      nullptr, &printed), 0) << c.name;
        EXPECT_NE(printed.find(c.message), std::string::npos) << c.name << "\n" << printed;
        // These are what printing would give if a logarithm of zero or a mean over no hits slipped
        // through.
        for (const char* word : {"nan", "-inf"})
            EXPECT_EQ(printed.find(word), std::string::npos) << c.name << ": " << word << "\n" << printed;
        if (c.silent)
            EXPECT_NE(printed.find("before silent"), std::string::npos) << printed;

        // parsed back: plain JSON, with null where a figure does not exist
        const std::string text = contents(report);
        // JSON has no notation for such values, so a report containing these words could not be
        // read by other programs.
        for (const char* word : {"NaN", "Infinity"})
            EXPECT_EQ(text.find(word), std::string::npos) << c.name << ": " << word << "\n" << text;
        const nlohmann::json file = nlohmann::json::parse(text)["files"][0];
        EXPECT_TRUE(file["attack_change_db"].is_null()) << c.name;
        EXPECT_TRUE(file["body_change_db"].is_null()) << c.name;
        EXPECT_TRUE(file["before"]["attack_to_body_db"].is_null()) << c.name;
        // Both sides are booleans, so this checks each direction: null for silence, and a number
        // for every other case.
        EXPECT_EQ(file["before"]["peak_dbfs"].is_null(), c.silent) << c.name;
        EXPECT_EQ(file["before"]["loudness_lufs"].is_number(), c.loudness) << c.name;
        EXPECT_EQ(file["before"]["peak_to_loudness_db"].is_number(), c.loudness) << c.name;
        EXPECT_NE(file["without_figures"].get<std::string>(), "") << c.name;
        // With no onsets the list has to be an empty array and the count 0, not a key left out.
        EXPECT_EQ(file["onsets"].size(), file["onset_count"].get<size_t>()) << c.name;
        const nlohmann::json summary = nlohmann::json::parse(text)["summary"];
        // The only file has no attack change, so there is nothing to average: null again, and not
        // 0, which would read as \"unchanged\".
        EXPECT_TRUE(summary["mean_attack_change_db"].is_null()) << c.name;
    }
}

TEST_F(RenderFolder, ReportKeepsAnyFileNameAsValidJson)
{
    // quotes, a backslash, a newline, accents and a byte that is not UTF-8
    const std::string name = std::string("a \"quoted\" back\\slash\nnew line caf\xc3\xa9 \xff.wav");
    // What the report should contain: the lone byte 0xff, invalid in UTF-8, becomes ef bf bd, the
    // replacement character. The valid two-byte accent stays as it is.
    const std::string expected = std::string("a \"quoted\" back\\slash\nnew line caf\xc3\xa9 \xef\xbf\xbd.wav");
    const std::string loop = writeLoop("loop.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    fs::rename(loop, path(name));
    fs::create_directories(path("out"));

    // single quotes keep everything but the single quote itself for the shell
    const auto quoted = [](const std::string& text) {
        // A single quote in the text closes the quoted part, adds an escaped quote and opens it
        // again: it's becomes 'it'\\''s'.
        std::string q = "'";
        for (char ch : text)
            q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        return q + "'";
    };
    ASSERT_EQ(run("--report " + quoted(path("r.json")) + " " + quoted(path(name)) + " " + quoted(path("out"))), 0);
    // The file on disk keeps the name's original bytes, 0xff included. Only the text in the report
    // is altered.
    ASSERT_TRUE(fs::exists(path("out/") + name));
    const std::string text = contents(path("r.json"));
    const nlohmann::json report = nlohmann::json::parse(text);  // throws if the text is not valid JSON and UTF-8
    EXPECT_EQ(report["files"][0]["input"].get<std::string>(), path(expected));
    EXPECT_EQ(report["files"][0]["output"].get<std::string>(), (fs::path(path("out")) / expected).string());
    EXPECT_EQ(text.find('\xff'), std::string::npos);
}

TEST_F(RenderFolder, DemoFiguresAgreeWithTheReadmeCaption)
{
    // `make demo` prints the figures of "02 - Kick definido" and fails if they
    // do not show what README.md says the plot shows
    std::ifstream readme(std::string(KESTRO_SOURCE_DIR) + "/README.md");
    const std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
    // The sentence is pinned here word for word: whoever rewrites the caption has to see whether
    // the figures still support it, and change this line too.
    ASSERT_NE(text.find("a few dB up on each attack, the body held back"), std::string::npos);

    // Two steps up from the program's path, one for its name and one for the folder it is in. The
    // build tree therefore has to keep the program exactly one folder deep.
    const fs::path build = fs::path(KESTRO_RENDER).parent_path().parent_path();
    const std::string printed = path("demo.txt");
    // KESTRO_SOURCE_DIR has to be a string literal, as it is joined to its neighbours at compile
    // time. This does not go through run(), since a script is started here and not the program.
    const std::string command = "sh '" KESTRO_SOURCE_DIR "/tools/demo/run-demo.sh' '" + build.string() + "' '"
                                + path("demo") + "' >'" + printed + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << contents(printed);
    const std::string output = contents(printed);
    // The plus sign is part of the search, so attacks that came out lower would not match.
    const size_t line = output.find("02 - Kick definido on the demo loop: attacks +");
    ASSERT_NE(line, std::string::npos) << output;
    const nlohmann::json report = nlohmann::json::parse(contents(path("demo/02-kick-definido.json")));
    EXPECT_GT(report["files"][0]["attack_change_db"].get<double>(), 0.0);
    EXPECT_LT(report["files"][0]["body_change_db"].get<double>(), 0.0);
}

TEST_F(RenderFolder, MatchLoudnessGivesTheInputsLoudness)
{
    const std::string loop = writeLoop("loop.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    // Measured from the file as stored, the same samples the program will read.
    const double target = integratedLoudness(readAudio(loop));
    struct Case { const char* settings; int status; const char* message; };
    const Case cases[] = {
        {"--program 2", 0, "output gain of"},
        {"--program 4 --output -20", 0, "output gain of"},   // the gain given is replaced
        {"--program 6 --drive 80", 0, "output gain of"},
        {"--input -18", 1, "needs an output gain of 18."},      // beyond +6 dB: refused, nothing written
    };
    int index = 0;
    for (const Case& c : cases)
    {
        const std::string out = path("m" + std::to_string(index++) + ".wav");
        std::string errors, printed;
        // The gain is announced in the normal output and the refusal among the errors, so the two
        // are searched together and one table serves both outcomes.
        EXPECT_EQ(run(std::string(c.settings) + " --match-loudness " + loop + " " + out, &errors, &printed), c.status)
            << c.settings << "\n" << errors;
        EXPECT_NE((printed + errors).find(c.message), std::string::npos) << c.settings << "\n" << printed << errors;
        // Measured on the written file, so it covers the whole way: the gain chosen, the rendering
        // with it and the rounding to 24 bits.
        if (c.status == 0)
            EXPECT_NEAR(integratedLoudness(readAudio(out)), target, 0.1) << c.settings;
        else
            EXPECT_FALSE(fs::exists(out)) << c.settings;
    }

    // silence has no loudness to match
    Audio silence;
    // 48000 frames are long enough for a loudness measurement, so the refusal comes from the
    // silence and not from the length.
    silence.left.assign(48000, 0.0f);
    silence.right = silence.left;
    writeAudio(path("silence.wav"), silence, SF_FORMAT_WAV | SF_FORMAT_PCM_16, true);
    std::string errors;
    EXPECT_EQ(run("--match-loudness " + path("silence.wav") + " " + path("s.wav"), &errors), 1);
    EXPECT_NE(errors.find("too quiet"), std::string::npos) << errors;
}

TEST_F(RenderFolder, PlotHasTheRequestedSizeAndEveryPanelShowsItsData)
{
    // One input for all sizes, so only the size differs between the pictures.
    writeLoop("loop.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // pixels counted by hue: the grid and text are grey, the data is not
    const auto output = [](int r, int g, int b) { return g > r + 40 && g > b + 40; };
    const auto input = [](int r, int, int b) { return r > 150 && r > b + 80; };
    // Grey has three equal parts and passes none of the three tests: (128, 128, 128) would need
    // 128 > 188 here. Thresholds this wide also leave out the faint edges that smoothing draws
    // around lines.
    const auto gain = [](int r, int, int b) { return b > 120 && b > r + 60; };
    struct Case { const char* size; int width, height; };
    // The first entry gives no size and so pins the default, 1200 by 600. The others end in a
    // space because the next option follows directly.
    const Case cases[] = {{"", 1200, 600}, {"--plot-size 2400x1200 ", 2400, 1200}, {"--plot-size 800x360 ", 800, 360}};
    for (const Case& c : cases)
    {
        const std::string png = path(std::to_string(c.width) + ".png");
        ASSERT_EQ(run(std::string(c.size) + "--program 2 --plot " + png + " " + path("loop.wav") + " "
                      + path(std::to_string(c.width) + ".wav")), 0) << c.size;
        cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
        // Cairo returns an error surface rather than a null pointer when it cannot read the file,
        // so the status has to be checked before the pixels are used.
        ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS) << png;
        EXPECT_EQ(cairo_image_surface_get_width(image), c.width);
        EXPECT_EQ(cairo_image_surface_get_height(image), c.height);

        const PlotLayout layout = plotLayout(c.width, c.height);
        const unsigned char* data = cairo_image_surface_get_data(image);
        // Bytes from one row to the next, which may be more than width * 4; the rows have to be
        // addressed with it.
        const int stride = cairo_image_surface_get_stride(image);
        // Counts the pixels of a panel that match a hue. The area is not clipped to the image, so
        // the panel must lie within it; the two asserts on the layout below are made before the
        // first count.
        const auto count = [&](const PlotRect& area, const std::function<bool(int, int, int)>& wanted) {
            int n = 0;
            for (int y = static_cast<int>(area.y); y < static_cast<int>(area.y + area.h); ++y)
                for (int x = static_cast<int>(area.x); x < static_cast<int>(area.x + area.w); ++x)
                {
                    uint32_t pixel;
                    // Cairo stores a pixel as one 32-bit word in the machine's own byte order, so
                    // it is read as a word and taken apart with shifts. Picking single bytes would
                    // depend on that order.
                    std::memcpy(&pixel, data + y * stride + x * 4, 4);
                    n += wanted((pixel >> 16) & 0xff, (pixel >> 8) & 0xff, pixel & 0xff);
                }
            return n;
        };
        ASSERT_LE(layout.gain.y + layout.gain.h, c.height);
        ASSERT_LE(layout.level.x + layout.level.w, c.width);
        EXPECT_GT(layout.gain.y, layout.level.y + layout.level.h) << "panels overlap";
        // The thresholds follow the shape of the data: an eighth of the panel's area for the
        // output in the level panel, and for the input and the gain a pixel count of half the
        // panel's width. At 1200 pixels or at 2400 they scale with the picture.
        EXPECT_GT(count(layout.level, output), layout.level.w * layout.level.h / 8) << c.width;
        EXPECT_GT(count(layout.level, input), layout.level.w / 2) << c.width;
        EXPECT_GT(count(layout.gain, gain), layout.gain.w / 2) << c.width;
        // Counts cannot be negative, so a sum of 0 means that both are 0.
        EXPECT_EQ(count(layout.gain, output) + count(layout.level, gain), 0) << "data outside its panel " << c.width;
        // Frees the pixels that `data` points to, so it has to come after the last count.
        cairo_surface_destroy(image);
    }

    // at twice the size everything is twice as large, text included
    const PlotLayout one = plotLayout(1200, 600), two = plotLayout(2400, 1200);
    EXPECT_EQ(two.scale, 2 * one.scale);
    // The scale doubles exactly, but positions may be rounded to whole pixels, hence the 2 pixels
    // allowed.
    EXPECT_NEAR(two.level.h, 2 * one.level.h, 2.0);
    EXPECT_NEAR(two.gain.y, 2 * one.gain.y, 2.0);
}

TEST_F(RenderFolder, ProgramIsChosenByTheNumberItsNameShowsOrByItsName)
{
    // Float input gives float output, so the file can be compared with an in-process rendering
    // exactly, without rounding to a bit depth in between.
    const std::string loop = writeLoop("loop.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const Audio source = readAudio(loop);
    // the program whose name starts with `prefix`, as an index into the table
    const auto named = [](const std::string& prefix) {
        // rfind with position 0 looks only at the start of the name, so this is a test for a
        // prefix.
        for (uint32_t i = 0; i < DISTRHO::kProgramCount; ++i)
            if (std::string(DISTRHO::kProgramNames[i]).rfind(prefix, 0) == 0)
                return static_cast<int>(i);
        // The same -1 marks a refusal in the table. If a program were renamed, its case would
        // expect status 2, get 0, and fail, so the slip would not go unnoticed.
        return -1;
    };
    // every program in a refusal and in --list: its number, then its name
    std::string printed;
    ASSERT_EQ(run("--list", nullptr, &printed), 0);
    std::vector<std::string> listed;
    for (uint32_t i = 0; i < DISTRHO::kProgramCount; ++i)
    {
        // The line breaks on both sides make the search match a whole line. The number is i + 1,
        // as users count from 1.
        listed.push_back("\n  " + std::to_string(i + 1) + "  " + DISTRHO::kProgramNames[i] + "\n");
        EXPECT_NE(printed.find(listed.back()), std::string::npos) << printed;
    }

    // `argument` carries the quotes the shell needs, `shown` is the text as the program receives
    // it and repeats it in its message.
    struct Case { std::string argument, shown; int program; };  // program -1: refused
    // The refused ones are the near misses: one below and one above the range, a negative number,
    // part of a real name, and a well-formed name that does not exist. A name has to match in
    // full.
    const Case cases[] = {
        {"1", "1", named("01 - ")},
        {"6", "6", named("06 - ")},
        {"02", "02", named("02 - ")},
        {"\"03 - Snare con cuerpo\"", "03 - Snare con cuerpo", named("03 - Snare con cuerpo")},
        {"0", "0", -1},
        {"7", "7", -1},
        {"x", "x", -1},
        {"-1", "-1", -1},
        {"\"03 - Snare\"", "03 - Snare", -1},
        {"\"07 - Nada\"", "07 - Nada", -1},
    };
    std::vector<std::vector<float>> chosen;
    int index = 0;
    for (const Case& c : cases)
    {
        const std::string out = path("p" + std::to_string(index++) + ".wav");
        std::string errors;
        const int status = run("--program " + c.argument + " " + loop + " " + out, &errors);
        if (c.program < 0)
        {
            // Status 2, for a mistake on the command line, found before any file is touched.
            EXPECT_EQ(status, 2) << c.argument;
            EXPECT_NE(errors.find("unknown program '" + c.shown + "'"), std::string::npos) << errors;
            for (const std::string& line : listed)
                EXPECT_NE(errors.find(line), std::string::npos) << c.argument << "\n" << errors;
            EXPECT_FALSE(fs::exists(out)) << c.argument;
            continue;
        }
        ASSERT_EQ(status, 0) << c.argument << "\n" << errors;
        PluginSettings settings;
        // The table's index counted from 0, while the argument counted from 1.
        settings.program = c.program;
        RenderReport report;
        const Audio expected = render(KESTRO_CLAP_MODULE, settings, source, 512, report);
        const Audio rendered = readAudio(out);
        EXPECT_TRUE(rendered.left == expected.left && rendered.right == expected.right) << c.argument;
        // Only accepted programs get here. The pairs below all have to differ, and \"02\" is
        // listed without a plain \"2\" so that no program is chosen twice.
        chosen.push_back(rendered.left);
    }
    // the programs chosen sound different, so a program off by one would have shown
    for (size_t a = 0; a < chosen.size(); ++a)
        for (size_t b = a + 1; b < chosen.size(); ++b)
            EXPECT_NE(chosen[a], chosen[b]) << a << " " << b;
}

TEST_F(RenderFolder, VersionIsTheProjects)
{
    std::string printed, errors;
    EXPECT_EQ(run("--version", &errors, &printed), 0);
    // Compared in full, so a version line with anything before or after it fails; scripts can
    // depend on its form.
    EXPECT_EQ(printed, "kestro-render " KESTRO_VERSION "\n");
    EXPECT_EQ(errors, "");
    ASSERT_EQ(run("--help", nullptr, &printed), 0);
    EXPECT_NE(printed.find("--version"), std::string::npos) << printed;
}

// Each case pairs a mistake with its exit status and a piece of the message: 2 when the command
// line is wrong, 1 when it is valid but a file stands in the way. Afterwards the folder is checked
// for anything written, replaced or left over.
TEST_F(RenderFolder, BadInputIsRefusedAndLosesNothing)
{
    const std::string loop = writeLoop("loop.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    std::ofstream(path("garbage.wav")) << "this is not a wave file";
    // Plain text in place of audio, so that a single replaced byte would show when it is read
    // back.
    std::ofstream(path("existing.wav")) << "keep me";

    struct Case { std::string arguments; int status; const char* message; };
    // --attack=150 fails on the range and not as an unknown option, which shows that the form with
    // an equals sign is understood. The last two cases name an output that already exists, one of
    // them the input itself.
    const Case cases[] = {
        {path("missing.wav") + " " + path("o1.wav"), 1, "no such file"},
        {path("garbage.wav") + " " + path("o2.wav"), 1, "cannot read"},
        {"--program \"07 - Nada\" " + loop + " " + path("o3.wav"), 2, "unknown program"},
        {"--loudness 3 " + loop + " " + path("o4.wav"), 2, "unknown option or parameter"},
        {"--attack 150 " + loop + " " + path("o5.wav"), 2, "outside its range -100..100"},
        {"--output -30 " + loop + " " + path("o6.wav"), 2, "outside its range -24..6"},
        {"--mix lots " + loop + " " + path("o7.wav"), 2, "needs a number"},
        {"--block 0 " + loop + " " + path("o8.wav"), 2, "block"},
        {"--jobs 0 " + loop + " " + path("o9.wav"), 2, "--jobs needs a whole number"},
        {loop + " " + path("o10.wav") + " --program", 2, "--program needs a value"},
        {"-q " + loop + " " + path("o11.wav"), 2, "unknown option '-q'"},
        {"--attack=150 " + loop + " " + path("o12.wav"), 2, "outside its range -100..100"},
        {loop + " " + loop, 1, "replace its own input"},
        {loop + " " + path("existing.wav"), 1, "already exists"},
    };
    for (const Case& c : cases)
    {
        std::string errors;
        EXPECT_EQ(run(c.arguments, &errors), c.status) << c.arguments;
        EXPECT_NE(errors.find(c.message), std::string::npos) << c.arguments << "\n" << errors;
    }
    for (const char* name : {"o1.wav", "o2.wav", "o3.wav", "o4.wav", "o5.wav", "o6.wav", "o7.wav", "o8.wav", "o9.wav",
                             "o10.wav", "o11.wav", "o12.wav"})
        EXPECT_FALSE(fs::exists(path(name))) << name;
    std::ifstream kept(path("existing.wav"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
    // The case with the loop as its own output must not have truncated it: it still opens and has
    // its full length.
    EXPECT_EQ(readAudio(loop).frames(), kestro_demo::synthesizeDrumLoop(48000.0, 1).left.size());

    // no temporary files are left behind
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
}

TEST_F(RenderFolder, MetadataIsCarriedToFormatsThatHoldIt)
{
    // the source is written with libsndfile directly, not by the code under test
    const kestro_demo::StereoBuffer loop = kestro_demo::synthesizeDrumLoop(48000.0, 1);
    const sf_count_t frames = static_cast<sf_count_t>(loop.left.size());
    SF_INSTRUMENT instrument{};
    // The values differ from one another and from zero, so a field that was dropped or swapped
    // with another would be seen.
    instrument.gain = 3;
    instrument.basenote = 36;
    instrument.detune = -5;
    instrument.velocity_lo = 1;
    instrument.velocity_hi = 127;
    instrument.key_lo = 30;
    instrument.key_hi = 40;
    instrument.loop_count = 2;
    instrument.loops[0] = {SF_LOOP_FORWARD, 4800, 24000, 0};
    // Differs from the first loop in mode, start, end and count, and ends near the last frame, so
    // a mix-up of the two entries shows.
    instrument.loops[1] = {SF_LOOP_BACKWARD, 30000, static_cast<uint32_t>(frames - 100), 3};
    SF_CUES cues{};
    cues.cue_count = 3;
    for (uint32_t i = 0; i < 3; ++i)
    {
        cues.cue_points[i].indx = static_cast<int32_t>(i + 1);
        // Positions 7, 12007 and 24007: the offset keeps the first cue away from 0, which a lost
        // value would also give.
        cues.cue_points[i].position = 12000 * i + 7;
        cues.cue_points[i].fcc_chunk = 0x61746164;  // "data", little-endian
        cues.cue_points[i].sample_offset = 12000 * i + 7;
    }
    BroadcastInfo bext{};
    std::snprintf(bext.description, sizeof(bext.description), "drum loop, take 4");
    std::snprintf(bext.originator, sizeof(bext.originator), "Kestro tests");
    std::snprintf(bext.originator_reference, sizeof(bext.originator_reference), "KT-0001");
    // These fields have a fixed width of 10 and 8 characters with no room for a terminator, so
    // they are copied as bytes and read back below with an explicit length.
    std::memcpy(bext.origination_date, "2026-01-02", 10);
    std::memcpy(bext.origination_time, "03:04:05", 8);
    bext.time_reference_low = 172800000u;
    // Not zero, so the upper half of the 64-bit time reference is checked as well as the lower.
    bext.time_reference_high = 1u;
    const char history[] = "A=PCM,F=48000,W=24,M=stereo,T=synth\r\n";
    std::memcpy(bext.coding_history, history, sizeof(history) - 1);
    // Without the terminator, as the history's length is carried in its own field.
    bext.coding_history_size = sizeof(history) - 1;
    // The order matters: the list read back is compared entry by entry, and the cases below name
    // how many of the first entries a format keeps. The four that AIFF holds therefore stand at
    // the front.
    const std::vector<std::pair<int, std::string>> strings = {
        {SF_STR_TITLE, "Loop 4"}, {SF_STR_COPYRIGHT, "(c) Tarvane"}, {SF_STR_ARTIST, "The Drummer"},
        {SF_STR_COMMENT, "straight, 120 bpm"}, {SF_STR_DATE, "2026-01-02"}, {SF_STR_ALBUM, "Loops"},
        {SF_STR_GENRE, "Test"}};

    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* file = sf_open(path("tagged.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    // Instrument, cues, broadcast data and strings are all set before the first frame is written,
    // since libsndfile puts them in the header ahead of the audio.
    ASSERT_EQ(sf_command(file, SFC_SET_INSTRUMENT, &instrument, sizeof(instrument)), SF_TRUE);
    ASSERT_EQ(sf_command(file, SFC_SET_CUE, &cues, sizeof(cues)), SF_TRUE);
    ASSERT_EQ(sf_command(file, SFC_SET_BROADCAST_INFO, &bext, sizeof(bext)), SF_TRUE);
    for (const auto& [type, text] : strings)
        ASSERT_EQ(sf_set_string(file, type, text.c_str()), 0) << type;
    std::vector<float> interleaved(static_cast<size_t>(frames) * 2);
    for (size_t i = 0; i < loop.left.size(); ++i)
        interleaved[2 * i] = loop.left[i], interleaved[2 * i + 1] = loop.right[i];
    // Counts frames, not samples: one frame here is a left and a right value.
    ASSERT_EQ(sf_writef_float(file, interleaved.data(), frames), frames);
    // Completes the file on disk; reading it back before this could find an unfinished header.
    sf_close(file);

    const Metadata source = readAudio(path("tagged.wav")).metadata;
    // First the reader is shown to deliver everything from the source. Only then does something
    // absent from an output point to the writing side.
    ASSERT_TRUE(source.instrument && source.cues && source.broadcast);
    ASSERT_EQ(source.strings, strings);

    // what libsndfile can write in each format; `strings` counts the leading ones kept
    struct Case { const char* output; bool instrument, cues, broadcast; size_t strings; };
    const Case cases[] = {
        {"out.wav", true, true, true, 7},
        {"out.aiff", false, false, false, 4},
        {"out.flac", false, false, false, 7},
    };
    for (const Case& c : cases)
    {
        ASSERT_EQ(run("--program 3 " + path("tagged.wav") + " " + path(c.output)), 0) << c.output;
        const Metadata kept = readAudio(path(c.output)).metadata;
        // Asserted in both directions, so metadata appearing in a format that should not hold it
        // fails too, and the optional is only dereferenced below when it has a value.
        ASSERT_EQ(kept.instrument.has_value(), c.instrument) << c.output;
        if (c.instrument)
        {
            const SF_INSTRUMENT& i = *kept.instrument;
            EXPECT_EQ(i.basenote, 36) << c.output;
            EXPECT_EQ(i.loop_count, 2) << c.output;
            for (int l = 0; l < 2; ++l)
            {
                EXPECT_EQ(i.loops[l].mode, instrument.loops[l].mode) << c.output << " loop " << l;
                EXPECT_EQ(i.loops[l].start, instrument.loops[l].start) << c.output << " loop " << l;
                EXPECT_EQ(i.loops[l].end, instrument.loops[l].end) << c.output << " loop " << l;
            }
        }
        ASSERT_EQ(kept.cues.has_value(), c.cues) << c.output;
        if (c.cues)
        {
            ASSERT_EQ(kept.cues->cue_count, 3u);
            for (uint32_t i = 0; i < 3; ++i)
            {
                EXPECT_EQ(kept.cues->cue_points[i].indx, cues.cue_points[i].indx);
                EXPECT_EQ(kept.cues->cue_points[i].sample_offset, cues.cue_points[i].sample_offset);
                EXPECT_EQ(kept.cues->cue_points[i].position, cues.cue_points[i].position);
            }
        }
        ASSERT_EQ(kept.broadcast.has_value(), c.broadcast) << c.output;
        if (c.broadcast)
        {
            const BroadcastInfo& b = *kept.broadcast;
            EXPECT_STREQ(b.description, bext.description);
            EXPECT_STREQ(b.originator, bext.originator);
            EXPECT_STREQ(b.originator_reference, bext.originator_reference);
            EXPECT_EQ(std::string(b.origination_date, 10), "2026-01-02");
            EXPECT_EQ(std::string(b.origination_time, 8), "03:04:05");
            EXPECT_EQ(b.time_reference_low, bext.time_reference_low);
            EXPECT_EQ(b.time_reference_high, bext.time_reference_high);
            // The history has to begin with the original text, but more may follow, as libsndfile
            // can add a line of its own when it writes the file.
            EXPECT_EQ(std::string(b.coding_history, b.coding_history_size).find(history), 0u)
                << std::string(b.coding_history, b.coding_history_size);
        }
        // Builds the expected list from the first c.strings entries, four for AIFF and all seven
        // for the other two.
        EXPECT_EQ(kept.strings, decltype(strings)(strings.begin(), strings.begin() + c.strings)) << c.output;
    }

    // a file without metadata gains none
    writeLoop("plain.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_EQ(run(path("plain.wav") + " " + path("plain-out.wav")), 0);
    EXPECT_TRUE(readAudio(path("plain-out.wav")).metadata.empty());
}
