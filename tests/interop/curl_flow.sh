#!/usr/bin/env bash
# The whole flow with the curl command line, in the working directory:
#   curl_flow.sh [CURL-OPTION...]
# With no option curl speaks HTTP/1.1 and sends "Expect: 100-continue" on the
# 2 MiB upload; with --http1.0 every request is HTTP/1.0.
set -euo pipefail
source "$(dirname "$0")/common.sh"
extra=("$@")
kClient="curl${extra[*]:+ ${extra[*]}}"

user="curl$(printf '%s' "${extra[*]}" | tr -cd 'a-z0-9')"
password=secret-$RANDOM
kCurl=(curl -sS --max-time "$kMaxSeconds" "${extra[@]}")

# Request NAME CURL-ARGS...: runs one request; the body lands in NAME.body
# (unless the arguments name the output), the headers in NAME.head, curl's
# trace in NAME.trace; prints the status.
Request() {
  local name=$1
  shift
  local output=(-o "$name.body")
  case " $* " in *" -OJ "*) output=() ;; esac
  "${kCurl[@]}" -v "${output[@]}" -D "$name.head" -w '%{http_code}' "$@" 2> "$name.trace" \
    || Fail "$name: curl exited $? ($(tail -n 1 "$name.trace"))"
}

# 1. Register and log in.
status=$(Request register "$kBase/auth/register" -H 'Content-Type: application/json' \
  -d "{\"username\":\"$user\",\"email\":\"$user@example.com\",\"password\":\"$password\"}")
ExpectEq "register status" "$status" 201
ExpectEq "register body" "$(cat register.body)" '{"message":"User created successfully"}'

status=$(Request login "$kBase/auth/login" -H 'Content-Type: application/json' \
  -d "{\"username\":\"$user\",\"password\":\"$password\"}")
ExpectEq "login status" "$status" 200
ExpectMatch "login body" "$(cat login.body)" '^\{"token":"[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+"\}$'
token=$(JsonText "$(cat login.body)" token)
user_id=$(TokenUserId "$token")
ExpectMatch "user_id claim" "$user_id" '^[1-9][0-9]*$'
auth="Authorization: Bearer $token"

