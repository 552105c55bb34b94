#include "daemon/startup.h"

#include "base/daemon_state.h"
#include "base/epoll_tag.h"
#include "client/client_conn.h"
#include "client/fd_tables.h"
#include "client/heap_trim.h"
#include "client/loop_state.h"
#include "client/outcome.h"
#include "daemon/event_loop.h"
#include "daemon/stop_signal.h"
#include "provider/catalogue.h"
#include "provider/local_addresses.h"
#include "provider/local_connections.h"
#include "transfer/multiplexer.h"
#include "transfer/row_limits.h"
#include "transfer/transfer_config.h"
#include "usage/by_model.h"
#include "usage/usage.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <new>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// What the command line asks for beyond the two flags.
enum class command { serve, help, version };

// `quiet`: no diagnostics for unknown options (the root refusal follows and
// must stay the only text).
command parse_options(int argc, char** argv, bool quiet) {
    static const option long_options[] = {
        {"debug", no_argument, nullptr, 'd'},
        {"log", no_argument, nullptr, 'g'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    command asked = command::serve;
    opterr = quiet ? 0 : 1;
    int opt;
    while ((opt = getopt_long(argc, argv, "dghV", long_options, nullptr)) != -1) {
        if (opt == 'd') debug_mode = 1;
        if (opt == 'g') log_mode = 1;
        if (opt == 'h' && asked == command::serve) asked = command::help;
        if (opt == 'V' && asked == command::serve) asked = command::version;
        // Anything else was already reported by getopt_long (unless quiet) and is ignored.
    }
    return asked;
}

void print_help() {
    fputs("Usage: divavo [-d|--debug] [-g|--log]\n"
          "       divavo -h|--help | -V|--version\n"
          "\n"
          "Serves chat requests from your own programs on $HOME/.vaska.sock and\n"
          "passes them on to LLM providers; usage totals go to $HOME/.vaska/usage.dat.\n"
          "Without -d or -g it detaches from the terminal and reports to syslog.\n"
          "\n"
          "Options:\n"
          "  -d, --debug    stay in the foreground, per-request diagnostics on standard error\n"
          "  -g, --log      stay in the foreground, one JSON line per chat on standard error\n"
          "  -h, --help     print this help and exit\n"
          "  -V, --version  print the version and exit\n"
          "\n"
          "Other options are ignored. divavo refuses to run as root or a second time\n"
          "for the same HOME; SIGTERM or SIGINT stop it.\n",
          stdout);
}

// True when a daemon already accepts connections on the socket path. A
// refused connection (ECONNREFUSED) or no file (ENOENT) means none does: the
// stale file is replaced when the listener is made, as is a path that cannot
// be probed for any other reason.
// `listener_uid` gets the uid of the process that answers, when it can be
// told.
bool daemon_answers_at(const char* socket_path, uid_t& listener_uid) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strlen(socket_path) > sizeof addr.sun_path - 1) return false;  // refused with its own report later
    strncpy(addr.sun_path, socket_path, sizeof addr.sun_path - 1);
    // Non-blocking: a busy daemon with a full backlog answers EAGAIN at once
    // rather than holding this start-up until it accepts.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    const bool connected = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const bool answers = connected || errno == EAGAIN;
    ucred peer{};
    socklen_t peer_len = sizeof peer;
    if (connected && getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) == 0) listener_uid = peer.uid;
    close(probe);
    return answers;
}

// A warning wherever this mode's diagnostics go.
void report_warning(const char* text) {
    if (foreground_mode())
        fprintf(stderr, "Warning: %s\n", text);
    else
        syslog(LOG_WARNING, "%s", text);
}

