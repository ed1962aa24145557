/*
 * Shortens a path, optionally followed by a path inside a volume in square brackets, until a
 * caller-supplied measure says it fits a width. Known plugin folder names are removed first, then
 * whole components are dropped from the middle of the outer path, then from the bracketed one.
 * Only when one component or a first and last pair is not short enough are single characters cut.
 * Texts of several lines are handled line by line.
 */
#include "app/quarantine/path_truncation.h"

#include <algorithm>

namespace tavrel::app {
namespace {

const QString kEllipsis = QString(QChar(0x2026));

QStringList partsDroppingEmptyFirst(const QString& text, const QString& separator) {
    QStringList parts = text.split(separator);
    // A leading separator yields an empty first part: "/a/b" splits into "", "a" and "b". An empty
    // text ends up with no parts at all.
    if (!parts.isEmpty() && parts.front().isEmpty()) {
        parts.removeFirst();
    }
    return parts;
}

// The first `left` and the last `right` parts around "…", or all parts when they all fit.
QString middleJoined(const QStringList& parts, qsizetype left, qsizetype right,
                     const QString& separator) {
    if (left + right >= parts.size()) {
        return parts.join(separator);
    }
    QStringList kept = parts.mid(0, left);
    kept.append(kEllipsis);
    kept.append(parts.mid(parts.size() - right));
    return kept.join(separator);
}

} // namespace

const QStringList& pluginRoots() {
    static const QStringList roots = {QStringLiteral("DiskImage/"),
                                      QStringLiteral("SfxArchiveData/"), QStringLiteral("Base64/"),
                                      QStringLiteral("ConcatenatedArchive/")};
    return roots;
}

QString stringByRemovingPluginRoots(const QString& path) {
    QString result = path;
    for (const QString& root : pluginRoots()) {
        // Only the first occurrence of each name is removed, wherever it stands:
        // "DiskImage/DiskImage/a" becomes "DiskImage/a".
        const qsizetype at = result.indexOf(root);
        if (at >= 0) {
            result.remove(at, root.size());
        }
    }
    return result;
}

TextRange rangeOfInVolumePath(const QString& path) {
    const qsizetype open = path.indexOf(QLatin1Char('['));
    // The first opening and the last closing bracket are paired, so brackets in a file name stay
    // inside: "/a.dmg [/b[1].txt]" gives location 8 and length 9, which is "/b[1].txt".
    const qsizetype close = path.lastIndexOf(QLatin1Char(']'));
    if (open < 0 || close < 0 || close <= open + 1) {
        return {};
    }
    return {open + 1, close - open - 1};
}

TextRange rangeOfThreatPath(const QString& path) {
    const TextRange inVolume = rangeOfInVolumePath(path);
    if (inVolume.length > 0 && inVolume.location == 1) {
        return {0, 0};
    }
    if (inVolume.length > 0 && inVolume.location >= 2) {
        // Two characters are left off for the space and the bracket: location 8 in "/a.dmg [/b]"
        // gives length 6, "/a.dmg".
        return {0, inVolume.location - 2};
    }
    return {0, path.size()};
}

QString bruteForceTruncatedStringWithSuffix(const QString& base, const QString& suffix, qreal width,
                                            const TextWidth& measure) {
    for (qsizetype length = base.size(); length >= 0; --length) {
        const QString candidate = base.left(length) + kEllipsis + suffix;
        if (measure(candidate) < width - 1.0) {
            return candidate;
        }
    }
    // Not even the ellipsis with the suffix fits, so the caller gets an empty string.
    return QString();
}

QString truncatedPathToWidth(const QString& path, qreal width, const TextWidth& measure) {
    if (path.isEmpty()) {
        return path;
    }
    const QString stripped = stringByRemovingPluginRoots(path);
    if (measure(stripped) <= width) {
        return stripped;
    }
    const TextRange threatRange = rangeOfThreatPath(stripped);
    const QString threatPath = stripped.mid(threatRange.location, threatRange.length);
    const QStringList components = partsDroppingEmptyFirst(threatPath, QStringLiteral("/"));

    const TextRange inVolumeRange = rangeOfInVolumePath(stripped);
    QStringList inVolumeParts;
    QString separator = QStringLiteral("/");
    if (inVolumeRange.length > 0) {
        const QString inVolume = stripped.mid(inVolumeRange.location, inVolumeRange.length);
        // The separator that gives more parts wins, and a tie goes to the colon: "Disk:Folder:a/b"
        // has two parts by slash and three by colon.
        if (inVolume.split(QStringLiteral("/")).size() <=
            inVolume.split(QStringLiteral(":")).size()) {
            separator = QStringLiteral(":");
        }
        inVolumeParts = partsDroppingEmptyFirst(inVolume, separator);
    }

    const qsizetype n = components.size();
    const qsizetype m = inVolumeParts.size();
    // The halves add up to all parts, so the first candidate is unshortened; an odd part goes to
    // the right half, nearest the file name.
    qsizetype left = n / 2;
    qsizetype right = n - left;
    qsizetype inLeft = m / 2;
    qsizetype inRight = m - inLeft;
    QString candidate;
    for (int i = 0;; ++i) {
        const QString inVolumeName =
            m == 0
                ? QString()
                : QStringLiteral(" [") + middleJoined(inVolumeParts, inLeft, inRight, separator) +
                      QStringLiteral("]");
        candidate = QStringLiteral("/") +
                    middleJoined(components, left, right, QStringLiteral("/")) + inVolumeName;
        if (measure(candidate) < width - 1.0) {
            return candidate;
        }
        const bool odd = i % 2 == 1;
        // The outer path shrinks first, by one part a round and from alternate sides, down to its
        // first and last part. Five parts go from 2 and 3 to 1 and 3, 1 and 2, then 1 and 1.
        if (left > 1 || right >= 2) {
            if (left <= 1) {
                --right;
            } else if (right == 1) {
                --left;
            } else if (odd) {
                --right;
            } else {
                --left;
            }
        } else if (inLeft > 0 || inRight >= 2) {
            // The bracketed path may lose its whole left side, but its last part stays; inRight
            // never drops below 1 here.
            if (inRight == 1 || (inLeft > 0 && !odd)) {
                --inLeft;
            } else {
                --inRight;
            }
        } else {
            break;
        }
    }
    if (m > 0) {
        // The closing bracket is taken off and passed as the suffix, so it survives while
        // characters are cut before it.
        return bruteForceTruncatedStringWithSuffix(candidate.chopped(1), QStringLiteral("]"), width,
                                                   measure);
    }
    // Without a bracketed part the cut starts again from the full outer path, so its beginning is
    // kept and its file name is lost first.
    return bruteForceTruncatedStringWithSuffix(threatPath, QString(), width, measure);
}

QString truncatedLinesToWidth(const QString& text, qreal width, const TextWidth& measure) {
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines) {
        line = truncatedPathToWidth(line, width, measure);
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace tavrel::app
