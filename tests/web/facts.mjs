// Tarvane Kestro: what the WebAssembly module tells a CLAP host, gathered
// through the host core in the same order and with the same values as
// kestro-clap-facts does from a native module (tests/web/kestro-clap-facts.cpp),
// so that the two can be compared as they are. Keep the two in step.

import { CLAP_EVENT_PARAM_VALUE } from '../../web/clap-host.mjs';
import { programChunk, stateChunk } from '../../web/framework-state.mjs';

export { programChunk, stateChunk };

const EXTENSIONS = ['clap.params', 'clap.state', 'clap.audio-ports', 'clap.latency', 'clap.note-ports', 'clap.gui',
                    'clap.timer-support'];
const TEXTS = ['12.5', '-3', '0', '1e2', 'abc', '7,5', ' 4', '-1000', '0.1', ''];
export const INPUT_PARAMETER_COUNT = 10;

export function hex(bytes) {
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export function inputValues(plugin) {
    const values = [];
    for (let id = 0; id < INPUT_PARAMETER_COUNT; ++id) values.push(plugin.paramValue(id));
    return values;
}

export function inputTexts(plugin) {
    return inputValues(plugin).map((value, id) => (value === null ? null : plugin.valueToText(id, value)));
}

// Parameter-value events setting ids 0..9 to `values`, at frame `time`.
export function valueEvents(values, time = 0) {
    return values.map((value, id) => ({ type: CLAP_EVENT_PARAM_VALUE, time, id, value }));
}

function created(wclap, id) {
    const plugin = wclap.createPlugin(id, { hostName: 'kestro-clap-facts' });
    if (plugin === null || !plugin.init()) throw new Error('the plug-in could not be created');
    return plugin;
}

// `programTable`: the factory programs ({ name, values }) to flush, as the
// native facts list them.
export function gatherFacts(wclap, programTable) {
    const out = {};
    if (!wclap.init()) throw new Error('the module did not initialise');
    out.clapVersion = wclap.clapVersion;
    out.descriptors = [];
    for (let i = 0, n = wclap.pluginCount(); i < n; ++i) out.descriptors.push(wclap.descriptor(i));
    const id = out.descriptors[0].id;

    const p = created(wclap, id);
    out.hostExtensionQueries = p.hostExtensionQueries.slice();
    out.extensions = {};
    for (const name of EXTENSIONS) out.extensions[name] = p.extension(name) !== 0;
    out.audioPorts = { in: p.audioPorts(true), out: p.audioPorts(false) };

    out.params = [];
    for (let i = 0, n = p.paramCount(); i < n; ++i) {
        const info = p.paramInfo(i);
        if (info === null) {
            out.params.push(null);
            continue;
        }
        const at = [info.min, info.max, info.default, info.max + 1];
        for (let k = 1; k < 8; ++k) at.push(info.min + (info.max - info.min) * k / 8);
        at.push(info.min + (info.max - info.min) / 3);
        out.params.push({
            index: i, id: info.id, flags: info.flags, name: info.name, module: info.module,
            min: info.min, max: info.max, default: info.default, value: p.paramValue(info.id),
            texts: at.map((v) => [v, p.valueToText(info.id, v)]),
            parsed: TEXTS.map((t) => [t, p.textToValue(info.id, t)]),
        });
    }
    out.freshState = hex(p.saveState());
    p.destroy();

    out.programs = programTable.map((program, index) => {
        const loaded = created(wclap, id);
        const loads = loaded.loadState(programChunk(index));
        const flushed = created(wclap, id);
        flushed.flush(valueEvents(program.values));
        const result = {
            loads, values: inputValues(loaded), texts: inputTexts(loaded), state: hex(loaded.saveState()),
            flushedValues: inputValues(flushed), flushedState: hex(flushed.saveState()),
        };
        loaded.destroy();
        flushed.destroy();
        return result;
    });
    out.programTable = programTable;
    wclap.deinit();
    return out;
}
