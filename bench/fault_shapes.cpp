#include "fault_shapes.h"

#include <poll.h>
#include <unistd.h>

#include <json-c/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "fake_providers.h"
#include "fault_support.h"
#include "harness.h"
#include "journal_lines.h"
#include "ledger_file.h"

namespace load_faults {

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// One client connection, read frame by frame as the client chooses.

class chat_conn {
 public:
  explicit chat_conn(const std::string& socket_path) : client_(socket_path) {}

  bool send(const std::string& json) { return client_.connected() && client_.send_frame(json); }
  void close() { client_.close(); }

  // The next frame's payload; nullopt at the end of the connection or at the deadline.
  std::optional<std::string> next_frame(clock_type::time_point deadline) {
    for (;;) {
      if (pending_.size() >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(pending_.data());
        const size_t len = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
        if (pending_.size() >= 4 + len) {
          std::string payload = pending_.substr(4, len);
          pending_.erase(0, 4 + len);
          return payload;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
      if (ended_ || !client_.connected() || left.count() <= 0) return std::nullopt;
      pollfd pfd{client_.fd(), POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[65536];
      const ssize_t n = read(client_.fd(), buf, sizeof buf);
      if (n <= 0) {
        ended_ = true;
        continue;
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  e2e::Client client_;
  std::string pending_;
  bool ended_ = false;
};

// ---------------------------------------------------------------------------
// Requests, provider events and the fake's rules.

std::string plain_request(const char* provider, const std::string& text) {
  return std::string(R"({"provider":")") + provider + R"(","messages":[{"role":"user","content":")" + text + R"("}]})";
}

std::string streamed_request(const char* provider, const std::string& text) {
  return std::string(R"({"provider":")") + provider + R"(","reply":"full","stream":true,"messages":[{"role":"user","content":")" +
         text + R"("}]})";
}

std::string chunk(const std::string& choice_json) {
  return "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"model\":\"fake-model\",\"choices\":[" +
         choice_json + "]}\n\n";
}
std::string text_chunk(const std::string& text) {
  return chunk("{\"index\":0,\"delta\":{\"content\":\"" + text + "\"},\"finish_reason\":null}");
}
const std::string k_finish_chunk = chunk(R"({"index":0,"delta":{},"finish_reason":"stop"})");
const std::string k_usage_chunk =
    "data: {\"id\":\"c1\",\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":5}}\n\n";
const std::string k_done = "data: [DONE]\n\n";

// A rule answering `match_json` with these events; `extra` adds members to the stream.
std::string stream_rule(const std::string& match_json, const std::vector<std::string>& events,
                        const std::string& extra = "") {
  std::string list;
  for (const std::string& e : events) list += (list.empty() ? "\"" : ",\"") + base64_encode(e) + "\"";
  return R"({"match":)" + match_json + R"(,"reply":{"stream":{"events_base64":[)" + list + "]" + extra + "}}}";
}

std::string default_rule(const std::string& match_json) {
  return R"({"match":)" + match_json + R"(,"reply":{"default":true}})";
}

using json_ptr = std::unique_ptr<json_object, decltype(&json_object_put)>;
json_ptr parse(const std::string& text) { return json_ptr(json_tokener_parse(text.c_str()), json_object_put); }

std::optional<std::string> string_at(json_object* obj, const char* name) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(obj, name, &v) || !json_object_is_type(v, json_type_string)) return std::nullopt;
  return std::string(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
}

// The last frame of a streamed answer: the full reply or an error.
bool is_final_frame(json_object* frame) {
  return json_object_object_get_ex(frame, "finish_reason", nullptr) ||
         json_object_object_get_ex(frame, "error", nullptr);
}

struct streamed_answer {
  std::vector<std::string> frames;
  bool final_seen = false;
};

// Frames until the final one, the end of the connection or the deadline.
streamed_answer read_streamed(chat_conn& conn, clock_type::time_point deadline) {
  streamed_answer out;
  while (auto payload = conn.next_frame(deadline)) {
    out.frames.push_back(*payload);
    json_ptr frame = parse(*payload);
    if (frame && is_final_frame(frame.get())) {
      out.final_seen = true;
      break;
    }
  }
  return out;
}

// True when the deltas and the final reply are exactly `text`, finished with "stop".
bool answered_with(const streamed_answer& answer, const std::string& text) {
  if (!answer.final_seen) return false;
  std::string deltas;
  for (size_t i = 0; i + 1 < answer.frames.size(); ++i) {
    json_ptr frame = parse(answer.frames[i]);
    auto delta = frame ? string_at(frame.get(), "delta") : std::nullopt;
    if (!delta) return false;
    deltas += *delta;
  }
  json_ptr last = parse(answer.frames.back());
  return deltas == text && last && string_at(last.get(), "content") == text &&
         string_at(last.get(), "finish_reason") == "stop";
}

// Text of another chat: any marker but `own`, or the stalled streams' filler.
bool holds_foreign_text(const std::string& payload, const std::string& own) {
  static const std::regex marker("(stall|new)-[0-9]+-[0-9]+");
  if (payload.find("xxxxxxxxxx") != std::string::npos) return true;
  for (auto it = std::sregex_iterator(payload.begin(), payload.end(), marker); it != std::sregex_iterator(); ++it)
    if (it->str() != own) return true;
  return false;
}

int recorded_count(e2e::FakeProviders& providers) { return static_cast<int>(providers.requests().size()); }

std::string clip(const std::string& text, size_t n = 100) { return text.size() <= n ? text : text.substr(0, n) + "..."; }

const std::string k_openai_match = R"({"host":"api.openai.com"})";

}  // namespace

