// A packet arriving on a kxvdisk socket: read from the stream as the
// dispatcher and the worker do, then every reader over it.
#include <kxvdisk/packet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

volatile uint32_t sink;

void touch(const string_value &v) {
    uint32_t s = v.length;
    for (uint32_t i = 0; i < v.length; i++)
        s += static_cast<uint8_t>(v.data[i]);
    sink = sink + s;
}

void touch(const mount_pair &p) {
    touch(p.mount_point);
    touch(p.device);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > PACKET_MAX_SIZE + 64)
        return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        abort();
    if (size && write(sv[1], data, size) != static_cast<ssize_t>(size))
        abort();
    shutdown(sv[1], SHUT_WR);
    // Exactly the receivers' buffer size, so a reader that strays past it is caught.
    uint8_t *buf = static_cast<uint8_t *>(malloc(PACKET_MAX_SIZE));
    size_t got = 0;
    int st = read_packet(sv[0], buf, PACKET_MAX_SIZE, &got);
    close(sv[0]);
    close(sv[1]);
    if (got > PACKET_MAX_SIZE)
        abort();
    if (st == PACKET_READ_OK) {
        // A header declaring 10 bytes or fewer is a whole packet of 10 bytes.
        const uint64_t declared = get_packet_length(buf);
        if (got != (declared <= PACKET_HEADER_SIZE ? PACKET_HEADER_SIZE : declared))
            abort();
        // Every reader on every packet: a sender chooses the type, not the layout.
        touch(get_image_file(buf));
        touch(get_mount_point(buf));
        touch(get_provider(buf));
        touch(get_domain(buf));
        touch(get_login(buf));
        touch(get_password(buf));
        sink = sink + get_max_nbd_block_size(buf);
        touch(get_mount_pair(buf));
        touch(get_umount_pair(buf));
        touch(get_umount_message(buf));
        touch(get_error_message(buf));
        sink = sink + get_error_code(buf) + static_cast<uint32_t>(get_tevo_header_size(buf));
        uint16_t n = get_list_count(buf);
        for (uint32_t i = 0; i <= n && i < 400; i++)
            touch(get_mount_pair_by_index(buf, i));
        touch(get_mount_pair_by_index(buf, 0xFFFFFFFFu));
        touch(get_mount_point_thr(buf));
        touch(get_mount_point_vir(buf));
        touch(get_mount_point_viresp(buf));
        touch(get_image_file_viresp(buf));
        touch(get_mount_point_mbr(buf));
        volume_info_response v = get_volume_info_fields(buf);
        touch(v.mount_point);
        touch(v.image_file);
        modified_blocks_request m = get_modified_blocks_fields(buf);
        touch(m.mount_point);
        mount_request r = get_mount_request_fields(buf);
        touch(r.password);
        // Whatever was read back must build again into the same bytes.
        size_t off = MOUNT_REQUEST_STRINGS_OFFSET;
        bool whole = got >= off;
        for (int i = 0; whole && i < 6; i++) {
            string_value t;
            size_t used = set_string_data_bounded(&t, buf + off, got - off);
            whole = used != 0;
            off += used;
        }
        if (whole && off == got) {
            uint8_t out[PACKET_MAX_SIZE];
            size_t len = create_mount_request(&r, out, sizeof out);
            if (len != 0 && len == got && memcmp(out + 10, buf + 10, len - 10) != 0)
                abort();
        }
        char cstr[256];
        string_value_to_cstr(&r.mount_point, cstr, sizeof cstr);
    }
    free(buf);
    return 0;
}
