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
  // Refused: a missing host or port, a port over 65535, negative or with trailing text, a host
  // name other than localhost, and an unclosed bracket.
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
  // Expected paths are canonical, so ConfinedPath returns the target with links resolved.
  const auto real = [](const std::filesystem::path& p) { return std::filesystem::canonical(p); };
  EXPECT_EQ(ConfinedPath(dir.path(), "line.pmw"), real(dir / "line.pmw"));
  EXPECT_EQ(ConfinedPath(dir.path(), "sub/b.pmw"), real(dir / "sub" / "b.pmw"));
  // A link inside leading to a file inside is followed: in.pmw yields line.pmw.
  EXPECT_EQ(ConfinedPath(dir.path(), "./in.pmw"), real(dir / "line.pmw"));
  // Links leading out, to a file or through a directory, are refused like absolute paths and ..
  // escapes. The last string is built with length 9 so its NUL stays in.
  for (const std::string& bad : std::vector<std::string>{"", "/etc/passwd", "../x.pmw", "sub/../../x.pmw", "out.pmw", "outdir/secret.pmw",
                                std::string("li\0ne.pmw", 9)})
    EXPECT_THROW(ConfinedPath(dir.path(), bad), ServiceError) << bad;
  // A path inside that does not exist throws PathNotFound.
  EXPECT_THROW(ConfinedPath(dir.path(), "none.pmw"), PathNotFound);
}

TEST(EventFeed, ReadersGetEveryEventInOrderOrLearnHowManyTheyMissed) {
  // Holds the last 4 events; ids start at 1 and lastId is 0 while none exist. After 6 are
  // published it holds 3 to 6.
  EventFeed feed(4);
  EXPECT_EQ(feed.lastId(), 0u);
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(feed.publish("e" + std::to_string(i)), static_cast<uint64_t>(i));
  // next returns the events with ids above the one given: after 3 come 4, 5 and 6, none missed.
  EventFeed::Batch b = feed.next(3, std::chrono::milliseconds(0));
  EXPECT_EQ(b.missed, 0u);
  ASSERT_EQ(b.events.size(), 3u);
  EXPECT_EQ(b.events.front(), std::make_pair(uint64_t{4}, std::string("e4")));
  b = feed.next(0, std::chrono::milliseconds(0));  // 1 and 2 are no longer held
  EXPECT_EQ(b.missed, 2u);
  EXPECT_EQ(b.events.front().first, 3u);
  // Nothing lies above 6, so it waits its 10 ms and returns empty.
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
  // On an empty directory two tokens are made and kept there, since the second load reads back the
  // same pair.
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
  // Refused: too short, equal to the control token, or long enough but holding spaces.
  for (const std::string& text : std::vector<std::string>{"short\n", first.control + "\n", "two words here, all long\n"}) {
    testing::WriteText(dir / kReadTokenFile, text);
    ::chmod((dir / kReadTokenFile).c_str(), 0600);
    EXPECT_THROW(LoadStationTokens(dir.path()), ServiceError) << text;
  }
  testing::WriteText(dir / kReadTokenFile, "a-read-token-of-our-own\n");
  ::chmod((dir / kReadTokenFile).c_str(), 0640);
  // At 0640 the group may read the file, and that is refused where 0600 was taken.
  EXPECT_THROW(LoadStationTokens(dir.path()), ServiceError);
  EXPECT_TRUE(SameToken("abc", "abc"));
  EXPECT_FALSE(SameToken("abc", "abd"));
  // A longer token is unequal too, not matched as a prefix.
  EXPECT_FALSE(SameToken("abc", "abcd"));
}

