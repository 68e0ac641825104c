// The station as a service: an HTTP JSON API, the unit events as Server-Sent Events and a web page, served
// from threads of their own. Everything that reads or changes the station is posted to the one logic
// thread and runs there, between the units' events. See the README's
// "Station service" for the API.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "service/HttpServer.h"
#include "service/StationTokens.h"

namespace tarvel {

class Station;

// "127.0.0.1:8420", "0.0.0.0:8420", "[::1]:8420", "localhost:8420"; port 0 takes a free one.
struct ListenAddress {
  std::string host;  // as the server binds it
  int port = 0;
  bool loopback = true;
};
// Throws ServiceError for anything else (host names other than localhost are not resolved).
ListenAddress ParseListenAddress(const std::string& text);

// A path that names nothing.
class PathNotFound : public ServiceError {
 public:
  using ServiceError::ServiceError;
};

// A project file a client named, inside `allowed`: a relative path without "..", whose real path
// (symbolic links followed) stays inside the real path of `allowed`. Throws ServiceError saying why not,
// PathNotFound when nothing is there.
std::filesystem::path ConfinedPath(const std::filesystem::path& allowed, const std::string& path);

struct ServiceSettings {
  ListenAddress listen;
  std::filesystem::path programDir;  // where the tokens are kept
  std::filesystem::path projectDir;  // projects may be loaded from here only
  std::string station;               // the station's name in the records
  std::string recordsUrl;            // where records and reports are read from ("" without records)
  size_t maxBody = 64 * 1024;        // the largest request body taken
  int maxStreams = 200;              // event-stream clients at once
  HttpLimits limits;                 // the rest of what a client may hold
  HttpTls tls;                       // a certificate and key: HTTPS only
};

class StationService {
 public:
  // On the logic thread of `station`; it subscribes to the station's unit and station events.
  StationService(Station& station, ServiceSettings settings);
  ~StationService();
  StationService(const StationService&) = delete;
  StationService& operator=(const StationService&) = delete;

  // Reads or makes the tokens, binds the address and starts serving. Throws ServiceError.
  void start();
  // Reads the TLS certificate and key again (SIGHUP): new connections get the new certificate; the units
  // and the connections open stay. Throws ServiceError when they cannot be used (the old ones stay).
  void reloadTls();
  bool servesTls() const;
  // "http://127.0.0.1:8420/" (the port bound, when 0 was asked for; https with TLS).
  std::string url() const;
  // What the front end warns of at start when the station serves another address than loopback in clear
  // ("" on loopback).
  std::string cleartextWarning() const;
  // From now on no request reaches the station (a request waiting for it is answered 503), while the
  // event stream goes on: the station can close, and its last events still reach the clients. On the
  // logic thread.
  void refuseCalls();
  // Ends the service within a second: the event-stream clients get what the feed still holds (for as
  // long as kStopGrace allows), then every connection is cut, however slowly its client sends or reads;
  // on the logic thread. Called by the destructor.
  void stop();

  // What the station does not publish itself, told by the front end on the logic thread: a message box
  // the program showed, and its answer.
  void publishBox(std::string_view kind, const std::string& text, std::string_view answer);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel
