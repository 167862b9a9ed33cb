// The web page plays through the plug-in in real time: 30 seconds of the
// demo loop, looping, in the AudioWorklet of headless Chromium (its audio
// goes to Chromium's fake output device). The worklet's own counters must
// show every block of those 30 seconds processed by the plug-in, none
// dropped (no exception, no processing error, no block without the file's
// samples). The timings are reported, not asserted: the processing time per
// block against the block's duration (the worklet has Date.now alone, whole
// milliseconds; their mean over many blocks estimates the time), and
// Chromium's own under-run count (AudioContext.playbackStats), which depend
// on what else this machine does meanwhile.
//
// The A/B switch takes effect while playing: with the output knob at its
// lowest, the plug-in's output meter stands far under its input meter; with
// the bypass on it meets it; off again, it falls back.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { chooseDemo, chooseProgram, launchBrowser, noProblems, openPage, sleep, startServer, whenReady } from './browser-support.mjs';

const PLAY_SECONDS = 30;

const realtime = (page) => page.$eval('#realtime', (e) => Object.fromEntries(
    Object.entries(e.dataset).map(([k, v]) => [k, v === '' ? null : Number.isNaN(Number(v)) ? v : Number(v)])));
// The meters' values by name, read at once (each is the largest value of the
// blocks played since the page's last poll of the worklet).
const meters = (page) => page.$$eval('[data-meter-id]', (list) => Object.fromEntries(
    list.map((m) => [m.querySelector('.meter-label').textContent, Number(m.dataset.value)])));

test(`${PLAY_SECONDS} s of the demo loop played in the AudioWorklet: every block processed, none dropped`, async (t) => {
    const server = await startServer();
    const browser = await launchBrowser();
    try {
        const { page, problems } = await openPage(browser, server);
        await whenReady(page);
        await chooseDemo(page);
        await chooseProgram(page, 1);
        assert.equal(await page.$eval('#loop', (c) => c.checked), true, 'looping is on');

        await page.click('#play');
        await page.waitForFunction((s) => Number(document.getElementById('realtime').dataset.playedSeconds) >= s,
                                   { timeout: (PLAY_SECONDS + 60) * 1000, polling: 250 }, PLAY_SECONDS);
        await page.click('#play');   // stop
        await page.waitForFunction(() => document.getElementById('app').dataset.playing === 'false');
        await sleep(200);            // the last poll's answer
        const r = await realtime(page);

        const ratio = r.meanProcessMs / r.blockMs;
        t.diagnostic(`${r.played} blocks of ${r.blockFrames} frames at ${r.sampleRate} Hz (${r.playedSeconds.toFixed(2)} s), `
                     + `${r.processed} processed by the plug-in, ${r.dropped} dropped`);
        t.diagnostic(`processing time per block: ${r.meanProcessMs.toFixed(4)} ms on average (Date.now, 1 ms steps), `
                     + `${(100 * ratio).toFixed(2)} % of the block's ${r.blockMs.toFixed(3)} ms; the longest block took `
                     + `${r.maxProcessMs} ms as that clock counts (block ${r.maxProcessBlock}), and ${r.overBudget} `
                     + `blocks took longer than a block lasts`);
        t.diagnostic(`Chromium's under-runs (playbackStats): ${r.underrunEvents ?? 'not reported'} `
                     + `(${r.underrunSeconds === null ? '-' : `${(r.underrunSeconds * 1000).toFixed(1)} ms`}); `
                     + `audio clock behind the wall clock by at most ${r.clockLagMsMax.toFixed(1)} ms; `
                     + `output latency ${r.outputLatencySeconds === null ? '-' : `${(r.outputLatencySeconds * 1000).toFixed(1)} ms`}`);

        const blocks = Math.ceil(PLAY_SECONDS * r.sampleRate / r.blockFrames);
        assert.equal(r.sampleRate, 48000);
        assert.equal(r.blockFrames, 128);
        assert.ok(r.played >= blocks, `${r.played} blocks played, ${blocks} in ${PLAY_SECONDS} s`);
        assert.equal(r.dropped, 0, `${r.dropped} blocks dropped: ${r.lastError}`);
        assert.equal(r.processed, r.played, 'a block played without the plug-in\'s output');
        assert.ok(!r.lastError, `the worklet's last error: ${r.lastError}`);
        assert.ok(r.playedSeconds >= PLAY_SECONDS, `${r.playedSeconds} s played`);


        // A/B while playing, with the output knob at -24 dB
        const output = await page.$('[data-param-id="8"] [role="slider"]');
        await output.focus();
        await page.keyboard.press('Home');
        await page.click('#play');
        await page.waitForFunction(() => document.getElementById('app').dataset.playing === 'true');
        // the loudest input and output the meters show over a second, once
        // the switch has had half a second to glide
        const levels = async () => {
            await sleep(500);
            const out = { input: -Infinity, output: -Infinity };
            for (let i = 0; i < 25; ++i) {
                const m = await meters(page);
                out.input = Math.max(out.input, m['Entrada pico']);
                out.output = Math.max(out.output, m['Salida pico']);
                await sleep(40);
            }
            return out;
        };
        const on = await levels();
        await page.keyboard.press('b');
        assert.equal(await page.$eval('#bypass', (b) => b.getAttribute('aria-pressed')), 'true');
        const bypassed = await levels();
        await page.click('#bypass');
        const again = await levels();
        await page.click('#play');
        t.diagnostic(`meters (input / output, dB): Kestro on ${on.input.toFixed(1)} / ${on.output.toFixed(1)}, `
                     + `bypassed ${bypassed.input.toFixed(1)} / ${bypassed.output.toFixed(1)}, `
                     + `on again ${again.input.toFixed(1)} / ${again.output.toFixed(1)}`);
        assert.ok(on.output < on.input - 12, 'the output knob at -24 dB left the output as loud as the input');
        assert.ok(Math.abs(bypassed.output - bypassed.input) < 0.5, 'bypassed, the output is not the input');
        assert.ok(again.output < again.input - 12, 'the bypass did not switch off');

        noProblems(problems);
    } finally {
        await browser.close();
        server.close();
    }
});
