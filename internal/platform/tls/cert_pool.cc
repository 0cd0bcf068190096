#include "platform/tls/cert_pool.h"

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "platform/tls/tls_library.h"

namespace platform {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";

// The line starting at pos, without its line end and trailing blanks (which
// boundary lines may carry); pos moves past it.
std::string_view nextLine(std::string_view text, size_t& pos) {
  size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(pos, end - pos);
  pos = end < text.size() ? end + 1 : end;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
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
  std::string end_line;  // "-----END TYPE-----"
  bool in_headers = true;
  bool has_headers = false;
  std::string b64;
};

// The block a "-----BEGIN TYPE-----" line opens; nothing for a malformed one.
std::optional<Block> openBlock(std::string_view line) {
  if (!line.ends_with(kDashes) || line.size() < kBegin.size() + kDashes.size()) return std::nullopt;
  Block block;
  block.type = std::string(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));
  block.end_line = "-----END " + block.type + "-----";
  return block;
}

// One line inside a block: a header while they last, then base64.
void addLine(Block& block, std::string_view line) {
  if (block.in_headers && line.find(':') != std::string_view::npos) {
    block.has_headers = true;
    return;
  }
  block.in_headers = false;
  for (char c : line) {
    if (c != ' ' && c != '\t') block.b64 += c;
  }
}

// The certificate a finished block holds: a CERTIFICATE block without
// headers whose base64 decodes to one DER certificate and nothing more.
X509Ptr certificateOf(const Block& block) {
  if (block.type != "CERTIFICATE" || block.has_headers) return nullptr;
  auto der = decodeBase64(block.b64);
  if (!der) return nullptr;
  const unsigned char* p = der->data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  if (!cert || p != der->data() + der->size()) return nullptr;  // bytes after the certificate: not one
  return cert;
}

}  // namespace

// One pass over the lines. A BEGIN line inside an unfinished block abandons
// it (its base64 could not have decoded with that line in it) and opens a
// new one; a block never ended is passed over.
size_t CertPool::AppendPem(std::string_view pem) {
  InitTlsLibrary();
  size_t added = 0;
  std::optional<Block> block;
  for (size_t pos = 0; pos < pem.size();) {
    std::string_view line = nextLine(pem, pos);
    if (line.starts_with(kBegin)) {
      block = openBlock(line);
    } else if (block && line == block->end_line) {
      if (X509Ptr cert = certificateOf(*block)) {
        certs_.push_back(std::move(cert));
        ++added;
      }
      block.reset();
    } else if (block) {
      addLine(*block, line);
    }
  }
  return added;
}

void CertPool::AddTo(X509_STORE* store) const {
  for (const auto& c : certs_) X509_STORE_add_cert(store, c.get());  // takes its own reference
}

}  // namespace platform
