/*
 * Drops one json-c reference; the last one frees the object.
 */
#include "base/owned_memory.h"

#include <json-c/json.h>

void json_put_deleter::operator()(json_object* obj) const noexcept { json_object_put(obj); }
