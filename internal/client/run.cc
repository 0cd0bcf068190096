// The reconnect loop: sessions one after another, with backoff between them.
#include "client/client.h"
#include "client/delay.h"
#include "platform/datapath/join.h"
#include "platform/sys/random.h"
#include "platform/task/sleep.h"
#include "platform/task/workers.h"
#include "protocol/vocabulary.h"

namespace client {

errors::Error Client::Run(const platform::ContextPtr& ctx) {
  // The threads that serve players start now, so that an idle agent already
  // holds what it works with: a player costs its sockets and no more. Not
  // before: the program blocks its stop signals first, for these to inherit.
  platform::StartJoinLoops();
  localDialWorkers().Start();
  setupWorkers().Start();
  rejectWorker().Start();
  platform::Duration backoff = kFirstBackoff;
  for (;;) {
    platform::Deadline start = platform::Now();
    SessionResult session = Session(ctx);
    if (auto ended = ctx->Err()) return *ended;

    const ServerError* relay_error = errors::As<ServerError>(session.err);
    std::string code = relay_error ? relay_error->Code : "";
    if (code == protocol::code::kUnsupportedVersion) return session.err;
    // Without a token there is nothing to clear: an immediate retry would
    // only meet the same refusal, so it takes the ordinary backoff. (The token
    // now is the one refused: a hello's, or a welcome's taken during the session.)
    if (code == protocol::code::kUnknownToken && Token().empty()) code.clear();
    if (code == protocol::code::kUnknownToken) {
      log_->Log(logging::kWarn, "relay does not know our token; requesting a new tunnel");
      if (auto cleared = saveToken(""); !cleared) return errors::Wrap("clear token", cleared.error());
    }
    DelayChoice choice = ChooseDelay(code, backoff, session.established, platform::Now() - start);
    platform::Duration delay = choice.delay +
                               platform::Duration(platform::RandomBelow(JitterBound(choice.delay).count()));
    log_->Log(logging::kWarn, "tunnel disconnected", {{"err", session.err}, {"retry_in", RoundToMillisecond(delay)}});
    if (platform::SleepFor(ctx, delay)) return *ctx->Err();
    backoff = choice.next_backoff;
  }
}

}  // namespace client
