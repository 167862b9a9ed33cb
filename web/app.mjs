// Tarvane Kestro web page: the page itself. It loads the plug-in module
// (Tarvane-Kestro.wclap/module.wasm) and hosts it through our small CLAP host
// (clap-host.mjs) in two places: a Worker (kestro-worker.mjs), whose instance
// gives the controls their names, ranges and texts, keeps the settings and
// renders whole files, and an AudioWorklet (kestro-worklet.mjs), whose
// instance plays the chosen file in real time.
//
// Nothing here reaches the network beyond the page's own folder.

import { decodeFile, fileProblem, floatWav, MAX_FILE_BYTES } from './audio-files.mjs';
import { CLAP_PARAM_IS_BYPASS, CLAP_PARAM_IS_READONLY } from './clap-host.mjs';
import { Knob } from './knob.mjs';
import { loadPageSupport } from './page-support.mjs';
import { GainPlot } from './plot.mjs';

const MODULE_URL = 'Tarvane-Kestro.wclap/module.wasm';
const SUPPORT_URL = 'page-support.wasm';
const STORAGE_KEY = 'tarvane-kestro.state';
const DEMO_RATE = 48000;          // kestro-drum-loop's default rate
const SAVE_DELAY_MS = 250;
const POLL_MS = 40;

// A module using one SIMD instruction: () -> v128.const 0.
const SIMD_PROBE = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0,
                                   10, 22, 1, 20, 0, 253, 12, ...new Array(16).fill(0), 11]);

// Where each control goes, by the parameter's symbol (its module path).
const KNOB_PLACES = {
    attack: { place: 'knob-big', size: 'big', accent: true },
    body: { place: 'knob-grid', size: 'small' }, length: { place: 'knob-grid', size: 'small' },
    sensitivity: { place: 'knob-grid', size: 'small' }, tone: { place: 'knob-grid', size: 'small' },
    drive: { place: 'knob-grid', size: 'small' }, mix: { place: 'knob-grid', size: 'small' },
    input: { place: 'knob-input', size: 'tiny', decibels: true },
    output: { place: 'knob-output', size: 'tiny', decibels: true },
};

const $ = (id) => document.getElementById(id);
const app = $('app');

const page = {
    module: null,           // the compiled module.wasm
    support: null,          // page-support.wasm's tables
    descriptor: null,
    params: [],             // the plug-in's parameters (with value and text)
    knobs: new Map(),       // parameter id -> Knob
    meters: [],             // { param, element, fill, text, kind }
    bypass: null,           // the bypass parameter
    values: new Map(),      // parameter id -> value, the inputs
    source: null,           // { name, rate, channels }
    audio: null,            // { context, node, rate, liveChannels }
    playing: false,
    poller: null,
    rendering: false,
    downloadUrl: null,
    worklet: false,
    storage: true,
};

// ---------------------------------------------------------------------------
// Messages

function say(text, kind = 'error') {
    const element = $('message');
    element.textContent = text;
    element.className = `message message-${kind}`;
    element.hidden = false;
}

function unsay() {
    $('message').hidden = true;
}

function notice(text) {
    const element = $('notice');
    element.textContent = text;
    element.hidden = false;
}

// ---------------------------------------------------------------------------
// The Worker

const worker = { instance: null, next: 1, waiting: new Map() };

function request(type, data = {}, { transfer = [], onProgress = null } = {}) {
    const id = worker.next++;
    return new Promise((resolve, reject) => {
        worker.waiting.set(id, { resolve, reject, onProgress });
        worker.instance.postMessage({ ...data, type, requestId: id }, transfer);
    });
}

function startWorker() {
    worker.instance = new Worker('kestro-worker.mjs', { type: 'module' });
    worker.instance.onmessage = ({ data }) => {
        const waiting = worker.waiting.get(data.requestId);
        if (waiting === undefined) return;
        if ('progress' in data) {
            if (waiting.onProgress !== null) waiting.onProgress(data.progress);
            return;
        }
        worker.waiting.delete(data.requestId);
        if ('error' in data) waiting.reject(new Error(data.error));
        else waiting.resolve(data.result);
    };
    worker.instance.onerror = (event) => {
        say(`El proceso auxiliar de la página falló: ${event.message || 'sin detalles'}.`);
        for (const w of worker.waiting.values()) w.reject(new Error('the Worker failed'));
        worker.waiting.clear();
    };
}

