// libFuzzer target: blocks of arbitrary audio (NaN, infinities, subnormals,
// huge values) with arbitrary parameter events (any id, any value, other
// event types and spaces) through the CLAP module's process. Every output
// sample must be finite and not subnormal, and the meters within bounds.

#include "FuzzSupport.hpp"

#include "ClapHost.hpp"

#include <cmath>
#include <cstring>

using namespace kestro_test;

namespace {

// Turns the fuzz input into a sample rate and up to eight blocks of events and audio, and runs
// them through one plug-in instance. A single Reader is consumed front to back, so each choice
// depends on the bytes taken before it. Once the input is used up it yields zeros, so even an
// empty input decodes to a valid setup. A failed check ends the process through fuzzFailure.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t position = 0;

    bool empty() const { return position >= size; }
    uint8_t byte() { return position < size ? data[position++] : 0; }
    uint32_t word()
    {
        uint32_t bits = 0;
        // Least significant byte first: 00 00 80 3f becomes 0x3f800000, which number() turns into
        // 1.0f.
        for (int i = 0; i < 4; ++i)
            bits |= static_cast<uint32_t>(byte()) << (8 * i);
        return bits;
    }
    float number()
    {
        const uint32_t bits = word();
        float f;
        // Copying the bits lets every pattern through, NaN and subnormals included.
        std::memcpy(&f, &bits, sizeof(f));
        return f;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Loaded once per process, while the instance below is new for each input, so a failure can be
    // reproduced from its input alone.
    static ClapModule& module = ClapModule::get();
    if (!module.ok())
        fuzzFailure("the CLAP module did not load: " + module.error());

    Reader in{data, size};
    ClapHost host;
    ClapInstance instance(host);
    const double rates[] = {44100.0, 48000.0, 8000.0, 384000.0, 96000.0};
    if (!instance.created() || !instance.init() || !instance.activate(rates[in.byte() % 5], 1, 512)
        || !instance.startProcessing())
        fuzzFailure("the plug-in could not be set up");

    ClapAudioBlock block(512);
    ClapEventList events(64), out(64);
    for (int blocks = 0; blocks < 8 && !in.empty(); ++blocks)
    {
        events.clear();
        const int eventCount = in.byte() % 6;
        for (int e = 0; e < eventCount; ++e)
        {
            // One byte steers the event: the top bit asks for a full 32-bit id, 0x20 under mask
            // 0x60 for a small value, and a low nibble of 15 for a raw event. So 0x25 gives id 5
            // with a value from -20 to 235, sent as a normal parameter event.
            const uint8_t kind = in.byte();
            const clap_id id = kind & 0x80 ? in.word() : kind % 16;
            double value = in.number();
            if ((kind & 0x60) == 0x20)
                value = static_cast<double>(in.byte()) - 20.0;
            if ((kind & 0x0f) == 0x0f)
            {
                clap_event_param_value_t raw{};
                // Braces fix the order of the two reads: space 0 to 2, then type 0 to 11. The size
                // remains that of a parameter event whatever the type says.
                raw.header = {sizeof(raw), 0, static_cast<uint16_t>(in.byte() % 3), static_cast<uint16_t>(in.byte() % 12), 0};
                raw.param_id = id;
                raw.value = value;
                events.raw(raw.header);
            }
            else
                events.paramValue(id, value, in.byte() % 64);
        }

        // One choice in four gives a tiny block of 0 to 2 frames; the rest give 1 to 512, the
        // maximum passed to activate.
        const uint32_t frames = in.byte() % 4 == 0 ? in.byte() % 3 : 1 + (in.byte() | (in.byte() << 8)) % 512;
        for (uint32_t i = 0; i < frames; ++i)
        {
            block.input(0)[i] = in.empty() ? 0.0f : in.number();
            block.input(1)[i] = in.empty() ? block.input(0)[i] : in.number();
        }
        block.fillOutputs(0.0f);

        ClapAudioBlock& audio = block;
        audio.setFrames(frames);
        if (instance.process(events, audio, out) != CLAP_PROCESS_CONTINUE)
            fuzzFailure("process failed");
        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t i = 0; i < frames; ++i)
            {
                const float v = audio.output(c)[i];
                if (!std::isfinite(v) || std::fpclassify(v) == FP_SUBNORMAL)
                    fuzzFailure("output sample " + std::to_string(i) + " is " + std::to_string(v));
            }
        checkClapParameters(instance);
    }
    return 0;
}
