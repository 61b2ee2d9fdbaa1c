"""What the Python clients of the interoperability suite share: the expected
answers, the test content and its hash, the multipart body."""

import json
import os
import re
import sys

HOST = "127.0.0.1"
PORT = 8080
BASE = f"http://{HOST}:{PORT}"
# Every request gets this long at most: a client left waiting on the server
# fails instead of hanging, far sooner than any sane answer would take.
MAX_SECONDS = 10

UUID_RE = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
HTTP_DATE_RE = re.compile(r"[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT")


class Failure(Exception):
    pass


def expect_eq(what, actual, expected):
    if actual != expected:
        raise Failure(f"{what}: got {actual!r}, want {expected!r}")


def expect(what, condition, shown):
    if not condition:
        raise Failure(f"{what}: {shown!r}")


def expect_bytes(what, actual, expected):
    if actual != expected:
        first = next((i for i, (a, b) in enumerate(zip(actual, expected)) if a != b),
                     min(len(actual), len(expected)))
        raise Failure(f"{what}: {len(actual)} bytes, want {len(expected)}; first difference at byte {first}")


def fnv1a64(data):
    h = 14695981039346656037
    for b in data:
        h = ((h ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h


def score(size):
    """A PDF header, then random bytes with line breaks and boundary-like runs
    that a careless multipart reader would trip over."""
    head = b"%PDF-1.4\n\r\n--\r\n--boundary\r\n"
    return (head + os.urandom(size))[:size]


def multipart(fields, file_name, content):
    boundary = "interop" + os.urandom(16).hex()
    out = []
    for name, value in fields:
        out.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'.encode()
                   + value.encode() + b"\r\n")
    out.append(f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="{file_name}"\r\n'
               f"Content-Type: application/pdf\r\n\r\n".encode() + content + b"\r\n")
    out.append(f"--{boundary}--\r\n".encode())
    return f"multipart/form-data; boundary={boundary}", b"".join(out)


def check_register(status, body):
    expect_eq("register status", status, 201)
    expect_eq("register body", body, b'{"message":"User created successfully"}')


def check_login(status, body):
    expect_eq("login status", status, 200)
    expect("login body", re.fullmatch(rb'\{"token":"[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+"\}', body), body)
    return json.loads(body)["token"]


def check_upload(status, body, user_id, content, fields):
    expect_eq("upload status", status, 201)
    expect("upload body", body.startswith(b'{"message":"Sheet uploaded successfully","sheet":{"uuid":"'), body[:200])
    answer = json.loads(body)
    sheet = answer["sheet"]
    for name, value in fields:
        expect_eq(f"upload {name}", sheet[name], value)
    expect_eq("upload file_size", sheet["file_size"], len(content))
    expect_eq("upload file_hash", sheet["file_hash"], fnv1a64(content))
    expect("upload file_path", re.fullmatch(rf"uploads/{user_id}_\d+(_\d+)?\.pdf", sheet["file_path"]),
           sheet["file_path"])
    expect("upload uuid", UUID_RE.fullmatch(sheet["uuid"]), sheet["uuid"])
    expect_eq("upload user", sheet["user"]["id"], 0)
    return sheet


def check_list(status, body, sheet, username, only_mine):
    expect_eq("list status", status, 200)
    sheets = json.loads(body)["sheets"]
    mine = [s for s in sheets if s["uuid"] == sheet["uuid"]]
    expect_eq("list holds the upload once", len(mine), 1)
    if only_mine:
        expect_eq("own list count", len(sheets), 1)
    listed = mine[0]
    for name in ("title", "composer", "description", "file_path", "file_size", "file_hash"):
        expect_eq(f"listed {name}", listed[name], sheet[name])
    expect_eq("listed owner", listed["user"]["username"], username)


def check_download(status, header, body, sheet, content):
    """header(name) gives an answer header or None. Returns Last-Modified."""
    expect_eq("download status", status, 200)
    expect_bytes("download body", body, content)
    expect_eq("download Content-Type", header("Content-Type"), "application/pdf")
    name = sheet["file_path"].rsplit("/", 1)[-1]
    expect_eq("download Content-Disposition", header("Content-Disposition"), f'attachment; filename="{name}"')
    expect_eq("download Content-Length", header("Content-Length"), str(len(content)))
    expect_eq("download Accept-Ranges", header("Accept-Ranges"), "bytes")
    last_modified = header("Last-Modified")
    expect("download Last-Modified", last_modified and HTTP_DATE_RE.fullmatch(last_modified), last_modified)
    return last_modified


def check_range(status, header, body, first, last, content):
    expect_eq("range status", status, 206)
    expect_eq("range Content-Range", header("Content-Range"), f"bytes {first}-{last}/{len(content)}")
    expect_eq("range Content-Length", header("Content-Length"), str(last - first + 1))
    expect_bytes("range body", body, content[first:last + 1])


def check_not_modified(status, header, body, last_modified):
    expect_eq("conditional status", status, 304)
    expect_eq("conditional body", body, b"")
    expect_eq("conditional Content-Type", header("Content-Type"), None)
    expect_eq("conditional Last-Modified", header("Last-Modified"), last_modified)


def token_user_id(token):
    import base64
    payload = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))["user_id"]


def main(client, run):
    try:
        run()
    except Failure as failure:
        print(f"FAIL {client}: {failure}", file=sys.stderr)
        sys.exit(1)
