// Tarvane Kestro web page: the audio files the page reads and writes.
//
// The browser decodes a file (decodeAudioData) at the rate of the context
// that decodes it, resampling when they differ; to render at the file's own
// rate, as kestro-render does, the page reads that rate from the file's
// header first (WAV, AIFF, FLAC, MP3, Ogg) and decodes in a context of that
// rate. The result goes out as a 32-bit float WAV file.

// Files larger than this are refused before reading (200 MB).
export const MAX_FILE_BYTES = 200 * 1000 * 1000;

const ascii = (bytes, at, n) => String.fromCharCode(...bytes.subarray(at, at + n));

// An 80-bit IEEE extended float (AIFF's sample rate), big-endian.
function extended80(bytes, at) {
    const exponent = ((bytes[at] & 0x7f) << 8) | bytes[at + 1];
    let mantissa = 0;
    for (let i = 0; i < 8; ++i) mantissa = mantissa * 256 + bytes[at + 2 + i];
    if (exponent === 0 && mantissa === 0) return 0;
    return (bytes[at] & 0x80 ? -1 : 1) * mantissa * 2 ** (exponent - 16383 - 63);
}

// MPEG audio: the sample rate in the first frame header, for a file that
// starts with one or with an ID3v2 tag (then the first frame after it).
function mpegRate(bytes) {
    let at = 0;
    if (ascii(bytes, 0, 3) === 'ID3' && bytes.length >= 10)
        at = 10 + ((bytes[6] & 0x7f) << 21 | (bytes[7] & 0x7f) << 14 | (bytes[8] & 0x7f) << 7 | (bytes[9] & 0x7f));
    else if (bytes[0] !== 0xff || (bytes[1] & 0xe0) !== 0xe0)
        return null;
    const rates = { 3: [44100, 48000, 32000], 2: [22050, 24000, 16000], 0: [11025, 12000, 8000] };
    for (const end = Math.min(bytes.length - 4, at + 65536); at < end; ++at) {
        if (bytes[at] !== 0xff || (bytes[at + 1] & 0xe0) !== 0xe0) continue;
        const version = (bytes[at + 1] >> 3) & 3, layer = (bytes[at + 1] >> 1) & 3, index = (bytes[at + 2] >> 2) & 3;
        const bitrate = bytes[at + 2] >> 4;
        if (version === 1 || layer === 0 || index === 3 || bitrate === 0 || bitrate === 15) continue;
        return rates[version][index];
    }
    return null;
}

// The sample rate a file's header states, or null when the page cannot tell
// (a format it does not read, or a damaged header).
export function headerSampleRate(bytes) {
    if (bytes.length < 12) return null;
    const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const tag = ascii(bytes, 0, 4);
    if ((tag === 'RIFF' || tag === 'RF64') && ascii(bytes, 8, 4) === 'WAVE') {
        for (let at = 12; at + 8 <= bytes.length;) {
            const size = v.getUint32(at + 4, true);
            if (ascii(bytes, at, 4) === 'fmt ' && at + 16 <= bytes.length) return v.getUint32(at + 12, true);
            at += 8 + size + (size & 1);
        }
        return null;
    }
    if (tag === 'FORM' && (ascii(bytes, 8, 4) === 'AIFF' || ascii(bytes, 8, 4) === 'AIFC')) {
        for (let at = 12; at + 8 <= bytes.length;) {
            const size = v.getUint32(at + 4, false);
            if (ascii(bytes, at, 4) === 'COMM' && at + 26 <= bytes.length) return Math.round(extended80(bytes, at + 16));
            at += 8 + size + (size & 1);
        }
        return null;
    }
    if (tag === 'fLaC' && bytes.length >= 8 + 18) {
        // STREAMINFO, the first metadata block: the rate is 20 bits at byte 10
        return (bytes[18] << 12) | (bytes[19] << 4) | (bytes[20] >> 4);
    }
    if (tag === 'OggS') {
        const page = 27 + bytes[26];
        if (ascii(bytes, page, 8) === 'OpusHead') return 48000;
        if (bytes[page] === 1 && ascii(bytes, page + 1, 6) === 'vorbis') return v.getUint32(page + 12, true);
        if (ascii(bytes, page, 5) === '\x7fFLAC' && ascii(bytes, page + 9, 4) === 'fLaC')
            return (bytes[page + 27] << 12) | (bytes[page + 28] << 4) | (bytes[page + 29] >> 4);
        return null;
    }
    return mpegRate(bytes);
}

// Why a file cannot be read, before decoding: its size (empty, too large).
export function fileProblem(file) {
    if (file.size === 0) return `«${file.name}» está vacío (0 bytes).`;
    if (file.size > MAX_FILE_BYTES)
        return `«${file.name}» ocupa ${(file.size / 1e6).toFixed(1).replace('.', ',')} MB, más que el límite de `
               + `${MAX_FILE_BYTES / 1e6} MB.`;
    return null;
}

// Decodes a file's bytes at its own rate: { rate, channels: [Float32Array],
// rateFromHeader }. Throws with the browser's reason when it cannot decode.
export async function decodeFile(bytes, fallbackRate) {
    const stated = headerSampleRate(new Uint8Array(bytes));
    const rate = stated !== null && stated >= 8000 && stated <= 384000 ? stated : fallbackRate;
    const context = new OfflineAudioContext(1, 1, rate);
    const buffer = await context.decodeAudioData(bytes);
    const channels = [];
    for (let c = 0; c < buffer.numberOfChannels; ++c) channels.push(buffer.getChannelData(c));
    return { rate: buffer.sampleRate, channels, rateFromHeader: stated === rate };
}

// A 32-bit float WAV file (format 3) of `channels` (Float32Arrays of one
// length) at `rate`, as a Blob.
export function floatWav(rate, channels) {
    const frames = channels[0].length, count = channels.length;
    const dataBytes = frames * count * 4;
    const header = new ArrayBuffer(44);
    const v = new DataView(header);
    const text = (at, s) => { for (let i = 0; i < s.length; ++i) v.setUint8(at + i, s.charCodeAt(i)); };
    text(0, 'RIFF');
    v.setUint32(4, 36 + dataBytes, true);
    text(8, 'WAVEfmt ');
    v.setUint32(16, 16, true);
    v.setUint16(20, 3, true);
    v.setUint16(22, count, true);
    v.setUint32(24, rate, true);
    v.setUint32(28, rate * count * 4, true);
    v.setUint16(32, count * 4, true);
    v.setUint16(34, 32, true);
    text(36, 'data');
    v.setUint32(40, dataBytes, true);
    // interleaved, little-endian, in pieces of a million frames
    const parts = [header];
    for (let first = 0; first < frames; first += 1 << 20) {
        const n = Math.min(1 << 20, frames - first);
        const piece = new DataView(new ArrayBuffer(n * count * 4));
        for (let f = 0; f < n; ++f)
            for (let c = 0; c < count; ++c) piece.setFloat32((f * count + c) * 4, channels[c][first + f], true);
        parts.push(piece.buffer);
    }
    return new Blob(parts, { type: 'audio/wav' });
}
