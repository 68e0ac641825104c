// The station's HTTP server, made for a network where anyone may connect: one I/O thread serves every
// connection; a request must arrive whole (line, headers and body) within its size and deadline; the
// connections in total and from each address are capped, the newest refused; an event-stream client that
// does not read is dropped; TLS when a certificate is given. What a request asks runs on a few worker
// threads, never on the I/O thread, so that a request that waits for the station holds up nobody else.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvel {

class EventFeed;

struct HttpLimits {
  size_t headerBytes = 64 * 1024;  // the request line and every header, together
  size_t bodyBytes = 64 * 1024;
  // From the connection's first byte (or the end of its last answer) to the last byte of the request: a
  // client that trickles is cut at it, however it paces its bytes. TLS handshakes count in it.
  std::chrono::milliseconds requestDeadline{10000};
  std::chrono::milliseconds writeDeadline{10000};  // for an answer to be taken by the client
  // At once, in total. When all are taken, a newcomer takes the place of the connection that has waited
  // longest (idleBeforeEviction at least) for a request not yet whole; with none such, it is refused.
  int connections = 1024;
  // A client sends its request as it connects: one that has not sent all of it for this long may be let
  // go when every connection is taken.
  std::chrono::milliseconds idleBeforeEviction{1000};
  int connectionsPerAddress = 128;                 // at once, from one client address
  int streams = 200;                               // event-stream clients at once
  // Event streams without a token (loopback stations only) may take this many of the slots; the rest
  // are kept for clients with a token.
  int anonymousStreams = 100;
  // An event-stream client that has not taken what was written to it for this long does not read: it is
  // dropped and its slot freed.
  std::chrono::milliseconds streamStall{3000};
  // When the slots run short (this many streams open, or this many without a token), idle streams (those
  // without a token only, in the second case) get a keepalive padded to streamProbeBytes every
  // streamProbeEvery: a client that does not read fills its window and shows itself within seconds, on
  // an idle station too. While slots are plenty nobody waits for one, and an idle stream costs a short
  // keepalive every 15 s only.
  int streamProbeFrom = 150;
  int anonymousProbeFrom = 75;
  std::chrono::milliseconds streamProbeEvery{500};
  size_t streamProbeBytes = 32 * 1024;
  int workers = 8;  // threads that run the requests' handlers
};

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> params;  // the query's, decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote;  // the client's address
  bool tls = false;
  // What the gate found out, for the handler (the station's access level, for example).
  int grant = 0;
  std::string caller;  // the name of the caller's token, "" without one
  // Set by the gate for a caller it knows (a token): its handler runs before those of callers it does
  // not, however many of those wait.
  bool known = false;

  // The first header of that name (any case), "" when there is none.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  bool hasParam(std::string_view name) const;
  std::string param(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Kept until the answer has been written or its connection ended (a slot of something scarce).
  std::shared_ptr<void> holds;

  // An event stream: after the headers and `body`, the connection gets the feed's events after
  // `streamAfter` for as long as it stays.
  bool stream = false;
  bool streamAnonymous = false;  // counts against HttpLimits::anonymousStreams
  uint64_t streamAfter = 0;
};

struct HttpTls {
  std::filesystem::path certificate, key;  // PEM files; both empty: plain HTTP
  bool enabled() const { return !certificate.empty(); }
};

// Whether the certificate and key can be served: throws ServiceError saying why not. Nothing to check
// without TLS.
void CheckTls(const HttpTls& tls);

class HttpServer {
 public:
  // `gate` runs on the I/O thread once a request's headers are in, before its body is read: a quick look
  // (who is asking, may they) that may answer at once; a request it refuses sends no body into memory.
  // `handle` runs what passed, on a worker thread. `missed` makes the event telling a stream client how
  // many events it missed. Every event stream reads `feed`.
  using Gate = std::function<std::optional<HttpResponse>(HttpRequest&)>;
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  HttpServer(HttpLimits limits, HttpTls tls, Gate gate, Handler handle, const EventFeed& feed,
             std::function<std::string(uint64_t missed)> missed);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Told, from the I/O thread, at most every 10 s, what the limits refused or cut since the last time
  // ("300 requests cut at their deadline, ..."); before start().
  void onLimitsHeld(std::function<void(const std::string&)> tell);

  // Binds `host`:`port` (0: any free port) without sharing the port with anyone, and starts serving.
  // Throws ServiceError (the address in use, a certificate that cannot be read, ...).
  void start(const std::string& host, int port);
  int port() const;
  bool tls() const;
  // Reads the certificate and key again; new connections get them, connections open keep theirs. Throws
  // ServiceError when they cannot be used, and the old ones stay.
  void reloadTls();
  // Ends the streams once they have what the feed holds (the feed must be stopped first), waiting at
  // most `grace`; then every connection is closed. Requests still running get no answer.
  void stop(std::chrono::milliseconds grace);

  struct Counts {
    int connections = 0, streams = 0;
    uint64_t refused = 0;        // connections refused by the caps
    uint64_t timedOut = 0;       // requests cut at their deadline
    uint64_t tooLarge = 0;       // requests over the size limits
    uint64_t streamsDropped = 0; // stream clients that did not read
    uint64_t evicted = 0;        // connections without a whole request let go for newcomers
  };
  Counts counts() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvel
