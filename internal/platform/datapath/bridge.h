// Bridge: a connection the loops cannot watch (one a Config.Dial made: no
// socket of ours under it) brought onto one they can. A loopback TCP pair
// stands in for it: the join takes one end, and a byte pump of two threads
// moves bytes between the other end and the connection. The pump keeps no
// rules of a join: it passes on what it reads, an end of stream as a
// half-close and a failure as a reset (once the bytes before it are
// acknowledged), and closes the connection once both ways have ended.
#pragma once

#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "errors/error.h"
#include "platform/net/conn.h"
#include "platform/net/tcp_conn.h"

namespace platform {

// What the pump saw of the bridged connection itself, and its end, for the
// join's result: the join sees only what the pump passes on, and may end
// before the pump has written its last bytes out.
class BridgeState {
 public:
  enum class Way { kFromConn, kToConn };

  explicit BridgeState(ConnPtr conn) : conn_(std::move(conn)) {}
  // The connection's first failure, unless the pump closed it before.
  void ConnFailed(Way way, const errors::Error& err);
  void PumpCloses();
  // The pump has ended both ways.
  void PumpEnded();
  // The join has ended: report runs once the pump has ended too (at once,
  // or on the pump's thread), with the failure it saw, if any. What the pump
  // has yet to write out must go within kLingerLimit.
  void JoinEnded(std::function<void(std::optional<std::pair<Way, errors::Error>>)> report);

 private:
  ConnPtr conn_;
  std::mutex mu_;
  std::optional<std::pair<Way, errors::Error>> first_;
  bool pump_closed_ = false;
  bool pump_ended_ = false;
  std::function<void(std::optional<std::pair<Way, errors::Error>>)> report_;
};

struct Bridged {
  std::shared_ptr<TcpConn> end;  // for the join
  std::shared_ptr<BridgeState> state;
};

// conn belongs to the pump from now on. Fails, conn untouched, without a
// pair or the pump's threads.
errors::Result<Bridged> Bridge(ConnPtr conn);

}  // namespace platform
