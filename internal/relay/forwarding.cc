// Players forwarded between the nodes of a fleet, one hop at most: a player
// who reached this node by name, for a tunnel another node holds, goes over
// to that node's link address (node_link.h); a player forwarded to this
// node is served as if it had come to this node's name port.
#include <ctime>

#include "platform/datapath/join.h"
#include "protocol/message.h"
#include "relay/named_player.h"
#include "relay/node_link.h"
#include "relay/relay.h"

namespace relay {

bool Relay::forwardPlayer(const std::shared_ptr<platform::TcpConn>& player, const std::string& name,
                          const std::string& first_bytes, std::function<void()> refuse) {
  if (!registry_ || !registry_->holding() || opt_.Fleet.Secret.empty()) return false;
  std::string node = registry_->NodeFor(name);
  std::string link = registry_->LinkOfNode(node);
  if (node.empty() || link.empty()) return false;
  auto proxy = ProxyHeaderFor(ProxyProtocol::kV2, static_cast<int>(player->native()));
  if (!proxy) return false;
  ForwardLine line{
      std::string(kForwardPlayer), name, opt_.Fleet.Node, static_cast<int64_t>(std::time(nullptr)), *proxy, "", 0};
  metrics_.PlayerCame(Via::kForwardedOut);
  hop(player, nullptr, player->peer(), node, link, EncodeForward(line, opt_.Fleet.Secret) + first_bytes,
      std::move(refuse));
  return true;
}

bool Relay::forwardData(const platform::ConnPtr& conn, const std::shared_ptr<platform::BufferedReader>& reader,
                        const protocol::Message& attach, const Arrival& arrival) {
  if (!registry_ || opt_.Fleet.Secret.empty()) return false;
  std::string node = NodeOfConnId(attach.ConnID);
  if (node.empty() || node == opt_.Fleet.Node) return false;
  std::string link = registry_->LinkOfNode(node);
  auto line = protocol::Encode(attach);
  if (link.empty() || !line) return false;
  ForwardLine forward{
      std::string(kForwardData), "", opt_.Fleet.Node, static_cast<int64_t>(std::time(nullptr)), "", "", 0};
  hop(conn, reader, arrival.remote, node, link, EncodeForward(forward, opt_.Fleet.Secret) + *line, nullptr);
  return true;
}

void Relay::hop(platform::ConnPtr conn, std::shared_ptr<platform::BufferedReader> reader, const std::string& remote,
                const std::string& node, const std::string& link, std::string opening, std::function<void()> refuse) {
  auto dial = platform::PendingDial::Start(platform::Context::Background(), link, kForwardLineTimeout);
  platform::FinishOnLoop(std::move(dial), [self = shared_from_this(), conn, reader, remote, node,
                                           opening = std::move(opening), link, refuse = std::move(refuse)](
                                              errors::Result<std::shared_ptr<platform::TcpConn>> dialled) {
    // A fresh socket's buffer takes the opening at once.
    bool up = dialled && (*dialled)->Write(platform::AsBytes(opening));
    self->metrics_.LinkUsed(node, up);
    if (!up) {
      self->metrics_.Refused("node_link_down");
      self->opt_.Logger->Log(logging::kWarn, "not forwarded: node link down",
                             {{"remote", remote},
                              {"link", link},
                              {"err", dialled ? std::string("write failed") : dialled.error().Text()}});
      if (dialled) (*dialled)->Close();
      if (refuse) {
        refuse();
      } else {
        conn->Close();
      }
      return;
    }
    const auto& other = *dialled;
    auto done = [](const platform::JoinResult&) {};
    if (reader) {  // what the reader holds goes first
      (void)platform::StartJoin(other, conn, reader, done, self->metrics_.bytes());
    } else {
      (void)platform::StartJoin(conn, other, std::make_shared<platform::BufferedReader>(other), done,
                                self->metrics_.bytes());
    }
  });
}

errors::Status Relay::startLink() {
  if (opt_.Fleet.NodeLink.empty()) return {};
  auto listener = platform::TcpListener::Listen(opt_.Fleet.NodeLink);
  if (!listener) return errors::Fail(errors::Wrap("node link", listener.error()));
  link_listener_ = std::move(*listener);
  std::weak_ptr<Relay> weak = shared_from_this();
  hub_->AddListener(link_listener_, [weak](std::shared_ptr<platform::TcpConn> conn) {
    if (auto self = weak.lock()) self->acceptLink(std::move(conn));
  });
  return {};
}

void Relay::acceptLink(std::shared_ptr<platform::TcpConn> conn) {
  Arrival arrival = arrivalOf(*conn);
  auto ticket = enter(door_, conn, arrival);
  if (!ticket) return;
  auto place = std::make_shared<Door::Place>(door_, ticket);
  auto reader = std::make_shared<platform::BufferedReader>(conn);
  platform::WhenLineReady(conn, reader, platform::After(kForwardLineTimeout),
                          [self = shared_from_this(), conn, reader, place, arrival](const errors::Status& ready) {
                            if (!ready) {
                              conn->Close();
                              return;
                            }
                            self->serveForwarded(conn, reader, arrival);
                          });
}

void Relay::serveForwarded(const std::shared_ptr<platform::TcpConn>& conn,
                           const std::shared_ptr<platform::BufferedReader>& reader, const Arrival& arrival) {
  auto line = reader->ReadUntilLF();
  auto forward = line.outcome == platform::BufferedReader::Outcome::kFound
                     ? DecodeForward(platform::AsText(line.bytes), opt_.Fleet.Secret, std::time(nullptr))
                     : errors::Result<ForwardLine>(errors::Fail(errors::Error::New("no line")));
  if (forward && forward->kind == kForwardData) {
    // The agent's attach line is next: then it is served as if it had come here.
    platform::WhenLineReady(conn, reader, platform::After(kForwardLineTimeout),
                            [self = shared_from_this(), conn, reader, arrival](const errors::Status& ready) {
                              auto attach = ready ? protocol::ReadMessage(*reader)
                                                  : errors::Result<protocol::Message>(errors::Fail(ready.error()));
                              if (!attach || attach->Type != "attach") {
                                conn->Close();
                                return;
                              }
                              self->serveData(conn, reader, *attach, arrival);
                            });
    return;
  }
  auto addresses = forward ? ParseProxyV2(forward->proxy) : std::nullopt;
  if (!forward || !addresses) {
    metrics_.Refused("bad_forward");
    log_.Note(logging::kWarn, "link connection refused", arrival.source, arrival.remote,
              {{"err", forward ? std::string("no PROXY v2 header") : forward.error().Text()}});
    conn->Close();
    return;
  }
  std::shared_ptr<Tunnel> tunnel;
  {
    std::lock_guard lock(mu_);
    const auto& tunnels = forward->tunnel.empty() ? by_name_ : by_id_;  // by a name, or by a shared port
    if (auto it = tunnels.find(forward->tunnel.empty() ? forward->name : forward->tunnel); it != tunnels.end())
      tunnel = it->second;
  }
  // One hop at most: a name this node does not hold online is not sent on.
  std::string first_bytes(platform::AsText(reader->Peek()));
  reader->Consume(first_bytes.size());
  bool online = false;
  if (tunnel) {
    std::lock_guard lock(tunnel->mu);
    // By a shared port: only while the tunnel still holds that port.
    online = tunnel->control != nullptr && (forward->tunnel.empty() || tunnel->port == forward->port);
  }
  if (!online) {
    // The other node's look at the registry was older than the tunnel's
    // move: a player by name is answered in its own protocol.
    if (!forward->tunnel.empty()) {
      metrics_.Refused("port_unknown");
      conn->Close();
      return;
    }
    metrics_.Refused(tunnel ? "name_offline" : "name_unknown");
    NamedPlayer::Refuse(shared_from_this(), conn, arrival, std::move(first_bytes), forward->name, tunnel != nullptr);
    return;
  }
  announcePlayer(tunnel, conn, Via::kForwardedIn, std::move(first_bytes), *addresses);
}

}  // namespace relay
