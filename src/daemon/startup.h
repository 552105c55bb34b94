// The daemon's life: start-up in its fixed order, the event loop, shutdown.
#pragma once

// The whole daemon; returns the process exit status.
int daemon_main(int argc, char** argv);
