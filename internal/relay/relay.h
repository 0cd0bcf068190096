// Relay: the public end of the tunnels. One listening address takes control
// and data connections (the first line decides which); each tunnel gets a
// public port for players.
//
// Threads, however many agents and players: one accepts agents, two admit
// them (a hello's checks and the state file's save), the control hub serves
// every control session and every public port, the data-path loops wait
// for each connection's first line and join the players, and with an admin
// listener one thread answers it. Shared state is
// guarded by the relay's mutex and each tunnel's own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "relay/admin_server.h"
#include "relay/agents_file.h"
#include "relay/control_hub.h"
#include "relay/door.h"
#include "relay/hello_limit.h"
#include "relay/metrics.h"
#include "relay/registry.h"
#include "logging/logger.h"
#include "platform/datapath/join.h"
#include "platform/net/tcp_listener.h"
#include "platform/task/workers.h"
#include "platform/tls/tls.h"
#include "protocol/message.h"
#include "relay/proxy_header.h"
#include "relay/relay_log.h"
#include "relay/source.h"
#include "relay/tunnel.h"

namespace relay {

using namespace std::chrono_literals;

// Field names follow the agent's Config.
struct Options {
  std::string Listen = "127.0.0.1:7000";
  std::string PublicHost = "127.0.0.1";
  int FirstPort = 30000, LastPort = 30999;  // public ports handed out
  platform::Duration Heartbeat = 15s;
  int64_t MaxPlayers = 8;
  platform::Duration Grace = 60s;             // a silent tunnel's port is kept this long for its token
  platform::Duration Drain = 30s;             // how long shutdown waits for players
  platform::Duration AttachWindow = 10s;      // how long an agent has to attach a player's data connection
  std::string StateFile;                      // where the tunnels are kept across restarts; empty: in memory only
  std::shared_ptr<platform::TlsServer> TLS;   // null: plain TCP
  ProxyProtocol Proxy = ProxyProtocol::kOff;  // header sent ahead of each player's bytes
  std::shared_ptr<logging::Logger> Logger;    // null: the default logger

  // Limits per source (an address, or an IPv6 /64; see source.h).
  SourcePrefixes Sources;
  int64_t MaxTunnelsPerSource = 10;                         // held at once, those in their grace period included
  int64_t HelloBurst = 20;                                  // hellos asking for a new tunnel, at once
  int64_t HellosPerMinute = 30;                             // and then on average
  int64_t MaxConnsPerPlayer = 4;                            // a player source's connections to one tunnel at once
  int64_t MaxWaitingPerSource = kMaxUnidentifiedPerSource;  // at each door: connections not yet identified

  // Names: with a domain, a tunnel may hold NAME.Domain, and players reach
  // it on the shared name listener. Empty: names are unsupported.
  std::string Domain;
  std::string NameListen;          // host:port; empty: --listen's host, port 25565
  std::set<std::string> Reserved;  // names no tunnel gets, beside the protocol's own

  // A closed relay's agents (agents_file.h): only their tokens get tunnels.
  // Null: an open relay, where any hello gets one.
  std::shared_ptr<const Agents> AgentsAllowed;

  // host:port of the admin listener (/ready, /metrics, /tunnels); empty: none.
  std::string Admin;

  // A fleet's node: its registry in etcd (registry.h). No cluster: a
  // single relay, its tunnels kept in StateFile.
  FleetOptions Fleet;
};

// How long a tunnel read from the state file waits for its agent at least:
// agents that found the relay gone try again up to a minute apart.
inline constexpr platform::Duration kRestoredGrace = 2min;
// The game's default port: a name on it needs no port in the address.
inline constexpr int kGamePort = 25565;
// How long a tunnel is kept for an agent that left before it answered a
// ping: one that only said hello.
inline constexpr platform::Duration kUnprovenGrace = 5s;
// How long a new connection has to say what it is (TLS handshake included):
// an agent sends its first line at once.
inline constexpr platform::Duration kFirstLineTimeout = 5s;

struct Tunnel;

// Where and when a connection came in.
struct Arrival {
  std::string remote;  // its peer address
  std::string source;  // SourceOf its address
  uint64_t order = 0;  // its place in the accept order: later connections have higher ones
};

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  static errors::Result<std::shared_ptr<Relay>> Start(Options options);

