// Internal to the stages: the fine level of a stage read column by column.
// Its image comes as doubles (a pyramid level in place; level 0's samples
// converted a column at a time by the readers' rule, core/samples.h) and its
// member counts as 32-bit integers (an ibuffer level in place, or a column
// of ones where level 0 has no weights and no ibuffer is stored). The values
// are the same bits either way, so no stage result depends on the form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/samples.h"

namespace spot::detail {

// One reader per thread: a converted column lives until the next call.
class level_reader {
public:
    // counts null: every pixel counts once.
    level_reader(const level0& image, const buffer<int32_t>* counts)
        : columns_(image), counts_(counts) {
        if (counts && (counts->rows != image.rows() || counts->cols != image.cols()))
            throw std::invalid_argument("the ibuffer level and the image level differ in size");
        if (!counts) ones_.assign(static_cast<std::size_t>(image.rows()), 1);
    }

    int32_t rows() const { return columns_.image().rows(); }
    int32_t cols() const { return columns_.image().cols(); }
    int32_t planes() const { return columns_.image().planes(); }
    // Column c of the image: plane p of row r at image(c)[r + p * stride()].
    const double* image(int32_t c) { return columns_.column(c); }
    std::size_t stride() const { return columns_.stride(); }
    // Whether every pixel counts once (no counts are stored).
    bool unit_counts() const { return !counts_; }
    const level0& level() const { return columns_.image(); }
    // Column c of the counts.
    const int32_t* counts(int32_t c) const {
        return counts_ ? counts_->data + static_cast<std::size_t>(counts_->rows) *
                                             static_cast<std::size_t>(c)
                       : ones_.data();
    }

private:
    level0_columns columns_;
    const buffer<int32_t>* counts_;
    std::vector<int32_t> ones_;
};

}  // namespace spot::detail
