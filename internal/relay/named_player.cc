/*
 * Takes a player from its first bytes to an agent, another node or an answer, as a chain of
 * callbacks on one object. waitForBytes and readSome take turns until the bytes can be routed;
 * then route picks the way, and answer speaks to a player that cannot be joined. The callbacks
 * hold a shared_ptr to the player, which keeps it alive between events. Refuse enters at answer
 * with bytes read elsewhere and holds no door place.
 */
#include "relay/named_player.h"

#include "platform/datapath/join.h"
#include "relay/game_answers.h"

namespace relay {

std::string NameUnder(const std::string& host, const std::string& domain) {
  // With the domain example.org, abc.example.org leaves "abc." and gives abc. abcexample.org has
  // no dot there and a.b.example.org one too many, so both give an empty name. The size test wants
  // at least one character before the dot.
  if (domain.empty() || host.size() <= domain.size() + 1 || !host.ends_with(domain)) return "";
  std::string_view name(host.data(), host.size() - domain.size());
  if (!name.ends_with('.')) return "";
  name.remove_suffix(1);
  if (name.find('.') != std::string_view::npos) return "";
  return std::string(name);
}

NamedPlayer::NamedPlayer(std::shared_ptr<Relay> relay, std::shared_ptr<platform::TcpConn> tcp, Arrival arrival)
    : relay_(std::move(relay)),
      tcp_(std::move(tcp)),
      arrival_(std::move(arrival)),
      deadline_(platform::After(kFirstBytesTimeout)) {}

void NamedPlayer::Start(std::shared_ptr<Relay> relay, std::shared_ptr<platform::TcpConn> tcp, Door::Ticket ticket,
                        Arrival arrival) {
  std::shared_ptr<NamedPlayer> player(new NamedPlayer(std::move(relay), std::move(tcp), std::move(arrival)));
  // relay was moved from above, so the door is reached through the player. place_ is declared
  // after relay_ and so destroyed first, while the player still holds the relay.
  player->place_.emplace(player->relay_->name_door_, std::move(ticket));
  player->waitForBytes();
}

void NamedPlayer::Refuse(std::shared_ptr<Relay> relay, std::shared_ptr<platform::TcpConn> tcp, Arrival arrival,
                         std::string bytes, const std::string& name, bool known) {
  std::shared_ptr<NamedPlayer> player(new NamedPlayer(std::move(relay), std::move(tcp), std::move(arrival)));
  player->bytes_ = std::move(bytes);
  FirstBytes first = ReadFirstBytes(std::as_bytes(std::span(player->bytes_)));
  if (first.state != FirstBytes::State::kRouted) return player->close();
  player->answer(first, known ? OfflineText(name) : UnknownText(name), known);
}

void NamedPlayer::waitForBytes() {
  platform::WhenReadable(tcp_, deadline_, [self = shared_from_this()](const errors::Status& readable) {
    if (!readable || !self->relay_->name_door_.Spoke(self->place_->ticket())) return self->close();
    self->readSome();
  });
}

void NamedPlayer::readSome() {
  std::byte buf[4096];
  for (;;) {
    auto n = tcp_->TryRead(buf);
    if (!n) return close();
    if (*n == 0) break;
    bytes_.append(reinterpret_cast<const char*>(buf), *n);
    // Checked after each read, so bytes_ passes the limit by one buffer at most. What was read is
    // still parsed, and closed below if it needs more.
    if (bytes_.size() > kMaxFirstBytes) break;
  }
  FirstBytes first = ReadFirstBytes(std::as_bytes(std::span(bytes_)));
  switch (first.state) {
    case FirstBytes::State::kNeedMore:
      if (bytes_.size() > kMaxFirstBytes) return close();
      return waitForBytes();
    case FirstBytes::State::kMalformed:
      relay_->metrics_.Refused("first_bytes_unreadable");
      relay_->log_.Note(logging::kInfo, "player closed: first bytes unreadable", arrival_.source, arrival_.remote,
                        {{"err", first.why}});
      return close();
    // The place is given back before routing, so a player waiting for its ping takes none from new
    // arrivals.
    case FirstBytes::State::kRouted: place_.reset(); return route(first);
  }
}

void NamedPlayer::route(const FirstBytes& first) {
  if (first.speaks == Speaks::kLegacyPing) return close();  // old clients: never guess a route
  std::string name = NameUnder(first.host, relay_->opt_.Domain);
  if (name.empty()) {
    relay_->metrics_.Refused("outside_domain");
    relay_->log_.Note(logging::kInfo, "player closed: no name under the domain", arrival_.source, arrival_.remote,
                      {{"host", SafeName(first.host)}});
    // The game and HTTP are told there is no such server; TLS is closed.
    return answer(first, UnknownText(first.host), false);
  }
  std::shared_ptr<Tunnel> tunnel;
  {
    // The tunnel is copied out under the relay's lock, and its own lock is taken after that one is
    // released, so the two are not held together here. The copy keeps the tunnel alive meanwhile.
    std::lock_guard lock(relay_->mu_);
    if (auto it = relay_->by_name_.find(name); it != relay_->by_name_.end()) tunnel = it->second;
  }
  bool online = false;
  if (tunnel) {
    std::lock_guard lock(tunnel->mu);
    online = tunnel->control != nullptr;
  }
  // bytes_ is given away only on this path; forwardPlayer gets it unmoved because answer may still
  // look for a ping in it.
  if (online) return relay_->announcePlayer(tunnel, tcp_, Via::kName, std::move(bytes_));
  // Another node of the fleet may hold it online; a player it cannot be
  // passed to is told so.
  auto unreachable = [self = shared_from_this(), first, name] { self->answer(first, UnreachableText(name), true); };
  if (relay_->forwardPlayer(tcp_, name, bytes_, unreachable)) return;
  relay_->metrics_.Refused(tunnel ? "name_offline" : "name_unknown");
  answer(first, tunnel ? OfflineText(name) : UnknownText(name), tunnel != nullptr);
}

void NamedPlayer::answer(const FirstBytes& first, const std::string& text, bool known) {
  switch (first.speaks) {
    case Speaks::kGame:
      if (first.next_state == 1) {
        handshake_ = first.consumed;
        if (!tcp_->Write(platform::AsBytes(StatusResponsePacket(first.protocol_version, text)))) return close();
        return waitForPing();
      }
      return finish(LoginDisconnectPacket(text));
    case Speaks::kHttp:
      return finish(known ? HttpAnswer(503, "Service Unavailable", text) : HttpAnswer(404, "Not Found", text));
    case Speaks::kTls:
    case Speaks::kLegacyPing: return close();
  }
}

// The status client's ping, answered with the same packet: the list shows
// the server's ping time, and the text.
void NamedPlayer::waitForPing() {
  std::string pong;
  // Searched before waiting, as the ping may have come along with the handshake. Each round scans
  // again from handshake_, so a ping split over two reads is found once it is whole.
  switch (FindPing(std::as_bytes(std::span(bytes_)).subspan(handshake_), pong)) {
    case PingFound::kFound: return finish(pong);
    case PingFound::kMalformed: return close();
    case PingFound::kNeedMore: break;
  }
  // The limit counts everything since the first byte, and deadline_ still runs from construction,
  // so reaching this step gains a client no time.
  if (bytes_.size() > kMaxFirstBytes) return close();
  platform::WhenReadable(tcp_, deadline_, [self = shared_from_this()](const errors::Status& readable) {
    if (!readable) return self->close();
    std::byte buf[512];
    auto n = self->tcp_->TryRead(buf);
    if (!n) return self->close();
    self->bytes_.append(reinterpret_cast<const char*>(buf), *n);
    self->waitForPing();
  });
}

void NamedPlayer::finish(const std::string& last) {
  tcp_->SetWriteDeadline(platform::After(2s));
  if (!tcp_->Write(platform::AsBytes(last))) return close();
  (void)tcp_->CloseWrite();
  // Its close, or the deadline, ends it; what it sends meanwhile is dropped.
  platform::WhenReadable(tcp_, platform::After(2s), [self = shared_from_this()](const errors::Status&) {
    std::byte buf[4096];
    while (self->tcp_->TryRead(buf).value_or(0) > 0) {
    }
    self->close();
  });
}

void NamedPlayer::close() {
  place_.reset();
  tcp_->Close();
}

}  // namespace relay
