// What the platform layer does only on Windows: lookup texts, files that
// another program holds, private access lists, trust through Windows' chain
// engine, the console's output, and the end of the session.
// Winsock before windows.h, and the certificate store's header before
// OpenSSL's (both name X509_NAME; OpenSSL's headers take it back).
#include <winsock2.h>
#include <windows.h>
// after windows.h
#include <sddl.h>
#include <wincrypt.h>
#undef ReplaceFile  // <windows.h> names its own; ours is platform::ReplaceFile

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket/poll.h"
#include "platform/socket/socket_ops.h"
#include "platform/socket/wake_event.h"
#include "platform/sys/files.h"
#include "platform/sys/files_win.h"
#include "platform/sys/output.h"
#include "platform/sys/path.h"
#include "platform/sys/system.h"
#include "platform/sys/text_win.h"
#include "platform/task/signals.h"
#include "platform/tls/tls.h"
#include "support/certs.h"
#include "support/fake_relay.h"
#include "support/test_data.h"

namespace {

TEST(LookupFailure, WordsTheResolversCodesAsLinuxDoesFromAnyThread) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {WSAHOST_NOT_FOUND, "name or service not known"},
      {WSATRY_AGAIN, "temporary failure in name resolution"},
      {WSANO_RECOVERY, "non-recoverable failure in name resolution"},
      {WSANO_DATA, "no address associated with hostname"},
      {WSATYPE_NOT_FOUND, "servname not supported for ai_socktype"},
  };
  std::vector<std::thread> threads;
  std::vector<std::string> got[4];
  for (auto& texts : got) {
    threads.emplace_back([&texts, &cases] {
      for (int round = 0; round < 200; ++round) {
        for (const Case& c : cases) texts.push_back(platform::sockets::LookupFailure(c.code));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& texts : got) {
    ASSERT_EQ(texts.size(), 200 * std::size(cases));
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], cases[i % std::size(cases)].text);
  }
  // A code of no lookup still gets a reason, without a trailing period.
  std::string other = platform::sockets::LookupFailure(WSAECONNREFUSED);
  EXPECT_FALSE(other.empty());
  EXPECT_NE(other.back(), '.');
  EXPECT_NE(other.back(), ' ');
}

// A handle that another program would hold: the file opened with no sharing.
HANDLE holdExclusively(const std::string& path) {
  return ::CreateFileW(platform::Widen(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

TEST(HeldFile, ReplaceWaitsForTheProgramThatHoldsTheFile) {
  testsupport::TempDir dir;
  std::string path = platform::JoinPath({dir.path(), "token"});
  ASSERT_TRUE(platform::ReplaceFile(path, "old\n", 0600));
  HANDLE held = holdExclusively(path);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  int tries_held = 0;
  platform::SetFileHeldHook([&] {
    // The scanner lets go after the first refusal.
    if (++tries_held == 1) ::CloseHandle(held);
  });
  auto saved = platform::ReplaceFile(path, "new\n", 0600);
  platform::SetFileHeldHook(nullptr);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(tries_held, 1);
  auto read = platform::ReadFile(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "new\n");
}

TEST(HeldFile, ReplaceGivesUpOnAFileHeldForLongAndLeavesNoTemporaryFile) {
  testsupport::TempDir dir;
  std::string path = platform::JoinPath({dir.path(), "token"});
  ASSERT_TRUE(platform::ReplaceFile(path, "old\n", 0600));
  HANDLE held = holdExclusively(path);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  int tries_held = 0;
  platform::SetFileHeldHook([&] { ++tries_held; });
  auto saved = platform::ReplaceFile(path, "new\n", 0600);
  platform::SetFileHeldHook(nullptr);
  ::CloseHandle(held);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().Text().find("rename "), std::string::npos) << saved.error().Text();
  EXPECT_GT(tries_held, 1);
  EXPECT_EQ(::GetFileAttributesW(platform::Widen(path + ".tmp").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(*platform::ReadFile(path), "old\n");
}

std::string userSid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<char> user(size);
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), size, &size));
  ::CloseHandle(token);
  wchar_t* sid = nullptr;
  EXPECT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid));
  std::string text = platform::Narrow(sid);
  ::LocalFree(sid);
  return text;
}

