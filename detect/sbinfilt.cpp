// Pyramid support filter: every coarse pixel gets the robust mean colour of
// twelve fine pixels around its four children and a 0/1 flag saying whether
// enough of them agree on it.
#include <cstddef>
#include <vector>

#include "detect/find_blobs.h"
#include "detect/sbinfilt_parent.h"

namespace spot {
namespace {

using sbinfilt_detail::robust_mean;

constexpr int32_t member_count = 12;
// The 4 x 4 block around the children (2pr, 2pc) .. (2pr + 1, 2pc + 1)
// without its corners, column by column: this order decides every tie.
constexpr int32_t row_offset[member_count] = {0, 1, -1, 0, 1, 2, -1, 0, 1, 2, 0, 1};
constexpr int32_t col_offset[member_count] = {-1, -1, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2};

template <int P>
void filter_level(const buffer<double>& fine_image, const buffer<int32_t>& fine_ibuffer,
                  buffer<double>& coarse_image, buffer<int32_t>& coarse_ibuffer, double dmax2,
                  double cmin, int32_t miter) {
    const int32_t rows = fine_image.rows;
    const int32_t cols = fine_image.cols;
    const int32_t planes = P > 0 ? P : fine_image.planes;
    const std::ptrdiff_t fine_plane = static_cast<std::ptrdiff_t>(fine_image.plane_size());
    const std::ptrdiff_t coarse_rows = coarse_image.rows;
    const std::ptrdiff_t coarse_plane = static_cast<std::ptrdiff_t>(coarse_image.plane_size());
    const double threshold = member_count * cmin;

    std::ptrdiff_t offset[member_count];
    for (int32_t k = 0; k < member_count; ++k)
        offset[k] = row_offset[k] + static_cast<std::ptrdiff_t>(rows) * col_offset[k];

    const std::size_t np = static_cast<std::size_t>(planes);
    int32_t count[member_count];
    double kc[member_count], weight[member_count], dist[member_count], work[member_count];
    std::vector<double> colour(member_count * np, 0.0);
    std::vector<double> mean(np, 0.0);  // carried from parent to parent
    double* const col = colour.data();

    const double* const image = fine_image.data;
    const int32_t* const ibuf = fine_ibuffer.data;

    // Members outside the level and members with ibuffer 0 keep colour 0, so
    // that not even a non-finite colour under a 0 reaches the sums.
    const auto gather_interior = [&](std::ptrdiff_t base) {
        for (int32_t k = 0; k < member_count; ++k) {
            count[k] = ibuf[base + offset[k]];
            kc[k] = static_cast<double>(count[k]);
        }
        for (int32_t p = 0; p < planes; ++p) {
            const double* src = image + base + p * fine_plane;
            double* dst = col + p * member_count;
            for (int32_t k = 0; k < member_count; ++k) {
                const double v = src[offset[k]];
                dst[k] = count[k] != 0 ? v : 0.0;
            }
        }
    };
    const auto gather_border = [&](int32_t r, int32_t c, std::ptrdiff_t base) {
        for (int32_t k = 0; k < member_count; ++k) {
            const int32_t rr = r + row_offset[k], cc = c + col_offset[k];
            const bool inside = rr >= 0 && rr < rows && cc >= 0 && cc < cols;
            count[k] = inside ? ibuf[base + offset[k]] : 0;
            kc[k] = static_cast<double>(count[k]);
        }
        for (int32_t p = 0; p < planes; ++p) {
            const double* src = image + base + p * fine_plane;
            double* dst = col + p * member_count;
            for (int32_t k = 0; k < member_count; ++k)
                dst[k] = count[k] != 0 ? src[offset[k]] : 0.0;
        }
    };

    for (int32_t c = 0; c < cols; c += 2) {
        const bool interior_column = c >= 1 && c + 2 < cols;
        double* out = coarse_image.data + coarse_rows * (c / 2);
        int32_t* flag = coarse_ibuffer.data + coarse_rows * (c / 2);
        for (int32_t r = 0; r < rows; r += 2) {
            const std::ptrdiff_t base = r + static_cast<std::ptrdiff_t>(rows) * c;
            if (interior_column && r >= 1 && r + 2 < rows)
                gather_interior(base);
            else
                gather_border(r, c, base);
            const double s =
                robust_mean<member_count, P, false>(member_count, planes, nullptr, count, kc, col,
                                                    weight, dist, work, mean.data(), dmax2, miter);
            const std::ptrdiff_t pr = r / 2;
            flag[pr] = s >= threshold ? 1 : 0;
            for (int32_t p = 0; p < planes; ++p) out[pr + p * coarse_plane] = mean[p];
        }
    }
}

}  // namespace

void sbinfilt_level(const buffer<double>& fine_image, const buffer<int32_t>& fine_ibuffer,
                    buffer<double>& coarse_image, buffer<int32_t>& coarse_ibuffer, double dmax2,
                    double cmin, int32_t miter) {
    switch (fine_image.planes) {
        case 1:
            filter_level<1>(fine_image, fine_ibuffer, coarse_image, coarse_ibuffer, dmax2, cmin,
                            miter);
            break;
        case 3:
            filter_level<3>(fine_image, fine_ibuffer, coarse_image, coarse_ibuffer, dmax2, cmin,
                            miter);
            break;
        default:
            filter_level<0>(fine_image, fine_ibuffer, coarse_image, coarse_ibuffer, dmax2, cmin,
                            miter);
            break;
    }
}

void sbinfilt_pyramid(pyramid<double>& images, pyramid<int32_t>& ibuffers, int32_t nsc, double dmax,
                      double cmin, int32_t roi_side, int32_t miter, std::FILE* log) {
    const double dmax2 = dmax * dmax;
    // Bottom-up: level i + 1 is complete before it is read as the next fine level.
    for (int32_t i = 0; i + 1 < nsc; ++i) {
        if (roi_side >= 1)
            sbinfilt_level_roi(images.level(i), ibuffers.level(i), images.mutable_level(i + 1),
                               ibuffers.mutable_level(i + 1), dmax2, cmin, roi_side, miter, log);
        else
            sbinfilt_level(images.level(i), ibuffers.level(i), images.mutable_level(i + 1),
                           ibuffers.mutable_level(i + 1), dmax2, cmin, miter);
    }
}

}  // namespace spot
