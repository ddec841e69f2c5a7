// Thin layer over POSIX asynchronous I/O with thread notification.
#include "aio_internal.h"

#include "kx/export.h"

#include <cerrno>
#include <cstdlib>

namespace kxaio {

void io_complete_callback(union sigval value) {
    auto *req = static_cast<aio_request *>(value.sival_ptr);
    // The callback may free the handle; nothing of it is read afterwards.
    aio_callback cb = req->callback;
    void *user = req->user_data;
    if (cb)
        cb(user);
}

namespace {

using start_fn = int (*)(struct aiocb *);

int start(start_fn submit, int fd, void *buffer, int64_t offset, size_t length, aio_callback callback,
          void *user_data, aio_request **out) {
    if (!out) {
        errno = EINVAL;
        return -1;
    }
    *out = nullptr;
    auto *req = static_cast<aio_request *>(std::calloc(1, sizeof(aio_request)));
    auto *cb = static_cast<struct aiocb *>(std::calloc(1, sizeof(struct aiocb)));
    if (!req || !cb) {
        std::free(req);
        std::free(cb);
        errno = ENOMEM;
        return -1;
    }
    req->control = cb;
    req->callback = callback;
    req->user_data = user_data;
    cb->aio_fildes = fd;
    cb->aio_buf = buffer;
    cb->aio_nbytes = length;
    cb->aio_offset = offset;
    cb->aio_reqprio = 0;
    cb->aio_sigevent.sigev_notify = SIGEV_THREAD;
    cb->aio_sigevent.sigev_value.sival_ptr = req;
    cb->aio_sigevent.sigev_notify_function = io_complete_callback;
    cb->aio_sigevent.sigev_notify_attributes = nullptr;
    int rc = submit(cb);
    if (rc != 0) {
        int e = errno;
        std::free(cb);
        std::free(req);
        errno = e;
        return rc;
    }
    *out = req;
    return 0;
}

} // namespace
} // namespace kxaio

KX_EXPORT int aio_start_read(int fd, void *buffer, int64_t offset, size_t length, aio_callback callback,
                             void *user_data, aio_request **request) {
    return kxaio::start(aio_read, fd, buffer, offset, length, callback, user_data, request);
}

KX_EXPORT int aio_start_write(int fd, void *buffer, int64_t offset, size_t length, aio_callback callback,
                              void *user_data, aio_request **request) {
    return kxaio::start(aio_write, fd, buffer, offset, length, callback, user_data, request);
}

KX_EXPORT int aio_get_error(aio_request *request) {
    if (!request)
        return EINVAL;
    return aio_error(request->control);
}

KX_EXPORT int aio_free(aio_request *request) {
    if (!request)
        return 0;
    // The C library's worker still reads the control block under its request
    // lock for a moment after starting the notification; taking that lock
    // (a zero-timeout suspend does) waits until it has let go.
    const struct aiocb *list[1] = {request->control};
    struct timespec none = {0, 0};
    int saved = errno;
    (void)aio_suspend(list, 1, &none);
    errno = saved;
    std::free(request->control);
    std::free(request);
    return 0;
}
