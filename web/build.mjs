// Builds the client into dist/, so that the page loads nothing from anywhere
// but its own origin:
//   index.html, manifest.webmanifest, sw.js   fixed names, revalidated on every load
//   assets/                                   names that carry a hash of the content, cached for a year:
//     app-*.js, chunks/*.js, style-*.css      the bundle, split so that pdf.js loads with the reader only
//     pdf.worker-*.js, pdfjs-*/               pdf.js's worker, standard fonts and character maps
//     flatten.worker-*.js                     the worker that writes a marked copy (pdf-lib)
//     icon-*.png                              the app's icons, drawn here (icons.mjs)
// Every text file is also written gzip- and brotli-compressed beside itself
// (name.gz, name.br), for nginx's gzip_static and brotli_static.
import * as esbuild from "esbuild";
import { createHash } from "node:crypto";
import { cpSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { dirname, extname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { brotliCompress, constants as zlib, gzip } from "node:zlib";
import { icon } from "./icons.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, "dist");
const assets = join(dist, "assets");
const pdfjs = join(here, "node_modules", "pdfjs-dist");

const THEME = "#7a2e1f";
const BACKGROUND = "#f7f5f0";

function hashOf(...parts) {
  const h = createHash("sha256");
  for (const p of parts) h.update(p);
  return h.digest("hex").slice(0, 10);
}

function filesUnder(dir) {
  const found = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) found.push(...filesUnder(path));
    else found.push(path);
  }
  return found.sort();
}

// The URL path of a file in dist/.
function urlOf(path) {
  return `/${relative(dist, path).split("\\").join("/")}`;
}

// Writes `content` under assets/ with its hash in the name; returns its URL.
function hashed(base, ext, content) {
  const path = join(assets, `${base}-${hashOf(content)}${ext}`);
  writeFileSync(path, content);
  return urlOf(path);
}

rmSync(dist, { recursive: true, force: true });
mkdirSync(assets, { recursive: true });

// pdf.js's worker, and its fonts and character maps in a folder named by a
// hash of them all, as pdf.js asks for them by their own names.
const worker = hashed("pdf.worker", ".js", readFileSync(join(pdfjs, "legacy", "build", "pdf.worker.min.mjs")));
const pdfjsFiles = [...filesUnder(join(pdfjs, "standard_fonts")), ...filesUnder(join(pdfjs, "cmaps"))];
const pdfjsHash = hashOf(...pdfjsFiles.flatMap((f) => [relative(pdfjs, f), readFileSync(f)]));
const pdfjsData = join(assets, `pdfjs-${pdfjsHash}`);
cpSync(join(pdfjs, "standard_fonts"), join(pdfjsData, "standard_fonts"), { recursive: true });
cpSync(join(pdfjs, "cmaps"), join(pdfjsData, "cmaps"), { recursive: true });

const icons = {
  any192: hashed("icon-192", ".png", icon(192, { inset: 0.12 })),
  any512: hashed("icon-512", ".png", icon(512, { inset: 0.12 })),
  maskable512: hashed("icon-maskable-512", ".png", icon(512, { inset: 0.22 })),
};

// The worker that writes a marked copy with pdf-lib (flattenworker.js), a
// file of its own: only making a marked copy loads it.
const flattenWorker = await esbuild.build({
  entryPoints: [join(here, "src", "flattenworker.js")],
  bundle: true,
  format: "iife",
  platform: "browser",
  target: ["es2020", "safari14", "chrome90", "firefox90"],
  minify: true,
  legalComments: "eof",
  write: false,
  logLevel: "warning",
});
const flattener = hashed("flatten.worker", ".js", flattenWorker.outputFiles[0].contents);

