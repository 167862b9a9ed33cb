// Benchmarks of the engine and of the built CLAP module, with the ratios that
// matter printed at the end. The machine may be shared and noisy, so the
// figures to read are the ratios of runs measured side by side, not the
// absolute times.
//
// What runs, file by file:
//   EngineBench.cpp   the engine alone, against its step-by-step reference
//   ModuleBench.cpp   the CLAP module's process call (hosted by ModuleHost)
//   PeerBench.cpp     other transient shapers as LV2 plug-ins (Lv2Peer)
//   Fixtures.cpp      the material played (RealDrums: the recorded kit) and
//                     the settings measured
//   RatioReporter.cpp the ratios printed after the runs

#include "RatioReporter.hpp"

#include <benchmark/benchmark.h>

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    kestro_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printSummary();
    benchmark::Shutdown();
    return 0;
}