// ---------------------------------------------------------------------------
// Loading

function features() {
    const wasm = typeof WebAssembly === 'object' && typeof WebAssembly.validate === 'function';
    return {
        wasm,
        simd: wasm && WebAssembly.validate(SIMD_PROBE),
        worklet: typeof AudioWorkletNode === 'function' && typeof AudioContext === 'function'
            && 'audioWorklet' in AudioContext.prototype,
        offline: typeof OfflineAudioContext === 'function',
        secure: window.isSecureContext,
    };
}

async function compileFrom(url) {
    let response;
    try {
        response = await fetch(url);
    } catch (error) {
        throw new Error(`no se pudo pedir ${url} al servidor (${error.message})`);
    }
    if (!response.ok) throw new Error(`el servidor respondió ${response.status} a ${url} (¿se construyó con make web?)`);
    // a server that does not send application/wasm: compile the bytes instead
    const type = response.headers.get('Content-Type') || '';
    if (typeof WebAssembly.compileStreaming === 'function' && type.split(';')[0].trim() === 'application/wasm')
        return WebAssembly.compileStreaming(response);
    return WebAssembly.compile(await response.arrayBuffer());
}

async function start() {
    if (location.protocol === 'file:') return;   // index.html says why
    const have = features();
    if (!have.wasm || !have.simd) {
        app.dataset.status = 'unsupported';
        notice('Este navegador no ejecuta WebAssembly con SIMD, que el módulo de Kestro necesita. '
               + 'Sirve cualquier navegador actual: Chrome o Edge 91+, Firefox 89+, Safari 16.4+.');
        return;
    }
    if (!have.offline) {
        app.dataset.status = 'unsupported';
        notice('Este navegador no tiene Web Audio (OfflineAudioContext): no puede leer archivos de audio.');
        return;
    }
    page.worklet = have.worklet;
    if (!have.worklet)
        notice(have.secure
            ? 'Este navegador no tiene AudioWorklet: no puede reproducir a través de Kestro en tiempo real. '
              + 'Sí puede renderizar el archivo entero y descargarlo.'
            : 'El navegador solo ofrece AudioWorklet en páginas seguras (https:// o localhost): ábrela en '
              + 'http://localhost:… para reproducir en tiempo real. Renderizar y descargar funciona igual.');

    try {
        const [module, supportModule] = await Promise.all([compileFrom(MODULE_URL), compileFrom(SUPPORT_URL)]);
        page.module = module;
        page.support = await loadPageSupport(supportModule);
        startWorker();
        const { descriptor, params } = await request('start', { module });
        page.descriptor = descriptor;
        page.params = params;
    } catch (error) {
        app.dataset.status = 'failed';
        say(`No se pudo cargar el módulo de Kestro: ${error.message}`);
        return;
    }
    buildControls();
    await restoreSettings();
    enable(true);
    app.dataset.status = 'ready';
}

// ---------------------------------------------------------------------------
// Controls

function unitOf(param) {
    const row = page.support.parameters[param.id];
    return row === undefined ? '' : row.unit;
}

function helpFor(param, text) {
    const row = page.support.parameters[param.id];
    const help = row === undefined ? page.support.generalHelp : row.help;
    $('help').textContent = text ? `${param.name}: ${text}. ${help}` : help;
}

