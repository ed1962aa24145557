/*
 * Exercises the keychain file through its public interface: creating and opening it, adding,
 * finding, changing and removing items, locking, and the search across two keychains. Most tests
 * use a fixture that gives each its own temporary folder, write through one handle and often read
 * back through another opened on the same path, so that the file and not memory carries the state.
 * Some also look at the file itself, for its mode, inode, type or property list contents. Failures
 * are checked as statuses, together with what must stay unchanged after them.
 */
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/posix/unique_fd.h"
#include "platform/security/keychain.h"
#include "platform/testsupport/testsupport.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace tavrel::security {
namespace {

using testing::ScopedRoot;
using testing::ScopedTempDir;

// Service and account together identify an item, so both are filled in; the label simply repeats
// the service.
std::vector<AttributeValue> genericAttributes(std::string_view service, std::string_view account) {
    return {{KeychainAttribute::Label, textAttribute(service)},
            {KeychainAttribute::Service, textAttribute(service)},
            {KeychainAttribute::Account, textAttribute(account)},
            {KeychainAttribute::Invisible, integerAttribute(1)}};
}

std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

// Each test gets a new folder, so path_ names no file until create() is called or the test puts
// something there.
class KeychainTest : public ::testing::Test {
  protected:
    // Uses EXPECT because GoogleTest's ASSERT macros return without a value and so cannot be used
    // in a function that returns one.
    std::shared_ptr<Keychain> create(const std::optional<std::string>& password = std::nullopt) {
        std::shared_ptr<Keychain> keychain;
        EXPECT_EQ(Keychain::create(path_, password, &keychain), KeychainStatus::Success);
        return keychain;
    }

    // For adds that must succeed. Tests of refused adds call addGenericPassword themselves and
    // look at the status.
    KeychainItem add(Keychain& keychain, std::string_view service, std::string_view account,
                     std::string_view data) {
        std::optional<KeychainItem> item;
        EXPECT_EQ(keychain.addGenericPassword(genericAttributes(service, account), bytesOf(data),
                                              std::nullopt, &item),
                  KeychainStatus::Success);
        return *item;
    }

