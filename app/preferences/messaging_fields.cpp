/*
 * Holds the text rules of the messaging pane as free functions without shared state. The
 * recipients are joined for showing and split again for storing, and each check returns the
 * warning to show, an empty string meaning that the text may be written. Two converters link the
 * stored report type to a number.
 */
#include "app/preferences/messaging_fields.h"

#include "foundation/logger/logger.h"

#include <algorithm>

namespace tavrel::app::messaging {
namespace {

// Unlike QString::trimmed, this leaves line breaks in place. "  a b\t" has first 2 and last 5,
// which gives "a b"; in all-blank text the two indexes meet and the result is empty.
QString trimmedOfBlanks(const QString& text) {
    qsizetype first = 0;
    qsizetype last = text.size();
    const auto isBlank = [](QChar character) {
        return character == QLatin1Char(' ') || character == QLatin1Char('\t');
    };
    while (first < last && isBlank(text[first])) {
        ++first;
    }
    while (last > first && isBlank(text[last - 1])) {
        --last;
    }
    return text.mid(first, last - first);
}

const char* const kServerAndRecipientNeeded =
    "These settings do not take effect until the recipient and the outgoing email server are set.";
const char* const kUnsafeAddress =
    "An address cannot contain line breaks, control characters, \"<\" or \">\".";

} // namespace

QString recipientText(const QString& recipient, const QStringList& list) {
    if (list.isEmpty()) {
        return recipient;
    }
    // The two-argument arg fills both places in one pass, so a "%2" inside the recipient stays as
    // typed. An empty recipient gives ", b@y", which splitRecipients takes apart into "" and "b@y"
    // again.
    return QStringLiteral("%1, %2").arg(recipient, list.join(QStringLiteral(", ")));
}

// Empty text gives one empty part, so the result has at least one entry. "a@x, ,b@y" gives "a@x",
// "" and "b@y".
QStringList splitRecipients(const QString& text) {
    QStringList parts = text.split(QLatin1Char(','));
    std::transform(parts.begin(), parts.end(), parts.begin(), trimmedOfBlanks);
    return parts;
}

// Line feeds, carriage returns and tabs are in the control category. The Unicode line and
// paragraph separators have categories of their own and need their own tests.
bool holdsUnsafeAddressCharacters(const QString& address) {
    return std::any_of(address.begin(), address.end(), [](QChar character) {
        return character.category() == QChar::Other_Control || character == QLatin1Char('<') ||
               character == QLatin1Char('>') || character == QChar::LineSeparator ||
               character == QChar::ParagraphSeparator;
    });
}

// Checks the whole field at once; commas pass, since they separate the recipients.
QString recipientsProblem(const QString& text) {
    if (text.isEmpty()) {
        return QString::fromLatin1(kServerAndRecipientNeeded);
    }
    if (holdsUnsafeAddressCharacters(text)) {
        return QString::fromLatin1(kUnsafeAddress);
    }
    return {};
}

QString serverProblem(const QString& text) {
    return text.isEmpty() ? QString::fromLatin1(kServerAndRecipientNeeded) : QString();
}

// The first rule broken decides the warning: "a@x,<b>" is told about the comma, not the brackets.
QString senderProblem(const QString& text) {
    if (text.isEmpty()) {
        return QStringLiteral("Sender field must contain an entry.");
    }
    if (text.contains(QLatin1Char(','))) {
        return QStringLiteral("Sender field cannot contain more than 1 entry.");
    }
    if (holdsUnsafeAddressCharacters(text)) {
        return QString::fromLatin1(kUnsafeAddress);
    }
    return {};
}

QString cleanedAlertMessage(const QString& text) {
    QString cleaned = trimmedOfBlanks(text);
    // One replace pass only halves a run, so it repeats: 5 spaces become 3, then 2, then 1. Tabs
    // inside the text stay.
    while (cleaned.contains(QStringLiteral("  "))) {
        cleaned.replace(QStringLiteral("  "), QStringLiteral(" "));
    }
    return cleaned;
}

// A missing setting reaches this as an empty string, so it is logged too and answers 0.
int emailNotificationStringToValue(const QString& type) {
    if (type == QLatin1String("V")) {
        return 0;
    }
    if (type == QLatin1String("A")) {
        return 1;
    }
    tavrellogger_log(log::Level::Error, "Unrecognized email report type: " + type.toStdString());
    return 0;
}

// Undoes emailNotificationStringToValue for 0 and 1 only; a combo box without a selection has
// index -1, which is logged and gives "A".
QString emailNotificationValueToString(int tag) {
    if (tag == 0) {
        return QStringLiteral("V");
    }
    if (tag != 1) {
        tavrellogger_log(log::Level::Error,
                         "Unrecognized email report type: " + std::to_string(tag));
    }
    return QStringLiteral("A");
}

} // namespace tavrel::app::messaging
