// Translator worker: bookkeeping of the core connection. The connection itself
// (socket, NTLM password) is the worker's private core_connection; the shared
// record only mirrors the non-secret results and whether a socket is open.
#include "translator.h"

#include <kxvdisk/core.h>
#include <kxvdisk/packet.h>

#include <cstdio>
#include <cstring>

void tr_core_sync(translator *t) {
    if (t->rec->core_socket < 0 && core_connected(&t->conn))
        core_drop(&t->conn);
}

void tr_core_lost(translator *t) {
    core_drop(&t->conn);
    t->rec->core_socket = -1;
}

namespace {

void record_core_results(translator *t) {
    worker_record *r = t->rec;
    const core_connection &c = t->conn;
    r->size = c.size;
    r->block_size = c.block_size;
    std::memcpy(r->identifier, c.identifier, sizeof r->identifier);
    r->core_address = c.core_address;
    r->core_port = c.core_port;
    r->epoch = c.epoch;
    r->start_epoch = c.start_epoch;
    r->flags = c.flags;
    r->device_timeout = 0;
    r->core_socket = c.core_socket;
    r->core_sockaddr = c.core_sockaddr;
    std::snprintf(r->domain, sizeof r->domain, "%s", c.domain);
    std::snprintf(r->login, sizeof r->login, "%s", c.login);
    std::memset(r->password, 0, sizeof r->password);
}

} // namespace

int tr_negotiate(translator *t, const void *mount_request) {
    if (core_connected(&t->conn))
        core_drop(&t->conn);
    core_connection_init(&t->conn, t->rec->sockets_connect_timeout);
    // Every later wait on the core is bounded by the same time-out, sends
    // included: a server that stops reading must not hold the worker.
    int r = server_negotiate(&t->conn, mount_request);
    if (r != CORE_OK) {
        t->rec->core_socket = -1;
        return r;
    }
    record_core_results(t);
    return CORE_OK;
}

bool tr_reconnect(translator *t) {
    worker_record *r = t->rec;
    mount_request mr{};
    mr.core_address = r->core_address;
    mr.core_port = r->core_port;
    mr.epoch = r->epoch;
    mr.start_epoch = r->start_epoch;
    mr.flags = static_cast<uint16_t>(r->flags);
    set_string_value(&mr.image_file, r->image_file);
    set_string_value(&mr.mount_point, r->mount_point);
    set_string_value(&mr.provider, "ntlm");
    set_string_value(&mr.domain, r->domain);
    set_string_value(&mr.login, r->login);
    set_string_value(&mr.password, t->password);
    uint8_t buf[PACKET_MAX_SIZE];
    bool ok = create_mount_request(&mr, buf, sizeof buf) != 0 && tr_negotiate(t, buf) == CORE_OK;
    explicit_bzero(buf, sizeof buf);
    return ok;
}

int tr_disconnect_core(translator *t) {
    tr_core_sync(t);
    int r = server_disconnect(&t->conn);
    t->rec->core_socket = -1;
    return r;
}
