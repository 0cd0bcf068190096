#include "logging/format.h"

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cwctype>

#include <locale.h>

#include "text/utf8.h"

namespace logging {
namespace {

// Format characters (category Cf) and private use (Co): the C library calls
// them printable, but they show nothing or nothing reliable.
bool isFormatOrPrivate(uint32_t r) {
  struct Range {
    uint32_t first, last;
  };
  static constexpr Range kRanges[] = {
      {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},       {0x70F, 0x70F},
      {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F},     {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},     {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},   {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
  };
  for (const Range& range : kRanges) {
    if (r >= range.first && r <= range.last) return true;
  }
  return false;
}

// Printable non-ASCII: letters, marks, numbers, punctuation and symbols. The
// C library's Unicode tables, without spaces, format and private-use characters.
bool isPrintable(uint32_t r) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (text::IsSpace(r) || isFormatOrPrivate(r)) return false;
  if (utf8 == nullptr) return r >= 0xA0;
  return iswprint_l(static_cast<wint_t>(r), utf8) != 0;
}

bool needsQuotes(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x20) return true;
      ++i;
      continue;
    }
    text::Rune r = text::DecodeRune(s, i);
    if (!r.valid || r.code == 0xFFFD || !isPrintable(r.code)) return true;
    i += r.len;
  }
  return false;
}

void appendHex(std::string& out, const char* form, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, form, value);
  out += buf;
}

// "%.*f" with trailing zeros (and a bare point) removed.
std::string trimmedDecimal(int64_t whole, int64_t frac, int digits) {
  std::string text = std::to_string(whole);
  if (frac == 0) return text;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*lld", digits, static_cast<long long>(frac));
  std::string f = buf;
  while (!f.empty() && f.back() == '0') f.pop_back();
  return text + "." + f;
}

// The escapes of a quoted value; with quoting, the double quote and the
// backslash are escaped too.
void appendEscaped(std::string& out, std::string_view s, bool quoting) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += quoting ? "\\\"" : "\""; break;
        case '\\': out += quoting ? "\\\\" : "\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            appendHex(out, "\\x%02x", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    text::Rune r = text::DecodeRune(s, i);
    if (!r.valid) {
      appendHex(out, "\\x%02x", c);
    } else if (r.code != 0xFFFD && !isPrintable(r.code)) {
      appendHex(out, r.code > 0xFFFF ? "\\U%08x" : "\\u%04x", r.code);
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
}

}  // namespace

void AppendValue(std::string& out, std::string_view s) {
  if (needsQuotes(s)) {
    AppendQuoted(out, s);
  } else {
    out += s;
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  appendEscaped(out, s, /*quoting=*/true);
  out += '"';
}

std::string Printable(std::string_view s) {
  std::string out;
  appendEscaped(out, s, /*quoting=*/false);
  return out;
}

std::string DurationText(platform::Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // The magnitude as unsigned, so the most negative count works too.
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (u < 1000000000ULL) {
    if (u < 1000ULL) return sign + std::to_string(u) + "ns";
    if (u < 1000000ULL) return sign + trimmedDecimal(u / 1000, u % 1000, 3) + "\xC2\xB5s";
    return sign + trimmedDecimal(u / 1000000, u % 1000000, 6) + "ms";
  }
  uint64_t secs = u / 1000000000ULL, frac = u % 1000000000ULL;
  uint64_t hours = secs / 3600, minutes = secs / 60 % 60;
  std::string text = sign;
  if (hours > 0) text += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) text += std::to_string(minutes) + "m";
  return text + trimmedDecimal(static_cast<int64_t>(secs % 60), static_cast<int64_t>(frac), 9) + "s";
}

std::string TimeText(const std::tm& local, int millis) {
  long utc_offset_seconds = local.tm_gmtoff;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
  std::string out = text;
  if (utc_offset_seconds == 0) return out + "Z";
  long off = utc_offset_seconds < 0 ? -utc_offset_seconds : utc_offset_seconds;
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", utc_offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  return out + text;
}

}  // namespace logging
