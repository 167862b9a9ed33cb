// kestro-render: the --plot picture, drawn with Cairo.
//
// Top: the peak level of input and output in dBFS (-60..0) over time, one
// value per pixel column from the louder channel; the output is a filled area
// and the input an outline drawn over it, so both stay visible where they
// overlap. Bottom: the gain the plug-in applied, the output's level minus the
// input's (mean square of both channels over 5 ms, or one pixel column when
// that is longer), left out where the input is below -60 dBFS. Both share a
// time axis in seconds; the legends sit above the panels, outside the data.
// Sizes of text and lines follow the picture's size (not below 0.8 of those at
// 1200x600, to stay readable).

#include "Analysis.hpp"
#include "Render.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace kestro_render {

namespace {

// Turns the dry and the processed audio into a PNG. writePlot checks the size, takes the two panel
// rectangles from plotLayout and paints from back to front: background, panels, time grid,
// headers, then the data, because Cairo covers what is already there. drawLevels and drawGain
// reduce the samples to one value per pixel column through columnFrames, then map decibels to a
// height in their panel. Painter carries the Cairo context and the scale through these steps.
// Colour, line width and font live in that context and stay until changed, so a step must set what
// it depends on before it draws.
struct Colour { double r, g, b; };

constexpr Colour kBackground{12 / 255.0, 15 / 255.0, 19 / 255.0};
constexpr Colour kPanel{20 / 255.0, 24 / 255.0, 30 / 255.0};
constexpr Colour kGrid{52 / 255.0, 58 / 255.0, 66 / 255.0};
constexpr Colour kText{0.78, 0.80, 0.83};
constexpr Colour kOutput{0.42, 0.80, 0.36};   // filled
constexpr Colour kInput{0.98, 0.70, 0.30};    // outline
constexpr Colour kGain{0.42, 0.66, 1.00};

// the panels' floor (-60 dBFS) and the gain panel's 5 ms window are the ones
// the attack and body figures are measured with (Analysis.hpp)
constexpr double kFloorDb = kGainFloorDb;

void setColour(cairo_t* cr, const Colour& c, double alpha = 1.0)
{
    cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

// For amplitudes, hence the factor 20: 0.5 gives about -6.02 dB. Silence gives minus infinity,
// which levelY later clamps to the panel's floor.
double toDb(double linear)
{
    return linear > 0.0 ? 20.0 * std::log10(linear) : -HUGE_VAL;
}

// Frames [begin, end) shown in pixel column `column` of `columns`.
std::pair<size_t, size_t> columnFrames(size_t frames, int column, int columns)
{
    // Multiplying before dividing makes neighbouring columns share their edge, so no frame is
    // skipped: 1000 frames in 300 columns give 0..3, 3..6, 6..10 and so on, and the last column
    // ends at 1000.
    const size_t begin = frames * static_cast<size_t>(column) / static_cast<size_t>(columns);
    // With fewer frames than columns the division can give an empty range; begin + 1 makes columns
    // repeat a frame instead. Two frames in four columns are shown as 0, 0, 1, 1.
    const size_t end = std::max(begin + 1, frames * static_cast<size_t>(column + 1) / static_cast<size_t>(columns));
    // Matters for empty audio, where begin + 1 would point past the end; the range becomes 0..0
    // and the callers' loops read nothing.
    return {std::min(begin, frames), std::min(end, frames)};
}

// Peak of the louder channel in each pixel column, dBFS.
std::vector<double> columnPeaksDb(const Audio& audio, int columns)
{
    std::vector<double> peaks(static_cast<size_t>(columns), -HUGE_VAL);
    for (int column = 0; column < columns; ++column)
    {
        const auto [begin, end] = columnFrames(audio.frames(), column, columns);
        // Starting from zero means a column without frames counts as silence.
        float peak = 0.0f;
        for (size_t i = begin; i < end; ++i)
            peak = std::max({peak, std::fabs(audio.left[i]), std::fabs(audio.right[i])});
        peaks[static_cast<size_t>(column)] = toDb(peak);
    }
    return peaks;
}

// Running sums of the mean square of both channels, for window levels in O(1).
std::vector<double> energySums(const Audio& audio)
{
    // sums[i] is the total before frame i, hence the extra element: the energy of frames
    // from..to-1 is sums[to] - sums[from], also when the range starts at 0 or ends at the last
    // frame.
    std::vector<double> sums(audio.frames() + 1, 0.0);
    for (size_t i = 0; i < audio.frames(); ++i)
    {
        const double l = audio.left[i], r = audio.right[i];
        sums[i + 1] = sums[i] + 0.5 * (l * l + r * r);
    }
    return sums;
}

// Output minus input level per column, NAN where the input is too quiet.
std::vector<double> columnGainsDb(const Audio& input, const Audio& output, int columns)
{
    // Columns that are never assigned stay NAN, and drawGain leaves a gap there.
    std::vector<double> gains(static_cast<size_t>(columns), NAN);
    // The shorter length keeps every index valid in both sum tables. Without a common frame the
    // window below would have length zero and the mean would be 0/0.
    const size_t frames = std::min(input.frames(), output.frames());
    if (frames == 0)
        return gains;
    const std::vector<double> in = energySums(input), out = energySums(output);
    const size_t window = std::max<size_t>(1, static_cast<size_t>(kGainWindowSeconds * input.sampleRate));
    for (int column = 0; column < columns; ++column)
    {
        const auto [begin, end] = columnFrames(frames, column, columns);
        const size_t span = std::max(window, end - begin);
        const size_t centre = (begin + end) / 2;
        // The window is centred on the column but cut off at both ends of the audio. With a span
        // of 240 and a centre of 100 it starts at 0, as the unsigned subtraction would wrap. At
        // the far end it gets shorter, which is why the mean divides by to - from and not by span.
        const size_t from = centre > span / 2 ? centre - span / 2 : 0;
        const size_t to = std::min(frames, from + span);
        const double n = static_cast<double>(to - from);
        const double inLevel = (in[to] - in[from]) / n, outLevel = (out[to] - out[from]) / n;
        // Mean squares are powers, hence the factor 10. The 1e-30 limit keeps the logarithm finite
        // for silence, and skipping quiet columns here also keeps the division below away from
        // zero.
        if (10.0 * std::log10(std::max(inLevel, 1e-30)) < kFloorDb)
            continue;
        // A mean square of 0.01 going in and 0.04 coming out gives about +6.02 dB. Silent output
        // under audible input gives a very large negative but finite gain, so the column is still
        // drawn, at the bottom of the panel.
        gains[static_cast<size_t>(column)] = 10.0 * std::log10(std::max(outLevel, 1e-30) / inLevel);
    }
    return gains;
}

// Borrows the context, which writePlot creates and destroys. Positions are in real pixels, already
// scaled by the caller, while font sizes are those of the 1200x600 picture and are multiplied by
// scale here.
struct Painter {
    cairo_t* cr;
    double scale;

    // Measures with the font face currently selected and leaves the font size set in the context.
    // The advance is used rather than the inked width, so it is the distance to where following
    // text would start.
    double textWidth(const std::string& text, double size) const
    {
        cairo_set_font_size(cr, size * scale);
        cairo_text_extents_t extents;
        cairo_text_extents(cr, text.c_str(), &extents);
        return extents.x_advance;
    }

    // Text with its left end (align 0), middle (0.5) or right end (1) at x, baseline at y.
    void text(double x, double y, const std::string& text, double size, double align = 0.0,
              const Colour& colour = kText) const
    {
        setColour(cr, colour);
        cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        // Must come after the face is selected, since the width depends on it, and before the text
        // is shown, since this call is also what sets the font size.
        const double width = textWidth(text, size);
        cairo_move_to(cr, x - align * width, y);
        cairo_show_text(cr, text.c_str());
    }

    void hline(const PlotRect& area, double y) const
    {
        setColour(cr, kGrid);
        cairo_set_line_width(cr, scale);
        // A line of width 1 centred on 100.5 covers exactly pixel row 100; centred on 100 it would
        // be smeared over two rows.
        cairo_move_to(cr, area.x, std::round(y) + 0.5);
        cairo_line_to(cr, area.x + area.w, std::round(y) + 0.5);
        cairo_stroke(cr);
    }

    // the data stays inside its panel
    void clip(const PlotRect& area) const
    {
        // The caller must match this with cairo_restore, which removes the clip together with the
        // colours and line settings chosen since.
        cairo_save(cr);
        cairo_rectangle(cr, area.x, area.y, area.w, area.h);
        cairo_clip(cr);
    }

    void vline(const PlotRect& area, double x) const
    {
        setColour(cr, kGrid);
        cairo_set_line_width(cr, scale);
        cairo_move_to(cr, std::round(x) + 0.5, area.y);
        cairo_line_to(cr, std::round(x) + 0.5, area.y + area.h);
        cairo_stroke(cr);
    }
};

// The pattern must contain exactly one floating-point conversion. Text beyond 31 characters is cut
// off.
std::string formatNumber(const char* pattern, double value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), pattern, value);
    return buffer;
}

