"""The whole flow with Python's http.client, every request on one kept-alive
HTTP/1.1 connection: an answer framed wrongly by a byte would garble the next."""

import http.client
import json
import os

import flow

CLIENT = "python http.client"


def run():
    connection = http.client.HTTPConnection(flow.HOST, flow.PORT, timeout=flow.MAX_SECONDS)
    first_socket = None

    def request(method, path, body=None, headers=None):
        nonlocal first_socket
        connection.request(method, path, body=body, headers=headers or {})
        if first_socket is None:
            first_socket = connection.sock
        flow.expect(f"{method} {path}: same connection", connection.sock is first_socket, "a new connection")
        response = connection.getresponse()
        data = response.read()
        flow.expect(f"{method} {path}: kept alive", not response.will_close, response.getheader("Connection"))
        return response.status, response.getheader, data

    user = "httpclient" + os.urandom(4).hex()
    password = "pässwörd-" + os.urandom(4).hex()
    json_headers = {"Content-Type": "application/json"}

    status, _, body = request("POST", "/auth/register", json.dumps(
        {"username": user, "email": f"{user}@example.com", "password": password}).encode(), json_headers)
    flow.check_register(status, body)
    status, _, body = request("POST", "/auth/login", json.dumps(
        {"username": user, "password": password}).encode(), json_headers)
    token = flow.check_login(status, body)
    user_id = flow.token_user_id(token)
    auth = {"Authorization": f"Bearer {token}"}

    content = flow.score(300_001)
    fields = [("title", "Rondo alla turca"), ("composer", "W. A. Mozart"), ("description", "Sonate K. 331, 3.")]
    content_type, form = flow.multipart(fields, "rondo.pdf", content)
    status, _, body = request("POST", "/api/sheets/upload", form, {**auth, "Content-Type": content_type})
    sheet = flow.check_upload(status, body, user_id, content, fields)

    status, _, body = request("GET", "/api/sheets/list", headers=auth)
    flow.check_list(status, body, sheet, user, only_mine=False)
    status, _, body = request("GET", f"/api/sheets/list?user_id={user_id}", headers=auth)
    flow.check_list(status, body, sheet, user, only_mine=True)

    path = f"/api/sheets/get/{sheet['uuid']}"
    status, header, body = request("GET", path, headers=auth)
    last_modified = flow.check_download(status, header, body, sheet, content)

    # The last 1000 bytes, by a suffix range.
    status, header, body = request("GET", path, headers={**auth, "Range": "bytes=-1000"})
    flow.check_range(status, header, body, len(content) - 1000, len(content) - 1, content)

    status, header, body = request("GET", path, headers={**auth, "If-Modified-Since": last_modified})
    flow.check_not_modified(status, header, body, last_modified)

    # The connection still serves after the bodiless 304.
    status, _, body = request("GET", f"/api/sheets/list?user_id={user_id}", headers=auth)
    flow.check_list(status, body, sheet, user, only_mine=True)
    connection.close()


if __name__ == "__main__":
    flow.main(CLIENT, run)
