#include "protocol/json_prepass.h"

#include <cmath>
#include <cstdlib>

namespace protocol {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

bool beyondDouble(std::string_view number) {
  std::string text(number);
  return std::isinf(std::strtod(text.c_str(), nullptr));
}

// The code unit of a \uXXXX escape starting at s[i] (the backslash), or -1.
long escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    char c = s[k];
    int v = isDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) return -1;
    unit = unit * 16 + v;
  }
  return unit;
}

bool isHighSurrogate(long u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

// From the opening quote at out[i]; returns the index after the closing one.
size_t passString(std::string& out, size_t i) {
  for (++i; i < out.size();) {
    if (out[i] == '"') return i + 1;
    if (out[i] != '\\') {
      ++i;
      continue;
    }
    long unit = escapedUnit(out, i);
    if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(out, i + 6))) {
      i += 12;  // a pair: one character
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      out.replace(i, 6, "\\ufffd");
      i += 6;
    } else {
      i += 2;  // any other escape; \uXXXX's digits pass as plain bytes
    }
  }
  return i;
}

// From the first character of a number-like run at out[i]; returns its end.
size_t passNumber(std::string& out, size_t i) {
  size_t end = i;
  while (end < out.size() && (isDigit(out[end]) || out[end] == '-' || out[end] == '+' || out[end] == '.' ||
                              out[end] == 'e' || out[end] == 'E')) {
    ++end;
  }
  std::string_view run(out.data() + i, end - i);
  if (isJsonNumber(run) && beyondDouble(run)) {
    std::string marker(kOutOfRangeNumber);
    marker.resize(run.size(), ' ');
    out.replace(i, run.size(), marker);
  }
  return end;
}

}  // namespace

std::string PrepareLine(std::string_view line) {
  std::string out(line);
  for (size_t i = 0; i < out.size();) {
    char c = out[i];
    if (c == '"') {
      i = passString(out, i);
    } else if (c == '-' || isDigit(c)) {
      i = passNumber(out, i);
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace protocol