// ---------------------------------------------------------------------------

void run_paused_streams(const fault_target& t, const fault_settings& s) {
  std::printf("\npaused then abandoned HTTP/2 streams: per round %d streamed full-mode chats to openai whose clients\n"
              "read one frame and stop while the provider streams 1 GB; %d hang up, then %d new chats (streamed and\n"
              "plain in turn, each answered with text of its own) while the other %d hang up\n",
              s.paused_streams, s.paused_streams - s.late_hang_ups, s.new_chats, s.late_hang_ups);
  std::printf("  %5s %7s %6s %6s %7s %8s %11s %10s %10s %10s %5s  %s\n", "round", "paused", "new", "right", "wrong",
              "failed", "foreign fr.", "RSS paused", "RSS peak", "RSS after", "open", "first wrong or failed reply");
  int all_new = 0, all_right = 0, all_wrong = 0, all_failed = 0;
  for (int round = 1; round <= s.paused_rounds; ++round) {
    t.providers->reset();
    const std::string stall = "stall-" + std::to_string(round) + "-0";
    const std::string filler(2000, 'x');
    script_rule(stream_rule(k_openai_match,
                            {text_chunk(stall + " begins "), text_chunk(stall + " " + filler), k_finish_chunk,
                             k_usage_chunk, k_done},
                            R"(,"repeat_index":1,"repeat_count":500000)"));
    peak_sampler sampler(t.pid);
    std::vector<std::unique_ptr<chat_conn>> paused;
    for (int i = 0; i < s.paused_streams; ++i) {
      paused.push_back(std::make_unique<chat_conn>(t.socket_path));
      paused.back()->send(streamed_request("openai", "stall-" + std::to_string(round) + "-" + std::to_string(i + 1)));
    }
    const auto first_frames_by = clock_type::now() + 10s;
    int reading = 0;
    for (auto& c : paused)
      if (c->next_frame(first_frames_by)) ++reading;
    e2e::wait_until([&] { return recorded_count(*t.providers) >= s.paused_streams; }, 5s);
    std::this_thread::sleep_for(1s);  // the provider streams on until the daemon pauses each transfer
    const long rss_paused = status_kb(t.pid, "VmRSS");

    const int early_gone = std::max(0, s.paused_streams - s.late_hang_ups);
    for (int i = 0; i < early_gone; ++i) paused[static_cast<size_t>(i)]->close();
    struct fresh_chat {
      std::string marker;
      bool streamed;
      std::unique_ptr<chat_conn> conn;
    };
    std::vector<fresh_chat> fresh;
    int late_next = early_gone;
    for (int j = 0; j < s.new_chats; ++j) {
      fresh_chat c{"new-" + std::to_string(round) + "-" + std::to_string(j + 1), j % 2 == 0,
                   std::make_unique<chat_conn>(t.socket_path)};
      // The newest rule answers, so each chat's rule waits for the one before to be read.
      script_rule(c.streamed ? stream_rule(k_openai_match, {text_chunk(c.marker + " one,"),
                                                            text_chunk(" " + c.marker + " two."), k_finish_chunk,
                                                            k_usage_chunk, k_done})
                             : default_rule(k_openai_match));
      const int before = recorded_count(*t.providers);
      c.conn->send(c.streamed ? streamed_request("openai", c.marker) : plain_request("openai", c.marker));
      e2e::wait_until([&] { return recorded_count(*t.providers) > before; }, 3s);
      fresh.push_back(std::move(c));
      if (j % 2 == 1 && late_next < s.paused_streams) paused[static_cast<size_t>(late_next++)]->close();
    }
    while (late_next < s.paused_streams) paused[static_cast<size_t>(late_next++)]->close();

    int right = 0, wrong = 0, failed = 0, foreign_frames = 0;
    std::string first_bad;
    const auto replies_by = clock_type::now() + 20s;
    for (fresh_chat& c : fresh) {
      bool ok = false, foreign = false;
      std::string shown;
      if (c.streamed) {
        streamed_answer answer = read_streamed(*c.conn, replies_by);
        ok = answered_with(answer, c.marker + " one, " + c.marker + " two.");
        for (const std::string& f : answer.frames)
          if (holds_foreign_text(f, c.marker)) {
            foreign = true;
            ++foreign_frames;
          }
        shown = answer.frames.empty() ? "(no frame)" : answer.frames.back();
      } else {
        auto reply = c.conn->next_frame(replies_by);
        ok = reply && *reply == R"({"content":"echo )" + c.marker + R"("})";
        foreign = reply && holds_foreign_text(*reply, c.marker);
        if (foreign) ++foreign_frames;
        shown = reply ? *reply : "(no reply)";
      }
      if (ok) ++right;
      else if (foreign) ++wrong;
      else ++failed;
      if (!ok && first_bad.empty()) first_bad = std::string(c.streamed ? "streamed: " : "plain: ") + clip(shown);
    }
    paused.clear();
    fresh.clear();
    std::this_thread::sleep_for(1s);
    sampler.stop();
    std::printf("  %5d %3d/%-3d %6d %6d %7d %8d %11d %7ld MB %7ld MB %7ld MB %5d  %s\n", round, reading,
                s.paused_streams, s.new_chats, right, wrong, failed, foreign_frames, rss_paused / 1024,
                sampler.peak_rss_kb() / 1024, status_kb(t.pid, "VmRSS") / 1024, open_exchanges(), first_bad.c_str());
    std::fflush(stdout);
    all_new += s.new_chats;
    all_right += right;
    all_wrong += wrong;
    all_failed += failed;
  }
  std::printf("  all rounds: %d new chats, %d right, %d wrong (text of another chat), %d failed; RSS peak (VmHWM) "
              "%ld MB\n  (paused: streams that got their first frame; open: exchanges still open at the providers "
              "1 s after the round)\n",
              all_new, all_right, all_wrong, all_failed, status_kb(t.pid, "VmHWM") / 1024);
}

