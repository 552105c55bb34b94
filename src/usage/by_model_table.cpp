#include "usage/by_model_table.h"

#include "usage/by_model_layout.h"

#include <bit>
#include <cstring>

using namespace by_model_layout;

namespace {

// Whole 8-byte loads and stores: a reader that copies the file while the
// daemon writes sees each total before or after a chat, never half of it.
uint64_t load64(const unsigned char* p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}
void store64(unsigned char* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    memcpy(p, &v, sizeof v);
}
uint32_t load32(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}
void store32(unsigned char* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    memcpy(p, &v, sizeof v);
}
void add_to(unsigned char* field, uint64_t amount) { store64(field, load64(field) + amount); }

constexpr size_t k_index_size = size_t{k_slots} * 2;  // at most half full
static_assert((k_index_size & (k_index_size - 1)) == 0);

uint64_t fnv1a(uint64_t h, const char* text, size_t max) {
    for (size_t i = 0; i < max && text[i] != '\0'; ++i) {
        h ^= static_cast<unsigned char>(text[i]);
        h *= 0x100000001b3ULL;
    }
    return h;
}

uint64_t hash_of_slot(const unsigned char* slot) {
    by_model_key key{reinterpret_cast<const char*>(slot + k_provider_at), reinterpret_cast<const char*>(slot + k_model_at),
                     load32(slot + k_day_at)};
    return by_model_hash(key);
}

bool slot_holds(const unsigned char* slot, const by_model_key& key) {
    return load32(slot + k_day_at) == key.day &&
           strncmp(reinterpret_cast<const char*>(slot + k_provider_at), key.provider, k_provider_max) == 0 &&
           strncmp(reinterpret_cast<const char*>(slot + k_model_at), key.model, k_model_max) == 0;
}

// A sound ring: the sequences in order and no more slots in use than there are.
bool ring_sound(const unsigned char* image) {
    const uint64_t first = load64(image + k_first_at), next = load64(image + k_next_at);
    return first <= next && next - first <= k_slots;
}

}  // namespace

uint64_t by_model_hash(const by_model_key& key) {
    uint64_t h = 0xcbf29ce484222325ULL;
    h = fnv1a(h, key.provider, k_provider_max);
    h = (h ^ 0xff) * 0x100000001b3ULL;  // so that ("ab", "c") and ("a", "bc") differ
    h = fnv1a(h, key.model, k_model_max);
    return (h ^ key.day) * 0x9e3779b97f4a7c15ULL;
}

by_model_index::by_model_index() : entries_(k_index_size, 0) {}

void by_model_index::rebuild(const unsigned char* image) {
    std::fill(entries_.begin(), entries_.end(), 0);
    if (!ring_sound(image)) return;
    const uint64_t next = load64(image + k_next_at);
    for (uint64_t s = load64(image + k_first_at); s < next; ++s)
        insert(static_cast<uint32_t>(s % k_slots), hash_of_slot(image + slot_at(s)));
}

int64_t by_model_index::find(const unsigned char* image, const by_model_key& key, uint64_t hash) const {
    const uint64_t tag = hash >> 32;
    for (size_t at = hash & (k_index_size - 1);; at = (at + 1) & (k_index_size - 1)) {
        const uint64_t entry = entries_[at];
        if (entry == 0) return -1;
        if ((entry >> 32) != tag) continue;
        const uint32_t slot = static_cast<uint32_t>(entry & 0xffffffffu) - 1;
        if (slot_holds(image + k_header_size + k_slot_size * slot, key)) return slot;
    }
}

void by_model_index::insert(uint32_t slot, uint64_t hash) {
    size_t at = hash & (k_index_size - 1);
    while (entries_[at] != 0) at = (at + 1) & (k_index_size - 1);
    entries_[at] = (hash >> 32) << 32 | (uint64_t{slot} + 1);
}

void by_model_prepare(unsigned char* image) {
    if (load64(image + k_magic_at) == k_magic && load32(image + k_slot_count_at) == k_slots && ring_sound(image))
        return;
    memset(image + sizeof(uint64_t), 0, k_header_size - sizeof(uint64_t));
    store32(image + k_slot_count_at, k_slots);
    // The slots need no clearing: none is in use, and each is cleared when taken.
    store64(image + k_magic_at, k_magic);
}

uint32_t by_model_record(unsigned char* image, by_model_index& index, const by_model_key& key,
                         const by_model_counts& counts, bool* created, bool* dropped) {
    *created = *dropped = false;
    const uint64_t hash = by_model_hash(key);
    int64_t found = index.find(image, key, hash);
    if (found < 0) {
        uint64_t first = load64(image + k_first_at);
        const uint64_t next = load64(image + k_next_at);
        if (next - first == k_slots) {
            // Full: the oldest day goes, all of it, in one store.
            const uint32_t oldest = load32(image + slot_at(first) + k_day_at);
            while (first < next && load32(image + slot_at(first) + k_day_at) == oldest) ++first;
            store64(image + k_first_at, first);
            index.rebuild(image);
            *dropped = true;
        }
        unsigned char* slot = image + slot_at(next);
        memset(slot, 0, k_slot_size);
        store32(slot + k_day_at, key.day);
        strncpy(reinterpret_cast<char*>(slot + k_provider_at), key.provider, k_provider_max);
        strncpy(reinterpret_cast<char*>(slot + k_model_at), key.model, k_model_max);
        // Whole before it is counted in: a crash before this store leaves it unused.
        store64(image + k_next_at, next + 1);
        found = static_cast<int64_t>(next % k_slots);
        index.insert(static_cast<uint32_t>(found), hash);
        *created = true;
    }
    unsigned char* slot = image + k_header_size + k_slot_size * static_cast<uint64_t>(found);
    add_to(slot + k_requests_at, 1);
    if (counts.failed) add_to(slot + k_errors_at, 1);
    add_to(slot + k_input_at, counts.input);
    add_to(slot + k_output_at, counts.output);
    add_to(slot + k_cache_read_at, counts.cache_read);
    add_to(slot + k_cache_write_at, counts.cache_write);
    add_to(slot + k_reasoning_at, counts.reasoning);
    add_to(slot + k_latency_total_at, counts.latency_ms);
    if (load64(slot + k_latency_max_at) < counts.latency_ms) store64(slot + k_latency_max_at, counts.latency_ms);
    return static_cast<uint32_t>(found);
}
