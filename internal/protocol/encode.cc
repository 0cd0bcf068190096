// Writing messages: a small encoder that emits the keys in the fields table's
// order and leaves out empty fields.
#include <cstdio>

#include "protocol/fields.h"
#include "protocol/message.h"
#include "text/utf8.h"

namespace protocol {
namespace {

// A JSON string; bytes that are not valid UTF-8 become U+FFFD.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  // No increment here: each branch moves i on itself, by one byte for an escape and by r.len for a
  // decoded rune. The continue statements in the switch go on with this loop.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      default: break;
    }
    if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      ++i;
      continue;
    }
    text::Rune r = text::DecodeRune(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += r.len;
  }
  out += '"';
}

// Writes one JSON object into out_: the constructor opens the brace and the destructor closes it,
// so the text is complete only once the writer is gone, and out_ must outlive it.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;
  ~ObjectWriter() { out_ += '}'; }

  void text(std::string_view key, std::string_view value, bool always) {
    if (value.empty() && !always) return;
    this->key(key);
    appendString(out_, value);
  }
  void integer(std::string_view key, int64_t value) {
    if (value == 0) return;
    this->key(key);
    out_ += std::to_string(value);
  }
  void tunnels(std::string_view key, const std::vector<TunnelState>& list) {
    if (list.empty()) return;
    this->key(key);
    out_ += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_ += ',';
      // Destroyed at the end of each pass, so its closing brace lands before the next comma or the
      // closing bracket.
      ObjectWriter element(out_);
      for (const TunnelField& f : kTunnelFields) element.text(f.key, list[i].*f.text, f.always);
    }
    out_ += ']';
  }

 private:
  void key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    // Written without escaping, which holds because the keys in the fields tables are plain
    // letters and underscores.
    out_ += key;
    out_ += "\":";
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace

const errors::Error& ErrLineTooLong = errors::Error::Sentinel("protocol: line exceeds " +
                                                              std::to_string(kMaxLineBytes) + " bytes");

errors::Result<std::string> Encode(const Message& m) {
  std::string out;
  {
    // The inner scope ends the writer, so the closing brace is already in out when its size is
    // checked below.
    ObjectWriter o(out);
    for (const Field& f : kMessageFields) {
      switch (f.type) {
        case Field::Type::kText: o.text(f.key, m.*f.text, f.always); break;
        case Field::Type::kInteger: o.integer(f.key, m.*f.integer); break;
        case Field::Type::kTunnels: o.tunnels(f.key, m.Tunnels); break;
      }
    }
  }
  // The limit counts the LF too, as readLine does when it counts bytes: a text of kMaxLineBytes -
  // 1 bytes still passes.
  if (out.size() + 1 > kMaxLineBytes) return errors::Fail(ErrLineTooLong);
  out += '\n';
  return out;
}

errors::Status WriteMessage(platform::Writer& w, const Message& m) {
  auto line = Encode(m);
  if (!line) return errors::Fail(line.error());
  // The line goes out with its LF in a single Write; a message that fails to encode writes
  // nothing.
  return w.Write(platform::AsBytes(*line));
}

}  // namespace protocol
