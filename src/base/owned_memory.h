// Owning pointers for the C allocations the record and its helpers hold:
// malloc'd buffers and texts, and json-c references.
#pragma once

#include <cstdlib>
#include <memory>

struct json_object;

struct free_deleter {
    void operator()(void* p) const noexcept { free(p); }
};
template <class T>
using MallocPtr = std::unique_ptr<T, free_deleter>;

// Holds one owned json-c reference (json_object_put on release).
struct json_put_deleter {
    void operator()(json_object* obj) const noexcept;
};
using JsonPtr = std::unique_ptr<json_object, json_put_deleter>;
