// Completion of finished transfers, in-process: a record with a socket pair
// for its client, a captured body, and answer_transfer as the loop calls it.
// Also routing under failed allocations, which needs the same injection.
//
// This binary replaces the global operator new (to make the n-th allocation
// fail) and json_tokener_parse_ex (to count parses, forwarding to json-c).
// Both are inert unless a test arms them.
#include "base/daemon_state.h"
#include "client/client_conn.h"
#include "client/fd_tables.h"
#include "client/loop_state.h"
#include "provider/catalogue.h"
#include "daemon/routing.h"
#include "transfer/capture.h"
#include "answer/completion.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

namespace {

long allocations_until_failure = 0;  // 0: off; n: the n-th allocation from now throws
bool allocation_failed = false;
int parses = 0;

void* allocate(size_t size) {
    if (allocations_until_failure > 0 && --allocations_until_failure == 0) {
        allocation_failed = true;
        throw std::bad_alloc();
    }
    if (void* p = malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

// Every form goes through malloc and free, so the sanitizers see matching pairs.
void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }

extern "C" json_object* json_tokener_parse_ex(json_tokener* tokener, const char* text, int len) {
    using parse_fn = json_object* (*)(json_tokener*, const char*, int);
    static const parse_fn real = reinterpret_cast<parse_fn>(dlsym(RTLD_NEXT, "json_tokener_parse_ex"));
    ++parses;
    return real(tokener, text, len);
}

namespace {

using kind = request_kind;

struct finished {
    const char* provider;
    kind what;
    std::string body;  // empty: none arrived
    bool transfer_ok;
};

// A fresh record for a client connected through a socket pair; the client's end is *peer.
// The loop the test records belong to.
loop_state& test_loop() {
    static loop_state* loop = new loop_state{};
    return *loop;
}

client_conn* client_record(int* peer) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
    timeval two_seconds{2, 0};
    setsockopt(pair[1], SOL_SOCKET, SO_RCVTIMEO, &two_seconds, sizeof two_seconds);
    *peer = pair[1];
    auto* conn = new client_conn{};
    conn->loop = &test_loop();
    conn->fd = pair[0];
    conn->relay.fd = -1;
    return conn;
}

// A routed record whose transfer has just finished; its client is *peer.
client_conn* finished_record(const finished& f, int* peer) {
    client_conn* conn = client_record(peer);
    if (conn == nullptr) return nullptr;
    conn->provider = provider_lookup(f.provider);
    conn->kind = f.what;
    clock_gettime(CLOCK_MONOTONIC, &conn->mono_start);
    if (!f.body.empty()) on_response_body(const_cast<char*>(f.body.data()), 1, f.body.size(), &conn->http.resp);
    if (!f.transfer_ok) strcpy(conn->http.error_text, "Connection reset");
    return conn;
}

// Every byte the client receives until the daemon's side is closed.
std::string read_to_end(int fd) {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << "the connection was left open";
    return got;
}

class Completion : public ::testing::Test {
 protected:
    void SetUp() override { log_mode = 1; }
    void TearDown() override { log_mode = 0; }
};

const finished k_outcomes[] = {
    {"openai", kind::chat,
     R"({"choices":[{"message":{"content":"a translated answer"}}],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
     true},
    {"anthropic", kind::chat, R"({"error":{"type":"overloaded_error","message":"try again later"}})", true},
    {"vaska", kind::chat, R"({"hosted":"an answer passed through"})", true},
    {"openai", kind::model_list, R"({"data":[{"id":"model-with-a-long-name"}]})", true},
    {"mistral", kind::model_list, R"({"error":"a refusal with its reason"})", true},
    {"openai", kind::command, R"({"command":"answer passed through"})", true},
    {"groq", kind::chat, R"({"usage":{"prompt_tokens":1,"completion_tokens":2}})", false},
    {"openai", kind::model_list, "", false},
};

// Failing each allocation in turn: the connection either gets its whole
// reply or is closed without a byte, chats journal the failure, and nothing
// escapes to end the process.
TEST_F(Completion, RunningOutOfMemoryClosesOnlyThatConnection) {
    for (const auto& f : k_outcomes) {
        SCOPED_TRACE(std::string(f.provider) + " " + f.body);
        long failures = 0;
        for (long nth = 1;; ++nth) {
            ASSERT_LT(nth, 100) << "the reply path never finished";
            int peer = -1;
            client_conn* conn = finished_record(f, &peer);
            ASSERT_NE(conn, nullptr);
            testing::internal::CaptureStderr();
            allocation_failed = false;
            allocations_until_failure = nth;
            answer_transfer(conn_adopt(conn), f.transfer_ok, f.transfer_ok ? 200 : 0);
            allocations_until_failure = 0;
            const std::string journal = testing::internal::GetCapturedStderr();
            const std::string received = read_to_end(peer);
            close(peer);
            if (!allocation_failed) {
                ASSERT_GT(received.size(), 4u) << "a whole reply once memory suffices";
                break;
            }
            ++failures;
            EXPECT_EQ(received, "") << "failed allocation #" << nth;
            if (f.what == kind::chat)
                EXPECT_NE(journal.find(R"("response": "Failed to allocate memory")"), std::string::npos) << journal;
            else
                EXPECT_EQ(journal, "");
        }
        EXPECT_GT(failures, 0) << "the reply path allocates, so some failure must have been injected";
    }
}

// With the journal on, a body used to be parsed for the journal's usage, for
// the ledger and for the reply: three times the work on a large answer.
TEST_F(Completion, ParsesTheBodyOnce) {
    for (const auto& f : k_outcomes) {
        SCOPED_TRACE(std::string(f.provider) + " " + f.body);
        int peer = -1;
        client_conn* conn = finished_record(f, &peer);
        ASSERT_NE(conn, nullptr);
        testing::internal::CaptureStderr();
        parses = 0;
        answer_transfer(conn_adopt(conn), f.transfer_ok, f.transfer_ok ? 200 : 0);
        const int counted = parses;
        testing::internal::GetCapturedStderr();
        read_to_end(peer);
        close(peer);
        const bool needed = f.what != kind::command && !f.body.empty();
        EXPECT_EQ(counted, needed ? 1 : 0);
    }
}

// Routing until the transfer starts (the loop never runs here, so a started
// transfer is abandoned at once): the CA search and the debug dumps allocate
// on the way.
TEST(Routing, RunningOutOfMemoryClosesOnlyThatConnection) {
    debug_mode = 1;
    const std::string request = R"({"provider":"openai","messages":[{"role":"user","content":"a question"}],"token":"k"})";
    long failures = 0;
    for (long nth = 1;; ++nth) {
        ASSERT_LT(nth, 100) << "routing never finished";
        int peer = -1;
        client_conn* conn = client_record(&peer);
        ASSERT_NE(conn, nullptr);
        const int fd = conn->fd;
        test_loop().client_table[fd] = conn;  // tells whether the record outlived routing
        conn->in.payload.reset(static_cast<unsigned char*>(malloc(request.size() + 1)));
        memcpy(conn->in.payload.get(), request.c_str(), request.size() + 1);
        conn->in.len = conn->in.have = request.size();
        testing::internal::CaptureStderr();
        allocation_failed = false;
        allocations_until_failure = nth;
        EXPECT_NO_THROW(route_request(conn_adopt(conn)));
        allocations_until_failure = 0;
        testing::internal::GetCapturedStderr();
        const bool started = test_loop().client_table[fd] != nullptr;
        if (started) {
            EXPECT_NE(test_loop().client_table[fd]->http.easy, nullptr) << "a record kept after routing has its transfer";
            conn_adopt(test_loop().client_table[fd]).reset();
        }
        const std::string received = read_to_end(peer);
        close(peer);
        if (!allocation_failed) {
            EXPECT_TRUE(started) << "the transfer starts once memory suffices";
            break;
        }
        ++failures;
        EXPECT_TRUE(received.empty() || received.find("Provider error") != std::string::npos) << received;
    }
    debug_mode = 0;
    EXPECT_GT(failures, 0);
}

}  // namespace
