// Tarvane Kestro web page: a knob as the plug-in's editor draws it (track,
// value arc, body, pointer, value in the middle, label below), in SVG, and
// moved as the editor moves it: drag up or down (180 pixels cover the range;
// with Shift, ten times finer), the wheel (1 % of the range a notch), a
// double or middle click for the default; and from the keyboard as any
// slider (arrows 1 %, Page Up and Down 10 %, Home and End).

const SVG = 'http://www.w3.org/2000/svg';
const ARC_START = 0.75 * Math.PI;   // lower left
const ARC_SWEEP = 1.5 * Math.PI;    // 270 degrees, open at the bottom
const DRAG_RANGE = 180;
const WHEEL_STEP = 0.01;

// Knob sizes as the editor has them: the attack knob, the six around it, and
// input and output.
const SIZES = { big: { radius: 75, track: 7, font: 46 }, small: { radius: 35, track: 4, font: 15 },
                tiny: { radius: 26, track: 4, font: 13 } };

let gradients = 0;

function svg(name, attributes = {}, parent = null) {
    const element = document.createElementNS(SVG, name);
    for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, value);
    if (parent !== null) parent.appendChild(element);
    return element;
}

function arcPath(r, from, to) {
    const x0 = r * Math.cos(from), y0 = r * Math.sin(from), x1 = r * Math.cos(to), y1 = r * Math.sin(to);
    return `M ${x0.toFixed(2)} ${y0.toFixed(2)} A ${r} ${r} 0 ${to - from > Math.PI ? 1 : 0} 1 ${x1.toFixed(2)} ${y1.toFixed(2)}`;
}

export class Knob {
    // param: { id, name, min, max, default }; unit: text after the value;
    // size: big, small or tiny; accent: the value arc in the accent colour;
    // decibels: the middle shows a sign and one decimal (input and output);
    // onChange(value) when the user moves it; onFocus() when hovered or focused.
    constructor({ param, unit, size, accent = false, decibels = false, onChange, onFocus = () => {} }) {
        this.param = param;
        this.unit = unit;
        this.decibels = decibels;
        this.onChange = onChange;
        this.value = param.default;
        this.text = '';
        const { radius: r, track, font } = SIZES[size];
        this.size = SIZES[size];

        this.element = document.createElement('div');
        this.element.className = `knob knob-${size}`;
        this.element.dataset.paramId = String(param.id);
        this.dial = document.createElement('div');
        this.dial.className = 'knob-dial';
        this.dial.tabIndex = 0;
        this.dial.setAttribute('role', 'slider');
        this.dial.setAttribute('aria-label', param.name);
        this.dial.setAttribute('aria-valuemin', String(param.min));
        this.dial.setAttribute('aria-valuemax', String(param.max));
        this.element.appendChild(this.dial);

        const pad = track;
        const image = svg('svg', { viewBox: `${-r - pad} ${-r - pad} ${2 * (r + pad)} ${2 * (r + pad)}`,
                                   width: 2 * (r + pad), height: 2 * (r + pad), 'aria-hidden': 'true' }, this.dial);
        const id = `knob-body-${++gradients}`;
        const gradient = svg('linearGradient', { id, x1: 0, y1: -r, x2: 0, y2: r, gradientUnits: 'userSpaceOnUse' },
                             svg('defs', {}, image));
        svg('stop', { offset: 0, style: 'stop-color: var(--knob-body-top)' }, gradient);
        svg('stop', { offset: 1, style: 'stop-color: var(--knob-body-bottom)' }, gradient);
        svg('path', { d: arcPath(r, ARC_START, ARC_START + ARC_SWEEP), class: 'knob-track', 'stroke-width': track }, image);
        this.arc = svg('path', { class: accent ? 'knob-arc knob-arc-accent' : 'knob-arc', 'stroke-width': track }, image);
        svg('circle', { r: r - 10, fill: `url(#${id})`, class: 'knob-body' }, image);
        this.pointer = svg('line', { class: 'knob-pointer' }, image);
        this.number = svg('text', { class: 'knob-number', x: 0, y: size === 'big' ? 0 : 2, 'font-size': font,
                                    'text-anchor': 'middle', 'dominant-baseline': 'central' }, image);

        this.label = document.createElement('div');
        this.label.className = 'knob-label';
        this.label.textContent = param.name;
        this.element.appendChild(this.label);

        this.listen(onFocus);
        this.setValue(param.default);
    }

