// A temporary root with the daemon's bundle, the notification receiver stand-in, a capture of
// the system log, a fixed wall clock in UTC and switchable log settings: the
// world the on-access reporting modules write into. Test code only.
#pragma once

#include "clients/scanserver/standin/notification_receiver.h"
#include "onaccess/vg_log.h"
#include "onaccess/vg_notify.h"
#include "onaccess/wall_clock.h"
#include "platform/log/capture.h"
#include "platform/paths/paths.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/testsupport.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::onaccess::testing {

using namespace std::chrono_literals;

class ReportingTest : public ::testing::Test {
  protected:
    // 2026-03-07 09:05:30 UTC.
    static constexpr std::time_t kStartTime = 1772874330;

    ReportingTest() {
        ::tzset();
        vg_set_wall_clock_for_testing([this] { return now_.load(); });
        vg_log_configure({[this] { return logIntoSyslog_.load(); },
                          [this] { return logDebugMessages_.load(); }});
    }
    ~ReportingTest() override {
        vg_set_wall_clock_for_testing({});
        vg_log_configure({});
        ::tzset();
    }

    std::string resources() const {
        return paths::resolve(paths::kVigimonBundle) + "/Contents/Resources";
    }

    // Installs the shipped English table.
    void installShippedBundle() {
        std::filesystem::create_directories(resources());
        std::filesystem::copy(std::string(TAVREL_VIGIMON_BUNDLE_SOURCE) + "/Contents/Resources",
                              resources(), std::filesystem::copy_options::recursive);
    }

    // Writes <language>.lproj/Localizable.strings holding the given pairs.
    void installTable(const std::string& language,
                      const std::vector<std::pair<std::string, std::string>>& entries) {
        const std::string folder = resources() + "/" + language + ".lproj";
        std::filesystem::create_directories(folder);
        std::ofstream out(folder + "/Localizable.strings");
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
        for (const auto& [key, value] : entries) {
            out << "<key>" << escape(key) << "</key><string>" << escape(value) << "</string>";
        }
        out << "</dict></plist>\n";
    }

    void setLanguage(const std::string& language) {
        std::filesystem::create_directories(root_.path() + "/var/log");
        std::ofstream(paths::resolve(paths::kLoggingLanguageFile)) << "LANGUAGE=" << language;
    }

    // The texts of the log records received so far, in order.
    std::vector<std::string> takeLogTexts() {
        std::vector<std::string> texts;
        for (const auto& received : receiver_->takeRecords()) {
            EXPECT_EQ(received.socket, notification::ReceivingSocket::RootOnly);
            if (received.record.type() == notification::RecordType::LogText) {
                texts.emplace_back(received.record.logText());
            }
        }
        return texts;
    }

    // Waits until `count` records have arrived (the senders are synchronous, so usually at
    // once) and hands them over.
    std::vector<notification::ReceivedRecord> takeRecords(std::size_t count) {
        EXPECT_TRUE(receiver_->waitForRecords(count, 30s));
        return receiver_->takeRecords();
    }

    static std::string escape(const std::string& text) {
        std::string out;
        for (const char c : text) {
            switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '\n':
                out += "&#10;";
                break;
            case '\t':
                out += "&#9;";
                break;
            default:
                out += c;
            }
        }
        return out;
    }

    tavrel::testing::ScopedRoot root_;
    tavrel::testing::ScopedEnv timeZone_{"TZ", "UTC"};
    std::atomic<std::time_t> now_{kStartTime};
    std::atomic<bool> logIntoSyslog_{false};
    std::atomic<bool> logDebugMessages_{false};
    std::optional<notification::NotificationReceiverStandIn> receiver_{std::in_place};
    log::ScopedLogCapture systemLog_;
};

} // namespace tavrel::onaccess::testing