    // Must stay above path_, which is built from it: members are initialised in the order of their
    // declaration.
    ScopedTempDir folder_;
    const std::string path_ = folder_ / "Test.keychain";
};

TEST_F(KeychainTest, FileIsPrivateAndReplacedWholeOnEveryWrite) {
    std::shared_ptr<Keychain> keychain = create();
    struct stat before {};
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so a stray special bit
    // would fail the comparison too.
    EXPECT_EQ(before.st_mode & 07777, 0600u);
    EXPECT_EQ(before.st_uid, ::geteuid());

    add(*keychain, "Primary Server", "user", "secret");
    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    // Another inode number means that the path now names a new file, not the old one rewritten in
    // place. A reader that still has the old file open keeps its complete old contents.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    struct stat lock {};
    // The lock lives in a file of its own because the keychain's inode changes with each write: a
    // lock on the replaced file would not hold off a writer that opens the new one.
    ASSERT_EQ(::stat((path_ + ".lock").c_str(), &lock), 0);
    EXPECT_EQ(lock.st_mode & 07777, 0600u);

    // The file is a binary property list.
    pl::DecodeResult read = pl::readFile(path_);
    ASSERT_TRUE(read);
    EXPECT_EQ(read.format, pl::Format::Binary);
}

// Writes through one handle and reads everything back through a second one, so whatever the file
// fails to store shows up as a difference.
TEST_F(KeychainTest, ItemsKeepEveryAttributeDataAndAccessAcrossHandles) {
    std::shared_ptr<Keychain> keychain = create();
    const KeychainAccess access{"Primary Server", {"/usr/sbin/one", "/usr/sbin/two"}, true};
    std::vector<AttributeValue> attributes = genericAttributes("Primary Server", "user");
    attributes.push_back({KeychainAttribute::Description, textAttribute("Tavrel Configuration")});
    std::optional<KeychainItem> added;
    ASSERT_EQ(keychain->addGenericPassword(attributes, bytesOf("c1ph3r"), access, &added),
              KeychainStatus::Success);

    std::optional<KeychainItem> found;
    // The pointer from open() is gone at the end of this statement, so the reads below also show
    // that an item stays usable when the caller keeps no handle to its keychain.
    ASSERT_EQ(Keychain::open(path_)->findGenericPassword("Primary Server", std::nullopt, &found),
              KeychainStatus::Success);
    // Items compare equal by what they refer to, even when they come from different Keychain
    // objects.
    EXPECT_EQ(*found, *added);
    for (const AttributeValue& expected : attributes) {
        std::optional<AttributeBytes> value;
        ASSERT_EQ(found->copyAttribute(expected.tag, &value), KeychainStatus::Success);
        EXPECT_EQ(value, expected.bytes);
    }
    std::vector<std::uint8_t> data;
    ASSERT_EQ(found->copyData(&data), KeychainStatus::Success);
    EXPECT_EQ(data, bytesOf("c1ph3r"));
    std::optional<KeychainAccess> recorded;
    ASSERT_EQ(found->copyAccess(&recorded), KeychainStatus::Success);
    EXPECT_EQ(recorded, access);
}

// The service must match in full, and a missing account matches any account. Alice is added first,
// so a search that ignored the account could return her item instead of Bob's.
TEST_F(KeychainTest, LookUpsMatchServiceAndAccountWhenGiven) {
    std::shared_ptr<Keychain> keychain = create();
    add(*keychain, "Primary Server", "alice", "a");
    const KeychainItem bob = add(*keychain, "Primary Server", "bob", "b");

    struct Case {
        std::string_view service;
        std::optional<std::string_view> account;
        KeychainStatus status;
    };
    // "Primary" is a prefix of a stored service and must still find nothing.
    for (const Case& c : std::vector<Case>{
             {"Primary Server", "bob", KeychainStatus::Success},
             {"Primary Server", std::nullopt, KeychainStatus::Success},
             {"Primary Server", "carol", KeychainStatus::ItemNotFound},
             {"Primary Proxy", std::nullopt, KeychainStatus::ItemNotFound},
             {"Primary", std::nullopt, KeychainStatus::ItemNotFound},
         }) {
        std::optional<KeychainItem> item;
        EXPECT_EQ(keychain->findGenericPassword(c.service, c.account, &item), c.status)
            << c.service << " " << c.account.value_or("(any)");
    }
    std::optional<KeychainItem> item;
    ASSERT_EQ(keychain->findGenericPassword("Primary Server", "bob", &item),
              KeychainStatus::Success);
    // A status alone would not show which of the two items was found, so the item itself is
    // compared.
    EXPECT_EQ(*item, bob);

    std::optional<KeychainItem> duplicate;
    // The data "x" differs from the stored "b", yet the add is refused: service and account alone
    // decide what counts as a duplicate.
    EXPECT_EQ(keychain->addGenericPassword(genericAttributes("Primary Server", "bob"), bytesOf("x"),
                                           std::nullopt, &duplicate),
              KeychainStatus::DuplicateItem);
    // A service without an account does not identify an item, so this is a bad parameter and not a
    // duplicate.
    EXPECT_EQ(keychain->addGenericPassword({{KeychainAttribute::Service, textAttribute("s")}},
                                           bytesOf("x"), std::nullopt, &duplicate),
              KeychainStatus::InvalidParameter);
}

// Two items are kept side by side so that a change to one can be checked against the other, and so
// that a removed item's handle can be tried again.
TEST_F(KeychainTest, ModifyAndRemoveReachOnlyTheirItem) {
    std::shared_ptr<Keychain> keychain = create();
    KeychainItem first = add(*keychain, "Primary Server", "u1", "p1");
    KeychainItem second = add(*keychain, "Secondary Server", "u2", "p2");

    const std::vector<std::uint8_t> newData = bytesOf("p1-new");
    // Only the account and the data are passed; the account goes from "u1" to "v1". The handle
    // must still reach its item afterwards, so it cannot depend on the account it was added with.
    ASSERT_EQ(
        first.modifyAttributesAndData({{KeychainAttribute::Account, textAttribute("v1")}}, newData),
        KeychainStatus::Success);
    std::optional<AttributeBytes> account;
    ASSERT_EQ(first.copyAttribute(KeychainAttribute::Account, &account), KeychainStatus::Success);
    EXPECT_EQ(account, textAttribute("v1"));
    std::vector<std::uint8_t> data;
    // The second item's data must be untouched, although both items live in the same file.
    ASSERT_EQ(second.copyData(&data), KeychainStatus::Success);
    EXPECT_EQ(data, bytesOf("p2"));

    // Making the first item the same service and account as the second is refused.
    EXPECT_EQ(first.modifyAttributesAndData(
                  {{KeychainAttribute::Service, textAttribute("Secondary Server")},
                   {KeychainAttribute::Account, textAttribute("u2")}},
                  std::nullopt),
              KeychainStatus::DuplicateItem);

    // The handle outlives its item: later reads and a second removal through it report
    // ItemNotFound.
    ASSERT_EQ(first.remove(), KeychainStatus::Success);
    EXPECT_EQ(first.copyAttribute(KeychainAttribute::Label, &account),
              KeychainStatus::ItemNotFound);
    EXPECT_EQ(first.remove(), KeychainStatus::ItemNotFound);
    ASSERT_EQ(second.copyData(&data), KeychainStatus::Success);

    // A new item never takes a removed item's identity.
    const KeychainItem third = add(*keychain, "Primary Server", "u1", "p1");
    // The new item has the service, account and data that the first was added with, but another
    // id. With a reused id, the old handle would silently reach the new item.
    EXPECT_NE(third.itemId(), first.itemId());
}

// The password protects the data, not the attributes: a locked keychain can still be searched and
// its accounts read. The creating handle can add an item without calling unlock() first.
TEST_F(KeychainTest, APasswordGuardsTheDataUntilUnlocked) {
    std::shared_ptr<Keychain> creator = create(std::string("pw"));
    KeychainItem item = add(*creator, "Primary Server", "u", "secret");

    // Being unlocked belongs to the handle and not to the file: this one starts locked although
    // the creator is not.
    std::shared_ptr<Keychain> other = Keychain::open(path_);
    std::optional<KeychainItem> found;
    ASSERT_EQ(other->findGenericPassword("Primary Server", std::nullopt, &found),
              KeychainStatus::Success);
    std::optional<AttributeBytes> account;
    EXPECT_EQ(found->copyAttribute(KeychainAttribute::Account, &account), KeychainStatus::Success);
    std::vector<std::uint8_t> data;
    EXPECT_EQ(found->copyData(&data), KeychainStatus::Locked);
    // No attributes are passed, so it is the new data that the lock refuses.
    EXPECT_EQ(found->modifyAttributesAndData({}, bytesOf("x")), KeychainStatus::Locked);
    EXPECT_EQ(other->unlock("wrong"), KeychainStatus::AuthFailed);
    // A wrong password must leave the handle as locked as it was.
    EXPECT_EQ(found->copyData(&data), KeychainStatus::Locked);
    ASSERT_EQ(other->unlock("pw"), KeychainStatus::Success);
    ASSERT_EQ(found->copyData(&data), KeychainStatus::Success);
    EXPECT_EQ(data, bytesOf("secret"));
    // Locking also reaches items found earlier: `found` gave its data a moment ago and now has to
    // refuse it.
    other->lock();
    EXPECT_EQ(found->copyData(&data), KeychainStatus::Locked);

    // The password itself is never written.
    pl::DecodeResult read = pl::readFile(path_);
    ASSERT_TRUE(read);
    const pl::Value* digest = read.value->find("PasswordDigest");
    ASSERT_NE(digest, nullptr);
    EXPECT_EQ(digest->ifData()->size(), 32u);
}

// create() reports an existing file at once, whereas open() still returns a handle for a missing
// one and the error comes with the first operation on it.
TEST_F(KeychainTest, CreatingRefusesAnExistingFileAndMissingFilesAreReported) {
    create();
    std::shared_ptr<Keychain> again;
    EXPECT_EQ(Keychain::create(path_, std::nullopt, &again), KeychainStatus::DuplicateKeychain);

    std::shared_ptr<Keychain> missing = Keychain::open(folder_ / "None.keychain");
    std::optional<KeychainItem> item;
    EXPECT_EQ(missing->findGenericPassword("s", std::nullopt, &item),
              KeychainStatus::NoSuchKeychain);
    EXPECT_EQ(
        missing->addGenericPassword(genericAttributes("s", "a"), bytesOf("x"), std::nullopt, &item),
        KeychainStatus::NoSuchKeychain);
    // A failed add must not bring the file into being as a side effect.
    EXPECT_FALSE(std::filesystem::exists(folder_ / "None.keychain"));
}

// Puts something other than a keychain at the path and expects InvalidKeychain from both a search
// and an add. The add matters most, since a writer that took the file for an empty keychain would
// replace it.
TEST_F(KeychainTest, FilesThatAreNotKeychainsAreRefusedAndLeftAlone) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
    };
    const std::vector<Case> cases = {
        {"not a property list",
         [](const std::string& path) {
             std::FILE* file = std::fopen(path.c_str(), "w");
             std::fputs("garbage", file);
             ASSERT_EQ(std::fclose(file), 0);
         }},
        {"another property list",
         [](const std::string& path) {
             // Readable as a property list, but "Items" is a number instead of an array and there
             // is no version.
             ASSERT_TRUE(pl::writeFile(path, pl::Value(pl::Dictionary{{"Items", pl::Value(1)}}),
                                       pl::Format::Binary));
         }},
        {"items sharing an identity",
         [](const std::string& path) {
             // The same item goes into the array twice, with id 1 and equal service and account.
             // The rest is laid out as a keychain, with a next id of 5 beyond the id in use, so
             // that the repetition is what gets refused.
             pl::Value item(pl::Dictionary{
                 {"ItemID", pl::Value(1)},
                 {"Class", pl::Value("genp")},
                 {"Attributes", pl::Value(pl::Dictionary{{"Service", pl::Value(pl::Data{1})},
                                                         {"Account", pl::Value(pl::Data{2})}})},
                 {"Data", pl::Value(pl::Data{})}});
             ASSERT_TRUE(pl::writeFile(
                 path,
                 pl::Value(pl::Dictionary{{"KeychainVersion", pl::Value(1)},
                                          {"NextItemID", pl::Value(5)},
                                          {"Items", pl::Value(pl::Array{item, item})}}),
                 pl::Format::Binary));
         }},
        {"a FIFO", [](const std::string& path) { ::mkfifo(path.c_str(), 0600); }},
    };
    // In the FIFO case a plain blocking open for reading would wait for a writer that never comes,
    // so the refusal also has to arrive without hanging.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left, since mkfifo fails on an existing path. In the first
        // round there is nothing to remove, which is not an error.
        std::filesystem::remove(path_);
        c.make(path_);
        // The file type is what gets compared afterwards: a FIFO must still be a FIFO and not have
        // been replaced by a regular file.
        const auto before = std::filesystem::status(path_).type();
        std::shared_ptr<Keychain> keychain = Keychain::open(path_);
        std::optional<KeychainItem> item;
        EXPECT_EQ(keychain->findGenericPassword("s", std::nullopt, &item),
                  KeychainStatus::InvalidKeychain);
        EXPECT_EQ(keychain->addGenericPassword(genericAttributes("s", "a"), bytesOf("x"),
                                               std::nullopt, &item),
                  KeychainStatus::InvalidKeychain);
        EXPECT_EQ(std::filesystem::status(path_).type(), before);
    }
}

