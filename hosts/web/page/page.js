// The page: a class picked, its controls made from classes.json, a test
// signal or the user's file played through the processor (and the master
// volume and limiter of output.js) or rendered offline, a picture measured
// in the Worker, and what the class posts.
import { instantiate, moduleFile } from './plusfx.js';
import { keptValue, makeControl, parameters, shown } from './controls.js';
import { draw } from './draw.js';
import { outputChain, setLimit, setVolume, settings, startVolume } from './output.js';
import { makeSignal, signalNames } from './signals.js';
import { flacRate, readWavBytes, wavBlob } from './wav.js';

const longestSeconds = 300;              // longer files are cut to their first five minutes
const largestFile = 400 * 1024 * 1024;   // bytes: larger files are not decoded
const pictureRate = 48000;

const $ = id => document.getElementById(id);
const state = {
  classes: [], bytes: null, module: null, plusfx: null, description: null,
  values: new Map(),    // message -> the value the class keeps, for those sent since the defaults
  controls: new Map(),  // message -> its control
  file: null,           // {name, channels: Float32Array[], rate, resampled}
  live: null,           // {context, chain, node, source, wet, dry} while playing
  preview: null,        // the render preview's output chain, made at the first render
  worker: null, asked: 0, busy: false, again: false,
};

// ---------------------------------------------------------------------------
// The console: what the class posts, and the page's own notes.

function log(text, kind = 'note') {
  const item = document.createElement('li');
  item.className = kind;
  item.textContent = text;
  $('console').prepend(item);
  while ($('console').children.length > 50) $('console').lastChild.remove();
}

function logLines(lines) {
  for (const l of lines) log(`${state.description.name}: ${l.text}`, l.error ? 'error' : 'post');
}

// A message from a processor: console lines, or an error it ran into.
function fromProcessor(data) {
  if (data.console) logLines(data.console);
  if (data.error) log(`${state.description.name}: ${data.error}`, 'error');
}

// ---------------------------------------------------------------------------
// Controls: what each holds is what the class keeps.

// The value the class holds for a parameter: the one kept since the
// defaults, else its initial value (none for a harmonic that starts off).
function holding(m) {
  if (state.values.has(m.name)) return state.values.get(m.name);
  return m.startsBelow ? null : m.initial;
}

// The messages a render or a new node sends after the DSP start: every value
// changed since the defaults, in the class's order of messages.
function sentMessages() {
  return parameters(state.description).filter(m => state.values.has(m.name)).map(m => [m.name, state.values.get(m.name)]);
}

function showSent() {
  const sent = sentMessages();
  $('sent').textContent = sent.length ? sent.map(([n, v]) => `${n} ${v}`).join(', ') : '(defaults)';
}

// What the class says to a value, from an instance of its own on the page.
function askClass(name, value) {
  const x = state.plusfx.create(state.description.name);
  try {
    x.dsp(48000, 64);
    state.plusfx.takeConsole();
    x.message(name, value);
    return state.plusfx.takeConsole();
  } finally {
    x.free();
  }
}

// A number (or text that is none) from a control.
function give(m, raw) {
  const d = state.description, control = state.controls.get(m.name), previous = holding(m);
  if (typeof raw === 'string') {
    log(`${m.label}: "${raw}" is not a number; ${d.name} keeps ${shown(m, previous)}`, 'error');
    control.show(previous, `"${raw}" is not a number`);
    return;
  }
  const kept = keptValue(m, previous, raw);
  const lines = askClass(m.name, raw);
  if (state.live) state.live.node.port.postMessage({ message: m.name, value: raw });
  else logLines(lines);
  if (kept !== previous) state.values.set(m.name, kept);  // a refused value changes nothing
  const said = lines.filter(l => l.error).map(l => l.text).join(' ');
  const answer = kept === raw ? '' : said ? `${said} ${d.name} keeps ${shown(m, kept)}.`
                                          : `${d.name} takes ${raw} as ${shown(m, kept)}.`;
  control.show(kept, answer);
  changed();
}

// A harmonic switched off: only "clear" takes it there, so a playing node is
// cleared and sent every other value again.
function switchOff(m) {
  state.values.delete(m.name);
  if (state.live) {
    state.live.node.port.postMessage({ message: 'clear' });
    for (const [name, value] of sentMessages()) state.live.node.port.postMessage({ message: name, value });
  }
  state.controls.get(m.name).show(null, '');
  changed();
}

