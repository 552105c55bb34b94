// End-to-end tests of the request journal (--log): one JSON line per chat on
// the daemon's standard error, over HTTP and the relay, and none for model
// lists and commands. Also home of the soak: a few hundred mixed requests
// against every road, after which ledger, journal and descriptors must agree.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iostream>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>

#include "fake_providers.h"
#include "harness.h"
#include "journal_lines.h"
#include "ledger_file.h"
#include "provider_fixture.h"

namespace {

using namespace std::chrono_literals;
using e2e::CompanionReply;
using e2e::replying;
using e2e::FakeCompanion;
using e2e::ProviderMatch;
using e2e::ProviderReply;
namespace journal = e2e::journal;

// True when `text` follows `pattern` character by character: 'x' a
// lower-case hexadecimal digit, 'd' a decimal digit, 'v' one of 8 9 a b
// (the RFC 4122 variant), anything else itself.
bool matches_shape(const std::string& text, const std::string& pattern) {
  // Equal lengths keep pattern[i] in range and rule out extra text at either end. An empty string,
  // which the tests pass when a member is missing, fails here against both patterns below.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (pattern[i]) {
      // The cast matters because isdigit is undefined for a negative char, which a byte above 127
      // can be. Upper-case A to F is refused.
      case 'x': if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false; break;
      case 'd': if (!std::isdigit(static_cast<unsigned char>(c))) return false; break;
      case 'v': if (c != '8' && c != '9' && c != 'a' && c != 'b') return false; break;
      // The letters x, d and v cannot stand for themselves in a pattern. The timestamp's T and Z
      // are upper-case and so are compared literally.
      default: if (c != pattern[i]) return false;
    }
  }
  return true;
}

// A version-4 UUID: the 13th digit 4, the 17th the variant.
bool is_uuid_v4(const std::string& id) { return matches_shape(id, "xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx"); }
// Checks the shape alone: a month of 99 passes. Whether the value is right is left to
// seconds_from_now.
bool is_timestamp(const std::string& stamp) { return matches_shape(stamp, "dddd-dd-ddTdd:dd:dd.dddZ"); }

std::string user_name(uid_t uid) {
  // getpwuid hands back storage that a later call may overwrite, so the name is copied into the
  // returned string at once. A uid without an entry gives the empty string, and the comparison
  // then expects an empty "user" member.
  const passwd* pw = getpwuid(uid);
  return pw ? pw->pw_name : "";
}

