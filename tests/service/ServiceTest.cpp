// The station service's parts that need no server: addresses, confined paths, the event feed, tokens.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "service/EventFeed.h"
#include "service/StationService.h"
#include "service/StationTokens.h"
#include "support/TestFiles.h"

namespace tarvel {
namespace {

using testing::TempDir;

TEST(ListenAddress, LoopbackOrNotAndWhatIsRefused) {
  struct Case {
    const char* text;
    const char* host;
    int port;
    bool loopback;
  };
  for (const Case& c : {Case{"127.0.0.1:8420", "127.0.0.1", 8420, true}, Case{"localhost:0", "127.0.0.1", 0, true},
                        Case{"127.1.2.3:80", "127.1.2.3", 80, true}, Case{"[::1]:9000", "::1", 9000, true},
                        Case{"0.0.0.0:8420", "0.0.0.0", 8420, false}, Case{"192.168.1.20:1", "192.168.1.20", 1, false},
                        Case{"[::]:8420", "::", 8420, false}}) {
    const ListenAddress a = ParseListenAddress(c.text);
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
    EXPECT_EQ(a.loopback, c.loopback) << c.text;
  }
  for (const char* bad : {"8420", ":8420", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:80x",
                          "station.example:80", "[::1:80"})
    EXPECT_THROW(ParseListenAddress(bad), ServiceError) << bad;
}

TEST(ConfinedPath, StaysInsideTheDirectory) {
  TempDir outside, dir;
  testing::WriteText(outside / "secret.pmw", "x");
  testing::WriteText(dir / "line.pmw", "x");
  std::filesystem::create_directories(dir / "sub");
  testing::WriteText(dir / "sub" / "b.pmw", "x");
  std::filesystem::create_symlink(outside / "secret.pmw", dir / "out.pmw");
  std::filesystem::create_symlink(dir / "line.pmw", dir / "in.pmw");
  std::filesystem::create_symlink(outside.path(), dir / "outdir");
  const auto real = [](const std::filesystem::path& p) { return std::filesystem::canonical(p); };
  EXPECT_EQ(ConfinedPath(dir.path(), "line.pmw"), real(dir / "line.pmw"));
  EXPECT_EQ(ConfinedPath(dir.path(), "sub/b.pmw"), real(dir / "sub" / "b.pmw"));
  EXPECT_EQ(ConfinedPath(dir.path(), "./in.pmw"), real(dir / "line.pmw"));
  for (const std::string& bad : std::vector<std::string>{"", "/etc/passwd", "../x.pmw", "sub/../../x.pmw", "out.pmw", "outdir/secret.pmw",
                                std::string("li\0ne.pmw", 9)})
    EXPECT_THROW(ConfinedPath(dir.path(), bad), ServiceError) << bad;
  EXPECT_THROW(ConfinedPath(dir.path(), "none.pmw"), PathNotFound);
}

TEST(EventFeed, ReadersGetEveryEventInOrderOrLearnHowManyTheyMissed) {
  EventFeed feed(4);
  EXPECT_EQ(feed.lastId(), 0u);
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(feed.publish("e" + std::to_string(i)), static_cast<uint64_t>(i));
  EventFeed::Batch b = feed.next(3, std::chrono::milliseconds(0));
  EXPECT_EQ(b.missed, 0u);
  ASSERT_EQ(b.events.size(), 3u);
  EXPECT_EQ(b.events.front(), std::make_pair(uint64_t{4}, std::string("e4")));
  b = feed.next(0, std::chrono::milliseconds(0));  // 1 and 2 are no longer held
  EXPECT_EQ(b.missed, 2u);
  EXPECT_EQ(b.events.front().first, 3u);
  EXPECT_TRUE(feed.next(6, std::chrono::milliseconds(10)).events.empty());
  feed.stop();
  // A stopped feed still gives a reader what it holds, then tells it to end.
  b = feed.next(4, std::chrono::seconds(10));
  EXPECT_FALSE(b.stopped);
  ASSERT_EQ(b.events.size(), 2u);
  EXPECT_EQ(b.events.back().first, 6u);
  EXPECT_TRUE(feed.next(6, std::chrono::seconds(10)).stopped);
}

TEST(StationTokens, MadeOnceForTheOwnerAndKeptThereAfter) {
  TempDir dir;
  const StationTokens first = LoadStationTokens(dir.path());
  EXPECT_GE(first.control.size(), 32u);
  EXPECT_NE(first.control, first.read);
  const StationTokens again = LoadStationTokens(dir.path());
  EXPECT_EQ(again.control, first.control);
  EXPECT_EQ(again.read, first.read);
  // A token the user gives is kept; one that is too short, shared with the other file, or readable by
  // others is refused.
  testing::WriteText(dir / kReadTokenFile, "a-read-token-of-our-own\n");
  ::chmod((dir / kReadTokenFile).c_str(), 0600);
  EXPECT_EQ(LoadStationTokens(dir.path()).read, "a-read-token-of-our-own");
  for (const std::string& text : std::vector<std::string>{"short\n", first.control + "\n", "two words here, all long\n"}) {
    testing::WriteText(dir / kReadTokenFile, text);
    ::chmod((dir / kReadTokenFile).c_str(), 0600);
    EXPECT_THROW(LoadStationTokens(dir.path()), ServiceError) << text;
  }
  testing::WriteText(dir / kReadTokenFile, "a-read-token-of-our-own\n");
  ::chmod((dir / kReadTokenFile).c_str(), 0640);
  EXPECT_THROW(LoadStationTokens(dir.path()), ServiceError);
  EXPECT_TRUE(SameToken("abc", "abc"));
  EXPECT_FALSE(SameToken("abc", "abd"));
  EXPECT_FALSE(SameToken("abc", "abcd"));
}

}  // namespace
}  // namespace tarvel
