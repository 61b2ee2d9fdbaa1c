# Helpers shared by the shell clients of the interoperability suite.
# A client runs in a directory of its own and talks to http://127.0.0.1:8080.

kBase=http://127.0.0.1:8080
# Every request gets this long at most: a client left waiting on the server
# fails instead of hanging, far sooner than any sane answer would take.
kMaxSeconds=10

Fail() {
  echo "FAIL ${kClient}: $*" >&2
  exit 1
}

# ExpectEq WHAT ACTUAL EXPECTED
ExpectEq() {
  [ "$2" = "$3" ] || Fail "$1: got [$2], want [$3]"
}

# ExpectMatch WHAT ACTUAL EXTENDED-REGEX
ExpectMatch() {
  [[ "$2" =~ $3 ]] || Fail "$1: [$2] does not match /$3/"
}

# HeaderOf FILE NAME: the value of the last header NAME in a dump of answer
# headers (several answers may sit in one dump, the 100 Continue first).
HeaderOf() {
  tr -d '\r' < "$1" | sed -n "s/^ *$2: *//Ip" | tail -n 1
}

# JsonText JSON MEMBER: the first string member MEMBER of a compact JSON text.
JsonText() {
  printf '%s' "$1" | sed -nE "s/.*\"$2\":\"([^\"]*)\".*/\1/p" | head -n 1
}

# JsonNumber JSON MEMBER: the first numeric member MEMBER of a compact JSON text.
JsonNumber() {
  printf '%s' "$1" | sed -nE "s/.*\"$2\":([0-9]+).*/\1/p" | head -n 1
}

# TokenUserId TOKEN: the "user_id" claim of a bearer token's payload.
TokenUserId() {
  local payload
  payload=$(printf '%s' "$1" | cut -d. -f2 | tr '_-' '/+')
  while [ $((${#payload} % 4)) -ne 0 ]; do payload+="="; done
  JsonNumber "$(printf '%s' "$payload" | base64 -d)" user_id
}

# MakeScore FILE SIZE: a PDF header followed by random bytes, SIZE bytes in all.
MakeScore() {
  { printf '%%PDF-1.4\n'; head -c $(($2 - 9)) /dev/urandom; } > "$1"
}

# SameBytes WHAT FILE EXPECTED-FILE
SameBytes() {
  [ -f "$2" ] || Fail "$1: no file $2"
  cmp -s "$2" "$3" || Fail "$1: $(stat -c %s "$2") bytes differ from the $(stat -c %s "$3") expected"
}
