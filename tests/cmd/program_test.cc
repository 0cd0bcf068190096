// Drives the built korvale-tunnel binary as a user would.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <regex>
#include <sstream>

#include "platform/sys/files.h"
#include "support/fake_relay.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/test_data.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeRelay;
using testsupport::Line;
using testsupport::Peer;
using testsupport::Process;

const std::string kBinary = KORVALE_TUNNEL_BINARY;

// The usage text as the program prints it, a line each.
// clang-format off
const std::string kUsage = "Usage of " + kBinary + ":\n"
    "  -display-name string\n"
    "    \tdisplay name for this tunnel (default: hostname)\n"
    "  -local string\n"
    "    \tlocal server address host:port (default \"127.0.0.1:25565\")\n"
    "  -log-level string\n"
    "    \tdebug, info, warn or error (default \"info\")\n"
    "  -name string\n"
    "    \thostname to request: players join <name>.<relay domain> (empty keeps the current one)\n"
    "  -server string\n"
    "    \trelay address host:port (default \"" KORVALE_DEFAULT_RELAY_HOST ":7000\")\n"
    "  -tls\n"
    "    \tconnect to the relay with TLS\n"
    "  -tls-ca string\n"
    "    \tPEM CA bundle to trust instead of the system roots\n"
    "  -tls-server-name string\n"
    "    \tTLS server name override\n"
    "  -token-file string\n"
    "    \tfile that stores the tunnel token (default: user config dir)\n"
    "  -version\n"
    "    \tprint version and exit\n";
// clang-format on

class Program : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }

  // Runs to the end with a private configuration directory.
  std::unique_ptr<Process> start(std::vector<std::string> args,
                                 std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), kBinary);
    env.try_emplace("XDG_CONFIG_HOME", dir_ + "/config");
    return std::make_unique<Process>(args, env);
  }
  struct Ended {
    int status;
    std::string out, err;
  };
  Ended runToEnd(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    auto p = start(std::move(args), std::move(env));
    auto status = p->Wait();
    EXPECT_TRUE(status.has_value()) << "the program did not end";
    return {status.value_or(-1), p->out(), p->err()};
  }

  testsupport::TempDir tmp_;
  std::string dir_;
};

TEST_F(Program, HelpPrintsTheUsage) {
  for (const char* arg : {"-h", "-help", "--help", "--h=1"}) {
    auto r = runToEnd({arg});
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.out, "") << arg;
    EXPECT_EQ(r.err, kUsage) << arg;
  }
}

