// The process's data-path loops: one thread per CPU the process may use (at
// most kMaxLoops), each an event loop with the joins it moves and the set-up
// waits it holds.
// Started on first use and never stopped: joins may be running when the
// process exits.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "errors/check.h"
#include "platform/datapath/bridge.h"
#include "platform/datapath/join_engine.h"
#include "platform/datapath/socket_waits.h"
#include "platform/sys/cpus.h"
#include "platform/sys/sigpipe.h"
#include "platform/task/tasks.h"

namespace platform {
namespace {

using namespace datapath;

constexpr unsigned kMaxLoops = 4;

// One data-path thread's own.
struct DataPathLoop {
  explicit DataPathLoop(std::unique_ptr<EventLoop> event_loop)
      : loop(std::move(event_loop)), joins(*loop), waits(*loop) {}
  std::unique_ptr<EventLoop> loop;
  JoinEngine joins;
  SocketWaits waits;
};

// The data-path loop whose thread this is; null on every other thread.
thread_local DataPathLoop* t_loop = nullptr;

class Loops {
 public:
  static Loops& Get() {
    static Loops* loops = new Loops;
    return *loops;
  }

  // Starts the loops on first use; whether any runs.
  bool Start() {
    std::call_once(started_, [this] { start(); });
    return running();
  }

  // Whether any loop runs, starting none.
  bool running() const { return started_count_.load(std::memory_order_acquire) > 0; }

  // The calling thread's loop, else the next in turn; null when none could start.
  DataPathLoop* Pick() {
    if (t_loop != nullptr) return t_loop;
    if (!Start()) return nullptr;
    return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
  }

 private:
  void start() {
    unsigned count = std::clamp(UsableCpus(), 1u, kMaxLoops);
    for (unsigned i = 0; i < count; ++i) {
      auto event_loop = EventLoop::Create();
      if (!event_loop) break;
      auto* loop = new DataPathLoop(std::move(*event_loop));
      if (!Go([loop] {
            t_loop = loop;
            loop->loop->Run();
          })) {
        delete loop;
        break;
      }
      loops_.push_back(loop);
    }
    started_count_.store(loops_.size(), std::memory_order_release);
  }

  std::once_flag started_;
  std::vector<DataPathLoop*> loops_;
  std::atomic<size_t> started_count_{0};
  std::atomic<size_t> next_{0};
};

// A join with a bridged side ends once its pump has too, with what the pump
// saw of the connection itself: a failed read of a ends a_to_b, a failed
// write to a ends b_to_a (and the other way round for b).
JoinEnd endOnceBridgesEnd(JoinEnd on_end, std::shared_ptr<BridgeState> a, std::shared_ptr<BridgeState> b) {
  return [on_end = std::move(on_end), a = std::move(a), b = std::move(b)](JoinResult result) {
    struct Waiting {
      std::mutex mu;
      JoinResult result;
      JoinEnd on_end;
      int bridges = 0;
    };
    auto waiting = std::make_shared<Waiting>();
    waiting->result = std::move(result);
    waiting->on_end = on_end;
    waiting->bridges = (a ? 1 : 0) + (b ? 1 : 0);
    for (auto [bridge, read_side, write_side] :
         {std::tuple{a.get(), &waiting->result.a_to_b, &waiting->result.b_to_a},
          std::tuple{b.get(), &waiting->result.b_to_a, &waiting->result.a_to_b}}) {
      if (bridge == nullptr) continue;
      bridge->JoinEnded([waiting, read_side, write_side](auto seen) {
        {
          std::lock_guard lock(waiting->mu);
          if (seen) *(seen->first == BridgeState::Way::kFromConn ? read_side : write_side) = errors::Fail(seen->second);
          if (--waiting->bridges > 0) return;
        }
        waiting->on_end(std::move(waiting->result));
      });
    }
  };
}

}  // namespace

bool datapath::OnLoopThread() { return t_loop != nullptr; }
void datapath::AssertInLoopThread() { KORVALE_CHECK(OnLoopThread()); }

bool StartJoinLoops() { return Loops::Get().Start(); }

bool SetUpOnLoops() { return Loops::Get().running(); }

size_t DataPathMemoryBudget() { return MemoryBudget::Get().limit(); }
void SetDataPathMemoryBudget(size_t bytes) { MemoryBudget::Get().SetLimit(bytes); }

void datapath::AddWait(std::unique_ptr<SocketWait> wait) {
  // A set-up's next step stays on the loop that took its last one.
  DataPathLoop* loop = Loops::Get().Pick();
  KORVALE_CHECK(loop != nullptr);  // the caller saw SetUpOnLoops(), and loops never stop
  loop->waits.Add(std::move(wait));
}

errors::Status StartJoin(ConnPtr a, ConnPtr b, std::shared_ptr<BufferedReader> b_reader, JoinEnd on_end,
                         std::shared_ptr<JoinCounts> counts) {
  KORVALE_CHECK(&b_reader->source() == b.get());
  auto give_up = [&](errors::Error err) {
    a->Close();
    b->Close();
    return errors::Fail(std::move(err));
  };
  // A join that ends a set-up on a loop stays there: the set-up's first
  // wait took the next loop in turn, and taking another here would pair
  // each set-up's loop with the one after it, every join on one loop.
  DataPathLoop* loop = Loops::Get().Pick();
  if (loop == nullptr) return give_up(errors::Error::New("start join: no data-path loop runs"));
  auto join = std::make_unique<Join>();
  // The bytes the reader holds are taken before b is bridged: the bridge
  // reads b itself.
  auto held = b_reader->Peek();
  join->b_to_a.held.assign(reinterpret_cast<const char*>(held.data()), held.size());
  b_reader->Consume(held.size());
  std::shared_ptr<BridgeState> bridges[2];
  for (auto [side, ep, bridge] : {std::tuple{&a, &join->a, &bridges[0]}, std::tuple{&b, &join->b, &bridges[1]}}) {
    if (!Endpoint::CanAdopt(**side)) {
      auto bridged = Bridge(*side);
      if (!bridged) return give_up(bridged.error());
      *side = bridged->end;
      *bridge = bridged->state;
    }
    ep->Adopt(*side);
  }
  if (bridges[0] || bridges[1]) on_end = endOnceBridgesEnd(std::move(on_end), bridges[0], bridges[1]);

  IgnoreSigpipe();  // a splice into a socket whose peer has gone raises it
  bool plain = !join->a.tls() && !join->b.tls();
  std::atomic<uint64_t>* counted[2] = {counts ? &counts->a_to_b : nullptr, counts ? &counts->b_to_a : nullptr};
  for (auto [d, src, dst, delivered] : {std::tuple{&join->a_to_b, &join->a, &join->b, counted[0]},
                                        std::tuple{&join->b_to_a, &join->b, &join->a, counted[1]}}) {
    d->src = src;
    d->dst = dst;
    d->delivered = delivered;
    d->in_kernel = plain && kSpliceSockets;
  }
  join->counts = std::move(counts);
  join->on_end = std::move(on_end);
  loop->joins.Add(std::move(join));
  return {};
}

}  // namespace platform
