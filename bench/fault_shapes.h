// The shapes of load_faults that break HTTP/2 in the ways providers and
// clients do: streams paused by slow clients and then abandoned, a GOAWAY
// under load, answers sent before the request's body was read, and clients
// that close as soon as they have the final frame. Each prints figures and
// never fails on one; every count and wait in them is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace e2e {
class Daemon;
class FakeProviders;
}  // namespace e2e

namespace load_faults {

// The daemon under load and what it writes.
struct fault_target {
  std::string socket_path;
  pid_t pid = -1;
  const e2e::Daemon* daemon = nullptr;  // its standard error holds the journal (--log)
  e2e::FakeProviders* providers = nullptr;
  std::string ledger_path;
};

struct fault_settings {
  int paused_rounds = 5;
  int paused_streams = 40;   // per round; all are abandoned
  int late_hang_ups = 4;     // of them, the ones that hang up while the new chats come
  int new_chats = 8;         // per round, streamed and plain in turn
  int goaway_chats = 100;
  int early_chats = 19200;
  int early_clients = 64;
  std::chrono::seconds early_time{60};
  int final_chats = 40;      // per row and delay
};

// Rounds of streamed full-mode chats over HTTP/2 whose clients stop reading
// while the provider streams a lot, then hang up, with new chats (each
// answered with text of its own) following while the last of them hang up:
// wrong replies, and the daemon's RSS after each round.
void run_paused_streams(const fault_target& target, const fault_settings& settings);

// Chats at once to a row whose server answers with GOAWAY(NO_ERROR) and no
// answer, with last stream id "max" (every open stream counts as processed)
// or "below" (this stream was not processed); every request, or only until
// the first arrives (a server that goes away once): requests at the provider
// vs chats, and chats answered or failed.
void run_goaway(const fault_target& target, const fault_settings& settings);

// Many chats answered whole on the request's headers, then RST_STREAM(NO_ERROR)
// for the body still on its way: how many are reported as failures.
void run_early_answers(const fault_target& target, const fault_settings& settings);

// Streamed chats whose provider ends the body 0, 2 or 50 ms after its final
// event, each client closing as soon as it has the final frame: chats
// answered vs counted in the usage ledger and in the journal.
void run_final_frame_close(const fault_target& target, const fault_settings& settings);

}  // namespace load_faults