// The tokens file: NAME ROLE TOKEN lines, comments and blank lines passed over; a bad line is refused
// with its number, and so is a name or a token given before, the two token files' included.
TEST(StationTokens, TheTokensFileNamesEachTokenAndRefusesABadLineByItsNumber) {
  const std::string a(20, 'a'), b(20, 'b');
  // The two token files enter as entries named control and read, so parsed lines are checked
  // against them as well.
  const std::vector<NamedToken> files = {{"control", TokenRole::Control, std::string(20, 'c')},
                                         {"read", TokenRole::Read, std::string(20, 'r')}};
  // Lines may end in CRLF or nothing and fields may be indented and split by spaces or tabs;
  // comment and blank lines are skipped.
  const auto parsed = ParseNamedTokens("# line 3's people\r\n\n  alice\tcontrol  " + a + "\r\nbob read " + b, "tokens",
                                       files);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0].name, "alice");
  EXPECT_EQ(parsed[0].role, TokenRole::Control);
  EXPECT_EQ(parsed[0].token, a);
  EXPECT_EQ(parsed[1].name, "bob");
  EXPECT_EQ(parsed[1].role, TokenRole::Read);
  EXPECT_EQ(parsed[1].token, b);
  EXPECT_TRUE(ParseNamedTokens("# nobody yet\n\n", "tokens", files).empty());

  struct Bad {
    std::string text, says;
  };
  for (const Bad& c : std::vector<Bad>{
           {"alice control\n", "line 1: a line is NAME ROLE TOKEN"},
           {"\nalice control " + a + " extra\n", "line 2: a line is NAME ROLE TOKEN"},
           {"alice admin " + a, "line 1: the role is control or read"},
           {"alice control short-token", "line 1: the token must be at least 16"},
           {"alice control " + a + "\u00e9", "line 1: the token must be at least 16"},
           {"al/ice control " + a, "line 1: a name is"},
           {std::string(65, 'n') + " read " + a, "line 1: a name is"},
           {"alice control " + a + "\n#\nalice read " + b, "line 3: the name alice is given twice"},
           {"alice control " + a + "\nbob read " + a, "line 2: the token of bob is that of alice"},
           {"control control " + a, "line 1: the name control is given twice"},
           {"carol read " + std::string(20, 'r'), "line 1: the token of carol is that of read"},
       }) {
    try {
      ParseNamedTokens(c.text, "tokens", files);
      ADD_FAILURE() << "taken: " << c.text;
    } catch (const ServiceError& e) {
      // Each message starts with the source name passed in, here "tokens", before the line number.
      EXPECT_NE(std::string(e.what()).find("tokens " + c.says), std::string::npos) << e.what();
    }
  }
}

// In the program directory: the file is optional, held to the token files' rules, and a token is found
// with its name and role, the two files' as control and read.
TEST(StationTokens, AHolderIsFoundByItsTokenAmongThoseOfEveryFile) {
  TempDir dir;
  // A missing tokens file is no error; the named list is just empty.
  EXPECT_TRUE(LoadStationTokens(dir.path()).named.empty());
  const std::string alice = "alice-0123456789abcdef", bob = "bob-0123456789abcdef";
  testing::WriteText(dir / kNamedTokensFile, "alice control " + alice + "\nbob read " + bob + "\n");
  ::chmod((dir / kNamedTokensFile).c_str(), 0644);
  // At 0644 others may read the file, so loading fails; at 0600 it loads.
  EXPECT_THROW(LoadStationTokens(dir.path()), ServiceError);
  ::chmod((dir / kNamedTokensFile).c_str(), 0600);
  const StationTokens t = LoadStationTokens(dir.path());
  struct Case {
    std::string token;
    const char* name;
    TokenRole role;
  };
  for (const Case& c : {Case{alice, "alice", TokenRole::Control}, Case{bob, "bob", TokenRole::Read},
                        Case{t.control, "control", TokenRole::Control}, Case{t.read, "read", TokenRole::Read}}) {
    // holder looks a token up in the tokens file and both token files, the latter answering as
    // control and read.
    const auto h = t.holder(c.token);
    ASSERT_TRUE(h) << c.name;
    EXPECT_EQ(h->name, c.name);
    EXPECT_EQ(h->role, c.role) << c.name;
  }
  // Only an exact match counts: alice's 22 characters plus one, its first 21, the empty string and
  // bob's without its first character find no holder.
  for (const std::string& stranger : {alice + "x", alice.substr(0, 21), std::string(), bob.substr(1)})
    EXPECT_FALSE(t.holder(stranger)) << stranger;
  // A token of the tokens file that one of the files holds too is refused.
  testing::WriteText(dir / kNamedTokensFile, "carol read " + t.control + "\n");
  EXPECT_THROW(LoadStationTokens(dir.path()), ServiceError);
}

}  // namespace
}  // namespace tarvel
