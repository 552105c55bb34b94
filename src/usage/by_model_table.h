// The by-model usage file's arithmetic on a mapped image of
// by_model_layout::k_file_size bytes, with an index in memory that finds a
// (provider, model, day) slot in O(1). Pure: no system calls; usage/by_model.cpp
// runs it over the shared mapping, the unit tests over a buffer.
#pragma once

#include <cstdint>
#include <vector>

struct by_model_key {
    const char* provider;  // the catalogue name
    const char* model;     // cut to by_model_layout::k_model_max bytes in the file
    uint32_t day;          // local date as YYYYMMDD
};

// One chat's counts. Failed chats count as a request and an error.
struct by_model_counts {
    bool failed = false;
    uint64_t input = 0;
    uint64_t output = 0;
    uint64_t cache_read = 0;
    uint64_t cache_write = 0;
    uint64_t reasoning = 0;
    uint64_t latency_ms = 0;
};

// Open addressing over slot numbers; rebuilt from the image whenever the
// image may have changed behind it (mapped anew, shortened, a day dropped).
class by_model_index {
public:
    by_model_index();
    void rebuild(const unsigned char* image);
    // The slot number (sequence % k_slots) holding `key`, or -1.
    int64_t find(const unsigned char* image, const by_model_key& key, uint64_t hash) const;
    void insert(uint32_t slot, uint64_t hash);

private:
    std::vector<uint64_t> entries_;  // (hash >> 32) << 32 | (slot + 1); 0: empty
};

uint64_t by_model_hash(const by_model_key& key);

// Sets the image up unless it already holds a sound ring of this version.
void by_model_prepare(unsigned char* image);

// Adds one chat to its slot, creating the slot (and dropping the oldest day
// when the ring is full) as needed. Returns the slot number; *created tells
// whether it is new, *dropped whether a day was dropped (the index was rebuilt).
uint32_t by_model_record(unsigned char* image, by_model_index& index, const by_model_key& key,
                         const by_model_counts& counts, bool* created, bool* dropped);
