// What the web page shows of the plug-in is what the native CLAP module
// tells a host (kestro-clap-facts): the controls' names, ranges, defaults and
// value texts (at the default, the minimum and the maximum, reached from the
// keyboard), the bypass as the A/B switch, the four meters, and the six
// programs, each setting the values and texts the native module has after
// loading it. Units come from the page's own module (page-support.test.mjs
// checks them against the native LV2 bundle) and follow each text.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { CLAP_PARAM_IS_BYPASS, CLAP_PARAM_IS_READONLY } from '../../web/clap-host.mjs';
import { loadPageSupport } from '../../web/page-support.mjs';
import { chooseProgram, controls, launchBrowser, noProblems, openPage, pageFolder, startServer, whenReady } from './browser-support.mjs';
import { givenFile, run } from './node-support.mjs';

const withUnit = (text, unit) => (unit ? `${text} ${unit}` : text);

test('controls, A/B switch, meters and programs: the native module\'s names, ranges, texts and values', async (t) => {
    const native = JSON.parse(run(givenFile('KESTRO_CLAP_FACTS'), [givenFile('KESTRO_CLAP_MODULE')]));
    const units = (await loadPageSupport(new WebAssembly.Module(readFileSync(join(pageFolder(), 'page-support.wasm')))))
        .parameters.map((p) => p.unit);
    const textAt = (param, value) => param.texts.find(([v]) => v === value)[1];
    const knobs = native.params.filter((p) => (p.flags & (CLAP_PARAM_IS_READONLY | CLAP_PARAM_IS_BYPASS)) === 0);
    const bypass = native.params.find((p) => (p.flags & CLAP_PARAM_IS_BYPASS) !== 0);
    const meters = native.params.filter((p) => (p.flags & CLAP_PARAM_IS_READONLY) !== 0);
    assert.deepEqual([knobs.length, meters.length], [9, 4]);

    const server = await startServer();
    const browser = await launchBrowser();
    try {
        const { page, problems } = await openPage(browser, server);
        await whenReady(page);

        // the knobs as the page first shows them
        const shown = await controls(page);
        assert.deepEqual(Object.keys(shown).map(Number).sort((a, b) => a - b), knobs.map((p) => p.id));
        for (const p of knobs) {
            const c = shown[p.id];
            assert.deepEqual({ name: c.name, label: c.label, min: c.min, max: c.max, value: c.value, text: c.text },
                             { name: p.name, label: p.name, min: p.min, max: p.max, value: p.default,
                               text: withUnit(textAt(p, p.default), units[p.id]) }, `${p.module} as first shown`);
        }

        // each knob at its ends, from the keyboard: the module's texts there
        for (const p of knobs) {
            const dial = await page.$(`[data-param-id="${p.id}"] [role="slider"]`);
            for (const [key, value] of [['End', p.max], ['Home', p.min]]) {
                await dial.focus();
                await page.keyboard.press(key);
                await page.waitForFunction((id, text) => document.querySelector(`[data-param-id="${id}"] [role="slider"]`)
                    .getAttribute('aria-valuetext') === text, { timeout: 10000 }, p.id, withUnit(textAt(p, value), units[p.id]));
                assert.equal((await controls(page))[p.id].value, value, `${p.module} after ${key}`);
            }
        }

        // the bypass is the A/B switch; the meters carry the meters' names
        const button = await page.$eval('#bypass', (b) => ({ id: Number(b.dataset.paramId), label: b.getAttribute('aria-label'),
                                                              value: Number(b.dataset.value) }));
        assert.deepEqual(button, { id: bypass.id, label: `${bypass.name} (A/B)`, value: bypass.default });
        const shownMeters = await page.$$eval('[data-meter-id]', (list) => list.map((m) => ({
            id: Number(m.dataset.meterId), name: m.querySelector('.meter-label').textContent, value: Number(m.dataset.value) })));
        assert.deepEqual(shownMeters, meters.map((p) => ({ id: p.id, name: p.name, value: p.default })));

        // the programs: their names, and each one's values and texts
        const names = await page.$$eval('#program option', (options) => options.map((o) => o.textContent));
        assert.deepEqual(names, native.programTable.map((p) => p.name));
        // (from the last program down, so that every choice changes the list's value)
        for (let index = native.programs.length - 1; index >= 0; --index) {
            const program = native.programs[index];
            await chooseProgram(page, index);
            const now = await controls(page);
            for (const p of knobs) {
                assert.equal(now[p.id].value, program.values[p.id], `program ${index + 1}: ${p.module}`);
                assert.equal(now[p.id].text, withUnit(program.texts[p.id], units[p.id]), `program ${index + 1}: ${p.module}'s text`);
            }
            assert.equal(Number(await page.$eval('#bypass', (b) => b.dataset.value)), program.values[bypass.id]);
        }
        t.diagnostic(`${knobs.length} knobs (${knobs.map((p) => `${p.name} ${p.min}..${p.max}${units[p.id] ? ` ${units[p.id]}` : ''}`)
            .join(', ')}), the A/B switch (${bypass.name}), ${meters.length} meters and ${names.length} programs as the native module has them`);

        noProblems(problems);
    } finally {
        await browser.close();
        server.close();
    }
});
