// A minimal NBD server over a file, driven through /dev/nbdN the way a user-space
// server drives the kernel driver: configure, hand over a socket, sit in
// NBD_DO_IT in a child, answer requests in the parent.
//   kxnbd-serve-file /dev/nbdN FILE ro|rw|drop
// "drop" closes the server's end as soon as the device has started, then
// disconnects the device that no longer serves. The exit status is 0 when
// NBD_DO_IT returned 0 (and, for "drop", NBD_DISCONNECT did too).
#include <endian.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/nbd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kx/io.h"

int main(int argc, char **argv) {
    if (argc != 4)
        return 2;
    bool rw = std::string(argv[3]) == "rw";
    int img = open(argv[2], rw ? O_RDWR : O_RDONLY);
    struct stat st{};
    if (img < 0 || fstat(img, &st) != 0)
        return 3;
    int nbd = open(argv[1], O_RDWR);
    if (nbd < 0) {
        std::perror("open");
        return 4;
    }
    int ro = rw ? 0 : 1;
    if (ioctl(nbd, NBD_SET_BLKSIZE, 4096UL) != 0 ||
        ioctl(nbd, NBD_SET_SIZE_BLOCKS, static_cast<unsigned long>((st.st_size + 4095) / 4096)) != 0 ||
        ioctl(nbd, NBD_CLEAR_SOCK) != 0 || ioctl(nbd, NBD_SET_FLAGS, rw ? 0UL : 2UL) != 0 ||
        ioctl(nbd, BLKROSET, &ro) != 0)
        return 5;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0 || ioctl(nbd, NBD_SET_SOCK, static_cast<unsigned long>(sv[0])) != 0)
        return 6;
    pid_t child = fork();
    if (child == 0) {
        close(sv[1]);
        int r = ioctl(nbd, NBD_DO_IT);
        _exit(r == 0 ? 0 : 10);
    }
    close(sv[0]);
    if (std::string(argv[3]) == "drop") {
        std::string name = argv[1];
        std::string pid = "/sys/block/" + name.substr(name.rfind('/') + 1) + "/pid";
        for (int i = 0; i < 500 && access(pid.c_str(), F_OK) != 0; ++i)
            usleep(10000);
        close(sv[1]);
        int ws = 0;
        waitpid(child, &ws, 0);
        if (ioctl(nbd, NBD_DISCONNECT) != 0)
            return 12;
        ioctl(nbd, NBD_CLEAR_SOCK);
        close(nbd);
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : 11;
    }
    std::vector<char> buf;
    for (;;) {
        struct {
            uint32_t magic, type;
            uint64_t handle, from;
            uint32_t len;
        } __attribute__((packed)) rq;
        if (kx::read_full(sv[1], &rq, sizeof rq) != sizeof rq)
            break;
        uint32_t type = be32toh(rq.type), len = be32toh(rq.len);
        uint64_t from = be64toh(rq.from);
        if (be32toh(rq.magic) != NBD_REQUEST_MAGIC)
            return 7;
        if (type == NBD_CMD_DISC)
            break;
        struct {
            uint32_t magic, error;
            uint64_t handle;
        } __attribute__((packed)) rp{htobe32(NBD_REPLY_MAGIC), 0, rq.handle};
        buf.assign(len, 0);
        if (type == NBD_CMD_READ) {
            kx::pread_full(img, buf.data(), len, static_cast<off_t>(from));
            kx::write_full(sv[1], &rp, sizeof rp);
            kx::write_full(sv[1], buf.data(), len);
        } else if (type == NBD_CMD_WRITE) {
            kx::read_full(sv[1], buf.data(), len);
            if (!rw || kx::pwrite_full(img, buf.data(), len, static_cast<off_t>(from)) != len)
                rp.error = htobe32(1);
            kx::write_full(sv[1], &rp, sizeof rp);
        } else {
            rp.error = htobe32(22);
            kx::write_full(sv[1], &rp, sizeof rp);
        }
    }
    ioctl(nbd, NBD_CLEAR_QUE);
    ioctl(nbd, NBD_DISCONNECT);
    ioctl(nbd, NBD_CLEAR_SOCK);
    int ws = 0;
    waitpid(child, &ws, 0);
    close(nbd);
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 11;
}