// Seconds between a journal timestamp and now.
long seconds_from_now(const std::string& stamp) {
  // Zeroed first, because strptime sets just the fields its format names while timegm reads the
  // structure as a whole.
  std::tm tm{};
  // The format ends before the fraction, so ".123Z" is left unread and the parse still succeeds.
  // On failure the result is 2^30 seconds, about 34 years, which is far outside the 5 seconds the
  // test allows.
  if (!strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return 1L << 30;
  // timegm reads the fields as UTC, whatever the local time zone. The result is positive for a
  // stamp in the future and negative for one in the past.
  return static_cast<long>(timegm(&tm) - time(nullptr));
}

// The members a journal line holds, in the order they must appear.
std::vector<std::string> expected_members(bool prompt, bool response, bool usage) {
  // The tests compare this list with member_names as whole vectors, so a missing, extra or
  // misplaced member fails alike. The tool-call test inserts "tool_calls" at index 7, counted from
  // the five names here plus prompt and response; a new name before that point shifts it.
  std::vector<std::string> m = {"timestamp", "request_id", "user", "provider", "model"};
  if (prompt) m.push_back("prompt");
  if (response) m.push_back("response");
  m.push_back("status_code");
  m.push_back("latency_ms");
  if (usage) m.push_back("usage");
  return m;
}

// Adds the two fake companions to the provider fixture and gives the tests their view of the
// journal. The daemon is not started in SetUp: each test calls start_daemon itself, after any
// provider scripts it needs from the start, and lines() and chat_line() may be used only after
// that. Tests that leave out start_fakes get refused provider connections.
class JournalTest : public e2e::ProviderFixture {
 protected:
  void SetUp() override {
    ProviderFixture::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it has to
    // be checked here before the home directory is used.
    if (IsSkipped() || HasFatalFailure()) return;
    mlx_ = std::make_unique<FakeCompanion>(home_.mlx_socket_path());
    apple_ = std::make_unique<FakeCompanion>(home_.apple_socket_path());
    // A fatal failure in SetUp keeps the test body from running, so the tests may use both
    // pointers without checking them.
    ASSERT_TRUE(mlx_->ok() && apple_->ok());
  }

  // Arguments given by a test replace the default instead of adding to it: {"--debug"} starts a
  // daemon without --log.
  void start_daemon(std::vector<std::string> args = {"--log"}) { start_daemon_with(std::move(args)); }

  // A fresh snapshot, cut from the whole of standard error at each call. A line still being
  // written has no newline yet and is not counted.
  std::vector<std::string> lines() { return journal::lines(daemon_->stderr_text()); }

  // Sends a chat and returns the journal line it produced (null if none).
  journal::JsonPtr chat_line(const std::string& json, std::optional<std::string>* reply = nullptr) {
    // Counted before the request goes out, so that reaching before + 1 can only be the work of
    // something written afterwards. This holds while one request at a time is in flight; the soak,
    // which overlaps them, counts its lines in bulk instead.
    const size_t before = lines().size();
    auto r = ask(json);
    // Handed over before the wait, so the caller has the reply even when no journal line comes.
    if (reply) *reply = r;
    auto after = journal::wait_for_lines(*daemon_, before + 1);
    // The wait ends at the count or at its timeout, so this catches both none and more than one. A
    // surplus line that arrives after the wait has returned is not seen here.
    if (after.size() != before + 1) {
      ADD_FAILURE() << "expected one more journal line for " << json << ", have " << after.size() - before;
      return nullptr;
    }
    // Standard error only grows at its end, so the last line is the new one.
    auto line = journal::parse(after.back());
    // EXPECT and not ASSERT, since a function that returns a value cannot use the fatal form. A
    // line that does not parse reaches the caller as null, and the tests assert on that before
    // reading members.
    EXPECT_TRUE(line) << after.back();
    // Written in json-c's spaced form: re-serialising the parse gives the line back.
    if (line) {
      EXPECT_EQ(journal::spaced(line.get()), after.back());
    }
    return line;
  }

  // Receives what is sent to provider "riradud"; apple_ receives what is sent to "apple". A test
  // sets the answers through set_reply or set_handler.
  std::unique_ptr<FakeCompanion> mlx_;
  std::unique_ptr<FakeCompanion> apple_;
};

TEST_F(JournalTest, ChatLineHasEveryMemberInOrder) {
  start_fakes();
  start_daemon();
  const std::string request =
      R"({"provider":"openai","model":"gpt-x","messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b/c"}],"token":"sk-journal-key"})";
  std::optional<std::string> reply;
  // The clock runs from before the request until its journal line has been read, so this span
  // encloses the latency the daemon measures and serves as its upper bound.
  auto t0 = std::chrono::steady_clock::now();
  auto line = chat_line(request, &reply);
  const auto client_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_TRUE(line);
  // The fake echoes the last message. The reply is compared as raw text, where json-c writes the
  // solidus as \/, while the journal members below are compared after parsing and show a plain
  // slash.
  EXPECT_EQ(reply, R"({"content":"echo b\/c"})");
  json_object* l = line.get();
  EXPECT_EQ(journal::member_names(l), expected_members(true, true, true));
  const std::string stamp = journal::string_member(l, "timestamp").value_or("");
  EXPECT_TRUE(is_timestamp(stamp)) << stamp;
  // The absolute value catches a stamp that is ahead as well as one that is behind. Local time
  // written with a Z would be off by the zone's offset, hours rather than seconds, wherever that
  // offset is not zero.
  EXPECT_LE(std::labs(seconds_from_now(stamp)), 5) << stamp << " is the time of writing, in UTC";
  EXPECT_TRUE(is_uuid_v4(journal::string_member(l, "request_id").value_or("")));
  // The name is that of the connecting client, which is this test process, and not that of the
  // daemon, which may run under another uid.
  EXPECT_EQ(journal::string_member(l, "user"), user_name(geteuid()));
  EXPECT_EQ(journal::string_member(l, "provider"), "openai");
  EXPECT_EQ(journal::string_member(l, "model"), "gpt-x");
  // The texts are joined whatever their role: the assistant's "b/c" is part of the prompt just as
  // the user's "a" is.
  EXPECT_EQ(journal::string_member(l, "prompt"), "a\nb/c");
  EXPECT_EQ(journal::string_member(l, "response"), "echo b/c");
  EXPECT_EQ(journal::int_member(l, "status_code"), 200);
  auto latency = journal::int_member(l, "latency_ms");
  ASSERT_TRUE(latency);
  EXPECT_GE(*latency, 0);
  // For example, a client span of 12.7 ms is cut to 12, and a daemon figure of 13 still passes.
  EXPECT_LE(*latency, client_ms.count() + 1);  // +1: the microsecond difference alone is truncated
  EXPECT_EQ(journal::spaced(journal::member(l, "usage")), R"({ "token_in": 11, "token_out": 7 })");
  // The token from the request must appear nowhere in the daemon's output, so the whole of
  // standard error is searched and not just the journal line.
  EXPECT_EQ(daemon_->stderr_text().find("sk-journal-key"), std::string::npos);

  // An HTTP error status is journaled as it came, with the "Provider Error: "
  // content; without token counts the line has no "usage".
  ProviderReply refusal;
  refusal.status = 429;
  refusal.body = R"({"error":"slow down"})";
  ASSERT_TRUE(fakes_->script(ProviderMatch{"api.groq.com", 443, "", ""}, refusal));
  line = chat_line(R"({"provider":"groq","messages":[{"role":"user","content":"q"}]})");
  ASSERT_TRUE(line);
  EXPECT_EQ(journal::member_names(line.get()), expected_members(true, true, false));
  // The error is a JSON string and is written as its JSON text, so its quotes stay in the
  // response. The prefix has a capital E here, unlike the "Provider error: " of a transfer that
  // failed without any HTTP status.
  EXPECT_EQ(journal::string_member(line.get(), "response"), R"(Provider Error: "slow down")");
  EXPECT_EQ(journal::int_member(line.get(), "status_code"), 429);

  // The user is whoever connected: here the daemon's own unprivileged uid.
  if (e2e::running_as_root()) {
    // Only root can connect as another user, so this part is left out otherwise. The count and the
    // wait are done by hand because chat_line sends through ask, under the test's own uid.
    const size_t before = lines().size();
    e2e::Client as_daemon_user(home_, e2e::daemon_uid());
    ASSERT_TRUE(as_daemon_user.send_frame(R"({"provider":"vllm","messages":[]})"));
    ASSERT_TRUE(as_daemon_user.read_reply().ok());
    auto all = journal::wait_for_lines(*daemon_, before + 1);
    ASSERT_EQ(all.size(), before + 1);
    // The parsed object lives until the end of this full expression, and string_member returns a
    // copy of the text. A line that fails to parse gives a null object, for which string_member
    // returns nullopt, so the comparison fails instead of crashing.
    EXPECT_EQ(journal::string_member(journal::parse(all.back()).get(), "user"), user_name(e2e::daemon_uid()));
  }
}

TEST_F(JournalTest, PromptJoinsTheContributingTexts) {
  start_fakes();
  start_daemon();
  struct Case {
    const char* what;
    std::string messages;               // the raw JSON of "messages", empty: no member
    std::optional<std::string> prompt;  // nullopt: no "prompt" member
  };
  // An element contributes when its content is a string, and a newline follows a contributing text
  // unless the element is the last of the array. In [a, b, {role}] the text b is not last, so the
  // result is "a\nb\n" although nothing comes after it. In [a, 5, null, "s", {7}, b] the four
  // elements between add neither text nor newline, giving "a\nb".
  const Case cases[] = {
      {"two texts: one newline between, none after", R"([{"role":"user","content":"a"},{"content":"b"}])",
       "a\nb"},
      {"a non-contributing last element leaves a trailing newline",
       R"([{"content":"a"},{"content":"b"},{"role":"user"}])", "a\nb\n"},
      {"non-contributing elements in between add nothing", R"([{"content":"a"},5,null,"s",{"content":7},{"content":"b"}])",
       "a\nb"},
      {"content given as an array of parts contributes nothing",
       R"([{"content":"a"},{"content":[{"type":"text","text":"part"}]}])", "a\n"},
      {"a lone non-contributing element", R"([{"content":null}])", ""},
      {"empty strings still contribute their newline", R"([{"content":""},{"content":""},{"content":"z"}])",
       "\n\nz"},
      {"an empty array gives the empty prompt", "[]", ""},
      {"a text is measured up to its first NUL", R"([{"content":"a\u0000hidden"},{"content":"b"}])", "a\nb"},
      {"UTF-8 and the solidus pass unchanged", R"([{"content":"\u00e9\/\u2713"}])", "\xC3\xA9/\xE2\x9C\x93"},
      {"messages absent", "", std::nullopt},
      {"messages null", "null", std::nullopt},
      {"messages an object", R"({"content":"a"})", std::nullopt},
      {"messages a string", R"("a")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built from raw JSON text so that "messages" can be left out or given a wrong type. The chat
    // still goes through in those cases, and the line has its response and usage.
    std::string request = R"({"provider":"vllm")";
    if (!c.messages.empty()) request += R"(,"messages":)" + c.messages;
    request += "}";
    auto line = chat_line(request);
    ASSERT_TRUE(line);
    EXPECT_EQ(journal::string_member(line.get(), "prompt"), c.prompt);
    // string_member gives nullopt both for an absent member and for one that is not a string. This
    // check tells them apart, so a "prompt": null would fail here.
    EXPECT_EQ(journal::has_member(line.get(), "prompt"), c.prompt.has_value());
    EXPECT_EQ(journal::member_names(line.get()), expected_members(c.prompt.has_value(), true, true));
  }
}

TEST_F(JournalTest, ModelIsJournaledAsAskedWhileTheProviderGetsTheDefault) {
  start_fakes();
  start_daemon();
  struct Case {
    const char* provider;
    const char* model_member;  // raw JSON, nullptr: no member
    std::string journaled;
    std::optional<std::string> sent;  // the "model" of the provider body (HTTP only)
  };
  // An empty string is still a string: it is journaled as "" while the provider is sent the
  // default. An absent model, or one that is not a string such as 7, counts as not given, and then
  // the default appears in the journal as well. The relayed providers have no HTTP body to
  // inspect, so their last column is nullopt.
  const Case cases[] = {
      {"openai", R"("")", "", "gpt-5.2"},
      {"openai", nullptr, "gpt-5.2", "gpt-5.2"},
      {"openai", "7", "gpt-5.2", "gpt-5.2"},
      {"openai", R"("gpt-own")", "gpt-own", "gpt-own"},
      {"ollama", R"("")", "", "llama3"},
      {"anthropic", R"("")", "", "claude-opus-4-5-20251101"},
      {"riradud", nullptr, "qwen3-coder-next", std::nullopt},
      {"riradud", R"("")", "", std::nullopt},
      {"apple", nullptr, "apple-foundationmodel", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " model " + (c.model_member ? c.model_member : "absent"));
    // Forgets the requests recorded for earlier cases; without it the count of exactly one below
    // would fail from the second HTTP case on.
    ASSERT_TRUE(fakes_->reset());
    std::string request = R"({"provider":")" + std::string(c.provider) + R"(","messages":[])";
    if (c.model_member) request += R"(,"model":)" + std::string(c.model_member);
    request += "}";
    auto line = chat_line(request);
    ASSERT_TRUE(line);
    EXPECT_EQ(journal::string_member(line.get(), "model"), c.journaled);
    if (c.sent) {
      auto received = fakes_->requests();
      // Fatal, because received[0] is read next.
      ASSERT_EQ(received.size(), 1u);
      auto body = journal::parse(received[0].body);
      EXPECT_EQ(journal::string_member(body.get(), "model"), *c.sent) << received[0].body;
    }
  }
}

TEST_F(JournalTest, RequestIdsAreVersion4UuidsDifferingPerRequest) {
  start_fakes();
  start_daemon();
  // Providers taken in turn, six requests to each of the four, so that ids made for HTTP chats and
  // for relayed ones land in the same set.
  const char* providers[] = {"openai", "riradud", "ollama", "apple"};
  std::set<std::string> ids;
  constexpr int k_requests = 24;
  for (int i = 0; i < k_requests; ++i) {
    auto line = chat_line(R"({"provider":")" + std::string(providers[i % 4]) + R"(","messages":[]})");
    ASSERT_TRUE(line);
    const std::string id = journal::string_member(line.get(), "request_id").value_or("");
    // A missing id has become the empty string and fails here.
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    ids.insert(id);
  }
  // The set drops duplicates, so one repeated id would leave 23.
  EXPECT_EQ(ids.size(), static_cast<size_t>(k_requests));
}

TEST_F(JournalTest, RelayLinesCarryStatus200AndTheCompanionsOwnUsage) {
  // No fake providers are needed, since both providers used here are answered by the companions.
  start_daemon();
  struct Case {
    const char* what;
    const char* provider;
    std::string reply;
    std::optional<std::string> response;  // nullopt: no "response" member
    std::string usage;                    // spaced form of the "usage" object
  };
  // The companion's tokens_in and tokens_out become token_in and token_out with their JSON type
  // kept, so the string "12" stays a string. A relayed chat has a "usage" member even when there
  // is nothing to put in it, written "{ }", whereas an HTTP chat without counts has no such
  // member.
  const Case cases[] = {
      {"content without token counts: an empty usage", "riradud", R"({"content":"hello"})", "hello", "{ }"},
      {"token counts as the companion typed them", "apple", R"({"content":"x","tokens_in":"12","tokens_out":3})",
       "x", R"({ "token_in": "12", "token_out": 3 })"},
      {"no content: no response; token_in first whatever the reply's order", "riradud",
       R"({"tokens_out":4,"tokens_in":1})", std::nullopt, R"({ "token_in": 1, "token_out": 4 })"},
      {"content that is not a string is written as its JSON text", "apple", R"({"content":{"a":[1,2.5]},"tokens_out":2})",
       R"({ "a": [ 1, 2.5 ] })", R"({ "token_out": 2 })"},
      {"null content: no response", "riradud", R"({"content":null,"tokens_in":0})", std::nullopt,
       R"({ "token_in": 0 })"},
      {"a JSON array reply is JSON too", "apple", R"([1,2])", std::nullopt, "{ }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (std::string(c.provider) == "apple" ? apple_ : mlx_)->set_reply(replying(c.reply));
    std::optional<std::string> reply;
    auto line = chat_line(R"({"provider":")" + std::string(c.provider) + R"(","messages":[{"content":"p"}]})", &reply);
    ASSERT_TRUE(line);
    // The client gets the companion's reply byte for byte. Renaming the counts and turning content
    // into text concern the journal alone.
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(journal::member_names(line.get()), expected_members(true, c.response.has_value(), true));
    EXPECT_EQ(journal::string_member(line.get(), "provider"), c.provider);
    EXPECT_EQ(journal::string_member(line.get(), "prompt"), "p");
    // Here nullopt equals nullopt when the member is absent. That it is absent, and not present
    // with another type, is settled by the member list above.
    EXPECT_EQ(journal::string_member(line.get(), "response"), c.response);
    EXPECT_EQ(journal::int_member(line.get(), "status_code"), 200);
    // A missing "usage" would be null, which json-c prints as "null", so the comparison fails with
    // a readable message.
    EXPECT_EQ(journal::spaced(journal::member(line.get(), "usage")), c.usage);
  }
}

TEST_F(JournalTest, FailedTransferLineCarriesTheProviderErrorText) {
  start_daemon();  // no fake providers: loopback ports and 443 refuse
  // One provider on a loopback port and one reached over port 443.
  for (const char* provider : {"vllm", "openai"}) {
    SCOPED_TRACE(provider);
    std::optional<std::string> reply;
    auto line = chat_line(R"({"provider":")" + std::string(provider) + R"(","messages":[{"content":"q"}]})", &reply);
    ASSERT_TRUE(line);
    ASSERT_TRUE(reply);
    auto reply_json = journal::parse(*reply);
    // The fallback differs from the empty one used for the response below, so an error missing
    // from the reply and a response missing from the journal cannot pass as equal.
    const std::string error = journal::string_member(reply_json.get(), "error").value_or("(no error member)");
    const std::string response = journal::string_member(line.get(), "response").value_or("");
    EXPECT_EQ(response.rfind("Provider error: ", 0), 0u) << response;
    EXPECT_EQ(response, error) << "the journal reports the text of the error reply";
    // The member is still present, with the number 0, so the order of members is the same as for
    // an answered chat.
    EXPECT_EQ(journal::int_member(line.get(), "status_code"), 0) << "no HTTP status arrived";
    // A failed transfer has a response, the error text, but no token counts and so no "usage".
    EXPECT_EQ(journal::member_names(line.get()), expected_members(true, true, false));
  }
}

// A full reply's tool calls are journaled beside its text, as the client got
// them; a plain line stays as it was, calls or not.
TEST_F(JournalTest, FullRepliesJournalTheirToolCalls) {
  start_fakes();
  start_daemon();
  // The provider nests name and arguments under "function", and arguments is a string that itself
  // holds JSON. The journal form below lifts both beside the id, drops the type and keeps
  // arguments as a string, with its inner quotes escaped.
  const std::string two_calls =
      R"({"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[)"
      R"({"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}},)"
      R"({"id":"call_2","type":"function","function":{"name":"get_time","arguments":"{}"}}]},)"
      R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":3,"completion_tokens":4}})";
  const std::string two_calls_journaled =
      R"([ { "id": "call_1", "name": "get_weather", "arguments": "{\"city\":\"Paris\"}" }, )"
      R"({ "id": "call_2", "name": "get_time", "arguments": "{}" } ])";
  // The finish reason is pasted in as raw JSON, so callers pass null bare and a reason with its
  // own quotes. The blank line at the end closes the server-sent event.
  auto chunk = [](const std::string& delta, const char* finish) {
    return R"(data: {"choices":[{"index":0,"delta":)" + delta + R"(,"finish_reason":)" + finish + "}]}\n\n";
  };
  ProviderReply streamed;
  // The call's arguments come in two pieces under index 0, {"q": and then "divavo"}, and must be
  // journaled joined as {"q":"divavo"}. The id and name come with the first piece alone. None of
  // the chunks carries token counts, so this case expects no "usage".
  streamed.stream = ProviderReply::Stream{
      {chunk(R"({"role":"assistant","content":"Let me look."})", "null"),
       chunk(R"({"tool_calls":[{"index":0,"id":"call_9","function":{"name":"lookup","arguments":"{\"q\":"}}]})", "null"),
       chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"divavo\"}"}}]})", "null"),
       chunk("{}", R"("tool_calls")"), "data: [DONE]\n\n"}};
  ProviderReply whole;
  whole.body = two_calls;
  ProviderReply text_only;
  text_only.body = R"({"choices":[{"index":0,"message":{"role":"assistant","content":"hey"},"finish_reason":"stop"}]})";
  const ProviderMatch lmstudio{"127.0.0.1", 1234, "/v1/chat/completions", "POST"};
  // The first and last cases get the same provider body and differ in the request's reply mode. In
  // full mode the null content gives an empty response beside the calls; in plain mode the body
  // itself becomes the response and there is no "tool_calls" member.
  const struct {
    const char* label;
    ProviderReply reply;
    std::string request;
    std::string response;
    std::string tool_calls;  // the member's spaced JSON; empty: no such member
    bool usage;
  } cases[] = {
      {"full, whole", whole, R"({"provider":"llmstudio","reply":"full","messages":[{"role":"user","content":"q"}]})",
       "", two_calls_journaled, true},
      {"full, streamed", streamed,
       R"({"provider":"llmstudio","reply":"full","stream":true,"messages":[{"role":"user","content":"q"}]})",
       "Let me look.", R"([ { "id": "call_9", "name": "lookup", "arguments": "{\"q\":\"divavo\"}" } ])", false},
      {"full, text only", text_only,
       R"({"provider":"llmstudio","reply":"full","messages":[{"role":"user","content":"q"}]})", "hey", "", false},
      // A null content makes the whole body the plain reply's text, as ever.
      {"plain", whole, R"({"provider":"llmstudio","messages":[{"role":"user","content":"q"}]})", two_calls, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Drops the previous case's script as well as its recorded requests, so it has to come before
    // the new script is set.
    ASSERT_TRUE(fakes_->reset());
    ASSERT_TRUE(fakes_->script(lmstudio, c.reply));
    const size_t before = lines().size();
    e2e::Client client(home_);
    ASSERT_TRUE(client.send_frame(c.request));
    ASSERT_TRUE(client.read_reply().ok());  // reads on to the end of input: every frame of a stream
    auto after = journal::wait_for_lines(*daemon_, before + 1);
    ASSERT_EQ(after.size(), before + 1);
    auto line = journal::parse(after.back());
    ASSERT_TRUE(line) << after.back();
    // An empty expected response means a member that is present and empty; an absent one would be
    // nullopt and fail.
    EXPECT_EQ(journal::string_member(line.get(), "response"), c.response) << after.back();
    std::vector<std::string> members = expected_members(true, true, c.usage);
    if (!c.tool_calls.empty()) {
      // Index 7 is the place after the five leading names, prompt and response, which puts the
      // calls just before "status_code".
      members.insert(members.begin() + 7, "tool_calls");
      EXPECT_EQ(journal::spaced(journal::member(line.get(), "tool_calls")), c.tool_calls);
    }
    EXPECT_EQ(journal::member_names(line.get()), members) << after.back();
  }
}

