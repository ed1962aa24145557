// The editor of one update location (KVQUpdateLocationSettings): where the product updates from
// (the maker's servers, a web server or a network share), the address, the user name and
// password, and the proxy, whose manual settings are edited in a sheet. The update pane holds one
// editor for the primary location and one for the secondary.
//
// The editor reads its values once, when it is made, and then follows changes made elsewhere.
// Credentials reach the settings daemon only as a credentials dictionary of obscured strings; the
// daemon keeps them in the product keychain.
//
// Passwords are write-only: a stored password is never decoded into a field. The field stays
// empty and says that a password is stored; the stored obscured string is kept as it came and sent
// back untouched when only the user name changes, since a credential write replaces both.
//
// Whenever the editor's view changes height (the address row is hidden for the maker's servers),
// it posts kUpdateLocationViewResized on notify::LocalNotificationCenter::defaultCenter() with
// itself as object and the new height under kUpdateLocationViewHeight (a real). The pane observes
// it to resize the box that holds the view.
//
// Not for: the update interval and the secondary switch (the update pane).
// Threads: the GUI thread.
#pragma once

#include "app/preferences/preference_settings.h"

#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <array>
#include <functional>
#include <string>

namespace tavrel::app {

inline constexpr const char* kUpdateLocationViewResized = "KVQUpdateLocationSettingsViewResized";
inline constexpr const char* kUpdateLocationViewHeight = "Height";

// Which location an editor edits; it selects the keys.
enum class UpdateLocationType { Primary = 0, Secondary = 1 };

// Server kinds, as stored and as the popup items' data.
inline constexpr int kTavrelServers = 0;
inline constexpr int kHttpServer = 1;
inline constexpr int kNetworkShare = 2;

// Proxy kinds, as stored and as the proxy popup items' data.
inline constexpr int kSystemProxy = 0;
inline constexpr int kManualProxy = 1;
inline constexpr int kNoProxy = 2;

// Longest texts kept as typed.
inline constexpr int kMaxHttpAddressLength = 2056;
inline constexpr int kMaxShareAddressLength = 262;
inline constexpr int kMaxCredentialLength = 256;

// The address check. True when `text` is usable for servers of `kind`; otherwise false with the
// localized reason in `errorDescription` when given.
bool validateServerURL(const QString& text, int kind, QString* errorDescription = nullptr);

// The longest address kept for servers of `kind`.
int maxLocationFieldLength(int kind);

class KVQUpdateLocationSettings final : public KVQPreferenceSettings {
  public:
    // Reads the location's values; `ownUid` as the pane base's.
    explicit KVQUpdateLocationSettings(UpdateLocationType type, uid_t ownUid = ::getuid());
    ~KVQUpdateLocationSettings() override;

    QString name() const override;
    // Labels and proxy controls follow the lock; the server kind, address and credentials also
    // stay disabled in the home edition.
    void setAuthorization(bool authorized) override;
    void restoreDefaults() override;
    void globalSettingModified(const std::string& key) override;

    UpdateLocationType locationType() const { return type_; }
    // The server kind last chosen in the popup.
    int updateLocation() const { return updateLocation_; }
    // Called with the new kind each time the user picks a server kind (after the layout update,
    // before the kind is written).
    void setUpdateLocationObserver(std::function<void(int)> observer) {
        updateLocationObserver_ = std::move(observer);
    }

    // The view's heights with the address row hidden (the maker's servers) and shown.
    int panelHeightTavrel() const { return panelHeightTavrel_; }
    int panelHeightNetwork() const { return panelHeightNetwork_; }

    // Actions of the controls.
    void updateLocationChanged();
    void proxyTypeChanged();
    void proxySettings();
    void cancelSettings();
    void actionSettings();
    // The end of an edit of the address, or of the user name or password.
    void addressEdited();
    void credentialsEdited();

    QComboBox* updateLocationPopup() const { return locationPopup_; }
    QLineEdit* addressField() const { return address_; }
    QLineEdit* usernameField() const { return username_; }
    QLineEdit* passwordField() const { return password_; }
    QComboBox* proxyPopup() const { return proxyPopup_; }
    QPushButton* proxyButton() const { return proxyButton_; }
    QDialog* proxySheet() const { return proxySheet_; }
    QLineEdit* proxyAddressField() const { return proxyAddress_; }
    QLineEdit* proxyPortField() const { return proxyPort_; }
    QLineEdit* proxyUsernameField() const { return proxyUsername_; }
    QLineEdit* proxyPasswordField() const { return proxyPassword_; }
    QPushButton* proxyCancelButton() const { return proxyCancel_; }
    QPushButton* proxyActionButton() const { return proxyAction_; }
    // The warning shown beside a field, empty when it passes.
    QString addressWarning() const;
    QString usernameWarning() const;
    QString passwordWarning() const;
    bool addressIsValid() const { return addressIsValid_; }
    bool usernameIsValid() const { return usernameIsValid_; }
    bool passwordIsValid() const { return passwordIsValid_; }

  private:
    struct Keys;

    void buildView();
    void buildProxySheet();
    void readInitialValues();
    const Keys& keys() const;
    // The proxy settings the sheet shows.
    std::array<std::string, 4> proxySheetKeys() const;

    int selectedKind() const;
    void selectKind(int kind);
    int selectedProxyKind() const;
    void selectProxyKind(int kind);

    bool validateAddressForLocation(int kind);
    bool validateUsernameForLocation(int kind);
    bool validatePasswordForLocation(int kind);
    void updateLayoutForLocation(int kind, bool animate);
    void fadeAddressRow(bool show, bool animate);
    void postResized(int height);
    void truncateTextFieldIfRequired(QLineEdit* field, int maxLength);

    void loadServerType();
    void loadAddress();
    void loadCredential(QLineEdit* field, std::string* storedPassword, const std::string& key);
    void loadProxyType();
    void loadProxySetting(const std::string& key);
    void writeCredentials(const std::string& key, QLineEdit* username, QLineEdit* password,
                          const std::string& storedPassword, std::string_view loggedName = {});
    void updateProxySheetActionButton();
    void proxySheetDidEnd(int returnCode);

    UpdateLocationType type_;
    int updateLocation_ = kTavrelServers;
    std::function<void(int)> updateLocationObserver_;
    int panelHeightTavrel_ = 0;
    int panelHeightNetwork_ = 0;
    bool addressIsValid_ = false;
    bool usernameIsValid_ = false;
    bool passwordIsValid_ = false;
    bool authorized_ = false;

    // The stored passwords' obscured strings as the daemon answered them; empty when none is
    // stored or the user typed a new one.
    std::string storedServerPassword_;
    std::string storedProxyPassword_;

    std::vector<QLabel*> labels_;
    QLabel* addressLabel_ = nullptr;
    QComboBox* locationPopup_ = nullptr;
    QLineEdit* address_ = nullptr;
    QLabel* addressImage_ = nullptr;
    QLineEdit* username_ = nullptr;
    QLabel* usernameImage_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLabel* passwordImage_ = nullptr;
    QComboBox* proxyPopup_ = nullptr;
    QPushButton* proxyButton_ = nullptr;
    QDialog* proxySheet_ = nullptr;
    QLineEdit* proxyAddress_ = nullptr;
    QLineEdit* proxyPort_ = nullptr;
    QLineEdit* proxyUsername_ = nullptr;
    QLineEdit* proxyPassword_ = nullptr;
    QPushButton* proxyCancel_ = nullptr;
    QPushButton* proxyAction_ = nullptr;
};

} // namespace tavrel::app
