// A copy of a score with its marks drawn into it, made in the browser:
// pdf-lib (plain JavaScript, no DOM) writes it in a worker
// (flattenworker.js), which is built into a file of its own and loaded only
// when a marked copy is made, so that neither the login page nor the
// reader carries it.
/* global __MIRABEND_FLATTEN_WORKER__ */

// `bytes`: the score's file; `pages`: its marks by page. Resolves to the
// marked copy's bytes.
export function flatten(bytes, pages) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(__MIRABEND_FLATTEN_WORKER__);
    const end = () => worker.terminate();
    worker.onmessage = ({ data }) => {
      end();
      if (data.error) reject(new Error(`The marked copy could not be made: ${data.error}`));
      else resolve(data.bytes);
    };
    worker.onerror = (e) => {
      end();
      reject(new Error(`The marked copy could not be made: ${e.message || "the worker failed"}`));
    };
    const copy = bytes.slice();
    worker.postMessage({ bytes: copy, pages }, [copy.buffer]);
  });
}
