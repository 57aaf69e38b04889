// vesk-server: the host application of a Linux device. It starts the server
// on its main thread with StartVESKServer, as a host application does, and
// stops it with StopVESKServer when SIGINT or SIGTERM arrives. Exit status:
// 0 after a clean stop, 1 when the server could not start (the library ends
// the process with 1 itself when the request port cannot be opened), 2 for
// bad arguments.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "jni/VESKServerExports.h"

namespace {

// Whether the request port can be had, so that the common failure gets a
// clear message here (the library itself only logs it and ends with 1).
bool requestPortFree() {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    if (probe < 0) return true;
    int on = 1;
    setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(20014);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 || errno != EADDRINUSE;
    close(probe);
    return free;
}

void* stopOnSignal(void* signals) {
    int which = 0;
    sigwait(static_cast<sigset_t*>(signals), &which);
    fprintf(stderr, "vesk-server: %s, stopping\n", strsignal(which));
    StopVESKServer();
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--version") == 0) {
            printf("vesk-server %d.%d.%d (%lld)\n", GetVESKServerMajorVersion(), GetVESKServerMinorVersion(),
                   GetVESKServerBuildVersion(), static_cast<long long>(GetVESKServerVersionNumber()));
            return 0;
        }
        fprintf(stderr,
                "usage: %s [--version]\n"
                "Runs the interaction server for local apps on 127.0.0.1:20014 until SIGINT or SIGTERM.\n",
                argv[0]);
        return strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
    if (!requestPortFree()) {
        fprintf(stderr, "vesk-server: 127.0.0.1:20014 is taken (another server runs?)\n");
        return 1;
    }
    // Every thread the server makes inherits the blocked set, so only the
    // stopping thread takes the two signals.
    static sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    pthread_t stopper;
    if (pthread_create(&stopper, nullptr, stopOnSignal, &signals) != 0) {
        fprintf(stderr, "vesk-server: cannot create the signal thread\n");
        return 1;
    }
    pthread_detach(stopper);
    fprintf(stderr, "vesk-server: serving local apps on 127.0.0.1:20014 (stop with Ctrl-C)\n");
    if (StartVESKServer() != 1) {
        fprintf(stderr, "vesk-server: the server did not start\n");
        return 1;
    }
    fprintf(stderr, "vesk-server: stopped\n");
    return 0;
}
