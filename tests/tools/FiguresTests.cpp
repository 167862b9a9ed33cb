// kestro-render: onsets, and the attack and body figures against the gain the
// plot's panel shows, on real recorded drums (Debian's hydrogen-drumkits) and
// on the demo loop.

#include "Analysis.hpp"
#include "DrumLoop.hpp"
#include "Render.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kestro_render;

namespace {

const fs::path kDrumkits = "/usr/share/hydrogen/data/drumkits";

enum Piece { Kick, Snare, Hat, Tom };

// One kick, snare, closed hat and tom from a kit.
struct Kit {
    const char* folder;
    const char* kind;
    const char* files[4];
};

const Kit kAcousticKit = {"ColomboAcousticDrumkit", "acoustic, 44.1 kHz stereo",
                          {"bassdrum-4mics-br-stereo-normal3.flac", "snare-opaque-normal-mic-normal_shot2.flac",
                           "hihat-closed-1.flac", "tom-mid-1.flac"}};
const Kit kAcousticKit48 = {"ForzeeStereo", "acoustic, 48 kHz stereo",
                            {"Kick-3.wav", "Snare-3.wav", "HiHatClosed-3.wav", "TomMid-3.wav"}};
const Kit kElectronicKit = {"VariBreaks", "electronic, 44.1 kHz mostly mono",
                            {"VP Kick 1.flac", "VP Snare 1.flac", "VP Hat 2 Cl.flac", "VP Tom Mid.flac"}};

// A drum sound with the frame where its hit starts: the first frame within
// 20 dB of the sound's peak.
struct Sound {
    Audio audio;
    size_t start = 0;
};

Sound withStart(Audio audio)
{
    float peak = 0.0f;
    for (size_t i = 0; i < audio.frames(); ++i)
        peak = std::max({peak, std::fabs(audio.left[i]), std::fabs(audio.right[i])});
    Sound sound{std::move(audio), 0};
    while (std::max(std::fabs(sound.audio.left[sound.start]), std::fabs(sound.audio.right[sound.start])) < 0.1f * peak)
        ++sound.start;
    return sound;
}

// Windowed-sinc resampling (Blackman window, 24 zero crossings a side), with
// the cut-off below the lower of the two Nyquist frequencies.
Audio resample(const Audio& in, double rate)
{
    if (rate == in.sampleRate)
        return in;
    const double step = in.sampleRate / rate, cutoff = std::min(1.0, rate / in.sampleRate) * 0.95;
    const int half = 24;
    const auto frames = static_cast<size_t>(static_cast<double>(in.frames()) / step);
    Audio out = in;
    out.sampleRate = rate;
    out.left.assign(frames, 0.0f);
    out.right.assign(frames, 0.0f);
    for (size_t j = 0; j < frames; ++j)
    {
        const double x = static_cast<double>(j) * step;
        const long centre = static_cast<long>(std::floor(x));
        double l = 0.0, r = 0.0;
        for (long k = centre - half / cutoff; k <= centre + half / cutoff; ++k)
        {
            if (k < 0 || k >= static_cast<long>(in.frames()))
                continue;
            const double d = (x - static_cast<double>(k)) * cutoff;
            if (std::fabs(d) >= half)
                continue;
            const double sinc = d == 0.0 ? 1.0 : std::sin(M_PI * d) / (M_PI * d);
            const double w = 0.42 + 0.5 * std::cos(M_PI * d / half) + 0.08 * std::cos(2.0 * M_PI * d / half);
            l += in.left[static_cast<size_t>(k)] * sinc * w * cutoff;
            r += in.right[static_cast<size_t>(k)] * sinc * w * cutoff;
        }
        out.left[j] = static_cast<float>(l);
        out.right[j] = static_cast<float>(r);
    }
    return out;
}

// A hit placed in a test signal; `merged` hits start within the hit interval
// of the one before and are not onsets of their own.
struct Placed {
    double seconds;
    Piece piece;
    double gain;
    bool merged = false;
};

// Two bars of a groove at 120 BPM (kick, snare, closed hats on the eighths
// between, at -9 and -14 dB), a tom fill, and two hits on top of others:
//   - a hat 30 ms after a loud kick, 6 dB down: found, since it rises out of
//     the kick's ring above 8 kHz, where the kick has little left;
//   - a loud tom 20 ms after a soft snare: both rise like hits, but the tom
//     is inside the 25 ms hit interval, so it is part of the snare's hit,
//     whose onset is the snare's start.
std::vector<Placed> groove()
{
    std::vector<Placed> hits;
    for (int bar = 0; bar < 2; ++bar)
    {
        const double b = 0.25 + 2.0 * bar;
        hits.push_back({b, Kick, 1.0});
        hits.push_back({b + 1.0, Kick, 0.8});
        hits.push_back({b + 1.75, Kick, 0.6});
        hits.push_back({b + 0.5, Snare, 0.9});
        hits.push_back({b + 1.5, Snare, 1.0});
        for (int e = 0; e < 8; ++e)
            if (e != 6)
                hits.push_back({b + 0.25 * e + 0.125, Hat, e % 2 == 0 ? 0.35 : 0.2});
    }
    hits.push_back({4.5, Tom, 1.0});
    hits.push_back({4.75, Tom, 0.8});
    hits.push_back({5.0, Tom, 0.6});
    hits.push_back({5.5, Kick, 1.0});
    hits.push_back({5.53, Hat, 0.5});
    hits.push_back({6.0, Snare, 0.3});
    hits.push_back({6.02, Tom, 1.0, true});
    std::sort(hits.begin(), hits.end(), [](const Placed& a, const Placed& b) { return a.seconds < b.seconds; });
    return hits;
}

// The groove played on a kit at a rate, mono or stereo (stereo sounds mixed
// down for mono; mono sounds panned a little for stereo).
Audio play(const Kit& kit, const std::vector<Placed>& hits, double rate, int channels)
{
    Sound sounds[4];
    for (int p = 0; p < 4; ++p)
        sounds[p] = withStart(resample(readAudio((kDrumkits / kit.folder / kit.files[p]).string()), rate));
    Audio out;
    out.sampleRate = rate;
    out.channels = channels;
    out.left.assign(static_cast<size_t>(7.0 * rate), 0.0f);
    out.right = out.left;
    const double pan[4] = {0.0, -0.1, 0.3, -0.2};
    for (const Placed& hit : hits)
    {
        const Sound& s = sounds[hit.piece];
        const double left = channels == 1 ? 0.5 : 1.0 - pan[hit.piece], right = channels == 1 ? 0.5 : 1.0 + pan[hit.piece];
        const auto at = static_cast<size_t>(std::lround(hit.seconds * rate));
        for (size_t k = 0; k < s.audio.frames() && at + k - s.start < out.frames(); ++k)
        {
            if (at + k < s.start)
                continue;
            const float l = s.audio.left[k], r = s.audio.channels == 2 ? s.audio.right[k] : l;
            const size_t i = at + k - s.start;
            if (channels == 1)
                out.left[i] += static_cast<float>(hit.gain * 0.5 * (l * left + r * right));
            else
                out.left[i] += static_cast<float>(hit.gain * 0.5 * l * left),
                out.right[i] += static_cast<float>(hit.gain * 0.5 * r * right);
        }
    }
    if (channels == 1)
        out.right = out.left;
    return out;
}

// Onsets against the hits that should be found (not merged): each within
// 5 ms, none left over. Prints the table, placed against found.
void expectOnsets(const std::vector<size_t>& found, const std::vector<double>& expected, double rate,
                  const std::string& label)
{
    std::vector<bool> used(found.size(), false);
    std::string table = label + ": placed -> found (ms)\n";
    for (double seconds : expected)
    {
        size_t best = found.size();
        for (size_t i = 0; i < found.size(); ++i)
            if (!used[i] && (best == found.size() || std::fabs(found[i] / rate - seconds) < std::fabs(found[best] / rate - seconds)))
                best = i;
        char line[96];
        if (best < found.size() && std::fabs(found[best] / rate - seconds) <= 0.005)
        {
            used[best] = true;
            std::snprintf(line, sizeof(line), "  %8.1f -> %8.1f  %+5.1f\n", seconds * 1e3, found[best] / rate * 1e3,
                          (found[best] / rate - seconds) * 1e3);
        }
        else
        {
            std::snprintf(line, sizeof(line), "  %8.1f -> missing\n", seconds * 1e3);
            ADD_FAILURE() << label << ": no onset within 5 ms of the hit at " << seconds * 1e3 << " ms";
        }
        table += line;
    }
    for (size_t i = 0; i < found.size(); ++i)
        if (!used[i])
        {
            ADD_FAILURE() << label << ": onset at " << found[i] / rate * 1e3 << " ms where no hit starts";
            table += "  extra    -> " + std::to_string(found[i] / rate * 1e3) + "\n";
        }
    std::fputs(table.c_str(), stdout);
}

struct Gains {
    double attack, body;
};

// The gain the plot's panel shows at the hits, computed the same way here
// from input and output: output minus input level over 5 ms windows, left
// out where the input is below -60 dBFS, a window every 1 ms across each
// hit's attack and body (the first 20 ms; from 70 ms to 150 ms or the next
// hit), their mean per hit and then over the hits.
Gains panelGains(const Audio& in, const Audio& out, const std::vector<double>& hits)
{
    const double rate = in.sampleRate;
    const auto level = [](const Audio& a, size_t from, size_t to) {
        double sum = 0.0;
        for (size_t i = from; i < to; ++i)
            sum += 0.5 * (double(a.left[i]) * a.left[i] + double(a.right[i]) * a.right[i]);
        return sum / static_cast<double>(to - from);
    };
    const auto window = static_cast<size_t>(std::lround(0.005 * rate)), step = static_cast<size_t>(std::lround(0.001 * rate));
    const auto spanGain = [&](double from, double to, std::vector<double>& perHit) {
        double sum = 0.0;
        int count = 0;
        for (auto at = static_cast<size_t>(std::lround(from * rate)); at + window <= std::min<size_t>(std::lround(to * rate), in.frames());
             at += step)
        {
            const double i = level(in, at, at + window);
            if (10.0 * std::log10(i) < -60.0)
                continue;
            sum += 10.0 * std::log10(level(out, at, at + window) / i);
            ++count;
        }
        if (count > 0)
            perHit.push_back(sum / count);
    };
    std::vector<double> attacks, bodies;
    for (size_t h = 0; h < hits.size(); ++h)
    {
        const double next = h + 1 < hits.size() ? hits[h + 1] : 1e9;
        spanGain(hits[h], hits[h] + kAttackSeconds, attacks);
        spanGain(hits[h] + kBodyStartSeconds, std::min(hits[h] + kBodyEndSeconds, next), bodies);
    }
    const auto mean = [](const std::vector<double>& v) {
        double sum = 0.0;
        for (double x : v)
            sum += x;
        return sum / static_cast<double>(v.size());
    };
    return {mean(attacks), mean(bodies)};
}

// Settings that lift the attacks and hold back the bodies, and the reverse.
struct Setting {
    const char* name;
    PluginSettings settings;
    int attackSign, bodySign;
};
const Setting kSettings[] = {
    {"02 - Kick definido", {1, {}}, +1, -1},
    {"--attack 60 --body -60", {-1, {{"attack", 60.0}, {"body", -60.0}}}, +1, -1},
    {"--attack -60 --body 60", {-1, {{"attack", -60.0}, {"body", 60.0}}}, -1, +1},
};

// The changes found by the analysis agree in sign and within 0.5 dB with the
// gain the panel shows at the hits.
void expectFiguresMatchThePanel(const Audio& input, const std::vector<double>& hits, const std::string& label)
{
    for (const Setting& program : kSettings)
    {
        RenderReport report;
        const Audio output = render(KESTRO_CLAP_MODULE, program.settings, input, 512, report);
        const Comparison c = compare(input, output);
        const Gains panel = panelGains(input, output, hits);
        const std::string where = label + ", " + program.name;
        ASSERT_TRUE(c.attackChangeDb && c.bodyChangeDb) << where;
        std::printf("%s: attacks %+.2f dB (panel %+.2f), bodies %+.2f dB (panel %+.2f)\n", where.c_str(),
                    *c.attackChangeDb, panel.attack, *c.bodyChangeDb, panel.body);
        EXPECT_GT(program.attackSign * panel.attack, 0.0) << where;
        EXPECT_GT(program.bodySign * panel.body, 0.0) << where;
        EXPECT_GT(program.attackSign * *c.attackChangeDb, 0.0) << where;
        EXPECT_GT(program.bodySign * *c.bodyChangeDb, 0.0) << where;
        EXPECT_NEAR(*c.attackChangeDb, panel.attack, 0.5) << where;
        EXPECT_NEAR(*c.bodyChangeDb, panel.body, 0.5) << where;
    }
}

}  // namespace