// A HOME that other users may write lets them take $HOME/.vaska.sock while
// this daemon is down, and receive what the tools send there.
void warn_if_home_is_shared(const char* home) {
    struct stat st{};
    if (stat(home, &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return;
    char text[8400];
    snprintf(text, sizeof text,
             "%s is writable by other users (mode %04o), who can take its socket .vaska.sock while divavo is "
             "down; make it private with 'chmod go-w %s'",
             home, static_cast<unsigned>(st.st_mode & 07777), home);
    report_warning(text);
}

// All but `keep` (-1: none).
void close_all_descriptors(int keep) {
    if (keep < 0 ? close_range(0, ~0U, 0) == 0
                 : (keep == 0 || close_range(0, keep - 1, 0) == 0) && close_range(keep + 1, ~0U, 0) == 0)
        return;
    // Kernels before 5.9 lack close_range; fall back to the descriptor limit.
    long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = limit; fd >= 0; --fd)
        if (fd != keep) close(static_cast<int>(fd));
}

// The socket file this daemon bound, by device and inode: a second daemon on
// the same HOME may since have taken the path over.
struct bound_socket {
    const char* path;
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

void remember_bound_socket(bound_socket& bound) {
    struct stat st{};
    bound.known = lstat(bound.path, &st) == 0;
    bound.dev = st.st_dev;
    bound.ino = st.st_ino;
}

// Removes the path only while it still names the socket this daemon bound.
void unlink_own_socket(const bound_socket& bound) {
    const char* socket_path = bound.path;
    struct stat st{};
    if (!bound.known || lstat(socket_path, &st) != 0) return;
    if (st.st_dev != bound.dev || st.st_ino != bound.ino) {
        if (debug_mode) fprintf(stderr, "[DEBUG] %s now belongs to another daemon; left in place\n", socket_path);
        return;
    }
    unlink(socket_path);
}

void remove_socket_and_close(int listen_fd, const bound_socket& bound, bool close_epoll) {
    close(listen_fd);
    unlink_own_socket(bound);
    if (close_epoll) close(epoll_fd);
}

int register_for_input(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = event_data(fd, 0);
    return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
}

// Socket, bind, listen, epoll: 0 with the listener in `listen_fd`, or 1
// after the report and clean-up.
int open_listener_and_loop(bound_socket& bound, int& listen_fd) {
    const char* socket_path = bound.path;
    listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) {
        report_errno("socket", LOG_ERR);
        return 1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strlen(socket_path) > sizeof addr.sun_path - 1) {
        if (foreground_mode())
            fprintf(stderr, "Error: socket path too long: %s\n", socket_path);
        else
            syslog(LOG_ERR, "socket path too long: %s", socket_path);
        close(listen_fd);
        return 1;
    }
    strncpy(addr.sun_path, socket_path, sizeof addr.sun_path - 1);
    if (unlink(socket_path) < 0 && errno != ENOENT) report_errno("unlink (stale socket)", LOG_WARNING);

    // The socket file must never be reachable by other users, not even for the
    // moment between bind and chmod.
    mode_t previous_mask = umask(0177);
    int bind_result = bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int bind_errno = errno;
    umask(previous_mask);
    if (bind_result < 0) {
        errno = bind_errno;
        report_errno("bind", LOG_ERR);
        close(listen_fd);
        return 1;
    }
    remember_bound_socket(bound);
    if (chmod(socket_path, 0600) < 0) report_errno("chmod", LOG_WARNING);
    if (listen(listen_fd, 128) < 0) {
        report_errno("listen", LOG_ERR);
        remove_socket_and_close(listen_fd, bound, false);
        return 1;
    }
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd == -1) {
        report_errno("epoll_create1", LOG_ERR);
        remove_socket_and_close(listen_fd, bound, false);
        return 1;
    }
    if (register_for_input(listen_fd) == -1) {
        report_errno("epoll_ctl: server socket", LOG_ERR);
        remove_socket_and_close(listen_fd, bound, true);
        return 1;
    }
    // Without the wake-up descriptor a stop still ends the wait by EINTR; only
    // the narrow window before the wait loses its guard.
    if (stop_signal_wake_fd() >= 0) register_for_input(stop_signal_wake_fd());
    return 0;
}

void shut_down(loop_state& loop, const bound_socket& bound) {
    if (foreground_mode())
        fputs("divavo: shutting down...\n", stderr);
    else
        syslog(LOG_INFO, "divavo: shutting down...");
    for (int fd = 0; fd < k_fd_table_size; ++fd)
        if (loop.client_table[fd] != nullptr)
            conn_close(conn_adopt(loop.client_table[fd]), conn_close_reason::shutting_down);
    close(loop.listen_fd);
    unlink_own_socket(bound);
    // The multi handle may still call the socket callback while it is cleaned
    // up, so epoll stays open until after it.
    transfer_cleanup();
    usage_close();
    close(epoll_fd);
    stop_signal_close();
    if (!foreground_mode()) closelog();
}

// "<home><suffix>" into `out`; false after the report when it does not fit.
// Chats to local servers and companions cost nothing, whatever a price says.
bool provider_costs_nothing(const char* name) {
    const provider_entry* row = provider_lookup(name);
    return row == nullptr || row_costs_nothing(row);
}

