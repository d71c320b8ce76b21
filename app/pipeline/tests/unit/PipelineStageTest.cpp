/*
 * Pins down the caption text that pipeline stages show, and the rule that a sculpting stage may
 * carry an optional fraction, which affects both its caption and its equality.
 */
#include "pipeline/PipelineStage.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace nodlet;

// The percentage rounds to the nearest whole number: 0.004 is 0.4 percent and shows as 0%, while
// 0.456 is 45.6 percent and shows as 46%.
TEST(PipelineStage, CaptionsEndInAnEllipsisAndShowTheFractionAsAWholePercentage) {
    const struct {
        PipelineStage stage;
        const char* caption;
    } cases[] = {
        {PipelineStage::payment(), "Waiting for payment\u2026"},
        {PipelineStage::studying(), "Studying your photos\u2026"},
        {PipelineStage::painting(), "Painting your face\u2026"},
        {PipelineStage::sculpting(), "Sculpting in 3D\u2026"},
        {PipelineStage::sculpting(0.0), "Sculpting in 3D\u2026 0%"},
        {PipelineStage::sculpting(0.004), "Sculpting in 3D\u2026 0%"},
        {PipelineStage::sculpting(0.42), "Sculpting in 3D\u2026 42%"},
        {PipelineStage::sculpting(0.456), "Sculpting in 3D\u2026 46%"},
        {PipelineStage::sculpting(1.0), "Sculpting in 3D\u2026 100%"},
        {PipelineStage::finishing(), "Adding the spring\u2026"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.stage.caption(), c.caption);
}

TEST(PipelineStage, SculptingWithoutAFractionDiffersFromSculptingAtZero) {
    // No fraction means that no percentage is shown, so it must stay distinct from a known 0%.
    EXPECT_NE(PipelineStage::sculpting(), PipelineStage::sculpting(0.0));
    EXPECT_EQ(PipelineStage::sculpting(0.5), PipelineStage::sculpting(0.5));
    EXPECT_EQ(PipelineStage::sculpting(0.5).kind(), PipelineStage::Kind::sculpting);
    EXPECT_FALSE(PipelineStage::studying().fraction());
}