    get range() { return this.param.max - this.param.min; }

    clamp(value) { return Math.min(this.param.max, Math.max(this.param.min, value)); }

    // What the user did: the value goes to onChange and is drawn at once.
    change(value) {
        const v = this.clamp(value);
        if (v === this.value) return;
        this.setValue(v);
        this.onChange(v);
    }

    setValue(value) {
        this.value = value;
        const { radius: r } = this.size;
        const n = (value - this.param.min) / this.range;
        const theta = ARC_START + Math.min(1, Math.max(0, n)) * ARC_SWEEP;
        this.arc.setAttribute('d', n > 0.001 ? arcPath(r, ARC_START, theta) : '');
        this.pointer.setAttribute('x1', ((r - 21) * Math.cos(theta)).toFixed(2));
        this.pointer.setAttribute('y1', ((r - 21) * Math.sin(theta)).toFixed(2));
        this.pointer.setAttribute('x2', ((r - 14) * Math.cos(theta)).toFixed(2));
        this.pointer.setAttribute('y2', ((r - 14) * Math.sin(theta)).toFixed(2));
        const shown = this.decibels ? `${value >= 0 ? '+' : ''}${value.toFixed(1)}` : value.toFixed(0);
        this.number.textContent = shown === '-0' ? '0' : shown;
        this.dial.setAttribute('aria-valuenow', String(value));
    }

    // The plug-in's text for the value (its value_to_text), with the unit.
    setText(text) {
        this.text = this.unit ? `${text} ${this.unit}` : text;
        this.dial.setAttribute('aria-valuetext', this.text);
        this.dial.title = `${this.param.name}: ${this.text}`;
    }

    listen(onFocus) {
        const dial = this.dial;
        let drag = null;
        dial.addEventListener('pointerdown', (event) => {
            if (event.button === 1) {
                event.preventDefault();
                this.change(this.param.default);
                return;
            }
            if (event.button !== 0) return;
            dial.setPointerCapture(event.pointerId);
            drag = { y: event.clientY, value: this.value };
            dial.focus();
            event.preventDefault();
        });
        dial.addEventListener('pointermove', (event) => {
            if (drag === null) return;
            const fine = event.shiftKey ? 0.1 : 1;
            this.change(drag.value + (drag.y - event.clientY) / DRAG_RANGE * this.range * fine);
        });
        const end = () => { drag = null; };
        dial.addEventListener('pointerup', end);
        dial.addEventListener('pointercancel', end);
        dial.addEventListener('dblclick', () => this.change(this.param.default));
        dial.addEventListener('wheel', (event) => {
            event.preventDefault();
            if (event.deltaY !== 0) this.change(this.value - Math.sign(event.deltaY) * WHEEL_STEP * this.range);
        }, { passive: false });
        dial.addEventListener('keydown', (event) => {
            const step = this.range * WHEEL_STEP * (event.shiftKey ? 0.1 : 1);
            const moves = {
                ArrowUp: this.value + step, ArrowRight: this.value + step,
                ArrowDown: this.value - step, ArrowLeft: this.value - step,
                PageUp: this.value + 10 * step, PageDown: this.value - 10 * step,
                Home: this.param.min, End: this.param.max,
            };
            if (!(event.key in moves)) return;
            event.preventDefault();
            this.change(moves[event.key]);
        });
        for (const type of ['pointerenter', 'focus']) dial.addEventListener(type, () => onFocus(this));
    }
}
