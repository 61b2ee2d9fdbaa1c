// Reading a score from the server by byte ranges, for pdf.js.
//
// Before it draws the first page, pdf.js reads the dictionary of every page
// up to the last one (to check the page count), one after the other, and
// each is a round trip: in a scanned score of 200 pages those lie a page's
// image apart, and the walk took longer than the first page itself. So this
// reads the file's cross-reference table itself, finds the page tree's
// objects and asks for all of them in one request of many ranges
// (multipart/byteranges), while pdf.js starts; when pdf.js asks for them,
// they are here. The first page's contents, images and fonts follow in the
// same way while pdf.js walks the tree. Everything else pdf.js asks for goes
// to the server as it asks, one range a request.
//
// Nothing here is needed for a correct score: a file that this does not
// understand (a cross-reference stream, a damaged table) is read by pdf.js
// alone, range by range.

// The end of the file read first: its cross-reference table and trailer,
// and the whole of a small score.
export const TAIL_BYTES = 32 * 1024;
// No object of the page tree is read beyond this from here (the catalog and
// the root node, which may list thousands of kids, beyond the larger);
// pdf.js asks for the rest of a larger one itself.
const MAX_OBJECT = 16 * 1024;
const MAX_ROOT = 1024 * 1024;
// Ranges go in one request while its Range header stays below this.
const MAX_RANGE_HEADER = 8000;
// Requests of many ranges in flight at once, leaving the browser's other
// connections to the ranges pdf.js waits for.
const PARALLEL = 3;
// What is read ahead for the first page: the objects its dictionary names,
// to this depth (a font, its descriptor, its file), of at most this many
// bytes in all; the start of each is read for the names in it.
const PAGE_DEPTH = 4;
const MAX_PAGE_BYTES = 8 * 1024 * 1024;
const OBJECT_HEAD = 4096;
// A section of the cross-reference table that lies before the file's end is
// read in a window of this size at first, four times larger each time it
// runs past its window, in at most this many windows in all.
const XREF_WINDOW = 32 * 1024;
const MAX_WINDOWS = 4;
// How long a range that could not be fetched waits before it is asked for
// again, attempt by attempt (the last for every attempt after).
const RETRY_MS = [500, 1000, 2000, 4000, 8000, 10000];
// How deep a page tree is followed: pdf.js walks down the first and the
// last branch of each level.
const MAX_DEPTH = 8;

// Bytes as text, one character a byte, for reading the file's syntax.
const latin1 = new TextDecoder("latin1");

function text(bytes) {
  return latin1.decode(bytes);
}

// --- the cross-reference table -------------------------------------------

// The objects a classic cross-reference table gives, read from `windows`:
// [base, bytes] pairs, each the bytes of the file from position `base`, the
// last of them reaching the file's end. { offsets (object number to
// position, the newest section's first), boundaries (every position where
// an object or a table starts, sorted), root (the catalog's object number),
// needed (the position of a section that lies in no window, or runs past
// the end of the one it starts in, when one does) }, or null when the file
// ends in no such table.
export function crossReference(windows) {
  const texts = windows.map(([base, source]) => [base, typeof source === "string" ? source : text(source)]);
  const [tailBase, tail] = texts.at(-1);
  const mark = tail.lastIndexOf("startxref");
  if (mark < 0) return null;
  const found = /^startxref\s+(\d{1,15})/.exec(tail.slice(mark, mark + 40));
  if (!found) return null;
  const offsets = new Map();
  const boundaries = new Set([tailBase + mark]);
  let root = null;
  let needed = null;
  let at = Number(found[1]);
  const seen = new Set();
  const length = tailBase + tail.length;
  while (at !== null && at < length && !seen.has(at) && seen.size < 32) {
    const window = texts.find(([base, t]) => base <= at && at < base + t.length);
    if (!window) {
      needed = at;
      break;
    }
    const section = readSection(window[1], at - window[0]);
    if (section?.cut && window !== texts.at(-1)) {
      // A larger window at the same place may hold it.
      needed = at;
      break;
    }
    if (!section || section.cut) break;
    seen.add(at);
    boundaries.add(at);
    for (const [number, offset] of section.entries) {
      if (!offsets.has(number)) offsets.set(number, offset);
      boundaries.add(offset);
    }
    root ??= section.root;
    at = section.prev;
  }
  if (needed === null && (offsets.size === 0 || root === null)) return null;
  return { offsets, boundaries: sorted(boundaries), root, needed };
}

