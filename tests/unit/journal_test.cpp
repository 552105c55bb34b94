// The journal's request identity, prompt joining, timestamp and line writer.
//
// This binary replaces getrandom (forwarding to the C library) so a test can
// choose its bytes or make it fail; it is inert unless a test arms it.
#include "journal/journal.h"
#include "journal/prompt_text.h"

#include "dialect/canonical_chat.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>

namespace {

enum class random_source { real, counting_bytes, failing };
random_source getrandom_mode = random_source::real;

}  // namespace

extern "C" ssize_t getrandom(void* buf, size_t len, unsigned int flags) {
    using getrandom_fn = ssize_t (*)(void*, size_t, unsigned int);
    static const getrandom_fn real = reinterpret_cast<getrandom_fn>(dlsym(RTLD_NEXT, "getrandom"));
    switch (getrandom_mode) {
        case random_source::real:
            return real(buf, len, flags);
        case random_source::counting_bytes:
            for (size_t i = 0; i < len; ++i) static_cast<unsigned char*>(buf)[i] = static_cast<unsigned char>(i);
            return static_cast<ssize_t>(len);
        case random_source::failing:
            errno = ENOSYS;
            return -1;
    }
    return -1;
}

namespace {

TEST(RequestId, TakesItsBytesFromGetrandomWithVersionAndVariantSet) {
    request_id_pool ids;
    getrandom_mode = random_source::counting_bytes;
    char* id = make_request_id(ids);
    getrandom_mode = random_source::real;
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(id, "00010203-0405-4607-8809-0a0b0c0d0e0f");
    free(id);
}

// Without getrandom (an old kernel, or a pool not yet seeded) /dev/urandom
// still gives fresh identities.
TEST(RequestId, FallsBackToUrandomWhenGetrandomFails) {
    request_id_pool ids;
    getrandom_mode = random_source::failing;
    char* first = make_request_id(ids);
    char* second = make_request_id(ids);
    getrandom_mode = random_source::real;
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_STRNE(first, second);
    EXPECT_EQ(first[14], '4');
    free(first);
    free(second);
}

TEST(RequestId, IsAVersion4UuidAndFreshEachTime) {
    request_id_pool ids;
    const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        char* id = make_request_id(ids);
        ASSERT_NE(id, nullptr);
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
        free(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// json-c's text for a string, as a fresh object serialises it.
std::string json_text(const char* raw) {
    json_object* string = json_object_new_string(raw);
    std::string text = json_object_to_json_string_ext(string, JSON_C_TO_STRING_PLAIN);
    json_object_put(string);
    return text;
}

std::string plain_text(json_object* object) { return json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN); }

TEST(Prompt, JoinsContributingTexts) {
    struct {
        const char* request;
        const char* prompt;  // null: no prompt member
    } cases[] = {
        {R"({"messages":[{"content":"a"},{"content":"b"}]})", "a\nb"},
        {R"({"messages":[{"content":"a"},{"role":"tool"}]})", "a\n"},
        {R"({"messages":[{"content":"a"},{"content":[{"type":"text","text":"x"}]},{"content":"c"}]})", "a\nc"},
        {R"({"messages":[7,{"content":"only"}]})", "only"},
        {R"({"messages":[]})", ""},
        // Every byte json-c escapes, and bytes it leaves alone.
        {R"({"messages":[{"content":"q\"b\\s/\b\f\n\r\t\u0001\u001f\u007f é"},{"content":"2"}]})",
         "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f \xc3\xa9\n2"},
        // The prompt stops at a NUL; json-c's own text of that string goes on.
        {R"({"messages":[{"content":"ab\u0000cd"},{"content":"e\"f"}]})", "ab\ne\"f"},
        {R"({})", nullptr},
        {R"({"messages":null})", nullptr},
        {R"({"messages":{"content":"a"}})", nullptr},
    };
    for (const auto& c : cases) {
        json_object* request = json_tokener_parse(c.request);
        ASSERT_NE(request, nullptr) << c.request;
        const std::string request_text = plain_text(request);
        char* raw = join_prompt(request);
        char* prompt = prompt_json_text(request);
        if (c.prompt == nullptr) {
            EXPECT_EQ(raw, nullptr) << c.request;
            EXPECT_EQ(prompt, nullptr) << c.request;
        } else {
            ASSERT_NE(raw, nullptr) << c.request;
            ASSERT_NE(prompt, nullptr) << c.request;
            EXPECT_STREQ(raw, c.prompt) << c.request;
            EXPECT_EQ(prompt, json_text(raw)) << c.request;
        }
        // The texts now print what they kept: the request serialises as before.
        EXPECT_EQ(plain_text(request), request_text) << c.request;
        free(prompt);
        free(raw);
        json_object_put(request);
    }
}

