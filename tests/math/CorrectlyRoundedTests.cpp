// Sampled checks of the correctly rounded maths against MPFR (`make mathcheck`
// checks every float): every 4093rd bit pattern, the special values and the
// edges of each rule, and every exception-table input with its neighbours;
// the array forms give the scalar bits at odd lengths, offsets and in place,
// in both floating-point modes the engine runs in.
// Then e^x - 1 against MPFR within its stated bound.

#include "CorrectlyRounded.hpp"
#include "FloatingPointMode.hpp"
#include "MpfrReference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

using namespace DISTRHO::engine;
namespace detail = DISTRHO::engine::cr::detail;
using namespace kestro_math;

namespace {

constexpr uint32_t kStride = 4093;  // prime: the samples fall on every mantissa pattern

struct Case {
    Function f;
    float (*scalar)(float);
    detail::ArrayForm (*array)(detail::ArrayPath);  // null: no array form (log10)
    detail::Exceptions (*exceptions)();
    detail::Evaluation (*evaluation)(float);
    std::vector<float> edges;  // values where a rule of the function changes
};

void PrintTo(const Case& c, std::ostream* os) { *os << nameOf(c.f); }

float exp10Scalar(float x) { return cr::exp10(x); }
float tanhScalar(float x) { return cr::tanh(x); }
float log10Scalar(float x) { return cr::log10(x); }

const float kInf = std::numeric_limits<float>::infinity();

// Edges: where a rule of the function changes, and inputs the exhaustive check
// found to evaluate within the window of a rounding boundary (the last ones
// in each list: the array forms redo those lanes; the two for log10 are the
// ones its exception table holds).
const Case kCases[] = {
    {Function::exp10, exp10Scalar, detail::exp10ArrayForm, detail::exp10Exceptions, detail::exp10Evaluation,
     {-37.9f, 39.0f, -46.0f, 38.5318394f, -44.8534f, -45.1545f, -37.929779f, -3.6f, 0.9f, 1.0f, 2.0f, 5.0f, 10.0f,
      11.0f, -1.0f, 0x1p-25f, -0x1p-25f, 0x1p-27f, -0x1p-27f,
      0x1.bcb7aap-26f, 0x1.bcb7b6p-26f, -0x1.bcb7acp-27f, -0x1.46110cp-1f, -0x1.c20872p-1f, -0x1.e473d8p-1f,
      0x1.d4f15ap+0f, -0x1.10676p+1f, -0x1.6f71bp+1f, -0x1.7641e4p+1f, 0x1.17e85ap+5f, -0x1.ffa768p+4f}},
    {Function::tanh, tanhScalar, detail::tanhArrayForm, detail::tanhExceptions, detail::tanhEvaluation,
     {0x1p-13f, -0x1p-13f, 9.125f, -9.125f, 9.0109f, 0.5f, 1.0f, 0.25f, 0.54930614f,
      0x1.713744p-12f, -0x1.4f7476p-11f, 0x1.2e57ccp-1f, -0x1.416cfep-1f, 0x1.2ff78ep+0f, -0x1.a7dd4ep+1f,
      0x1.8f60bep+2f, -0x1.8bd194p+2f}},
    {Function::log10, log10Scalar, nullptr, detail::log10Exceptions, detail::log10Evaluation,
     {1.0f, 10.0f, 100.0f, 1e10f, 1e-10f, 0.1f, 1.0f - 0x1p-8f, 1.0f + 0x1p-7f, 1.0f - 0x1p-24f, 1.0f + 0x1p-23f,
      3.16228e-5f, 64.0f, 2.0f, 0.5f,
      0x1.0af80cp-14f, 0x1.b257dp-1f, 0x1.353854p+0f, 0x1.46806ap+3f, 0x1.1727b8p-91f, 0x1.292424p-33f}},
};

// Every sample, special value, edge and exception input, with neighbours.
std::vector<float> inputsFor(const Case& c)
{
    std::vector<float> in;
    for (uint64_t u = 0; u <= 0xffffffffu; u += kStride)
        in.push_back(floatFrom(static_cast<uint32_t>(u)));
    const float specials[] = {0.0f, -0.0f, kInf, -kInf, std::numeric_limits<float>::quiet_NaN(),
                              -std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::signaling_NaN(),
                              std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
                              floatFrom(0x007fffffu), floatFrom(0x807fffffu), std::numeric_limits<float>::min(),
                              -std::numeric_limits<float>::min(), std::numeric_limits<float>::max(),
                              -std::numeric_limits<float>::max()};
    std::vector<uint32_t> centres;
    for (float v : specials)
        centres.push_back(bitsOf(v));
    for (float v : c.edges)
        centres.push_back(bitsOf(v));
    const detail::Exceptions table = c.exceptions();
    for (uint32_t i = 0; i < table.count; ++i)
    {
        centres.push_back(table.entries[i].input);
        if (c.f == Function::tanh)
            centres.push_back(table.entries[i].input | 0x80000000u);
    }
    for (uint32_t centre : centres)
        for (int d = -3; d <= 3; ++d)
            in.push_back(floatFrom(centre + static_cast<uint32_t>(d)));
    return in;
}

class CorrectlyRounded : public ::testing::TestWithParam<Case> {};

TEST_P(CorrectlyRounded, AgreesWithMpfr)
{
    const Case& c = GetParam();
    MpfrFloat mpfr;
    uint64_t wrong = 0;
    for (float x : inputsFor(c))
    {
        const float got = c.scalar(x);
        const float want = x != x ? x : mpfr(c.f, x);
        if (!sameResult(got, want) && ++wrong <= 10)
            ADD_FAILURE() << nameOf(c.f) << "(" << std::hexfloat << x << ") gave " << got << ", MPFR " << want;
    }
    EXPECT_EQ(wrong, 0u);
}

// Each entry is needed (its input's evaluation is flagged and rounds the
// wrong way) and holds MPFR's result; inputs ascend for the binary search.
TEST(CorrectlyRoundedExceptions, AreNeededAndHoldMpfrResults)
{
    MpfrFloat mpfr;
    uint32_t entries = 0;
    for (const Case& c : kCases)
    {
        const detail::Exceptions table = c.exceptions();
        entries += table.count;
        for (uint32_t i = 0; i < table.count; ++i)
        {
            const detail::Exception& e = table.entries[i];
            const float x = floatFrom(e.input);
            if (i > 0)
            {
                EXPECT_LT(table.entries[i - 1].input, e.input) << nameOf(c.f);
            }
            EXPECT_EQ(bitsOf(mpfr(c.f, x)), e.output) << nameOf(c.f) << std::hexfloat << " " << x;
            const detail::Evaluation ev = c.evaluation(x);
            EXPECT_TRUE(ev.nearBoundary) << nameOf(c.f) << std::hexfloat << " " << x;
            EXPECT_NE(bitsOf(static_cast<float>(ev.value)), e.output) << nameOf(c.f) << std::hexfloat << " " << x;
        }
    }
    EXPECT_GT(entries, 0u);
}

// Both with the default floating-point mode and with flush-to-zero and
// denormals-are-zero, as the processor sets them around each block.
class CorrectlyRoundedArray : public ::testing::TestWithParam<Case> {};

TEST_P(CorrectlyRoundedArray, GivesScalarBits)
{
    const Case& c = GetParam();
    const std::vector<float> in = inputsFor(c);
    const uint32_t n = static_cast<uint32_t>(in.size());
    auto compare = [&](const char* mode, const char* pathName, detail::ArrayForm array) {
        std::vector<float> scalar(n), out(n + 1), inPlace(in);
        for (uint32_t i = 0; i < n; ++i)
            scalar[i] = c.scalar(in[i]);

        // one call at an odd offset, then in place in pieces of every length 0..13
        array(in.data(), out.data() + 1, n);
        uint32_t length = 0;
        for (uint32_t i = 0; i < n; i += length, length = (length + 1) % 14)
            array(inPlace.data() + i, inPlace.data() + i, std::min(length, n - i));

        uint64_t differ = 0;
        for (uint32_t i = 0; i < n; ++i)
            if ((bitsOf(out[i + 1]) != bitsOf(scalar[i]) || bitsOf(inPlace[i]) != bitsOf(scalar[i])) && ++differ <= 10)
                ADD_FAILURE() << mode << ", " << pathName << ": " << nameOf(c.f) << "(" << std::hexfloat << in[i]
                              << "): scalar " << scalar[i] << ", array " << out[i + 1] << ", in place " << inPlace[i];
        EXPECT_EQ(differ, 0u) << mode << ", " << pathName;
        out[0] = 12345.0f;
        array(in.data(), out.data(), 0);  // n = 0 touches nothing
        EXPECT_EQ(out[0], 12345.0f);
    };
    // SSE2, AVX2 where this processor has it, and what processing uses
    const std::pair<const char*, detail::ArrayPath> paths[] = {
        {"SSE2", detail::ArrayPath::Sse2}, {"AVX2", detail::ArrayPath::Avx2}, {"chosen", detail::ArrayPath::Best}};
    ASSERT_NE(c.array(detail::ArrayPath::Best), nullptr);
    for (const auto& [name, path] : paths)
    {
        const detail::ArrayForm array = c.array(path);
        if (array == nullptr)
            continue;  // not on this processor or build
        compare("default mode", name, array);
        DISTRHO::ScopedFlushDenormals flush;
        compare("flush-to-zero", name, array);
    }
}

std::string caseName(const ::testing::TestParamInfo<Case>& p) { return nameOf(p.param.f); }

std::vector<Case> withArrayForm()
{
    std::vector<Case> cases;
    for (const Case& c : kCases)
        if (c.array != nullptr)
            cases.push_back(c);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Functions, CorrectlyRounded, ::testing::ValuesIn(kCases), caseName);
INSTANTIATE_TEST_SUITE_P(Functions, CorrectlyRoundedArray, ::testing::ValuesIn(withArrayForm()), caseName);

// ---------------------------------------------------------------------------

// |expm1(x) - e^x + 1| in units of the last place of the exact value.
class Expm1Error {
public:
    Expm1Error()
    {
        mpfr_init2(exact, 200);
        mpfr_init2(diff, 200);
    }
    ~Expm1Error()
    {
        mpfr_clear(exact);
        mpfr_clear(diff);
    }
    double operator()(double x)
    {
        mpfr_set_d(exact, x, MPFR_RNDN);
        mpfr_expm1(exact, exact, MPFR_RNDN);
        const double got = cr::expm1(x);
        if (mpfr_zero_p(exact))
            return got == 0.0 ? 0.0 : std::numeric_limits<double>::infinity();
        mpfr_sub_d(diff, exact, got, MPFR_RNDN);
        const long exponent = mpfr_get_exp(exact);  // exact in [2^(e-1), 2^e)
        mpfr_mul_2si(diff, diff, 53 - exponent, MPFR_RNDN);
        return std::fabs(mpfr_get_d(diff, MPFR_RNDN));
    }

private:
    mpfr_t exact, diff;
};

TEST(CorrectlyRoundedExpm1, WithinItsBoundOnTheCoefficientRange)
{
    constexpr double kBound = 0.65;  // ulp, stated in CorrectlyRounded.hpp
    Expm1Error error;
    double largest = 0.0, at = 0.0;
    auto check = [&](double x) {
        const double e = error(x);
        if (e > largest)
        {
            largest = e;
            at = x;
        }
    };
    // evenly over [-1, 0], then geometrically towards 0, then the engine's arguments
    for (int i = 0; i <= 200000; ++i)
        check(-i / 200000.0);
    for (double x = -1.0; x < -1e-300; x *= 0.996)
        check(x);
    for (double rate : {8000.0, 44100.0, 48000.0, 96000.0, 192000.0, 384000.0})
    {
        check(-6911.503837898 / rate);
        for (double seconds = 0.0001; seconds < 5.0; seconds *= 1.01)
            check(-1.0 / (rate * seconds));
    }
    EXPECT_LE(largest, kBound) << "at " << std::hexfloat << at;
    RecordProperty("largest_error_ulp", std::to_string(largest));
}

TEST(CorrectlyRoundedExpm1, SpecialValues)
{
    EXPECT_EQ(bitsOf(static_cast<float>(cr::expm1(0.0))), bitsOf(0.0f));
    EXPECT_TRUE(std::signbit(cr::expm1(-0.0)));
    EXPECT_EQ(cr::expm1(-40.5), -1.0);
    EXPECT_EQ(cr::expm1(-std::numeric_limits<double>::infinity()), -1.0);
    EXPECT_EQ(cr::expm1(710.0), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(cr::expm1(std::numeric_limits<double>::quiet_NaN())));
    Expm1Error error;
    for (double x : {-39.9, -20.0, -5.0, 0.5, 1.0, 10.0, 700.0})
        EXPECT_LE(error(x), 1.0) << x;
}

}  // namespace
