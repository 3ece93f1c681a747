// The plusfx classes as a WebAssembly module: loads plusfx.wasm (or its SIMD
// build) and wraps the plain C functions it exports. The same file serves the
// page, the AudioWorklet processor and Node, so it uses nothing that only one
// of them has (no fetch, TextEncoder or DOM): whoever loads it hands over the
// module's bytes or a compiled WebAssembly.Module.
//
//   const plusfx = instantiate(await WebAssembly.compile(bytes));
//   const x = plusfx.create('+compand~');
//   x.dsp(48000, 128); x.message('ft1', 0.25);
//   x.input(0).set(samples); x.perform(128); x.output(0);  // doubles
//   plusfx.takeConsole();  // [{error, text}], what the classes posted

const textLength = 256;

// Whether this engine runs WebAssembly's 128-bit SIMD: a module of one
// function that returns a v128 validates only then.
export function simdSupported() {
  return WebAssembly.validate(new Uint8Array([
    0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0,
    10, 8, 1, 6, 0, 65, 0, 253, 15, 11]));
}

// The module's file for this engine: the SIMD build where it runs.
export function moduleFile() {
  return simdSupported() ? 'plusfx-simd.wasm' : 'plusfx.wasm';
}

// A running module: its classes, their instances and its console.
export function instantiate(module) {
  const imports = {
    env: { emscripten_notify_memory_growth() {} },
    wasi_snapshot_preview1: {
      proc_exit(code) { throw new Error(`the plusfx module stopped (exit ${code})`); },
    },
  };
  const c = new WebAssembly.Instance(module, imports).exports;
  c._initialize();
  c.plusfx_start();
  return new Plusfx(c);
}

// Frames at..at+n of the input channels through instances of one class, one
// per group of its signal inlets, into the same frames of the output
// channels (as many groups of its signal outlets).
export function performBlock(instances, input, output, at, n) {
  for (let g = 0; g < instances.length; ++g) {
    const x = instances[g], ins = x.signalInlets, outs = x.signalOutlets;
    x.views();
    for (let k = 0; k < ins; ++k) x.ins[k].set(input[g * ins + k].subarray(at, at + n));
    x.perform(n);
    for (let k = 0; k < outs; ++k) output[g * outs + k].set(x.outs[k].subarray(0, n), at);
  }
}

class Plusfx {
  constructor(c) {
    this.c = c;
    this.classes = [];
    for (let k = 0; c.plusfx_class_name(k); ++k) this.classes.push(this.readText(c.plusfx_text()));
  }

  bytes() { return new Uint8Array(this.c.memory.buffer); }

  // ASCII text at a pointer, up to its closing zero.
  readText(pointer) {
    const b = this.bytes();
    let s = '';
    for (let k = pointer; b[k] !== 0; ++k) s += String.fromCharCode(b[k]);
    return s;
  }

  // Puts a name into the module's text buffer for the next call; false when
  // it does not fit or holds a character beyond ASCII.
  writeText(s) {
    if (s.length >= textLength) return false;
    const b = this.bytes(), at = this.c.plusfx_text();
    for (let k = 0; k < s.length; ++k) {
      const code = s.charCodeAt(k);
      if (code === 0 || code > 127) return false;
      b[at + k] = code;
    }
    b[at + s.length] = 0;
    return true;
  }

  // A new instance, or an Error naming the class when it cannot be made.
  create(name) {
    const id = this.writeText(name) ? this.c.plusfx_create() : -1;
    if (id < 0) throw new Error(`${name}: no such class in the module, or it could not be made`);
    return new Instance(this, id);
  }

  // The console lines posted since the last take: {error, text}.
  takeConsole() {
    const c = this.c, lines = [];
    for (let k = 0; k < c.plusfx_console_count(); ++k)
      lines.push({ error: Boolean(c.plusfx_console_error(k)), text: this.readText(c.plusfx_console_text(k)) });
    const lost = c.plusfx_console_lost();
    if (lost > 0) lines.push({ error: true, text: `(${lost} more console lines were dropped)` });
    c.plusfx_console_clear();
    return lines;
  }
}

class Instance {
  constructor(plusfx, id) {
    this.plusfx = plusfx;
    this.id = id;
    const c = plusfx.c;
    this.signalInlets = c.plusfx_signal_inlets(id);
    this.signalOutlets = c.plusfx_signal_outlets(id);
    this.inlets = c.plusfx_inlets(id);
    this.buffer = null;
    this.ins = [];
    this.outs = [];
    this.block = 0;
  }

  // A message with one number, or with none when value is undefined: false
  // when the class has no such message for a patch.
  message(name, value) {
    const p = this.plusfx;
    if (!p.writeText(name)) return false;
    return p.c.plusfx_message(this.id, value === undefined ? 0 : 1, value === undefined ? 0 : value) === 1;
  }

  // A number into an inlet, 0 = leftmost.
  number(inlet, value) { return this.plusfx.c.plusfx_number(this.id, inlet, value) === 1; }

  // Builds the 64-bit chain at the rate, for blocks of at most maxBlock.
  dsp(rate, maxBlock) {
    const ok = this.plusfx.c.plusfx_dsp(this.id, rate, maxBlock) === 1;
    this.block = maxBlock;
    this.buffer = null;
    return ok;
  }

  // The sample vectors as views of the module's memory (ins and outs), made
  // again only when the memory has grown (which a new instance or a build may
  // cause). A render loop calls it once per block and then reads ins and outs.
  views() {
    const memory = this.plusfx.c.memory.buffer;
    if (this.buffer === memory) return;
    const c = this.plusfx.c;
    this.buffer = memory;
    this.ins = [];
    this.outs = [];
    for (let k = 0; k < this.signalInlets; ++k)
      this.ins.push(new Float64Array(memory, c.plusfx_input(this.id, k), this.block));
    for (let k = 0; k < this.signalOutlets; ++k)
      this.outs.push(new Float64Array(memory, c.plusfx_output(this.id, k), this.block));
  }

  input(k) { this.views(); return this.ins[k]; }
  output(k) { this.views(); return this.outs[k]; }

  perform(n) { this.plusfx.c.plusfx_perform(this.id, n); }

  free() {
    this.plusfx.c.plusfx_free(this.id);
    this.id = -1;
  }
}