// A decoded chat's prompt: system first, then turns and tool results, text
// parts only, each up to its first NUL.
TEST(Prompt, OfADecodedChatJoinsItsTexts) {
    using canonical::part_kind;
    auto part = [](part_kind kind, std::string text) {
        canonical::part p;
        p.kind = kind;
        p.text = std::move(text);
        return p;
    };
    auto text = [&](std::string t) { return part(part_kind::text, std::move(t)); };
    canonical::part result = part(part_kind::tool_result, "");
    result.content = {text("r1"), part(part_kind::image, ""), text("r2")};
    auto chat = [](std::vector<canonical::part> system, std::vector<canonical::message> turns) {
        canonical::chat_request c;
        c.system = std::move(system);
        c.messages = std::move(turns);
        return c;
    };
    canonical::part call = part(part_kind::tool_call, "");
    call.arguments = R"({"x":1})";
    struct {
        const char* what;
        canonical::chat_request chat;
        std::string prompt;
    } cases[] = {
        {"nothing at all", chat({}, {}), ""},
        {"system, then the turns", chat({text("s1"), text("s2")}, {{canonical::role::user, {text("u")}}}), "s1\ns2\nu"},
        {"reasoning, calls and images add nothing, not even a newline",
         chat({}, {{canonical::role::user, {text("q"), part(part_kind::image, "")}},
                   {canonical::role::assistant,
                    {part(part_kind::reasoning, "think"), part(part_kind::redacted_reasoning, "x"), call}},
                   {canonical::role::user, {result, text("next")}}}),
         "q\nr1\nr2\nnext"},
        {"empty texts keep their place", chat({text("")}, {{canonical::role::user, {text(""), text("z")}}}), "\n\nz"},
        {"a text ends at its first NUL",
         chat({}, {{canonical::role::user, {text(std::string("a\0b", 3)), text("c")}}}), "a\nc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char* prompt = chat_prompt_json_text(c.chat);
        ASSERT_NE(prompt, nullptr);
        EXPECT_EQ(prompt, json_text(c.prompt.c_str()));
        free(prompt);
    }
}

TEST(Timestamp, TruncatesMilliseconds) {
    char out[32];
    ASSERT_TRUE(format_timestamp(1765807200, 999500, out));  // 2025-12-15T14:00:00 UTC
    EXPECT_STREQ(out, "2025-12-15T14:00:00.999Z");
    EXPECT_EQ(strlen(out), 24u);
    ASSERT_TRUE(format_timestamp(0, 0, out));
    EXPECT_STREQ(out, "1970-01-01T00:00:00.000Z");
}

// A line far larger than a pipe's buffer, written to a non-blocking pipe
// whose reader is slow: the writer must carry on after partial writes and
// EAGAIN until the reader has the whole line, byte for byte, exactly once.
TEST(JournalLine, ReachesASlowNonBlockingReaderWhole) {
    journal_entry entry;
    std::string prompt(300000, 'p');
    prompt[1000] = '"';  // something to escape
    entry.prompt.reset(strdup(json_text(prompt.c_str()).c_str()));
    entry.model.reset(strdup("a-model"));
    json_object* usage = json_tokener_parse(R"({"token_in":3,"token_out":4})");
    journal_line line = journal_line_build(entry, {"someone", "openai", "an answer", 200, usage, nullptr});
    ASSERT_NE(line.text, nullptr);
    const std::string expected = std::string(line.text, line.len) + "\n";
    EXPECT_NE(expected.find(R"("prompt": "pp)"), std::string::npos);
    EXPECT_NE(expected.find(R"("usage": { "token_in": 3, "token_out": 4 })"), std::string::npos);

    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
    fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
    std::string received;
    std::thread reader([&] {
        fcntl(pipe_fds[0], F_SETFL, 0);  // the reader blocks; only the writer's end stays non-blocking
        char buf[1000];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        ssize_t n;
        while (std::chrono::steady_clock::now() < deadline && (n = read(pipe_fds[0], buf, sizeof buf)) > 0) {
            received.append(buf, static_cast<size_t>(n));
            if (received.size() % 50 < 10) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    journal_line_write(line, pipe_fds[1]);
    close(pipe_fds[1]);
    reader.join();
    close(pipe_fds[0]);
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

// Members left out for every absent text, in the line's fixed order.
TEST(JournalLine, LeavesOutAbsentTexts) {
    journal_entry entry;  // no identity, model or prompt
    journal_line line = journal_line_build(entry, {nullptr, "groq", nullptr, 0, nullptr, nullptr});
    ASSERT_NE(line.text, nullptr);
    std::string text(line.text, line.len);
    const std::regex shape(R"(^\{ "timestamp": "[^"]{24}", "provider": "groq", "status_code": 0, "latency_ms": -?\d+ \}$)");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

}  // namespace
