// Tarvane Kestro: correctly rounded single-precision maths (see the header).

#include "CorrectlyRounded.hpp"
#include "ProcessorFeatures.hpp"

#include <cstring>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
# include <emmintrin.h>
# define KESTRO_CR_SSE2 1
# if defined(KESTRO_AVX2_FORMS)
#  include <immintrin.h>
#  define KESTRO_CR_AVX2 1
# endif
#endif

namespace DISTRHO {
namespace engine {
namespace cr {

using detail::Evaluation;
using detail::Exception;
using detail::Exceptions;

namespace {

// Computes exp10, tanh and log10 of floats by evaluating them in double and rounding once to
// float; when the double falls too near a midpoint between two floats, a table of exceptions has
// the last word. The exponential and tanh share a 128-entry scale table, which the
// double-precision expm1 uses too. The array forms run the same steps on several lanes and hand
// doubtful or out-of-range lanes back to the scalar functions. The widest usable array form is
// picked once at load. All of it needs round-to-nearest mode and a compiler that does not reorder
// floating-point operations.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "IEEE binary32 and binary64 are required");

// The copy through memcpy reads the object's bits without breaking the aliasing rules, which a
// pointer cast would do; both types are four bytes wide.
inline uint32_t bitsOf(float v) noexcept
{
    uint32_t u;
    std::memcpy(&u, &v, sizeof(u));
    return u;
}

inline uint64_t bitsOf(double v) noexcept
{
    uint64_t u;
    std::memcpy(&u, &v, sizeof(u));
    return u;
}

// Takes bits as they are, so a pattern with exponent 0xff gives an infinity or NaN; callers pass
// patterns they have already checked or taken from a table.
inline float floatFrom(uint32_t u) noexcept
{
    float v;
    std::memcpy(&v, &u, sizeof(v));
    return v;
}

inline double doubleFrom(uint64_t u) noexcept
{
    double v;
    std::memcpy(&v, &u, sizeof(v));
    return v;
}

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------------------
// 2^(z/128) = 2^(k/128) * 2^(r/128), k = z rounded to an integer, |r| <= 1/2.
//
// kScale[j] holds 2^(j/128) rounded to double, its bits less j << 45, so that
// adding k << 45 to them gives the bits of s = 2^(k/128) as rounded (the
// integer part of k/128 lands in the exponent field), and the relative error
// of that rounding, which the polynomial's sum absorbs: 2^(z/128) is
// s * (1 + q) with q = p(r) + correction, to about 2^-60. Both columns, and
// the constants below, were computed with MPFR at 400 bits and rounded to
// nearest.

constexpr double kShift = 0x1.8p52;  // x + kShift - kShift rounds x to an integer

// The vector code loads a whole entry with one aligned 16-byte load and then separates the halves,
// so the bits must stay first, the correction second, and the alignment at 16.
struct alignas(16) ScaleEntry {
    uint64_t bits;
    double correction;
};

// Indexed by k & 127, while the whole of k is added in at bit 45. For k = 192, j is 64:
// 0x3feea09e667f3bcd + (192 << 45) = 0x4006a09e667f3bcd, which is 2^1.5. For k = -1, j is 127 and
// the sum is 0x3fefd3c22b8f71f1, about 0.9946 = 2^(-1/128).
alignas(16) constexpr ScaleEntry kScale[128] = {
    {0x3ff0000000000000u, 0x0p+0},
    {0x3feff63da9fb3335u, 0x1.b3b4f1a88bf6ep-54},
    {0x3fefec9a3e778061u, -0x1.160139cd8dc5dp-56},
    {0x3fefe315e86e7f85u, -0x1.05e7a108766d1p-54},
    {0x3fefd9b0d3158574u, 0x1.cd2523567f613p-55},
    {0x3fefd06b29ddf6deu, -0x1.bce8023f98efap-55},
    {0x3fefc74518759bc8u, 0x1.0f74e61e6c861p-57},
    {0x3fefbe3ecac6f383u, 0x1.0a3e45b33d399p-54},
    {0x3fefb5586cf9890fu, 0x1.79aa65d837b6dp-54},
    {0x3fefac922b7247f7u, 0x1.eb51a92fdeffcp-55},
    {0x3fefa3ec32d3d1a2u, 0x1.ebe3d702f9cd1p-60},
    {0x3fef9b66affed31bu, -0x1.a033489906e0bp-57},
    {0x3fef9301d0125b51u, -0x1.556522a2fbd0ep-54},
    {0x3fef8abdc06c31ccu, -0x1.080ef8c4eea55p-58},
    {0x3fef829aaea92de0u, -0x1.1c923b9d5f416p-54},
    {0x3fef7a98c8a58e51u, 0x1.0d3e3e95c55afp-55},
    {0x3fef72b83c7d517bu, -0x1.01b15eaa59348p-55},
    {0x3fef6af9388c8deau, -0x1.f1ff055de323dp-55},
    {0x3fef635beb6fcb75u, 0x1.b898c3f1353bfp-55},
    {0x3fef5be084045cd4u, -0x1.6d99c7611eb26p-54},
    {0x3fef54873168b9aau, 0x1.aecf73e3a2f6p-54},
    {0x3fef4d5022fcd91du, -0x1.fe782cb86389dp-55},
    {0x3fef463b88628cd6u, 0x1.a6f4144a6c38dp-55},
    {0x3fef3f49917ddc96u, 0x1.07a05b0e4047dp-55},
    {0x3fef387a6e756238u, 0x1.68efde3a8a894p-54},
    {0x3fef31ce4fb2a63fu, 0x1.75e18f274487dp-55},
    {0x3fef2b4565e27cddu, 0x1.0472b981fe7f2p-55},
    {0x3fef24dfe1f56381u, -0x1.6b87b3f71085ep-54},
    {0x3fef1e9df51fdee1u, 0x1.2f7e16d09ab31p-55},
    {0x3fef187fd0dad990u, -0x1.d219b1a6fbffap-60},
    {0x3fef1285a6e4030bu, 0x1.b3782720c0ab4p-55},
    {0x3fef0cafa93e2f56u, 0x1.e149289cecb8fp-57},
    {0x3fef06fe0a31b715u, 0x1.34d754db0abb6p-55},
    {0x3fef0170fc4cd831u, 0x1.64201e2ac744cp-55},
    {0x3feefc08b26416ffu, 0x1.fdd395dd3f84ap-55},
    {0x3feef6c55f929ff1u, -0x1.6a3803b8e5b04p-55},
    {0x3feef1a7373aa9cbu, -0x1.24aedcc4b5068p-54},
    {0x3feeecae6d05d866u, -0x1.907f81b512d8ep-54},
    {0x3feee7db34e59ff7u, -0x1.1d1e83e9436d2p-56},
    {0x3feee32dc313a8e5u, -0x1.91919b3ce1b15p-54},
    {0x3feedea64c123422u, 0x1.59f48a72a4c6dp-55},
    {0x3feeda4504ac801cu, -0x1.312607a28698ap-54},
    {0x3feed60a21f72e2au, -0x1.8a78f4817895bp-58},
    {0x3feed1f5d950a897u, -0x1.c2c9b67499a1bp-56},
    {0x3feece086061892du, 0x1.363ed60c2ac11p-59},
    {0x3feeca41ed1d0057u, 0x1.666093b0664efp-54},
    {0x3feec6a2b5c13cd0u, 0x1.ecce1daa10379p-57},
    {0x3feec32af0d7d3deu, 0x1.3ff8e3f0f123p-54},
    {0x3feebfdad5362a27u, 0x1.690cebb7aafbp-56},
    {0x3feebcb299fddd0du, 0x1.31dbdeb54e077p-54},
    {0x3feeb9b2769d2ca7u, -0x1.f94340071a38ep-55},
    {0x3feeb6daa2cf6642u, -0x1.7deccdc93a349p-55},
    {0x3feeb42b569d4f82u, -0x1.8dec6bd0f385fp-56},
    {0x3feeb1a4ca5d920fu, -0x1.61246ec7b5cf6p-55},
    {0x3feeaf4736b527dau, 0x1.3350518fdd78ep-54},
    {0x3feead12d497c7fdu, 0x1.b98b72f8a9b05p-56},
    {0x3feeab07dd485429u, 0x1.063e1e21c5409p-54},
    {0x3feea9268a5946b7u, 0x1.4c7855019c6eap-60},
    {0x3feea76f15ad2148u, 0x1.432e62b64c035p-54},
    {0x3feea5e1b976dc09u, -0x1.ce44a6199769fp-55},
    {0x3feea47eb03a5585u, -0x1.c33c53bef4da8p-55},
    {0x3feea34634ccc320u, -0x1.45378892be9aep-55},
    {0x3feea23882552225u, -0x1.3cedd78565858p-54},
    {0x3feea155d44ca973u, 0x1.710aa807e1964p-58},
    {0x3feea09e667f3bcdu, -0x1.3b3efbf5e2228p-54},
    {0x3feea012750bdabfu, -0x1.a12ad8734b982p-57},
    {0x3fee9fb23c651a2fu, -0x1.367efb86da9eep-57},
    {0x3fee9f7df9519484u, -0x1.0dc3d54e08851p-55},
    {0x3fee9f75e8ec5f74u, -0x1.81f647e5a3ecfp-56},
    {0x3fee9f9a48a58174u, -0x1.6ee4ac08b7dbp-55},
    {0x3fee9feb564267c9u, -0x1.619321e55e68ap-55},
    {0x3feea0694fde5d3fu, 0x1.09ccb5e09d4d3p-54},
    {0x3feea11473eb0187u, -0x1.b32dcb94da51dp-56},
    {0x3feea1ed0130c132u, 0x1.4ecfd5467c06bp-54},
    {0x3feea2f336cf4e62u, 0x1.5ebe1abd66c55p-57},
    {0x3feea427543e1a12u, -0x1.8a1c52fb3cf42p-55},
    {0x3feea589994cce13u, -0x1.369b6f13b3734p-54},
    {0x3feea71a4623c7adu, -0x1.05e843a19ff1ep-55},
    {0x3feea8d99b4492edu, -0x1.4d450d872576ep-54},
    {0x3feeaac7d98a6699u, 0x1.0ad675b0e8ap-54},
    {0x3feeace5422aa0dbu, 0x1.db72fc1f0eab4p-55},
    {0x3feeaf3216b5448cu, -0x1.5b6609cc5e7ffp-57},
    {0x3feeb1ae99157736u, 0x1.bf68359f35f44p-56},
    {0x3feeb45b0b91ffc6u, -0x1.3091fa71e3d83p-54},
    {0x3feeb737b0cdc5e5u, -0x1.da9b88b6c1e29p-58},
    {0x3feeba44cbc8520fu, -0x1.c23f97c90b959p-57},
    {0x3feebd829fde4e50u, -0x1.2434322f4f9aap-54},
    {0x3feec0f170ca07bau, -0x1.5ca6cd7668e4bp-55},
    {0x3feec49182a3f090u, 0x1.1affc2b91ce27p-56},
    {0x3feec86319e32323u, 0x1.dd235e10a73bbp-57},
    {0x3feecc667b5de565u, -0x1.7c50422622263p-55},
    {0x3feed09bec4a2d33u, 0x1.b1c86e3e231d5p-55},
    {0x3feed503b23e255du, -0x1.1bbd1d3bcbb15p-54},
    {0x3feed99e1330b358u, 0x1.0cc319cee31d2p-54},
    {0x3feede6b5579fdbfu, 0x1.469846e735ab3p-55},
    {0x3feee36bbfd3f37au, -0x1.2dfcd978e9db4p-55},
    {0x3feee89f995ad3adu, 0x1.c1a7792cb3387p-55},
    {0x3feeee07298db666u, -0x1.07b8f4ad1d9fap-54},
    {0x3feef3a2b84f15fbu, -0x1.5c3d956dcaebap-58},
    {0x3feef9728de5593au, -0x1.0a40e3da6f64p-54},
    {0x3feeff76f2fb5e47u, -0x1.8d6f438ad9334p-57},
    {0x3fef05b030a1064au, -0x1.1eee26b588a35p-54},
    {0x3fef0c1e904bc1d2u, 0x1.4ffd70a5fddcdp-56},
    {0x3fef12c25bd71e09u, -0x1.1bdfbfa9298acp-54},
    {0x3fef199bdd85529cu, 0x1.36eae30af0cb3p-56},
    {0x3fef20ab5fffd07au, 0x1.ee3325c9ffd94p-55},
    {0x3fef27f12e57d14bu, 0x1.4e08fd10959acp-55},
    {0x3fef2f6d9406e7b5u, 0x1.3cdaf384e1a67p-57},
    {0x3fef3720dcef9069u, 0x1.76b2c6c921968p-57},
    {0x3fef3f0b555dc3fau, -0x1.08a1883ccb5d2p-55},
    {0x3fef472d4a07897cu, -0x1.fad5d3ffffa6fp-55},
    {0x3fef4f87080d89f2u, -0x1.00dae3875a949p-54},
    {0x3fef5818dcfba487u, 0x1.4a385a63d07a7p-56},
    {0x3fef60e316c98398u, -0x1.2919e2040220fp-55},
    {0x3fef69e603db3285u, 0x1.e5a50d5c192acp-55},
    {0x3fef7321f301b460u, 0x1.43a59ac016b4bp-55},
    {0x3fef7c97337b9b5fu, -0x1.2d52107b43e1fp-55},
    {0x3fef864614f5a129u, -0x1.92ab93b470dc9p-55},
    {0x3fef902ee78b3ff6u, 0x1.4b604603a88d3p-56},
    {0x3fef9a51fbc74c83u, 0x1.3c5ec519d7271p-55},
    {0x3fefa4afa2a490dau, -0x1.ff7128fd391fp-55},
    {0x3fefaf482d8e67f1u, -0x1.dae98e223747dp-55},
    {0x3fefba1bee615a27u, 0x1.ec3bc41aa2008p-55},
    {0x3fefc52b376bba97u, 0x1.42b94c3a9eb32p-55},
    {0x3fefd0765b6e4540u, 0x1.a64a931d185eep-55},
    {0x3fefdbfdad9cbe14u, -0x1.e37bae43be3edp-55},
    {0x3fefe7c1819e90d8u, 0x1.7893b4d91cd9dp-56},
    {0x3feff3c22b8f71f1u, 0x1.305c14160cc89p-58},
};

// (ln 2 / 128)^n / n!: the Taylor series of 2^(r/128) - 1; the first term
// left out is below 2^-60 for |r| <= 1/2.
constexpr double kP1 = 0x1.62e42fefa39efp-8;
// The powers of ln 2 / 128 are already in these coefficients, so they fit r in 1/128 octave steps
// and not the natural-log r of expm1, which has plain 1/n! coefficients.
constexpr double kP2 = 0x1.ebfbdff82c58fp-17;
constexpr double kP3 = 0x1.c6b08d704a0cp-26;
constexpr double kP4 = 0x1.3b2ab6fba4e77p-35;
constexpr double kP5 = 0x1.5d87fe78a6731p-45;

// The two parts stay apart so that a caller can subtract 1 from s before adding s * q; a rounded s
// * (1 + q) would have lost the low bits of q by then.
struct Scaled {
    double s;  // 2^(k/128)
    double q;  // 2^(z/128) = s * (1 + q)
};

// z = zh + zl, with zh the product of a float and a constant of 29 bits, so
// exact, and zl the small rest. Every step here has its twin in the SSE2 code.
inline Scaled exp2Over128(double zh, double zl) noexcept
{
    // The sum lies between 2^52 and 2^53, where doubles are whole numbers, so the addition itself
    // rounds to the nearest integer. The 1.5 in kShift keeps negative z in that same range.
    // Simplifying (zh + kShift) - kShift to zh would destroy the step.
    const double t = zh + kShift;
    const double kd = t - kShift;
    // The difference zh - kd is taken first because it is exact; the small rest zl joins after the
    // large part has cancelled, so its bits still count.
    const double r = (zh - kd) + zl;
    const uint64_t ki = bitsOf(t);  // k in the low bits
    const ScaleEntry& e = kScale[ki & 127];
    // Shifting left by 45 pushes kShift's own high bits out of the word, and leaves k in two's
    // complement. Its low seven bits are what the table entry had subtracted, and the rest step
    // the exponent, also for negative k. The caller must keep k within the range of a normal
    // double's exponent.
    const double s = doubleFrom(e.bits + (ki << 45));
    const double p = r * (kP1 + r * (kP2 + r * (kP3 + r * (kP4 + r * kP5))));
    // The correction repairs the rounding of s, which is relative to s, so it can simply be added
    // to the relative term q.
    return {s, p + e.correction};
}

// 128 log2(10) and 256 / ln 2, split into 29 bits and the rest.
constexpr double kExp10Hi = 0x1.a934f09p+8;
constexpr double kExp10Lo = 0x1.e68dc57f2496p-22;
// For e^2a: 2a / ln 2 is the exponent of two, and 128 times that is z, hence 256 / ln 2. The
// scalar and vector tanhValue both take their argument from this pair.
constexpr double kTanhHi = 0x1.7154765p+8;
constexpr double kTanhLo = 0x1.5c17f0bbbe88p-23;

// ---------------------------------------------------------------------------
// Rounding boundaries. A double in a normal float's range has 29 bits below
// the float's last place; the float rounding boundary (the midpoint between
// two floats) is where those bits read 2^28. Within kWindow units of it the
// double's few units of error could put it on the wrong side.

constexpr uint32_t kWindow = 64;

// Subtracting 2^28 and adding kWindow moves the window to 0..128, so one unsigned comparison tests
// both sides. Low bits 0x10000040 give 128 and are near; 0x10000041 gives 129 and is not;
// 0x0fffffbf wraps to 0x1fffffff and is not. The mask drops the three bits that belong to the
// float's own mantissa. The test holds only where the result is a normal float.
inline bool nearBoundary(double v) noexcept
{
    const uint32_t low = static_cast<uint32_t>(bitsOf(v));
    return ((low + (kWindow - 0x10000000u)) & 0x1fffffffu) < 2 * kWindow + 1;
}

// Finds the first entry whose input is not below the wanted one, so the table must be sorted by
// input as unsigned bits. For 0x2f149212 in the log10 table, lo and hi go from 0, 2 to 0, 1 to 1,
// 1, and entry 1 matches. An input that is not listed, or an empty table, gives back the rounded
// value.
float corrected(const Exceptions& table, uint32_t input, float rounded) noexcept
{
    uint32_t lo = 0, hi = table.count;
    while (lo < hi)
    {
        const uint32_t mid = (lo + hi) / 2;
        if (table.entries[mid].input < input)
            lo = mid + 1;
        else
            hi = mid;
    }
    // The bound is tested first: when every input is smaller, lo equals count and there is no
    // counted entry to read.
    return lo < table.count && table.entries[lo].input == input ? floatFrom(table.entries[lo].output) : rounded;
}

// The search runs only for flagged values, so an exception whose evaluation is not flagged would
// have no effect. Widening or moving the window therefore belongs with the tables. The key is the
// exact bit pattern of the argument.
inline float rounded(const Evaluation& e, const Exceptions& table, uint32_t input) noexcept
{
    const float r = static_cast<float>(e.value);
    return e.nearBoundary ? corrected(table, input, r) : r;
}

// ---------------------------------------------------------------------------
// Exceptions: kestro-mathcheck --exceptions prints these tables (sorted by
// input; the last entry only ends the table). An evaluation change needs them
// printed anew.

constexpr Exception kExp10Exceptions[] = {
    {0xffffffffu, 0},  // end
};

// Looked up by the magnitude of x, since tanh restores the sign after the lookup; entries here
// must have positive input and output.
constexpr Exception kTanhExceptions[] = {
    {0xffffffffu, 0},  // end
};

constexpr Exception kLog10Exceptions[] = {
    {0x120b93dcu, 0xc1dad957u},  // log10(0x1.1727b8p-91) = -0x1.b5b2aep+4
    {0x2f149212u, 0xc11de885u},  // log10(0x1.292424p-33) = -0x1.3bd10ap+3
    {0xffffffffu, 0},  // end
};

// Leaves the end entry out of the count, so a table with only that entry has count 0. The result
// points into the table, which must outlive it; the tables here have static storage.
template <uint32_t N>
constexpr Exceptions listOf(const Exception (&table)[N]) noexcept
{
    return {table, N - 1};
}

// ---------------------------------------------------------------------------
// exp10

// Beyond [kExp10Low, kExp10High] the result is subnormal, zero or infinite.
constexpr float kExp10Low = -37.9f;   // 10^x >= 1.2589e-38 > 2^-126 above, < 2^-125 below
constexpr float kExp10High = 39.0f;   // 10^x rounds to +inf well before

// The product of a 24-bit float and the 29-bit high constant fits in 53 bits, so the first
// argument is exact. Adding s * q to s last rounds the large term only once, where 1 + q would
// round q away early.
inline double exp10Value(float x) noexcept
{
    const double xd = x;
    const Scaled e = exp2Over128(xd * kExp10Hi, xd * kExp10Lo);
    return e.s + e.s * e.q;
}

// NaN, overflow, and results below 2^-125, where the float's last place is
// 2^-149 rather than a fixed fraction of the value.
Evaluation exp10Edge(float x) noexcept
{
    // NaN must go first, because every comparison after it is false for NaN and it would reach the
    // evaluation. Adding x to itself keeps it a NaN.
    if (x != x)
        return {static_cast<double>(x + x), false};
    if (x > kExp10High)
        return {kInfinity, false};
    // The smallest subnormal float is 2^-149, and anything below half of it rounds to zero. This
    // also takes minus infinity, leaving -46 <= x < -37.9 for the evaluation below.
    if (x < -46.0f)  // 10^x < 2^-151: rounds to +0
        return {0.0, false};
    const double v = exp10Value(x);
    const double w = v * 0x1p149;  // exact: in units of the last place
    // f is the signed distance from w to the nearest integer, so a rounding midpoint has |f| =
    // 0.5. With w = 2.5, the shift rounds to 2, f is 0.5 and the distance is 0, so the value is
    // flagged.
    const double f = w - ((w + kShift) - kShift);
    const double distance = (f < 0.0 ? -f : f) - 0.5;
    // The width of the window is relative to w, as the evaluation's error is: 2^-46 is 64 units of
    // 2^-52, in keeping with kWindow.
    return {v, (distance < 0.0 ? -distance : distance) <= w * 0x1p-46};
}

inline Evaluation exp10Evaluate(float x) noexcept
{
    // Written as a negated range test so that NaN, for which both comparisons are false, goes to
    // the edge path too.
    if (!(x >= kExp10Low && x <= kExp10High))
        return exp10Edge(x);
    // In this range the float result is normal, or overflows to infinity when the double is
    // converted; 10^x passes the largest float at about x = 38.53, below kExp10High.
    const double v = exp10Value(x);
    return {v, nearBoundary(v)};
}

// ---------------------------------------------------------------------------
// tanh

constexpr uint32_t kTanhTinyBits = 0x39000000u;  // 2^-13: below, tanh x rounds to x
// At 9.125, 1 - tanh x is about 2e^-18.25 = 2.4e-8, less than 2^-25 = 3.0e-8, which is half the
// gap between 1 and the float below it.
constexpr float kTanhCut = 9.125f;              // above, tanh x rounds to 1
// The bits of kTanhCut. The scalar code compares bit patterns and the vector code compares floats,
// so the two constants must change together.
constexpr uint32_t kTanhCutBits = 0x41120000u;
constexpr uint32_t kSignBit = 0x80000000u;

// tanh a for 2^-13 <= a <= 9.125: E / (E + 2) with E = e^2a - 1 = (s - 1) + s q.
inline double tanhValue(float a) noexcept
{
    const double ad = a;
    const Scaled e = exp2Over128(ad * kTanhHi, ad * kTanhLo);
    const double em1 = (e.s - 1.0) + e.s * e.q;
    return em1 / (em1 + 2.0);
}

// ---------------------------------------------------------------------------
// log10
//
// x = 2^k z with z in [1 - 2^-8, 2 - 2^-7), split into 64 intervals of equal
// width in z's bits; interval 0 holds [1 - 2^-8, 1 + 2^-7) and has c = 1,
// interval j > 0 is centred on c = 1 + j/64. invc is 1/c rounded to 29 bits,
// so z * invc (24 + 29 bits) and r = z * invc - 1 are exact; then
// log10 x = k log10(2) - log10(invc) + log1p(r) / ln 10 with |r| < 2^-7.
// -log10(invc) is held as the double-double hi + lo (MPFR at 400 bits).

constexpr uint32_t kLogOffset = 0x3f7f0000u;  // 1 - 2^-8

// The logarithm is held in two parts because hi alone is good to only 53 bits; lo goes into the
// small sum, where its bits are not rounded away.
struct LogEntry {
    double invc;
    double hi;  // -log10(invc) = hi + lo
    double lo;
};

// Entry 0 has invc = 1 and a logarithm of exactly 0. Arguments from just under 1 to just over it
// land there with k = 0, so the result is the polynomial alone. Without this, an x just below 1
// would be the difference of two nearly equal logarithms and lose most of its bits.
constexpr LogEntry kLog[64] = {
    {0x1p+0, 0x0p+0, 0x0p+0},
    {0x1.f81f82p-1, 0x1.b9476893155fap-8, -0x1.6b2bdc77c137fp-64},
    {0x1.f07c1fp-1, 0x1.b5e909c96f51bp-7, -0x1.04aab77e1f504p-61},
    {0x1.e9131acp-1, 0x1.45f4f59ed3008p-6, -0x1.8cad78e6abfa3p-61},
    {0x1.e1e1e1ep-1, 0x1.af5f92cbd9dc1p-6, -0x1.755235a10aac2p-64},
    {0x1.dae6077p-1, 0x1.0ba01a606e5dep-5, -0x1.8e30e180bc66bp-59},
    {0x1.d41d41dp-1, 0x1.3ed119b9a32cdp-5, -0x1.f66f92b2e384p-59},
    {0x1.cd85689p-1, 0x1.714834298f614p-5, -0x1.cb94d39bbea73p-61},
    {0x1.c71c71cp-1, 0x1.a30a9d9835f4cp-5, 0x1.b94462e4bc382p-59},
    {0x1.c0e0704p-1, 0x1.d41d512670f65p-5, -0x1.4251156de1ceep-59},
    {0x1.bacf915p-1, 0x1.02428c0f658c2p-4, 0x1.69390bd7c69aep-59},
    {0x1.b4e81b5p-1, 0x1.1a23444eecfe7p-4, -0x1.21f54ea91480dp-61},
    {0x1.af286bdp-1, 0x1.31b30543f505dp-4, -0x1.1e1b662c98b3cp-59},
    {0x1.a98ef6p-1, 0x1.48f3ed39c00adp-4, -0x1.303fddfafe033p-58},
    {0x1.a41a41ap-1, 0x1.5fe8049a0e7cbp-4, 0x1.f816b873a33aap-58},
    {0x1.9ec8e95p-1, 0x1.769140a6aa3bp-4, 0x1.278f9763b8feap-58},
    {0x1.999999ap-1, 0x1.8cf1836c9905bp-4, 0x1.30cf41e3bc737p-58},
    {0x1.948b0fdp-1, 0x1.a30a9d555454ap-4, -0x1.19a1b83310b52p-58},
    {0x1.8f9c19p-1, 0x1.b8de4d1ee85e7p-4, -0x1.64612619407d5p-58},
    {0x1.8acb90fp-1, 0x1.ce6e4202ca68fp-4, -0x1.52782244093b2p-60},
    {0x1.8618618p-1, 0x1.e3bc1accad1bp-4, -0x1.b3085598dbfd1p-58},
    {0x1.8181818p-1, 0x1.f8c9683b5af7dp-4, -0x1.326501e118df3p-59},
    {0x1.7d05f41p-1, 0x1.06cbd68ca9c43p-3, -0x1.2a42f5aa4abc5p-57},
    {0x1.78a4c81p-1, 0x1.11142f19df905p-3, -0x1.ff8e5af280614p-57},
    {0x1.745d174p-1, 0x1.1b3e71fa7ab53p-3, 0x1.9abc4d1e3514ep-57},
    {0x1.702e05cp-1, 0x1.254b4d37a48b7p-3, 0x1.95398767332b1p-58},
    {0x1.6c16c17p-1, 0x1.2f3b6912cc0dcp-3, -0x1.aa77cf994d54dp-58},
    {0x1.6816817p-1, 0x1.390f683115a5ap-3, 0x1.605cda1db46fap-57},
    {0x1.642c859p-1, 0x1.42c7e7fffc77dp-3, -0x1.28bbfe22fe85bp-58},
    {0x1.605816p-1, 0x1.4c65808c78f11p-3, -0x1.9bafa04be2811p-58},
    {0x1.5c9882cp-1, 0x1.55e8c50751e2ap-3, -0x1.dc3c404fb965fp-57},
    {0x1.58ed231p-1, 0x1.5f52445dec5acp-3, 0x1.9a4c136fc377ap-59},
    {0x1.5555555p-1, 0x1.68a288c3f13d5p-3, -0x1.4d4fdd6173d02p-58},
    {0x1.51d07ebp-1, 0x1.71da17bdf0eedp-3, 0x1.c15e79b641f7ap-57},
    {0x1.4e5e0a7p-1, 0x1.7af973608b1aep-3, -0x1.4e39fb61bcc98p-57},
    {0x1.4afd6ap-1, 0x1.84011952a274ep-3, -0x1.4584356899e6ep-58},
    {0x1.47ae148p-1, 0x1.8cf1837a7ec34p-3, -0x1.8a37d8d92f45fp-60},
    {0x1.446f865p-1, 0x1.95cb2891e45aap-3, 0x1.fdf5f1e077bf5p-57},
    {0x1.4141414p-1, 0x1.9e8e7b0f86bb4p-3, 0x1.2a9dec5852ec4p-57},
    {0x1.3e22cbdp-1, 0x1.a73beaa5db361p-3, 0x1.40e3a47ca4e85p-59},
    {0x1.3b13b14p-1, 0x1.afd3e39455aa7p-3, 0x1.9f67cdadc0ab8p-57},
    {0x1.3813814p-1, 0x1.b856cf060dbc5p-3, 0x1.777085f93a17fp-57},
    {0x1.3521cfbp-1, 0x1.c0c5134de21dp-3, 0x1.6ed8f5ba11201p-57},
    {0x1.323e34ap-1, 0x1.c91f1371bcb74p-3, -0x1.cae52d1717bf6p-57},
    {0x1.2f684bep-1, 0x1.d1652ffcd4128p-3, -0x1.a65c4a657022p-58},
    {0x1.2c9fb4ep-1, 0x1.d997c6f636049p-3, -0x1.31e4c57401157p-59},
    {0x1.29e412ap-1, 0x1.e1b733ab9111p-3, -0x1.af34c9a245202p-58},
    {0x1.27350b9p-1, 0x1.e9c3ceadaca2bp-3, -0x1.e8e8527487031p-58},
    {0x1.2492492p-1, 0x1.f1bdeec43a4dap-3, -0x1.ee7d323656f4ap-57},
    {0x1.21fb781p-1, 0x1.f9a5e7a5fa5d2p-3, 0x1.0940f041a6e2bp-58},
    {0x1.1f7047ep-1, 0x1.00be05ac03015p-2, 0x1.3300db9c376a5p-56},
    {0x1.1cf06aep-1, 0x1.04a054d81a3bep-2, -0x1.1f2d2d65006d7p-57},
    {0x1.1a7b961p-1, 0x1.087a0835958e5p-2, -0x1.08babfafd8409p-58},
    {0x1.1811812p-1, 0x1.0c4b457099601p-2, -0x1.6851bd0ad93f2p-58},
    {0x1.15b1e5fp-1, 0x1.101431aa1ff3bp-2, 0x1.64da99cf63125p-56},
    {0x1.135c811p-1, 0x1.13d4f08b98ec2p-2, 0x1.38b1b53ec4828p-59},
    {0x1.1111111p-1, 0x1.178da53edb97cp-2, 0x1.46c0258a3d7d1p-56},
    {0x1.0ecf56cp-1, 0x1.1b3e71e9f9e42p-2, 0x1.c202079ccb21ep-58},
    {0x1.0c9715p-1, 0x1.1ee777defdfd7p-2, -0x1.54549feb7f2c5p-62},
    {0x1.0a6810ap-1, 0x1.2288d7b48e325p-2, 0x1.65e8b7aef3509p-56},
    {0x1.0842108p-1, 0x1.2622b0f52e589p-2, 0x1.0e97943812e4bp-56},
    {0x1.0624dd3p-1, 0x1.29b522a4c63fep-2, -0x1.f0c6f8617e60ap-57},
    {0x1.041041p-1, 0x1.2d404b0e3106ap-2, -0x1.5fdcd046c7e7bp-60},
    {0x1.0204081p-1, 0x1.30c4478f3fccfp-2, -0x1.831ea03ee29bp-57},
};

// For finite floats |k| is at most 149, which takes 8 bits, so the product with the 40-bit
// constant needs no more than 48.
constexpr double kLog10TwoHi = 0x1.34413509f8p-2;  // 40 bits: k * hi is exact
constexpr double kLog10TwoLo = -0x1.80433b83b532ap-44;

// (-1)^(n+1) / (n ln 10): log1p(r) / ln 10; the first term left out is below
// 2^-63 |r| for |r| < 2^-7.
constexpr double kB1 = 0x1.bcb7b1526e50ep-2;
constexpr double kB2 = -0x1.bcb7b1526e50ep-3;
constexpr double kB3 = 0x1.287a7636f435fp-3;
constexpr double kB4 = -0x1.bcb7b1526e50ep-4;
constexpr double kB5 = 0x1.63c62775250d8p-4;
constexpr double kB6 = -0x1.287a7636f435fp-4;
constexpr double kB7 = 0x1.fc3fa615105c7p-5;
constexpr double kB8 = -0x1.bcb7b1526e50ep-5;
constexpr double kB9 = 0x1.8b4df2f3f047ep-5;

Evaluation log10Evaluate(float x) noexcept
{
    uint32_t ix = bitsOf(x);
    // As unsigned numbers, all patterns with the sign bit set are above that of +inf, so one
    // comparison picks out every special case but +0.
    if (ix >= 0x7f800000u)  // +inf, NaN, or negative
    {
        if (ix == 0x7f800000u)
            return {kInfinity, false};
        // Negative zero gives minus infinity just as +0 does, and has to be caught before the
        // other negative values, which give NaN.
        if (ix == kSignBit)
            return {-kInfinity, false};
        if ((ix & ~kSignBit) > 0x7f800000u)
            return {static_cast<double>(x + x), false};
        return {std::numeric_limits<double>::quiet_NaN(), false};
    }
    // Needed before the loop below, which would never end for zero, since shifting 0 leaves 0.
    if (ix == 0)
        return {-kInfinity, false};
    int32_t k = 0;
    // A subnormal's bits are a plain integer count of 2^-149, so each shift doubles the value and
    // k pays for it. The smallest, 1, takes 23 shifts to reach 0x00800000 = 2^-126 with k = -23.
    while (ix < 0x00800000u)  // subnormal: scale into the normal range
    {
        ix <<= 1;
        --k;
    }
    // Subtracting the offset makes the top nine bits a signed power of two and the next six the
    // interval. For x = 10 (0x41200000), tmp is 0x01a10000: the interval is 16, k grows by 3 and z
    // is 0x3fa00000 = 1.25, with 2^3 * 1.25 = 10.
    const uint32_t tmp = ix - kLogOffset;
    const LogEntry& e = kLog[(tmp >> 17) & 63];
    // The masked value is a multiple of 2^23, so the signed division is exact for negative powers
    // as well. For x = 0.5 it is 0xff800000, which gives -1, and z becomes 1. It adds to k, which
    // already holds the count from a subnormal.
    k += static_cast<int32_t>(tmp & 0xff800000u) / 0x00800000;
    const double z = floatFrom(ix - (tmp & 0xff800000u));
    // Exact, so the polynomial receives the true remainder and no correction term for r is needed.
    const double r = z * e.invc - 1.0;
    const double kd = k;
    const double hi = kd * kLog10TwoHi + e.hi;
    const double lo = kd * kLog10TwoLo + e.lo;
    const double p = r * (kB1 + r * (kB2 + r * (kB3 + r * (kB4 + r * (kB5 + r * (kB6 + r * (kB7 + r * (kB8 + r * kB9))))))));
    // The small parts are summed first and the large one is added last, so their rounding errors
    // stay small beside the result. For x = 1 every part is 0 and the result is +0.
    const double v = hi + (lo + p);
    return {v, nearBoundary(v)};
}

// ---------------------------------------------------------------------------
// e^x - 1 in double. Near 0 its Taylor series (the first term left out is
// below 2^-58 |x| for |x| < 2^-5); elsewhere x = k ln2/128 + r, |r| <= ln2/256,
// and e^x - 1 = (s - 1) + s q, with s - 1 split exactly into hi + lo (s - 1 is
// exact for s >= 1/2, and below that the rounding error is lo).

constexpr double kInvLn2Over128 = 0x1.71547652b82fep+7;
// The high part has few enough bits that k * hi does not round, which lets the subtraction from x
// cancel cleanly; the low part then supplies the rest of ln 2 / 128.
constexpr double kLn2Over128Hi = 0x1.62e42ffp-8;  // 32 bits: k * hi is exact
constexpr double kLn2Over128Lo = -0x1.718432a1b0e26p-42;
constexpr double kE2 = 0x1p-1;  // 1 / n!
constexpr double kE3 = 0x1.5555555555555p-3;
constexpr double kE4 = 0x1.5555555555555p-5;
constexpr double kE5 = 0x1.1111111111111p-7;
constexpr double kE6 = 0x1.6c16c16c16c17p-10;
constexpr double kE7 = 0x1.a01a01a01a01ap-13;
constexpr double kE8 = 0x1.a01a01a01a01ap-16;

}  // namespace

// ---------------------------------------------------------------------------

float exp10(float x) noexcept
{
    return rounded(exp10Evaluate(x), listOf(kExp10Exceptions), bitsOf(x));
}

// Works on the magnitude, so tanh(-x) is exactly -tanh(x). Comparing the magnitude's bits as
// integers orders them like the floats, with infinity and then NaN above the cut.
float tanh(float x) noexcept
{
    const uint32_t ix = bitsOf(x);
    const uint32_t ia = ix & ~kSignBit;
    // Here x^3 / 3 is less than half a unit in the last place of x. Returning x also keeps the
    // sign of zero.
    if (ia < kTanhTinyBits)
        return x;
    // Infinity takes the same way as any large value and gives 1 with the sign of x, since
    // 0x3f800000 is 1.0f; only patterns above 0x7f800000 are NaN.
    if (ia > kTanhCutBits)
        return ia > 0x7f800000u ? x + x : floatFrom((ix & kSignBit) | 0x3f800000u);
    const double v = tanhValue(floatFrom(ia));
    float r = static_cast<float>(v);
    if (nearBoundary(v))
        r = corrected(listOf(kTanhExceptions), ia, r);
    // The result so far is positive with a clear sign bit, so OR is enough to set the sign.
    return floatFrom(bitsOf(r) | (ix & kSignBit));
}

float log10(float x) noexcept
{
    return rounded(log10Evaluate(x), listOf(kLog10Exceptions), bitsOf(x));
}

// Returns the plain double result with no boundary test or exception table, so unlike the float
// functions it is accurate but not correctly rounded.
double expm1(double x) noexcept
{
    // The negated test lets NaN in as well as everything down to minus infinity, and the line
    // below tells them apart. The value dropped, e^-40, is far below half a unit in the last place
    // of 1.
    if (!(x > -40.0))  // e^x < 2^-57: -1 (also for -inf); NaN stays NaN
        return x != x ? x + x : -1.0;
    if (x > 0x1.62e42fefa39efp+9)
        return std::numeric_limits<double>::infinity();
    if (x == 0.0)
        return x;  // keeps -0
    // Starting from x itself keeps the relative error small where e^x is close to 1 and a
    // subtraction of 1 would cancel.
    if (x > -0x1p-5 && x < 0x1p-5)  // Taylor series
        return x + x * x * (kE2 + x * (kE3 + x * (kE4 + x * (kE5 + x * (kE6 + x * (kE7 + x * kE8))))));
    const double kd = (x * kInvLn2Over128 + kShift) - kShift;
    // The high product goes first, to cancel most of x; then the low product refines what is left.
    const double r = (x - kd * kLn2Over128Hi) - kd * kLn2Over128Lo;
    // The conversion goes through int64_t because turning a negative double straight into an
    // unsigned type is undefined. A negative k then wraps to two's complement, which the mask and
    // the shift below rely on.
    const uint64_t ki = static_cast<uint64_t>(static_cast<int64_t>(kd));
    const ScaleEntry& e = kScale[ki & 127];
    const double s = doubleFrom(e.bits + (ki << 45));
    // Here r is in natural-log units, so p is e^r - 1 and the leading coefficient is 1.
    const double p = r + r * r * (kE2 + r * (kE3 + r * (kE4 + r * (kE5 + r * (kE6 + r * kE7)))));
    const double q = p + e.correction;
    const double hi = s - 1.0;
    // Recovers what the subtraction rounded off. For s = 2^-57, hi is -1, hi + 1 is 0 and lo is
    // 2^-57, which would be lost otherwise. A compiler that simplified this to 0 would undo it.
    const double lo = s - (hi + 1.0);
    return hi + (lo + s * q);
}

namespace detail {

// Gives the double and its boundary flag before any exception is looked up, so the value may still
// round to the wrong float when the flag is set.
Evaluation exp10Evaluation(float x) noexcept { return exp10Evaluate(x); }

// Follows tanh's own split: the shortcut ranges return the final float unflagged, and the rest
// returns the signed double. The sign does not touch the low bits, so the flag is the same for x
// and -x.
Evaluation tanhEvaluation(float x) noexcept
{
    const uint32_t ix = bitsOf(x);
    const uint32_t ia = ix & ~kSignBit;
    if (ia < kTanhTinyBits || ia > kTanhCutBits)
        return {static_cast<double>(tanh(x)), false};
    const double v = tanhValue(floatFrom(ia));
    return {(ix & kSignBit) ? -v : v, nearBoundary(v)};
}

Evaluation log10Evaluation(float x) noexcept { return log10Evaluate(x); }

// The tables that the scalar functions consult, counted without their end entries. Inputs in the
// tanh table are magnitudes.
Exceptions exp10Exceptions() noexcept { return listOf(kExp10Exceptions); }
Exceptions tanhExceptions() noexcept { return listOf(kTanhExceptions); }
Exceptions log10Exceptions() noexcept { return listOf(kLog10Exceptions); }

}  // namespace detail

// ---------------------------------------------------------------------------
// Array forms

#if defined(KESTRO_CR_SSE2)

namespace {

// Two lanes of Scaled, with s and q still apart for the sake of tanhValue.
struct ScaledPair {
    __m128d s, q;
};

// exp2Over128 on two lanes, step for step.
inline ScaledPair exp2Over128(__m128d zh, __m128d zl) noexcept
{
    const __m128d shift = _mm_set1_pd(kShift);
    const __m128d t = _mm_add_pd(zh, shift);
    const __m128d kd = _mm_sub_pd(t, shift);
    const __m128d r = _mm_add_pd(_mm_sub_pd(zh, kd), zl);
    const __m128i ki = _mm_castpd_si128(t);
    // Only the low 32 bits of each lane are read, which is enough since the index is the lowest
    // seven. The second lane has to be moved down first.
    const int j0 = _mm_cvtsi128_si32(ki) & 127;
    const int j1 = _mm_cvtsi128_si32(_mm_unpackhi_epi64(ki, ki)) & 127;
    // Aligned loads, valid because each table entry is 16 bytes on a 16-byte boundary. Each
    // fetches the scale bits and the correction at once; the unpacks below regroup them as a pair
    // of scales and a pair of corrections.
    const __m128i e0 = _mm_load_si128(reinterpret_cast<const __m128i*>(&kScale[j0]));
    const __m128i e1 = _mm_load_si128(reinterpret_cast<const __m128i*>(&kScale[j1]));
    const __m128d s = _mm_castsi128_pd(_mm_add_epi64(_mm_unpacklo_epi64(e0, e1), _mm_slli_epi64(ki, 45)));
    const __m128d correction = _mm_castsi128_pd(_mm_unpackhi_epi64(e0, e1));
    // The same Horner order as the scalar form, with separate multiplications and additions.
    // Regrouping the terms or fusing them would change the last bits, and with them which inputs
    // need exceptions.
    __m128d p = _mm_add_pd(_mm_set1_pd(kP4), _mm_mul_pd(r, _mm_set1_pd(kP5)));
    p = _mm_add_pd(_mm_set1_pd(kP3), _mm_mul_pd(r, p));
    p = _mm_add_pd(_mm_set1_pd(kP2), _mm_mul_pd(r, p));
    p = _mm_add_pd(_mm_set1_pd(kP1), _mm_mul_pd(r, p));
    p = _mm_mul_pd(r, p);
    return {s, _mm_add_pd(p, correction)};
}

// nearBoundary for four doubles, as a float lane mask.
inline __m128 nearBoundary(__m128d a, __m128d b) noexcept
{
    // the low 32 bits of each double: lanes 0 and 2 of each
    const __m128i low = _mm_castps_si128(_mm_shuffle_ps(_mm_castpd_ps(a), _mm_castpd_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
    // Integer addition wraps as in the scalar test. After the mask the values are below 2^29, so
    // the signed comparison that follows gives the same answer as an unsigned one.
    const __m128i offset = _mm_and_si128(_mm_add_epi32(low, _mm_set1_epi32(static_cast<int>(kWindow - 0x10000000u))),
                                         _mm_set1_epi32(0x1fffffff));
    return _mm_castsi128_ps(_mm_cmplt_epi32(offset, _mm_set1_epi32(static_cast<int>(2 * kWindow + 1))));
}

// Each conversion leaves two floats in the low half; joined, a fills lanes 0 and 1 and b lanes 2
// and 3, the same order as in the nearBoundary mask.
inline __m128 toFloats(__m128d a, __m128d b) noexcept
{
    return _mm_movelh_ps(_mm_cvtpd_ps(a), _mm_cvtpd_ps(b));
}

inline __m128d exp10Value(__m128d x) noexcept
{
    const ScaledPair e = exp2Over128(_mm_mul_pd(x, _mm_set1_pd(kExp10Hi)), _mm_mul_pd(x, _mm_set1_pd(kExp10Lo)));
    return _mm_add_pd(e.s, _mm_mul_pd(e.s, e.q));
}

// The argument must lie between 0 and kTanhCut for a useful result; tanhSse2 clamps it and
// discards the lanes below the tiny limit.
inline __m128d tanhValue(__m128d a) noexcept
{
    const ScaledPair e = exp2Over128(_mm_mul_pd(a, _mm_set1_pd(kTanhHi)), _mm_mul_pd(a, _mm_set1_pd(kTanhLo)));
    const __m128d em1 = _mm_add_pd(_mm_sub_pd(e.s, _mm_set1_pd(1.0)), _mm_mul_pd(e.s, e.q));
    return _mm_div_pd(em1, _mm_add_pd(em1, _mm_set1_pd(2.0)));
}

// Lanes set in mask are recomputed by the scalar form, from the inputs kept
// in x (the output may have overwritten them).
template <float (*scalar)(float)>
void redoLanes(__m128 x, int mask, float* y) noexcept
{
    // The lanes are spilled to memory because the scalar function takes one float at a time. Bit n
    // of the mask stands for lane n, as movemask delivers it.
    alignas(16) float in[4];
    _mm_store_ps(in, x);
    for (int lane = 0; lane < 4; ++lane)
        if (mask & (1 << lane))
            y[lane] = scalar(in[lane]);
}

// Evaluates all four lanes without branching, stores them, then lets the scalar exp10 overwrite
// the doubtful ones. The scalar form handles the exceptions, the edges and up to three values left
// over, so special cases live in one place.
void exp10Sse2(const float* x, float* y, uint32_t n) noexcept
{
    const __m128 low = _mm_set1_ps(kExp10Low);
    const __m128 high = _mm_set1_ps(kExp10High);
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4)
    {
        const __m128 xf = _mm_loadu_ps(x + i);
        const __m128d a = exp10Value(_mm_cvtps_pd(xf));
        const __m128d b = exp10Value(_mm_cvtps_pd(_mm_movehl_ps(xf, xf)));
        // The comparisons are "not >=" and "not <=", which are true for NaN. Plain "less" and
        // "greater" would let a NaN lane through as if it were in range.
        const __m128 outside = _mm_or_ps(_mm_cmpnge_ps(xf, low), _mm_cmpnle_ps(xf, high));  // NaN too
        const int redo = _mm_movemask_ps(_mm_or_ps(outside, nearBoundary(a, b)));
        // The store must precede redoLanes, or it would wipe out the lanes that were recomputed.
        // The inputs survive in xf, so y may be the same array as x.
        _mm_storeu_ps(y + i, toFloats(a, b));
        if (redo != 0)
            redoLanes<exp10>(xf, redo, y + i);
    }
    for (; i < n; ++i)
        y[i] = exp10(x[i]);
}

void tanhSse2(const float* x, float* y, uint32_t n) noexcept
{
    const __m128 signBit = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(kSignBit)));
    const __m128 tinyBelow = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(kTanhTinyBits)));
    const __m128 cut = _mm_set1_ps(kTanhCut);
    const __m128 one = _mm_set1_ps(1.0f);
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4)
    {
        const __m128 xf = _mm_loadu_ps(x + i);
        const __m128 sign = _mm_and_ps(xf, signBit);
        const __m128 ax = _mm_andnot_ps(signBit, xf);
        // Compares as floats against the same limit the scalar code compares as bits. A NaN lane
        // fails both this test and the next one and is picked up by redoMask.
        const __m128 tiny = _mm_cmplt_ps(ax, tinyBelow);
        const __m128 big = _mm_cmpgt_ps(ax, cut);
        // With the limit as second operand, the minimum is the limit for a NaN lane too, so the
        // evaluation sees only values from 0 to 9.125.
        const __m128 ac = _mm_min_ps(ax, cut);  // keeps big lanes' arithmetic tame
        const __m128d a = tanhValue(_mm_cvtps_pd(ac));
        const __m128d b = tanhValue(_mm_cvtps_pd(_mm_movehl_ps(ac, ac)));
        const __m128 t = _mm_or_ps(toFloats(a, b), sign);
        const __m128 ones = _mm_or_ps(one, sign);
        // Chooses for each lane without branching: x itself if tiny, else signed 1 if big, else
        // the evaluated value. The tiny mask is applied outermost.
        const __m128 result = _mm_or_ps(_mm_and_ps(tiny, xf),
                                        _mm_andnot_ps(tiny, _mm_or_ps(_mm_and_ps(big, ones), _mm_andnot_ps(big, t))));
        // Tiny and big lanes already hold their final result, so a boundary flag raised by their
        // unused evaluation is ignored; this saves needless scalar calls.
        const __m128 redoMask = _mm_or_ps(_mm_cmpunord_ps(xf, xf),
                                          _mm_andnot_ps(_mm_or_ps(tiny, big), nearBoundary(a, b)));
        const int redo = _mm_movemask_ps(redoMask);
        _mm_storeu_ps(y + i, result);
        if (redo != 0)
            redoLanes<tanh>(xf, redo, y + i);
    }
    for (; i < n; ++i)
        y[i] = tanh(x[i]);
}

