// spotscan: the blob detector as a MATLAB (and Octave) function.
//
//   [mvec, pvec, Limg] = spotscan(im0, [ic0,] dmax [, cmin] [, amin])
//
//   im0   rows x cols [x planes] double image
//   ic0   optional rows x cols uint32 member counts (0 keeps a pixel out of
//         every blob); told apart from dmax by its size alone
//   dmax  colour distance limit
//   cmin  support fraction, 0.5 when absent
//   amin  a kept blob has more than amin pixels, 20 when absent; truncated
//         toward zero
//   mvec  6 x N: area, mean x, mean y, var x, cov xy, var y (1-based x, y)
//   pvec  planes x N mean colours
//   Limg  rows x cols uint32 labels: 0 = no blob, k = column k of mvec/pvec
//
// The detector runs on every core the process may use, or on the count that
// SPOTFIND_THREADS gives; only the calling thread talks to MATLAB.
//
// The detector works on MATLAB's storage: im0 and ic0 are wrapped, never
// copied or written. A bad call prints nothing and raises the MATLAB error
// spotscan:badInput, whose message is the reason, any "pbase=" line and the
// usage text (gateway.h). The detector's log goes to standard output;
// SPOTFIND_QUIET=1 in the environment silences it.
//
// Built with Octave's mkoctfile by mex/CMakeLists.txt. With MATLAB's mex,
// compile it together with the .cpp files of core/ and detect/, with the
// project root on the include path.
#include "mex.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/buffer.h"
#include "detect/find_blobs.h"
#include "mex/gateway.h"

