// Everything the core server sends during server_negotiate (NTLM replies,
// mount reply, metadata reply, tevo header) as hostile input.
#include <kxvdisk/core.h>
#include <kxvdisk/log.h>
#include <kxvdisk/packet.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Plays the server for a real client negotiation over loopback TCP. The first input triggers a
// one-time setup, whose listener and mount packet later runs reuse. Each run then starts a thread
// that accepts one connection and sends the input as the entire reply stream, while the main
// thread negotiates and checks the connection state left behind.
void quiet(int, const char *) {}

int listener = -1;
uint16_t port = 0;
uint8_t mount_packet[PACKET_MAX_SIZE];

void setup() {
    kxvd_set_log_sink(quiet);
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, 4) != 0)
        abort();
    // Binding to port 0 let the kernel choose, so the real port is read back for the mount
    // request.
    socklen_t l = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &l);
    port = ntohs(a.sin_port);
    mount_request r{};
    r.core_address = htonl(INADDR_LOOPBACK);
    r.core_port = htons(port);
    r.epoch = 1;
    set_string_value(&r.image_file, "image");
    set_string_value(&r.mount_point, "/mnt/f");
    set_string_value(&r.domain, "D");
    set_string_value(&r.login, "u");
    set_string_value(&r.password, "p");
    if (create_mount_request(&r, mount_packet, sizeof mount_packet) == 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 16384)
        return 0;
    if (listener < 0)
        setup();
    std::thread peer([&] {
        int c = accept(listener, nullptr, nullptr);
        if (c < 0)
            return;
        send(c, data, size, MSG_NOSIGNAL);
        // Ends the reply stream, so the client meets end of file instead of waiting for more; its
        // own data is still drained until it closes.
        shutdown(c, SHUT_WR);
        char sinkbuf[4096];
        while (read(c, sinkbuf, sizeof sinkbuf) > 0) {
        }
        close(c);
    });
    core_connection conn;
    core_connection_init(&conn, 5);
    int r = server_negotiate(&conn, mount_packet);
    // Success must leave an open socket and a nonzero block size, failure a socket reset to -1.
    if (r == CORE_OK) {
        if (conn.core_socket < 0 || conn.block_size == 0)
            abort();
        server_disconnect(&conn);
    } else if (conn.core_socket != -1) {
        abort();
    }
    peer.join();
    return 0;
}
