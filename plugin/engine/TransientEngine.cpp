// Tarvane Kestro: the per-sample transient-shaping engine.
//
// The formulas are per frame, but only a few of their values depend on the
// frame before: the two envelopes, the hit timer, the two tone filters and
// the protection gain. The engine therefore runs each block in chunks of up
// to kChunk frames, in stages:
//
//   prepare    smoothed controls and what derives from them (per frame while
//              they glide, once per block when they are still), sanitised
//              input, input gain, detector level, input peak
//   recurse    one sequential loop over the envelopes, the hit test and
//              timer and the tone filters, side by side
//   shape      attack, body and tail in dB, the shaping gain, tone tilt,
//              saturation, output gain, the protection's target
//   protect    the protection gain, sequential again; it runs in the same
//              loop as the next chunk's recursion, so the two chains overlap
//   blend      wet and dry into the outputs, the output peak
//
// The stages between the sequential loops work on four frames at a time.
// Every value is the one the frame-by-frame formulas give, bit for bit: the
// stages only reorder independent work, so a block of any length, down to one
// frame, gives the same samples as one long block.

#include "TransientEngine.hpp"

#include "CorrectlyRounded.hpp"
#include "EngineArithmetic.hpp"
#include "ParameterTables.hpp"
#include "ProcessorFeatures.hpp"
#include "SameBits.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__) || defined(_M_X64)
# include <emmintrin.h>
#endif

namespace DISTRHO {

using namespace engine;

namespace {

// Frames per stage. The arrays of the chunks in flight and of their controls
// live on the stack (about 20 KiB in all) and stay in the first-level cache
// between the stages.
constexpr uint32_t kChunk = 64;

// The frame-independent stages are written once for one frame, four and
// eight: forFrames<Wide> calls body(lanes, i) with Wide (Four, or Eight where
// the processor has AVX2) for as many groups of frames as fit, then with One
// for the rest.
struct One {};
struct Four {};
struct Eight {};
inline float load(One, const float* p) noexcept { return *p; }
inline Floats4 load(Four, const float* p) noexcept
{
    Floats4 v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}
inline Floats8 load(Eight, const float* p) noexcept
{
    Floats8 v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}
inline void store(float* p, float v) noexcept { *p = v; }
inline void store(float* p, Floats4 v) noexcept { std::memcpy(p, &v, sizeof(v)); }
inline void store(float* p, Floats8 v) noexcept { std::memcpy(p, &v, sizeof(v)); }
inline float splat(One, float v) noexcept { return v; }
inline Floats4 splat(Four, float v) noexcept { return Floats4{v, v, v, v}; }
inline Floats8 splat(Eight, float v) noexcept { return Floats8{v, v, v, v, v, v, v, v}; }

template <class Wide> constexpr uint32_t kLanes = 4;
template <> constexpr uint32_t kLanes<Eight> = 8;

template <class Wide, class Body>
inline void forFrames(uint32_t n, Body&& body) noexcept
{
    uint32_t i = 0;
    for (; i + kLanes<Wide> <= n; i += kLanes<Wide>)
        body(Wide{}, i);
    for (; i < n; ++i)
        body(One{}, i);
}

// 1 - e^(-1 / (rate * seconds)), evaluated in double precision.
inline float onePoleCoef(double rate, double seconds) noexcept
{
    return static_cast<float>(-cr::expm1(-1.0 / (rate * seconds)));
}

// Whether a smoothed control sits on its target and its update leaves it
// there to the bit: then it stays put for as long as the target does.
inline bool isStill(float smoothed, float target, float coef) noexcept
{
    return sameBits((target - smoothed) * coef + smoothed, smoothed) && smoothed == target;
}

// The largest of non-negative values fed one or four at a time, +0 for none.
// Magnitudes are never -0 and there are no NaNs about, so equal values have
// equal bits and the order in which the frames are compared does not matter.
struct Largest {
    Floats4 four = {0.0f, 0.0f, 0.0f, 0.0f};
    Floats8 eight = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    float one = 0.0f;

