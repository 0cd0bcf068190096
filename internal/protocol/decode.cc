// Reading messages: line framing over the buffered reader, then the JSON rules
// of the protocol (integers only, null as a missing key, unknown keys skipped,
// the last of a repeated key, nothing after the value), applied to the
// parser's events in line order.
#include <nlohmann/json.hpp>

#include <limits>

#include "protocol/fields.h"
#include "protocol/json_prepass.h"
#include "protocol/message.h"

namespace protocol {
namespace {

using nlohmann::json;
using platform::BufferedReader;

const errors::Error& ErrNoType = errors::Error::Sentinel("protocol: message without type");

errors::Error invalidJson(std::string reason) {
  return errors::Wrap("protocol: invalid json", errors::Error::New(std::move(reason)));
}

// Builds the record from the parser's events, key by key in line order: a
// value of the wrong kind is an error, null leaves a field as it is (so a
// repeated key's later null keeps the earlier value), unknown keys are skipped
// whatever they hold, and a repeated key's later value replaces the earlier.
class MessageBuilder : public nlohmann::json_sax<json> {
 public:
  Message message;
  std::string type_error;    // the first value of the wrong kind
  std::string syntax_error;  // the parser's complaint, if any

  bool null() override { return value(Kind::kNull); }
  bool boolean(bool) override { return value(Kind::kOther, "a boolean"); }
  bool number_integer(number_integer_t v) override { return integer(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return value(Kind::kOther, "a number beyond 64 bits");
    }
    return integer(static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t& text) override {
    if (text == kOutOfRangeNumber) return value(Kind::kOther, "a number out of range");
    return value(Kind::kOther, "a fraction or exponent");
  }
  bool string(string_t& v) override {
    text_ = &v;
    return value(Kind::kString);
  }
  bool binary(binary_t&) override { return value(Kind::kOther, "binary"); }
  bool start_object(std::size_t) override { return open(Kind::kObject); }
  bool start_array(std::size_t) override { return open(Kind::kArray); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (skip_ == 0) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    setSyntaxError(e.what());
    return false;
  }

 private:
  enum class Kind { kNull, kString, kInteger, kObject, kArray, kOther };
  // Where the parser stands: the record's object, the tunnels array, or one
  // element of it.
  enum class Place { kTop, kMessage, kTunnels, kTunnel };

  void setSyntaxError(std::string what) {
    if (size_t tag = what.find("] "); what.starts_with("[json.exception") && tag != std::string::npos) {
      what = what.substr(tag + 2);
    }
    syntax_error = std::move(what);
  }
  void wrongKind(const char* want, const char* got) {
    if (type_error.empty()) type_error = "key \"" + key_ + "\": want " + want + ", got " + got;
  }
  static const char* kindName(Kind kind, const char* detail) {
    switch (kind) {
      case Kind::kNull: return "null";
      case Kind::kString: return "a string";
      case Kind::kInteger: return "an integer";
      case Kind::kObject: return "an object";
      case Kind::kArray: return "an array";
      case Kind::kOther: return detail;
    }
    return detail;
  }

  bool integer(int64_t v) {
    int_ = v;
    return value(Kind::kInteger);
  }

  // A value that does not open an object or array.
  bool value(Kind kind, const char* detail = "") {
    if (skip_ > 0) return true;
    switch (place_) {
      case Place::kTop:
        if (kind != Kind::kNull) wrongKindTop(kind, detail);
        return true;
      case Place::kMessage: messageField(kind, detail); return true;
      case Place::kTunnels:
        if (kind == Kind::kNull) {
          message.Tunnels.emplace_back();  // a null element is an empty state
        } else {
          wrongKind("objects", kindName(kind, detail));
        }
        return true;
      case Place::kTunnel: tunnelField(kind, detail); return true;
    }
    return true;
  }

  void wrongKindTop(Kind kind, const char* detail) {
    if (type_error.empty()) type_error = std::string("want an object, got ") + kindName(kind, detail);
  }

  // The field named by the current key, or null when the record has none.
  const Field* field() const { return FindField(key_); }
  static const char* want(const Field& f) {
    switch (f.type) {
      case Field::Type::kText: return "text";
      case Field::Type::kInteger: return "an integer";
      case Field::Type::kTunnels: return "an array";
    }
    return "";
  }

  void messageField(Kind kind, const char* detail) {
    const Field* f = field();
    if (kind == Kind::kNull || f == nullptr) return;
    if (f->type == Field::Type::kText && kind == Kind::kString) {
      message.*f->text = *text_;
    } else if (f->type == Field::Type::kInteger && kind == Kind::kInteger) {
      message.*f->integer = int_;
    } else {
      wrongKind(want(*f), kindName(kind, detail));
    }
  }

  void tunnelField(Kind kind, const char* detail) {
    const TunnelField* f = FindTunnelField(key_);
    if (kind == Kind::kNull || f == nullptr) return;
    if (kind == Kind::kString) {
      message.Tunnels.back().*f->text = *text_;
    } else {
      wrongKind("text", kindName(kind, detail));
    }
  }

  // An object or array begins: enter it when it is part of the record,
  // else skip all of it.
  bool open(Kind kind) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    bool object = kind == Kind::kObject;
    switch (place_) {
      case Place::kTop:
        if (object) {
          place_ = Place::kMessage;
          return true;
        }
        wrongKindTop(kind, "");
        break;
      case Place::kMessage:
        if (const Field* f = field()) {
          if (f->type == Field::Type::kTunnels && !object) {
            message.Tunnels.clear();  // a repeated key's later array replaces the earlier
            place_ = Place::kTunnels;
            return true;
          }
          wrongKind(want(*f), kindName(kind, ""));
        }
        break;
      case Place::kTunnels:
        if (object) {
          message.Tunnels.emplace_back();
          place_ = Place::kTunnel;
          return true;
        }
        wrongKind("objects", "an array");
        break;
      case Place::kTunnel:
        if (FindTunnelField(key_)) wrongKind("text", kindName(kind, ""));
        break;
    }
    skip_ = 1;
    return true;
  }

  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    switch (place_) {
      case Place::kMessage: place_ = Place::kTop; break;
      case Place::kTunnels: place_ = Place::kMessage; break;
      case Place::kTunnel: place_ = Place::kTunnels; break;
      case Place::kTop: break;
    }
    return true;
  }