// Tick spacing of 1, 2 or 5 times a power of ten giving at most `most` ticks.
double tickStep(double span, double most)
{
    // Tries steps in rising order and returns the first that fits, so the grid is as fine as
    // allowed: a span of 10 with a limit of 12 rejects 0.5 (20 intervals) and takes 1. The loop
    // has no other exit, so span must be finite and most positive.
    for (double decade = 1e-3;; decade *= 10.0)
        for (double m : {1.0, 2.0, 5.0})
            if (span / (m * decade) <= most)
                return m * decade;
}

// Places the ticks with the first panel's left edge and width, so the list must not be empty and
// its panels must agree in both.
void drawTimeGrid(const Painter& p, const std::vector<PlotRect>& panels, double seconds, double labelY)
{
    const PlotRect& area = panels.front();
    // Allows about one label per 90 scaled pixels. The 1200x600 picture has panels 1142 wide, so
    // at most 12.7 intervals, and 10 seconds get a tick every second.
    const double step = tickStep(std::max(seconds, 1e-3), std::max(2.0, area.w / (90.0 * p.scale)));
    // Just enough decimals for the step: 0.5 needs one, 0.02 two, 1 and above none. The small
    // addition stops a rounding error in the logarithm of an exact power of ten from adding a
    // digit.
    const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
    const std::string pattern = "%." + std::to_string(decimals) + "f";
    // Repeated addition drifts, so a small part of a step is tolerated to keep the tick at the
    // very end.
    for (double t = 0.0; t <= seconds + step * 1e-6; t += step)
    {
        const double x = area.x + area.w * t / std::max(seconds, 1e-9);
        for (const PlotRect& panel : panels)
            p.vline(panel, x);
        p.text(x, labelY, formatNumber(pattern.c_str(), t), 11, t == 0.0 ? 0.0 : 0.5);
    }
    p.text(area.x + area.w, labelY + 15 * p.scale, "time (s)", 11, 1.0);
}