TEST(Onsets, RealDrumsAreFoundWhereTheyArePlaced)
{
    for (const Kit* kit : {&kAcousticKit, &kAcousticKit48, &kElectronicKit})
        for (const char* file : kit->files)
            if (!fs::exists(kDrumkits / kit->folder / file))
                GTEST_SKIP() << (kDrumkits / kit->folder / file).string()
                             << " is missing: install Debian's hydrogen-drumkits (cmake/install-packages.sh test)";

    // every kit at 44.1 and 48 kHz (one of them resampled), mono and stereo
    struct Case { const Kit& kit; double rate; int channels; };
    const Case cases[] = {
        {kAcousticKit, 44100.0, 2}, {kAcousticKit, 48000.0, 1},
        {kAcousticKit48, 48000.0, 2}, {kAcousticKit48, 44100.0, 1},
        {kElectronicKit, 44100.0, 1}, {kElectronicKit, 48000.0, 2},
    };
    const std::vector<Placed> hits = groove();
    std::vector<double> expected;
    for (const Placed& hit : hits)
        if (!hit.merged)
            expected.push_back(hit.seconds);

    for (const Case& c : cases)
    {
        const Audio input = play(c.kit, hits, c.rate, c.channels);
        const std::string label = std::string(c.kit.folder) + " (" + c.kit.kind + ") at " + std::to_string(int(c.rate))
                                  + " Hz, " + (c.channels == 1 ? "mono" : "stereo");
        const std::vector<size_t> found = findOnsets(input);
        expectOnsets(found, expected, c.rate, label);

        // the tom struck 20 ms after the snare: one onset, at the snare's start
        const auto snare = std::find_if(found.begin(), found.end(), [&](size_t f) { return std::fabs(f / c.rate - 6.0) < 0.03; });
        ASSERT_NE(snare, found.end()) << label;
        EXPECT_NEAR(*snare / c.rate, 6.0, 0.005) << label;

        expectFiguresMatchThePanel(input, expected, label);
    }
}

