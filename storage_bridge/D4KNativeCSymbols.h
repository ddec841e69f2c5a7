#pragma once
// Callback types of the C interface.
#include "MarshalUtils.h"

#include <cstdint>

extern "C" {
typedef void (*ForEachFileCallback)(const char *name);
typedef void (*ForEachFileCallbackV2)(const MarshalDataContracts::DirEntryInternal *entry);
}