function sorted(set) {
  return [...set].sort((a, b) => a - b);
}

const SECTION_START = /\s*xref\s*/y;
const SUBSECTION = /\s*(\d{1,10})\s+(\d{1,10})\s+/y;
const ENTRY = /(\d{1,10})\s+(\d{1,5})\s+([nf])\s*/y;
const TRAILER = /\s*trailer\s*/y;

// One section of the table at `i` of `s`: { entries: [[number, offset]] of
// the objects in use, root, prev }, { cut: true } when `s` ends before the
// section does, or null when there is none there.
function readSection(s, i) {
  const cut = (pos) => (pos >= s.length - 64 ? { cut: true } : null);
  SECTION_START.lastIndex = i;
  if (!SECTION_START.test(s)) return cut(i);
  let pos = SECTION_START.lastIndex;
  const entries = [];
  for (;;) {
    TRAILER.lastIndex = pos;
    if (TRAILER.test(s)) {
      pos = TRAILER.lastIndex;
      break;
    }
    SUBSECTION.lastIndex = pos;
    const head = SUBSECTION.exec(s);
    if (!head) return cut(pos);
    pos = SUBSECTION.lastIndex;
    const first = Number(head[1]);
    const count = Number(head[2]);
    for (let k = 0; k < count; k++) {
      ENTRY.lastIndex = pos;
      const entry = ENTRY.exec(s);
      if (!entry) return cut(pos);
      pos = ENTRY.lastIndex;
      if (entry[3] === "n") entries.push([first + k, Number(entry[1])]);
    }
  }
  const end = s.indexOf("startxref", pos);
  if (end < 0 && s.length - pos < 4096) return { cut: true };
  const trailer = s.slice(pos, Math.min(end < 0 ? Infinity : end, pos + 4096));
  const root = /\/Root\s+(\d{1,10})\s+\d{1,5}\s+R/.exec(trailer);
  const prev = /\/Prev\s+(\d{1,15})/.exec(trailer);
  return { entries, root: root ? Number(root[1]) : null, prev: prev ? Number(prev[1]) : null };
}

// Where object `number` lies: [begin, end), ending where the next object or
// table begins, or null when the table does not name it.
export function objectSpan(table, number, length, most = MAX_OBJECT) {
  const begin = table.offsets.get(number);
  if (begin === undefined || begin >= length) return null;
  const list = table.boundaries;
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid] <= begin) lo = mid + 1;
    else hi = mid;
  }
  const next = lo < list.length ? list[lo] : length;
  return [begin, Math.min(next, begin + most, length)];
}

// --- objects ---------------------------------------------------------------

// What the page walk needs of an object's text: the catalog's page tree,
// a tree node's kids, and whether it is a node of the tree rather than a
// page.
export function pageTreeOf(source) {
  const s = typeof source === "string" ? source : text(source);
  const pages = /\/Pages\s+(\d{1,10})\s+\d{1,5}\s+R/.exec(s);
  return {
    pages: pages ? Number(pages[1]) : null,
    kids: refsIn(kidsOf(s)),
    node: /\/Type\s*\/Pages\b/.test(s),
  };
}

// The text of a node's /Kids array, or "".
function kidsOf(s) {
  const key = s.indexOf("/Kids");
  if (key < 0) return "";
  const open = /^\s*\[/.exec(s.slice(key + 5, key + 5 + 256));
  if (!open) return "";
  const from = key + 5 + open[0].length;
  const close = s.indexOf("]", from);
  return close < 0 ? "" : s.slice(from, close);
}

// The object numbers of the references ("12 0 R") in `s`. Every pattern
// here runs in time linear in its text: the numbers have bounded lengths
// and a reference starts only where a number does.
function refsIn(s) {
  return [...s.matchAll(/(?<!\d)(\d{1,10})\s+\d{1,5}\s+R\b/g)].map((m) => Number(m[1]));
}

// What an object names that drawing a page may need: the references in its
// dictionary (before a stream's data), but for a page's parent, its
// annotations and what it only links to or describes.
const NOT_DRAWN = /\/(?:Parent|Annots|Thumb|Metadata|B|PieceInfo)\s*(?:\d{1,10}\s+\d{1,5}\s+R|\[[^\]]{0,16384}\])/g;

