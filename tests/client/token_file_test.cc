#include <gtest/gtest.h>
#include <sys/stat.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>

#include "client/client.h"
#include "platform/sys/files.h"
#include "support/test_data.h"

namespace {

namespace fs = std::filesystem;
using client::Client;
using client::Config;

class TokenFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }

  Config config(std::string token_file, std::string token = "") {
    Config c;
    c.Server = "127.0.0.1:7000";
    c.Local = "127.0.0.1:25565";
    c.TokenFile = std::move(token_file);
    c.Token = std::move(token);
    return c;
  }
  void write(const std::string& path, const std::string& content) {
    ASSERT_TRUE(platform::WriteFileSynced(path, content, 0600).has_value());
  }
  std::string read(const std::string& path) {
    auto r = platform::ReadFile(path);
    return r ? *r : "<missing>";
  }
  // Owner-only access: the mode bits on POSIX; on Windows it comes from the
  // profile folder's access list, which the program leaves alone.
  static void expectPrivate(const std::string& path, unsigned mode) {
#ifdef _WIN32
    (void)path, (void)mode;
#else
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
#endif
  }

  testsupport::TempDir tmp_;
  std::string dir_;
};

TEST_F(TokenFile, MissingAddressesFailBeforeAnythingElse) {
  for (auto [server, local] : {std::pair{"", "l:1"}, std::pair{"s:1", ""}, std::pair{"", ""}}) {
    Config c = config(dir_);  // a directory: reading it would fail differently
    c.Server = server;
    c.Local = local;
    auto made = Client::New(c);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Text(), "server and local addresses are required");
  }
}

TEST_F(TokenFile, LoadTable) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    std::string config_token;
    std::string want;
  };
  const Case cases[] = {
      {"no file", std::nullopt, "cfg", "cfg"},
      {"token and CRLF", "tok\r\n", "cfg", "tok"},
      {"only a line feed", "\n", "cfg", ""},
      {"empty file", "", "cfg", ""},
      {"white space around", " \t tok \n\n", "", "tok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ + "/token-" + std::to_string(&c - cases);
    if (c.content) write(path, *c.content);
    auto made = Client::New(config(path, c.config_token));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    EXPECT_EQ((*made)->Token(), c.want);
  }
}

TEST_F(TokenFile, MissingDirectoryIsNotAnError) {
  auto made = Client::New(config(dir_ + "/no/such/dir/token", "cfg"));
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ((*made)->Token(), "cfg");
}

TEST_F(TokenFile, UnreadablePathsFail) {
  write(dir_ + "/file", "x");
  for (const std::string& path : {dir_, dir_ + "/file/token"}) {  // a directory; a file on the path
    SCOPED_TRACE(path);
    auto made = Client::New(config(path));
    ASSERT_FALSE(made.has_value());
    EXPECT_TRUE(made.error().Text().starts_with("read token file: ")) << made.error().Text();
    EXPECT_NE(errors::As<errors::SystemError>(made.error()), nullptr);
  }
}

