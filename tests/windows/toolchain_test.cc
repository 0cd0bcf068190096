// The parts of the C++ runtime the Windows port builds on, as mingw-w64's
// posix-threads runtime provides them when linked statically and run on
// Windows (here: wine).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

TEST(Toolchain, ThreadsShareAMutex) {
  std::mutex mu;
  long total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The lambda captures by reference, so mu and total must outlive every thread; the joins below
    // ensure that.
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        std::lock_guard lock(mu);
        ++total;
      }
    });
  }
  // Joining first makes the unlocked read of total race-free: 4 threads times 10000 increments
  // gives 40000.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(total, 40000);
}

TEST(Toolchain, ConditionVariableWaitsWithATimeout) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::unique_lock lock(mu);
  auto start = std::chrono::steady_clock::now();
  // The predicate overload goes back to waiting after a spurious wakeup and returns the
  // predicate's value at the deadline, here false.
  EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return ready; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));

  // This thread still holds mu, so the setter cannot set ready or notify until the wait below
  // releases it; the notification cannot be lost.
  std::thread setter([&] {
    std::lock_guard inner(mu);
    ready = true;
    cv.notify_one();
  });
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return ready; }));
  // If the wait timed out, the setter may still need mu, and joining while holding it would
  // deadlock.
  lock.unlock();
  setter.join();
}

std::expected<int, std::string> Half(int n) {
  if (n % 2 != 0) return std::unexpected("odd: " + std::to_string(n));
  return n / 2;
}

TEST(Toolchain, Expected) {
  auto even = Half(8);
  ASSERT_TRUE(even.has_value());
  EXPECT_EQ(*even, 4);
  auto odd = Half(3);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error(), "odd: 3");
  EXPECT_EQ(odd.value_or(-1), -1);
}

TEST(Toolchain, FilesystemRoundTrip) {
  namespace fs = std::filesystem;
  std::random_device rd;
  fs::path dir = fs::temp_directory_path() / ("korvale-toolchain-" + std::to_string(rd()));
  // True means a directory was newly created, so a leftover with the same random suffix stops the
  // test here.
  ASSERT_TRUE(fs::create_directories(dir / "sub"));
  fs::path file = dir / "sub" / "token";
  {
    // Binary mode keeps Windows from expanding \n to \r\n: 10 + 9 bytes make 19, where text mode
    // would write 21.
    std::ofstream out(file, std::ios::binary);
    out << "line one\r\nline two\n";
  }
  EXPECT_EQ(fs::file_size(file), 19u);
  std::ifstream in(file, std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Windows can refuse to rename a file that is still open.
  in.close();
  EXPECT_EQ(back, "line one\r\nline two\n");

  fs::rename(file, dir / "renamed");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_regular_file(dir / "renamed"));

  std::error_code ec;
  // The count covers dir, sub and the renamed file.
  EXPECT_EQ(fs::remove_all(dir, ec), 3u);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(fs::exists(dir));
}

TEST(Toolchain, JsonHeaders) {
  auto doc = nlohmann::json::parse(R"({"type":"welcome","port":30001,"names":["a","\u00e9"]})");
  EXPECT_EQ(doc.at("type").get<std::string>(), "welcome");
  EXPECT_EQ(doc.at("port").get<std::int64_t>(), 30001);
  ASSERT_EQ(doc.at("names").size(), 2u);
  EXPECT_EQ(doc.at("names")[1].get<std::string>(), "\xC3\xA9");
  EXPECT_THROW(nlohmann::json::parse("{\"type\":"), nlohmann::json::parse_error);
}

}  // namespace
