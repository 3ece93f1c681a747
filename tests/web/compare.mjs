// The browser build against the stand-in host: every class renders the
// fixtures with its defaults and with timed messages (values refused,
// clamped and kept, numbers into inlets, "clear", a rebuild at another rate),
// once through the WebAssembly module and once through the plusfx command.
// The console lines must be the same; the samples the same bits, except for
// +tapewarp~, whose saturator calls atan per sample: emscripten's C library
// rounds it differently from the system's in the last place, so its renders
// may differ by at most `tapewarpTolerance`. Measured: 1.1e-16 (half a unit
// in the last place of a sample near 1) with the defaults, 5.8e-15 with 190 %
// feedback over two seconds, which carries the difference round the loop.
//
//   node compare.mjs PLUSFX WEBDIR SCRATCH
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { instantiate, performBlock } from '../../hosts/web/page/plusfx.js';
import { difference, makeFixtures, plusfxRender, readWav } from './support.mjs';

const [plusfx, webDir, scratch] = process.argv.slice(2);
const block = 128;
const tapewarpTolerance = 1e-12;

// Timed actions per class: [offset, words...], as plusfx render's --at takes them.
const settings = {
  '+compand~': [[0, 'ft1', 0.25], [0, 'ft2', -30], [0, 'attack', 0], [0, 'release', 20000],
                [3000, 'inlet', 2, -12], [6000, 'softKnee', 40], [9000, 'ft1', 50], [12000, 'rmsDetect', 1],
                [12000, 'inlet', 0, 3], [15000, 'clear'], [18000, 'rebuild', 96000], [18000, 'makeupGain', 6]],
  '+decimate~': [[0, 'ft2', 4], [0, 'ft3', 3], [3000, 'inlet', 1, 6.5], [6000, 'ft2', 40], [9000, 'ft3', -2],
                 [12000, 'clear'], [15000, 'rebuild', 22050], [18000, 'ft2', 0.5], [18000, 'inlet', 2, 5]],
  '+matrix~': [[0, 'ft2', 6], [0, 'ft3', -6], [3000, 'inlet', 1, 2], [6000, 'ft4', 1], [9000, 'ft2', 40],
               [12000, 'rebuild', 44100], [12000, 'inlet', 3, -3], [15000, 'ft3', -20], [18000, 'ft4', 7]],
  '+polyshape~': [[0, 'p2', -3], [0, 'p3', -12], [3000, 'inlet', 0, -6], [6000, 'p5', 0], [9000, 'p7', 100],
                  [12000, 'clear'], [15000, 'rebuild', 192000], [15000, 'p4', -1], [18000, 'p1', -200]],
  '+tapewarp~': [[0, 'time', 250], [0, 'feedback', 120], [0, 'pitchFactor', 19], [6000, 'octave', 1],
                 [9000, 'loopDepth', 40], [12000, 'pitchFactor', 99], [15000, 'clear'], [18000, 'rebuild', 44100],
                 [20000, 'time', -5], [21000, 'feedback', 190]],
};

function atArgument([offset, word, ...numbers]) {
  const action = word === 'rebuild' ? `rebuild rate=${numbers[0]}` : [word, ...numbers].join(' ');
  return ['--at', `${offset} ${action}`];
}

// One action on one instance, as the command delivers it.
function deliver(x, [, word, ...numbers]) {
  if (word === 'rebuild') return x.dsp(numbers[0], block);
  if (word === 'inlet') return x.number(numbers[0], numbers[1]);
  return x.message(word, numbers[0]);
}

// The file through one instance per channel group, vector by vector, the
// actions due before each vector delivered to every group in turn.
function renderWasm(plusfxModule, className, input, actions) {
  const groups = [];
  const probe = plusfxModule.create(className);
  const ins = probe.signalInlets, outs = probe.signalOutlets;
  probe.free();
  for (let g = 0; g < input.channels.length / ins; ++g) {
    const x = plusfxModule.create(className);
    x.dsp(input.rate, block);
    groups.push(x);
  }
  const frames = input.channels[0].length;
  const out = Array.from({ length: groups.length * outs }, () => new Float64Array(frames));
  let next = 0;
  for (let at = 0; at < frames; at += block) {
    for (; next < actions.length && actions[next][0] <= at; ++next)
      for (const x of groups) deliver(x, actions[next]);
    performBlock(groups, input.channels, out, at, Math.min(block, frames - at));
  }
  for (const x of groups) x.free();
  return out;
}

const fixtures = makeFixtures(path.join(scratch, 'fixtures'));
const classes = JSON.parse(fs.readFileSync(path.join(webDir, 'classes.json'), 'utf8'));

for (const file of ['plusfx.wasm', 'plusfx-simd.wasm']) {
  const module = new WebAssembly.Module(fs.readFileSync(path.join(webDir, file)));
  const plusfxModule = instantiate(module);

  describe(file, () => {
    test('registers every class of the build, with the inlets and outlets of its description', () => {
      assert.deepEqual(plusfxModule.classes, classes.map(c => c.name));
      for (const c of classes) {
        const x = plusfxModule.create(c.name);
        assert.deepEqual([x.signalInlets, x.signalOutlets, x.inlets], [c.signalInlets, c.signalOutlets, c.inlets.length]);
        x.free();
      }
    });

    for (const c of classes) {
      test(`${c.name}: the fixtures render as in the stand-in host`, () => {
        for (const input of fixtures) {
          const wav = readWav(input);
          if (wav.channels.length % c.signalInlets !== 0) continue;  // the command refuses it too
          for (const withSettings of [false, true]) {
            const actions = withSettings ? settings[c.name] : [];
            const what = `${path.basename(input)} ${withSettings ? 'with settings' : 'with defaults'}`;
            const output = path.join(scratch, `${c.name}-${path.basename(input, '.wav')}-${withSettings}.wav`);
            const args = ['-c', c.name, '-b', String(block), '-f', 'double', '-o', output, input,
                          ...actions.flatMap(atArgument)];
            const expected = plusfxRender(plusfx, args);
            assert.equal(expected.status, 0, `${what}: plusfx render failed: ${expected.lines.join('\n')}`);
            plusfxModule.takeConsole();
            const got = renderWasm(plusfxModule, c.name, wav, actions);
            assert.deepEqual(plusfxModule.takeConsole().map(l => l.text), expected.lines, `${what}: console lines`);
            const d = difference(got, readWav(output).channels);
            assert.equal(d.channels ?? d.frames, undefined, `${what}: ${d.channels ?? d.frames}`);
            if (c.name === '+tapewarp~')
              assert.ok(d.largest <= tapewarpTolerance, `${what}: differs by ${d.largest} (sample ${d.first})`);
            else
              assert.equal(d.differing, 0, `${what}: ${d.differing} samples differ, by up to ${d.largest}, from sample ${d.first}`);
          }
        }
      });
    }
  });
}