// Any change of class, value or input: the last render's file is stale.
function changed() {
  showSent();
  hideRender();
  schedulePicture();
}

function showClass(name) {
  const d = state.classes.find(c => c.name === name);
  state.description = d;
  state.values.clear();
  state.controls.clear();
  $('digest').textContent = `${d.digest}. ${d.description}`;
  const made = parameters(d).map(m => {
    const c = makeControl(d, m, holding(m), v => give(m, v), () => switchOff(m));
    state.controls.set(m.name, c);
    return c.element;
  });
  $('controls').replaceChildren(...made);
  $('clear').hidden = !d.messages.some(m => m.name === 'clear');
  $('picture').replaceChildren(...d.pictures.map(p => new Option(`${p.kind}: ${p.help}`, p.kind)));
  $('picture').value = d.pictures[0].kind;
  showBoth();
  changed();
}

// ---------------------------------------------------------------------------
// The picture, measured in the Worker: one measurement at a time, the
// latest settings measured next.

function schedulePicture() {
  if (!state.worker) return;
  if (state.busy) {
    state.again = true;
    return;
  }
  state.busy = true;
  state.again = false;
  const kind = $('picture').value;
  $('picture-help').textContent = state.description.pictures.find(p => p.kind === kind)?.help ?? '';
  $('canvas').dataset.state = 'measuring';
  state.worker.postMessage({ id: ++state.asked, description: state.description, messages: sentMessages(),
                             rate: pictureRate, kind });
}

function pictureMeasured(e) {
  state.busy = false;
  if (state.again) return schedulePicture();
  if (e.data.error) {
    log(`The picture could not be measured: ${e.data.error}`, 'error');
    $('canvas').dataset.state = 'failed';
    return;
  }
  state.picture = e.data.picture;
  draw($('canvas'), e.data.picture);
  $('canvas').dataset.state = 'drawn';
  $('canvas').dataset.kind = $('picture').value;
}

// ---------------------------------------------------------------------------
// Input.

function rateChosen() { return Number($('rate').value); }
const fileChosen = () => $('signal').value === 'file' && state.file;

// Offered when a mono file goes into a class of two signal inlets.
function showBoth() {
  const d = state.description;
  $('both-row').hidden = !(fileChosen() && state.file.channels.length === 1 && d.signalInlets === 2);
  $('seconds').disabled = $('rate').disabled = Boolean(fileChosen());
}

// The input for the current class: the file, or the chosen test signal.
function currentInput() {
  const d = state.description;
  if (fileChosen()) {
    const f = state.file;
    if (f.channels.length === 1 && d.signalInlets === 2 && $('both').checked) return { ...f, channels: [f.channels[0], f.channels[0]] };
    return f;
  }
  const kind = $('signal').value === 'file' ? 'sine' : $('signal').value;
  const rate = rateChosen();
  return { name: kind, rate, channels: makeSignal(kind, rate, Number($('seconds').value), d.signalInlets) };
}

// The input, or nothing with the reason in the console, when the class
// cannot take its channels.
function usableInput() {
  const d = state.description, input = currentInput();
  if (input.channels.length % d.signalInlets !== 0) {
    log(`${d.name} takes its input in groups of ${d.signalInlets} channels (its signal inlets), ` +
        `but "${input.name}" has ${input.channels.length}: choose a stereo file, a test signal, ` +
        'or "use the mono file as both channels"', 'error');
    return null;
  }
  return input;
}

const clock = s => `${Math.floor(s / 60)}:${String(Math.floor(s % 60)).padStart(2, '0')}`;

// A file's channels at its own rate: a WAV file read here as the command
// reads it, any other the browser decodes (a FLAC file at the rate in its
// header, others at the chosen rate, said to be resampled).
async function decode(file) {
  const bytes = await file.arrayBuffer(), wav = readWavBytes(bytes, Float32Array, longestSeconds);
  if (wav) return { ...wav, resampled: false };
  const own = flacRate(bytes), rate = own >= 3000 && own <= 768000 ? own : rateChosen();
  const buffer = await new OfflineAudioContext(1, 1, rate).decodeAudioData(bytes);
  const frames = Math.min(buffer.length, Math.round(longestSeconds * buffer.sampleRate));
  const channels = Array.from({ length: buffer.numberOfChannels }, (_, c) => buffer.getChannelData(c).slice(0, frames));
  return { rate: buffer.sampleRate, channels, seconds: buffer.duration, resampled: rate !== own };
}