#if defined(KESTRO_CR_AVX2)

// The same steps on four doubles at a time, for processors with AVX2 (chosen
// at load time). Only plain IEEE operations on wider registers: no FMA, so
// every lane rounds exactly as in the SSE2 and scalar forms.
# define KESTRO_AVX2 __attribute__((target("avx2")))

// Four lanes of Scaled for the AVX2 forms.
struct ScaledQuad {
    __m256d s, q;
};

// The target attribute lets this one function use AVX2 while the rest of the file is built for the
// base processor. It may only be reached after hasAvx2() has said yes; elsewhere its instructions
// would fault.
KESTRO_AVX2 inline ScaledQuad exp2Over128(__m256d zh, __m256d zl) noexcept
{
    const __m256d shift = _mm256_set1_pd(kShift);
    const __m256d t = _mm256_add_pd(zh, shift);
    const __m256d kd = _mm256_sub_pd(t, shift);
    const __m256d r = _mm256_add_pd(_mm256_sub_pd(zh, kd), zl);
    const __m256i ki = _mm256_castpd_si256(t);
    // four table entries, each the scale's bits then its correction (plain
    // loads: cheaper than gathers on common processors)
    alignas(32) long long j[4];
    // The store is aligned, which the alignas(32) on j provides. Each index is masked to 0..127
    // before it leaves the register.
    _mm256_store_si256(reinterpret_cast<__m256i*>(j), _mm256_and_si256(ki, _mm256_set1_epi64x(127)));
    const __m128i e0 = _mm_load_si128(reinterpret_cast<const __m128i*>(&kScale[j[0]]));
    const __m128i e1 = _mm_load_si128(reinterpret_cast<const __m128i*>(&kScale[j[1]]));
    const __m128i e2 = _mm_load_si128(reinterpret_cast<const __m128i*>(&kScale[j[2]]));
    const __m128i e3 = _mm_load_si128(reinterpret_cast<const __m128i*>(&kScale[j[3]]));
    // The unpacks are done on 128-bit halves and then joined, so the lanes come out in the order
    // 0, 1, 2, 3 and match those of ki and r.
    const __m256i bits = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi64(e0, e1)),
                                                 _mm_unpacklo_epi64(e2, e3), 1);
    const __m256d correction = _mm256_castsi256_pd(_mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_unpackhi_epi64(e0, e1)), _mm_unpackhi_epi64(e2, e3), 1));
    const __m256d s = _mm256_castsi256_pd(_mm256_add_epi64(bits, _mm256_slli_epi64(ki, 45)));
    __m256d p = _mm256_add_pd(_mm256_set1_pd(kP4), _mm256_mul_pd(r, _mm256_set1_pd(kP5)));
    p = _mm256_add_pd(_mm256_set1_pd(kP3), _mm256_mul_pd(r, p));
    p = _mm256_add_pd(_mm256_set1_pd(kP2), _mm256_mul_pd(r, p));
    p = _mm256_add_pd(_mm256_set1_pd(kP1), _mm256_mul_pd(r, p));
    p = _mm256_mul_pd(r, p);
    return {s, _mm256_add_pd(p, correction)};
}

