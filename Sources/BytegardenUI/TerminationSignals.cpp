/*
 * The first SIGINT or SIGTERM writes one byte into a socket pair whose other end install()
 * returns, and a later one restores the default action and raises the signal again.
 */
#include "BytegardenUI/TerminationSignals.hpp"

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace bytegarden::TerminationSignals {

namespace {

int signalPipe[2] = {-1, -1};
volatile std::sig_atomic_t quitAsked = 0;

void forwardSignal(int signal) {
    // The raised signal stays blocked while its own handler runs, so the default action ends the
    // process as this returns.
    if (quitAsked) {
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    quitAsked = 1;
    char byte = 1;
    [[maybe_unused]] auto written = ::write(signalPipe[0], &byte, 1);
}

} // namespace

int install() {
    if (signalPipe[1] >= 0) return signalPipe[1];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return -1;
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    return signalPipe[1];
}

} // namespace bytegarden::TerminationSignals
