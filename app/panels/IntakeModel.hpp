#pragma once
// The observable state behind one figure's photo intake: three photo slots, what the card shows about
// price, payment and promo codes, the notice, and four callbacks through which the card reaches the
// figure's controller. It only carries values; the controller computes them. Main thread only.
#include "panels/CreateButton.hpp"
#include "pipeline/NodletAPI.hpp"

#include <QObject>
#include <QString>
#include <QStringList>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nodlet {

class FilePicker;

/// What is wrong with a slot's file, as far as the card has found: gone, there but unreadable (no
/// permission, damaged), or readable but no image.
enum class PhotoProblem { none, missing, unreadable, notImage };

class IntakeModel : public QObject {
    Q_OBJECT
    // The card (QML) reads these; every setter below emits the one signal of its field.
    Q_PROPERTY(QStringList photos READ photoList NOTIFY photosChanged)
    /// Per slot, what the slot says about a file it can't show; empty for a photo that reads.
    Q_PROPERTY(QStringList photoProblems READ photoProblemList NOTIFY problemsChanged)
    Q_PROPERTY(QString price READ priceText NOTIFY priceChanged)
    Q_PROPERTY(bool prepaid READ prepaid NOTIFY prepaidChanged)
    Q_PROPERTY(bool billingLoading READ billingLoading NOTIFY billingLoadingChanged)
    Q_PROPERTY(QString billingError READ billingErrorText NOTIFY billingErrorChanged)
    Q_PROPERTY(QString resumeTitle READ resumeTitleText NOTIFY resumeTitleChanged)
    Q_PROPERTY(bool canUsePromo READ canUsePromo NOTIFY canUsePromoChanged)
    Q_PROPERTY(QString promoEntry READ promoEntryText WRITE setPromoEntryText NOTIFY promoEntryChanged)
    Q_PROPERTY(bool promoOpen READ promoOpen WRITE setPromoOpen NOTIFY promoOpenChanged)
    Q_PROPERTY(bool promoChecking READ promoChecking NOTIFY promoCheckingChanged)
    Q_PROPERTY(QString promoError READ promoErrorText NOTIFY promoErrorChanged)
    Q_PROPERTY(QString notice READ noticeText NOTIFY noticeChanged)
    // Derived for the card: the applied code, the create button and what the promo row offers.
    Q_PROPERTY(bool hasPromo READ hasPromo NOTIFY promoChanged)
    Q_PROPERTY(QString promoCode READ promoCodeText NOTIFY promoChanged)
    Q_PROPERTY(QString promoDiscount READ promoDiscountText NOTIFY promoChanged)
    Q_PROPERTY(bool promoRowShown READ promoRowShown NOTIFY cardChanged)
    Q_PROPERTY(bool canApplyPromo READ canApplyPromo NOTIFY cardChanged)
    Q_PROPERTY(QString createLabel READ createLabelText NOTIFY cardChanged)
    Q_PROPERTY(bool createEnabled READ createEnabled NOTIFY cardChanged)

  public:
    using Photos = std::array<std::optional<std::string>, 3>;

    explicit IntakeModel(QObject* parent = nullptr);

    const Photos& photos() const { return photos_; }
    void setPhoto(int slot, std::optional<std::string> path);
    void clearPhotos();
    const std::optional<std::string>& price() const { return price_; }
    void setPrice(std::optional<std::string> value);
    bool prepaid() const { return prepaid_; }
    void setPrepaid(bool value);
    bool billingLoading() const { return billingLoading_; }
    void setBillingLoading(bool value);
    const std::optional<std::string>& billingError() const { return billingError_; }
    void setBillingError(std::optional<std::string> value);
    const std::optional<std::string>& resumeTitle() const { return resumeTitle_; }
    void setResumeTitle(std::optional<std::string> value);
    bool canUsePromo() const { return canUsePromo_; }
    void setCanUsePromo(bool value);
    const std::optional<NodletAPI::Promo>& promo() const { return promo_; }
    void setPromo(std::optional<NodletAPI::Promo> value);
    const std::string& promoEntry() const { return promoEntry_; }
    void setPromoEntry(std::string value);
    bool promoOpen() const { return promoOpen_; }
    void setPromoOpen(bool value);
    bool promoChecking() const { return promoChecking_; }
    void setPromoChecking(bool value);
    const std::optional<std::string>& promoError() const { return promoError_; }
    void setPromoError(std::optional<std::string> value);
    const std::optional<std::string>& notice() const { return notice_; }
    void setNotice(std::optional<std::string> value);