// nearBoundary for eight doubles, as a float lane mask.
KESTRO_AVX2 inline __m256 nearBoundary(__m256d a, __m256d b) noexcept
{
    // Gathers the low dword of each double across the whole register. A 256-bit shuffle works
    // within each half and would mix the lanes of a and b, so the mask would no longer line up
    // with toFloats.
    const __m256i lowDwords = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    const __m128i lowA = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(a), lowDwords));
    const __m128i lowB = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(b), lowDwords));
    const __m256i low = _mm256_inserti128_si256(_mm256_castsi128_si256(lowA), lowB, 1);
    const __m256i offset = _mm256_and_si256(
        _mm256_add_epi32(low, _mm256_set1_epi32(static_cast<int>(kWindow - 0x10000000u))),
        _mm256_set1_epi32(0x1fffffff));
    // AVX2 has only "greater than" for 32-bit integers, so the operands are swapped; the test is
    // still offset < 129.
    return _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(2 * kWindow + 1)), offset));
}

KESTRO_AVX2 inline __m256 toFloats(__m256d a, __m256d b) noexcept
{
    // Puts a in the lower four lanes and b in the upper four, the order of the input and of the
    // boundary mask.
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(a)), _mm256_cvtpd_ps(b), 1);
}

KESTRO_AVX2 inline __m256d exp10Value(__m256d x) noexcept
{
    const ScaledQuad e = exp2Over128(_mm256_mul_pd(x, _mm256_set1_pd(kExp10Hi)),
                                     _mm256_mul_pd(x, _mm256_set1_pd(kExp10Lo)));
    return _mm256_add_pd(e.s, _mm256_mul_pd(e.s, e.q));
}

