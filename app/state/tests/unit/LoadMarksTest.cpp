/*
 * Plays a crash by calling begin() without end() in a scratch home, then checks which figures
 * still yield a mark.
 */
#include "state/LoadMarks.hpp"

#include "platform/Files.hpp"
#include "support/ScratchHome.hpp"

#include <gtest/gtest.h>

using namespace nodlet;

TEST(LoadMarksTest, AMarkLeftByAnUnfinishedLoadIsTakenOnceWithTheModelsPath) {
    test::ScratchHome home;
    const Uuid crashed = Uuid::random(), finished = Uuid::random();
    LoadMarks::begin(crashed, "/models/deep.dae");
    LoadMarks::begin(finished, "/models/fine.glb");
    LoadMarks::end(finished);

    EXPECT_EQ(LoadMarks::takeLeftOver(crashed), "/models/deep.dae");
    EXPECT_EQ(LoadMarks::takeLeftOver(crashed), std::nullopt) << "taken once: the start after tries again";
    EXPECT_EQ(LoadMarks::takeLeftOver(finished), std::nullopt);
    // A figure never marked gives the same answer as a finished one, since neither has a file.
    EXPECT_EQ(LoadMarks::takeLeftOver(Uuid::random()), std::nullopt);
}
