// Middle truncation of threat paths to a width: the start and the end of a path stay visible and
// the file name survives longest. A path may carry a location inside the file after it, in
// brackets ("/Users/a/x.zip [dir/member]"), which is shortened after the path.
//
// Widths come from a function, so the window measures with its font and tests count characters.
//
// Threads: any.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

namespace tavrel::app {

using TextWidth = std::function<qreal(const QString&)>;

struct TextRange {
    qsizetype location = 0;
    qsizetype length = 0;
};

// The archive plug-in roots a shown path loses, in this order.
const QStringList& pluginRoots();
QString stringByRemovingPluginRoots(const QString& path);
// The text between the first "[" and the last "]"; length 0 when there is none.
TextRange rangeOfInVolumePath(const QString& path);
// The path before " [" of the in-volume text, or the whole string.
TextRange rangeOfThreatPath(const QString& path);
// Removes characters from the end of `base` until base, "…" and `suffix` are narrower than
// width - 1; "" when nothing fits.
QString bruteForceTruncatedStringWithSuffix(const QString& base, const QString& suffix, qreal width,
                                            const TextWidth& measure);
QString truncatedPathToWidth(const QString& path, qreal width, const TextWidth& measure);
// Each line of `text` truncated on its own.
QString truncatedLinesToWidth(const QString& text, qreal width, const TextWidth& measure);

} // namespace tavrel::app
