// korvale-relay: a small relay to try korvale-tunnel with on one machine.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <charconv>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_command.h"
#include "cli/flags.h"
#include "platform/net/address.h"
#include "platform/sys/output.h"
#include "platform/sys/sigpipe.h"
#include "platform/sys/system.h"
#include "platform/task/signals.h"
#include "platform/task/sleep.h"
#include "platform/sys/files.h"
#include "platform/task/tasks.h"
#include "protocol/names.h"
#include "relay/certificate_check.h"
#include "relay/relay.h"

namespace {

using namespace std::chrono_literals;

void say(const std::string& text) { platform::WriteAll(2, text); }

// The one line the relay ends with when it cannot start, filed as an error
// where the journal reads it.
void sayFailure(const std::string& why) {
  say(logging::PriorityPrefixFor(2, logging::kError) + "korvale-relay: " + why + "\n");
}

// Takes the whole text or fails: from_chars must stop exactly at the end, so "12x", "", " 12" and
// "+5" are refused, and so is a number too large for int64_t. After "12x" out already holds 12, so
// callers must go by the result and not by out.
bool toInt(const std::string& text, int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Each step reads some options into o; the message for the first bad one otherwise.

std::string readPorts(const cli::FlagSet& f, relay::Options& o) {
  const std::string& ports = f.Text("ports");
  size_t dash = ports.find('-');
  int64_t first = 0, last = 0;
  // The first dash splits the text, so "7000-7010" gives 7000 and 7010, while "7000-" and "-5-10"
  // fail on an empty half. With first at least 1, last at most 65535 and first not above last,
  // both ends are in range, which the narrowing to int below relies on.
  if (dash == std::string::npos || !toInt(ports.substr(0, dash), first) || !toInt(ports.substr(dash + 1), last) ||
      first < 1 || last > 65535 || first > last) {
    return "invalid --ports \"" + ports + "\": want FIRST-LAST within 1-65535";
  }
  o.FirstPort = static_cast<int>(first);
  o.LastPort = static_cast<int>(last);
  return "";
}

std::string readCounts(const cli::FlagSet& f, relay::Options& o) {
  // These five are parsed into locals because the options hold them in other forms, mostly
  // durations. The other counts in the table are written straight into o, so after an error o may
  // be partly filled and must not be used.
  int64_t heartbeat = 0, players = 0, grace = 0, drain = 0, attach_window = 0;
  struct Positive {
    const char* name;
    int64_t* value;
  };
  // The names must match those registered in main, as each is looked up by its text. Zero is
  // refused for all of them, so none of these limits can be turned off with 0. The first bad entry
  // in table order is the one reported.
  for (auto [name, value] :
       {Positive{"heartbeat", &heartbeat}, Positive{"max-players", &players}, Positive{"grace", &grace},
        Positive{"drain", &drain}, Positive{"attach-window", &attach_window},
        Positive{"max-tunnels-per-source", &o.MaxTunnelsPerSource}, Positive{"hello-burst", &o.HelloBurst},
        Positive{"hellos-per-minute", &o.HellosPerMinute}, Positive{"max-conns-per-player", &o.MaxConnsPerPlayer},
        Positive{"max-waiting-per-source", &o.MaxWaitingPerSource}}) {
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

std::string readSourcePrefixes(const cli::FlagSet& f, relay::Options& o) {
  int64_t v4 = 0, v6 = 0;
  if (!toInt(f.Text("source-prefix-v4"), v4) || v4 < 1 || v4 > 32) {
    return "invalid --source-prefix-v4: want a prefix length within 1-32";
  }
  if (!toInt(f.Text("source-prefix-v6"), v6) || v6 < 1 || v6 > 128) {
    return "invalid --source-prefix-v6: want a prefix length within 1-128";
  }
  // The order matters here: the IPv4 length comes first, then the IPv6 one. Both were checked to
  // be at most 128, so the casts lose nothing.
  o.Sources = {static_cast<int>(v4), static_cast<int>(v6)};
  return "";
}

// Lines go through a queue to a writer of their own: a slow reader of
// standard error (a journal, a terminal) never holds up a player.
std::string readLogLevel(const cli::FlagSet& f, relay::Options& o) {
  // The logger exists only from this step on. Messages about bad options therefore go out through
  // sayFailure, and main uses options.Logger only after configure has succeeded.
  auto level = logging::ParseLevel(f.Text("log-level"));
  if (!level) return "invalid --log-level \"" + f.Text("log-level") + "\"";
  o.Logger = std::make_shared<logging::Logger>(*level, 2, logging::Writes::kQueued);
  return "";
}

// The certificate and key, checked; what the operator should know about
// them goes to warning.
errors::Result<std::shared_ptr<platform::TlsServer>> loadTls(const std::string& cert, const std::string& key,
                                                             std::string& warning) {
  // Both the start and the SIGHUP reload come through here, so a pair the relay would refuse to
  // start with is also refused while it runs. The certificate is checked against the clock at each
  // call, not just once. warning is set only when the pair is accepted.
  auto tls = platform::TlsServer::Create(cert, key);
  if (!tls) return errors::Fail(tls.error());
  auto findings = relay::CheckCertificate(cert, std::chrono::system_clock::now());
  if (!findings.refusal.empty()) return errors::Fail(errors::Error::New(findings.refusal));
  warning = findings.warning;
  return tls;
}

std::string readTls(const cli::FlagSet& f, relay::Options& o, std::vector<std::string>& warnings) {
  const std::string &cert = f.Text("tls-cert"), &key = f.Text("tls-key");
  // The comparison is true when exactly one of the two is given. With neither, the function leaves
  // o.TLS as it was and succeeds, and checkExposure later decides whether running without TLS
  // deserves a warning.
  if (cert.empty() != key.empty()) return "--tls-cert and --tls-key go together";
  if (cert.empty()) return "";
  std::string warning;
  auto tls = loadTls(cert, key, warning);
  if (!tls) return tls.error().Text();
  if (!warning.empty()) warnings.push_back(warning);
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
  // The split serves only as a check; the option keeps the text whole, and checkExposure splits it
  // again when it needs the host.
  if (auto split = platform::SplitHostPort(f.Text("listen")); !split) {
    return "invalid --listen \"" + f.Text("listen") + "\": " + split.error().Text();
  }
  o.Listen = f.Text("listen");
  return "";
}

bool isLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.") || host.starts_with("::ffff:127.");
}

// Settings that start a relay nobody can use, or one that gives tokens
// away: refused, or named in warnings.
std::string checkExposure(const relay::Options& o, std::vector<std::string>& warnings) {
  std::string host = platform::SplitHostPort(o.Listen).value_or(platform::HostPort{}).host;
  if (isLoopback(host)) return "";
  if (isLoopback(o.PublicHost)) {
    return "--listen " + o.Listen + " takes agents from other hosts, but players would be sent to --public-host " +
           o.PublicHost + ": set --public-host to the name or address players reach this host at";
  }
  if (!o.TLS) {
    warnings.push_back("--listen " + o.Listen +
                       " without TLS: agents' tokens cross the network in the clear; use --tls-cert and --tls-key");
  }
  return "";
}

// The admin listener: off unless asked for. Its pages name every tunnel, so
// an address other hosts reach is named in a warning.
std::string readAdmin(const cli::FlagSet& f, relay::Options& o, std::vector<std::string>& warnings) {
  if (f.Text("admin").empty()) return "";
  auto split = platform::SplitHostPort(f.Text("admin"));
  if (!split) return "invalid --admin \"" + f.Text("admin") + "\": " + split.error().Text();
  o.Admin = f.Text("admin");
  // An outside address is only warned about, and the relay still starts with it.
  if (!isLoopback(split->host)) {
    warnings.push_back("--admin " + o.Admin +
                       " takes requests from other hosts: its pages list every tunnel; keep it on a loopback or "
                       "private address");
  }
  return "";
}

// A fleet's node: its registry in etcd, its name and where other nodes
// reach it. Its tunnels are in etcd, so a state file of its own would
// disagree with the fleet's.
std::string readFleet(const cli::FlagSet& f, relay::Options& o) {
  // Without --cluster the node options would have no effect, so giving one is an error instead of
  // being passed over in silence.
  if (f.Text("cluster").empty()) {
    if (!f.Text("node").empty() || !f.Text("node-link").empty()) return "--node and --node-link need --cluster";
    if (!f.Text("node-secret").empty()) return "--node-secret needs --node-link";
    return "";
  }
  std::string_view rest = f.Text("cluster");
  while (!rest.empty()) {
    std::string url(rest.substr(0, rest.find(',')));
    rest.remove_prefix(std::min(rest.size(), url.size() + 1));
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      return "invalid --cluster member \"" + url + "\": give each as http://HOST:PORT";
    }
    o.Fleet.Cluster.push_back(url);
  }
  // Relies on configure having copied the state file option into o before this step runs.
  if (!o.StateFile.empty()) return "--state-file is for a single relay: a fleet keeps its tunnels in etcd";
  // When the host's name cannot be read it becomes an empty string, which the next check refuses,
  // so the operator then has to give --node.
  o.Fleet.Node = f.Text("node").empty() ? platform::HostName().value_or("") : f.Text("node");
  if (o.Fleet.Node.empty() || o.Fleet.Node.find('/') != std::string::npos) {
    return "invalid --node \"" + o.Fleet.Node + "\": a name without '/'";
  }
  if (!f.Text("node-link").empty()) {
    if (auto split = platform::SplitHostPort(f.Text("node-link")); !split) {
      return "invalid --node-link \"" + f.Text("node-link") + "\": " + split.error().Text();
    }
    o.Fleet.NodeLink = f.Text("node-link");
    // Forwards are signed with a secret the nodes share, kept in a file
    // (never on the command line, where any user can read it).
    if (f.Text("node-secret").empty()) return "--node-link needs --node-secret FILE, the fleet's shared secret";
    auto secret = platform::ReadRegularFile(f.Text("node-secret"), 4096);
    if (!secret) return "--node-secret: " + secret.error().Text();
    // Trailing line ends are dropped so that a file written with a newline and one written without
    // it give the same secret on every node. Other white space stays part of the secret, and the
    // minimum of 16 is counted in bytes after this trimming.
    std::string text = *secret;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.size() < 16) return "--node-secret " + f.Text("node-secret") + ": a secret of at least 16 characters";
    o.Fleet.Secret = text;
  }
  return "";
}

// Looks only at the directory, since the file itself may not exist yet. A bare file name has an
// empty parent path and means the working directory, so it passes. The error_code form keeps
// is_directory from throwing; a directory that cannot be examined is reported like one that is
// missing.
std::string checkStateFile(const relay::Options& o) {
  if (o.StateFile.empty()) return "";
  std::filesystem::path dir = std::filesystem::path(o.StateFile).parent_path();
  if (dir.empty()) return "";
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return "--state-file " + o.StateFile + ": its directory " + dir.string() + " does not exist";
  }
  return "";
}

