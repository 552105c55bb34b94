// The user name a client is journaled under. Only the daemon's own user and
// root pass the peer check, so the two names are looked up once, lazily,
// instead of reading the user database on every accept.
#pragma once

#include "base/owned_memory.h"

#include <sys/types.h>

// The two names, each looked up at most once (one cache in the loop's state).
struct cached_name {
    bool looked_up = false;
    MallocPtr<char> name;   // kept as long as the loop
};
struct peer_names {
    cached_name own;
    cached_name root;
};

// True for the only peers admitted: the daemon's own uid and root.
bool peer_allowed(uid_t peer_uid, bool have_creds);
// The admitted peer's user name (static storage), or null when it has none.
const char* peer_user_name(peer_names& names, uid_t peer_uid);
