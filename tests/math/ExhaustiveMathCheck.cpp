// kestro-mathcheck: every float through cr::exp10, cr::tanh and cr::log10,
// scalar and array forms, against a higher-precision reference.
//
//   kestro-mathcheck [--exceptions] [exp10] [tanh] [log10]
//
// The reference is glibc's long double function rounded to float, except
// where that long double lies within 2^-50 of a float rounding boundary:
// there MPFR decides. tanh's reference is evaluated for x >= 0 and negated
// for -x (tanh is odd and rounding to nearest is symmetric); every bit pattern
// of both signs still goes through the functions under test. The array forms
// run over the same inputs, the SSE2 ones into another array at an odd offset
// and the widest the processor has (AVX2 where present, as processing uses)
// in place in pieces of odd length, and must give the scalar bits.
//
// It also finds the inputs whose evaluation in double rounds the wrong way:
// each must be flagged as near a boundary and be in the function's exception
// table; --exceptions prints the tables the code needs. Exit status 0 only if
// nothing is wrong.

#include "CorrectlyRounded.hpp"
#include "MpfrReference.hpp"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace DISTRHO::engine;
namespace detail = DISTRHO::engine::cr::detail;
using namespace kestro_math;

static_assert(LDBL_MANT_DIG == 64, "the reference needs x87 extended precision long double");

namespace {

constexpr uint32_t kBatch = 1u << 16;
constexpr uint32_t kPiece = 1021;  // odd length for the in-place calls

struct Totals {
    uint64_t inputs = 0;
    uint64_t mpfrDecisions = 0;
    uint64_t incorrect = 0;
    uint64_t mismatches = 0;
    uint64_t nearBoundary = 0;
    uint64_t unflaggedWrong = 0;  // evaluation rounds wrong but is not flagged
    double largestError = 0.0;    // evaluation error, in units of 2^-29 of the float's last place
    uint32_t largestErrorInput = 0;
    std::vector<detail::Exception> needed;

