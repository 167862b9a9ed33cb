// Tarvane Kestro web page: the gain over time, drawn as kestro-render --plot
// draws it (tools/render/Plot.cpp), on a canvas.
//
// Top: the peak level of input and output in dBFS (-60..0) over the file,
// one value per pixel column from the louder channel; the output a filled
// area, the input an outline over it. Bottom: the gain the plug-in applied,
// the output's level minus the input's (mean square of both channels over
// 5 ms, or one pixel column when that is longer), left out where the input
// is below -60 dBFS.
//
// The input's levels come from the file. The output's come from the offline
// render, exactly as kestro-render computes them, or, while playing, from the
// blocks the worklet played, gathered into bins along the file (each pass of
// a loop replaces the last one's bins as it goes).

const FLOOR_DB = -60;
const GAIN_WINDOW_SECONDS = 0.005;
const LIVE_BINS = 4096;

const COLOURS = {
    background: 'rgb(12, 15, 19)', panel: 'rgb(20, 24, 30)', grid: 'rgb(52, 58, 66)', text: 'rgb(199, 204, 212)',
    output: 'rgb(107, 204, 92)', input: 'rgb(250, 179, 77)', gain: 'rgb(107, 168, 255)', playhead: 'rgb(231, 233, 237)',
};

const toDb = (linear) => (linear > 0 ? 20 * Math.log10(linear) : -Infinity);

// Frames [begin, end) of pixel column `column` of `columns`.
function columnFrames(frames, column, columns) {
    const begin = Math.floor(frames * column / columns);
    const end = Math.max(begin + 1, Math.floor(frames * (column + 1) / columns));
    return [Math.min(begin, frames), Math.min(end, frames)];
}

// Running sums of the mean square of both channels.
function energySums(channels) {
    const [l, r] = channels.length === 1 ? [channels[0], channels[0]] : channels;
    const sums = new Float64Array(l.length + 1);
    for (let i = 0; i < l.length; ++i) sums[i + 1] = sums[i] + 0.5 * (l[i] * l[i] + r[i] * r[i]);
    return sums;
}

function columnPeaks(channels, columns) {
    const frames = channels[0].length;
    const peaks = new Float64Array(columns).fill(-Infinity);
    for (let c = 0; c < columns; ++c) {
        const [begin, end] = columnFrames(frames, c, columns);
        let peak = 0;
        for (const channel of channels)
            for (let i = begin; i < end; ++i) peak = Math.max(peak, Math.abs(channel[i]));
        peaks[c] = toDb(peak);
    }
    return peaks;
}

// Output minus input level per column over windows of `window` frames or one
// column, NaN where the input is below the floor. `inSum(a, b)` and
// `outSum(a, b)`: the energy of frames [a, b).
function columnGains(frames, columns, window, inSum, outSum) {
    const gains = new Float64Array(columns).fill(NaN);
    for (let c = 0; c < columns; ++c) {
        const [begin, end] = columnFrames(frames, c, columns);
        const span = Math.max(window, end - begin);
        const centre = Math.floor((begin + end) / 2);
        const from = centre > Math.floor(span / 2) ? centre - Math.floor(span / 2) : 0;
        const to = Math.min(frames, from + span);
        if (to <= from) continue;
        const inLevel = inSum(from, to) / (to - from), outLevel = outSum(from, to) / (to - from);
        if (10 * Math.log10(Math.max(inLevel, 1e-30)) < FLOOR_DB) continue;
        gains[c] = 10 * Math.log10(Math.max(outLevel, 1e-30) / inLevel);
    }
    return gains;
}

export class GainPlot {
    constructor(canvas) {
        this.canvas = canvas;
        this.source = null;       // { rate, channels }
        this.rendered = null;     // the offline render's channels
        this.live = null;         // bins of the blocks played
        this.playhead = null;     // frame, while playing
        this.cache = null;
        this.scheduled = false;
        new ResizeObserver(() => this.redraw()).observe(canvas);
    }

    // A new file: its input levels, nothing of the output yet.
    setSource(source) {
        this.source = source;
        this.rendered = null;
        this.live = null;
        this.playhead = null;
        this.cache = null;
        this.inputEnergy = energySums(source.channels);
        this.redraw();
    }

    setRendered(channels) {
        this.rendered = channels;
        this.live = null;
        this.cache = null;
        this.redraw();
    }

