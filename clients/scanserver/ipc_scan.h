// QDMIPCScan: a scan of the kit that can travel inside a message. Its keyed archive is the kit's
// plus "LocalePreferences" (the languages its events and log are to be localized in), archived
// under the class name "QDMIPCScan". ClientScan (the client's side) and ServerScan (the worker's
// side) derive from it and share its connection.
//
// Threads: as QDMScan; the connection belongs to the thread that made it (ipc_connection.h).
#pragma once

#include "clients/scanserver/ipc_connection.h"
#include "outside/scankit/scan.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::scanclient {

inline constexpr std::string_view kLocalePreferencesKey = "LocalePreferences";
inline constexpr std::string_view kIPCScanClassName = "QDMIPCScan";

class QDMIPCScan : public scankit::QDMScan {
  public:
    QDMIPCScan() = default;
    ~QDMIPCScan() override;

    std::string className() const override { return std::string(kIPCScanClassName); }
    void encodeWithCoder(pl::Dictionary& coder) const override;
    // Raises ns::Exception when "LocalePreferences" is there but holds no language codes.
    void initWithCoder(const pl::Dictionary& coder) override;

    std::shared_ptr<IPCConnection> connection() const;
    virtual void setConnection(std::shared_ptr<IPCConnection> connection);
    std::vector<std::string> requestedLocalizations() const override;
    void setRequestedLocalizations(std::vector<std::string> localizations);

  private:
    mutable std::mutex ipcMutex_; // guards the two fields below
    std::shared_ptr<IPCConnection> connection_;
    std::vector<std::string> requestedLocalizations_;
};

// The user's preferred languages as language codes ("de-CH"), from LANGUAGE (colon-separated),
// then LANG; encodings and modifiers dropped, "C" and "POSIX" and anything that is not a plain
// code left out.
std::vector<std::string> preferredLanguages();

} // namespace tavrel::scanclient
