// The details of the selection, the threat links and the middle truncation of paths, as tables of
// the cases that tell them apart.
#include "app/quarantine/path_truncation.h"
#include "app/quarantine/quarantine_window.h"
#include "app/quarantine/tests/threat_samples.h"
#include "app/quarantine/threat_details.h"
#include "app/quarantine/threat_details_view.h"
#include "desktop/qt/display_texts.h"
#include "desktop/qt/ingress_url.h"
#include "desktop/qt/transformers.h"
#include "platform/testsupport/testsupport.h"

#include <QLocale>
#include <gtest/gtest.h>

namespace tavrel::app {
namespace {

namespace kit = scankit;
using testing::ThreatSample;

using Rows = std::vector<std::shared_ptr<QDMQuarantineItem>>;

std::shared_ptr<QDMQuarantineItem> rowOf(pl::Dictionary threat) {
    return std::make_shared<QDMQuarantineItem>(std::move(threat));
}

// Replaces whatever components the sample has; an empty array gives a threat without components.
pl::Dictionary withComponents(ThreatSample sample, pl::Array components) {
    pl::Dictionary threat = sample.dictionary();
    threat[pl::key(kit::QDMThreatComponents)] = std::move(components);
    return threat;
}

// A part that is not given leaves its key out altogether, which is different from a masked part,
// whose text is "...".
pl::Value component(std::optional<std::string> path, std::optional<std::string> location,
                    std::optional<std::string> original = std::nullopt) {
    pl::Value value = pl::Dictionary{};
    if (path) {
        value.set(kit::QDMThreatComponentFilePath, *path);
    }
    if (location) {
        value.set(kit::QDMThreatComponentLocationInformation, *location);
    }
    if (original) {
        value.set(kit::QDMThreatComponentOriginalFilePath, *original);
    }
    return value;
}

TEST(ThreatDetails, TheDetectionDateIsTheLocalesOneFormat) {
    // The expected text is in UTC. The C library takes up a changed TZ for certain only through
    // tzset, hence the call that follows.
    tavrel::testing::ScopedEnv zone("TZ", "UTC");
    ::tzset();
    // A default-constructed QLocale is a copy of the current default, so this keeps it for the
    // last line of the test; the default is shared by the whole process and the other tests.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // 2026-12-15 09:05:00 UTC, as the scan panels and the update monitor show it too.
    EXPECT_EQ(detectionDateText(1'797'325'500.0), "15.12.26 09:05");
    // Ties the text to the shared display function as well, so the two cannot drift apart while
    // one of them still matches the literal.
    EXPECT_EQ(detectionDateText(1'797'325'500.0).toStdString(),
              display::dateAndTimeOfUnixTime(1'797'325'500.0));
    QLocale::setDefault(previous);
}

TEST(ThreatDetails, CompositeOfTheSelection) {
    // Rounded down to a full minute, so that 20 s later is still the same minute. 1'800'000'000 is
    // 30'000'000 minutes exactly, so nothing is cut off here, but another number could be put in
    // its place.
    const double minute = 1'800'000'000.0 - std::fmod(1'800'000'000.0, 60.0);
    pl::Dictionary sameMinute = ThreatSample{.detected = minute}.dictionary();
    sameMinute[std::string(QDMThreatDateDetectedLast)] = pl::Date::fromUnixTime(minute + 20);
    pl::Dictionary twoDates = ThreatSample{.detected = minute}.dictionary();
    // One day later, so the date texts differ and both are shown.
    twoDates[std::string(QDMThreatDateDetectedLast)] = pl::Date::fromUnixTime(minute + 86400);
    // Produced by the function under the test above, so these cases hold in any locale and time
    // zone.
    const QString first = detectionDateText(minute);
    const QString second = detectionDateText(minute + 86400);

    // With several rows selected, date and location stay empty and only the action text varies, by
    // whether all, some or none can be cleaned; the last of these mixes a manual threat with a
    // non-cleanable one. For one row, the location continues the path "/Users/a/x.zip" with
    // "/dir/member.exe", so the member goes into brackets, and the same brackets follow the former
    // path.
    const struct {
        const char* what;
        Rows rows;
        QString name;
        QString date;
        QString location;
        // No value means that no component has a former path, which the comparison keeps apart
        // from an empty text.
        std::optional<QString> original;
        QString actions;
    } cases[] = {
        {"no selection", {}, "No selection", "", "", std::nullopt, ""},
        {"two, one cleanable",
         {rowOf(ThreatSample{.id = 1}.dictionary()),
          rowOf(ThreatSample{.id = 2, .cleanable = false}.dictionary())},
         "Multiple selection",
         "",
         "",
         std::nullopt,
         "Only some of the selected threats can be cleaned up."},
        {"two, both cleanable",
         {rowOf(ThreatSample{.id = 1}.dictionary()), rowOf(ThreatSample{.id = 2}.dictionary())},
         "Multiple selection",
         "",
         "",
         std::nullopt,
         "All the selected threats can be cleaned up."},
        {"two, none cleanable",
         {rowOf(ThreatSample{.id = 1, .manual = true}.dictionary()),
          rowOf(ThreatSample{.id = 2, .cleanable = false}.dictionary())},
         "Multiple selection",
         "",
         "",
         std::nullopt,
         "The threats cannot be cleaned up. Please click the threat name above for manual cleanup "
         "instructions."},
        {"first and last detection in the same minute show one date",
         {rowOf(sameMinute)},
         "Vx.Test",
         first,
         "/home/a/file.txt",
         std::nullopt,
         "The selected threat can be cleaned up."},
        {"two dates",
         {rowOf(twoDates)},
         "Vx.Test",
         first + " and " + second,
         "/home/a/file.txt",
         std::nullopt,
         "The selected threat can be cleaned up."},
        {"a masked component brings the hint",
         {rowOf(withComponents({.detected = minute},
                               {component("/home/a/x", "/home/a/x"), component("...", "...")}))},
         "Vx.Test",
         first,
         "To view all components of the threat, you must authenticate as an administrator.\n"
         "/home/a/x,\n...",
         std::nullopt,
         "The selected threat can be cleaned up."},
        {"an archive member after its path, and the former path with it",
         {rowOf(withComponents(
             {.detected = minute},
             {component("/Users/a/x.zip", "/Users/a/x.zip/dir/member.exe", "/Users/b/x.zip")}))},
         "Vx.Test",
         first,
         "/Users/a/x.zip [dir/member.exe]",
         "/Users/b/x.zip [dir/member.exe]",
         "Threat moved to quarantine folder, cleanup avaliable."},
        {"no components",
         {rowOf(withComponents({.detected = minute}, {}))},
         "Vx.Test",
         first,
         "",
         std::nullopt,
         "You must clean up the selected threat manually."},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        const CompositeThreat composite = compositeThreatFromSelection(row.rows);
        EXPECT_EQ(composite.name, row.name);
        EXPECT_EQ(composite.date, row.date);
        EXPECT_EQ(composite.location, row.location);
        EXPECT_EQ(composite.originalFilePaths, row.original);
        EXPECT_EQ(composite.availableActions, row.actions);
    }
}

// Locations the server sends that do not continue the path: the path is shown alone.
TEST(ThreatDetails, ALocationThatDoesNotContinueThePathShowsThePath) {
    // A member is shown only if the location starts with the path, goes on with a separator and
    // has something left after it. "/Users/a/x.zip" does start with "/Users/a/x", but the next
    // character is a dot, so it is another file. For "/Users/a/x.zip//m" the rest is "//m", and
    // without its leading slashes it gives "[m]".
    const struct {
        const char* what;
        std::string path;
        std::string location;
        QString shown;
    } cases[] = {
        {"shorter than the path", "/Users/a/long-name.zip", "/Users", "/Users/a/long-name.zip"},
        {"another prefix", "/Users/a/x.zip", "/private/elsewhere/x.zip/member", "/Users/a/x.zip"},
        {"masked", "/Users/a/x.zip", "...", "/Users/a/x.zip"},
        {"the path and a separator only", "/Users/a/x.zip", "/Users/a/x.zip/", "/Users/a/x.zip"},
        {"the path continued without a separator", "/Users/a/x", "/Users/a/x.zip", "/Users/a/x"},
        {"equal", "/Users/a/x.zip", "/Users/a/x.zip", "/Users/a/x.zip"},
        {"a member with a leading slash", "/Users/a/x.zip", "/Users/a/x.zip//m",
         "/Users/a/x.zip [m]"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        // The dictionary belongs to a temporary value that lives until the end of this statement,
        // so only the resulting details are kept.
        const ComponentDetails details =
            detailsForComponent(*component(row.path, row.location).ifDictionary());
        EXPECT_EQ(details.path, row.shown);
    }
}

TEST(ThreatLinks, LanguageAndThreatSegment) {
    // The list may hold language names or tags with a hyphen or an underscore; the region is
    // ignored. "pt-BR" and an empty list both fall back to English.
    const struct {
        QStringList languages;
        const char* code;
    } languages[] = {
        {{"en-GB", "fr"}, "en"}, {{"Japanese"}, "ja"}, {{"ja-JP"}, "ja"}, {{"German"}, "de"},
        {{"pt-BR"}, "en"},       {{}, "en"},           {{"es_ES"}, "es"},
    };
    for (const auto& row : languages) {
        SCOPED_TRACE(row.languages.join(",").toStdString());
        EXPECT_EQ(QDMIngressURL::languageCodeFor(row.languages), QString::fromLatin1(row.code));
    }
    // The same with a list that Qt itself produces, whose exact entries may differ between Qt
    // versions.
    EXPECT_EQ(QDMIngressURL::languageCodeFor(QLocale(QLocale::Japanese).uiLanguages()), "ja");

    // The name must remain one path segment, so its slashes, question mark and hash are
    // percent-encoded. A name of two dots needs more, since "%2E%2E" still counts as a parent
    // segment for many URL parsers: its percent signs are encoded again, giving "%252E%252E". In
    // "x/../../y" the encoded slashes already make the dots part of a longer segment.
    const struct {
        QString name;
        const char* ends;
    } names[] = {
        {"Vx/PageForge-K", "/t/en/Vx%2FPageForge-K"},
        {"a?b#c", "/t/en/a%3Fb%23c"},
        {"..", "/t/en/%252E%252E"},
        {"Vx.Test", "/t/en/Vx.Test"},
        {"x/../../y", "/t/en/x%2F..%2F..%2Fy"},
    };
    for (const auto& row : names) {
        SCOPED_TRACE(row.name.toStdString());
        const QUrl link = QDMIngressURL::tavrelThreatDescription(row.name);
        EXPECT_TRUE(link.isValid());
        EXPECT_TRUE(QString::fromUtf8(link.toEncoded()).endsWith(QLatin1String(row.ends)))
            << link.toEncoded().toStdString();
        // An unencoded "?" or "#" in the name would start a query or a fragment and cut the path
        // short.
        EXPECT_FALSE(link.hasQuery());
        EXPECT_FALSE(link.hasFragment());
        EXPECT_EQ(link.host(), "kvqmac7-20.tavrel.com");
        // Resolving dot segments, as a browser does, must not lead out of the language folder.
        EXPECT_TRUE(link.adjusted(QUrl::NormalizePathSegments).path().startsWith("/t/en/"));
    }
    EXPECT_EQ(QDMIngressURL::tavrelHome().toString(), "http://kvqmac7-20.tavrel.com/k/en/home");
    // Each occurrence of the placeholder is replaced, not just the first; a text without one comes
    // back unchanged.
    EXPECT_EQ(QDMIngressURL::stringWithOriginal("a_??_b_??_", "_??_", "x"), "axbx");
    EXPECT_EQ(QDMIngressURL::stringWithOriginal("ab", "_??_", "x"), "ab");
}

TEST(ThreatLinks, TheHyperlinkTransformer) {
    // The lookup below goes by name through the shared registry, so the transformer has to be
    // registered first.
    QDMThreatHyperlinkTransformer::registerTransformer();
    // The first two are the names that the composite gives to an empty and to a multiple
    // selection. They stand for no threat, so they keep their text but get no address.
    const struct {
        QString name;
        bool isLink;
    } cases[] = {{"No selection", false}, {"Multiple selection", false}, {"Vx.Test", true}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name.toStdString());
        const QVariant value = ValueTransformerRegistry::shared().transformedValue(
            QDMThreatHyperlinkTransformer::kName, row.name);
        // Checked before value(), which would return an empty ThreatLink for a variant of another
        // type.
        ASSERT_TRUE(value.canConvert<ThreatLink>());
        const ThreatLink link = value.value<ThreatLink>();
        EXPECT_EQ(link.text, row.name);
        EXPECT_EQ(!link.url.isEmpty(), row.isLink);
    }
    // A name with markup in it, to show the two escapings: percent-encoding in the address, where
    // the slash of the closing tag becomes "%2F", and HTML entities in the visible text. White
    // comes out as "#ffffff".
    const ThreatLink marked =
        QDMThreatHyperlinkTransformer::linkFrom("<b>\"x\"</b>", QColor(Qt::white));
    EXPECT_EQ(QDMThreatHyperlinkTransformer::richText(marked),
              "<a href=\"http://kvqmac7-20.tavrel.com/t/en/%3Cb%3E%22x%22%3C%2Fb%3E\" "
              "style=\"color:#ffffff\">&lt;b&gt;&quot;x&quot;&lt;/b&gt;</a>");
    // Sizes of names drawn as links are measured once each.
    const int before = QDMThreatLinkCell::cachedSizeCount();
    // The cache outlives a single call and other code may have filled it, so the test looks at how
    // much it grows, not at its size. The name must not be measured elsewhere in the process, or
    // the growth would be 0.
    const QSize first = QDMThreatLinkCell::sizeOfString("Vx.Cached", QFont());
    // The spaces around the name are dropped before the lookup, so both calls share one entry.
    EXPECT_EQ(QDMThreatLinkCell::sizeOfString(" Vx.Cached ", QFont()), first);
    EXPECT_EQ(QDMThreatLinkCell::cachedSizeCount(), before + 1);
}

TEST(QuarantineItem, ActionTexts) {
    // A former path beside the current one is what marks a threat as moved to quarantine.
    pl::Dictionary moved = ThreatSample{}.dictionary();
    pl::Value movedComponent;
    movedComponent.set(kit::QDMThreatComponentFilePath, "/q/file.txt");
    movedComponent.set(kit::QDMThreatComponentOriginalFilePath, "/home/a/file.txt");
    moved[pl::key(kit::QDMThreatComponents)] = pl::Array{movedComponent};
    // One component has a disinfection result and the other has none, which together with the
    // manual flag makes the threat partially cleaned up.
    pl::Dictionary partial = ThreatSample{.manual = true}.dictionary();
    pl::Value done = component("/a", "/a");
    done.set(kit::QDMThreatComponentDisinfectionResult, 1);
    partial[pl::key(kit::QDMThreatComponents)] = pl::Array{done, component("/b", "/b")};
    pl::Dictionary fullScan = ThreatSample{}.dictionary();
    fullScan[pl::key(kit::QDMThreatIsFullScanRequired)] = true;
    // Several rows set two properties to show which one wins: a controlled application is reported
    // as such although it is also manual, and a manual threat with a failed delete says that the
    // clean-up failed. A running clean-up changes the short text only; the long one stays as it
    // was.
    const struct {
        const char* what;
        pl::Dictionary threat;
        bool running;
        const char* shortText;
        const char* longText;
    } cases[] = {
        {"controlled application", ThreatSample{.manual = true, .threatClass = 7}.dictionary(),
         false, "Controlled Application",
         "This is a Controlled Application, no action is required."},
        {"manual", ThreatSample{.manual = true}.dictionary(), false, "Manual Cleanup",
         "You must clean up the selected threat manually."},
        {"manual after a failed clean-up",
         ThreatSample{.manual = true, .actions = {kit::QDMThreatActionDeleteFailed}}.dictionary(),
         false, "Cleanup Failed",
         "Automatic cleanup was not successful, manual cleanup is required."},
        {"partially cleaned up", partial, false, "Manual Cleanup",
         "The threat was only partially cleaned up, the remaining components require manual "
         "cleanup."},
        {"restart", ThreatSample{.reboot = true}.dictionary(), false, "Restart required",
         "You must restart your computer to complete clean up of this threat"},
        {"full scan", fullScan, false, "Full scan",
         "You must scan local drives to complete cleanup of this threat."},
        {"not cleanable", ThreatSample{.cleanable = false}.dictionary(), false, "Manual Cleanup",
         "You must clean up the selected threat manually."},
        {"cleanable", ThreatSample{}.dictionary(), false, "Cleanup",
         "The selected threat can be cleaned up."},
        {"being cleaned", ThreatSample{}.dictionary(), true, "Cleanup in progress",
         "The selected threat can be cleaned up."},
        {"moved", moved, false, "Cleanup", "Threat moved to quarantine folder, cleanup avaliable."},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        QDMQuarantineItem item(row.threat);
        // Set for each row, also to false, so the flag in the table is the only source of the
        // running state.
        item.setCleanupRunning(row.running);
        EXPECT_EQ(item.actionAvailable(), row.shortText);
        EXPECT_EQ(item.detailedActionAvailable(), row.longText);
    }
    // Without components there is no name to show, so the mask text is used. With several, the
    // file name of the first stands for all, followed by ", ...".
    EXPECT_EQ(QDMQuarantineItem(withComponents({}, {})).filename(), "...");
    EXPECT_EQ(QDMQuarantineItem(
                  withComponents({}, {component("/a/b.txt", "/a/b.txt"), component("/c", "/c")}))
                  .filename(),
              "b.txt, ...");
}

// Ten units per character and five for the ellipsis, as in a proportional font: the ellipsis
// that replaces a one-letter component then makes the path narrower, and the one-unit margin the
// truncation keeps never hides a step.
qreal characters(const QString& text) {
    // "/a/b/c/d/e/f.txt" has 16 characters and measures 160; with one letter replaced by the
    // ellipsis it still has 16 but measures 155.
    return 10.0 * static_cast<qreal>(text.size()) -
           5.0 * static_cast<qreal>(text.count(QChar(0x2026)));
}

// A path that fits is shown whole even at its exact width, 160 in 160; a shortened one must stay a
// unit below. At 157, 155 fits within 156. At 145 the next step, 135, is needed, at 125 it is 115,
// and at 105 it is 95. At 95 that last form no longer fits within 94, so the end is cut instead,
// giving 85. At 5 even the ellipsis alone is too wide and nothing is left.
TEST(PathTruncation, MiddleTruncationSequence) {
    const QString path = QStringLiteral("/a/b/c/d/e/f.txt");
    // It measures 310. At 300 shortening the outer path alone gives 305, so the member is
    // shortened too, for 280. At 260 the member loses its first folder, for 240. At 240 that
    // misses by the margin, so the member's name is cut inside the brackets, for 235, and the
    // closing bracket stays.
    const QString archived = QStringLiteral("/Users/a/x.zip [dir/sub/member]");
    // The row with "/DiskImage/x/Base64/y" is far narrower than its width of 400: those two
    // components are dropped whatever the width, before any shortening.
    const struct {
        QString path;
        qreal width;
        QString shown;
    } cases[] = {
        {path, 160, "/a/b/c/d/e/f.txt"},
        {path, 157, "/a/b/…/d/e/f.txt"},
        {path, 145, "/a/b/…/e/f.txt"},
        {path, 125, "/a/…/e/f.txt"},
        {path, 105, "/a/…/f.txt"},
        {path, 95, "/a/b/c/d…"},
        {path, 25, "/…"},
        {path, 10, "…"},
        {path, 5, ""},
        {"", 10, ""},
        {"/DiskImage/x/Base64/y", 400, "/x/y"},
        {archived, 300, "/Users/…/x.zip [dir/…/member]"},
        {archived, 260, "/Users/…/x.zip […/member]"},
        {archived, 240, "/Users/…/x.zip […/membe…]"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.path.toStdString() + " in " + std::to_string(row.width));
        // Compared as UTF-8 strings, so a failure prints the paths and their ellipses as text.
        EXPECT_EQ(truncatedPathToWidth(row.path, row.width, characters).toStdString(),
                  row.shown.toStdString());
    }
    // A text that starts with the bracket has no path before it, and empty brackets hold no
    // member; both give an empty range.
    EXPECT_EQ(rangeOfThreatPath("[x]").length, 0);
    EXPECT_EQ(rangeOfInVolumePath("/a []").length, 0);
    // Each line is fitted to the width on its own and the line break is kept: the first line
    // shrinks to 115, while "/x" measures 20 and stays whole.
    EXPECT_EQ(truncatedLinesToWidth("/a/b/c/d/e/f.txt\n/x", 125, characters).toStdString(),
              "/a/…/e/f.txt\n/x");
}

} // namespace
} // namespace tavrel::app
