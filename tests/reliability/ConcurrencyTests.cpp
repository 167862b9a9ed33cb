// One thread runs audio blocks while another sets parameters, loads programs
// and saves and loads state, as hosts do. Built with ThreadSanitizer: a data
// race anywhere fails the run. And every value read back is one that some
// thread wrote: the values written all come from known sets.

#include "ClapHost.hpp"
#include "Vst3Host.hpp"

#include "ParameterTables.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kestro_test;
using namespace DISTRHO;

namespace {

// Each test runs 3000 blocks of 64 frames on a second thread while its own thread loads and saves
// state until the atomic `done` is set. The CLAP test writes only values found in the parameter
// tables, from both threads, so whatever it reads back can be looked up in the sets from
// writableValues. The VST3 test checks result codes and the range of a controller value instead.
// Findings are collected in a vector and judged after the join.
constexpr int kBlocks = 3000;

// For each input parameter, every value any thread may write: the defaults and
// the six programs' values.
std::vector<std::set<float>> writableValues()
{
    // Lookups in these sets are exact, with no tolerance, so a value blended from two writes
    // counts as foreign.
    std::vector<std::set<float>> sets(kInputParameterCount);
    for (uint32_t i = 0; i < kInputParameterCount; ++i)
    {
        sets[i].insert(kParameterSpecs[i].defaultValue);
        for (uint32_t p = 0; p < kProgramCount; ++p)
            sets[i].insert(kProgramValues[p][i]);
    }
    return sets;
}

// The parameter values are those of the following program, not of the one named: program 5 of six
// carries the values of program 0. They are still table values, so they stay within the allowed
// sets.
std::string programState(uint32_t program, bool withParameters)
{
    std::vector<std::string> strings = {"__dpf_program__", std::to_string(program)};
    if (withParameters)
    {
        strings.push_back("__dpf_parameters_begin__");
        for (uint32_t i = 0; i < kInputParameterCount; ++i)
        {
            char text[32];
            // Nine significant digits identify a binary32 value, so twelve let the text be parsed
            // back to the identical float, which the exact lookup relies on.
            std::snprintf(text, sizeof(text), "%.12g", static_cast<double>(kProgramValues[(program + 1) % kProgramCount][i]));
            strings.push_back(kParameterSpecs[i].symbol);
            strings.push_back(text);
        }
        strings.push_back("__dpf_parameters_end__");
    }
    return clapStateChunk(strings);
}

}  // namespace

