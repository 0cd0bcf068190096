// The outbox of a TLS endpoint: a BIO that gathers the library's records in a
// borrowed buffer, sent whole when it is full or the loop has nothing more to
// seal (on loopback every send wakes the peer).
#include <openssl/bio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "errors/check.h"
#include "platform/datapath/data_path.h"
#include "platform/datapath/endpoint.h"
#include "platform/socket/socket_ops.h"
#include "platform/tls/tls.h"

namespace platform::datapath {

// The library's side of the outbox: its writes land in the endpoint's buffer.
struct OutboxBio {
  static int Write(BIO* bio, const char* data, int len) {
    auto& ep = *static_cast<Endpoint*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (ep.out_ && ep.out_end_ == ep.out_->size()) {
      ep.out_busy_ = true;
      if (ep.flushOutbox() == Step::kFailed) {
        errno = ep.out_errno_;
        return -1;
      }
      ep.spares_->MoveToFront(ep.out_, ep.out_start_, ep.out_end_);
    }
    if (!ep.out_) {
      switch (ep.TakeOutbox()) {
        case Took::kTaken: break;
        case Took::kNoRoom:  // the loop tries again once there is room
          ep.join().found_no_room = true;
          BIO_set_retry_write(bio);
          return -1;
        case Took::kFailed: return -1;  // errno says why
      }
    }
    size_t n = std::min(static_cast<size_t>(len), ep.out_->size() - ep.out_end_);
    if (n == 0) {
      BIO_set_retry_write(bio);
      return -1;
    }
    std::memcpy(ep.out_->data() + ep.out_end_, data, n);
    ep.out_end_ += n;
    return static_cast<int>(n);
  }

  static long Ctrl(BIO* bio, int cmd, long, void*) {
    auto& ep = *static_cast<Endpoint*>(BIO_get_data(bio));
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        ep.flushOutbox();  // what stays goes on the next event
        return 1;
      case BIO_CTRL_WPENDING: return static_cast<long>(ep.unsent());
      default: return 0;
    }
  }

  static int Create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static BIO_METHOD* Method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "data-path outbox");
      if (m != nullptr) {
        BIO_meth_set_write(m, Write);
        BIO_meth_set_ctrl(m, Ctrl);
        BIO_meth_set_create(m, Create);
      }
      return m;
    }();
    return method;
  }
};

Step Endpoint::flushOutbox() {
  AssertInLoopThread();
  while (unsent() > 0) {
    if (out_errno_ != 0) return Step::kFailed;
    long r = sockets::Send(fd(), out_->data() + out_start_, unsent());
    int code = r < 0 ? sockets::LastError() : 0;
    if (r > 0) {
      out_start_ += static_cast<size_t>(r);
    } else if (r < 0 && code == EINTR) {
      continue;
    } else if (r < 0 && sockets::WouldBlock(code)) {
      watch_->BlockedOnWrite();
      return Step::kBlocked;
    } else {
      out_errno_ = r < 0 ? code : EPIPE;
      return Step::kFailed;
    }
  }
  // The buffer stays while the endpoint's direction moves bytes: a direction
  // that holds bytes never waits for room to seal them.
  out_start_ = out_end_ = 0;
  return Step::kMoved;
}

Step Endpoint::SendOut(std::optional<errors::Error>& err) {
  Step s = flushOutbox();
  if (s == Step::kFailed) err = OpError("write", sockets::Failure("", out_errno_));
  return s;
}

Took Endpoint::TakeOutbox() {
  AssertInLoopThread();
  if (!tls() || out_) return Took::kTaken;
  out_start_ = out_end_ = 0;
  // A full outbox leaves the library holding the record it could not put.
  if (!out_record_.Take(kTlsRecordBytes)) return Took::kNoRoom;
  Took took = spares_->TakeBuffer(out_busy_ ? kBufferBytes : kSmallBufferBytes, out_);
  if (took != Took::kTaken) out_record_.Release();
  return took;
}

void Endpoint::GiveBackOutbox() {
  if (!out_ || unsent() > 0) return;
  spares_->Give(std::move(out_));
  out_.reset();
  out_record_.Release();
  out_start_ = out_end_ = 0;
}

bool Endpoint::openOutbox() {
  AssertInLoopThread();
  BIO_METHOD* method = OutboxBio::Method();
  BIO* outbox = method != nullptr ? BIO_new(method) : nullptr;
  if (outbox == nullptr) return false;
  BIO_set_data(outbox, this);
  socket_bio_ = SSL_get_wbio(ssl_);
  BIO_up_ref(socket_bio_);
  SSL_set0_wbio(ssl_, outbox);
  return true;
}

void Endpoint::closeOutbox() {
  if (socket_bio_ == nullptr) return;
  SSL_set0_wbio(ssl_, socket_bio_);  // frees the outbox
  socket_bio_ = nullptr;
  if (out_) spares_->Give(std::move(out_));
  out_record_.Release();
}

}  // namespace platform::datapath
