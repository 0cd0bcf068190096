// What the platform layer does only on Windows: lookup texts, files that
// another program holds, private access lists, and which certificate stores
// are trusted.
// Winsock before windows.h, and the certificate store's header before
// OpenSSL's (both name X509_NAME; OpenSSL's headers take it back).
#include <winsock2.h>
#include <windows.h>
// after windows.h
#include <sddl.h>
#include <wincrypt.h>
#undef ReplaceFile  // <windows.h> names its own; ours is platform::ReplaceFile

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/files_win.h"
#include "platform/socket_ops.h"
#include "platform/system.h"
#include "platform/system_roots.h"
#include "platform/text_win.h"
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

// A self-signed certificate made here, so that no other test ever trusts it.
std::vector<unsigned char> selfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(::GetTickCount()));
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("store test CA"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  std::vector<unsigned char> out(der, der + n);
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// The certificate in one of the user's stores while the object lives.
class InStore {
 public:
  InStore(const wchar_t* name, const std::vector<unsigned char>& der)
      : store_(::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name)) {
    EXPECT_NE(store_, nullptr);
    EXPECT_TRUE(::CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                   CERT_STORE_ADD_REPLACE_EXISTING, &added_));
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

bool trustedBySystemRoots(const std::vector<unsigned char>& der) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  platform::LoadSystemRoots(ctx);
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  bool found = false;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* anchor = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (anchor != nullptr && X509_cmp(anchor, cert) == 0) found = true;
  }
  X509_free(cert);
  SSL_CTX_free(ctx);
  return found;
}

// The first certificate of the user's ROOT store (wine fills it from the
// host's trusted certificates).
std::vector<unsigned char> firstRoot() {
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  std::vector<unsigned char> der;
  if (store == nullptr) return der;
  if (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(store, nullptr)) {
    der.assign(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    ::CertFreeCertificateContext(c);
  }
  ::CertCloseStore(store, 0);
  return der;
}

TEST(SystemRoots, OnlyTheRootStoreHoldsAnchorsLessWhatIsDisallowed) {
  std::vector<unsigned char> ca = selfSigned();
  {
    InStore intermediates(L"CA", ca);
    EXPECT_FALSE(trustedBySystemRoots(ca)) << "a certificate in the CA store only";
  }
  std::vector<unsigned char> root = firstRoot();
  ASSERT_FALSE(root.empty()) << "no certificate in the ROOT store";
  EXPECT_TRUE(trustedBySystemRoots(root)) << "a certificate in the ROOT store";
  InStore disallowed(L"Disallowed", root);
  EXPECT_FALSE(trustedBySystemRoots(root)) << "a ROOT certificate that the Disallowed store names";
}

}  // namespace
