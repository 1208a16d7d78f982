/*
 * Gathers one run's parameters and refuses values outside their ranges. The struct check needs
 * only the parameters, while the lowsc check also needs the image size, because that decides how
 * many pyramid levels exist. Both hand their finding back to the caller; only the environment
 * reader throws.
 */
#include "detect/detector_parameters.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/buffer.h"

namespace spot {

detector_parameters parameters_of(double dmax, double cmin, int32_t roi_side, int32_t miter,
                                  int32_t lowsc, double minc, int32_t amin) {
    detector_parameters p;
    p.dmax = dmax;
    p.cmin = cmin;
    p.roi_side = roi_side;
    p.miter = miter;
    p.lowsc = lowsc;
    p.minc = minc;
    p.amin = amin;
    return p;
}

std::optional<parameter_error> check(const detector_parameters& p) {
    constexpr const char* finite = "a finite number";
    if (!std::isfinite(p.dmax)) return parameter_error{"dmax", finite};
    if (!(p.dmax > 0.0))
        return parameter_error{"dmax", "a number above 0 (a colour distance, samples being 0..1)"};
    if (!std::isfinite(p.cmin)) return parameter_error{"cmin", finite};
    if (p.cmin > 1.0)
        return parameter_error{"cmin", "a number of at most 1 (a fraction of the support; above 1 no blob is found)"};
    // The sign test is needed beside the parity test: -2 % 2 is 0, so a negative even side would
    // otherwise pass.
    if (p.roi_side < 0 || p.roi_side > 18 || p.roi_side % 2 != 0)
        return parameter_error{"roi_side", "0 or an even number from 2 to 18"};
    if (p.miter < 0) return parameter_error{"miter", "an integer of at least 0"};
    if (p.miter > most_miter) return parameter_error{"miter", "an integer of at most 100"};
    if (p.lowsc < 1) return parameter_error{"lowsc", "an integer of at least 1"};
    if (!std::isfinite(p.minc)) return parameter_error{"minc", finite};
    if (p.threads < 0) return parameter_error{"threads", "an integer of at least 0"};
    return std::nullopt;
}

std::string lowsc_problem(int32_t lowsc, int32_t rows, int32_t cols, const std::string& name) {
    const int32_t levels = level_count(rows, cols);
    // Levels are numbered from 0, so lowsc equal to levels is already one too high: with 9 levels,
    // 8 passes and 9 is reported. Values below 1 pass here; check() refuses those.
    if (lowsc < levels) return "";
    return name + " " + std::to_string(lowsc) + ": a " + std::to_string(cols) + "x" + std::to_string(rows) +
           " image has " + std::to_string(levels) +
           (levels > 1 ? " pyramid levels, so " + name + " must be from 1 to " + std::to_string(levels - 1)
                       : " pyramid level, too few for any " + name);
}

int32_t threads_from_environment() {
    const char* text = std::getenv("SPOTFIND_THREADS");
    if (!text || !*text) return 0;
    int32_t n = 0;
    for (const char* s = text; *s; ++s) {
        // Testing n before the multiplication bounds it: at most 1024 goes in, so at most 10249
        // comes out and int32_t cannot overflow. Signs and spaces count as non-digits and are
        // refused.
        if (*s < '0' || *s > '9' || n > 1024) {
            n = -1;
            break;
        }
        n = 10 * n + (*s - '0');
    }
    // The upper bound is tested again because the loop may end right after the digit that passed
    // it, as with "1025".
    if (n < 0 || n > 1024)
        throw std::invalid_argument("SPOTFIND_THREADS must be a whole number from 0 to 1024, not \"" +
                                    std::string(text) + "\"");
    return n;
}

}  // namespace spot