function buildControls() {
    const { params, support } = page;
    $('version').textContent = `${support.version} / BETA`;
    $('help').textContent = support.generalHelp;

    // The page-support tables are those of the same sources: the symbols
    // agree (the framework names the bypass by its role).
    const mismatch = params.filter((p) => (p.flags & CLAP_PARAM_IS_BYPASS) === 0
                                          && support.parameters[p.id]?.symbol !== p.module);
    if (mismatch.length > 0)
        say(`page-support.wasm no corresponde a este módulo (${mismatch.map((p) => p.module).join(', ')}): `
            + 'las unidades y ayudas pueden no ser las suyas. Vuelve a construir con make web.');

    for (const param of params) {
        if ((param.flags & CLAP_PARAM_IS_READONLY) !== 0) {
            addMeter(param);
        } else if ((param.flags & CLAP_PARAM_IS_BYPASS) !== 0) {
            page.bypass = param;
            const button = $('bypass');
            button.dataset.paramId = String(param.id);
            button.setAttribute('aria-label', `${param.name} (A/B)`);
            page.values.set(param.id, param.value);
            showBypass(param.value, param.text);
        } else {
            const where = KNOB_PLACES[param.module] ?? { place: 'knob-grid', size: 'small' };
            const knob = new Knob({
                param, unit: unitOf(param), size: where.size, accent: where.accent ?? false,
                decibels: where.decibels ?? false,
                onChange: (value) => setControl(param.id, value),
                onFocus: (k) => helpFor(param, k.text),
            });
            $(where.place).appendChild(knob.element);
            page.knobs.set(param.id, knob);
            page.values.set(param.id, param.value);
            knob.setValue(param.value);
            knob.setText(param.text);
        }
    }

    const programs = $('program');
    support.programNames.forEach((name, index) => {
        const option = document.createElement('option');
        option.value = String(index);
        option.textContent = name;
        programs.appendChild(option);
    });
}

function addMeter(param) {
    const element = document.createElement('div');
    element.className = 'meter';
    element.dataset.meterId = String(param.id);
    const label = document.createElement('span');
    label.className = 'meter-label';
    label.textContent = param.name;
    const text = document.createElement('span');
    text.className = 'meter-value';
    const track = document.createElement('div');
    track.className = 'meter-track';
    const fill = document.createElement('div');
    fill.className = 'meter-fill';
    track.appendChild(fill);
    element.append(label, text, track);
    $('meters').appendChild(element);
    // levels (down to -90 dB) show -60..0 dB, reductions 0..18 dB, as in the editor
    const meter = { param, element, fill, text, kind: param.min < 0 ? 'level' : 'reduction', unit: unitOf(param) };
    page.meters.push(meter);
    showMeter(meter, param.default);
}

function showMeter(meter, value) {
    const v = Number.isFinite(value) ? Math.min(meter.param.max, Math.max(meter.param.min, value)) : meter.param.min;
    meter.text.textContent = `${v.toFixed(1)} ${meter.unit}`;
    const share = meter.kind === 'level' ? (v + 60) / 60 : v / 18;
    meter.fill.style.width = `${Math.max(0, Math.min(1, share)) * 100}%`;
    meter.fill.classList.toggle('meter-hot', meter.kind === 'level' && v > -0.5);
    meter.element.dataset.value = String(v);
}

function showBypass(value, text) {
    const on = value >= 0.5;
    const button = $('bypass');
    button.textContent = on ? 'BYPASS / ORIGINAL' : 'ACTIVO';
    button.classList.toggle('bypass-on', on);
    button.setAttribute('aria-pressed', String(on));
    button.dataset.value = String(value);
    button.title = `${page.bypass.name}: ${text} (tecla B)`;
}

// The user moved a control: both instances hear it, the Worker's says what
// it kept and its text, and the settings are saved.
function setControl(id, value) {
    page.values.set(id, value);
    if (page.audio !== null) page.audio.node.port.postMessage({ type: 'param', id, value });
    request('set', { id, value }).then((kept) => {
        showControl(kept);
        const knob = page.knobs.get(id);
        if (knob !== undefined && document.activeElement === knob.dial) helpFor(knob.param, knob.text);
    }).catch((error) => say(`El plug-in no aceptó el cambio: ${error.message}`));
    saveSoon();
}

function showControl({ id, value, text }) {
    page.values.set(id, value);
    const knob = page.knobs.get(id);
    if (knob !== undefined) {
        if (knob.value !== value) knob.setValue(value);
        knob.setText(text);
    } else if (page.bypass !== null && id === page.bypass.id) {
        showBypass(value, text);
    }
}

// After a state load the plug-in asks the host to rescan its values: every
// control shows them, and the playing instance takes them.
function applyRescan(controls) {
    for (const c of controls) {
        const param = page.params.find((p) => p.id === c.id);
        if (param === undefined || (param.flags & CLAP_PARAM_IS_READONLY) !== 0) continue;
        showControl(c);
        if (page.audio !== null) page.audio.node.port.postMessage({ type: 'param', id: c.id, value: c.value });
    }
}

async function chooseProgram(index) {
    try {
        const { rescanned, controls } = await request('program', { index });
        if (rescanned) applyRescan(controls);
        saveSoon();
    } catch (error) {
        say(`No se pudo cargar el programa: ${error.message}`);
    }
}

