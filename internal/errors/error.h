// Error values: an error is an immutable chain of nodes. A node may wrap a cause
// under a prefix ("attach: " + cause); the cause stays findable by identity
// (Is, for sentinels) and by type (As). Errors are cheap to copy and safe to
// share between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace errors {

class Error;

// One link of an error chain. Subclass it for errors that carry data callers
// branch on (found again with As).
class Node {
 public:
  virtual ~Node() = default;
  virtual std::string Text() const = 0;
  // The wrapped cause, or nullptr at the end of the chain.
  virtual const Error* Cause() const { return nullptr; }
};

class Error {
 public:
  explicit Error(std::shared_ptr<const Node> node);

  // A plain error with the given text and no cause.
  static Error New(std::string text);
  // A sentinel: compare with Is. Each call makes a distinct identity. The
  // value is never destroyed: bind it to a `const Error&` global.
  static const Error& Sentinel(std::string text) { return *new Error(New(std::move(text))); }
  template <class T, class... Args>
  static Error Make(Args&&... args) {
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
  }

  std::string Text() const { return node_->Text(); }
  const Node& node() const { return *node_; }
  const Error* Cause() const { return node_->Cause(); }

  // Same identity: the very same node (copies of one error compare equal).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// Success, or why not. A result dropped without a look does not compile
// quietly: a failure nobody hears of is a failure reported as success.
// Where dropping it is right, say so with (void).
class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using std::expected<void, Error>::expected;
  Status() = default;
  Status(std::expected<void, Error> other)
      : std::expected<void, Error>(std::move(other)) {}  // NOLINT(google-explicit-constructor)
};

// The result of a step whose failure its callers may let go (a close, a
// deadline's change): nothing is lost when it is dropped.
using BestEffort = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// "prefix: " + cause's text, with cause kept as the wrapped error.
Error Wrap(std::string prefix, Error cause);

// True when target is err itself or any cause in its chain.
bool Is(const Error& err, const Error& target);

// The first node in the chain that is a T, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (auto* t = dynamic_cast<const T*>(&e->node())) return t;
  }
  return nullptr;
}

// An operating-system error: "op: description", with the system's code kept
// (an errno value; the Windows backend keeps its own codes' errno twins).
class SystemError : public Node {
 public:
  SystemError(std::string op, int code, std::string description)
      : op_(std::move(op)), code_(code), description_(std::move(description)) {}
  std::string Text() const override;
  int code() const { return code_; }

 private:
  std::string op_;
  int code_;
  std::string description_;
};

// Makes a SystemError for an errno value; with an empty op the text is the
// description alone.
Error FromErrno(std::string op, int code);
// The lower-case description of an errno value ("connection refused").
std::string ErrnoText(int code);

// Sentinels shared by the whole program. They are never destroyed, so threads
// still running at exit can use them.
extern const Error& ErrEOF;            // "EOF": the stream ended between two units
extern const Error& ErrUnexpectedEOF;  // "unexpected EOF": it ended inside one
extern const Error& ErrCanceled;       // "context canceled"
extern const Error& ErrTimeout;        // "i/o timeout": a deadline or time limit passed
extern const Error& ErrClosed;         // "use of closed network connection"
extern const Error& ErrUnsupported;    // "operation not supported"

inline bool IsTimeout(const Error& err) { return Is(err, ErrTimeout); }
inline bool IsCanceled(const Error& err) { return Is(err, ErrCanceled); }

}  // namespace errors
