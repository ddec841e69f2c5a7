#pragma once
// One positioned asynchronous read or write with a completion callback.
// There is no error record: results are those of the C library's POSIX
// asynchronous I/O, with errno set where a call returns -1.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Runs once, on a thread of the C library, when the request has completed.
typedef void (*aio_callback)(void *user_data);

typedef struct aio_request aio_request;

// Queue a read (write) of LENGTH bytes at OFFSET of FD into (from) BUFFER, which
// must stay valid until completion. Return 0 and store a handle that the caller
// owns and releases with aio_free; or -1 with errno set (EINVAL for a NULL
// REQUEST, ENOMEM, or aio_read's/aio_write's error), with NULL stored and
// nothing left allocated.
int aio_start_read(int fd, void *buffer, int64_t offset, size_t length, aio_callback callback,
                   void *user_data, aio_request **request);
int aio_start_write(int fd, void *buffer, int64_t offset, size_t length, aio_callback callback,
                    void *user_data, aio_request **request);
// 0 once the request has completed successfully, EINPROGRESS while it runs,
// otherwise the request's error number (EINVAL for a NULL handle).
int aio_get_error(aio_request *request);
// Releases the handle and its control block; only after the callback has run,
// since the completion reads the handle. NULL is ignored. Returns 0.
int aio_free(aio_request *request);

#ifdef __cplusplus
}
#endif
