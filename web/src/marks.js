// The marks a musician pencils onto a score: strokes of the pen and the
// highlighter, signs from the palette (fingerings, bowings, dynamics...)
// and short texts. They are data, kept per score and page, in the page's
// own coordinates: x and y from 0 to 1 across the page as pdf.js measures
// it unrotated and uncropped (its view box), from the top left. So a mark
// stays on its note at any size, with crop and zoom, two pages or a half
// turn: each drawing maps those coordinates through that page's viewport.
//
// The signs are described once, as paths and texts in an em box around
// their anchor (y down), so that the page on screen (canvas) and the
// flattened copy (flattenworker.js, with pdf-lib) draw the same shapes.

export const COLOURS = [
  { name: "Graphite", value: "#333333" },
  { name: "Red", value: "#c0262d" },
  { name: "Blue", value: "#1f4fbf" },
];
// Pen widths in points (1/72 inch) of the page; the highlighter is wider.
export const WIDTHS = [
  { name: "Thin", value: 0.8 },
  { name: "Medium", value: 1.6 },
  { name: "Thick", value: 3 },
];
export const HIGHLIGHT_FACTOR = 6;
export const HIGHLIGHT_ALPHA = 0.35;
// The size of a sign or text, in points, for each width.
export const SIGN_SIZE = { 0.8: 12, 1.6: 16, 3: 22 };

// A circle of radius r around (x, y) as four cubic curves.
function circle(x, y, r) {
  const k = 0.5523 * r;
  return (
    `M ${x + r} ${y} C ${x + r} ${y + k} ${x + k} ${y + r} ${x} ${y + r} ` +
    `C ${x - k} ${y + r} ${x - r} ${y + k} ${x - r} ${y} ` +
    `C ${x - r} ${y - k} ${x - k} ${y - r} ${x} ${y - r} ` +
    `C ${x + k} ${y - r} ${x + r} ${y - k} ${x + r} ${y} Z`
  );
}

const serif = "serif";
const sans = "sans";
const fingering = (d) => ({ label: `Fingering ${d}`, parts: [{ text: d, font: sans, bold: true }] });
const dynamic = (d, label) => ({ label: `${d} (${label})`, parts: [{ text: d, font: serif, bold: true, italic: true }] });

// Each sign: its name in the palette and its parts. A part is a path
// (`d`, stroked with width `w` in em, or filled with `fill`) or a text.
export const SIGNS = {
  f1: fingering("1"),
  f2: fingering("2"),
  f3: fingering("3"),
  f4: fingering("4"),
  f5: fingering("5"),
  breath: { label: "Breath mark", parts: [{ d: "M 0.02 -0.4 Q 0.22 -0.32 0.1 -0.08 Q 0.02 0.12 -0.14 0.25", w: 0.14 }] },
  up: { label: "Up-bow", parts: [{ d: "M -0.28 -0.4 L 0 0.4 L 0.28 -0.4", w: 0.09 }] },
  down: {
    label: "Down-bow",
    parts: [
      { d: "M -0.34 0.4 L -0.34 -0.3 M 0.34 -0.3 L 0.34 0.4", w: 0.09 },
      { d: "M -0.39 -0.4 L 0.39 -0.4 L 0.39 -0.2 L -0.39 -0.2 Z", fill: true },
    ],
  },
  fermata: {
    label: "Fermata",
    parts: [
      { d: "M -0.55 0.3 C -0.55 -0.42 0.55 -0.42 0.55 0.3", w: 0.09 },
      { d: circle(0, 0.18, 0.09), fill: true },
    ],
  },
  p: dynamic("p", "piano"),
  mp: dynamic("mp", "mezzo-piano"),
  mf: dynamic("mf", "mezzo-forte"),
  f: dynamic("f", "forte"),
  cresc: { label: "Crescendo", parts: [{ d: "M 1 -0.28 L -1 0 L 1 0.28", w: 0.07 }] },
  dim: { label: "Diminuendo", parts: [{ d: "M -1 -0.28 L 1 0 L -1 0.28", w: 0.07 }] },
  vs: { label: "V.S.", parts: [{ text: "V.S.", font: serif, bold: true, italic: true }] },
  glasses: {
    label: "Glasses (watch)",
    parts: [
      { d: `${circle(-0.36, 0.05, 0.24)} ${circle(0.36, 0.05, 0.24)}`, w: 0.08 },
      { d: "M -0.12 0 Q 0 -0.1 0.12 0 M -0.6 0 L -0.75 -0.2 M 0.6 0 L 0.75 -0.2", w: 0.08 },
    ],
  },
};

