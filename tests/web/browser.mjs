// The page in headless Chromium, driven as a user drives it: every class
// picked, its settings typed into its controls, a file given, rendered
// offline and downloaded; the download must match the plusfx command's
// render of the same file with the same messages (the same bits; +tapewarp~
// within one step of single precision, see compare.mjs). Bad input (a file
// no browser decodes, a mono file into +matrix~, a ten-minute file, a control
// that holds no number) must give a message in the page and leave the
// renders after it right. No console error or unhandled rejection may occur.
// A screenshot per class, and one at a phone's width, go to OUT.
//
//   node browser.mjs PLUSFX WEBDIR OUT
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { difference, makeFixtures, plusfxRender, readWav, writeWav } from './support.mjs';
import { launchChromium, serve } from './browser_support.mjs';

const [plusfx, webDir, out] = process.argv.slice(2);
const fixtures = path.join(out, 'fixtures');
fs.mkdirSync(fixtures, { recursive: true });
const [mono, , , music] = makeFixtures(fixtures);

// What the test types into each class's controls (by message), and the
// console sentences the class answers with.
const settings = {
  '+compand~': { values: [['ft1', '0.25'], ['ft2', '-30'], ['attack', '0'], ['makeupGain', '6'], ['rmsDetect', true]],
                 says: ['attack value must be >= 1.0ms and <= 100.0ms.', 'RMS Level Detect Mode.'] },
  '+decimate~': { values: [['ft2', '5.5'], ['ft3', '3']], says: [] },
  '+matrix~': { values: [['ft2', '6'], ['ft3', '-20'], ['ft4', true]], says: ['value must be >= -12.0dB and <= 12.0dB.'] },
  '+polyshape~': { values: [['p2', '-3'], ['p3', '0'], ['p7', '-12']], says: [] },
  '+tapewarp~': { values: [['time', '120'], ['feedback', '150'], ['pitchFactor', '19'], ['octave', '-1']], says: [] },
};
const sent = ([name, v]) => `${name} ${v === true ? 1 : Number(v)}`;

let browser, page, server;
const problems = [];  // console errors and unhandled rejections in the page

before(async () => {
  server = await serve(webDir);
  browser = await launchChromium();
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1100, height: 900 } });
  page = await context.newPage();
  page.on('console', m => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  page.on('pageerror', e => problems.push(`page error: ${e.message}`));
  await page.goto(`${server.url}/index.html`);
  await page.waitForSelector('body[data-ready=yes]');
});

after(async () => {
  await browser?.close();
  server?.close();
});

const consoleLines = () => page.$$eval('#console li', items => items.map(i => i.textContent).reverse());

async function clearConsole() { await page.$eval('#console', c => c.replaceChildren()); }

async function pickClass(name) {
  await page.selectOption('#class', name);
  await clearConsole();
}

async function type(message, value) {
  const control = page.locator(`.control[data-message="${message}"]`);
  if (value === true) return control.locator('input[type=checkbox]').check();
  const box = control.locator('input[type=text]');
  await box.fill(value);
  await box.press('Tab');
}

async function giveFile(file) {
  await page.setInputFiles('#file', file);
  await page.waitForFunction(name => [...document.querySelectorAll('#console li')].some(l => l.textContent.includes(name)),
                             path.basename(file));
}

// Renders offline and downloads the result into OUT; its path.
async function renderAndDownload(name) {
  await page.$eval('#status', s => { s.dataset.state = ''; });
  await page.click('#render');
  await page.waitForSelector('#status[data-state=rendered], #status[data-state=failed]');
  assert.equal(await page.$eval('#status', s => s.dataset.state), 'rendered', (await consoleLines()).join('\n'));
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  const file = path.join(out, name);
  await download.saveAs(file);
  return file;
}