TEST(Onsets, DemoLoopHitsAreFoundWhereTheLoopPlacesThem)
{
    // kick, snare and hat on the same eighth start together: one hit
    std::vector<double> expected;
    for (const kestro_demo::DrumHit& hit : kestro_demo::drumLoopHits(2))
        expected.push_back(hit.seconds);
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    ASSERT_EQ(expected.size(), 16u);

    struct Case { double rate; int channels; };
    for (const Case& c : {Case{48000.0, 2}, Case{44100.0, 1}})
    {
        const kestro_demo::StereoBuffer loop = kestro_demo::synthesizeDrumLoop(c.rate, 2);
        Audio input;
        input.sampleRate = c.rate;
        input.channels = c.channels;
        input.left = loop.left;
        input.right = c.channels == 1 ? loop.left : loop.right;
        const std::string label = "demo loop at " + std::to_string(int(c.rate)) + " Hz, " + (c.channels == 1 ? "mono" : "stereo");
        expectOnsets(findOnsets(input), expected, c.rate, label);
        expectFiguresMatchThePanel(input, expected, label);
    }
}

TEST(Onsets, RingsAndSteadySoundsAreNotHits)
{
    // what the 1 ms windows took for hits: the crests of a low ring, and a
    // level that swings without anything starting
    const double rate = 48000.0;
    struct Case { const char* name; double (*sample)(double t); std::vector<double> onsets; };
    const Case cases[] = {
        {"a steady 45 Hz tone from the first frame", [](double t) { return 0.5 * std::sin(2 * M_PI * 45 * t); }, {}},
        {"a 45 Hz tone faded in over 0.2 s from the first frame",
         [](double t) { return 0.5 * std::min(1.0, t / 0.2) * std::sin(2 * M_PI * 45 * t); }, {}},
        {"noise from the first frame, its level swinging 6 dB at 3 Hz",
         [](double t) {
             static uint32_t state = 1;
             state = state * 1664525u + 1013904223u;
             return (state / 4294967296.0 - 0.5) * (0.75 + 0.25 * std::sin(2 * M_PI * 3 * t));
         }, {}},
        // after silence, a sound that starts at once is a hit where it starts, and its ring holds no others
        {"a kick-like 50 Hz ring decaying over 2 s after 0.5 s of silence",
         [](double t) { return t < 0.5 ? 0.0 : std::sin(2 * M_PI * 50 * (t - 0.5)) * std::exp(-(t - 0.5) * 2.0); }, {0.5}},
        {"a 60 Hz tone that starts at once after 1 s of silence",
         [](double t) { return t < 1.0 ? 0.0 : 0.5 * std::sin(2 * M_PI * 60 * (t - 1.0)); }, {1.0}},
    };
    for (const Case& c : cases)
    {
        Audio audio;
        audio.sampleRate = rate;
        audio.left.resize(static_cast<size_t>(3.0 * rate));
        for (size_t i = 0; i < audio.left.size(); ++i)
            audio.left[i] = static_cast<float>(c.sample(static_cast<double>(i) / rate));
        audio.right = audio.left;
        const std::vector<size_t> onsets = findOnsets(audio);
        ASSERT_EQ(onsets.size(), c.onsets.size()) << c.name;
        for (size_t i = 0; i < onsets.size(); ++i)
            EXPECT_NEAR(onsets[i] / rate, c.onsets[i], 0.002) << c.name;
    }
}

