/*
 * Turns a scan into property list bytes and back. Both directions work on one dictionary: the scan
 * writes or reads its own keys, and the class name sits beside them. Each side keeps a name table
 * that must be filled before the call it should affect. Refused input raises an exception instead
 * of giving a result.
 */
#include "outside/scankit/scan_archive.h"

#include "outside/scankit/scan.h"
#include "platform/ipc/exception.h"
#include "platform/plist/codec.h"

namespace scankit {

namespace {

// No scan comes near this; a larger archive is not one.
constexpr std::size_t kLargestArchive = 4 * 1024 * 1024;

[[noreturn]] void refuseArchive(const std::string& reason) {
    throw ns::Exception(NSInvalidUnarchiveOperationException, reason);
}

} // namespace

// The table is keyed by the runtime class name, the reverse of the argument order. A second call
// for the same class replaces the first, and unlisted classes keep their own name.
void QDMKeyedArchiver::setClassNameForClass(std::string archivedName, std::string className) {
    names_[std::move(className)] = std::move(archivedName);
}

std::string QDMKeyedArchiver::classNameForClass(const std::string& className) const {
    const auto found = names_.find(className);
    return found == names_.end() ? className : found->second;
}

pl::Data QDMKeyedArchiver::archivedDataWithRootObject(const QDMScan& scan) const {
    pl::Dictionary coder;
    scan.encodeWithCoder(coder);
    // Set after the scan has encoded itself, so this name wins over one the scan may have stored
    // under the same key.
    coder[std::string(kArchiveClassKey)] = classNameForClass(scan.className());
    pl::EncodeResult encoded = pl::encode(pl::Value(std::move(coder)), pl::Format::Binary);
    if (!encoded) {
        throw ns::Exception(ns::NSInvalidArgumentException,
                            "scan cannot be archived: " + encoded.error);
    }
    return std::move(*encoded.bytes);
}

QDMKeyedUnarchiver::QDMKeyedUnarchiver() {
    factories_["QDMScan"] = [] { return std::make_shared<QDMScan>(); };
}

void QDMKeyedUnarchiver::setClassForClassName(std::string archivedName, Factory factory) {
    factories_[std::move(archivedName)] = std::move(factory);
}

std::shared_ptr<QDMScan> QDMKeyedUnarchiver::decodeRootObject(std::span<const std::uint8_t> bytes,
                                                              std::string* className) const {
    // Archives travel between processes: binary only, and bounded.
    static constexpr std::string_view kBinaryMagic = "bplist00";
    // Size and prefix are checked before parsing. The length test must come before the comparison,
    // which reads eight bytes. The prefix also turns away XML, the format saveScan writes.
    if (bytes.size() > kLargestArchive || bytes.size() < kBinaryMagic.size() ||
        std::string_view(reinterpret_cast<const char*>(bytes.data()), kBinaryMagic.size()) !=
            kBinaryMagic) {
        refuseArchive("archive is not a binary property list");
    }
    pl::DecodeResult decoded = pl::decode(bytes);
    if (!decoded || !decoded.value->isDictionary()) {
        refuseArchive("archive is not a dictionary" +
                      (decoded ? std::string() : ": " + decoded.error));
    }
    const pl::Dictionary& coder = *decoded.value->ifDictionary();
    const auto archivedClass = coder.find(kArchiveClassKey);
    if (archivedClass == coder.end() || !archivedClass->second.isString()) {
        refuseArchive("archive names no class");
    }
    const std::string& name = *archivedClass->second.ifString();
    const auto factory = factories_.find(name);
    if (factory == factories_.end()) {
        refuseArchive("archive of unknown class " + name);
    }
    std::shared_ptr<QDMScan> scan = factory->second();
    scan->initWithCoder(coder);
    // Written last, so a refused archive leaves the caller's string unchanged.
    if (className != nullptr) {
        *className = name;
    }
    return scan;
}

} // namespace scankit
