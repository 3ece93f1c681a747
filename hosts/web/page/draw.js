// Draws a measured picture (measure.js) on a canvas at its displayed size:
// lines, dots, bars and a spectrogram's image in a frame with round ticks.
// The vectorscope's frame is square, so a circle is drawn as a circle, and
// its dots beyond the frame are left out, not put on its edge.

// Round tick values across [a, b]: steps of 1, 2, 2.5 or 5 times a power of
// ten, about five of them.
function ticks(a, b) {
  const raw = (b - a) / 5, power = 10 ** Math.floor(Math.log10(raw));
  const step = [1, 2, 2.5, 5, 10].map(m => m * power).find(v => v >= raw);
  const out = [];
  for (let v = Math.ceil(a / step) * step; v <= b + step * 1e-9; v += step) out.push(+v.toFixed(6));
  return out;
}

const logTicks = [20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000];
const hz = v => (v >= 1000 ? `${v / 1000}k` : String(v));

// The frame inside the canvas: a square one, centred, for a square picture.
function frame(picture, w, h) {
  let left = 58, top = 10, plotW = w - left - 12, plotH = h - top - 36;
  if (picture.square) {
    const side = Math.min(plotW, plotH);
    left += (plotW - side) / 2;
    plotW = plotH = side;
  }
  return { left, top, plotW, plotH };
}

function scales(picture, f) {
  const [x0, x1, y0, y1] = picture.range;
  const log = v => Math.log10(Math.max(v, 1e-9));
  const along = (v, a, b, isLog) => (isLog ? (log(v) - log(a)) / (log(b) - log(a)) : (v - a) / (b - a));
  return {
    px: v => f.left + along(v, x0, x1, picture.logX) * f.plotW,
    py: v => f.top + (1 - along(Math.min(Math.max(v, y0), y1), y0, y1, picture.logY)) * f.plotH,
  };
}

function axes(g, picture, f, s, colours, h) {
  const [x0, x1, y0, y1] = picture.range;
  g.strokeStyle = colours.faint;
  g.lineWidth = 1;
  g.strokeRect(f.left, f.top, f.plotW, f.plotH);
  g.fillStyle = colours.ink;
  g.textAlign = 'center';
  const xTicks = picture.logX ? logTicks.filter(v => v >= x0 && v <= x1) : ticks(x0, x1);
  for (const v of xTicks) g.fillText(picture.logX ? hz(v) : String(v), s.px(v), f.top + f.plotH + 14);
  g.fillText(picture.axes[0], f.left + f.plotW / 2, h - 6);
  g.textAlign = 'right';
  const yTicks = picture.logY ? logTicks.filter(v => v >= y0 && v <= y1) : ticks(y0, y1);
  for (const v of yTicks) g.fillText(picture.logY ? hz(v) : String(v), f.left - 5, s.py(v) + 4);
  g.save();
  g.translate(12, f.top + f.plotH / 2);
  g.rotate(-Math.PI / 2);
  g.textAlign = 'center';
  g.fillText(picture.axes[1], 0, 0);
  g.restore();
}

// A spectrogram: each cell the accent colour, as opaque as it is loud.
function image(g, picture, f, colours) {
  const { columns, low, high } = picture.image, rows = columns[0]?.length ?? 0;
  const w = f.plotW / columns.length, hgt = f.plotH / rows;
  g.fillStyle = colours.accent;
  columns.forEach((column, i) => column.forEach((v, j) => {
    g.globalAlpha = Math.min(1, Math.max(0, (v - low) / (high - low))) ** 1.5;
    g.fillRect(f.left + i * w, f.top + f.plotH - (j + 1) * hgt, w + 0.5, hgt + 0.5);
  }));
  g.globalAlpha = 1;
}

function contents(g, picture, f, s, colours) {
  const [x0, x1, y0, y1] = picture.range;
  if (picture.image) image(g, picture, f, colours);
  if (picture.diagonal) {  // where output equals input
    g.strokeStyle = colours.faint;
    g.setLineDash([4, 4]);
    g.beginPath();
    g.moveTo(s.px(Math.max(x0, y0)), s.py(Math.max(x0, y0)));
    g.lineTo(s.px(Math.min(x1, y1)), s.py(Math.min(x1, y1)));
    g.stroke();
    g.setLineDash([]);
  }
  for (const mark of picture.marks ?? []) {
    g.strokeStyle = colours.second;
    g.fillStyle = colours.second;
    g.setLineDash([2, 3]);
    g.beginPath();
    g.moveTo(s.px(mark.x), f.top);
    g.lineTo(s.px(mark.x), f.top + f.plotH);
    g.stroke();
    g.setLineDash([]);
    g.textAlign = 'left';
    g.fillText(mark.label, s.px(mark.x) + 3, f.top + 12 + 12 * ((picture.marks.indexOf(mark)) % 2));
  }
  for (const line of picture.lines ?? []) {
    g.strokeStyle = line.faint ? colours.faint : line.dashed ? colours.second : colours.accent;
    g.lineWidth = line.faint ? 1 : 2;
    g.setLineDash(line.dashed ? [6, 4] : []);
    g.beginPath();
    line.points.forEach(([x, y], k) => (k ? g.lineTo(s.px(x), s.py(y)) : g.moveTo(s.px(x), s.py(y))));
    g.stroke();
    g.setLineDash([]);
  }
  for (const set of picture.dots ?? []) {
    g.fillStyle = set.faint ? colours.faint : colours.accent;
    for (const [x, y] of set.points)
      if (x >= x0 && x <= x1 && y >= y0 && y <= y1) g.fillRect(s.px(x) - 1, s.py(y) - 1, 2, 2);
  }
  const barWidth = f.plotW / 14;
  for (const [x, y] of picture.bars ?? []) {
    g.fillStyle = colours.accent;
    g.fillRect(s.px(x) - barWidth / 2, s.py(y), barWidth, s.py(y0) - s.py(y));
  }
}

function legend(g, picture, f, colours) {
  g.textAlign = 'right';
  const labelled = [...(picture.lines ?? []), ...(picture.dots ?? [])].filter(l => l.label);
  labelled.forEach((l, k) => {
    g.fillStyle = l.faint ? colours.faint : l.dashed ? colours.second : colours.accent;
    g.fillText(l.label, f.left + f.plotW - 6, f.top + f.plotH - 8 - 14 * (labelled.length - 1 - k));
  });
  g.textAlign = 'left';
  (picture.notes ?? []).forEach((note, k) => {
    g.fillStyle = colours.ink;
    g.fillText(note, f.left + 6, f.top + 16 + 14 * k);
  });
}

export function draw(canvas, picture) {
  const ratio = window.devicePixelRatio || 1, w = canvas.clientWidth, h = canvas.clientHeight;
  canvas.width = Math.round(w * ratio);
  canvas.height = Math.round(h * ratio);
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, w, h);
  const style = getComputedStyle(canvas), get = name => style.getPropertyValue(name).trim();
  const colours = { ink: style.color, accent: get('--accent'), faint: get('--faint'), second: get('--second') };
  g.font = '11px sans-serif';
  const f = frame(picture, w, h), s = scales(picture, f);
  axes(g, picture, f, s, colours, h);
  g.save();
  g.beginPath();
  g.rect(f.left, f.top, f.plotW, f.plotH);
  g.clip();
  contents(g, picture, f, s, colours);
  g.restore();
  legend(g, picture, f, colours);
  canvas.setAttribute('aria-label', picture.summary);
  canvas.dataset.frame = JSON.stringify({ left: f.left, top: f.top, width: f.plotW, height: f.plotH });
}
