#pragma once
// Reading a native name list (storage groups, devices, users) to its end.
#include "D4K.h"

#include <cstring>
#include <string>
#include <vector>

namespace D4KNative {

// NEXT(list, buf, size) fills BUF with the next name; a failed step closes the
// list before it is thrown.
template <size_t BufSize, typename Next, typename Close>
std::vector<std::string> ReadNameList(dpsv_handle list, Next next, Close close, const char *nextOperation,
                                      const char *closeOperation)
{
    std::vector<std::string> names;
    char buf[BufSize];
    std::memset(buf, 0, sizeof buf);
    for (;;) {
        int32_t st = next(list, buf, sizeof buf);
        if (st == NoData)
            break;
        if (st != 0) {
            close(list);
            D4KApi::VerifyCallResult(st, nextOperation);
        }
        names.emplace_back(buf, strnlen(buf, sizeof buf));
    }
    D4KApi::VerifyCallResult(close(list), closeOperation);
    return names;
}

} // namespace D4KNative
