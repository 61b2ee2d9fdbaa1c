// The client's reading of scores by ranges (web/src/ranges.js), under
// Node.js: its reading of cross-reference tables and multipart answers, and
// pdf.js opening scores through it from a server that answers Range
// requests as ours does.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import test from "node:test";
import { deflateSync } from "node:zlib";
import { byteRanges, crossReference, drawnRefs, loadingTask, pageTreeOf, rangedSource } from "../../web/src/ranges.js";

const lib = await import("../../web/node_modules/pdfjs-dist/legacy/build/pdf.mjs");
const CHUNK = 2048;
const OPTIONS = { rangeChunkSize: CHUNK, disableAutoFetch: true, disableStream: true, isEvalSupported: false, verbosity: 0 };

// --- scores ------------------------------------------------------------------

// A score of `pages` pages, each with its number as text and, with
// `imageBytes`, an incompressible image before it, so that the pages'
// dictionaries lie that far apart as in a scanned score. `fanout` > 0 gives
// a page tree of nodes with that many kids instead of one flat node.
// `tableFirst` puts the cross-reference table at the start of the file, as a
// linearized file has its first one.
function score(pages, { imageBytes = 0, fanout = 0, tableFirst = false } = {}) {
  const objects = [null, null, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"];
  const add = (body) => objects.push(body) && objects.length;
  const kids = [];
  for (let n = 1; n <= pages; n++) {
    let resources = "/Font << /F1 3 0 R >>";
    let draw = "";
    if (imageBytes) {
      const side = Math.max(1, Math.floor(Math.sqrt(imageBytes / 3)));
      const data = randomBytes(side * side * 3);
      const image = add(
        Buffer.concat([
          Buffer.from(
            `<< /Type /XObject /Subtype /Image /Width ${side} /Height ${side} /ColorSpace /DeviceRGB ` +
              `/BitsPerComponent 8 /Length ${data.length} >>\nstream\n`,
            "latin1",
          ),
          data,
          Buffer.from("\nendstream", "latin1"),
        ]),
      );
      resources += ` /XObject << /Im1 ${image} 0 R >>`;
      draw = " q 100 0 0 100 400 20 cm /Im1 Do Q";
    }
    const content = deflateSync(Buffer.from(`BT /F1 36 Tf 200 700 Td (Page ${n}) Tj ET${draw}`, "latin1"));
    const stream = add(
      Buffer.concat([
        Buffer.from(`<< /Length ${content.length} /Filter /FlateDecode >>\nstream\n`, "latin1"),
        content,
        Buffer.from("\nendstream", "latin1"),
      ]),
    );
    kids.push(add(`<< /Type /Page /Parent PARENT /MediaBox [0 0 612 792] /Resources << ${resources} >> /Contents ${stream} 0 R >>`));
  }
  // The tree: leaves under nodes of `fanout` kids, level by level, up to
  // one root (object 2).
  let level = kids.map((k) => ({ ref: k, count: 1 }));
  const parents = new Map();
  while (fanout > 0 && level.length > fanout) {
    const up = [];
    for (let i = 0; i < level.length; i += fanout) {
      const group = level.slice(i, i + fanout);
      const count = group.reduce((sum, g) => sum + g.count, 0);
      const ref = add("");
      objects[ref - 1] = { kids: group.map((g) => g.ref), count };
      for (const g of group) parents.set(g.ref, ref);
      up.push({ ref, count });
    }
    level = up;
  }
  for (const g of level) parents.set(g.ref, 2);
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[1] = { kids: level.map((g) => g.ref), count: pages };
  const node = (o, ref) =>
    `<< /Type /Pages ${ref === 2 ? "" : `/Parent ${parents.get(ref)} 0 R `}/Kids [${o.kids.map((k) => `${k} 0 R`).join(" ")}] /Count ${o.count} >>`;
  const header = Buffer.from("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", "latin1");
  const bodies = objects.map((body, i) => {
    const ref = i + 1;
    let b = body;
    if (typeof b === "object" && !Buffer.isBuffer(b)) b = node(b, ref);
    if (typeof b === "string") b = b.replace("PARENT", `${parents.get(ref)} 0 R`);
    return Buffer.concat([Buffer.from(`${ref} 0 obj\n`), Buffer.isBuffer(b) ? b : Buffer.from(b, "latin1"), Buffer.from("\nendobj\n")]);
  });
  const tableOf = (start) => {
    let at = start;
    let t = `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
    for (const b of bodies) {
      t += `${String(at).padStart(10, "0")} 00000 n \n`;
      at += b.length;
    }
    return `${t}trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\n`;
  };
  const chunks = [header];
  if (tableFirst) {
    // The table's length does not depend on the offsets it lists.
    const table = tableOf(header.length + tableOf(0).length);
    chunks.push(Buffer.from(table, "latin1"), ...bodies, Buffer.from(`startxref\n${header.length}\n%%EOF\n`));
  } else {
    const start = header.length + bodies.reduce((sum, b) => sum + b.length, 0);
    chunks.push(...bodies, Buffer.from(`${tableOf(header.length)}startxref\n${start}\n%%EOF\n`, "latin1"));
  }
  return new Uint8Array(Buffer.concat(chunks));
}

// --- a server ------------------------------------------------------------

// Answers Range requests on `file` as the server does: one range with its
// Content-Range, several as multipart/byteranges. `requests` lists the
// Range headers asked for; `refuse(header)` may give the error a request
// fails with.
function server(file, { refuse = () => false } = {}) {
  const requests = [];
  const sent = { bytes: 0 };
  const fetchRanges = async (header) => {
    requests.push(header);
    await new Promise((resolve) => setImmediate(resolve));
    const refused = refuse(header);
    if (refused) throw refused;
    const items = header
      .replace(/^bytes=/, "")
      .split(",")
      .map((item) => {
        const [first, last] = item.split("-");
        if (first === "") return [Math.max(0, file.length - Number(last)), file.length - 1];
        return [Number(first), Math.min(Number(last), file.length - 1)];
      });
    if (items.length === 1) {
      const [a, b] = items[0];
      sent.bytes += b + 1 - a;
      return new Response(file.slice(a, b + 1), {
        status: 206,
        headers: { "Content-Range": `bytes ${a}-${b}/${file.length}`, "Content-Type": "application/pdf" },
      });
    }
    const boundary = "0123456789abcdef".repeat(4).slice(0, 60);
    const parts = [];
    for (const [a, b] of items) {
      parts.push(Buffer.from(`\r\n--${boundary}\r\nContent-Range: bytes ${a}-${b}/${file.length}\r\nContent-Type: application/pdf\r\n\r\n`));
      parts.push(file.slice(a, b + 1));
      sent.bytes += b + 1 - a;
    }
    parts.push(Buffer.from(`\r\n--${boundary}--\r\n`));
    return new Response(Buffer.concat(parts), {
      status: 206,
      headers: { "Content-Type": `multipart/byteranges; boundary=${boundary}` },
    });
  };
  return { fetchRanges, requests, sent };
}

async function open(file, options = {}) {
  const s = server(file, options);
  const opened = await rangedSource(lib, s.fetchRanges, CHUNK);
  const task = loadingTask(lib, opened, OPTIONS);
  return { doc: await task.promise, task, ranges: opened.ranges, requests: s.requests, sent: s.sent };
}

async function pageText(doc, n) {
  const content = await (await doc.getPage(n)).getTextContent();
  return content.items.map((i) => i.str).join("");
}

// --- the tests -----------------------------------------------------------

test("the page dictionaries come in a few requests, not one each", async () => {
  for (const [name, pages, options] of [
    ["flat tree, scanned", 200, { imageBytes: 30000 }],
    ["tree of nodes of 10", 300, { imageBytes: 20000, fanout: 10 }],
    // Its table is longer than the end read first.
    ["flat tree, 4000 pages", 4000, {}],
    ["table at the start", 200, { imageBytes: 30000, tableFirst: true }],
    ["table at the start, longer than a first window", 3000, { tableFirst: true }],
  ]) {
    const file = score(pages, options);
    const { doc, task, requests, sent } = await open(file);
    assert.equal(doc.numPages, pages, name);
    const opened = requests.length;
    // Without reading ahead pdf.js asks for every page's dictionary.
    assert.ok(opened <= 12, `${name}: ${opened} requests to open: ${requests.join(" ")}`);
    // And a scan is not read whole for them.
    if (options.imageBytes) assert.ok(sent.bytes < file.length / 5, `${name}: ${sent.bytes} bytes of ${file.length} to open`);
    for (const n of [1, 2, pages]) assert.equal(await pageText(doc, n), `Page ${n}`, name);
    await task.destroy();
  }
});

test("what the first page is drawn from comes while pdf.js walks the tree", async () => {
  const file = score(200, { imageBytes: 30000 });
  for (const firstPage of [true, false]) {
    const s = server(file);
    const { source } = await rangedSource(lib, s.fetchRanges, CHUNK, { firstPage });
    const task = lib.getDocument({ ...source, ...OPTIONS });
    const doc = await task.promise;
    const opened = s.requests.length;
    // Its contents, image and font, as pdf.js draws it.
    await (await doc.getPage(1)).getOperatorList();
    const asked = s.requests.slice(opened);
    if (firstPage) assert.deepEqual(asked, []);
    else assert.ok(asked.length > 0, "nothing asked for after opening: the test shows nothing");
    await task.destroy();
  }
});

test("a small score comes in one request, whole", async () => {
  const file = score(3);
  const s = server(file);
  const { source, ranges } = await rangedSource(lib, s.fetchRanges, CHUNK);
  assert.equal(ranges, null);
  assert.deepEqual(source.data, file);
  assert.deepEqual(s.requests, ["bytes=-32768"]);
});

test("a range waits while the server cannot be reached, and comes once it can", async () => {
  let down = false;
  let refused = 0;
  const file = score(60, { imageBytes: 30000 });
  const unreachable = () => Object.assign(new Error("The server cannot be reached."), { status: 0 });
  const { doc, task } = await open(file, { refuse: () => down && ++refused && unreachable() });
  assert.equal(await pageText(doc, 1), "Page 1");
  down = true;
  const page = pageText(doc, 40);
  while (refused < 2) await new Promise((resolve) => setTimeout(resolve, 20));
  down = false;
  assert.equal(await page, "Page 40");
  await task.destroy();
});

test("a range the server refuses fails what waits for it, with the server's words", async () => {
  let gone = false;
  const file = score(60, { imageBytes: 30000 });
  const notFound = () => Object.assign(new Error("Sheet not found"), { status: 404 });
  const { doc, task, ranges } = await open(file, { refuse: () => gone && notFound() });
  assert.equal(await pageText(doc, 1), "Page 1");
  gone = true;
  await assert.rejects(pageText(doc, 40));
  assert.equal(ranges.failure?.message, "Sheet not found");
  await task.destroy();
});

test("a score let go while pdf.js still opens it stops reading ahead", async () => {
  const file = score(200, { imageBytes: 30000 });
  const s = server(file);
  const opened = await rangedSource(lib, s.fetchRanges, CHUNK);
  const task = loadingTask(lib, opened, OPTIONS);
  const refused = assert.rejects(task.promise);
  await task.destroy();
  assert.ok(opened.ranges.closed);
  const sent = s.requests.length;
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.equal(s.requests.length, sent);
  await refused;
});

test("cross-reference tables", () => {
  const latin = (s) => new Uint8Array(Buffer.from(s, "latin1"));
  const head = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
  const table = "xref\n0 3\n0000000000 65535 f \n0000000009 00000 n \n0000000100 00000 n \n";
  const plain = `${head}${table}trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n${head.length}\n%%EOF\n`;
  let t = crossReference([[0, latin(plain)]]);
  assert.deepEqual([...t.offsets], [[1, 9], [2, 100]]);
  assert.equal(t.root, 1);
  assert.equal(t.needed, null);
  // Read from its end only: the table lies before what was read.
  assert.equal(crossReference([[70, latin(plain.slice(70))]]).needed, head.length);
  // A section that runs past the window it starts in is needed whole.
  assert.equal(crossReference([[0, latin(plain.slice(0, 100))], [100, latin(plain.slice(100))]]).needed, head.length);
  // An update: its section names object 2 anew, and the older one is read
  // through /Prev.
  const update = `xref\n2 1\n0000000200 00000 n \ntrailer\n<< /Size 3 /Root 1 0 R /Prev ${head.length} >>\nstartxref\n`;
  const both = `${plain}${update}${plain.length}\n%%EOF\n`;
  t = crossReference([[0, latin(both)]]);
  assert.deepEqual([...t.offsets].sort(), [[1, 9], [2, 200]]);
  assert.ok(t.boundaries.includes(100) && t.boundaries.includes(head.length));
  for (const [name, text] of [
    ["a cross-reference stream", `${head}startxref\n9\n%%EOF\n`],
    ["no startxref", head],
    ["a table cut short", `${head}xref\n0 3\n0000000000 65535 f \nstartxref\n${head.length}\n%%EOF\n`],
    ["startxref beyond the end", `${head}startxref\n99999\n%%EOF\n`],
    ["a table without a root", `${head}${table}trailer\n<< /Size 3 >>\nstartxref\n${head.length}\n%%EOF\n`],
  ]) {
    assert.equal(crossReference([[0, latin(text)]]), null, name);
  }
});

test("page tree objects", () => {
  assert.deepEqual(pageTreeOf("<< /Type /Catalog /PageLabels 9 0 R /Pages 2 0 R >>"), { pages: 2, kids: [], node: false });
  assert.deepEqual(pageTreeOf("<< /Type /Pages /Kids [4 0 R 7 0 R\n10 0 R] /Count 3 >>"), {
    pages: null,
    kids: [4, 7, 10],
    node: true,
  });
  assert.equal(pageTreeOf("<< /Type /Page /Parent 2 0 R >>").node, false);
  // Hostile texts take time linear in their length: a megabyte of digits,
  // and of unclosed arrays.
  assert.deepEqual(pageTreeOf(`<< /Kids [${"1".repeat(1 << 20)}] >>`).kids, []);
  assert.deepEqual(pageTreeOf("/Kids [".repeat(1 << 17)).kids, []);
  assert.equal(drawnRefs(`<< /Annots [${"1 0 R ".repeat(1 << 17)} >>`).length, 1 << 17);
});

test("multipart/byteranges answers", () => {
  const boundary = "b".repeat(60);
  // The first part's bytes hold the boundary itself.
  const body = Buffer.from(
    `\r\n--${boundary}\r\nContent-Range: bytes 0-71/100\r\nContent-Type: application/pdf\r\n\r\n` +
      `xx\r\n--${boundary}\r\n${"y".repeat(4)}` +
      `\r\n--${boundary}\r\ncontent-range: bytes 90-99/100\r\n\r\n0123456789\r\n--${boundary}--\r\n`,
    "latin1",
  );
  const parts = byteRanges(new Uint8Array(body), boundary);
  assert.deepEqual(
    parts.map((p) => [p.begin, p.bytes.length]),
    [
      [0, 72],
      [90, 10],
    ],
  );
  assert.equal(Buffer.from(parts[1].bytes).toString(), "0123456789");
  // Cut inside the last part.
  const cut = body.subarray(0, body.length - 75);
  assert.throws(() => byteRanges(new Uint8Array(cut), boundary));
});