function toggleBypass() {
    if (page.bypass === null || $('bypass').disabled) return;
    const value = page.values.get(page.bypass.id) >= 0.5 ? 0 : 1;
    showBypass(value, String(value));
    setControl(page.bypass.id, value);
}

// ---------------------------------------------------------------------------
// Settings in local storage (the plug-in's state, base64)

let saveTimer = null;

function saveSoon() {
    clearTimeout(saveTimer);
    saveTimer = setTimeout(saveNow, SAVE_DELAY_MS);
}

async function saveNow() {
    let saved;
    try {
        saved = await request('save');
    } catch (error) {
        say(`El plug-in no pudo guardar sus ajustes: ${error.message}`);
        return;
    }
    if (saved.program >= 0) $('program').value = String(saved.program);
    if (!page.storage) return;
    try {
        localStorage.setItem(STORAGE_KEY, btoa(String.fromCharCode(...saved.bytes)));
        app.dataset.saved = String(Date.now());
    } catch (error) {
        page.storage = false;
        say(`Los ajustes no se pueden guardar en este navegador (${error.message}).`, 'info');
    }
}

async function restoreSettings() {
    let saved = null;
    try {
        saved = localStorage.getItem(STORAGE_KEY);
    } catch {
        page.storage = false;
        say('Este navegador no deja guardar datos de la página: los ajustes no se conservarán al recargar.', 'info');
    }
    if (saved === null) {
        await saveNow();
        return;
    }
    let bytes = null;
    try {
        bytes = Uint8Array.from(atob(saved), (ch) => ch.charCodeAt(0));
    } catch {
        bytes = null;
    }
    const result = bytes === null ? { ok: false, why: 'no es base64' } : await request('load', { bytes });
    if (!result.ok) {
        localStorage.removeItem(STORAGE_KEY);
        say(`Los ajustes guardados no se pudieron cargar${result.why ? ` (${result.why})` : ''}; `
            + 'se usan los del programa inicial.', 'info');
        await saveNow();
        return;
    }
    if (result.rescanned) applyRescan(result.controls);
    if (result.program >= 0) $('program').value = String(result.program);
    app.dataset.restored = 'true';
}

// ---------------------------------------------------------------------------
// The file

function describe(source) {
    const seconds = source.channels[0].length / source.rate;
    const channels = source.channels.length === 1 ? 'mono' : 'estéreo';
    return `${source.name} · ${source.rate.toLocaleString('es')} Hz · ${channels} · ${seconds.toFixed(2).replace('.', ',')} s`;
}

async function openFile(file) {
    const problem = fileProblem(file);
    if (problem !== null) {
        say(problem);
        return;
    }
    say(`Leyendo «${file.name}»…`, 'info');
    let decoded;
    try {
        const bytes = await file.arrayBuffer();
        decoded = await decodeFile(bytes, page.audio?.context.sampleRate ?? DEMO_RATE);
    } catch (error) {
        say(`El navegador no pudo decodificar «${file.name}»: ${error.message || error.name}. `
            + 'Prueba con un archivo WAV, FLAC, AIFF o MP3.');
        return;
    }
    if (decoded.channels.length === 0 || decoded.channels[0].length === 0) {
        say(`«${file.name}» no contiene audio.`);
        return;
    }
    if (decoded.channels.length > 2) {
        say(`«${file.name}» tiene ${decoded.channels.length} canales; Kestro procesa mono o estéreo.`);
        return;
    }
    unsay();
    setSource({ name: file.name, rate: decoded.rate, channels: decoded.channels });
    if (!decoded.rateFromHeader)
        say(`No se pudo leer la frecuencia de muestreo de «${file.name}»: se decodificó a ${decoded.rate} Hz.`, 'info');
}

function openDemo() {
    unsay();
    setSource({ name: 'Bucle de demostración', rate: DEMO_RATE, channels: page.support.demoLoop(DEMO_RATE) });
}