TEST(Concurrency, ClapAudioThreadAgainstStateAndValues)
{
    ASSERT_TRUE(ClapModule::get().ok()) << ClapModule::get().error();
    const auto allowed = writableValues();
    ClapHost host;
    ClapInstance instance(host);
    ASSERT_TRUE(instance.ready(48000.0, 64));

    std::atomic<bool> done{false};
    // No ASSERT may stand between here and the join: it would return while the thread is joinable,
    // and the destructor of std::thread would then terminate the program.
    std::thread audio([&] {
        // The buffers, event lists and seed belong to the audio thread alone; the lambda shares
        // only the instance, the flag and constant tables.
        ClapAudioBlock block(64);
        ClapEventList events(16), out(32);
        uint32_t seed = 12345;
        for (int b = 0; b < kBlocks; ++b)
        {
            // The arithmetic wraps modulo 2^32 and the start value is fixed, so each run sends the
            // same sequence. The low bits of such a generator repeat quickly, hence the shifts:
            // the first step gives 87628868, whose program is 342300 % 6 = 0.
            seed = seed * 1664525u + 1013904223u;
            const uint32_t program = (seed >> 8) % kProgramCount;
            const uint32_t index = (seed >> 16) % kInputParameterCount;
            events.clear();
            events.paramValue(index, kProgramValues[program][index], 0);
            for (uint32_t i = 0; i < 64; ++i)
                block.input(0)[i] = block.input(1)[i] = 0.4f * std::sin(0.07f * static_cast<float>(b * 64 + i));
            instance.process(events, block, out);
        }
        done = true;
    });

    int rounds = 0;
    std::vector<std::string> badValues;
    while (!done.load())
    {
        ++rounds;
        // Even rounds carry parameter values. With six programs, 0, 2 and 4 therefore come with
        // values and 1, 3 and 5 without.
        ClapInStream in(programState(static_cast<uint32_t>(rounds) % kProgramCount, rounds % 2 == 0), 13);
        instance.load(in);
        const std::string saved = instance.saveBytes();
        const std::vector<std::string> strings = clapStateStrings(saved);
        // Steps by one string, not two, because a lone marker such as those in programState shifts
        // the symbol and value pairs.
        for (size_t s = 0; s + 1 < strings.size(); ++s)
            for (uint32_t i = 0; i < kInputParameterCount; ++i)
                if (strings[s] == kParameterSpecs[i].symbol)
                {
                    const float v = std::strtof(strings[s + 1].c_str(), nullptr);
                    if (allowed[i].count(v) == 0)
                        badValues.push_back(strings[s] + " saved as " + strings[s + 1]);
                }
        for (uint32_t i = 0; i < kInputParameterCount; ++i)
        {
            const float v = static_cast<float>(instance.value(i));
            if (allowed[i].count(v) == 0)
                badValues.push_back(std::string(kParameterSpecs[i].symbol) + " read as " + std::to_string(v));
        }
    }
    audio.join();
    EXPECT_GT(rounds, 1);
    // The message is evaluated only when the check fails, so front() is not reached with an empty
    // list.
    EXPECT_TRUE(badValues.empty()) << badValues.front();
}

TEST(Concurrency, Vst3ComponentProcessAgainstStateAndController)
{
    Vst3Module module(KESTRO_VST3_MODULE);
    ASSERT_TRUE(module.ready()) << module.error();
    Vst3Instance instance(module);
    ASSERT_TRUE(instance.ready()) << instance.error();
    ASSERT_EQ(instance.prepare(48000.0, 64), static_cast<v3_result>(V3_OK));

    std::atomic<bool> done{false};
    std::thread audio([&] {
        uint32_t seed = 777;
        for (int b = 0; b < kBlocks; ++b)
        {
            seed = seed * 1664525u + 1013904223u;
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 64; ++i)
                    instance.inputChannel(c)[i] = 0.3f * std::sin(0.05f * static_cast<float>(b * 64 + i));
            instance.inputChanges().clear();
            // The id is the parameter index plus 3, and the normalised value is one of eleven
            // steps from 0.0 to 1.0.
            instance.inputChanges().add({{3 + (seed >> 8) % kInputParameterCount, 0, ((seed >> 16) % 11) / 10.0}});
            instance.processPrepared(64);
        }
        done = true;
    });

    int rounds = 0;
    std::vector<std::string> problems;
    while (!done.load())
    {
        ++rounds;
        const std::string chunk = programState(static_cast<uint32_t>(rounds) % kProgramCount, true);
        const std::vector<uint8_t> bytes(chunk.begin(), chunk.end());
        if (instance.setState(bytes, 11) != static_cast<v3_result>(V3_OK))
            problems.push_back("setState failed");
        std::vector<uint8_t> saved;
        if (instance.getState(saved) != static_cast<v3_result>(V3_OK) || saved.empty())
            problems.push_back("getState failed");
        // the controller lives on this thread: a program change and a value
        instance.ctrl()->set_parameter_normalised(instance.controller, 2, (rounds % 6) / 5.0);
        instance.ctrl()->set_parameter_normalised(instance.controller, 10, 0.5);
        const double n = instance.ctrl()->get_parameter_normalised(instance.controller, 10);
        // Written as a negation so that NaN, which fails both comparisons, is reported as well.
        if (!(n >= 0.0 && n <= 1.0))
            problems.push_back("controller value out of range");
    }
    audio.join();
    EXPECT_GT(rounds, 1);
    EXPECT_TRUE(problems.empty()) << problems.front();
}