// --- the model ----------------------------------------------------------

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
export const MAX_FILE_BYTES = 4 * 1024 * 1024;
export const MAX_TEXT = 200;
export const MAX_POINTS = 4000;
const MAX_MARKS = 20000;
const MAX_PAGE = 100000;
const KINDS = new Set(["pen", "highlighter", "sign", "text"]);

export function newId() {
  const b = crypto.getRandomValues(new Uint8Array(9));
  return [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
}

// A point as kept: rounded, and held within the reach of its page (a
// stroke drawn off the page's edge stays along it).
const round = (x) => Math.round(Math.min(Math.max(x, -0.5), 1.5) * 1e5) / 1e5;
export const roundPoint = ([x, y, p]) => (p === undefined ? [round(x), round(y)] : [round(x), round(y), Math.round(p * 100) / 100]);

// --- reading what is stored or imported -----------------------------------

const coordinate = (x) => typeof x === "number" && Number.isFinite(x) && x >= -0.5 && x <= 1.5;
const colourOk = (c) => COLOURS.some((k) => k.value === c);
const widthOk = (w) => WIDTHS.some((k) => k.value === w);

// One mark as it must be, or null: what a file brings is data another
// device, version or hand wrote.
export function cleanMark(m) {
  if (!m || typeof m !== "object" || !KINDS.has(m.kind)) return null;
  if (typeof m.id !== "string" || !/^[0-9a-z]{1,32}$/.test(m.id)) return null;
  if (!colourOk(m.colour) || !widthOk(m.width)) return null;
  const base = { id: m.id, kind: m.kind, colour: m.colour, width: m.width };
  if (m.kind === "pen" || m.kind === "highlighter") {
    if (!Array.isArray(m.points) || m.points.length < 1 || m.points.length > MAX_POINTS) return null;
    const points = [];
    for (const p of m.points) {
      if (!Array.isArray(p) || (p.length !== 2 && p.length !== 3) || !coordinate(p[0]) || !coordinate(p[1])) return null;
      if (p.length === 3 && !(typeof p[2] === "number" && p[2] >= 0 && p[2] <= 1)) return null;
      points.push(p.slice());
    }
    return { ...base, points };
  }
  if (!coordinate(m.x) || !coordinate(m.y)) return null;
  if (m.kind === "sign") {
    if (typeof m.sign !== "string" || !Object.hasOwn(SIGNS, m.sign)) return null;
    return { ...base, sign: m.sign, x: m.x, y: m.y };
  }
  if (typeof m.text !== "string" || m.text.length === 0 || m.text.length > MAX_TEXT) return null;
  return { ...base, text: m.text, x: m.x, y: m.y };
}

// The pages of a score's marks, { "n": [mark...] }, as they must be, or
// null for anything that is not that form. `lenient` (for what this device
// stored itself) leaves out what is wrong and keeps the rest.
export function cleanPages(pages, { lenient = false } = {}) {
  if (!pages || typeof pages !== "object" || Array.isArray(pages)) return null;
  const out = {};
  let count = 0;
  for (const [key, list] of Object.entries(pages)) {
    const n = Number(key);
    if (!/^[1-9][0-9]*$/.test(key) || n > MAX_PAGE || !Array.isArray(list)) {
      if (lenient) continue;
      return null;
    }
    let marks = list.map(cleanMark);
    if (lenient) marks = marks.filter(Boolean).slice(0, Math.max(MAX_MARKS - count, 0));
    else if (marks.some((m) => m === null) || count + marks.length > MAX_MARKS) return null;
    count += marks.length;
    if (marks.length) out[key] = marks;
  }
  return out;
}

// --- files of marks -------------------------------------------------------

export const FILE_FORMAT = "mirabend-marks";

export function exportText(sheet, pages) {
  return JSON.stringify({
    format: FILE_FORMAT,
    version: 1,
    score: sheet.uuid,
    title: sheet.title || "",
    exported: new Date().toISOString(),
    pages,
  });
}

export class MarksFileError extends Error {}

// The pages a marks file holds for the score `uuid`; throws MarksFileError
// with what to tell the musician when the file is not one, is damaged, or
// is another score's.
export function parseFile(text, uuid) {
  const damaged = () => new MarksFileError("This file is not a marks file of Mirabend, or it is damaged; nothing was imported.");
  if (typeof text !== "string" || text.length > MAX_FILE_BYTES) throw damaged();
  let data;
  try {
    data = JSON.parse(text);
  } catch {
    throw damaged();
  }
  if (!data || typeof data !== "object" || data.format !== FILE_FORMAT || data.version !== 1) throw damaged();
  if (typeof data.score !== "string" || !UUID.test(data.score)) throw damaged();
  if (data.score.toLowerCase() !== String(uuid).toLowerCase()) {
    const title = typeof data.title === "string" && data.title ? `"${data.title.slice(0, 100)}"` : data.score;
    throw new MarksFileError(`These marks belong to another score (${title}); nothing was imported.`);
  }
  const pages = cleanPages(data.pages);
  if (!pages) throw damaged();
  return pages;
}

// --- geometry -------------------------------------------------------------

// Maps page coordinates to the canvas's pixels for a page drawn with
// pdf.js's `viewport`, and back.
export function mapper(viewport) {
  const [x0, y0, x1, y1] = viewport.viewBox;
  const w = x1 - x0;
  const hgt = y1 - y0;
  return {
    toPixel(u, v) {
      return viewport.convertToViewportPoint(x0 + u * w, y1 - v * hgt);
    },
    toPage(px, py) {
      const [x, y] = viewport.convertToPdfPoint(px, py);
      return [(x - x0) / w, (y1 - y) / hgt];
    },
    // Pixels per point of the page.
    scale: viewport.scale,
  };
}

// A stroke's width in points, at a stylus's pressure where it has one.
export function strokeWidth(m, pressure) {
  const w = m.kind === "highlighter" ? m.width * HIGHLIGHT_FACTOR : m.width;
  // A stylus's pressure thins or thickens the line around its width.
  return pressure === undefined ? w : w * (0.4 + 1.2 * pressure);
}

// --- drawing on a canvas ---------------------------------------------------

// The canvas font of a sign's or text's part at `px` pixels to the em.
export const fontOf = (part, px) =>
  `${part.italic ? "italic " : ""}${part.bold ? "bold " : ""}${Math.max(px, 1)}px ${part.font === serif ? "Georgia, 'Times New Roman', serif" : "Helvetica, Arial, sans-serif"}`;

function drawStroke(ctx, m, map) {
  const pts = m.points.map((p) => [...map.toPixel(p[0], p[1]), p[2]]);
  ctx.strokeStyle = m.colour;
  ctx.fillStyle = m.colour;
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  if (m.kind === "highlighter") ctx.globalAlpha = HIGHLIGHT_ALPHA;
  if (pts.length === 1) {
    ctx.beginPath();
    ctx.arc(pts[0][0], pts[0][1], (strokeWidth(m, pts[0][2]) * map.scale) / 2, 0, 2 * Math.PI);
    ctx.fill();
  } else if (pts[0][2] === undefined) {
    ctx.lineWidth = strokeWidth(m) * map.scale;
    ctx.beginPath();
    ctx.moveTo(pts[0][0], pts[0][1]);
    for (let i = 1; i < pts.length; i++) ctx.lineTo(pts[i][0], pts[i][1]);
    ctx.stroke();
  } else {
    // With pressure, each piece at the width of its end.
    for (let i = 1; i < pts.length; i++) {
      ctx.lineWidth = strokeWidth(m, pts[i][2]) * map.scale;
      ctx.beginPath();
      ctx.moveTo(pts[i - 1][0], pts[i - 1][1]);
      ctx.lineTo(pts[i][0], pts[i][1]);
      ctx.stroke();
    }
  }
  ctx.globalAlpha = 1;
}

function drawParts(ctx, parts, x, y, em, colour) {
  ctx.save();
  ctx.translate(x, y);
  ctx.strokeStyle = colour;
  ctx.fillStyle = colour;
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  for (const part of parts) {
    if (part.text !== undefined) {
      ctx.font = fontOf(part, em);
      ctx.textAlign = "center";
      ctx.textBaseline = "middle";
      ctx.fillText(part.text, 0, 0);
      continue;
    }
    ctx.save();
    ctx.scale(em, em);
    const path = new Path2D(part.d);
    if (part.fill) ctx.fill(path);
    else {
      ctx.lineWidth = part.w;
      ctx.stroke(path);
    }
    ctx.restore();
  }
  ctx.restore();
}

export function signSize(m) {
  return SIGN_SIZE[m.width] ?? 16;
}

// Draws one mark onto the context of a page drawn with `map` (mapper()).
export function drawMark(ctx, m, map) {
  if (m.kind === "pen" || m.kind === "highlighter") return drawStroke(ctx, m, map);
  const [x, y] = map.toPixel(m.x, m.y);
  const em = signSize(m) * map.scale;
  if (m.kind === "sign") return drawParts(ctx, SIGNS[m.sign].parts, x, y, em, m.colour);
  // A text is text: drawn as the characters typed, never read as markup.
  return drawParts(ctx, [{ text: m.text, font: sans }], x, y, em * 0.8, m.colour);
}

export function drawMarks(ctx, marks, viewport) {
  if (!marks?.length) return;
  const map = mapper(viewport);
  ctx.save();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  for (const m of marks) drawMark(ctx, m, map);
  ctx.restore();
}

// --- the eraser --------------------------------------------------------------

function segmentDistance(px, py, ax, ay, bx, by) {
  const dx = bx - ax;
  const dy = by - ay;
  const len = dx * dx + dy * dy;
  const t = len ? Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / len)) : 0;
  return Math.hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// The marks under the pixel (px, py) of a page drawn with `map`, within
// `reach` pixels: a stroke anywhere along it, a sign or text around its
// anchor.
export function marksAt(marks, map, px, py, reach) {
  const hit = [];
  for (const m of marks) {
    if (m.kind === "pen" || m.kind === "highlighter") {
      const pts = m.points.map((p) => map.toPixel(p[0], p[1]));
      const half = (strokeWidth(m) * map.scale) / 2 + reach;
      let near = pts.length === 1 && Math.hypot(px - pts[0][0], py - pts[0][1]) <= half;
      for (let i = 1; i < pts.length && !near; i++) near = segmentDistance(px, py, ...pts[i - 1], ...pts[i]) <= half;
      if (near) hit.push(m);
    } else {
      const [x, y] = map.toPixel(m.x, m.y);
      const em = signSize(m) * map.scale;
      const wide = m.kind === "text" ? Math.max(em, (m.text.length * em * 0.5) / 2) : em;
      if (Math.abs(px - x) <= wide + reach && Math.abs(py - y) <= em * 0.6 + reach) hit.push(m);
    }
  }
  return hit;
}

