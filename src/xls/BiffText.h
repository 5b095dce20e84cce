#pragma once
// The encoding of the texts of a BIFF sheet. Such a file holds 8-bit texts in one code
// page, which it names in its CODEPAGE record. Readers of these files do not take a
// UTF-8 code page (LibreOffice shows such text garbled, xlrd refuses it); so where the
// system code page is UTF-8 the sheet is written in the Chinese code page 936 (GBK),
// which they all know. A character that GBK cannot hold becomes "?", and the writer
// counts them so the operator can be told. Elsewhere the system code page is used.

#include <QByteArray>
#include <QString>
#include <cstdint>

// The code page in which sheets are written.
uint16_t BiffCodePage();
// text in that code page, cut to whole characters within the 255 bytes of a text
// cell; *replaced (when given) grows by the number of characters written as "?", and
// *cut (when given) tells whether the text had to be cut.
QByteArray BiffCellBytes(const QString& text, qsizetype* replaced = nullptr, bool* cut = nullptr);