// Names: the domain, the shared port, and names kept from tunnels (one a
// line; '#' opens a comment).
std::string readNames(const cli::FlagSet& f, relay::Options& o) {
  // Lower case and without one final dot, so "Example.ORG." and "example.org" give the same
  // domain. A lone "." becomes empty, which counts as no domain and makes --name-listen fail
  // below.
  o.Domain = protocol::LowerASCII(f.Text("domain"));
  if (o.Domain.ends_with('.')) o.Domain.pop_back();
  if (!f.Text("name-listen").empty()) {
    if (auto split = platform::SplitHostPort(f.Text("name-listen")); !split) {
      return "invalid --name-listen \"" + f.Text("name-listen") + "\": " + split.error().Text();
    }
    if (o.Domain.empty()) return "--name-listen needs --domain";
    o.NameListen = f.Text("name-listen");
  }
  if (f.Text("reserved").empty()) return "";
  auto text = platform::ReadRegularFile(f.Text("reserved"), 1 << 20);
  if (!text) return "--reserved: " + text.error().Text();
  std::string_view rest = *text;
  while (!rest.empty()) {
    // A last line without a newline gives npos, and then the whole rest is taken and removed,
    // which ends the loop.
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // The comment is cut before the trimming, so blanks in front of '#' go too: "Admin # staff"
    // becomes "Admin ", then "Admin", and is stored as "admin". Lines with nothing but blanks or a
    // comment end up empty and are skipped.
    line = line.substr(0, line.find('#'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty()) o.Reserved.insert(protocol::LowerASCII(std::string(line)));
  }
  return "";
}

std::string readAgents(const cli::FlagSet& f, relay::Options& o) {
  // Without the option AgentsAllowed is left as it was, and reload will not touch the agents
  // either. With it, the loaded set is shared as const: a reload hands the relay a new set and
  // does not edit this one.
  if (f.Text("agents").empty()) return "";
  auto agents = relay::LoadAgents(f.Text("agents"));
  if (!agents) return agents.error().Text();
  o.AgentsAllowed = std::make_shared<const relay::Agents>(std::move(*agents));
  return "";
}

// Fills o step by step and stops at the first problem, returning its message, or an empty string
// when all is well. The order carries meaning: StateFile is set before readFleet looks at it, and
// readListen and readTls run before checkExposure judges their results. The steps in the loop
// share one signature; those that can also warn are called after it.
std::string configure(const cli::FlagSet& f, relay::Options& o, std::vector<std::string>& warnings) {
  o.PublicHost = f.Text("public-host");
  o.StateFile = f.Text("state-file");
  for (auto step : {readListen, readPorts, readCounts, readSourcePrefixes, readLogLevel, readProxyProtocol, readNames,
                    readAgents, readFleet}) {
    if (std::string bad = step(f, o); !bad.empty()) return bad;
  }
  if (std::string bad = readTls(f, o, warnings); !bad.empty()) return bad;
  if (std::string bad = readAdmin(f, o, warnings); !bad.empty()) return bad;
  if (std::string bad = checkExposure(o, warnings); !bad.empty()) return bad;
  return checkStateFile(o);
}

// SIGHUP, blocked on the main thread before any other starts, so that only
// the reloader sees it: the certificate and key are read again, and a pair
// that does not load leaves the old one serving.
errors::Status blockReloadSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  // New threads inherit the mask of the thread that creates them, which is why one call here
  // covers those started later. pthread_sigmask returns its error number directly and does not set
  // errno, so err is what gets turned into the message.
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return errors::Fail(errors::FromErrno("sigmask", err));
  }
  return {};
}