function setSource(source) {
    stop();
    page.source = source;
    $('file-info').textContent = describe(source);
    $('file-info').classList.add('file-chosen');
    app.dataset.source = source.name;
    plot.setSource(source);
    clearDownload();
    $('render-info').textContent = '';
    $('position').textContent = formatTime(0);
    // the context plays at the file's rate: a file of another rate needs a
    // new one (made on the next play), unless this browser resamples anyway
    if (page.audio !== null) {
        const rate = page.audio.context.sampleRate;
        if (rate === source.rate || rate !== page.audio.rate) sendSource();
        else closeAudio();
    }
    enable(true);
}

// ---------------------------------------------------------------------------
// Playing

function formatTime(seconds) {
    const m = Math.floor(seconds / 60), s = seconds - 60 * m;
    return `${m}:${s.toFixed(1).padStart(4, '0').replace('.', ',')}`;
}

async function resampled(channels, from, to) {
    const frames = Math.ceil(channels[0].length * to / from);
    const context = new OfflineAudioContext(channels.length, frames, to);
    const buffer = context.createBuffer(channels.length, channels[0].length, from);
    channels.forEach((c, i) => buffer.copyToChannel(c, i));
    const node = context.createBufferSource();
    node.buffer = buffer;
    node.connect(context.destination);
    node.start();
    const out = await context.startRendering();
    return Array.from({ length: out.numberOfChannels }, (_, i) => out.getChannelData(i));
}

// The AudioContext at the file's rate (so the plug-in plays at the rate it
// renders at), the worklet and its plug-in instance, ready to play.
async function openAudio() {
    const rate = page.source.rate;
    let context;
    try {
        context = new AudioContext({ sampleRate: rate, latencyHint: 'interactive' });
    } catch {
        context = new AudioContext({ latencyHint: 'interactive' });
        say(`Este navegador no reproduce a ${rate} Hz: se oye remuestreado a ${context.sampleRate} Hz `
            + '(el archivo renderizado conserva su frecuencia).', 'info');
    }
    const audio = { context, node: null, rate, liveChannels: null };
    page.audio = audio;
    try {
        await context.audioWorklet.addModule('kestro-worklet.mjs');
        const inputs = page.params.filter((p) => (p.flags & CLAP_PARAM_IS_READONLY) === 0);
        const node = new AudioWorkletNode(context, 'tarvane-kestro', {
            numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2],
            processorOptions: {
                module: page.module, pluginId: page.descriptor.id,
                values: inputs.map((p) => ({ id: p.id, value: page.values.get(p.id) })),
                meterIds: page.meters.map((m) => m.param.id),
            },
        });
        audio.node = node;
        await new Promise((resolve, reject) => {
            node.port.onmessage = ({ data }) => {
                if (data.type === 'ready') resolve();
                else if (data.type === 'error') reject(new Error(data.message));
            };
            node.onprocessorerror = () => reject(new Error('the worklet failed to start'));
        });
        node.port.onmessage = ({ data }) => {
            if (data.type === 'status') {
                onStatus(data);
            } else if (data.type === 'error') {
                say(`El plug-in dejó de reproducir: ${data.message}`);
                stop();
            }
        };
        node.onprocessorerror = () => {
            say('El procesador de audio se detuvo por un error; recarga la página para volver a reproducir.');
            stop();
        };
        node.connect(context.destination);
        await sendSource();
    } catch (error) {
        closeAudio();
        throw error;
    }
    return audio;
}

async function sendSource() {
    const audio = page.audio;
    let channels = page.source.channels;
    if (audio.context.sampleRate !== page.source.rate)
        channels = await resampled(channels, page.source.rate, audio.context.sampleRate);
    const copies = channels.map((c) => c.slice());
    audio.node.port.postMessage({ type: 'source', channels: copies, frames: copies[0].length },
                                copies.map((c) => c.buffer));
    audio.node.port.postMessage({ type: 'loop', on: $('loop').checked });
}

function closeAudio() {
    const audio = page.audio;
    page.audio = null;
    if (audio === null) return;
    stop();
    if (audio.node !== null) audio.node.disconnect();
    audio.context.close().catch(() => {});
}

async function play() {
    if (page.source === null || !page.worklet) return;
    $('play').disabled = true;
    try {
        if (page.audio === null) await openAudio();
        await page.audio.context.resume();
    } catch (error) {
        say(`No se pudo empezar a reproducir: ${error.message}`);
        $('play').disabled = false;
        return;
    }
    $('play').disabled = false;
    const frames = page.audio.context.sampleRate === page.source.rate ? page.source.channels[0].length : null;
    const from = frames !== null && playFrom !== null && playFrom < frames ? playFrom : 0;
    playFrom = null;
    page.audio.node.port.postMessage({ type: 'play', from });
    page.playing = true;
    plot.startLive();
    showPlaying();
    clearInterval(page.poller);
    page.poller = setInterval(() => page.audio?.node.port.postMessage({ type: 'poll' }), POLL_MS);
}

