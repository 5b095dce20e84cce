/*
 * Paints only the outline, inset by half a pixel so the one-pixel pen stays inside the widget.
 */
#include "ui/RoundedFrame.h"

#include <QPainter>

void RoundedFrame::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(192, 192, 192), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}
