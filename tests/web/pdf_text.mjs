// The text of each page of a PDF as pdf.js reads it: prints a JSON list of
// pages, each a list of its text items' strings.
//
//     node pdf_text.mjs score.pdf
import { readFileSync } from "node:fs";

const lib = await import("../../web/node_modules/pdfjs-dist/legacy/build/pdf.mjs");
const doc = await lib.getDocument({ data: new Uint8Array(readFileSync(process.argv[2])), isEvalSupported: false, verbosity: 0 }).promise;
const pages = [];
for (let n = 1; n <= doc.numPages; n++) {
  const content = await (await doc.getPage(n)).getTextContent();
  pages.push(content.items.map((item) => item.str).filter((s) => s.trim()));
}
process.stdout.write(JSON.stringify(pages));
