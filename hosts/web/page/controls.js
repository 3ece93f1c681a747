// The class's controls, made from its messages in classes.json: each
// parameter under its label from the class's rows, with its unit, on a
// slider of round steps (a log taper where the range spans decades) and a
// box, a switch of two named values, or a menu of many; a harmonic that
// starts off gets an "on" box. What a control shows is the value the class
// keeps after a number is sent: a refused one leaves the last value, a
// clamped one the nearer bound, and a whole-number parameter drops the
// fraction, as the class's row says; the class's sentence appears under the
// control.

export const parameters = d => d.messages.filter(m => m.low !== undefined);

// The value the class holds after `v` is sent, given what it held.
export function keptValue(m, previous, v) {
  if (!(v >= m.low && v <= m.high)) {
    if (m.beyond !== 'clamped' || Number.isNaN(v)) return previous;
    v = v < m.low ? m.low : m.high;
  }
  return m.kind === 'number' ? v : Math.trunc(v);
}

// The step a value moves by: round units of its kind, finer on a log taper
// near its low end (two significant figures).
function stepOf(m, v) {
  if (m.kind !== 'number') return 1;
  const unitStep = { ms: 1, dB: 0.1, '%': 0.1, octaves: 0.01 }[m.unit] ?? (m.high - m.low > 10 ? 0.1 : 0.01);
  if (!m.logarithmic || !(v > 0)) return unitStep;
  return Math.max(unitStep, 10 ** (Math.floor(Math.log10(v)) - 1));
}

const onGrid = (v, step) => +(Math.round(v / step) * step).toFixed(6);

// A value as the box shows it: the class's own text for its default where
// that is a fraction ("13/14").
export function shown(m, v) {
  if (v === null || v === undefined) return 'off';
  if (v === m.initial && m.defaultText && !/^-?[\d.]+$/.test(m.defaultText) && m.defaultText !== 'off') return m.defaultText;
  return String(+v.toFixed(6));
}

const withUnit = (m, text) => (m.unit ? `${text} ${m.unit}` : text);

// "19 · Perfect fifth 3/2 · 702 cents" for the name "Perfect fifth 3/2 (702 cents)".
export const namedText = n => `${n.value} · ${n.name.replace(/\s*\((.*)\)$/, ' · $1')}`;

// What a ratio does, in a musician's words.
function ratioText(v) {
  if (v < 1) return `${+(1 / v).toFixed(2)}:1 compression above the threshold`;
  if (v > 1) return `expansion below the threshold (ratio ${+v.toFixed(2)})`;
  return '1:1, no change';
}

// A slider of positions 0..1000 for a log taper, else the value itself.
function sliderFor(m) {
  const slider = document.createElement('input');
  slider.type = 'range';
  if (m.logarithmic) {
    slider.min = 0;
    slider.max = 1000;
    slider.step = 1;
  } else {
    slider.min = m.low;
    slider.max = m.high;
    slider.step = stepOf(m, m.low);
  }
  const span = Math.log(m.high / m.low);
  return {
    slider,
    set(v) { slider.value = m.logarithmic ? Math.round(1000 * Math.log(v / m.low) / span) : v; },
    get() {
      const raw = m.logarithmic ? m.low * Math.exp(span * slider.value / 1000) : Number(slider.value);
      return Math.min(m.high, Math.max(m.low, onGrid(raw, stepOf(m, raw))));
    },
  };
}

