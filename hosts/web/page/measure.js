// The page's pictures of a class, measured by running it (an instance of the
// module of its own, in the page's Worker) with the values the controls hold,
// the kinds plusfx plot draws (classes.json lists those that suit each
// class):
//   curve        output level against a steady square wave's level (dBFS),
//                both detectors, threshold and knee marked
//   step         the gain over time for a level step up and back down,
//                attack and release marked
//   transfer     output against a static input from -1.25 to 1.25
//   harmonics    levels of harmonics 1 to 10 of a full-scale sine
//   spectrum     the spectrum of a sine through the class, and the input's
//   spectrogram  time against frequency of the output for a rising sweep
//   vectorscope  the stereo image of a circling input and of the output,
//                +matrix~'s mid/side decoded back to left and right
// Each picture comes with a sentence that says what it shows, for the
// canvas's text alternative. Nothing here uses the DOM.
import { performBlock } from './plusfx.js';

const block = 512;

// Runs the class over input channels (one instance per group of signal
// inlets, as the processor does) with the messages sent after the build.
export function run(plusfx, description, messages, rate, input) {
  const ins = description.signalInlets, outs = description.signalOutlets;
  const groups = [];
  try {
    for (let g = 0; g < input.length / ins; ++g) {
      const x = plusfx.create(description.name);
      groups.push(x);
      x.dsp(rate, block);
      for (const [name, value] of messages) x.message(name, value);
    }
    plusfx.takeConsole();
    const n = input[0].length, out = Array.from({ length: groups.length * outs }, () => new Float64Array(n));
    for (let at = 0; at < n; at += block) performBlock(groups, input, out, at, Math.min(block, n - at));
    return out;
  } finally {
    for (const x of groups) x.free();
  }
}

// The value a parameter holds: the last one sent, else its initial value.
function held(d, messages, name) {
  const sent = messages.filter(([n]) => n === name).at(-1);
  return sent ? sent[1] : d.messages.find(m => m.name === name)?.initial;
}

// As many copies of a channel as the class has signal inlets (at least `least`).
function spread(description, channel, least = 1) {
  return Array.from({ length: Math.max(description.signalInlets, least) }, () => channel);
}

const dB = v => 20 * Math.log10(Math.max(Math.abs(v), 1e-10));
const round1 = v => Math.round(v * 10) / 10;

function rms(x, from, to = x.length) {
  let s = 0;
  for (let i = from; i < to; ++i) s += x[i] * x[i];
  return Math.sqrt(s / (to - from));
}

// Magnitudes of the first n/2 bins of a Hann-windowed real signal, n a power of two.
export function spectrum(x) {
  const n = x.length, re = new Float64Array(n), im = new Float64Array(n);
  for (let i = 0; i < n; ++i) re[i] = x[i] * (0.5 - 0.5 * Math.cos(2 * Math.PI * i / n));
  for (let i = 1, j = 0; i < n; ++i) {  // bit-reversed order
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) { [re[i], re[j]] = [re[j], re[i]]; [im[i], im[j]] = [im[j], im[i]]; }
  }
  for (let size = 2; size <= n; size <<= 1) {
    const step = -2 * Math.PI / size;
    for (let start = 0; start < n; start += size)
      for (let k = 0; k < size / 2; ++k) {
        const c = Math.cos(step * k), s = Math.sin(step * k), a = start + k, b = a + size / 2;
        const tr = re[b] * c - im[b] * s, ti = re[b] * s + im[b] * c;
        re[b] = re[a] - tr; im[b] = im[a] - ti; re[a] += tr; im[a] += ti;
      }
  }
  return Array.from({ length: n / 2 }, (_, k) => 2 * Math.hypot(re[k], im[k]) / (n / 2));
}

function sine(rate, frequency, amplitude, n, phase = 0) {
  return Float64Array.from({ length: n }, (_, i) => amplitude * Math.sin(2 * Math.PI * frequency * i / rate + phase));
}

// A square wave of the given peak, whose RMS is the same: both detectors see
// the level on the axis.
function square(rate, frequency, amplitude, n) {
  const half = Math.max(1, Math.round(rate / (2 * frequency)));
  return Float64Array.from({ length: n }, (_, i) => (Math.floor(i / half) % 2 === 0 ? amplitude : -amplitude));
}

