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

// pdf.js's range size: what it asks for at a time, and what every range
// handed to it is cut to. Small, since a scanned score's page dictionaries
// lie a page's image apart and each is read on its own (128 KiB ranges read
// 26 MB of a 60 MiB score before its first page; 2 KiB ranges 0.8 MB). A
// larger object, an image or a page's content, still comes in one request,
// since pdf.js joins the ranges it knows it needs.
const RANGE_CHUNK = 2 * 1024;

const DOCUMENT_OPTIONS = {
  withCredentials: false,
  // Fetch only what the pages drawn need, by ranges, instead of the whole
  // file.
  disableAutoFetch: true,
  disableStream: true,
  isEvalSupported: false,
  standardFontDataUrl: `${PDFJS_DATA_URL}standard_fonts/`,
  cMapUrl: `${PDFJS_DATA_URL}cmaps/`,
  cMapPacked: true,
};

// The device's copy of a kept score, or null.
export async function kept(sheet) {
  try {
    if (await offline.isKept(sheet.uuid)) {
      const data = await offline.keptScoreData(sheet.uuid);
      if (data) return new Uint8Array(data);
    }
  } catch {
    // The device's copy cannot be read; the server's may still be there.
  }
  return null;
}

// The sheet opened with pdf.js: { promise (the document), destroy(), failure()
// (what went wrong with the server's copy, when something did) }. A kept
// score is read from this device, any other from the server, and what
// drawing `page` needs first is read ahead when it is the first.
export async function openScore(sheet, { page = 1 } = {}) {
  const loading = pdfjs();
  // Its failure shows below, once it is waited for.
  loading.catch(() => {});
  // The reading by ranges, like pdf.js, loads with the first score.
  const [data, { loadingTask, rangedSource }] = await Promise.all([kept(sheet), import("./ranges.js")]);
  const fetchRanges = (range, { signal } = {}) => api.sheetResponse(sheet.uuid, { signal, headers: { Range: range } });
  // The file's end is asked for while pdf.js itself may still be loading.
  const opened = data
    ? { source: { data }, ranges: null }
    : await rangedSource(loading.then(({ lib }) => lib), fetchRanges, RANGE_CHUNK, { firstPage: page === 1 });
  const { lib, worker } = await loading;
  return loadingTask(lib, opened, { ...DOCUMENT_OPTIONS, rangeChunkSize: RANGE_CHUNK, worker });
}
