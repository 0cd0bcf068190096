/*
 * Chooses how a stream is copied: CopySockets when both sides turn out to be TcpConn, else the
 * chunk loop of CopyReadWrite. Bytes that a BufferedReader holds are written before its source is
 * read directly.
 */
#include "platform/datapath/copy.h"

#include <vector>

#include "platform/datapath/copy_sockets.h"

namespace platform {

errors::Status CopyReadWrite(Conn& dst, Reader& src) {
  std::vector<std::byte> buf(kCopyChunkBytes);
  for (;;) {
    auto n = src.Read(buf);
    if (!n) {
      if (errors::Is(n.error(), errors::ErrEOF)) return {};
      return errors::Fail(n.error());
    }
    // Only the first *n bytes come from this read; the rest of buf is older data.
    if (auto w = dst.Write(std::span(buf.data(), *n)); !w) return w;
  }
}

errors::Status Copy(Conn& dst, Reader& src) {
  Reader* source = &src;
  if (auto* buffered = dynamic_cast<BufferedReader*>(&src)) {
    if (buffered->Buffered() > 0) {
      if (auto w = dst.Write(buffered->Peek()); !w) return w;
      buffered->Consume(buffered->Buffered());
    }
    source = &buffered->source();
  }
  auto* tcp_src = dynamic_cast<TcpConn*>(source);
  auto* tcp_dst = dynamic_cast<TcpConn*>(&dst);
  if (tcp_src != nullptr && tcp_dst != nullptr) return CopySockets(*tcp_dst, *tcp_src);
  return CopyReadWrite(dst, *source);
}

}  // namespace platform
