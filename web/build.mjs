// Builds the client into dist/: index.html, one bundled script, one
// stylesheet, and pdf.js's worker and font data as plain files beside them,
// so that the page loads nothing from anywhere but its own origin.
import * as esbuild from "esbuild";
import { cpSync, mkdirSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, "dist");
const pdfjs = join(here, "node_modules", "pdfjs-dist");

rmSync(dist, { recursive: true, force: true });
mkdirSync(dist, { recursive: true });

await esbuild.build({
  entryPoints: { app: join(here, "src", "main.js"), style: join(here, "src", "style.css") },
  outdir: dist,
  bundle: true,
  format: "esm",
  platform: "browser",
  // The legacy build of pdf.js brings its own polyfills; this target keeps
  // the rest readable by the tablets of a few years ago.
  target: ["es2020", "safari14", "chrome90", "firefox90"],
  minify: true,
  sourcemap: true,
  legalComments: "eof",
  // pdf.js reaches for these only when it runs under Node.
  external: ["fs", "http", "https", "url", "canvas", "path2d"],
  logLevel: "warning",
});

cpSync(join(here, "src", "index.html"), join(dist, "index.html"));
cpSync(join(pdfjs, "legacy", "build", "pdf.worker.min.mjs"), join(dist, "pdf.worker.js"));
cpSync(join(pdfjs, "standard_fonts"), join(dist, "pdfjs", "standard_fonts"), { recursive: true });
cpSync(join(pdfjs, "cmaps"), join(dist, "pdfjs", "cmaps"), { recursive: true });
console.log(`web client built in ${dist}`);
