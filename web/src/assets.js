// Where the build put pdf.js's worker and its fonts and character maps;
// their names carry a hash of their content (see build.mjs).
/* global __MIRABEND_PDF_WORKER__, __MIRABEND_PDFJS_DATA__ */
export const PDF_WORKER_URL = __MIRABEND_PDF_WORKER__;
export const PDFJS_DATA_URL = __MIRABEND_PDFJS_DATA__;