export function drawnRefs(source) {
  const s = typeof source === "string" ? source : text(source);
  const data = /\bstream\r?\n/.exec(s);
  const dictionary = data ? s.slice(0, data.index) : s;
  return refsIn(dictionary.replace(NOT_DRAWN, ""));
}

// --- multipart/byteranges --------------------------------------------------

// The parts of a multipart/byteranges body: [{ begin, bytes }]. Each part's
// length is taken from its Content-Range, so bytes in a part that look like
// the boundary are only bytes.
export function byteRanges(body, boundary) {
  const delimiter = `--${boundary}`;
  const parts = [];
  let pos = indexOf(body, delimiter, 0);
  while (pos >= 0) {
    pos += delimiter.length;
    if (body[pos] === 0x2d && body[pos + 1] === 0x2d) break;
    const headEnd = indexOf(body, "\r\n\r\n", pos);
    if (headEnd < 0) break;
    const head = text(body.subarray(pos, headEnd));
    const range = /content-range:\s*bytes\s+(\d+)-(\d+)\/(\d+|\*)/i.exec(head);
    if (!range) throw new Error("A part of the answer has no range.");
    const begin = Number(range[1]);
    const size = Number(range[2]) - begin + 1;
    const start = headEnd + 4;
    if (size < 0 || start + size > body.length) throw new Error("A part of the answer is cut short.");
    parts.push({ begin, bytes: body.subarray(start, start + size) });
    pos = indexOf(body, delimiter, start + size);
  }
  return parts;
}

function indexOf(bytes, needle, from) {
  const first = needle.charCodeAt(0);
  const last = bytes.length - needle.length;
  outer: for (let i = bytes.indexOf(first, from); i >= 0 && i <= last; i = bytes.indexOf(first, i + 1)) {
    for (let k = 1; k < needle.length; k++) if (bytes[i + k] !== needle.charCodeAt(k)) continue outer;
    return i;
  }
  return -1;
}

// The parts of an answer to a Range request: [{ begin, bytes }], and the
// file's length (null for several parts). The whole file (a 200) is taken only when `whole` says so:
// a part of it is never worth reading all of it.
export async function answerParts(response, whole = false) {
  if (response.status === 200 && !whole) {
    response.body?.cancel().catch(() => {});
    throw new Error("The server sent the whole file instead of a part.");
  }
  const body = new Uint8Array(await response.arrayBuffer());
  if (response.status === 200) return { parts: [{ begin: 0, bytes: body }], length: body.length };
  const type = response.headers.get("Content-Type") || "";
  const boundary = /multipart\/byteranges;\s*boundary="?([^";]+)"?/i.exec(type);
  if (boundary) {
    return { parts: byteRanges(body, boundary[1]), length: null };
  }
  const range = /bytes\s+(\d+)-(\d+)\/(\d+)/.exec(response.headers.get("Content-Range") || "");
  if (!range) throw new Error("The answer names no range.");
  return { parts: [{ begin: Number(range[1]), bytes: body }], length: Number(range[3]) };
}

// --- opening -------------------------------------------------------------

// What pdf.js opens a file with, given pdf.js's module (or its promise) and
// `fetchRanges` (see ScoreRanges) for the file: the file's end is read
// first, and that is all of a small score. `firstPage` reads the first
// page's objects ahead too, for a score opened there. { source (for
// pdf.js's getDocument: data or a range transport), ranges (the
// ScoreRanges, or null) }.
export async function rangedSource(library, fetchRanges, chunk, { firstPage = true } = {}) {
  const { parts, length } = await answerParts(await fetchRanges(`bytes=-${TAIL_BYTES}`), true);
  const [{ begin, bytes }] = parts;
  if (begin === 0 && bytes.length === length) return { source: { data: bytes }, ranges: null };
  const lib = await library;
  const transport = new lib.PDFDataRangeTransport(length, null);
  const ranges = new ScoreRanges({
    fetchRanges,
    length,
    chunk,
    deliver: (at, data) => transport.onDataRange(at, data),
  });
  ranges.keep(begin, bytes);
  transport.requestDataRange = (from, to) => {
    ranges.serve(from, to);
  };
  transport.abort = () => ranges.close();
  ranges.readPageTree(begin, bytes, { firstPage }).catch(() => {});
  return { source: { range: transport }, ranges };
}

