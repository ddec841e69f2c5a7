#pragma once
// Names of the library statuses, built once per process.
#include "D4KException.h"

#include <map>
#include <string>

namespace D4KNative {

class MapHolder {
public:
    static const MapHolder &Instance();
    // Null when the code is not in the table.
    const std::string *Find(ErrorCode code) const;
    size_t Size() const { return names_.size(); }

private:
    MapHolder();
    std::map<ErrorCode, std::string> names_;
};

} // namespace D4KNative