TEST(Onsets, OneShotsThatStartAtTheFirstFrameAreHits)
{
    // a drum sample file starts with its hit: nothing before it is in the file
    for (const Kit* kit : {&kAcousticKit, &kElectronicKit})
        for (const char* file : kit->files)
        {
            const fs::path path = kDrumkits / kit->folder / file;
            if (!fs::exists(path))
                GTEST_SKIP() << path.string() << " is missing: install Debian's hydrogen-drumkits (cmake/install-packages.sh test)";
            const Sound sound = withStart(readAudio(path.string()));
            const std::vector<size_t> onsets = findOnsets(sound.audio);
            ASSERT_EQ(onsets.size(), 1u) << path;
            EXPECT_NEAR(static_cast<double>(onsets[0]), static_cast<double>(sound.start), 0.005 * sound.audio.sampleRate)
                << path;
        }
}

TEST(Figures, WindowsFollowTheHitsAndTheEndOfTheFile)
{
    // at 1 kHz frames are milliseconds: attack 20, body from 70 to 150, 5 ms gain windows
    struct Case { std::vector<size_t> onsets; size_t frames; std::vector<HitWindows> windows; };
    const Case cases[] = {
        {{100}, 1000, {{100, 120, 170, 250}}},
        {{100, 190}, 1000, {{100, 120, 170, 190}, {190, 210, 260, 340}}},  // body ends at the next hit
        {{100, 130}, 1000, {{100, 120, 130, 130}, {130, 150, 200, 280}}},  // next hit before the body starts
        {{100, 172}, 1000, {{100, 120, 170, 170}, {172, 192, 242, 322}}},  // less than one gain window of body
        {{100}, 190, {{100, 120, 170, 190}}},                                // body cut by the end of the file
        {{100}, 173, {{100, 120, 170, 170}}},
        {{100}, 115, {{100, 100, 115, 115}}},                                // not even the attack fits
    };
    for (const Case& c : cases)
    {
        const std::vector<HitWindows> windows = hitWindows(c.onsets, c.frames, 1000.0);
        ASSERT_EQ(windows.size(), c.windows.size());
        for (size_t i = 0; i < windows.size(); ++i)
        {
            const HitWindows& w = windows[i];
            const HitWindows& e = c.windows[i];
            EXPECT_EQ(w.attackBegin, e.attackBegin) << "onset " << c.onsets[i] << " of " << c.frames;
            EXPECT_EQ(w.attackEnd, e.attackEnd) << "onset " << c.onsets[i] << " of " << c.frames;
            if (e.bodyEnd > e.bodyBegin)
            {
                EXPECT_EQ(w.bodyBegin, e.bodyBegin) << "onset " << c.onsets[i] << " of " << c.frames;
                EXPECT_EQ(w.bodyEnd, e.bodyEnd) << "onset " << c.onsets[i] << " of " << c.frames;
            }
            else
                EXPECT_EQ(w.bodyEnd, w.bodyBegin) << "no body for onset " << c.onsets[i] << " of " << c.frames;
        }
    }
}
