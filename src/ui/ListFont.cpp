/*
 * Picks a list font by putting the first installed family of a preference list ahead of the base
 * font's own, then derives a fixed row height from it. With none installed, only the pixel size
 * changes.
 */
#include "ui/ListFont.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QHeaderView>
#include <QTableView>

QFont ListFont(const QFont& base, int pixelSize)
{
    QFont font = base;
    font.setPixelSize(pixelSize);
    static const QStringList preferred = {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Source Han Sans SC"),
                                          QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Microsoft YaHei")};
    const QStringList installed = QFontDatabase::families();
    for (const QString& family : preferred) {
        if (installed.contains(family)) {
            // The base families stay behind the preferred one as fallbacks for glyphs it lacks.
            QStringList families = font.families();
            if (families.isEmpty())
                families.append(font.family());
            families.prepend(family);
            font.setFamilies(families);
            break;
        }
    }
    return font;
}

void UseListFont(QTableView& view, int pixelSize)
{
    const QFont font = ListFont(view.font(), pixelSize);
    view.setFont(font);
    const QFontMetrics metrics(font);
    QHeaderView* rows = view.verticalHeader();
    // The style's minimum section size could otherwise override a smaller row height. A line
    // height of 18 gives rows of 24.
    rows->setMinimumSectionSize(1);
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setDefaultSectionSize(metrics.height() + 6);
}
