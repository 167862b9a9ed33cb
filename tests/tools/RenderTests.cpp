// kestro-render: rendering through the built CLAP module, batches and errors.

#include "Analysis.hpp"
#include "DrumLoop.hpp"
#include "Render.hpp"

#include "../unit/PluginFactory.hpp"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace fs = std::filesystem;
using namespace kestro_render;

namespace {

class RenderFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = fs::path(KESTRO_TEST_SCRATCH) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(folder);
        fs::create_directories(folder);
    }

    std::string path(const std::string& name) const { return (folder / name).string(); }

    // A drum loop file in the given format.
    std::string writeLoop(const std::string& name, int format, double rate = 48000.0, bool mono = false)
    {
        const kestro_demo::StereoBuffer loop = kestro_demo::synthesizeDrumLoop(rate, 1);
        Audio audio;
        audio.sampleRate = rate;
        audio.channels = mono ? 1 : 2;
        audio.left = loop.left;
        audio.right = mono ? loop.left : loop.right;
        writeAudio(path(name), audio, format, true);
        return path(name);
    }

    static std::string contents(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Runs the program with a shell command line; returns its exit code.
    int run(const std::string& arguments, std::string* errors = nullptr, std::string* printed = nullptr) const
    {
        const std::string errorFile = (folder / "stderr.txt").string();
        const std::string outputFile = (folder / "stdout.txt").string();
        const std::string command = std::string(KESTRO_RENDER) + " --quiet " + arguments + " >" + outputFile + " 2>" + errorFile;
        const int status = std::system(command.c_str());
        if (errors != nullptr)
            *errors = contents(errorFile);
        if (printed != nullptr)
            *printed = contents(outputFile);
        fs::remove(errorFile);
        fs::remove(outputFile);
        return WEXITSTATUS(status);
    }

    fs::path folder;
};

// 1 kHz at 48 kHz: one period per 1 ms window, so levels over whole windows are exact.
Audio sine(double seconds, int channels, const std::function<double(size_t)>& amplitude)
{
    Audio audio;
    audio.channels = channels;
    audio.left.resize(static_cast<size_t>(seconds * audio.sampleRate));
    for (size_t i = 0; i < audio.left.size(); ++i)
        audio.left[i] = static_cast<float>(amplitude(i) * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0));
    audio.right = audio.left;
    return audio;
}

}  // namespace

TEST(Figures, ToneBurstsWithAKnownEnvelope)
{
    // four bursts: 10 ms at attack amplitude, 100 ms at body amplitude, silence up to the next
    const size_t first = 9600, spacing = 24000, attack = 480, body = 4800;
    auto burst = [&](double attackGain, double bodyGain) {
        return sine(2.2, 2, [=](size_t i) {
            if (i < first || (i - first) / spacing >= 4)
                return 0.0;
            const size_t at = (i - first) % spacing;
            return at < attack ? 0.8 * attackGain : at < attack + body ? 0.2 * bodyGain : 0.0;
        });
    };
    const Audio input = burst(1.0, 1.0);
    const Audio output = burst(2.0, 0.5);  // attacks +6.02 dB, bodies -6.02 dB

    const Comparison c = compare(input, output);
    ASSERT_EQ(c.onsets, (std::vector<size_t>{first, first + spacing, first + 2 * spacing, first + 3 * spacing}));
    EXPECT_NEAR(c.before.peakDb, 20.0 * std::log10(0.8), 1e-4);
    EXPECT_NEAR(c.after.peakDb, 20.0 * std::log10(1.6), 1e-4);
    EXPECT_NEAR(c.before.attackToBodyDb, 20.0 * std::log10(4.0), 1e-3);
    EXPECT_NEAR(c.after.attackToBodyDb, 20.0 * std::log10(16.0), 1e-3);
    EXPECT_NEAR(c.attackChangeDb, 20.0 * std::log10(2.0), 1e-3);
    EXPECT_NEAR(c.bodyChangeDb, 20.0 * std::log10(0.5), 1e-3);
    EXPECT_NEAR(c.before.peakToLoudnessDb, c.before.peakDb - c.before.loudnessLufs, 1e-9);

    // a burst too close to the end has no room for its body and is not counted
    Audio cut = input;
    cut.left.resize(first + 3 * spacing + attack + body / 2);
    cut.right.resize(cut.left.size());
    EXPECT_EQ(findOnsets(cut).size(), 3u);
    EXPECT_TRUE(findOnsets(sine(1.0, 2, [](size_t) { return 0.0; })).empty());
}

