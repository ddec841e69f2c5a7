// The core server's NTLM replies (challenge and final state) as hostile input.
#include <kxvdisk/log.h>
#include <kxvdisk/ntlm.h>

#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace {
void quiet(int, const char *) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192)
        return 0;
    kxvd_set_log_sink(quiet);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        abort();
    // Large enough for both messages the client writes, so it never blocks.
    int big = 1 << 18;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (size && write(sv[1], data, size) != static_cast<ssize_t>(size))
        abort();
    shutdown(sv[1], SHUT_WR);
    int r = authenticate(sv[0], "DOMAIN", "user", "password");
    if (r < -128 || r > 255)
        abort();
    close(sv[0]);
    close(sv[1]);
    return 0;
}