// A full-mode request that names its format records the same prompt and model
// for one conversation in every format: the system text, then each turn's
// texts and tool results, as a request without a format whose contents are
// strings records them. Reasoning and tool calls are not journalled.
TEST_F(JournalTest, EveryFormatJournalsTheConversationsPrompt) {
  start_fakes();
  start_daemon();
  ProviderReply text;
  text.body = R"({"choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]})";
  const ProviderMatch lmstudio{"127.0.0.1", 1234, "/v1/chat/completions", "POST"};
  const std::string tools = R"("tools":[{"type":"function","function":{"name":"get_weather","parameters":{"type":"object"}}}])";
  struct Case {
    const char* what;
    std::string prompt;
    std::string without_format;  // "messages" with string contents, for a request without "format"
    std::string openai, anthropic, responses;  // the members of each format's request
  };
  // Each text block adds one line to the prompt, whether the blocks share a message or not: two
  // system blocks and two user blocks give "A\nB\nx\ny". In the tool round trip the assistant's
  // turn holds only reasoning and a call, so it adds nothing, not even an empty line, and the
  // tool's result follows the question directly. The wire ids differ, call_1 and toolu_1, without
  // any effect on the prompt.
  const Case cases[] = {
      {"system text and several turns", "Be brief.\nHi\nHello!\nName a prime.",
       R"("model":"m1","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Hi"},)"
       R"({"role":"assistant","content":"Hello!"},{"role":"user","content":"Name a prime."}])",
       R"("model":"m1","messages":[{"role":"system","content":"Be brief."},)"
       R"({"role":"user","content":[{"type":"text","text":"Hi"}]},{"role":"assistant","content":"Hello!"},)"
       R"({"role":"user","content":"Name a prime."}])",
       R"("model":"m1","max_tokens":64,"system":"Be brief.","messages":[{"role":"user","content":"Hi"},)"
       R"({"role":"assistant","content":[{"type":"text","text":"Hello!"}]},{"role":"user","content":"Name a prime."}])",
       R"("model":"m1","store":false,"instructions":"Be brief.","input":[)"
       R"({"type":"message","role":"user","content":[{"type":"input_text","text":"Hi"}]},)"
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Hello!"}]},)"
       R"({"role":"user","content":"Name a prime."}])"},
      {"system and turns in several blocks", "A\nB\nx\ny",
       R"("messages":[{"role":"system","content":"A"},{"role":"system","content":"B"},)"
       R"({"role":"user","content":"x"},{"role":"user","content":"y"}])",
       R"("messages":[{"role":"system","content":[{"type":"text","text":"A"},{"type":"text","text":"B"}]},)"
       R"({"role":"user","content":[{"type":"text","text":"x"},{"type":"text","text":"y"}]}])",
       R"("max_tokens":64,"system":[{"type":"text","text":"A"},)"
       R"({"type":"text","text":"B","cache_control":{"type":"ephemeral"}}],)"
       R"("messages":[{"role":"user","content":[{"type":"text","text":"x"},{"type":"text","text":"y"}]}])",
       R"("store":false,"input":[{"type":"message","role":"developer","content":[)"
       R"({"type":"input_text","text":"A"},{"type":"input_text","text":"B"}]},)"
       R"({"type":"message","role":"user","content":[{"type":"input_text","text":"x"},{"type":"input_text","text":"y"}]}])"},
      {"a tool round trip after reasoning", "Sky in Paris?\n18C, sunny\nAnd tomorrow?",
       R"("messages":[{"role":"user","content":"Sky in Paris?"},{"role":"assistant","content":null,"tool_calls":[)"
       R"({"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]},)"
       R"({"role":"tool","tool_call_id":"call_1","content":"18C, sunny"},{"role":"user","content":"And tomorrow?"}],)" + tools,
       R"("messages":[{"role":"user","content":"Sky in Paris?"},)"
       R"({"role":"assistant","reasoning_content":"Ask the tool.","content":null,"tool_calls":[)"
       R"({"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]},)"
       R"({"role":"tool","tool_call_id":"call_1","content":[{"type":"text","text":"18C, sunny"}]},)"
       R"({"role":"user","content":"And tomorrow?"}],)" + tools,
       R"("max_tokens":64,"messages":[{"role":"user","content":"Sky in Paris?"},)"
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"Ask the tool.","signature":"sig"},)"
       R"({"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city":"Paris"}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":[{"type":"text","text":"18C, sunny"}]},)"
       R"({"type":"text","text":"And tomorrow?"}]}],"tools":[{"name":"get_weather","input_schema":{"type":"object"}}])",
       R"("store":false,"input":[{"type":"message","role":"user","content":"Sky in Paris?"},)"
       R"({"type":"reasoning","summary":[{"type":"summary_text","text":"Ask the tool."}]},)"
       R"({"type":"function_call","call_id":"call_1","name":"get_weather","arguments":"{\"city\":\"Paris\"}"},)"
       R"({"type":"function_call_output","call_id":"call_1","output":"18C, sunny"},)"
       R"({"type":"message","role":"user","content":"And tomorrow?"}],)"
       R"("tools":[{"type":"function","name":"get_weather","parameters":{"type":"object"}}])"},
      {"instructions and input as one text", "Sys.\nJust this.",
       R"("messages":[{"role":"system","content":"Sys."},{"role":"user","content":"Just this."}])",
       R"("messages":[{"role":"system","content":[{"type":"text","text":"Sys."}]},{"role":"user","content":"Just this."}])",
       R"("max_tokens":64,"system":"Sys.","messages":[{"role":"user","content":"Just this."}])",
       R"("store":false,"instructions":"Sys.","input":"Just this.")"},
  };
  // The line of one full-mode chat to the OpenAI-compatible fake.
  auto line_of = [&](const std::string& format, const std::string& members) -> journal::JsonPtr {
    // The checks in this lambda are non-fatal because it returns a value; the caller asserts on
    // the pointer it gets back.
    EXPECT_TRUE(fakes_->reset());
    EXPECT_TRUE(fakes_->script(lmstudio, text));
    // Carries its own trailing comma, so that the members can follow directly, and is empty when
    // the request names no format.
    const std::string named = format.empty() ? "" : R"("format":")" + format + "\",";
    const size_t before = lines().size();
    e2e::Client client(home_);
    EXPECT_TRUE(client.send_frame(R"({"provider":"llmstudio","reply":"full",)" + named + members + "}"));
    EXPECT_TRUE(client.read_reply().ok());
    auto after = journal::wait_for_lines(*daemon_, before + 1);
    if (after.size() != before + 1) return nullptr;
    // The reset above makes this the count for this chat alone. Exactly one request means that the
    // format was accepted and the chat forwarded once.
    EXPECT_EQ(fakes_->requests().size(), 1u) << "the chat reached the provider";
    return journal::parse(after.back());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reference = line_of("", c.without_format);
    ASSERT_TRUE(reference);
    // The reference is checked against the literal prompt first; otherwise all four requests could
    // agree on the same wrong text.
    EXPECT_EQ(journal::string_member(reference.get(), "prompt"), c.prompt);
    // Each pair holds its own copy of the request members, and the list lives as long as the loop,
    // so the bound names stay valid in the body.
    for (const auto& [format, members] : {std::pair{"openai", c.openai}, std::pair{"anthropic", c.anthropic},
                                          std::pair{"responses", c.responses}}) {
      SCOPED_TRACE(format);
      auto line = line_of(format, members);
      ASSERT_TRUE(line);
      EXPECT_EQ(journal::string_member(line.get(), "prompt"), c.prompt);
      // Compared with the reference because just the first case names a model. In the others this
      // checks that the format does not change what is journaled when the model is left out.
      EXPECT_EQ(journal::string_member(line.get(), "model"), journal::string_member(reference.get(), "model"));
      EXPECT_EQ(journal::string_member(line.get(), "response"), "ok");
      // Equal member lists also show that the tool calls in a conversation's history bring no
      // "tool_calls" member into the line.
      EXPECT_EQ(journal::member_names(line.get()), journal::member_names(reference.get()));
    }
  }
}

