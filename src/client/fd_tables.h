// The size of the descriptor-indexed tables the event loop dispatches tagged
// reports by (client/loop_state.h), and what a request is told when no
// descriptor is left for it.
#pragma once

#include <cerrno>

// Descriptors 0..1023 are the only ones the daemon admits to its tables.
inline constexpr int k_fd_table_size = 1024;

// What a request is told when no socket can be made for it: the process or
// the system has no descriptor left (EMFILE, ENFILE), or none below the
// tables' limit.
inline constexpr const char* k_no_descriptor_free_text = "divavo has no file descriptor free";
inline bool is_descriptor_exhaustion(int error) { return error == EMFILE || error == ENFILE; }