let playFrom = null;

function stop() {
    if (page.audio !== null && page.audio.node !== null) {
        page.audio.node.port.postMessage({ type: 'stop' });
        page.audio.node.port.postMessage({ type: 'poll' });
    }
    page.playing = false;
    clearInterval(page.poller);
    page.poller = null;
    plot.setPlayhead(null);
    for (const meter of page.meters) showMeter(meter, meter.param.min);
    showPlaying();
}

function showPlaying() {
    const button = $('play');
    button.textContent = page.playing ? '■ Detener' : '▶ Reproducir';
    button.setAttribute('aria-pressed', String(page.playing));
    app.dataset.playing = String(page.playing);
}

// What the worklet gathered since the last poll.
function onStatus(status) {
    showRealtime(status.counters);
    if (!page.playing) return;
    status.meters.forEach((value, i) => { if (value > -Infinity) showMeter(page.meters[i], value); });
    plot.addBlocks(status.blocks);
    const rate = page.audio.context.sampleRate;
    const same = rate === page.source.rate;
    plot.setPlayhead(same ? status.position : status.position * page.source.rate / rate);
    $('position').textContent = formatTime(status.position / rate);
    if (!status.playing) stop();
}

function showRealtime(counters) {
    const audio = page.audio;
    const element = $('realtime');
    const blockMs = 1000 * counters.blockFrames / counters.sampleRate;
    const meanMs = counters.played > 0 ? counters.processMsSum / counters.played : 0;
    const stats = audio !== null && audio.context.playbackStats ? audio.context.playbackStats : null;
    const values = {
        sampleRate: counters.sampleRate, blockFrames: counters.blockFrames, blockMs,
        played: counters.played, processed: counters.processed, dropped: counters.dropped,
        playedSeconds: counters.playedFrames / counters.sampleRate,
        meanProcessMs: meanMs, maxProcessMs: counters.processMsMax, maxProcessBlock: counters.processMsMaxAt,
        overBudget: counters.overBudget, clockLagMsMax: counters.clockLagMsMax,
        underrunEvents: stats ? stats.underrunEvents : null, underrunSeconds: stats ? stats.underrunDuration : null,
        outputLatencySeconds: audio !== null ? audio.context.outputLatency ?? null : null,
        lastError: counters.lastError,
    };
    for (const [key, value] of Object.entries(values)) element.dataset[key] = value === null ? '' : String(value);
    const n = (v, d) => v.toFixed(d).replace('.', ',');
    $('realtime-text').textContent =
        `${counters.sampleRate} Hz, bloques de ${counters.blockFrames} muestras (${n(blockMs, 2)} ms). `
        + `Bloques reproducidos: ${counters.played}; procesados por Kestro: ${counters.processed}; `
        + `perdidos: ${counters.dropped}. Tiempo de proceso por bloque: ${n(meanMs, 3)} ms de media `
        + `(${n(100 * meanMs / blockMs, 1)} % del bloque; reloj de 1 ms), máximo ${counters.processMsMax} ms; `
        + `bloques más largos que su duración: ${counters.overBudget}. `
        + (stats ? `Cortes del navegador (underruns): ${stats.underrunEvents}, ${n(stats.underrunDuration * 1000, 1)} ms.`
                 : 'Este navegador no informa de cortes (underruns).')
        + (counters.lastError ? ` Último error: ${counters.lastError}.` : '');
}

// ---------------------------------------------------------------------------
// Offline render and download

function clearDownload() {
    const link = $('download');
    if (page.downloadUrl !== null) URL.revokeObjectURL(page.downloadUrl);
    page.downloadUrl = null;
    link.hidden = true;
    link.removeAttribute('href');
}