// ---------------------------------------------------------------------------

void run_goaway(const fault_target& t, const fault_settings& s) {
  std::printf("\nGOAWAY under load: %d plain chats at once to groq (HTTP/2), whose server answers GOAWAY(NO_ERROR)\n"
              "and nothing else, on every request or only until the first has arrived\n",
              s.goaway_chats);
  std::printf("  %-9s %-12s %6s %9s %12s %9s %7s  %s\n", "last id", "server", "chats", "requests", "sent twice+",
              "answered", "failed", "first failure");
  const std::string match = R"({"host":"api.groq.com"})";
  static const std::regex marker("ga-[a-z]+-[a-z]+-[0-9]+");
  for (const char* which : {"max", "below"}) {
    for (bool once : {false, true}) {
      t.providers->reset();
      script_rule(R"({"match":)" + match + R"(,"reply":{"goaway":")" + which + "\"}}");
      std::atomic<bool> finished{false};
      std::thread switcher;
      if (once)
        switcher = std::thread([&] {
          e2e::wait_until([&] { return finished || recorded_count(*t.providers) >= 1; }, 30s);
          script_rule(default_rule(match));
        });
      const std::string tag = std::string("ga-") + which + "-" + (once ? "once" : "every") + "-";
      std::mutex mu;
      int answered = 0, failed = 0;
      std::string first_failure;
      std::latch start(s.goaway_chats + 1);
      std::vector<std::thread> chats;
      for (int i = 0; i < s.goaway_chats; ++i)
        chats.emplace_back([&, i] {
          const std::string text = tag + std::to_string(i);
          chat_conn conn(t.socket_path);
          start.arrive_and_wait();
          conn.send(plain_request("groq", text));
          auto reply = conn.next_frame(clock_type::now() + 40s);
          std::lock_guard<std::mutex> lock(mu);
          if (reply && *reply == R"({"content":"echo )" + text + R"("})") {
            ++answered;
          } else {
            ++failed;
            if (first_failure.empty()) first_failure = reply ? clip(*reply) : "(closed or no reply)";
          }
        });
      start.arrive_and_wait();
      for (auto& c : chats) c.join();
      finished = true;
      if (switcher.joinable()) switcher.join();
      std::this_thread::sleep_for(300ms);
      int requests = 0;
      std::map<std::string, int> per_chat;
      for (const e2e::RecordedRequest& r : t.providers->requests()) {
        if (r.host != "api.groq.com") continue;
        ++requests;
        std::smatch m;
        if (std::regex_search(r.body, m, marker)) ++per_chat[m.str()];
      }
      const int twice = static_cast<int>(std::count_if(per_chat.begin(), per_chat.end(),
                                                       [](const auto& kv) { return kv.second >= 2; }));
      std::printf("  %-9s %-12s %6d %9d %12d %9d %7d  %s\n", which, once ? "goes once" : "every time",
                  s.goaway_chats, requests, twice, answered, failed, first_failure.c_str());
      std::fflush(stdout);
    }
  }
  std::printf("  (requests: read whole at the provider; sent twice+: chats whose request it read twice or more)\n");
}

