/*
 * Moves a stream from a reader to a connection until the source ends or a call fails. Copy first
 * empties a BufferedReader, then goes on with the source beneath it. The dynamic types then choose
 * the path: two TcpConn objects are joined through a kernel pipe, and other pairs go through a
 * user-space buffer, which also serves when no pipe can be made.
 */
#include "platform/copy.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <vector>

#include "platform/fd.h"
#include "platform/sigpipe.h"
#include "platform/tcp_conn.h"

namespace platform {
namespace {

constexpr size_t kCopyChunkBytes = 64 * 1024;

errors::Status readWriteLoop(Conn& dst, Reader& src) {
  std::vector<std::byte> buf(kCopyChunkBytes);
  for (;;) {
    auto n = src.Read(buf);
    if (!n) {
      if (errors::Is(n.error(), errors::ErrEOF)) return {};
      return errors::Fail(n.error());
    }
    if (auto w = dst.Write(std::span(buf.data(), *n)); !w) return w;
  }
}

// Kernel-side copy between two TCP sockets: socket -> pipe -> socket.
errors::Status spliceLoop(TcpConn& dst, TcpConn& src) {
  IgnoreSigpipe();  // a splice into a socket whose peer is gone raises it

  int ends[2];
  // Without a pipe (out of descriptors) the bytes still move, through user space.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) < 0) return readWriteLoop(dst, src);
  UniqueFd pipe_out(ends[0]), pipe_in(ends[1]);
  for (;;) {
    // The pipe is empty at this point, so EAGAIN means that the source has nothing to read, not
    // that the pipe is full.
    ssize_t n = ::splice(src.native(), nullptr, pipe_in.get(), nullptr, kCopyChunkBytes, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) return {};  // end of stream
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return errors::Fail(src.OpError("read", errors::FromErrno("", errno)));
      if (auto ready = src.WaitReady(Readiness::kReadable, TcpConn::Side::kRead, "read"); !ready) return ready;
      continue;
    }
    // Drains the pipe fully before the next read. While left is above 0 the pipe holds bytes, so
    // EAGAIN here can only come from the destination.
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      ssize_t m = ::splice(pipe_out.get(), nullptr, dst.native(), nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return errors::Fail(dst.OpError("write", errors::FromErrno("", errno)));
        if (auto ready = dst.WaitReady(Readiness::kWritable, TcpConn::Side::kWrite, "write"); !ready) return ready;
        continue;
      }
      left -= static_cast<size_t>(m);
    }
  }
}

}  // namespace

errors::Status Copy(Conn& dst, Reader& src) {
  Reader* source = &src;
  if (auto* buffered = dynamic_cast<BufferedReader*>(&src)) {
    if (buffered->Buffered() > 0) {
      if (auto w = dst.Write(buffered->Peek()); !w) return w;
      buffered->Consume(buffered->Buffered());
    }
    // Reading past the buffer keeps the order only because nothing is left in it by now.
    source = &buffered->source();
  }
  auto* tcp_src = dynamic_cast<TcpConn*>(source);
  auto* tcp_dst = dynamic_cast<TcpConn*>(&dst);
  if (tcp_src != nullptr && tcp_dst != nullptr) return spliceLoop(*tcp_dst, *tcp_src);
  return readWriteLoop(dst, *source);
}

}  // namespace platform
