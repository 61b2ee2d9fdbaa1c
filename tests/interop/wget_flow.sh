#!/usr/bin/env bash
# The whole flow with wget, in the working directory: wget_flow.sh
# The upload is a multipart body built here and sent with --post-file; the
# range comes from wget -c resuming a partial file, the conditional download
# from wget -N (If-Modified-Since with the local file's time).
set -euo pipefail
source "$(dirname "$0")/common.sh"
kClient=wget

user=wget$RANDOM$RANDOM
password=secret-$RANDOM
kWget=(wget -q -S --tries=1 --timeout="$kMaxSeconds" --content-on-error)

# Request NAME WGET-ARGS...: runs one request with the server's headers in
# NAME.head; prints the status of the last answer.
Request() {
  local name=$1
  shift
  local rc=0
  "${kWget[@]}" "$@" 2> "$name.head" || rc=$?
  # 8 is wget's exit status for an error answer (4xx, 5xx): the status tells.
  [ $rc -eq 0 ] || [ $rc -eq 8 ] || Fail "$name: wget exited $rc ($(tail -n 1 "$name.head"))"
  sed -n 's/^ *HTTP\/[0-9.]* \([0-9][0-9][0-9]\).*/\1/p' "$name.head" | tail -n 1
}

# 1. Register and log in.
status=$(Request register -O register.body --header 'Content-Type: application/json' \
  --post-data "{\"username\":\"$user\",\"email\":\"$user@example.com\",\"password\":\"$password\"}" \
  "$kBase/auth/register")
ExpectEq "register status" "$status" 201
ExpectEq "register body" "$(cat register.body)" '{"message":"User created successfully"}'

status=$(Request login -O login.body --header 'Content-Type: application/json' \
  --post-data "{\"username\":\"$user\",\"password\":\"$password\"}" "$kBase/auth/login")
ExpectEq "login status" "$status" 200
ExpectMatch "login body" "$(cat login.body)" '^\{"token":"[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+"\}$'
token=$(JsonText "$(cat login.body)" token)
user_id=$(TokenUserId "$token")
auth="Authorization: Bearer $token"

# 2. Upload a multipart form built by hand.
size=$((600 * 1024 + 3))
MakeScore score.pdf "$size"
boundary=interop$RANDOM$RANDOM$RANDOM$RANDOM
{
  for field in "title=Gymnopédie No. 1" "composer=Erik Satie" "description=Lent et douloureux"; do
    printf -- '--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n' "$boundary" "${field%%=*}" "${field#*=}"
  done
  printf -- '--%s\r\nContent-Disposition: form-data; name="file"; filename="gymnopedie.pdf"\r\n' "$boundary"
  printf 'Content-Type: application/pdf\r\n\r\n'
  cat score.pdf
  printf '\r\n--%s--\r\n' "$boundary"
} > form.body
status=$(Request upload -O upload.body --header "$auth" \
  --header "Content-Type: multipart/form-data; boundary=$boundary" --post-file=form.body "$kBase/api/sheets/upload")
ExpectEq "upload status" "$status" 201
upload=$(cat upload.body)
ExpectMatch "upload body" "$upload" '^\{"message":"Sheet uploaded successfully","sheet":\{"uuid":"'
ExpectEq "upload title" "$(JsonText "$upload" title)" "Gymnopédie No. 1"
ExpectEq "upload composer" "$(JsonText "$upload" composer)" "Erik Satie"
ExpectEq "upload file_size" "$(JsonNumber "$upload" file_size)" "$size"
file_path=$(JsonText "$upload" file_path)
ExpectMatch "upload file_path" "$file_path" "^uploads/${user_id}_[0-9]+(_[0-9]+)?\.pdf$"
uuid=$(JsonText "$upload" uuid)
ExpectMatch "upload uuid" "$uuid" '^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$'

# 3. Listing: all sheets, and this owner's only.
status=$(Request list -O list.body --header "$auth" "$kBase/api/sheets/list")
ExpectEq "list status" "$status" 200
ExpectMatch "list holds the upload" "$(cat list.body)" "\"uuid\":\"$uuid\""
status=$(Request mine -O mine.body --header "$auth" "$kBase/api/sheets/list?user_id=$user_id")
ExpectEq "own list status" "$status" 200
ExpectEq "own list count" "$(grep -o '"uuid":' mine.body | wc -l)" 1
ExpectMatch "own list owner" "$(cat mine.body)" "\"user\":\\{\"id\":$user_id,\"username\":\"$user\""

# 4. Download under the server's file name; wget gives it the server's time.
mkdir -p got
name=${file_path##*/}
status=$(Request download --content-disposition -P got --header "$auth" "$kBase/api/sheets/get/$uuid")
ExpectEq "download status" "$status" 200
SameBytes "download" "got/$name" score.pdf
ExpectEq "download Content-Type" "$(HeaderOf download.head Content-Type)" application/pdf
ExpectEq "download Content-Disposition" "$(HeaderOf download.head Content-Disposition)" "attachment; filename=\"$name\""
ExpectEq "download Content-Length" "$(HeaderOf download.head Content-Length)" "$size"
last_modified=$(HeaderOf download.head Last-Modified)
ExpectEq "download time" "$(date -u -r "got/$name" '+%a, %d %b %Y %H:%M:%S GMT')" "$last_modified"

# 5. Resume a partial copy (-c sends Range: bytes=<its size>-).
head -c 5000 score.pdf > "$uuid"
status=$(Request range -c --header "$auth" "$kBase/api/sheets/get/$uuid")
ExpectEq "range status" "$status" 206
ExpectEq "range Content-Range" "$(HeaderOf range.head Content-Range)" "bytes 5000-$((size - 1))/$size"
SameBytes "resumed copy" "$uuid" score.pdf

# 6. Fetch again only if newer (-N sends If-Modified-Since): it is not.
touch -d "$last_modified" "$uuid"
status=$(Request conditional -N --header "$auth" "$kBase/api/sheets/get/$uuid")
ExpectEq "conditional status" "$status" 304
ExpectEq "conditional Content-Type" "$(HeaderOf conditional.head Content-Type)" ""
ExpectEq "conditional Last-Modified" "$(HeaderOf conditional.head Last-Modified)" "$last_modified"
SameBytes "copy after 304" "$uuid" score.pdf
