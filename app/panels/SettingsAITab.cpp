/*
 * Builds the settings page for the AI keys, image model and sculpting engine, and keeps it in step
 * with SettingsModel. The user's edits go from widget signals into the model through editAI(), and
 * the buttons call the model directly. The model's changed signal runs sync(), which writes the
 * whole page anew from the model. restyle() sets fonts and colours and ends in sync(), so the
 * constructor's last call also fills the page for the first time.
 */
#include "panels/SettingsAITab.hpp"

#include "panels/SettingsModel.hpp"
#include "panels/SettingsStyle.hpp"
#include "pipeline/MeshProvider.hpp"
#include "platform/Installation.hpp"

#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace nodlet {

namespace {

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

// Writing a field back only when it differs keeps the cursor where the user is typing.
void showValue(QLineEdit& field, const std::string& value) {
    const QString v = text(value);
    if (field.text() != v) field.setText(v);
}

} // namespace

// The ids serve as both the visible text and the stored value, and their order is the order of the
// rows.
const std::vector<std::string>& SettingsAITab::imageModels() {
    static const std::vector<std::string> ids{"gpt-image-2", "gpt-image-2.6-sunburst", "gpt-image-2.6-flare",
                                              "gpt-image-1.5"};
    return ids;
}

// Besides masking the text, the hints ask input methods not to predict, capitalise or remember it.
// With NoContextMenu, a right click is left to the parent widget.
QLineEdit* SettingsAITab::secureField() {
    auto* field = new QLineEdit(this);
    field->setEchoMode(QLineEdit::Password);
    field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                               Qt::ImhNoAutoUppercase);
    field->setContextMenuPolicy(Qt::NoContextMenu);
    return field;
}

