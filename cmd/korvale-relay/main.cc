// korvale-relay: a small relay to try korvale-tunnel with on one machine.
#include <cstdlib>
#include <charconv>
#include <string>
#include <vector>

#include "cli/flags.h"
#include "platform/net/address.h"
#include "platform/sys/output.h"
#include "platform/sys/sigpipe.h"
#include "platform/sys/system.h"
#include "platform/task/signals.h"
#include "platform/task/sleep.h"
#include "relay/relay.h"

namespace {

void say(const std::string& text) { platform::WriteAll(2, text); }

// The one line the relay ends with when it cannot start, filed as an error
// where the journal reads it.
void sayFailure(const std::string& why) {
  say(logging::PriorityPrefixFor(2, logging::kError) + "korvale-relay: " + why + "\n");
}

bool toInt(const std::string& text, int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Each step reads some options into o; the message for the first bad one otherwise.

std::string readPorts(const cli::FlagSet& f, relay::Options& o) {
  const std::string& ports = f.Text("ports");
  size_t dash = ports.find('-');
  int64_t first = 0, last = 0;
  if (dash == std::string::npos || !toInt(ports.substr(0, dash), first) || !toInt(ports.substr(dash + 1), last) ||
      first < 1 || last > 65535 || first > last) {
    return "invalid --ports \"" + ports + "\": want FIRST-LAST within 1-65535";
  }
  o.FirstPort = static_cast<int>(first);
  o.LastPort = static_cast<int>(last);
  return "";
}

std::string readCounts(const cli::FlagSet& f, relay::Options& o) {
  int64_t heartbeat = 0, players = 0, grace = 0, drain = 0, attach_window = 0;
  struct Positive {
    const char* name;
    int64_t* value;
  };
  for (auto [name, value] :
       {Positive{"heartbeat", &heartbeat}, Positive{"max-players", &players}, Positive{"grace", &grace},
        Positive{"drain", &drain}, Positive{"attach-window", &attach_window}}) {
    if (!toInt(f.Text(name), *value) || *value < 1)
      return std::string("invalid --") + name + ": want a positive integer";
  }
  o.Heartbeat = std::chrono::seconds(heartbeat);
  o.MaxPlayers = players;
  o.Grace = std::chrono::seconds(grace);
  o.Drain = std::chrono::seconds(drain);
  o.AttachWindow = std::chrono::seconds(attach_window);
  return "";
}

std::string readLogLevel(const cli::FlagSet& f, relay::Options& o) {
  auto level = logging::ParseLevel(f.Text("log-level"));
  if (!level) return "invalid --log-level \"" + f.Text("log-level") + "\"";
  o.Logger = std::make_shared<logging::Logger>(*level, 2);
  return "";
}

std::string readTls(const cli::FlagSet& f, relay::Options& o) {
  const std::string &cert = f.Text("tls-cert"), &key = f.Text("tls-key");
  if (cert.empty() != key.empty()) return "--tls-cert and --tls-key go together";
  if (cert.empty()) return "";
  auto tls = platform::TlsServer::Create(cert, key);
  if (!tls) return tls.error().Text();
  o.TLS = *tls;
  return "";
}

std::string readProxyProtocol(const cli::FlagSet& f, relay::Options& o) {
  auto version = relay::ParseProxyProtocol(f.Text("proxy-protocol"));
  if (!version) return "invalid --proxy-protocol \"" + f.Text("proxy-protocol") + "\": want off, v1 or v2";
  o.Proxy = *version;
  return "";
}

std::string readListen(const cli::FlagSet& f, relay::Options& o) {
  if (auto split = platform::SplitHostPort(f.Text("listen")); !split) {
    return "invalid --listen \"" + f.Text("listen") + "\": " + split.error().Text();
  }
  o.Listen = f.Text("listen");
  return "";
}

std::string configure(const cli::FlagSet& f, relay::Options& o) {
  o.PublicHost = f.Text("public-host");
  o.StateFile = f.Text("state-file");
  for (auto step : {readListen, readPorts, readCounts, readLogLevel, readTls, readProxyProtocol}) {
    if (std::string bad = step(f, o); !bad.empty()) return bad;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  platform::EnsureStandardDescriptors();
  platform::IgnoreSigpipe();
  platform::RaiseOpenFileLimit();
  // The options' defaults are relay::Options' own.
  const relay::Options defaults;
  auto seconds = [](platform::Duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  };
  cli::FlagSet f;
  f.String("listen", defaults.Listen, "address for agents' control and data connections");
  f.String("public-host", defaults.PublicHost, "host name or address announced to agents for players");
  f.String("ports", std::to_string(defaults.FirstPort) + "-" + std::to_string(defaults.LastPort),
           "range of public ports handed out, FIRST-LAST");
  f.String("heartbeat", seconds(defaults.Heartbeat), "seconds between pings; an agent silent for three is dropped");
  f.String("max-players", std::to_string(defaults.MaxPlayers), "players at once per tunnel");
  f.String("grace", seconds(defaults.Grace), "seconds a disconnected tunnel keeps its port for its token");
  f.String("drain", seconds(defaults.Drain), "seconds shutdown waits for players to finish");
  f.String("attach-window", seconds(defaults.AttachWindow),
           "seconds an agent has to attach a player before the player is let go");
  f.String("tls-cert", "", "PEM certificate chain; with --tls-key, agents must use TLS");
  f.String("tls-key", "", "PEM private key for --tls-cert");
  f.String("log-level", "info", "debug, info, warn or error");
  f.String("state-file", "", "file that keeps the tunnels (tokens hashed) across restarts; by default none");
  f.String("proxy-protocol", "off",
           "off, v1 or v2: send each player's address to the game server in a PROXY protocol header of that version");
  std::string program = argc > 0 ? argv[0] : "korvale-relay";
  auto parsed = f.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.outcome == cli::FlagSet::Outcome::kHelp) {
    say(f.Usage(program));
    return 0;
  }
  if (parsed.outcome == cli::FlagSet::Outcome::kError) {
    say(logging::PriorityPrefixFor(2, logging::kError) + parsed.message + "\n" + f.Usage(program));
    return 2;
  }
  // A configuration the relay cannot use ends with the parser's status: the
  // service does not restart on it, as starting again cannot mend it. What
  // fails while starting (an address not yet there) may pass on a later try.
  relay::Options options;
  if (std::string bad = configure(f, options); !bad.empty()) {
    sayFailure(bad);
    return 2;
  }
  auto stop = platform::StopSignals::Register();  // before any thread starts
  if (!stop) {
    sayFailure(stop.error().Text());
    return 1;
  }
  auto r = relay::Relay::Start(options);
  if (!r) {
    sayFailure(r.error().Text());
    return 1;
  }
  platform::SleepFor((*stop)->context(), platform::Duration::max());
  (*r)->Shutdown((*stop)->second());
  std::_Exit(0);  // connection threads may still be winding down: no static destructors under them
}