    void add(Floats8 v) noexcept { eight = maxOf(v, eight); }
    void add(Floats4 v) noexcept { four = maxOf(v, four); }
    void add(float v) noexcept { one = maxOf(v, one); }
    float value() const noexcept
    {
        Floats4 halves;
        for (int k = 0; k < 4; ++k)
            halves[k] = maxOf(maxOf(eight[k], eight[k + 4]), four[k]);
        return maxOf(maxOf(maxOf(halves[0], halves[1]), maxOf(halves[2], halves[3])), one);
    }
};

// Whether every v[i] is exactly 1.
bool allOnes(const float* v, uint32_t n) noexcept
{
    uint32_t differs = 0;
    for (uint32_t i = 0; i < n; ++i)
    {
        uint32_t bits;
        std::memcpy(&bits, v + i, sizeof(bits));
        differs |= bits ^ 0x3f800000u;
    }
    return differs == 0;
}

// Whether a[i] and b[i] hold the same bits for every i < n.
bool sameFrames(const float* a, const float* b, uint32_t n) noexcept
{
    uint32_t differs = 0;
    for (uint32_t i = 0; i < n; ++i)
    {
        uint32_t x, y;
        std::memcpy(&x, a + i, sizeof(x));
        std::memcpy(&y, b + i, sizeof(y));
        differs |= x ^ y;
    }
    return differs == 0;
}

// y[i] = 10^x[i]. Runs of one value, which is what a still control or a
// flat stretch of shaping gives, take one evaluation.
void exp10Frames(const float* x, float* y, uint32_t n) noexcept
{
    uint32_t first, differs = 0;
    std::memcpy(&first, x, sizeof(first));
    for (uint32_t i = 1; i < n; ++i)
    {
        uint32_t bits;
        std::memcpy(&bits, x + i, sizeof(bits));
        differs |= bits ^ first;
    }
    if (differs != 0)
    {
        cr::exp10(x, y, n);
        return;
    }
    const float g = cr::exp10(x[0]);
    for (uint32_t i = 0; i < n; ++i)
        y[i] = g;
}

// Per-frame values derived from the smoothed controls, in the order and
// rounding of the frame-by-frame formulas.
struct Controls {
    float gIn[kChunk];          // input gain
    float threshold[kChunk];    // hit threshold
    float weightScale[kChunk];  // s + 0.65
    float attackScale[kChunk];  // attack * 0.09
    float bodyScale[kChunk];    // body * 0.09
    float tailScale[kChunk];    // L; 0 when the tail is off
    float gLow[kChunk];
    float gHigh[kChunk];
    float drive[kChunk];        // dr
    float driveK[kChunk];       // k = dr * 7 + 1
    float gOut[kChunk];
    float wet[kChunk];          // (1 - bypass) * (mix * 0.01)
    bool saturates;             // dr > 0 somewhere in the chunk
    bool shapeIsZero;           // attack, body and length all 0: shapeDb is 0
};

// Fills frames [0, n) of c from the smoothed values v[k][i] (stride kChunk).
template <class Wide>
void deriveControls(Controls& c, const float (*v)[kChunk], uint32_t n) noexcept
{
    float inputArg[kChunk], outputArg[kChunk], lowArg[kChunk], highArg[kChunk];
    forFrames<Wide>(n, [&](auto lanes, uint32_t i) noexcept {
        const auto zero = splat(lanes, 0.0f);
        const auto s = load(lanes, v[kParamSensitivity] + i) * 0.01f;
        const auto t = load(lanes, v[kParamTone] + i) * 0.01f;
        const auto dr = load(lanes, v[kParamDrive] + i) * 0.01f;
        const auto L = load(lanes, v[kParamLength] + i) * 0.01f;
        store(inputArg + i, load(lanes, v[kParamInput] + i) * 0.05f);
        store(outputArg + i, load(lanes, v[kParamOutput] + i) * 0.05f);
        store(lowArg + i, (t * (-3.0f)) * 0.05f);
        store(highArg + i, (t * 3.0f) * 0.05f);
        store(c.threshold + i, s * (-1.15f) + 1.6f);
        store(c.weightScale + i, s + 0.65f);
        store(c.attackScale + i, load(lanes, v[kParamAttack] + i) * 0.09f);
        store(c.bodyScale + i, load(lanes, v[kParamBody] + i) * 0.09f);
        store(c.tailScale + i, L > 0.0f ? L : zero);
        store(c.drive + i, dr);
        store(c.driveK + i, dr * 7.0f + 1.0f);
        store(c.wet + i, (1.0f - load(lanes, v[kParamBypass] + i)) * (load(lanes, v[kParamMix] + i) * 0.01f));
    });
    bool saturates = false, shapeIsZero = true;
    for (uint32_t i = 0; i < n; ++i)
    {
        saturates |= c.drive[i] > 0.0f;
        shapeIsZero &= v[kParamAttack][i] == 0.0f && v[kParamBody][i] == 0.0f && !(c.tailScale[i] > 0.0f);
    }
    exp10Frames(inputArg, c.gIn, n);
    exp10Frames(outputArg, c.gOut, n);
    exp10Frames(lowArg, c.gLow, n);
    exp10Frames(highArg, c.gHigh, n);
    c.saturates = saturates;
    c.shapeIsZero = shapeIsZero;
}

// The shaping in dB of frame i (of a chunk, or one or four frames), from the
// onset ratio, the slow envelope and the hit timer after the frame's update.
template <class Lanes, class V>
inline V shapeDbOf(Lanes lanes, const Controls& c, uint32_t i, V ratio, V slow, V timer) noexcept
{
    const V zero = splat(lanes, 0.0f);
    const V wA = clampTo(load(lanes, c.weightScale + i) * ratio, 0.0f, 1.0f);
    const V wS = clampTo(slow / 0.008f, 0.0f, 1.0f) * (1.0f - wA);
    const V attackDb = load(lanes, c.attackScale + i) * wA;
    const V bodyDb = load(lanes, c.bodyScale + i) * wS;
    const V L = load(lanes, c.tailScale + i);
    const V held = maxOf(timer - kHitHoldSeconds, zero);
    const V cut = minOf(held * L * L * 100.0f, splat(lanes, 60.0f));
    const V tailDb = L > 0.0f ? -cut : zero;
    return clampTo((attackDb + bodyDb) + tailDb, -72.0f, 18.0f);
}

// Copies frame 0 of every array to frames [1, n): still controls.
void broadcastFirstFrame(Controls& c, uint32_t n) noexcept
{
    float* const arrays[] = {c.gIn, c.threshold, c.weightScale, c.attackScale, c.bodyScale, c.tailScale,
                             c.gLow, c.gHigh, c.drive, c.driveK, c.gOut, c.wet};
    for (float* a : arrays)
        for (uint32_t i = 1; i < n; ++i)
            a[i] = a[0];
}

// The chunk's signal arrays.
struct Signals {
    float x0[kChunk], x1[kChunk];      // sanitised dry input
    float a0[kChunk], a1[kChunk];      // after the input gain
    float d[kChunk];                   // detector level
    float ratio[kChunk];               // onset ratio r
    float slow[kChunk];                // slow envelope after the frame's update
    float timer[kChunk];               // hit timer after the frame's increment
    float low0[kChunk], low1[kChunk];  // tone low-pass after the frame's update
    float gShape[kChunk];              // shaping gain
    float y0[kChunk], y1[kChunk];      // processed signal
    float target[kChunk];              // protection target gain
    float protect[kChunk];             // protection gain after the frame's update
};

// One chunk in flight: where it sits in the block, its controls, its signals.
struct Chunk {
    uint32_t start = 0;
    uint32_t n = 0;
    const Controls* c = nullptr;
    Signals sig;
};

#if defined(__SSE2__) || defined(_M_X64)
# define KESTRO_ENGINE_SSE2 1

// The loop-carried states of the detector and the tone split, one float per
// register (compares as masks, so nothing branches on the signal).
struct RecursionState {
    __m128 fast, slow, low0, low1, timer, previous;
    __m128 attackC, releaseC, slowC, toneC, period, hold, floorLevel, offset;

