// The way to the speakers, for live playing and for a render's preview:
// the master volume (from -12 dB, as the help patches' live.gain~), the
// limiter (limiter.js, on unless switched off), and an analyser tap of what
// leaves. The limiter's figures drive the peak meter, the clip light and the
// note that says when it acts.
export const startVolume = -12;  // dB

export const settings = { volume: startVolume, limit: true };
const chains = new Set();

// Builds the chain in a context: {input, analyser}. `levels` gets the
// limiter's {peakIn, peakOut, reduction} about ten times a second.
export async function outputChain(context, levels) {
  await context.audioWorklet.addModule('limiter.js');
  const volume = new GainNode(context, { gain: 10 ** (settings.volume / 20) });
  const limiter = new AudioWorkletNode(context, 'plusfx-limiter', { processorOptions: { limit: settings.limit } });
  const analyser = new AnalyserNode(context, { fftSize: 2048 });
  volume.connect(limiter).connect(analyser).connect(context.destination);
  limiter.port.onmessage = e => levels(e.data);
  const chain = { context, input: volume, analyser, volume, limiter };
  chains.add(chain);
  context.addEventListener?.('statechange', () => { if (context.state === 'closed') chains.delete(chain); });
  return chain;
}

export function setVolume(dB) {
  settings.volume = dB;
  for (const c of chains) c.volume.gain.setTargetAtTime(10 ** (dB / 20), c.context.currentTime, 0.01);
}

export function setLimit(on) {
  settings.limit = on;
  for (const c of chains) c.limiter.port.postMessage({ limit: on });
}
