// Tarvane Kestro: correctly rounded single-precision 10^x, tanh and log10, and
// e^x - 1 in double, with the same bits on every platform and in every form.
//
// Results are rounded to nearest, ties to even, as if computed exactly:
//   exp10  every float. 10^x below half the smallest subnormal (x < -45.16)
//          gives +0, above the largest float plus half an ulp (x > 38.53)
//          +inf; subnormal results are rounded correctly too. NaN gives NaN.
//   tanh   every float. +-inf give +-1, -0 gives -0, |x| < 2^-13 gives x,
//          |x| > 9.125 gives +-1. NaN gives NaN.
//   log10  every float. +-0 give -inf, +inf gives +inf, negative numbers and
//          NaN give NaN; subnormal inputs are rounded correctly too.
// With flush-to-zero and denormals-are-zero set (as during processing),
// subnormal results of exp10 may become 0 and subnormal inputs of exp10 count
// as 0, which gives 1 as the exact 10^x would; tanh returns its tiny inputs
// unchanged and log10 reads subnormal inputs exactly in both modes. The array
// forms give the scalar bits in both modes.
//
// Method: each value is evaluated in double with plain IEEE operations only
// (no FMA, no long double, no call into the C runtime): 2^(j/128) from a table
// with a short polynomial for exp10 and tanh (tanh|x| = E / (E + 2), E = e^2|x| - 1),
// a table of 64 reciprocals with a log1p polynomial for log10. The error of
// that double is at most a few units of its last place (0.51 for exp10, 4.2
// for tanh, 1.5 for log10), far less than its distance to a float rounding
// boundary except for the rare inputs whose double lies within 64 units of a
// boundary (a few hundred of the 2^32 floats); only those are looked up in a
// table of exceptions holding the correct results of the inputs that need one
// (two, both for log10).
// The array forms evaluate four floats per step with SSE2, or eight with AVX2
// where the processor has it (chosen at load time), in the same order of
// operations and without FMA, so they give exactly the scalar bits; flagged
// lanes, NaN and the ranges with their own rules take the scalar path.
//
// `make mathcheck` proves all of this: it compares every float's scalar and
// array results against glibc's long double functions, with MPFR deciding
// whenever the long double lies near a rounding boundary, and prints the
// exception tables the code needs (kestro-mathcheck --exceptions).
//
// Everything here is real-time safe: no allocation, no lock, no system call,
// no exception.

#pragma once

#include <cstdint>

namespace DISTRHO {
namespace engine {
namespace cr {

float exp10(float x) noexcept;  // 10^x
float tanh(float x) noexcept;
float log10(float x) noexcept;

// y[i] = f(x[i]) for i < n, the same bits as the scalar forms; x and y may be
// the same array.
void exp10(const float* x, float* y, uint32_t n) noexcept;
void tanh(const float* x, float* y, uint32_t n) noexcept;

// e^x - 1 in double, for the filter coefficients: within 0.65 ulp of the
// exact value for -1 <= x <= 0 (the largest error seen in 3 million samples
// against MPFR is 0.607 ulp; glibc's expm1 reaches 0.77 on the same samples;
// the unit tests hold it to 0.65). Elsewhere it stays within about an ulp;
// -1 below x = -40, +inf above 709.78, NaN for NaN, -0 for -0.
double expm1(double x) noexcept;

// For the exhaustive check and the tests.
namespace detail {

// The double a function rounds to give its result (the result itself for NaN,
// infinities and the ranges with a constant result), and whether it lies so
// near a rounding boundary that the input is looked up among the exceptions.
struct Evaluation {
    double value;
    bool nearBoundary;
};
Evaluation exp10Evaluation(float x) noexcept;
Evaluation tanhEvaluation(float x) noexcept;
Evaluation log10Evaluation(float x) noexcept;

// Inputs whose evaluation rounds the wrong way, with their correct results, as
// bit patterns sorted by input. tanh's are for |x| and tanh|x|.
struct Exception {
    uint32_t input;
    uint32_t output;
};
struct Exceptions {
    const Exception* entries;
    uint32_t count;
};
Exceptions exp10Exceptions() noexcept;

// The array forms exp10 and tanh use are the widest the processor has (AVX2
// or SSE2), chosen when the module loads; all give the same bits. For the
// tests and the exhaustive check: the forms of one path, null when the build
// or the processor lacks it.
enum class ArrayPath { Sse2, Avx2, Best };
using ArrayForm = void (*)(const float* x, float* y, uint32_t n) noexcept;
ArrayForm exp10ArrayForm(ArrayPath path) noexcept;
ArrayForm tanhArrayForm(ArrayPath path) noexcept;
Exceptions tanhExceptions() noexcept;
Exceptions log10Exceptions() noexcept;

}  // namespace detail

}  // namespace cr
}  // namespace engine
}  // namespace DISTRHO
