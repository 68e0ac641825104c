// A tarvelctl serving simulated units, for the tests of its HTTP service, and the clients they use.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/UnitSimProcess.h"
#include "support/ChildProcess.h"
#include "support/EventStreamClient.h"
#include "support/TestFiles.h"

namespace tarvel {
namespace station_testing {

using nlohmann::json;
using std::chrono::seconds;
using testing::TempDir;
using testing::UnitSimProcess;

inline constexpr const char* kChip = "SC92F848x";  // 16 KiB of flash at 0, no EEP

// Simulated units and a tarvelctl serving them, with the chip chosen, an image loaded and the units found.
// `tokens`, when given, is the station's tokens file (its named tokens), there before it starts.
class ServingStation {
 public:
  ServingStation(int units, std::vector<std::string> simOptions, std::vector<std::string> serveArgs = {},
                 bool find = true, std::string listen = "127.0.0.1:0", const std::string& tokens = {}) {
    if (!tokens.empty()) {
      testing::WriteText(dir / "tokens", tokens);
      ::chmod((dir / "tokens").c_str(), 0600);
    }
    sim = std::make_unique<UnitSimProcess>(dir.path(), units, simOptions);
    testing::WriteBytes(dir / "fw.bin", image);
    std::vector<std::string> args = {"--json", "--dir", dir.path().string(), "select", kChip, "load", path("fw.bin")};
    if (find) args.push_back("find");
    args.insert(args.end(), {"serve", "--listen", listen});
    args.insert(args.end(), serveArgs.begin(), serveArgs.end());
    pid = ::fork();
    if (pid == 0) {
      testing::RedirectOutput((io / "out").string(), (io / "err").string());
      testing::ExecProgram(TARVELCTL_PATH, args);
    }
    // The stream's "serving" line tells where.
    const auto deadline = std::chrono::steady_clock::now() + seconds(60);
    while (port == 0 && std::chrono::steady_clock::now() < deadline) {
      std::istringstream out(testing::ReadText(io / "out"));
      for (std::string line; std::getline(out, line);) {
        const json j = json::parse(line, nullptr, false);
        if (j.is_object() && j.value("type", "") == "serving") {
          url = j["url"];
          port = std::stoi(url.substr(url.rfind(':') + 1));
        }
      }
      if (port == 0 && ::waitpid(pid, &status, WNOHANG) == pid) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (port != 0) {
      control = testing::ReadText(dir / "station.token");
      read = testing::ReadText(dir / "station-read.token");
      control.pop_back();
      read.pop_back();
      // On a loaded machine a unit can answer the search late: then the station searches again.
      if (find && !url.starts_with("https") && !allConnected()) {
        httplib::Client c = client(control);
        c.Post("/api/command", R"({"command":"find"})", "application/json");
        for (int i = 0; i < 100 && !allConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
  bool allConnected() const {
    httplib::Client c = client(read);
    const auto r = c.Get("/api/state");
    if (!r || r->status != 200) return false;
    const json state = json::parse(r->body);
    if (state["busy"] == true) return false;
    for (const json& u : state["units"])
      if (u["connected"] != true) return false;
    return true;
  }
  ~ServingStation() { stop(); }

  std::string path(const std::string& name) const { return (dir / name).string(); }
  std::string err() const { return testing::ReadText(io / "err"); }
  std::string host() const { return "127.0.0.1"; }

  httplib::Client client(const std::string& token = "") const {
    httplib::Client c(host(), port);
    c.set_read_timeout(30, 0);
    if (!token.empty()) c.set_bearer_token_auth(token.c_str());
    return c;
  }

  // SIGTERM ends it as the window closes; the exit status.
  int stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, &status, 0);
      pid = -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  TempDir dir, io;
  std::unique_ptr<UnitSimProcess> sim;
  std::vector<uint8_t> image = testing::PatternBytes(16384, 23);
  pid_t pid = -1;
  int status = 0;
  int port = 0;
  std::string url;  // as the serving note gives it
  std::string control, read;
};

// A client of the event stream of the station `s` serves.
class EventClient : public testing::EventStreamClient {
 public:
  EventClient(const ServingStation& s, const std::string& token, std::string lastEventId = "")
      : EventStreamClient(s.host(), s.port, token, std::move(lastEventId)) {}
};

inline size_t Count(const std::vector<json>& events, const std::string& type) {
  return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const json& e) { return e["type"] == type; }));
}

inline json Post(httplib::Client& c, const std::string& path, const std::string& body, int expected) {
  const auto r = c.Post(path.c_str(), body, "application/json");
  if (!r) {
    ADD_FAILURE() << "POST " << path << ": no answer";
    return {};
  }
  EXPECT_EQ(r->status, expected) << "POST " << path << " " << body << ": " << r->body;
  return json::parse(r->body, nullptr, false);
}

inline json Get(httplib::Client& c, const std::string& path, int expected = 200) {
  const auto r = c.Get(path.c_str());
  if (!r) {
    ADD_FAILURE() << "GET " << path << ": no answer";
    return {};
  }
  EXPECT_EQ(r->status, expected) << "GET " << path << ": " << r->body;
  return json::parse(r->body, nullptr, false);
}

// A connection to the station of raw bytes: what a client that trickles or never reads sends. From
// `from` (another address of the loopback network, 127.0.0.2 say), the station sees another client.
inline int RawConnection(int port, const std::string& bytes, const char* from = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  if (!bytes.empty()) (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

}  // namespace station_testing
}  // namespace tarvel
