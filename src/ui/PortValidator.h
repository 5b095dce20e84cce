#pragma once
// What a port field lets through: whole numbers from 1 to 65535 in plain digits. An
// empty field is allowed while typing (Intermediate: the save refuses it).

#include <QValidator>

class PortValidator final : public QValidator {
    Q_OBJECT
public:
    using QValidator::QValidator;
    State validate(QString& input, int& cursor) const override;
};
