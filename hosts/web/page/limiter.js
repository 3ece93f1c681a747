// The AudioWorklet processor "plusfx-limiter": the last stage before the
// speakers. It measures the peak it is given and, while processorOptions or
// a {limit} message says so, holds every output sample at or below the
// ceiling: the gain falls at once to what the loudest channel of the sample
// allows (no sample passes above the ceiling) and recovers over the release.
// About ten times a second (counted in samples, not in time) it posts
// {peakIn, peakOut, reduction}: the largest magnitude it was given and gave
// out since the last post, and the deepest gain reduction in dB.
const ceiling = 0.98855;         // -0.1 dBFS
const releaseSeconds = 0.25;

class Limiter extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.limit = options.processorOptions?.limit ?? true;
    this.gain = 1;
    this.release = 1 - Math.exp(-1 / (releaseSeconds * sampleRate));
    this.every = Math.round(sampleRate / 10);
    this.counted = 0;
    this.peakIn = 0;
    this.peakOut = 0;
    this.lowest = 1;
    this.port.onmessage = e => { if (typeof e.data?.limit === 'boolean') this.limit = e.data.limit; };
  }

  process(inputs, outputs) {
    const input = inputs[0], output = outputs[0];
    const n = output[0]?.length ?? 128;
    for (let i = 0; i < n; ++i) {
      let loudest = 0;
      for (const channel of input) {
        // Not a number counts as the loudest of all: it leaves as silence.
        const v = Math.abs(channel[i]);
        if (!(v <= loudest)) loudest = v === v ? v : Infinity;
      }
      if (loudest > this.peakIn) this.peakIn = loudest;
      let g = 1;
      if (this.limit) {
        this.gain += (1 - this.gain) * this.release;
        if (loudest * this.gain > ceiling) this.gain = loudest === Infinity ? 0 : ceiling / loudest;
        g = this.gain;
        if (g < this.lowest) this.lowest = g;
      }
      for (let c = 0; c < output.length; ++c) {
        const v = input[c] ? input[c][i] * g : 0;
        const out = v === v ? v : 0;
        output[c][i] = out;
        const a = Math.abs(out);
        if (a > this.peakOut) this.peakOut = a;
      }
    }
    this.counted += n;
    if (this.counted >= this.every) {
      this.port.postMessage({ peakIn: this.peakIn, peakOut: this.peakOut, reduction: -20 * Math.log10(Math.max(this.lowest, 1e-6)) });
      this.counted = 0;
      this.peakIn = 0;
      this.peakOut = 0;
      this.lowest = 1;
    }
    return true;
  }
}

registerProcessor('plusfx-limiter', Limiter);
