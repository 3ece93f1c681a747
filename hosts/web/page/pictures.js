// The page's pictures of a class, measured by running it (the page's own
// instance of the module, on the main thread) with the settings the
// controls show, the same kinds as plusfx plot draws:
//   curve        static input level to output level (dB)
//   transfer     output against a static input from -1.25 to 1.25
//   harmonics    levels of harmonics 1 to 10 of a full-scale sine
//   spectrum     the spectrum of a sine through the class, and the input's
//   vectorscope  the stereo image of the input and of the output
// and drawn on a plain canvas.
import { performBlock } from './plusfx.js';

export const pictureNames = {
  curve: 'Curve: input level to output level',
  transfer: 'Transfer: output against input',
  harmonics: 'Harmonics of a full-scale sine',
  spectrum: 'Spectrum of a sine, in and out',
  vectorscope: 'Vectorscope: stereo image in and out',
};

// The picture each class starts with, as plusfx plot.
export const defaultPicture = {
  '+compand~': 'curve', '+polyshape~': 'transfer', '+decimate~': 'transfer',
  '+matrix~': 'vectorscope', '+tapewarp~': 'spectrum',
};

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

// As many copies of a channel as the class has signal inlets (at least `least`).
function spread(description, channel, least = 1) {
  return Array.from({ length: Math.max(description.signalInlets, least) }, () => channel);
}

const dB = v => 20 * Math.log10(Math.max(Math.abs(v), 1e-10));

function rms(x, from) {
  let s = 0;
  for (let i = from; i < x.length; ++i) s += x[i] * x[i];
  return Math.sqrt(s / (x.length - from));
}

