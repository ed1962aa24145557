#include "app/scansettings/edited_scan.h"

#include "desktop/qt/scan_object.h"
#include "outside/scankit/scan_keys.h"

namespace tavrel::app {

EditedScan::EditedScan(ScanPtr scan)
    : scan_(std::move(scan)), object_(std::make_unique<ScanObject>(scan_)) {
    QObject::connect(object_.get(), &ScanObject::isRunningChanged, object_.get(),
                     [this](const QVariant&, const QVariant&) { changed(ScanAspect::Running); });
}

EditedScan::~EditedScan() = default;

bool EditedScan::isSystemScan() const {
    affinity_.check();
    return scan_->group() == scankit::QDMScanGroupSystem;
}

void EditedScan::changed(ScanAspect aspect) {
    affinity_.check();
    // A listener may add listeners; walk by index so that the vector can grow.
    for (std::size_t index = 0; index < listeners_.size(); ++index) {
        listeners_[index](aspect);
    }
}

} // namespace tavrel::app
