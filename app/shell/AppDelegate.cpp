#include "shell/AppDelegate.hpp"

#include "panels/SettingsModel.hpp"
#include "panels/SettingsWindow.hpp"
#include "pipeline/NodletAPI.hpp"
#include "platform/Log.hpp"
#include "shell/Menus.hpp"
#include "state/LoadMarks.hpp"
#include "state/NodletStore.hpp"
#include "state/Prefs.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace nodlet {

AppDelegate::AppDelegate(Options options) : options_(std::move(options)) {
    if (!options_.queue) options_.queue = MainQueue::shared();
}

// The delegate has to be owned by a shared_ptr: spawn() and the others use weak_from_this(), which
// would otherwise give empty pointers and so callbacks that do nothing.
std::shared_ptr<AppDelegate> AppDelegate::make(Options options) {
    return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(options)));
}

AppDelegate::~AppDelegate() {
    // The window goes before the model it shows.
    settingsWindow_.reset();
    settingsModel_.reset();
}

// Gives the argument after the first --demo. If --demo comes last there is no path, and the launch
// goes on as a normal one.
std::optional<std::string> AppDelegate::demoPath(const CLI::Arguments& args) {
    const auto demo = std::find(args.begin(), args.end(), std::string("--demo"));
    if (demo == args.end() || std::next(demo) == args.end()) return std::nullopt;
    return *std::next(demo);
}

void AppDelegate::launch(const CLI::Arguments& args) {
    if (const auto demo = demoPath(args)) {
        NodletRecord record;
        record.height = demoHeight;
        // The desktop may be running beside the demo, its first figure where the stored record says:
        // the demo figure takes the place a new figure would get beside it, not the same default place.
        const auto stored = NodletStore::all();
        if (!stored.empty()) {
            NodletRecord first = stored.front();
            const auto environment = options_.parts().environment;
            const ScreenRect frame = NodletController::initialFrame(first, *environment);
            const ScreenPoint beside = besideOrigin(frame, environment->screenOf(frame).visibleFrame);
            record.x = beside.x;
            record.y = beside.y;
        }
        const auto figure = spawn(record, std::nullopt, true);
        std::error_code error;
        const auto absolute = std::filesystem::absolute(*demo, error);
        figure->demo(error ? *demo : absolute.string());
        return;
    }
    for (const NodletRecord& record : NodletStore::all()) {
        std::optional<std::string> model;
        std::error_code error;
        if (record.modelPath && std::filesystem::exists(*record.modelPath, error)) model = record.modelPath;
        // The last run ended while it read this figure's model: reading it again could end this run
        // the same way, at every start. The figure starts blank and says which model it left out.
        if (const auto unfinished = LoadMarks::takeLeftOver(record.id)) {
            Log::error("model " + *unfinished +
                       ": the last run ended while reading it; the figure starts blank instead");
            const auto figure = spawn(record, std::nullopt, false);
            figure->caption().show(
                QString::fromStdString("Couldn\u2019t open " +
                                       std::filesystem::path(*unfinished).filename().string() +
                                       " last time, so this figure starts blank."),
                false, 12.0);
            continue;
        }
        if (model) LoadMarks::begin(record.id, *model);
        spawn(record, model, false, model.has_value());
    }
}

std::shared_ptr<NodletController> AppDelegate::spawn(const NodletRecord& record,
                                                     const std::optional<std::string>& model, bool ephemeral,
                                                     bool marked) {
    const auto figure = NodletController::make(record, options_.parts());
    figure->ephemeral = ephemeral;
    const std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
    const std::weak_ptr<NodletController> weakFigure = figure;
    figure->menuProvider = [weakSelf, weakFigure] {
        const auto self = weakSelf.lock();
        const auto figure = weakFigure.lock();
        if (!self || !figure) return MenuSpec{};
        return Menus::contextMenu(self, figure);
    };
    figure->onNeedsKey = [weakSelf] {
        if (const auto self = weakSelf.lock()) self->showSettings(SettingsTab::ai);
    };
    figure->show();
    figure->load(model, false, [weakFigure, marked, id = record.id](std::exception_ptr error) {
        if (marked) LoadMarks::end(id);
        if (!error) return;
        // A model that can't be built shows the blank figure instead.
        if (const auto figure = weakFigure.lock()) figure->load(std::nullopt, false);
    });
    nodlets_.push_back(figure);
    return figure;
}

