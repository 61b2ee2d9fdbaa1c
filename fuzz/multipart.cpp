// The request form parser (multipart and URL-encoded) over bodies delivered
// in chunks of random sizes.
//
// The same body is parsed whole, one byte at a time and in chunks whose
// sizes come from the input; the three forms must be the same: error, text
// fields, and every file part's name, size and content. A failed parse holds
// nothing; in-memory file bytes stay within the memory budget; the request's
// temporary file is gone once the form is.
//
// Input: byte 0 seeds the chunk sizes, byte 1 picks the limits and the
// content type; with bit 7 of byte 1 set, the content type is the input up
// to the first LF, else "multipart/form-data; boundary=XyZ" (or the
// URL-encoded type when bit 6 is set). The rest is the body.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "http/form.hpp"
#include "http/http.hpp"

namespace {

using http::internal::FormLimits;
using http::internal::ParsedForm;

// Hands out the body in chunks: all that fits, one byte, or sizes from a
// small generator seeded by the input. Optionally fails at an offset.
class ChunkReader final : public http::Reader {
 public:
  enum class Sizes { kWhole, kOneByte, kRandom };
  ChunkReader(std::string_view body, Sizes sizes, std::uint32_t seed, std::size_t fail_at = SIZE_MAX)
      : body_(body), sizes_(sizes), state_(seed | 1), fail_at_(fail_at) {}