// ---------------------------------------------------------------------------

void run_early_answers(const fault_target& t, const fault_settings& s) {
  constexpr size_t k_small = 1024, k_big = 80 * 1024;  // the big one outgrows the stream's first window
  std::printf("\nearly answers under load: up to %d plain chats to mistral (HTTP/2), %d clients at once, within %lld s;\n"
              "the server answers whole on the request's headers, then RST_STREAM(NO_ERROR) for the body\n"
              "(every 8th message %zu KiB, the others %zu KiB)\n",
              s.early_chats, s.early_clients, static_cast<long long>(s.early_time.count()), k_big / 1024,
              k_small / 1024);
  t.providers->reset();
  script_rule(R"({"match":{"host":"api.mistral.ai"},"reply":{"early":true,"body":"{\"id\":\"e\",\"object\":)"
              R"(\"chat.completion\",\"model\":\"fake\",\"choices\":[{\"index\":0,\"message\":{\"role\":)"
              R"(\"assistant\",\"content\":\"early answer\"},\"finish_reason\":\"stop\"}],\"usage\":)"
              R"({\"prompt_tokens\":3,\"completion_tokens\":2,\"total_tokens\":5}}"}})");
  const std::string expected = R"({"content":"early answer"})";
  const std::string small_text(k_small, 'e'), big_text(k_big, 'e');
  std::atomic<int> next{0}, done_small{0}, done_big{0}, failed_small{0}, failed_big{0};
  std::mutex mu;
  std::map<std::string, int> failures;
  const auto started = clock_type::now();
  const auto deadline = started + s.early_time;
  std::vector<std::thread> clients;
  for (int c = 0; c < s.early_clients; ++c)
    clients.emplace_back([&] {
      for (int i; (i = next++) < s.early_chats && clock_type::now() < deadline;) {
        const bool big = i % 8 == 7;
        chat_conn conn(t.socket_path);
        conn.send(plain_request("mistral", big ? big_text : small_text));
        auto reply = conn.next_frame(clock_type::now() + 30s);
        (big ? done_big : done_small)++;
        if (reply && *reply == expected) continue;
        (big ? failed_big : failed_small)++;
        std::lock_guard<std::mutex> lock(mu);
        ++failures[reply ? clip(*reply, 140) : "(closed or no reply)"];
      }
    });
  for (auto& c : clients) c.join();
  const double seconds = std::chrono::duration<double>(clock_type::now() - started).count();
  const int done = done_small + done_big;
  std::printf("  %d chats in %.1f s (%.0f a second): %d reported as failures (%d of %d with %zu KiB, %d of %d with "
              "%zu KiB)\n",
              done, seconds, done / seconds, failed_small + failed_big, failed_small.load(), done_small.load(),
              k_small / 1024, failed_big.load(), done_big.load(), k_big / 1024);
  for (const auto& [text, n] : failures) std::printf("    %5d x %s\n", n, text.c_str());
}