  const std::string& address() const { return listener_->address(); }
  // The admin listener's bound address; empty without one.
  std::string adminAddress() const { return admin_ ? admin_->address() : ""; }

  // New connections are served with tls from now on (a certificate
  // renewed); those already in their handshakes finish with the old one.
  void ReplaceTls(std::shared_ptr<platform::TlsServer> tls);
  // A closed relay's agents from now on (the file read again): an agent
  // taken out keeps what is connected, and is refused when it says hello.
  void ReplaceAgents(std::shared_ptr<const Agents> agents);

  // Stops taking agents and players, says bye to every agent, waits for the
  // players' connections to end (at most the drain time, or until `force`
  // ends), then closes what is left.
  void Shutdown(const platform::ContextPtr& force);

  // The fleet's lease is lost: every tunnel ends here at once (its agent is
  // told bye, and comes back at another node), and hellos are refused
  // until the lease is held again. Players already joined go on.
  void EndTunnelsFenced();

 private:
  friend class FirstLine;    // a new connection until its first line (first_line.cc)
  friend class NamedPlayer;  // a player on the name port until its first bytes (named_player.cc)
  explicit Relay(Options options)
      : opt_(std::move(options)),
        log_(opt_.Logger),
        name_door_(kMaxUnidentified, static_cast<int>(opt_.MaxWaitingPerSource)),
        door_(kMaxUnidentified, static_cast<int>(opt_.MaxWaitingPerSource)),
        hellos_(opt_.HelloBurst, opt_.HellosPerMinute),
        tls_(opt_.TLS),
        agents_(opt_.AgentsAllowed) {}
  void acceptAgents();
  // Where and when conn came in: its place in the accept order is taken now.
  Arrival arrivalOf(const platform::TcpConn& conn);
  // Lets conn in at door, counting and noting who it pushed out; turned away,
  // it is closed and the ticket is null.
  Door::Ticket enter(Door& door, const std::shared_ptr<platform::TcpConn>& conn, const Arrival& arrival);
  // Control connections (control.cc), in the order a session takes them.
  void serveControl(platform::ConnPtr conn, std::shared_ptr<platform::BufferedReader> reader,
                    const protocol::Message& hello, const Arrival& arrival);
  struct Found {
    std::shared_ptr<Tunnel> tunnel;
    std::string token;  // the hello's, or a new tunnel's
    bool created;
  };
  struct Admitted {
    std::shared_ptr<Tunnel> tunnel;
    std::string token;
    int port;                 // its public port
    std::string name;         // the name it holds, if any
    std::string name_status;  // the outcome of the hello's name; empty when it asked none
    // Counts the hello in Tunnel::admitting while it lives (through the
    // install), so that a handover leaves the tunnel alone.
    std::shared_ptr<void> admitting;
  };
  errors::Result<Admitted> admit(const protocol::Message& hello, const Arrival& arrival);
  // known: what the fleet's registry holds for the token, if anything;
  // hello_taken: the hello was counted against its source already. The
  // tunnel it finds is counted in Tunnel::admitting (Admitted::admitting
  // counts it down); tunnelForLocked holds mu_ and counts nothing.
  errors::Result<Found> tunnelFor(const std::string& token, const Arrival& arrival,
                                  const std::optional<TunnelRecord>& known, bool hello_taken);
  errors::Result<Found> tunnelForLocked(const std::string& token, const Arrival& arrival,
                                        const std::optional<TunnelRecord>& known, bool hello_taken);
  // The registry's record of a token this node does not hold; the hello is
  // counted against its source's share first (hello_taken).
  errors::Result<std::optional<TunnelRecord>> recordElsewhere(const std::string& token, const Arrival& arrival,
                                                              bool& hello_taken);
  TunnelRecord recordOf(Tunnel& tunnel, bool online);
  TunnelRecord recordOfLocked(const Tunnel& tunnel, bool online) const;  // holds mu_ and the tunnel's
  // A local tunnel for a token another node held (its id, and its port
  // where the public host is this node's too).
  std::shared_ptr<Tunnel> adoptLocked(const std::string& token_hash, const TunnelRecord& known);
  // A tunnel for token_hash, counted against source (none: "").
  std::shared_ptr<Tunnel> newTunnelLocked(const std::string& token_hash, const std::string& source);
  errors::Result<int> ensurePublicPort(const std::shared_ptr<Tunnel>& tunnel);
  errors::Status openPublicPort(Tunnel& tunnel);
  // The host public ports (and by default the name port) are opened on:
  // --listen's.
  std::string portHost() const;
  // Takes the tunnel's public port out of the hub; the caller closes it.
  std::shared_ptr<platform::TcpListener> releasePortLocked(Tunnel& tunnel);
  protocol::Message welcomeFor(const Admitted& admitted) const;
  // Names (names.cc). The hello's name for tunnel: granted, or why not; a
  // tunnel granted a new name gives up its old one. Returns the status;
  // changed says whether the tunnel's name changed.
  errors::Result<std::string> claimName(const std::shared_ptr<Tunnel>& tunnel, const std::string& requested,
                                        bool& changed);
  void releaseNameLocked(Tunnel& tunnel);
  errors::Status install(const std::shared_ptr<Tunnel>& tunnel, const std::shared_ptr<ControlSession>& session,
                         const protocol::Message& welcome, uint64_t order);
  void controlLine(Tunnel& tunnel, const protocol::Message& m, const Arrival& arrival);
  void endControl(const std::shared_ptr<Tunnel>& tunnel, const std::shared_ptr<ControlSession>& session);
  // Keeps a tunnel without an agent for `grace`, then forgets it.
  void startGrace(const std::shared_ptr<Tunnel>& tunnel, uint64_t generation, platform::Duration grace);
  // Drops a tunnel whose grace period has ended with no agent, or whose
  // agent another node has now (handed_over: what the registry holds of it
  // is that node's).
  void forget(Tunnel& tunnel, uint64_t generation, bool handed_over = false);
  // Closes the tunnels' ports and waiting players and says bye to their
  // agents; detach: their sessions are no longer theirs, so the sessions'
  // ends change nothing.
  void sayBye(const std::vector<std::shared_ptr<Tunnel>>& tunnels, bool detach);
  // Every log interval: the summaries of repeated lines, and the hello
  // buckets that have filled up again.
  void tick();
  std::shared_ptr<platform::TlsServer> tls() const;