// Legend entries from the right edge of the header leftwards; `filled` draws a
// filled swatch, otherwise an outline or a line.
struct LegendEntry { std::string name; Colour colour; bool filled; bool line; };

void drawHeader(const Painter& p, const PlotRect& panel, const std::string& title,
                const std::vector<LegendEntry>& legend)
{
    const double baseline = panel.y - 6 * p.scale;
    p.text(panel.x, baseline, title, 12);
    double x = panel.x + panel.w;
    const double box = 10 * p.scale;
    // Runs backwards because x moves left from the panel's edge; the entries then read from left
    // to right in the order given.
    for (auto entry = legend.rbegin(); entry != legend.rend(); ++entry)
    {
        const double width = p.textWidth(entry->name, 11);
        x -= width;
        p.text(x, baseline, entry->name, 11);
        x -= box + 5 * p.scale;
        // Needed after the name is drawn, because text() has left its own colour in the context.
        setColour(p.cr, entry->colour);
        if (entry->line)
        {
            cairo_set_line_width(p.cr, 2 * p.scale);
            cairo_move_to(p.cr, x, baseline - box / 2);
            cairo_line_to(p.cr, x + box, baseline - box / 2);
            cairo_stroke(p.cr);
        }
        else if (entry->filled)
        {
            cairo_rectangle(p.cr, x, baseline - box, box, box);
            cairo_fill(p.cr);
        }
        else
        {
            cairo_set_line_width(p.cr, 2 * p.scale);
            // The stroke is two units wide and centred on its path, so an inset of one unit puts
            // its outer edge on the same box as a filled swatch.
            cairo_rectangle(p.cr, x + p.scale, baseline - box + p.scale, box - 2 * p.scale, box - 2 * p.scale);
            cairo_stroke(p.cr);
        }
        x -= 16 * p.scale;
    }
}

