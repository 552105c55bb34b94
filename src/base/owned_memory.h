// Owning pointers for the C allocations the daemon and the tools hold:
// malloc'd buffers and texts, and json-c references. Header-only, so the
// tools share them without linking any of the daemon's code.
#pragma once

#include <cstdlib>
#include <memory>

// json-c's release, declared as json-c declares it, so that code holding a
// JsonPtr without building JSON (the transfer engine) needs no json-c header.
struct json_object;
extern "C" int json_object_put(json_object* obj);

struct free_deleter {
    void operator()(void* p) const noexcept { free(p); }
};
template <class T>
using MallocPtr = std::unique_ptr<T, free_deleter>;

// Holds one owned json-c reference (json_object_put on release).
struct json_put_deleter {
    void operator()(json_object* obj) const noexcept { json_object_put(obj); }
};
using JsonPtr = std::unique_ptr<json_object, json_put_deleter>;
