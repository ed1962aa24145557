// Texts as the windows show them: the shared table's texts as Qt strings, the small system font,
// counts and dates in the user's locale (one date format everywhere), and the bounds of the
// platform's "never" dates.
//
// Threads: the GUI thread (fonts and the locale of the program).
#pragma once

#include "desktop/common/text_lookup.h"

#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <QString>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::app::display {

// The platform's distant past and future, as the kit stores "never run" and "never completed".
inline constexpr double kDistantPastBound = -6.0e10;
inline constexpr double kDistantFutureBound = 6.0e10;

inline QString text(std::string_view english) {
    return QString::fromStdString(localizedString(english));
}

template <typename... Args> QString format(std::string_view english, const Args&... arguments) {
    return QString::fromStdString(localizedFormat(english, arguments...));
}

// A count with the locale's grouping ("#,##0": 1,234 in US English).
inline std::string number(std::uint64_t value) {
    return QLocale().toString(static_cast<qulonglong>(value)).toStdString();
}

inline void setSmallFont(QLabel* label, bool bold) {
    QFont font = QApplication::font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    font.setBold(bold);
    label->setFont(font);
}

// A moment as every window shows one (scan panels, the Quarantine Manager, the update monitor):
// the locale's short date and time, in the local zone of that moment.
inline std::string dateAndTime(const QDateTime& when) {
    return QLocale().toString(when.toLocalTime(), QLocale::ShortFormat).toStdString();
}

inline std::string dateAndTimeOfUnixTime(double seconds) {
    return dateAndTime(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(seconds * 1000.0)));
}

} // namespace tavrel::app::display