KESTRO_AVX2 inline __m256d tanhValue(__m256d a) noexcept
{
    const ScaledQuad e = exp2Over128(_mm256_mul_pd(a, _mm256_set1_pd(kTanhHi)),
                                     _mm256_mul_pd(a, _mm256_set1_pd(kTanhLo)));
    const __m256d em1 = _mm256_add_pd(_mm256_sub_pd(e.s, _mm256_set1_pd(1.0)), _mm256_mul_pd(e.s, e.q));
    return _mm256_div_pd(em1, _mm256_add_pd(em1, _mm256_set1_pd(2.0)));
}

template <float (*scalar)(float)>
KESTRO_AVX2 void redoLanes(__m256 x, int mask, float* y) noexcept
{
    // Aligned to 32 bytes because the store below requires it. The scalar function gives the same
    // float as it does for the narrower forms.
    alignas(32) float in[8];
    _mm256_store_ps(in, x);
    for (int lane = 0; lane < 8; ++lane)
        if (mask & (1 << lane))
            y[lane] = scalar(in[lane]);
}

// Takes groups of eight and leaves the rest to exp10Sse2: of 15 values, eight are done here, four
// there as one group, and the last three by the scalar form. A rest of 0 is harmless.
KESTRO_AVX2 void exp10Avx2(const float* x, float* y, uint32_t n) noexcept
{
    const __m256 low = _mm256_set1_ps(kExp10Low);
    const __m256 high = _mm256_set1_ps(kExp10High);
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8)
    {
        const __m256 xf = _mm256_loadu_ps(x + i);
        const __m256d a = exp10Value(_mm256_cvtps_pd(_mm256_castps256_ps128(xf)));
        const __m256d b = exp10Value(_mm256_cvtps_pd(_mm256_extractf128_ps(xf, 1)));
        // The unordered predicates make both comparisons true for NaN, so such lanes go to the
        // scalar form with the out-of-range ones.
        const __m256 outside = _mm256_or_ps(_mm256_cmp_ps(xf, low, _CMP_NGE_UQ), _mm256_cmp_ps(xf, high, _CMP_NLE_UQ));
        const int redo = _mm256_movemask_ps(_mm256_or_ps(outside, nearBoundary(a, b)));
        _mm256_storeu_ps(y + i, toFloats(a, b));
        if (redo != 0)
            redoLanes<exp10>(xf, redo, y + i);
    }
    exp10Sse2(x + i, y + i, n - i);
}