bool format_home_path(char (&out)[4096], const char* home, const char* suffix) {
    int len = snprintf(out, sizeof out, "%s%s", home, suffix);
    if (len >= 0 && static_cast<size_t>(len) < sizeof out) return true;
    if (foreground_mode())
        fprintf(stderr, "Error: path too long: %s%s\n", home, suffix);
    else
        syslog(LOG_ERR, "path too long: %s%s", home, suffix);
    return false;
}

// Detaches from the terminal: 0 in the detached grandchild, -1 after a report.
int daemonize() {
    pid_t pid = fork();
    if (pid < 0) {
        perror("daemonize: fork");
        return -1;
    }
    if (pid > 0) exit(0);
    if (setsid() < 0) {
        perror("daemonize: setsid");
        return -1;
    }
    pid = fork();
    if (pid < 0) {
        perror("daemonize: second fork");
        return -1;
    }
    if (pid > 0) exit(0);
    if (chdir("/") < 0) {
        perror("daemonize: chdir");
        return -1;
    }
    umask(0);
    // A syslog connection made before detaching would be closed below while
    // syslog still believed it open.
    closelog();
    close_all_descriptors(usage_descriptor());
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) {
        syslog(LOG_ERR, "Failed to open /dev/null: %s", strerror(errno));
        return -1;
    }
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    if (null_fd > 2) close(null_fd);
    openlog("divavo", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    syslog(LOG_INFO, "Daemon started successfully");
    return 0;
}

}  // namespace

int daemon_main(int argc, char** argv) {
    // Help and version start nothing, so they are answered even for root.
    const bool as_root = geteuid() == 0;
    const command asked = parse_options(argc, argv, as_root);
    if (asked == command::help) {
        print_help();
        return 0;
    }
    if (asked == command::version) {
        puts("divavo " DIVAVO_VERSION);
        return 0;
    }
    if (as_root) {
        fputs("Error: vaskad should not be run as root.\n", stderr);
        return 1;
    }
    const char* home = getenv("HOME");
    if (home == nullptr) {
        fputs("Error: HOME environment variable not set\n", stderr);
        return 1;
    }
    // Every path is formatted, and refused if cut, before anything is created:
    // a cut path would name a stray file.
    char vaska_dir[4096], ledger_path[4096], by_model_path[4096], socket_path[4096];
    if (!format_home_path(vaska_dir, home, "/.vaska") || !format_home_path(ledger_path, home, "/.vaska/usage.dat") ||
        !format_home_path(by_model_path, home, "/.vaska/usage-by-model.dat") ||
        !format_home_path(socket_path, home, "/.vaska.sock"))
        return 1;
    // Before the ledger is touched and before detaching, so that the command
    // that was typed fails: two daemons would count into the same records.
    warn_if_home_is_shared(home);
    uid_t listener_uid = geteuid();
    if (daemon_answers_at(socket_path, listener_uid)) {
        if (listener_uid != geteuid())
            fprintf(stderr, "Error: another user (uid %u) listens on %s; make HOME writable only by you\n",
                    static_cast<unsigned>(listener_uid), socket_path);
        else
            fprintf(stderr, "Error: divavo is already running (%s)\n", socket_path);
        return 1;
    }
    mkdir(vaska_dir, 0700);
    usage_reports ledger_reports;
    ledger_reports.verbose = debug_mode != 0;
    ledger_reports.warn = report_warning;
    usage_init(vaska_dir, ledger_path, ledger_reports);
    if (!foreground_mode() && daemonize() != 0) return 1;
    stop_signal_install();
    heap_tune();
    local_addresses_from_environment();
    local_connections_from_environment();
    admission_from_row_limits();
    ca_discover_at_start();

    // The loop's state lives as long as the loop: the heap keeps its tables
    // off the stack of a function that never returns while serving.
    std::unique_ptr<loop_state> loop(new (std::nothrow) loop_state{});
    if (loop == nullptr) {
        report_error_text(LOG_ERR, "out of memory");
        return 1;
    }
    bound_socket bound{socket_path};
    if (open_listener_and_loop(bound, loop->listen_fd) != 0) return 1;
    // After detaching, which keeps only the ledger's descriptor open.
    by_model_init(vaska_dir, by_model_path, ledger_reports, provider_costs_nothing);
    // Made after detaching, which closes every descriptor but the ledger's.
    if (int watch = usage_watch_start(); watch >= 0) register_for_input(watch);
    if (foreground_mode())
        fprintf(stderr, "Divavo ready on %s\n", socket_path);
    else
        syslog(LOG_INFO, "Divavo ready on %s", socket_path);

    run_event_loop(*loop);
    shut_down(*loop, bound);
    return 0;
}
