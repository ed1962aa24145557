/*
 * Carries out credential look-ups, additions and updates on the product keychain. Each operation
 * checks the thread, opens the keychain through a scope object, acts on the item of the service
 * name, and closes the keychain as the scope ends, on early returns too.
 */
#include "configd/keychain/keychain_credential_store.h"

#include "configd/keychain/keychain_item.h"
#include "platform/paths/paths.h"

namespace tavrel {
namespace {

// Keeps the product keychain current for one operation.
class ProductKeychainScope {
  public:
    ProductKeychainScope() { KVQKeychainItem::openKeychain(paths::kKVQTavrelKeychainPath); }
    ~ProductKeychainScope() { KVQKeychainItem::closeKeychain(); }
    ProductKeychainScope(const ProductKeychainScope&) = delete;
    ProductKeychainScope& operator=(const ProductKeychainScope&) = delete;
};

} // namespace

std::optional<StoredCredentials> KVQKeychainCredentialStore::find(std::string_view serviceName) {
    mainThread_.check();
    // Declared before the item, so the item is destroyed while the keychain is still open.
    ProductKeychainScope keychain;
    std::optional<KVQKeychainItem> item =
        KVQKeychainItem::genericKeychainItemForServiceWithUsername(serviceName, std::nullopt);
    if (!item) {
        return std::nullopt;
    }
    return StoredCredentials{item->username(), item->password().value_or("")};
}

bool KVQKeychainCredentialStore::add(std::string_view serviceName,
                                     const StoredCredentials& credentials,
                                     std::string_view description) {
    mainThread_.check();
    ProductKeychainScope keychain;
    return KVQKeychainItem::addGenericKeychainItemForServiceWithUsernamePasswordDescription(
               serviceName, credentials.userName, credentials.password, description)
        .has_value();
}

bool KVQKeychainCredentialStore::update(std::string_view serviceName,
                                        const StoredCredentials& credentials) {
    mainThread_.check();
    ProductKeychainScope keychain;
    std::optional<KVQKeychainItem> item =
        KVQKeychainItem::genericKeychainItemForServiceWithUsername(serviceName, std::nullopt);
    // A missing item gives false and is not added; the stored user name may differ from the new
    // one, so the search leaves it out.
    return item && item->setUsernameAndPassword(credentials.userName, credentials.password);
}

} // namespace tavrel