namespace {

using namespace spot;

// Fixed text, byte for byte, like every message of this gateway (the usage
// line, the "pbase=" line, the reasons): callers match them.
const char usage_text[] =
    "Usage: [<mvec>,<pvec>[,<Limg>]]=spotscan(<im0>,[<ic0>,]<dmax>[,<cmin>][,<amin>])\n";

// A rejected call: its message (if any), then the usage text, as its error.
void reject(call_error& error, const char* message) {
    if (message) error.add("spotscan:badInput", "%s", message);
    error.add("spotscan:badInput", "%s", usage_text);
}

// The stage log's stream: standard output unless SPOTFIND_QUIET is set (to
// anything but "" or "0"), for batch scripts.
std::FILE* log_stream() {
    const char* quiet = std::getenv("SPOTFIND_QUIET");
    return quiet && *quiet && std::strcmp(quiet, "0") != 0 ? nullptr : stdout;
}

// True when `a` has exactly n dimensions and each equals its template entry;
// -1 in the template matches any size.
bool dims_match(const mxArray* a, mwSize n, const int64_t* tmpl) {
    if (mxGetNumberOfDimensions(a) != n) return false;
    const mwSize* d = mxGetDimensions(a);
    for (mwSize i = 0; i < n; ++i)
        if (tmpl[i] != -1 && static_cast<std::uint64_t>(d[i]) != static_cast<std::uint64_t>(tmpl[i]))
            return false;
    return true;
}

// Toward zero, saturated at the int32 range so that no value is undefined
// to convert; NaN gives 0.
int32_t truncate_to_int32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

mxArray* new_matrix(const buffer<double>& b) {
    const mwSize dims[2] = {static_cast<mwSize>(b.rows), static_cast<mwSize>(b.cols)};
    mxArray* a = mxCreateNumericArray(2, dims, mxDOUBLE_CLASS, mxREAL);
    std::copy_n(b.data, b.size(), mxGetPr(a));
    return a;
}

mxArray* new_label_image(const buffer<int32_t>& b) {
    const mwSize dims[2] = {static_cast<mwSize>(b.rows), static_cast<mwSize>(b.cols)};
    mxArray* a = mxCreateNumericArray(2, dims, mxUINT32_CLASS, mxREAL);
    std::copy_n(b.data, b.size(), static_cast<uint32_t*>(mxGetData(a)));
    return a;
}

void scan(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], call_error& error) {
    if (nrhs < 2 || nrhs > 9) {
        return reject(error, nrhs != 0 ? "Error: 2-9 input arguments expected.\n" : nullptr);
    }

    const mxArray* im0 = prhs[0];
    // A complex array is not of the class the detector reads: its real part
    // alone would be taken silently.
    if (mxGetClassID(im0) != mxDOUBLE_CLASS || mxIsComplex(im0)) {
        return reject(error, "Type mismatch: <im0> should be of class double.\n");
    }
    // A sparse array's storage holds only its non-zero elements.
    if (mxIsSparse(im0)) {
        return reject(error, "Type mismatch: <im0> should be a full (not sparse) array.\n");
    }
    const mwSize ndims = mxGetNumberOfDimensions(im0);
    if (ndims != 2 && ndims != 3) {
        return reject(error, "Type mismatch: <im0> should be 2D or 3D.\n");
    }
    int32_t size[3] = {0, 0, 1};
    if (!to_int32_dims(im0, ndims, size)) {
        return reject(error, "Type mismatch: <im0> should have at most 2147483647 rows, columns and planes.\n");
    }
    const int32_t rows = size[0], cols = size[1], planes = size[2];
    // The detector needs at least one pixel to build its pyramids on.
    if (rows == 0 || cols == 0 || planes == 0) {
        return reject(error, "Type mismatch: <im0> should not be empty.\n");
    }
    wrapped_buffer<double> image = wrap_buffer(mxGetPr(im0), rows, cols, planes);

    // The ibuffer is either ic0's storage or ones made here.
    wrapped_buffer<int32_t> ic0;
    owned_buffer<int32_t> ones;
    int pbase;
    const int64_t image_size[2] = {rows, cols};
    if (dims_match(prhs[1], 2, image_size)) {
        if (mxGetClassID(prhs[1]) != mxUINT32_CLASS || mxIsComplex(prhs[1])) {
            return reject(error, "Type mismatch: <ic0> should be of class uint32.\n");
        }
        if (nrhs < 3) {
            return reject(error, "Error 3-9 input arguments expected.\n");
        }
        // uint32 storage read as the signed counts of the library.
        ic0 = wrap_buffer(static_cast<int32_t*>(mxGetData(prhs[1])), rows, cols, 1);
        pbase = 2;
    } else {
        pbase = 1;
    }

    // dmax, cmin and amin come from the call, as given (no range check); the
    // other parameters keep their defaults.
    detector_parameters params;
    static const char* const scalar_names[3] = {"dmax", "cmin", "amin"};
    double scalars[3] = {params.dmax, params.cmin, static_cast<double>(params.amin)};
    const int64_t scalar_size[2] = {1, 1};
    for (int k = 0; k < 3 && pbase + k < nrhs; ++k) {
        const mxArray* a = prhs[pbase + k];
        if (!dims_match(a, 2, scalar_size) || mxGetClassID(a) != mxDOUBLE_CLASS ||
            mxIsSparse(a) || mxIsComplex(a)) {
            error.add("spotscan:badInput", "Type mismatch: <%s> should be a double scalar.\n",
                      scalar_names[k]);
            error.add("spotscan:badInput", "pbase=%d\n", pbase);
            return reject(error, nullptr);
        }
        scalars[k] = *mxGetPr(a);
    }

    // The buffer of ones (and its log line) only once the call is accepted.
    std::FILE* log = log_stream();
    if (!ic0) {
        ones = new_int_buffer(rows, cols, 1);
        set_ibuffer_to_ones(*ones, log);
    }

    params.dmax = scalars[0];
    params.cmin = scalars[1];
    params.amin = truncate_to_int32(scalars[2]);
    params.threads = threads_from_environment();
    result_set rs = find_blobs(*image, ic0 ? ic0.get() : ones.get(), params, log);
    // The log is C stdio; let it reach the terminal before MATLAB's output.
    std::fflush(stdout);

    // Outputs are handed over only when all of them exist, so that a failure
    // half-way leaves none.
    mxArray* out[3] = {nullptr, nullptr, nullptr};
    if (nlhs >= 1) out[0] = new_matrix(slot_buffer<double>(rs, result_slot::mvec));
    if (nlhs >= 2) out[1] = new_matrix(slot_buffer<double>(rs, result_slot::pvec));
    if (nlhs >= 3) out[2] = new_label_image(slot_buffer<int32_t>(rs, result_slot::limg));
    for (int i = 0; i < nlhs && i < 3; ++i) plhs[i] = out[i];
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    // Errors are raised once scan's buffers are released.
    run_gateway("spotscan", [&](call_error& error) { scan(nlhs, plhs, nrhs, prhs, error); });
}
