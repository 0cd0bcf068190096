#include "platform/cert_pool.h"

#include <openssl/evp.h>

#include <string>
#include <vector>

namespace platform {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";

// The line starting at pos, without its line end; pos moves past it.
std::string_view nextLine(std::string_view text, size_t& pos) {
  size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(pos, end - pos);
  pos = end < text.size() ? end + 1 : end;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Base64 without white space, or nothing when it does not decode.
std::optional<std::vector<unsigned char>> decodeBase64(const std::string& b64) {
  if (b64.empty() || b64.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(b64.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  size_t padding = (b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0);
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

struct Block {
  std::string type;
  bool has_headers = false;
  std::vector<unsigned char> der;
};

// Decodes the block whose BEGIN line starts at begin; nothing when it has no
// matching END line or its content does not decode. end receives where the
// block stops.
std::optional<Block> decodeBlock(std::string_view text, size_t begin, size_t& end) {
  size_t pos = begin;
  std::string_view first = nextLine(text, pos);
  if (!first.ends_with(kDashes) || first.size() < kBegin.size() + kDashes.size()) return std::nullopt;
  Block block;
  block.type = std::string(first.substr(kBegin.size(), first.size() - kBegin.size() - kDashes.size()));
  std::string end_line = "-----END " + block.type + "-----";
  std::string b64;
  bool in_headers = true;
  while (pos < text.size()) {
    std::string_view line = nextLine(text, pos);
    if (line == end_line) {
      auto der = decodeBase64(b64);
      if (!der) return std::nullopt;
      block.der = std::move(*der);
      end = pos;
      return block;
    }
    if (in_headers && line.find(':') != std::string_view::npos) {
      block.has_headers = true;
      continue;
    }
    in_headers = false;
    for (char c : line) {
      if (c != ' ' && c != '\t') b64 += c;
    }
  }
  return std::nullopt;
}

}  // namespace

size_t CertPool::AppendPem(std::string_view pem) {
  size_t added = 0;
  size_t search = 0;
  for (;;) {
    size_t begin = pem.find(kBegin, search);
    while (begin != std::string_view::npos && begin > 0 && pem[begin - 1] != '\n') begin = pem.find(kBegin, begin + 1);
    if (begin == std::string_view::npos) return added;
    size_t end = begin;
    auto block = decodeBlock(pem, begin, end);
    if (!block) {  // passed over: the search goes on behind its BEGIN line
      search = begin + kBegin.size();
      continue;
    }
    search = end;
    if (block->type != "CERTIFICATE" || block->has_headers) continue;
    const unsigned char* p = block->der.data();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(block->der.size())));
    if (!cert) continue;
    if (p != block->der.data() + block->der.size()) continue;  // bytes after the certificate: not one
    certs_.push_back(std::move(cert));
    ++added;
  }
}

void CertPool::AddTo(X509_STORE* store) const {
  for (const auto& c : certs_) X509_STORE_add_cert(store, c.get());  // takes its own reference
}

}  // namespace platform
