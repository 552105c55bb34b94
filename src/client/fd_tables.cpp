#include "client/fd_tables.h"

client_conn* client_table[k_fd_table_size];
client_conn* relay_table[k_fd_table_size];
