/*
 * Turns strings, durations and local times into the text used in log lines and messages.
 * AppendValue first scans the value and writes it bare when it can be read back unambiguously,
 * otherwise through AppendQuoted. Quoted and unquoted escaping share one loop, which differs only
 * in how it treats the double quote and the backslash. Durations are split with integer
 * arithmetic, so no digit is lost to rounding.
 */
#include "logging/format.h"

#include <cstdint>
#include <cstdio>

#include "text/utf8.h"

namespace logging {
namespace {

// Printable non-ASCII: letters, marks, numbers, punctuation and symbols, by
// the Unicode table compiled into the program (the same on every system).
bool isPrintable(uint32_t r) { return text::IsGraphic(r); }

// An empty value needs quotes so that key= is not mistaken for a missing one. A backslash alone
// does not force them, so a\b stays bare and its backslash is not doubled.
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
  // The longest form, \U with eight hex digits, takes 10 characters and the terminator, so 16
  // bytes are enough.
  char buf[16];
  std::snprintf(buf, sizeof buf, form, value);
  out += buf;
}

// "%.*f" with trailing zeros (and a bare point) removed.
std::string trimmedDecimal(uint64_t whole, uint64_t frac, int digits) {
  std::string text = std::to_string(whole);
  if (frac == 0) return text;
  char buf[16];
  // Zero-padding to the full width keeps the place value: 1050 ns arrives as whole 1, frac 50,
  // digits 3, becomes "050", then "05", and gives "1.05". Without it the result would read 1.5.
  std::snprintf(buf, sizeof buf, "%0*llu", digits, static_cast<unsigned long long>(frac));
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
  // Below one second a single unit is used, the largest that leaves a whole part of at least 1:
  // 1500 ns gives "1.5µs" and 750000000 ns gives "750ms".
  if (u < 1000000000ULL) {
    if (u < 1000ULL) return sign + std::to_string(u) + "ns";
    if (u < 1000000ULL) return sign + trimmedDecimal(u / 1000, u % 1000, 3) + "\xC2\xB5s";
    return sign + trimmedDecimal(u / 1000000, u % 1000000, 6) + "ms";
  }
  uint64_t secs = u / 1000000000ULL, frac = u % 1000000000ULL;
  // For 3723.5 s, hours is 1, minutes is 62 % 60 = 2 and 3 seconds remain, giving "1h2m3.5s".
  uint64_t hours = secs / 3600, minutes = secs / 60 % 60;
  std::string text = sign;
  if (hours > 0) text += std::to_string(hours) + "h";
  // Zero minutes are still written after hours, so exactly one hour reads "1h0m0s".
  if (hours > 0 || minutes > 0) text += std::to_string(minutes) + "m";
  return text + trimmedDecimal(secs % 60, frac, 9) + "s";
}

std::string TimeText(const platform::LocalTime& t) {
  long utc_offset_seconds = t.utc_offset_seconds;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour, t.minute,
                t.second, t.millisecond);
  std::string out = text;
  if (utc_offset_seconds == 0) return out + "Z";
  // The sign is printed separately, so the division works on the magnitude: -12600 becomes 3 and
  // 30, written "-03:30".
  long off = utc_offset_seconds < 0 ? -utc_offset_seconds : utc_offset_seconds;
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", utc_offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  return out + text;
}

}  // namespace logging
