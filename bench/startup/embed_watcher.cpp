// Times a tray program's start from the X server's own events, without
// forking anything while the program starts:
//
//   embed_watcher LOG COMMAND [ARGS...]
//
// Watches the root window's children (SubstructureNotify), then starts
// COMMAND (standard output and error to LOG) and stamps CLOCK_MONOTONIC just
// before the exec and again when the tray takes the program's icon: the
// XEmbed tray reparents the icon's window from the root into its own window,
// which the X server reports to the root's watchers as a ReparentNotify. The
// test desktop has no window manager, so nothing else leaves the root.
//
// Prints "PID MS" (the program's pid, exec to docking in ms) and exits 0,
// leaving the program running; exits 1 when the program ends first or nothing
// docks within 20 s.

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: embed_watcher LOG COMMAND [ARGS...]\n");
        return 2;
    }
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "embed_watcher: no X display\n");
        return 1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // Checked, so the selection is in force before the program starts.
    if (xcb_generic_error_t* error = xcb_request_check(
            connection,
            xcb_change_window_attributes_checked(connection, root, XCB_CW_EVENT_MASK, &mask))) {
        std::fprintf(stderr, "embed_watcher: cannot watch the root window\n");
        std::free(error);
        return 1;
    }

    const int log = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) {
        std::perror("embed_watcher: log");
        return 1;
    }
    const double start = nowMs();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        close(xcb_get_file_descriptor(connection));
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    close(log);
    if (pid < 0) {
        std::perror("embed_watcher: fork");
        return 1;
    }

    const double deadline = start + 20000;
    pollfd watched{xcb_get_file_descriptor(connection), POLLIN, 0};
    for (;;) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            const bool docked =
                (event->response_type & 0x7f) == XCB_REPARENT_NOTIFY &&
                reinterpret_cast<xcb_reparent_notify_event_t*>(event)->parent != root;
            std::free(event);
            if (docked) {
                std::printf("%d %.2f\n", int(pid), nowMs() - start);
                return 0;
            }
        }
        if (xcb_connection_has_error(connection)) {
            std::fprintf(stderr, "embed_watcher: lost the X connection\n");
            return 1;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            std::fprintf(stderr, "embed_watcher: %s ended before its icon docked\n", argv[2]);
            return 1;
        }
        const double left = deadline - nowMs();
        if (left <= 0) {
            std::fprintf(stderr, "embed_watcher: %s: no icon docked within 20 s\n", argv[2]);
            kill(pid, SIGTERM);
            return 1;
        }
        // Woken by the X server; the short bound only notices an early exit.
        poll(&watched, 1, left < 100 ? int(left) : 100);
    }
}
