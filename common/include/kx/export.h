#pragma once
// Marks a function or object as part of a library's public interface; everything
// else stays hidden. C linkage comes from the extern "C" block of the header that
// declares the export; the public headers carry this same definition, so that
// they stand alone once installed.
#ifndef KX_EXPORT
#define KX_EXPORT __attribute__((visibility("default")))
#endif