void AppDelegate::showSettings(SettingsTab tab) {
    // The AI tab is opened only while the API is not configured. Otherwise the request ends on the
    // general tab.
    if (tab == SettingsTab::ai && NodletAPI::configured()) tab = SettingsTab::general;
    settingsTab_ = tab;
    if (settingsModel_) settingsModel_->setTab(tab);
    if (!settingsWindow_) {
        const std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
        // The list is gathered anew at each call, so figures added or removed later are taken into
        // account.
        settingsModel_ = std::make_unique<SettingsModel>([weakSelf] {
            std::vector<std::shared_ptr<FigurePlacement>> figures;
            if (const auto self = weakSelf.lock())
                for (const auto& figure : self->nodlets_)
                    figures.push_back(figure);
            return figures;
        });
        settingsModel_->setTab(settingsTab_);
        // Gets the model by reference, so the model has to be made first and to outlive the
        // window.
        settingsWindow_ = std::make_unique<SettingsWindow>(*settingsModel_);
    }
    settingsWindow_->present(settingsTab_);
}

// Places the new figure to the left, overlapping its neighbour by 15 % of the width, or to the
// right if that would leave the visible area. With x = 1000 and width 200 the left place is 830;
// if the visible area starts at 900, it becomes 1200 - 30 = 1170.
ScreenPoint AppDelegate::besideOrigin(const ScreenRect& frame, const ScreenRect& visibleFrame) {
    double x = frame.minX() - 0.85 * frame.width;
    if (x < visibleFrame.minX()) x = frame.maxX() - 0.15 * frame.width;
    return {x, frame.minY()};
}

std::shared_ptr<NodletController> AppDelegate::newNodlet(const std::shared_ptr<NodletController>& beside) {
    NodletRecord record;
    record.height = beside->record().height;
    const ScreenRect frame = beside->frame();
    // The screen the neighbour is on (the environment stands in a virtual screen when none is attached).
    const ScreenPoint origin = besideOrigin(frame, beside->environment().screenOf(frame).visibleFrame);
    record.x = origin.x;
    record.y = origin.y;
    // Nothing a demo run does reaches the store: a figure added beside the demo figure is unsaved too.
    const bool ephemeral = beside->ephemeral;
    if (!ephemeral) NodletStore::save(record);
    const auto figure = spawn(record, std::nullopt, ephemeral);
    options_.queue->postAfter(newFigureIntakeDelay, [figure] { figure->openIntake({}); });
    return figure;
}

void AppDelegate::remove(const std::shared_ptr<NodletController>& figure) {
    // The last figure can't be removed, nor can one with a run in flight.
    if (nodlets_.size() < 2 || !figure || figure->isRunInFlight()) return;
    figure->close();
    std::erase(nodlets_, figure);
}

void AppDelegate::removeLater(const std::shared_ptr<NodletController>& figure) {
    // Put on the queue so that the caller, which may be running inside the figure, can return
    // first. remove() then tests its conditions again, as they may have changed.
    options_.queue->post([weakSelf = weak_from_this(), weakFigure = std::weak_ptr<NodletController>(figure)] {
        const auto self = weakSelf.lock();
        const auto figure = weakFigure.lock();
        if (self && figure) self->remove(figure);
    });
}

void AppDelegate::applyLayerToAll(DesktopLayer layer) {
    for (const auto& figure : nodlets_) {
        figure->setLayer(layer); // also lowers a lifted figure
        Prefs::setLayer(layer);
        figure->applyLayer();
    }
}

void AppDelegate::bringAllToFront() {
    for (const auto& figure : nodlets_)
        figure->window().orderFront();
}

void AppDelegate::reopen() {
    screensChanged();
    bringAllToFront();
    showSettings(SettingsTab::general);
}

void AppDelegate::screensChanged(double originMoved) {
    for (const auto& figure : nodlets_) {
        figure->screenOriginMoved(originMoved);
        const auto screens = figure->environment().screens();
        const bool visible = std::any_of(screens.begin(), screens.end(), [&](const ScreenInfo& s) {
            return figure->frame().intersects(s.visibleFrame);
        });
        if (!visible) figure->resetPosition();
    }
}

void AppDelegate::terminate() {
    if (terminated_) return;
    terminated_ = true;
    for (const auto& figure : nodlets_) {
        figure->stopFling();
        NodletRecord& record = figure->record();
        const ScreenRect& frame = figure->frame();
        record.x = frame.x;
        record.y = frame.y;
        record.height = frame.height;
        record.yaw = figure->stage()->modelYaw();
        // Stored as a whole, so a record another writer deleted meanwhile comes back.
        if (!figure->ephemeral) NodletStore::save(record);
        // An orderly end is no crash: a load still running now says nothing against its model.
        LoadMarks::end(record.id);
    }
}

bool AppDelegate::settle(std::chrono::milliseconds limit) {
    return !settingsModel_ || settingsModel_->settle(limit);
}

void AppDelegate::quit() {
    if (options_.quit) options_.quit();
}

} // namespace nodlet