    RecursionState(const TransientEngine& e, float samplePeriod) noexcept
        : fast(_mm_set_ss(e.fastEnvelope)), slow(_mm_set_ss(e.slowEnvelope)),
          low0(_mm_set_ss(e.toneLow[0])), low1(_mm_set_ss(e.toneLow[1])), timer(_mm_set_ss(e.hitTimer)),
          previous(e.hitDetected ? _mm_castsi128_ps(_mm_set1_epi32(-1)) : _mm_setzero_ps()),
          attackC(_mm_set_ss(e.fastAttackCoef)), releaseC(_mm_set_ss(e.fastReleaseCoef)),
          slowC(_mm_set_ss(e.slowCoef)), toneC(_mm_set_ss(e.toneCoef)), period(_mm_set_ss(samplePeriod)),
          hold(_mm_set_ss(kHitHoldSeconds)), floorLevel(_mm_set_ss(0.0005f)), offset(_mm_set_ss(0.002f))
    {
    }

    void step(const Controls& c, Signals& sig, uint32_t i) noexcept
    {
        const __m128 d = _mm_load_ss(sig.d + i);
        // Attack when d > fast, release otherwise: the attack coefficient is
        // the larger, so for a rising level the attack step is the larger
        // result and for a falling one the smaller (rounding keeps that
        // order; for d = fast both give fast). The larger of the two is the
        // step the comparison would choose, one cycle after the adds.
        const __m128 towards = _mm_sub_ss(d, fast);
        fast = _mm_max_ss(_mm_add_ss(_mm_mul_ss(attackC, towards), fast),
                          _mm_add_ss(_mm_mul_ss(releaseC, towards), fast));
        slow = _mm_add_ss(_mm_mul_ss(slowC, _mm_sub_ss(d, slow)), slow);
        low0 = _mm_add_ss(_mm_mul_ss(_mm_sub_ss(_mm_load_ss(sig.a0 + i), low0), toneC), low0);
        low1 = _mm_add_ss(_mm_mul_ss(_mm_sub_ss(_mm_load_ss(sig.a1 + i), low1), toneC), low1);
        const __m128 r = _mm_div_ss(_mm_sub_ss(fast, slow), _mm_add_ss(slow, offset));
        const __m128 hit = _mm_and_ps(_mm_cmplt_ss(floorLevel, fast), _mm_cmplt_ss(_mm_load_ss(c.threshold + i), r));
        // a rising edge more than 25 ms after the last hit start
        const __m128 hitStart = _mm_and_ps(_mm_andnot_ps(previous, hit), _mm_cmplt_ss(hold, timer));
        timer = _mm_add_ss(period, _mm_andnot_ps(hitStart, timer));
        previous = hit;
        _mm_store_ss(sig.ratio + i, r);
        _mm_store_ss(sig.slow + i, slow);
        _mm_store_ss(sig.timer + i, timer);
        _mm_store_ss(sig.low0 + i, low0);
        _mm_store_ss(sig.low1 + i, low1);
    }

