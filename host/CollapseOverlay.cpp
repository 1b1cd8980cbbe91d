/*
 * Plays a fold animation once in a transparent window. The create step rounds the window to whole
 * pixels, expresses the rectangles relative to it and loads a QML scene, which is handed a
 * CollapseScene object that computes values for a time t and turns y-up positions into y-down
 * ones. A custom scene graph item draws the picture and cuts its corners by geometry. The play
 * step needs an overlay that create returned, since it uses the scene and root item unchecked.
 */
#include "host/CollapseOverlay.h"

#include "host/docking/CollapseVisual.h"
#include "host/docking/QtCoordinates.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QPointF>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QRectF>
#include <QSGGeometryNode>
#include <QSGTexture>
#include <QSGTextureMaterial>
#include <QSurfaceFormat>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace qn::host {

namespace {

Q_LOGGING_CATEGORY(overlayLog, "quillnest.fold")

} // namespace

// The animation's values for the scene, in the overlay's y-down coordinates.
class CollapseScene : public QObject {
    Q_OBJECT
    Q_PROPERTY(double duration READ duration CONSTANT)
    Q_PROPERTY(QImage image READ image CONSTANT)
    Q_PROPERTY(double cornerRadius READ cornerRadius CONSTANT)
    Q_PROPERTY(QPointF trailStart READ trailStart CONSTANT)
    Q_PROPERTY(QPointF trailControl READ trailControl CONSTANT)
    Q_PROPERTY(QPointF trailEnd READ trailEnd CONSTANT)
    Q_PROPERTY(QRectF ringBounds READ ringBounds CONSTANT)

public:
    CollapseScene(const CollapseVisual &visual, double height, const QImage &image, QObject *parent)
        : QObject(parent), m_visual(visual), m_height(height), m_image(image) {}

    double duration() const { return CollapseVisual::kDuration; }
    QImage image() const { return m_image; }
    double cornerRadius() const { return CollapseVisual::kCornerRadius; }
    QPointF trailStart() const { return down(m_visual.a); }
    QPointF trailControl() const { return down(m_visual.control); }
    QPointF trailEnd() const { return down(m_visual.b); }
    QRectF ringBounds() const { return down(m_visual.ringBounds); }

    // Until this runs the clock is invalid and elapsed() gives 0, so an early reader sees the
    // first moment of the animation.
    void start() { m_clock.start(); }
    // Seconds since start.
    Q_INVOKABLE double elapsed() const { return m_clock.isValid() ? m_clock.nsecsElapsed() / 1e9 : 0; }

    Q_INVOKABLE QRectF picture(double t) const { return down(m_visual.picture(t).frame); }
    Q_INVOKABLE double pictureOpacity(double t) const { return m_visual.picture(t).opacity; }
    Q_INVOKABLE double trailOpacity(double t) const { return m_visual.trailOpacity(t); }
    Q_INVOKABLE double ringScale(int ring, double t) const { return m_visual.ring(ring, t).scale; }
    Q_INVOKABLE double ringOpacity(int ring, double t) const { return m_visual.ring(ring, t).opacity; }

private:
    QPointF down(const Point &p) const { return {p.x, m_height - p.y}; }
    // The top edge has the largest y in y-up terms, so it becomes the new y: in a height of 100, y
    // 10 with height 20 gives maxY 30 and a new y of 70.
    QRectF down(const Rect &r) const { return {r.x, m_height - r.maxY(), r.width, r.height}; }

    CollapseVisual m_visual;
    double m_height;
    QImage m_image;
    QElapsedTimer m_clock;
};

// An image stretched over the item with rounded corners cut off.
class RoundedPicture : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(QImage image READ image WRITE setImage)
    Q_PROPERTY(double radius READ radius WRITE setRadius)

public:
    explicit RoundedPicture(QQuickItem *parent = nullptr) : QQuickItem(parent) { setFlag(ItemHasContents); }

    QImage image() const { return m_image; }
    void setImage(const QImage &image) {
        m_image = image;
        // Only a changed image needs a new texture; a new radius or size reuses the one the node
        // holds.
        m_newImage = true;
        update();
    }
    double radius() const { return m_radius; }
    void setRadius(double radius) {
        m_radius = radius;
        update();
    }

protected:
    QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *) override;

private:
    QImage m_image;
    bool m_newImage = false;
    double m_radius = 0;
};

namespace {

constexpr int kCornerSteps = 8;
constexpr int kOutline = 4 * (kCornerSteps + 1); // points around the rounded rectangle

class PictureNode : public QSGGeometryNode {
public:
    // Three vertices for each of the 36 outline points make 108. Geometry and material are members
    // and the node's ownership flags stay unset, so Qt does not delete them a second time.
    PictureNode() : m_geometry(QSGGeometry::defaultAttributes_TexturedPoint2D(), 3 * kOutline) {
        m_geometry.setDrawingMode(QSGGeometry::DrawTriangles);
        m_material.setFiltering(QSGTexture::Linear);
        setGeometry(&m_geometry);
        setMaterial(&m_material);
    }

    void setTexture(QSGTexture *texture) {
        // The node owns the texture and the material only points at it, so the material must get
        // the new one as soon as the old is freed.
        m_texture.reset(texture);
        m_material.setTexture(texture);
        markDirty(DirtyMaterial);
    }

