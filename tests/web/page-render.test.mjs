// The web page's download is kestro-render's output, bit for bit: files
// chosen through the page's file input (or its demo-loop button), a program
// chosen in its list, rendered with its button, downloaded with its link,
// and the downloaded file's bytes read here, against kestro-render with the
// native CLAP module on the same input file and program.
//
// (render.test.mjs compares every program on each source through the same
// offline code in Node; here the page's own path is checked end to end: the
// browser's decoding at the file's own rate, the Worker, the WAV it writes.)
//
// The one difference allowed is render.test.mjs's: samples where both values
// are under 2^-124, which the native module flushes to zero and WebAssembly
// keeps as subnormals.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { loadPageSupport } from '../../web/page-support.mjs';
import { allowDownloads, chooseDemo, chooseFile, chooseProgram, launchBrowser, openPage, pageFolder, renderAndDownload,
         noProblems, startServer, whenReady } from './browser-support.mjs';
import { givenFile, readWav, realDrums, run, scratchFolder, writeFloatWav } from './node-support.mjs';
import { compareBits, FLUSH_BOUND } from './render.mjs';

// The fmt chunk of a canonical WAV file: format, channels, rate, bits.
function wavFormat(path) {
    const b = readFileSync(path);
    return { riff: b.toString('latin1', 0, 4), wave: b.toString('latin1', 8, 12), format: b.readUInt16LE(20),
             channels: b.readUInt16LE(22), rate: b.readUInt32LE(24), bits: b.readUInt16LE(34) };
}

test('the page\'s rendered download equals kestro-render\'s output: demo loop and real drums, 44.1 and 48 kHz', async (t) => {
    const work = scratchFolder('page-render');
    const downloads = join(work, 'downloads');
    mkdirSync(downloads);
    const render = givenFile('KESTRO_RENDER');
    const nativeModule = givenFile('KESTRO_CLAP_MODULE');

    // the inputs, as files: the demo loop the page's button makes (the same
    // page-support.wasm, here in Node), kestro-drum-loop's own 24-bit file,
    // and the real drums of render.test.mjs as 32-bit float files
    const support = await loadPageSupport(new WebAssembly.Module(readFileSync(join(pageFolder(), 'page-support.wasm'))));
    const demo = join(work, 'demo-loop-48000.wav');
    writeFloatWav(demo, 48000, support.demoLoop(48000));
    const loop44 = join(work, 'kestro-drum-loop-44100.wav');
    run(givenFile('KESTRO_DRUM_LOOP'), [loop44, '44100']);
    const drums = realDrums();
    const real48 = join(work, 'real-drums-48000.wav');
    const real44 = join(work, 'real-drums-44100.wav');
    const mono48 = join(work, 'real-drums-mono-48000.wav');
    writeFloatWav(real48, 48000, drums);
    writeFloatWav(real44, 44100, drums);
    writeFloatWav(mono48, 48000, [drums[0]]);

    const cases = [
        { what: 'demo loop (the page\'s button), 48 kHz', input: demo, demo: true, programs: [2, 5] },
        { what: 'kestro-drum-loop\'s 24-bit file, 44.1 kHz', input: loop44, programs: [3, 6] },
        { what: 'real drums, 48 kHz', input: real48, programs: [2, 4], screenshot: true },
        { what: 'real drums, 44.1 kHz', input: real44, programs: [1, 5] },
        { what: 'real drums, mono, 48 kHz', input: mono48, programs: [4] },
    ];

    const server = await startServer();
    const browser = await launchBrowser();
    const rows = [];
    try {
        await allowDownloads(browser, downloads);
        const { page, problems } = await openPage(browser, server);
        await whenReady(page);
        for (const c of cases) {
            if (c.demo) await chooseDemo(page);
            else await chooseFile(page, c.input);
            const expectedChannels = readWav(c.input).channels.length;
            for (const program of c.programs) {
                const what = `${c.what}, program ${program}`;
                await chooseProgram(page, program - 1);
                const downloaded = await renderAndDownload(page, downloads);
                const reference = join(work, `reference-${rows.length}.wav`);
                run(render, ['--quiet', '--float', '--program', String(program), '--plugin', nativeModule, c.input, reference]);

                const format = wavFormat(downloaded);
                assert.deepEqual(format, { riff: 'RIFF', wave: 'WAVE', format: 3, channels: expectedChannels,
                                           rate: wavFormat(reference).rate, bits: 32 }, `${what}: the download's format`);
                const expected = readWav(reference), got = readWav(downloaded);
                assert.equal(got.rate, expected.rate);
                const r = compareBits(expected.channels, got.channels);
                assert.equal(r.lengthsDiffer, false, `${what}: ${got.channels[0].length} frames downloaded, `
                                                     + `${expected.channels[0].length} rendered by kestro-render`);
                assert.equal(r.beyond, 0, `${what}: ${r.beyond} samples differ with a value of 2^-124 or more, the first `
                                          + JSON.stringify(r.firstBeyond));
                rows.push(`${what}: ${r.samples} samples, ${r.differing === 0 ? 'identical'
                    : `${r.differing} differ, all under 2^-124 (largest ${r.largest.toExponential(3)})`}`);
                if (c.screenshot && program === c.programs[c.programs.length - 1]) {
                    const shot = join(process.env.KESTRO_WEB_SCRATCH, 'page-with-real-drums.png');
                    await page.screenshot({ path: shot, fullPage: true });
                    t.diagnostic(`screenshot of the page with a file loaded and rendered: ${shot}`);
                }
            }
        }
        noProblems(problems);
    } finally {
        await browser.close();
        server.close();
    }
    rows.forEach((row) => t.diagnostic(row));
    t.diagnostic(`${rows.length} downloads compared with kestro-render; differences allowed under ${FLUSH_BOUND.toExponential(3)}`);
});