// Magnitudes of the first n/2 bins of a Hann-windowed real signal, n a power of two.
function spectrum(x) {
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

const measures = {
  curve(plusfx, d, messages, rate) {
    const points = [];
    for (let level = -90; level <= 0; level += 3) {
      const n = Math.round(0.7 * rate), x = sine(rate, 1000, 10 ** (level / 20) * Math.SQRT2, n);
      const out = run(plusfx, d, messages, rate, spread(d, x));
      points.push([level, dB(rms(out[0], n - Math.round(0.1 * rate)))]);
    }
    return { axes: ['input level (dB RMS)', 'output level (dB RMS)'], range: [-90, 0, -90, 10], diagonal: true, lines: [{ points }] };
  },
  transfer(plusfx, d, messages, rate) {
    const levels = 400, hold = 512, x = new Float64Array(levels * hold);
    for (let k = 0; k < levels; ++k) x.fill(-1.25 + 2.5 * k / (levels - 1), k * hold, (k + 1) * hold);
    const out = run(plusfx, d, messages, rate, spread(d, x));
    const points = Array.from({ length: levels }, (_, k) => [x[k * hold], out[0][(k + 1) * hold - 1]]);
    return { axes: ['input', 'output'], range: [-1.25, 1.25, -1.25, 1.25], diagonal: true, lines: [{ points }] };
  },
  harmonics(plusfx, d, messages, rate) {
    const n = 8192, f0 = rate / 64, x = sine(rate, f0, 1, 2 * n);
    const out = run(plusfx, d, messages, rate, spread(d, x));
    const bins = spectrum(out[0].subarray(n));
    const bars = Array.from({ length: 10 }, (_, k) => [k + 1, Math.max(-120, dB(bins[(k + 1) * n / 64]))]);
    return { axes: ['harmonic', 'level (dB)'], range: [0.5, 10.5, -120, 0], bars };
  },
  spectrum(plusfx, d, messages, rate) {
    const n = 8192, skip = Math.round(1.5 * rate), x = sine(rate, 440, 0.5, skip + n);
    const out = run(plusfx, d, messages, rate, spread(d, x));
    const line = bins => bins.map((v, k) => [k * rate / n, Math.max(-140, dB(v))]).slice(1);
    return {
      axes: ['frequency (Hz)', 'level (dB)'], range: [20, rate / 2, -140, 0], logX: true,
      lines: [{ points: line(spectrum(x.subarray(skip))), faint: true, label: 'input' },
              { points: line(spectrum(out[0].subarray(skip))), label: 'output' }],
    };
  },
  vectorscope(plusfx, d, messages, rate) {
    const n = 4096, skip = Math.round(0.5 * rate);
    const left = sine(rate, 220, 0.6, skip + n), right = sine(rate, 220, 0.3, skip + n, Math.PI / 3);
    const out = run(plusfx, d, messages, rate, [left, right]);
    const image = (l, r) => Array.from({ length: n }, (_, i) => [l[skip + i], r[skip + i]]);
    return {
      axes: ['left', 'right'], range: [-1.5, 1.5, -1.5, 1.5], square: true,
      dots: [{ points: image(left, right), faint: true, label: 'input' }, { points: image(out[0], out[1]), label: 'output' }],
    };
  },
};

export function measure(plusfx, description, messages, rate, kind) {
  return measures[kind](plusfx, description, messages, rate);
}

// Round tick values across [a, b]: steps of 1, 2, 2.5 or 5 times a power of
// ten, about five of them.
function ticks(a, b) {
  const raw = (b - a) / 5, power = 10 ** Math.floor(Math.log10(raw));
  const step = [1, 2, 2.5, 5, 10].map(m => m * power).find(v => v >= raw);
  const out = [];
  for (let v = Math.ceil(a / step) * step; v <= b + step * 1e-9; v += step) out.push(+v.toFixed(6));
  return out;
}

// Draws a measured picture on the canvas, at its displayed size.
export function draw(canvas, picture) {
  const ratio = window.devicePixelRatio || 1, w = canvas.clientWidth, h = canvas.clientHeight;
  canvas.width = Math.round(w * ratio);
  canvas.height = Math.round(h * ratio);
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, w, h);
  const left = 58, bottom = 36, top = 10, right = 12, plotW = w - left - right, plotH = h - top - bottom;
  const [x0, x1, y0, y1] = picture.range;
  const log = v => Math.log10(Math.max(v, 1e-9));
  const px = v => left + (picture.logX ? (log(v) - log(x0)) / (log(x1) - log(x0)) : (v - x0) / (x1 - x0)) * plotW;
  const py = v => top + (1 - (Math.min(Math.max(v, y0), y1) - y0) / (y1 - y0)) * plotH;
  const style = getComputedStyle(canvas);
  const ink = style.color, accent = style.getPropertyValue('--accent').trim(), faint = style.getPropertyValue('--faint').trim();
  g.font = '11px sans-serif';
  g.strokeStyle = faint;
  g.lineWidth = 1;
  g.strokeRect(left, top, plotW, plotH);
  g.fillStyle = ink;
  g.textAlign = 'center';
  const xTicks = picture.logX ? [20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000].filter(v => v >= x0 && v <= x1)
                              : ticks(x0, x1);
  for (const v of xTicks) g.fillText(v >= 1000 && picture.logX ? `${v / 1000}k` : String(v), px(v), h - bottom + 14);
  g.fillText(picture.axes[0], left + plotW / 2, h - 6);
  g.textAlign = 'right';
  for (const v of ticks(y0, y1)) g.fillText(String(v), left - 5, py(v) + 4);
  g.save();
  g.translate(12, top + plotH / 2);
  g.rotate(-Math.PI / 2);
  g.textAlign = 'center';
  g.fillText(picture.axes[1], 0, 0);
  g.restore();

  g.save();
  g.beginPath();
  g.rect(left, top, plotW, plotH);
  g.clip();
  if (picture.diagonal) {  // where output equals input
    g.strokeStyle = faint;
    g.setLineDash([4, 4]);
    g.beginPath();
    g.moveTo(px(Math.max(x0, y0)), py(Math.max(x0, y0)));
    g.lineTo(px(Math.min(x1, y1)), py(Math.min(x1, y1)));
    g.stroke();
    g.setLineDash([]);
  }
  for (const line of picture.lines ?? []) {
    g.strokeStyle = line.faint ? faint : accent;
    g.lineWidth = line.faint ? 1 : 2;
    g.beginPath();
    line.points.forEach(([x, y], k) => (k ? g.lineTo(px(x), py(y)) : g.moveTo(px(x), py(y))));
    g.stroke();
  }
  for (const set of picture.dots ?? []) {
    g.fillStyle = set.faint ? faint : accent;
    for (const [x, y] of set.points) g.fillRect(px(x) - 1, py(y) - 1, 2, 2);
  }
  const barWidth = plotW / 14;
  for (const [x, y] of picture.bars ?? []) {
    g.fillStyle = accent;
    g.fillRect(px(x) - barWidth / 2, py(y), barWidth, py(y0) - py(y));
  }
  g.restore();
  g.textAlign = 'right';
  [...(picture.lines ?? []), ...(picture.dots ?? [])].filter(l => l.label).forEach((l, k) => {
    g.fillStyle = l.faint ? faint : accent;
    g.fillText(l.label, left + plotW - 6, top + 16 + 14 * k);
  });
}