TEST_F(Program, ParserMessagesEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-version", "-bogus"}, "flag provided but not defined: -bogus"},
      {{"-server"}, "flag needs an argument: -server"},
      {{"-tls=no"}, "invalid boolean value \"no\" for -tls: parse error"},
      {{"---tls"}, "bad flag syntax: ---tls"},
  };
  for (const Case& c : cases) {
    auto r = runToEnd(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, c.message + "\n" + kUsage);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Program, VersionBeatsFailingChecks) {
  auto r = runToEnd({"-log-level=verbose", "-server=relay", "-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("([0-9a-f]{8}(-dirty)?|unknown)\n"))) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(Program, ChecksInTheirOrder) {
  FakeRelay relay([](Peer&) {});  // must never see a connection
  std::string token_dir = dir_ + "/token-dir";
  std::filesystem::create_directory(token_dir);
  std::string key_only = dir_ + "/key.pem";
  ASSERT_TRUE(
      platform::WriteFileSynced(key_only, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", 0600));
  const std::string fifo = dir_ + "/fifo", huge = dir_ + "/huge", long_token = dir_ + "/long";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(platform::WriteFileSynced(huge, std::string(5000, 'x'), 0600));
  ASSERT_TRUE(platform::WriteFileSynced(long_token, std::string(4080, 'x') + "\n", 0600));
  const std::string server = "-server=" + relay.address();
  const std::string tf = "-token-file=" + dir_ + "/token";
  const std::string name_rule = "): use 3-32 characters a-z, 0-9 and '-', not starting or ending with '-'";
  struct Case {
    std::vector<std::string> args;
    std::string line;
    std::map<std::string, std::optional<std::string>> env = {};
  };
  const std::vector<Case> cases = {
      {{"-log-level=verbose", "-server=relay"}, "invalid --log-level \"verbose\""},
      {{"-log-level=", server}, "invalid --log-level \"\""},
      {{"-server=relay", "-local=nope"}, "invalid --server \"relay\": address relay: missing port in address"},
      {{"-server="}, "invalid --server \"\": missing port in address"},
      {{server, "-local=[::1]:1:2"}, "invalid --local \"[::1]:1:2\": address [::1]:1:2: too many colons in address"},
      {{server, "-name", "-tls"}, "invalid --name \"-tls\" (invalid" + name_rule},
      {{server, "-name=WWW"}, "invalid --name \"www\" (reserved" + name_rule},
      {{server},
       "no --token-file and no user config dir: neither $XDG_CONFIG_HOME nor $HOME are defined",
       {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}}},
      {{server, tf, "-tls-ca=" + dir_ + "/missing.pem"},
       "read --tls-ca: open " + dir_ + "/missing.pem: no such file or directory"},
      {{server, tf, "-tls-ca=" + key_only}, "--tls-ca " + key_only + " contains no PEM certificates"},
      {{server, "-token-file=" + token_dir}, "read token file: read " + token_dir + ": is a directory"},
      // Only a regular file small enough for a hello line is read, and never waited on.
      {{server, "-token-file=/dev/zero"}, "read token file: /dev/zero: not a regular file"},
      {{server, "-token-file=" + fifo}, "read token file: " + fifo + ": not a regular file"},
      {{server, "-token-file=" + huge}, "read token file: " + huge + ": larger than 4096 bytes"},
      {{server, "-token-file=" + long_token},
       "read token file: " + long_token + ": the token is too long for a protocol line"},
  };
  for (const Case& c : cases) {
    auto r = runToEnd(c.args, c.env);
    EXPECT_EQ(r.status, 1) << c.line;
    EXPECT_EQ(r.err, "korvale-tunnel: " + c.line + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(relay.accepted(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/token"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/config"));
}

protocol::Message welcomeMessage() {
  protocol::Message m;
  m.Type = "welcome";
  m.TunnelID = "tun-1";
  m.Token = "tok-1";
  m.PublicHost = "203.0.113.7";
  m.PublicPort = 41234;
  m.MaxIPs = 8;
  m.NameStatus = "unsupported";
  return m;
}

TEST_F(Program, StopSignalWhileConnectedEndsCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    FakeRelay relay([](Peer& p) {
      p.ReadLine();
      p.WriteMessage(welcomeMessage());
      p.WaitClosed(20s);
    });
    auto p = start({"-server=" + relay.address(), "-name=MyWorld", "-token-file=" + dir_ + "/token"});
    ASSERT_TRUE(p->WaitForOutput("players use the address above.\n")) << p->err();
    p->Signal(sig);
    auto status = p->Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(p->out(),
              "Tunnel online: 203.0.113.7:41234 -> 127.0.0.1:25565 (players at once: 8)\n"
              "This relay has no hostname routing; players use the address above.\n");
    EXPECT_TRUE(std::regex_match(p->err(), std::regex("time=\\S+ level=INFO msg=connecting server=\\S+ "
                                                      "local=127.0.0.1:25565 token_file=\\S+\n")))
        << p->err();
    EXPECT_EQ(platform::ReadFile(dir_ + "/token").value_or(""), "tok-1\n");
  }
}

// At every threshold that shows INFO, a player's whole visit and a relay that
// goes leave the program's own records and nothing else.
TEST_F(Program, ThePlayersVisitLeavesOnlyTheProgramsRecords) {
  for (const char* level : {"debug", "info-4", "debug-1000000000"}) {
    SCOPED_TRACE(level);
    testsupport::Listener local;
    std::atomic<int> connections{0};
    std::promise<void> player_done;
    FakeRelay relay([&](Peer& p) {
      p.ReadLine();
      int n = connections.fetch_add(1);
      if (n == 1) {  // the player's data connection
        p.Write(Line(R"({"type":"attached"})"));
        p.Write("hello");
        p.CloseWrite();
        EXPECT_EQ(p.ReadAll(), "back");
        player_done.set_value();
        return;
      }
      p.WriteMessage(welcomeMessage());
      if (n == 0) {
        p.Write(Line(R"({"type":"open","conn_id":"c1","remote_addr":"198.51.100.2:5000"})"));
        player_done.get_future().wait_for(20s);
        p.Write(Line(R"({"type":"bye"})"));
        return;
      }
      p.WaitClosed(20s);  // the session after the bye
    });
    auto p = start({"-server=" + relay.address(), "-local=" + local.address(), "-token-file=" + dir_ + "/token",
                    std::string("-log-level=") + level});
    auto server = local.Accept();
    ASSERT_TRUE(server) << p->err();
    EXPECT_EQ(testsupport::ReadAll(*server), "hello");
    ASSERT_TRUE(server->Write(platform::AsBytes("back")).has_value());
    server->CloseWrite();
    ASSERT_TRUE(testsupport::WaitFor([&] { return connections.load() == 3; })) << p->err();
    p->Signal(SIGINT);
    ASSERT_EQ(p->Wait(), std::optional<int>(0)) << p->err();
    std::istringstream lines(p->err());
    std::vector<std::string> messages;
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(^time=\S+ level=(INFO|WARN) msg=("[^"]*"|\S+))"))) << line;
      messages.push_back(m[2]);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"connecting", R"("tunnel disconnected")"})) << p->err();
  }
}

