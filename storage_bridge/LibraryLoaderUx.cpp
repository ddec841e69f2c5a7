/*
 * Opens shared libraries with dlopen and looks up their symbols, keeping the file name and error
 * text of a failed load so that ThrowLastError can raise both after a null handle.
 */
#include "LibraryLoaderUx.h"

#include "D4KException.h"

#include <dlfcn.h>

namespace D4KNative {

void *LibraryLoader::LoadLibrary(const std::string &path)
{
    size_t slash = path.rfind('/');
    fileName_ = slash == std::string::npos ? path : path.substr(slash + 1);
    void *handle = dlopen(path.c_str(), RTLD_LAZY);
    if (!handle) {
        const char *err = dlerror();
        // dlerror may return null, which a std::string cannot be built from.
        lastError_ = err ? err : "";
    }
    return handle;
}

void *LibraryLoader::GetProcAddress(void *handle, const char *symbol)
{
    dlerror();
    return dlsym(handle, symbol);
}

void LibraryLoader::FreeLibrary(void *handle)
{
    if (handle)
        dlclose(handle);
}

void LibraryLoader::ThrowLastError() { throw DllNotFoundException(fileName_, lastError_); }

} // namespace D4KNative