async function loadFile(file) {
  if (file.size > largestFile) {
    log(`"${file.name}" is ${(file.size / 2 ** 20).toFixed(0)} MB; the page decodes files up to ${largestFile / 2 ** 20} MB`, 'error');
    return;
  }
  let got;
  try {
    got = await decode(file);
  } catch (e) {
    log(`"${file.name}" could not be decoded: this browser reads no audio in it (${e.message || e.name})`, 'error');
    return;
  }
  const { rate, channels, seconds, resampled } = got;
  if (channels.length === 0 || channels[0].length === 0) {
    log(`"${file.name}" holds no audio`, 'error');
    return;
  }
  if (!(rate >= 3000 && rate <= 768000)) {
    log(`"${file.name}" is at ${rate} Hz; the browser plays rates from 3000 to 768000 Hz`, 'error');
    return;
  }
  if (seconds > longestSeconds)
    log(`"${file.name}" lasts ${clock(seconds)}; the page takes its first ${clock(longestSeconds)}`, 'note');
  state.file = { name: file.name.replace(/\.[^.]*$/, ''), rate, channels };
  let option = $('signal').querySelector('option[value="file"]');
  if (!option) $('signal').append(option = new Option('', 'file'));
  option.textContent = `File: ${file.name}`;
  $('signal').value = 'file';
  log(`"${file.name}": ${channels.length} channel${channels.length > 1 ? 's' : ''}, ${clock(channels[0].length / rate)}, ` +
      `at ${rate} Hz${resampled ? ' (resampled by the browser: its header gives no rate the page reads)' : ''}`, 'note');
  inputChanged();
  if (channels.length % state.description.signalInlets !== 0 && $('both-row').hidden) usableInput();
}

function inputChanged() {
  showBoth();
  hideRender();
  if (state.live) play();
}

// ---------------------------------------------------------------------------
// The processor, live and offline.

function audioBuffer(context, input) {
  const b = context.createBuffer(input.channels.length, input.channels[0].length, input.rate);
  input.channels.forEach((c, k) => b.copyToChannel(c, k));
  return b;
}

function outputChannels(d, input) { return (input.channels.length / d.signalInlets) * d.signalOutlets; }

async function makeNode(context, d, input) {
  await context.audioWorklet.addModule('processor.js');
  const node = new AudioWorkletNode(context, 'plusfx', {
    numberOfInputs: 1, numberOfOutputs: 1,
    channelCount: input.channels.length, channelCountMode: 'explicit', channelInterpretation: 'discrete',
    outputChannelCount: [outputChannels(d, input)],
    processorOptions: { module: state.bytes, className: d.name, channels: input.channels.length,
                        messages: sentMessages(), resetsAtDsp: d.resetsAtDsp },
  });
  node.onprocessorerror = () => log(`${d.name}: the audio processor failed`, 'error');
  // Ready once the processor runs the class on the audio thread.
  const answer = await new Promise(resolve => {
    node.port.onmessage = e => {
      fromProcessor(e.data);
      if (e.data.ready || e.data.error) resolve(e.data);
    };
  });
  if (answer.error) throw new Error('the processor could not start the class');
  return node;
}

// A scope of what leaves for the speakers, drawn each frame while playing.
function scope(live) {
  if (state.live !== live) return;
  const canvas = $('scope'), tap = live.chain.analyser;
  const data = new Float32Array(tap.fftSize);
  tap.getFloatTimeDomainData(data);
  const ratio = window.devicePixelRatio || 1, w = canvas.clientWidth, h = canvas.clientHeight;
  canvas.width = Math.round(w * ratio);
  canvas.height = Math.round(h * ratio);
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.strokeStyle = getComputedStyle(canvas).getPropertyValue('--second');
  g.beginPath();
  data.forEach((v, i) => g[i ? 'lineTo' : 'moveTo'](i * w / data.length, h / 2 * (1 - Math.max(-1, Math.min(1, v)))));
  g.stroke();
  requestAnimationFrame(() => scope(live));
}

