// Flattens marks into a copy of a score with pdf-lib, in a worker of its
// own so that the page stays responsive while a long score is written.
// It is handed { bytes, pages } (the score's file and its marks by page,
// see marks.js) and answers { bytes } or { error }.
import { LineCapStyle, PDFDocument, StandardFonts, degrees, rgb } from "pdf-lib";
import { HIGHLIGHT_ALPHA, SIGNS, fontOf, signSize, strokeWidth } from "./marks.js";

function colourOf(hex) {
  const n = parseInt(hex.slice(1), 16);
  return rgb(((n >> 16) & 255) / 255, ((n >> 8) & 255) / 255, (n & 255) / 255);
}

// The standard fonts (Helvetica, Times) write only what WinAnsi encodes:
// Latin-1 and a few signs such as "—" and "€".
function encodes(font, text) {
  try {
    font.encodeText(text);
    return true;
  } catch {
    return false;
  }
}

// A text those fonts cannot write ("Dvořák", Japanese, an emoji) is drawn
// by the browser's own fonts, as on the screen, onto a canvas at this many
// pixels to the point (432 dpi: sharp in print), and placed as an image.
// The copy carries no font file, and the text shows in any script the
// device shows.
const PIXELS_PER_POINT = 6;
const MAX_IMAGE_SIDE = 8192;
const PAD = 2;

// The text of `part` at `size` points in `colour` as a PNG image, with its
// size in points and the offset from the text's centre (its anchor) to the
// image's lower left corner, in points, y up.
async function textImage(doc, part, size, colour) {
  // Set as the page on screen draws a text: centred on its anchor.
  const setUp = (ctx, scale) => {
    ctx.font = fontOf(part, size * scale);
    ctx.textAlign = "center";
    ctx.textBaseline = "middle";
    return ctx;
  };
  const measure = (scale) => setUp(new OffscreenCanvas(1, 1).getContext("2d"), scale).measureText(part.text);
  const rough = measure(1);
  const scale = Math.min(PIXELS_PER_POINT, MAX_IMAGE_SIDE / (rough.actualBoundingBoxLeft + rough.actualBoundingBoxRight + 2 * PAD + 1));
  const m = measure(scale);
  const left = Math.ceil(m.actualBoundingBoxLeft) + PAD;
  const top = Math.ceil(m.actualBoundingBoxAscent) + PAD;
  const canvas = new OffscreenCanvas(left + Math.ceil(m.actualBoundingBoxRight) + PAD, top + Math.ceil(m.actualBoundingBoxDescent) + PAD);
  const ctx = setUp(canvas.getContext("2d"), scale);
  ctx.fillStyle = colour;
  ctx.fillText(part.text, left, top);
  const png = await (await canvas.convertToBlob({ type: "image/png" })).arrayBuffer();
  return {
    image: await doc.embedPng(png),
    width: canvas.width / scale,
    height: canvas.height / scale,
    dx: -left / scale,
    dy: -(canvas.height - top) / scale,
  };
}

// Where a canvas cannot be had in a worker, the characters the font lacks
// show as "?".
const winAnsi = (font, text) => Array.from(text, (ch) => (encodes(font, ch) ? ch : "?")).join("");

async function flatten(bytes, pages) {
  const doc = await PDFDocument.load(bytes, { ignoreEncryption: true, updateMetadata: false });
  const fonts = {
    sans: await doc.embedFont(StandardFonts.Helvetica),
    sansBold: await doc.embedFont(StandardFonts.HelveticaBold),
    serifBoldItalic: await doc.embedFont(StandardFonts.TimesRomanBoldItalic),
  };
  const count = doc.getPageCount();
  for (const [key, marks] of Object.entries(pages)) {
    const n = Number(key);
    if (!(n >= 1 && n <= count) || !marks.length) continue;
    const page = doc.getPage(n - 1);
    const box = page.getCropBox();
    const turn = ((page.getRotation().angle % 360) + 360) % 360;
    // Page coordinates (0..1 from the top left of the unrotated page) are
    // an SVG path's from the top left corner, scaled to the box.
    const top = { x: box.x, y: box.y + box.height };
    const at = (u, v) => ({ x: box.x + u * box.width, y: box.y + box.height - v * box.height });
    for (const m of marks) {
      const colour = colourOf(m.colour);
      if (m.kind === "pen" || m.kind === "highlighter") {
        const pts = m.points;
        const pressure = pts[0].length === 3;
        const opacity = m.kind === "highlighter" ? HIGHLIGHT_ALPHA : 1;
        if (pts.length === 1) {
          const c = at(pts[0][0], pts[0][1]);
          page.drawCircle({ ...c, size: strokeWidth(m, pts[0][2]) / 2, color: colour, opacity });
        } else if (!pressure) {
          const d = pts.map((p, i) => `${i ? "L" : "M"} ${(p[0] * box.width).toFixed(2)} ${(p[1] * box.height).toFixed(2)}`).join(" ");
          page.drawSvgPath(d, { ...top, borderColor: colour, borderWidth: strokeWidth(m), borderOpacity: opacity, borderLineCap: LineCapStyle.Round });
        } else {
          for (let i = 1; i < pts.length; i++) {
            page.drawLine({
              start: at(pts[i - 1][0], pts[i - 1][1]),
              end: at(pts[i][0], pts[i][1]),
              thickness: strokeWidth(m, pts[i][2]),
              color: colour,
              opacity,
              lineCap: LineCapStyle.Round,
            });
          }
        }
        continue;
      }
      // A sign or a text stands upright as the page is shown.
      const c = at(m.x, m.y);
      const em = signSize(m);
      const parts = m.kind === "sign" ? SIGNS[m.sign].parts : [{ text: m.text, font: "sans" }];
      // The point `dx`, `dy` points from the centre, turned with the mark.
      const r = (turn * Math.PI) / 180;
      const from = (dx, dy) => ({ x: c.x + dx * Math.cos(r) - dy * Math.sin(r), y: c.y + dx * Math.sin(r) + dy * Math.cos(r) });
      for (const part of parts) {
        if (part.text !== undefined) {
          const font = part.font === "serif" ? fonts.serifBoldItalic : part.bold ? fonts.sansBold : fonts.sans;
          const size = m.kind === "text" ? em * 0.8 : em;
          if (!encodes(font, part.text) && typeof OffscreenCanvas === "function") {
            const { image, width, height, dx, dy } = await textImage(doc, part, size, m.colour);
            page.drawImage(image, { ...from(dx, dy), width, height, rotate: degrees(turn) });
            continue;
          }
          const text = winAnsi(font, part.text);
          // The line starts left of the centre and below it.
          page.drawText(text, { ...from(-font.widthOfTextAtSize(text, size) / 2, -size * 0.35), size, font, color: colour, rotate: degrees(turn) });
        } else if (part.fill) {
          page.drawSvgPath(part.d, { ...c, scale: em, color: colour, rotate: degrees(turn) });
        } else {
          page.drawSvgPath(part.d, { ...c, scale: em, borderColor: colour, borderWidth: part.w, borderLineCap: LineCapStyle.Round, rotate: degrees(turn) });
        }
      }
    }
  }
  return doc.save({ useObjectStreams: false });
}

self.onmessage = async ({ data }) => {
  try {
    const out = await flatten(data.bytes, data.pages);
    self.postMessage({ bytes: out }, [out.buffer]);
  } catch (err) {
    self.postMessage({ error: err?.message || String(err) });
  }
};