// A control: {element, show(value, sentence)}; `send(value)` is called with
// each number the user gives, `off()` when a harmonic is switched off.
export function makeControl(d, m, value, send, off) {
  const box = document.createElement('div');
  box.className = 'control';
  box.dataset.message = m.name;
  const id = `control-${m.name}`, noteId = `${id}-note`, sayId = `${id}-says`;
  const note = document.createElement('small');
  note.id = noteId;
  note.textContent = `${m.says}. ${withUnit(m, `${m.low} to ${m.high}`)}, default ${withUnit(m, m.defaultText)}; "${m.name}"`;
  const says = document.createElement('small');
  says.id = sayId;
  says.className = 'says';
  says.setAttribute('aria-live', 'polite');
  const label = document.createElement('label');
  const named = m.named ?? [];
  let show;
  if (named.length === 2) ({ show } = switchControl(box, m, id, value, send));
  else if (named.length > 2) ({ show } = menuControl(box, m, id, value, send));
  else ({ show } = sliderControl(box, m, id, value, send, off));
  label.id = `${id}-label`;
  if (named.length !== 2) label.htmlFor = id;
  // A switch's label names its two sides briefly ("Direction: L/R→M/S / M/S→L/R"),
  // its buttons in full.
  label.textContent = named.length === 2 ? `${m.label}: ${named.map(n => n.name.replace(/\s*\(.*\)$/, '')).join(' / ')}`
                                         : m.unit ? `${m.label} (${m.unit})` : m.label;
  box.prepend(label);
  box.append(says, note);
  for (const input of box.querySelectorAll('input, select')) input.setAttribute('aria-describedby', `${sayId} ${noteId}`);
  return {
    element: box,
    show(v, sentence) {
      show(v);
      says.textContent = sentence ?? '';
    },
  };
}

// Two named values as a pair of radio buttons.
function switchControl(box, m, id, value, send) {
  const group = document.createElement('div');
  group.className = 'switch-pair';
  group.setAttribute('role', 'radiogroup');
  group.setAttribute('aria-labelledby', `${id}-label`);
  const buttons = m.named.map((n, k) => {
    const radio = document.createElement('input');
    radio.type = 'radio';
    radio.name = id;
    radio.value = n.value;
    if (k === 0) radio.id = id;
    const text = document.createElement('label');
    text.append(radio, ` ${n.name}`);
    radio.addEventListener('change', () => { if (radio.checked) send(n.value); });
    group.append(text);
    return radio;
  });
  box.append(group);
  const show = v => buttons.forEach(b => { b.checked = Number(b.value) === v; });
  show(value);
  return { show };
}

// Many named values as a menu.
function menuControl(box, m, id, value, send) {
  const menu = document.createElement('select');
  menu.id = id;
  menu.replaceChildren(...m.named.map(n => new Option(namedText(n), n.value)));
  menu.addEventListener('change', () => send(Number(menu.value)));
  box.append(menu);
  const show = v => { menu.value = String(v); };
  show(value);
  return { show };
}

// A slider and a box, the box taking any number (the class answers one out
// of its range); a harmonic that starts off gets an "on" box before them.
function sliderControl(box, m, id, value, send, off) {
  const { slider, set, get } = sliderFor(m);
  const number = document.createElement('input');
  number.type = 'text';
  number.inputMode = 'decimal';
  number.id = id;
  number.size = 7;
  const extra = document.createElement('output');
  extra.className = 'extra';
  let on = null;
  const row = document.createElement('div');
  row.className = 'pair';
  if (m.startsBelow) {
    on = document.createElement('input');
    on.type = 'checkbox';
    on.setAttribute('aria-label', `${m.label} on`);
    on.addEventListener('change', () => (on.checked ? send(get()) : off()));
    row.append(on);
  }
  row.append(slider, number);
  box.append(row);
  if (m.symbol === 'ratio') box.append(extra);
  const show = v => {
    const isOff = v === null || v === undefined;
    if (on) on.checked = !isOff;
    slider.disabled = number.disabled = false;
    if (!isOff) set(v);
    else set(m.initial);
    number.value = shown(m, isOff ? null : v);
    slider.setAttribute('aria-valuetext', isOff ? 'off' : withUnit(m, shown(m, v)));
    if (m.symbol === 'ratio' && !isOff) extra.textContent = ratioText(v);
  };
  slider.setAttribute('aria-label', m.unit ? `${m.label} (${m.unit})` : m.label);
  slider.addEventListener('input', () => send(get()));
  number.addEventListener('change', () => {
    const text = number.value.trim(), v = text === '' ? NaN : Number(text);
    send(Number.isFinite(v) ? v : text);
  });
  show(value);
  return { show };
}
