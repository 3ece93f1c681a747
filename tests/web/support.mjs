// What the browser build's tests share: WAV files in and out, the fixtures,
// running the plusfx command, and comparing two renders.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { makeSignal } from '../../hosts/web/page/signals.js';
import { readWavBytes, wavBytes } from '../../hosts/web/page/wav.js';

// A WAV file of 64-bit or 32-bit float, or 16-bit integer samples, from
// channels of equal length: the page's own writer.
export function writeWav(file, channels, rate, format = 'double') {
  fs.writeFileSync(file, new Uint8Array(wavBytes(channels, rate, format)));
}

// A WAV file's channels (Float64Array each) and rate, read as the page
// reads a file it is given.
export function readWav(file) {
  const b = fs.readFileSync(file);
  const wav = readWavBytes(b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength), Float64Array);
  if (!wav) throw new Error(`${file}: not a WAV file of integer or float samples`);
  return wav;
}

// The fixtures: mono with loud, subnormal and silent stretches; stereo with
// not-a-number and infinities; four channels at 44.1 kHz; and the page's
// demo signal (a chord, a sweep, noise bursts) for the longer renders.
export function makeFixtures(folder) {
  fs.mkdirSync(folder, { recursive: true });
  const mono = new Float64Array(24000);
  for (let i = 0; i < mono.length; ++i)
    mono[i] = i < 8000 ? 1.5 * Math.sin(i * 0.031) + 0.3 * Math.sin(i * 0.0007)
            : i < 16000 ? 1e-310 * ((i % 7) - 3)
            : i < 20000 ? 0 : 0.8 * Math.sin(i * 0.11);
  writeWav(path.join(folder, 'mono.wav'), [mono], 48000);
  const left = new Float64Array(24000), right = new Float64Array(24000);
  for (let i = 0; i < left.length; ++i) {
    left[i] = 0.7 * Math.sin(i * 0.05);
    if (i === 100 || i === 4000) left[i] = NaN;
    if (i === 5000) left[i] = Infinity;
    if (i === 6000) left[i] = -Infinity;
    right[i] = -left[i];
  }
  writeWav(path.join(folder, 'nonfinite.wav'), [left, right], 48000);
  const quad = [0, 1, 2, 3].map(c => Float64Array.from({ length: 24000 }, (_, i) => 0.5 * Math.sin(i * (0.01 + 0.007 * c))));
  writeWav(path.join(folder, 'quad.wav'), quad, 44100, 'float');
  writeWav(path.join(folder, 'music.wav'), makeSignal('demo', 48000, 2, 2), 48000, 'float');
  return ['mono.wav', 'nonfinite.wav', 'quad.wav', 'music.wav'].map(f => path.join(folder, f));
}

// The plusfx command on a file: its exit status and its console lines.
export function plusfxRender(plusfx, args) {
  const r = spawnSync(plusfx, ['render', ...args], { encoding: 'utf8' });
  if (r.error) throw r.error;
  return { status: r.status, lines: r.stderr.split('\n').filter(l => l.length > 0) };
}

// How two renders differ: the largest difference and the number of samples
// whose bits differ (not-a-number counts as equal to not-a-number).
export function difference(a, b) {
  if (a.length !== b.length) return { channels: `${a.length} against ${b.length} channels` };
  let largest = 0, differing = 0, first = -1;
  for (let c = 0; c < a.length; ++c) {
    if (a[c].length !== b[c].length) return { frames: `${a[c].length} against ${b[c].length} frames` };
    for (let i = 0; i < a[c].length; ++i) {
      const x = a[c][i], y = b[c][i];
      if (Object.is(x, y) || (Number.isNaN(x) && Number.isNaN(y))) continue;
      ++differing;
      if (first < 0) first = i;
      largest = Math.max(largest, Math.abs(x - y));
    }
  }
  return { largest, differing, first };
}