TEST(PrivateAccess, TokenFileAndItsFolderAreTheUsersSystemsAndAdministratorsOnly) {
  std::string sid = userSid();
  EXPECT_EQ(platform::PrivateAccessText(true), "D:P(A;OICI;FA;;;" + sid + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_EQ(platform::PrivateAccessText(false), "D:P(A;;FA;;;" + sid + ")(A;;FA;;;SY)(A;;FA;;;BA)");
  // Made with it, private and shared alike.
  testsupport::TempDir dir;
  std::string folder = platform::JoinPath({dir.path(), "korvale-tunnel", "inner"});
  ASSERT_TRUE(platform::MkdirAll(folder, 0700));
  ASSERT_TRUE(platform::ReplaceFile(platform::JoinPath({folder, "token-relay"}), "t\n", 0600));
  ASSERT_TRUE(platform::WriteFileSynced(platform::JoinPath({folder, "synced"}), "s\n", 0600));
  ASSERT_TRUE(platform::WriteFileSynced(platform::JoinPath({dir.path(), "shared"}), "s\n", 0644));
}

// The certificate in one of the user's stores while the object lives.
class InStore {
 public:
  InStore(const wchar_t* name, const std::vector<unsigned char>& der)
      : store_(::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name)) {
    EXPECT_NE(store_, nullptr);
    EXPECT_TRUE(::CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(),
                                                   static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                   &added_));
    ::CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);  // written now, not at close
  }
  ~InStore() {
    if (added_ != nullptr) ::CertDeleteCertificateFromStore(added_);  // frees it
    ::CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    ::CertCloseStore(store_, 0);
  }

 private:
  HCERTSTORE store_;
  PCCERT_CONTEXT added_ = nullptr;
};

// The certificate of a PEM file, as DER.
std::vector<unsigned char> derOfPemFile(const std::string& path) {
  std::vector<unsigned char> der;
  BIO* bio = BIO_new_file(path.c_str(), "r");
  X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  unsigned char* out = nullptr;
  int n = cert != nullptr ? i2d_X509(cert, &out) : 0;
  if (n > 0) der.assign(out, out + n);
  OPENSSL_free(out);
  X509_free(cert);
  BIO_free(bio);
  return der;
}

// Dials a TLS relay (the test CA's certificate for localhost) with the
// system's trust. Each case runs in a process of its own (CTest runs every
// test alone): Windows' chain engine reads the stores once.
class SystemTrust : public ::testing::Test {
 protected:
  errors::Status dial(const std::string& name) {
    auto client = platform::TlsClient::Create(nullptr);
    if (!client) return errors::Fail(client.error());
    auto conn = platform::DialTls(platform::Context::Background(), relay_.address(), std::chrono::seconds(30), **client,
                                  name);
    if (!conn) return errors::Fail(conn.error());
    return {};
  }
  void expectRefused(const std::string& name) {
    auto dialed = dial(name);
    ASSERT_FALSE(dialed);
    EXPECT_NE(dialed.error().Text().find("certificate verify failed"), std::string::npos) << dialed.error().Text();
  }
  const std::vector<unsigned char> ca_ = derOfPemFile(testsupport::Certs().ca_pem);
  testsupport::FakeRelay relay_{{.tls = true}, [](testsupport::Peer& p) { p.Write("hi"); }};
};

TEST_F(SystemTrust, ACaTheSystemDoesNotKnowIsRefused) { expectRefused("localhost"); }

TEST_F(SystemTrust, ACaInTheCaStoreOnlyIsRefused) {
  InStore intermediates(L"CA", ca_);
  expectRefused("localhost");
}

TEST_F(SystemTrust, ARootInTheRootStoreIsTrustedForTheNamesItsCertificatesCarry) {
  InStore root(L"Root", ca_);
  auto trusted = dial("localhost");
  EXPECT_TRUE(trusted) << trusted.error().Text();
  expectRefused("relay.example");
}

