#include "platform/datapath/bridge.h"

#include <vector>

#include "platform/datapath/join.h"
#include "platform/datapath/linger.h"
#include "platform/socket/loopback_pair.h"
#include "platform/task/tasks.h"

namespace platform {

void BridgeState::ConnFailed(Way way, const errors::Error& err) {
  std::lock_guard lock(mu_);
  if (!pump_closed_ && !first_) first_.emplace(way, err);
}

void BridgeState::PumpCloses() {
  std::lock_guard lock(mu_);
  pump_closed_ = true;
}

void BridgeState::PumpEnded() {
  std::function<void(std::optional<std::pair<Way, errors::Error>>)> report;
  {
    std::lock_guard lock(mu_);
    pump_ended_ = true;
    report.swap(report_);
  }
  if (report) report(first_);
}

void BridgeState::JoinEnded(std::function<void(std::optional<std::pair<Way, errors::Error>>)> report) {
  {
    std::lock_guard lock(mu_);
    if (!pump_ended_) {
      report_ = std::move(report);
      conn_->SetWriteDeadline(After(kLingerLimit));
      return;
    }
  }
  report(first_);
}

namespace {

constexpr size_t kPumpBytes = size_t{64} * 1024;

// Passes a failure of conn on to the join: a reset of the end, once what
// went before has reached it.
void resetOnceAcknowledged(TcpConn& end) {
  AwaitAcks(end);
  end.Abort();
}

// conn -> the pump's end; a failed read is passed on as a reset.
void fromConn(Conn& conn, TcpConn& end, BridgeState& state) {
  std::vector<std::byte> buf(kPumpBytes);
  for (;;) {
    auto n = conn.Read(buf);
    if (!n) {
      if (errors::Is(n.error(), errors::ErrEOF)) {
        CloseWriteOrClose(end);
        return;
      }
      state.ConnFailed(BridgeState::Way::kFromConn, n.error());
      resetOnceAcknowledged(end);
      return;
    }
    if (!end.Write(std::span(buf.data(), *n))) {
      state.PumpCloses();
      conn.Close();  // the join is gone: the other way stops too
      return;
    }
  }
}

// The pump's end -> conn. A reset from the join closes conn (which has no
// reset of its own to pass on); a failed write closes conn and resets the
// end.
void toConn(TcpConn& end, Conn& conn, BridgeState& state) {
  std::vector<std::byte> buf(kPumpBytes);
  for (;;) {
    auto n = end.Read(buf);
    if (!n) {
      if (errors::Is(n.error(), errors::ErrEOF)) {
        CloseWriteOrClose(conn);
      } else {
        state.PumpCloses();
        conn.Close();
      }
      return;
    }
    if (auto written = conn.Write(std::span(buf.data(), *n)); !written) {
      // Bytes were lost on the way out: the join must not end as if they
      // arrived.
      state.ConnFailed(BridgeState::Way::kToConn, written.error());
      conn.Close();
      resetOnceAcknowledged(end);
      return;
    }
  }
}

}  // namespace

errors::Result<Bridged> Bridge(ConnPtr conn) {
  auto pair = LoopbackPair();
  if (!pair) return errors::Fail(errors::Wrap("bridge", pair.error()));
  auto joined = TcpConn::Adopt(std::move(pair->first), "bridge");
  if (!joined) return errors::Fail(joined.error());
  auto pumped = TcpConn::Adopt(std::move(pair->second), "bridge");
  if (!pumped) return errors::Fail(pumped.error());
  auto state = std::make_shared<BridgeState>(conn);
  auto started = Go([conn = std::move(conn), end = *pumped, state] {
    TaskGroup other_way;
    auto going = other_way.Go([&] { toConn(*end, *conn, *state); });
    if (going) {
      fromConn(*conn, *end, *state);
      other_way.Wait();
    }
    // Closed only once the peers have what they were sent (a host short of
    // TCP memory resets a closed socket's queue).
    AwaitAcks(*end, conn.get());
    conn->Close();
    end->Close();
    state->PumpEnded();
  });
  if (!started) return errors::Fail(errors::Wrap("bridge", started.error()));
  return Bridged{*joined, state};
}

}  // namespace platform
