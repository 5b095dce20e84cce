/*
 * Paints each glyph on a transparent pixmap from fixed coordinates, then combines the play and
 * pause pictures into one icon that Qt picks from by button mode and checked state.
 */
#include "ui/PlaybackGlyphs.h"

#include <QPainter>
#include <QPainterPath>

QPixmap DrawGlyph(Glyph glyph, const QColor& color, int size)
{
    QPixmap pm(size, size);
    // A new QPixmap holds undefined pixels until it is filled.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    switch (glyph) {
    case Glyph::Play: {
        QPainterPath path;
        path.moveTo(4, 2);
        path.lineTo(12, 7.5);
        path.lineTo(4, 13);
        path.closeSubpath();
        p.drawPath(path);
        break;
    }
    case Glyph::Pause:
        p.drawRect(QRectF(3.5, 2, 3, 11));
        p.drawRect(QRectF(8.5, 2, 3, 11));
        break;
    case Glyph::Stop:
        p.drawRect(QRectF(3, 3, 9, 9));
        break;
    case Glyph::Speaker: {
        QPainterPath body;
        body.moveTo(2, 6);
        body.lineTo(5, 6);
        body.lineTo(9, 2);
        body.lineTo(9, 14);
        body.lineTo(5, 10);
        body.lineTo(2, 10);
        body.closeSubpath();
        p.drawPath(body);
        // The waves are lines, not areas, so brush and pen swap roles after the filled body.
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(color, 1.2));
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock:
        // starting at -60 and spanning 120 gives a curve open to the left.
        p.drawArc(QRectF(7, 4.5, 5, 7), -60 * 16, 120 * 16);
        p.drawArc(QRectF(7, 2, 8, 12), -60 * 16, 120 * 16);
        break;
    }
    }
    return pm;
}

QIcon PlayPauseIcon()
{
    QIcon icon;
    icon.addPixmap(DrawGlyph(Glyph::Play, Qt::black), QIcon::Normal, QIcon::Off);
    icon.addPixmap(DrawGlyph(Glyph::Play, Qt::black), QIcon::Active, QIcon::Off);
    icon.addPixmap(DrawGlyph(Glyph::Play, Qt::gray), QIcon::Disabled, QIcon::Off);
    icon.addPixmap(DrawGlyph(Glyph::Play, Qt::gray), QIcon::Disabled, QIcon::On);
    icon.addPixmap(DrawGlyph(Glyph::Pause, Qt::black), QIcon::Normal, QIcon::On);
    icon.addPixmap(DrawGlyph(Glyph::Pause, Qt::black), QIcon::Active, QIcon::On);
    return icon;
}
