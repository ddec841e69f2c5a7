#pragma once
// Marks a function as part of a library's public C interface; everything else stays hidden.
#ifdef __cplusplus
#define KX_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define KX_EXPORT __attribute__((visibility("default")))
#endif