    /// Puts the image files among the paths into the empty slots in slot order; the rest is dropped.
    void add(const std::vector<std::string>& paths);
    /// Puts the first image among the paths into slot 0…2 (replacing it), the others into empty slots.
    void put(const std::vector<std::string>& paths, int slot);
    /// Lets the user pick photos: one into the slot, or several into the empty slots without one.
    void choose(std::optional<int> slot);
    /// The filled slots' paths in slot order.
    std::vector<std::string> filled() const;
    /// The filled slots whose file is not known to be broken, in slot order: what the create button
    /// counts and what a run gets.
    std::vector<std::string> usable() const;
    /// What is known to be wrong with the slot's file (none for an empty slot, or before the card has
    /// looked at a new file).
    PhotoProblem problem(int slot) const;
    /// The card's finding about the file it read for the slot; ignored when the slot holds another path
    /// by now.
    void report(int slot, const std::string& path, PhotoProblem problem);
    /// Looks at a file again when the user creates (a photo may have gone since the card read it). The
    /// panel sets the real check; by default every file is taken as it is.
    std::function<PhotoProblem(const std::string& path)> checkPhoto = [](const std::string&) {
        return PhotoProblem::none;
    };
    /// The slot's words for a problem (empty for none).
    static std::string problemText(PhotoProblem problem);
    /// canUsePromo false, no promo, empty entry, closed, not checking, no error; nothing else.
    void resetPromo();

    /// The picker `choose` uses (the platform's file dialog unless a test sets another).
    void setFilePicker(std::shared_ptr<FilePicker> picker);

    std::function<void(const std::string& code)> onApplyPromo = [](const std::string&) {};
    std::function<void()> onReloadBilling = [] {};
    std::function<void(const std::vector<std::string>& photos)> onCreate =
        [](const std::vector<std::string>&) {};
    std::function<void()> onCancel = [] {};

    /// What the card feeds its create button (prepaid hides the price, a promo's price and the absence
    /// of the resume title while a promo is held).
    CreateButton::Input createInput() const;

    // The QML side of the fields above: an empty slot is an empty string.
    QStringList photoList() const;
    QStringList photoProblemList() const;
    QString priceText() const;
    QString billingErrorText() const;
    QString resumeTitleText() const;
    QString promoEntryText() const;
    void setPromoEntryText(const QString& text);
    QString promoErrorText() const;
    QString noticeText() const;
    bool hasPromo() const { return promo_.has_value(); }
    QString promoCodeText() const;
    QString promoDiscountText() const;
    bool promoRowShown() const { return canUsePromo_ && !billingLoading_ && !billingError_; }
    bool canApplyPromo() const;
    QString createLabelText() const;
    bool createEnabled() const;

    // What the card's controls do.
    Q_INVOKABLE void pick(int slot);
    Q_INVOKABLE void dropOnSlot(const QStringList& paths, int slot);
    Q_INVOKABLE void dropOnCard(const QStringList& paths);
    Q_INVOKABLE void removePhoto(int slot);
    /// The card read the slot's file: `problem` is a PhotoProblem's value.
    Q_INVOKABLE void reportPhoto(int slot, const QString& path, int problem);
    Q_INVOKABLE void dismissNotice();
    Q_INVOKABLE void openPromo();
    /// A user's edit of the code field: keeps the text and clears the refusal shown under it.
    Q_INVOKABLE void editPromoEntry(const QString& text);
    /// The field's Return and the Apply button: the trimmed code to onApplyPromo, unless empty or
    /// already being checked.
    Q_INVOKABLE void applyPromo();
    Q_INVOKABLE void removePromo();
    /// The create button and Return: onCreate with the usable photos, only while the button is enabled
    /// and every one of them still passes checkPhoto (otherwise the slots show what went wrong).
    Q_INVOKABLE void create();
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void reloadBilling();

  signals:
    void photosChanged();
    /// A slot's problem changed (apart from the photo itself, which the card is still reading then).
    void problemsChanged();
    void priceChanged();
    void prepaidChanged();
    void billingLoadingChanged();
    void billingErrorChanged();
    void resumeTitleChanged();
    void canUsePromoChanged();
    void promoChanged();
    void promoEntryChanged();
    void promoOpenChanged();
    void promoCheckingChanged();
    void promoErrorChanged();
    void noticeChanged();
    /// Any change that can alter the derived card values.
    void cardChanged();

  private:
    /// Keeps each slot's dropped image file on disk (PhotoDrop::hold).
    std::array<std::shared_ptr<const void>, 3> held_;
    Photos photos_;
    std::array<PhotoProblem, 3> problems_{};
    std::optional<std::string> price_;
    bool prepaid_ = false;
    bool billingLoading_ = false;
    std::optional<std::string> billingError_;
    std::optional<std::string> resumeTitle_;
    bool canUsePromo_ = false;
    std::optional<NodletAPI::Promo> promo_;
    std::string promoEntry_;
    bool promoOpen_ = false;
    bool promoChecking_ = false;
    std::optional<std::string> promoError_;
    std::optional<std::string> notice_;
    std::shared_ptr<FilePicker> picker_;
};

} // namespace nodlet