TEST_F(JournalTest, NoLineForModelListsOrCommandsOnAnyRoad) {
  start_fakes();
  // Two ways for a provider to go wrong: one drops the connection, so the transfer itself fails,
  // and the other answers with an error status and a body that is not JSON.
  ProviderReply hang_up;
  hang_up.hang_up = true;
  ASSERT_TRUE(fakes_->script(ProviderMatch{"api.mistral.ai", 443, "", ""}, hang_up));
  ProviderReply html;
  html.status = 502;
  html.body = "<html>bad gateway</html>";
  ASSERT_TRUE(fakes_->script(ProviderMatch{"api.together.xyz", 443, "", ""}, html));
  start_daemon();
  struct Case {
    const char* what;
    std::string request;
    bool replied;
  };
  // The one case without a reply is the model list whose body is HTML. The same HTML answer to a
  // command does reach the client, and a dropped connection is answered for both kinds of request.
  const Case http_cases[] = {
      {"HTTP model list", R"({"provider":"openai","list_models":true,"messages":[{"content":"q"}]})", true},
      {"ollama model list", R"({"provider":"ollama","list_models":1})", true},
      {"built-in model list", R"({"provider":"vaska","list_models":true})", true},
      {"built-in model list that also carries a command", R"({"provider":"vaska","list_models":true,"command":"c"})",
       true},
      {"model list that is not JSON", R"({"provider":"together","list_models":true})", false},
      {"model list whose transfer fails", R"({"provider":"mistral","list_models":true})", true},
      {"hosted command", R"({"provider":"vaska","command":"c","messages":[{"content":"q"}]})", true},
      {"command to another provider", R"({"provider":"openai","command":null})", true},
      {"command with an HTTP error status", R"({"provider":"together","command":"c"})", true},
      {"command whose transfer fails", R"({"provider":"mistral","command":"c"})", true},
  };
  for (const auto& c : http_cases) {
    SCOPED_TRACE(c.what);
    // Only whether a reply came is compared, not its text. The point of each request is that it
    // was carried through and still left no journal line.
    EXPECT_EQ(ask(c.request).has_value(), c.replied);
  }
  // This answer has content and a token count, just as a chat's would. What keeps it out of the
  // journal is the kind of request, not the look of the reply.
  mlx_->set_reply(replying(R"({"models":["m"],"content":"c","tokens_in":1})"));
  apple_->set_reply(replying(R"({"content":"done"})"));
  const Case relay_cases[] = {
      {"relayed model list", R"({"provider":"riradud","list_models":true})", true},
      {"relayed command", R"({"provider":"apple","command":"status","messages":[{"content":"q"}]})", true},
  };
  for (const auto& c : relay_cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ask(c.request).has_value(), c.replied);
  }
  // Six bytes cannot hold the frame, whose JSON payload alone is 17 bytes long. The client then
  // gets no reply at all, in contrast to the stopped companion below, for which the daemon answers
  // by itself.
  CompanionReply dying;
  dying.bytes = e2e::frame(R"({"content":"cut"})");
  dying.hang_up_after = 6;
  mlx_->set_reply(dying);
  EXPECT_FALSE(ask(R"({"provider":"riradud","command":"c"})")) << "a relayed command cut short";
  apple_->stop();
  EXPECT_TRUE(ask(R"({"provider":"apple","list_models":true})")) << "the not-running reply";
  EXPECT_TRUE(ask(R"({"provider":"apple","command":"c"})")) << "the not-running reply";

  // One chat last: its line must be the only one.
  auto line = chat_line(R"({"provider":"openai","messages":[{"content":"the only chat"}]})");
  ASSERT_TRUE(line);
  EXPECT_EQ(journal::string_member(line.get(), "prompt"), "the only chat");
  // chat_line compares with the count it finds on entry, so a stray line from an earlier request
  // would go unnoticed there. This total over the daemon's whole life is what catches it.
  EXPECT_EQ(lines().size(), 1u) << daemon_->stderr_text();
}

