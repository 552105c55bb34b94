#include "engine/pending_work.h"

#include <cstdio>
#include <cstdlib>

namespace {

int kind_index(pending_work work) { return std::countr_zero(static_cast<unsigned>(work)); }

void unlink(pending_list& list, pending_link& link) {
    if (list.cursor == &link) list.cursor = link.next;
    (link.prev ? link.prev->next : list.first) = link.next;
    (link.next ? link.next->prev : list.last) = link.prev;
    link.prev = link.next = nullptr;
}

void append(pending_list& list, pending_link& link) {
    link.prev = list.last;
    link.next = nullptr;
    (list.last ? list.last->next : list.first) = &link;
    list.last = &link;
    // A walk that has passed the end would otherwise stop before this link.
    if (list.walking && list.cursor == nullptr) list.cursor = &link;
}

void pending_drop(pending_list& list, pending_link& link, pending_work work) {
    const auto bit = static_cast<uint8_t>(work);
    if ((link.work & bit) == 0) return;
    link.work &= static_cast<uint8_t>(~bit);
    --list.listed[kind_index(work)];
    if (link.work == 0) unlink(list, link);
}

}  // namespace

void pending_note(pending_list& list, pending_link& link, pending_work work) {
    const auto bit = static_cast<uint8_t>(work);
    if ((link.work & bit) != 0) return;
    if (link.work != 0) unlink(list, link);
    append(list, link);
    ++list.listed[kind_index(work)];
    link.work |= bit;
}

void pending_forget(pending_list& list, pending_link& link) {
    if (link.work == 0) return;
    for (int i = 0; i < k_pending_kinds; ++i) pending_drop(list, link, static_cast<pending_work>(1 << i));
}

pending_walk::pending_walk(pending_list& list, pending_work work) : list_(list), work_(work) {
    // One cursor: a nested walk would lose the outer one's place.
    if (list.walking) {
        fputs("divavo: internal error: nested walk of the pending work\n", stderr);
        abort();
    }
    list.walking = true;
    list.cursor = list.first;
}

pending_walk::~pending_walk() {
    list_.walking = false;
    list_.cursor = nullptr;
}

pending_link* pending_walk::next() {
    while (pending_count(list_, work_) > 0 && list_.cursor != nullptr) {
        pending_link& link = *list_.cursor;
        list_.cursor = link.next;
        if (!pending_has(link, work_)) continue;
        pending_drop(list_, link, work_);
        return &link;
    }
    return nullptr;
}
