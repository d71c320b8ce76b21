#pragma once
// What the desktop tests of whole figures share: an intake that only counts how often it was asked to
// show, and a blank figure made through the real controller and window, loaded and shown.
#include "panels/IntakeModel.hpp"
#include "panels/IntakePanel.hpp"
#include "shell/DesktopPanel.hpp"
#include "shell/NodletController.hpp"
#include "shell/QtDesktopEnvironment.hpp"
#include "shell/tests/x11/PanelSession.hpp"

#include <gtest/gtest.h>
#include <memory>

namespace nodlet::test {

/// An intake panel that never shows: it counts the presentations in `presented` when given one.
class NoIntake final : public IntakePanel {
  public:
    explicit NoIntake(int* presented = nullptr) : presented_(presented) {}
    IntakeModel& model() override { return model_; }
    void present(const ScreenRect&, bool) override {
        if (presented_) ++*presented_;
    }
    void dismiss(const ScreenRect&) override {}

  private:
    int* presented_;
    IntakeModel model_;
};

/// Makes the figure of `record` in `figure` with the real window and `makeIntake`, loads the blank
/// figure, shows it and waits until it is loaded and, when `exposed`, until its window is exposed.
/// Fatal failures end it; callers wrap it in ASSERT_NO_FATAL_FAILURE.
inline void showFigure(std::shared_ptr<NodletController>& figure, const NodletRecord& record,
                       std::shared_ptr<QtDesktopEnvironment> environment, IntakePanelFactory makeIntake,
                       std::uint32_t seed, bool exposed = true) {
    NodletController::Parts parts;
    parts.environment = std::move(environment);
    parts.makeWindow = DesktopPanel::factory();
    parts.makeIntake = std::move(makeIntake);
    parts.viewSeed = seed;
    figure = NodletController::make(record, parts);
    bool loaded = false;
    figure->load(std::nullopt, false, [&](std::exception_ptr) { loaded = true; });
    figure->show();
    ASSERT_TRUE(waitFor([&] { return loaded; }));
    if (!exposed) return;
    ASSERT_TRUE(waitFor([&] { return dynamic_cast<DesktopPanel&>(figure->window()).isExposed(); }));
}

} // namespace nodlet::test
