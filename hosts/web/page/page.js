// The page: a class picked, its controls made from classes.json, a test
// signal or the user's file played through the processor or rendered
// offline, a picture measured through the class, and what the class posts.
import { instantiate, moduleFile } from './plusfx.js';
import { defaultPicture, draw, measure, pictureNames } from './pictures.js';
import { makeSignal, signalNames } from './signals.js';
import { wavBlob } from './wav.js';

const longestSeconds = 300;              // longer files are cut to their first five minutes
const largestFile = 400 * 1024 * 1024;   // bytes: larger files are not decoded

const $ = id => document.getElementById(id);
const state = {
  classes: [], bytes: null, plusfx: null, description: null,
  values: new Map(),  // message -> number, those sent since the defaults
  file: null,         // {name, channels: Float32Array[], rate}
  live: null,         // {context, node, source} while playing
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
// Controls.

const parameters = d => d.messages.filter(m => m.low !== undefined);

// "(float) Ratio (0.01 - 10.0)" -> "Ratio"; a named message keeps its name.
function controlName(d, m) {
  if (m.inlet > 0) return d.inlets[m.inlet].label.replace(/^\(float\)\s*/, '').replace(/\s*\([^)]*\)\s*$/, '');
  return m.name;
}

// A default that is no number ("off") shows as the text box's placeholder.
function defaultOf(m) { return m.default ?? null; }

// The messages a render or a new node sends after the DSP start: every value
// changed since the defaults, in the class's order of messages.
function sentMessages() {
  return parameters(state.description).filter(m => state.values.has(m.name)).map(m => [m.name, state.values.get(m.name)]);
}

function showSent() {
  const sent = sentMessages();
  $('sent').textContent = sent.length ? sent.map(([n, v]) => `${n} ${v}`).join(', ') : '(defaults)';
}

// A value from a control: to the playing node, into the picture.
function setValue(m, value) {
  state.values.set(m.name, value);
  showSent();
  state.live?.node.port.postMessage({ message: m.name, value });
  if (!state.live) {
    // Without a node the module on the page says what the class says.
    const x = state.plusfx.create(state.description.name);
    x.dsp(48000, 64);
    state.plusfx.takeConsole();
    x.message(m.name, value);
    logLines(state.plusfx.takeConsole());
    x.free();
  }
  schedulePicture();
}

function makeToggle(m, id, value) {
  const check = document.createElement('input');
  check.type = 'checkbox';
  check.id = id;
  check.checked = value === 1;
  check.addEventListener('change', () => setValue(m, check.checked ? 1 : 0));
  return check;
}

// A slider and a text box: the box takes any number (the class answers one
// out of its range) and refuses text that is none.
function makeSlider(d, m, id, value) {
  const slider = document.createElement('input');
  slider.type = 'range';
  slider.min = m.low;
  slider.max = m.high;
  slider.step = m.kind === 'integer' ? 1 : (m.high - m.low) / 1000;
  slider.value = value ?? m.low;
  slider.setAttribute('aria-label', `${controlName(d, m)} slider`);
  const number = document.createElement('input');
  number.type = 'text';
  number.inputMode = 'decimal';
  number.id = id;
  number.value = value === null ? '' : String(value);
  number.placeholder = m.defaultText;
  slider.addEventListener('input', () => {
    number.value = slider.value;
    setValue(m, Number(slider.value));
  });
  number.addEventListener('change', () => {
    const text = number.value.trim(), v = text === '' ? NaN : Number(text);
    if (!Number.isFinite(v)) {
      const kept = state.values.get(m.name) ?? value;
      log(`${controlName(d, m)}: "${number.value}" is not a number; ${d.name} keeps ${kept ?? m.defaultText}`, 'error');
      number.value = kept === null ? '' : String(kept);
      return;
    }
    slider.value = v;
    setValue(m, v);
  });
  const row = document.createElement('div');
  row.className = 'pair';
  row.append(slider, number);
  return row;
}

function makeControl(d, m) {
  const box = document.createElement('div');
  box.className = 'control';
  box.dataset.message = m.name;
  const id = `control-${m.name}`;
  const label = document.createElement('label');
  label.htmlFor = id;
  label.textContent = controlName(d, m) + (m.unit ? ` (${m.unit})` : '');
  const note = document.createElement('small');
  note.textContent = `${m.says}. ${m.low} to ${m.high}, default ${m.defaultText}; "${m.name}"`;
  const value = defaultOf(m);
  box.append(label, m.kind === 'toggle' ? makeToggle(m, id, value) : makeSlider(d, m, id, value), note);
  return box;
}

function showClass(name) {
  const d = state.classes.find(c => c.name === name);
  state.description = d;
  state.values.clear();
  $('digest').textContent = `${d.digest}. ${d.description}`;
  $('controls').replaceChildren(...parameters(d).map(m => makeControl(d, m)));
  $('clear').hidden = !d.messages.some(m => m.name === 'clear');
  $('picture').replaceChildren(...Object.entries(pictureNames).map(([k, v]) => new Option(v, k)));
  $('picture').value = defaultPicture[d.name] ?? 'spectrum';
  showSent();
  schedulePicture();
}

// ---------------------------------------------------------------------------
// The picture, measured again at most once a frame while controls move.