// The same choice among tiny, big and evaluated lanes as tanhSse2, on eight floats, with the
// remainder passed on to it.
KESTRO_AVX2 void tanhAvx2(const float* x, float* y, uint32_t n) noexcept
{
    const __m256 signBit = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(kSignBit)));
    const __m256 tinyBelow = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(kTanhTinyBits)));
    const __m256 cut = _mm256_set1_ps(kTanhCut);
    const __m256 one = _mm256_set1_ps(1.0f);
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8)
    {
        const __m256 xf = _mm256_loadu_ps(x + i);
        const __m256 sign = _mm256_and_ps(xf, signBit);
        const __m256 ax = _mm256_andnot_ps(signBit, xf);
        const __m256 tiny = _mm256_cmp_ps(ax, tinyBelow, _CMP_LT_OQ);
        const __m256 big = _mm256_cmp_ps(ax, cut, _CMP_GT_OQ);
        // The limit stays the second operand, so that NaN lanes are replaced by it before the
        // evaluation.
        const __m256 ac = _mm256_min_ps(ax, cut);
        const __m256d a = tanhValue(_mm256_cvtps_pd(_mm256_castps256_ps128(ac)));
        const __m256d b = tanhValue(_mm256_cvtps_pd(_mm256_extractf128_ps(ac, 1)));
        const __m256 t = _mm256_or_ps(toFloats(a, b), sign);
        const __m256 ones = _mm256_or_ps(one, sign);
        const __m256 result = _mm256_or_ps(
            _mm256_and_ps(tiny, xf),
            _mm256_andnot_ps(tiny, _mm256_or_ps(_mm256_and_ps(big, ones), _mm256_andnot_ps(big, t))));
        const __m256 redoMask = _mm256_or_ps(_mm256_cmp_ps(xf, xf, _CMP_UNORD_Q),
                                             _mm256_andnot_ps(_mm256_or_ps(tiny, big), nearBoundary(a, b)));
        const int redo = _mm256_movemask_ps(redoMask);
        _mm256_storeu_ps(y + i, result);
        if (redo != 0)
            redoLanes<tanh>(xf, redo, y + i);
    }
    tanhSse2(x + i, y + i, n - i);
}

