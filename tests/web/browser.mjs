// The page in headless Chromium, driven as a user drives it: every class
// picked, its settings typed into its controls, a file given, rendered
// offline and downloaded; the download must match the plusfx command's
// render of the same file with the same messages (the same bits; +tapewarp~
// within one step of single precision, see compare.mjs). A refused, clamped
// or fractional value leaves every part of its control showing what the
// class keeps. What leaves for the speakers stays at or below full scale
// with the limiter on. Bad input (a file no browser decodes, a mono file
// into +matrix~, a ten-minute file, a control that holds no number) must
// give a message in the page and leave the renders after it right. No
// console error or unhandled rejection may occur. Screenshots per class, at
// a laptop's and a phone's size and in the dark theme, go to OUT.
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

// What the test gives each class's controls (by message: text typed into a
// box, or a named value picked), what the sent line then shows (the values
// the class keeps: a refused one is not among them), and the console
// sentences the class answers with. The command renders with the values as
// given, so a refused value must leave the class as the page's line says.
const settings = {
  '+compand~': { values: [['ft1', '0.25'], ['ft2', '-30'], ['attack', '0'], ['makeupGain', '6'], ['rmsDetect', 'RMS']],
                 sent: 'ft1 0.25, ft2 -30, makeupGain 6, rmsDetect 1',
                 says: ['attack value must be >= 1.0ms and <= 100.0ms.', 'RMS Level Detect Mode.'] },
  '+decimate~': { values: [['ft2', '5.5'], ['ft3', '3']], sent: 'ft2 5.5, ft3 3', says: [] },
  '+matrix~': { values: [['ft2', '6'], ['ft3', '-20'], ['ft4', 'M/S→L/R (mid/side to left/right)']], sent: 'ft2 6, ft4 1',
                says: ['value must be >= -12.0dB and <= 12.0dB.'] },
  '+polyshape~': { values: [['p2', '-3'], ['p3', '0'], ['p7', '-12']], sent: 'p2 -3, p3 0, p7 -12', says: [] },
  '+tapewarp~': { values: [['time', '120'], ['feedback', '150'], ['pitchFactor', '19 · Perfect fifth 3/2 · 702 cents'], ['octave', '-1']],
                  sent: 'time 120, feedback 150, pitchFactor 19, octave -1', says: [] },
};
// The message the command is given for a value: a named one by its number.
const named = { RMS: 1, 'M/S→L/R (mid/side to left/right)': 1, '19 · Perfect fifth 3/2 · 702 cents': 19 };
const sent = ([name, v]) => `${name} ${named[v] ?? Number(v)}`;

let browser, page, server;
const problems = [];  // console errors and unhandled rejections in the page

before(async () => {
  server = await serve(webDir);
  browser = await launchChromium();
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1366, height: 800 } });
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

// Types into a control's box, or picks a named value from its switch or menu.
async function type(message, value) {
  const control = page.locator(`.control[data-message="${message}"]`);
  if (await control.locator('select').count()) return control.locator('select').selectOption({ label: value });
  if (await control.locator('input[type=radio]').count()) return control.getByLabel(value, { exact: true }).check();
  const box = control.locator('input[type=text]');
  await box.fill(value);
  await box.press('Tab');
}

