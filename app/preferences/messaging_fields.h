// The Messaging pane's field rules, without the pane: how the recipients are shown and stored,
// the checks behind the fields' warnings, and the alert message's clean-up.
//
// The alert mail goes to an SMTP relay, where a line break in an address starts a new command
// or header: every address is refused when it holds a control character or an angle bracket,
// whoever typed, pasted or stored it.
//
// Threads: any.
#pragma once

#include <QString>
#include <QStringList>

namespace tavrel::app::messaging {

inline constexpr int kRecipientsMaxLength = 2048;
inline constexpr int kServerMaxLength = 255;
inline constexpr int kSenderMaxLength = 254;
inline constexpr int kAlertMessageMaxLength = 1024;

// "EmailRecipient" alone, or followed by ", " and the list's entries joined by ", ".
QString recipientText(const QString& recipient, const QStringList& list);
// The text split at every comma, each part trimmed of spaces and tabs; empty parts stay.
QStringList splitRecipients(const QString& text);

// Each answers the field's warning, or an empty string when the text passes.
QString recipientsProblem(const QString& text);
QString serverProblem(const QString& text);
QString senderProblem(const QString& text);
// An address an SMTP relay could read as more than an address.
bool holdsUnsafeAddressCharacters(const QString& address);

// Trimmed of spaces and tabs, with every run of spaces inside reduced to one.
QString cleanedAlertMessage(const QString& text);

// "V" is 0 and "A" is 1; anything else is 0 (and logged).
int emailNotificationStringToValue(const QString& type);
// 0 is "V" and 1 is "A"; anything else is "A" (and logged).
QString emailNotificationValueToString(int tag);

} // namespace tavrel::app::messaging
