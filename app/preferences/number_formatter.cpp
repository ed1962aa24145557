/*
 * Judges each text proposed for a numeric field and accepts, refuses or replaces it. validate
 * turns the verdict of isPartialStringValid into Qt's states and never answers Intermediate, so a
 * refused keystroke leaves the field as it was.
 */
#include "app/preferences/number_formatter.h"

#include "desktop/qt/object_thread.h"

#include <QLineEdit>
#include <QTimer>
#include <algorithm>

namespace tavrel::app {

KVQNumberFormatter::PartialCheck
KVQNumberFormatter::isPartialStringValid(const QString& partial) const {
    const bool digitsOnly =
        std::all_of(partial.begin(), partial.end(), [](QChar c) { return c.isDigit(); });
    if (!digitsOnly) {
        return {};
    }
    bool parsed = false;
    const qlonglong value = partial.toLongLong(&parsed);
    // The length limit stops padding with zeros: with bounds 0 to 100, "050" passes but "0050" is
    // refused although its value is 50.
    if (parsed && maximum_ && partial.size() <= QString::number(*maximum_).size() &&
        value >= minimum_ && value <= *maximum_) {
        return {true, std::nullopt};
    }
    // An empty text passes the digit test but does not parse, so it arrives here.
    if (partial.isEmpty()) {
        return {false, QStringLiteral("0")};
    }
    return {};
}

QValidator::State KVQNumberFormatter::validate(QString& input, int& position) const {
    checkObjectThread(*this);
    const PartialCheck check = isPartialStringValid(input);
    if (check.valid) {
        return Acceptable;
    }
    if (!check.replacement) {
        return Invalid;
    }
    input = *check.replacement;
    position = static_cast<int>(input.size());
    // The field sets its text and cursor after this returns; the selection comes after that.
    if (auto* field = qobject_cast<QLineEdit*>(parent())) {
        QTimer::singleShot(0, field, [field] { field->selectAll(); });
    }
    return Acceptable;
}

} // namespace tavrel::app