    void store(TransientEngine& e) const noexcept
    {
        e.fastEnvelope = _mm_cvtss_f32(fast);
        e.slowEnvelope = _mm_cvtss_f32(slow);
        e.toneLow[0] = _mm_cvtss_f32(low0);
        e.toneLow[1] = _mm_cvtss_f32(low1);
        e.hitTimer = _mm_cvtss_f32(timer);
        e.hitDetected = (_mm_movemask_ps(previous) & 1) != 0;
    }
};

// The peak protection gain: instant attack, 80 ms release.
struct ProtectionState {
    __m128 gain, smallest, releaseC;

    ProtectionState(const TransientEngine& e, float smallestSoFar) noexcept
        : gain(_mm_set_ss(e.protectGain)), smallest(_mm_set_ss(smallestSoFar)),
          releaseC(_mm_set_ss(e.protectReleaseCoef))
    {
    }

    void step(Signals& sig, uint32_t i) noexcept
    {
        // t below the gain: take t. Otherwise release towards t. The release
        // step always lands between the gain and t (inclusive), so the
        // smaller of t and the released gain is the one to take.
        const __m128 t = _mm_load_ss(sig.target + i);
        const __m128 released = _mm_add_ss(_mm_mul_ss(_mm_sub_ss(t, gain), releaseC), gain);
        gain = _mm_min_ss(released, t);
        smallest = _mm_min_ss(gain, smallest);  // gain < smallest ? gain : smallest
        _mm_store_ss(sig.protect + i, gain);
    }

    void store(TransientEngine& e, float& smallestSoFar) const noexcept
    {
        e.protectGain = _mm_cvtss_f32(gain);
        smallestSoFar = _mm_cvtss_f32(smallest);
    }
};

#else

struct RecursionState {
    float fast, slow, low0, low1, timer;
    bool previous;
    float attackC, releaseC, slowC, toneC, period;

    RecursionState(const TransientEngine& e, float samplePeriod) noexcept
        : fast(e.fastEnvelope), slow(e.slowEnvelope), low0(e.toneLow[0]), low1(e.toneLow[1]),
          timer(e.hitTimer), previous(e.hitDetected), attackC(e.fastAttackCoef), releaseC(e.fastReleaseCoef),
          slowC(e.slowCoef), toneC(e.toneCoef), period(samplePeriod)
    {
    }

    void step(const Controls& c, Signals& sig, uint32_t i) noexcept
    {
        const float d = sig.d[i];
        const float fastC = d > fast ? attackC : releaseC;
        fast = fastC * (d - fast) + fast;
        slow = slowC * (d - slow) + slow;
        low0 = (sig.a0[i] - low0) * toneC + low0;
        low1 = (sig.a1[i] - low1) * toneC + low1;
        const float r = (fast - slow) / (slow + 0.002f);
        const bool hit = (fast > 0.0005f) & (r > c.threshold[i]);
        // a rising edge more than 25 ms after the last hit start
        const bool hitStart = hit & !previous & (timer > kHitHoldSeconds);
        timer = period + (hitStart ? 0.0f : timer);
        previous = hit;
        sig.ratio[i] = r;
        sig.slow[i] = slow;
        sig.timer[i] = timer;
        sig.low0[i] = low0;
        sig.low1[i] = low1;
    }

    void store(TransientEngine& e) const noexcept
    {
        e.fastEnvelope = fast;
        e.slowEnvelope = slow;
        e.toneLow[0] = low0;
        e.toneLow[1] = low1;
        e.hitTimer = timer;
        e.hitDetected = previous;
    }
};

struct ProtectionState {
    float gain, smallest, releaseC;

    ProtectionState(const TransientEngine& e, float smallestSoFar) noexcept
        : gain(e.protectGain), smallest(smallestSoFar), releaseC(e.protectReleaseCoef)
    {
    }

    void step(Signals& sig, uint32_t i) noexcept
    {
        const float t = sig.target[i];
        gain = t < gain ? t : (t - gain) * releaseC + gain;
        smallest = minOf(gain, smallest);
        sig.protect[i] = gain;
    }

