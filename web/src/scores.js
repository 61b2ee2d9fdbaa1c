// Opening a score with pdf.js, for the reader and the thumbnails alike:
// pdf.js itself, loaded with the first score and not with the login, one
// worker for every document, and the bytes from this device when the score
// is kept on it, by ranges from the server otherwise.
import * as api from "./api.js";
import * as offline from "./offline.js";
import { PDF_WORKER_URL, PDFJS_DATA_URL } from "./assets.js";

let loading = null;

// { lib, worker }: the pdf.js module and the one worker every document
// shares, so that a setlist's next piece or a thumbnail opens without
// starting (and fetching) a worker of its own.
export function pdfjs() {
  loading ??= import("pdfjs-dist/legacy/build/pdf.mjs").then(
    (lib) => {
      lib.GlobalWorkerOptions.workerSrc = PDF_WORKER_URL;
      return { lib, worker: new lib.PDFWorker({ name: "mirabend-reader" }) };
    },
    (err) => {
      loading = null;
      throw err;
    },
  );
  return loading;
}

const DOCUMENT_OPTIONS = {
  withCredentials: false,
  // Small ranges, since before the first page pdf.js walks the page tree to
  // the last page, reading every page's dictionary: in a scanned score
  // those lie a page's image apart, and a large range would fetch much of
  // each image with them (128 KiB ranges fetched 26 MB of a 60 MiB score
  // before its first page; 2 KiB ranges fetch 0.8 MB). A larger object,
  // an image or a page's content, still comes in one request, since pdf.js
  // joins the missing ranges it knows it needs.
  rangeChunkSize: 2 * 1024,
  // Fetch only what the pages drawn need, by ranges, instead of streaming
  // the whole file first.
  disableAutoFetch: true,
  disableStream: true,
  isEvalSupported: false,
  standardFontDataUrl: `${PDFJS_DATA_URL}standard_fonts/`,
  cMapUrl: `${PDFJS_DATA_URL}cmaps/`,
  cMapPacked: true,
};

async function source(sheet) {
  try {
    if (await offline.isKept(sheet.uuid)) {
      const data = await offline.keptScoreData(sheet.uuid);
      if (data) return { data: new Uint8Array(data) };
    }
  } catch {
    // The device's copy cannot be read; the server's may still be there.
  }
  return api.sheetSource(sheet.uuid);
}

// pdf.js's loading task for the sheet's file; `.promise` gives the document
// and `.destroy()` lets it go.
export async function openScore(sheet) {
  const [{ lib, worker }, src] = await Promise.all([pdfjs(), source(sheet)]);
  return lib.getDocument({ ...src, ...DOCUMENT_OPTIONS, worker });
}
