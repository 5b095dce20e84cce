#pragma once
// What the statistics chart draws beside Qt's own series: the depth of the bars, and
// the agent numbers under them (Qt's category axis cuts a number that does not fit its
// bar to "…"; these are laid out to fit instead).

#include <QBarSet>
#include <QChart>
#include <QFont>
#include <QFontMetricsF>
#include <QGraphicsItem>
#include <QPainter>
#include <QStackedBarSeries>
#include <QStringList>
#include <algorithm>

// 3-D depth of the bars, pixels.
inline constexpr int kBarDepth = 5;

// The application's font at a size in pixels.
QFont StatsPixelFont(int pixels, bool bold = false);

// Draws the top and right faces of every bar, so the bars read as blocks with depth.
class BarDepthItem : public QGraphicsItem {
public:
    BarDepthItem(QChart* chart, QStackedBarSeries* series) : QGraphicsItem(chart), chart_(chart), series_(series)
    {
        setZValue(10);
    }
    void Refresh()
    {
        prepareGeometryChange();
        update();
    }
    QRectF boundingRect() const override { return chart_->plotArea().adjusted(-1, -kBarDepth - 1, kBarDepth + 1, 1); }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override
    {
        if (!series_->isVisible())
            return;
        const auto sets = series_->barSets();
        const double half = series_->barWidth() / 2;
        painter->setRenderHint(QPainter::Antialiasing, true);
        for (int i = 0; i < sets.size(); ++i) {
            const double v = sets[i]->at(i);
            if (v <= 0)
                continue;
            const QPointF topLeft = chart_->mapToPosition(QPointF(i - half, v), series_);
            const QPointF bottomRight = chart_->mapToPosition(QPointF(i + half, 0), series_);
            const double l = topLeft.x(), t = topLeft.y(), r = bottomRight.x(), b = bottomRight.y();
            const QColor c = sets[i]->color();
            const QPolygonF top({QPointF(l, t), QPointF(l + kBarDepth, t - kBarDepth), QPointF(r + kBarDepth, t - kBarDepth),
                                 QPointF(r, t)});
            const QPolygonF side({QPointF(r, t), QPointF(r + kBarDepth, t - kBarDepth), QPointF(r + kBarDepth, b - kBarDepth),
                                  QPointF(r, b)});
            painter->setPen(QPen(c.darker(160), 0.6));
            painter->setBrush(c.lightness() > 200 ? c.darker(115) : c.lighter(140));
            painter->drawPolygon(top);
            painter->setBrush(c.darker(150));
            painter->drawPolygon(side);
            painter->setBrush(Qt::NoBrush);
            painter->drawRect(QRectF(QPointF(l, t), QPointF(r, b)));
        }
    }

private:
    QChart* chart_;
    QStackedBarSeries* series_;
};

// The agent numbers under the bars, each centred under its bar: lying when they fit the
// bar's width, else standing upright, with a font no taller than the bar is wide. Drawn
// here rather than by the axis, which cuts a number that does not fit to "…".
class AgentNumberLabels : public QGraphicsItem {
public:
    AgentNumberLabels(QChart* chart, QStackedBarSeries* series) : QGraphicsItem(chart), chart_(chart), series_(series)
    {
        setZValue(10);
    }
    // Lays the numbers out for bars of perBar pixels; returns the height they need.
    double Layout(const QStringList& labels, double perBar)
    {
        prepareGeometryChange();
        labels_ = labels;
        font_ = StatsPixelFont(12);
        if (perBar < 16)
            font_.setPixelSize(std::max(7, int(perBar) - 3));
        const QFontMetricsF fm(font_);
        longest_ = 0;
        for (const QString& l : labels_)
            longest_ = std::max(longest_, fm.horizontalAdvance(l));
        upright_ = longest_ + 6 > perBar;
        return labels_.isEmpty() ? 0 : (upright_ ? longest_ : fm.height()) + 6;
    }
    bool Upright() const { return upright_; }
    QFont Font() const { return font_; }
    QRectF boundingRect() const override
    {
        const QRectF plot = chart_->plotArea();
        return QRectF(plot.left() - 20, plot.bottom(), plot.width() + 40, longest_ + QFontMetricsF(font_).height() + 8);
    }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override
    {
        if (!series_->isVisible() || labels_.isEmpty())
            return;
        painter->setFont(font_);
        painter->setPen(Qt::black);
        const QFontMetricsF fm(font_);
        const double top = chart_->plotArea().bottom() + 4;
        for (int i = 0; i < labels_.size(); ++i) {
            const double x = chart_->mapToPosition(QPointF(i, 0), series_).x();
            const double w = fm.horizontalAdvance(labels_[i]);
            if (!upright_) {
                painter->drawText(QPointF(x - w / 2, top + fm.ascent()), labels_[i]);
                continue;
            }
            // Read from bottom to top, ending just below the axis.
            painter->save();
            painter->translate(x + (fm.ascent() - fm.descent()) / 2, top + w);
            painter->rotate(-90);
            painter->drawText(QPointF(0, 0), labels_[i]);
            painter->restore();
        }
    }

private:
    QChart* chart_;
    QStackedBarSeries* series_;
    QStringList labels_;
    QFont font_;
    double longest_ = 0;
    bool upright_ = false;
};

