// The page's test signals, as arrays of Float32Array channels at a rate.
// A class with two signal inlets gets two channels, the second a quarter
// period behind (sine and sweep) or its own noise, so that its stereo
// picture shows an image; the demo signal is stereo already.

export const signalNames = {
  sine: 'Sine 440 Hz',
  sweep: 'Sweep 20 Hz to 20 kHz',
  noise: 'White noise',
  impulse: 'Impulses, two a second',
  demo: 'Demo: chord, sweep and noise bursts',
};

// A small generator of uniform noise in [-1, 1), seeded per channel.
function noiseSource(seed) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 2 ** 31 - 1;
  };
}

export function makeSignal(kind, rate, seconds, channels) {
  const n = Math.round(rate * seconds);
  if (kind === 'demo') return demo(rate, n);
  const out = [];
  for (let c = 0; c < channels; ++c) {
    const x = new Float32Array(n), phase = c * Math.PI / 2, noise = noiseSource(12345 + c);
    const f0 = 20, f1 = Math.min(20000, 0.45 * rate), k = Math.log(f1 / f0) / seconds;
    for (let i = 0; i < n; ++i) {
      const t = i / rate;
      if (kind === 'sine') x[i] = 0.5 * Math.sin(2 * Math.PI * 440 * t + phase);
      else if (kind === 'sweep') x[i] = 0.5 * Math.sin(2 * Math.PI * f0 * (Math.exp(k * t) - 1) / k + phase);
      else if (kind === 'noise') x[i] = 0.25 * noise();
      else if (kind === 'impulse') x[i] = i % Math.round(rate / 2) === 0 ? 0.9 : 0;
    }
    out.push(x);
  }
  return out;
}

// The plusfx command's default signal: an A minor chord, a rising sweep that
// pans from left to right, and a noise burst every half second, alternating
// between the channels.
function demo(rate, n) {
  const l = new Float32Array(n), r = new Float32Array(n);
  const seconds = n / rate, f0 = 60, f1 = Math.min(12000, 0.45 * rate), k = Math.log(f1 / f0) / seconds;
  const noise = noiseSource(99);
  for (let i = 0; i < n; ++i) {
    const t = i / rate;
    let chordL = 0, chordR = 0;
    for (const f of [220, 261.6255653005986, 329.6275569128699]) {
      chordL += 0.12 * Math.sin(2 * Math.PI * f * t);
      chordR += 0.12 * Math.sin(2 * Math.PI * f * 1.002 * t + 0.3);
    }
    const sweep = 0.15 * Math.sin(2 * Math.PI * f0 * (Math.exp(k * t) - 1) / k);
    const burst = Math.floor(t / 0.5), hit = 0.3 * noise() * Math.exp(-(t - 0.5 * burst) / 0.03);
    l[i] = chordL + sweep * (1 - t / seconds) + (burst % 2 === 0 ? hit : 0);
    r[i] = chordR + sweep * (t / seconds) + (burst % 2 === 1 ? hit : 0);
  }
  return [l, r];
}
