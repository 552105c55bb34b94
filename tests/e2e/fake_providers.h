// Fake LLM providers for end-to-end tests: wraps tests/fakes/fake_provider.js
// (real HTTP/1.1 and HTTPS/HTTP2 servers on the providers' fixed ports) and
// the throw-away test CA its certificate comes from. Use inside the test's
// own network namespace (e2e::enter_test_network) so the ports are private.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// A CA and a server certificate for every cloud host, made with the openssl
// CLI in a temporary directory that every user can read; removed at
// destruction.
class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }
  std::string ca_pem() const { return dir_ + "/ca.pem"; }
  std::string server_cert() const { return dir_ + "/server.pem"; }
  std::string server_key() const { return dir_ + "/server.key"; }
  // A CA that signed nothing the fakes serve.
  std::string other_ca_pem() const { return dir_ + "/other_ca.pem"; }

 private:
  std::string dir_;
  bool ok_ = false;
};

// Which requests a scripted reply answers; empty/zero members match anything.
struct ProviderMatch {
  std::string host;    // host part of the authority, e.g. "api.openai.com" or "127.0.0.1"
  int port = 0;        // 443 for every cloud host, else the loopback port
  std::string path;    // e.g. "/v1/chat/completions"
  std::string method;  // "GET" or "POST"
};

struct ProviderReply {
  int status = 200;
  std::string body;                                         // sent byte for byte
  std::vector<std::pair<std::string, std::string>> headers; // extra response headers
  int delay_ms = 0;                                         // hold the answer this long
  int repeat = 1;  // the body sent this many times over, streamed as the client reads (no encoding)
  std::string encoding;                                     // "", "gzip", "br" or "zstd"
  std::optional<std::string> qvr_token;                     // an "X-QVR-Token" header
  bool hang_up = false;                                     // drop the connection instead
  // A "Retry-After" header as an HTTP date this many seconds after the answer goes.
  int retry_after_date_s = -1;
  // Answer on the request's headers, before its body is read; over HTTP/2
  // the stream is then reset with NO_ERROR. Only status, body and headers apply.
  bool early = false;
  // "no_error": half the body without a length, then RST_STREAM(NO_ERROR)
  // over HTTP/2 (a reset in the middle of the body over HTTP/1.1).
  std::string reset_mid_body;
  // HTTP/2 only, after the whole request is read: GOAWAY(NO_ERROR) instead
  // of an answer, then the connection closes. "max" counts every open stream
  // as processed; "below" names the stream before this one as the last.
  std::string goaway;
  bool goaway_drop = false;  // the connection dropped right after the GOAWAY, no frame after it
  // The rule answers this many requests, then matches no more; 0: always.
  int times = 0;
  // Status and body of the default answer, which echoes the request's last
  // message ("echo <content>" for chats); the other members still apply.
  bool default_answer = false;
  // The answer the provider at that path would give, in its dialect, whole
  // or streamed as asked, calling the first tool offered until the
  // conversation holds a tool's result ("dialect" in fake_provider.js).
  bool speaks_dialect = false;
  // Server-sent events instead of `body` (when any are given): each written
  // as is, `gap_ms` apart; the event at `repeat_index` written `repeat_count`
  // times as the client reads; `hold` keeps the answer open after the last,
  // `reset_at_end` ends it with a reset, `end_delay_ms` delays its end.
  struct Stream {
    std::vector<std::string> events;
    int gap_ms = 0;
    int repeat_index = -1;
    int repeat_count = 1;
    bool hold = false;
    bool reset_at_end = false;
    int end_delay_ms = -1;  // at or above 0: the end comes that long after the last event
  };
  std::optional<Stream> stream;
};

struct RecordedRequest {
  int seq = 0;
  int port = 0;
  std::string authority;  // Host header or :authority
  std::string host;       // authority without the port
  std::string method;
  std::string path;
  std::string http_version;  // "1.1" or "2.0"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  int conn = 0;  // the connection it came on, numbered from 1 as they were made

  // First header of that name (case-insensitive), if any.
  std::optional<std::string> header(const std::string& name) const;
};

class FakeProviders {
 public:
  // The CA must outlive start(); only its server certificate is used.
  explicit FakeProviders(const TestCa& ca);
  ~FakeProviders();
  FakeProviders(const FakeProviders&) = delete;
  FakeProviders& operator=(const FakeProviders&) = delete;

  // Starts node and waits until every port listens.
  bool start(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  void stop();
  pid_t pid() const { return pid_; }

  // The newest matching rule answers; rules stay until reset().
  bool script(const ProviderMatch& match, const ProviderReply& reply);
  bool reset();
  std::vector<RecordedRequest> requests();
  // Polls until at least `count` requests were recorded or the time is up.
  std::vector<RecordedRequest> wait_for_requests(size_t count, std::chrono::milliseconds timeout);

  // HTTP/2 streams begun at the TLS port and not yet closed or reset, and
  // HTTP/2 connections still open there; nullopt when the census port does
  // not answer.
  struct Http2Census {
    int open_streams = 0;
    int sessions = 0;
    int peak_sessions = 0;  // the most connections open at once since the last reset()
  };
  std::optional<Http2Census> http2_census();
  // Exchanges begun and not yet closed, on every port; nullopt without an answer.
  std::optional<int> open_exchanges();
  // The most exchanges open at once since the last reset(), on every port.
  std::optional<int> peak_exchanges();
  // The first line of each request the forward proxy (k_proxy_port) received,
  // since the last reset(): "CONNECT host:443 HTTP/1.1", "POST http://... HTTP/1.1".
  std::vector<std::string> proxied();

  static constexpr int k_control_port = 9999;
  static constexpr int k_stream_census_port = k_control_port + 1;
  static constexpr int k_proxy_port = k_control_port + 2;

 private:
  std::optional<std::string> control(const std::string& method, const std::string& path,
                                     const std::string& body);
  std::optional<int> open_member(const char* name);
  const TestCa& ca_;
  pid_t pid_ = -1;
};

}  // namespace e2e
