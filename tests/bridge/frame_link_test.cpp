// The bridge's link to the daemon, in-process against a UNIX socket of the
// test's: frames the daemon writes together are read together, frames cut
// between reads arrive whole, and a pause holds back the ones already read
// until the resume, which hands them out even when the daemon writes nothing
// more.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bridge/event_loop.h"
#include "bridge/frame_link.h"

namespace {

using namespace std::chrono_literals;

std::string frame(const std::string& payload) {
  std::string f(4, '\0');
  const uint32_t n = static_cast<uint32_t>(payload.size());
  f[0] = static_cast<char>(n >> 24);
  f[1] = static_cast<char>(n >> 16);
  f[2] = static_cast<char>(n >> 8);
  f[3] = static_cast<char>(n);
  return f + payload;
}

// A listening socket in a directory of its own; the test accepts and writes.
class listening_daemon {
 public:
  listening_daemon() {
    char dir[] = "/tmp/divavo-frame-link.XXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/vaska.sock";
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 4) == 0;
  }
  ~listening_daemon() {
    if (peer_ >= 0) close(peer_);
    close(fd_);
    std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  // The bridge's connection, once it has connected.
  int peer() {
    if (peer_ < 0) peer_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    return peer_;
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  int peer_ = -1;
  bool ok_ = false;
};

void run_for(bridge::event_loop& loop, std::chrono::milliseconds how_long) {
  const auto until = std::chrono::steady_clock::now() + how_long;
  while (std::chrono::steady_clock::now() < until) loop.run_once(5);
}

TEST(FrameLink, APauseHoldsBackFramesReadAlreadyAndTheResumeHandsThemOut) {
  listening_daemon daemon;
  ASSERT_TRUE(daemon.ok());
  bridge::event_loop loop;
  bridge::frame_link link(loop, daemon.path());
  std::vector<std::string> got;
  bool failed = false;
  link.start(
      R"({"provider":"x"})", 0,
      [&](std::string_view payload) {
        got.emplace_back(payload);
        if (got.size() == 1) {
          EXPECT_TRUE(link.pause(true));
        }
        return payload != "last";
      },
      [&](client_tool::exchange_result) { failed = true; });
  run_for(loop, 50ms);
  ASSERT_GE(daemon.peer(), 0);
  // All four in one write: one read takes them all.
  const std::string frames = frame("one") + frame("two") + frame("three") + frame("last");
  ASSERT_EQ(write(daemon.peer(), frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
  run_for(loop, 100ms);
  EXPECT_EQ(got, std::vector<std::string>{"one"}) << "a frame was handed out while paused";
  // The daemon writes nothing more: the rest must come from what was read.
  EXPECT_TRUE(link.pause(false));
  run_for(loop, 100ms);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three", "last"}));
  EXPECT_FALSE(failed);
  EXPECT_FALSE(link.open()) << "the link stays open after its last frame";
}

// A frame cut anywhere between reads, its prefix included, arrives whole
// and once; one larger than a read comes together across many.
TEST(FrameLink, FramesCutBetweenReadsArriveWhole) {
  const std::string big(300 * 1024, 'b');
  const std::string bytes = frame("one") + frame(big) + frame("last");
  for (size_t cut : {size_t{2}, size_t{5}, size_t{9}, size_t{100 * 1024}, bytes.size() - 3}) {
    listening_daemon daemon;
    ASSERT_TRUE(daemon.ok());
    bridge::event_loop loop;
    bridge::frame_link link(loop, daemon.path());
    std::vector<std::string> got;
    link.start(
        R"({"provider":"x"})", 0,
        [&](std::string_view payload) {
          got.emplace_back(payload);
          return payload != "last";
        },
        [&](client_tool::exchange_result r) { ADD_FAILURE() << r.detail; });
    run_for(loop, 20ms);
    ASSERT_GE(daemon.peer(), 0);
    for (std::string_view part : {std::string_view(bytes).substr(0, cut), std::string_view(bytes).substr(cut)}) {
      for (size_t at = 0; at < part.size();) {
        const ssize_t n = write(daemon.peer(), part.data() + at, part.size() - at);
        if (n > 0) at += static_cast<size_t>(n);
        loop.run_once(5);
      }
      run_for(loop, 20ms);
    }
    ASSERT_EQ(got.size(), 3u) << "cut at " << cut;
    EXPECT_EQ(got[0], "one");
    EXPECT_EQ(got[1], big) << "cut at " << cut;
    EXPECT_EQ(got[2], "last");
  }
}

TEST(FrameLink, AHangUpInsideAFrameIsATruncatedReply) {
  listening_daemon daemon;
  ASSERT_TRUE(daemon.ok());
  bridge::event_loop loop;
  bridge::frame_link link(loop, daemon.path());
  std::vector<std::string> got;
  std::optional<client_tool::exchange_result> failure;
  link.start(
      R"({"provider":"x"})", 0,
      [&](std::string_view payload) {
        got.emplace_back(payload);
        return true;
      },
      [&](client_tool::exchange_result r) { failure = r; });
  run_for(loop, 50ms);
  ASSERT_GE(daemon.peer(), 0);
  const std::string bytes = frame("whole") + frame("cut short").substr(0, 7);
  ASSERT_EQ(write(daemon.peer(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  shutdown(daemon.peer(), SHUT_WR);
  run_for(loop, 100ms);
  EXPECT_EQ(got, std::vector<std::string>{"whole"});
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->status, client_tool::exchange_status::truncated_reply);
  EXPECT_EQ(failure->detail, "3 of 9 bytes");
}

}  // namespace
