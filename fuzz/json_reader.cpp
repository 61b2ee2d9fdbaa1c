// The JSON reader over arbitrary bytes, and request-body binding.
//
// Beyond "no crash": the result agrees with a plain recursive reader
// (json_reference.cpp): the same error at the same byte, or the same first
// value, end and top-level members; numbers have strtod's value; an
// accepted text reads the same when cut just after its first value; every decoded name and string is valid UTF-8 and survives the
// writer and a second read unchanged; error texts are among the documented
// forms; binding fails exactly when reading fails or the kinds do not fit.
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "json_reference.hpp"
#include "json/json.hpp"

namespace {

bool SameFields(const std::vector<json::Field>& a, const std::vector<json::Field>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].kind != b[i].kind || a[i].text != b[i].text ||
        a[i].boolean != b[i].boolean) {
      return false;
    }
    // NaN never occurs: a literal always reads as a number or an infinity.
    if (a[i].number != b[i].number) return false;
  }
  return true;
}

void CheckError(const std::string& error) {
  FUZZ_CHECK(error == "EOF" || error == "unexpected EOF" || error.starts_with("invalid character '"));
  // The offending character is quoted as itself only when it is valid UTF-8.
  FUZZ_CHECK(fuzz::IsValidUtf8(error));
}

char KindLetter(json::Kind k) {
  switch (k) {
    case json::Kind::kNull: return 'n';
    case json::Kind::kBool: return 'b';
    case json::Kind::kNumber: return '#';
    case json::Kind::kString: return 's';
    case json::Kind::kArray: return 'a';
    case json::Kind::kObject: return 'o';
  }
  return '?';
}

void CheckAgainstReference(std::string_view text, const std::expected<json::Document, std::string>& doc) {
  bool too_deep = false;
  const fuzz::ReferenceResult want = fuzz::ReferenceRead(text, too_deep);
  if (too_deep) return;
  using R = fuzz::ReferenceResult;
  switch (want.status) {
    case R::kEof:
      FUZZ_CHECK(!doc && doc.error() == "EOF");
      return;
    case R::kUnexpectedEof:
      FUZZ_CHECK(!doc && doc.error() == "unexpected EOF");
      return;
    case R::kInvalid: {
      if (doc) std::fprintf(stderr, "accepted; the reference fails at %zu %s\n", want.at, want.where.c_str());
      FUZZ_CHECK(!doc);
      const std::string& e = doc.error();
      const auto c = static_cast<unsigned char>(text[want.at]);
      std::string quoted;
      if (c >= 0x20 && c < 0x7F && c != '\'') quoted = std::string("'") + static_cast<char>(c) + "'";
      const bool same = quoted.empty() ? e.starts_with("invalid character '") && e.ends_with("' " + want.where)
                                       : e == "invalid character " + quoted + " " + want.where;
      if (!same) {
        std::fprintf(stderr, "error: %s\nreference: byte %zu, %s\n", e.c_str(), want.at, want.where.c_str());
        FUZZ_CHECK(same);
      }
      return;
    }
    case R::kOk:
      break;
  }
  if (!doc) std::fprintf(stderr, "refused with %s; the reference accepts\n", doc.error().c_str());
  FUZZ_CHECK(doc.has_value());
  FUZZ_CHECK(doc->end == want.end && KindLetter(doc->kind) == want.kind);
  FUZZ_CHECK(doc->fields.size() == want.members.size());
  for (std::size_t i = 0; i < want.members.size(); ++i) {
    const json::Field& f = doc->fields[i];
    const fuzz::ReferenceMember& m = want.members[i];
    FUZZ_CHECK(f.name == m.name && KindLetter(f.kind) == m.kind);
    if (m.kind == 's' || m.kind == '#') FUZZ_CHECK(f.text == m.text);
    if (m.kind == '#') {
      // strtod saturates to an infinity and underflows to zero, as the
      // reader documents.
      const double d = std::strtod(m.text.c_str(), nullptr);
      if (!(f.number == d)) std::fprintf(stderr, "%s reads as %.17g, strtod %.17g\n", m.text.c_str(), f.number, d);
      FUZZ_CHECK(f.number == d);
    }
  }
}