#endif

// Keeps both function pointers together, so one choice of path serves exp10 and tanh alike.
struct ArrayForms {
    detail::ArrayForm exp10, tanh;
};

constexpr ArrayForms kSse2Forms = {exp10Sse2, tanhSse2};

// A request for a particular path is answered strictly: Avx2 gives null pointers when the build or
// the processor lacks it, never the SSE2 forms in its place. Best falls back to SSE2 and so is
// never null.
ArrayForms formsFor(detail::ArrayPath path) noexcept
{
    switch (path)
    {
    case detail::ArrayPath::Sse2:
        return kSse2Forms;
    case detail::ArrayPath::Avx2:
#if defined(KESTRO_CR_AVX2)
        // Checked at run time because having compiled the AVX2 code does not mean that this
        // processor can execute it.
        if (hasAvx2())
            return {exp10Avx2, tanhAvx2};
#endif
        return {nullptr, nullptr};
    case detail::ArrayPath::Best:
        break;
    }
#if defined(KESTRO_CR_AVX2)
    if (hasAvx2())
        return {exp10Avx2, tanhAvx2};
#endif
    return kSse2Forms;
}

// Chosen once, when the module loads.
const ArrayForms arrayForms = formsFor(detail::ArrayPath::Best);

}  // namespace

void exp10(const float* x, float* y, uint32_t n) noexcept
{
    // The pointers are filled in by this module's static initialisation, so array calls must not
    // come from a static constructor that could run before it. With n = 0 nothing is read or
    // written.
    arrayForms.exp10(x, y, n);
}

