// A new connection until its first line says what it is, as one machine: an
// agent's control connection (hello) or a player's data connection (attach).
// It holds a place in the relay's door until then, given back when the place
// goes. On the data-path loops the TLS handshake and the wait for the line
// take no thread, so connections that never speak cost a descriptor each
// and nothing else.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "errors/error.h"
#include "platform/net/tcp_conn.h"
#include "relay/door.h"
#include "relay/relay.h"

namespace platform {
class BufferedReader;
}  // namespace platform

namespace relay {

class Relay;

// Where a new connection stands; each stage leads to the next one down the
// list (kTls only with TLS on) or ends the connection.
enum class FirstLineStage {
  kUnidentified,  // nothing sent yet
  kTls,
  kReading,  // for the first line
  kControl,  // an agent's: its session runs on a thread of its own
  kData,     // a player's: the data path's now, or closed
  kClosed,
};
std::string_view StageName(FirstLineStage stage);
bool MayAdvance(FirstLineStage from, FirstLineStage to);

class FirstLine : public std::enable_shared_from_this<FirstLine> {
 public:
  using Stage = FirstLineStage;

  static void Start(std::shared_ptr<Relay> relay, std::shared_ptr<platform::TcpConn> tcp, Door::Ticket ticket,
                    Arrival arrival);

  FirstLine(const FirstLine&) = delete;
  FirstLine& operator=(const FirstLine&) = delete;
  ~FirstLine();

 private:
  FirstLine(std::shared_ptr<Relay> relay, std::shared_ptr<platform::TcpConn> tcp, Door::Ticket ticket, Arrival arrival);

  // The one place the stage changes: step is how the current stage's step
  // ended; a failure closes the connection, else the next stage begins.
  void advance(errors::Status step);
  void moveTo(Stage next);

  void waitForBytes();
  // False when the first byte says the other side speaks the wrong
  // language (plain at a TLS listener, TLS at a plain one): it is told or
  // logged, and closed.
  bool speaksOurLanguage();
  void handshake();
  void readLine();
  void identified();
  void close(const errors::Error& err);

  const std::shared_ptr<Relay> relay_;
  const std::shared_ptr<platform::TcpConn> tcp_;
  const Arrival arrival_;
  const platform::Deadline deadline_;  // for the handshake and the first line
  Stage stage_ = Stage::kUnidentified;
  std::optional<Door::Place> place_;
  platform::ConnPtr conn_;  // tcp_, or the TLS connection over it
  std::shared_ptr<platform::BufferedReader> reader_;
};

}  // namespace relay
