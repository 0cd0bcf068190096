/*
 * Builds error chains from two kinds of node, plain text and a prefix around a cause, and turns
 * errno values into errors whose wording for common codes does not depend on the system. Each
 * Error shares ownership of its node, so wrapping one keeps the whole chain below it alive. Text
 * is put together on request, from the outermost prefix inward, while Is follows the same causes
 * and compares identity.
 */
#include "errors/error.h"

#include <cerrno>
#include <system_error>

namespace errors {
namespace {

class TextNode : public Node {
 public:
  explicit TextNode(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrapNode : public Node {
 public:
  WrapNode(std::string prefix, Error cause) : prefix_(std::move(prefix)), cause_(std::move(cause)) {}
  // Recursive through the cause: wrapping "refused" under "dial" and then "attach" reads "attach:
  // dial: refused".
  std::string Text() const override { return prefix_ + ": " + cause_.Text(); }
  // Points into this node, so it stays valid only while some Error still holds the node.
  const Error* Cause() const override { return &cause_; }

 private:
  std::string prefix_;
  Error cause_;
};

}  // namespace

Error::Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

Error Error::New(std::string text) { return Make<TextNode>(std::move(text)); }

Error Wrap(std::string prefix, Error cause) { return Error::Make<WrapNode>(std::move(prefix), std::move(cause)); }

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    // Compares node pointers, not texts: a fresh New("EOF") does not match ErrEOF.
    if (*e == target) return true;
  }
  return false;
}

namespace {

// The texts of the codes a network program meets most, as the GNU C library
// words them: not every system's library knows all of them (Windows' does
// not know the socket ones), and every build should say the same.
struct CodeText {
  int code;
  const char* text;
};
constexpr CodeText kCommonTexts[] = {
    {EAGAIN, "resource temporarily unavailable"},
    {EINPROGRESS, "operation now in progress"},
    {EALREADY, "operation already in progress"},
    {EINTR, "interrupted system call"},
    {ECONNREFUSED, "connection refused"},
    {ECONNRESET, "connection reset by peer"},
    {ECONNABORTED, "software caused connection abort"},
    {ETIMEDOUT, "connection timed out"},
    {EHOSTUNREACH, "no route to host"},
    {ENETUNREACH, "network is unreachable"},
    {ENETDOWN, "network is down"},
    {ENETRESET, "network dropped connection on reset"},
    {EPIPE, "broken pipe"},
    {ENOTCONN, "transport endpoint is not connected"},
    {EMFILE, "too many open files"},
    {ENOBUFS, "no buffer space available"},
    {EADDRINUSE, "address already in use"},
    {EADDRNOTAVAIL, "cannot assign requested address"},
    {EAFNOSUPPORT, "address family not supported by protocol"},
    {EINVAL, "invalid argument"},
    {ENOTSOCK, "socket operation on non-socket"},
    {ENOENT, "no such file or directory"},
    {EISDIR, "is a directory"},
    {ENOTDIR, "not a directory"},
    {EEXIST, "file exists"},
    {EACCES, "permission denied"},
};

}  // namespace

std::string ErrnoText(int code) {
  for (const CodeText& c : kCommonTexts) {
    if (c.code == code) return c.text;
  }
  std::string text = std::generic_category().message(code);
  // Lowers a leading capital unless a second one follows, so "No such device" becomes "no such
  // device" but a word opening with an acronym keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string SystemError::Text() const {
  if (op_.empty()) return description_;
  return op_ + ": " + description_;
}

Error FromErrno(std::string op, int code) { return Error::Make<SystemError>(std::move(op), code, ErrnoText(code)); }

// These references are bound when this file's globals are initialized, so another file's global
// initializer must not count on them.
const Error& ErrEOF = Error::Sentinel("EOF");
const Error& ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
const Error& ErrCanceled = Error::Sentinel("context canceled");
const Error& ErrTimeout = Error::Sentinel("i/o timeout");
const Error& ErrClosed = Error::Sentinel("use of closed network connection");
const Error& ErrUnsupported = Error::Sentinel("operation not supported");

}  // namespace errors
