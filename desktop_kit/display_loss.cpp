#include "desktop_kit/display_loss.hpp"

#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace desktop_kit {
namespace {

// Written before the display is opened: the handlers only write it out.
char lost_line[256] = "[desktop_kit] error: lost the connection to the display; the program ends\n";
// The guard's connection while GDK sets the display up; -1 otherwise.
int probe_fd = -1;
constexpr int fault_signals[2] = {SIGSEGV, SIGBUS};
struct sigaction fault_before[2];

[[noreturn]] void end_for_lost_display() {
    // Async-signal-safe: one write, then the end.
    (void)!::write(STDERR_FILENO, lost_line, std::strlen(lost_line));
    ::_exit(display_lost_status);
}

int on_io_error(Display*) { end_for_lost_display(); }

bool probe_hung_up() {
    if (probe_fd < 0) return false;
    pollfd probe{probe_fd, POLLRDHUP, 0};
    return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

void on_fault_during_setup(int signal_number, siginfo_t*, void*) {
    if (probe_hung_up()) end_for_lost_display();
    // Not a lost display: back to the earlier disposition; the fault happens again under it.
    ::sigaction(signal_number, &fault_before[signal_number == SIGSEGV ? 0 : 1], nullptr);
}

}  // namespace

void end_when_display_lost() { XSetIOErrorHandler(on_io_error); }

DisplaySetupGuard::DisplaySetupGuard() {
    const char* name = XDisplayName(nullptr);
    std::snprintf(lost_line, sizeof lost_line,
                  "[desktop_kit] error: lost the connection to the display %s; the program ends\n",
                  name && *name ? name : "?");
    // Ours from the start. GDK puts its own in place while it opens the display; `end_when_display_lost`
    // puts ours back afterwards.
    end_when_display_lost();
    // No X display (a Wayland session, say): no probe, and every fault keeps its disposition.
    if (Display* probe = XOpenDisplay(nullptr)) {
        probe_ = probe;
        probe_fd = ConnectionNumber(probe);
    }
    struct sigaction action {};
    action.sa_sigaction = on_fault_during_setup;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 2; ++i) ::sigaction(fault_signals[i], &action, &fault_before[i]);
}

DisplaySetupGuard::~DisplaySetupGuard() {
    for (int i = 0; i < 2; ++i) ::sigaction(fault_signals[i], &fault_before[i], nullptr);
    probe_fd = -1;
    if (probe_) XCloseDisplay(static_cast<Display*>(probe_));
}

}  // namespace desktop_kit