// What SIGHUP reads again: the certificate and key, and a closed relay's
// agents. Each that does not load keeps what was loaded before.
void reload(relay::Relay& r, const cli::FlagSet& f, logging::Logger& logger) {
  // The paths come from the options given at start; only the contents of the files are read anew.
  // A relay started without a certificate or without an agents file does not gain one here. The
  // two halves are independent, so a bad certificate does not keep new agents from being taken.
  if (const std::string& cert = f.Text("tls-cert"), &key = f.Text("tls-key"); !cert.empty()) {
    std::string warning;
    if (auto tls = loadTls(cert, key, warning); !tls) {
      logger.Log(logging::kError, "reload failed; the old certificate stays", {{"err", tls.error()}});
    } else {
      if (!warning.empty()) logger.Log(logging::kWarn, warning);
      r.ReplaceTls(*tls);
      logger.Log(logging::kInfo, "certificate reloaded", {{"cert", cert}});
    }
  }
  if (const std::string& file = f.Text("agents"); !file.empty()) {
    if (auto agents = relay::LoadAgents(file); !agents) {
      logger.Log(logging::kError, "reload failed; the old agents stay", {{"err", agents.error()}});
    } else {
      // Logged before the set is moved into its shared pointer, as its size could not be relied on
      // after the move.
      logger.Log(logging::kInfo, "agents reloaded", {{"file", file}, {"agents", std::to_string(agents->size())}});
      r.ReplaceAgents(std::make_shared<const relay::Agents>(std::move(*agents)));
    }
  }
}