    void add(const Totals& o)
    {
        inputs += o.inputs;
        mpfrDecisions += o.mpfrDecisions;
        incorrect += o.incorrect;
        mismatches += o.mismatches;
        nearBoundary += o.nearBoundary;
        unflaggedWrong += o.unflaggedWrong;
        if (o.largestError > largestError)
        {
            largestError = o.largestError;
            largestErrorInput = o.largestErrorInput;
        }
        needed.insert(needed.end(), o.needed.begin(), o.needed.end());
    }
};

std::mutex printLock;
std::atomic<int> reportsLeft{20};

void report(const char* what, Function f, float x, float got, float want)
{
    if (reportsLeft.fetch_sub(1) <= 0)
        return;
    std::lock_guard<std::mutex> lock(printLock);
    std::printf("  %s: %s(%a) [0x%08" PRIx32 "] gave %a [0x%08" PRIx32 "], expected %a [0x%08" PRIx32 "]\n", what,
                nameOf(f), x, bitsOf(x), got, bitsOf(got), want, bitsOf(want));
}

long double referenceLong(Function f, float x)
{
    switch (f)
    {
    case Function::exp10:
        // Past the range of finite nonzero float results exp10l takes its slow
        // overflow and underflow paths; the rounded results are plain there:
        // 10^39 > 2^128 and 10^-46 < 2^-151.
        if (x > 39.0f)
            return HUGE_VALL;
        if (x < -46.0f)
            return 0.0L;
        return exp10l(x);
    case Function::tanh: return tanhl(x);
    case Function::log10: return log10l(x);
    }
    return 0;
}

// A fast form of nearMidpoint for results in the normal float range: the 40
// bits of the long double's significand below the float's last place read
// 2^39 at the midpoint; 2^-50 of the value is at most 2^14 of those units.
bool nearMidpointFast(long double v)
{
    const long double a = std::fabs(v);
    if (!(a >= 0x1p-126L && a < 0x1p127L))
        return nearMidpoint(v);
    uint64_t significand;
    std::memcpy(&significand, &a, sizeof(significand));
    const uint64_t low = significand & ((uint64_t(1) << 40) - 1);
    const uint64_t distance = low > (uint64_t(1) << 39) ? low - (uint64_t(1) << 39) : (uint64_t(1) << 39) - low;
    return distance <= (uint64_t(1) << 14);
}

// The error of an evaluation in double, in units of 2^-29 of the last place
// of the float nearest to the exact value, which are the double's units there
// (results in the normal range only).
double evaluationError(double value, long double exact)
{
    const double a = std::fabs(static_cast<double>(exact));
    if (!(a >= 0x1p-126 && a < 0x1p128) || !std::isfinite(value))
        return 0.0;
    uint64_t bits;
    std::memcpy(&bits, &a, sizeof(bits));
    bits = ((bits >> 52) - 52) << 52;  // 2^(exponent - 52)
    double unit;
    std::memcpy(&unit, &bits, sizeof(unit));
    return std::fabs(static_cast<double>(value - exact)) / unit;
}

float scalarOf(Function f, float x)
{
    switch (f)
    {
    case Function::exp10: return cr::exp10(x);
    case Function::tanh: return cr::tanh(x);
    case Function::log10: return cr::log10(x);
    }
    return 0;
}

// The array forms of one path: SSE2, or the widest the processor has (AVX2
// where present), which is what processing uses. log10 has no array form: the
// scalar form stands in, so its runs check nothing there.
void arrayOf(Function f, detail::ArrayPath path, const float* x, float* y, uint32_t n)
{
    switch (f)
    {
    case Function::exp10: detail::exp10ArrayForm(path)(x, y, n); return;
    case Function::tanh: detail::tanhArrayForm(path)(x, y, n); return;
    case Function::log10:
        for (uint32_t i = 0; i < n; ++i)
            y[i] = cr::log10(x[i]);
        return;
    }
}

detail::Evaluation evaluationOf(Function f, float x)
{
    switch (f)
    {
    case Function::exp10: return detail::exp10Evaluation(x);
    case Function::tanh: return detail::tanhEvaluation(x);
    case Function::log10: return detail::log10Evaluation(x);
    }
    return {0, false};
}

detail::Exceptions exceptionsOf(Function f)
{
    switch (f)
    {
    case Function::exp10: return detail::exp10Exceptions();
    case Function::tanh: return detail::tanhExceptions();
    case Function::log10: return detail::log10Exceptions();
    }
    return {nullptr, 0};
}

// One batch of bit patterns [first, first + count); for tanh, their negatives too.
void checkBatch(Function f, uint32_t first, uint32_t count, MpfrFloat& mpfr, Totals& t, std::vector<float>& x,
                std::vector<float>& yArray, std::vector<float>& yInPlace)
{
    const bool odd = f == Function::tanh;
    const uint32_t lanes = odd ? 2 * count : count;
    for (uint32_t i = 0; i < count; ++i)
    {
        x[i] = floatFrom(first + i);
        if (odd)
            x[count + i] = floatFrom((first + i) | 0x80000000u);
    }
    // the SSE2 array form at an odd offset into its output, and the widest
    // one in place in pieces
    arrayOf(f, detail::ArrayPath::Sse2, x.data(), yArray.data() + 1, lanes);
    std::copy(x.begin(), x.begin() + lanes, yInPlace.begin());
    for (uint32_t i = 0; i < lanes; i += kPiece)
        arrayOf(f, detail::ArrayPath::Best, yInPlace.data() + i, yInPlace.data() + i, std::min(kPiece, lanes - i));

    for (uint32_t i = 0; i < count; ++i)
    {
        const float xi = x[i];
        float want;
        long double exact = 0;
        // NaN for NaN, and for log10 of a negative number (whose slow path in
        // log10l, and x87 arithmetic on its NaN, would take most of the time)
        const bool nanResult = xi != xi || (f == Function::log10 && xi < 0.0f);
        if (nanResult)
            want = xi != xi ? xi : std::numeric_limits<float>::quiet_NaN();
        else
        {
            exact = referenceLong(f, xi);
            want = static_cast<float>(exact);
            if (nearMidpointFast(exact))
            {
                want = mpfr(f, xi);
                ++t.mpfrDecisions;
            }
        }
        for (int sign = 0; sign < (odd ? 2 : 1); ++sign)
        {
            const uint32_t lane = i + (sign ? count : 0);
            const float in = x[lane];
            const float expected = sign ? -want : want;
            const float got = scalarOf(f, in);
            ++t.inputs;
            if (!sameResult(got, expected))
            {
                ++t.incorrect;
                report("incorrectly rounded", f, in, got, expected);
            }
            if (bitsOf(yArray[lane + 1]) != bitsOf(got) || bitsOf(yInPlace[lane]) != bitsOf(got))
            {
                ++t.mismatches;
                report("array form differs", f, in, bitsOf(yArray[lane + 1]) != bitsOf(got) ? yArray[lane + 1]
                                                                                           : yInPlace[lane],
                       got);
            }
            if (nanResult)
                continue;
            const detail::Evaluation e = evaluationOf(f, in);
            t.nearBoundary += e.nearBoundary;
            if (!sameResult(static_cast<float>(e.value), expected))
            {
                if (!e.nearBoundary)
                {
                    ++t.unflaggedWrong;
                    report("evaluation rounds wrong outside the window", f, in, static_cast<float>(e.value), expected);
                }
                else if (!odd || sign == 0)
                    t.needed.push_back({bitsOf(in), bitsOf(expected)});
            }
            // the ranges with a constant result evaluate to that float
            const double error = static_cast<double>(static_cast<float>(e.value)) == e.value
                                     ? 0.0
                                     : evaluationError(e.value, sign ? -exact : exact);
            if (error > t.largestError)
            {
                t.largestError = error;
                t.largestErrorInput = bitsOf(in);
            }
        }
    }
}

struct Domain {
    Function f;
    const char* text;
    uint64_t patterns;  // bit patterns whose reference is evaluated
};

Totals checkFunction(const Domain& d, unsigned threads)
{
    const uint64_t batches = (d.patterns + kBatch - 1) / kBatch;
    std::atomic<uint64_t> next{0};
    std::vector<Totals> parts(threads);
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < threads; ++w)
        workers.emplace_back([&, w] {
            MpfrFloat mpfr;
            std::vector<float> x(2 * kBatch), yArray(2 * kBatch + 1), yInPlace(2 * kBatch);
            for (uint64_t b = next++; b < batches; b = next++)
            {
                const uint64_t first = b * kBatch;
                const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kBatch, d.patterns - first));
                checkBatch(d.f, static_cast<uint32_t>(first), count, mpfr, parts[w], x, yArray, yInPlace);
            }
        });
    for (auto& w : workers)
        w.join();
    Totals all;
    for (const auto& p : parts)
        all.add(p);
    std::sort(all.needed.begin(), all.needed.end(),
              [](const detail::Exception& a, const detail::Exception& b) { return a.input < b.input; });
    return all;
}

