/*
 * Keeps the state of one photo intake card and turns the user's actions on it into state changes
 * or callbacks. Setters store through one helper that signals real changes only, and the derived
 * values (button label, enabled state, promo row) are computed afresh whenever they are read, so
 * cardChanged is what makes the card ask again. Photo paths enter through add, put, choose or
 * setPhoto, and all end in setPhoto, which keeps path, problem and file hold of a slot in step.
 * What the card finds wrong with a file comes back through report, and create checks the files
 * once more before it hands them to onCreate.
 */
#include "panels/IntakeModel.hpp"

#include "desktop/ImageFiles.hpp"
#include "panels/FilePicker.hpp"
#include "panels/PhotoDrop.hpp"

namespace nodlet {

namespace {

// Must agree with the size of Photos. Callers test this before casting to size_t, where -1 would
// become a huge index.
bool validSlot(int slot) {
    return slot >= 0 && slot < 3;
}

// No value and an empty string look the same to QML after this.
QString qt(const std::optional<std::string>& value) {
    return value ? QString::fromStdString(*value) : QString();
}

std::vector<std::string> paths(const QStringList& list) {
    std::vector<std::string> result;
    result.reserve(std::size_t(list.size()));
    for (const QString& p : list)
        result.push_back(p.toStdString());
    return result;
}

// Writes the field and emits its signal (and the card's) only when the value changes.
template <typename T, typename Signal> void assign(IntakeModel* model, T& field, T value, Signal signal) {
    // Stopping on an equal value also ends the echo when a bound text field writes back what it
    // was just given.
    if (field == value) return;
    // Stored before the signals go out, since directly connected slots read the new value through
    // the getters.
    field = std::move(value);
    emit(model->*signal)();
    emit model->cardChanged();
}

} // namespace

IntakeModel::IntakeModel(QObject* parent) : QObject(parent) {}

void IntakeModel::setPhoto(int slot, std::optional<std::string> path) {
    // Slots are 0 to 2; anything else is a caller's mistake and must not touch memory.
    if (!validSlot(slot)) return;
    // A new file is taken as it is until the card has read it.
    const bool cleared =
        photos_[std::size_t(slot)] != path && problems_[std::size_t(slot)] != PhotoProblem::none;
    // Setting the same path again keeps its known problem; only a different path, or none, clears
    // it.
    if (cleared) problems_[std::size_t(slot)] = PhotoProblem::none;
    // A dropped image's file goes once no slot (nor a run) holds it.
    held_[std::size_t(slot)] = path ? PhotoDrop::hold({*path}) : nullptr;
    // The path is moved away here, so the lines that read it have to come first. Listeners of
    // photosChanged and cardChanged also find the problem already cleared and the new file held.
    assign(this, photos_[std::size_t(slot)], std::move(path), &IntakeModel::photosChanged);
    if (cleared) emit problemsChanged();
}

PhotoProblem IntakeModel::problem(int slot) const {
    return validSlot(slot) && photos_[std::size_t(slot)] ? problems_[std::size_t(slot)] : PhotoProblem::none;
}

void IntakeModel::report(int slot, const std::string& path, PhotoProblem problem) {
    // An empty slot differs from every path, so a late finding about a removed or replaced photo
    // ends here.
    if (!validSlot(slot) || photos_[std::size_t(slot)] != path) return;
    if (problems_[std::size_t(slot)] == problem) return;
    problems_[std::size_t(slot)] = problem;
    emit problemsChanged();
    // A problem changes how many photos are usable, and with that the button's label and enabled
    // state.
    emit cardChanged();
}

std::string IntakeModel::problemText(PhotoProblem problem) {
    switch (problem) {
    case PhotoProblem::none:
        return {};
    case PhotoProblem::missing:
        return "This photo is gone";
    case PhotoProblem::unreadable:
        return "This photo can\u2019t be read";
    case PhotoProblem::notImage:
        return "This file isn\u2019t a photo";
    }
    // Reached only by a value outside the enum.
    return {};
}

void IntakeModel::clearPhotos() {
    for (int i = 0; i < 3; ++i)
        setPhoto(i, std::nullopt);
}

void IntakeModel::setPrice(std::optional<std::string> value) {
    assign(this, price_, std::move(value), &IntakeModel::priceChanged);
}
void IntakeModel::setPrepaid(bool value) {
    assign(this, prepaid_, value, &IntakeModel::prepaidChanged);
}
void IntakeModel::setBillingLoading(bool value) {
    assign(this, billingLoading_, value, &IntakeModel::billingLoadingChanged);
}
void IntakeModel::setBillingError(std::optional<std::string> value) {
    assign(this, billingError_, std::move(value), &IntakeModel::billingErrorChanged);
}
void IntakeModel::setResumeTitle(std::optional<std::string> value) {
    assign(this, resumeTitle_, std::move(value), &IntakeModel::resumeTitleChanged);
}
void IntakeModel::setCanUsePromo(bool value) {
    assign(this, canUsePromo_, value, &IntakeModel::canUsePromoChanged);
}
void IntakeModel::setPromo(std::optional<NodletAPI::Promo> value) {
    assign(this, promo_, std::move(value), &IntakeModel::promoChanged);
}
void IntakeModel::setPromoEntry(std::string value) {
    assign(this, promoEntry_, std::move(value), &IntakeModel::promoEntryChanged);
}
void IntakeModel::setPromoOpen(bool value) {
    assign(this, promoOpen_, value, &IntakeModel::promoOpenChanged);
}
void IntakeModel::setPromoChecking(bool value) {
    assign(this, promoChecking_, value, &IntakeModel::promoCheckingChanged);
}
void IntakeModel::setPromoError(std::optional<std::string> value) {
    assign(this, promoError_, std::move(value), &IntakeModel::promoErrorChanged);
}
void IntakeModel::setNotice(std::optional<std::string> value) {
    assign(this, notice_, std::move(value), &IntakeModel::noticeChanged);
}

// With slot 0 filled and images a, b and c given, a goes to slot 1, b to slot 2 and c is dropped.
void IntakeModel::add(const std::vector<std::string>& paths) {
    const std::vector<std::string> kept = ImageFiles::images(paths);
    std::size_t next = 0;
    const std::size_t count = photos_.size();
    for (std::size_t i = 0; i < count && next < kept.size(); ++i)
        if (!photos_[i]) setPhoto(int(i), kept[next++]);
}

void IntakeModel::put(const std::vector<std::string>& paths, int slot) {
    if (!validSlot(slot)) return;
    std::vector<std::string> kept = ImageFiles::images(paths);
    // Without an image among the paths the slot keeps the photo it has.
    if (kept.empty()) return;
    setPhoto(slot, kept.front());
    // The first image is taken out so that add does not place it a second time. Given a, b and c
    // for slot 2 of an empty card, a lands in 2, b in 0 and c in 1.
    kept.erase(kept.begin());
    add(kept);
}

void IntakeModel::choose(std::optional<int> slot) {
    if (slot && !validSlot(*slot)) return;
    // Made on first use, so a picker set before that means the desktop dialog is never created.
    if (!picker_) picker_ = FilePicker::platform();
    const std::optional<std::vector<std::string>> chosen = picker_->pick(!slot.has_value());
    // Cancelling leaves the slots as they were.
    if (!chosen) return;
    if (slot) {
        // The desktop's dialog lets a typed name past its type filter, so the image test still applies.
        if (!chosen->empty() && ImageFiles::isImage(chosen->front())) setPhoto(*slot, chosen->front());
        return;
    }
    add(*chosen);
}

// A slot with a known problem is skipped, not emptied: with slot 1 missing, slots 0 and 2 are
// returned while filled still returns three paths.
std::vector<std::string> IntakeModel::usable() const {
    std::vector<std::string> result;
    for (std::size_t i = 0; i < photos_.size(); ++i)
        if (photos_[i] && problems_[i] == PhotoProblem::none) result.push_back(*photos_[i]);
    return result;
}

std::vector<std::string> IntakeModel::filled() const {
    std::vector<std::string> result;
    for (const auto& p : photos_)
        if (p) result.push_back(*p);
    return result;
}

void IntakeModel::resetPromo() {
    setCanUsePromo(false);
    setPromo(std::nullopt);
    setPromoEntry({});
    setPromoOpen(false);
    setPromoChecking(false);
    setPromoError(std::nullopt);
}

void IntakeModel::setFilePicker(std::shared_ptr<FilePicker> picker) {
    picker_ = std::move(picker);
}

CreateButton::Input IntakeModel::createInput() const {
    CreateButton::Input input;
    input.count = int(usable().size());
    input.total = int(photos_.size());
    // A promo's price replaces the normal one, and a prepaid intake passes no price even when a
    // promo is held.
    if (!prepaid_) input.price = promo_ ? std::optional<std::string>(promo_->price) : price_;
    input.billingLoading = billingLoading_;
    // The presence of an error counts, not its text, so an empty message also makes billing
    // unavailable.
    input.billingUnavailable = billingError_.has_value();
    if (!promo_) input.resumeTitle = resumeTitle_;
    return input;
}

// Has one entry per slot, empty ones included, so its indexes match those of photoList.
QStringList IntakeModel::photoProblemList() const {
    QStringList list;
    for (int i = 0; i < 3; ++i)
        list << QString::fromStdString(problemText(problem(i)));
    return list;
}

QStringList IntakeModel::photoList() const {
    QStringList list;
    for (const auto& p : photos_)
        list << qt(p);
    return list;
}
QString IntakeModel::priceText() const {
    return qt(price_);
}
QString IntakeModel::billingErrorText() const {
    return qt(billingError_);
}
QString IntakeModel::resumeTitleText() const {
    return qt(resumeTitle_);
}
QString IntakeModel::promoEntryText() const {
    return QString::fromStdString(promoEntry_);
}
void IntakeModel::setPromoEntryText(const QString& text) {
    setPromoEntry(text.toStdString());
}
QString IntakeModel::promoErrorText() const {
    return qt(promoError_);
}
QString IntakeModel::noticeText() const {
    return qt(notice_);
}
QString IntakeModel::promoCodeText() const {
    return promo_ ? QString::fromStdString(promo_->code) : QString();
}
QString IntakeModel::promoDiscountText() const {
    return promo_ ? QString::fromStdString(PromoCode::discountText(promo_->percentOff)) : QString();
}
bool IntakeModel::canApplyPromo() const {
    return PromoCode::canApply(promoEntry_, promoChecking_);
}
QString IntakeModel::createLabelText() const {
    return QString::fromStdString(CreateButton::label(createInput()));
}
bool IntakeModel::createEnabled() const {
    return CreateButton::enabled(createInput());
}

void IntakeModel::pick(int slot) {
    choose(slot);
}
void IntakeModel::dropOnSlot(const QStringList& list, int slot) {
    put(paths(list), slot);
}
void IntakeModel::dropOnCard(const QStringList& list) {
    add(paths(list));
}
void IntakeModel::removePhoto(int slot) {
    setPhoto(slot, std::nullopt);
}
void IntakeModel::reportPhoto(int slot, const QString& path, int problem) {
    // The number comes from QML, so it is checked before the cast; 4, for example, is ignored.
    if (problem < int(PhotoProblem::none) || problem > int(PhotoProblem::notImage)) return;
    report(slot, path.toStdString(), PhotoProblem(problem));
}

void IntakeModel::dismissNotice() {
    setNotice(std::nullopt);
}
void IntakeModel::openPromo() {
    setPromoOpen(true);
}

// Clears the refusal even when the text is unchanged, whereas setPromoEntryText alone leaves it
// standing.
void IntakeModel::editPromoEntry(const QString& text) {
    setPromoEntryText(text);
    setPromoError(std::nullopt);
}

void IntakeModel::applyPromo() {
    // The checking flag is not set here; it is up to the receiver of onApplyPromo to call
    // setPromoChecking, which then blocks further submissions.
    if (auto code = PromoCode::submission(promoEntry_, promoChecking_)) onApplyPromo(*code);
}

// The normal price and the resume title come back by themselves, because createInput looks at
// whether a promo is held.
void IntakeModel::removePromo() {
    setPromo(std::nullopt);
    setPromoEntry({});
}

void IntakeModel::create() {
    if (!createEnabled()) return;
    // A photo gone or spoilt since the card read it stops the start: its slot shows why, and the button
    // counts again.
    bool spoilt = false;
    for (std::size_t i = 0; i < photos_.size(); ++i) {
        // Photos already known to be broken do not block the start; they are just left out of the
        // run.
        if (!photos_[i] || problems_[i] != PhotoProblem::none) continue;
        const PhotoProblem now = checkPhoto(*photos_[i]);
        if (now == PhotoProblem::none) continue;
        // The loop goes on after a bad file so that one press marks all of them. If one of three
        // photos has vanished, nothing starts and the count drops to 2; pressing again starts with
        // those two.
        report(int(i), *photos_[i], now);
        spoilt = true;
    }
    if (!spoilt) onCreate(usable());
}
void IntakeModel::cancel() {
    onCancel();
}
void IntakeModel::reloadBilling() {
    onReloadBilling();
}

} // namespace nodlet