// pdf.js's loading of `source` (from rangedSource, or the data of a kept
// score): { promise (the document), destroy(), failure() (what the server
// said when it refused a range, or null) }. Destroying it stops the reading
// ahead too, also while pdf.js is still opening the file.
export function loadingTask(lib, { source, ranges }, options) {
  const task = lib.getDocument({ ...source, ...options });
  const failure = () => ranges?.failure ?? null;
  return {
    promise: task.promise.catch((err) => {
      throw failure() ?? err;
    }),
    destroy: () => {
      ranges?.close();
      return task.destroy();
    },
    failure,
  };
}

// --- the reader ------------------------------------------------------------

// One score read by ranges. `fetchRanges(header, { signal })` asks the
// server for the Range header's value and gives its Response (or throws
// what went wrong); `length` is the file's; `chunk` is pdf.js's range size,
// to which everything handed to it is cut. `deliver(begin, bytes)` gives
// pdf.js a range it asked for.
export class ScoreRanges {
  constructor({ fetchRanges, length, chunk, deliver }) {
    this.fetchRanges = fetchRanges;
    this.length = length;
    this.chunk = chunk;
    this.deliver = deliver;
    // Whole chunks read ahead and not yet asked for, by chunk number, and
    // the reads that will bring more.
    this.chunks = new Map();
    this.coming = new Map();
    this.control = new AbortController();
    this.closed = false;
    this.failure = null;
    this.walking = false;
    this.delivered = new Set();
    this.pageReading = null;
  }

  close() {
    this.closed = true;
    this.control.abort();
    this.chunks.clear();
    this.coming.clear();
  }

  // Keeps the whole chunks of `bytes`, which begin at `begin`.
  keep(begin, bytes) {
    const c = this.chunk;
    let first = Math.ceil(begin / c);
    for (; first * c < begin + bytes.length; first++) {
      const from = first * c;
      const to = Math.min(from + c, this.length);
      if (to > begin + bytes.length) break;
      if (!this.chunks.has(first)) this.chunks.set(first, bytes.slice(from - begin, to - begin));
    }
  }

  async request(header) {
    const response = await this.fetchRanges(header, { signal: this.control.signal });
    return answerParts(response);
  }

  // pdf.js asks for [begin, end): from what was read ahead, when all of it
  // is here or coming, or else from the server. While the server cannot be
  // reached the range is asked for again, later and later, until it comes
  // or the score is closed: pdf.js never asks twice for a range that failed,
  // so a page would otherwise stay blank for good once the network is back.
  async serve(begin, end) {
    const c = this.chunk;
    const first = Math.floor(begin / c);
    const last = Math.ceil(end / c);
    const numbers = [];
    for (let n = first; n < last; n++) numbers.push(n);
    if (numbers.every((n) => this.chunks.has(n) || this.coming.has(n))) {
      await Promise.all(numbers.map((n) => this.coming.get(n)));
      if (this.closed) return;
      if (numbers.every((n) => this.chunks.has(n))) {
        const bytes = new Uint8Array(end - begin);
        for (const n of numbers) {
          bytes.set(this.chunks.get(n), n * c - begin);
          // pdf.js keeps what it was given; the page tree's reading may
          // still look at it.
          if (this.walking) this.delivered.add(n);
          else this.chunks.delete(n);
        }
        this.give(begin, bytes);
        return;
      }
    }
    // While the page tree is read, what pdf.js gets from the server is kept
    // here too, for that reading to look at, and marked coming meanwhile.
    let arrived;
    const arrival = new Promise((resolve) => {
      arrived = resolve;
    });
    const mine = numbers.filter((n) => !this.chunks.has(n) && !this.coming.has(n));
    for (const n of mine) this.coming.set(n, arrival);
    try {
      await this.fetchFor(begin, end);
    } finally {
      for (const n of mine) if (this.coming.get(n) === arrival) this.coming.delete(n);
      arrived();
    }
  }

