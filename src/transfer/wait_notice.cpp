#include "transfer/wait_notice.h"

#include "base/json_build.h"
#include "client/client_conn.h"

#include <json-c/json.h>

std::string wait_notice_frame(const char* row_name) {
    JsonPtr frame(json_object_new_object());
    if (frame == nullptr) return {};
    json_object_object_add(frame.get(), "waiting", json_object_new_string(row_name));
    return json_object_to_json_string_ext(frame.get(), JSON_C_TO_STRING_PLAIN);
}

std::string wait_over_frame(int64_t waited_ms) {
    return "{\"waited_ms\":" + std::to_string(waited_ms) + "}";
}

void send_wait_notice(client_conn& conn, const std::string& frame) {
    if (frame.empty() || !frame_queue(conn.out, frame.data(), frame.size())) return;
    // A client that left is seen by its hang-up report; a full socket (no
    // reader yet) keeps the rest queued ahead of the answer's frames.
    (void)frame_write(conn.fd, conn.out);
}