  // The tunnels kept on disk (state.cc). Loading opens each one's public
  // port and starts its grace period; saving replaces the file whole and is
  // called with no lock held.
  void loadState();
  void saveState();

  // Players and data connections (players.cc).
  // first_bytes: what a player on the name port sent before it was routed,
  // passed on ahead of everything else.
  // addresses: a forwarded player's own (else its connection's).
  void announcePlayer(const std::shared_ptr<Tunnel>& tunnel, std::shared_ptr<platform::TcpConn> player,
                      Via via = Via::kPort, std::string first_bytes = {},
                      std::optional<ConnAddresses> addresses = std::nullopt);
  // Fleets (forwarding.cc). A player by name whose tunnel another node
  // holds online goes there: false when none does (or this node cannot
  // forward), the player untouched. When that node cannot be reached,
  // refuse is called on the loops to answer the player.
  bool forwardPlayer(const std::shared_ptr<platform::TcpConn>& player, const std::string& name,
                     const std::string& first_bytes, std::function<void()> refuse);
  // Listens on the node link, where other nodes forward players.
  errors::Status startLink();
  // A connection on the node link, from another node.
  void acceptLink(std::shared_ptr<platform::TcpConn> conn);
  void serveForwarded(const std::shared_ptr<platform::TcpConn>& conn,
                      const std::shared_ptr<platform::BufferedReader>& reader, const Arrival& arrival);
  // An agent's data connection for a player another node announced goes
  // there: false when its conn id names no other node of the fleet.
  bool forwardData(const platform::ConnPtr& conn, const std::shared_ptr<platform::BufferedReader>& reader,
                   const protocol::Message& attach, const Arrival& arrival);
  // Dials node's link, sends opening, then joins conn (read through reader,
  // when given) with the link connection; remote names conn in the log.
  // When the link cannot be reached: refuse, or without one conn is closed.
  void hop(platform::ConnPtr conn, std::shared_ptr<platform::BufferedReader> reader, const std::string& remote,
           const std::string& node, const std::string& link, std::string opening, std::function<void()> refuse);
  // Nodes sharing one public host (shared_ports.cc), every third of the
  // lease: this node listens on the ports other nodes hold there and passes
  // their players on; copies of tunnels now online elsewhere go.
  void followRoutes();
  void handOver(const RoutesSeen& seen);
  void followSharedPorts(const std::set<int>& ports);
  void closeSharedPorts();  // for good
  void acceptShared(int port, std::shared_ptr<platform::TcpConn> player);
  // Whether this node listens on port for another node; and that listener,
  // taken out of the hub for a tunnel of this node's (null without one).
  bool sharesPort(int port);
  std::shared_ptr<platform::TcpListener> takeSharedPort(int port);
  // A player on the shared name port: through its door to NamedPlayer.
  void acceptNamed(std::shared_ptr<platform::TcpConn> player);
  errors::Status startNames();
  // Whether a tunnel has room for one more player connection from source:
  // a source already playing, within its share of connections, or a new
  // one while fewer than --max-players sources are. Counts it if so.
  bool seatPlayerLocked(Tunnel& tunnel, const std::string& source);
  // Hands conn to the data path with its player, or closes it.
  void serveData(platform::ConnPtr conn, std::shared_ptr<platform::BufferedReader> reader,
                 const protocol::Message& attach, const Arrival& arrival);
  errors::Result<WaitingPlayer> claimPlayer(const std::shared_ptr<Tunnel>& tunnel, const protocol::Message& attach);
  bool sendProxyHeader(const WaitingPlayer& player, platform::Conn& data);
  bool passFirstBytes(const WaitingPlayer& player, platform::Conn& data);
  void playerDone(Tunnel& tunnel, const WaitingPlayer& player);