    // Playing starts: the output's levels from the blocks played from now on.
    startLive() {
        const bins = Math.min(LIVE_BINS, Math.max(1, this.frames));
        this.live = { bins, pass: 1, lastStart: -1, binPass: new Uint32Array(bins), inPeak: new Float32Array(bins),
                      outPeak: new Float32Array(bins), inEnergy: new Float64Array(bins),
                      outEnergy: new Float64Array(bins), count: new Float64Array(bins) };
        this.rendered = null;
        this.cache = null;
        this.redraw();
    }

    get frames() { return this.source === null ? 0 : this.source.channels[0].length; }

    // The blocks the worklet reported (typed arrays: start, frames, inPeak,
    // outPeak, inEnergy, outEnergy).
    addBlocks(blocks) {
        const live = this.live;
        if (live === null || this.source === null) return;
        const frames = this.frames;
        for (let i = 0; i < blocks.start.length; ++i) {
            const start = blocks.start[i];
            if (start >= frames) continue;
            if (start < live.lastStart) ++live.pass;   // the loop began again
            live.lastStart = start;
            const b = Math.min(live.bins - 1, Math.floor(start * live.bins / frames));
            if (live.binPass[b] !== live.pass) {
                live.binPass[b] = live.pass;
                live.inPeak[b] = live.outPeak[b] = live.inEnergy[b] = live.outEnergy[b] = live.count[b] = 0;
            }
            live.inPeak[b] = Math.max(live.inPeak[b], blocks.inPeak[i]);
            live.outPeak[b] = Math.max(live.outPeak[b], blocks.outPeak[i]);
            live.inEnergy[b] += blocks.inEnergy[i];
            live.outEnergy[b] += blocks.outEnergy[i];
            live.count[b] += blocks.frames[i];
        }
        this.cache = null;
        this.redraw();
    }

    setPlayhead(frame) {
        this.playhead = frame;
        this.redraw();
    }

    redraw() {
        if (this.scheduled) return;
        this.scheduled = true;
        requestAnimationFrame(() => {
            this.scheduled = false;
            this.draw();
        });
    }

    // The columns' values for `columns` pixel columns: input and output peak
    // (dBFS, output null when unknown) and gain (dB, NaN where none).
    columnsData(columns) {
        if (this.cache !== null && this.cache.columns === columns) return this.cache;
        const source = this.source, frames = this.frames;
        if (this.inputPeaks === undefined || this.inputPeaks.columns !== columns || this.inputPeaks.source !== source)
            this.inputPeaks = { columns, source, peaks: columnPeaks(source.channels, columns) };
        const data = { columns, input: this.inputPeaks.peaks, output: null, gain: null };
        const window = Math.max(1, Math.floor(GAIN_WINDOW_SECONDS * source.rate));
        if (this.rendered !== null) {
            data.output = columnPeaks(this.rendered, columns);
            const outputEnergy = energySums(this.rendered);
            data.gain = columnGains(frames, columns, window, (a, b) => this.inputEnergy[b] - this.inputEnergy[a],
                                    (a, b) => outputEnergy[b] - outputEnergy[a]);
        } else if (this.live !== null) {
            const live = this.live;
            const binOf = (frame) => Math.min(live.bins - 1, Math.floor(frame * live.bins / frames));
            const sum = (values) => (a, b) => {
                let total = 0;
                for (let k = binOf(a); k <= binOf(Math.max(a, b - 1)); ++k) if (live.count[k] > 0) total += values[k];
                return total;
            };
            const known = (a, b) => {
                let n = 0;
                for (let k = binOf(a); k <= binOf(Math.max(a, b - 1)); ++k) n += live.count[k];
                return n;
            };
            data.output = new Float64Array(columns).fill(NaN);
            data.gain = new Float64Array(columns).fill(NaN);
            const inSum = sum(live.inEnergy), outSum = sum(live.outEnergy);
            for (let c = 0; c < columns; ++c) {
                const [begin, end] = columnFrames(frames, c, columns);
                if (known(begin, end) === 0) continue;
                let peak = 0;
                for (let k = binOf(begin); k <= binOf(end - 1); ++k) if (live.count[k] > 0) peak = Math.max(peak, live.outPeak[k]);
                data.output[c] = toDb(peak);
                const span = Math.max(window, end - begin);
                const centre = Math.floor((begin + end) / 2);
                const from = Math.max(0, centre - Math.floor(span / 2)), to = Math.min(frames, from + span);
                const n = known(from, to);
                if (n === 0) continue;
                const inLevel = inSum(from, to) / n, outLevel = outSum(from, to) / n;
                if (10 * Math.log10(Math.max(inLevel, 1e-30)) < FLOOR_DB) continue;
                data.gain[c] = 10 * Math.log10(Math.max(outLevel, 1e-30) / inLevel);
            }
        }
        this.cache = data;
        return data;
    }

