/*
 * Checks three small calculations from tables of input and expected result: rounding a measured
 * UTC offset to whole minutes, tidying a path and taking the directory part of one. The path
 * tables differ by platform, because drive letters, network shares and backslashes mean something
 * only on Windows. The path functions get names of files and servers that need not exist, so the
 * results come from the text alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/clock/local_time.h"
#include "platform/sys/path.h"
#include "platform/sys/system.h"

namespace {

TEST(RoundedUtcOffset, RoundsToTheNearestMinuteEitherSideOfUtc) {
  constexpr int64_t kSecond = 10'000'000;  // in 100 ns steps
  // One reading is truncated to the millisecond: the difference falls short
  // of the whole offset by up to a millisecond, on either side of UTC.
  constexpr int64_t kShort = 9'999;
  struct Case {
    const char* zone;
    long offset_seconds;
  };
  const Case cases[] = {
      {"UTC", 0},
      {"Paris", 3600},
      {"India", 5 * 3600 + 1800},
      {"Nepal", 5 * 3600 + 2700},
      {"Chatham", 13 * 3600 + 2700},
      {"Sao Paulo", -3 * 3600},
      {"New York", -4 * 3600},
      {"Newfoundland", -(3 * 3600 + 1800)},
      {"Marquesas", -(9 * 3600 + 1800)},
      {"Baker Island", -12 * 3600},
  };
  for (const Case& c : cases) {
    // kSecond makes the product 64 bits wide, which it needs where long has 32: Chatham's 49500 s
    // come to 495,000,000,000 steps.
    int64_t exact = c.offset_seconds * kSecond;
    EXPECT_EQ(platform::RoundedUtcOffset(exact), c.offset_seconds) << c.zone;
    // India less 9,999 steps is 19799.999 s. Cutting that to whole minutes would give 329; the
    // nearest minute is 330, or 19800 s.
    EXPECT_EQ(platform::RoundedUtcOffset(exact - kShort), c.offset_seconds) << c.zone << ", a reading short";
    // West of UTC the rounding must mirror this. Adding half a minute to New York's -14400 s and
    // dividing by 60 would give -239.5, which C++ cuts to -239 instead of -240.
    EXPECT_EQ(platform::RoundedUtcOffset(exact + kShort), c.offset_seconds) << c.zone << ", a reading over";
  }
}

TEST(CleanPath, KeepsTheVolumeAndTidiesTheRest) {
  struct Case {
    const char* in;
    const char* out;
  };
#ifdef _WIN32
  // A ".." never climbs out of the volume: under \\fileserver\home$ the first one removes "ana"
  // and the second has nothing left to remove. In a relative path the surplus ".." stays, so
  // a\..\..\b becomes ..\b. "C:x" has no root; it is relative to the current directory of drive C
  // and must not turn into "C:\x".
  const Case cases[] = {
      {"C:\\Users\\ana\\..\\bo\\.\\AppData", "C:\\Users\\bo\\AppData"},
      {"c:/Users//ana/", "c:\\Users\\ana"},
      {"C:\\..\\x", "C:\\x"},
      {"C:x\\..\\y", "C:y"},
      {"\\\\fileserver\\home$\\ana\\AppData\\Roaming", "\\\\fileserver\\home$\\ana\\AppData\\Roaming"},
      {"\\\\fileserver\\home$\\ana\\..\\..\\bo", "\\\\fileserver\\home$\\bo"},
      {"//fileserver/home$/ana/./x", "\\\\fileserver\\home$\\ana\\x"},
      {"\\\\fileserver\\home$", "\\\\fileserver\\home$"},
      {"\\\\?\\C:\\very\\long\\..\\path", "\\\\?\\C:\\very\\path"},
      {"\\\\?\\UNC\\fileserver\\home$\\ana\\token", "\\\\?\\UNC\\fileserver\\home$\\ana\\token"},
      {"\\\\?\\UNC\\fileserver\\home$\\..\\x", "\\\\?\\UNC\\fileserver\\home$\\x"},
      {"\\\\.\\pipe\\name", "\\\\.\\pipe\\name"},
      {"\\Users\\ana", "\\Users\\ana"},
      {"a\\..\\..\\b", "..\\b"},
      {"", "."},
  };
#else
  // A leading double slash is folded into one here, and a backslash is an ordinary character of a
  // name.
  const Case cases[] = {
      {"/home/ana/../bo/./.config", "/home/bo/.config"},
      {"//home//ana/", "/home/ana"},
      {"/../x", "/x"},
      {"a/../../b", "../b"},
      {"C:\\Users", "C:\\Users"},  // one name here
      {"", "."},
  };
#endif
  for (const Case& c : cases) EXPECT_EQ(platform::CleanPath(c.in), c.out) << c.in;
}

TEST(DirName, StopsAtTheRootOfItsVolume) {
  struct Case {
    const char* in;
    const char* out;
  };
#ifdef _WIN32
  // The root keeps its trailing separator, since "C:" alone would mean the current directory of
  // that drive. A root or a bare share gives itself back, so a caller walking upwards has to stop
  // when the name no longer changes. Slashes stay as they were written, unlike in CleanPath.
  const Case cases[] = {
      {"C:\\Users\\ana\\token", "C:\\Users\\ana"},
      {"C:\\token", "C:\\"},
      {"C:\\", "C:\\"},
      {"C:/Users/ana", "C:/Users"},
      {"\\\\noserver\\share\\korvale-tunnel\\token", "\\\\noserver\\share\\korvale-tunnel"},
      {"\\\\noserver\\share\\korvale-tunnel", "\\\\noserver\\share\\"},
      {"\\\\noserver\\share\\", "\\\\noserver\\share\\"},
      {"\\\\noserver\\share", "\\\\noserver\\share"},
      {"//noserver/share/x", "//noserver/share/"},
      {"\\\\?\\UNC\\noserver\\share\\x", "\\\\?\\UNC\\noserver\\share\\"},
      {"\\\\?\\UNC\\noserver\\share", "\\\\?\\UNC\\noserver\\share"},
      {"\\\\?\\C:\\x", "\\\\?\\C:\\"},
      {"\\Users\\ana", "\\Users"},
      {"\\token", "\\"},
      {"token", "."},
  };
#else
  // The doubled slash survives because DirName only cuts the text; it does not tidy it.
  const Case cases[] = {
      {"/home/ana/token", "/home/ana"},
      {"/token", "/"},
      {"/", "/"},
      {"//server/share/x", "//server/share"},  // one root here
      {"token", "."},
  };
#endif
  for (const Case& c : cases) EXPECT_EQ(platform::DirName(c.in), c.out) << c.in;
}

}  // namespace
