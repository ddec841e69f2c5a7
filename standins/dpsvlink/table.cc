// Stand-in for the appliance client library: the four entry points and the
// operations table over a small appliance model kept in a directory.
//
// Settings (environment of the process that loads it):
//   DPSVLINK_ROOT  directory holding the model (required)
// Control file ROOT/control, read on every call, one knob a line:
//   fail OP STATUS [skip=N] [times=M]  make operation OP answer STATUS
//   server_api N, max_api N            versions reported (default 3)
//   close_pending N                    closes answer InProgress N times first
//   flush_progress N, flush_final C    progress reports and final code of a flush
//   rollback_final C                   final code of a rollback
//   async_sync 1                       deliver asynchronous statuses before returning
//   repl_delay_ms N                    pause before a replication copies
//   repl_hold 1                        replications wait while this knob is set
//   repl_result C                      result reported by a replication
//   batch N, block N                   change set entries per batch, compared block size
//   server_status N, server_status_text T, session_state N
//   null_group_handle 1, null_last_error 1
//   changeset_null_batch 1             change set batches answer success without a batch
//   changeset_count N                  count written into each batch header
//   dirwalk_dots 1                     walks list "." and ".." first, as directories
// Every call is appended to ROOT/calls as "OP[ detail]".
#include "model.h"

#include <kx/export.h>

#include <cstdlib>
#include <cstring>

namespace dpsvlink {

// ---- the table --------------------------------------------------------------

void *gTable[kTableSize / 8];

namespace {

void FillTable()
{
    std::memset(gTable, 0, sizeof gTable);
    PutFileOperations();
    PutReplicationOperations();
    PutSessionOperations();
    PutGroupOperations();
    PutImageOperations();
}

} // namespace
} // namespace dpsvlink

using namespace dpsvlink;

// ---- entry points -----------------------------------------------------------

extern "C" {

KX_EXPORT int32_t dpsv_init(int32_t flags)
{
    const char *root = std::getenv("DPSVLINK_ROOT");
    {
        LOCK;
        gRoot = root ? root : "";
    }
    if (int32_t st = Enter("dpsv_init", std::to_string(flags)))
        return st;
    if (!root || !*root)
        return kGeneric;
    LOCK;
    Mkdirs(gRoot + "/groups");
    FillTable();
    gInitialized = true;
    return kOk;
}

KX_EXPORT int32_t dpsv_terminate()
{
    int32_t st = Enter("dpsv_terminate");
    ReleaseAll();
    LOCK;
    gInitialized = false;
    return st;
}

KX_EXPORT int32_t dpsv_api_init_for_version(int32_t version, ApiRecord *api)
{
    if (int32_t st = Enter("dpsv_api_init_for_version", std::to_string(version)))
        return st;
    if (!api)
        return kArgument;
    api->maxVersion = static_cast<int32_t>(ReadKnobs().Int("max_api", 3));
    api->operations = gTable;
    return kOk;
}

KX_EXPORT int32_t dpsv_server_info(const char *host, int32_t port, const char *user, const char *password,
                                     InfoRecord *info)
{
    if (int32_t st = Enter("dpsv_server_info", std::string(host ? host : "") + ":" + std::to_string(port)))
        return st;
    LOCK;
    if (!CheckLogin(user, password))
        return kLoginFailed;
    info->apiVersion = static_cast<int32_t>(ReadKnobs().Int("server_api", 3));
    return kOk;
}

} // extern "C"