    draw() {
        const canvas = this.canvas;
        const ratio = window.devicePixelRatio || 1;
        const width = Math.max(200, Math.round(canvas.clientWidth * ratio));
        const height = Math.max(150, Math.round(canvas.clientHeight * ratio));
        if (canvas.width !== width || canvas.height !== height) {
            canvas.width = width;
            canvas.height = height;
        }
        const g = canvas.getContext('2d');
        const s = ratio;
        g.fillStyle = COLOURS.background;
        g.fillRect(0, 0, width, height);

        const left = 44 * s, right = 14 * s, header = 20 * s, gap = 8 * s, bottom = 36 * s, top = 4 * s;
        const w = Math.floor(width - left - right);
        const room = Math.max(2, height - top - 2 * header - gap - bottom);
        const levelH = Math.floor(room * 0.6);
        const level = { x: Math.round(left), y: Math.round(top + header), w, h: levelH };
        const gain = { x: level.x, y: Math.round(level.y + levelH + gap + header), w, h: Math.floor(room - levelH) };
        g.fillStyle = COLOURS.panel;
        for (const p of [level, gain]) g.fillRect(p.x, p.y, p.w, p.h);

        const font = (size) => { g.font = `${size * s}px system-ui, sans-serif`; };
        const text = (x, y, words, size, align = 'left', colour = COLOURS.text) => {
            font(size);
            g.fillStyle = colour;
            g.textAlign = align;
            g.fillText(words, x, y);
        };
        const hline = (p, y) => {
            g.fillStyle = COLOURS.grid;
            g.fillRect(p.x, Math.round(y), p.w, Math.max(1, Math.round(s)));
        };
        const vline = (p, x) => {
            g.fillStyle = COLOURS.grid;
            g.fillRect(Math.round(x), p.y, Math.max(1, Math.round(s)), p.h);
        };
        const legend = (p, title, entries) => {
            const baseline = p.y - 6 * s;
            text(p.x, baseline, title, 12);
            let x = p.x + p.w;
            const box = 10 * s;
            for (const e of [...entries].reverse()) {
                font(11);
                x -= g.measureText(e.name).width;
                text(x, baseline, e.name, 11);
                x -= box + 5 * s;
                g.fillStyle = e.colour;
                g.strokeStyle = e.colour;
                g.lineWidth = 2 * s;
                if (e.kind === 'line') g.fillRect(x, baseline - box / 2 - s, box, 2 * s);
                else if (e.kind === 'filled') g.fillRect(x, baseline - box, box, box);
                else g.strokeRect(x + s, baseline - box + s, box - 2 * s, box - 2 * s);
                x -= 16 * s;
            }
        };

        const levelY = (db) => level.y + level.h * (1 - Math.min(1, Math.max(0, (db - FLOOR_DB) / -FLOOR_DB)));
        for (let db = FLOOR_DB; db <= 0; db += 12) {
            hline(level, levelY(db));
            text(level.x - 6 * s, levelY(db) + 4 * s, db.toFixed(0), 11, 'right');
        }
        legend(level, 'nivel de pico (dBFS)', [{ name: 'entrada', colour: COLOURS.input, kind: 'outline' },
                                               { name: 'salida', colour: COLOURS.output, kind: 'filled' }]);
        legend(gain, 'ganancia aplicada: nivel de salida menos el de entrada (dB, ventanas de 5 ms)',
               [{ name: 'ganancia', colour: COLOURS.gain, kind: 'line' }]);

        if (this.source === null || this.frames === 0) {
            text(level.x + level.w / 2, level.y + level.h / 2, 'Elige un archivo o el bucle de demostración', 13, 'center');
            return;
        }
        const seconds = this.frames / this.source.rate;
        this.drawTimeGrid(text, vline, [level, gain], seconds, gain.y + gain.h + 14 * s, s);

        const columns = Math.max(1, Math.floor(level.w));
        const data = this.columnsData(columns);
        const cw = level.w / columns;
        g.save();
        g.beginPath();
        g.rect(level.x, level.y, level.w, level.h);
        g.clip();
        if (data.output !== null) {
            g.fillStyle = COLOURS.output;
            g.globalAlpha = 0.75;
            let c = 0;
            while (c < columns) {
                while (c < columns && Number.isNaN(data.output[c])) ++c;
                const first = c;
                while (c < columns && !Number.isNaN(data.output[c])) ++c;
                if (c === first) continue;
                g.beginPath();
                g.moveTo(level.x + first * cw, level.y + level.h);
                for (let k = first; k < c; ++k) {
                    const y = levelY(data.output[k]);
                    g.lineTo(level.x + k * cw, y);
                    g.lineTo(level.x + (k + 1) * cw, y);
                }
                g.lineTo(level.x + c * cw, level.y + level.h);
                g.closePath();
                g.fill();
            }
            g.globalAlpha = 1;
        }
        g.strokeStyle = COLOURS.input;
        g.lineWidth = 1.25 * s;
        g.lineJoin = 'bevel';
        g.beginPath();
        for (let c = 0; c < columns; ++c) {
            const x = level.x + (c + 0.5) * cw, y = levelY(data.input[c]);
            if (c === 0) g.moveTo(x, y);
            else g.lineTo(x, y);
        }
        g.stroke();
        g.restore();

        let largest = 0;
        if (data.gain !== null) for (const v of data.gain) if (Number.isFinite(v)) largest = Math.max(largest, Math.abs(v));
        const range = Math.min(48, Math.max(6, Math.ceil(largest / 6 - 1e-9) * 6));
        const gainY = (db) => gain.y + gain.h * (0.5 - 0.5 * Math.min(range, Math.max(-range, db)) / range);
        for (let db = -range; db <= range + 1e-9; db += range / 2) {
            hline(gain, gainY(db));
            text(gain.x - 6 * s, gainY(db) + 4 * s, db > 0 ? `+${db.toFixed(0)}` : db.toFixed(0), 11, 'right');
        }
        if (data.gain !== null) {
            g.save();
            g.beginPath();
            g.rect(gain.x, gain.y, gain.w, gain.h);
            g.clip();
            for (let pass = 0; pass < 2; ++pass) {
                g.beginPath();
                let c = 0;
                while (c < columns) {
                    while (c < columns && !Number.isFinite(data.gain[c])) ++c;
                    const first = c;
                    while (c < columns && Number.isFinite(data.gain[c])) ++c;
                    if (c === first) continue;
                    if (pass === 0) g.moveTo(gain.x + (first + 0.5) * cw, gainY(0));
                    for (let k = first; k < c; ++k) {
                        const x = gain.x + (k + 0.5) * cw;
                        if (pass === 1 && k === first) g.moveTo(x, gainY(data.gain[k]));
                        else g.lineTo(x, gainY(data.gain[k]));
                    }
                    if (pass === 0) {
                        g.lineTo(gain.x + (c - 0.5) * cw, gainY(0));
                        g.closePath();
                    }
                }
                if (pass === 0) {
                    g.fillStyle = COLOURS.gain;
                    g.globalAlpha = 0.3;
                    g.fill();
                    g.globalAlpha = 1;
                } else {
                    g.strokeStyle = COLOURS.gain;
                    g.lineWidth = 1.5 * s;
                    g.stroke();
                }
            }
            g.restore();
        }

        if (this.playhead !== null) {
            const x = level.x + level.w * Math.min(1, this.playhead / this.frames);
            g.fillStyle = COLOURS.playhead;
            g.globalAlpha = 0.7;
            for (const p of [level, gain]) g.fillRect(Math.round(x), p.y, Math.max(1, Math.round(s)), p.h);
            g.globalAlpha = 1;
        }
    }

