// How the plug-ins refuse a call: the text of the refusal (the message, any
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
#include <cstdio>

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
