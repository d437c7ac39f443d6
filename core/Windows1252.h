// The one converter for the 8-bit "ANSI" code page the data formats use.
#pragma once

#include <QByteArray>
#include <QString>

namespace dlm::core {

QString FromWindows1252(const QByteArray& bytes);
// Characters outside the code page become '?'.
QByteArray ToWindows1252(const QString& text);

} // namespace dlm::core