SettingsAITab::SettingsAITab(SettingsModel& model, QWidget* parent) : SettingsPage(parent), model_(model) {
    const std::string falName = Installation::current().falDisplayName;

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 16);
    outer->setSpacing(6);
    // What the keyring is up to: still loading (the form waits hidden, not empty and greyed), or not
    // telling what it holds.
    keyringNotice_ = new QLabel(this);
    keyringNotice_->setWordWrap(true);
    keyringNotice_->setTextFormat(Qt::PlainText);
    outer->addWidget(keyringNotice_);
    // Everything but the keyring notice sits in this one widget, so sync() can hide the whole form
    // while the keys load and leave the notice on show.
    form_ = new QWidget(this);
    outer->addWidget(form_, 1);
    auto* column = new QVBoxLayout(form_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    // Titles above their fields: the key field's title is long, and the field wants the whole width.
    openAIForm_ = SettingsStyle::formLayout(QFormLayout::WrapAllRows);
    column->addWidget(SettingsStyle::section("OpenAI", openAIForm_, this));
    openAIKey_ = secureField();
    // The title is chosen once, when the page is built; sync() does not rewrite it.
    openAIKeyTitle_ = new QLabel(
        model_.hasBuiltInKey() ? "Using built-in key (optional: paste your own)" : "OpenAI API key", this);
    // addRow() makes a buddy by itself only when it is given the title as text, so a label of our
    // own needs it set here.
    openAIKeyTitle_->setBuddy(openAIKey_);
    openAIForm_->addRow(openAIKeyTitle_, openAIKey_);
    imageModel_ = new QComboBox(this);
    for (const auto& id : imageModels())
        imageModel_->addItem(text(id), text(id));
    openAIForm_->addRow("Image model", imageModel_);

    auto* statusRow = new QHBoxLayout;
    statusRow->setContentsMargins(14, 0, 14, 0);
    statusRow->setSpacing(6);
    statusSymbol_ = new QLabel(this);
    statusSymbol_->setAlignment(Qt::AlignTop);
    status_ = new QLabel(this);
    status_->setWordWrap(true);
    // The status can carry a message from OpenAI, so plain text keeps any markup in it from being
    // rendered.
    status_->setTextFormat(Qt::PlainText);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusRow->addWidget(statusSymbol_, 0, Qt::AlignTop);
    statusRow->addWidget(status_, 1);
    column->addLayout(statusRow);
    column->addSpacing(10);

    engineForm_ = SettingsStyle::formLayout(QFormLayout::WrapAllRows);
    column->addWidget(SettingsStyle::section("3D sculpting", engineForm_, this));
    engine_ = new QComboBox(this);
    // Each row carries its provider as an int, and that value, not the row's position, is what the
    // activated handler reads and sync() looks up. The rows can be reordered freely, but a
    // provider without a case here would get an empty row.
    for (const auto provider : MeshProviders::all) {
        QString row;
        switch (provider) {
        case MeshProvider::openai:
            row = "OpenAI only (photo → nodlet)";
            break;
        case MeshProvider::fal:
            row = text(falName) + " (TRELLIS / Hunyuan3D)";
            break;
        case MeshProvider::meshy:
            row = "Meshy";
            break;
        }
        engine_->addItem(row, int(provider));
    }
    engineForm_->addRow("Engine", engine_);
    // Added without a title, so it spans the row; sync() shows or hides that row through this
    // widget.
    openAIOnly_ = new QLabel("Uses only your OpenAI key. 3 image calls per nodlet.", this);
    openAIOnly_->setWordWrap(true);
    engineForm_->addRow(openAIOnly_);
    falKey_ = secureField();
    engineForm_->addRow(text(falName) + " key", falKey_);
    falModel_ = new QLineEdit(this);
    falModel_->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    engineForm_->addRow("fal model id", falModel_);
    meshyKey_ = secureField();
    engineForm_->addRow("Meshy API key", meshyKey_);

    column->addSpacing(10);
    auto* buttons = new QHBoxLayout;
    builtIn_ = new QPushButton("Use Built-in Key", this);
    // In a dialog an auto-default button takes over Enter while it has the focus. Turning that off
    // leaves Enter to Save.
    builtIn_->setAutoDefault(false);
    save_ = new QPushButton("Save", this);
    save_->setDefault(true);
    buttons->addWidget(builtIn_, 0, Qt::AlignVCenter);
    buttons->addStretch(1);
    buttons->addWidget(save_, 0, Qt::AlignVCenter);
    column->addLayout(buttons);
    column->addStretch(1);

    // Only the user's own edits mark the form: textEdited and activated never fire for changes made
    // from code.
    connect(openAIKey_, &QLineEdit::textEdited, this, [this](const QString& v) {
        model_.editAI([&](GenerationSettings& s) { s.openAIKey = v.toStdString(); });
    });
    connect(falKey_, &QLineEdit::textEdited, this, [this](const QString& v) {
        model_.editAI([&](GenerationSettings& s) { s.falKey = v.toStdString(); });
    });
    connect(falModel_, &QLineEdit::textEdited, this, [this](const QString& v) {
        model_.editAI([&](GenerationSettings& s) { s.falModel = v.toStdString(); });
    });
    connect(meshyKey_, &QLineEdit::textEdited, this, [this](const QString& v) {
        model_.editAI([&](GenerationSettings& s) { s.meshyKey = v.toStdString(); });
    });
    connect(imageModel_, &QComboBox::activated, this, [this](int index) {
        const auto id = imageModel_->itemData(index).toString().toStdString();
        // activated also fires when the user picks the row that is already current; without this
        // check that would count as an edit.
        if (id == model_.ai().openAIModel) return;
        model_.editAI([&](GenerationSettings& s) { s.openAIModel = id; });
    });
    connect(engine_, &QComboBox::activated, this, [this](int index) {
        // Turns the int stored with the row back into the enum.
        const auto provider = MeshProvider(engine_->itemData(index).toInt());
        if (provider == model_.ai().provider) return;
        model_.editAI([&](GenerationSettings& s) { s.provider = provider; });
    });
    connect(save_, &QPushButton::clicked, this, [this] { model_.saveAI(); });
    connect(builtIn_, &QPushButton::clicked, this, [this] { model_.useBuiltInKey(); });
    // Since every change in the model lands in sync(), sync() must only read the model; an edit
    // made from there could call it again without end.
    connect(&model_, &SettingsModel::changed, this, &SettingsAITab::sync);
    restyle();
}

// Searches both forms. A field that is in neither, or whose row has no title, gives an empty
// string.
QString SettingsAITab::titleOf(QWidget* field) const {
    for (auto* form : {openAIForm_, engineForm_})
        if (auto* label = qobject_cast<QLabel*>(form->labelForField(field))) return label->text();
    return {};
}

bool SettingsAITab::isRowShown(QWidget* field) const {
    for (auto* form : {openAIForm_, engineForm_}) {
        // Stays -1 when the field is not in this form, and the search goes on to the next. The
        // role is needed only because the call fills it in.
        int row = -1;
        QFormLayout::ItemRole role;
        form->getWidgetPosition(field, &row, &role);
        if (row >= 0) return form->isRowVisible(row);
    }
    return false;
}

