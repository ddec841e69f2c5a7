/* A C11 program built only from the installed development files: the six
 * public headers and the flags of the six pkg-config files. It calls into
 * every library and takes the address of every export of libd4k.native.
 *
 *   devel_check [DPSVLINK_DIR]
 *
 * With DPSVLINK_DIR (a directory holding a libdpsvlink.so) it also
 * negotiates the API with that client library. Prints "devel_check: ok" and
 * exits 0 when every result is the expected one.
 */
#define _POSIX_C_SOURCE 200809L

#include <d4k_native.h>
#include <kxaio.h>
#include <kxfmap.h>
#include <kxfs/kxfs.h>
#include <kxpart.h>
#include <snapctl.h>

#include <errno.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef void (*any_function)(void);

/* Every export, by address: a name missing from the header does not compile,
 * one missing from the library does not link (the table is read at run time,
 * so it is kept). */
const any_function d4k_exports[] = {
#define D4K_EXPORT(name) (any_function)name,
#include "d4k_exports.inc"
#undef D4K_EXPORT
};

static int failures;

static void check(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "devel_check: FAIL: %s\n", what);
        failures++;
    }
}

static void check_snapctl(void)
{
    snapctl_error err;
    memset(&err, 0, sizeof err);
    check(snapctl_error_set(&err, 22, "device %s", "/dev/x") == 22 && err.code == 22 &&
              strcmp(err.message, "device /dev/x") == 0,
          "snapctl_error_set fills the record");
}

static void check_kxfs(void)
{
    kxfs_info fs;
    kxerror err;
    memset(&fs, 0, sizeof fs);
    memset(&err, 0, sizeof err);
    check(kxfs_api_version() == 3, "kxfs_api_version");
    check(kxfs_acquire_v2(&fs, "/nonexistent/device", 0, &err) != 0 && err.code != 0 &&
              strncmp(err.message, "ERROR: ", 7) == 0,
          "kxfs_acquire_v2 of a missing device fails with a message");
}

static void check_kxfmap(void)
{
    uint32_t count = 7;
    struct kxfmap_extent *extents = NULL;
    check(kxfmap_get_file_extents("/nonexistent/file", &count, &extents) == KXFMAP_ENOENT && count == 7,
          "kxfmap_get_file_extents of a missing file");
    kxfmap_free_file_extents(NULL);
}

static void write_done(void *user_data)
{
    sem_post(user_data);
}

static void check_kxaio(void)
{
    char name[] = "/tmp/devel_check.XXXXXX";
    int fd = mkstemp(name);
    check(fd >= 0, "temporary file");
    if (fd < 0)
        return;
    unlink(name);
    static char data[] = "written through libkxaio";
    static sem_t written;
    sem_init(&written, 0, 0);
    aio_request *req = NULL;
    check(aio_start_write(fd, data, 4096, sizeof data, write_done, &written, &req) == 0 && req, "aio_start_write");
    if (req) {
        /* The completion thread reads the handle: it is freed only once the
         * callback has run, not as soon as the request reads as complete. */
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 10;
        int done;
        while ((done = sem_timedwait(&written, &until)) != 0 && errno == EINTR) {
        }
        check(done == 0 && aio_get_error(req) == 0, "the write completes and calls back");
        if (done == 0)
            aio_free(req);
    }
    char back[sizeof data];
    check(pread(fd, back, sizeof back, 4096) == (ssize_t)sizeof back && memcmp(back, data, sizeof data) == 0,
          "the written bytes are in the file");
    close(fd);
}

static void check_kxpart(void)
{
    check(calc_crc32("123456789", 9) == 0xCBF43926u, "calc_crc32 of the check string");
    list_node *list = list_init();
    int a = 1, b = 2;
    list = list_insert_begin(list, &a);
    list = list_insert_after(list, &b);
    check(list_size(list) == 2 && list->data == &a && list->next->data == &b, "a list of two");
    list_destroy(list, NULL);
}

static void check_d4k(const char *client_dir)
{
    size_t n = sizeof d4k_exports / sizeof d4k_exports[0], resolved = 0;
    for (size_t i = 0; i < n; i++)
        resolved += d4k_exports[i] != NULL;
    check(n == 90 && resolved == n, "90 exports, every one resolved");
    RegisterLoggerCallback(NULL);
    check(StorageGroupStartCleanerCommand(0, NULL) == D4K_RETURN_OTHER, "an unknown cleaner command");
    check(D4KGetVersion(NULL, NULL) == D4K_RETURN_BAD_ARGUMENT, "null arguments");
    ChangeSetFreeChangesMemory(NULL);
    SessionClose(NULL);
    if (!client_dir)
        return;

    D4KApi *api = NULL;
    check(D4KInitLibrary(3, client_dir, &api) == D4K_RETURN_OK && api, "D4KInitLibrary");
    if (!api)
        return;
    int32_t version = 0;
    check(D4KGetVersion(&version, api) == 0 && version == 3, "negotiated version 3");
    VersionInfoInternal *info = NULL;
    check(D4KGetPluginVersionInfo(&info, api) == 0 && info, "D4KGetPluginVersionInfo");
    if (info) {
        check(info->name[0] != 0 && memchr(info->name, 0, sizeof info->name), "plugin name");
        free(info);
    }
    check(D4KTerminateLibrary(api) == 0, "D4KTerminateLibrary");
    check(D4KTerminate(api) == 0, "D4KTerminate");
}

int main(int argc, char **argv)
{
    check_snapctl();
    check_kxfs();
    check_kxfmap();
    check_kxaio();
    check_kxpart();
    check_d4k(argc > 1 ? argv[1] : NULL);
    if (failures)
        return 1;
    puts("devel_check: ok");
    return 0;
}