TEST(Figures, LoudnessOfSteadyTonesFollowsBs1770)
{
    // 1 kHz at A peak: K-weighting adds 0.69 dB, which the -0.691 offset of BS.1770
    // takes away, so stereo reads 20 log10 A LUFS and mono 3.01 dB less
    struct Case { int channels; double amplitudeDb, loudness; };
    for (const Case& c : {Case{2, -23.0, -23.0}, Case{2, -6.0, -6.0}, Case{1, -23.0, -26.01}})
    {
        const double a = std::pow(10.0, c.amplitudeDb / 20.0);
        const Figures f = measure(sine(20.0, c.channels, [=](size_t) { return a; }), {});
        EXPECT_NEAR(f.loudnessLufs, c.loudness, 0.1) << c.channels << " " << c.amplitudeDb;
        EXPECT_NEAR(f.peakDb, c.amplitudeDb, 1e-3);
        EXPECT_NEAR(f.peakToLoudnessDb, c.amplitudeDb - c.loudness, 0.1);
    }
    EXPECT_EQ(measure(sine(1.0, 2, [](size_t) { return 0.0; }), {}).loudnessLufs, -HUGE_VAL);
}

TEST_F(RenderFolder, ModuleOutputEqualsTheProcessorBitForBit)
{
    const std::string input = writeLoop("loop.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const Audio source = readAudio(input);

    PluginSettings settings;
    settings.program = 1;
    settings.values = {{"attack", 55.0}, {"drive", 30.0}};
    for (uint32_t block : {64u, 512u})
    {
        RenderReport report;
        const Audio rendered = render(KESTRO_CLAP_MODULE, settings, source, block, report);

        auto plugin = kestro_test::makePlugin(source.sampleRate);
        plugin->loadProgram(1);
        plugin->setParameterValue(DISTRHO::kParamAttack, 55.0f);
        plugin->setParameterValue(DISTRHO::kParamDrive, 30.0f);
        plugin->activate();
        std::vector<float> left(source.frames()), right(source.frames());
        for (size_t pos = 0; pos < source.frames(); pos += block)
        {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(block, source.frames() - pos));
            const float* ins[2] = {source.left.data() + pos, source.right.data() + pos};
            float* outs[2] = {left.data() + pos, right.data() + pos};
            plugin->run(ins, outs, n);
        }
        EXPECT_EQ(rendered.left, left) << "block " << block;
        EXPECT_EQ(rendered.right, right) << "block " << block;
        EXPECT_EQ(report.blocks.size(), (source.frames() + block - 1) / block);
        EXPECT_GT(report.shapeChangeDb, 0.0f);
    }
}

TEST_F(RenderFolder, KeepsFormatAndDepthOrWritesFloat)
{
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
        ASSERT_EQ(run(std::string(c.asFloat ? "--float " : "") + path(c.name) + " " + path(c.output)), 0) << c.name;
        EXPECT_EQ(readAudio(path(c.output)).format, c.expected) << c.name;
    }

    // FLAC cannot hold float samples: refused, nothing written
    writeLoop("e.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    std::string errors;
    EXPECT_NE(run("--float " + path("e.flac") + " " + path("e-out.flac"), &errors), 0);
    EXPECT_NE(errors.find("float"), std::string::npos) << errors;
    EXPECT_FALSE(fs::exists(path("e-out.flac")));
}