    void store(TransientEngine& e, float& smallestSoFar) const noexcept
    {
        e.protectGain = gain;
        smallestSoFar = smallest;
    }
};

#endif

// Smoothed controls (while they glide), sanitised input, input gain and
// detector level of one chunk. Reads the chunk's input, writes nothing else.
template <class Wide>
void prepareChunk(TransientEngine& e, Chunk& chunk, Controls& gliding, bool settled,
                  const float* in0, const float* in1) noexcept
{
    const uint32_t n = chunk.n;
    if (!settled)
    {
        // Each control's smoothing depends only on its own value, so they run
        // one after the other; a control that already sits still keeps its
        // value for the whole chunk.
        float values[TransientEngine::kControlCount][kChunk];
        for (uint32_t k = 0; k < TransientEngine::kControlCount; ++k)
        {
            float value = e.smoothed[k];
            const float target = e.targets[k], coef = e.smoothingCoef;
            if (isStill(value, target, coef))
            {
                for (uint32_t i = 0; i < n; ++i)
                    values[k][i] = value;
                continue;
            }
            for (uint32_t i = 0; i < n; ++i)
                values[k][i] = value = smoothTowards(value, target, coef);
            e.smoothed[k] = value;
        }
        deriveControls<Wide>(gliding, values, n);
        chunk.c = &gliding;
    }
    const Controls& c = *chunk.c;
    Signals& sig = chunk.sig;
    in0 += chunk.start;
    in1 += chunk.start;
    Largest peak;
    forFrames<Wide>(n, [&](auto lanes, uint32_t i) noexcept {
        const auto x0 = sanitise(load(lanes, in0 + i));
        const auto x1 = sanitise(load(lanes, in1 + i));
        peak.add(maxOf(magnitude(x1), magnitude(x0)));
        const auto gIn = load(lanes, c.gIn + i);
        const auto a0 = x0 * gIn;
        const auto a1 = gIn * x1;
        store(sig.x0 + i, x0);
        store(sig.x1 + i, x1);
        store(sig.a0 + i, a0);
        store(sig.a1 + i, a1);
        store(sig.d + i, maxOf(magnitude(a1), magnitude(a0)));
    });
    e.inputPeak = maxOf(peak.value(), e.inputPeak);
}

// Shaping gain, tone tilt, saturation, output gain and the protection target
// of one chunk whose recursion has run.
template <class Wide>
void shapeChunk(TransientEngine& e, Chunk& chunk) noexcept
{
    const uint32_t n = chunk.n;
    const Controls& c = *chunk.c;
    Signals& sig = chunk.sig;

    if (c.shapeIsZero)
    {
        // every term is +0: shapeDb is 0 and its gain exactly 1
        for (uint32_t i = 0; i < n; ++i)
            sig.gShape[i] = 1.0f;
        e.dynamicChangeDb = maxOf(0.0f, e.dynamicChangeDb);
    }
    else
    {
        Largest change;
        forFrames<Wide>(n, [&](auto lanes, uint32_t i) noexcept {
            const auto shapeDb = shapeDbOf(lanes, c, i, load(lanes, sig.ratio + i), load(lanes, sig.slow + i),
                                           load(lanes, sig.timer + i));
            change.add(minOf(magnitude(shapeDb), splat(lanes, 24.0f)));
            store(sig.gShape + i, shapeDb * 0.05f);
        });
        e.dynamicChangeDb = maxOf(change.value(), e.dynamicChangeDb);
        exp10Frames(sig.gShape, sig.gShape, n);
    }

    // tone tilt and shaping per channel, and the saturation's arguments when
    // there is saturation
    float t0[kChunk], t1[kChunk];
    const bool saturates = c.saturates;
    forFrames<Wide>(n, [&](auto lanes, uint32_t i) noexcept {
        const auto gHigh = load(lanes, c.gHigh + i), gLow = load(lanes, c.gLow + i);
        const auto gShape = load(lanes, sig.gShape + i);
        const auto low0 = load(lanes, sig.low0 + i), low1 = load(lanes, sig.low1 + i);
        const auto v0 = ((load(lanes, sig.a0 + i) - low0) * gHigh + gLow * low0) * gShape;
        const auto v1 = ((load(lanes, sig.a1 + i) - low1) * gHigh + gLow * low1) * gShape;
        store(sig.y0 + i, v0);
        store(sig.y1 + i, v1);
        if (saturates)
        {
            const auto k = load(lanes, c.driveK + i);
            store(t0 + i, k * v0);
            store(t1 + i, k * v1);
        }
    });

    const float* saturated1 = t1;
    if (saturates)
    {
        // Drums are often mono on a stereo channel: when both channels hold
        // the same bits, one evaluation serves both.
        const bool mono = sameFrames(t0, t1, n);
        cr::tanh(t0, t0, n);
        if (mono)
            saturated1 = t0;
        else
            cr::tanh(t1, t1, n);
    }

    // saturation where the drive is above 0, output gain, and the
    // protection's target: ceiling / pk above the ceiling, exactly 1
    // (ceiling / ceiling) below it
    forFrames<Wide>(n, [&](auto lanes, uint32_t i) noexcept {
        auto v0 = load(lanes, sig.y0 + i), v1 = load(lanes, sig.y1 + i);
        if (saturates)
        {
            const auto dr = load(lanes, c.drive + i), k = load(lanes, c.driveK + i);
            const auto s0 = v0 + (load(lanes, t0 + i) / k - v0) * dr;
            const auto s1 = v1 + (load(lanes, saturated1 + i) / k - v1) * dr;
            v0 = dr > 0.0f ? s0 : v0;
            v1 = dr > 0.0f ? s1 : v1;
        }
        const auto gOut = load(lanes, c.gOut + i);
        const auto y0 = sanitise(v0 * gOut);
        const auto y1 = sanitise(v1 * gOut);
        const auto pk = maxOf(magnitude(y1), magnitude(y0));
        store(sig.y0 + i, y0);
        store(sig.y1 + i, y1);
        store(sig.target + i, kPeakCeiling / maxOf(pk, splat(lanes, kPeakCeiling)));
    });
}

// The protection gain over frames [from, n) of a shaped chunk, alone.
void protectChunk(TransientEngine& e, Chunk& chunk, uint32_t from, float& smallestProtect) noexcept
{
    Signals& sig = chunk.sig;
    const float g = e.protectGain;
    // Below the ceiling, a gain that its release no longer moves stays put.
    if (from == 0 && allOnes(sig.target, chunk.n) && sameBits((1.0f - g) * e.protectReleaseCoef + g, g))
    {
        for (uint32_t i = 0; i < chunk.n; ++i)
            sig.protect[i] = g;
        smallestProtect = minOf(g, smallestProtect);
        return;
    }
    ProtectionState protection(e, smallestProtect);
    for (uint32_t i = from; i < chunk.n; ++i)
        protection.step(sig, i);
    protection.store(e, smallestProtect);
}

// The recursion of `next` and the protection of `shaped`, the chunk before
// it, in one loop: two independent chains that overlap in the processor.
void recurseAndProtect(TransientEngine& e, Chunk& next, Chunk& shaped, float samplePeriod,
                       float& smallestProtect) noexcept
{
    RecursionState recursion(e, samplePeriod);
    ProtectionState protection(e, smallestProtect);
    const uint32_t both = next.n < shaped.n ? next.n : shaped.n;
    for (uint32_t i = 0; i < both; ++i)
    {
        recursion.step(*next.c, next.sig, i);
        protection.step(shaped.sig, i);
    }
    for (uint32_t i = both; i < next.n; ++i)
        recursion.step(*next.c, next.sig, i);
    recursion.store(e);
    protection.store(e, smallestProtect);
    if (both < shaped.n)
        protectChunk(e, shaped, both, smallestProtect);
}

void recurseChunk(TransientEngine& e, Chunk& chunk, float samplePeriod) noexcept
{
    RecursionState recursion(e, samplePeriod);
    for (uint32_t i = 0; i < chunk.n; ++i)
        recursion.step(*chunk.c, chunk.sig, i);
    recursion.store(e);
}

// Wet and dry of a protected chunk into the outputs, and the output peak.
template <class Wide>
void blendChunk(TransientEngine& e, const Chunk& chunk, float* out0, float* out1, bool stereo) noexcept
{
    const uint32_t n = chunk.n;
    const Controls& c = *chunk.c;
    const Signals& sig = chunk.sig;
    Largest peak;
    auto blend = [&](const float* x, const float* y, float* out) noexcept {
        forFrames<Wide>(n, [&](auto lanes, uint32_t i) noexcept {
            const auto dry = load(lanes, x + i);
            const auto o = (load(lanes, y + i) * load(lanes, sig.protect + i) - dry) * load(lanes, c.wet + i) + dry;
            store(out + i, o);
            peak.add(magnitude(o));
        });
    };
    blend(sig.x0, sig.y0, out0 + chunk.start);
    if (stereo)
        blend(sig.x1, sig.y1, out1 + chunk.start);
    e.outputPeak = maxOf(peak.value(), e.outputPeak);
}

// Silence on a settled engine. With every input sample ±0, the envelopes,
// the tone filters and the protection gain at fixed points of their updates
// and no hit in progress, a frame changes nothing but the hit timer. Where
// the tone split of the resting filter cancels, (0 - low) * gHigh + gLow * low
// = ±0 (always with the tone at 0, or with the filter at 0), every output
// sample is +0 whatever the shaping gain: the processed signal is ±0, the dry
// one too, and (±0 * protect - dry) * wet + dry = +0. Such a block needs no
// stages. (With the tone tilted, the filters rest on a tiny normal number
// whose split leaves some 1e-38 in the output, so those blocks run in full.)
bool allSilent(const float* samples, uint32_t n) noexcept
{
    uint32_t bits = 0;
    for (uint32_t i = 0; i < n; ++i)
    {
        uint32_t b;
        std::memcpy(&b, samples + i, sizeof(b));
        bits |= b;
    }
    return (bits & 0x7fffffffu) == 0;
}

// Whether a tone filter at `low` stays there on silence and splits it into
// nothing. (Subtracting +0 or -0 from a non-zero value changes nothing, and
// from +0 it gives ±0, which the update returns to +0.)
bool toneRests(float low, float coef, float gHigh, float gLow) noexcept
{
    const float next = (0.0f - low) * coef + low;
    const float split = (0.0f - low) * gHigh + gLow * low;
    return sameBits(next, low) && split == 0.0f;
}

bool restsInSilence(const TransientEngine& e, const Controls& c) noexcept
{
    // one frame of the recursion with a detector level of 0 (the fast
    // envelope releases: 0 is never above it)
    const float fast = e.fastReleaseCoef * (0.0f - e.fastEnvelope) + e.fastEnvelope;
    const float slow = e.slowCoef * (0.0f - e.slowEnvelope) + e.slowEnvelope;
    // the protection target is exactly 1 below the ceiling
    const float gain = (1.0f - e.protectGain) * e.protectReleaseCoef + e.protectGain;
    return !e.hitDetected && !(e.fastEnvelope > 0.0005f) && e.protectGain <= 1.0f && sameBits(fast, e.fastEnvelope)
           && sameBits(slow, e.slowEnvelope) && sameBits(gain, e.protectGain)
           && toneRests(e.toneLow[0], e.toneCoef, c.gHigh[0], c.gLow[0])
           && toneRests(e.toneLow[1], e.toneCoef, c.gHigh[0], c.gLow[0]);
}

// The block of frames a settled engine spends in silence: outputs +0, the
// hit timer advanced frame by frame, and the meters the stages would give.
// The shaping in dB falls monotonically as the timer grows (every rounding
// on the way is monotonic and the rest of its terms stay put), so its
// largest magnitude is that of the first frame or of the last.
void passSilence(TransientEngine& e, const Controls& c, float* out0, float* out1, uint32_t frames,
                 float samplePeriod) noexcept
{
    for (uint32_t i = 0; i < frames; ++i)
        out0[i] = 0.0f;
    if (out1 != nullptr)
        for (uint32_t i = 0; i < frames; ++i)
            out1[i] = 0.0f;

    const float ratio = (e.fastEnvelope - e.slowEnvelope) / (e.slowEnvelope + 0.002f);
    float timer = samplePeriod + e.hitTimer;
    const float first = timer;
    for (uint32_t i = 1; i < frames; ++i)
    {
        const float next = samplePeriod + timer;
        if (sameBits(next, timer))
            break;  // the timer has grown past the period's reach and stays
        timer = next;
    }
    e.hitTimer = timer;

    e.inputPeak = maxOf(0.0f, e.inputPeak);
    e.outputPeak = maxOf(0.0f, e.outputPeak);
    if (c.shapeIsZero)
        e.dynamicChangeDb = maxOf(0.0f, e.dynamicChangeDb);
    else
    {
        const float atFirst = minOf(magnitude(shapeDbOf(One{}, c, 0, ratio, e.slowEnvelope, first)), 24.0f);
        const float atLast = minOf(magnitude(shapeDbOf(One{}, c, 0, ratio, e.slowEnvelope, timer)), 24.0f);
        e.dynamicChangeDb = maxOf(maxOf(atLast, atFirst), e.dynamicChangeDb);
    }
    e.peakReductionDb = maxOf(-20.0f * cr::log10(maxOf(kMeterFloor, e.protectGain)), e.peakReductionDb);
}

}  // namespace

TransientEngine::TransientEngine() noexcept
{
    for (uint32_t k = 0; k < kControlCount; ++k)
        targets[k] = smoothed[k] = kParameterSpecs[k].defaultValue;
    setSampleRate(48000.0);
}

void TransientEngine::setSampleRate(double rate) noexcept
{
    sampleRate = (std::isfinite(rate) && rate >= 8000.0 && rate <= 384000.0) ? rate : 48000.0;

    protectReleaseCoef = onePoleCoef(sampleRate, 0.08);
    smoothingCoef = onePoleCoef(sampleRate, 0.015);
    fastAttackCoef = onePoleCoef(sampleRate, 0.0004);
    fastReleaseCoef = onePoleCoef(sampleRate, 0.012);
    slowCoef = onePoleCoef(sampleRate, 0.035);
    toneCoef = static_cast<float>(-cr::expm1(-6911.503837898 / sampleRate));  // 2 pi 1100 Hz

    for (uint32_t k = 0; k < kControlCount; ++k)
        smoothed[k] = targets[k];

    fastEnvelope = 0.0f;
    slowEnvelope = 0.0f;
    toneLow[0] = 0.0f;
    toneLow[1] = 0.0f;
    hitTimer = 10.0f;
    protectGain = 1.0f;
    hitDetected = false;
    inputPeak = 0.0f;
    outputPeak = 0.0f;
    peakReductionDb = 0.0f;
    dynamicChangeDb = 0.0f;
}

namespace {

// One block, with the frame-independent stages Wide frames at a time.
template <class Wide>
inline void processBlock(TransientEngine& e, const float* const* inputs, float* const* outputs, uint32_t frames,
                         uint32_t channels) noexcept
{
    using K = TransientEngine;

    const bool stereo = channels >= 2;
    const float* const in0 = inputs[0];
    const float* const in1 = stereo ? inputs[1] : inputs[0];
    float* const out0 = outputs[0];
    float* const out1 = stereo ? outputs[1] : nullptr;

    const float samplePeriod = static_cast<float>(1.0 / e.sampleRate);

    // Once every smoothed control sits on its target and is a fixed point of
    // its update, the update changes nothing for the rest of the block: the
    // targets hold still within a block. Then the controls and their gains
    // are derived once for the whole block.
    bool settled = true;
    for (uint32_t k = 0; k < K::kControlCount; ++k)
        settled = settled && isStill(e.smoothed[k], e.targets[k], e.smoothingCoef);

    Controls still;
    Controls gliding[2];
    if (settled)
    {
        float values[K::kControlCount][kChunk];
        for (uint32_t k = 0; k < K::kControlCount; ++k)
            values[k][0] = e.smoothed[k];
        deriveControls<Wide>(still, values, 1);
        if (allSilent(in0, frames) && (!stereo || allSilent(in1, frames)) && restsInSilence(e, still))
        {
            passSilence(e, still, out0, out1, frames, samplePeriod);
            return;
        }
        broadcastFirstFrame(still, frames < kChunk ? frames : kChunk);
    }

    // Two chunks in flight: while one is protected, the next one's recursion
    // runs in the same loop.
    Chunk chunks[2];
    for (Chunk& chunk : chunks)
        chunk.c = &still;
    float smallestProtect = std::numeric_limits<float>::infinity();

    Chunk* current = &chunks[0];
    Chunk* next = &chunks[1];
    current->n = frames < kChunk ? frames : kChunk;
    prepareChunk<Wide>(e, *current, gliding[0], settled, in0, in1);
    recurseChunk(e, *current, samplePeriod);
    shapeChunk<Wide>(e, *current);
    for (uint32_t index = 1;; ++index)
    {
        const uint32_t nextStart = current->start + current->n;
        if (nextStart == frames)
        {
            protectChunk(e, *current, 0, smallestProtect);
            blendChunk<Wide>(e, *current, out0, out1, stereo);
            break;
        }
        next->start = nextStart;
        next->n = frames - nextStart < kChunk ? frames - nextStart : kChunk;
        prepareChunk<Wide>(e, *next, gliding[index & 1], settled, in0, in1);
        recurseAndProtect(e, *next, *current, samplePeriod, smallestProtect);
        blendChunk<Wide>(e, *current, out0, out1, stereo);
        shapeChunk<Wide>(e, *next);
        Chunk* const done = current;
        current = next;
        next = done;
    }

    // The reduction in dB falls as the gain rises (a correctly rounded
    // logarithm is monotonic), so the block's largest reduction is the one of
    // its smallest gain: one logarithm per block.
    e.peakReductionDb = maxOf(-20.0f * cr::log10(maxOf(kMeterFloor, smallestProtect)), e.peakReductionDb);
}

void processFour(TransientEngine& e, const float* const* inputs, float* const* outputs, uint32_t frames,
                 uint32_t channels) noexcept
{
    processBlock<Four>(e, inputs, outputs, frames, channels);
}

#if defined(KESTRO_AVX2_FORMS)

// The same block, everything inlined into one function compiled for AVX2:
// the eight-frame groups take its 256-bit registers. AVX2 alone, without FMA,
// so every operation rounds as in the other forms.
__attribute__((target("avx2"), flatten)) void processEight(TransientEngine& e, const float* const* inputs,
                                                          float* const* outputs, uint32_t frames,
                                                          uint32_t channels) noexcept
{
    processBlock<Eight>(e, inputs, outputs, frames, channels);
}
#endif

using ProcessForm = void (*)(TransientEngine&, const float* const*, float* const*, uint32_t, uint32_t) noexcept;

ProcessForm formFor(engine::detail::EnginePath path) noexcept
{
    switch (path)
    {
    case engine::detail::EnginePath::Four:
        return processFour;
    case engine::detail::EnginePath::Eight:
#if defined(KESTRO_AVX2_FORMS)
        if (hasAvx2())
            return processEight;
#endif
        return nullptr;
    case engine::detail::EnginePath::Best:
        break;
    }
#if defined(KESTRO_AVX2_FORMS)
    if (hasAvx2())
        return processEight;
#endif
    return processFour;
}

// Chosen once, when the module loads.
const ProcessForm processForm = formFor(engine::detail::EnginePath::Best);

}  // namespace

void TransientEngine::process(const float* const* inputs, float* const* outputs,
                              uint32_t frames, uint32_t channels) noexcept
{
    if (frames == 0)
        return;
    processForm(*this, inputs, outputs, frames, channels);
}

namespace engine {
namespace detail {

bool processWith(EnginePath path, TransientEngine& e, const float* const* inputs, float* const* outputs,
                 uint32_t frames, uint32_t channels) noexcept
{
    const ProcessForm form = formFor(path);
    if (form == nullptr)
        return false;
    if (frames > 0)
        form(e, inputs, outputs, frames, channels);
    return true;
}

}  // namespace detail
}  // namespace engine

}  // namespace DISTRHO