    drawTimeGrid(text, vline, panels, seconds, labelY, s) {
        const area = panels[0];
        const most = Math.max(2, area.w / (90 * s));
        let step = null;
        for (let decade = 1e-3; step === null; decade *= 10)
            for (const m of [1, 2, 5]) if (step === null && Math.max(seconds, 1e-3) / (m * decade) <= most) step = m * decade;
        const decimals = Math.max(0, -Math.floor(Math.log10(step) + 1e-9));
        for (let k = 0; k * step <= seconds + step * 1e-6; ++k) {
            const t = k * step;
            const x = area.x + area.w * t / Math.max(seconds, 1e-9);
            for (const p of panels) vline(p, x);
            text(x, labelY, t.toFixed(decimals).replace('.', ','), 11, t === 0 ? 'left' : 'center');
        }
        text(area.x + area.w, labelY + 15 * s, 'tiempo (s)', 11, 'right');
    }

    // The frame under a horizontal position in the canvas (CSS pixels), or
    // null outside the panels.
    frameAt(x) {
        if (this.source === null) return null;
        const ratio = window.devicePixelRatio || 1;
        const left = Math.round(44 * ratio), w = Math.floor(this.canvas.width - 44 * ratio - 14 * ratio);
        const share = (x * ratio - left) / w;
        return share < 0 || share > 1 ? null : Math.floor(share * this.frames);
    }
}