  async fetchFor(begin, end) {
    for (let attempt = 0; ; attempt++) {
      let parts;
      try {
        ({ parts } = await this.request(`bytes=${begin}-${end - 1}`));
      } catch (err) {
        if (this.closed) return;
        if (!unreachable(err)) {
          this.fail(begin, err);
          return;
        }
        await new Promise((resolve) => setTimeout(resolve, RETRY_MS[Math.min(attempt, RETRY_MS.length - 1)]));
        if (this.closed) return;
        continue;
      }
      if (this.closed) return;
      const part = parts.find((p) => p.begin <= begin && p.begin + p.bytes.length >= end);
      if (!part) {
        this.fail(begin, new Error("The server sent another part of the file."));
        return;
      }
      const bytes = part.bytes.subarray(begin - part.begin, end - part.begin);
      if (this.walking) {
        this.keep(begin, bytes);
        for (let n = Math.floor(begin / this.chunk); n * this.chunk < end; n++) this.delivered.add(n);
      }
      this.failure = null;
      this.give(begin, bytes);
      return;
    }
  }

  // Hands pdf.js a range, unless it has let the score go meanwhile (its
  // worker may stop before it tells this so).
  give(begin, bytes) {
    try {
      this.deliver(begin, bytes);
    } catch {
      // Nothing waits for it any more.
    }
  }

  // pdf.js has no way to be told that a range failed; it refuses an answer
  // that ends inside a chunk, and that refusal fails what waited for the
  // range, as a failed request of its own would.
  fail(begin, err) {
    this.failure = err;
    this.give(begin, new Uint8Array(begin + 1 === this.length ? 2 : 1));
  }

  // Reads the spans [begin, end) ahead, cut to whole chunks, in as few
  // requests as the Range header allows; resolves once they are here or
  // have failed.
  async readAhead(spans) {
    const c = this.chunk;
    const wanted = new Set();
    // Chunks already on the way, for pdf.js or for an earlier read.
    const others = new Set();
    for (const [begin, end] of spans) {
      for (let n = Math.floor(begin / c); n * c < end; n++) {
        if (this.coming.has(n)) others.add(this.coming.get(n));
        else if (!this.chunks.has(n)) wanted.add(n);
      }
    }
    const numbers = sorted(wanted);
    // Runs of neighbouring chunks, each one range.
    const runs = [];
    for (const n of numbers) {
      const run = runs.at(-1);
      if (run && run[1] === n) run[1] = n + 1;
      else runs.push([n, n + 1]);
    }
    const requests = [];
    let header = "";
    let members = [];
    for (const [from, to] of runs) {
      const item = `${from * c}-${Math.min(to * c, this.length) - 1}`;
      if (header && header.length + item.length + 1 > MAX_RANGE_HEADER) {
        requests.push({ header, members });
        header = "";
        members = [];
      }
      header += header ? `,${item}` : item;
      members.push([from, to]);
    }
    if (header) requests.push({ header, members });
    const send = async ({ header: h, members: runsOf }) => {
      try {
        const { parts } = await this.request(`bytes=${h}`);
        if (!this.closed) for (const part of parts) this.keep(part.begin, part.bytes);
      } catch {
        // pdf.js asks the server itself for what is not here.
      }
      for (const [from, to] of runsOf) for (let n = from; n < to; n++) this.coming.delete(n);
    };
    // Each chunk is marked coming until its request is answered.
    const waits = requests.map(({ members: runsOf }) => {
      let done;
      const promise = new Promise((resolve) => {
        done = resolve;
      });
      for (const [from, to] of runsOf) for (let n = from; n < to; n++) this.coming.set(n, promise);
      return done;
    });
    let next = 0;
    const worker = async () => {
      while (next < requests.length && !this.closed) {
        const i = next++;
        await send(requests[i]);
        waits[i]();
      }
    };
    await Promise.all(Array.from({ length: Math.min(PARALLEL, requests.length) }, worker));
    for (const done of waits) done();
    await Promise.all(others);
  }

  // Objects whose bytes are here: their text (no more than its first
  // `limit` characters), by object number.
  textsOf(table, numbers, most, limit = Infinity) {
    const texts = new Map();
    for (const number of numbers) {
      const span = objectSpan(table, number, this.length, most);
      const found = span && this.textsFrom(span[0], Math.min(span[1], span[0] + limit));
      if (found != null) texts.set(number, found);
    }
    return texts;
  }

