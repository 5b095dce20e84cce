#pragma once
// A frame drawn as a rounded rectangle with a thin silver pen (the box around the
// settings tab's fields).

#include <QFrame>

class RoundedFrame final : public QFrame {
    Q_OBJECT
public:
    using QFrame::QFrame;

protected:
    void paintEvent(QPaintEvent* event) override;
};
