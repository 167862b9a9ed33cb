// libFuzzer target: arbitrary bytes into the VST3 component's setState and the
// controller's setComponentState, in pieces of a size taken from the input.
// Afterwards the component's values are in range and its state saves, loads
// and saves again to the same bytes.

#include "FuzzSupport.hpp"

#include "Vst3Host.hpp"

#include <vector>

using namespace kestro_test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Vst3Module module(KESTRO_VST3_MODULE);
    if (!module.ready())
        fuzzFailure("the VST3 module did not load: " + module.error());

    const int32_t piece = size > 0 ? 1 + data[0] % 97 * 7 : 1;
    const std::vector<uint8_t> bytes(data, data + size);

    Vst3Instance instance(module);
    if (!instance.ready())
        fuzzFailure("the VST3 instance could not be created: " + instance.error());
    instance.setState(bytes, piece);
    instance.setControllerState(bytes, piece == 1 ? 0 : piece - 1);

    // the controller's view of every parameter stays within 0..1
    for (v3_param_id id = 3; id < 17; ++id)
    {
        const double n = instance.ctrl()->get_parameter_normalised(instance.controller, id);
        if (!(n >= 0.0 && n <= 1.0))
            fuzzFailure("controller parameter " + std::to_string(id) + " reads " + std::to_string(n));
    }

    std::vector<uint8_t> first, second;
    if (instance.getState(first) != static_cast<v3_result>(V3_OK) || first.empty())
        fuzzFailure("getState failed after a load");
    if (instance.setState(first, 1 + piece % 13) != static_cast<v3_result>(V3_OK))
        fuzzFailure("a state the component saved does not load");
    if (instance.getState(second) != static_cast<v3_result>(V3_OK) || second != first)
        fuzzFailure("save, load, save gave different bytes");
    return 0;
}