// ---------------------------------------------------------------------------

void run_final_frame_close(const fault_target& t, const fault_settings& s) {
  constexpr int k_clients = 8;
  std::printf("\nclients that close at the final frame: %d streamed full-mode chats per row and delay, %d at once;\n"
              "the provider ends its body that long after its last event\n",
              s.final_chats, k_clients);
  std::printf("  %-10s %-9s %8s %6s %9s %9s %8s\n", "row", "protocol", "end after", "chats", "answered", "ledger +",
              "journal +");
  struct row {
    const char* name;
    const char* match;
    const char* protocol;
  };
  const std::string text = "fin one, fin two.";
  auto ledger_requests = [&](const char* name) -> long {
    auto bytes = e2e::ledger::read_file(t.ledger_path);
    if (!bytes) return 0;
    auto rec = e2e::ledger::find(*bytes, name);
    return rec ? static_cast<long>(rec->requests) : 0;
  };
  auto journal_lines = [&](const char* name) -> long {
    const std::string needle = std::string("\"provider\": \"") + name + "\"";
    long n = 0;
    for (const std::string& line : e2e::journal::lines(t.daemon->stderr_text()))
      if (line.find(needle) != std::string::npos) ++n;
    return n;
  };
  for (const row& r : {row{"openai", R"({"host":"api.openai.com"})", "HTTP/2"},
                       row{"llmstudio", R"({"port":1234})", "HTTP/1.1"}}) {
    // -1: a client that reads on until the daemon closes, as the yardstick.
    for (int delay_ms : {-1, 0, 2, 50}) {
      const bool reads_on = delay_ms < 0;
      if (reads_on) delay_ms = 2;
      t.providers->reset();
      script_rule(stream_rule(r.match, {text_chunk("fin one,"), text_chunk(" fin two."), k_finish_chunk,
                                        k_usage_chunk, k_done},
                              R"(,"end_delay_ms":)" + std::to_string(delay_ms)));
      const long ledger_before = ledger_requests(r.name), journal_before = journal_lines(r.name);
      std::atomic<int> next{0}, answered{0};
      std::vector<std::thread> clients;
      for (int c = 0; c < k_clients; ++c)
        clients.emplace_back([&] {
          while (next++ < s.final_chats) {
            chat_conn conn(t.socket_path);
            conn.send(streamed_request(r.name, "fin"));
            const auto deadline = clock_type::now() + 20s;
            if (answered_with(read_streamed(conn, deadline), text)) ++answered;
            if (reads_on)
              while (conn.next_frame(deadline)) {
              }
            // else conn closes here, at once after the final frame
          }
        });
      for (auto& c : clients) c.join();
      e2e::wait_until(
          [&] {
            return ledger_requests(r.name) - ledger_before >= answered &&
                   journal_lines(r.name) - journal_before >= answered;
          },
          3s);
      std::this_thread::sleep_for(200ms);
      std::printf("  %-10s %-9s %6d ms %6d %9d %9ld %8ld%s\n", r.name, r.protocol, delay_ms, s.final_chats,
                  answered.load(), ledger_requests(r.name) - ledger_before, journal_lines(r.name) - journal_before,
                  reads_on ? "  (clients read on until the daemon closes)" : "");
      std::fflush(stdout);
    }
  }
}

}  // namespace load_faults