TEST_F(Program, StopSignalWhileWaitingAndTheDerivedTokenPath) {
  testsupport::Listener gone("::1");
  if (gone.port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
  std::string server = gone.address();
  gone.Close();
  auto p = start({"-server=" + server, "-log-level=debug"});
  ASSERT_TRUE(p->WaitForError("msg=\"tunnel disconnected\"")) << p->err();
  std::string expected = dir_ + "/config/korvale-tunnel/token-__1_" + server.substr(server.rfind(':') + 1);
  EXPECT_NE(p->err().find(" token_file=" + expected + "\n"), std::string::npos) << p->err();
  std::string before = p->err();
  p->Signal(SIGINT);
  auto status = p->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(p->err(), before) << "nothing may follow the stop";
}

TEST_F(Program, UnsupportedVersionEndsWithStatusOne) {
  FakeRelay relay([](Peer& p) {
    p.ReadLine();
    p.Write(Line(R"({"type":"error","code":"unsupported_version","message":"upgrade please"})"));
    p.WaitClosed();
  });
  auto r = runToEnd({"-server=" + relay.address(), "-token-file=" + dir_ + "/token", "-log-level=warn"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "korvale-tunnel: relay error unsupported_version: upgrade please\n");
}

// Where standard error is the journal's stream (JOURNAL_STREAM names its
// device and inode), each line opens with its priority, which the journal
// takes off; on any other stream the lines are the plain ones.
TEST_F(Program, LinesOpenWithTheirPriorityOnlyOnTheJournalsStream) {
  struct Case {
    const char* name;
    std::string journal_stream;  // shell text for JOURNAL_STREAM
    std::string connecting, final_line;
  };
  const Case cases[] = {
      {"the journal's stream", "$(stat -L -c %d:%i /proc/self/fd/2)", "<6>time=", "<3>korvale-tunnel: "},
      {"another stream", "$(stat -L -c %d:%i /proc/self/fd/1)", "time=", "korvale-tunnel: "},
      {"a malformed value", "$(stat -L -c %d:%i /proc/self/fd/2)x", "time=", "korvale-tunnel: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay([](Peer& p) {
      p.ReadLine();
      p.Write(Line(R"({"type":"error","code":"unsupported_version","message":"upgrade please"})"));
      p.WaitClosed();
    });
    std::string command = "export JOURNAL_STREAM=" + c.journal_stream + "; exec '" + kBinary +
                          "' -server=" + relay.address() + " -token-file=" + dir_ + "/token";
    Process p({"/bin/bash", "-c", command});
    ASSERT_EQ(p.Wait(), std::optional<int>(1)) << p.err();
    EXPECT_TRUE(p.err().starts_with(c.connecting + "20")) << p.err();
    EXPECT_NE(p.err().find("\n" + c.final_line + "relay error unsupported_version: upgrade please\n"),
              std::string::npos)
        << p.err();
  }
  // The parser's message too, on the journal's stream; the usage follows as it is.
  Process typo(
      {"/bin/bash", "-c", "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2); exec '" + kBinary + "' -tsl"});
  ASSERT_EQ(typo.Wait(), std::optional<int>(2)) << typo.err();
  EXPECT_TRUE(typo.err().starts_with("<3>flag provided but not defined: -tsl\nUsage of ")) << typo.err();
}

TEST_F(Program, TheFinalErrorLineEscapesWhatTheRelaySent) {
  FakeRelay relay([](Peer& p) {
    p.ReadLine();
    p.Write(Line(R"({"type":"error","code":"unsupported_version","message":"up\ngrade\u001b[2J\u0007"})"));
    p.WaitClosed();
  });
  auto r = runToEnd({"-server=" + relay.address(), "-token-file=" + dir_ + "/token", "-log-level=warn"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "korvale-tunnel: relay error unsupported_version: up\\ngrade\\x1b[2J\\a\n");
}

TEST_F(Program, ClosedStandardDescriptorsAreNotTakenByTheProgram) {
  FakeRelay relay([](Peer& p) {
    p.ReadLine();
    p.WriteMessage(welcomeMessage());
    p.WaitClosed(20s);
  });
  // Standard input and output closed, as a service manager may start it.
  std::string command = "exec '" + kBinary + "' -server=" + relay.address() + " -token-file=" + dir_ + "/token <&- >&-";
  Process p({"/bin/bash", "-c", command});
  ASSERT_TRUE(testsupport::WaitFor([&] { return relay.accepted() == 1; })) << p.err();
  for (int fd : {0, 1}) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(p.pid()) + "/fd/" + std::to_string(fd), ec);
    EXPECT_EQ(target, "/dev/null") << "descriptor " << fd;
  }
  p.Signal(SIGINT);
  auto status = p.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

TEST_F(Program, SecondStopSignalEndsAtOnceWhileAPlayerIsAttaching) {
  testsupport::Listener local;  // takes the connection, never needs to answer
  std::atomic<int> connections{0};
  std::promise<void> attach_seen;
  FakeRelay relay([&](Peer& p) {
    auto first = p.ReadLine();
    if (connections.fetch_add(1) == 0) {
      p.WriteMessage(welcomeMessage());
      p.Write(Line(R"({"type":"open","conn_id":"c1","remote_addr":"198.51.100.2:5000"})"));
      p.WaitClosed(20s);
      return;
    }
    attach_seen.set_value();  // the data connection: its attach is never answered
    p.WaitClosed(20s);
  });
  auto p = start({"-server=" + relay.address(), "-local=" + local.address(), "-token-file=" + dir_ + "/token"});
  ASSERT_EQ(attach_seen.get_future().wait_for(10s), std::future_status::ready) << p->err();
  p->Signal(SIGINT);
  EXPECT_FALSE(p->Wait(300ms).has_value()) << "the first signal waits for the player being attached";
  p->Signal(SIGINT);
  auto status = p->Wait(3s);
  ASSERT_TRUE(status.has_value()) << "the second signal must end the program at once";
  EXPECT_EQ(*status, 0);
}

}  // namespace
