// Gives the admission (transfer/host_admission.h) the connection limits of
// the rows that set their own (provider/local_connections.h). Start-up calls
// it once, after the rows' addresses and limits are read.
#pragma once

void admission_from_row_limits();