// The meter, the clip light and the limiter's note from the limiter's figures.
function showLevels({ peakIn, peakOut, reduction }) {
  const level = 20 * Math.log10(Math.max(peakOut, 1e-6));
  $('meter-bar').style.width = `${Math.max(0, Math.min(100, (level + 60) / 60 * 100))}%`;
  $('meter').setAttribute('aria-valuenow', String(Math.max(-60, Math.round(level))));
  $('meter').setAttribute('aria-valuetext', level < -60 ? 'silent' : `peak ${level.toFixed(1)} dBFS`);
  if (peakIn > 1) {
    $('clip').dataset.lit = 'yes';
    $('clip').textContent = `clip: +${(20 * Math.log10(peakIn)).toFixed(1)} dBFS reached the output stage`;
  }
  $('limiting').textContent = settings.limit && reduction > 0.1 ? `limiter acting: −${reduction.toFixed(1)} dB` : '';
}

function resetClip() {
  $('clip').dataset.lit = 'no';
  $('clip').textContent = 'clip';
}

function bypass() {
  const live = state.live;
  if (!live?.wet) return;
  const on = $('bypass').checked, now = live.context.currentTime;
  live.wet.gain.setTargetAtTime(on ? 0 : 1, now, 0.005);
  live.dry.gain.setTargetAtTime(on ? 1 : 0, now, 0.005);
}

async function play() {
  stop();
  const d = state.description, input = usableInput();
  if (!input) return;
  const context = new AudioContext({ sampleRate: input.rate });
  const live = { context, node: null, source: null };
  state.live = live;
  $('play').disabled = true;
  $('stop').disabled = false;
  $('stop').focus();
  resetClip();
  try {
    live.chain = await outputChain(context, showLevels);
    live.node = await makeNode(context, d, input);
    if (state.live !== live) return;
    live.source = new AudioBufferSourceNode(context, { buffer: audioBuffer(context, input), loop: true });
    live.wet = new GainNode(context, { gain: 1 });
    live.dry = new GainNode(context, { gain: 0 });
    live.source.connect(live.node).connect(live.wet).connect(live.chain.input);
    live.source.connect(live.dry).connect(live.chain.input);
    bypass();
    live.source.start();
    window.plusfxTap = live.chain.analyser;  // what leaves for the speakers, for inspection
    $('scope').hidden = false;
    $('scope').setAttribute('aria-label', `Scope of what leaves for the speakers: ${d.name} playing "${input.name}"`);
    requestAnimationFrame(() => scope(live));
    $('status').textContent = `Playing "${input.name}" through ${d.name}`;
  } catch (e) {
    log(`Playing failed: ${e.message}`, 'error');
    stop();
  }
}

function stop() {
  const live = state.live;
  state.live = null;
  const focused = document.activeElement === $('stop');
  $('play').disabled = false;
  $('stop').disabled = true;
  if (focused) $('play').focus();
  if (!live) return;
  live.source?.stop();
  live.context.close().catch(() => {});
  window.plusfxTap = null;
  $('scope').hidden = true;
  $('status').textContent = '';
  showLevels({ peakIn: 0, peakOut: 0, reduction: 0 });
}

function hideRender() {
  const link = $('download');
  if (link.href) URL.revokeObjectURL(link.href);
  link.removeAttribute('href');
  link.hidden = true;
  $('preview').pause();
  $('preview').removeAttribute('src');
  $('preview').hidden = true;
}

async function offerRender(rendered, name) {
  hideRender();
  const url = URL.createObjectURL(wavBlob(rendered));
  const link = $('download');
  link.href = url;
  link.download = name;
  link.textContent = `Download ${name}`;
  link.hidden = false;
  // The preview plays through the same volume and limiter as live playing.
  if (!state.preview) {
    const context = new AudioContext();
    state.preview = await outputChain(context, showLevels);
    context.createMediaElementSource($('preview')).connect(state.preview.input);
  }
  $('preview').src = url;
  $('preview').hidden = false;
}

// The render's peak over every channel, in dBFS, with what it means.
function peakText(rendered) {
  let peak = 0;
  for (let c = 0; c < rendered.numberOfChannels; ++c)
    for (const v of rendered.getChannelData(c)) { const a = Math.abs(v); if (!(a <= peak)) peak = a; }
  const level = 20 * Math.log10(Math.max(peak, 1e-10));
  const text = `peak ${level >= 0 ? '+' : ''}${level.toFixed(1)} dBFS`;
  return { level, text: peak > 1 ? `${text}: clipped on playback without a limiter (the file keeps every sample)` : text };
}

