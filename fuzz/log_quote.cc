// Log value quoting over arbitrary bytes. A quoted value is one line in
// double quotes that reads back to the very bytes it came from; a bare value
// has nothing that would split a log line or its key=value pairs.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "logging/format.h"
#include "text/utf8.h"

namespace {

void appendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::optional<uint32_t> hex(std::string_view s, size_t pos, size_t digits) {
  if (pos + digits > s.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = pos; i < pos + digits; ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;  // the quoter writes lower-case hex
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// The byte a one-letter escape stands for.
std::optional<char> simpleEscape(char e) {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: return std::nullopt;
  }
}

// Reads a quoted value back: the inverse of AppendQuoted, or nothing when q
// is not in its form.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size();) {
    char c = q[i++];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i == q.size()) return std::nullopt;
    char e = q[i++];
    if (auto b = simpleEscape(e)) {
      out += *b;
      continue;
    }
    size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    auto v = digits == 0 ? std::nullopt : hex(q, i, digits);
    if (!v) return std::nullopt;
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(*v);
    } else {
      if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
      appendUtf8(out, *v);
    }
  }
  return out;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    text::Rune r = text::DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

void checkQuoted(std::string_view s) {
  const std::string q = logging::Quote(s);
  std::string appended = "k=";
  logging::AppendQuoted(appended, s);
  fuzz::Check(appended == "k=" + q, "AppendQuoted differs from Quote or loses what was before");
  fuzz::Check(q.size() >= 2 && q.front() == '"' && q.back() == '"', "quoted value not in double quotes");
  for (unsigned char c : q) fuzz::Check(c >= 0x20 && c != 0x7F, "raw control byte in a quoted value");
  fuzz::Check(validUtf8(q), "a quoted value is not UTF-8");
  fuzz::Check(unquote(q) == std::string(s), "a quoted value does not read back");
}

void checkValue(std::string_view s) {
  std::string v = "k=";
  logging::AppendValue(v, s);
  v.erase(0, 2);
  if (v == logging::Quote(s)) return;
  fuzz::Check(v == s, "a value neither bare nor quoted");
  fuzz::Check(!v.empty(), "an empty value left bare");
  fuzz::Check(validUtf8(v), "bytes that are not UTF-8 left bare");
  // DEL is not among them: alone it is left bare on purpose.
  for (unsigned char c : v) {
    fuzz::Check(c >= 0x20 && c != ' ' && c != '=' && c != '"', "a bare value that needs quotes");
  }
  fuzz::Check(v.find("\xEF\xBF\xBD") == std::string::npos, "U+FFFD left bare");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  checkQuoted(s);
  checkValue(s);
  return 0;
}