errors::Status startReloader(std::shared_ptr<relay::Relay> r, const cli::FlagSet& f,
                             std::shared_ptr<logging::Logger> logger) {
  // The lambda captures copies: its own set of flags, and shared pointers that keep the relay and
  // the logger alive for as long as this thread runs.
  return platform::Go([r, f, logger] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    // sigwait takes a SIGHUP that is pending while blocked, so reload runs as ordinary code on
    // this thread and may lock, allocate and read files, which a signal handler could not. Several
    // SIGHUPs arriving during one reload merge into a single pending one, giving one more reload
    // afterwards. The loop ends only if sigwait fails.
    for (int signal = 0; ::sigwait(&set, &signal) == 0;) reload(*r, f, *logger);
  });
}

}  // namespace

int main(int argc, char** argv) {
  platform::EnsureStandardDescriptors();
  platform::IgnoreSigpipe();
  platform::RaiseOpenFileLimit();
  // The options' defaults are relay::Options' own.
  const relay::Options defaults;
  // Whole seconds only, cut towards zero: 1500ms would become "1". A default under one second
  // would become "0", which readCounts refuses, because defaults pass through the same checks as
  // typed values.
  auto seconds = [](platform::Duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  };
  // Every option is registered as text, and the read functions turn it into numbers, addresses and
  // files. A new option needs an entry here and a step reached from configure.
  cli::FlagSet f;
  f.String("listen", defaults.Listen, "address for agents' control and data connections");
  f.String("public-host", defaults.PublicHost, "host name or address announced to agents for players");
  f.String("ports", std::to_string(defaults.FirstPort) + "-" + std::to_string(defaults.LastPort),
           "range of public ports handed out, FIRST-LAST");
  f.String("heartbeat", seconds(defaults.Heartbeat), "seconds between pings; an agent silent for three is dropped");
  f.String("max-players", std::to_string(defaults.MaxPlayers),
           "players at once per tunnel, counted by source (an address, or an IPv6 /64)");
  f.String("grace", seconds(defaults.Grace), "seconds a disconnected tunnel keeps its port for its token");
  f.String("drain", seconds(defaults.Drain), "seconds shutdown waits for players to finish");
  f.String("attach-window", seconds(defaults.AttachWindow),
           "seconds an agent has to attach a player before the player is let go");
  f.String("tls-cert", "", "PEM certificate chain; with --tls-key, agents must use TLS");
  f.String("tls-key", "", "PEM private key for --tls-cert");
  f.String("log-level", "info", "debug, info, warn or error");
  f.String("state-file", "", "file that keeps the tunnels (tokens hashed) across restarts; by default none");
  f.String("max-tunnels-per-source", std::to_string(defaults.MaxTunnelsPerSource),
           "tunnels one source (an address, or an IPv6 /64) may hold at once, those in their grace included");
  f.String("hello-burst", std::to_string(defaults.HelloBurst), "hellos for a new tunnel one source may send at once");
  f.String("hellos-per-minute", std::to_string(defaults.HellosPerMinute),
           "and then on average, per minute; more are answered rate_limited");
  f.String("max-conns-per-player", std::to_string(defaults.MaxConnsPerPlayer),
           "connections one player source may hold to one tunnel at once");
  f.String("max-waiting-per-source", std::to_string(defaults.MaxWaitingPerSource),
           "connections from one source waiting to say what they are, at each door; a full source's oldest "
           "silent one makes room");
  f.String("source-prefix-v4", std::to_string(defaults.Sources.v4),
           "IPv4 addresses that count as one source, as a prefix length");
  f.String("source-prefix-v6", std::to_string(defaults.Sources.v6),
           "IPv6 addresses that count as one source, as a prefix length");
  f.String("domain", "",
           "with it, tunnels may hold a name NAME.DOMAIN, which players reach on the shared --name-listen port; "
           "by default none, and names are unsupported");
  f.String("name-listen", "",
           "address of the shared port for names; by default --listen's host at the game's port 25565");
  f.String("reserved", "", "file of names no tunnel gets (one a line), beside the built-in ones; by default none");
  f.String("agents", "",
           "file of the only agents this relay takes (korvale-relay agent add NAME --agents FILE); by default any");
  f.String("admin", "",
           "address of the admin listener, answering /ready, /metrics (Prometheus) and /tunnels (JSON), such as "
           "127.0.0.1:7070; by default none");
  f.String("cluster", "",
           "etcd members (http://HOST:PORT, comma-separated) of a relay fleet this relay is a node of; by default "
           "none: a single relay");
  f.String("node", "", "this node's name in the fleet; by default the host's name");
  f.String("node-link", "",
           "address other nodes of the fleet reach this one at, where they pass on players by name whose tunnel this "
           "node holds; by default none: this node takes no forwarded players");
  f.String(
      "node-secret", "",
      "file holding the secret the fleet's nodes share (16 characters or more), with --node-link; by default none");
  f.String("proxy-protocol", "off",
           "off, v1 or v2: send each player's address to the game server in a PROXY protocol header of that version");
  std::string program = argc > 0 ? argv[0] : "korvale-relay";
  // Handled before the relay's flags are parsed, and only when "agent" is the first argument. With
  // nothing after it the two pointers are equal, the vector is empty, and RunAgentCommand prints
  // its usage.
  if (argc > 1 && std::string(argv[1]) == "agent")
    return RunAgentCommand(std::vector<std::string>(argv + 2, argv + argc));
  // With argc at 0 there is no program name to skip, so the range starts at argv itself and stays
  // empty.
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
  // Both before any thread starts (the logger's writer is one).
  if (auto blocked = blockReloadSignal(); !blocked) {
    sayFailure(blocked.error().Text());
    return 1;
  }
  auto stop = platform::StopSignals::Register();
  if (!stop) {
    sayFailure(stop.error().Text());
    return 1;
  }
  relay::Options options;
  std::vector<std::string> warnings;
  if (std::string bad = configure(f, options, warnings); !bad.empty()) {
    sayFailure(bad);
    return 2;
  }
  // Warnings were gathered in a list because the logger is created partway through configure. If
  // configure fails they are dropped, and only the failure is printed.
  for (const std::string& warning : warnings) options.Logger->Log(logging::kWarn, warning);
  auto r = relay::Relay::Start(options);
  if (!r) {
    // Queued lines are written out first, for at most a second, so that they come before the final
    // message; _Exit does not wait for the queue to empty.
    options.Logger->Flush(1s);
    sayFailure(r.error().Text());
    std::_Exit(1);  // the logger's writer and the loops run on: no static destructors under them
  }
  // The relay goes on serving without a reloader. SIGHUP stays blocked in that case, so sending it
  // changes nothing, where its default action would end the process.
  if (auto reloader = startReloader(*r, f, options.Logger); !reloader) {
    options.Logger->Log(logging::kWarn, "SIGHUP cannot reload", {{"err", reloader.error()}});
  }
  // The longest possible duration means the main thread is in practice held here until the stop
  // context ends the sleep; only then does Shutdown begin, while other threads do the relay's
  // work.
  platform::SleepFor((*stop)->context(), platform::Duration::max());
  (*r)->Shutdown((*stop)->second());
  // What Shutdown logged may still be queued, and _Exit would discard it, so the writer gets up to
  // two seconds to catch up.
  options.Logger->Flush(2s);
  std::_Exit(0);  // connection threads may still be winding down: no static destructors under them
}
