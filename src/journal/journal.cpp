#include "journal/journal.h"

#include "journal/prompt_text.h"

#include "base/utf8_repair.h"

#include <json-c/json.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <ctime>
#include <new>
#include <string>
#include <unistd.h>

namespace {

// getrandom needs no descriptor; /dev/urandom stands in where it is missing
// or (early in boot) not yet seeded, since it never blocks.
bool random_bytes(unsigned char* out, size_t len) {
    if (getrandom(out, len, GRND_NONBLOCK) == static_cast<ssize_t>(len)) return true;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t got = read(fd, out, len);
    close(fd);
    return got == static_cast<ssize_t>(len);
}

constexpr size_t k_id_bytes = request_id_pool::k_id_bytes;

bool identity_bytes(request_id_pool& ids, unsigned char* out) {
    if (ids.left == 0) {
        if (!random_bytes(ids.bytes, sizeof ids.bytes)) return false;
        ids.left = sizeof ids.bytes;
    }
    unsigned char* taken = ids.bytes + sizeof ids.bytes - ids.left;
    memcpy(out, taken, k_id_bytes);
    memset(taken, 0, k_id_bytes);
    ids.left -= k_id_bytes;
    return true;
}

}  // namespace

char* make_request_id(request_id_pool& ids) {
    unsigned char b[k_id_bytes];
    if (!identity_bytes(ids, b)) return nullptr;
    char* id = static_cast<char*>(malloc(37));
    if (id == nullptr) return nullptr;
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    snprintf(id, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3],
             b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return id;
}

bool format_timestamp(int64_t seconds, int64_t microseconds, char out[32]) {
    time_t t = static_cast<time_t>(seconds);
    tm parts{};
    if (gmtime_r(&t, &parts) == nullptr) return false;
    strftime(out, 24, "%Y-%m-%dT%H:%M:%S", &parts);
    snprintf(out + 19, 13, ".%03dZ", static_cast<int>(microseconds / 1000));
    return true;
}

namespace {

// Every member but the prompt.
void capture_identity(request_id_pool& ids, journal_entry& entry, json_object* request, const char* default_model) {
    entry.request_id.reset(make_request_id(ids));
    timeval now{};
    gettimeofday(&now, nullptr);
    entry.wall_start_sec = now.tv_sec;
    entry.wall_start_usec = now.tv_usec;
    json_object* model = nullptr;
    if (json_object_object_get_ex(request, "model", &model) && json_object_is_type(model, json_type_string))
        entry.model.reset(strdup(json_object_get_string(model)));
    else
        entry.model.reset(strdup(default_model));
}

}  // namespace

void journal_capture(request_id_pool& ids, journal_entry& entry, json_object* request, const char* default_model) {
    capture_identity(ids, entry, request, default_model);
    entry.prompt.reset(prompt_json_text(request));
}

void journal_capture(request_id_pool& ids, journal_entry& entry, json_object* request, const char* default_model,
                     const canonical::chat_request& chat) {
    capture_identity(ids, entry, request, default_model);
    entry.prompt.reset(chat_prompt_json_text(chat));
}

journal_line journal_line_build(const journal_entry& entry, const journal_outcome& outcome) {
    JsonPtr tool_calls(outcome.tool_calls);  // ours from here on, whatever happens
    JsonPtr divavo(outcome.divavo);
    json_object* usage = outcome.usage;       // likewise
    journal_line line;
    line.object.reset(json_object_new_object());
    if (line.object == nullptr) {
        json_object_put(usage);
        return line;
    }
    json_object* object = line.object.get();
    // Every name is a literal and added once: json-c need not copy or look it up.
    auto add = [object](const char* name, json_object* value) {
        json_object_object_add_ex(object, name, value, JSON_C_OBJECT_ADD_KEY_IS_NEW | JSON_C_OBJECT_ADD_CONSTANT_KEY);
    };

    timeval now{};
    gettimeofday(&now, nullptr);
    char stamp[32];
    if (format_timestamp(now.tv_sec, now.tv_usec, stamp))
        add("timestamp", json_object_new_string(stamp));

    auto add_text = [&add](const char* name, const char* value) {
        if (value != nullptr) add(name, json_object_new_string(value));
    };
    add_text("request_id", entry.request_id.get());
    add_text("user", outcome.user);
    add_text("provider", outcome.provider);
    add_text("model", entry.model.get());
    if (entry.prompt != nullptr) {
        // Already JSON text: printed as it stands.
        json_object* prompt = json_object_new_string("");
        if (prompt != nullptr)
            json_object_set_serializer(prompt, json_object_userdata_to_json_string, entry.prompt.get(), nullptr);
        add("prompt", prompt);
    }
    add_text("response", outcome.response);
    if (tool_calls != nullptr) add("tool_calls", tool_calls.release());
    add("status_code", json_object_new_int(outcome.status_code));

    gettimeofday(&now, nullptr);
    int64_t latency_ms = (static_cast<int64_t>(now.tv_sec) - entry.wall_start_sec) * 1000 +
                         (now.tv_usec - entry.wall_start_usec) / 1000;
    add("latency_ms", json_object_new_int64(latency_ms));
    if (usage != nullptr) add("usage", usage);
    if (divavo != nullptr) add("divavo", divavo.release());
    // Without memory for the text the line is lost, never the request.
    line.text = json_object_to_json_string_length(object, JSON_C_TO_STRING_SPACED, &line.len);
    // Prompts and answers may hold bytes that are not UTF-8; strict readers
    // of the journal refuse the whole line for one.
    try {
        std::string repaired;
        if (line.text != nullptr && utf8_repaired_copy(std::string_view(line.text, line.len), &repaired)) {
            line.repaired.reset(new char[repaired.size()]);
            memcpy(line.repaired.get(), repaired.data(), repaired.size());
            line.text = line.repaired.get();
            line.len = repaired.size();
        }
    } catch (const std::bad_alloc&) {
        line.text = nullptr;
    }
    return line;
}

namespace {

// How long a descriptor that would block (stderr set non-blocking by whoever
// shares it) may take no byte before the rest of the line is given up: the
// loop serves every other client meanwhile, so it must not wait for good.
constexpr int k_stall_ms = 1000;

// Moves past `written` bytes of the pieces; returns how many pieces remain.
int advance(iovec*& pieces, int count, size_t written) {
    while (count > 0 && written >= pieces->iov_len) {
        written -= pieces->iov_len;
        ++pieces;
        --count;
    }
    if (count > 0) {
        pieces->iov_base = static_cast<char*>(pieces->iov_base) + written;
        pieces->iov_len -= written;
    }
    return count;
}

}  // namespace

void journal_line_write(const journal_line& line, int fd) {
    if (line.text == nullptr) return;
    char newline = '\n';
    iovec storage[2] = {{const_cast<char*>(line.text), line.len}, {&newline, 1}};
    iovec* pieces = storage;
    int count = 2;
    while (count > 0) {
        ssize_t n = writev(fd, pieces, count);
        if (n > 0) {
            count = advance(pieces, count, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        pollfd ready{fd, POLLOUT, 0};
        if (n < 0 && errno == EAGAIN && poll(&ready, 1, k_stall_ms) > 0) continue;
        return;
    }
}
