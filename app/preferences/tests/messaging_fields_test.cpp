// The Messaging pane's field rules.
#include "app/preferences/messaging_fields.h"

#include <gtest/gtest.h>

namespace tavrel::app::messaging {
namespace {

// Checks the text rules behind the messaging fields without a pane or daemon. Recipients are split
// into a first address and a rest, then joined again; the problem functions turn a field's text
// into a warning, or an empty string when it is acceptable; the last test covers message clean-up
// and the mapping between report types and popup rows.
TEST(MessagingFieldsTest, RecipientsSplitAndShowAgainInTheSameForm) {
    const struct {
        const char* typed;
        QStringList stored; // "EmailRecipient" first, then "EmailRecipientList"
        const char* shownAgain;
    } cases[] = {
        {"a@x.com, b@x.com, c@x.com",
         {"a@x.com", "b@x.com", "c@x.com"},
         "a@x.com, b@x.com, c@x.com"},
        {"a@x.com,", {"a@x.com", ""}, "a@x.com, "},
        {" \ta@x.com\t ", {"a@x.com"}, "a@x.com"},
        {"a@x.com,,b@x.com", {"a@x.com", "", "b@x.com"}, "a@x.com, , b@x.com"},
    };
    for (const auto& item : cases) {
        const QStringList parts = splitRecipients(QString::fromUtf8(item.typed));
        EXPECT_EQ(parts, item.stored) << item.typed;
        EXPECT_EQ(recipientText(parts.value(0), parts.mid(1)), QString::fromUtf8(item.shownAgain))
            << item.typed;
    }
}

TEST(MessagingFieldsTest, FieldWarnings) {
    const QString needed = QStringLiteral(
        "These settings do not take effect until the recipient and the outgoing email server are "
        "set.");
    const QString unsafe = QStringLiteral(
        "An address cannot contain line breaks, control characters, \"<\" or \">\".");
    // Each row names the function to run, and empty braces mean no warning. "a@b, c@d" passes as
    // recipients, while a sender with a comma is refused. Line breaks and tabs inside an address
    // are refused, as they could add lines of their own to the mail conversation.
    const struct {
        QString (*check)(const QString&);
        const char* text;
        QString warning;
    } cases[] = {
        {recipientsProblem, "", needed},
        {recipientsProblem, "a@b, c@d", {}},
        {recipientsProblem, "a@b\r\nRCPT TO:<c@d>", unsafe},
        {recipientsProblem, "a@b\nc@d", unsafe},
        {recipientsProblem, "a@b\tc", unsafe},
        {recipientsProblem, "<a@b>", unsafe},
        {serverProblem, "", needed},
        {serverProblem, "smtp.example.com", {}},
        {senderProblem, "", QStringLiteral("Sender field must contain an entry.")},
        {senderProblem, "a@b, c@d",
         QStringLiteral("Sender field cannot contain more than 1 entry.")},
        {senderProblem, "a@b\r\nDATA", unsafe},
        {senderProblem, "av@example.com", {}},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(item.check(QString::fromUtf8(item.text)), item.warning) << item.text;
    }
    // The Unicode line separator lies outside the ASCII control range, so it needs its own check.
    EXPECT_TRUE(holdsUnsafeAddressCharacters(QString(QChar::LineSeparator)));
}

TEST(MessagingFieldsTest, AlertMessageAndReportType) {
    // Runs of blanks shrink to one space and both ends are trimmed.
    EXPECT_EQ(cleanedAlertMessage(QStringLiteral(" \t Call  the   help desk.  ")),
              QStringLiteral("Call the help desk."));
    // "E" and an empty value both fall back to tag 0, the same as "V".
    const struct {
        const char* stored;
        int tag;
    } types[] = {{"V", 0}, {"A", 1}, {"E", 0}, {"", 0}};
    for (const auto& item : types) {
        EXPECT_EQ(emailNotificationStringToValue(QString::fromUtf8(item.stored)), item.tag)
            << item.stored;
    }
    EXPECT_EQ(emailNotificationValueToString(0), QStringLiteral("V"));
    EXPECT_EQ(emailNotificationValueToString(1), QStringLiteral("A"));
    // A tag outside the two known ones becomes "A", so turning it into a string and back gives 1,
    // not 7.
    EXPECT_EQ(emailNotificationValueToString(7), QStringLiteral("A"));
}

} // namespace
} // namespace tavrel::app::messaging