// Linear from the floor at the bottom to 0 dBFS at the top: with a floor of -60, -15 dB lies a
// quarter of the height below the top. The clamp brings minus infinity to the bottom and levels
// above full scale to the top.
double levelY(const PlotRect& area, double db)
{
    const double share = std::clamp((db - kFloorDb) / -kFloorDb, 0.0, 1.0);
    return area.y + area.h * (1.0 - share);
}

void drawLevels(const Painter& p, const PlotRect& area, const Audio& input, const Audio& output)
{
    // Grid and labels come before the clip, as the labels stand to the left of the panel and would
    // be cut away.
    for (double db = kFloorDb; db <= 0.0; db += 12.0)
    {
        p.hline(area, levelY(area, db));
        p.text(area.x - 6 * p.scale, levelY(area, db) + 4 * p.scale, formatNumber("%.0f", db), 11, 1.0);
    }
    const int columns = std::max(1, static_cast<int>(area.w));
    const double columnWidth = area.w / columns;
    p.clip(area);

    const std::vector<double> out = columnPeaksDb(output, columns);
    setColour(p.cr, kOutput, 0.75);
    cairo_move_to(p.cr, area.x, area.y + area.h);
    for (int c = 0; c < columns; ++c)
    {
        const double y = levelY(area, out[static_cast<size_t>(c)]);
        // Two points at the same height give each column a flat top, so a peak of a single column
        // keeps its full width in the area.
        cairo_line_to(p.cr, area.x + c * columnWidth, y);
        cairo_line_to(p.cr, area.x + (c + 1) * columnWidth, y);
    }
    cairo_line_to(p.cr, area.x + area.w, area.y + area.h);
    cairo_close_path(p.cr);
    cairo_fill(p.cr);

    const std::vector<double> in = columnPeaksDb(input, columns);
    setColour(p.cr, kInput);
    cairo_set_line_width(p.cr, 1.25 * p.scale);
    // Peaks can jump steeply between columns, and mitred corners would stick out as spikes above
    // the real level.
    cairo_set_line_join(p.cr, CAIRO_LINE_JOIN_BEVEL);
    for (int c = 0; c < columns; ++c)
    {
        const double x = area.x + (c + 0.5) * columnWidth;
        const double y = levelY(area, in[static_cast<size_t>(c)]);
        if (c == 0)
            cairo_move_to(p.cr, x, y);
        else
            cairo_line_to(p.cr, x, y);
    }
    cairo_stroke(p.cr);
    cairo_restore(p.cr);
}

void drawGain(const Painter& p, const PlotRect& area, const Audio& input, const Audio& output)
{
    const int columns = std::max(1, static_cast<int>(area.w));
    const double columnWidth = area.w / columns;
    const std::vector<double> gains = columnGainsDb(input, output, columns);

    double largest = 0.0;
    for (double g : gains)
        if (std::isfinite(g))
            largest = std::max(largest, std::fabs(g));
    // Rounds the largest gain up to a multiple of 6 dB: 7.3 gives ±12, while the small subtraction
    // keeps 6.0 at ±6. With no gain at all the range is still ±6, which also avoids dividing by
    // zero in y().
    const double range = std::clamp(std::ceil(largest / 6.0 - 1e-9) * 6.0, 6.0, 48.0);
    const auto y = [&](double db) { return area.y + area.h * (0.5 - 0.5 * std::clamp(db, -range, range) / range); };

    for (double db = -range; db <= range + 1e-9; db += range / 2.0)
    {
        p.hline(area, y(db));
        p.text(area.x - 6 * p.scale, y(db) + 4 * p.scale, formatNumber(db > 0 ? "%+.0f" : "%.0f", db), 11, 1.0);
    }

    // each stretch where the input is loud enough: filled to 0 dB, then its line
    p.clip(area);
    // The first pass gathers all stretches into one path and fills it; the fill clears the path,
    // so the second pass can build the open lines that go on top.
    for (int pass = 0; pass < 2; ++pass)
    {
        int c = 0;
        while (c < columns)
        {
            while (c < columns && !std::isfinite(gains[static_cast<size_t>(c)]))
                ++c;
            const int first = c;
            while (c < columns && std::isfinite(gains[static_cast<size_t>(c)]))
                ++c;
            // Reached when only a gap was left before the last column; c is then at columns and
            // the outer loop ends.
            if (c == first)
                continue;
            if (pass == 0)
                cairo_move_to(p.cr, area.x + (first + 0.5) * columnWidth, y(0.0));
            for (int k = first; k < c; ++k)
            {
                const double x = area.x + (k + 0.5) * columnWidth;
                if (pass == 1 && k == first)
                    cairo_move_to(p.cr, x, y(gains[static_cast<size_t>(k)]));
                else
                    cairo_line_to(p.cr, x, y(gains[static_cast<size_t>(k)]));
            }
            if (pass == 0)
            {
                // c is one past the stretch, so c - 0.5 is the centre of its last column, and the
                // area closes straight down or up to the 0 dB line.
                cairo_line_to(p.cr, area.x + (c - 0.5) * columnWidth, y(0.0));
                cairo_close_path(p.cr);
            }
        }
        if (pass == 0)
        {
            setColour(p.cr, kGain, 0.3);
            cairo_fill(p.cr);
        }
        else
        {
            setColour(p.cr, kGain);
            cairo_set_line_width(p.cr, 1.5 * p.scale);
            cairo_stroke(p.cr);
        }
    }
    cairo_restore(p.cr);
}

}  // namespace