const app = await esbuild.build({
  entryPoints: { app: join(here, "src", "main.js"), style: join(here, "src", "style.css") },
  outdir: assets,
  entryNames: "[name]-[hash]",
  chunkNames: "chunks/[name]-[hash]",
  assetNames: "[name]-[hash]",
  bundle: true,
  splitting: true,
  format: "esm",
  platform: "browser",
  // The legacy build of pdf.js brings its own polyfills; this target keeps
  // the rest readable by the tablets of a few years ago.
  target: ["es2020", "safari14", "chrome90", "firefox90"],
  minify: true,
  sourcemap: true,
  legalComments: "eof",
  metafile: true,
  define: {
    __MIRABEND_PDF_WORKER__: JSON.stringify(worker),
    __MIRABEND_FLATTEN_WORKER__: JSON.stringify(flattener),
    __MIRABEND_PDFJS_DATA__: JSON.stringify(`${urlOf(pdfjsData)}/`),
  },
  // pdf.js reaches for these only when it runs under Node.
  external: ["fs", "http", "https", "url", "canvas", "path2d"],
  logLevel: "warning",
});

const outputs = Object.entries(app.metafile.outputs);
const entry = (name) => outputs.find(([, o]) => o.entryPoint?.endsWith(name));
const [script, scriptInfo] = entry("src/main.js");
const [style] = entry("src/style.css");
const urlOfOut = (out) => urlOf(join(here, out));
// The chunks the entry imports at once load beside it, not after it.
const preloads = scriptInfo.imports.filter((i) => i.kind === "import-statement").map((i) => urlOfOut(i.path));

const page = readFileSync(join(here, "src", "index.html"), "utf8")
  .replace("/style.css", urlOfOut(style))
  .replace("/app.js", urlOfOut(script))
  .replaceAll("/icon-192.png", icons.any192)
  .replace("<!-- preloads -->", preloads.map((p) => `<link rel="modulepreload" href="${p}">`).join("\n"))
  .replaceAll("@THEME@", THEME);
writeFileSync(join(dist, "index.html"), page);

writeFileSync(
  join(dist, "manifest.webmanifest"),
  `${JSON.stringify(
    {
      id: "/",
      name: "Mirabend",
      short_name: "Mirabend",
      description: "The shared library of scores, for reading on a music stand",
      start_url: "/",
      scope: "/",
      display: "standalone",
      background_color: BACKGROUND,
      theme_color: THEME,
      icons: [
        { src: icons.any192, sizes: "192x192", type: "image/png", purpose: "any" },
        { src: icons.any512, sizes: "512x512", type: "image/png", purpose: "any" },
        { src: icons.maskable512, sizes: "512x512", type: "image/png", purpose: "maskable" },
      ],
    },
    null,
    2,
  )}\n`,
);

// The shell the service worker keeps: everything but source maps and the
// character maps, which only scores without embedded fonts of some
// scripts need (the worker keeps each one it fetches).
const shell = [
  "/index.html",
  "/manifest.webmanifest",
  ...filesUnder(assets)
    .map(urlOf)
    .filter((u) => !u.endsWith(".map") && !u.includes("/cmaps/")),
];
await esbuild.build({
  entryPoints: [join(here, "src", "sw.js")],
  outfile: join(dist, "sw.js"),
  bundle: true,
  format: "iife",
  target: ["es2020"],
  minify: true,
  define: {
    __MIRABEND_SHELL__: JSON.stringify(shell),
    __MIRABEND_VERSION__: JSON.stringify(hashOf(...shell, page)),
  },
  logLevel: "warning",
});

// Precompressed copies of the text files, kept only where they are smaller.
// They are compressed side by side on libuv's threads, the largest first, so
// that pdf.js's worker (most of the time) does not start last.
const COMPRESSED = new Set([".html", ".js", ".css", ".webmanifest", ".json", ".svg", ".pfb", ".ttf"]);
const gzipped = promisify(gzip);
const brotlied = promisify(brotliCompress);
const texts = filesUnder(dist)
  .filter((path) => COMPRESSED.has(extname(path)))
  .map((path) => ({ path, content: readFileSync(path) }))
  .sort((a, b) => b.content.length - a.content.length);
await Promise.all(
  texts.map(async ({ path, content }) => {
    const [gz, br] = await Promise.all([
      gzipped(content, { level: 9 }),
      brotlied(content, {
        params: { [zlib.BROTLI_PARAM_QUALITY]: 11, [zlib.BROTLI_PARAM_SIZE_HINT]: content.length },
      }),
    ]);
    if (gz.length < content.length) writeFileSync(`${path}.gz`, gz);
    if (br.length < content.length) writeFileSync(`${path}.br`, br);
  }),
);
console.log(`web client built in ${dist}`);
