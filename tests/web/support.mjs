// What the browser build's tests share: WAV files in and out, the fixtures,
// running the plusfx command, and comparing two renders.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { makeSignal } from '../../hosts/web/page/signals.js';
import { wavBytes } from '../../hosts/web/page/wav.js';

// A WAV file of 64-bit or 32-bit float, or 16-bit integer samples, from
// channels of equal length: the page's own writer.
export function writeWav(file, channels, rate, format = 'double') {
  fs.writeFileSync(file, new Uint8Array(wavBytes(channels, rate, format)));
}

// A WAV file's channels (Float64Array each) and rate: float of 32 or 64
// bits, or 16-bit integers, with any chunks between.
export function readWav(file) {
  const b = fs.readFileSync(file);
  if (b.toString('latin1', 0, 4) !== 'RIFF' || b.toString('latin1', 8, 12) !== 'WAVE')
    throw new Error(`${file}: not a WAV file`);
  let at = 12, fmt = null;
  while (at + 8 <= b.length) {
    const id = b.toString('latin1', at, at + 4), size = b.readUInt32LE(at + 4);
    if (id === 'fmt ') {
      let code = b.readUInt16LE(at + 8);
      if (code === 0xfffe) code = b.readUInt16LE(at + 8 + 24);  // the extensible form's subformat
      fmt = { code, channels: b.readUInt16LE(at + 10), rate: b.readUInt32LE(at + 12), bits: b.readUInt16LE(at + 22) };
    } else if (id === 'data') {
      if (!fmt) throw new Error(`${file}: data before its format`);
      const bytesPer = fmt.bits / 8, frames = Math.floor(size / (bytesPer * fmt.channels));
      const channels = Array.from({ length: fmt.channels }, () => new Float64Array(frames));
      for (let i = 0, p = at + 8; i < frames; ++i)
        for (let c = 0; c < fmt.channels; ++c, p += bytesPer)
          channels[c][i] = fmt.code === 3 ? (fmt.bits === 64 ? b.readDoubleLE(p) : b.readFloatLE(p))
                                          : b.readInt16LE(p) / 32768;
      return { channels, rate: fmt.rate };
    }
    at += 8 + size + (size & 1);
  }
  throw new Error(`${file}: no data chunk`);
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
