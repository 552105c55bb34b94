// How divavo-client turns the daemon's reply into output and an exit status.
// Pure, so the rules are testable without a daemon.
#pragma once

#include <string>

#include "client/client_request.h"

namespace client_tool {

// Exit statuses of divavo-client.
inline constexpr int k_exit_ok = 0;
inline constexpr int k_exit_error_reply = 1;  // the daemon or provider answered with an error
inline constexpr int k_exit_usage = 2;        // bad command line or missing input
inline constexpr int k_exit_not_running = 3;  // the daemon cannot be reached
inline constexpr int k_exit_no_reply = 4;     // closed without a (whole) reply, or timed out

struct reply_outcome {
  int exit_code = k_exit_ok;
  std::string out;       // for standard output
  std::string err_line;  // lines (no final newline) for standard error, or empty
};

// `json_output` prints the reply payload as received instead of the
// extracted text; errors are still reported on standard error and in the
// exit status.
[[nodiscard]] reply_outcome interpret_reply(request_kind kind, const std::string& reply,
                                            bool json_output);

// One frame of a full reply as it arrives: a piece of text to print now, a
// tool call's fragment (shown later, whole, from the last frame), or the
// last frame (the whole reply, or an error).
struct full_frame {
  bool last = false;
  std::string delta;  // the text of a delta frame
  // The daemon's wait notices: the chat waits for a free connection to
  // this row ({"waiting": row}), or its wait is over ({"waited_ms": N}).
  std::string waiting_for;
  bool wait_over = false;
};
[[nodiscard]] full_frame read_full_frame(const std::string& payload);

// The last frame of a full reply: its text on standard output (unless
// `text_streamed`, when only a final line end is left to write), one line
// on standard error per tool call and for an answer cut at the token limit;
// an error frame as any other error. `json_output` prints the reply itself.
[[nodiscard]] reply_outcome interpret_full_reply(const std::string& reply, bool json_output,
                                                 bool text_streamed);

}  // namespace client_tool
