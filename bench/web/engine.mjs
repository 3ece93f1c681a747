// The browser build's classes without the Web Audio graph: each module's
// perform routines called from Node on 128-sample vectors, ten seconds of
// a 48 kHz sine per class, best of seven, as multiples of real time. Run by
// hand:   node bench/web/engine.mjs build/web
import fs from 'node:fs';
import path from 'node:path';
import { instantiate } from '../../hosts/web/page/plusfx.js';

const [webDir] = process.argv.slice(2);
const rate = 48000, block = 128, vectors = (10 * rate) / block;
for (const file of ['plusfx.wasm', 'plusfx-simd.wasm']) {
  const plusfx = instantiate(new WebAssembly.Module(fs.readFileSync(path.join(webDir, file))));
  const line = [];
  for (const name of plusfx.classes) {
    const x = plusfx.create(name);
    x.dsp(rate, block);
    for (let k = 0; k < x.signalInlets; ++k) x.input(k).forEach((_, i, v) => { v[i] = 0.5 * Math.sin(i * 0.1 + k); });
    let best = Infinity;
    for (let r = 0; r < 7; ++r) {
      const started = process.hrtime.bigint();
      for (let b = 0; b < vectors; ++b) x.perform(block);
      best = Math.min(best, Number(process.hrtime.bigint() - started) / 1e9);
    }
    line.push(`${name} ${(10 / best).toFixed(0)}x`);
    x.free();
  }
  console.log(`${file}: ${line.join(', ')}`);
}
