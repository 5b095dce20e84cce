#pragma once
// The pictures of the recording browser's playback controls, drawn rather than loaded
// so they stay sharp at any size and need no image files.

#include <QColor>
#include <QIcon>
#include <QPixmap>

enum class Glyph { Play, Pause, Stop, Speaker };

// One glyph in color on a transparent square of size pixels.
QPixmap DrawGlyph(Glyph glyph, const QColor& color, int size = 15);

// The play/pause button's icon: up and pressed show the black triangle, disabled the
// grey one, down (checked) the pause sign.
QIcon PlayPauseIcon();
