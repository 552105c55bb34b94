// Work that waits for the end of the current libcurl call: libcurl's
// callbacks only note it here, and the engine does it once the call has
// returned. One intrusive list: each record (and each socket that holds a
// queued reset) has its own link, listed at most once whatever work it
// waits for, so noting and dropping work cost no search.
#pragma once

#include <bit>
#include <cstdint>

struct client_conn;

// The kinds of pending work; a link may wait for several at once.
enum class pending_work : uint8_t {
    frames_to_write = 1,  // a stream queued frames after its client's first write
    stream_ended = 2,     // a stream queued its last frame: its transfer ends
    unwatchable = 4,      // libcurl gave the transfer a socket past the tables
    reset_queued = 8,     // a socket's connection holds the reset of an abandoned stream
};
inline constexpr int k_pending_kinds = 4;

struct pending_link {
    pending_link* prev = nullptr;
    pending_link* next = nullptr;
    uint8_t work = 0;              // pending_work bits; listed exactly while not 0
    client_conn* conn = nullptr;   // the record the link belongs to, if a record's
    int socket = 0;                // the socket it belongs to, if a socket's (set when noted)
};

struct pending_list {
    pending_link* first = nullptr;
    pending_link* last = nullptr;
    // The next link a walk visits: a link that leaves the list meanwhile
    // moves it on, so a walk survives any change of the list.
    pending_link* cursor = nullptr;
    bool walking = false;
    int listed[k_pending_kinds] = {};  // links waiting for each kind
};

// Notes the work on the link, unless it waits for it already: the link goes
// (or moves) to the end of the list, so a walk under way still reaches work
// noted during it.
void pending_note(pending_list& list, pending_link& link, pending_work work);
// Drops every kind of work from the link, which leaves the list.
void pending_forget(pending_list& list, pending_link& link);

[[nodiscard]] inline bool pending_has(const pending_link& link, pending_work work) {
    return (link.work & static_cast<uint8_t>(work)) != 0;
}
// Links waiting for the work (checked after every libcurl call, so inline).
[[nodiscard]] inline int pending_count(const pending_list& list, pending_work work) {
    return list.listed[std::countr_zero(static_cast<unsigned>(work))];
}

// Takes one kind of work from each link waiting for it, in list order (a
// link's place is that of its latest new work): next() drops the work from
// the link and hands the link over, null once none waits. Between two calls any work may be noted or dropped on any link;
// walks do not nest.
class pending_walk {
public:
    pending_walk(pending_list& list, pending_work work);
    ~pending_walk();
    pending_walk(const pending_walk&) = delete;
    pending_walk& operator=(const pending_walk&) = delete;
    [[nodiscard]] pending_link* next();

private:
    pending_list& list_;
    pending_work work_;
};
