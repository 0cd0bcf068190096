#include "relay/first_line.h"

#include <sys/socket.h>

#include "errors/check.h"
#include "platform/datapath/join.h"
#include "protocol/vocabulary.h"
#include "relay/refusal.h"
#include "relay/relay.h"

namespace relay {

using protocol::Kind;

std::string_view StageName(FirstLineStage stage) {
  switch (stage) {
    case FirstLineStage::kUnidentified: return "unidentified";
    case FirstLineStage::kTls: return "tls handshake";
    case FirstLineStage::kReading: return "reading the first line";
    case FirstLineStage::kControl: return "control";
    case FirstLineStage::kData: return "data";
    case FirstLineStage::kClosed: return "closed";
  }
  return "?";
}

bool MayAdvance(FirstLineStage from, FirstLineStage to) {
  using S = FirstLineStage;
  switch (to) {
    case S::kUnidentified: return false;
    case S::kTls: return from == S::kUnidentified;
    case S::kReading: return from == S::kUnidentified || from == S::kTls;
    case S::kControl:
    case S::kData: return from == S::kReading;
    case S::kClosed: return from == S::kUnidentified || from == S::kTls || from == S::kReading;
  }
  return false;
}

FirstLine::FirstLine(std::shared_ptr<Relay> relay, std::shared_ptr<platform::TcpConn> tcp, Door::Ticket ticket,
                     Arrival arrival)
    : relay_(std::move(relay)),
      tcp_(std::move(tcp)),
      arrival_(std::move(arrival)),
      deadline_(platform::After(kFirstLineTimeout)),
      conn_(tcp_) {
  place_.emplace(relay_->door_, std::move(ticket));
}

FirstLine::~FirstLine() = default;

void FirstLine::Start(std::shared_ptr<Relay> relay, std::shared_ptr<platform::TcpConn> tcp, Door::Ticket ticket,
                      Arrival arrival) {
  std::shared_ptr<FirstLine> line(
      new FirstLine(std::move(relay), std::move(tcp), std::move(ticket), std::move(arrival)));
  line->waitForBytes();
}

void FirstLine::advance(errors::Status step) {
  if (!step) return close(step.error());
  switch (stage_) {
    case Stage::kUnidentified:
      if (!speaksOurLanguage()) return;
      if (relay_->opt_.TLS) {
        moveTo(Stage::kTls);
        return handshake();
      }
      [[fallthrough]];
    case Stage::kTls: moveTo(Stage::kReading); return readLine();
    case Stage::kReading:
      place_.reset();  // it has said what it is
      return identified();
    case Stage::kControl:
    case Stage::kData:
    case Stage::kClosed: break;
  }
  errors::CheckFailed("an identified connection advanced", __FILE__, __LINE__);
}

void FirstLine::moveTo(Stage next) {
  KORVALE_CHECK(MayAdvance(stage_, next));
  stage_ = next;
}

// Silent connections are the door's to push out; one that has spoken stays.
void FirstLine::waitForBytes() {
  platform::WhenReadable(tcp_, deadline_, [self = shared_from_this()](errors::Status readable) {
    if (readable && !self->relay_->door_.Spoke(self->place_->ticket())) {
      readable = errors::Fail(errors::Error::New("pushed out of the door"));
    }
    self->advance(readable);
  });
}

bool FirstLine::speaksOurLanguage() {
  unsigned char peeked = 0;
  if (::recv(tcp_->native(), &peeked, 1, MSG_PEEK | MSG_DONTWAIT) != 1) return true;  // its read tells what is wrong
  auto first = std::byte{peeked};
  bool tls_record = first == std::byte{0x16};  // a TLS handshake record: the ClientHello
  bool json_line = first == std::byte{'{'};
  if (relay_->opt_.TLS && json_line) {
    moveTo(Stage::kClosed);
    place_.reset();
    (void)protocol::WriteMessage(*tcp_,
                                 ErrorLine(Refuse(kTlsRequired, "this relay takes TLS: run the agent with -tls")));
    relay_->metrics_.Refused(kTlsRequired);
    relay_->log_.Note(logging::kWarn, "plain connection at a tls listener", arrival_.source, arrival_.remote);
    tcp_->Close();
    return false;
  }
  if (!relay_->opt_.TLS && tls_record) {
    moveTo(Stage::kClosed);
    place_.reset();
    relay_->metrics_.Refused("tls_at_plain_listener");
    relay_->log_.Note(logging::kWarn, "tls connection at a plain listener", arrival_.source, arrival_.remote);
    tcp_->Close();
    return false;
  }
  return true;
}

void FirstLine::handshake() {
  auto tls = relay_->tls()->Prepare(tcp_);
  if (!tls) return advance(errors::Fail(tls.error()));
  conn_ = *tls;
  platform::HandshakeOnLoop(platform::Context::Background(), deadline_, *tls,
                            [self = shared_from_this()](errors::Status shaken) { self->advance(std::move(shaken)); });
}

void FirstLine::readLine() {
  reader_ = std::make_shared<platform::BufferedReader>(conn_);
  platform::WhenLineReady(conn_, reader_, deadline_,
                          [self = shared_from_this()](errors::Status ready) { self->advance(std::move(ready)); });
}

// On the loop that read the line. A control session goes to the admissions
// and then to the control hub. A data connection's first steps run here:
// claiming the player, the reply and the PROXY header are small writes to a
// socket that has sent nothing else, which its send buffer takes at once.
void FirstLine::identified() {
  auto first = protocol::ReadMessage(*reader_);
  if (!first) {
    moveTo(Stage::kClosed);
    conn_->Close();
    return;
  }
  switch (protocol::KindOf(first->Type)) {
    case Kind::kHello: {
      moveTo(Stage::kControl);
      // Off the loop: a hello's checks may save the state file.
      auto posted =
          relay_->admissions_.Post([] {}, [relay = relay_, conn = conn_, reader = reader_, hello = *first,
                                           arrival = arrival_] { relay->serveControl(conn, reader, hello, arrival); });
      if (!posted) {
        (void)protocol::WriteMessage(*conn_, ErrorLine(Refuse(kBusy, "the relay cannot take another agent now")));
        relay_->metrics_.Refused(kBusy);
        relay_->log_.Note(logging::kWarn, "cannot serve agent", arrival_.source, arrival_.remote,
                          {{"err", posted.error()}});
        conn_->Close();
      }
      return;
    }
    case Kind::kAttach:
      moveTo(Stage::kData);
      // In a fleet, an attach for a player another node announced goes there.
      if (relay_->forwardData(conn_, reader_, *first, arrival_)) return;
      return relay_->serveData(conn_, reader_, *first, arrival_);
    default:
      moveTo(Stage::kClosed);
      (void)protocol::WriteMessage(*conn_, ErrorLine(Refuse(protocol::code::kBadRequest, "expected hello or attach")));
      conn_->Close();
  }
}

// Before the first line. Only a failed TLS handshake is logged: the rest are
// strangers that never spoke, or went before their first line.
void FirstLine::close(const errors::Error& err) {
  if (stage_ == Stage::kTls) {
    relay_->metrics_.Refused("tls_handshake_failed");
    relay_->log_.Note(logging::kWarn, "tls handshake failed", arrival_.source, arrival_.remote, {{"err", err}});
  }
  moveTo(Stage::kClosed);
  place_.reset();
  tcp_->Close();
}

}  // namespace relay
