#include "journal/journal.h"

#include "client/client_conn.h"
#include "daemon/daemon_state.h"
#include "provider/catalogue.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>
#include <ctime>

char* make_request_id() {
    char* id = static_cast<char*>(malloc(37));
    if (id == nullptr) return nullptr;
    FILE* random = fopen("/dev/urandom", "rb");
    if (random == nullptr) {
        free(id);
        return nullptr;
    }
    setvbuf(random, nullptr, _IONBF, 0);  // read the 16 bytes, not a whole stdio buffer
    unsigned char b[16];
    size_t got = fread(b, 1, sizeof b, random);
    fclose(random);
    if (got < sizeof b) {
        free(id);
        return nullptr;
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    snprintf(id, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3],
             b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return id;
}

namespace {

// The text an element adds to the prompt, or null when it adds nothing.
const char* contributing_text(json_object* element) {
    json_object* content = nullptr;
    if (!json_object_is_type(element, json_type_object) || !json_object_object_get_ex(element, "content", &content) ||
        !json_object_is_type(content, json_type_string))
        return nullptr;
    return json_object_get_string(content);
}

}  // namespace

char* join_prompt(json_object* request) {
    json_object* messages = nullptr;
    if (!json_object_object_get_ex(request, "messages", &messages) || !json_object_is_type(messages, json_type_array))
        return nullptr;
    size_t n = json_object_array_length(messages);
    size_t total = 0;
    for (size_t i = 0; i < n; ++i)
        if (const char* text = contributing_text(json_object_array_get_idx(messages, i))) total += strlen(text);
    char* prompt = static_cast<char*>(malloc(total + n + 1));
    if (prompt == nullptr) return nullptr;
    char* end = prompt;
    for (size_t i = 0; i < n; ++i) {
        const char* text = contributing_text(json_object_array_get_idx(messages, i));
        if (text == nullptr) continue;  // adds nothing, not even a newline
        size_t len = strlen(text);
        memcpy(end, text, len);
        end += len;
        if (i + 1 < n) *end++ = '\n';
    }
    *end = '\0';
    return prompt;
}

bool format_timestamp(int64_t seconds, int64_t microseconds, char out[32]) {
    time_t t = static_cast<time_t>(seconds);
    tm parts{};
    if (gmtime_r(&t, &parts) == nullptr) return false;
    strftime(out, 24, "%Y-%m-%dT%H:%M:%S", &parts);
    snprintf(out + 19, 13, ".%03dZ", static_cast<int>(microseconds / 1000));
    return true;
}

void journal_capture(client_conn* conn, json_object* request) {
    conn->request_id.reset(make_request_id());
    timeval now{};
    gettimeofday(&now, nullptr);
    conn->wall_start_sec = now.tv_sec;
    conn->wall_start_usec = now.tv_usec;
    json_object* model = nullptr;
    if (json_object_object_get_ex(request, "model", &model) && json_object_is_type(model, json_type_string))
        conn->model.reset(strdup(json_object_get_string(model)));
    else
        conn->model.reset(strdup(conn->provider->default_model));
    conn->prompt.reset(join_prompt(request));
}

void journal_write(client_conn* conn, const char* response_text, int status_code) {
    if (!log_mode || conn == nullptr) return;
    json_object* line = json_object_new_object();
    if (line == nullptr) return;

    timeval now{};
    gettimeofday(&now, nullptr);
    char stamp[32];
    if (format_timestamp(now.tv_sec, now.tv_usec, stamp)) json_object_object_add(line, "timestamp", json_object_new_string(stamp));

    auto add_text = [line](const char* name, const char* value) {
        if (value != nullptr) json_object_object_add(line, name, json_object_new_string(value));
    };
    add_text("request_id", conn->request_id.get());
    add_text("user", conn->user);
    add_text("provider", conn->provider_name);
    add_text("model", conn->model.get());
    add_text("prompt", conn->prompt.get());
    add_text("response", response_text);
    json_object_object_add(line, "status_code", json_object_new_int(status_code));

    gettimeofday(&now, nullptr);
    int64_t latency_ms =
        (static_cast<int64_t>(now.tv_sec) - conn->wall_start_sec) * 1000 + (now.tv_usec - conn->wall_start_usec) / 1000;
    json_object_object_add(line, "latency_ms", json_object_new_int64(latency_ms));
    if (conn->usage_json != nullptr) {
        json_object_object_add(line, "usage", conn->usage_json.release());
    }
    // Without memory for the text the line is lost, never the request.
    if (const char* text = json_object_to_json_string(line)) {
        fprintf(stderr, "%s\n", text);
        fflush(stderr);
    }
    json_object_put(line);
}