let pictureDue = false;
function schedulePicture() {
  if (pictureDue) return;
  pictureDue = true;
  requestAnimationFrame(() => {
    pictureDue = false;
    try {
      draw($('canvas'), measure(state.plusfx, state.description, sentMessages(), 48000, $('picture').value));
    } catch (e) {
      log(`The picture could not be measured: ${e.message}`, 'error');
    }
  });
}

// ---------------------------------------------------------------------------
// Input.

function rateChosen() { return Number($('rate').value); }

// The input for the current class: the file, or the chosen test signal.
function currentInput() {
  const d = state.description;
  if ($('signal').value === 'file' && state.file) return state.file;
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
        `but "${input.name}" has ${input.channels.length}: choose a stereo file or a test signal`, 'error');
    return null;
  }
  return input;
}

const clock = s => `${Math.floor(s / 60)}:${String(Math.floor(s % 60)).padStart(2, '0')}`;

async function loadFile(file) {
  if (file.size > largestFile) {
    log(`"${file.name}" is ${(file.size / 2 ** 20).toFixed(0)} MB; the page decodes files up to ${largestFile / 2 ** 20} MB`, 'error');
    return;
  }
  let buffer;
  try {
    const bytes = await file.arrayBuffer();
    buffer = await new OfflineAudioContext(1, 1, rateChosen()).decodeAudioData(bytes);
  } catch (e) {
    log(`"${file.name}" could not be decoded: this browser reads no audio in it (${e.message || e.name})`, 'error');
    return;
  }
  let frames = buffer.length;
  if (buffer.duration > longestSeconds) {
    frames = Math.round(longestSeconds * buffer.sampleRate);
    log(`"${file.name}" lasts ${clock(buffer.duration)}; the page takes its first ${clock(longestSeconds)}`, 'note');
  }
  const channels = Array.from({ length: buffer.numberOfChannels }, (_, c) => buffer.getChannelData(c).slice(0, frames));
  state.file = { name: file.name.replace(/\.[^.]*$/, ''), rate: buffer.sampleRate, channels };
  let option = $('signal').querySelector('option[value="file"]');
  if (!option) $('signal').append(option = new Option('', 'file'));
  option.textContent = `File: ${file.name}`;
  $('signal').value = 'file';
  log(`"${file.name}": ${channels.length} channel${channels.length > 1 ? 's' : ''}, ${clock(frames / buffer.sampleRate)}, at ${buffer.sampleRate} Hz`, 'note');
  if (channels.length % state.description.signalInlets !== 0) usableInput();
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

async function play() {
  stop();
  const d = state.description, input = usableInput();
  if (!input) return;
  const context = new AudioContext({ sampleRate: input.rate });
  const live = { context, node: null, source: null };
  state.live = live;
  $('play').disabled = true;
  $('stop').disabled = false;
  try {
    live.node = await makeNode(context, d, input);
    if (state.live !== live) return;
    live.source = new AudioBufferSourceNode(context, { buffer: audioBuffer(context, input), loop: true });
    live.source.connect(live.node).connect(context.destination);
    live.source.start();
    $('status').textContent = `Playing "${input.name}" through ${d.name}`;
  } catch (e) {
    log(`Playing failed: ${e.message}`, 'error');
    stop();
  }
}

function stop() {
  const live = state.live;
  state.live = null;
  $('play').disabled = false;
  $('stop').disabled = true;
  if (!live) return;
  live.source?.stop();
  live.context.close().catch(() => {});
  $('status').textContent = '';
}

function offerDownload(rendered, name) {
  const link = $('download');
  if (link.href) URL.revokeObjectURL(link.href);
  link.href = URL.createObjectURL(wavBlob(rendered));
  link.download = name;
  link.textContent = `Download ${name}`;
  link.hidden = false;
}

async function render() {
  const d = state.description, input = usableInput();
  if (!input) return;
  $('render').disabled = true;
  $('download').hidden = true;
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
    const seconds = (performance.now() - started) / 1000, audio = frames / input.rate;
    offerDownload(rendered, `${input.name}-${d.name.replace(/[+~]/g, '')}.wav`);
    $('status').dataset.speed = String(audio / seconds);
    $('status').textContent = `Rendered ${audio.toFixed(2)} s in ${seconds.toFixed(3)} s: ${(audio / seconds).toFixed(0)}x real time`;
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

async function start() {
  window.addEventListener('unhandledrejection', e => log(`Unexpected: ${e.reason?.message ?? e.reason}`, 'error'));
  const [classes, bytes] = await Promise.all([
    fetch('classes.json').then(r => r.json()),
    fetch(chosenModule()).then(r => r.arrayBuffer()),
  ]);
  state.classes = classes;
  state.bytes = bytes;
  state.plusfx = instantiate(await WebAssembly.compile(bytes));
  $('class').replaceChildren(...classes.map(c => new Option(c.name, c.name)));
  $('signal').replaceChildren(...Object.entries(signalNames).map(([k, v]) => new Option(v, k)));
  $('signal').value = 'demo';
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
  $('play').addEventListener('click', play);
  $('stop').addEventListener('click', stop);
  $('render').addEventListener('click', render);
  window.addEventListener('resize', schedulePicture);
  showClass(classes[0].name);
  document.body.dataset.ready = 'yes';
}

start().catch(e => log(`The page could not start: ${e.message}`, 'error'));