TEST_F(RenderFolder, MonoInMonoOutAtAnyRate)
{
    writeLoop("mono.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100.0, true);
    ASSERT_EQ(run("--program \"04 - Percusion corta\" " + path("mono.wav") + " " + path("mono-out.wav")), 0);
    const Audio out = readAudio(path("mono-out.wav"));
    EXPECT_EQ(out.channels, 1);
    EXPECT_EQ(out.sampleRate, 44100.0);
    EXPECT_EQ(out.frames(), readAudio(path("mono.wav")).frames());
}

TEST_F(RenderFolder, BatchMirrorsTheFolderAndPlotsEachFile)
{
    fs::create_directories(folder / "in" / "snares");
    writeLoop("in/kick.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    writeLoop("in/snares/snare.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    std::ofstream(path("in/notes.txt")) << "not audio";

    ASSERT_EQ(run("--mix 80 --plot " + path("plots") + " " + path("in") + " " + path("out")), 0);
    EXPECT_TRUE(fs::exists(path("out/kick.wav")));
    EXPECT_TRUE(fs::exists(path("out/snares/snare.aiff")));
    EXPECT_FALSE(fs::exists(path("out/notes.txt")));
    EXPECT_TRUE(fs::exists(path("plots/kick.png")));
    EXPECT_TRUE(fs::exists(path("plots/snares/snare.png")));

    // a second run refuses to replace, file by file, and says so
    std::string errors;
    EXPECT_EQ(run(path("in") + " " + path("out"), &errors), 1);
    EXPECT_NE(errors.find("--overwrite"), std::string::npos) << errors;
    EXPECT_EQ(run("--overwrite " + path("in") + " " + path("out")), 0);
}

TEST_F(RenderFolder, ParallelBatchGivesTheSameBytesAndReportsInInputOrder)
{
    fs::create_directories(folder / "in" / "sub");
    const char* good[] = {"a.wav", "b.aiff", "c.wav", "sub/d.flac", "sub/e.wav"};
    writeLoop("in/a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeLoop("in/b.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24);
    writeLoop("in/c.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100.0, true);
    writeLoop("in/sub/d.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 96000.0);
    writeLoop("in/sub/e.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    std::ofstream(path("in/bad.wav")) << "not a wave file";
    std::ofstream(path("in/sub/bad2.wav")) << "not one either";

    std::string errors[2], printed[2];
    for (int jobs : {1, 2})
    {
        const std::string out = path("out" + std::to_string(jobs));
        EXPECT_EQ(run("--program 2 --jobs " + std::to_string(jobs) + " " + path("in") + " " + out,
                      &errors[jobs - 1], &printed[jobs - 1]), 1) << "some files failed: the status says so";
    }
    for (const char* name : good)
    {
        const std::string one = contents(path("out1/") + name), two = contents(path("out2/") + name);
        EXPECT_GT(one.size(), 1000u) << name;
        EXPECT_TRUE(one == two) << name;
    }
    EXPECT_FALSE(fs::exists(path("out2/bad.wav")));
    EXPECT_FALSE(fs::exists(path("out2/sub/bad2.wav")));

    // the same errors in the same (input) order, and the results in input order
    EXPECT_EQ(errors[0], errors[1]);
    EXPECT_LT(errors[1].find("bad.wav"), errors[1].find("bad2.wav")) << errors[1];
    size_t last = 0;
    for (const char* name : good)
    {
        const size_t at = printed[1].find(path("in/") + name + " -> ");
        ASSERT_NE(at, std::string::npos) << name << "\n" << printed[1];
        EXPECT_GT(at + 1, last) << name;
        last = at + 1;
    }
    EXPECT_NE(printed[1].find("5 of 7 files rendered"), std::string::npos) << printed[1];

    // two inputs with the same name: the second is refused, the first is rendered
    std::string duplicate;
    EXPECT_EQ(run("--program 2 --jobs 2 " + path("in/a.wav") + " " + path("in/sub/e.wav") + " " + path("in/c.wav") + " "
                  + path("in/../in/a.wav") + " " + path("dup"), &duplicate), 1);
    EXPECT_NE(duplicate.find("an earlier input"), std::string::npos) << duplicate;
    EXPECT_TRUE(contents(path("dup/a.wav")) == contents(path("out1/a.wav")));
}

TEST_F(RenderFolder, ReportHoldsEveryFileInOrderAndASummary)
{
    const std::string loop = writeLoop("loop.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    std::ofstream(path("bad.wav")) << "not a wave file";
    std::string printed;
    EXPECT_EQ(run("--program 2 --report " + path("r/report.json") + " " + loop + " " + path("bad.wav") + " "
                  + path("out"), nullptr, &printed), 1);
    const std::string json = contents(path("r/report.json"));

    // the figures are those of the files as written
    const Comparison c = compare(readAudio(loop), readAudio(path("out/loop.wav")));
    char expected[160];
    std::snprintf(expected, sizeof(expected), "\"loudness_lufs\": %.3f", c.after.loudnessLufs);
    EXPECT_NE(json.find(expected), std::string::npos) << expected << "\n" << json;
    std::snprintf(expected, sizeof(expected), "\"onsets\": %zu, \"attack_change_db\": %.3f", c.onsets.size(),
                  c.attackChangeDb);
    EXPECT_NE(json.find(expected), std::string::npos) << expected << "\n" << json;
    EXPECT_GT(c.onsets.size(), 8u);
    EXPECT_NE(printed.find("attack-to-body"), std::string::npos) << printed;

    const size_t good = json.find("\"ok\": true"), bad = json.find("\"ok\": false, \"error\": ");
    ASSERT_NE(bad, std::string::npos) << json;
    EXPECT_LT(good, bad);
    EXPECT_NE(json.find("\"files\": 2, \"rendered\": 1, \"failed\": 1"), std::string::npos) << json;
    EXPECT_FALSE(fs::exists(path("r/.report.json.partial")));
}

TEST_F(RenderFolder, MatchLoudnessGivesTheInputsLoudness)
{
    const std::string loop = writeLoop("loop.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    const double target = integratedLoudness(readAudio(loop));
    struct Case { const char* settings; int status; const char* message; };
    const Case cases[] = {
        {"--program 1", 0, "output gain of"},
        {"--program 3 --output -20", 0, "output gain of"},   // the gain given is replaced
        {"--program 5 --drive 80", 0, "output gain of"},
        {"--input -18", 1, "needs an output gain of 18."},      // beyond +6 dB: refused, nothing written
    };
    int index = 0;
    for (const Case& c : cases)
    {
        const std::string out = path("m" + std::to_string(index++) + ".wav");
        std::string errors, printed;
        EXPECT_EQ(run(std::string(c.settings) + " --match-loudness " + loop + " " + out, &errors, &printed), c.status)
            << c.settings << "\n" << errors;
        EXPECT_NE((printed + errors).find(c.message), std::string::npos) << c.settings << "\n" << printed << errors;
        if (c.status == 0)
            EXPECT_NEAR(integratedLoudness(readAudio(out)), target, 0.1) << c.settings;
        else
            EXPECT_FALSE(fs::exists(out)) << c.settings;
    }

    // silence has no loudness to match
    Audio silence;
    silence.left.assign(48000, 0.0f);
    silence.right = silence.left;
    writeAudio(path("silence.wav"), silence, SF_FORMAT_WAV | SF_FORMAT_PCM_16, true);
    std::string errors;
    EXPECT_EQ(run("--match-loudness " + path("silence.wav") + " " + path("s.wav"), &errors), 1);
    EXPECT_NE(errors.find("too quiet"), std::string::npos) << errors;
}

TEST_F(RenderFolder, PlotIsAPngOfTheRequestedSize)
{
    writeLoop("loop.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_EQ(run("--plot " + path("plot.png") + " --plot-size 800x360 " + path("loop.wav") + " " + path("o.wav")), 0);
    std::ifstream png(path("plot.png"), std::ios::binary);
    unsigned char header[24] = {};
    png.read(reinterpret_cast<char*>(header), sizeof(header));
    const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_EQ(0, std::memcmp(header, signature, 8));
    const uint32_t width = (header[16] << 24) | (header[17] << 16) | (header[18] << 8) | header[19];
    const uint32_t height = (header[20] << 24) | (header[21] << 16) | (header[22] << 8) | header[23];
    EXPECT_EQ(width, 800u);
    EXPECT_EQ(height, 360u);
}

TEST_F(RenderFolder, BadInputIsRefusedAndLosesNothing)
{
    const std::string loop = writeLoop("loop.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    std::ofstream(path("garbage.wav")) << "this is not a wave file";
    std::ofstream(path("existing.wav")) << "keep me";

    struct Case { std::string arguments; int status; const char* message; };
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
        {loop + " " + loop, 1, "replace its own input"},
        {loop + " " + path("existing.wav"), 1, "already exists"},
    };
    for (const Case& c : cases)
    {
        std::string errors;
        EXPECT_EQ(run(c.arguments, &errors), c.status) << c.arguments;
        EXPECT_NE(errors.find(c.message), std::string::npos) << c.arguments << "\n" << errors;
    }
    for (const char* name : {"o1.wav", "o2.wav", "o3.wav", "o4.wav", "o5.wav", "o6.wav", "o7.wav", "o8.wav", "o9.wav"})
        EXPECT_FALSE(fs::exists(path(name))) << name;
    std::ifstream kept(path("existing.wav"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
    EXPECT_EQ(readAudio(loop).frames(), kestro_demo::synthesizeDrumLoop(48000.0, 1).left.size());

    // no temporary files are left behind
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
}
