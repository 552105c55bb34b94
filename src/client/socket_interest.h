// The client socket's epoll registration, changed only through here so that
// the known state picks ADD or MOD and an unchanged set costs no system call.
#pragma once

#include <cstdint>

struct client_conn;

void conn_set_interest(client_conn* conn, uint32_t events);