TEST_F(JournalTest, NothingIsJournaledWithoutLog) {
  start_fakes();
  start_daemon({"--debug"});
  // One chat for each road, HTTP and relay, and each would give a line under --log.
  EXPECT_TRUE(ask(R"({"provider":"openai","messages":[{"content":"q"}]})"));
  EXPECT_TRUE(ask(R"({"provider":"riradud","messages":[{"content":"q"}]})"));
  // An absence cannot be waited for, so the daemon is stopped first and its output is complete
  // when it is examined.
  ASSERT_EQ(daemon_->stop(), 0);
  EXPECT_TRUE(lines().empty()) << daemon_->stderr_text();
  // lines() recognises just the spaced single-line form. Searching the raw text as well catches a
  // journal object printed in another layout.
  EXPECT_EQ(daemon_->stderr_text().find("\"request_id\""), std::string::npos);
}

// The daemon's descriptors with what they point at, for a failure message.
std::string describe_fds(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    out += entry.path().filename().string() + " -> " + std::filesystem::read_symlink(entry.path(), ec).string() + "\n";
  // The links above name a socket only by its inode. This table lists TCP sockets with their
  // inode, address and state, so an open descriptor can be matched to its connection. If the
  // process has gone, the file cannot be opened and adds nothing.
  std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
  out += std::string(std::istreambuf_iterator<char>(tcp), std::istreambuf_iterator<char>());
  return out;
}

