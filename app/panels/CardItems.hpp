#pragma once
// The intake card's parts that Qt Quick has no element for, painted with QPainter so that they draw the
// same on every scene-graph backend (the software one included): the card's shadowed fill, dashed and
// iridescent rounded borders, the blurred glow, the photo cropped into a tile, the symbols, and the drop
// target that hands a drag's raw data to PhotoDrop.
#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QQuickPaintedItem>
#include <QStringList>

namespace nodlet {

/// The card's backing: a soft shadow in the margin around it, the translucent fill and a thin light
/// border just inside the edge of a rounded rectangle inset by `inset` from the item's edges.
class CardBackground : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(qreal inset MEMBER inset_ NOTIFY changed)
    Q_PROPERTY(qreal radius MEMBER radius_ NOTIFY changed)
    Q_PROPERTY(QColor fill MEMBER fill_ NOTIFY changed)
    Q_PROPERTY(QColor border MEMBER border_ NOTIFY changed)
    Q_PROPERTY(QColor shadow MEMBER shadow_ NOTIFY changed)
  public:
    explicit CardBackground(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;
  signals:
    void changed();

  private:
    qreal inset_ = 18;
    qreal radius_ = 30;
    QColor fill_ = Qt::white;
    QColor border_ = QColor(255, 255, 255, 46);
    QColor shadow_ = QColor(0, 0, 0, 60);
    QImage shadowCache_;
    QSize shadowSize_;
};

/// A rounded rectangle's border drawn inside its edge; dashed when `dash` is above 0 (points drawn and
/// skipped alike).
class RoundedBorder : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(qreal radius MEMBER radius_ NOTIFY changed)
    Q_PROPERTY(qreal lineWidth MEMBER lineWidth_ NOTIFY changed)
    Q_PROPERTY(qreal dash MEMBER dash_ NOTIFY changed)
    Q_PROPERTY(QColor color MEMBER color_ NOTIFY changed)
  public:
    explicit RoundedBorder(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;
  signals:
    void changed();

  private:
    qreal radius_ = 20;
    qreal lineWidth_ = 1;
    qreal dash_ = 0;
    QColor color_ = Qt::gray;
};

/// The iridescent palette around a rounded rectangle (a capsule when `radius` is negative), turned by
/// `angle` degrees clockwise: as a stroke inside the edge, or, with `glow`, as the filled shape blurred
/// by `blur` points, which spills into a margin of `blur` around the shape.
class IridescentShape : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(qreal radius MEMBER radius_ NOTIFY changed)
    Q_PROPERTY(qreal lineWidth MEMBER lineWidth_ NOTIFY changed)
    Q_PROPERTY(qreal angle READ angle WRITE setAngle NOTIFY angleChanged)
    Q_PROPERTY(bool glow MEMBER glow_ NOTIFY changed)
    Q_PROPERTY(qreal blur MEMBER blur_ NOTIFY changed)
  public:
    explicit IridescentShape(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;
    qreal angle() const { return angle_; }
    void setAngle(qreal a);
  signals:
    void changed();
    void angleChanged();

  private:
    QRectF shapeRect() const;
    qreal radius_ = -1;
    qreal lineWidth_ = 2;
    qreal angle_ = 0;
    bool glow_ = false;
    qreal blur_ = 14;
    QImage mask_; // the blurred shape's alpha, remade only when the size changes
    QSize maskSize_;
};

/// A photo file scaled to fill the item, cropped and clipped to its rounded corners, turned upright by
/// its orientation tag. `loaded` is false for a file that is gone or no readable image; `problem` (a
/// PhotoProblem's value) says which, and `checked` reports it after every read. The file is decoded once,
/// scaled while decoding to the item's pixels, and read again only when it changed on disk (or the
/// item's size did); `decodes` counts the decodes.
class PhotoImage : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QString source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(qreal radius MEMBER radius_ NOTIFY changed)
    Q_PROPERTY(int revision READ revision WRITE setRevision NOTIFY changed)
    Q_PROPERTY(bool loaded READ loaded NOTIFY loadedChanged)
    Q_PROPERTY(int problem READ problem NOTIFY loadedChanged)
    Q_PROPERTY(int decodes READ decodes NOTIFY decoded)
    Q_PROPERTY(QSize imageSize READ imageSize NOTIFY loadedChanged)
  public:
    explicit PhotoImage(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;
    QString source() const { return source_; }
    void setSource(const QString& s);
    int revision() const { return revision_; }
    /// Reads the file again (it may have changed or gone while the panel was hidden).
    void setRevision(int r);
    bool loaded() const { return !image_.isNull(); }
    int problem() const { return problem_; }
    int decodes() const { return decodes_; }
    QSize imageSize() const { return image_.size(); }
  signals:
    void sourceChanged();
    void changed();
    void loadedChanged();
    /// After every read of the file: what it held (a PhotoProblem's value), for the path read.
    void checked(const QString& path, int problem);
    void decoded();

  protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

  private:
    void reload();
    QString source_;
    qreal radius_ = 20;
    int revision_ = 0;
    QImage image_;
    int problem_ = 0;
    int decodes_ = 0;
    QString key_; ///< the file's path, size and change time and the pixels it was decoded for
};

/// One of the card's symbols, drawn to fit the item: "xmark", "plus", "xmark.circle.fill",
/// "camera.on.rectangle", "tag.fill", "exclamationmark.triangle". `weight` is the stroke as a fraction of the
/// size.
class Symbol : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QString name MEMBER name_ NOTIFY changed)
    Q_PROPERTY(QColor color MEMBER color_ NOTIFY changed)
    Q_PROPERTY(QColor secondaryColor MEMBER secondary_ NOTIFY changed)
    Q_PROPERTY(qreal weight MEMBER weight_ NOTIFY changed)
  public:
    explicit Symbol(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;
  signals:
    void changed();

  private:
    QString name_;
    QColor color_ = Qt::black;
    QColor secondary_ = Qt::white;
    qreal weight_ = 0.1;
};

/// A drop target for files and image data. `targeted` is true while an acceptable drag hovers over
/// it; a drop is always taken, and `dropped` brings the image files PhotoDrop found (maybe none).
class PhotoDropArea : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(bool targeted READ targeted NOTIFY targetedChanged)
  public:
    explicit PhotoDropArea(QQuickItem* parent = nullptr);
    bool targeted() const { return targeted_; }
  signals:
    void targetedChanged();
    void dropped(const QStringList& paths);

  protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void setTargeted(bool t);
    bool targeted_ = false;
};

/// Makes the card's types known to QML as module "Nodlet.Intake" 1.0 (once).
void registerCardItems();

} // namespace nodlet
