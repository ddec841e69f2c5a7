/*
 * Pairs each submitted control block with the caller's callback and argument.
 */
#pragma once
#include "kxaio.h"

#include <aio.h>
#include <signal.h>

struct aio_request {
    struct aiocb *control;
    aio_callback callback;
    void *user_data;
};

namespace kxaio {
void io_complete_callback(union sigval value);
}
