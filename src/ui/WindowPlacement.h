#pragma once
// Where the main window appears: where the operator left it last time (kept in
// korvel-server.ini) when that still lies on a screen, else at its designed size
// centred in the screen's available area when it fits there, else maximised, so no
// part of it (the list's scroll bar, the status bar) is ever off-screen.

#include <QRect>
#include <QSize>

class QWidget;

struct Placement {
    QRect geometry; // of the window's client area
    bool maximised = false;
};

// The placement of a window of client size design, with frame pixels of window
// frame around it (left + right, top + bottom), on a screen whose available area is
// available.
Placement PlaceWindow(QSize design, QSize frame, const QRect& available);

// Shows window placed as above (restoring its remembered geometry first).
void ShowPlaced(QWidget& window);
// Remembers window's geometry for the next start.
void RememberPlacement(const QWidget& window);
