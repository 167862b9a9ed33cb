// Tarvane Kestro: what the WebAssembly module's tests need from Node around
// the host core: the files they are given (KESTRO_* environment variables,
// set by tests/web/CMakeLists.txt), loading module.wasm, WAV files, running
// the native tools.

import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { WclapModule } from '../../web/clap-host.mjs';

// The path in environment variable `name`, which must name an existing file.
export function givenFile(name) {
    const path = process.env[name];
    if (!path) throw new Error(`${name} is not set (tests/web/CMakeLists.txt sets it)`);
    if (!existsSync(path)) throw new Error(`${name}: ${path} does not exist`);
    return path;
}

// A fresh scratch folder under KESTRO_WEB_SCRATCH.
export function scratchFolder(name) {
    const base = process.env.KESTRO_WEB_SCRATCH;
    if (!base) throw new Error('KESTRO_WEB_SCRATCH is not set (tests/web/CMakeLists.txt sets it)');
    const folder = join(base, name);
    rmSync(folder, { recursive: true, force: true });
    mkdirSync(folder, { recursive: true });
    return folder;
}

export function compileModule(path = givenFile('KESTRO_WCLAP_MODULE')) {
    return new WebAssembly.Module(readFileSync(path));
}

// A module instance whose printed lines are kept in `printed`.
export function loadWclap(module = compileModule()) {
    const printed = { stdout: [], stderr: [] };
    const wclap = new WclapModule(module, {
        onStdout: (line) => printed.stdout.push(line),
        onStderr: (line) => printed.stderr.push(line),
    });
    return { wclap, printed };
}

// Runs a program; its standard output as text. Fails with its stderr.
export function run(program, args) {
    try {
        return execFileSync(program, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 1 << 28 });
    } catch (error) {
        throw new Error(`${program} ${args.join(' ')} failed: ${error.stderr || error.message}`);
    }
}

// A RIFF WAVE file: { rate, channels: [Float32Array per channel] } from
// 16- or 24-bit integer or 32-bit float samples (integers divided by 2^15 or
// 2^23, exactly, as libsndfile reads them).
export function readWav(path) {
    const bytes = readFileSync(path);
    const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const tag = (at) => bytes.toString('latin1', at, at + 4);
    if (bytes.length < 12 || tag(0) !== 'RIFF' || tag(8) !== 'WAVE') throw new Error(`${path} is no RIFF WAVE file`);
    let format = 0, channels = 0, bits = 0, rate = 0;
    for (let at = 12; at + 8 <= bytes.length;) {
        const id = tag(at), size = v.getUint32(at + 4, true), body = at + 8;
        if (body + size > bytes.length) throw new Error(`${path}: the ${id} chunk runs past the end`);
        if (id === 'fmt ') {
            format = v.getUint16(body, true);
            channels = v.getUint16(body + 2, true);
            rate = v.getUint32(body + 4, true);
            bits = v.getUint16(body + 14, true);
            if (format === 0xfffe && size >= 26) format = v.getUint16(body + 24, true);
        } else if (id === 'data') {
            const width = bits / 8;
            if (!((format === 1 && (bits === 16 || bits === 24)) || (format === 3 && bits === 32)))
                throw new Error(`${path}: format ${format} with ${bits} bits is not read here`);
            const frames = Math.floor(size / (width * channels));
            const out = Array.from({ length: channels }, () => new Float32Array(frames));
            for (let f = 0; f < frames; ++f)
                for (let c = 0; c < channels; ++c) {
                    const p = body + (f * channels + c) * width;
                    out[c][f] = format === 3 ? v.getFloat32(p, true)
                        : bits === 16 ? v.getInt16(p, true) / 32768
                        : ((v.getUint8(p) | (v.getUint8(p + 1) << 8) | (v.getInt8(p + 2) << 16))) / 8388608;
                }
            return { rate, channels: out };
        }
        at = body + size + (size & 1);
    }
    throw new Error(`${path} has no data chunk`);
}

// Writes 32-bit float samples (channels: Float32Arrays of one length).
export function writeFloatWav(path, rate, channels) {
    const frames = channels[0].length, count = channels.length;
    const bytes = Buffer.alloc(44 + frames * count * 4);
    const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    bytes.write('RIFF', 0, 'latin1');
    v.setUint32(4, 36 + frames * count * 4, true);
    bytes.write('WAVEfmt ', 8, 'latin1');
    v.setUint32(16, 16, true);
    v.setUint16(20, 3, true);
    v.setUint16(22, count, true);
    v.setUint32(24, rate, true);
    v.setUint32(28, rate * count * 4, true);
    v.setUint16(32, count * 4, true);
    v.setUint16(34, 32, true);
    bytes.write('data', 36, 'latin1');
    v.setUint32(40, frames * count * 4, true);
    for (let f = 0; f < frames; ++f)
        for (let c = 0; c < count; ++c) v.setFloat32(44 + (f * count + c) * 4, channels[c][f], true);
    writeFileSync(path, bytes);
}

// Real drums: hits of an acoustic kit recorded at 48 kHz (24-bit stereo WAV),
// half a second apart at half level, then a second of silence into which the
// last hits decay.
const KIT = '/usr/share/hydrogen/data/drumkits/ForzeeStereo/';
const HITS = ['Kick-3.wav', 'HiHatClosed-3.wav', 'Snare-3.wav', 'HiHatClosed-3.wav',
              'Kick-3.wav', 'Kick-3.wav', 'Snare-3.wav', 'TomMid-3.wav'];
const SPACING = 24000;

export function realDrums() {
    const hits = HITS.map((name) => readWav(KIT + name).channels);
    const frames = SPACING * (HITS.length - 1) + Math.max(...hits.map((h) => h[0].length)) + 48000;
    const out = [new Float32Array(frames), new Float32Array(frames)];
    hits.forEach((hit, i) => {
        for (let c = 0; c < 2; ++c) {
            const source = hit[Math.min(c, hit.length - 1)];
            for (let f = 0; f < source.length; ++f) out[c][i * SPACING + f] += 0.5 * source[f];
        }
    });
    return out;
}
