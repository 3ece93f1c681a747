// The AudioWorklet processor "plusfx": one plusfx class on the audio thread.
// Load it with audioWorklet.addModule('processor.js') and make a node:
//
//   new AudioWorkletNode(context, 'plusfx', {
//     numberOfInputs: 1, numberOfOutputs: 1,
//     channelCount: 2, channelCountMode: 'explicit', channelInterpretation: 'discrete',
//     outputChannelCount: [2],
//     processorOptions: {
//       module,                 // a WebAssembly.Module of plusfx.wasm (or bytes)
//       className: '+compand~',
//       channels: 2,            // input channels: an instance per group of signal inlets
//       messages: [['ft1', 0.25]],  // sent after the chain is built
//       resetsAtDsp: true,      // the class's "resetsAtDsp" in classes.json
//     },
//   });
//
// The node's input channels go to the instances' signal inlets in groups
// (a mono class gets an instance per channel, +matrix~ one per pair), their
// outlets to the output channels in the same order. Messages travel through
// the port: {message: 'ft1', value: 0.25}, {message: 'clear'}. The processor
// answers with {console: [{error, text}]} for what the class posted (a
// refused value's sentence), {error: text} when it cannot run the class (it
// then outputs silence and keeps the audio thread running), and {ready} once
// it runs.
import { instantiate } from './plusfx.js';

// The longest render quantum prepared for: 128 frames today, longer where a
// context is made with a render size of its own.
const longestQuantum = 4096;

class PlusfxProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.instances = [];
    this.held = new Map();  // the last value of each message, sent again after a build
    this.port.onmessage = e => this.receive(e.data);
    try {
      this.start(options.processorOptions);
      this.port.postMessage({ ready: { instances: this.instances.length } });
    } catch (e) {
      this.fail(e);
    }
  }

  start(o) {
    const module = o.module instanceof WebAssembly.Module ? o.module : new WebAssembly.Module(o.module);
    this.plusfx = instantiate(module);
    this.resetsAtDsp = Boolean(o.resetsAtDsp);
    const first = this.plusfx.create(o.className);
    this.ins = first.signalInlets;
    this.outs = first.signalOutlets;
    const groups = Math.floor((o.channels ?? this.ins) / this.ins);
    if (groups < 1 || groups * this.ins !== (o.channels ?? this.ins))
      throw new Error(`${o.className} takes its input in groups of ${this.ins} channels, not ${o.channels}`);
    this.instances.push(first);
    for (let g = 1; g < groups; ++g) this.instances.push(this.plusfx.create(o.className));
    this.build();
    this.post((o.messages ?? []).flatMap(([name, value]) => this.send(name, value)));
  }

  // The 64-bit chain at the context's rate, then, for a class that returns
  // to its defaults at a build, the values it was sent before.
  build() {
    for (const x of this.instances)
      if (!x.dsp(sampleRate, longestQuantum))
        throw new Error(this.plusfx.takeConsole().map(l => l.text).join('; ') || 'the class installed no processing routine');
    if (this.resetsAtDsp)
      for (const [name, value] of this.held) for (const x of this.instances) x.message(name, value);
    this.plusfx.takeConsole();  // their sentences were posted when they were first sent
  }

  // A message to every instance; returns the console lines of the first (the
  // others say the same).
  send(name, value) {
    const [first, ...others] = this.instances;
    const known = first.message(name, value);
    const lines = this.plusfx.takeConsole();
    for (const x of others) x.message(name, value);
    this.plusfx.takeConsole();
    if (!known) throw new Error(`the class has no message "${name}" that takes ${value === undefined ? 'no number' : 'a number'}`);
    if (name === 'clear') {
      // "clear" may give up the host's rate: the chain is built again.
      this.held.clear();
      this.build();
    } else if (value !== undefined) {
      this.held.set(name, value);
    }
    return lines;
  }

  // A message from the page.
  receive(data) {
    if (!this.plusfx || this.dead) return;
    try {
      if (typeof data?.message !== 'string') throw new Error('a message for the processor is {message, value}');
      this.post(this.send(data.message, data.value === undefined ? undefined : Number(data.value)));
    } catch (e) {
      if (!this.dead) this.port.postMessage({ error: `${data?.message}: ${e.message}` });
    }
  }

  post(lines) {
    if (lines.length > 0) this.port.postMessage({ console: lines });
  }

  fail(e) {
    this.dead = true;
    this.port.postMessage({ error: `the processor stopped the class: ${e.message ?? e}` });
  }

  process(inputs, outputs) {
    const input = inputs[0], output = outputs[0];
    if (this.dead) {
      for (const channel of output) channel.fill(0);
      return true;
    }
    try {
      const n = Math.min(output[0]?.length ?? 128, longestQuantum);
      for (let g = 0; g < this.instances.length; ++g) {
        const x = this.instances[g];
        x.views();
        for (let k = 0; k < this.ins; ++k) {
          const from = input[g * this.ins + k], to = x.ins[k];
          if (from) for (let i = 0; i < n; ++i) to[i] = from[i];
          else to.fill(0, 0, n);
        }
        x.perform(n);
        for (let k = 0; k < this.outs; ++k) {
          const from = x.outs[k], to = output[g * this.outs + k];
          if (to) for (let i = 0; i < n; ++i) to[i] = from[i];
        }
      }
    } catch (e) {
      this.fail(e);
    }
    return true;
  }
}

registerProcessor('plusfx', PlusfxProcessor);