TEST_F(SystemTrust, ARootThatTheDisallowedStoreNamesIsRefused) {
  InStore root(L"Root", ca_);
  InStore disallowed(L"Disallowed", ca_);
  expectRefused("localhost");
}

TEST(ConsoleOutput, ABlockedConsoleHoldsUpNoWriterAndWhatDoesNotFitIsCounted) {
  std::mutex mu;
  std::condition_variable selection_ended;
  bool selecting = true;
  std::wstring shown;
  // The user selects text in the console: every write waits until the
  // selection ends.
  platform::SetConsoleWriterForTests([&](std::wstring_view text) {
    std::unique_lock lock(mu);
    selection_ended.wait(lock, [&] { return !selecting; });
    shown += text;
  });
  constexpr int kLines = 20000;  // 2 MB, more than the console's queue holds
  const std::string line = std::string(99, 'x') + "\n";
  for (int i = 0; i < kLines; ++i) platform::WriteAll(2, line);  // would hang here if a write waited
  {
    std::lock_guard lock(mu);
    selecting = false;
  }
  selection_ended.notify_all();
  EXPECT_TRUE(platform::FlushOutput(std::chrono::seconds(60)));
  platform::SetConsoleWriterForTests(nullptr);

  std::lock_guard lock(mu);
  size_t lines_shown = 0;
  for (size_t at = shown.find(L"xxx\n"); at != std::wstring::npos; at = shown.find(L"xxx\n", at + 1)) ++lines_shown;
  // One notice or more: drops that happen while the writer thread waits on
  // the console come in a notice of their own after the next line.
  const std::wstring notice = L" lines of output dropped while the console was blocked\n";
  size_t dropped = 0;
  for (size_t at = shown.find(notice); at != std::wstring::npos; at = shown.find(notice, at + 1)) {
    size_t start = shown.rfind(L"korvale-tunnel: ", at);
    ASSERT_NE(start, std::wstring::npos);
    dropped += std::stoul(shown.substr(start + 16, at - start - 16));
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(lines_shown, 0u);
  EXPECT_EQ(lines_shown + dropped, static_cast<size_t>(kLines));
}

// Our process's hidden session window.
HWND sessionWindow() {
  for (HWND w = nullptr; (w = ::FindWindowExW(nullptr, w, platform::kSessionWindowClass, nullptr)) != nullptr;) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(w, &pid);
    if (pid == ::GetCurrentProcessId()) return w;
  }
  return nullptr;
}

TEST(SessionEnd, LogoffAndShutdownReachTheProgramThroughItsHiddenWindow) {
  auto signals = platform::StopSignals::Register();
  ASSERT_TRUE(signals.has_value()) << signals.error().Text();
  const platform::ContextPtr& stopped = (*signals)->context();
  HWND window = sessionWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(::SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  ::SendMessageW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);  // the logoff was called off
  EXPECT_FALSE(stopped->Done());
  // The session ends: the handler stops the program and keeps the window's
  // thread until the process exits, so the message is posted, not sent.
  ASSERT_TRUE(::PostMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF));
  auto waited = platform::WaitSocket(platform::kNoSocket, platform::Readiness::kReadable, {stopped->event()},
                                     platform::After(std::chrono::seconds(60)));
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(*waited, platform::WaitResult::kWoken);
  EXPECT_TRUE(stopped->Done());
}

TEST(WakeEvent, TakesItsOwnConnectionWhenAnotherComesFirst) {
  platform::Socket stranger;
  platform::SetWakeEventListenHookForTests([&](uint16_t port) {
    stranger.reset(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    EXPECT_EQ(::connect(stranger.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);  // queued first
  });
  auto wake = platform::WakeEvent::Create();
  platform::SetWakeEventListenHookForTests(nullptr);
  ASSERT_TRUE(wake.has_value()) << wake.error().Text();
  ASSERT_TRUE(stranger.valid());
  // Signalled, it is the pair's own read end that turns readable.
  wake->Signal();
  auto waited = platform::WaitSocket(platform::kNoSocket, platform::Readiness::kReadable, {&*wake},
                                     platform::After(std::chrono::seconds(30)));
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(*waited, platform::WaitResult::kWoken);
}

}  // namespace
