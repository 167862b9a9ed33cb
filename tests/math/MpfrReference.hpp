// Tarvane Kestro: reference results for the checks of CorrectlyRounded.
//
// MpfrFloat gives the correctly rounded binary32 result of 10^x, tanh x and
// log10 x from MPFR, with the float exponent range and subnormals emulated.
// MPFR's exponent range is per thread: each thread keeps its own object, and
// the range is restored when the object goes.
// nearMidpoint tells whether a long double approximation lies so close to a
// float rounding boundary that rounding it could give the wrong float.

#pragma once

#include <mpfr.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kestro_math {

enum class Function { exp10, tanh, log10 };

inline const char* nameOf(Function f)
{
    switch (f)
    {
    case Function::exp10: return "exp10";
    case Function::tanh: return "tanh";
    case Function::log10: return "log10";
    }
    return "?";
}

inline uint32_t bitsOf(float v)
{
    uint32_t u;
    std::memcpy(&u, &v, sizeof(u));
    return u;
}

inline float floatFrom(uint32_t u)
{
    float v;
    std::memcpy(&v, &u, sizeof(v));
    return v;
}

// Same result: equal bits, or both NaN.
inline bool sameResult(float a, float b)
{
    return bitsOf(a) == bitsOf(b) || (a != a && b != b);
}

class MpfrFloat {
public:
    MpfrFloat() : savedEmin(mpfr_get_emin()), savedEmax(mpfr_get_emax())
    {
        // binary32: 24 bits, values up to 2^128 (excluded), subnormals down to 2^-149
        mpfr_set_emin(-148);
        mpfr_set_emax(128);
        mpfr_init2(in, 24);
        mpfr_init2(out, 24);
    }
    ~MpfrFloat()
    {
        mpfr_clear(in);
        mpfr_clear(out);
        mpfr_set_emin(savedEmin);
        mpfr_set_emax(savedEmax);
    }
    MpfrFloat(const MpfrFloat&) = delete;
    MpfrFloat& operator=(const MpfrFloat&) = delete;

    float operator()(Function f, float x)
    {
        mpfr_set_flt(in, x, MPFR_RNDN);
        int inexact = 0;
        switch (f)
        {
        case Function::exp10: inexact = mpfr_exp10(out, in, MPFR_RNDN); break;
        case Function::tanh: inexact = mpfr_tanh(out, in, MPFR_RNDN); break;
        case Function::log10: inexact = mpfr_log10(out, in, MPFR_RNDN); break;
        }
        mpfr_subnormalize(out, inexact, MPFR_RNDN);
        return mpfr_get_flt(out, MPFR_RNDN);
    }

private:
    mpfr_exp_t savedEmin, savedEmax;
    mpfr_t in, out;
};

// Whether the float nearest to v could differ from the float nearest to the
// exact value, given |v - exact| <= |v| 2^-50 (glibc's long double functions
// are within a few units of 2^-63).
inline bool nearMidpoint(long double v)
{
    if (!std::isfinite(v) || v == 0.0L)
        return false;
    const long double a = std::fabs(v);
    const float f = static_cast<float>(a);
    long double lower, upper;  // the floats either side of a, continued past FLT_MAX
    const long double fl = std::isinf(f) ? 0x1p128L : static_cast<long double>(f);
    if (fl <= a)
    {
        lower = fl;
        const float next = std::nextafter(static_cast<float>(fl == 0x1p128L ? std::numeric_limits<float>::max() : fl),
                                          std::numeric_limits<float>::infinity());
        upper = fl == 0x1p128L ? 0x1p128L + 0x1p104L : (std::isinf(next) ? 0x1p128L : static_cast<long double>(next));
    }
    else
    {
        upper = fl;
        lower = fl == 0x1p128L ? static_cast<long double>(std::numeric_limits<float>::max())
                               : static_cast<long double>(std::nextafter(f, 0.0f));
    }
    const long double mid = (lower + upper) / 2;  // exact
    return std::fabs(a - mid) <= a * 0x1p-50L;
}

}  // namespace kestro_math