async function render() {
  const d = state.description, input = usableInput();
  if (!input) return;
  $('render').disabled = true;
  hideRender();
  $('status').dataset.state = 'rendering';
  $('status').textContent = `Rendering "${input.name}" through ${d.name}...`;
  try {
    const frames = input.channels[0].length;
    const context = new OfflineAudioContext(outputChannels(d, input), frames, input.rate);
    const node = await makeNode(context, d, input);
    const source = new AudioBufferSourceNode(context, { buffer: audioBuffer(context, input) });
    source.connect(node).connect(context.destination);
    source.start(0);
    const started = performance.now();
    const rendered = await context.startRendering();
    const seconds = (performance.now() - started) / 1000, audio = frames / input.rate, peak = peakText(rendered);
    await offerRender(rendered, `${input.name}-${d.name.replace(/[+~]/g, '')}.wav`);
    $('status').dataset.speed = String(audio / seconds);
    $('status').dataset.peak = String(peak.level);
    $('status').textContent = `Rendered ${audio.toFixed(2)} s at ${input.rate} Hz in ${seconds.toFixed(3)} s ` +
                              `(${(audio / seconds).toFixed(0)}x real time); ${peak.text}`;
    $('status').dataset.state = 'rendered';
  } catch (e) {
    log(`Rendering failed: ${e.message}`, 'error');
    $('status').dataset.state = 'failed';
  } finally {
    $('render').disabled = false;
  }
}

// ---------------------------------------------------------------------------

// The module for this browser, or the one named by ?module= (for comparing the two).
function chosenModule() {
  const asked = new URLSearchParams(location.search).get('module');
  return ['plusfx.wasm', 'plusfx-simd.wasm'].includes(asked) ? asked : moduleFile();
}

function listen() {
  $('class').addEventListener('change', () => {
    showClass($('class').value);
    if (state.live) play();
  });
  $('picture').addEventListener('change', schedulePicture);
  $('clear').addEventListener('click', () => {
    state.live?.node.port.postMessage({ message: 'clear' });
    showClass(state.description.name);
  });
  $('file').addEventListener('change', () => {
    const file = $('file').files[0];
    $('file').value = '';  // so that choosing the same file again reads it again
    if (file) loadFile(file);
  });
  for (const id of ['signal', 'seconds', 'rate', 'both']) $(id).addEventListener('change', inputChanged);
  $('play').addEventListener('click', play);
  $('stop').addEventListener('click', stop);
  $('render').addEventListener('click', render);
  $('bypass').addEventListener('change', bypass);
  $('limiter').addEventListener('change', () => setLimit($('limiter').checked));
  $('clip').addEventListener('click', resetClip);
  $('volume').addEventListener('input', () => {
    const dB = Number($('volume').value);
    setVolume(dB);
    $('volume-text').textContent = `${dB} dB`;
    $('volume').setAttribute('aria-valuetext', `${dB} dB`);
  });
  $('preview').addEventListener('play', () => state.preview?.context.resume());
  window.addEventListener('resize', () => { if (state.picture) draw($('canvas'), state.picture); });
}

async function start() {
  window.addEventListener('unhandledrejection', e => log(`Unexpected: ${e.reason?.message ?? e.reason}`, 'error'));
  const [classes, bytes] = await Promise.all([
    fetch('classes.json').then(r => r.json()),
    fetch(chosenModule()).then(r => r.arrayBuffer()),
  ]);
  state.classes = classes;
  state.bytes = bytes;
  state.module = await WebAssembly.compile(bytes);
  state.plusfx = instantiate(state.module);
  state.worker = new Worker('worker.js', { type: 'module' });
  state.worker.onmessage = pictureMeasured;
  state.worker.onerror = e => log(`The picture's worker failed: ${e.message}`, 'error');
  state.worker.postMessage({ module: state.module });
  $('volume').value = String(startVolume);
  $('class').replaceChildren(...classes.map(c => new Option(`${c.name}: ${c.digest}`, c.name)));
  $('signal').replaceChildren(...Object.entries(signalNames).map(([k, v]) => new Option(v, k)));
  $('signal').value = 'demo';
  listen();
  showClass(classes[0].name);
  document.body.dataset.ready = 'yes';
}

start().catch(e => log(`The page could not start: ${e.message}`, 'error'));