  // Reads the page tree ahead, level by level: the catalog, the root node,
  // every kid of the root and, below it, every kid of the first and the
  // last node of each level, as pdf.js will walk it. With `firstPage`, the
  // objects that drawing the first page starts from come too, once its
  // dictionary is here, while pdf.js walks the tree.
  async readPageTree(tailBegin, tailBytes, { firstPage = true } = {}) {
    this.walking = true;
    try {
      await this.walkPageTree(tailBegin, tailBytes, firstPage);
      await this.pageReading;
    } finally {
      this.walking = false;
      for (const n of this.delivered) this.chunks.delete(n);
      this.delivered.clear();
    }
  }

  // Reads ahead what a page's dictionary (`source`) names for its drawing,
  // and what their dictionaries name in turn.
  async readPage(table, source) {
    let budget = MAX_PAGE_BYTES;
    const seen = new Set();
    let level = drawnRefs(source);
    for (let depth = 0; depth < PAGE_DEPTH && level.length && !this.closed; depth++) {
      const spans = [];
      const numbers = [];
      for (const n of level) {
        if (seen.has(n)) continue;
        seen.add(n);
        const span = objectSpan(table, n, this.length, MAX_PAGE_BYTES);
        if (!span || span[1] - span[0] > budget) continue;
        budget -= span[1] - span[0];
        spans.push(span);
        numbers.push(n);
      }
      await this.readAhead(spans);
      if (this.closed) return;
      const texts = this.textsOf(table, numbers, MAX_PAGE_BYTES, OBJECT_HEAD);
      level = numbers.flatMap((n) => (texts.has(n) ? drawnRefs(texts.get(n)) : []));
    }
  }

  async walkPageTree(tailBegin, tailBytes, firstPage) {
    // Sections of the table that lie before the tail (a linearized file's
    // first one, or an older one an update points back to) are read a
    // window at a time, a few at most.
    const windows = [[tailBegin, tailBytes]];
    let table = crossReference(windows);
    let size = XREF_WINDOW;
    for (let round = 0; table?.needed != null && round < MAX_WINDOWS && !this.closed; round++) {
      const begin = table.needed;
      const end = Math.min(begin + size, this.length);
      await this.readAhead([[begin, end]]);
      const window = this.textsFrom(begin, end);
      if (window === null) return;
      windows.unshift([begin, window]);
      table = crossReference(windows);
      // A section that ran past its window is read again in a larger one.
      if (table?.needed === begin) size *= 4;
    }
    if (!table || table.root === null || this.closed) return;
    let level = [table.root];
    for (let depth = 0; depth < MAX_DEPTH + 2 && level.length && !this.closed; depth++) {
      const most = depth <= 1 ? MAX_ROOT : MAX_OBJECT;
      const spans = level.map((n) => objectSpan(table, n, this.length, most)).filter(Boolean);
      await this.readAhead(spans);
      if (this.closed) return;
      const texts = this.textsOf(table, level, most);
      // The first page is the first leaf of the first branch.
      const first = depth >= 2 ? texts.get(level[0]) : undefined;
      if (firstPage && !this.pageReading && first && !pageTreeOf(first).node) {
        this.pageReading = this.readPage(table, first).catch(() => {});
      }
      const next = [];
      if (depth === 0) {
        const pages = pageTreeOf(texts.get(table.root) ?? "").pages;
        if (pages !== null) next.push(pages);
      } else {
        const nodes = level.map((n) => texts.get(n)).filter((t) => t && pageTreeOf(t).node);
        const walked = depth === 1 ? nodes : [...new Set([nodes[0], nodes.at(-1)])].filter(Boolean);
        for (const t of walked) next.push(...pageTreeOf(t).kids);
      }
      level = next;
    }
  }

  // The text of [begin, end) when all of it is here, or null.
  textsFrom(begin, end) {
    const c = this.chunk;
    const first = Math.floor(begin / c);
    const parts = [];
    for (let n = first; n * c < end; n++) {
      const bytes = this.chunks.get(n);
      if (!bytes) return null;
      parts.push(bytes);
    }
    return text(concat(parts)).slice(begin - first * c, end - first * c);
  }
}

// Whether a request failed for want of the server (no answer, or the front
// without the server behind it) rather than on its word.
function unreachable(err) {
  if (err?.aborted) return false;
  return err?.status === 0 || err?.status === 502 || err?.status === 503 || err?.status === 504;
}

function concat(parts) {
  if (parts.length === 1) return parts[0];
  const out = new Uint8Array(parts.reduce((sum, p) => sum + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}
