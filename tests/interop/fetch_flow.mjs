// The whole flow with Node's built-in fetch (undici), run in the working
// directory: node fetch_flow.mjs
import { randomBytes } from "node:crypto";

const kClient = "node fetch";
const kBase = "http://127.0.0.1:8080";
// Every request gets this long at most: a client left waiting on the server
// fails instead of hanging, far sooner than any sane answer would take.
const kMaxMs = 10000;

class Failure extends Error {}

function ExpectEq(what, actual, expected) {
  if (actual !== expected) {
    throw new Failure(`${what}: got ${JSON.stringify(actual)}, want ${JSON.stringify(expected)}`);
  }
}

function ExpectMatch(what, actual, pattern) {
  if (typeof actual !== "string" || !pattern.test(actual)) {
    throw new Failure(`${what}: ${JSON.stringify(actual)} does not match ${pattern}`);
  }
}

function ExpectBytes(what, actual, expected) {
  if (Buffer.compare(actual, expected) !== 0) {
    throw new Failure(`${what}: ${actual.length} bytes differ from the ${expected.length} expected`);
  }
}

// FNV-1a with 64-bit state, as the server hashes stored files.
function Fnv1a64(bytes) {
  let hash = 14695981039346656037n;
  for (const b of bytes) {
    hash = BigInt.asUintN(64, (hash ^ BigInt(b)) * 1099511628211n);
  }
  return hash;
}

async function Request(path, init = {}) {
  const answer = await fetch(kBase + path, { ...init, signal: AbortSignal.timeout(kMaxMs) });
  const body = Buffer.from(await answer.arrayBuffer());
  return { status: answer.status, headers: answer.headers, body, text: body.toString("utf8") };
}

async function Run() {
  const user = "fetch" + randomBytes(4).toString("hex");
  const password = "secret-" + randomBytes(4).toString("hex");
  const json = { "Content-Type": "application/json" };

  let answer = await Request("/auth/register", {
    method: "POST", headers: json,
    body: JSON.stringify({ username: user, email: `${user}@example.com`, password }),
  });
  ExpectEq("register status", answer.status, 201);
  ExpectEq("register body", answer.text, '{"message":"User created successfully"}');

  answer = await Request("/auth/login", {
    method: "POST", headers: json, body: JSON.stringify({ username: user, password }),
  });
  ExpectEq("login status", answer.status, 200);
  ExpectMatch("login body", answer.text, /^\{"token":"[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+"\}$/);
  const token = JSON.parse(answer.text).token;
  const userId = JSON.parse(Buffer.from(token.split(".")[1], "base64url").toString()).user_id;
  const auth = { Authorization: `Bearer ${token}` };

  const content = Buffer.concat([Buffer.from("%PDF-1.4\n\r\n--\r\n"), randomBytes(200_000)]);
  const form = new FormData();
  form.append("title", "Clair de lune");
  form.append("composer", "Claude Debussy");
  form.append("description", "Suite bergamasque, 3e mouvement");
  form.append("file", new Blob([content], { type: "application/pdf" }), "clair.pdf");
  answer = await Request("/api/sheets/upload", { method: "POST", headers: auth, body: form });
  ExpectEq("upload status", answer.status, 201);
  ExpectMatch("upload body", answer.text, /^\{"message":"Sheet uploaded successfully","sheet":\{"uuid":"/);
  const sheet = JSON.parse(answer.text).sheet;
  ExpectEq("upload title", sheet.title, "Clair de lune");
  ExpectEq("upload composer", sheet.composer, "Claude Debussy");
  ExpectEq("upload file_size", sheet.file_size, content.length);
  // The hash spans 64 bits, beyond a JavaScript number: read it from the text.
  ExpectEq("upload file_hash", /"file_hash":(\d+)/.exec(answer.text)?.[1], Fnv1a64(content).toString());
  ExpectMatch("upload file_path", sheet.file_path, new RegExp(`^uploads/${userId}_\\d+(_\\d+)?\\.pdf$`));
  ExpectMatch("upload uuid", sheet.uuid, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

  answer = await Request("/api/sheets/list", { headers: auth });
  ExpectEq("list status", answer.status, 200);
  ExpectEq("list holds the upload once",
    JSON.parse(answer.text).sheets.filter((s) => s.uuid === sheet.uuid).length, 1);
  answer = await Request(`/api/sheets/list?user_id=${userId}`, { headers: auth });
  ExpectEq("own list status", answer.status, 200);
  const mine = JSON.parse(answer.text).sheets;
  ExpectEq("own list count", mine.length, 1);
  ExpectEq("own list uuid", mine[0].uuid, sheet.uuid);
  ExpectEq("own list owner", mine[0].user.username, user);

  const path = `/api/sheets/get/${sheet.uuid}`;
  answer = await Request(path, { headers: auth });
  ExpectEq("download status", answer.status, 200);
  ExpectBytes("download body", answer.body, content);
  ExpectEq("download Content-Type", answer.headers.get("content-type"), "application/pdf");
  const name = sheet.file_path.split("/").pop();
  ExpectEq("download Content-Disposition", answer.headers.get("content-disposition"), `attachment; filename="${name}"`);
  ExpectEq("download Content-Length", answer.headers.get("content-length"), String(content.length));
  ExpectEq("download Accept-Ranges", answer.headers.get("accept-ranges"), "bytes");
  const lastModified = answer.headers.get("last-modified");
  ExpectMatch("download Last-Modified", lastModified, /^[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT$/);

  answer = await Request(path, { headers: { ...auth, Range: "bytes=0-99" } });
  ExpectEq("range status", answer.status, 206);
  ExpectEq("range Content-Range", answer.headers.get("content-range"), `bytes 0-99/${content.length}`);
  ExpectBytes("range body", answer.body, content.subarray(0, 100));

  answer = await Request(path, { headers: { ...auth, "If-Modified-Since": lastModified } });
  ExpectEq("conditional status", answer.status, 304);
  ExpectEq("conditional body", answer.body.length, 0);
  ExpectEq("conditional Content-Type", answer.headers.get("content-type"), null);
  ExpectEq("conditional Last-Modified", answer.headers.get("last-modified"), lastModified);
}

if (typeof fetch !== "function") {
  console.error(`FAIL ${kClient}: this node (${process.version}) has no global fetch`);
  process.exit(1);
}
try {
  await Run();
} catch (error) {
  console.error(`FAIL ${kClient}: ${error instanceof Failure ? error.message : error.stack}`);
  process.exit(1);
}