// What a control shows: its box, its slider's announced value, the sentence under it.
const showing = message => page.$eval(`.control[data-message="${message}"]`, c => ({
  box: c.querySelector('input[type=text]')?.value,
  slider: c.querySelector('input[type=range]')?.getAttribute('aria-valuetext'),
  says: c.querySelector('.says').textContent,
}));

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
      assert.equal(await page.textContent('#sent'), s.sent);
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
    assert.ok(lines.some(l => l.includes('"not a number" is not a number; +compand~ keeps 13/14')), lines.join(' | '));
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

  test('a refused, clamped or fractional value leaves box, slider, sent line and sentence showing what the class keeps', async () => {
    // [class, earlier values, message, value, box, slider's announcement, sent line, sentence under the box]
    const cases = [
      ['+compand~', [], 'attack', '0', '20', '20 ms', '(defaults)', 'attack value must be >= 1.0ms and <= 100.0ms. +compand~ keeps 20.'],
      ['+compand~', [], 'ft1', '50', '10', '10', 'ft1 10', 'ratio value must be >= 0.01 and <= 10.0 +compand~ keeps 10.'],
      ['+compand~', [['ft2', '-30']], 'ft2', '12', '-30', '-30 dB', 'ft2 -30', 'threshold value must be >= -96.0dB and <= 0.0dB. +compand~ keeps -30.'],
      ['+decimate~', [], 'ft3', '2.7', '2', '2', 'ft3 2', '+decimate~ takes 2.7 as 2.'],
      ['+matrix~', [['ft3', '3']], 'ft3', '13', '3', '3 dB', 'ft3 3', 'value must be >= -12.0dB and <= 12.0dB. +matrix~ keeps 3.'],
      ['+tapewarp~', [['time', '120']], 'time', '-5', '120', '120 ms', 'time 120', 'time value must be >= 1.0 ms and <= 5000.0 ms. +tapewarp~ keeps 120.'],
      ['+polyshape~', [], 'p2', '5', 'off', 'off', '(defaults)', 'value must be >= -60.0dB and <= 0.0dB. +polyshape~ keeps off.'],
    ];
    for (const [className, earlier, message, value, box, slider, line, says] of cases) {
      await pickClass(className);
      for (const [m, v] of earlier) await type(m, v);
      await type(message, value);
      assert.deepEqual(await showing(message), { box, slider, says }, `${className} ${message} ${value}`);
      assert.equal(await page.textContent('#sent'), line, `${className} ${message} ${value}`);
    }
  });

  test('controls carry the rows\' names: labels with units, named values, the ratio as N:1, a harmonic that can be off again', async () => {
    await pickClass('+tapewarp~');
    const intervals = await page.$$eval('.control[data-message=pitchFactor] option', o => o.map(x => x.textContent));
    assert.equal(intervals.length, 35);
    assert.equal(intervals[19], '19 · Perfect fifth 3/2 · 702 cents');
    await pickClass('+compand~');
    assert.equal(await page.textContent('.control[data-message=softKnee] > label'), 'Soft knee');
    assert.equal(await page.textContent('.control[data-message=makeupGain] > label'), 'Makeup gain (dB)');
    assert.equal(await page.textContent('.control[data-message=rmsDetect] > label'), 'Detector: Peak / RMS');
    await pickClass('+matrix~');
    assert.equal(await page.textContent('.control[data-message=ft4] > label'), 'Direction: L/R→M/S / M/S→L/R');
    await pickClass('+compand~');
    assert.equal((await showing('ft1')).box, '13/14');
    await type('ft1', '0.25');
    assert.equal(await page.textContent('.control[data-message=ft1] .extra'), '4:1 compression above the threshold');
    await type('ft1', '2');
    assert.match(await page.textContent('.control[data-message=ft1] .extra'), /^expansion below the threshold/);
    assert.equal(await page.textContent('#clear'), 'Reset');
    await pickClass('+polyshape~');
    assert.equal(await page.textContent('.control[data-message=p2] > label'), 'Harmonic 2 (T2) (dB)');
    await type('p2', '-3');
    await type('p3', '-6');
    assert.equal(await page.textContent('#sent'), 'p2 -3, p3 -6');
    await page.getByLabel('Harmonic 2 (T2) on').uncheck();
    assert.equal(await page.textContent('#sent'), 'p3 -6');
    assert.equal((await showing('p2')).box, 'off');
    await page.getByLabel('Harmonic 2 (T2) on').check();
    assert.equal(await page.textContent('#sent'), 'p2 -60, p3 -6');
  });

  test('live output stays at or below full scale with the limiter on, and the meter, clip light and limiter say so', async () => {
    await page.selectOption('#signal', 'demo');
    await pickClass('+compand~');
    assert.equal(await page.inputValue('#volume'), '-12');
    assert.equal(await page.isChecked('#limiter'), true);
    await type('makeupGain', '60');
    await page.click('#play');
    await page.waitForFunction(() => document.querySelector('#limiting').textContent.startsWith('limiter acting'));
    await page.waitForSelector('#clip[data-lit=yes]');
    // Forty looks at what leaves through the analyser tap, a frame apart.
    const peak = await page.evaluate(async () => {
      const data = new Float32Array(window.plusfxTap.fftSize);
      let peak = 0;
      for (let k = 0; k < 40; ++k) {
        await new Promise(r => requestAnimationFrame(r));
        window.plusfxTap.getFloatTimeDomainData(data);
        for (const v of data) peak = Math.max(peak, Math.abs(v));
      }
      return peak;
    });
    assert.ok(peak > 0.5 && peak <= 1, `the output's peak is ${peak}`);
    // The focus stays on the transport.
    assert.equal(await page.evaluate(() => document.activeElement.id), 'stop');
    // Bypassed, the input is heard; the limiter has nothing to do.
    await page.check('#bypass');
    await page.waitForFunction(() => document.querySelector('#limiting').textContent === '');
    await page.uncheck('#bypass');
    await page.click('#stop');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'play');
  });

  test('a render shows its peak, offers a preview, and its link goes stale at any change', async () => {
    await pickClass('+compand~');
    await type('makeupGain', '60');
    await giveFile(music);
    await page.$eval('#status', s => { s.dataset.state = ''; });
    await page.click('#render');
    await page.waitForSelector('#status[data-state=rendered]');
    const status = await page.textContent('#status');
    assert.match(status, /peak \+\d+\.\d dBFS: clipped on playback without a limiter/);
    assert.ok(Number(await page.$eval('#status', s => s.dataset.peak)) > 20, status);
    assert.equal(await page.isVisible('#preview'), true);
    assert.equal(await page.isVisible('#download'), true);
    await type('makeupGain', '0');
    assert.equal(await page.isVisible('#download'), false);
    assert.equal(await page.isVisible('#preview'), false);
  });

  test('a 16-bit 44.1 kHz file renders and downloads at 44.1 kHz as the command renders it, and a mono file goes into +matrix~ as both channels', async () => {
    const stereo441 = path.join(fixtures, 'stereo-44100.wav');
    writeWav(stereo441, [0, 1].map(c => Float64Array.from({ length: 44100 }, (_, i) => 0.4 * Math.sin(i * (0.03 + 0.01 * c)))), 44100, 'pcm16');
    await pickClass('+decimate~');
    await type('ft2', '6');
    await giveFile(stereo441);
    assert.equal(await page.isDisabled('#rate'), true);
    assert.equal(await page.isDisabled('#seconds'), true);
    const got = await renderAndDownload('decimate-44100.wav');
    assert.equal(readWav(got).rate, 44100);
    const expected = path.join(out, 'decimate-44100-expected.wav');
    assert.equal(plusfxRender(plusfx, ['-c', '+decimate~', '-b', '128', '-f', 'float', '-o', expected, stereo441, '-m', 'ft2 6']).status, 0);
    assertMatches('+decimate~', got, expected);

    const monoFloat = path.join(fixtures, 'mono-float.wav');
    writeWav(monoFloat, [Float64Array.from({ length: 24000 }, (_, i) => 0.5 * Math.sin(i * 0.02))], 48000, 'float');
    await pickClass('+matrix~');
    await giveFile(monoFloat);
    await page.check('#both');
    const both = readWav(await renderAndDownload('matrix-mono.wav'));
    assert.equal(both.channels.length, 2);
    assert.equal(both.rate, 48000);
    await page.uncheck('#both');
  });

  test('pictures: only the kinds that suit the class; the vectorscope is square and draws a circle as one', async () => {
    // Each kind of each class is measured and drawn, with its sentence for the text alternative.
    const kinds = {};
    for (const className of Object.keys(settings)) {
      await pickClass(className);
      kinds[className] = await page.$$eval('#picture option', o => o.map(x => x.value));
      for (const kind of kinds[className]) {
        await page.selectOption('#picture', kind);
        await page.waitForSelector(`#canvas[data-state=drawn][data-kind=${kind}], #canvas[data-state=failed]`);
        assert.equal(await page.getAttribute('#canvas', 'data-state'), 'drawn', `${className} ${kind}`);
        assert.match(await page.getAttribute('#canvas', 'aria-label'), new RegExp(`${className.replace(/[+~]/g, '\\$&')}`));
      }
    }
    assert.deepEqual(kinds, {
      '+compand~': ['curve', 'step', 'transfer', 'harmonics', 'spectrum', 'spectrogram'],
      '+decimate~': ['transfer', 'harmonics', 'spectrum', 'spectrogram'],
      '+matrix~': ['vectorscope', 'spectrum', 'spectrogram'],
      '+polyshape~': ['transfer', 'harmonics', 'spectrum', 'spectrogram'],
      '+tapewarp~': ['spectrogram', 'spectrum'],
    });
    await pickClass('+matrix~');
    await page.waitForSelector('#canvas[data-state=drawn][data-kind=vectorscope]');
    // The accent-coloured dots near the middle of the frame (the legend is at its edge).
    const box = await page.evaluate(() => {
      const canvas = document.querySelector('#canvas'), f = JSON.parse(canvas.dataset.frame), ratio = canvas.width / canvas.clientWidth;
      const image = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      const cx = f.left + f.width / 2, cy = f.top + f.height / 2, reach = 0.4 * f.width;
      const b = { left: Infinity, right: -Infinity, top: Infinity, bottom: -Infinity };
      for (let y = 0; y < canvas.height; ++y)
        for (let x = 0; x < canvas.width; ++x) {
          const at = 4 * (y * canvas.width + x), [r, g] = [image[at], image[at + 1]];
          if (r < g + 80 || Math.hypot(x / ratio - cx, y / ratio - cy) > reach) continue;
          b.left = Math.min(b.left, x); b.right = Math.max(b.right, x); b.top = Math.min(b.top, y); b.bottom = Math.max(b.bottom, y);
        }
      return { frame: f, width: (b.right - b.left) / ratio, height: (b.bottom - b.top) / ratio };
    });
    assert.equal(box.frame.width, box.frame.height);
    assert.ok(Math.abs(box.width - box.height) <= 2 && box.width > 0.4 * box.frame.width, JSON.stringify(box));
    assert.match(await page.getAttribute('#canvas', 'aria-label'), /^Vectorscope of \+matrix~: .*decoded from mid\/side/);
  });

  test('the accessibility tree names the picture, the status, the console and every control with its unit', async () => {
    await pickClass('+compand~');
    await page.waitForSelector('#canvas[data-state=drawn]');
    await page.getByRole('img', { name: /^Static curve of \+compand~/ }).waitFor();
    await page.getByRole('status', { name: 'Status' }).waitFor({ state: 'attached' });
    await page.getByRole('log', { name: 'Console' }).waitFor({ state: 'attached' });
    for (const [name, valuetext] of [['Threshold (dB)', '-40 dB'], ['Attack (ms)', '20 ms'], ['Release (ms)', '500 ms'],
                                     ['Makeup gain (dB)', '0 dB'], ['Soft knee', '0'], ['Ratio', '13/14']]) {
      const slider = page.getByRole('slider', { name, exact: true });
      assert.equal(await slider.getAttribute('aria-valuetext'), valuetext, name);
      assert.match(await page.getByRole('textbox', { name, exact: true }).getAttribute('aria-describedby'), /-note/);
    }
    // Every class's every slider and box by its label and unit, the slider announcing its unit.
    const classes = JSON.parse(fs.readFileSync(path.join(webDir, 'classes.json'), 'utf8'));
    for (const d of classes) {
      await pickClass(d.name);
      for (const m of d.messages.filter(x => x.low !== undefined && (x.named ?? []).length !== 2)) {
        const name = m.unit ? `${m.label} (${m.unit})` : m.label;
        if ((m.named ?? []).length > 2) {
          await page.getByRole('combobox', { name, exact: true }).waitFor();
          continue;
        }
        const slider = page.getByRole('slider', { name, exact: true });
        const said = await slider.getAttribute('aria-valuetext');
        assert.ok(m.unit ? said.endsWith(` ${m.unit}`) || said === 'off' : !said.includes(' '), `${d.name} ${name}: ${said}`);
        await page.getByRole('textbox', { name, exact: true }).waitFor();
      }
    }
    await pickClass('+compand~');
    await page.getByRole('radio', { name: 'RMS', exact: true }).waitFor();
    await page.getByRole('slider', { name: 'Volume' }).waitFor();
    await page.getByRole('meter', { name: 'Output peak' }).waitFor();
    // The picture's colours stand out from its background by at least 3:1, in both themes.
    for (const colorScheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme });
      const ratios = await page.evaluate(() => {
        const style = getComputedStyle(document.querySelector('#canvas'));
        const rgb = text => {
          const t = text.trim();
          if (t.startsWith('#')) return [1, 3, 5].map(k => parseInt(t.slice(k, k + 2), 16));
          return t.match(/\d+/g).slice(0, 3).map(Number);
        };
        const luminance = c => {
          const [r, g, b] = rgb(c).map(v => v / 255).map(v => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
          return 0.2126 * r + 0.7152 * g + 0.0722 * b;
        };
        const paper = luminance(style.backgroundColor);
        const ratio = c => { const l = luminance(c); return (Math.max(l, paper) + 0.05) / (Math.min(l, paper) + 0.05); };
        return Object.fromEntries(['--accent', '--second', '--faint'].map(v => [v, ratio(style.getPropertyValue(v))])
          .concat([['ink', ratio(style.color)]]));
      });
      for (const [name, ratio] of Object.entries(ratios)) assert.ok(ratio >= 3, `${colorScheme} ${name}: ${ratio.toFixed(2)}:1`);
    }
    await page.emulateMedia({ colorScheme: 'light' });
    // Every button and box is at least 24 pixels high.
    const small = await page.$$eval('button, select, input:not([type=file]), label.file', all =>
      all.filter(e => e.offsetParent && e.getBoundingClientRect().height < 24).map(e => e.id || e.outerHTML.slice(0, 60)));
    assert.deepEqual(small, []);
  });

  test('screenshots at a laptop\'s and a phone\'s size, and in the dark theme; on a phone the picture sits under the class', async () => {
    await page.reload();  // a page as a user opens it
    await page.waitForSelector('body[data-ready=yes]');
    await pickClass('+compand~');
    await type('ft1', '0.25');
    await type('ft2', '-30');
    await page.waitForSelector('#canvas[data-state=drawn]');
    await page.screenshot({ path: path.join(out, 'page-1366x800.png') });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.waitForFunction(() => document.querySelector('#canvas').dataset.state === 'drawn');
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 390, `the page is ${width} pixels wide`);
    const top = id => page.$eval(`#${id}`, e => e.getBoundingClientRect().top);
    // The effect, its picture, then the input and the controls.
    const order = [await top('class'), await top('canvas'), await top('signal'), await top('controls')];
    assert.deepEqual([...order].sort((a, b) => a - b), order);
    await page.evaluate(() => window.dispatchEvent(new Event('resize')));
    await page.screenshot({ path: path.join(out, 'page-390x844.png') });
    // Scrolled to the last control, the picture is still in view above it.
    await page.locator('#clear').scrollIntoViewIfNeeded();
    const canvasTop = await top('canvas'), clearTop = await top('clear');
    assert.ok(canvasTop >= 0 && canvasTop + 240 <= clearTop, `picture at ${canvasTop}, Reset at ${clearTop}`);
    await page.screenshot({ path: path.join(out, 'page-390x844-scrolled.png') });
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.setViewportSize({ width: 1366, height: 800 });
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.evaluate(() => window.dispatchEvent(new Event('resize')));
    await page.screenshot({ path: path.join(out, 'page-dark.png') });
    await page.emulateMedia({ colorScheme: 'light' });
  });

  test('no console error or unhandled rejection occurred', async () => {
    const unexpected = (await consoleLines()).filter(l => l.startsWith('Unexpected'));
    assert.deepEqual([...problems, ...unexpected], []);
    fs.writeFileSync(path.join(out, 'speed.txt'), speeds.join('\n') + '\n');
    console.log(`# offline render, 2 s of stereo at 48 kHz: ${speeds.join(', ')}`);
  });
});
