/*
 * Sizes and weights a copy, leaving the application's own font unchanged.
 */
#include "ui/StatsChartItems.h"

#include <QApplication>

QFont StatsPixelFont(int pixels, bool bold)
{
    QFont f = QApplication::font();
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}