# 2. Upload 2 MiB. Over HTTP/1.1 curl asks "Expect: 100-continue" and holds the
# body back for up to a second unless the server says "100 Continue" first.
size=$((2 * 1024 * 1024))
MakeScore score.pdf "$size"
start=$(date +%s%N)
status=$(Request upload "$kBase/api/sheets/upload" -H "$auth" \
  -F 'title=Cello Suite No. 1' -F 'composer=J. S. Bach' -F 'description=Prelude; "G major"' \
  -F file=@score.pdf)
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
ExpectEq "upload status" "$status" 201
upload=$(cat upload.body)
ExpectMatch "upload body" "$upload" '^\{"message":"Sheet uploaded successfully","sheet":\{"uuid":"'
ExpectEq "upload title" "$(JsonText "$upload" title)" "Cello Suite No. 1"
ExpectEq "upload file_size" "$(JsonNumber "$upload" file_size)" "$size"
file_path=$(JsonText "$upload" file_path)
ExpectMatch "upload file_path" "$file_path" "^uploads/${user_id}_[0-9]+(_[0-9]+)?\.pdf$"
uuid=$(JsonText "$upload" uuid)
ExpectMatch "upload uuid" "$uuid" '^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$'
if [ ${#extra[@]} -eq 0 ]; then
  grep -q '^> Expect: 100-continue' upload.trace || Fail "upload: curl sent no Expect: 100-continue"
  grep -q '^< HTTP/1.1 100 Continue' upload.trace || Fail "upload: no 100 Continue before the body"
  [ "$elapsed_ms" -lt 800 ] || Fail "upload took ${elapsed_ms} ms: curl waited for 100 Continue"
fi
echo "  ${kClient}: 2 MiB upload in ${elapsed_ms} ms"

# 3. Over one connection: an upload refused before its body is read (a bad
# token), then a listing. The refusal must come at once, and the connection
# afterwards (kept or closed by the server) must serve the next request.
status=$(Request refused "$kBase/api/sheets/upload" -H "${auth}x" -F title=t -F file=@score.pdf \
  --next "${extra[@]}" -sS --max-time "$kMaxSeconds" -w '%{http_code}' \
  -H "$auth" -o refused-list.body "$kBase/api/sheets/list")
ExpectEq "refused upload, then list: statuses" "$status" 401200
ExpectEq "refused upload body" "$(cat refused.body)" '{"error":"Invalid token"}'
ExpectMatch "list after refused upload" "$(cat refused-list.body)" "\"uuid\":\"$uuid\""

# 4. Listing: all sheets, and this owner's only, with the owner filled in.
status=$(Request list "$kBase/api/sheets/list" -H "$auth")
ExpectEq "list status" "$status" 200
ExpectMatch "list body" "$(cat list.body)" '^\{"sheets":\[.*\]\}$'
ExpectMatch "list holds the upload" "$(cat list.body)" "\"uuid\":\"$uuid\""
status=$(Request mine "$kBase/api/sheets/list?user_id=$user_id" -H "$auth")
ExpectEq "own list status" "$status" 200
ExpectEq "own list count" "$(grep -o '"uuid":' mine.body | wc -l)" 1
ExpectMatch "own list owner" "$(cat mine.body)" "\"user\":\\{\"id\":$user_id,\"username\":\"$user\",\"email\":\"$user@example.com\""

# 5. Download under the server's file name (-OJ), then again keeping the
# server's time for the file (-R).
mkdir -p got
name=${file_path##*/}
status=$(Request download --output-dir got -OJ "$kBase/api/sheets/get/$uuid" -H "$auth")
ExpectEq "download status" "$status" 200
SameBytes "download" "got/$name" score.pdf
ExpectEq "download Content-Type" "$(HeaderOf download.head Content-Type)" application/pdf
ExpectEq "download Content-Disposition" "$(HeaderOf download.head Content-Disposition)" "attachment; filename=\"$name\""
ExpectEq "download Content-Length" "$(HeaderOf download.head Content-Length)" "$size"
ExpectEq "download Accept-Ranges" "$(HeaderOf download.head Accept-Ranges)" bytes
last_modified=$(HeaderOf download.head Last-Modified)
ExpectMatch "download Last-Modified" "$last_modified" '^[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT$'
status=$(Request copy -R "$kBase/api/sheets/get/$uuid" -H "$auth")
ExpectEq "copy status" "$status" 200
SameBytes "copy" copy.body score.pdf
ExpectEq "copy time (-R)" "$(date -u -r copy.body '+%a, %d %b %Y %H:%M:%S GMT')" "$last_modified"

# 6. A byte range (-r).
status=$(Request range -r 100-1123 "$kBase/api/sheets/get/$uuid" -H "$auth")
ExpectEq "range status" "$status" 206
ExpectEq "range Content-Range" "$(HeaderOf range.head Content-Range)" "bytes 100-1123/$size"
ExpectEq "range Content-Length" "$(HeaderOf range.head Content-Length)" 1024
head -c 1124 score.pdf | tail -c 1024 > range.want
SameBytes "range body" range.body range.want

# 7. A conditional download (-z FILE sends the file's time as If-Modified-Since).
status=$(Request conditional -z copy.body "$kBase/api/sheets/get/$uuid" -H "$auth")
ExpectEq "conditional status" "$status" 304
grep -qi '^> If-Modified-Since: ' conditional.trace || Fail "conditional: curl sent no If-Modified-Since"
ExpectEq "conditional body size" "$(stat -c %s conditional.body 2>/dev/null || echo 0)" 0
ExpectEq "conditional Content-Type" "$(HeaderOf conditional.head Content-Type)" ""
ExpectEq "conditional Last-Modified" "$(HeaderOf conditional.head Last-Modified)" "$last_modified"
