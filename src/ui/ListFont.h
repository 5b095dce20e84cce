#pragma once
// The font of the lists. Chinese text and digits share one row: when the default font
// has no Chinese glyphs they come from a fallback font with another baseline and sit
// lower than the digits. A font that has both draws them on one baseline, and rows
// as high as that font's line, with room above and below, keep text off the grid.

#include <QFont>

class QTableView;

// The font for list rows of pixelSize pixels: a Chinese font that also has Latin
// letters and digits first when one is installed, then the widget's default.
QFont ListFont(const QFont& base, int pixelSize);
// Gives view that font, rows high enough for it and vertically centred text.
void UseListFont(QTableView& view, int pixelSize);
