#include "detect/detector_parameters.h"

#include <cmath>

namespace spot {

std::optional<parameter_error> check(const detector_parameters& p) {
    constexpr const char* finite = "a finite number";
    if (!std::isfinite(p.dmax)) return parameter_error{"dmax", finite};
    if (!std::isfinite(p.cmin)) return parameter_error{"cmin", finite};
    if (p.roi_side < 0 || p.roi_side > 18 || p.roi_side % 2 != 0)
        return parameter_error{"roi_side", "0 or an even number from 2 to 18"};
    if (p.miter < 0) return parameter_error{"miter", "an integer of at least 0"};
    if (p.lowsc < 1) return parameter_error{"lowsc", "an integer of at least 1"};
    if (!std::isfinite(p.minc)) return parameter_error{"minc", finite};
    if (p.threads < 0) return parameter_error{"threads", "an integer of at least 0"};
    return std::nullopt;
}

}  // namespace spot