void CheckRead(std::string_view text) {
  auto doc = json::ReadFirst(text);
  CheckAgainstReference(text, doc);
  if (!doc) {
    CheckError(doc.error());
    return;
  }
  FUZZ_CHECK(doc->end > 0 && doc->end <= text.size());
  FUZZ_CHECK(doc->kind == json::Kind::kObject || doc->fields.empty());

  // The first value is self-contained: nothing after it changes its reading.
  auto cut = json::ReadFirst(text.substr(0, doc->end));
  FUZZ_CHECK(cut.has_value());
  FUZZ_CHECK(cut->end == doc->end && cut->kind == doc->kind);
  FUZZ_CHECK(SameFields(cut->fields, doc->fields));

  if (doc->kind != json::Kind::kObject) return;
  // Rewrite the members whose values the reader keeps and read them back.
  json::Value::Object rewritten;
  for (const json::Field& f : doc->fields) {
    FUZZ_CHECK(fuzz::IsValidUtf8(f.name));
    switch (f.kind) {
      case json::Kind::kString:
        FUZZ_CHECK(fuzz::IsValidUtf8(f.text));
        rewritten.emplace_back(f.name, json::Value(f.text));
        break;
      case json::Kind::kBool:
        rewritten.emplace_back(f.name, json::Value(f.boolean));
        break;
      case json::Kind::kNull:
        rewritten.emplace_back(f.name, json::Value());
        break;
      case json::Kind::kNumber:
        // The literal is valid JSON on its own and reads back to itself.
        {
          auto alone = json::ReadFirst(f.text);
          FUZZ_CHECK(alone.has_value() && alone->kind == json::Kind::kNumber && alone->end == f.text.size());
        }
        rewritten.emplace_back(f.name, json::Value(f.text));
        break;
      case json::Kind::kArray:
      case json::Kind::kObject:
        rewritten.emplace_back(f.name, json::Value(json::Value::Array{}));
        break;
    }
  }
  const std::string out = json::Serialize(json::Value(std::move(rewritten)));
  FUZZ_CHECK(fuzz::IsValidUtf8(out));
  auto again = json::ReadFirst(out);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->end == out.size() && again->kind == json::Kind::kObject);
  FUZZ_CHECK(again->fields.size() == doc->fields.size());
  for (std::size_t i = 0; i < doc->fields.size(); ++i) {
    const json::Field& before = doc->fields[i];
    const json::Field& after = again->fields[i];
    FUZZ_CHECK(after.name == before.name);
    switch (before.kind) {
      case json::Kind::kString:
      case json::Kind::kNumber:  // written back as a string holding the literal
        FUZZ_CHECK(after.kind == json::Kind::kString && after.text == before.text);
        break;
      case json::Kind::kBool:
        FUZZ_CHECK(after.kind == json::Kind::kBool && after.boolean == before.boolean);
        break;
      case json::Kind::kNull:
        FUZZ_CHECK(after.kind == json::Kind::kNull);
        break;
      case json::Kind::kArray:
      case json::Kind::kObject:
        FUZZ_CHECK(after.kind == json::Kind::kArray);
        break;
    }
  }
}

// Case folding of member names as binding documents it, written out here
// independently: ASCII letters, and U+017F and U+212A onto "s" and "k".
std::string FoldName(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (name.substr(i).starts_with("\xC5\xBF")) {
      out += 's';
      ++i;
    } else if (name.substr(i).starts_with("\xE2\x84\xAA")) {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void CheckBind(std::string_view body) {
  std::string username = "unset-u", email = "unset-e";
  const json::TextField fields[] = {
      {"Username", "username", &username},
      {"Email", "email", &email},
  };
  auto bound = json::BindText(body, "RegisterRequest", fields);
  auto doc = json::ReadFirst(body);
  if (!doc) {
    FUZZ_CHECK(!bound && bound.error() == doc.error());
    return;
  }
  if (doc->kind == json::Kind::kNull) {
    FUZZ_CHECK(bound.has_value() && username == "unset-u" && email == "unset-e");
    return;
  }
  if (doc->kind != json::Kind::kObject) {
    FUZZ_CHECK(!bound);
    FUZZ_CHECK(bound.error() == "json: cannot unmarshal " + std::string(json::KindName(doc->kind)) +
                                    " into value of type RegisterRequest");
    return;
  }
  // The expected result: for each member the field it names (exact name
  // first, then folded), the last string wins, null skips, any other kind
  // is a mismatch reported for the first such member.
  std::string want_user = "unset-u", want_email = "unset-e";
  std::string mismatch;
  for (const json::Field& f : doc->fields) {
    std::string_view key;
    if (f.name == "username" || f.name == "email") {
      key = f.name;
    } else if (FoldName(f.name) == "username") {
      key = "username";
    } else if (FoldName(f.name) == "email") {
      key = "email";
    } else {
      continue;
    }
    if (f.kind == json::Kind::kNull) continue;
    if (f.kind == json::Kind::kString) {
      (key == "username" ? want_user : want_email) = f.text;
    } else if (mismatch.empty()) {
      mismatch = "json: cannot unmarshal " + std::string(json::KindName(f.kind)) +
                 " into field RegisterRequest." + std::string(key) + " of type string";
    }
  }
  FUZZ_CHECK(username == want_user && email == want_email);
  if (mismatch.empty()) {
    FUZZ_CHECK(bound.has_value());
  } else {
    FUZZ_CHECK(!bound && bound.error() == mismatch);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckRead(text);
  CheckBind(text);
  return 0;
}
