/*
 * Runs the detector twice on one photo with the same parameters, once with an observer and once
 * without, and requires bitwise equal moments, colours and labels. The observer is called as each
 * step ends and keeps the step and the state it was given, so the test can check the order of the
 * steps and which buffers exist after each.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "detect/find_blobs.h"
#include "pnm/pnm.h"

namespace spot {
namespace {

// Records the steps and what each one showed (the buffers are gone once the
// run is over).
struct recorder final : run_observer {
    std::vector<run_step> steps;
    std::vector<run_state> states;
    // Widths are read during the callback because the saved states keep only pointers, later fit
    // only for null checks. A value of -1 means the step never came.
    int32_t labels = -1, links = -1;
    void step_ended(run_step step, const run_state& s) override {
        steps.push_back(step);
        states.push_back(s);
        if (step == run_step::labelling) labels = s.label_colours->cols;
        if (step == run_step::merging) links = s.merge_map->cols;
    }
};

bool same(const buffer<double>& a, const buffer<double>& b) {
    return a.rows == b.rows && a.cols == b.cols && a.planes == b.planes &&
           std::memcmp(a.data, b.data, a.size() * sizeof(double)) == 0;
}

TEST(RunObserver, SeesEveryStepInOrderAndChangesNoResult) {
    owned_buffer<double> image =
        read_pnm_image(SPOT_SOURCE_DIR "/examples/chelsea.ppm", "test", false);
    const detector_parameters p;
    recorder r;
    result_set watched = find_blobs(*image, nullptr, p, nullptr, &r);
    result_set plain = find_blobs(*image, nullptr, p, nullptr);

    const std::vector<run_step> order = {run_step::pyramids, run_step::support_filter,
                                         run_step::labelling, run_step::moments,
                                         run_step::merging,   run_step::relabelling};
    // Fatal, because the states are indexed by position below.
    ASSERT_EQ(r.steps, order);
    EXPECT_GT(r.states[0].nsc, 1);
    EXPECT_EQ(r.states[1].limg, nullptr);
    ASSERT_NE(r.states[2].label_colours, nullptr);
    EXPECT_NE(r.states[2].pair_counts, nullptr);
    EXPECT_EQ(r.states[2].premerge_mvec, nullptr);
    ASSERT_NE(r.states[3].premerge_mvec, nullptr);
    EXPECT_GT(r.labels, 0);
    // The merge map has one entry per label from before merging.
    EXPECT_EQ(r.links, r.labels);

    EXPECT_TRUE(same(slot_buffer<double>(watched, result_slot::mvec),
                     slot_buffer<double>(plain, result_slot::mvec)));
    EXPECT_TRUE(same(slot_buffer<double>(watched, result_slot::pvec),
                     slot_buffer<double>(plain, result_slot::pvec)));
    const buffer<int32_t>& la = slot_buffer<int32_t>(watched, result_slot::limg);
    const buffer<int32_t>& lb = slot_buffer<int32_t>(plain, result_slot::limg);
    // memcmp takes its length from la alone, so the sizes must agree first.
    ASSERT_EQ(la.size(), lb.size());
    EXPECT_EQ(std::memcmp(la.data, lb.data, la.size() * sizeof(int32_t)), 0);
}

}  // namespace
}  // namespace spot
