#include "client/peer_user.h"

#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

namespace {

const char* lookup(cached_name& cache, uid_t uid) {
    if (cache.looked_up) return cache.name.get();
    passwd entry{};
    passwd* found = nullptr;
    char text[4096];
    // A failed lookup (say, no descriptor free for the user database) is
    // asked again at the next accept; only "no such user" is remembered.
    if (getpwuid_r(uid, &entry, text, sizeof text, &found) != 0) return nullptr;
    if (found != nullptr && found->pw_name != nullptr) {
        cache.name.reset(strdup(found->pw_name));
        if (cache.name == nullptr) return nullptr;
    }
    cache.looked_up = true;
    return cache.name.get();
}

uid_t own_uid() {
    static const uid_t uid = geteuid();
    return uid;
}

}  // namespace

// Only the daemon's own user (and root) may use it: the socket is 0600, but a
// descriptor passed on or a widened mode must not let another user spend the
// owner's keys and quota.
bool peer_allowed(uid_t peer_uid, bool have_creds) { return have_creds && (peer_uid == own_uid() || peer_uid == 0); }

const char* peer_user_name(peer_names& names, uid_t peer_uid) {
    // The daemon refuses to run as root, so the two caches never overlap.
    return peer_uid == 0 ? lookup(names.root, 0) : lookup(names.own, peer_uid);
}