  // The admin listener's pages (admin_pages.cc).
  AdminReply adminPage(std::string_view path);
  // Why the relay cannot take tunnels now; empty when it can.
  std::string notReadyBecause();
  Metrics::Now metricsNow();
  std::string tunnelsJson();

  const Options opt_;
  RelayLog log_;  // lines about connections, bounded
  Metrics metrics_;
  std::unique_ptr<platform::TcpListener> listener_;
  std::shared_ptr<platform::TcpListener> name_listener_;  // with a domain
  uint64_t name_listener_id_ = 0;
  Door name_door_;  // players on the name port before their first bytes
  Door door_;       // connections before their first line
  std::unique_ptr<ControlHub> hub_;
  platform::Workers admissions_{2};  // hellos: their checks, their tunnels, the state file
  HelloLimit hellos_;
  mutable std::mutex tls_mu_;                 // guards tls_
  std::shared_ptr<platform::TlsServer> tls_;  // opt_.TLS, or what replaced it
  std::atomic<uint64_t> accepted_{0};         // connections accepted so far

  std::mutex save_mu_;  // one save at a time, each from a fresh snapshot; taken before mu_

  struct SharedPort {
    std::shared_ptr<platform::TcpListener> listener;
    uint64_t id = 0;  // its place in the control hub
  };
  std::mutex shared_mu_;                    // guards the two below; taken after any other
  std::map<int, SharedPort> shared_ports_;  // other nodes' ports of a shared public host
  bool shared_closed_ = false;              // shutting down: none opens again

  std::mutex mu_;  // guards everything below
  bool stopping_ = false;
  std::map<std::string, std::shared_ptr<Tunnel>> by_token_, by_id_;
  std::map<std::string, int64_t> tunnels_per_source_;       // by Tunnel::source
  std::map<std::string, std::shared_ptr<Tunnel>> by_name_;  // names held, those in their grace included
  std::shared_ptr<const Agents> agents_;                    // opt_.AgentsAllowed, or what replaced it
  std::set<platform::ConnPtr> playing_;                     // players attached to an agent
  std::condition_variable players_gone_;

  std::unique_ptr<Registry> registry_;                    // in a fleet
  std::shared_ptr<platform::TcpListener> link_listener_;  // in a fleet with a node link
  std::unique_ptr<AdminServer> admin_;                    // last: it stops first, while the rest still stands
};

}  // namespace relay
