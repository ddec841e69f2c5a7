// Sequential reads for bench/kxvdisk.sh, in requests of a fixed size:
//   kxvdisk-bench-read core PORT IMAGE SIZE [REQUEST]  over one TCP connection
//                                                      to the core (NTLM, mount,
//                                                      header, then data requests)
//   kxvdisk-bench-read file PATH SIZE [REQUEST]        from a file or device
// The core password comes from KXVD_BENCH_PASSWORD. Prints bytes, seconds and MiB/s.
#include <kxvdisk/core.h>
#include <kxvdisk/packet.h>
#include "kx/io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr, "usage: kxvdisk-bench-read core PORT IMAGE SIZE [REQUEST] | file PATH SIZE [REQUEST]\n");
    return 2;
}

void report(uint64_t bytes, double seconds) {
    std::printf("%llu %.3f %.1f\n", static_cast<unsigned long long>(bytes), seconds,
                static_cast<double>(bytes) / (1 << 20) / seconds);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4)
        return usage();
    std::string mode = argv[1];
    if (mode == "file") {
        uint64_t size = std::strtoull(argv[3], nullptr, 10);
        size_t req = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 131072;
        int fd = open(argv[2], O_RDONLY);
        if (fd < 0) {
            std::perror(argv[2]);
            return 1;
        }
        std::vector<char> buf(req);
        auto t0 = std::chrono::steady_clock::now();
        uint64_t done = 0;
        while (done < size) {
            ssize_t n = kx::read_full(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(req, size - done)));
            if (n <= 0)
                break;
            done += static_cast<uint64_t>(n);
        }
        report(done, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        close(fd);
        return done == size ? 0 : 1;
    }
    if (mode != "core" || argc < 5)
        return usage();
    const char *pw = std::getenv("KXVD_BENCH_PASSWORD");
    uint64_t size = std::strtoull(argv[4], nullptr, 10);
    uint32_t req = argc > 5 ? static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10)) : 131072;
    mount_request mr{};
    mr.core_address = inet_addr("127.0.0.1");
    mr.core_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    set_string_value(&mr.image_file, argv[3]);
    set_string_value(&mr.mount_point, "/bench");
    set_string_value(&mr.provider, "ntlm");
    set_string_value(&mr.domain, "BENCH");
    set_string_value(&mr.login, "bench");
    set_string_value(&mr.password, pw ? pw : "");
    std::vector<uint8_t> packet(PACKET_MAX_SIZE);
    if (!create_mount_request(&mr, packet.data(), packet.size()))
        return 1;
    core_connection conn;
    core_connection_init(&conn, 10);
    if (server_negotiate(&conn, packet.data()) != CORE_OK) {
        std::fprintf(stderr, "kxvdisk-bench-read: core negotiation failed\n");
        return 1;
    }
    std::vector<char> buf(req);
    auto t0 = std::chrono::steady_clock::now();
    uint64_t done = 0;
    while (done < size) {
        uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(req, size - done));
        if (core_send_data_request(conn.core_socket, CORE_CMD_DATA_READ, done, len) != 0 ||
            kx::read_full(conn.core_socket, buf.data(), len) != static_cast<ssize_t>(len))
            break;
        done += len;
    }
    report(done, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    server_disconnect(&conn);
    return done == size ? 0 : 1;
}
