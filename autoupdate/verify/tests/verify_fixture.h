// A package folder and an installation folder with the trust files of one test PKI, shared by
// the verification tests.
#pragma once

#include "autoupdate/testsupport/catalogue_writer.h"
#include "autoupdate/testsupport/manifest_writer.h"
#include "autoupdate/verify/verification_tool.h"
#include "autoupdate/verify/verify_exceptions.h"
#include "platform/testsupport/testsupport.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace tavrel::updatetest {

// Key generation dominates the tests' time; one PKI serves them all.
inline const TestPki& sharedPki() {
    static const TestPki pki;
    return pki;
}

class VerifyFixture : public ::testing::Test {
  protected:
    VerifyFixture() {
        std::filesystem::create_directories(packageFolder());
        std::filesystem::create_directories(installFolder());
        EXPECT_TRUE(sharedPki().writeTrustFiles(installFolder()));
    }

    std::string packageFolder() const { return dir_ / "CID"; }
    std::string installFolder() const { return dir_ / "install"; }
    std::string manifestPath() const { return packageFolder() + "/manifest.dat"; }
    std::string anchorPath() const { return installFolder() + "/tv_rootca.crt"; }
    std::string listPath() const { return installFolder() + "/tv.crl"; }

    // 0 when the manifest opens, else the code of the exception it throws (-1: another type).
    int openCode(const std::string& manifestText, VerificationTool::verify* opened = nullptr) {
        EXPECT_TRUE(writeWholeFile(manifestPath(), manifestText));
        VerificationTool::verify local;
        VerificationTool::verify& manifest = opened != nullptr ? *opened : local;
        try {
            manifest.open(manifestPath(), anchorPath(), listPath());
            return 0;
        } catch (const verify_exceptions::ve_base& failure) {
            return failure.code;
        } catch (...) {
            return -1;
        }
    }

    testing::ScopedTempDir dir_;
};

inline const std::string kDigestA(64, 'a');
inline const std::string kDigestB(64, 'b');

} // namespace tavrel::updatetest