void printTable(Function f, const std::vector<detail::Exception>& needed)
{
    std::printf("constexpr Exception k%s%sExceptions[] = {\n", f == Function::exp10 ? "Exp10" : "",
                f == Function::tanh ? "Tanh" : f == Function::log10 ? "Log10" : "");
    for (const auto& e : needed)
        std::printf("    {0x%08" PRIx32 "u, 0x%08" PRIx32 "u},  // %s(%a) = %a\n", e.input, e.output, nameOf(f),
                    floatFrom(e.input), floatFrom(e.output));
    std::printf("    {0xffffffffu, 0},  // end\n};\n");
}

}  // namespace

int main(int argc, char** argv)
{
    bool printExceptions = false;
    std::vector<Function> chosen;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--exceptions")
            printExceptions = true;
        else if (a == "exp10")
            chosen.push_back(Function::exp10);
        else if (a == "tanh")
            chosen.push_back(Function::tanh);
        else if (a == "log10")
            chosen.push_back(Function::log10);
        else
        {
            std::fprintf(stderr, "usage: %s [--exceptions] [exp10] [tanh] [log10]\n", argv[0]);
            return 2;
        }
    }
    if (chosen.empty())
        chosen = {Function::exp10, Function::tanh, Function::log10};

    const Domain domains[] = {
        {Function::exp10, "every float (all 2^32 bit patterns)", uint64_t(1) << 32},
        {Function::tanh, "every float (all 2^32 bit patterns; reference for x >= 0, negated for -x)", uint64_t(1) << 31},
        {Function::log10, "every float (all 2^32 bit patterns)", uint64_t(1) << 32},
    };
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::printf("kestro-mathcheck: %u threads, MPFR %s, array forms: SSE2 and %s\n", threads, mpfr_get_version(),
                detail::exp10ArrayForm(detail::ArrayPath::Avx2) != nullptr ? "AVX2" : "SSE2 again (no AVX2 here)");

    bool ok = true;
    std::vector<std::pair<Function, std::vector<detail::Exception>>> tables;
    const auto start = std::chrono::steady_clock::now();
    for (const Function f : chosen)
    {
        const Domain& d = domains[static_cast<int>(f)];
        const auto t0 = std::chrono::steady_clock::now();
        const Totals t = checkFunction(d, threads);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

        const detail::Exceptions table = exceptionsOf(f);
        uint64_t unneeded = 0;
        for (uint32_t i = 0; i < table.count; ++i)
        {
            const bool used = std::any_of(t.needed.begin(), t.needed.end(), [&](const detail::Exception& e) {
                return e.input == table.entries[i].input;
            });
            unneeded += !used;
        }
        const bool passed = t.incorrect == 0 && t.mismatches == 0 && t.unflaggedWrong == 0;
        ok = ok && passed;
        std::printf("%s: %s\n", nameOf(f), d.text);
        std::printf("  inputs checked:            %" PRIu64 "\n", t.inputs);
        std::printf("  MPFR decisions:            %" PRIu64 "\n", t.mpfrDecisions);
        std::printf("  incorrectly rounded:       %" PRIu64 "\n", t.incorrect);
        std::printf("  scalar-array mismatches:   %" PRIu64 "%s\n", t.mismatches,
                    f == Function::log10 ? " (no array form)" : "");
        std::printf("  evaluation in double:      largest error %.2f units of 2^-29 ulp (at %a), window 64;\n"
                    "                             %" PRIu64 " inputs near a boundary, %zu exceptions needed, %" PRIu32
                    " in the table (%" PRIu64 " unneeded)\n",
                    t.largestError, floatFrom(t.largestErrorInput), t.nearBoundary, t.needed.size(), table.count,
                    unneeded);
        if (t.unflaggedWrong != 0)
            std::printf("  evaluations rounding wrong outside the window: %" PRIu64 "\n", t.unflaggedWrong);
        std::printf("  time:                      %.1f s\n", seconds);
        std::printf("  %s\n", passed ? "PASS" : "FAIL");
        std::fflush(stdout);
        tables.emplace_back(f, t.needed);
    }
    std::printf("total time %.1f s: %s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                ok ? "all correctly rounded, array forms identical" : "FAILED");
    if (printExceptions)
    {
        std::printf("\n// Exception tables for plugin/engine/CorrectlyRounded.cpp\n");
        for (const auto& t : tables)
            printTable(t.first, t.second);
    }
    return ok ? 0 : 1;
}
