/*
 * Binds the version 3 getters to slots of the client library's function table and creates the
 * object that serves them, with empty or unassigned slots ending in an exception.
 */
#include "D4KOperations.h"

#include "D4KException.h"

namespace D4KNative {

// The slot is read anew on each call, so an empty one throws only when its getter is used.
#define D4K_GETTER(name, offset, type)                                                             \
    fn::type D4KOperationsImplementationV3::name() const                                           \
    {                                                                                              \
        static_assert((offset) % sizeof(void *) == 0 && (offset) < kOperationsTableSize);          \
        void *entry = Entry(offset);                                                               \
        if (!entry) /* a library that leaves a slot empty must not crash us */                     \
            throw InvalidOperationException("Not implemented!");                                   \
        return reinterpret_cast<fn::type>(entry);                                                  \
    }
D4K_OPERATION_TABLE(D4K_GETTER)
#undef D4K_GETTER

fn::Opaque D4KOperationsImplementationV3::InitDevice() const
{
    // No table offset belongs to this getter, so it throws without reading the table.
    throw InvalidOperationException("Not implemented!");
}

fn::Opaque D4KOperationsImplementationV3::IncludeImage() const
{
    throw InvalidOperationException("Not implemented!");
}

D4KOperationsV3 *CreateOperationsV3(ApiVersion version, const dpsv_api_ &api)
{
    if (version != 3)
        return nullptr;
    // The caller owns this object.
    return new D4KOperationsImplementationV3(api.operations);
}

} // namespace D4KNative