void tanh(const float* x, float* y, uint32_t n) noexcept
{
    arrayForms.tanh(x, y, n);
}

namespace detail {

// Lets a caller pick a path by name; the result must be tested for null before use unless the path
// is Best.
ArrayForm exp10ArrayForm(ArrayPath path) noexcept
{
    return formsFor(path).exp10;
}

ArrayForm tanhArrayForm(ArrayPath path) noexcept
{
    return formsFor(path).tanh;
}

}  // namespace detail

#else

namespace detail {

// Without SSE2 the plain loop is the only form, so just Best has an answer. The cast selects the
// array overload of exp10 over the scalar one.
ArrayForm exp10ArrayForm(ArrayPath path) noexcept
{
    return path == ArrayPath::Best ? static_cast<ArrayForm>(exp10) : nullptr;
}

ArrayForm tanhArrayForm(ArrayPath path) noexcept
{
    return path == ArrayPath::Best ? static_cast<ArrayForm>(tanh) : nullptr;
}

}  // namespace detail

// Each element is read before its result is written, so the input and output may be the same
// array.
void exp10(const float* x, float* y, uint32_t n) noexcept
{
    for (uint32_t i = 0; i < n; ++i)
        y[i] = exp10(x[i]);
}

void tanh(const float* x, float* y, uint32_t n) noexcept
{
    // The single float argument selects the scalar overload, so this is not a recursive call.
    for (uint32_t i = 0; i < n; ++i)
        y[i] = tanh(x[i]);
}

#endif

}  // namespace cr
}  // namespace engine
}  // namespace DISTRHO