    // A fan of triangles from the centre to the outline; the texture spans the whole rectangle.
    void shape(double width, double height, double radius) {
        // A radius above half the shorter side would make the corners overlap: at 40 by 20, a
        // radius of 15 becomes 10.
        const double r = std::clamp(radius, 0.0, std::min(width, height) / 2);
        const QPointF corners[4] = {{width - r, r}, {width - r, height - r}, {r, height - r}, {r, r}};
        std::vector<QPointF> outline;
        outline.reserve(kOutline);
        for (int c = 0; c < 4; ++c)
            for (int i = 0; i <= kCornerSteps; ++i) {
                // Corner 0 is the top right: i 0 gives -90 degrees, the point (width - r, 0), and
                // i 8 gives 0 degrees, the point (width, r).
                const double angle =
                    (c - 1 + double(i) / kCornerSteps) * std::numbers::pi / 2; // from the top, clockwise
                outline.emplace_back(corners[c].x() + r * std::cos(angle), corners[c].y() + r * std::sin(angle));
            }
        auto *v = m_geometry.vertexDataAsTexturedPoint2D();
        const auto put = [&](const QPointF &p) {
            v->set(float(p.x()), float(p.y()), float(p.x() / width), float(p.y() / height));
            ++v;
        };
        for (int i = 0; i < kOutline; ++i) {
            put({width / 2, height / 2});
            put(outline[i]);
            // The modulo joins the last point to the first, which closes the outline.
            put(outline[(i + 1) % kOutline]);
        }
        markDirty(DirtyGeometry);
    }

private:
    QSGGeometry m_geometry;
    QSGTextureMaterial m_material;
    std::unique_ptr<QSGTexture> m_texture;
};

} // namespace

// With a separate render thread Qt blocks the GUI thread during this call, so the item's members
// can be read and m_newImage cleared without a lock.
QSGNode *RoundedPicture::updatePaintNode(QSGNode *old, UpdatePaintNodeData *) {
    // A zero size would divide by zero in the texture coordinates. The old node is freed here, and
    // null tells Qt that nothing is drawn.
    if (m_image.isNull() || width() <= 0 || height() <= 0) {
        delete old;
        return nullptr;
    }
    auto *node = static_cast<PictureNode *>(old);
    if (!node) {
        node = new PictureNode;
        // A fresh node has no texture, even when an earlier node already had this image.
        m_newImage = true;
    }
    if (m_newImage) {
        node->setTexture(window()->createTextureFromImage(m_image));
        m_newImage = false;
    }
    node->shape(width(), height(), m_radius);
    return node;
}

CollapseOverlay::CollapseOverlay() {
    // Override-redirect, so the window manager neither places, decorates nor focuses it.
    setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowTransparentForInput |
             Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint);
    // The format takes effect when the platform window is made, so it is set before the first
    // show.
    QSurfaceFormat surface = format();
    surface.setAlphaBufferSize(8);
    surface.setSamples(4); // smooth arcs
    setFormat(surface);
    setColor(Qt::transparent);
    setTitle(QStringLiteral("quillnest-fold-animation")); // for tools that look for it
}

// The scene object is a child of this window and is destroyed by the base class, after the root
// item and the engine, so QML bindings do not outlive what they read.
CollapseOverlay::~CollapseOverlay() {
    delete m_root; // made by the engine, which goes next
    m_root = nullptr;
}

std::unique_ptr<CollapseOverlay> CollapseOverlay::create(const QImage &picture, const Rect &full, const Rect &from,
                                                         const Rect &target, qreal primaryHeight) {
    static const int registered = qmlRegisterType<RoundedPicture>("Quillnest.Host", 1, 0, "RoundedPicture");
    Q_UNUSED(registered);

    // Whole pixels for the window; the scene's coordinates follow the window as placed.
    const QRect geometry = toQtPixels(foldOverlayFrame(full, target), primaryHeight);
    const Rect frame = fromQt(geometry, primaryHeight);
    const CollapseVisual visual(relativeTo(from, frame), relativeTo(target, frame));

    std::unique_ptr<CollapseOverlay> overlay(new CollapseOverlay);
    overlay->setGeometry(geometry);
    overlay->m_engine = std::make_unique<QQmlEngine>();
    overlay->m_scene = new CollapseScene(visual, frame.height, picture, overlay.get());

    QQmlComponent component(overlay->m_engine.get(), QUrl(QStringLiteral("qrc:/quillnest/host/CollapseOverlay.qml")));
    // Initial properties are set before the bindings are first evaluated, so the scene is there
    // from the start.
    QObject *root = component.createWithInitialProperties(
        {{QStringLiteral("scene"), QVariant::fromValue<QObject *>(overlay->m_scene)}});
    overlay->m_root = qobject_cast<QQuickItem *>(root);
    // Covers both a failed load, where root is null and deleting it does nothing, and a root that
    // is not an item.
    if (!overlay->m_root) {
        qCWarning(overlayLog) << "no fold animation:" << component.errorString();
        delete root;
        return nullptr;
    }
    overlay->m_root->setParentItem(overlay->contentItem());
    overlay->m_root->setSize(geometry.size());
    return overlay;
}

void CollapseOverlay::play() {
    // The clock starts before the window shows, so time spent on showing it counts as part of the
    // animation.
    m_scene->start();
    setVisible(true);
    QMetaObject::invokeMethod(m_root, "start");
}

} // namespace qn::host

#include "CollapseOverlay.moc"
