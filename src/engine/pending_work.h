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

// The list's own steps; the calls below are what the engine uses. Inline:
// they run around every libcurl call.
namespace pending_detail {

inline int kind_index(pending_work work) { return std::countr_zero(static_cast<unsigned>(work)); }

inline void unlink(pending_list& list, pending_link& link) {
    if (list.cursor == &link) list.cursor = link.next;
    (link.prev ? link.prev->next : list.first) = link.next;
    (link.next ? link.next->prev : list.last) = link.prev;
    link.prev = link.next = nullptr;
}

inline void append(pending_list& list, pending_link& link) {
    link.prev = list.last;
    link.next = nullptr;
    (list.last ? list.last->next : list.first) = &link;
    list.last = &link;
    // A walk that has passed the end would otherwise stop before this link.
    if (list.walking && list.cursor == nullptr) list.cursor = &link;
}

inline void drop(pending_list& list, pending_link& link, pending_work work) {
    const auto bit = static_cast<uint8_t>(work);
    if ((link.work & bit) == 0) return;
    link.work &= static_cast<uint8_t>(~bit);
    --list.listed[kind_index(work)];
    if (link.work == 0) unlink(list, link);
}

// One cursor: a nested walk would lose the outer one's place.
[[noreturn]] void nested_walk();

}  // namespace pending_detail

// Notes the work on the link, unless it waits for it already: the link goes
// (or moves) to the end of the list, so a walk under way still reaches work
// noted during it.
inline void pending_note(pending_list& list, pending_link& link, pending_work work) {
    const auto bit = static_cast<uint8_t>(work);
    if ((link.work & bit) != 0) return;
    if (link.work != 0) pending_detail::unlink(list, link);
    pending_detail::append(list, link);
    ++list.listed[pending_detail::kind_index(work)];
    link.work |= bit;
}

// Drops every kind of work from the link, which leaves the list.
inline void pending_forget(pending_list& list, pending_link& link) {
    if (link.work == 0) return;
    for (int i = 0; i < k_pending_kinds; ++i) pending_detail::drop(list, link, static_cast<pending_work>(1 << i));
}

[[nodiscard]] inline bool pending_has(const pending_link& link, pending_work work) {
    return (link.work & static_cast<uint8_t>(work)) != 0;
}
// Links waiting for the work.
[[nodiscard]] inline int pending_count(const pending_list& list, pending_work work) {
    return list.listed[pending_detail::kind_index(work)];
}

// Takes one kind of work from each link waiting for it, in list order (a
// link's place is that of its latest new work): next() drops the work from
// the link and hands the link over, null once none waits. Between two calls
// any work may be noted or dropped on any link; walks do not nest.
class pending_walk {
public:
    pending_walk(pending_list& list, pending_work work) : list_(list), work_(work) {
        if (list.walking) pending_detail::nested_walk();
        list.walking = true;
        list.cursor = list.first;
    }
    ~pending_walk() {
        list_.walking = false;
        list_.cursor = nullptr;
    }
    pending_walk(const pending_walk&) = delete;
    pending_walk& operator=(const pending_walk&) = delete;

    [[nodiscard]] pending_link* next() {
        while (pending_count(list_, work_) > 0 && list_.cursor != nullptr) {
            pending_link& link = *list_.cursor;
            list_.cursor = link.next;
            if (!pending_has(link, work_)) continue;
            pending_detail::drop(list_, link, work_);
            return &link;
        }
        return nullptr;
    }

private:
    pending_list& list_;
    pending_work work_;
};
