#include <fcntl.h>

#include <cerrno>

#include "platform/datapath/copy_sockets.h"
#include "platform/sys/fd.h"
#include "platform/sys/sigpipe.h"

namespace platform {

// Kernel-side copy between two TCP sockets: socket -> pipe -> socket.
errors::Status CopySockets(TcpConn& dst, TcpConn& src) {
  IgnoreSigpipe();  // a splice into a socket whose peer is gone raises it

  int ends[2];
  // Without a pipe (out of descriptors) the bytes still move, through user space.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) < 0) return CopyReadWrite(dst, src);
  UniqueFd pipe_out(ends[0]), pipe_in(ends[1]);
  for (;;) {
    ssize_t n = ::splice(src.native(), nullptr, pipe_in.get(), nullptr, kCopyChunkBytes,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) return {};  // end of stream
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return errors::Fail(src.OpError("read", errors::FromErrno("", errno)));
      if (auto ready = src.WaitReady(Readiness::kReadable, TcpConn::Side::kRead, "read"); !ready) return ready;
      continue;
    }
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

}  // namespace platform
