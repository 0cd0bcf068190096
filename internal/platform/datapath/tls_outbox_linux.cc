// The outbox of a TLS endpoint on the data path: a BIO that gathers the
// library's records in a borrowed buffer, sent whole when it is full or the
// loop has nothing more to seal (on loopback every send wakes the peer).
#include <openssl/bio.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/datapath/data_path_linux.h"
#include "platform/tls/tls.h"

namespace platform::datapath {
namespace {

// The outbox BIO: the library's writes land in the endpoint's buffer, and go
// out in one send when it is full or the loop has nothing more to seal.
int outboxWrite(BIO* bio, const char* data, int len) {
  auto& ep = *static_cast<Endpoint*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (ep.out && ep.out_end == ep.out->size()) {
    ep.out_busy = true;
    if (sendOut(ep) == Step::kFailed) {
      errno = ep.out_errno;
      return -1;
    }
    ep.spares->MoveToFront(ep.out, ep.out_start, ep.out_end);
  }
  if (!ep.out) {
    switch (takeOutbox(ep)) {
      case Took::kTaken:
        break;
      case Took::kNoRoom:  // the loop tries again once there is room
        ep.join->wants_room = true;
        BIO_set_retry_write(bio);
        return -1;
      case Took::kFailed:
        return -1;  // errno says why
    }
  }
  size_t n = std::min(static_cast<size_t>(len), ep.out->size() - ep.out_end);
  if (n == 0) {
    BIO_set_retry_write(bio);
    return -1;
  }
  std::memcpy(ep.out->data() + ep.out_end, data, n);
  ep.out_end += n;
  return static_cast<int>(n);
}

long outboxCtrl(BIO* bio, int cmd, long, void*) {
  auto* ep = static_cast<Endpoint*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      sendOut(*ep);  // what stays goes on the next event
      return 1;
    case BIO_CTRL_WPENDING:
      return static_cast<long>(ep->unsent());
    default:
      return 0;
  }
}

int outboxCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* outboxMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "data-path outbox");
    if (m != nullptr) {
      BIO_meth_set_write(m, outboxWrite);
      BIO_meth_set_ctrl(m, outboxCtrl);
      BIO_meth_set_create(m, outboxCreate);
    }
    return m;
  }();
  return method;
}

}  // namespace

Step sendOut(Endpoint& ep) {
  assert(OnLoopThread());
  while (ep.unsent() > 0) {
    if (ep.out_errno != 0) return Step::kFailed;
    ssize_t r = ::send(ep.fd(), ep.out->data() + ep.out_start, ep.unsent(), MSG_NOSIGNAL);
    if (r > 0) {
      ep.out_start += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && errno == EAGAIN) {
      return Step::kBlocked;
    } else {
      ep.out_errno = r < 0 ? errno : EPIPE;
      return Step::kFailed;
    }
  }
  // The buffer stays with the endpoint while its direction moves bytes: a
  // direction that holds bytes never waits for room to seal them.
  ep.out_start = ep.out_end = 0;
  return Step::kMoved;
}

Took takeOutbox(Endpoint& ep) {
  assert(OnLoopThread());
  if (ep.out) return Took::kTaken;
  ep.out_start = ep.out_end = 0;
  // A full outbox leaves the library holding the record it could not put.
  if (!ep.out_record.Take(kTlsRecordBytes)) return Took::kNoRoom;
  Took took = ep.spares->TakeBuffer(ep.out_busy ? kBufferBytes : kSmallBufferBytes, ep.out);
  if (took != Took::kTaken) ep.out_record.Release();
  return took;
}

void giveBackOutbox(Endpoint& ep) {
  if (!ep.out || ep.unsent() > 0) return;
  ep.spares->Give(std::move(ep.out));
  ep.out.reset();
  ep.out_record.Release();
  ep.out_start = ep.out_end = 0;
}

bool openOutbox(Endpoint& ep) {
  assert(OnLoopThread());
  BIO_METHOD* method = outboxMethod();
  BIO* outbox = method != nullptr ? BIO_new(method) : nullptr;
  if (outbox == nullptr) return false;
  BIO_set_data(outbox, &ep);
  ep.socket_bio = SSL_get_wbio(ep.ssl);
  BIO_up_ref(ep.socket_bio);
  SSL_set0_wbio(ep.ssl, outbox);
  return true;
}

void closeOutbox(Endpoint& ep) {
  if (ep.socket_bio == nullptr) return;
  SSL_set0_wbio(ep.ssl, ep.socket_bio);  // frees the outbox
  ep.socket_bio = nullptr;
  if (ep.out) ep.spares->Give(std::move(ep.out));
  ep.out_record.Release();
}

}  // namespace platform::datapath