  Place place_ = Place::kTop;
  int skip_ = 0;     // depth inside a value being skipped
  std::string key_;  // the key whose value comes next
  std::string* text_ = nullptr;
  int64_t int_ = 0;
};

}  // namespace

errors::Result<Message> DecodeLine(std::string_view line) {
  // The parser would skip a byte-order mark; the protocol allows only white space.
  if (line.starts_with("\xEF\xBB\xBF")) return errors::Fail(invalidJson("unexpected byte-order mark"));
  // The parser takes a NUL byte for the end of its input: bytes behind one
  // would pass unseen. No JSON text holds a raw NUL byte.
  if (size_t nul = line.find('\0'); nul != std::string_view::npos) {
    return errors::Fail(invalidJson("unexpected NUL byte at position " + std::to_string(nul + 1)));
  }
  std::string prepared = PrepareLine(line);
  MessageBuilder builder;
  bool parsed = false;
  try {
    parsed = json::sax_parse(prepared, &builder, json::input_format_t::json, /*strict=*/true);
  } catch (const json::exception& e) {
    return errors::Fail(invalidJson(e.what()));
  }
  if (!parsed) return errors::Fail(invalidJson(builder.syntax_error.empty() ? "parse failed" : builder.syntax_error));
  if (!builder.type_error.empty()) return errors::Fail(invalidJson(builder.type_error));
  if (builder.message.Type.empty()) return errors::Fail(ErrNoType);
  return std::move(builder.message);
}

namespace {
// One line without its CR and LF bytes; never more than kMaxLineBytes held.
errors::Result<std::string> readLine(BufferedReader& r) {
  std::string line;
  size_t count = 0;
  for (;;) {
    // Never more than one byte past the limit: a longer line fails at once.
    BufferedReader::Chunk chunk = r.ReadUntilLF(kMaxLineBytes + 1 - count);
    count += chunk.bytes.size();
    if (count > kMaxLineBytes) return errors::Fail(ErrLineTooLong);
    line.append(reinterpret_cast<const char*>(chunk.bytes.data()), chunk.bytes.size());
    switch (chunk.outcome) {
      case BufferedReader::Outcome::kFound:
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return line;
      case BufferedReader::Outcome::kFull: continue;
      case BufferedReader::Outcome::kEnd: return errors::Fail(count == 0 ? errors::ErrEOF : errors::ErrUnexpectedEOF);
      case BufferedReader::Outcome::kFailed: return errors::Fail(*chunk.error);
    }
  }
}

}  // namespace

errors::Result<Message> ReadMessage(BufferedReader& r) {
  auto line = readLine(r);
  if (!line) return errors::Fail(line.error());
  return DecodeLine(*line);
}

}  // namespace protocol