function assertMatches(className, got, expected) {
  const a = readWav(got).channels, b = readWav(expected).channels;
  const d = difference(a, b);
  assert.equal(d.channels ?? d.frames, undefined, `${className}: ${d.channels ?? d.frames}`);
  if (className !== '+tapewarp~') {
    assert.equal(d.differing, 0, `${className}: ${d.differing} samples differ, by up to ${d.largest}, from sample ${d.first}`);
    return;
  }
  // One step of single precision at the sample's size, at most.
  for (let c = 0; c < a.length; ++c)
    for (let i = 0; i < a[c].length; ++i)
      assert.ok(Math.abs(a[c][i] - b[c][i]) <= Math.max(1e-12, Math.abs(b[c][i]) * 2 ** -23),
                `${className}: sample ${i} of channel ${c}: ${a[c][i]} against ${b[c][i]}`);
}

const speeds = [];

describe('the page in Chromium', () => {
  for (const [className, s] of Object.entries(settings)) {
    test(`${className}: settings typed into the controls render a file as the stand-in host does`, async () => {
      await pickClass(className);
      for (const [message, value] of s.values) await type(message, value);
      assert.equal(await page.textContent('#sent'), s.values.map(sent).join(', '));
      await giveFile(music);
      const got = await renderAndDownload(`${className}.wav`);
      speeds.push(`${className} ${Number(await page.$eval('#status', e => e.dataset.speed)).toFixed(0)}x real time`);
      const expected = path.join(out, `${className}-expected.wav`);
      const ref = plusfxRender(plusfx, ['-c', className, '-b', '128', '-f', 'float', '-o', expected, music,
                                        ...s.values.flatMap(v => ['-m', sent(v)])]);
      assert.equal(ref.status, 0, ref.lines.join('\n'));
      assertMatches(className, got, expected);
      const lines = await consoleLines();
      for (const sentence of s.says) assert.ok(lines.includes(`${className}: ${sentence}`), `"${sentence}" in ${lines.join(' | ')}`);
      await page.screenshot({ path: path.join(out, `${className}.png`), fullPage: true });
    });
  }

  test('every class plays a test signal, and a value refused while it plays comes back as its sentence', async () => {
    const refused = {
      '+compand~': ['attack', '0', 'attack value must be >= 1.0ms and <= 100.0ms.'],
      '+decimate~': ['ft2', '40', 'value must be >= 1.0 and <= 32.0.'],
      '+matrix~': ['ft3', '13', 'value must be >= -12.0dB and <= 12.0dB.'],
      '+polyshape~': ['p1', '1', 'value must be >= -60.0dB and <= 0.0dB.'],
      '+tapewarp~': ['time', '-5', 'time value must be >= 1.0 ms and <= 5000.0 ms.'],
    };
    await page.selectOption('#signal', 'sine');
    for (const [className, [message, value, sentence]] of Object.entries(refused)) {
      await pickClass(className);
      await page.click('#play');
      await page.waitForFunction(() => document.querySelector('#status').textContent.startsWith('Playing'));
      await type(message, value);
      await page.waitForFunction(line => [...document.querySelectorAll('#console li')].some(l => l.textContent === line),
                                 `${className}: ${sentence}`);
      await page.click('#stop');
      assert.deepEqual((await consoleLines()).filter(l => /fail|stopped|could not/.test(l)), []);
    }
  });

  test('bad input gets a message in the page and the renders after it stay right', async () => {
    const undecodable = path.join(fixtures, 'not-audio.wav');
    fs.writeFileSync(undecodable, 'RIFF, but only in name: this is text.\n'.repeat(40));
    const long = path.join(fixtures, 'ten-minutes.wav');
    writeWav(long, [new Float64Array(8000 * 600).map((_, i) => 0.3 * Math.sin(i * 0.05))], 8000, 'pcm16');

    await pickClass('+polyshape~');
    await page.setInputFiles('#file', undecodable);
    await page.waitForFunction(() => document.querySelector('#console li.error')?.textContent.includes('could not be decoded'));

    await giveFile(long);
    assert.ok((await consoleLines()).some(l => l.includes('lasts 10:00; the page takes its first 5:00')));

    await pickClass('+matrix~');
    await giveFile(mono);
    await page.click('#render');
    const refused = (await consoleLines()).filter(l => l.includes('+matrix~ takes its input in groups of 2 channels'));
    assert.ok(refused.length >= 1, (await consoleLines()).join(' | '));

    await pickClass('+compand~');
    await type('ft1', 'not a number');
    await type('ft2', '');
    const lines = await consoleLines();
    assert.ok(lines.some(l => l.includes('"not a number" is not a number; +compand~ keeps 0.9285714285714286')), lines.join(' | '));
    assert.ok(lines.some(l => l.includes('"" is not a number; +compand~ keeps -40')), lines.join(' | '));
    assert.equal(await page.textContent('#sent'), '(defaults)');

    // The same page renders right after all of it.
    await type('ft1', '0.5');
    await giveFile(music);
    const got = await renderAndDownload('after-bad-input.wav');
    const expected = path.join(out, 'after-bad-input-expected.wav');
    assert.equal(plusfxRender(plusfx, ['-c', '+compand~', '-b', '128', '-f', 'float', '-o', expected, music, '-m', 'ft1 0.5']).status, 0);
    assertMatches('+compand~', got, expected);
  });

  test('the processor in a page of its own: messages in its options, a refused value, a class it lacks', async () => {
    const result = await page.evaluate(async () => {
      const rate = 48000, n = rate;
      const context = new OfflineAudioContext(1, n, rate);
      await context.audioWorklet.addModule('processor.js');
      const module = await WebAssembly.compileStreaming(fetch('plusfx.wasm'));
      const make = options => {
        const node = new AudioWorkletNode(context, 'plusfx', options), replies = [];
        const answered = new Promise(resolve => {
          node.port.onmessage = e => { replies.push(e.data); if (e.data.ready || e.data.error) resolve(); };
        });
        return { node, replies, answered };
      };
      const compand = make({ outputChannelCount: [1], processorOptions: {
        module, className: '+compand~', channels: 1, resetsAtDsp: true,
        messages: [['ft1', 0.25], ['ft2', NaN], ['attack', 5]] } });
      const missing = make({ processorOptions: { module, className: '+nothing~' } });
      const input = new Float32Array(n).map((_, i) => 0.5 * Math.sin(i * 0.05) * (i < n / 2 ? 1 : 0.1));
      const buffer = new AudioBuffer({ length: n, sampleRate: rate, numberOfChannels: 1 });
      buffer.copyToChannel(input, 0);
      const source = new AudioBufferSourceNode(context, { buffer });
      source.connect(compand.node).connect(context.destination);
      source.connect(missing.node).connect(context.destination);
      source.start(0);
      const [rendered] = await Promise.all([context.startRendering(), compand.answered, missing.answered]);
      return { compand: compand.replies, missing: missing.replies, input: Array.from(input),
               output: Array.from(rendered.getChannelData(0)) };
    });
    assert.deepEqual(result.compand, [{ console: [{ error: true, text: 'threshold value must be >= -96.0dB and <= 0.0dB.' }] },
                                      { ready: { instances: 1 } }]);
    assert.equal(result.missing.length, 1);
    assert.match(result.missing[0].error, /\+nothing~: no such class/);
    // The output is the compand's alone: the processor that could not start gives silence.
    const input = path.join(out, 'processor-input.wav'), expected = path.join(out, 'processor-expected.wav');
    const got = path.join(out, 'processor.wav');
    writeWav(input, [Float64Array.from(result.input)], 48000, 'float');
    writeWav(got, [Float64Array.from(result.output)], 48000, 'float');
    const ref = plusfxRender(plusfx, ['-c', '+compand~', '-b', '128', '-f', 'float', '-o', expected, input,
                                      '-m', 'ft1 0.25', '-m', 'attack 5']);
    assert.equal(ref.status, 0, ref.lines.join('\n'));
    assertMatches('+compand~', got, expected);
  });

  test('on a phone-sized window the controls and the picture fit its width', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    await pickClass('+compand~');
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 390, `the page is ${width} pixels wide`);
    await page.screenshot({ path: path.join(out, 'phone.png'), fullPage: true });
    await page.setViewportSize({ width: 1100, height: 900 });
  });

  test('no console error or unhandled rejection occurred', async () => {
    const unexpected = (await consoleLines()).filter(l => l.startsWith('Unexpected'));
    assert.deepEqual([...problems, ...unexpected], []);
    fs.writeFileSync(path.join(out, 'speed.txt'), speeds.join('\n') + '\n');
    console.log(`# offline render, 2 s of stereo at 48 kHz: ${speeds.join(', ')}`);
  });
});
