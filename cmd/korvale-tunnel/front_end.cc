/*
 * Turns the command line into a running tunnel and an exit status. Main parses the options and
 * hands them to run, which either prints the version or has configure check them and build the
 * client's configuration, then runs the client under a context that a stop signal ends. Failures
 * come back as errors, and Main alone writes them out and picks the status. Standard output
 * carries the version and the online report; usage, errors and log lines go to standard error.
 */
#include "front_end.h"

#include <cstdlib>

#include "cli/flags.h"
#include "client/client.h"
#include "logging/format.h"
#include "logging/logger.h"
#include "platform/net/address.h"
#include "platform/sys/files.h"
#include "platform/sys/output.h"
#include "platform/sys/path.h"
#include "platform/sys/system.h"
#include "platform/task/signals.h"
#include "protocol/names.h"
#include "report.h"
#include "version.h"

namespace frontend {
namespace {

constexpr int kStdout = 1, kStderr = 2;

cli::FlagSet defineOptions() {
  cli::FlagSet flags;
  flags.String("server", std::string(KORVALE_DEFAULT_RELAY_HOST) + ":7000", "relay address host:port");
  flags.String("local", "127.0.0.1:25565", "local server address host:port");
  flags.String("name", "", "hostname to request: players join <name>.<relay domain> (empty keeps the current one)");
  flags.String("display-name", "", "display name for this tunnel (default: hostname)");
  flags.String("token-file", "", "file that stores the tunnel token (default: user config dir)");
  flags.Bool("tls", "connect to the relay with TLS");
  flags.String("tls-ca", "", "PEM CA bundle to trust instead of the system roots");
  flags.String("tls-server-name", "", "TLS server name override");
  flags.String("log-level", "info", "debug, info, warn or error");
  flags.Bool("version", "print version and exit");
  return flags;
}

errors::Error failure(std::string text) { return errors::Error::New(std::move(text)); }

// The level is parsed first, so a bad --log-level yields an error rather than a logger with some
// default threshold.
errors::Result<std::shared_ptr<logging::Logger>> makeLogger(const cli::FlagSet& flags) {
  auto threshold = logging::ParseLevel(flags.Text("log-level"));
  if (!threshold) return errors::Fail(failure("invalid --log-level " + logging::Quote(flags.Text("log-level"))));
  return std::make_shared<logging::Logger>(*threshold, kStderr);
}

// Only the host:port form is tested here, with nothing resolved or dialled. The first option that
// does not split ends the loop, so a bad --server hides a bad --local.
errors::Status checkAddresses(const cli::FlagSet& flags) {
  for (const char* option : {"server", "local"}) {
    if (auto split = platform::SplitHostPort(flags.Text(option)); !split) {
      return errors::Fail(
          errors::Wrap(std::string("invalid --") + option + " " + logging::Quote(flags.Text(option)), split.error()));
    }
  }
  return {};
}

// An empty name passes because it asks for no change. The error quotes the name as CheckName hands
// it back, together with its result text.
errors::Status checkName(const std::string& name) {
  if (name.empty()) return {};
  protocol::NameCheck check = protocol::CheckName(name);
  if (check.result == protocol::name_check::kOk) return {};
  return errors::Fail(failure("invalid --name " + logging::Quote(check.name) + " (" + check.result +
                              "): use 3-32 characters a-z, 0-9 and '-', not starting or ending with '-'"));
}

// An explicit --token-file wins and is used as typed, so a missing user config dir matters only
// without it. Otherwise the file depends on the --server text, and changing that text can select
// another token.
errors::Result<std::string> tokenFile(const cli::FlagSet& flags) {
  if (!flags.Text("token-file").empty()) return flags.Text("token-file");
  auto dir = platform::UserConfigDir();
  if (!dir) return errors::Fail(errors::Wrap("no --token-file and no user config dir", dir.error()));
  return DerivedTokenFile(*dir, flags.Text("server"));
}

// The --tls-ca bundle, or null for the system's roots.
errors::Result<std::shared_ptr<const platform::CertPool>> trustedRoots(const std::string& ca_file) {
  if (ca_file.empty()) return nullptr;
  auto pem = platform::ReadFile(ca_file);
  if (!pem) return errors::Fail(errors::Wrap("read --tls-ca", pem.error()));
  auto pool = std::make_shared<platform::CertPool>();
  // A readable file without a single certificate is an error here; otherwise the client would get
  // a pool that holds no roots.
  if (pool->AppendPem(*pem) == 0) return errors::Fail(failure("--tls-ca " + ca_file + " contains no PEM certificates"));
  return pool;
}

// Checks the options and builds the client's configuration; the steps run in
// the order the user is told about their failures.
errors::Result<client::Config> configure(const cli::FlagSet& flags) {
  auto logger = makeLogger(flags);
  if (!logger) return errors::Fail(logger.error());
  if (auto ok = checkAddresses(flags); !ok) return errors::Fail(ok.error());
  const std::string& name = flags.Text("name");
  if (auto ok = checkName(name); !ok) return errors::Fail(ok.error());
  std::string display_name = flags.Text("display-name");
  // A host name that cannot be read is not an error: the display name just stays empty.
  if (display_name.empty()) display_name = platform::HostName().value_or("");
  auto token_file = tokenFile(flags);
  if (!token_file) return errors::Fail(token_file.error());
  auto roots = trustedRoots(flags.Text("tls-ca"));
  if (!roots) return errors::Fail(roots.error());

  client::Config cfg;
  cfg.Server = flags.Text("server");
  cfg.Local = flags.Text("local");
  // The two names cross over here: Name takes the display name, while Subdomain takes the --name
  // option.
  cfg.Name = display_name;
  cfg.Subdomain = name;
  // Giving --tls-ca turns TLS on even without --tls, since a non-null pool means the user named
  // roots to trust.
  cfg.TLS = flags.IsTrue("tls") || *roots != nullptr;
  cfg.TLSServerName = flags.Text("tls-server-name");
  cfg.RootCAs = *roots;
  cfg.TokenFile = *token_file;
  cfg.Logger = *logger;
  // Both texts are captured as copies, because the callback outlives this function's locals and is
  // called while the client runs.
  cfg.OnWelcome = [local = cfg.Local, name](const protocol::Message& welcome) {
    platform::WriteAll(kStdout, OnlineReport(welcome, local, name));
  };
  return cfg;
}

// Everything after the command line has been parsed.
errors::Status run(const cli::FlagSet& flags) {
  // Answered before configure, so --version works even when other options hold values that the
  // checks would reject.
  if (flags.IsTrue("version")) {
    platform::WriteAll(kStdout, std::string(buildinfo::kVersion) + "\n");
    return {};
  }
  auto cfg = configure(flags);
  if (!cfg) return errors::Fail(cfg.error());
  auto tunnel = client::Client::New(*cfg);
  if (!tunnel) return errors::Fail(tunnel.error());

  auto stop = platform::StopSignals::Register();
  if (!stop) return errors::Fail(stop.error());
  // The first signal stops the tunnel, which may wait for players still
  // attaching; a second one ends the program at once. Every line so far went
  // out with write(2), so nothing is lost by skipping the rest.
  platform::Registration force = (*stop)->second()->OnDone([] { std::_Exit(0); });
  cfg->Logger->Log(logging::kInfo, "connecting",
                   {{"server", cfg->Server}, {"local", cfg->Local}, {"token_file", cfg->TokenFile}});
  errors::Error ended = (*tunnel)->Run((*stop)->context());
  // The exit on a second signal is withdrawn before the registration it hangs on is released.
  force.Stop();
  stop->reset();  // signals have their default effect again
  // The end of Run is passed on as an error even after a signal; Main tells a cancelled context
  // from a real failure.
  return errors::Fail(ended);
}

}  // namespace

// Separators become '_' and brackets are dropped, so the server text yields a single file name and
// not a deeper path. For example, "[::1]:7000" gives "token-__1_7000".
std::string DerivedTokenFile(const std::string& config_dir, const std::string& server) {
  std::string file = "token-";
  for (char c : server) {
    if (c == ':' || c == '/' || c == '\\') {
      file += '_';
    } else if (c != '[' && c != ']') {
      file += c;
    }
  }
  return platform::JoinPath({config_dir, "korvale-tunnel", file});
}

int Main(const std::vector<std::string>& argv) {
  std::string program = argv.empty() ? "korvale-tunnel" : argv[0];
  cli::FlagSet flags = defineOptions();
  // Skips the program name, but only if there is one: advancing begin() of an empty vector would
  // be undefined.
  auto parsed = flags.Parse(std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()));
  if (parsed.outcome == cli::FlagSet::Outcome::kHelp) {
    platform::WriteAll(kStderr, flags.Usage(program));
    return 0;
  }
  if (parsed.outcome == cli::FlagSet::Outcome::kError) {
    // The parser's message is filed as an error where the journal reads it.
    platform::WriteAll(kStderr, logging::PriorityPrefixFor(kStderr, logging::kError) + parsed.message + "\n" +
                                    flags.Usage(program));
    return 2;
  }
  auto result = run(flags);
  if (result) return 0;
  // A tunnel stopped through its context ended as the user asked, so it counts as success and
  // prints nothing.
  if (errors::IsCanceled(result.error())) return 0;
  // One line, whatever the error carries (a relay's message among others),
  // filed as an error where the journal reads it.
  platform::WriteAll(kStderr, logging::PriorityPrefixFor(kStderr, logging::kError) +
                                  "korvale-tunnel: " + logging::Printable(result.error().Text()) + "\n");
  return 1;
}

}  // namespace frontend
