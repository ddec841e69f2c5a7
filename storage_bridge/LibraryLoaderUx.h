#pragma once
// Thin wrapper over the dynamic loader.
#include <string>

namespace D4KNative {

class LibraryLoader {
public:
    void *LoadLibrary(const std::string &path);
    void *GetProcAddress(void *handle, const char *symbol);
    void FreeLibrary(void *handle);
    // Raises DllNotFoundException with the last file name and the loader's error text.
    [[noreturn]] void ThrowLastError();
    const std::string &LastFileName() const { return fileName_; }

private:
    std::string fileName_;
    std::string lastError_;
};

} // namespace D4KNative