  std::expected<std::size_t, std::string> Read(std::span<char> buf) override {
    if (pos_ >= fail_at_) return std::unexpected(std::string("fuzz: connection reset"));
    std::size_t n = std::min(buf.size(), body_.size() - pos_);
    if (sizes_ == Sizes::kOneByte) {
      n = std::min<std::size_t>(n, 1);
    } else if (sizes_ == Sizes::kRandom) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 17;
      state_ ^= state_ << 5;
      // Mostly short reads, sometimes long ones.
      const std::size_t cap = (state_ & 3) == 0 ? 4096 : 1 + state_ % 97;
      n = std::min(n, cap);
    }
    n = std::min(n, fail_at_ - pos_);
    std::copy_n(body_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string_view body_;
  Sizes sizes_;
  std::uint32_t state_;
  std::size_t fail_at_;
  std::size_t pos_ = 0;
};

FormLimits PickLimits(std::uint8_t b) {
  FormLimits limits;
  constexpr std::size_t kMemory[] = {0, 16, 300, 1u << 20};
  constexpr std::size_t kTotal[] = {512, 4096, 1u << 16, (32u << 20) + (10u << 20)};
  limits.memory = kMemory[b & 3];
  limits.total = kTotal[b >> 2 & 3];
  limits.max_parts = (b & 0x10) ? 3 : 1000;
  limits.max_header_lines = (b & 0x20) ? 5 : 10000;
  limits.urlencoded_max = (b & 0x10) ? 40 : 10u << 20;
  return limits;
}

std::string ReadAll(const http::FormFile& file) {
  auto reader = file.Open();
  FUZZ_CHECK(reader.has_value());
  std::string out;
  char buf[512];
  for (;;) {
    auto n = (*reader)->Read(buf);
    FUZZ_CHECK(n.has_value());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// What can be compared of a parsed form.
struct Summary {
  std::string error;
  std::vector<ParsedForm::Field> fields;
  std::size_t file_count = 0;
  std::vector<std::string> files;  // name, filename, size and content of File(name) per candidate
  bool operator==(const Summary& other) const {
    if (error != other.error || file_count != other.file_count || files != other.files) return false;
    if (fields.size() != other.fields.size()) return false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != other.fields[i].name || fields[i].value != other.fields[i].value) return false;
    }
    return true;
  }
};

// Part names that File() may be asked for: the usual ones and every quoted
// or bare value after "name=" in the body.
std::set<std::string> CandidateNames(std::string_view body) {
  std::set<std::string> names = {"file", "a", "f"};
  for (std::size_t at = body.find("name="); at != std::string_view::npos; at = body.find("name=", at + 1)) {
    std::string_view rest = body.substr(at + 5);
    if (!rest.empty() && rest.front() == '"') {
      rest.remove_prefix(1);
      names.emplace(rest.substr(0, rest.find('"')));
    } else {
      names.emplace(rest.substr(0, rest.find_first_of("; \t\r\n")));
    }
  }
  return names;
}

Summary Parse(std::string_view content_type, std::string_view body, ChunkReader::Sizes sizes,
              std::uint32_t seed, const FormLimits& limits, const std::set<std::string>& names) {
  ChunkReader reader(body, sizes, seed);
  std::string temp_path;
  Summary s;
  {
    std::unique_ptr<ParsedForm> form = http::internal::ParseForm(content_type, reader, limits);
    FUZZ_CHECK(form != nullptr);
    s.error = form->Error();
    s.fields = form->Fields();
    s.file_count = form->FileCount();
    if (!s.error.empty()) FUZZ_CHECK(s.fields.empty() && s.file_count == 0);
    FUZZ_CHECK(form->InMemoryFileBytes() <= limits.memory);
    if (!content_type.starts_with("application/")) {
      FUZZ_CHECK(s.fields.size() + s.file_count <= limits.max_parts);
    }
    for (const std::string& name : names) {
      if (const http::FormFile* file = form->File(name)) {
        const std::string content = ReadAll(*file);
        FUZZ_CHECK(static_cast<std::int64_t>(content.size()) == file->Size());
        FUZZ_CHECK(file->Filename().find('/') == std::string::npos);
        s.files.push_back(name + "\n" + file->Filename() + "\n" + content);
      }
    }
    for (const ParsedForm::Field& f : s.fields) FUZZ_CHECK(form->Value(f.name).has_value());
    temp_path = form->TempPath();
  }
  if (!temp_path.empty()) {
    struct stat st;
    FUZZ_CHECK(::stat(temp_path.c_str(), &st) != 0);
  }
  return s;
}

void CheckParams(std::string_view line) {
  if (auto media = http::internal::ParseMediaType(line)) {
    FUZZ_CHECK(media->type.find('/') != std::string::npos);
    std::set<std::string> seen;
    for (const auto& [name, value] : media->params) {
      FUZZ_CHECK(!name.empty() && seen.insert(name).second);
      FUZZ_CHECK(std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
    }
  }
  if (auto disposition = http::internal::ParseDisposition(line)) {
    FUZZ_CHECK(!disposition->type.empty());
    std::set<std::string> seen;
    for (const auto& [name, value] : disposition->params) FUZZ_CHECK(seen.insert(name).second);
  }
  const std::string base = http::internal::BaseName(line);
  FUZZ_CHECK(base.find('/') == std::string::npos);
  if (line.find('/') == std::string_view::npos) FUZZ_CHECK(base == line);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No debug lines on standard output for every failed parse.
  http::SetMode(http::Mode::kRelease);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Bytes bytes(data, size);
  const std::uint8_t seed = bytes.Byte();
  const std::uint8_t pick = bytes.Byte();
  std::string_view content_type = "multipart/form-data; boundary=XyZ";
  if (pick & 0x40) content_type = "application/x-www-form-urlencoded";
  if (pick & 0x80) {
    content_type = bytes.Until('\n');
    CheckParams(content_type);
  }
  const std::string_view body = bytes.Rest();
  const FormLimits limits = PickLimits(pick);
  const std::set<std::string> names = CandidateNames(body);

  const Summary whole = Parse(content_type, body, ChunkReader::Sizes::kWhole, 0, limits, names);
  const Summary single = Parse(content_type, body, ChunkReader::Sizes::kOneByte, 0, limits, names);
  const Summary random = Parse(content_type, body, ChunkReader::Sizes::kRandom, seed * 2654435761u, limits, names);
  if (!(whole == single) || !(whole == random)) {
    std::fprintf(stderr, "whole: error '%s', %zu fields, %zu files\n", whole.error.c_str(), whole.fields.size(), whole.file_count);
    std::fprintf(stderr, "bytes: error '%s', %zu fields, %zu files\n", single.error.c_str(), single.fields.size(), single.file_count);
    std::fprintf(stderr, "chunks: error '%s', %zu fields, %zu files\n", random.error.c_str(), random.fields.size(), random.file_count);
    FUZZ_CHECK(whole == single && whole == random);
  }

  // A connection that breaks part way: no crash, no leak, no file left.
  if (!body.empty()) {
    ChunkReader broken(body, ChunkReader::Sizes::kRandom, seed, seed % body.size());
    std::string temp_path;
    {
      auto form = http::internal::ParseForm(content_type, broken, limits);
      temp_path = form->TempPath();
      if (!form->Error().empty()) FUZZ_CHECK(form->Fields().empty() && form->FileCount() == 0);
    }
    struct stat st;
    if (!temp_path.empty()) FUZZ_CHECK(::stat(temp_path.c_str(), &st) != 0);
  }
  return 0;
}
