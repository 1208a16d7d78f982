// What the two MEX gateways share: how they refuse a call, how MATLAB's
// sizes become the library's, and the frame that keeps C++ exceptions from
// unwinding into MATLAB.
//
// A refusal: the text of the refusal (the message, any
// further line such as "pbase=1", then the usage text) becomes the message of
// one MATLAB error with an identifier, so that a script stops there and a
// caller's try/catch reads the same text.
//
// The text is collected in a fixed buffer and raised by mexFunction once
// everything the call made is released: mexErrMsgIdAndTxt does not return,
// and neither MATLAB nor Octave promises to unwind C++ frames on its way out.
// (Octave puts "<function>: " before every MEX error's message and drops its
// final newline; MATLAB keeps the text as it is.)
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <new>

#include "mex.h"

#if defined(__GNUC__)
#define SPOT_MEX_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define SPOT_MEX_PRINTF(f, a)
#endif

class call_error {
public:
    // Appends printf-style text and sets the identifier of the error.
    void add(const char* id, const char* format, ...) SPOT_MEX_PRINTF(3, 4) {
        id_ = id;
        if (used_ + 1 >= sizeof text_) return;
        std::va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(text_ + used_, sizeof text_ - used_, format, args);
        va_end(args);
        if (n > 0) used_ = std::min(used_ + static_cast<std::size_t>(n), sizeof text_ - 1);
    }

    // Raises the error when there is one; returns otherwise.
    void raise() const {
        if (id_) mexErrMsgIdAndTxt(id_, "%s", text_);
    }

private:
    const char* id_ = nullptr;
    char text_[1024] = {};
    std::size_t used_ = 0;
};

// The one place where MATLAB's sizes become the library's 32-bit ones: false
// when one of the first n dimensions of `a` does not fit.
inline bool to_int32_dims(const mxArray* a, mwSize n, int32_t* out) {
    const mwSize* d = mxGetDimensions(a);
    for (mwSize i = 0; i < n; ++i) {
        // Through uint64 so that the test reads the same for a signed or an
        // unsigned mwSize.
        if (static_cast<std::uint64_t>(d[i]) > static_cast<std::uint64_t>(std::numeric_limits<int32_t>::max()))
            return false;
        out[i] = static_cast<int32_t>(d[i]);
    }
    return true;
}

// Runs body(error) and raises what it refused or threw once its frames are
// gone ("<name>:outOfMemory", "<name>:failed"; the texts say `name`).
template <typename Body>
void run_gateway(const char* name, Body&& body) {
    call_error error;
    char id[64];
    try {
        body(error);
    } catch (const std::bad_alloc&) {
        std::fflush(stdout);
        std::snprintf(id, sizeof id, "%s:outOfMemory", name);
        error.add(id, "Error: %s ran out of memory.\n", name);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::snprintf(id, sizeof id, "%s:failed", name);
        error.add(id, "Error: %s failed: %s\n", name, e.what());
    }
    error.raise();
}