// A writer waits for the lock only for a limited time and then reports Busy; if it waited without
// end, this test would hang, as the same thread releases the lock later.
TEST_F(KeychainTest, AWriterGivesUpWhenAnotherHoldsTheLock) {
    std::shared_ptr<Keychain> keychain = create();
    // Opened without O_CREAT, so this relies on create() having left the lock file behind.
    UniqueFd holder(::open((path_ + ".lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(holder);
    // flock locks belong to the open file description: this one competes with the keychain's.
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    std::optional<KeychainItem> item;
    EXPECT_EQ(keychain->addGenericPassword(genericAttributes("s", "a"), bytesOf("x"), std::nullopt,
                                           &item),
              KeychainStatus::Busy);
    // Readers need no lock.
    EXPECT_EQ(keychain->findGenericPassword("s", std::nullopt, &item),
              KeychainStatus::ItemNotFound);
    ::flock(holder.get(), LOCK_UN);
    // The same service and account as in the refused attempt: had that one stored anything, this
    // would be DuplicateItem. It also shows that Busy does not stick to the handle.
    EXPECT_EQ(keychain->addGenericPassword(genericAttributes("s", "a"), bytesOf("x"), std::nullopt,
                                           &item),
              KeychainStatus::Success);
}

// Both keychains get an item for the service "Shared", with different accounts, so a search
// without an account matches in either and the result tells which was asked first.
TEST(KeychainSearchListTest, SearchesTheProductKeychainThenTheSystemKeychain) {
    ScopedRoot root;
    std::filesystem::create_directories(paths::resolve("/Library/Tavrel Anti-Virus"));
    std::filesystem::create_directories(paths::resolve("/Library/Keychains"));
    std::shared_ptr<Keychain> system;
    ASSERT_EQ(Keychain::create(paths::resolve(paths::kKVQKeychainPath), std::nullopt, &system),
              KeychainStatus::Success);
    std::optional<KeychainItem> legacy;
    ASSERT_EQ(system->addGenericPassword(genericAttributes("Shared", "system"), bytesOf("s"),
                                         std::nullopt, &legacy),
              KeychainStatus::Success);

    // Without a product keychain the system keychain answers.
    std::optional<KeychainItem> found;
    ASSERT_EQ(findGenericPasswordInSearchList("Shared", std::nullopt, &found),
              KeychainStatus::Success);
    // The keychain's path shows where the item came from, which the status alone would not.
    EXPECT_EQ(found->keychain()->path(), paths::resolve(paths::kKVQKeychainPath));

    std::shared_ptr<Keychain> product;
    ASSERT_EQ(
        Keychain::create(paths::resolve(paths::kKVQTavrelKeychainPath), std::nullopt, &product),
        KeychainStatus::Success);
    std::optional<KeychainItem> own;
    ASSERT_EQ(product->addGenericPassword(genericAttributes("Shared", "product"), bytesOf("p"),
                                          std::nullopt, &own),
              KeychainStatus::Success);
    ASSERT_EQ(findGenericPasswordInSearchList("Shared", std::nullopt, &found),
              KeychainStatus::Success);
    // The system keychain still holds its match, so getting the product's item proves the order
    // and not just that something was found.
    EXPECT_EQ(*found, *own);
    EXPECT_EQ(findGenericPasswordInSearchList("Missing", std::nullopt, &found),
              KeychainStatus::ItemNotFound);
}

} // namespace
} // namespace tavrel::security
