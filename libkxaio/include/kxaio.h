#pragma once
// One positioned asynchronous read or write with a completion callback.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Runs on a thread of the C library once the request has completed.
typedef void (*aio_callback)(void *user_data);

typedef struct aio_request aio_request;

// Return 0 and store the handle, or -1 with errno set and store NULL.
int aio_start_read(int fd, void *buffer, int64_t offset, size_t length, aio_callback callback,
                   void *user_data, aio_request **request);
int aio_start_write(int fd, void *buffer, int64_t offset, size_t length, aio_callback callback,
                    void *user_data, aio_request **request);
// 0 when done, EINPROGRESS while running, else the request's error number.
int aio_get_error(aio_request *request);
// Only after the callback has run; NULL is ignored.
int aio_free(aio_request *request);

#ifdef __cplusplus
}
#endif
