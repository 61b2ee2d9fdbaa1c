"""The whole flow with the requests library (one Session, as an application
would hold it)."""

import os

import requests

import flow

CLIENT = "python requests"


def run():
    session = requests.Session()
    timeout = flow.MAX_SECONDS
    base = flow.BASE

    user = "requests" + os.urandom(4).hex()
    password = "secret-" + os.urandom(4).hex()

    answer = session.post(f"{base}/auth/register", timeout=timeout,
                          json={"username": user, "email": f"{user}@example.com", "password": password})
    flow.check_register(answer.status_code, answer.content)
    answer = session.post(f"{base}/auth/login", timeout=timeout, json={"username": user, "password": password})
    token = flow.check_login(answer.status_code, answer.content)
    user_id = flow.token_user_id(token)
    session.headers["Authorization"] = f"Bearer {token}"

    content = flow.score(262_144 + 17)
    fields = [("title", "Slavonic Dance No. 8"), ("composer", "Antonín Dvořák"), ("description", "Furiant, G minor")]
    answer = session.post(f"{base}/api/sheets/upload", timeout=timeout, data=dict(fields),
                          files={"file": ("scores/dance.pdf", content, "application/pdf")})
    sheet = flow.check_upload(answer.status_code, answer.content, user_id, content, fields)

    answer = session.get(f"{base}/api/sheets/list", timeout=timeout)
    flow.check_list(answer.status_code, answer.content, sheet, user, only_mine=False)
    answer = session.get(f"{base}/api/sheets/list", timeout=timeout, params={"user_id": str(user_id)})
    flow.check_list(answer.status_code, answer.content, sheet, user, only_mine=True)

    url = f"{base}/api/sheets/get/{sheet['uuid']}"
    answer = session.get(url, timeout=timeout)
    last_modified = flow.check_download(answer.status_code, answer.headers.get, answer.content, sheet, content)

    # From byte 1000 to the end, streamed in chunks.
    answer = session.get(url, timeout=timeout, headers={"Range": "bytes=1000-"}, stream=True)
    body = b"".join(answer.iter_content(chunk_size=4096))
    flow.check_range(answer.status_code, answer.headers.get, body, 1000, len(content) - 1, content)

    answer = session.get(url, timeout=timeout, headers={"If-Modified-Since": last_modified})
    flow.check_not_modified(answer.status_code, answer.headers.get, answer.content, last_modified)
    session.close()


if __name__ == "__main__":
    flow.main(CLIENT, run)