// ---------------------------------------------------------------------------
// Soak: a few hundred requests, 16 at a time, over HTTPS and loopback
// providers and both companions, chats mixed with model lists and commands.

enum class Kind { chat, list, command };

// One request with what is needed to judge it later. The workers use request and expected; kind,
// provider and prompt serve the tally that ledger and journal are held to.
struct SoakJob {
  Kind kind;
  std::string provider;
  std::string request;
  std::optional<std::string> expected;  // exact reply, nullopt: any reply
  std::string prompt;                   // chats: their unique prompt
};

// A companion that answers each chat with its own prompt echoed.
CompanionReply companion_answer(const std::string& request) {
  auto req = journal::parse(request);
  std::string payload;
  // The presence of the member decides, not its value, and a model list takes precedence over a
  // command.
  if (journal::has_member(req.get(), "list_models")) {
    payload = R"({"models":["companion-model"]})";
  } else if (journal::has_member(req.get(), "command")) {
    payload = R"({"ok":true})";
  } else {
    json_object* messages = journal::member(req.get(), "messages");
    // The last element is the one echoed; the soak's chats hold exactly one message.
    json_object* last = json_object_array_get_idx(messages, json_object_array_length(messages) - 1);
    // The prompt is pasted in without escaping, which works because soak prompts consist of
    // "soak-" and a number.
    payload = R"({"content":"echo )" + journal::string_member(last, "content").value_or("") +
              R"(","tokens_in":1,"tokens_out":2})";
  }
  CompanionReply r = replying(payload);
  // A short delay keeps several relayed requests open at the same time.
  r.delay = 5ms;
  return r;
}

