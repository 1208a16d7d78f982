// spotpaint: the blob renderer as a MATLAB (and Octave) function.
//
//   [Bimg, Simg] = spotpaint(Limg, mvec, pvec)
//
//   Limg  rows x cols uint32 labels, mvec 6 x N doubles, pvec planes x N
//         doubles (at least N columns), as spotscan returns them
//   Bimg  rows x cols x planes: every blob a filled ellipse of its mean
//         colour at twice its standard deviation, largest first
//   Simg  rows x cols x planes: every labelled pixel in its blob's colour
//
// Both pictures start from the background (black for one plane, pure green
// for three, 0.0 on planes beyond the third). The renderer draws straight
// into the storage of the new MATLAB arrays; the inputs are wrapped, never
// copied or written. A bad call prints nothing and raises the MATLAB error
// spotpaint:badInput, whose message is the reason and the usage text
// (gateway.h).
//
// Built with Octave's mkoctfile by mex/CMakeLists.txt. With MATLAB's mex,
// compile it together with the .cpp files of core/ and render/, with the
// project root on the include path.
#include "mex.h"

#include <cstdint>

#include "core/buffer.h"
#include "mex/gateway.h"
#include "render/render.h"

namespace {

using namespace spot;

// Fixed text, byte for byte, like every message of this gateway.
const char usage_text[] = "Usage: [<Bimg>,[,<Simg>]]=spotpaint(<Limg>,<mvec>,<pvec>)\n";

// A rejected call: its message (if any), then the usage text, as its error.
void reject(call_error& error, const char* message) {
    if (message) error.add("spotpaint:badInput", "%s", message);
    error.add("spotpaint:badInput", "%s", usage_text);
}

// A new rows x cols x planes double array for the renderer to draw into.
mxArray* new_picture(int32_t rows, int32_t cols, int32_t planes) {
    const mwSize dims[3] = {static_cast<mwSize>(rows), static_cast<mwSize>(cols),
                            static_cast<mwSize>(planes)};
    return mxCreateNumericArray(3, dims, mxDOUBLE_CLASS, mxREAL);
}

void paint(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], call_error& error) {
    if (nrhs != 3) {
        return reject(error, nrhs != 0 ? "Error: 3 input arguments expected.\n" : nullptr);
    }

    const mxArray* limg_arg = prhs[0];
    if (mxGetClassID(limg_arg) != mxUINT32_CLASS) {
        return reject(error, "Type mismatch: <Limg> should be of class uint32.\n");
    }
    if (mxGetNumberOfDimensions(limg_arg) != 2) {
        return reject(error, "Type mismatch: <Limg> should be 2D.\n");
    }
    int32_t limg_size[2];
    if (!to_int32_dims(limg_arg, 2, limg_size)) {
        return reject(error, "Type mismatch: <Limg> should have at most 2147483647 rows and columns.\n");
    }
    const int32_t rows = limg_size[0], cols = limg_size[1];
    // uint32 storage read as signed labels: values of 2^31 and above are
    // negative and paint nothing.
    wrapped_buffer<int32_t> limg =
        wrap_buffer(static_cast<int32_t*>(mxGetData(limg_arg)), rows, cols, 1);

    // mvec and pvec: their class (a complex array is not of it: its real part
    // alone would be taken silently), full storage, 2-D, 32-bit sizes; a pvec
    // of another class gets the usage text alone.
    struct matrix_checks {
        const char *class_message, *sparse, *dims, *large;
    };
    auto take_matrix = [&](const mxArray* a, const matrix_checks& m, int32_t* size) {
        const char* problem = nullptr;
        if (mxGetClassID(a) != mxDOUBLE_CLASS || mxIsComplex(a)) {
            reject(error, m.class_message);
            return false;
        }
        // A sparse array's storage holds only its non-zero elements.
        if (mxIsSparse(a)) problem = m.sparse;
        else if (mxGetNumberOfDimensions(a) != 2) problem = m.dims;
        else if (!to_int32_dims(a, 2, size)) problem = m.large;
        if (problem) reject(error, problem);
        return problem == nullptr;
    };

    const mxArray* mvec_arg = prhs[1];
    int32_t mvec_size[2];
    if (!take_matrix(mvec_arg,
                     {"Type mismatch: <mvec> should be of class double.\n",
                      "Type mismatch: <mvec> should be a full (not sparse) array.\n",
                      "Type mismatch: <mvec> should be 2D.\n",
                      "Type mismatch: <mvec> should have at most 2147483647 columns.\n"},
                     mvec_size))
        return;
    // The renderer reads six moments per blob.
    if (mvec_size[0] != 6) {
        return reject(error, "Type mismatch: <mvec> should have 6 rows.\n");
    }
    wrapped_buffer<double> mvec = wrap_buffer(mxGetPr(mvec_arg), 6, mvec_size[1], 1);

    const mxArray* pvec_arg = prhs[2];
    int32_t pvec_size[2];
    if (!take_matrix(pvec_arg,
                     {nullptr, "Type mismatch: <pvec> should be a full (not sparse) array.\n",
                      "Type mismatch: <pvec> should be 2D.\n",
                      "Type mismatch: <pvec> should have at most 2147483647 rows and columns.\n"},
                     pvec_size))
        return;
    // Every blob of mvec needs its colour.
    if (pvec_size[1] < mvec_size[1]) {
        return reject(error, "Type mismatch: <pvec> should have at least as many columns as <mvec>.\n");
    }
    const int32_t planes = pvec_size[0];
    wrapped_buffer<double> pvec = wrap_buffer(mxGetPr(pvec_arg), planes, pvec_size[1], 1);

    // Outputs are handed over only when all of them are drawn, so that a
    // failure half-way leaves none.
    mxArray* out[2] = {nullptr, nullptr};
    if (nlhs >= 1) {
        out[0] = new_picture(rows, cols, planes);
        wrapped_buffer<double> bimg = wrap_buffer(mxGetPr(out[0]), rows, cols, planes);
        fill_background(*bimg, background_colour);
        draw_ellipses(*bimg, *mvec, *pvec);
    }
    if (nlhs >= 2) {
        out[1] = new_picture(rows, cols, planes);
        wrapped_buffer<double> simg = wrap_buffer(mxGetPr(out[1]), rows, cols, planes);
        fill_background(*simg, background_colour);
        paint_labels(*simg, *limg, *pvec);
    }
    for (int i = 0; i < nlhs && i < 2; ++i) plhs[i] = out[i];
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    run_gateway("spotpaint", [&](call_error& error) { paint(nlhs, plhs, nrhs, prhs, error); });
}