// At 1200x600 the scale is 1 and 488 pixels remain for the panels: the level panel takes 292 from
// y 48, the gain panel 196 from y 368, which leaves 36 below for the time labels. Whole-pixel
// positions and sizes keep panel edges sharp and columns one pixel wide.
PlotLayout plotLayout(int width, int height)
{
    PlotLayout layout;
    layout.scale = std::clamp(std::min(width / 1200.0, height / 600.0), 0.8, 8.0);
    const double s = layout.scale;
    const double left = 44 * s, right = 14 * s, titleBar = 28 * s, header = 20 * s, gap = 8 * s, bottom = 36 * s;
    const double w = width - left - right;
    const double room = std::max(2.0, height - titleBar - 2 * header - gap - bottom);
    const double levelHeight = std::floor(room * 0.6);
    layout.level = {std::round(left), std::round(titleBar + header), std::floor(w), levelHeight};
    layout.gain = {layout.level.x, std::round(layout.level.y + levelHeight + gap + header), layout.level.w,
                   std::floor(room - levelHeight)};
    return layout;
}

void writePlot(const std::string& path, const Audio& input, const Audio& output, const RenderReport&,
               int width, int height, const std::string& title)
{
    if (width < 200 || height < 150 || width > 16384 || height > 16384)
        throw std::invalid_argument("the plot size must be between 200x150 and 16384x16384");

    const PlotLayout layout = plotLayout(width, height);
    // Cairo reports a failed creation through the surface's status, not a null pointer. Drawing on
    // such a surface does nothing, and the status comes back from the PNG write below.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    const Painter p{cr, layout.scale};

    setColour(cr, kBackground);
    cairo_paint(cr);
    p.text(layout.level.x, 19 * p.scale, title, 14);

    setColour(cr, kPanel);
    for (const PlotRect& panel : {layout.level, layout.gain})
        cairo_rectangle(cr, panel.x, panel.y, panel.w, panel.h);
    cairo_fill(cr);

    // The input's length sets the time axis, so its sample rate must not be zero.
    const double seconds = static_cast<double>(input.frames()) / input.sampleRate;
    drawTimeGrid(p, {layout.level, layout.gain}, seconds, layout.gain.y + layout.gain.h + 14 * p.scale);
    drawHeader(p, layout.level, "peak level (dBFS)",
               {{"input", kInput, false, false}, {"output", kOutput, true, false}});
    drawHeader(p, layout.gain, "gain applied: output minus input level (dB, 5 ms windows)",
               {{"gain", kGain, false, true}});

    drawLevels(p, layout.level, input, output);
    drawGain(p, layout.gain, input, output);

    // The context and the surface are both released before the status is turned into an exception,
    // so a failed write leaks neither.
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error(path + ": cannot write the plot (" + cairo_status_to_string(status) + ")");
}

}  // namespace kestro_render