// Can run at any time and any number of times, because each value is worked out from the model and
// none from what the page showed before.
void SettingsAITab::sync() {
    const auto& ai = model_.ai();
    const bool loaded = model_.aiLoaded();
    const bool checking = model_.keyCheck().state == SettingsModel::KeyCheck::State::checking;
    {
        // The blockers last until the closing brace. They silence signals such as textChanged and
        // currentIndexChanged, which code changes do set off, so that filling the fields is not
        // taken for input.
        const QSignalBlocker b1(openAIKey_), b2(imageModel_), b3(engine_), b4(falKey_), b5(falModel_),
            b6(meshyKey_);
        showValue(*openAIKey_, ai.openAIKey);
        showValue(*falKey_, ai.falKey);
        showValue(*falModel_, ai.falModel);
        showValue(*meshyKey_, ai.meshyKey);
        // An id that is not on offer selects no row; it stays as stored until the user picks one.
        imageModel_->setCurrentIndex(imageModel_->findData(text(ai.openAIModel)));
        imageModel_->setPlaceholderText(text(ai.openAIModel));
        engine_->setCurrentIndex(engine_->findData(int(ai.provider)));
    }
    // With fal chosen, the fal key and model rows show while the OpenAI note and the Meshy key are
    // hidden. Hidden fields were still filled above, so switching engines loses no typed key.
    engineForm_->setRowVisible(openAIOnly_, ai.provider == MeshProvider::openai);
    engineForm_->setRowVisible(falKey_, ai.provider == MeshProvider::fal);
    engineForm_->setRowVisible(falModel_, ai.provider == MeshProvider::fal);
    engineForm_->setRowVisible(meshyKey_, ai.provider == MeshProvider::meshy);

    for (QWidget* w : std::initializer_list<QWidget*>{openAIKey_, imageModel_, engine_, falKey_, falModel_,
                                                      meshyKey_, builtIn_})
        w->setEnabled(loaded);
    form_->setVisible(loaded);
    QString notice;
    // Loading comes before a keyring problem, and with neither the notice stays empty and its
    // label is hidden.
    if (!loaded)
        notice = "Loading your keys from the system keyring…";
    else if (!model_.keyringProblem().empty())
        notice = text(model_.keyringProblem()) +
                 " Keys stored there stay as they are; Save stores only keys you type here.";
    keyringNotice_->setText(notice);
    keyringNotice_->setVisible(!notice.isEmpty());
    // Once the keys are loaded a visible notice can only be a problem, hence the failure colour.
    SettingsStyle::setTextColour(*keyringNotice_, loaded ? SettingsStyle::failure(palette())
                                                         : SettingsStyle::secondaryText(palette()));
    // Offered only when there is a built-in key to go back to and the user has a key of their own
    // in its place.
    builtIn_->setVisible(model_.hasBuiltInKey() && model_.userHasOwnKey());
    // Nothing to save before loading or without edits; while a key is being checked, a second save
    // has to wait.
    save_->setEnabled(loaded && model_.aiDirty() && !checking);

    const auto& check = model_.keyCheck();
    QString line;
    QString symbolName;
    QColor colour = SettingsStyle::secondaryText(palette());
    // Only ok and rejected name a symbol. For idle and checking the name stays empty, which hides
    // the symbol below.
    switch (check.state) {
    case SettingsModel::KeyCheck::State::idle:
        // The first text needs both an empty key field and a built-in key; a typed key, or no
        // built-in one, gets the second.
        line = ai.openAIKey.empty() && model_.hasBuiltInKey()
                   ? "Using the built-in key. Paste your own to use it instead."
                   : "Optional. Your own key is stored in your system keyring.";
        break;
    case SettingsModel::KeyCheck::State::checking:
        line = "Checking key with OpenAI…";
        break;
    case SettingsModel::KeyCheck::State::ok:
        line = "Key works. Saved to your system keyring.";
        symbolName = "checkmark.circle.fill";
        colour = SettingsStyle::success(palette());
        break;
    case SettingsModel::KeyCheck::State::rejected:
        line = "Not saved. OpenAI said: " + text(check.message);
        symbolName = "xmark.octagon.fill";
        colour = SettingsStyle::failure(palette());
        break;
    }
    status_->setText(line);
    SettingsStyle::setTextColour(*status_, colour);
    statusSymbol_->setVisible(!symbolName.isEmpty());
    if (!symbolName.isEmpty()) {
        // The symbol is as tall as a line of the status text and is drawn again on each sync,
        // since its size and colour follow the font and palette.
        const int size = QFontMetrics(status_->font()).height();
        statusSymbol_->setPixmap(SettingsStyle::symbol(symbolName, colour, size, devicePixelRatioF()));
    }
}

// The fonts must be set before sync(), which measures the status font to size the symbol.
void SettingsAITab::restyle() {
    status_->setFont(SettingsStyle::scaledFont(font(), 0.92));
    openAIOnly_->setFont(SettingsStyle::scaledFont(font(), 0.92));
    SettingsStyle::setTextColour(*openAIOnly_, SettingsStyle::secondaryText(palette()));
    sync();
}

void SettingsAITab::changeEvent(QEvent* event) {
    SettingsPage::changeEvent(event);
    // The fonts and colours set here are derived from the page's own, so they have to be worked
    // out again when those change. restyle() sets fonts on the child labels and not on the page,
    // so it does not bring this event back.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) restyle();
}

} // namespace nodlet
