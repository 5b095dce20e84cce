#pragma once
// Text as the store keeps it: in the locale's code page. What is matched and written
// passes through that code page once, so it is what the code page can hold.

#include "common/TCall.h"

#include <QString>

namespace store_detail {

QString ThroughAnsi(const QString& s);

// A call as it is stored: its texts through the code page, and a missing remark (an
// upload name without that field) as an empty text, never NULL.
TCall StoredForm(const TCall& call);

} // namespace store_detail
