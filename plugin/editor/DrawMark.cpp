// Tarvane Kestro editor: the maker's mark in the header.

#include "TarvaneUI.hpp"

#include "editor/Palette.hpp"

// Two polygons are drawn in the mark's own units and shrunk to 0.36 of that size at the given
// canvas position.
START_NAMESPACE_DISTRHO

namespace {

struct MarkPoint { float x, y; };

constexpr MarkPoint kUpperShape[] = {
    {45, 0}, {58, 18}, {65, 76}, {124, 70}, {111, 85}, {65, 91}, {76, 152},
    {18, 169}, {35, 151}, {60, 143}, {53, 94}, {0, 101}, {14, 87}, {51, 81},
};

constexpr MarkPoint kLowerShape[] = {
    {0, 127}, {43, 114}, {31, 131}, {10, 139}, {9, 173}, {38, 166}, {24, 183},
    {8, 188}, {7, 217}, {-5, 204}, {-4, 191}, {-15, 194}, {-5, 178}, {-3, 140},
};

}  // namespace

void TarvaneUI::drawMark(float x, float y)
{
    // The pointer carries no array length, hence the count, which must be at least 1. closePath()
    // joins the last point to the first, so the tables don't repeat it.
    auto polygon = [this](const MarkPoint* points, size_t count, const Paint& paint) {
        beginPath();
        moveTo(points[0].x, points[0].y);
        for (size_t i = 1; i < count; ++i)
            lineTo(points[i].x, points[i].y);
        closePath();
        fillPaint(paint);
        fill();
    };

    save();
    // Moving before scaling keeps x and y in canvas units. The lowest point, 217, lands at 34 +
    // 217 * 0.36 = 112.1, just above the header rule at 113.
    translate(x, y);
    scale(0.36f, 0.36f);
    polygon(kUpperShape, sizeof(kUpperShape) / sizeof(kUpperShape[0]),
            linearGradient(0.0f, 0.0f, 95.0f, 180.0f, Palette::markLight(), Palette::markLightEnd()));
    polygon(kLowerShape, sizeof(kLowerShape) / sizeof(kLowerShape[0]),
            linearGradient(0.0f, 115.0f, 20.0f, 220.0f, textColor, Palette::markDarkEnd()));
    restore();
}

END_NAMESPACE_DISTRHO