TEST_F(TokenFile, NoTokenFileKeepsTheTokenInMemory) {
  auto made = Client::New(config("", "cfg"));
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ((*made)->Token(), "cfg");
  ASSERT_TRUE((*made)->saveToken("new").has_value());
  EXPECT_EQ((*made)->Token(), "new");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(TokenFile, SaveCreatesPrivateDirectoriesAndFile) {
  std::string path = dir_ + "/a/b/token";
  auto made = Client::New(config(path));
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE((*made)->saveToken("tok-1").has_value());
  EXPECT_EQ(read(path), "tok-1\n");
  expectPrivate(path, 0600);
  expectPrivate(dir_ + "/a", 0700);
  expectPrivate(dir_ + "/a/b", 0700);
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  ASSERT_TRUE((*made)->saveToken("").has_value());
  EXPECT_EQ(read(path), "\n");
  auto again = Client::New(config(path, "cfg"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->Token(), "");
}

TEST_F(TokenFile, StaleTemporaryFileIsReplacedNeverFollowedNorReused) {
  std::string path = dir_ + "/token";
  std::string victim = dir_ + "/victim";
  write(victim, "keep me\n");
  struct Case {
    const char* name;
    std::function<void(const std::string& tmp)> plant;
  };
  const Case cases[] = {
      {"readable by all",
       [&](const std::string& tmp) {
         write(tmp, "stale stale stale stale\n");
         fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
       }},
#ifndef _WIN32  // links need a privilege on Windows
      {"a link to another file", [&](const std::string& tmp) { fs::create_symlink(victim, tmp); }},
      {"a dangling link", [&](const std::string& tmp) { fs::create_symlink(dir_ + "/nowhere", tmp); }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant(path + ".tmp");
    auto made = Client::New(config(path));
    ASSERT_TRUE(made.has_value());
    ASSERT_TRUE((*made)->saveToken("t").has_value());
    EXPECT_EQ(read(path), "t\n");
    expectPrivate(path, 0600);
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));
    EXPECT_EQ(read(victim), "keep me\n");
    EXPECT_FALSE(fs::exists(dir_ + "/nowhere"));
  }
}

TEST_F(TokenFile, OnlyASmallRegularFileIsRead) {
  std::string fifo = dir_ + "/fifo", huge = dir_ + "/huge", too_long = dir_ + "/long", fits = dir_ + "/fits";
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif
  write(huge, std::string(5000, 'x'));
  write(too_long, std::string(4080, 'x') + "\n");  // a small file, but no hello could carry it
  write(fits, std::string(4000, 'x') + "\n");
  struct Case {
    std::string path, error;
  };
  const Case cases[] = {
#ifndef _WIN32
      {"/dev/zero", "read token file: /dev/zero: not a regular file"},
      {fifo, "read token file: " + fifo + ": not a regular file"},  // must not wait for a writer
#endif
      {huge, "read token file: " + huge + ": larger than 4096 bytes"},
      {too_long, "read token file: " + too_long + ": the token is too long for a protocol line"},
  };
  for (const Case& c : cases) {
    auto made = Client::New(config(c.path, "cfg"));
    ASSERT_FALSE(made.has_value()) << c.path;
    EXPECT_EQ(made.error().Text(), c.error);
  }
  auto made = Client::New(config(fits));
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  EXPECT_EQ((*made)->Token(), std::string(4000, 'x'));
}

TEST_F(TokenFile, FailedSaveReturnsThePlatformErrorAndKeepsTheOldFile) {
  // Root ignores permission bits, so the failures come from the file system's
  // shape, set up after the client has loaded its token.
  std::string path = dir_ + "/token";
  write(path, "old\n");
  struct Case {
    const char* name;
    std::string token_file;
    std::string blocker;  // made into a regular file after New
    std::string prefix;
  };
  const Case cases[] = {
      {"directory cannot be made", dir_ + "/sub/token", dir_ + "/sub", "mkdir "},
      {"temporary file cannot be written", path, "", "open "},
  };
  ASSERT_TRUE(fs::create_directory(path + ".tmp"));  // the temporary file cannot be opened
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = Client::New(config(c.token_file, "old"));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    if (!c.blocker.empty()) write(c.blocker, "x");
    auto saved = (*made)->saveToken("new");
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().Text().starts_with(c.prefix)) << saved.error().Text();
    EXPECT_NE(errors::As<errors::SystemError>(saved.error()), nullptr);
    EXPECT_EQ((*made)->Token(), "new");
  }
  EXPECT_EQ(read(path), "old\n");
}

TEST_F(TokenFile, RelativePathWithoutDirectory) {
  auto old_cwd = fs::current_path();
  fs::current_path(dir_);
  auto made = Client::New(config("token"));
  ASSERT_TRUE(made.has_value());
  auto saved = (*made)->saveToken("rel");
  fs::current_path(old_cwd);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(read(dir_ + "/token"), "rel\n");
}

TEST_F(TokenFile, AbsentLoggerMeansTheDefaultOne) {
  auto made = Client::New(config(""));
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ((*made)->config().Logger, logging::Default());
  EXPECT_EQ(&(*made)->log(), logging::Default().get());
}

}  // namespace
