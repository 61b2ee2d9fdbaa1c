// Draws the app's icon, a note on a staff in the accent colour, as PNG
// files at build time, so that no binary file lives in the repository and
// every size comes from one drawing. A maskable icon keeps the drawing
// inside the middle 60 %, the circle every platform's mask leaves whole.
import { deflateSync } from "node:zlib";

const CRC_TABLE = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "ascii");
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

// An RGBA image of `size` by `size` as a PNG file.
function png(size, rgba) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bits per channel
  header[9] = 6; // RGBA
  const rows = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) {
    rows[y * (size * 4 + 1)] = 0; // no filter
    rgba.copy(rows, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// Whether the point (x, y), both in 0..1 of the drawing's box, is ink.
function ink(x, y) {
  // Five staff lines.
  for (let line = 0; line < 5; line++) {
    const ly = 0.3 + line * 0.1;
    if (Math.abs(y - ly) < 0.018 && x > 0.05 && x < 0.95) return true;
  }
  // A note head, an ellipse tilted up to the right, on the second space
  // from the bottom, and its stem rising from its right side.
  const cx = 0.42;
  const cy = 0.65;
  const a = (-20 * Math.PI) / 180;
  const dx = x - cx;
  const dy = y - cy;
  const u = dx * Math.cos(a) - dy * Math.sin(a);
  const v = dx * Math.sin(a) + dy * Math.cos(a);
  if ((u / 0.14) ** 2 + (v / 0.095) ** 2 <= 1) return true;
  return x > 0.535 && x < 0.57 && y > 0.08 && y < 0.62;
}

const BACKGROUND = [0x7a, 0x2e, 0x1f];
const INK = [0xff, 0xff, 0xff];

// `inset` is the share of each side left around the drawing.
export function icon(size, { inset }) {
  const samples = 4;
  const rgba = Buffer.alloc(size * size * 4);
  const box = size * (1 - 2 * inset);
  const origin = size * inset;
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let hits = 0;
      for (let sy = 0; sy < samples; sy++) {
        for (let sx = 0; sx < samples; sx++) {
          const x = (px + (sx + 0.5) / samples - origin) / box;
          const y = (py + (sy + 0.5) / samples - origin) / box;
          if (x >= 0 && x <= 1 && y >= 0 && y <= 1 && ink(x, y)) hits++;
        }
      }
      const share = hits / (samples * samples);
      const at = (py * size + px) * 4;
      for (let c = 0; c < 3; c++) rgba[at + c] = Math.round(BACKGROUND[c] * (1 - share) + INK[c] * share);
      rgba[at + 3] = 255;
    }
  }
  return png(size, rgba);
}
