// kestro-render: rendering through the built CLAP module, batches and errors.

#include "DrumLoop.hpp"
#include "Render.hpp"

#include "../unit/PluginFactory.hpp"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

    // Runs the program with a shell command line; returns its exit code.
    int run(const std::string& arguments, std::string* errors = nullptr) const
    {
        const std::string errorFile = (folder / "stderr.txt").string();
        const std::string command = std::string(KESTRO_RENDER) + " --quiet " + arguments + " >/dev/null 2>" + errorFile;
        const int status = std::system(command.c_str());
        if (errors != nullptr)
        {
            std::ifstream in(errorFile);
            errors->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return WEXITSTATUS(status);
    }

    fs::path folder;
};

}  // namespace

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
        {loop + " " + loop, 1, "replace its own input"},
        {loop + " " + path("existing.wav"), 1, "already exists"},
    };
    for (const Case& c : cases)
    {
        std::string errors;
        EXPECT_EQ(run(c.arguments, &errors), c.status) << c.arguments;
        EXPECT_NE(errors.find(c.message), std::string::npos) << c.arguments << "\n" << errors;
    }
    for (const char* name : {"o1.wav", "o2.wav", "o3.wav", "o4.wav", "o5.wav", "o6.wav", "o7.wav", "o8.wav"})
        EXPECT_FALSE(fs::exists(path(name))) << name;
    std::ifstream kept(path("existing.wav"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
    EXPECT_EQ(readAudio(loop).frames(), kestro_demo::synthesizeDrumLoop(48000.0, 1).left.size());

    // no temporary files are left behind
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
}