async function render() {
    if (page.source === null || page.rendering) return;
    const source = page.source;
    page.rendering = true;
    enable(true);
    clearDownload();
    const progress = $('render-progress');
    progress.value = 0;
    progress.hidden = false;
    $('cancel').hidden = false;
    $('render-info').textContent = 'Renderizando…';
    app.dataset.rendering = 'true';
    try {
        const channels = source.channels.map((c) => c.slice());
        const result = await request('render', { rate: source.rate, channels }, {
            transfer: channels.map((c) => c.buffer),
            onProgress: (share) => { progress.value = share; },
        });
        if (page.source !== source) return;
        progress.value = 1;
        const blob = floatWav(source.rate, result.channels);
        page.downloadUrl = URL.createObjectURL(blob);
        const link = $('download');
        link.href = page.downloadUrl;
        link.download = `${source.name.replace(/\.[^.]*$/, '')} - Kestro.wav`;
        link.textContent = `Descargar WAV (${(blob.size / 1e6).toFixed(1).replace('.', ',')} MB)`;
        link.hidden = false;
        const seconds = source.channels[0].length / source.rate;
        $('render-info').textContent = `Renderizado en ${(result.milliseconds / 1000).toFixed(2).replace('.', ',')} s `
            + `(${Math.round(seconds * 1000 / Math.max(1, result.milliseconds))} veces el tiempo real), `
            + 'con Kestro activo; 32 bits en coma flotante.';
        app.dataset.renderMs = String(result.milliseconds);
        plot.setRendered(result.channels);
    } catch (error) {
        $('render-info').textContent = error.message === 'cancelled' ? 'Render cancelado.' : '';
        if (error.message !== 'cancelled') say(`El render falló: ${error.message}`);
    } finally {
        page.rendering = false;
        progress.hidden = true;
        $('cancel').hidden = true;
        delete app.dataset.rendering;
        enable(true);
    }
}

// ---------------------------------------------------------------------------
// Wiring

const plot = new GainPlot($('plot'));

function enable(ready) {
    const hasSource = page.source !== null;
    for (const id of ['file-input', 'demo', 'program', 'bypass']) $(id).disabled = !ready;
    $('play').disabled = !ready || !hasSource || !page.worklet;
    $('render').disabled = !ready || !hasSource || page.rendering;
    $('loop').disabled = !ready;
    $('file-button').classList.toggle('disabled', !ready);
}

$('file-input').addEventListener('change', (event) => {
    const file = event.target.files[0];
    event.target.value = '';
    if (file !== undefined) openFile(file);
});
$('demo').addEventListener('click', openDemo);
$('play').addEventListener('click', () => (page.playing ? stop() : play()));
$('loop').addEventListener('change', (event) => page.audio?.node?.port.postMessage({ type: 'loop', on: event.target.checked }));
$('bypass').addEventListener('click', toggleBypass);
$('program').addEventListener('change', (event) => chooseProgram(Number(event.target.value)));
$('render').addEventListener('click', render);
$('cancel').addEventListener('click', () => request('cancel').catch(() => {}));
$('plot').addEventListener('click', (event) => {
    const frame = plot.frameAt(event.offsetX);
    if (frame === null) return;
    if (page.playing && page.audio !== null && page.audio.context.sampleRate === page.source.rate)
        page.audio.node.port.postMessage({ type: 'seek', frame });
    else if (!page.playing) playFrom = frame;
});

// drop a file anywhere on the page
document.addEventListener('dragover', (event) => {
    event.preventDefault();
    app.classList.add('dropping');
});
document.addEventListener('dragleave', (event) => {
    if (event.relatedTarget === null) app.classList.remove('dropping');
});
document.addEventListener('drop', (event) => {
    event.preventDefault();
    app.classList.remove('dropping');
    const file = event.dataTransfer?.files[0];
    if (file !== undefined && app.dataset.status === 'ready') openFile(file);
});

// Space plays and stops, B switches A/B (but not in the lists and fields,
// which take keys of their own)
document.addEventListener('keydown', (event) => {
    if (app.dataset.status !== 'ready' || event.ctrlKey || event.metaKey || event.altKey) return;
    const target = event.target;
    if (target.closest('select, input')) return;
    if (event.key === ' ' && target.tagName !== 'BUTTON') {
        event.preventDefault();
        if (page.playing) stop();
        else play();
    } else if (event.key === 'b' || event.key === 'B') {
        toggleBypass();
    }
});

$('limit').textContent = `${MAX_FILE_BYTES / 1e6} MB`;
enable(false);
start();
