/*
 * Reads and writes the agent's settings in one ini store, either the user's own or a given file.
 * Both readers sync first, so they see what another process wrote, then turn the stored text into
 * a typed value or nullopt, which lets a caller tell an unset key from a false or zero one.
 */
#include "uiserver/agent_preferences.h"

namespace tavrel::uiserver {

AgentPreferences::AgentPreferences()
    : settings_(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                            QStringLiteral("com.tavrel.ui"))) {}

AgentPreferences::AgentPreferences(const QString& file)
    : settings_(std::make_unique<QSettings>(file, QSettings::IniFormat)) {}

std::optional<bool> AgentPreferences::boolForKey(const char* key) const {
    affinity_.check();
    settings_->sync();
    const QVariant value = settings_->value(QString::fromLatin1(key));
    if (!value.isValid()) {
        return std::nullopt;
    }
    // An ini file keeps booleans as text.
    const QString text = value.toString().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("1")) {
        return true;
    }
    if (text == QLatin1String("false") || text == QLatin1String("0")) {
        return false;
    }
    // Other text, such as "yes", counts as not stored rather than as false.
    return std::nullopt;
}

std::optional<double> AgentPreferences::floatForKey(const char* key) const {
    affinity_.check();
    settings_->sync();
    const QVariant value = settings_->value(QString::fromLatin1(key));
    if (!value.isValid()) {
        return std::nullopt;
    }
    bool ok = false;
    const double number = value.toString().toDouble(&ok);
    return ok ? std::optional<double>(number) : std::nullopt;
}

void AgentPreferences::setValue(const char* key, const QVariant& value) {
    affinity_.check();
    settings_->setValue(QString::fromLatin1(key), value);
    settings_->sync();
}

} // namespace tavrel::uiserver