const measures = {
  curve(plusfx, d, messages, rate) {
    const settle = Math.round(0.6 * rate), span = Math.round(0.1 * rate);
    const lines = [{ points: [], label: 'peak detector' }, { points: [], label: 'RMS detector', dashed: true }];
    for (let level = -90; level <= 0; level += 2) {
      const x = square(rate, 1000, 10 ** (level / 20), settle + span);
      for (const mode of [0, 1]) {
        const out = run(plusfx, d, [['rmsDetect', mode], ...messages], rate, spread(d, x));
        lines[mode].points.push([level, dB(rms(out[0], settle))]);
      }
    }
    const threshold = held(d, messages, 'ft2'), knee = held(d, messages, 'softKnee');
    const marks = [{ x: threshold, label: `threshold ${threshold} dB` }];
    if (knee > 0) marks.push({ x: threshold - 6 * knee, label: 'knee' }, { x: threshold + 6 * knee, label: 'knee' });
    const top = Math.max(0, ...lines.flatMap(l => l.points.map(p => p[1])).filter(Number.isFinite));
    const at0 = lines[0].points.at(-1)[1];
    return {
      axes: ['input level (dBFS)', 'output level (dBFS)'], range: [-90, 0, -90, Math.ceil((top + 1) / 10) * 10],
      diagonal: true, lines, marks,
      summary: `Static curve of ${d.name}: a full-scale square wave comes out at ${round1(at0)} dBFS; ` +
               `threshold ${threshold} dB${knee > 0 ? `, knee ${knee}` : ''}.`,
    };
  },
  step(plusfx, d, messages, rate) {
    const threshold = held(d, messages, 'ft2'), attack = held(d, messages, 'attack'), release = held(d, messages, 'release');
    const low = Math.max(-90, threshold - 20), up = 0.2, down = up + Math.max(0.3, 8 * attack / 1000);
    const end = down + Math.max(0.8, 2.5 * release / 1000), n = Math.round(end * rate);
    const from = Math.round(up * rate), to = Math.round(down * rate);
    const x = square(rate, 1000, 1, n).map((v, i) => v * 10 ** ((i >= from && i < to ? 0 : low) / 20));
    const out = run(plusfx, d, messages, rate, spread(d, x));
    const stride = Math.max(1, Math.floor(n / 1500)), points = [];
    for (let i = 0; i < n; i += stride) points.push([1000 * i / rate, dB(out[0][i] / x[i])]);
    const ys = points.map(p => p[1]).filter(Number.isFinite);
    return {
      axes: ['time (ms)', 'gain (dB)'], range: [0, 1000 * end, Math.floor((Math.min(0, ...ys) - 2) / 2) * 2, Math.ceil((Math.max(0, ...ys) + 2) / 2) * 2],
      lines: [{ points, label: 'gain' }],
      marks: [{ x: 1000 * up, label: 'step up' }, { x: 1000 * up + attack, label: `attack ${attack} ms` },
              { x: 1000 * down, label: 'step down' }, { x: 1000 * down + release, label: `release ${release} ms` }],
      summary: `Step response of ${d.name}: the gain while a square wave steps from ${low} to 0 dBFS and back; ` +
               `attack ${attack} ms, release ${release} ms.`,
    };
  },
  transfer(plusfx, d, messages, rate) {
    const levels = 400, hold = 512, x = new Float64Array(levels * hold);
    for (let k = 0; k < levels; ++k) x.fill(-1.25 + 2.5 * k / (levels - 1), k * hold, (k + 1) * hold);
    const out = run(plusfx, d, messages, rate, spread(d, x));
    const points = Array.from({ length: levels }, (_, k) => [x[k * hold], out[0][(k + 1) * hold - 1]]);
    const atOne = points.reduce((a, p) => (Math.abs(p[0] - 1) < Math.abs(a[0] - 1) ? p : a));
    return { axes: ['input', 'output'], range: [-1.25, 1.25, -1.25, 1.25], diagonal: true, lines: [{ points }],
             summary: `Transfer of ${d.name}: an input held at 1 gives ${atOne[1].toFixed(3)}.` };
  },
  harmonics(plusfx, d, messages, rate) {
    const n = 8192, f0 = rate / 64, x = sine(rate, f0, 1, 2 * n);
    const out = run(plusfx, d, messages, rate, spread(d, x));
    const bins = spectrum(out[0].subarray(n));
    const bars = Array.from({ length: 10 }, (_, k) => [k + 1, Math.max(-120, dB(bins[(k + 1) * n / 64]))]);
    return { axes: ['harmonic', 'level (dBFS)'], range: [0.5, 10.5, -120, 0], bars,
             summary: `Harmonics of a full-scale sine through ${d.name}: ` +
                      bars.filter(b => b[1] > -100).map(([k, v]) => `H${k} ${round1(v)} dBFS`).join(', ') + '.' };
  },
  spectrum(plusfx, d, messages, rate) {
    const n = 8192, skip = Math.round(1.5 * rate), x = sine(rate, 440, 0.5, skip + n);
    const out = run(plusfx, d, messages, rate, spread(d, x));
    const line = bins => bins.map((v, k) => [k * rate / n, Math.max(-140, dB(v))]).slice(1);
    const outBins = spectrum(out[0].subarray(skip));
    return {
      axes: ['frequency (Hz)', 'level (dBFS)'], range: [20, rate / 2, -140, 0], logX: true,
      lines: [{ points: line(spectrum(x.subarray(skip))), faint: true, label: 'input' },
              { points: line(outBins), label: 'output' }],
      summary: `Spectrum of a 440 Hz sine at -6 dBFS through ${d.name}: the output's level at 440 Hz is ` +
               `${round1(dB(outBins[Math.round(440 * n / rate)]))} dBFS.`,
    };
  },
  spectrogram(plusfx, d, messages, rate) {
    const seconds = 2, tail = 1, n = Math.round((seconds + tail) * rate), f0 = 60, f1 = Math.min(12000, 0.45 * rate);
    const k = Math.log(f1 / f0) / seconds, x = new Float64Array(n);
    for (let i = 0; i < seconds * rate; ++i) x[i] = 0.5 * Math.sin(2 * Math.PI * f0 * (Math.exp(k * i / rate) - 1) / k);
    const out = run(plusfx, d, messages, rate, spread(d, x));
    const size = 2048, hop = Math.round(n / 200), rows = 120, lo = 40, hi = rate / 2;
    const columns = [];
    for (let at = 0; at + size <= n; at += hop) {
      const bins = spectrum(out[0].subarray(at, at + size));
      columns.push(Float32Array.from({ length: rows }, (_, j) => {
        const f = lo * (hi / lo) ** ((j + 0.5) / rows);
        return Math.max(-100, dB(bins[Math.min(bins.length - 1, Math.round(f * size / rate))]));
      }));
    }
    return {
      axes: ['time (s)', 'frequency (Hz)'], range: [0, n / rate, lo, hi], logY: true,
      image: { columns, low: -100, high: 0 },
      summary: `Spectrogram of ${d.name}'s output for a sine sweep from ${f0} Hz to ${f1} Hz over ${seconds} s ` +
               'and a second of silence: echoes show as lines beside the sweep.',
    };
  },
  vectorscope(plusfx, d, messages, rate) {
    const n = 4096, skip = Math.round(0.5 * rate);
    const left = sine(rate, 220, 0.5, skip + n), right = sine(rate, 220, 0.5, skip + n, Math.PI / 2);
    let out = run(plusfx, d, messages, rate, [left, right]);
    // Mid and side are decoded back to the left and right they stand for.
    const decoded = d.name === '+matrix~' && held(d, messages, 'ft4') === 0;
    if (decoded) out = run(plusfx, d, [['ft4', 1]], rate, out);
    const image = (l, r) => Array.from({ length: n }, (_, i) => [(r[skip + i] - l[skip + i]) / Math.SQRT2, (l[skip + i] + r[skip + i]) / Math.SQRT2]);
    const points = image(out[0], out[1]);
    const beyond = points.filter(([x, y]) => Math.abs(x) > 1 || Math.abs(y) > 1).length;
    const reach = Math.max(...points.map(([x, y]) => Math.hypot(x, y)));
    return {
      axes: ['side (R-L)/√2', 'mid (L+R)/√2'], range: [-1, 1, -1, 1], square: true,
      dots: [{ points: image(left, right), faint: true, label: 'input' },
             { points, label: decoded ? 'output, decoded to L and R' : 'output' }],
      notes: beyond ? [`${beyond} of ${n} points beyond full scale, not drawn`] : [],
      summary: `Vectorscope of ${d.name}: a circling stereo input of radius 0.5 comes out reaching ${reach.toFixed(2)}` +
               `${decoded ? ', decoded from mid/side to left and right' : ''}${beyond ? `; ${beyond} points beyond full scale` : ''}.`,
    };
  },
};

export function measure(plusfx, description, messages, rate, kind) {
  return measures[kind](plusfx, description, messages, rate);
}
