#include "answer/stream_relay.h"

#include "client/client_conn.h"
#include "client/socket_interest.h"
#include "engine/multiplexer.h"
#include "provider/catalogue.h"
#include "answer/answer_stream.h"
#include "answer/retry_attempts.h"

#include <curl/curl.h>

#include <new>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <vector>

void answer_stream_deleter::operator()(answer_stream* stream) const noexcept { delete stream; }

namespace {

uint64_t waiting_bytes(const frame_out& out) { return out.len - out.off; }

// Writes what the client's socket takes now; the socket is watched for room
// only while frames wait. A failed write changes nothing here: the client's
// hang-up report tears the connection down.
void send_queued(client_conn& conn) {
    if (conn.registered && (conn.interest & EPOLLOUT) != 0) return;  // a write is due already: it takes these too
    switch (frame_write(conn.fd, conn.out)) {
        case frame_write_status::written: return conn_set_interest(&conn, 0);
        case frame_write_status::waiting: return conn_set_interest(&conn, EPOLLOUT);
        case frame_write_status::failed: return;
    }
}

// A provider writing faster than one event per read makes libcurl call the
// body callback once per event, many times within one call (and one call may
// read on for as long as the socket has bytes). The first frames of a call go
// out at once, so a stream's first piece is never held back; the rest wait
// for the end of the call (the engine's pending work) and go out together,
// in one write and one wake-up of the client instead of one per event.
void note_frames_queued(client_conn& conn) {
    if (pending_has(conn.http.pending, pending_work::frames_to_write)) return;
    transfer_note_frames(conn);
    send_queued(conn);
}

// No memory for a frame: a client must never miss one silently, so its
// connection ends (its hang-up report tears the record down) and so does the
// transfer.
size_t end_without_memory(client_conn& conn) {
    shutdown(conn.fd, SHUT_RDWR);
    return CURL_WRITEFUNC_ERROR;
}

}  // namespace

void write_streamed_frames(client_conn& conn) {
    if (waiting_bytes(conn.out) > 0) send_queued(conn);
    // That write may have drained the queue of a stream that paused on it
    // (frames libcurl handed in on a resume wait for this point): no report
    // of room follows an empty queue, so the resume is now.
    if (conn.http.stream_paused) stream_frames_drained(conn);
}

bool attach_chat_stream(client_conn& conn) noexcept {
    return conn.http.stream != nullptr;  // routing gave it its reader
}

size_t on_full_response_header(char* bytes, size_t size, size_t count, void* userdata) noexcept {
    auto& conn = *static_cast<client_conn*>(userdata);
    const size_t n = size * count;
    const std::string_view line(bytes, n);
    constexpr std::string_view k_name = "retry-after:";
    if (line.starts_with("HTTP/")) {
        conn.http.retry_after_s.reset();  // a new response (after a 100 Continue, say)
    } else if (line.size() > k_name.size()) {
        bool same = true;
        for (size_t i = 0; i < k_name.size() && same; ++i)
            same = (line[i] | 0x20) == k_name[i];  // ASCII letters, ':' and '-' are unchanged by the bit
        if (same) {
            // libcurl has read the line before handing it on: seconds, or an
            // HTTP date as the seconds until then (0 for one that has passed).
            curl_off_t seconds = 0;
            curl_easy_getinfo(conn.http.easy, CURLINFO_RETRY_AFTER, &seconds);
            conn.http.retry_after_s = static_cast<int64_t>(seconds);
        }
    }
    return n;
}

size_t on_stream_body(char* bytes, size_t size, size_t count, void* userdata) noexcept {
    auto& conn = *static_cast<client_conn*>(userdata);
    http_exchange& http = conn.http;
    const size_t n = size * count;
    // The last frame is out: the rest is of no use, and the transfer ends
    // after this call. Pausing stops libcurl reading on for it until then.
    if (http.stream->step() != stream_step::open) return CURL_WRITEFUNC_PAUSE;
    if (waiting_bytes(conn.out) > k_stream_pause_above) {
        http.stream_paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (!http.stream_response_known) {
        long status = 0;
        curl_easy_getinfo(http.easy, CURLINFO_RESPONSE_CODE, &status);
        http.stream->set_response(status, http.retry_after_s);
        http.stream_response_known = true;
    }
    // The list is kept between calls (the loop runs one callback at a time),
    // so that a callback costs no allocation for it; its frames are freed
    // on the way out, the last one may be the whole answer.
    static std::vector<std::string> frames;
    struct clear_on_return {
        ~clear_on_return() { frames.clear(); }
    } clear_frames;
    try {
        http.stream->feed(bytes, n, &frames);
    } catch (const std::bad_alloc&) {  // the vector's own growth
        return end_without_memory(conn);
    }
    if (http.stream->out_of_memory()) return end_without_memory(conn);
    if (conn.retry && http.stream->step() != stream_step::open && !frames.empty()) {
        long status = 0;
        curl_easy_getinfo(http.easy, CURLINFO_RESPONSE_CODE, &status);
        try {
            if (!add_attempts_to_frame(frames.back(), conn, status)) return end_without_memory(conn);
        } catch (const std::bad_alloc&) {
            return end_without_memory(conn);
        }
    }
    for (const std::string& frame : frames)
        if (!frame_queue(conn.out, frame.data(), frame.size())) return end_without_memory(conn);
    if (!frames.empty()) {
        if (conn.retry) conn.retry->answer_framed = true;
        note_frames_queued(conn);
    }
    // Its chat is answered: the transfer is ended right after the call (it
    // cannot be taken out inside its own callback), before anything the
    // client does next can be seen.
    if (http.stream->step() != stream_step::open) transfer_note_stream_end(conn);
    return n;
}

void stream_frames_drained(client_conn& conn) {
    if (!conn.http.stream_paused || waiting_bytes(conn.out) > k_stream_resume_at) return;
    if (conn.http.stream->step() != stream_step::open) return;  // ends after the current libcurl call
    conn.http.stream_paused = false;
    // libcurl hands in the held bytes again (on_stream_body may pause anew)
    // and asks for a 0 ms timeout, which drives the transfer on after this batch.
    curl_easy_pause(conn.http.easy, CURLPAUSE_CONT);
}
