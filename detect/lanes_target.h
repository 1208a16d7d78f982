// Compiling a stretch of code for a wider instruction set than the build's,
// for lane code picked at run time:
//
//     SPOT_TARGET_BEGIN("avx2")
//     namespace lanes_avx2 { ... }
//     SPOT_TARGET_END
//
// Every function defined in between is compiled for the named features.
// Vector values never cross a call out of such code (its helpers are
// inlined), so the warning about the calling convention is moot.
#pragma once

#define SPOT_PRAGMA(text) _Pragma(#text)
#pragma GCC diagnostic ignored "-Wpsabi"
#if defined(__clang__)
#define SPOT_TARGET_BEGIN(features) \
    SPOT_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define SPOT_TARGET_END SPOT_PRAGMA(clang attribute pop)
#else
#define SPOT_TARGET_BEGIN(features) SPOT_PRAGMA(GCC push_options) SPOT_PRAGMA(GCC target(features))
#define SPOT_TARGET_END SPOT_PRAGMA(GCC pop_options)
#endif
