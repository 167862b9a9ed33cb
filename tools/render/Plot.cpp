// kestro-render: the --plot picture, drawn with Cairo.
//
// Top: the input waveform (grey) with the output overlaid (green), as the
// per-pixel range of the louder channel. Bottom: the four meters of every
// block over the same time axis: input and output peak on a -60..0 dB scale,
// peak protection and shaping change on a 0..24 dB scale.

#include "Render.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kestro_render {

namespace {

struct Rect { double x, y, w, h; };

void drawWaveform(cairo_t* cr, const Audio& audio, const Rect& area, double r, double g, double b, double a)
{
    const size_t frames = audio.frames();
    if (frames == 0)
        return;
    cairo_set_source_rgba(cr, r, g, b, a);
    const int columns = static_cast<int>(area.w);
    for (int column = 0; column < columns; ++column)
    {
        const size_t begin = frames * static_cast<size_t>(column) / static_cast<size_t>(columns);
        const size_t end = std::max(begin + 1, frames * static_cast<size_t>(column + 1) / static_cast<size_t>(columns));
        float low = 0.0f, high = 0.0f;
        for (size_t i = begin; i < end && i < frames; ++i)
        {
            const float s = std::fabs(audio.left[i]) >= std::fabs(audio.right[i]) ? audio.left[i] : audio.right[i];
            low = std::min(low, s);
            high = std::max(high, s);
        }
        const double mid = area.y + area.h / 2.0;
        const double top = mid - std::clamp(high, -1.0f, 1.0f) * area.h / 2.0;
        const double bottom = mid - std::clamp(low, -1.0f, 1.0f) * area.h / 2.0;
        cairo_rectangle(cr, area.x + column, top, 1.0, std::max(1.0, bottom - top));
    }
    cairo_fill(cr);
}

void drawMeterLine(cairo_t* cr, const RenderReport& report, const Rect& area, float BlockMeters::*field,
                   double lowDb, double highDb, double r, double g, double b)
{
    if (report.blocks.empty())
        return;
    cairo_set_source_rgb(cr, r, g, b);
    cairo_set_line_width(cr, 1.5);
    const size_t count = report.blocks.size();
    for (size_t i = 0; i < count; ++i)
    {
        const double x = area.x + area.w * (static_cast<double>(i) + 0.5) / static_cast<double>(count);
        const double share = std::clamp((report.blocks[i].*field - lowDb) / (highDb - lowDb), 0.0, 1.0);
        const double y = area.y + area.h * (1.0 - share);
        if (i == 0)
            cairo_move_to(cr, x, y);
        else
            cairo_line_to(cr, x, y);
    }
    cairo_stroke(cr);
}

void label(cairo_t* cr, double x, double y, const std::string& text, double size, double grey)
{
    cairo_set_source_rgb(cr, grey, grey, grey);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, text.c_str());
}

}  // namespace

void writePlot(const std::string& path, const Audio& input, const Audio& output, const RenderReport& report,
               int width, int height, const std::string& title)
{
    if (width < 200 || height < 150 || width > 16384 || height > 16384)
        throw std::invalid_argument("the plot size must be between 200x150 and 16384x16384");

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);

    cairo_set_source_rgb(cr, 12 / 255.0, 15 / 255.0, 19 / 255.0);
    cairo_paint(cr);

    const double margin = 12.0;
    const double top = 28.0;
    const double split = (height - top) * 0.58;
    const Rect wave = {margin, top, width - 2 * margin, split - margin};
    const Rect meters = {margin, top + split + 8, width - 2 * margin, height - top - split - 8 - margin};

    label(cr, margin, 18, title, 13, 0.85);

    cairo_set_source_rgb(cr, 18 / 255.0, 22 / 255.0, 27 / 255.0);
    cairo_rectangle(cr, wave.x, wave.y, wave.w, wave.h);
    cairo_rectangle(cr, meters.x, meters.y, meters.w, meters.h);
    cairo_fill(cr);

    drawWaveform(cr, input, wave, 0.55, 0.58, 0.62, 0.9);
    drawWaveform(cr, output, wave, 190 / 255.0, 237 / 255.0, 150 / 255.0, 0.75);
    label(cr, wave.x + 6, wave.y + 14, "input (grey) / output (green)", 11, 0.6);

    drawMeterLine(cr, report, meters, &BlockMeters::inputPeak, -60, 0, 0.55, 0.58, 0.62);
    drawMeterLine(cr, report, meters, &BlockMeters::outputPeak, -60, 0, 190 / 255.0, 237 / 255.0, 150 / 255.0);
    drawMeterLine(cr, report, meters, &BlockMeters::peakReduction, 0, 24, 243 / 255.0, 128 / 255.0, 102 / 255.0);
    drawMeterLine(cr, report, meters, &BlockMeters::shapeChange, 0, 24, 110 / 255.0, 170 / 255.0, 240 / 255.0);
    label(cr, meters.x + 6, meters.y + 14,
          "peaks -60..0 dB: input (grey), output (green)   0..24 dB: peak protection (red), shaping (blue)", 11, 0.6);

    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error(path + ": cannot write the plot (" + cairo_status_to_string(status) + ")");
}

}  // namespace kestro_render
