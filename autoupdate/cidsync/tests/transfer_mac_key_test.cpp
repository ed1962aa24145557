/*
 * Runs transferMACKey against installed-product descriptions ranging from none at all to a value
 * of another type, and expects the built-in default unless the setting is a text of eight
 * hexadecimal digits.
 */
#include "autoupdate/cidsync/transfer_mac_key.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/testsupport/testsupport.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(TransferMACKey, SettingOverridesTheDefaultOnlyWhenWellFormed) {
    const kbq_key fallback = *parseTransferMACKey(kDefaultTransferMACKey);
    struct Case {
        const char* name;
        // Without a value no description file is written at all.
        std::optional<pl::Value> setting;
        kbq_key expected;
    };
    // The HexText row expects the characters as typed, with their case kept.
    const std::vector<Case> cases = {
        {"NoDescription", std::nullopt, fallback},
        {"HexText", pl::Value("00ff7Ac1"), kbq_key{'0', '0', 'f', 'f', '7', 'A', 'c', '1'}},
        {"NotHex", pl::Value("00ff7Ag1"), fallback},
        {"TooShort", pl::Value("00ff7A"), fallback},
        {"NotText", pl::Value(42), fallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created inside the loop, so a description written for one row does not serve the next.
        testing::ScopedRoot root;
        if (c.setting) {
            const std::string path = paths::resolve(paths::kProductDescription);
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            pl::Dictionary description;
            description.emplace(std::string(kTransferMACKeySetting), *c.setting);
            ASSERT_TRUE(pl::writeFile(path, pl::Value(description), pl::Format::Xml));
        }
        EXPECT_EQ(transferMACKey(), c.expected);
    }
}

} // namespace
} // namespace tavrel