// Builds the mix by taking the providers in turn: 300 chats over nine providers give 34 to each of
// the first three and 33 to the others. first_id sets the range of prompt numbers, so that the
// warm-up, from 100000, and the soak, from 0, share none.
std::vector<SoakJob> soak_jobs(int chats, int lists, int commands, int first_id) {
  const char* chat_providers[] = {"openai", "anthropic", "groq", "vaska", "ollama", "vllm", "jan", "riradud", "apple"};
  const char* list_providers[] = {"openai", "ollama", "vaska", "riradud", "anthropic"};
  const char* command_providers[] = {"vaska", "openai", "apple"};
  std::vector<SoakJob> jobs;
  for (int i = 0; i < chats; ++i) {
    const std::string p = chat_providers[i % std::size(chat_providers)];
    const std::string prompt = "soak-" + std::to_string(first_id + i);
    SoakJob j{Kind::chat, p, R"({"provider":")" + p + R"(","messages":[{"role":"user","content":")" + prompt + R"("}]})",
              std::nullopt, prompt};
    // The hosted reply, the companions' and the other providers' each have their own form, but all
    // contain the prompt. A reply delivered to the wrong client therefore fails the exact
    // comparison.
    if (p == "vaska") j.expected = R"({"hosted":"/api/chat","echo":")" + prompt + R"("})";
    else if (p == "riradud" || p == "apple") j.expected = R"({"content":"echo )" + prompt + R"(","tokens_in":1,"tokens_out":2})";
    else j.expected = R"({"content":"echo )" + prompt + R"("})";
    jobs.push_back(j);
  }
  for (int i = 0; i < lists; ++i) {
    const std::string p = list_providers[i % std::size(list_providers)];
    SoakJob j{Kind::list, p, R"({"provider":")" + p + R"(","list_models":true})", std::nullopt, ""};
    if (p == "ollama") j.expected = R"({"models":["llama3:latest","qwen2:7b"]})";
    else if (p == "vaska") j.expected = R"({"models":["zai-glm-4.7"]})";
    else if (p == "riradud") j.expected = R"({"models":["companion-model"]})";
    else j.expected = R"({"models":["model-a","model-b"]})";
    jobs.push_back(j);
  }
  for (int i = 0; i < commands; ++i) {
    const std::string p = command_providers[i % std::size(command_providers)];
    SoakJob j{Kind::command, p, R"({"provider":")" + p + R"(","command":"c)" + std::to_string(i) + R"("})", std::nullopt,
              ""};
    // A command to openai keeps nullopt, so any reply is accepted for it.
    if (p == "vaska") j.expected = R"({"hosted":"/api/command","echo":""})";
    else if (p == "apple") j.expected = R"({"ok":true})";
    jobs.push_back(j);
  }
  // A fixed seed gives the same order on every run with a given standard library, so a failing mix
  // can be run again.
  std::mt19937 rng(4242);
  std::shuffle(jobs.begin(), jobs.end(), rng);
  return jobs;
}

// Runs the jobs `concurrency` at a time within `time_limit`; true per job
// answered as expected.
std::vector<bool> run_jobs(const e2e::TempHome& home, const std::vector<SoakJob>& jobs, int concurrency,
                           e2e::ms time_limit) {
  std::vector<bool> answered(jobs.size(), false);
  std::atomic<size_t> next{0};
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  std::vector<std::thread> workers;
  for (int w = 0; w < concurrency; ++w) {
    // The workers hold references to this function's locals, which is sound because they are
    // joined before it returns.
    workers.emplace_back([&] {
      // The atomic increment gives an index to one worker only. The time limit is checked between
      // jobs, not during one, so a request already under way can outlast it by up to its own 30
      // seconds. Jobs not started in time stay false and count as unanswered.
      for (size_t i; (i = next++) < jobs.size() && std::chrono::steady_clock::now() < deadline;) {
        auto reply = e2e::request(home, jobs[i].request, 30s);
        answered[i] = reply.has_value() && (!jobs[i].expected || *reply == *jobs[i].expected);
      }
    });
  }
  for (auto& t : workers) t.join();
  return answered;
}

