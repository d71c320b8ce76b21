// The intake card beside figures that play, on a real X server: opened, filled, given and relieved of a
// promo code, closed and started again and again, half the time before it has finished growing in,
// while the figures draw with GL on the main thread. The card must draw without GL of its own (a render
// thread sharing a context group with the figures is what Mesa's software drivers don't survive), and
// the whole loop must end with every frame drawn and nothing crashed. Set NODLET_INTAKE_STRESS to a
// number of rounds to run more of them.
#include "desktop/ScreenCoordinates.hpp"
#include "panels/IntakeWindow.hpp"
#include "shell/DesktopPanel.hpp"
#include "shell/NodletController.hpp"
#include "shell/QtDesktopEnvironment.hpp"
#include "shell/tests/x11/FigureSession.hpp"
#include "shell/tests/x11/PanelSession.hpp"
#include "state/Prefs.hpp"
#include "support/QtApp.hpp"
#include "support/ScratchHome.hpp"
#include "support/TempDir.hpp"

#include <QImage>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <gtest/gtest.h>

using namespace nodlet;
using namespace nodlet::test;

namespace {

struct IntakeStress : ::testing::Test {
    static void SetUpTestSuite() { MainQueue::setShared(std::make_shared<EventLoopQueue>()); }

    ScratchHome home;
    TempDir dir;
    std::shared_ptr<QtDesktopEnvironment> environment = std::make_shared<QtDesktopEnvironment>();
    std::vector<std::shared_ptr<NodletController>> figures;

    void TearDown() override {
        for (auto& f : figures)
            f->close();
        figures.clear();
        settle(100);
    }

    std::shared_ptr<NodletController> open(double x, double y, std::uint32_t seed) {
        NodletRecord record;
        record.x = x;
        record.y = y;
        std::shared_ptr<NodletController> figure;
        showFigure(figure, record, environment, IntakeWindow::factory(), seed, false);
        figures.push_back(figure);
        return figure;
    }

    std::string photo(const char* name, QColor colour) {
        QImage image(120, 160, QImage::Format_RGB32);
        image.fill(colour);
        const std::string path = dir.file(name);
        image.save(QString::fromStdString(path));
        return path;
    }
};

int rounds() {
    const char* n = std::getenv("NODLET_INTAKE_STRESS");
    return n && std::atoi(n) > 0 ? std::atoi(n) : 150;
}

TEST_F(IntakeStress, theCardOpensFillsAndClosesHundredsOfTimesBesidePlayingFigures) {
    Prefs::setLayer(DesktopLayer::floating);
    auto figure = open(900, 250, 5);
    auto neighbour = open(400, 250, 9);
    auto& panel = dynamic_cast<IntakeWindow&>(figure->intake());
    IntakeModel& model = panel.model();
    int creates = 0;
    // What a run does first: the intake closes and gives up its photos.
    model.onCreate = [&](const std::vector<std::string>& photos) {
        EXPECT_FALSE(photos.empty());
        ++creates;
        figure->closeIntake();
        model.clearPhotos();
    };
    const std::string a = photo("a.png", QColor(90, 140, 200)), b = photo("b.jpg", QColor(200, 120, 90));
    int frames = 0;
    QObject::connect(&panel, &QQuickWindow::frameSwapped, [&] { ++frames; });
    auto drawnAgain = [&] {
        const int before = frames;
        panel.update();
        return waitFor([&] { return frames > before; });
    };

    const int n = rounds();
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        figure->openIntake(i % 3 == 0 ? std::vector<std::string>{a} : std::vector<std::string>{});
        neighbour->view().ensurePlaying();
        ASSERT_TRUE(drawnAgain());
        // Half the rounds go on while the card still grows in.
        if (i % 2 == 0) {
            ASSERT_TRUE(waitFor([&] { return !panel.animating(); }));
        }
        model.add({a, b});
        model.setCanUsePromo(true);
        model.setPrice("$4.99");
        model.setPromoOpen(true);
        model.setPromoEntry("SPRING");
        ASSERT_TRUE(drawnAgain());
        model.setPromo(NodletAPI::Promo{"SPRING", 25, "$3.74"});
        model.setPromoOpen(false);
        ASSERT_TRUE(drawnAgain());
        model.removePromo();
        if (i % 4 == 1) {
            model.removePhoto(1);
            figure->closeIntake();
        } else {
            model.create();
        }
        ASSERT_TRUE(drawnAgain());
        ASSERT_FALSE(figure->intakeOpen());
    }
    EXPECT_EQ(creates, n - (n + 2) / 4);
    ASSERT_TRUE(waitFor([&] { return !panel.isVisible(); }));
    // The card drew without GL, on the main thread.
    ASSERT_TRUE(panel.rendererInterface());
    EXPECT_EQ(panel.rendererInterface()->graphicsApi(), QSGRendererInterface::Software);
}

} // namespace
