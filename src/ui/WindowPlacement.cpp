#include "ui/WindowPlacement.h"

#include "ui/LocalSettings.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace {
const QString kGeometryKey = QStringLiteral("MainWindow/Geometry");
}

Placement PlaceWindow(QSize design, QSize frame, const QRect& available)
{
    Placement p;
    const QSize outer = design + frame;
    if (outer.width() > available.width() || outer.height() > available.height()) {
        p.maximised = true;
        p.geometry = QRect(available.topLeft(), available.size() - frame);
        return p;
    }
    const QPoint topLeft(available.left() + (available.width() - outer.width()) / 2,
                         available.top() + (available.height() - outer.height()) / 2);
    p.geometry = QRect(topLeft, design);
    return p;
}

void ShowPlaced(QWidget& window)
{
    const QByteArray saved = LocalSettings()->value(kGeometryKey).toByteArray();
    // restoreGeometry itself moves a remembered window onto a screen that is there now
    // and shrinks it to fit.
    if (!saved.isEmpty() && window.restoreGeometry(saved)) {
        window.show();
        return;
    }
    QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!screen) {
        window.show();
        return;
    }
    // The frame is known only once the window exists; a usual title bar and border
    // are assumed before that.
    const QRect available = screen->availableGeometry();
    const QSize frame(16, 40);
    const Placement p = PlaceWindow(window.size(), frame, available);
    if (p.maximised) {
        window.showMaximized();
        return;
    }
    window.move(p.geometry.topLeft());
    window.show();
}

void RememberPlacement(const QWidget& window)
{
    LocalSettings()->setValue(kGeometryKey, window.saveGeometry());
}