TEST_F(JournalTest, SoakOfMixedTrafficKeepsLedgerJournalAndDescriptorsExact) {
  // The fake's usual answer, given 15 ms later.
  ProviderReply held;
  held.default_answer = true;
  held.delay_ms = 15;  // keeps transfers overlapping
  auto start_scripted_fakes = [&] {
    ASSERT_TRUE(fakes_->start()) << "fake providers did not start";
    ASSERT_TRUE(fakes_->script(ProviderMatch{}, held));
  };
  // Needed again after every descriptor count, because counting stops the providers; the delayed
  // answer is then set anew too.
  start_scripted_fakes();
  mlx_->set_handler(companion_answer);
  apple_->set_handler(companion_answer);
  start_daemon();
  const pid_t pid = daemon_->pid();

  // libcurl rightly keeps idle provider connections for reuse, and how many
  // depends on timing. To count descriptors exactly, the pool is emptied
  // before each count: the providers go away, and a transfer started a
  // second or more after libcurl's last look makes it close dead pooled
  // connections (a model list, refused: no journal line, no usage). Rounds
  // repeat until the count holds still.
  auto settled_fd_count = [&] {
    // The providers must be gone before the list request below, which relies on being refused. The
    // companions keep running.
    fakes_->stop();
    int count = e2e::count_open_fds(pid);
    for (int round = 0; round < 5; ++round) {
      std::this_thread::sleep_for(1100ms);
      EXPECT_TRUE(ask(R"({"provider":"vllm","list_models":true})"));
      const int now = e2e::count_open_fds(pid);
      // Two equal counts in a row end the loop. After five rounds, some 5.5 seconds of sleeping,
      // the last count is returned even if it has not settled.
      if (now == count) break;
      count = now;
    }
    return count;
  };

  // A warm-up first, so that whatever the daemon sets up once is in place.
  auto warm_up = soak_jobs(45, 10, 6, 100000);
  auto warm_ok = run_jobs(home_, warm_up, 16, 60s);
  // Fatal, since a baseline taken after a failed warm-up would say nothing about the soak. The
  // warm-up is 61 requests: 45 chats, 10 lists and 6 commands.
  ASSERT_EQ(std::count(warm_ok.begin(), warm_ok.end(), true), static_cast<long>(warm_up.size()));
  const int baseline_fds = settled_fd_count();
  start_scripted_fakes();
  // Read after the warm-up, so that only the growth during the soak is compared. A file that does
  // not exist yet counts as empty.
  const std::string ledger_before = e2e::ledger::read_file(home_.usage_file()).value_or("");
  // The settling above has slept for at least 1.1 seconds, which gives the warm-up's 45 lines time
  // to be written before they are counted as old.
  const size_t lines_before = lines().size();

  constexpr int k_chats = 300, k_lists = 60, k_commands = 40;
  auto jobs = soak_jobs(k_chats, k_lists, k_commands, 0);
  auto started = std::chrono::steady_clock::now();
  auto answered = run_jobs(home_, jobs, 16, 120s);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  std::cout << "[ SOAK     ] " << jobs.size() << " requests in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms\n";

  // Every request answered as expected; tally what the ledger must show.
  std::map<std::string, uint64_t> counted;  // per provider: requests the ledger records
  std::set<std::string> chat_prompts;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const SoakJob& j = jobs[i];
    EXPECT_TRUE(answered[i]) << j.request;
    if (!answered[i]) continue;
    const bool relayed = j.provider == "riradud" || j.provider == "apple";
    // Chats count everywhere; a relayed list or command counts too, since
    // every JSON reply of a companion is recorded.
    if (j.kind == Kind::chat || relayed) ++counted[j.provider];
    if (j.kind == Kind::chat) chat_prompts.insert(j.prompt);
  }
  // Fails when a chat went unanswered as well as when two shared a prompt. The checks below rest
  // on there being 300 distinct prompts.
  ASSERT_EQ(chat_prompts.size(), static_cast<size_t>(k_chats));

  // Ledger: the requests recorded during the soak, per provider.
  const std::string ledger_after = e2e::ledger::read_file(home_.usage_file()).value_or("");
  // The names come from both sides: a provider found just in the ledger is held to a growth of
  // zero, and one that was counted but never recorded is still looked up.
  std::set<std::string> names;
  for (const auto& r : e2e::ledger::records(ledger_after)) names.insert(r.name);
  for (const auto& [name, n] : counted) names.insert(name);
  for (const auto& name : names) {
    // A provider without a record yet is read through an empty one, so its first requests show up
    // as growth.
    const uint64_t before = e2e::ledger::find(ledger_before, name).value_or(e2e::ledger::Record{}).requests;
    const uint64_t after = e2e::ledger::find(ledger_after, name).value_or(e2e::ledger::Record{}).requests;
    EXPECT_EQ(after - before, counted[name]) << name;
  }

  // Journal: exactly one line per chat, each naming its own prompt.
  auto all = journal::wait_for_lines(*daemon_, lines_before + k_chats, 10s);
  // Skips the lines from before the soak. Output is only ever appended, so at least that many are
  // present.
  std::vector<std::string> soak_lines(all.begin() + static_cast<long>(lines_before), all.end());
  EXPECT_EQ(soak_lines.size(), static_cast<size_t>(k_chats));
  std::map<std::string, int> lines_per_prompt;
  std::set<std::string> ids;
  for (const auto& text : soak_lines) {
    auto line = journal::parse(text);
    ASSERT_TRUE(line) << text;
    // A line without a string prompt is filed under a name that no chat uses, and it then fails
    // the comparison of sizes below.
    ++lines_per_prompt[journal::string_member(line.get(), "prompt").value_or("(none)")];
    ids.insert(journal::string_member(line.get(), "request_id").value_or(""));
    EXPECT_EQ(journal::int_member(line.get(), "status_code"), 200) << text;
  }
  for (const auto& prompt : chat_prompts) EXPECT_EQ(lines_per_prompt[prompt], 1) << prompt;
  // The loop above finds prompts with no line or with several. This finds lines whose prompt
  // belongs to none of the chats.
  EXPECT_EQ(lines_per_prompt.size(), chat_prompts.size());
  EXPECT_EQ(ids.size(), soak_lines.size()) << "request ids must differ";

  // Descriptors: every client connection, relay socket and transfer closed again.
  settled_fd_count();
  int now = -1;
  // Descriptors may still be closing, hence the wait of up to 5 seconds. The listing of open
  // descriptors is built only if the check fails, and it needs the daemon alive, so the stop comes
  // last.
  EXPECT_TRUE(e2e::wait_until([&] { return (now = e2e::count_open_fds(pid)) == baseline_fds; }, 5s))
      << "open descriptors: " << now << ", before the soak: " << baseline_fds << "\n" << describe_fds(pid);
  EXPECT_EQ(daemon_->stop(), 0);
}

}  // namespace
