/*
 * Copies results into malloc blocks that pass to the caller, to be released with free. The blocks
 * come from Allocate, which throws instead of returning null, so the Make functions need no check
 * of their own.
 */
#include "MarshalUtils.h"

#include <boost/format.hpp>
#include <cstdlib>

namespace D4KNative {

namespace {
[[noreturn]] void AllocationFailed(size_t size)
{
    std::string message = (boost::format("::CoTaskMemAlloc failed to allocate %u bytes.") % size).str();
    if (message.size() > 255)
        message.resize(255);
    throw InvalidOperationException(message);
}

void *Allocate(size_t size)
{
    // malloc(0) may return null, which would look like a failed allocation, so at least one byte
    // is requested.
    void *p = std::malloc(size ? size : 1);
    if (!p)
        AllocationFailed(size);
    return p;
}
} // namespace

void CopyTextField(char *dst, size_t size, const std::string &text)
{
    // SIZE must be at least 1, as 0 - 1 would wrap. With size 256, a 300-byte text gives n = 255
    // and the NUL lands at index 255.
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

void *MakeStruct(const void *data, size_t size)
{
    void *p = Allocate(size);
    std::memcpy(p, data, size);
    return p;
}

char *MakeChars(const std::string &text)
{
    char *p = static_cast<char *>(Allocate(text.size() + 1));
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    return p;
}

char **MakeCharsList(const std::vector<std::string> &texts)
{
    if (texts.size() > (SIZE_MAX / sizeof(char *)) - 1)
        AllocationFailed(SIZE_MAX);
    size_t bytes = (texts.size() + 1) * sizeof(char *);
    char **list = static_cast<char **>(Allocate(bytes));
    size_t i = 0;
    try {
        for (; i < texts.size(); ++i)
            list[i] = MakeChars(texts[i]);
    } catch (...) {
        // Only entries below i are set: if the third copy throws, i is 2 and entries 0 and 1 are
        // freed.
        for (size_t j = 0; j < i; ++j)
            std::free(list[j]);
        std::free(list);
        throw;
    }
    list[texts.size()] = nullptr;
    return list;
}

std::string FromChars(const char *text) { return text ? std::string(text) : std::string(); }

} // namespace D4KNative
